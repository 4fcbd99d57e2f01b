// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "agent/tqbureau.h"
#include "agent_support.h"
#include "support/test_home.h"
#include "tqmisc/tqmem.h"

namespace {

Agent* MakeAgent() {
    return new GateAgent(107);
}

class BureauConcurrencyTest : public HomeTest {};

std::string List(AgentBureau& bureau) {
    char* reply = nullptr;
    DWORD size = 0;
    EXPECT_EQ(bureau.List(reply, size, 0), 0u);
    std::string text = reply == nullptr ? "" : reply;
    TQdelete(reply);
    return text;
}

// A client waits for an agent's work to end while others list the bureau and
// remove the agent as soon as it has finished: the waiter wakes, and the
// agent is destroyed once, after the last holder let go.
TEST_F(BureauConcurrencyTest, WaiterOnARemovedAgentWakesAndNothingLeaks) {
    AgentBureau::RegisterFactory(AGENT_TYPE_BACKUP, &MakeAgent);
    AgentBureau bureau;
    for (int round = 0; round < 20; ++round) {
        Agent* made = nullptr;
        ASSERT_EQ(bureau.Create(AGENT_TYPE_BACKUP, made, "ADMIN"), 0u);
        auto* agent = static_cast<GateAgent*>(made);
        agent->stopOpensGate = false;
        agent->result = round % 2 == 0 ? 0 : 12545;
        char id[UUID_TEXT_LENGTH + 1];
        FormatUuid(agent->GetAgentID(), id);
        const std::string request = std::string("AgentID\tWait\r\n") + id + "\t1\r\n";
        ASSERT_EQ(agent->Start(AGENT_RUN_OWN_THREAD), 0u);
        agent->WaitWorking();
        const int destroyedBefore = GateAgent::destroyed.load();

        std::atomic<DWORD> waitStatus{99};
        std::thread waiter([&] {
            char* reply = nullptr;
            DWORD size = 0;
            waitStatus = bureau.Control(AGENT_CONTROL_STOP, request.c_str(), reply, size);
        });
        std::thread lister([&] {
            // Reads progress rows while the work runs and while a client waits.
            for (int i = 0; i < 50; ++i) {
                std::string text = List(bureau);
                EXPECT_EQ(text.rfind("AgentID\tTaskID", 0), 0u) << text;
            }
        });
        while (agent->GetState() != AGENT_STOP_REQUESTED) Sleep(1);
        // The waiter must have let the bureau go: this listing would hang.
        EXPECT_NE(List(bureau).find(std::string(id) + "\t107\t3\t3\t0\t3\t3\tADMIN\r\n"),
                  std::string::npos);
        agent->Release();  // our reference from Create
        agent->OpenGate();
        char* reply = nullptr;
        DWORD size = 0;
        const std::string remove = std::string("AgentID\r\n") + id + "\r\n";
        DWORD removed;
        while ((removed = bureau.Control(AGENT_CONTROL_REMOVE, remove.c_str(), reply, size)) ==
               HSM_ERROR_GENERAL)
            Sleep(1);
        EXPECT_EQ(removed, 0u);
        waiter.join();
        lister.join();
        EXPECT_EQ(waitStatus.load(), 0u);
        while (GateAgent::destroyed.load() == destroyedBefore) Sleep(1);
        EXPECT_EQ(GateAgent::destroyed.load(), destroyedBefore + 1);
        EXPECT_EQ(bureau.Control(AGENT_CONTROL_QUERY, remove.c_str(), reply, size),
                  TQ_ERROR_AGENT_NOT_FOUND);
    }
}

}  // namespace
