/*
 * Sets the service name in the environment, then the Debug settings for tracing and crashes, and
 * last names the record that ErrorThreadRecord returns.
 */
#include "support/fatal_trace.h"

#include "platform/environment.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

void TraceReportsToStderr() {
    SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    Settings::Debug::DebugTrace.SetText("Enabled");
    Settings::Debug::TraceFile.SetText("stderr");
    Settings::Debug::traceTimestamp.SetText("print");
    Settings::Debug::dereferenceOnCrash.SetText("abort");
    ErrorSetThreadName(ErrorThreadRecord(), "Test");
}
