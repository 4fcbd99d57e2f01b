// ctest-labels: concurrency
// A volume whose log holds used slots is recovered again and again by the
// migration engine's replay while clients write the same documents through
// their copies on another volume: the replay takes each document's
// readers/writer lock before its document lock, as the clients do, so
// nothing deadlocks (a watchdog ends the run if anything hangs), the rank
// checker finds no lock taken out of order, and every slot is freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "migrant_fixture.h"
#include "stress_support.h"
#include "tqmisc/convert.h"

namespace {

constexpr int kDocuments = 4;
constexpr int kClients = 4;
constexpr int kMounts = 15;
constexpr int kSaves = 12;

class LogRecoveryStress : public MigrantTestBase {
  protected:
    void SetUp() override { StartUp("replaymt"); }
    void TearDown() override {
        SetLogReplayFunction(nullptr);
        MigrantTestBase::TearDown();
    }
};

TEST_P(LogRecoveryStress, RecoveriesAndClientsOfTheSameDocumentsNeverDeadlock) {
    // Each document has a stale copy on VOL001, whose slots the mounts
    // replay, and its current copy on VOL002, which the clients write.
    second_ = MakeVolume("VOL002", &secondDrive_, home_ / "drives/F/BVServer");
    ASSERT_EQ(set_->AddVolume(second_, FALSE), 0);
    struct Stale {
        Uuid id;
        DWORD shortName;
        DWORD allocated;
        FILETIME tlm;
        WORD flags;
    };
    std::vector<Stale> stale;
    for (int i = 0; i < kDocuments; ++i) {
        const Uuid id = MigrantDocument(static_cast<BYTE>(0x70 + i));
        Migrant* m = Acquire(id);
        CProp sheet = NewSheet(id, "Stress");
        ASSERT_EQ(m->Initialize(&sheet, TRUE), HSM_ERROR_NOT_STORED);
        FILETIME token{};
        second_->ForceState(VOLUME_STATE_OFFLINE);
        ASSERT_EQ(Save(m, IntentCreate, &token, "old", Properties(id, "Old")), 0);
        second_->ForceState(VOLUME_STATE_MOUNTED);
        Immigrant* old = m->GetCopy(0);
        stale.push_back(
            {id, old->GetShortName(), old->GetAllocatedSize(), old->GetTLM(), old->GetFlags()});
        volume_->ForceState(VOLUME_STATE_OFFLINE);
        Sleep(20);
        ASSERT_EQ(Save(m, IntentWrite, &token, "new", Properties(id, "New")), 0);
        volume_->ForceState(VOLUME_STATE_MOUNTED);
        ASSERT_EQ(m->GetCopyCount(), 2u);
        ASSERT_EQ(m->GetImmigrantAtLevel(0)->GetVolume(), second_);
    }
    held_.clear();
    SetLogReplayFunction(ReplayLoggedIntent);

    Watchdog watchdog(std::chrono::seconds(120));
    std::atomic<int> saved{0}, failedMounts{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int n = 0; n < kSaves; ++n) {
                const Uuid id = MigrantDocument(static_cast<BYTE>(0x70 + (c + n) % kDocuments));
                auto* m = static_cast<Migrant*>(cache_->Acquire(id, OCACHE_MIGRANT));
                ASSERT_NE(m, nullptr);
                m->Initialize(nullptr, TRUE);
                FILETIME token{};
                if (Save(m, IntentWrite, &token, "version " + std::to_string(n),
                         Properties(id, "Client")) == 0)
                    ++saved;
                cache_->Return(m);
            }
        });
    // The mounting thread: the stale copies' grooms logged, then replayed.
    for (int round = 0; round < kMounts; ++round) {
        for (const Stale& s : stale) {
            const uquad bytes = uquad::FromQuad(s.allocated);
            ASSERT_EQ(volume_->PreCommit(IntentGroom, s.id, s.shortName, bytes, bytes, s.allocated,
                                         s.allocated, s.tlm, s.tlm, s.flags),
                      0);
        }
        ASSERT_EQ(volume_->FlushConfig(FALSE, nullptr), 0);
        if (volume_->RecoverLog() != 0) ++failedMounts;
    }
    for (std::thread& t : clients) t.join();

    EXPECT_EQ(failedMounts.load(), 0);
    EXPECT_GT(saved.load(), 0);
    EXPECT_EQ(UsedSlots(), 0u);
    EXPECT_EQ(UsedSlots(second_), 0u);
    EXPECT_EQ(UsedSlotsOnDisk(), 0u);
    EXPECT_EQ(volume_->FreeCommitCounts(), VOLCFG_SLOTS);
    EXPECT_EQ(second_->FreeCommitCounts(), VOLCFG_SLOTS);
    EXPECT_EQ(volume_->GetReaders() + volume_->GetWriters(), 0u);
    EXPECT_EQ(second_->GetReaders() + second_->GetWriters(), 0u);
    EXPECT_EQ(FilesIn("MODDOCS"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, LogRecoveryStress, ::testing::Values(Backend::Sqlite),
                         BackendName);

}  // namespace
