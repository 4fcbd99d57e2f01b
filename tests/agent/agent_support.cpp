/*
 * Lets a test script an agent through atomics that may be set while it runs, with two events
 * keeping the threads in step: working_ tells the test that the rows are posted, and gate_ holds
 * DoWork back from returning.
 */
#include "agent_support.h"

#include <cstdlib>

std::atomic<int> GateAgent::destroyed{0};

// Both events are manual-reset and start unset, so a gate opened before the run lets it through
// and stays open for later runs.
GateAgent::GateAgent(WORD type, DWORD canDo)
    : Agent(type, canDo),
      gate_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      working_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

GateAgent::~GateAgent() {
    CloseHandle(gate_);
    CloseHandle(working_);
    ++destroyed;
}

DWORD GateAgent::Stop() {
    DWORD answer = stopAnswer.load();
    if (answer == 0 && stopOpensGate.load()) OpenGate();
    return answer;
}

DWORD GateAgent::DoWork() {
    ++runs;
    SetNumberProperty("ProgDenom", 3, 1);
    for (DWORD row = 1; row <= 3; ++row) {
        SetProperty("Message", "step", row);
        SetNumberProperty("ProgNumer", static_cast<LONG>(row), 1);
    }
    SetEvent(working_);
    WaitForSingleObject(gate_, INFINITE);
    SetNumberProperty("Status", static_cast<LONG>(result.load()), 1);
    return result.load();
}

DWORD GateAgent::SetSpec(const char* request, DWORD& mode) {
    mode = runMode.load();
    return request != nullptr && *request != '\0' ? 0 : HSM_ERROR_GENERAL;
}
