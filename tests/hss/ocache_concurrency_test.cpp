// ctest-labels: concurrency
// Occupants and the object cache on real threads: readers sharing a
// document while a writer waits, destroys deferred while another thread
// holds the document lock (and the revival of such an occupant), and a
// stress run of many threads on a few ids with the rank checker on.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "account_fixture.h"
#include "hss/account.h"
#include "hss/ocache.h"
#include "hss/occupant.h"
#include "platform/byteorder.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "support/qe_database.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqqe/cprop.h"
#include "tqqe/qeprocess.h"

namespace {

Uuid Id(DWORD n) {
    Uuid id = Uuid::Nil();
    PutLe32(id.bytes, n);
    PutLe32(id.bytes + 12, n * 2654435761u);
    return id;
}

// Counts what is made, flushed and destroyed, from any thread.
class Counted : public Occupant {
  public:
    explicit Counted(const Uuid& id) : Occupant(id) { ++made; }
    ~Counted() override { ++destroyed; }
    LONG Flush() override {
        ++flushed;
        // A gated flush stands for rows that take long to write.
        if (gate.load()) {
            inFlush = true;
            while (gate.load()) std::this_thread::yield();
            inFlush = false;
        }
        return 0;
    }
    static Occupant* Make(const Uuid& id) { return new Counted(id); }

