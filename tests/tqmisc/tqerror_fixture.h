// The error-report tests' fixture: a fresh home, the service's name and
// event source set, the debug settings as an administrator writes them, and
// the calling thread's error record.
#pragma once

#include <string>

#include "platform/environment.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

class ErrorTest : public HomeTest {
  protected:
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        ErrorSetEventSource("Tessard");
    }
    // Debug settings as an administrator writes them.
    static void Debug(const char* trace, const char* file, const char* timestamps) {
        Settings::Debug::DebugTrace.SetText(trace);
        Settings::Debug::TraceFile.SetText(file);
        Settings::Debug::traceTimestamp.SetText(timestamps);
    }
    std::string EventLog() { return Slurp(home_ / "eventlog/Application.jsonl"); }
    std::string TraceFile() { return Slurp(home_ / "trace.txt"); }
    ErrorRecord* rec_ = ErrorThreadRecord();
};
