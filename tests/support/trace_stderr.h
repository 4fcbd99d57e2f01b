// A fresh home whose trace goes to standard error, so a test (or a death
// test's child) can see the server's trace lines and fatal reports.
#pragma once

#include "platform/environment.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

class TraceToStderrTest : public HomeTest {
  protected:
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        Settings::Debug::DebugTrace.SetText("Enabled");
        Settings::Debug::TraceFile.SetText("stderr");
        ErrorSetThreadName(ErrorThreadRecord(), "test");
    }
};
