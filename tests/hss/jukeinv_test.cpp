// ctest-labels: peer
// A jukebox verified against its cabinet and inventoried, against the
// emulator's changer and optical drives on the virtual clock: reshuffles by
// hand, foreign media, source slots, the element-initialisation policies by
// the emulator's count, and a volume found in a second jukebox.
#include <gtest/gtest.h>

#include "jukebox_library.h"
#include "platform/clock.h"
#include "platform/sync.h"

namespace {

using JukeboxVerify = JukeboxLibrary;
using JukeboxInventory = JukeboxLibrary;
using CabinetPlacementInJukeboxes = JukeboxLibrary;

// Two cartridges with known volumes on both sides, placed as their rows say.
struct TwoCartridges {
    Volume* c1s1;
    Volume* c1s2;
    Volume* c2s1;
    Volume* c2s2;
};

// Start makes the migrator through the fixture's hooks, prepares it and hands it the result of
// Verify. That result lands in the migrator's record and not in Start's own return value: the
// forced Start below still returns 0 while verified holds HSM_ERROR_JUKEBOX_INCONSISTENT.
TEST_F(JukeboxVerify, StartVerifiesThroughTheMigratorItMakes) {
    Jukebox* jb = MakeJukebox({"CART1", "CART2"});
    ASSERT_NE(jb, nullptr);
    Place(jb, KnownSide("CART1", 1, "C1S1"), "0000,TOP");
    Place(jb, KnownSide("CART1", 2, "C1S2"), "0000,BOT");
    // CART2 gets a row for one side only and Verify still agrees, so a slot needs just one placed
    // volume to count as matched.
    Place(jb, KnownSide("CART2", 1, "C2S1"), "0001,TOP");
    EXPECT_EQ(jb->Start(FALSE), 0);
    EXPECT_EQ(migrators_[0].jukebox, jb);
    EXPECT_EQ(migrators_[0].drives, 2);
    EXPECT_EQ(migrators_[0].prepared, 1);
    EXPECT_EQ(migrators_[0].verified, 0) << AllReports();
    EXPECT_EQ(jb->GetMigrator(), reinterpret_cast<Migrator*>(&migrators_[0]));
    EXPECT_FALSE(jb->NeedsInventory());
    // The force flag asks for an inventory, which Verify reports.
    EXPECT_EQ(jb->Start(TRUE), 0);
    EXPECT_EQ(migrators_[0].prepared, 2);
    EXPECT_EQ(migrators_[0].verified, HSM_ERROR_JUKEBOX_INCONSISTENT);
}

TEST_F(JukeboxVerify, WithoutAMigrationEngineAJukeboxDoesNotStart) {
    Jukebox* jb = MakeJukebox({});
    SetMigratorHooks(MigratorHooks{});
    EXPECT_EQ(jb->Start(FALSE), HSM_ERROR_GENERAL);
    EXPECT_EQ(jb->GetMigrator(), nullptr);
    EXPECT_TRUE(Reported("Jukebox JB1 not started: no migrator can be made")) << AllReports();
}

// One jukebox object serves all five cases, while the emulator's changer is rebuilt and the
// records are emptied for each. Slots start at element 10, so element 13 is slot index 3 and "slot
// 4" in the reports; 100 is the mailslot, and 500 and 501 are drives E: and F:.
TEST_F(JukeboxVerify, EachDisagreementIsReportedWithItsText) {
    Jukebox* jb = MakeJukebox({});
    struct Case {
        const char* name;
        void (*reshuffle)();  // behind the server's back
        // When false, the volume is still known to the server but has no slot, which is what
        // Verify must notice on finding it in F:.
        bool placeSecond;     // the second cartridge's volume is in the cabinet
        LONG status;
        const char* report;
    } cases[] = {
        {"agreement", [] {}, true, 0, nullptr},
        {"cartridge moved to the mailslot by hand", [] { ByHand(10, 100); }, true,
         HSM_ERROR_JUKEBOX_INCONSISTENT, "Cartridge missing from cabinet slot"},
        {"cartridge left in a drive", [] { ByHand(10, 500); }, true, 0, nullptr},
        {"a drive holding a volume the cabinet does not hold", [] { ByHand(11, 501); }, false,
         HSM_ERROR_JUKEBOX_INCONSISTENT, "HSM Volume in drive not in cabinet"},
        {"foreign cartridge in a slot",
         [] {
             std::string why;
             ASSERT_EQ(JukeEmulator(0).NewCartridge("ALIEN", 2, 13, &why), ERROR_SUCCESS) << why;
         },
         true, 0, "Foreign cartridge in jukebox slot 4 ignored"},
    };
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        const std::string a = "A" + std::to_string(n), b = "B" + std::to_string(n);
        std::string why;
        ASSERT_EQ(JukeEmulator(0).Create(TestChanger(0), {{10, a, 2}, {11, b, 2}}, true, &why),
                  ERROR_SUCCESS)
            << why;
        // The jukebox and its drives outlive the rebuilt changer, so volumes and slots recorded by
        // the previous case must be dropped, or Verify would compare them with cartridges that are
        // gone.
        for (Device* d : compartment_.drives) d->SetVolume(nullptr);
        for (WORD s = 0; s < jb->GetSlotCount(); ++s) jb->GetCabinet()->ClearSlot(s);
        Place(jb, KnownSide(a, 1, (a + "S1").c_str()), "0000,TOP");
        Volume* second = KnownSide(b, 1, (b + "S1").c_str());
        if (c.placeSecond) Place(jb, second, "0001,TOP");
        c.reshuffle();
        EXPECT_EQ(jb->Verify(), c.status) << c.name << "\n" << AllReports();
        if (c.report) {
            EXPECT_TRUE(Reported(c.report)) << c.name << "\n" << AllReports();
        }
    }
    // The cartridge found in drive E: is mapped there; the foreign one fills its slot.
    EXPECT_TRUE(jb->GetCabinet()->IsSlotOccupied(3));
}

