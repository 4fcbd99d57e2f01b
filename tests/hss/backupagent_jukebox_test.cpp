// The backup and restore agents on jukebox volumes: a backup onto the other
// side of the source's cartridge, or within a one-drive jukebox, is refused
// before anything moves; the restore agent rebuilds a lost cartridge through
// the bureau, with the
// emulator's two-drive jukebox behind the changer host and the engine's
// Migrator giving the drives: a blank mailslot cartridge receives the
// backups of two offline volumes (kept on another cartridge of the same
// jukebox, mounted in the second drive), is filed as those volumes and
// mounts again; requests that cannot rebuild are refused before anything
// moves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agency_fixture.h"
#include "hss/driveagents.h"
#include "hss/volset.h"

namespace {

namespace fs = std::filesystem;

constexpr char kRebuild[] =
    "Wait\tTarget\tFlag\tJukeboxName\tVolsetName\tVolName\tBackupVolName\tBackupVolsetName\r\n"
    "1\t1\t1\tJB1\tPrimary\tLOST1\tBK1S1\tPrimary\r\n"
    "\t\t\t\t\tLOST2\tBK1S2\tPrimary\r\n";

// Starts the jukebox and waits for an inventory its start asked for: while
// it runs, the cartridges' volumes are offline.
class SettledAgencyFixture : public AgencyFixture {
  protected:
    void Settle(Jukebox* jb) {
        EngineMigrator* m = Run(jb);
        ASSERT_NE(m, nullptr);
        for (int i = 0; i < 20000 && m->IsInventoryPending(); ++i) Sleep(1);
        ASSERT_FALSE(m->IsInventoryPending());
    }
};

class RestoreAgentTest : public SettledAgencyFixture {
  protected:
    void SetUp() override {
        AgencyFixture::SetUp();
        hsmRegisterAgents();
        AgentBureau::RegisterFactory(AGENT_TYPE_FORMAT, []() -> Agent* { return new ScriptAgent; });
    }
    void TearDown() override {
        ScriptAgent::script = nullptr;
        AgencyFixture::TearDown();
    }
    // Slot 10's blank cartridge NEW1 in the mailslot; the backups BK1S1 and
    // BK1S2 on cartridge BK1 in cabinet slot 1, each with a document; LOST1
    // and LOST2 known and offline.
    Jukebox* Start() {
        Jukebox* jb = MakeJukebox({"NEW1", "BK1"});
        Volume* b1 = KnownSide("BK1", 1, "BK1S1");
        Volume* b2 = KnownSide("BK1", 2, "BK1S2");
        Place(jb, b1, "1,TOP");
        Place(jb, b2, "1,BOT");
        for (int side : {1, 2}) {
            const std::string docs = JukeMediumTree("BK1", side) + "/DOCS/0/0";
            fs::create_directories(docs);
            fs::create_directories(JukeMediumTree("BK1", side) + "/MODDOCS");
            std::ofstream(docs + "/1.IMG") << "side " << side;
        }
        lost_[0] = Offline("LOST1");
        lost_[1] = Offline("LOST2");
        ByHand(kFirstSlot, kMailslot);
        Settle(jb);
        return jb;
    }
    Volume* Offline(const char* name) {
        auto* v = new MediaNT(name, set_, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE);
        v->SetRootFolder("\\");
        v->SetSerialNumber(0x0105E000u + static_cast<DWORD>(set_->GetVolumeCount()));
        EXPECT_EQ(set_->AddVolume(v, FALSE), 0);
        v->SetState(VOLUME_STATE_OFFLINE, nullptr);
        EXPECT_EQ(v->WriteRow(TRUE, TRUE), 0);
        return v;
    }
    Volume* lost_[2] = {};
};

TEST_F(RestoreAgentTest, RestoreAgentRebuildsALostCartridgeFromTwoOfflineVolumesBackups) {
    Jukebox* jb = Start();
    Agent* agent = nullptr;
    ASSERT_EQ(RunAgent(AGENT_TYPE_RESTORE, kRebuild, &agent), 0u) << AllReports();
    EXPECT_EQ(Progress(agent, {"Target", "State", "Status", "VolName", "BackupVolName"}),
              "1\t2\t0\tLOST1\tBK1S1\r\n"
              "\t2\t0\tLOST2\tBK1S2\r\n");
    EXPECT_EQ(Slot(jb, 0), "LOST1/LOST2");
    EXPECT_EQ(Row("LOST1"), "JB1 0000,TOP");
    EXPECT_EQ(Row("LOST2"), "JB1 0000,BOT");
    EXPECT_EQ(At(kMailslot), "");
    for (int side : {1, 2}) {
        std::ifstream in(JukeMediumTree("NEW1", side) + "/DOCS/0/0/1.IMG");
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "side " + std::to_string(side));
        // The copy's record names its volume and the new medium.
        VolumeConfig record;
        BYTE bytes[VOLCFG_BYTES] = {};
        std::ifstream(JukeMediumTree("NEW1", side) + "/BVTQVOL.CFG", std::ios::binary)
            .read(reinterpret_cast<char*>(bytes), sizeof bytes);
        DecodeVolumeConfig(bytes, &record);
        EXPECT_STREQ(record.volumeName, side == 1 ? "LOST1" : "LOST2");
        EXPECT_EQ(record.serialNumber, Medium("NEW1", side).serial);
        EXPECT_EQ(lost_[side - 1]->GetSerialNumber(), Medium("NEW1", side).serial);
    }
    // The backups are untouched and free again.
    for (Volume* v : lost_) EXPECT_EQ(v->GetExclusiveAgent(), nullptr);
    EXPECT_EQ(Row("BK1S1").substr(0, 9), "JB1 0001,");

