// The load agent through the bureau, with the emulator's jukebox behind the
// changer host and the engine's Migrator giving the drives: refusals that
// leave the cartridge in the mailslot, the probe, new cartridges prepared
// and filed with names made from their serial numbers, a ready new side
// named and filed rather than taken for a replacement, an empty mailslot.
#include <gtest/gtest.h>

#include "agency_fixture.h"
#include "hss/driveagents.h"
#include "hss/volset.h"

namespace {

class LoadAgentTest : public AgencyFixture {
  protected:
    void SetUp() override {
        // The base fixture is set up first; the agent types are then registered before a test
        // sends its first request.
        AgencyFixture::SetUp();
        hsmRegisterAgents();
    }
    // A jukebox whose slot 10 cartridge NEW1 is moved to the mailslot, and
    // KNOWN1 (two known volumes) filed in the cabinet's slot 1.
    Jukebox* Start() {
        // The order of the names matters: the first cartridge gets kFirstSlot, which is the one
        // moved by hand below.
        Jukebox* jb = MakeJukebox({"NEW1", "KNOWN1"});
        k1_ = KnownSide("KNOWN1", 1, "K1S1");
        k2_ = KnownSide("KNOWN1", 2, "K1S2");
        Place(jb, k1_, "1,TOP");
        Place(jb, k2_, "1,BOT");
        // Moved before Run, so the jukebox starts with cabinet slot 0 empty and NEW1 already
        // waiting in the mailslot.
        ByHand(kFirstSlot, kMailslot);
        Run(jb);
        return jb;
    }
    // Both stay null until Start runs; a test that builds its own jukebox does not fill them.
    Volume* k1_ = nullptr;
    Volume* k2_ = nullptr;
};

// All requests run against one jukebox, which works only because each of them, the successful
// probe included, leaves NEW1 in the mailslot for the next.
TEST_F(LoadAgentTest, RefusalsLeaveTheCartridgeInTheMailslotAndFileNothing) {
    Jukebox* jb = Start();
    // Puts a volume on side 1 that has no row in the records. The rows that name GHOST depend on
    // it: one load is refused because of it, and the probe finds its label in place.
    ForeignSide("NEW1", 1, "GHOST", "Primary", 0x0BAD0001u);
    struct Case {
        // A header line and one row, split by tabs and ended by CRLF. Leaving a column out of the
        // header is how a missing value is tested, as with VolsetName. ARCH01 and arch01 count as
        // the same name, so case does not tell two sides apart.
        const char* request;
        // Expected twice: as the result of RunAgent and in the Status column of the agent's row.
        DWORD status;
        // Null skips the check; only the probe row, the last one, sets it.
        const char* flag;  // Flag of row 1 afterwards
    } cases[] = {
        {"Wait\tTarget\tFlag\tJukeboxName\tVolsetName\tSide1VolName\tSide2VolName\r\n"
         "1\t1\t3\tJB1\tPrimary\tARCH01\tarch01\r\n",
         HSM_AGENT_SAME_SIDE_NAME, nullptr},
        {"Wait\tTarget\tFlag\tJukeboxName\tVolsetName\tSide1LabelName\tSide2LabelName\r\n"
         "1\t1\t3\tJB1\tPrimary\tLAB\tLAB\r\n",
         HSM_AGENT_SAME_SIDE_NAME, nullptr},
        {"Wait\tTarget\tFlag\tJukeboxName\tVolsetName\r\n1\t1\t7\tJB1\tPrimary\r\n",
         TQ_ERROR_INVALID_ARGUMENT, nullptr},
        {"Wait\tTarget\tFlag\tJukeboxName\tVolsetName\r\n1\t4\t3\tJB1\tPrimary\r\n",
         HSM_AGENT_BAD_REQUEST, nullptr},
        {"Wait\tTarget\tFlag\tJukeboxName\tVolsetName\tFileSys\r\n1\t1\t3\tJB1\tPrimary\tFAT & "
         "x\r\n",
         TQ_ERROR_INVALID_ARGUMENT, nullptr},
        {"Wait\tTarget\tFlag\tJukeboxName\tVolsetName\r\n1\t1\t3\tJB9\tPrimary\r\n",
         HSM_ERROR_GENERAL, nullptr},
        {"Wait\tTarget\tFlag\tJukeboxName\r\n1\t1\t3\tJB1\r\n", HSM_AGENT_BAD_REQUEST, nullptr},
        // A replacement of volumes that are not offline, or not known.
        {"Wait\tTarget\tFlag\tJukeboxName\tVolsetName\tSide1VolName\tSide2VolName\r\n"
         "1\t1\t5\tJB1\tPrimary\tK1S1\tK1S2\r\n",
         HSM_AGENT_VOLUME_KNOWN, nullptr},
        {"Wait\tTarget\tFlag\tJukeboxName\tVolsetName\tSide1VolName\tSide2VolName\r\n"
         "1\t1\t5\tJB1\tPrimary\tK1S1\tNOPE\r\n",
         HSM_ERROR_VOLUME_NOT_FOUND, nullptr},
        // The medium already carries a volume: not taken as a new one.
        {"Wait\tTarget\tFlag\tJukeboxName\tVolsetName\tSide1LabelName\r\n"
         "1\t1\t4\tJB1\tPrimary\tGHOST\r\n",
         TQ_ERROR_BELVORANE_MEDIA, nullptr},
        // The probe: side 1 needs nothing but a check of its label.
        {"Wait\tTarget\tFlag\tJukeboxName\tVolsetName\tSide1LabelName\r\n"
         "1\t1\t253\tJB1\tPrimary\tGHOST\r\n",
         0, "5"},
    };
    for (const Case& c : cases) {
        // Reset for every request, so the check below proves that even a refused request hands
        // back an agent to read the progress from.
        Agent* agent = nullptr;
        EXPECT_EQ(RunAgent(AGENT_TYPE_LOAD, c.request, &agent), c.status) << c.request;
        ASSERT_NE(agent, nullptr);
        // State 2 goes with status 0 and state 4 with any error, so a refusal must read as 4, a
        // tab and its status code.
        EXPECT_EQ(Progress(agent, {"State", "Status"}),
                  std::string(c.status == 0 ? "2" : "4") + "\t" + std::to_string(c.status) + "\r\n")
            << c.request << AllReports();
        if (c.flag) {
            EXPECT_EQ(Progress(agent, {"Flag"}), std::string(c.flag) + "\r\n");
        }
        EXPECT_EQ(At(kMailslot), "NEW1") << c.request;
        EXPECT_EQ(Slot(jb, 0), "-/-") << c.request;
        EXPECT_EQ(Row("GHOST"), "no row");
    }
    EXPECT_EQ(Slot(jb, 1), "K1S1/K1S2");
    // Still only K1S1 and K1S2: neither the refusals nor the probe added a volume to the set.
    EXPECT_EQ(set_->GetVolumeCount(), 2);
}

TEST_F(LoadAgentTest, AProbeOfABlankSideAnswersAFormatStepAndReturnsTheCartridge) {
    Start();
    Agent* agent = nullptr;
    ASSERT_EQ(RunAgent(AGENT_TYPE_LOAD,
                       "Wait\tTarget\tFlag\tJukeboxName\tVolsetName\r\n1\t1\t253\tJB1\tPrimary\r\n",
                       &agent),
              0u);
    EXPECT_EQ(Progress(agent, {"State", "Status", "JukeboxName"}), "2\t0\tJB1\r\n");
    // Any step from 1 to 3 is accepted, as the test does not fix which one a blank side needs. A
    // side that already carries the label asked for answers 5 instead, as the refusal test shows.
    EXPECT_LE(agent->GetNumberProperty("Flag", 1), 3);
    EXPECT_GE(agent->GetNumberProperty("Flag", 1), 1);
    EXPECT_EQ(At(kMailslot), "NEW1");
    EXPECT_EQ(Medium("NEW1", 1).state, JukeMediumState::Raw) << "nothing written";
}

TEST_F(LoadAgentTest, ABlankCartridgeBecomesTwoVolumesNamedFromTheirSerialNumbers) {
    Jukebox* jb = Start();
    Agent* agent = nullptr;
    ASSERT_EQ(RunAgent(AGENT_TYPE_LOAD,
                       "Wait\tTarget\tFlag\tJukeboxName\tVolsetName\r\n1\t1\t4\tJB1\tPrimary\r\n",
                       &agent),
              0u);
    // Read after the load, because the expected names are derived from the serial numbers the
    // media carry by then. The request gives neither volume names nor labels.
    const JukeMedium m1 = Medium("NEW1", 1);
    const JukeMedium m2 = Medium("NEW1", 2);
    char l1[DEVICE_SERIAL_LABEL_SIZE], l2[DEVICE_SERIAL_LABEL_SIZE];
    MakeSerialLabel(m1.serial, l1);
    MakeSerialLabel(m2.serial, l2);
    EXPECT_EQ(m1.label, l1);
    EXPECT_EQ(m1.fileSystem, "FAT");
    // With no names in the request, each side's serial label serves as both its volume name and
    // its label, so l1 and l2 each appear twice.
    EXPECT_EQ(Progress(agent, {"State", "Status", "ProgNumer", "ProgDenom", "Side1VolName",
                               "Side1LabelName", "Side2VolName", "Side2LabelName"}),
              std::string("2\t0\t100\t100\t") + l1 + "\t" + l1 + "\t" + l2 + "\t" + l2 + "\r\n")
        << AllReports();
    EXPECT_EQ(Slot(jb, 0), std::string(l1) + "/" + l2);
    // Side 1 is filed as TOP and side 2 as BOT of the same cabinet slot, which keeps the two
    // volumes of one cartridge together.
    EXPECT_EQ(Row(l1), "JB1 0000,TOP");
    EXPECT_EQ(Row(l2), "JB1 0000,BOT");
    EXPECT_EQ(At(kMailslot), "");
    // The two volumes filed by Start plus the two new ones.
    EXPECT_EQ(set_->GetVolumeCount(), 4);
}

TEST_F(LoadAgentTest, AReadyNewSideWithFlag255IsNamedAndFiledNotTakenForAReplacement) {
    Jukebox* jb = Start();
    // Both sides already carry the file system and the labels asked for.
    for (int side : {1, 2}) {
        // Changes a copy of the medium's record, which takes effect only when it is written back
        // below; fields not set here keep their values.
        JukeMedium m = Medium("NEW1", side);
        m.state = JukeMediumState::Formatted;
        m.fileSystem = "FAT";
        m.label = side == 1 ? "READY1" : "READY2";
        // Gives the sides different serial numbers, 0x5EED0001 and 0x5EED0002.
        m.serial = 0x5EED0000u + static_cast<DWORD>(side);
        std::string why;
        ASSERT_EQ(JukeMediumWrite("NEW1", side, m, &why), ERROR_SUCCESS) << why;
    }
    Agent* agent = nullptr;
    ASSERT_EQ(RunAgent(AGENT_TYPE_LOAD,
                       "Wait\tTarget\tFlag\tJukeboxName\tVolsetName\tSide1VolName\tSide2VolName\t"
                       "Side1LabelName\tSide2LabelName\r\n"
                       "1\t1\t255\tJB1\tPrimary\tARCH01\tARCH02\tREADY1\tREADY2\r\n",
                       &agent),
              0u);
    // The volume names differ from the labels on purpose, so the result shows that the sides are
    // filed under ARCH01 and ARCH02 and not under what the media are labelled.
    EXPECT_EQ(Progress(agent, {"State", "Status", "Side1VolName", "Side2VolName"}),
              "2\t0\tARCH01\tARCH02\r\n")
        << AllReports();
    EXPECT_EQ(Slot(jb, 0), "ARCH01/ARCH02");
    EXPECT_EQ(Row("ARCH01"), "JB1 0000,TOP");
    EXPECT_EQ(Medium("NEW1", 1).label, "READY1") << "not formatted again";
}

TEST_F(LoadAgentTest, AnEmptyMailslotIs12590AndNothingElseHappens) {
    Jukebox* jb = Start();
    // Undoes the move made by Start, after the jukebox is already running.
    ByHand(kMailslot, kFirstSlot);
    Agent* agent = nullptr;
    ASSERT_EQ(RunAgent(AGENT_TYPE_LOAD,
                       "Wait\tTarget\tFlag\tJukeboxName\tVolsetName\r\n1\t1\t4\tJB1\tPrimary\r\n",
                       &agent),
              static_cast<DWORD>(HSM_ERROR_MAILSLOT_EMPTY));
    EXPECT_EQ(Progress(agent, {"State", "Status"}), "4\t12590\r\n");
    // NEW1 is physically back in this slot, but the jukebox still lists it as empty, since a move
    // by hand is not reported to it.
    EXPECT_EQ(Slot(jb, 0), "-/-");
    // An empty mailslot is an ordinary refusal and must not make the jukebox ask for a new
    // inventory.
    EXPECT_FALSE(jb->NeedsInventory());
}

// With target 3 the volume names come from the media. The first request names a set other than the
// one recorded there and is refused; the second names no set and succeeds, though target 1 rejects
// a request without one.
TEST_F(LoadAgentTest, Target3TakesTheNamesFromTheRecordsAndRefusesAnotherSet) {
    Jukebox* jb = Start();
    ForeignSide("NEW1", 1, "GHOST1", "Primary", 0x0BAD0001u);
    ForeignSide("NEW1", 2, "GHOST2", "Primary", 0x0BAD0002u);
    auto* other = new VolumeSet("Other");
    (void)other;  // listed for the process, as start-up lists its sets
    Agent* agent = nullptr;
    EXPECT_EQ(
        RunAgent(AGENT_TYPE_LOAD,
                 "Wait\tTarget\tFlag\tJukeboxName\tVolsetName\r\n1\t3\t4\tJB1\tOther\r\n", &agent),
        static_cast<DWORD>(HSM_ERROR_VOLSET_MISMATCH));
    // The refused cartridge must still be here, because the second request loads the same one.
    EXPECT_EQ(At(kMailslot), "NEW1");
    EXPECT_EQ(Row("GHOST1"), "no row");
    ASSERT_EQ(
        RunAgent(AGENT_TYPE_LOAD, "Wait\tTarget\tFlag\tJukeboxName\r\n1\t3\t4\tJB1\r\n", &agent),
        0u)
        << AllReports();
    EXPECT_EQ(Progress(agent, {"State", "Status", "Side1VolName", "Side2VolName"}),
              "2\t0\tGHOST1\tGHOST2\r\n");
    EXPECT_EQ(Slot(jb, 0), "GHOST1/GHOST2");
    EXPECT_EQ(Row("GHOST1"), "JB1 0000,TOP");
    // Known now, and waiting for the assimilation of their documents.
    Volume* ghost = FindVolume("GHOST2", "Primary");
    ASSERT_NE(ghost, nullptr);
    EXPECT_EQ(ghost->GetAssimState(), static_cast<DWORD>(VOLUME_ASSIM_NEEDED));
}

TEST_F(LoadAgentTest, AFullCabinetIs12549AndTheCartridgeStaysInTheMailslot) {
    JukeConfig two = TestChanger(0);
    // Leaves the cabinet two slots, which KNOWN2 and KNOWN1 fill completely, so no place remains
    // for NEW1.
    two.slots = {10, 2};
    Jukebox* jb = MakeJukebox({"NEW1", "KNOWN1"}, {}, two);
    ByHand(kFirstSlot, kMailslot);
    std::string why;
    // Needs the move above: NEW1 has to leave kFirstSlot before another cartridge can be put
    // there.
    ASSERT_EQ(JukeEmulator(0).NewCartridge("KNOWN2", 2, kFirstSlot, &why), ERROR_SUCCESS) << why;
    Place(jb, KnownSide("KNOWN2", 1, "K2S1"), "0,TOP");
    Place(jb, KnownSide("KNOWN2", 2, "K2S2"), "0,BOT");
    Place(jb, KnownSide("KNOWN1", 1, "K1S1"), "1,TOP");
    Place(jb, KnownSide("KNOWN1", 2, "K1S2"), "1,BOT");
    Run(jb);
    Agent* agent = nullptr;
    EXPECT_EQ(RunAgent(AGENT_TYPE_LOAD,
                       "Wait\tTarget\tFlag\tJukeboxName\tVolsetName\r\n1\t1\t4\tJB1\tPrimary\r\n",
                       &agent),
              static_cast<DWORD>(HSM_ERROR_CONFIGURATION_FULL));
    EXPECT_EQ(Progress(agent, {"State", "Status"}), "4\t12549\r\n");
    EXPECT_EQ(At(kMailslot), "NEW1");
    // The side is still raw, so the lack of a free slot was found before anything was formatted.
    EXPECT_EQ(Medium("NEW1", 1).state, JukeMediumState::Raw);
    EXPECT_EQ(Slot(jb, 0), "K2S1/K2S2");
}

TEST_F(LoadAgentTest, Flag5TakesTwoOfflineVolumesOntoAReadyReplacementCartridge) {
    Jukebox* jb = Start();
    for (int side : {1, 2}) {
        JukeMedium m = Medium("NEW1", side);
        // The sides are made ready without setting a label, so the labels checked at the end must
        // have been written by the load.
        m.state = JukeMediumState::Formatted;
        m.fileSystem = "FAT";
        m.serial = 0x5EED0010u + static_cast<DWORD>(side);
        std::string why;
        ASSERT_EQ(JukeMediumWrite("NEW1", side, m, &why), ERROR_SUCCESS) << why;
    }
    Volume* lost[2] = {};
    for (int i = 0; i < 2; ++i) {
        const char* name = i == 0 ? "REP1" : "REP2";
        auto* v = new MediaNT(name, set_, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE);
        v->SetRootFolder("\\");
        v->SetLabel(i == 0 ? "REPLAB1" : "REPLAB2");
        ASSERT_EQ(set_->AddVolume(v, FALSE), 0);
        // Being offline is what allows the replacement; the refusal test sends the same flag for
        // volumes that are not offline and gets HSM_AGENT_VOLUME_KNOWN. The state is set before
        // WriteRow so that the stored row carries it too.
        v->SetState(VOLUME_STATE_OFFLINE, nullptr);
        ASSERT_EQ(v->WriteRow(TRUE, TRUE), 0);
        lost[i] = v;
    }
    Agent* agent = nullptr;
    ASSERT_EQ(RunAgent(AGENT_TYPE_LOAD,
                       "Wait\tTarget\tFlag\tJukeboxName\tVolsetName\tSide1VolName\tSide2VolName\r\n"
                       "1\t1\t5\tJB1\tPrimary\tREP1\tREP2\r\n",
                       &agent),
              0u)
        << AllReports();
    EXPECT_EQ(Progress(agent, {"State", "Status", "Side1VolName", "Side2VolName"}),
              "2\t0\tREP1\tREP2\r\n");
    EXPECT_EQ(Slot(jb, 0), "REP1/REP2");
    EXPECT_EQ(Row("REP1"), "JB1 0000,TOP");
    EXPECT_EQ(Row("REP2"), "JB1 0000,BOT");
    for (int i = 0; i < 2; ++i) {
        // The volume takes over the serial number of the new medium, while the medium takes the
        // volume's old label. Index i stands for side i + 1, so REP1 must match side 1.
        EXPECT_EQ(lost[i]->GetSerialNumber(), Medium("NEW1", i + 1).serial);
        EXPECT_EQ(Medium("NEW1", i + 1).label, i == 0 ? "REPLAB1" : "REPLAB2");
        // Its documents come back through the assimilation.
        EXPECT_EQ(lost[i]->GetAssimState(), static_cast<DWORD>(VOLUME_ASSIM_NEEDED));
    }
}

}  // namespace