// Each policy is measured as a difference in the emulator's count, for Verify first and then for
// Verify plus Inventory: "Always" goes 1, then 2, while "Inventory" goes 0, then 1.
TEST_F(JukeboxVerify, ElementsAreInitialisedAsTheirPolicySays) {
    AddChanger(0, {"CART1"});
    struct Case {
        const char* policy;
        int byVerify, byInventory;
    } cases[] = {{"Never", 0, 0}, {"Startup", 1, 0}, {"Inventory", 0, 1}, {"Always", 1, 1}};
    for (const Case& c : cases) {
        jukeboxes_.clear();
        Jukebox* jb = Configure(0, {{"InitElem", c.policy}});
        // Taken after Configure, so that whatever configuring does to the changer is left out of
        // the figures.
        const int before = State().initializeCount;
        jb->Verify();
        EXPECT_EQ(State().initializeCount - before, c.byVerify) << c.policy;
        ASSERT_EQ(jb->Inventory(FALSE), 0) << c.policy << "\n" << AllReports();
        EXPECT_EQ(State().initializeCount - before, c.byVerify + c.byInventory) << c.policy;
        // With an inventory pending, Always leaves the initialisation to it.
        if (std::string(c.policy) == "Always") {
            // The count must stand still from here, although the same Verify under the same policy
            // added one before the flag was set.
            jb->SetNeedsInventory();
            const int pending = State().initializeCount;
            jb->Verify();
            EXPECT_EQ(State().initializeCount, pending);
        }
    }
}

TEST_F(JukeboxInventory, AnEmptyJukeboxEndsWithAnEmptyCabinet) {
    Jukebox* jb = MakeJukebox({}, {{"ForceInventory", "yes"}});
    ASSERT_TRUE(jb->NeedsInventory());
    EXPECT_EQ(jb->Inventory(TRUE), 0);
    EXPECT_FALSE(jb->NeedsInventory());
    for (WORD s = 0; s < jb->GetSlotCount(); ++s) EXPECT_FALSE(jb->GetCabinet()->IsSlotOccupied(s));
    EXPECT_TRUE(Reported("Inventorying jukebox JB1"));
    EXPECT_EQ(reports_->Count("Inventory of jukebox JB1 Completed "), 1) << AllReports();
}

