// ctest-labels: peer
// Mounting volumes from a jukebox's cartridges against the emulator: the
// side a mount turns to face the drive, the drive that already holds the
// cartridge, a record of the sides the wrong way round, refusals, the log
// replay of a volume with a used intent slot (with the lock ranks checked)
// and a deep inventory before and after the mount level of start-up.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "jukebox_library.h"

namespace {

class JukeboxMount : public JukeboxLibrary {
  protected:
    // CART1 in slot 10 as the emulator made it: side 1 faces a drive it is
    // loaded into, so the cabinet has side 1 on TOP.
    Jukebox* OneCartridge(const std::string& names = "C1") {
        Jukebox* jb = MakeJukebox({"CART1"});
        s1_ = KnownSide("CART1", 1, (names + "S1").c_str());
        s2_ = KnownSide("CART1", 2, (names + "S2").c_str());
        Place(jb, s1_, "0,TOP");
        Place(jb, s2_, "0,BOT");
        return jb;
    }
    static std::string Where(Jukebox* jb, Volume* v) {
        if (v->GetState() != VOLUME_STATE_MOUNTED) return "state " + std::to_string(v->GetState());
        for (WORD d = 0; d < jb->GetDriveCount(); ++d)
            if (v->GetDevice() == jb->GetDrive(d)) return jb->GetDrive(d)->GetName();
        return "mounted elsewhere";
    }
    // Marks an intent slot of the record on a side as used, as a save cut
    // short by a power loss leaves it.
    static void UsedSlot(const std::string& cartridge, int side, DWORD slot) {
        const std::string path = JukeMediumTree(cartridge, side) + "/BVTQVOL.CFG";
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_EQ(bytes.size(), static_cast<std::size_t>(VOLCFG_BYTES));
        VolumeConfig record;
        DecodeVolumeConfig(reinterpret_cast<const BYTE*>(bytes.data()), &record);
        IntentSlot& s = record.slots[slot];
        s.intent = IntentWrite;
        for (int i = 0; i < 16; ++i) s.documentId[i] = static_cast<BYTE>(0x40 + i);
        s.shortName = 0x40;
        s.oldAllocated = s.newAllocated = 4096;
        s.oldBytes = s.newBytes = uquad::FromQuad(100);
        record.openIntents = 1;
        BYTE out[VOLCFG_BYTES];
        EncodeVolumeConfig(record, out);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(out), sizeof out);
    }
    // The engine's replay as far as locks go: it takes a document lock,
    // which ranks before the jukebox's, so the lock-rank checker ends the
    // test if the jukebox's lock is still held; then it commits the slot.
    static void InstallReplay() {
        SetLogReplayFunction([](Volume* v, const LoggedIntent& logged) noexcept -> LONG {
            {
                CriticalSection document(LockKind::DocumentLock);
                CriticalSectionGuard hold(document.Section());
            }
            ++replays_;
            v->Commit(logged.documentId);
            return 0;
        });
    }
    static inline int replays_ = 0;
    Volume* s1_ = nullptr;
    Volume* s2_ = nullptr;
};

TEST_F(JukeboxMount, EachSideIsTurnedToFaceTheDriveItIsMountedIn) {
    struct Case {
        bool top;            // mount side 1 (TOP), else side 2 (BOT)
        const char* drive;   // the drive it ends in (round robin: F: first)
        const char* facing;  // the drive element afterwards
        const char* slot;    // the cabinet's TOP/BOT afterwards
    } cases[] = {
        {true, "F:", "CART1", "TS1/TS2"},
        {false, "F:", "CART1 (inverted)", "BS2/BS1"},
    };
    for (const Case& c : cases) {
        jukeboxes_.clear();
        for (Device* d : compartment_.drives) d->SetVolume(nullptr);
        RemoveChangers();
        host_.Stop();
        started_ = false;
        Jukebox* jb = OneCartridge(c.top ? "T" : "B");
        Volume* wanted = c.top ? s1_ : s2_;
        ASSERT_EQ(jb->Mount(wanted), 0) << AllReports();
        EXPECT_EQ(Where(jb, wanted), c.drive) << c.top;
        EXPECT_EQ(At(501), c.facing) << c.top;
        EXPECT_EQ(At(10), "") << c.top;
        EXPECT_EQ(Slot(jb, 0), c.slot) << c.top;
        EXPECT_EQ(Row(wanted->GetName()), "JB1 0000,TOP") << c.top;
        EXPECT_EQ(Row((c.top ? s2_ : s1_)->GetName()), "JB1 0000,BOT") << c.top;
        EXPECT_EQ(jb->GetReservation(1), JUKEBOX_DRIVE_IN_USE) << c.top;
        EXPECT_TRUE(jb->IsMounted(wanted)) << c.top;
    }
}

