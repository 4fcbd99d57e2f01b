// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "hss/mednt.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/home.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "volume_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int SLOTS = static_cast<int>(VOLCFG_SLOTS);

Uuid Id(BYTE first) {
    Uuid u;
    for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<BYTE>(first + i);
    return u;
}

FILETIME Stamp(DWORD n) {
    return FILETIME{n, n};  // both halves alike: a torn read shows
}

// VOL001 of Archive on "E:\BVServer", its record read from disk and mounted.
class MediaNTConcurrency : public VolumeFolderTest {
  public:
    void SetUp() override {
        VolumeFolderTest::SetUp();
        Mount();
    }

    LONG Pre(BYTE id) {
        return volume_.PreCommit(IntentCreate, Id(id), id, uquad(), uquad::FromQuad(4096), 0, 4096,
                                 Stamp(0x100), Stamp(0x200), 0);
    }
};

// 22 writers take every slot at once while the record is flushed; each gets
// its own slot. The 23rd is parked in its timed wait (the virtual clock
// stands still) until a commit frees a slot, which it then takes.
TEST_F(MediaNTConcurrency, TwentyTwoPreCommitsAtOnceAndTheTwentyThirdWaits) {
    ScopedVirtualClock clock;
    std::latch start(SLOTS + 1);
    std::atomic<int> finished{0};
    std::vector<LONG> status(SLOTS, -1);
    std::vector<std::thread> writers;
    for (int i = 0; i < SLOTS; ++i)
        writers.emplace_back([&, i] {
            start.arrive_and_wait();
            status[i] = Pre(static_cast<BYTE>(8 * i));
            ++finished;
        });
    std::thread flusher([&] {
        start.arrive_and_wait();
        while (finished < SLOTS) EXPECT_EQ(volume_.FlushConfig(FALSE, nullptr), 0);
    });
    for (std::thread& t : writers) t.join();
    flusher.join();
    ASSERT_EQ(volume_.FlushConfig(FALSE, nullptr), 0);

    VolumeConfig r;
    ASSERT_TRUE(volume_.GetConfig(&r));
    EXPECT_EQ(r.openIntents, VOLCFG_SLOTS);
    for (int i = 0; i < SLOTS; ++i) {
        EXPECT_EQ(status[i], 0) << "writer " << i;
        EXPECT_GE(FindIntentSlot(r, Id(static_cast<BYTE>(8 * i)).bytes), 0) << "writer " << i;
    }
    EXPECT_EQ(volume_.GetLedger()->UngroomedBoth()->Quad(), 4096u * SLOTS);
    EXPECT_EQ(volume_.GetDocumentCount(), VOLCFG_SLOTS);

    std::atomic<LONG> late{-1};
    std::thread waiter([&] { late = Pre(0xF1); });
    WaitForTimedWaiters(1);
    EXPECT_EQ(late.load(), -1);
    int freed = FindIntentSlot(r, Id(8 * 5).bytes);
    ASSERT_EQ(volume_.Commit(Id(8 * 5)), 0);
    waiter.join();
    EXPECT_EQ(late.load(), 0);
    ASSERT_TRUE(volume_.GetConfig(&r));
    EXPECT_EQ(FindIntentSlot(r, Id(0xF1).bytes), freed);
    EXPECT_EQ(r.openIntents, VOLCFG_SLOTS);

    // Every slot is then committed at once while a last writer waits for
    // one; each commit's freed slot is on disk before the next can take it.
    std::latch commits(SLOTS + 1);
    std::vector<std::thread> committers;
    for (int i = 0; i < SLOTS; ++i) {
        BYTE id = i == 5 ? 0xF1 : static_cast<BYTE>(8 * i);
        committers.emplace_back([&, id] {
            commits.arrive_and_wait();
            EXPECT_EQ(volume_.Commit(Id(id)), 0) << "document " << int(id);
        });
    }
    std::thread last([&] {
        commits.arrive_and_wait();
        late = Pre(0xF7);
    });
    for (std::thread& t : committers) t.join();
    last.join();
    EXPECT_EQ(late.load(), 0);
    ASSERT_EQ(volume_.FlushConfig(FALSE, nullptr), 0);
    std::ifstream in(root_ + "/BVTQVOL.CFG", std::ios::binary);
    std::vector<BYTE> bytes(VOLCFG_BYTES);
    in.read(reinterpret_cast<char*>(bytes.data()), VOLCFG_BYTES);
    ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(VOLCFG_BYTES));
    VolumeConfig disk;
    DecodeVolumeConfig(bytes.data(), &disk);
    EXPECT_EQ(disk.openIntents, 1u);
    EXPECT_GE(FindIntentSlot(disk, Id(0xF7).bytes), 0);
    EXPECT_EQ(volume_.GetDocumentCount(), VOLCFG_SLOTS + 2);
}

// ctest runs each case in its own process, so the virtual clock is this
// case's alone; the 23rd writer is seen parked in its timed wait.
TEST_F(MediaNTConcurrency, TwentyThirdPreCommitWaitsForAFreeSlot) {
    ScopedVirtualClock clock;
    for (int i = 0; i < 22; ++i) ASSERT_EQ(Pre(static_cast<BYTE>(i * 16)), 0) << i;
    std::atomic<LONG> status{-1};
    std::thread late([&] { status = Pre(0xF1); });
    WaitForTimedWaiters(1);
    EXPECT_EQ(status.load(), -1);
    ASSERT_EQ(volume_.Commit(Id(5 * 16)), 0);
    late.join();
    EXPECT_EQ(status.load(), 0);
    VolumeConfig r;
    volume_.GetConfig(&r);
    EXPECT_EQ(r.openIntents, 22u);
    EXPECT_EQ(0, std::memcmp(r.slots[5].documentId, Id(0xF1).bytes, 16));

    std::thread timedOut([&] { status = Pre(0xE1); });
    WaitForTimedWaiters(1);
    AdvanceVirtualClock(COMMIT_WAIT_MS);
    timedOut.join();
    EXPECT_EQ(status.load(), static_cast<LONG>(ERROR_TIMEOUT));
    volume_.GetConfig(&r);
    EXPECT_EQ(r.openIntents, 22u);
}

// The time last modified is stored by flushes (under the volume's lock) and
// by SetTimeLastModified (under none) while others read it without the
// volume's lock, as the volume sets do under theirs: every read is whole.
TEST_F(MediaNTConcurrency, TheTimeLastModifiedIsReadWholeDuringFlushes) {
    constexpr DWORD FLUSHES = 40;
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        for (DWORD i = 1; i <= FLUSHES; ++i) {
            volume_.MarkChanged();
            FILETIME t = Stamp(0x01000000u + i);
            EXPECT_EQ(volume_.FlushConfig(FALSE, &t), 0);
        }
        done = true;
    });
    std::thread setter([&] {
        for (DWORD i = 1; !done; ++i) volume_.SetTimeLastModified(Stamp(0x02000000u + i));
    });
    std::thread reader([&] {
        int reads = 0;
        while (!done || reads == 0) {
            FILETIME t = *volume_.GetTimeLastModified();
            ASSERT_EQ(t.dwLowDateTime, t.dwHighDateTime) << "torn time after " << reads;
            ++reads;
        }
    });
    flusher.join();
    setter.join();
    reader.join();
    volume_.MarkChanged();
    FILETIME last = Stamp(0x03000000u);
    ASSERT_EQ(volume_.FlushConfig(FALSE, &last), 0);
    EXPECT_EQ(volume_.GetTimeLastModified()->dwLowDateTime, 0x03000000u);
}

}  // namespace
