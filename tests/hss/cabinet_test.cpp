/*
 * Puts volumes into the numbered slots of a cabinet by side, finds them again, flips and removes
 * them, and checks both the slot's state and the count of unsaved changes to the volume's row. A
 * slot that holds a volume, has been allocated or has a drive refuses SetSlot. The last tests
 * place volumes from location text such as 0012,BOT; text that can't be used leaves the volume out
 * and makes the cabinet ask for an inventory. The tests own the volumes and devices and hand the
 * cabinet raw pointers.
 */
#include "hss/cabinet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "hss/device.h"
#include "support/fatal_trace.h"
#include "support/test_home.h"
#include "tqmisc/llist.h"
#include "volset_reports.h"
#include "volume_fixture.h"

namespace {

class CabinetTest : public HomeTest {
  protected:
    TestVolumePtr MakeVolume(const char* name) { return MakeTestVolume(name, nullptr); }
};

TEST_F(CabinetTest, LocationTextPadsToFourDigitsAndNeverTruncates) {
    Cabinet cabinet("Juke", nullptr);
    // Makes index 12345 valid for the five-digit case. Four digits is a minimum width: 12 gives
    // 0012, and 12345 keeps all its digits.
    cabinet.SetSlotCount(20000);
    auto top = MakeVolume("A");
    auto bot = MakeVolume("B");
    auto outside = MakeVolume("C");
    ASSERT_EQ(cabinet.SetSlot(12, nullptr, bot.get()), 0);
    ASSERT_EQ(cabinet.SetSlot(12345, top.get(), nullptr), 0);

    char text[CABINET_LOCATION_SIZE];
    ASSERT_EQ(cabinet.GetLocationText(bot.get(), text), 0);
    EXPECT_STREQ(text, "0012,BOT");
    ASSERT_EQ(cabinet.GetLocationText(top.get(), text), 0);
    EXPECT_STREQ(text, "12345,TOP");

    // A known text in the buffer shows that a failed lookup writes nothing to it.
    std::strcpy(text, "unchanged");
    EXPECT_EQ(cabinet.GetLocationText(outside.get(), text), HSM_ERROR_VOLUME_NOT_FOUND);
    EXPECT_STREQ(text, "unchanged");

    WORD slot = 0;
    const char* side = nullptr;
    ASSERT_EQ(cabinet.GetLocation(bot.get(), &slot, &side), 0);
    EXPECT_EQ(slot, 12);
    EXPECT_STREQ(side, "BOT");
}

TEST_F(CabinetTest, SlotOperationsRefuseTheIndexEqualToTheCount) {
    Cabinet cabinet("Juke", nullptr);
    // Four slots have the indexes 0 to 3, so 4 is the first one out of range.
    cabinet.SetSlotCount(4);
    auto v = MakeVolume("A");
    EXPECT_EQ(cabinet.SetSlot(4, v.get(), nullptr), HSM_ERROR_CARTRIDGE_CONFLICT);
    EXPECT_EQ(cabinet.ClearSlot(4), CABINET_NO_SLOT);
    EXPECT_EQ(cabinet.RemoveSide(4, TRUE), CABINET_NO_SLOT);
    // 7 is neither TRUE nor FALSE, so a write of either would show.
    BOOL isTop = 7;
    EXPECT_EQ(cabinet.FindVolume(v.get(), &isTop), CABINET_NO_SLOT);
    EXPECT_EQ(isTop, 7) << "the side is left alone when nothing is found";
    EXPECT_EQ(v->UnsavedRowChanges(), 0u);
}

TEST_F(CabinetTest, SetSlotRefusesASlotInAnyWayInUse) {
    Cabinet cabinet("Juke", nullptr);
    cabinet.SetSlotCount(3);
    auto a = MakeVolume("A");
    auto b = MakeVolume("B");
    Device drive(DEVICE_OPTICAL, nullptr, "E:", nullptr);

    ASSERT_EQ(cabinet.SetSlot(0, a.get(), nullptr), 0);
    EXPECT_EQ(cabinet.SetSlot(0, nullptr, b.get()), HSM_ERROR_CARTRIDGE_CONFLICT) << "occupied";
    // Slot 0 is taken, so the first free one is 1. Allocation alone reserves it, with no volume in
    // it yet.
    ASSERT_EQ(cabinet.AllocateSlot(), 1);
    EXPECT_EQ(cabinet.SetSlot(1, b.get(), nullptr), HSM_ERROR_CARTRIDGE_CONFLICT) << "allocated";
    // A drive set for an empty slot is enough to block it; once the drive is withdrawn, the same
    // SetSlot succeeds.
    cabinet.SetSlotDrive(2, &drive);
    EXPECT_EQ(cabinet.SetSlot(2, b.get(), nullptr), HSM_ERROR_CARTRIDGE_CONFLICT) << "has a drive";
    cabinet.SetSlotDrive(2, nullptr);
    EXPECT_EQ(cabinet.SetSlot(2, b.get(), nullptr), 0);

    // Only a successful SetSlot counts: b was refused three times before slot 2 took it, yet has
    // one change.
    EXPECT_EQ(a->UnsavedRowChanges(), 1u);
    EXPECT_EQ(b->UnsavedRowChanges(), 1u);
}

TEST_F(CabinetTest, AllocateSlotTakesTheFirstFreeAndReportsFull) {
    Cabinet cabinet("Juke", nullptr);
    cabinet.SetSlotCount(2);
    ASSERT_EQ(cabinet.AllocateSlot(), 0);
    EXPECT_TRUE(cabinet.IsSlotOccupied(0));
    // Both start non-null and are not dereferenced, so the nulls below show that GetSlotVolumes
    // wrote them for a slot allocated without volumes.
    Volume* top = reinterpret_cast<Volume*>(1);
    Volume* bot = top;
    cabinet.GetSlotVolumes(0, &top, &bot);
    EXPECT_EQ(top, nullptr);
    EXPECT_EQ(bot, nullptr);
    ASSERT_EQ(cabinet.AllocateSlot(), 1);
    EXPECT_EQ(cabinet.AllocateSlot(), CABINET_NO_SLOT);
    // Clearing also gives up a slot that was only allocated, and the next allocation finds it
    // again.
    ASSERT_EQ(cabinet.ClearSlot(0), 0);
    EXPECT_EQ(cabinet.AllocateSlot(), 0);
}

// The named side is emptied in each case; the slot stays occupied just while the other side holds
// a volume.
TEST_F(CabinetTest, RemoveSideFreesTheSlotOnlyWhenTheOtherSideIsEmpty) {
    struct Case {
        const char* name;
        bool withTop, withBot;
        BOOL removeTop;
        bool occupiedAfter;
    } cases[] = {
        {"top of a one-sided cartridge", true, false, TRUE, false},
        {"top of a two-sided cartridge", true, true, TRUE, true},
        {"bot of a two-sided cartridge", true, true, FALSE, true},
        {"bot of a bot-only cartridge", false, true, FALSE, false},
    };
    for (const Case& c : cases) {
        Cabinet cabinet("Juke", nullptr);
        cabinet.SetSlotCount(1);
        auto top = MakeVolume("T");
        auto bot = MakeVolume("B");
        ASSERT_EQ(
            cabinet.SetSlot(0, c.withTop ? top.get() : nullptr, c.withBot ? bot.get() : nullptr), 0)
            << c.name;
        ASSERT_EQ(cabinet.RemoveSide(0, c.removeTop), 0) << c.name;
        EXPECT_EQ(cabinet.IsSlotOccupied(0), c.occupiedAfter) << c.name;
        EXPECT_EQ(cabinet.GetSideVolume(0, c.removeTop), nullptr) << c.name;
        // The other side must still hold what SetSlot gave it. For the bot-only cartridge that is
        // the top, which was null from the start.
        Volume* other =
            c.removeTop ? (c.withBot ? bot.get() : nullptr) : (c.withTop ? top.get() : nullptr);
        EXPECT_EQ(cabinet.GetSideVolume(0, !c.removeTop), other) << c.name;
    }
}

TEST_F(CabinetTest, ClearSlotAndFlipCountRowChanges) {
    Cabinet cabinet("Juke", nullptr);
    cabinet.SetSlotCount(1);
    auto top = MakeVolume("T");
    auto bot = MakeVolume("B");
    ASSERT_EQ(cabinet.SetSlot(0, top.get(), bot.get()), 0);
    cabinet.FlipSlot(0);
    EXPECT_EQ(cabinet.GetSideVolume(0, TRUE), bot.get());
    BOOL isTop = FALSE;
    EXPECT_EQ(cabinet.FindVolume(bot.get(), &isTop), 0);
    EXPECT_TRUE(isTop);
    ASSERT_EQ(cabinet.ClearSlot(0), 0);
    // Three changes for each volume: one from SetSlot, one from FlipSlot and one from ClearSlot.
    EXPECT_EQ(top->UnsavedRowChanges(), 3u);
    EXPECT_EQ(bot->UnsavedRowChanges(), 3u);
    EXPECT_FALSE(cabinet.IsSlotOccupied(0));
    EXPECT_EQ(cabinet.FindVolume(top.get(), &isTop), CABINET_NO_SLOT);
}

TEST_F(CabinetTest, FindVolumeSlotGivesTheHoldingDrive) {
    Cabinet cabinet("Juke", nullptr);
    cabinet.SetSlotCount(6);
    Device drive(DEVICE_OPTICAL, nullptr, "F:", nullptr);
    auto v = MakeVolume("A");
    auto other = MakeVolume("X");
    ASSERT_EQ(cabinet.SetSlot(5, nullptr, v.get()), 0);
    // The slot keeps its volume while a drive is set for it, so one lookup can give both the slot
    // and the drive.
    cabinet.SetSlotDrive(5, &drive);
    WORD slot = 0;
    Device* holder = nullptr;
    BOOL isTop = TRUE;
    ASSERT_EQ(cabinet.FindVolumeSlot(v.get(), &slot, &holder, &isTop), 0);
    EXPECT_EQ(slot, 5);
    EXPECT_EQ(holder, &drive);
    EXPECT_FALSE(isTop);
    EXPECT_EQ(cabinet.FindVolumeSlot(other.get(), &slot, &holder, &isTop),
              HSM_ERROR_VOLUME_NOT_FOUND);
}

// The volume must be usable as well as present: a disabled jukebox makes the answer false even for
// a volume in its slot, and a disabled drive does so for the volume it holds.
TEST_F(CabinetTest, HasVolumeFollowsTheJukeboxAndTheHoldingDrive) {
    struct Case {
        const char* name;
        bool jukeboxDisabled;
        bool inDrive;
        bool driveDisabled;
        bool held;
        bool want;
    } cases[] = {
        {"in its slot", false, false, false, true, true},
        {"in an enabled drive", false, true, false, true, true},
        {"in a disabled drive", false, true, true, true, false},
        {"jukebox disabled", true, false, false, true, false},
        {"not in the cabinet", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        Device jukebox(DEVICE_JUKEBOX, nullptr, "Juke", nullptr);
        Device drive(DEVICE_OPTICAL, nullptr, "E:", nullptr);
        jukebox.SetDisabled(c.jukeboxDisabled);
        drive.SetDisabled(c.driveDisabled);
        Cabinet cabinet("Juke", &jukebox);
        cabinet.SetSlotCount(2);
        auto v = MakeVolume("A");
        if (c.held) {
            ASSERT_EQ(cabinet.SetSlot(1, nullptr, v.get()), 0) << c.name;
        }
        if (c.inDrive) cabinet.SetSlotDrive(1, &drive);
        EXPECT_EQ(cabinet.HasVolume(v.get()), c.want) << c.name;
    }
}

TEST_F(CabinetTest, CabinetsJoinTheGlobalListByName) {
    {
        Cabinet a("Left", nullptr);
        Cabinet b("Right", nullptr);
        // Construction alone enters a cabinet in the list and destruction takes it out, so the
        // list is empty after this block. Lookup ignores case.
        EXPECT_EQ(CabinetList().Find("right"), &b);
        EXPECT_EQ(CabinetList().Find("LEFT"), &a);
        EXPECT_EQ(CabinetList().Find("Middle"), nullptr);
    }
    EXPECT_EQ(CabinetList().GetCount(), 0u);
    // A cabinet made after the last one went away still has the shared lock.
    Cabinet again("Again", nullptr);
    again.SetSlotCount(1);
    EXPECT_EQ(again.AllocateSlot(), 0);
}

// Start-up places each volume from the location text of its row.
class CabinetPlacement : public CabinetTest {
  protected:
    ReportCapture reports_{home_};
};

// Three checks can refuse a text: the scan for a number and a side, the side being TOP or BOT in
// any case, and the slot being below the count. 40 scans but is no slot of 0 to 39, while -1 and
// 40000 already fail the scan.
TEST_F(CabinetPlacement, LocationTextsPlaceOrRefuseAndAskForAnInventory) {
    struct Case {
        const char* text;
        LONG status;
        const char* failure;  // the report's message, null when placed
    } cases[] = {
        {"12,TOP", 0, nullptr},
        {"0012,top", 0, nullptr},
        {"12,Top", 0, nullptr},
        {"0012,bot", 0, nullptr},
        {"12,MID", HSM_ERROR_CARTRIDGE_CONFLICT, "location orientation"},
        {"12", HSM_ERROR_CARTRIDGE_CONFLICT, "location scan"},
        {"TOP,12", HSM_ERROR_CARTRIDGE_CONFLICT, "location scan"},
        {"-1,TOP", HSM_ERROR_CARTRIDGE_CONFLICT, "location scan"},
        {"40,BOT", HSM_ERROR_CARTRIDGE_CONFLICT, "location slot"},
        {"40000,BOT", HSM_ERROR_CARTRIDGE_CONFLICT, "location scan"},
    };
    for (const Case& c : cases) {
        Cabinet cabinet("Juke", nullptr);
        cabinet.SetSlotCount(40);
        auto volume = MakeVolume("A");
        EXPECT_EQ(cabinet.Preconfigure(c.text, volume.get()), c.status) << c.text;
        EXPECT_EQ(cabinet.NeedsInventory(), c.status != 0) << c.text;
        BOOL isTop = FALSE;
        const WORD slot = cabinet.FindVolume(volume.get(), &isTop);
        if (c.status == 0) {
            EXPECT_EQ(slot, 12) << c.text;
            // The third character from the end is the side's first letter: 12,TOP has length 6,
            // and index 3 is its T.
            EXPECT_EQ(isTop, std::strchr("tT", c.text[std::strlen(c.text) - 3]) != nullptr)
                << c.text;
            EXPECT_TRUE(cabinet.IsSlotOccupied(12)) << c.text;
        } else {
            EXPECT_EQ(slot, CABINET_NO_SLOT) << c.text;
            // At least one, because the capture lasts for the whole test and four of the cases
            // fail with the scan message.
            EXPECT_GE(reports_.Count(std::string(c.failure) +
                                     ": The location of cartridges in a cabinet are conflicting"),
                      1)
                << c.text;
        }
        // volume is declared after cabinet and so destroyed first; the slot lets go of it while it
        // is still alive.
        cabinet.ClearSlot(12);
    }
    // The report counts slots from 1, so index 12 reads 13, and it repeats the side as written.
    // Only 0012,top has it in lower case, hence a single match.
    EXPECT_EQ(reports_.Count("Volume A pre-configured into jukebox Juke slot 13,top"), 1);
}

TEST_F(CabinetPlacement, TwoRowsNamingOneSideKeepTheFirst) {
    Cabinet cabinet("Juke", nullptr);
    cabinet.SetSlotCount(8);
    auto first = MakeVolume("A");
    auto second = MakeVolume("B");
    EXPECT_EQ(cabinet.Preconfigure("0003,BOT", first.get()), 0);
    EXPECT_FALSE(cabinet.NeedsInventory());
    // A side already taken gives HSM_ERROR_GENERAL, not the conflict status of unusable text, but
    // asks for an inventory all the same.
    EXPECT_EQ(cabinet.Preconfigure("0003,BOT", second.get()), HSM_ERROR_GENERAL);
    EXPECT_TRUE(cabinet.NeedsInventory());
    EXPECT_EQ(cabinet.GetSideVolume(3, FALSE), first.get());
    EXPECT_EQ(reports_.Count("Multiple volumes found in cabinet Juke slot 3"), 1);
    EXPECT_EQ(reports_.Count("Volume A pre-configured into jukebox Juke slot 4,BOT"), 1);
    cabinet.ClearSlot(3);
}

}  // namespace