// Slot prints TOP before BOT, while side 1 is the one facing the drive on the first load. For
// CART1 that gives C1S1 on BOT and, after the turn, C1S2 on TOP, hence "C1S2/C1S1".
TEST_F(JukeboxInventory, EveryCartridgeIsIdentifiedBotFirstAndKeepsItsTurn) {
    Jukebox* jb = MakeJukebox({"CART1", "CART2"});
    KnownSide("CART1", 1, "C1S1");
    KnownSide("CART1", 2, "C1S2");
    KnownSide("CART2", 1, "C2S1");
    KnownSide("CART2", 2, "C2S2");
    const long long before = State().commandCount;
    ASSERT_EQ(jb->Inventory(TRUE), 0) << AllReports();
    // The side read first is BOT; the cartridge, turned over, goes home so.
    EXPECT_EQ(Slot(jb, 0), "C1S2/C1S1");
    EXPECT_EQ(Slot(jb, 1), "C2S2/C2S1");
    EXPECT_EQ(At(10), "CART1 (inverted)");
    EXPECT_EQ(At(11), "") << "the last cartridge stays in its drive";
    EXPECT_EQ(Row("C1S2"), "JB1 0000,TOP");
    EXPECT_EQ(Row("C1S1"), "JB1 0000,BOT");
    EXPECT_EQ(Row("C2S2"), "JB1 0001,TOP");
    // Reports count slots from 1 and rows count from 0, so "slot 1,BOT" here and "0000,BOT" above
    // are the same place.
    EXPECT_TRUE(Reported("Volume C1S1 dynamically configured in jukebox JB1 slot 1,BOT"));
    EXPECT_GT(State().commandCount, before);
    EXPECT_EQ(jb->Verify(), 0) << AllReports();
}

// CART1's source, element 10, is free, so it returns to slot 0. CART2's source, element 11, now
// holds BLANK, so CART2 takes the first free slot, index 2, which is element 12.
TEST_F(JukeboxInventory, ACartridgeInADriveGoesToItsSourceSlotWhenThatIsFree) {
    Jukebox* jb = MakeJukebox({"CART1", "CART2"});
    KnownSide("CART1", 1, "C1S1");
    KnownSide("CART1", 2, "C1S2");
    KnownSide("CART2", 1, "C2S1");
    KnownSide("CART2", 2, "C2S2");
    // The changer moves them, so it knows where they came from; then the
    // operator puts a blank cartridge into the second one's slot.
    ASSERT_EQ(jb->MoveMedium(10, 500, FALSE), 0);
    ASSERT_EQ(jb->MoveMedium(11, 501, FALSE), 0);
    std::string why;
    ASSERT_EQ(JukeEmulator(0).NewCartridge("BLANK", 2, 11, &why), ERROR_SUCCESS) << why;
    ASSERT_EQ(jb->Inventory(FALSE), 0) << AllReports();
    EXPECT_EQ(Slot(jb, 0), "C1S2/C1S1") << "its source slot";
    EXPECT_EQ(Slot(jb, 2), "C2S2/C2S1") << "the first free slot";
    EXPECT_TRUE(jb->GetCabinet()->IsSlotOccupied(1)) << "the blank cartridge's";
    // Occupied, but with no known volume on either side, which Slot prints as dashes: occupancy is
    // recorded apart from the volumes.
    EXPECT_EQ(Slot(jb, 1), "-/-");
    // Identifying the blank one took a drive: that drive's cartridge went home.
    EXPECT_EQ(At(12), "CART2 (inverted)");
}

