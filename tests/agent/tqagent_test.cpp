/*
 * Pins down the property table and the agent base classes. The table tests compare the whole text
 * form, with tabs between cells and CR LF after rows, and then the typed getters on the same data.
 * The agent tests take GateAgent through Start, RequestStop and Release and check its state; its
 * events fix the order of the threads, so a running agent can be examined without relying on
 * timing. Crowd is defined here to call RequestStop from inside its own run.
 */
#include "agent/tqagent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "agent_support.h"
#include "support/test_home.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstring.h"

namespace {

class PropertyTableTest : public HomeTest {};
class AgentTest : public HomeTest {};

std::string Text(PropertyTable& table) {
    CQString text;
    EXPECT_EQ(table.CopyOut(text), 0u);
    return text.GetText();
}

// Sixteen different bytes, so that any change of byte order shows in the text form.
Uuid CountingUuid() {
    Uuid id;
    for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<BYTE>(i);
    return id;
}

TEST_F(PropertyTableTest, AgentRowHoldsTheIdAndZeroedProgress) {
    PropertyTable table;
    ASSERT_EQ(table.WriteAgentRow(CountingUuid(), 108, 2, "ADMIN"), 0u);
    // The first three groups of the id print their bytes reversed and the rest in order: bytes 00
    // 01 02 03 become 03020100, while 08 to 0F stay as they are.
    EXPECT_EQ(Text(table),
              "AgentID\tTaskID\tState\tCanDo\tStatus\tProgNumer\tProgDenom\tClient\r\n"
              "03020100-0504-0706-0809-0A0B0C0D0E0F\t108\t0\t2\t0\t0\t0\tADMIN\r\n");
    Uuid back;
    ASSERT_TRUE(table.GetAgentID(back, 1));
    EXPECT_TRUE(UuidEquals(back, CountingUuid()));
    EXPECT_EQ(table.GetNumber("cando", 1), 2);  // names match in any case
    EXPECT_STREQ(table.GetValue("CLIENT", 1), "ADMIN");
}

TEST_F(PropertyTableTest, GetValueGivesNoneOutsideTheValues) {
    PropertyTable table;
    // A header line without values: both columns exist but row 1 does not. Row 0 is none too,
    // since value rows count from 1.
    table.Parse("AgentID\tState\r\n");
    struct Case {
        const char* column;
        DWORD row;
    } cases[] = {{"AgentID", 1}, {"State", 1}, {"State", 0}, {"Missing", 1}};
    for (const Case& c : cases)
        EXPECT_EQ(table.GetValue(c.column, c.row), nullptr) << c.column << " row " << c.row;
    // A missing number reads as 0, so GetNumber alone cannot tell it from a stored 0.
    EXPECT_EQ(table.GetNumber("State", 1), 0);
    Uuid id;
    EXPECT_FALSE(table.GetAgentID(id, 1));

    table.Parse("A\tB\r\nx\t\r\n");
    EXPECT_STREQ(table.GetValue("A", 1), "x");
    EXPECT_EQ(table.GetValue("B", 1), nullptr) << "an empty cell is none";
    EXPECT_EQ(table.GetValue("A", 2), nullptr) << "a row past the end";
}

TEST_F(PropertyTableTest, SetValueGrowsRowsAndColumns) {
    PropertyTable table;
    table.Parse("A\r\nx\r\n");
    // The table has one value row, so writing row 3 also creates an empty row 2. The next call
    // adds column N and fills that row's cell, leaving N empty in rows 1 and 3.
    ASSERT_EQ(table.SetValue("A", "z", 3), 0u);
    ASSERT_EQ(table.SetNumber("N", -12, 2), 0u);
    EXPECT_EQ(Text(table), "A\tN\r\nx\t\r\n\t-12\r\nz\t\r\n");
    EXPECT_EQ(table.GetNumber("N", 2), -12);
    // A message with separators stays one cell.
    ASSERT_EQ(table.SetValue("A", "one\ttwo\r\nthree", 1), 0u);
    // Each separator character becomes one space, so the CR LF pair leaves two.
    EXPECT_STREQ(table.GetValue("A", 1), "one two  three");
    // The count includes the header: one header row and three value rows.
    EXPECT_EQ(table.GetRowCount(), 4u);
}

TEST_F(AgentTest, RunsToDoneOrFailedOnTheCallersThread) {
    struct Case {
        DWORD result;
        LONG state;
    } cases[] = {{0, AGENT_DONE}, {12545, AGENT_FAILED}};
    const std::regex time(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)");
    for (const Case& c : cases) {
        GateAgent agent;
        ASSERT_EQ(agent.WriteRow("ADMIN"), 0u);
        EXPECT_EQ(agent.GetState(), AGENT_CREATED);
        agent.result = c.result;
        // Start(0) runs DoWork on this thread, which would wait at the gate for ever if it were
        // still shut.
        agent.OpenGate();
        EXPECT_EQ(agent.Start(0), c.result);
        EXPECT_EQ(agent.GetState(), c.state) << c.result;
        EXPECT_TRUE(agent.IsFinished());
        EXPECT_EQ(agent.GetNumberProperty("State", 1), c.state);
        // The last of the three progress steps stays in the row after the run, for a failed result
        // as well.
        EXPECT_EQ(agent.GetNumberProperty("ProgNumer", 1), 3);
        for (const char* column : {"StartTm", "StopTm"}) {
            const char* value = agent.Properties().GetValue(column, 1);
            ASSERT_NE(value, nullptr) << column;
            EXPECT_TRUE(std::regex_match(value, time)) << column << ": " << value;
        }
        // A finished agent runs again.
        EXPECT_EQ(agent.Start(0), c.result);
        EXPECT_EQ(agent.runs.load(), 2);
    }
}

TEST_F(AgentTest, OwnThreadRunRefusesASecondStartAndStops) {
    // On the heap, because the run thread holds a reference of its own and the agent may outlive
    // the Release below.
    auto* agent = new GateAgent;
    ASSERT_EQ(agent->WriteRow("ADMIN"), 0u);
    // Keeps the work waiting after an accepted stop, so that AGENT_STOP_REQUESTED can be observed
    // before the run ends.
    agent->stopOpensGate = false;
    ASSERT_EQ(agent->Start(AGENT_RUN_OWN_THREAD), 0u);
    agent->WaitWorking();
    EXPECT_EQ(agent->Start(AGENT_RUN_OWN_THREAD), TQ_ERROR_UNAVAILABLE);
    EXPECT_EQ(agent->Start(0), TQ_ERROR_UNAVAILABLE);

    // A refused stop hands back no event and leaves the agent running.
    agent->stopAnswer = 7;
    // A value that is not null, so the check below proves that a refusal overwrites the caller's
    // handle.
    HANDLE event = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(agent->RequestStop(TRUE, &event), 7u);
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(agent->GetState(), AGENT_RUNNING);

    agent->stopAnswer = 0;
    ASSERT_EQ(agent->RequestStop(TRUE, &event), 0u);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(agent->GetState(), AGENT_STOP_REQUESTED);
    EXPECT_EQ(agent->RequestStop(FALSE, nullptr), HSM_ERROR_GENERAL) << "not running any more";
    agent->OpenGate();
    ASSERT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(agent->GetState(), AGENT_DONE) << "the event is set once the agent is finished";
    EXPECT_EQ(agent->RequestStop(FALSE, nullptr), HSM_ERROR_GENERAL);
    // Read before Release, because the agent may be destroyed at once; a later reading could
    // already include it, and the loop would never end.
    int before = GateAgent::destroyed.load();
    agent->Release();
    // The run thread may still hold its reference for a moment.
    while (GateAgent::destroyed.load() == before) Sleep(1);
}

TEST_F(AgentTest, StopNeedsTheCanDoBit) {
    // The agent was never started, yet the answer is not the HSM_ERROR_GENERAL that a finished
    // agent gives above: the missing bit has an answer of its own.
    GateAgent agent(100, AGENT_CAN_REMOVE);
    HANDLE event = nullptr;
    EXPECT_EQ(agent.RequestStop(TRUE, &event), TQ_ERROR_UNAVAILABLE);
    EXPECT_EQ(event, nullptr);
}

TEST_F(AgentTest, GetPropertiesFillsOrRefusesTheCallersBuffer) {
    GateAgent agent;
    ASSERT_EQ(agent.WriteRow("ADMIN"), 0u);
    CQString expected;
    ASSERT_EQ(agent.Properties().CopyOut(expected), 0u);

    // A null buffer asks GetProperties to allocate one. The size then counts the terminating zero,
    // and the caller frees the block with TQdelete.
    char* buffer = nullptr;
    DWORD size = 0;
    ASSERT_EQ(agent.GetProperties(buffer, size), 0u);
    EXPECT_EQ(size, expected.GetLength() + 1);
    EXPECT_STREQ(buffer, expected.GetText());
    TQdelete(buffer);

    // A buffer that is not null is taken as the caller's own, with size as its limit. Eight bytes
    // cannot hold the row, so the call is refused.
    char small[8];
    buffer = small;
    size = sizeof small;
    EXPECT_EQ(agent.GetProperties(buffer, size), TQ_ERROR_NO_MEMORY);
}

// Has the stop bit and asks for its own stop while running, so neither a missing bit nor a wrong
// state explains the refusal; it comes from the Stop that Crowd inherits. The answers go into
// plain members, which is enough because the test runs it on its own thread.
class Crowd : public CrowdAgent {
  public:
    Crowd() : CrowdAgent(106, AGENT_CAN_STOP | AGENT_CAN_REMOVE) {}
    DWORD DoWork() override {
        HANDLE event = nullptr;
        stopAnswer = RequestStop(TRUE, &event);
        stateAfterStop = GetState();
        eventAfterStop = event;
        return 0;
    }
    DWORD SetSpec(const char*, DWORD&) override { return 0; }
    void* SelectWork() override { return nullptr; }
    DWORD ProcessWork(void*) override { return 0; }
    DWORD CancelWork(void*) override { return 0; }
    DWORD stopAnswer = 0;
    LONG stateAfterStop = 0;
    HANDLE eventAfterStop = nullptr;
};

TEST_F(AgentTest, CrowdAgentDefaults) {
    Crowd crowd;
    ASSERT_EQ(crowd.Start(0), 0u);
    EXPECT_EQ(crowd.stopAnswer, HSM_ERROR_GENERAL);
    EXPECT_EQ(crowd.stateAfterStop, AGENT_RUNNING);
    EXPECT_EQ(crowd.eventAfterStop, nullptr);

    // Starts out not null to show that a refused Cast clears the result.
    void* result = &crowd;
    EXPECT_EQ(crowd.Cast(0, result), HSM_ERROR_GENERAL);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(crowd.Cast(1, result), 0u);
    EXPECT_EQ(result, static_cast<void*>(&crowd));
    // A plain agent answers the other way round: it accepts kind 0 and refuses kind 1.
    GateAgent plain;
    EXPECT_EQ(plain.Cast(0, result), 0u);
    EXPECT_EQ(plain.Cast(1, result), HSM_ERROR_GENERAL);

    // By default HSM_ERROR_NOT_RECONCILED is turned into success, while another error, here 12545,
    // comes back unchanged.
    EXPECT_EQ(crowd.MountDone(nullptr, HSM_ERROR_NOT_RECONCILED), 0u);
    EXPECT_EQ(crowd.MountDone(nullptr, 12545), 12545u);
    // The remaining defaults hand back the argument they were given.
    EXPECT_EQ(crowd.GetPriority(5), 5u);
    EXPECT_EQ(crowd.Reprioritize(6), 6u);
    EXPECT_EQ(crowd.GetMinMigrations(7), 7u);
}

}  // namespace
