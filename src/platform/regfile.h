// REGEDIT4 text, the registry editor's export format: a file read into steps,
// and keys and values written as its lines (CR LF ended). Used by tqreg;
// plain text work, thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/nttypes.h"

inline constexpr char kRegFileHeader[] = "REGEDIT4";
inline constexpr char kRegFileRoot[] = "HKEY_LOCAL_MACHINE";

struct RegFileValue {
    std::string name;  // empty for the default value ("@")
    DWORD type = 0;
    std::vector<BYTE> data;
};

struct RegFileStep {
    enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind = kCreateKey;
    int line = 0;     // where the file asks for it
    std::string key;  // below HKEY_LOCAL_MACHINE
    RegFileValue value;
};

// The path below HKEY_LOCAL_MACHINE of a key written HKLM\... or
// HKEY_LOCAL_MACHINE\... in any case; false with the reason.
bool RegFileSubPath(const std::string& key, std::string* sub, std::string* error);

// Reads a whole file. False, with "LINE: what" in error and no steps, for
// anything malformed: a file is taken whole or not at all.
bool ParseRegFile(const std::string& text, std::vector<RegFileStep>* steps, std::string* error);

// The first control character (a line break, a tab, ...) of a name, or 0.
// Key and value names never hold one: the tools that write names refuse
// them, as neither this format nor a listing can show them.
char FirstControlCharacter(const std::string& name);

// Appends a key's "[...]" line or a value's line; false, appending nothing,
// for a name the format cannot carry (a line break).
bool FormatRegFileKey(const std::string& sub, std::string* out, std::string* error);
bool FormatRegFileValue(const RegFileValue& value, std::string* out, std::string* error);