TEST_F(JukeboxMount, TheDriveHoldingTheCartridgeTurnsItOnceFree) {
    Jukebox* jb = OneCartridge();
    ASSERT_EQ(jb->Mount(s1_), 0) << AllReports();
    const DWORD moves = State().commandCount;
    // The mounted TOP side again: only verified where it is.
    EXPECT_EQ(jb->Mount(s1_), 0) << AllReports();
    EXPECT_EQ(Where(jb, s1_), "F:");
    // The other side while the first serves: refused, nothing changed.
    EXPECT_EQ(jb->Mount(s2_), HSM_ERROR_WRONG_VOLUME);
    EXPECT_EQ(Slot(jb, 0), "C1S1/C1S2");
    EXPECT_EQ(At(501), "CART1");
    // Its drive set free, the cartridge turns in that drive.
    ASSERT_EQ(jb->ReserveVolumeDrive(s1_, TRUE), 0);
    ASSERT_EQ(jb->Mount(s2_), 0) << AllReports();
    EXPECT_EQ(Where(jb, s2_), "F:");
    EXPECT_EQ(At(501), "CART1 (inverted)");
    EXPECT_EQ(Slot(jb, 0), "C1S2/C1S1");
    EXPECT_NE(s1_->GetState(), VOLUME_STATE_MOUNTED);
    EXPECT_GT(State().commandCount, moves);
    // A mount into a drive the caller reserved moves the cartridge there.
    ASSERT_EQ(jb->ReserveVolumeDrive(s2_, TRUE), 0);
    WORD other = jb->ReserveDrive();
    ASSERT_EQ(other, 0);
    ASSERT_EQ(jb->Mount(s1_, jb->GetDrive(0)), 0) << AllReports();
    EXPECT_EQ(Where(jb, s1_), "E:");
    EXPECT_EQ(At(500), "CART1");
    EXPECT_EQ(At(501), "");
    EXPECT_EQ(Row("C1S1"), "JB1 0000,TOP");
}

TEST_F(JukeboxMount, SidesRecordedTheWrongWayRoundAreTurnedAgain) {
    Jukebox* jb = MakeJukebox({"CART1"});
    s1_ = KnownSide("CART1", 1, "C1S1");
    s2_ = KnownSide("CART1", 2, "C1S2");
    Place(jb, s1_, "0,BOT");
    Place(jb, s2_, "0,TOP");
    ASSERT_EQ(jb->Mount(s2_), 0) << AllReports();
    EXPECT_TRUE(Reported("Flipping for volume C1S2 mismount"))
        << AllReports() << s2_->GetSerialNumber();
    EXPECT_EQ(Where(jb, s2_), "F:");
    EXPECT_EQ(At(501), "CART1 (inverted)");
}

TEST_F(JukeboxMount, RefusalsLeaveTheCartridgeWhereItIs) {
    Jukebox* jb = OneCartridge();
    auto* elsewhere =
        new MediaNT("ELSEWHERE", set_, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE);
    ASSERT_EQ(set_->AddVolume(elsewhere, FALSE), 0);
    EXPECT_EQ(jb->Mount(elsewhere), HSM_ERROR_VOLUME_NOT_FOUND) << "not in this cabinet";
    jb->SetNeedsInventory();
    EXPECT_EQ(jb->Mount(s1_), HSM_ERROR_JUKEBOX_INCONSISTENT);
    EXPECT_TRUE(Reported("Mount of volume C1S1 refused: jukebox JB1 waits for an inventory"));
    EXPECT_EQ(At(10), "CART1");
    EXPECT_EQ(s1_->GetState(), VOLUME_STATE_IN_CABINET);
}

TEST_F(JukeboxMount, AVolumeWithAUsedIntentSlotIsReplayedWithTheJukeboxLockLeft) {
    replays_ = 0;
    InstallReplay();
    Jukebox* jb = OneCartridge();
    UsedSlot("CART1", 2, 3);
    ASSERT_EQ(jb->Mount(s2_), 0) << AllReports();
    EXPECT_EQ(replays_, 1);
    EXPECT_EQ(Where(jb, s2_), "F:");
    SetLogReplayFunction(nullptr);
}

TEST_F(JukeboxMount, ADeepInventoryMountsOnlyFromTheMountLevel) {
    struct Case {
        DWORD level;
        const char* deep;
        bool mounted;
    } cases[] = {{3, "Enabled", false}, {4, "Disabled", false}, {4, "Enabled", true}};
    InstallReplay();
    for (const Case& c : cases) {
        jukeboxes_.clear();
        for (Device* d : compartment_.drives) d->SetVolume(nullptr);
        RemoveChangers();
        host_.Stop();
        started_ = false;
        replays_ = 0;
        Settings::HSM::DeepInventory.SetText(c.deep);
        StorageStartupLevel = c.level;
        Jukebox* jb = MakeJukebox({"CART1"});
        Volume* s1 = KnownSide("CART1", 1, ("A" + std::to_string(c.level) + c.deep).c_str());
        UsedSlot("CART1", 1, 0);
        ASSERT_EQ(jb->Inventory(FALSE), 0) << AllReports();
        // The last side identified (side 2, unknown) faces; side 1 was read
        // first, initialised there or only flushed.
        EXPECT_EQ(replays_, c.mounted ? 1 : 0) << c.level << c.deep;
        EXPECT_EQ(Row(s1->GetName()), "JB1 0000,BOT") << c.level << c.deep;
    }
    Settings::HSM::DeepInventory.Delete();
    SetLogReplayFunction(nullptr);
}

}  // namespace
