/*
 * Checks an agent bureau through its create, list and control calls, comparing the tab-separated
 * replies and the status codes with exact expectations. The fixture registers factories that build
 * gate agents, whose work lasts until the test opens a gate, so an agent can be held in the
 * running state for as long as a check needs it. Requests name an agent by its formatted id in a
 * small table of a header line and a value line. After creation the bureau's own reference keeps
 * each agent alive, so a test's pointer is good only until that agent is removed.
 */
#include "agent/tqbureau.h"

#include <gtest/gtest.h>

#include <string>

#include "agent_support.h"
#include "support/test_home.h"
#include "tqmisc/tqmem.h"

namespace {

// The line ending is left out because it varies: an empty bureau answers with this header and a
// lone "\r", any other listing goes on with "\r\n" and rows.
constexpr char kHeader[] = "AgentID\tTaskID\tState\tCanDo\tStatus\tProgNumer\tProgDenom\tClient";

Agent* MakeBackup() {
    return new GateAgent(107);
}
Agent* MakeUnstoppable() {
    // AGENT_CAN_REMOVE alone shows as 2 in the CanDo column, against 3 for the default agent, and
    // makes a stop request unavailable.
    return new GateAgent(100, AGENT_CAN_REMOVE);
}
Agent* MakeFixed() {
    return new GateAgent(101, AGENT_CAN_STOP);
}

class BureauTest : public HomeTest {
  protected:
    void SetUp() override {
        AgentBureau::RegisterFactory(AGENT_TYPE_BACKUP, &MakeBackup);
        AgentBureau::RegisterFactory(AGENT_TYPE_LOAD, &MakeUnstoppable);
        AgentBureau::RegisterFactory(AGENT_TYPE_UNLOAD, &MakeFixed);
    }

    // The cast is unchecked, so each factory registered in SetUp has to return a GateAgent.
    GateAgent* Create(WORD type, const char* client = "ADMIN") {
        Agent* agent = nullptr;
        EXPECT_EQ(bureau_.Create(type, agent, client), 0u) << type;
        if (agent != nullptr) {
            held_.push_back(agent);
            agent->Release();  // the bureau's reference stays
        }
        return static_cast<GateAgent*>(agent);
    }

    std::string List(WORD filter = 0) {
        char* reply = nullptr;
        DWORD size = 0;
        EXPECT_EQ(bureau_.List(reply, size, filter), 0u);
        std::string text = reply == nullptr ? "" : reply;
        // The reported size counts the terminating zero: the bare header plus "\r" is 61
        // characters, so 62 is expected.
        EXPECT_EQ(size, text.size() + 1);
        TQdelete(reply);
        return text;
    }

    // Returns the status unchecked so that refusals can be compared too; the reply is freed
    // whether or not the caller wants its text.
    DWORD Control(WORD code, const std::string& request, std::string* replyText = nullptr) {
        char* reply = nullptr;
        DWORD size = 0;
        DWORD status = bureau_.Control(code, request.c_str(), reply, size);
        if (replyText != nullptr) *replyText = reply == nullptr ? "" : reply;
        TQdelete(reply);
        return status;
    }

    static std::string Id(Agent* agent) {
        char text[UUID_TEXT_LENGTH + 1];
        FormatUuid(agent->GetAgentID(), text);
        return text;
    }
    // Extra columns and values each start with their own tab and must match in order:
    // "\tAgentSpec" with "\tgo" gives "AgentID\tAgentSpec\r\n<id>\tgo\r\n".
    static std::string Request(Agent* agent, const std::string& columns = "",
                               const std::string& values = "") {
        return "AgentID" + columns + "\r\n" + Id(agent) + values + "\r\n";
    }