    // Mountable: a drive asked for LOST2 brings it up from its slot.
    ScriptAgent::script = [&](ScriptAgent& a) -> DWORD {
        a.GetCrowd()->SetVolume(lost_[1]);
        DWORD status = a.AcquireDrive(jb->GetMigrator(), HSM_AGENT_PRIORITY, FALSE);
        if (status == 0 && lost_[1]->GetState() != VOLUME_STATE_MOUNTED)
            status = HSM_ERROR_WRONG_VOLUME;
        a.ReturnDrive();
        a.GetCrowd()->SetVolume(nullptr);
        return status;
    };
    ASSERT_EQ(RunAgent(AGENT_TYPE_FORMAT, "Wait\r\n1\r\n"), 0u) << AllReports();
}

TEST_F(RestoreAgentTest, RestoreAgentRebuildsNothingForARequestThatCannotRebuild) {
    Jukebox* jb = Start();
    const std::string head =
        "Wait\tTarget\tFlag\tJukeboxName\tVolsetName\tVolName\tBackupVolName\tBackupVolsetName\r\n";
    struct Case {
        std::string request;
        DWORD status;
    } cases[] = {
        // A volume that is not offline.
        {head +
             "1\t1\t1\tJB1\tPrimary\tLOST1\tBK1S1\tPrimary\r\n\t\t\t\t\tBK1S2\tBK1S1\tPrimary\r\n",
         HSM_AGENT_VOLUME_KNOWN},
        {head +
             "1\t1\t1\tJB1\tPrimary\tLOST1\tBK1S1\tPrimary\r\n\t\t\t\t\tNOPE\tBK1S2\tPrimary\r\n",
         HSM_ERROR_VOLUME_NOT_FOUND},
        {head +
             "1\t1\t1\tJB1\tPrimary\tLOST1\tBK1S1\tPrimary\r\n\t\t\t\t\tlost1\tBK1S2\tPrimary\r\n",
         HSM_AGENT_BAD_REQUEST},
        {head + "1\t1\t1\tJB1\tPrimary\tLOST1\tBK1S1\tPrimary\r\n", HSM_AGENT_BAD_REQUEST},
        {head +
             "1\t1\t1\tJB9\tPrimary\tLOST1\tBK1S1\tPrimary\r\n\t\t\t\t\tLOST2\tBK1S2\tPrimary\r\n",
         HSM_AGENT_BAD_REQUEST},
        // Two rows of a backup path: refused by the request itself.
        {"Wait\tTarget\tFlag\tJukeboxName\tVolsetName\tVolName\tBackupPath\r\n"
         "1\t2\t1\tJB1\tPrimary\tLOST1\tR:\r\n\t\t\t\t\tLOST2\tR:\r\n",
         HSM_AGENT_BAD_REQUEST},
    };
    for (const Case& c : cases) {
        Agent* agent = nullptr;
        EXPECT_EQ(RunAgent(AGENT_TYPE_RESTORE, c.request, &agent), c.status)
            << c.request << AllReports();
        EXPECT_EQ(At(kMailslot), "NEW1") << c.request;
        EXPECT_EQ(Slot(jb, 0), "-/-") << c.request;
        EXPECT_EQ(Medium("NEW1", 1).state, JukeMediumState::Raw) << c.request;
    }
    for (Volume* v : lost_) EXPECT_EQ(v->GetState(), static_cast<DWORD>(VOLUME_STATE_OFFLINE));
}

