// ctest-labels: concurrency
// Threads working on the slot tables at once, as jukeboxes, inventories and
// drive agents do: every slot operation holds the cabinets' shared lock, so
// no slot is handed out twice and no reader meets half a change.
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "hss/cabinet.h"
#include "support/test_home.h"
#include "volume_fixture.h"

namespace {

constexpr int kThreads = 6;

using CabinetConcurrency = HomeTest;

// Threads allocate from two cabinets at once (they share one lock); every
// slot goes to exactly one of them and a full cabinet says so.
TEST_F(CabinetConcurrency, EverySlotIsAllocatedOnce) {
    constexpr WORD kSlots = 300;
    Cabinet first("First", nullptr), second("Second", nullptr);
    first.SetSlotCount(kSlots);
    second.SetSlotCount(kSlots);
    std::latch start(kThreads);
    std::vector<std::vector<WORD>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Cabinet& cabinet = t % 2 == 0 ? first : second;
            start.arrive_and_wait();
            for (WORD slot; (slot = cabinet.AllocateSlot()) != CABINET_NO_SLOT;)
                got[t].push_back(slot);
        });
    for (std::thread& t : threads) t.join();
    for (int c = 0; c < 2; ++c) {
        std::multiset<WORD> slots;
        for (int t = c; t < kThreads; t += 2) slots.insert(got[t].begin(), got[t].end());
        EXPECT_EQ(slots.size(), kSlots) << "cabinet " << c;
        EXPECT_EQ(std::set<WORD>(slots.begin(), slots.end()).size(), kSlots) << "cabinet " << c;
    }
    EXPECT_EQ(first.AllocateSlot(), CABINET_NO_SLOT);
}

// Each writer fills, turns over, empties side by side and clears slots of
// its own while readers look every volume up: a volume is found only in
// its own slot, and its location always names that slot.
TEST_F(CabinetConcurrency, ReadersSeeEveryVolumeInItsOwnSlotOrNowhere) {
    constexpr int kRounds = 200;
    Cabinet cabinet("Juke", nullptr);
    cabinet.SetSlotCount(kThreads);
    std::vector<TestVolumePtr> tops, bots;
    for (int t = 0; t < kThreads; ++t) {
        const std::string number = std::to_string(t);
        tops.push_back(MakeTestVolume(('T' + number).c_str(), nullptr));
        bots.push_back(MakeTestVolume(('B' + number).c_str(), nullptr));
    }
    std::latch start(2 * kThreads);
    std::vector<int> wrongSlots(kThreads, 0), failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        const WORD slot = static_cast<WORD>(t);
        threads.emplace_back([&, t, slot] {
            Volume* top = tops[t].get();
            Volume* bot = bots[t].get();
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r) {
                if (cabinet.SetSlot(slot, top, bot) != 0) ++failures[t];
                cabinet.FlipSlot(slot);
                BOOL isTop = TRUE;
                if (cabinet.FindVolume(top, &isTop) != slot || isTop) ++failures[t];
                cabinet.FlipSlot(slot);
                if (cabinet.RemoveSide(slot, TRUE) != 0) ++failures[t];
                if (cabinet.RemoveSide(slot, FALSE) != 0) ++failures[t];
                if (cabinet.SetSlot(slot, top, nullptr) != 0) ++failures[t];
                if (cabinet.ClearSlot(slot) != 0) ++failures[t];
            }
        });
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r)
                for (int v = 0; v < kThreads; ++v)
                    for (Volume* volume : {tops[v].get(), bots[v].get()}) {
                        BOOL isTop = FALSE;
                        WORD found = cabinet.FindVolume(volume, &isTop);
                        if (found != CABINET_NO_SLOT && found != v) ++wrongSlots[t];
                        WORD slot = 0;
                        const char* side = nullptr;
                        if (cabinet.GetLocation(volume, &slot, &side) == 0 && slot != v)
                            ++wrongSlots[t];
                        cabinet.HasVolume(volume);
                    }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "writer " << t;
        EXPECT_EQ(wrongSlots[t], 0) << "reader " << t;
    }
    for (WORD s = 0; s < kThreads; ++s) EXPECT_FALSE(cabinet.IsSlotOccupied(s)) << s;
}

}  // namespace
