// The process environment with NT's calls: read, set and expand %NAME%
// variables. Thread-safe: every call runs under one process-wide lock, so a
// setting thread never races a reading one.
#pragma once

#include <string>

#include "platform/nttypes.h"

// Copies a variable's value into buf (size in characters, with the zero).
// Returns its length; when buf is too small, the size needed with the zero;
// 0 when it is unset (last error ERROR_ENVVAR_NOT_FOUND).
DWORD GetEnvironmentVariableA(const char* lpName, char* lpBuffer, DWORD nSize);

// Sets a variable, or removes it when lpValue is null.
BOOL SetEnvironmentVariableA(const char* lpName, const char* lpValue);

// Replaces each %NAME% by the variable's value; an unset variable stays as
// written, as on NT. Returns the characters needed with the zero (the text
// is copied only when it fits), 0 on failure.
DWORD ExpandEnvironmentStringsA(const char* lpSrc, char* lpDst, DWORD nSize);

// The expansion as a string. With strict set, an unset variable fails
// (ERROR_ENVVAR_NOT_FOUND) instead of staying in the text.
DWORD ExpandEnvironmentText(const std::string& text, std::string* out, bool strict);
