// The storage manager's foundation reports its consistency failures and trace
// lines through these two calls, so they reach the error-report module in one
// place. Thread-safe.
#pragma once

#include "platform/nttypes.h"

constexpr DWORD HSS_STATUS_GENERAL_ERROR = 12545;  // "General HSM Error"
constexpr DWORD HSS_STATUS_NO_MEMORY = 12548;      // "Server has run out of Memory"
constexpr DWORD HSS_STATUS_ASSERT_FAILED = 12562;  // "Assert Failed"

// A fatal report: the text with the status's own text, then the process ends.
[[noreturn]] void HssFatal(DWORD status, const char* text, const char* module, unsigned line);

// A trace-only report (flags 4): written when tracing is on.
void HssTrace(DWORD status, const char* text, const char* module, unsigned line);