    static inline std::atomic<long> made{0}, destroyed{0}, flushed{0};
    static inline std::atomic<bool> gate{false}, inFlush{false};
};

// A thread that holds an occupant's document lock until told to let go.
class LockHolder {
  public:
    explicit LockHolder(Occupant* occupant)
        : thread_([this, occupant] {
              occupant->Lock();
              held_.store(true);
              while (!release_.load()) std::this_thread::yield();
              occupant->Unlock();
          }) {
        while (!held_.load()) std::this_thread::yield();
    }
    ~LockHolder() { Release(); }
    void Release() {
        release_.store(true);
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> held_{false}, release_{false};
    std::thread thread_;
};

class OCacheThreads : public HomeTest {
  protected:
    void SetUp() override {
        SetMigrantFactory(&Counted::Make);
        Counted::made = Counted::destroyed = Counted::flushed = 0;
        Counted::gate = false;
    }
    void TearDown() override { SetMigrantFactory(nullptr); }
};

}  // namespace

TEST_F(OCacheThreads, TwoReadersHoldADocumentWhileAWriterWaits) {
    ScopedVirtualClock clock;
    OCache cache(4, 4);
    Occupant* o = cache.Acquire(Id(1), OCACHE_MIGRANT);
    auto open = [o](DWORD intent, DWORD wait) {
        FILETIME token{};
        return o->Open(intent, &token, wait);
    };
    auto close = [o](DWORD intent) {
        FILETIME token{};
        return o->Close(intent, &token);
    };
    std::thread first([&] { EXPECT_EQ(open(IntentRead, 0), 0); });
    first.join();
    std::thread second([&] { EXPECT_EQ(open(IntentClean, 0), 0); });
    second.join();
    EXPECT_EQ(o->GetSynch().GetSharedCount(), 2);

    std::atomic<bool> writing{false};
    std::thread writer([&] {
        EXPECT_EQ(open(IntentWrite, 30000), 0);
        writing = true;
    });
    // A bounded wait parks as a timed waiter: the writer waits.
    WaitForTimedWaiters(1);
    std::thread([&] { EXPECT_EQ(close(IntentRead), 0); }).join();
    EXPECT_FALSE(writing.load());
    std::thread([&] { EXPECT_EQ(close(IntentClean), 0); }).join();
    writer.join();
    EXPECT_TRUE(writing.load());
    EXPECT_EQ(close(IntentWrite), 0);
    cache.Return(o);
}

TEST_F(OCacheThreads, AnEvictionWaitsForTheDocumentLockAtTheNextFlush) {
    OCache cache(4, 1);
    Occupant* busy = cache.Acquire(Id(1), OCACHE_MIGRANT);
    cache.Return(busy);
    {
        // Its holder finishes work it began under a reference it gave back.
        LockHolder holder(busy);
        cache.Return(cache.Acquire(Id(2), OCACHE_MIGRANT));
        EXPECT_TRUE(cache.IsDeferred(busy));
        EXPECT_EQ(cache.LruCount(), 1u);
        EXPECT_EQ(Counted::flushed.load(), 0);
        // Still held: it waits on.
        EXPECT_EQ(cache.Flush(FALSE), 0);
        EXPECT_TRUE(cache.IsDeferred(busy));
        EXPECT_EQ(cache.CheckConsistency(), "");
    }
    EXPECT_EQ(cache.Flush(FALSE), 0);
    EXPECT_EQ(Counted::destroyed.load(), 1);
    EXPECT_EQ(cache.CachedCount(), 1u);
    EXPECT_EQ(cache.CheckConsistency(), "");
}

TEST_F(OCacheThreads, APeriodicFlushWritesOutsideTheCacheLock) {
    OCache cache(4, 2);
    Occupant* slow = cache.Acquire(Id(1), OCACHE_MIGRANT);
    cache.Return(slow);
    Counted::gate = true;
    std::thread flusher([&] { EXPECT_EQ(cache.Flush(FALSE), 0); });
    while (!Counted::inFlush.load()) std::this_thread::yield();
    // Every other user of the cache goes on while the rows are written,
    // and the occupant being flushed cannot be destroyed under it.
    Occupant* other = cache.Acquire(Id(2), OCACHE_MIGRANT);
    cache.Return(other);
    Occupant* third = cache.Acquire(Id(3), OCACHE_MIGRANT);
    cache.Return(third);
    EXPECT_TRUE(cache.IsDeferred(slow));
    EXPECT_EQ(Counted::destroyed.load(), 0);
    Counted::gate = false;
    flusher.join();
    EXPECT_EQ(cache.Flush(FALSE), 0);
    EXPECT_EQ(Counted::destroyed.load(), 1);
    EXPECT_EQ(cache.LruOrder(), (std::vector<Occupant*>{other, third}));
    EXPECT_EQ(cache.CheckConsistency(), "");
}

TEST_F(OCacheThreads, ADeletedDocumentWhoseLockIsHeldComesBackAsItsOneObject) {
    OpenServiceInstance("Tessard");
    std::string error;
    ASSERT_EQ(UseEmbeddedEngineDatabase("deferred", &error), 0u) << error;
    Settings::Database::UseTransactions.SetText("yes");
    ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
    LoadedAccounts accounts;
    {
        OCache cache(4, 4);
        const Uuid id = Id(7);
        CProp row;
        row.SetUniqueID(id);
        row.SetDocumentName("Short-lived");
        ASSERT_EQ(row.Store(TRUE), 0u);

        Occupant* o = cache.Acquire(id, OCACHE_OCCUPANT);
        ASSERT_EQ(o->Initialize(nullptr), 0);
        ASSERT_EQ(o->MarkDeleteInProgress(), 0);
        ASSERT_EQ(o->DeleteDocumentRows(), 0);
        {
            LockHolder holder(o);
            cache.Return(o);
            EXPECT_TRUE(cache.IsDeferred(o));
            // The next user gets the same object (one document lock for the
            // document), valid again, not a second one.
            EXPECT_EQ(cache.Acquire(id, OCACHE_OCCUPANT), o);
            EXPECT_FALSE(o->IsInvalidated());
            EXPECT_EQ(cache.CachedCount(), 1u);
        }
        // Initialized afresh, as a new occupant would be: the rows are gone.
        EXPECT_EQ(o->Initialize(nullptr), HSM_ERROR_DOCUMENT_NOT_FOUND);
        EXPECT_FALSE(o->IsInitialized());
        EXPECT_FALSE(o->IsDeleteInProgress());
        cache.Return(o);
        EXPECT_EQ(cache.CheckConsistency(), "");
    }
    qeDisconnect();
    delete qeProcess;
}

TEST_F(OCacheThreads, ManyThreadsOnAFewIdsLeaveEveryCountAtZero) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 3000;
    constexpr DWORD kIds = 6;
    OCache cache(3, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&cache, t] {
            std::mt19937 random(static_cast<unsigned>(t) + 1);
            for (int round = 0; round < kRounds; ++round) {
                Occupant* o = cache.Acquire(Id(random() % kIds + 1), OCACHE_MIGRANT);
                ASSERT_NE(o, nullptr);
                ASSERT_GE(o->GetReferenceCount(), 1u);
                switch (random() % 6) {
                    case 0:
                        cache.Return(o);
                        break;
                    case 1:
                        cache.Remove(o);
                        break;
                    case 2:
                        cache.Invalidate(o);
                        cache.Return(o);
                        break;
                    case 3:
                        cache.AddRef(o);
                        cache.Return(o);
                        cache.Return(o);
                        break;
                    case 4:
                        // Returned under its document lock, as a passport
                        // finishing its step does: the cache must not wait
                        // for (or free) a lock this thread holds.
                        o->Lock();
                        cache.Return(o);
                        o->Unlock();
                        break;
                    default:
                        cache.Return(o);
                        cache.Flush(FALSE);
                        break;
                }
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(cache.Flush(FALSE), 0);
    EXPECT_EQ(cache.DeferredCount(), 0u);
    EXPECT_LE(cache.LruCount(), cache.GetLruLimit());
    EXPECT_EQ(cache.LruCount(), cache.CachedCount()) << "nothing is still referenced";
    for (Occupant* o : cache.LruOrder()) EXPECT_EQ(o->GetReferenceCount(), 0u);
    EXPECT_EQ(cache.CheckConsistency(), "");
    EXPECT_EQ(Counted::made.load() - Counted::destroyed.load(), long{cache.CachedCount()});
}
