// Support for the tape tests: the Tape setting (HKLM\SOFTWARE\Tessard\Platform
// "Tape") pointed at a tape for the case, and a backup command run with its
// output caught.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/registry.h"

inline void SetTapeSetting(const std::string& tape) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessard\\Platform", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "Tape", 0, REG_SZ, reinterpret_cast<const BYTE*>(tape.c_str()),
                             static_cast<DWORD>(tape.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Runs a command text on the command map; its exit code, its errors in *err.
inline DWORD RunCaught(const std::string& text, std::string* err) {
    DWORD code = 0xDEAD;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(RunCommandText(text, INFINITE, &code)) << text;
    testing::internal::GetCapturedStdout();
    *err = testing::internal::GetCapturedStderr();
    return code;
}
