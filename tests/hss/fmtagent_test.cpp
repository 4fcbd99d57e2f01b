// The format and inventory agents through the bureau, on the emulator's
// jukeboxes with the engine's Migrators: a mailslot cartridge prepared side
// by side and put back as it came, probes and refusals, and inventories of
// every, some or no jukebox with one wait for all of them.
#include <gtest/gtest.h>

#include "agency_fixture.h"
#include "hss/driveagents.h"

namespace {

// Drives agents with request texts, a tab-separated header line followed by rows, then compares
// the returned status, the Progress columns and the state of the media. The format cases share a
// start in which one cartridge already lies in the mailslot, and the inventory cases a set-up with
// two running jukeboxes. The last case registers the agents in its own body, since its fixture
// adds nothing, and leaves one Migrator unstarted so that a queued inventory is still waiting when
// the agent asks for another.
class FormatAgentTest : public AgencyFixture {
  protected:
    void SetUp() override {
        AgencyFixture::SetUp();
        hsmRegisterAgents();
    }
    Jukebox* Start() {
        Jukebox* jb = MakeJukebox({"BLANK"});
        // The cartridge is moved before the Migrator runs, so the engine first meets it in the
        // mailslot and not in a slot.
        ByHand(kFirstSlot, kMailslot);
        Run(jb);
        return jb;
    }
};

TEST_F(FormatAgentTest, BothSidesGetAFileSystemAndSerialLabelsAndTheCartridgeComesBackAsItWent) {
    Jukebox* jb = Start();
    Agent* agent = nullptr;
    ASSERT_EQ(
        RunAgent(AGENT_TYPE_FORMAT, "Wait\tJukeboxName\tTarget\tFlag\r\n1\tJB1\t2\t3\r\n", &agent),
        0u)
        << AllReports();
    EXPECT_EQ(Progress(agent, {"State", "Status"}), "2\t0\r\n");
    for (int side : {1, 2}) {
        const JukeMedium m = Medium("BLANK", side);
        char label[DEVICE_SERIAL_LABEL_SIZE];
        // The expected label is derived from the serial found on this side after formatting, so
        // each side is checked against its own serial and no fixed value is needed.
        MakeSerialLabel(m.serial, label);
        EXPECT_EQ(m.state, JukeMediumState::Formatted) << side;
        EXPECT_EQ(m.fileSystem, "FAT") << side;
        EXPECT_EQ(m.label, label) << side;
    }
    EXPECT_EQ(At(kMailslot), "BLANK") << "turned as it came in";
    EXPECT_EQ(Slot(jb, 0), "-/-") << "no volume was made";
    EXPECT_EQ(set_->GetVolumeCount(), 0);
}

TEST_F(FormatAgentTest, ProbesAndRefusalsLeaveTheCartridgeInTheMailslotUnchanged) {
    Start();
    // The label and serial put on side 1 act as markers: formatting writes a label made from the
    // serial, so LAB1 with 0x0C0C0001 still in place shows that a case wrote nothing.
    ForeignSide("BLANK", 1, "LAB1", "Primary", 0x0C0C0001u);
    struct Case {
        const char* request;
        DWORD status;
        const char* flag;
    } cases[] = {
        {"Wait\tJukeboxName\tSlotNum\tFlag\r\n1\tJB1\t5\t3\r\n", HSM_ERROR_GENERAL, nullptr},
        {"Wait\tJukeboxName\tFlag\r\n1\tJB1\t7\r\n", TQ_ERROR_INVALID_ARGUMENT, nullptr},
        {"Wait\tJukeboxName\tFlag\tFileSys\r\n1\tJB1\t3\tEXT4\r\n", TQ_ERROR_INVALID_ARGUMENT,
         nullptr},
        {"Wait\tJukeboxName\tFlag\r\n1\tJB7\t3\r\n", HSM_ERROR_GENERAL, nullptr},
        {"Wait\tJukeboxName\tFlag\tSide1LabelName\r\n1\tJB1\t253\tLAB1\r\n", 0, "5"},
        {"Wait\tJukeboxName\tFlag\tSide1LabelName\r\n1\tJB1\t253\tOTHER\r\n", 0, "4"},
        {"Wait\tJukeboxName\tFlag\tSlotNum\tSide1LabelName\r\n1\tJB1\t255\t-1\tLAB1\r\n", 0,
         nullptr},
    };
    // The cases run in order on the same cartridge, each with a new agent. The two requests with
    // Flag 253 differ only in the label: LAB1, which side 1 carries, gives 5 and OTHER gives 4.
    for (const Case& c : cases) {
        Agent* agent = nullptr;
        EXPECT_EQ(RunAgent(AGENT_TYPE_FORMAT, c.request, &agent), c.status) << c.request;
        // A request that succeeds ends as "2", tab, "0"; a refused one ends in state 4 with the
        // same status that RunAgent returned.
        EXPECT_EQ(Progress(agent, {"State", "Status"}),
                  std::string(c.status == 0 ? "2" : "4") + "\t" + std::to_string(c.status) + "\r\n")
            << c.request;
        if (c.flag) {
            EXPECT_EQ(Progress(agent, {"Flag"}), std::string(c.flag) + "\r\n") << c.request;
        }
        EXPECT_EQ(At(kMailslot), "BLANK") << c.request;
        const JukeMedium m = Medium("BLANK", 1);
        EXPECT_EQ(m.label, "LAB1") << c.request;
        EXPECT_EQ(m.serial, 0x0C0C0001u) << c.request << ": not formatted";
    }
}

class InventoryAgentTest : public AgencyFixture {
  protected:
    void SetUp() override {
        AgencyFixture::SetUp();
        hsmRegisterAgents();
        AddChanger(0, {"CART1"});
        AddChanger(1, {"CART2"});
        for (int n = 0; n < 2; ++n) Run(Configure(n));
    }
};

TEST_F(InventoryAgentTest, EveryOrTheNamedJukeboxesAreInventoriedWithOneWait) {
    struct Case {
        const char* request;  // null: no request text
        DWORD status;
        const char* rows;
    } cases[] = {
        {nullptr, 0, "JB1\t2\t0\r\nJB2\t2\t0\r\n"},
        {"Wait\tJukeboxName\r\n1\tJB2\r\n\tJB9\r\n\tJB1\r\n", 0, "JB2\t2\t0\r\n"},
        {"Wait\tJukeboxName\r\n1\tJB2\r\n\tJB1\r\n", 0, "JB2\t2\t0\r\nJB1\t2\t0\r\n"},
        {"Wait\tJukeboxName\r\n", HSM_AGENT_BAD_REQUEST, ""},
    };
    for (const Case& c : cases) {
        Agent* agent = nullptr;
        ASSERT_EQ(TheAgentBureau().Create(AGENT_TYPE_INVENTORY, agent, "tester"), 0u);
        agents_.push_back(agent);
        DWORD mode = 0;
        ASSERT_EQ(agent->SetSpec(c.request, mode), 0u);
        // Wait is the first column, so a 1 right after a line break means the request waits.
        // "Wait\tJukeboxName\r\n1\tJB2\r\n" matches; the header alone and the null request do not,
        // and must get a thread of their own.
        const bool waits =
            c.request != nullptr && std::string(c.request).find("\n1") != std::string::npos;
        EXPECT_EQ(mode, waits ? 0u : AGENT_RUN_OWN_THREAD);
        DWORD status = agent->Start(mode);
        // On its own thread, Start reports only that the agent was launched. The result is read
        // from the Status property after the agent has finished; if the property were absent, the
        // default of 1 would keep it from passing as success.
        if (mode == AGENT_RUN_OWN_THREAD) {
            ASSERT_EQ(status, 0u);
            WaitFinished(agent);
            status = static_cast<DWORD>(agent->GetNumberProperty("Status", 1));
        }
        EXPECT_EQ(status, c.status) << (c.request ? c.request : "(none)");
        if (c.status == 0) {
            // Rows come back in the order of the request, JB2 before JB1, and the unknown JB9
            // leaves no row and does not spoil the status.
            EXPECT_EQ(Progress(agent, {"JukeboxName", "State", "Status"}), c.rows)
                << (c.request ? c.request : "(none)") << AllReports();
        }
        DWORD again = 0;
        EXPECT_EQ(agent->SetSpec(nullptr, again), static_cast<DWORD>(TQ_ERROR_UNAVAILABLE))
            << "an inventory agent runs once";
    }
    for (auto& jb : jukeboxes_) EXPECT_FALSE(jb->NeedsInventory()) << jb->GetName();
    EXPECT_EQ(Slot(jukeboxes_[0].get(), 0), "-/-") << "foreign cartridges stay unknown";
}

// JB1's Migrator holds an inventory request its thread has not run yet.
class InventoryAgentPendingTest : public AgencyFixture {};

TEST_F(InventoryAgentPendingTest, InventoryAgentRefusesTheRowOfAJukeboxWhoseInventoryIsPending) {
    hsmRegisterAgents();
    AddChanger(0, {"CART1"});
    AddChanger(1, {"CART2"});
    Jukebox* jb1 = Configure(0);
    // Passing false leaves the Migrator's thread unstarted, so the request made below cannot be
    // served before the agent runs.
    EngineMigrator* held = Run(jb1, false);
    ASSERT_NE(held, nullptr);
    Run(Configure(1));
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(jb1->RequestInventory(first), 0);
    Agent* agent = nullptr;
    // The agent as a whole succeeds although JB1 is refused: the refusal shows only as 12545 in
    // that jukebox's row, while JB2 is inventoried normally.
    ASSERT_EQ(RunAgent(AGENT_TYPE_INVENTORY, "Wait\tJukeboxName\r\n1\tJB2\r\n\tJB1\r\n", &agent),
              0u);
    EXPECT_EQ(Progress(agent, {"JukeboxName", "State", "Status"}),
              "JB2\t2\t0\r\nJB1\t2\t12545\r\n");
    // The held request is still answered once the thread runs.
    held->Start();
    // The event is manual-reset and starts unsignalled, so this wait succeeds only once the held
    // request is answered. The handle is closed after that, because the queued request refers to
    // it until then.
    EXPECT_EQ(WaitForSingleObject(first, 20000), WAIT_OBJECT_0);
    CloseHandle(first);
}

}  // namespace
