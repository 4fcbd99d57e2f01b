// A task agent for the agent and bureau tests: its work posts progress rows
// and then waits for the test to open its gate; Stop accepts (or refuses) and
// opens the gate unless the test keeps it shut.
#pragma once

#include <atomic>

#include "agent/tqagent.h"
#include "platform/sync.h"

class GateAgent : public Agent {
  public:
    GateAgent(WORD type = 107, DWORD canDo = AGENT_CAN_STOP | AGENT_CAN_REMOVE);
    ~GateAgent() override;

    DWORD Stop() override;
    DWORD DoWork() override;
    DWORD SetSpec(const char* request, DWORD& runMode) override;

    void OpenGate() { SetEvent(gate_); }
    // Waits until the work has posted its progress rows.
    void WaitWorking() { WaitForSingleObject(working_, INFINITE); }

    std::atomic<DWORD> result{0};      // what DoWork returns
    std::atomic<DWORD> stopAnswer{0};  // what Stop returns
    std::atomic<bool> stopOpensGate{true};
    std::atomic<int> runs{0};
    std::atomic<DWORD> runMode{0};  // what SetSpec chooses

    // Agents of this kind destroyed so far.
    static std::atomic<int> destroyed;

  private:
    HANDLE gate_;
    HANDLE working_;
};