TEST_F(JukeboxInventory, AForeignFirstSideIsEjectedWithoutReadingTheSecond) {
    Jukebox* jb = MakeJukebox({"ALIEN"});
    // Only side 2 is known, so reading it would put ALIENS2 in the cabinet. Its absence below
    // shows that the cartridge was ejected after side 1.
    Volume* second = KnownSide("ALIEN", 2, "ALIENS2");
    ASSERT_EQ(jb->MoveMedium(10, 500, FALSE), 0);
    ASSERT_EQ(jb->Inventory(FALSE), 0) << AllReports();
    EXPECT_EQ(At(100), "ALIEN");
    EXPECT_EQ(reports_->Count("Foreign cartridge ejected from drive E:: Jukebox Inconsistent with "
                              "Database"),
              1)
        << AllReports();
    EXPECT_EQ(jb->GetCabinet()->FindVolume(second, nullptr), CABINET_NO_SLOT);
    EXPECT_FALSE(jb->GetCabinet()->IsSlotOccupied(0)) << "the slot entered for it is cleared";
    // The eject has to undo the drive's records as well as the slot: a reservation left behind
    // would keep the drive from being handed out again.
    EXPECT_EQ(jb->GetDriveSlot(0), JUKEBOX_NONE);
    EXPECT_EQ(jb->GetReservation(0), static_cast<DWORD>(JUKEBOX_DRIVE_FREE));
}

TEST_F(JukeboxInventory, ADoorReshuffleIsSeenOnceTheElementsAreInitialised) {
    AddChanger(0, {"CART1"});
    KnownSide("CART1", 1, "C1S1");
    KnownSide("CART1", 2, "C1S2");
    Jukebox* jb = Configure(0, {{"InitElem", "Never"}});
    ASSERT_EQ(jb->Inventory(TRUE), 0);
    // The inventory leaves its last cartridge in a drive, and this one must be back in element 10
    // before it can be moved by hand from there to element 15.
    ASSERT_EQ(jb->UnloadAll(), 0);
    ASSERT_EQ(At(10), "CART1 (inverted)");
    std::string why;
    ASSERT_EQ(JukeEmulator(0).SetDoor(true, &why), ERROR_SUCCESS) << why;
    ByHand(10, 15);
    ASSERT_EQ(JukeEmulator(0).SetDoor(false, &why), ERROR_SUCCESS) << why;
    // Never initialised, the changer still reports the cartridge where it was.
    EXPECT_EQ(jb->Verify(), 0) << AllReports();
    jukeboxes_.clear();
    for (Device* d : compartment_.drives) d->SetVolume(nullptr);
    jb = Configure(0, {{"InitElem", "Inventory"}});
    ASSERT_EQ(jb->Inventory(TRUE), 0) << AllReports();
    // Element 15 is slot 5. The cartridge lay there inverted, so side 2 is read first and becomes
    // BOT, and the turn puts side 1 on TOP.
    EXPECT_EQ(Slot(jb, 5), "C1S1/C1S2") << "found turned as it went home";
    EXPECT_FALSE(jb->GetCabinet()->IsSlotOccupied(0));
}

TEST_F(JukeboxInventory, AFailedPassIsRetriedAfterTheInventoryDelay) {
    // The virtual clock moves itself forward when code waits, so the 60000 ms delay passes without
    // a real minute going by.
    ScopedVirtualClock clock(/*autoAdvance=*/true);
    Jukebox* jb = MakeJukebox({}, {{"InventoryDelay", "60000"}});
    JukeFault fault;
    fault.opcode = 0xB8;  // READ ELEMENT STATUS
    fault.key = 5, fault.asc = 0x21, fault.ascq = 0x01;
    std::string why;
    ASSERT_EQ(JukeEmulator(0).AddFault(fault, &why), ERROR_SUCCESS) << why;
    const ULONGLONG start = ClockNowMs();
    // The result is that of the retry; the first pass shows only in the reports, as one failure
    // and one retry before the completion.
    EXPECT_EQ(jb->Inventory(FALSE), 0) << AllReports();
    EXPECT_GE(ClockNowMs() - start, 60000u);
    EXPECT_TRUE(Reported("Inventory of jukebox JB1 Failed : ")) << AllReports();
    EXPECT_EQ(reports_->Count("Retrying Inventory"), 1);
    EXPECT_EQ(reports_->Count("Inventory of jukebox JB1 Completed "), 1);
    EXPECT_EQ(jb->GetLastInventoryStatus(), 0);
}

