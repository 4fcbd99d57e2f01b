// Machine-bound protection of secrets kept in the settings (the database
// password): AES-256-GCM under a key made once in TESSARD_HOME/secrets/, so
// only this machine's installation can read them back. Protected text is
// printable, starts with kProtectedPrefix, and can be stored as REG_SZ.
// Thread-safe. Never log or print what UnprotectText returns.
#pragma once

#include <string>

#include "platform/nttypes.h"

inline constexpr char kProtectedPrefix[] = "PROT1:";

// True when text carries the protected prefix.
bool IsProtectedText(const std::string& text);

// Protects clear text, creating the machine key on first use.
DWORD ProtectText(const std::string& clear, std::string* protectedText);

// The clear text of a protected value. Text without the prefix is returned as
// it is. A tampered or foreign value is ERROR_INVALID_DATA; a missing machine
// key ERROR_FILE_NOT_FOUND (it is never made anew to read an old value).
DWORD UnprotectText(const std::string& text, std::string* clear);
