// ctest-labels: peer
// A jukebox's cartridge operations against the emulator: the round-robin
// reservation, loads that exchange or move twice, the drive agents' moves
// and removals by their codes, cartridges taken in through the mailslot
// with their console lines, and a drive that keeps its cartridge while a
// file on it is open.
#include <gtest/gtest.h>

#include "jukebox_library.h"
#include "platform/files.h"
#include "support/fatal_trace.h"
#include "tqmisc/tqstats.h"

namespace {

using CartridgeOps = JukeboxLibrary;

// Two drives are handed out in turn starting with entry 1, so 1, 0 and then none. The turn goes on
// from the last drive given: after the second 1, entry 0 would be next, but it is disabled by
// then, so 1 comes again.
TEST_F(CartridgeOps, DrivesAreHandedOutRoundRobinFromEntryOne) {
    Jukebox* jb = MakeJukebox({});
    EXPECT_EQ(jb->ReserveDrive(), 1);
    EXPECT_EQ(jb->ReserveDrive(), 0);
    EXPECT_EQ(jb->ReserveDrive(), JUKEBOX_NONE);
    EXPECT_TRUE(jb->ReleaseDrive(jb->GetDrive(1)));
    EXPECT_TRUE(jb->IsDriveFree(jb->GetDrive(1)));
    EXPECT_FALSE(jb->IsDriveFree(jb->GetDrive(0)));
    EXPECT_EQ(jb->ReserveDrive(), 1);
    jb->GetDrive(0)->SetDisabled(TRUE);
    EXPECT_TRUE(jb->ReleaseDrive(jb->GetDrive(0)));
    EXPECT_TRUE(jb->ReleaseDrive(jb->GetDrive(1)));
    EXPECT_EQ(jb->ReserveDrive(), 1) << "a disabled drive is never handed out";
    EXPECT_EQ(jb->ReserveDrive(), JUKEBOX_NONE);
}

// With exchange, one counted move brings CART2 in and sends CART1 home; without it, CART1 is put
// back first and CART2 loaded after it, two moves. Both ways must end in the same cabinet and
// drive records.
TEST_F(CartridgeOps, ALoadIntoAFullDriveExchangesOrMovesTwice) {
    for (bool exchange : {true, false}) {
        // Whether the changer can exchange is set in its config before it is added, so each round
        // takes the old jukebox and changer down and builds both anew.
        jukeboxes_.clear();
        for (Device* d : compartment_.drives) d->SetVolume(nullptr);
        RemoveChangers();
        JukeConfig config = TestChanger(0);
        config.exchange = exchange;
        AddChanger(0, {"CART1", "CART2"}, config);
        host_.Stop();
        started_ = false;
        Jukebox* jb = Configure(0);
        EXPECT_EQ(jb->CanExchange(), exchange);
        // LoadCartridge is called directly, so the test itself takes the lock that jukebox
        // operations hold through their changer commands. The guard ends with the round, before
        // the next one destroys the jukebox.
        CriticalSectionGuard hold(jb->LockSection());
        const WORD drive = jb->ReserveDrive();
        // Null volumes still mark a slot as occupied, with its sides unknown. No inventory has run
        // here, so the cabinet has to be told of both cartridges by hand.
        ASSERT_EQ(jb->GetCabinet()->SetSlot(0, nullptr, nullptr), 0);
        ASSERT_EQ(jb->GetCabinet()->SetSlot(1, nullptr, nullptr), 0);
        ASSERT_EQ(jb->LoadCartridge(0, drive, FALSE, FALSE), 0) << AllReports();
        const DWORD moves = HsmStatistics.HsmRobotMoves;
        ASSERT_EQ(jb->LoadCartridge(1, drive, FALSE, FALSE), 0) << AllReports();
        EXPECT_EQ(HsmStatistics.HsmRobotMoves - moves, exchange ? 1u : 2u) << exchange;
        EXPECT_EQ(At(10), "CART1") << exchange;
        EXPECT_EQ(At(jb->DriveElement(drive)), "CART2") << exchange;
        EXPECT_EQ(jb->GetCabinet()->GetSlotDrive(0), nullptr) << exchange;
        EXPECT_EQ(jb->GetCabinet()->GetSlotDrive(1), jb->GetDrive(drive)) << exchange;
        EXPECT_EQ(jb->GetDriveSlot(drive), 1) << exchange;
    }
}

// The slot argument works both ways: a load from the mailslot writes the slot it chose, an eject
// from a slot reads the one to empty, and either kind of eject writes JUKEBOX_NONE when it
// succeeds.
TEST_F(CartridgeOps, MoveCartridgeChangesTheRecordsOnlyWhenTheMoveHappened) {
    Jukebox* jb = MakeJukebox({"CART1"});
    Device* e = jb->GetDrive(0);
    WORD slot = JUKEBOX_NONE;
    EXPECT_EQ(jb->MoveCartridge(CARTRIDGE_LOAD_FROM_MAILSLOT, e, &slot), HSM_ERROR_GENERAL)
        << "the drive is not reserved";
    ASSERT_EQ(jb->ReserveDrive(), 1);
    ASSERT_EQ(jb->ReserveDrive(), 0);
    // An empty mailslot: nothing changes.
    EXPECT_EQ(jb->MoveCartridge(CARTRIDGE_LOAD_FROM_MAILSLOT, e, &slot), HSM_ERROR_MAILSLOT_EMPTY);
    EXPECT_EQ(slot, JUKEBOX_NONE);
    EXPECT_EQ(jb->GetDriveSlot(0), JUKEBOX_NONE);
    for (WORD s = 0; s < jb->GetSlotCount(); ++s) EXPECT_FALSE(jb->GetCabinet()->IsSlotOccupied(s));
    std::string why;
    ASSERT_EQ(JukeEmulator(0).PutMailslot("NEW1", 2, &why), ERROR_SUCCESS) << why;
    ASSERT_EQ(jb->MoveCartridge(CARTRIDGE_LOAD_FROM_MAILSLOT, e, &slot), 0) << AllReports();
    // CART1 is in element 10, but no inventory has entered it, so slot 0 counts as free: the
    // choice goes by the cabinet's records, not by what the changer holds.
    EXPECT_EQ(slot, 0) << "the first free slot";
    EXPECT_EQ(jb->GetDriveSlot(0), 0);
    EXPECT_EQ(jb->GetCabinet()->GetSlotDrive(0), e);
    EXPECT_EQ(At(500), "NEW1");
    ASSERT_EQ(jb->MoveCartridge(CARTRIDGE_TURN_OVER, e, &slot), 0);
    EXPECT_EQ(At(500), "NEW1 (inverted)");
    // The mailslot full: the eject moves nothing.
    ASSERT_EQ(JukeEmulator(0).PutMailslot("NEW2", 2, &why), ERROR_SUCCESS) << why;
    EXPECT_EQ(jb->MoveCartridge(CARTRIDGE_EJECT_DRIVE, e, &slot), HSM_ERROR_MAILSLOT_FULL);
    EXPECT_EQ(At(500), "NEW1 (inverted)");
    std::string taken;
    ASSERT_EQ(JukeEmulator(0).TakeMailslot(&taken, &why), ERROR_SUCCESS) << why;
    ASSERT_EQ(jb->MoveCartridge(CARTRIDGE_EJECT_DRIVE, e, &slot), 0);
    EXPECT_EQ(slot, JUKEBOX_NONE);
    EXPECT_EQ(At(100), "NEW1 (inverted)");
    EXPECT_FALSE(jb->GetCabinet()->IsSlotOccupied(0));
    EXPECT_EQ(jb->GetDriveSlot(0), JUKEBOX_NONE);
    // A slot's cartridge to the mailslot.
    ASSERT_EQ(JukeEmulator(0).TakeMailslot(&taken, &why), ERROR_SUCCESS) << why;
    ASSERT_EQ(jb->GetCabinet()->SetSlot(0, nullptr, nullptr), 0);
    WORD outOfRange = jb->GetSlotCount();
    EXPECT_EQ(jb->MoveCartridge(CARTRIDGE_EJECT_SLOT, nullptr, &outOfRange),
              HSM_ERROR_CARTRIDGE_CONFLICT);
    slot = 0;
    ASSERT_EQ(jb->MoveCartridge(CARTRIDGE_EJECT_SLOT, nullptr, &slot), 0);
    EXPECT_EQ(At(100), "CART1");
    EXPECT_EQ(slot, JUKEBOX_NONE);
    EXPECT_FALSE(jb->GetCabinet()->IsSlotOccupied(0));
}

TEST_F(CartridgeOps, AnUnknownMoveCodeIsAFatalReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (DWORD code : {4u, 6u, 0u}) {
        // The statement runs in the child process, so the jukebox is made there and the reports
        // are sent to that process's stderr, the stream the pattern is matched against.
        EXPECT_DEATH(
            {
                TraceReportsToStderr();
                Jukebox* jb = MakeJukebox({});
                WORD slot = 0;
                jb->MoveCartridge(code, nullptr, &slot);
            },
            "bad move operation code")
            << code;
    }
}

TEST_F(CartridgeOps, RemoveCartridgeByDestination) {
    Jukebox* jb = MakeJukebox({"CART1", "CART2"});
    Volume* v1 = KnownSide("CART1", 1, "C1S1");
    KnownSide("CART2", 1, "C2S1");
    Device* e = jb->GetDrive(0);
    // Loads CART1 into E: with C1S1 facing, identified on TOP of slot 0.
    auto load = [&] {
        CriticalSectionGuard hold(jb->LockSection());
        if (jb->GetReservation(0) == JUKEBOX_DRIVE_FREE) jb->GetCabinet();
        // E: may still be reserved by an earlier load. Releasing it first makes each call begin
        // alike and lets the loop below end, since entry 0 is then free to come up.
        jb->ReleaseDrive(e);
        // Takes drives until entry 0 comes. On the first call entry 1 comes before it and stays
        // reserved; on the second only entry 0 is free.
        while (jb->ReserveDrive() != 0) {
        }
        // Empties the slots whose cartridge is not in a drive. On the second call that includes
        // slot 1, marked for the refusals below, so the load begins with slot 0 alone.
        for (WORD s = 0; s < jb->GetSlotCount(); ++s)
            if (jb->GetCabinet()->GetSlotDrive(s) == nullptr) jb->GetCabinet()->ClearSlot(s);
        ASSERT_EQ(jb->GetCabinet()->SetSlot(0, nullptr, nullptr), 0);
        ASSERT_EQ(jb->LoadCartridge(0, 0, FALSE, FALSE), 0) << AllReports();
        Volume* found = nullptr;
        ASSERT_EQ(jb->IdentifyCartridgeSide(0, 0, TRUE, FALSE, &found, nullptr, nullptr), 0);
        ASSERT_EQ(found, v1);
    };
    load();
    // Enters CART2 in the cabinet, which the conflict below depends on. Slot 0 is occupied as
    // well, but by the cartridge in this very drive, so returning it there is accepted.
    ASSERT_EQ(jb->GetCabinet()->SetSlot(1, nullptr, nullptr), 0);
    EXPECT_EQ(jb->RemoveCartridge(e, 0, 3, FALSE), HSM_ERROR_GENERAL) << "no such destination";
    EXPECT_EQ(jb->RemoveCartridge(e, 1, CARTRIDGE_TO_SLOT, FALSE), HSM_ERROR_CARTRIDGE_CONFLICT)
        << "slot 1 holds CART2";
    EXPECT_EQ(jb->RemoveCartridge(e, jb->GetSlotCount(), CARTRIDGE_TO_SLOT, FALSE),
              HSM_ERROR_CARTRIDGE_CONFLICT);
    EXPECT_EQ(e->GetVolume(), v1) << "refusals change nothing";
    // Into its own slot: the entry empty, the drive still reserved.
    ASSERT_EQ(jb->RemoveCartridge(e, 0, CARTRIDGE_TO_SLOT, FALSE), 0) << AllReports();
    EXPECT_EQ(At(10), "CART1");
    EXPECT_EQ(jb->GetDriveSlot(0), JUKEBOX_NONE);
    // Removal empties the drive but leaves its reservation to the caller, which is also why
    // ReleaseDrive still succeeds after the later removal to the mailslot.
    EXPECT_EQ(jb->GetReservation(0), static_cast<DWORD>(JUKEBOX_DRIVE_RESERVED));
    EXPECT_EQ(e->GetVolume(), nullptr);
    EXPECT_EQ(jb->RemoveCartridge(e, 0, CARTRIDGE_STAYS, FALSE), HSM_ERROR_VOLUME_NOT_FOUND)
        << "no volume in the drive";
    // To the mailslot: the slot goes too.
    load();
    ASSERT_EQ(jb->RemoveCartridge(e, 0, CARTRIDGE_TO_MAILSLOT, FALSE), 0) << AllReports();
    EXPECT_EQ(At(100), "CART1");
    EXPECT_FALSE(jb->GetCabinet()->IsSlotOccupied(0));
    EXPECT_EQ(jb->RemoveCartridge(jb->GetDrive(1), 0, CARTRIDGE_STAYS, FALSE),
              HSM_ERROR_VOLUME_NOT_FOUND);
    EXPECT_TRUE(jb->ReleaseDrive(e));
}

TEST_F(CartridgeOps, PutBackAndUnloadAll) {
    Jukebox* jb = MakeJukebox({"CART1", "CART2"});
    for (const char* id : {"CART1", "CART2"})
        for (int side : {1, 2})
            KnownSide(id, side, (std::string(id) + "S" + std::to_string(side)).c_str());
    // Drive indexes end at the count minus one, so this is one past the end and refused, whereas
    // an existing but empty drive has nothing to put back and succeeds.
    EXPECT_EQ(jb->PutBack(jb->GetDriveCount(), TRUE), HSM_ERROR_JUKEBOX_INCONSISTENT);
    EXPECT_EQ(jb->PutBack(0, TRUE), 0) << "an empty drive";
    ASSERT_EQ(jb->Inventory(FALSE), 0);
    ASSERT_NE(At(11), "CART2") << "the last cartridge stays in a drive";
    ASSERT_EQ(jb->UnloadAll(), 0);
    EXPECT_EQ(At(10), "CART1 (inverted)");
    EXPECT_EQ(At(11), "CART2 (inverted)");
    EXPECT_EQ(jb->Verify(), 0) << AllReports();
}

TEST_F(CartridgeOps, ADriveKeepsItsCartridgeWhileAFileOnItIsOpen) {
    Jukebox* jb = MakeJukebox({"CART1"});
    KnownSide("CART1", 1, "C1S1");
    KnownSide("CART1", 2, "C1S2");
    ASSERT_EQ(jb->Inventory(FALSE), 0);
    // The inventory leaves the only cartridge in a drive. Which one is looked up through slot 0,
    // as the round robin decides it.
    const WORD drive = jb->DriveIndex(jb->GetCabinet()->GetSlotDrive(0));
    ASSERT_NE(drive, JUKEBOX_NONE);
    const std::string path = std::string(jb->GetDrive(drive)->GetName()) + "\\BVTQVOL.CFG";
    // The open handle is what PutBack must notice: it refuses without moving anything, so element
    // 10 stays empty, and the same call succeeds once the handle is closed.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(jb->PutBack(drive, TRUE), HSM_ERROR_INCONSISTENCY);
    EXPECT_TRUE(Reported(std::string("Drive ") + jb->GetDrive(drive)->GetName() +
                         " still has 1 open file; its cartridge stays in it"))
        << AllReports();
    EXPECT_EQ(At(10), "");
    CloseHandle(file);
    EXPECT_EQ(jb->PutBack(drive, TRUE), 0);
    EXPECT_EQ(At(10), "CART1 (inverted)");
}

// Cartridges with known volumes on both sides, given to the operator.
class Import : public CartridgeOps {
  protected:
    // Makes a cartridge outside the changer and its volumes known, before Put hands it over. With
    // bothSides false, side 2 stays unknown and the import cannot identify it.
    void Ready(const char* id, bool bothSides = true) {
        std::string why;
        ASSERT_EQ(JukeCartridgeCreate(id, 2, &why), ERROR_SUCCESS) << why;
        KnownSide(id, 1, (std::string(id) + "S1").c_str());
        if (bothSides) KnownSide(id, 2, (std::string(id) + "S2").c_str());
    }
    void Put(const char* id) {
        std::string why;
        ASSERT_EQ(JukeEmulator(0).PutMailslot(id, 2, &why), ERROR_SUCCESS) << why;
    }
    LONG Run(Jukebox* jb, std::string* console) {
        // gtest allows one stdout capture at a time, so nothing may return between this call and
        // the one that ends it.
        testing::internal::CaptureStdout();
        const LONG status = jb->ImportCartridges(FALSE);
        *console = testing::internal::GetCapturedStdout();
        return status;
    }
};

// HSM_ERROR_MAILSLOT_EMPTY is the result when no cartridge was there at all. Once some have been
// taken in, the empty mailslot just ends the run: the next test gets 0 after two cartridges.
TEST_F(Import, AnEmptyMailslotGivesNoSummary) {
    Jukebox* jb = MakeJukebox({});
    std::string console;
    EXPECT_EQ(Run(jb, &console), HSM_ERROR_MAILSLOT_EMPTY);
    EXPECT_EQ(console, "");
    for (WORD s = 0; s < jb->GetSlotCount(); ++s) EXPECT_FALSE(jb->GetCabinet()->IsSlotOccupied(s));
}

TEST_F(Import, CartridgesQueuedAtTheMailslotAreAllTakenIn) {
    Jukebox* jb = MakeJukebox({});
    Ready("IN1");
    Ready("IN2");
    Put("IN1");
    Put("IN2");  // waits until the mailslot is empty again
    ASSERT_EQ(State().waiting.size(), 1u);
    std::string console;
    EXPECT_EQ(Run(jb, &console), 0) << AllReports();
    EXPECT_EQ(console,
              "Volume IN1S1 added to the Tessard Service.\n"
              "Volume IN1S2 added to the Tessard Service.\n"
              "Volume IN2S1 added to the Tessard Service.\n"
              "Volume IN2S2 added to the Tessard Service.\n"
              "Inhaled 4 volumes on 2 cartridges successfully into jukebox JB1.\n");
    EXPECT_EQ(Slot(jb, 0), "IN1S2/IN1S1");
    EXPECT_EQ(Slot(jb, 1), "IN2S2/IN2S1");
    EXPECT_EQ(At(10), "IN1 (inverted)");
    // Unlike an inventory, an import puts its last cartridge away too, so both are home, each with
    // side 2 facing.
    EXPECT_EQ(At(11), "IN2 (inverted)");
    EXPECT_EQ(Row("IN2S1"), "JB1 0001,BOT");
    EXPECT_EQ(reports_->Count("Offline volume IN1S1 reloaded"), 1);
    EXPECT_EQ(jb->Verify(), 0) << AllReports();
}

// Side 1 is accepted and printed before side 2 proves unknown, so the import has to take back the
// slot, the drive's records and the placement already made for HALFS1. The cartridge goes out with
// side 2 facing, hence "HALF (inverted)".
TEST_F(Import, AHalfIdentifiedCartridgeLeavesNothingBehind) {
    Jukebox* jb = MakeJukebox({});
    Ready("HALF", /*bothSides=*/false);
    Put("HALF");
    std::string console;
    EXPECT_EQ(Run(jb, &console), HSM_ERROR_WRONG_VOLUME) << AllReports();
    EXPECT_EQ(console,
              "Volume HALFS1 added to the Tessard Service.\n"
              "Cartridge side is an unuseable volume. Check NT Event Log.\n"
              "Inhaled 1 volume on 1 cartridge successfully into jukebox JB1.\n");
    EXPECT_EQ(At(100), "HALF (inverted)");
    for (WORD s = 0; s < jb->GetSlotCount(); ++s) EXPECT_FALSE(jb->GetCabinet()->IsSlotOccupied(s));
    for (WORD d = 0; d < jb->GetDriveCount(); ++d) {
        EXPECT_EQ(jb->GetDriveSlot(d), JUKEBOX_NONE);
        EXPECT_EQ(jb->GetReservation(d), static_cast<DWORD>(JUKEBOX_DRIVE_FREE));
    }
    Volume* side = FindVolume("HALFS1", "Primary");
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(side->GetState(), static_cast<DWORD>(VOLUME_STATE_OFFLINE));
    EXPECT_EQ(side->GetCabinetDevice(), nullptr);
    EXPECT_EQ(Row("HALFS1"), "") << "its row names no cabinet";
}

TEST_F(Import, AChangerFaultAfterTheFirstCartridgeIsTheResult) {
    Jukebox* jb = MakeJukebox({});
    Ready("IN1");
    Ready("IN2");
    Put("IN1");
    Put("IN2");
    // The first cartridge's load, turn and return run; the next load fails.
    JukeFault fault;
    fault.opcode = 0xA5;
    fault.after = 3;
    fault.key = 4, fault.asc = 0x44, fault.ascq = 0x00;  // internal target failure
    fault.count = 50;
    std::string why;
    ASSERT_EQ(JukeEmulator(0).AddFault(fault, &why), ERROR_SUCCESS) << why;
    std::string console;
    const LONG status = Run(jb, &console);
    EXPECT_NE(status, 0) << console;
    EXPECT_NE(status, HSM_ERROR_MAILSLOT_EMPTY);
    EXPECT_NE(console.find("Cartridge load failed - error 0x"), std::string::npos) << console;
    EXPECT_NE(console.find("Inhaled 2 volumes on 1 cartridge successfully into jukebox JB1.\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(At(100), "IN2") << "the second cartridge never left the mailslot";
    // After a failed move the records can no longer be relied on to match the changer, so the
    // jukebox asks for an inventory.
    EXPECT_TRUE(jb->NeedsInventory());
}

}  // namespace
