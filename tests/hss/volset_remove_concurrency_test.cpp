// ctest-labels: concurrency
// Removing a volume of many documents (their rows copied in the database by
// the case, as a long-filled volume would have them) through the
// delete-volumes agent while clients store new documents into its set and
// other threads choose a destination in that set under a document lock of
// the volume's documents, as passports do: the removal walks the documents
// without the set's lock, so nothing deadlocks (a watchdog ends the run if
// anything hangs), every document loses its copy and the volume leaves
// the set.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "hss/driveagents.h"
#include "migrant_fixture.h"
#include "stress_support.h"
#include "tqqe/qesearch.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kDocuments = 4000;  // the same paths, at the sanitizer's pace
#else
constexpr int kDocuments = 40000;
#endif

// The case's copies of the first document: ids "0000000000000001" and on.
Uuid CopyId(int i) {
    char text[17];
    std::snprintf(text, sizeof text, "%016d", i);
    Uuid id;
    std::memcpy(id.bytes, text, 16);
    return id;
}

LONG CountRows(const char* criteria) {
    CSearchQuery search;
    LONG count = 0;
    EXPECT_EQ(search.SearchBegin(criteria, "immigrantID\r\n", -1), 0u);
    while (search.GetNextRow()) ++count;
    search.ReleaseConnections();
    return count;
}

class VolumeSetRemoveStress : public MigrantTestBase {
  protected:
    void SetUp() override {
        // The database in memory-backed files: the removal commits each
        // document's change, and the case is about its locks, not the disk.
        char shm[] = "/dev/shm/volremove.XXXXXX";
        if (mkdtemp(shm) != nullptr) {
            shm_ = shm;
            std::filesystem::create_directory_symlink(shm_, home_ / "db");
        }
        StartUp("volremove");
    }
    void TearDown() override {
        MigrantTestBase::TearDown();
        if (!shm_.empty()) std::filesystem::remove_all(shm_);
    }
    std::string shm_;

    // The table's one row copied kDocuments - 1 times under new ids.
    void CopyRows(const char* table, const char* idColumn) {
        const std::string copy = std::string("rmcopy_") + table;
        Raw("CREATE TABLE " + copy + " AS SELECT * FROM " + table);
        Raw("INSERT INTO " + copy + " SELECT " + copy + ".* FROM " + copy +
            ", (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kDocuments - 1) + ") SELECT i FROM n)");
        Raw("DELETE FROM " + copy + " WHERE rowid = 1");
        Raw("UPDATE " + copy + " SET " + idColumn + " = CAST(printf('%016d', rowid - 1) AS BLOB)");
        Raw(std::string("INSERT INTO ") + table + " SELECT * FROM " + copy);
        Raw("DROP TABLE " + copy);
    }
};

TEST_P(VolumeSetRemoveStress, VolumeSetRemoveOfManyDocumentsWhileWritersChooseInItsSetEnds) {
    second_ = MakeVolume("VOL002", &secondDrive_, home_ / "drives/F/BVServer");
    ASSERT_EQ(set_->AddVolume(second_, FALSE), 0);
    // The first document, stored on VOL001 by a client; the others copy its rows.
    {
        const Uuid id = MigrantDocument(0x01);
        Migrant* m = Acquire(id);
        CProp sheet = NewSheet(id, "Seed");
        ASSERT_EQ(m->Initialize(&sheet, TRUE), HSM_ERROR_NOT_STORED);
        FILETIME token{};
        second_->ForceState(VOLUME_STATE_OFFLINE);
        ASSERT_EQ(Save(m, IntentCreate, &token, "image", Properties(id, "Seed")), 0);
        second_->ForceState(VOLUME_STATE_MOUNTED);
        held_.clear();
    }
    CopyRows("document", "uniqueID");
    CopyRows("immigrant", "documentUniqueID");
    ASSERT_EQ(CountRows("immigrantVname\r\n=VOL001\r\n"), kDocuments);

    Watchdog watchdog(std::chrono::seconds(280));
    std::atomic<bool> done{false};
    std::atomic<int> stored{0}, chosen{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (int n = 0; !done; ++n) {
                Uuid id = MigrantDocument(static_cast<BYTE>(0x80 + w));
                id.bytes[4] = static_cast<BYTE>(n);
                id.bytes[5] = static_cast<BYTE>(n >> 8);
                auto* m = static_cast<Migrant*>(cache_->Acquire(id, OCACHE_MIGRANT));
                ASSERT_NE(m, nullptr);
                CProp sheet = NewSheet(id, "New");
                m->Initialize(&sheet, TRUE);
                FILETIME token{};
                if (Save(m, IntentCreate, &token, "new", Properties(id, "New")) == 0) ++stored;
                cache_->Return(m);
                // Paced: the point is the lock order, not the database's
                // contention between connections.
                Sleep(20);
            }
        });
    for (int c = 0; c < 2; ++c)
        threads.emplace_back([&, c] {
            for (int n = c; !done; n = (n + 7919) % kDocuments) {
                auto* m = static_cast<Migrant*>(cache_->Acquire(CopyId(n + 1), OCACHE_MIGRANT));
                ASSERT_NE(m, nullptr);
                {
                    // A passport choosing its destination under its document's lock.
                    CriticalSectionGuard hold(m->LockSection());
                    if (set_->ChooseVolume(nullptr) != nullptr) ++chosen;
                }
                cache_->Return(m);
                Sleep(1);
            }
        });

    DeleteVolumesAgent agent;
    DWORD mode = 0;
    ASSERT_EQ(agent.SetSpec("Wait\tFlag\tVolsetName\tVolName\r\n1\t1\tPrimary\tVOL001\r\n", mode),
              0u);
    const DWORD status = agent.Start(mode);
    done = true;
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(agent.GetNumberProperty("State", 1), 2);
    EXPECT_EQ(agent.GetNumberProperty("Status", 1), 0);
    EXPECT_EQ(CountRows("immigrantVname\r\n=VOL001\r\n"), 0);
    EXPECT_EQ(FindVolume("VOL001", "Primary"), nullptr);
    EXPECT_EQ(set_->GetVolumeCount(), 1);
    EXPECT_GE(CountRows("immigrantVname\r\n=VOL002\r\n"), stored.load()) << "the new documents";
    EXPECT_GT(stored.load(), 0);
    EXPECT_GT(chosen.load(), 0);
    // The volume is the case's to destroy; it is no member any more.
    volume_->SetBeingDeleted(FALSE);
    HsmAgency::ReleaseVolume(agent, volume_, 1);
}

TEST_P(VolumeSetRemoveStress, VolumeSetRemoveOfANameNotInTheSetChangesNothing) {
    EXPECT_EQ(set_->RemoveVolume("VOL999", FALSE), 0);
    EXPECT_EQ(set_->GetVolumeCount(), 1);
    EXPECT_NE(FindVolume("VOL001", "Primary"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(VolumeSetRemove, VolumeSetRemoveStress, ::testing::Values(Backend::Sqlite),
                         BackendName);

}  // namespace
