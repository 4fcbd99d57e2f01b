// The unload and delete-volumes agents through the bureau, on the
// emulator's jukebox with the engine's Migrator: a cartridge ejected to the
// mailslot with both volumes offline and loaded back as known volumes,
// refusals before any volume is taken, deletions row by row with the
// cartridge cleared or sent out, and the auto-format flag restored.
#include <gtest/gtest.h>

#include "agency_fixture.h"
#include "hss/driveagents.h"
#include "hss/volset.h"
#include "platform/faults.h"
#include "tqmisc/qestatus.h"

namespace {

class UnloadAgentTest : public AgencyFixture {
  protected:
    void SetUp() override {
        AgencyFixture::SetUp();
        hsmRegisterAgents();
    }
    // CART1 (C1S1/C1S2) in cabinet slot 0, CART2 (C2S1 alone) in slot 1.
    Jukebox* Start() {
        Jukebox* jb = MakeJukebox({"CART1", "CART2"});
        c1_ = KnownSide("CART1", 1, "C1S1");
        c2_ = KnownSide("CART1", 2, "C1S2");
        c3_ = KnownSide("CART2", 1, "C2S1");
        Place(jb, c1_, "0,TOP");
        Place(jb, c2_, "0,BOT");
        Place(jb, c3_, "1,TOP");
        Run(jb);
        return jb;
    }
    Volume* c1_ = nullptr;
    Volume* c2_ = nullptr;
    Volume* c3_ = nullptr;
};

TEST_F(UnloadAgentTest, BothVolumesOfTheCartridgeEndOfflineAndComeBackWithTarget2) {
    Jukebox* jb = Start();
    AutoFormatFlag = 1;
    Agent* agent = nullptr;
    // The bottom side is asked for: the cartridge is mounted for it first.
    ASSERT_EQ(
        RunAgent(AGENT_TYPE_UNLOAD, "Wait\tVolsetName\tVolName\r\n1\tPrimary\tC1S2\r\n", &agent),
        0u)
        << AllReports();
    EXPECT_EQ(Progress(agent, {"State", "Status", "ProgNumer", "ProgDenom", "VolsetName", "VolName",
                               "Side1VolName", "Side2VolName"}),
              "2\t0\t100\t100\tPrimary\tC1S2\tC1S2\tC1S1\r\n");
    EXPECT_EQ(AutoFormatFlag.load(), 1u) << "restored";
    EXPECT_EQ(At(kMailslot).rfind("CART1", 0), 0u) << At(kMailslot);
    EXPECT_EQ(Slot(jb, 0), "-/-");
    for (Volume* v : {c1_, c2_}) {
        EXPECT_EQ(v->GetState(), static_cast<DWORD>(VOLUME_STATE_OFFLINE)) << v->GetName();
        EXPECT_EQ(v->GetExclusiveAgent(), nullptr) << "given back";
        EXPECT_EQ(Row(v->GetName()), "") << v->GetName();
    }
    EXPECT_EQ(Slot(jb, 1), "C2S1/-") << "the other cartridge stays";

    // The operator puts it back: known volumes, found from their records.
    Agent* load = nullptr;
    ASSERT_EQ(
        RunAgent(AGENT_TYPE_LOAD,
                 "Wait\tTarget\tJukeboxName\tVolsetName\tVolName\r\n1\t2\tJB1\tPrimary\tC1S1\r\n",
                 &load),
        0u)
        << AllReports();
    EXPECT_EQ(Progress(load, {"State", "Status", "VolsetName", "VolName"}),
              "2\t0\tPrimary\tC1S1\r\n");
    for (Volume* v : {c1_, c2_}) {
        EXPECT_NE(v->GetState(), static_cast<DWORD>(VOLUME_STATE_OFFLINE)) << v->GetName();
        EXPECT_EQ(Row(v->GetName()).rfind("JB1 0000,", 0), 0u) << Row(v->GetName());
    }
    EXPECT_EQ(At(kMailslot), "");
}

TEST_F(UnloadAgentTest, RefusalsComeBeforeAnyVolumeIsTaken) {
    Jukebox* jb = Start();
    // An offline volume and a volume in no cabinet.
    Volume* away = KnownSide("CART1", 1, "AWAY");
    away->SetState(VOLUME_STATE_OFFLINE, nullptr);
    Volume* loose = KnownSide("CART2", 2, "LOOSE");
    struct Case {
        const char* request;
        DWORD status;
    } cases[] = {
        {"Wait\tVolName\r\n1\tC1S1\r\n", HSM_ERROR_VOLUME_NOT_FOUND},
        {"Wait\tVolsetName\tVolName\r\n1\tPrimary\tNOPE\r\n", HSM_ERROR_VOLUME_NOT_FOUND},
        {"Wait\tVolsetName\tVolName\r\n1\tPrimary\tAWAY\r\n", TQ_ERROR_VOLUME_OFFLINE},
        {"Wait\tVolsetName\tVolName\r\n1\tPrimary\tLOOSE\r\n", HSM_ERROR_VOLUME_NOT_FOUND},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RunAgent(AGENT_TYPE_UNLOAD, c.request), c.status) << c.request;
    EXPECT_EQ(loose->GetExclusiveAgent(), nullptr);
    // A full mailslot: refused before either volume of the cartridge is taken.
    std::string why;
    ASSERT_EQ(JukeEmulator(0).PutMailslot("OTHER", 2, &why), ERROR_SUCCESS) << why;
    Agent* agent = nullptr;
    ASSERT_EQ(
        RunAgent(AGENT_TYPE_UNLOAD, "Wait\tVolsetName\tVolName\r\n1\tPrimary\tC1S1\r\n", &agent),
        static_cast<DWORD>(HSM_ERROR_MAILSLOT_FULL));
    EXPECT_EQ(Progress(agent, {"State", "Status", "ProgNumer"}), "4\t12593\t100\r\n");
    EXPECT_EQ(reports_->Count("Agent release volume"), 0) << "no volume was taken";
    EXPECT_EQ(c1_->GetState(), static_cast<DWORD>(VOLUME_STATE_IN_CABINET));
    EXPECT_EQ(c1_->GetTransactionMode(), VOLUME_MODE_ON);
    EXPECT_EQ(Slot(jb, 0), "C1S1/C1S2");
}

class DeleteVolumesAgentTest : public UnloadAgentTest {};

TEST_F(DeleteVolumesAgentTest, RowsAreHandledInOrderAMissingVolumeFailsOnlyItsRow) {
    Jukebox* jb = Start();
    Agent* agent = nullptr;
    ASSERT_EQ(RunAgent(AGENT_TYPE_DELETE_VOLUMES,
                       "Wait\tFlag\tVolsetName\tVolName\r\n"
                       "1\t1\tPrimary\tC1S1\r\n"
                       "\t\tPrimary\tNOPE\r\n"
                       "\t\tPrimary\tC2S1\r\n",
                       &agent),
              0u)
        << AllReports();
    EXPECT_EQ(Progress(agent, {"State", "Status", "VolsetName", "VolName"}),
              "2\t0\tPrimary\tC1S1\r\n"
              "4\t12576\tPrimary\tNOPE\r\n"
              "2\t0\tPrimary\tC2S1\r\n");
    EXPECT_EQ(agent->GetNumberProperty("ProgNumer", 1), 3);
    EXPECT_EQ(agent->GetNumberProperty("ProgDenom", 1), 3);
    EXPECT_EQ(Row("C1S1"), "no row");
    EXPECT_EQ(Row("C2S1"), "no row");
    EXPECT_EQ(FindVolume("C1S1", "Primary"), nullptr);
    EXPECT_EQ(set_->GetVolumeCount(), 1);
    // One of two sides: the slot keeps the other; the only side: the
    // cartridge goes to the mailslot and its slot is free.
    EXPECT_EQ(Slot(jb, 0), "-/C1S2");
    EXPECT_EQ(Slot(jb, 1), "-/-");
    EXPECT_EQ(At(kMailslot), "CART2");
    EXPECT_EQ(At(kFirstSlot), "CART1");
}

TEST_F(DeleteVolumesAgentTest, AFlagOfZeroIsRefusedAndARemovedSideLeavesTheOtherUsable) {
    Jukebox* jb = Start();
    EXPECT_EQ(
        RunAgent(AGENT_TYPE_DELETE_VOLUMES, "Wait\tVolsetName\tVolName\r\n1\tPrimary\tC1S1\r\n"),
        static_cast<DWORD>(TQ_ERROR_UNAVAILABLE));
    EXPECT_NE(FindVolume("C1S1", "Primary"), nullptr);
    // A mounted TOP side: its cartridge goes back to its slot as it lay.
    ASSERT_EQ(jb->Mount(c1_), 0) << AllReports();
    Agent* agent = nullptr;
    ASSERT_EQ(RunAgent(AGENT_TYPE_DELETE_VOLUMES,
                       "Wait\tFlag\tVolsetName\tVolName\r\n1\t2\tPrimary\tC1S1\r\n", &agent),
              0u)
        << AllReports();
    EXPECT_EQ(Progress(agent, {"State", "Status"}), "2\t0\r\n");
    EXPECT_EQ(Slot(jb, 0), "-/C1S2");
    EXPECT_EQ(At(kFirstSlot), "CART1");
    EXPECT_EQ(jb->Mount(c2_), 0) << AllReports();
    EXPECT_EQ(c2_->GetState(), static_cast<DWORD>(VOLUME_STATE_MOUNTED));
}

TEST_F(DeleteVolumesAgentTest, ARemovalThatFailsStopsTheTaskAtItsRow) {
    Jukebox* jb = Start();
    // The second volume's search of its copies fails in the database (a
    // full file group).
    ArmedFault fault({FaultCall::DatabaseStatement, "immigrant", 2, 1, 1105});
    Agent* agent = nullptr;
    EXPECT_EQ(RunAgent(AGENT_TYPE_DELETE_VOLUMES,
                       "Wait\tFlag\tVolsetName\tVolName\r\n"
                       "1\t1\tPrimary\tC1S1\r\n"
                       "\t\tPrimary\tC2S1\r\n"
                       "\t\tPrimary\tC1S2\r\n",
                       &agent),
              static_cast<DWORD>(QE_DATABASE_FULL))
        << AllReports();
    EXPECT_EQ(fault.Fired(), 1u);
    EXPECT_EQ(Progress(agent, {"State", "Status", "VolName"}),
              "4\t0\tC1S1\r\n"  // the bureau's row: the task failed
              "4\t13322\tC2S1\r\n");
    // The failed volume stays in its set and is given back; the third row
    // is not reached.
    EXPECT_EQ(FindVolume("C1S1", "Primary"), nullptr);
    ASSERT_EQ(FindVolume("C2S1", "Primary"), c3_);
    EXPECT_EQ(c3_->GetExclusiveAgent(), nullptr);
    EXPECT_EQ(c3_->GetTransactionMode(), VOLUME_MODE_ON);
    EXPECT_EQ(Row("C2S1"), "JB1 0001,TOP");
    EXPECT_EQ(Row("C1S2"), "JB1 0000,BOT");
    EXPECT_EQ(Slot(jb, 0), "-/C1S2");
    EXPECT_EQ(Slot(jb, 1), "C2S1/-");
}

}  // namespace