TEST_F(RestoreAgentTest, RestoreAgentSendsTheCartridgeBackWhenASideCannotBeRebuilt) {
    Jukebox* jb = Start();
    const DWORD serial = lost_[0]->GetSerialNumber();
    Agent* agent = nullptr;
    EXPECT_EQ(RunAgent(AGENT_TYPE_RESTORE,
                       "Wait\tTarget\tFlag\tJukeboxName\tVolsetName\tVolName\tBackupVolName\t"
                       "BackupVolsetName\r\n"
                       "1\t1\t1\tJB1\tPrimary\tLOST1\tNOPE\tPrimary\r\n"
                       "\t\t\t\t\tLOST2\tBK1S2\tPrimary\r\n",
                       &agent),
              static_cast<DWORD>(TQ_ERROR_BACKUP_VOLUME_NOT_FOUND));
    EXPECT_EQ(Progress(agent, {"State", "Status", "VolName"}), "4\t12340\tLOST1\r\n");
    EXPECT_EQ(At(kMailslot), "NEW1");
    EXPECT_EQ(Slot(jb, 0), "-/-");
    for (Volume* v : lost_) EXPECT_EQ(v->GetState(), static_cast<DWORD>(VOLUME_STATE_OFFLINE));
    EXPECT_EQ(lost_[0]->GetSerialNumber(), serial) << "still the lost medium's volume";
    EXPECT_EQ(Row("LOST1"), "");
}

class BackupAgentJukeboxTest : public SettledAgencyFixture {
  protected:
    void SetUp() override {
        AgencyFixture::SetUp();
        hsmRegisterAgents();
    }
    // CART1 (C1S1, C1S2) in cabinet slot 0, CART2 (C2S1) in slot 1.
    Jukebox* Start(JukeConfig config) {
        Jukebox* jb = MakeJukebox({"CART1", "CART2"}, {}, config);
        Place(jb, KnownSide("CART1", 1, "C1S1"), "0,TOP");
        Place(jb, KnownSide("CART1", 2, "C1S2"), "0,BOT");
        Place(jb, KnownSide("CART2", 1, "C2S1"), "1,TOP");
        Settle(jb);
        return jb;
    }
    static std::string Backup(const char* target) {
        return std::string(
                   "Wait\tTarget\tVolsetName\tVolName\tBackupVolName\tBackupVolsetName\r\n"
                   "1\t1\tPrimary\tC1S1\t") +
               target + "\tPrimary\r\n";
    }
    void ExpectNothingMoved(Jukebox* jb) {
        EXPECT_EQ(At(kFirstSlot), "CART1");
        EXPECT_EQ(At(kFirstSlot + 1), "CART2");
        EXPECT_EQ(Slot(jb, 0), "C1S1/C1S2");
        for (const char* name : {"C1S1", "C1S2", "C2S1"})
            EXPECT_EQ(FindVolume(name, "Primary")->GetExclusiveAgent(), nullptr) << name;
    }
};

TEST_F(BackupAgentJukeboxTest, BackupAgentRefusesTheOtherSideOfTheSourcesCartridge) {
    Jukebox* jb = Start(TestChanger(0));
    Agent* agent = nullptr;
    EXPECT_EQ(RunAgent(AGENT_TYPE_BACKUP, Backup("C1S2"), &agent),
              static_cast<DWORD>(HSM_AGENT_BAD_REQUEST));
    EXPECT_EQ(Progress(agent, {"State", "Status", "VolName"}), "4\t12324\tC1S1\r\n");
    ExpectNothingMoved(jb);
}

TEST_F(BackupAgentJukeboxTest, BackupAgentRefusesTwoVolumesOfAOneDriveJukebox) {
    JukeConfig one = TestChanger(0);
    one.drives = {500, 1};
    one.letters = {"E:"};
    Jukebox* jb = Start(one);
    Agent* agent = nullptr;
    EXPECT_EQ(RunAgent(AGENT_TYPE_BACKUP, Backup("C2S1"), &agent),
              static_cast<DWORD>(TQ_ERROR_NOT_ENOUGH_DRIVES));
    EXPECT_EQ(Progress(agent, {"State", "Status"}), "4\t12341\r\n") << AllReports();
    ExpectNothingMoved(jb);
}

}  // namespace
