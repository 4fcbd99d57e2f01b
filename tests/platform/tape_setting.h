// Points the Tape setting (HKLM\SOFTWARE\Tessard\Platform "Tape") at a tape
// for the case.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "platform/registry.h"

// A failed ASSERT returns from this helper alone, so the calling test goes on; the key is created
// if it is missing.
inline void SetTapeSetting(const std::string& tape) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessard\\Platform", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size counts the terminating NUL, as REG_SZ data requires.
    ASSERT_EQ(RegSetValueExA(key, "Tape", 0, REG_SZ, reinterpret_cast<const BYTE*>(tape.c_str()),
                             static_cast<DWORD>(tape.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}