    AgentBureau bureau_;
    std::vector<Agent*> held_;
};

TEST_F(BureauTest, ListMatchesTheGoldenBytes) {
    EXPECT_EQ(List(), std::string(kHeader) + "\r");

    GateAgent* first = Create(AGENT_TYPE_BACKUP, "ADMIN");
    // A tab inside the client name would shift the columns, so row2 expects it as a space.
    GateAgent* second = Create(AGENT_TYPE_LOAD, "OPERATOR\tTWO");
    ASSERT_TRUE(first && second);
    first->SetNumberProperty("ProgNumer", 4, 1);
    first->SetNumberProperty("ProgDenom", 9, 1);
    second->SetNumberProperty("Status", 12545, 1);
    const std::string h = std::string(kHeader) + "\r\n";
    const std::string row1 = Id(first) + "\t107\t0\t3\t0\t4\t9\tADMIN\r\n";
    const std::string row2 = Id(second) + "\t100\t0\t2\t12545\t0\t0\tOPERATOR TWO\r\n";
    EXPECT_EQ(List(), h + row1 + row2);
    EXPECT_EQ(List(AGENT_TYPE_LOAD), h + row2);
    // A filter without a match yields one row of eight empty fields, unlike the empty bureau
    // above.
    EXPECT_EQ(List(AGENT_TYPE_ASSIMILATION), h + "\t\t\t\t\t\t\t\r\n") << "none of the type";
}

TEST_F(BureauTest, CreateRefusesTypesItCannotBuild) {
    for (WORD type : {99, 104, 109, 111, 106}) {  // 106: no factory in this test
        Agent* agent = reinterpret_cast<Agent*>(1);
        // A non-null start value proves that a refused Create clears the pointer itself.
        EXPECT_EQ(bureau_.Create(type, agent, "ADMIN"), HSM_ERROR_GENERAL) << type;
        EXPECT_EQ(agent, nullptr) << type;
    }
    EXPECT_FALSE(AgentBureau::RegisterFactory(104, &MakeBackup));
    EXPECT_EQ(List(), std::string(kHeader) + "\r") << "nothing registered";
}

TEST_F(BureauTest, ControlRefusals) {
    GateAgent* running = Create(AGENT_TYPE_BACKUP);
    GateAgent* fixed = Create(AGENT_TYPE_UNLOAD);
    GateAgent* unstoppable = Create(AGENT_TYPE_LOAD);
    ASSERT_TRUE(running && fixed && unstoppable);
    // Keeps the work going after a stop request, so that AGENT_STOP_REQUESTED can be observed
    // further down.
    running->stopOpensGate = false;
    ASSERT_EQ(running->Start(AGENT_RUN_OWN_THREAD), 0u);
    running->WaitWorking();
    // The gate has to be open before Start(0), because the table treats this agent as already
    // finished.
    fixed->OpenGate();
    ASSERT_EQ(fixed->Start(0), 0u);

    // Never handed to the bureau, so its id is well formed but unknown there; the test has to
    // release it itself.
    Agent* stranger = new GateAgent;
    struct Case {
        const char* name;
        WORD code;
        std::string request;
        DWORD status;
    } cases[] = {
        {"empty id, query", AGENT_CONTROL_QUERY, "AgentID\r\n\r\n", HSM_ERROR_GENERAL},
        {"empty id, remove", AGENT_CONTROL_REMOVE, "AgentID\r\n\r\n", HSM_ERROR_GENERAL},
        {"empty id, stop", AGENT_CONTROL_STOP, "AgentID\tWait\r\n\t1\r\n", HSM_ERROR_GENERAL},
        {"empty id, rerun", AGENT_CONTROL_RERUN, "AgentID\r\n\r\n", HSM_ERROR_GENERAL},
        {"no id column", AGENT_CONTROL_QUERY, "Wait\r\n1\r\n", HSM_ERROR_GENERAL},
        {"unknown agent", AGENT_CONTROL_QUERY, Request(stranger), TQ_ERROR_AGENT_NOT_FOUND},
        {"remove running", AGENT_CONTROL_REMOVE, Request(running), HSM_ERROR_GENERAL},
        {"remove not removable", AGENT_CONTROL_REMOVE, Request(fixed), TQ_ERROR_UNAVAILABLE},
        {"stop finished", AGENT_CONTROL_STOP, Request(fixed), HSM_ERROR_GENERAL},
        {"stop not stoppable", AGENT_CONTROL_STOP, Request(unstoppable), TQ_ERROR_UNAVAILABLE},
        {"rerun running", AGENT_CONTROL_RERUN, Request(running, "\tAgentSpec", "\tgo"),
         HSM_ERROR_GENERAL},
        {"rerun without spec", AGENT_CONTROL_RERUN, Request(fixed), HSM_ERROR_GENERAL},
        {"unknown code", 999, Request(running), HSM_ERROR_GENERAL},
        {"a fifth control code", 1004, Request(running), HSM_ERROR_GENERAL},
    };
    for (const Case& c : cases) EXPECT_EQ(Control(c.code, c.request), c.status) << c.name;
    EXPECT_EQ(running->runs.load(), 1) << "a running agent is not restarted";
    EXPECT_EQ(fixed->runs.load(), 1);
    char* reply = nullptr;
    DWORD size = 0;
    EXPECT_EQ(bureau_.Control(AGENT_CONTROL_QUERY, nullptr, reply, size), HSM_ERROR_GENERAL);
    stranger->Release();

    std::string text;
    ASSERT_EQ(Control(AGENT_CONTROL_QUERY, Request(running), &text), 0u);
    EXPECT_NE(text.find("\tMessage\r\n"), std::string::npos) << text;

    // Stop without waiting returns at once; the work ends when the gate opens.
    EXPECT_EQ(Control(AGENT_CONTROL_STOP, Request(running)), 0u);
    EXPECT_EQ(running->GetState(), AGENT_STOP_REQUESTED);
    running->OpenGate();
    while (!running->IsFinished()) Sleep(1);
    // Re-run a finished agent on the caller's thread, then remove it.
    ASSERT_EQ(Control(AGENT_CONTROL_RERUN, Request(running, "\tAgentSpec", "\tgo")), 0u);
    EXPECT_EQ(running->runs.load(), 2);
    // Read before the removal, since the agent may be destroyed inside that very call and the loop
    // below would then wait forever.
    int before = GateAgent::destroyed.load();
    EXPECT_EQ(Control(AGENT_CONTROL_REMOVE, Request(running)), 0u);
    // The first run's thread may still hold its reference for a moment.
    while (GateAgent::destroyed.load() == before) Sleep(1);
    EXPECT_EQ(Control(AGENT_CONTROL_QUERY, Request(fixed)), 0u);
    EXPECT_EQ(List(AGENT_TYPE_BACKUP), std::string(kHeader) + "\r\n\t\t\t\t\t\t\t\r\n");
}

}  // namespace