TEST_F(JukeboxInventory, ARequestWhileOneIsPendingIsRefused) {
    Jukebox* jb = MakeJukebox({});
    ASSERT_EQ(jb->Start(FALSE), 0);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE other = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(jb->RequestInventory(done), 0);
    EXPECT_TRUE(jb->NeedsInventory());
    EXPECT_EQ(migrators_[0].reschedules, 1);
    // A refused request must leave no trace: the migrator is not rescheduled again, and the
    // refused event stays unsignalled when the inventory ends the first request.
    EXPECT_EQ(jb->RequestInventory(other), HSM_ERROR_GENERAL);
    EXPECT_EQ(migrators_[0].reschedules, 1) << "nothing changed";
    ASSERT_EQ(jb->Inventory(TRUE), 0);
    EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(other, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(jb->RequestInventory(other), 0) << "the request ended";
    CloseHandle(done);
    CloseHandle(other);
}

TEST_F(CabinetPlacementInJukeboxes, AVolumeFoundInASecondJukeboxLeavesTheFirst) {
    AddChanger(0, {});
    AddChanger(1, {"WANDER"});
    Volume* top = KnownSide("WANDER", 1, "WANDERS1");
    Volume* bot = KnownSide("WANDER", 2, "WANDERS2");
    Jukebox* first = Configure(0);
    Jukebox* second = Configure(1);
    // The rows say the cartridge is in the first jukebox.
    Place(first, top, "0004,TOP");
    Place(first, bot, "0004,BOT");
    // The first jukebox starts first, so migrators_[0] is its record, where the reschedule caused
    // by the other jukebox is counted.
    ASSERT_EQ(first->Start(FALSE), 0);
    ASSERT_EQ(second->Start(FALSE), 0);
    EXPECT_EQ(migrators_[0].verified, HSM_ERROR_JUKEBOX_INCONSISTENT);
    ASSERT_EQ(second->Inventory(TRUE), 0) << AllReports();
    EXPECT_FALSE(first->GetCabinet()->IsSlotOccupied(4));
    EXPECT_TRUE(first->NeedsInventory());
    // Both volumes leave slot 4, yet the first jukebox is rescheduled once, not once for each
    // side.
    EXPECT_EQ(migrators_[0].reschedules, 1);
    EXPECT_EQ(Slot(second, 0), "WANDERS2/WANDERS1");
    EXPECT_EQ(top->GetCabinetDevice(), second);
    EXPECT_EQ(Row("WANDERS2"), "JB2 0000,TOP");
}

TEST_F(CabinetPlacementInJukeboxes, ABotVolumeInAReservedDriveIsNotHeld) {
    Jukebox* jb = MakeJukebox({"CART1"});
    Volume* s1 = KnownSide("CART1", 1, "C1S1");
    Volume* s2 = KnownSide("CART1", 2, "C1S2");
    ASSERT_EQ(jb->Inventory(FALSE), 0);
    // In drive F: (round robin hands out entry 1 first) with C1S2 (TOP) facing.
    ASSERT_EQ(jb->GetCabinet()->GetSlotDrive(0), jb->GetDrive(1));
    // C1S2 already faces F:, so it is held both before and after the reservation. C1S1 needs the
    // cartridge turned, which is possible only while F: is free.
    EXPECT_TRUE(jb->Holds(s2));
    EXPECT_TRUE(jb->Holds(s1)) << "the drive is free to turn it";
    ASSERT_EQ(jb->ReserveVolumeDrive(s2, FALSE), 0);
    EXPECT_TRUE(jb->Holds(s2));
    EXPECT_FALSE(jb->Holds(s1));
    EXPECT_EQ(jb->ReserveVolumeDrive(s1, FALSE), HSM_ERROR_VOLUME_NOT_FOUND) << "a BOT volume";
    ASSERT_EQ(jb->ReserveVolumeDrive(s2, TRUE), 0);
    EXPECT_TRUE(jb->Holds(s1));
    jb->SetNeedsInventory();
    EXPECT_TRUE(jb->Holds(s1)) << "the jukebox's own flag is not the cabinet's";
}

}  // namespace
