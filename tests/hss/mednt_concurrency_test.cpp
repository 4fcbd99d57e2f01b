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
#include "hss/stream.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/home.h"
#include "platform/paths.h"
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

// Eight committers on one volume, each rewriting its own document again and
// again through every step, while a ninth caller holds the volume's lock and
// flushes with a time of its own. Each flush returns only once the caller's
// change is on disk (the intent after the pre-commit's flush, the free slot
// and the moved file after Commit), and the waiting commits share record
// writes: fewer writes than flushes asked for.
TEST_F(MediaNTConcurrency, WaitingCommitsShareRecordWritesAndReturnOnceDurable) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 12;
    static std::atomic<int> writes;
    writes = 0;
    SetConfigWriteFault([](ConfigWriteStep step, DWORD attempt) -> DWORD {
        if (step == ConfigWriteStep::Position && attempt == 0) ++writes;
        return ERROR_SUCCESS;
    });
    char folder[20];
    for (int t = 0; t < THREADS; ++t)
        ASSERT_EQ(volume_.GetDocumentPath(0x40 + t, folder, sizeof folder, TRUE), 0);
    std::latch start(THREADS + 1);
    std::atomic<int> running{THREADS};
    std::vector<std::thread> committers;
    for (int t = 0; t < THREADS; ++t)
        committers.emplace_back([&, t] {
            const DWORD n = 0x40 + t;
            const Uuid id = Id(static_cast<BYTE>(0x80 + 2 * t));
            start.arrive_and_wait();
            for (int round = 0; round < ROUNDS; ++round) {
                TestCopy copy(&volume_, n);
                Stream s(&copy, "IMG");
                std::string path;
                ASSERT_EQ(s.Open(STREAM_MODE_WRITE, nullptr, &path), 0);
                const std::string data(1000 + 100 * round + t, static_cast<char>('a' + t));
                HANDLE h =
                    CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                ASSERT_NE(h, INVALID_HANDLE_VALUE);
                DWORD written = 0;
                ASSERT_TRUE(
                    WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
                CloseHandle(h);
                ASSERT_EQ(s.Close(STREAM_MODE_WRITE, nullptr), 0);
                uquad oldSize, newSize;
                FILETIME tla, tlm;
                ASSERT_EQ(s.PreCommit(&oldSize, &newSize, &tla, &tlm), 0);
                const DWORD allocated = round == 0 ? 0 : 4096;
                ASSERT_EQ(volume_.PreCommit(round == 0 ? IntentCreate : IntentWrite, id, n, oldSize,
                                            newSize, allocated, 4096, tlm, tla, 0),
                          0);
                ASSERT_EQ(volume_.FlushConfig(FALSE, nullptr), 0);
                EXPECT_GE(FindIntentSlot(OnDisk(), id.bytes), 0) << "intent " << n << "/" << round;
                ASSERT_EQ(s.PostCommit(round == 0 ? IntentCreate : IntentWrite), 0);
                ASSERT_EQ(volume_.Commit(id), 0);
                EXPECT_LT(FindIntentSlot(OnDisk(), id.bytes), 0) << "free " << n << "/" << round;
                TranslatedPath linux;
                ASSERT_EQ(TranslateNtPath(s.BuildPath(FALSE).c_str(), &linux), ERROR_SUCCESS);
                std::ifstream in(linux.path, std::ios::binary);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data)
                    << "data " << n << "/" << round;
            }
            --running;
        });
    std::thread holder([&] {
        start.arrive_and_wait();
        for (DWORD i = 1; running > 0; ++i) {
            volume_.Lock();
            volume_.MarkChanged();
            FILETIME t = Stamp(0x01000000u + i);
            EXPECT_EQ(volume_.FlushConfig(FALSE, &t), 0);
            const ULONGLONG v = 0x01000000u + i;
            EXPECT_EQ(OnDisk().stamp, v << 32 | v);
            volume_.Unlock();
            Sleep(1);
        }
    });
    for (std::thread& t : committers) t.join();
    holder.join();
    SetConfigWriteFault(nullptr);
    EXPECT_EQ(volume_.PendingChanges(), 0u);
    VolumeConfig r = OnDisk();
    EXPECT_EQ(r.openIntents, 0u);
    for (const IntentSlot& slot : r.slots) EXPECT_EQ(slot.intent, IntentNone);
    for (const auto& e : fs::directory_iterator(root_ + "/MODDOCS"))
        ADD_FAILURE() << "MODDOCS holds " << e.path();
    EXPECT_LT(writes.load(), 2 * THREADS * ROUNDS) << "no commit shared a record write";
    EXPECT_EQ(volume_.GetDocumentCount(), static_cast<DWORD>(THREADS));
}

}  // namespace
