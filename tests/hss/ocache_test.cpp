// The object cache on one thread: buckets, the LRU list and its limit,
// invalidation, removal, the counters as the statistics pipe serves them,
// failing flushes, the sizing of start-up and the fatal inconsistencies.
// Occupants are a small derived class whose flushes and destruction each
// case watches.
#include "hss/ocache.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "support/fatal_trace.h"
#include "support/program_runner.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstats.h"
#include "volset_reports.h"

namespace {

// An id whose four little-endian words are given.
Uuid Id(DWORD w0, DWORD w1 = 0, DWORD w2 = 0, DWORD w3 = 0) {
    // The words fill all sixteen bytes at offsets 0, 4, 8 and 12, so GetLe32 on the first four
    // gives back w0, the number Watched puts in its events.
    Uuid id;
    PutLe32(id.bytes, w0);
    PutLe32(id.bytes + 4, w1);
    PutLe32(id.bytes + 8, w2);
    PutLe32(id.bytes + 12, w3);
    return id;
}

// An occupant that writes its flushes and its end into one event list, and
// whose flush fails while its first word is in `failing`.
class Watched : public Occupant {
  public:
    // Ids that share their first word share an event name: Id(1, 2, 4, 8) and Id(1, 8, 4, 2) would
    // both log as 1.
    explicit Watched(const Uuid& id) : Occupant(id), n_(GetLe32(id.bytes)) {}
    ~Watched() override { events.push_back("destroy " + std::to_string(n_)); }
    LONG Flush() override {
        // Logged before the outcome is decided, so a failed flush shows as "flush n" with no
        // "destroy n" after it.
        events.push_back("flush " + std::to_string(n_));
        return failing.count(n_) ? 13322 : 0;
    }
    static Occupant* Make(const Uuid& id) { return new Watched(id); }

    // Static because the factory is a plain function without context, and because a destructor's
    // event must outlive its occupant. The fixture has to clear it between tests.
    static inline std::vector<std::string> events;
    // Looked up at each flush, so a test can make a cached occupant fail or recover while the
    // cache still holds it.
    static inline std::set<DWORD> failing;

  private:
    DWORD n_;
};

using Events = std::vector<std::string>;

class OCacheTest : public HomeTest {
  protected:
    void SetUp() override {
        // The report counts and texts checked below depend on this option; with it at 0 the
        // acquires and returns are not reported.
        TraceOptions = OCACHE_TRACE;
        SetMigrantFactory(&Watched::Make);
        Watched::events.clear();
        Watched::failing.clear();
        // The counters are global and outlive any one cache, so without the reset a test would see
        // the totals of the one before.
        CacheStatistics.CacheAcquires = 0;
        CacheStatistics.CacheHits = 0;
        CacheStatistics.CacheReturns = 0;
    }
    void TearDown() override {
        SetMigrantFactory(nullptr);
        TraceOptions = 0;
    }
    // The order must match the expected vectors in CacheCases: acquires, hits, returns.
    static std::vector<DWORD> Counters() {
        return {CacheStatistics.CacheAcquires.load(), CacheStatistics.CacheHits.load(),
                CacheStatistics.CacheReturns.load()};
    }

    // Built from the base fixture's home_, which is constructed before this member and destroyed
    // after it.
    ReportCapture reports_{home_};
};

// Fatal reports go to standard error here.
class OCacheFatal : public HomeTest {
  protected:
    void SetUp() override {
        // In this style the child process starts the test binary again and runs the test from its
        // beginning, so SetUp also installs the factory there.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SetMigrantFactory(&Watched::Make);
    }
    void TearDown() override { SetMigrantFactory(nullptr); }
};

}  // namespace

// Each row gets a new cache of 7 buckets with its own limit, runs its steps, and is then compared
// with the exact event list and counters. A step that flushes or returns once more than expected
// fails its row.
TEST_F(OCacheTest, CacheCases) {
    struct Case {
        const char* name;
        DWORD limit;
        std::function<void(OCache&)> run;
        Events events;
        std::vector<DWORD> counters;  // acquires, hits, returns
    } cases[] = {
        {"mode 0 of an id not cached creates nothing",
         4,
         [](OCache& cache) {
             // The miss still counts as an acquire, hence counters of 1, 0, 0.
             EXPECT_EQ(cache.Acquire(Id(1), OCACHE_FIND), nullptr);
             EXPECT_EQ(cache.CachedCount(), 0u);
         },
         {},
         {1, 0, 0}},
        {"mode 2 creates with count 1, in its bucket, not on the LRU",
         4,
         [](OCache& cache) {
             Occupant* o = cache.Acquire(Id(5), OCACHE_MIGRANT);
             ASSERT_NE(o, nullptr);
             EXPECT_NE(dynamic_cast<Watched*>(o), nullptr);
             EXPECT_EQ(o->GetReferenceCount(), 1u);
             EXPECT_EQ(cache.BucketElementCount(cache.BucketOf(Id(5))), 1u);
             EXPECT_FALSE(cache.OnLru(o));
             // Acquire only makes the object; loading the document is a separate call to
             // Initialize.
             EXPECT_FALSE(o->IsInitialized());
             cache.Return(o);
         },
         {},
         {1, 0, 1}},
        {"the only return puts it at the tail, an acquire takes it off and counts a hit",
         4,
         [](OCache& cache) {
             Occupant* a = cache.Acquire(Id(1), OCACHE_MIGRANT);
             Occupant* b = cache.Acquire(Id(2), OCACHE_MIGRANT);
             cache.Return(a);
             cache.Return(b);
             // The head is the least recently returned and is evicted first. The list goes from a,
             // b to b when a is acquired, then to b, a when it is returned, so use moves a
             // document away from eviction.
             EXPECT_EQ(cache.LruOrder(), (std::vector<Occupant*>{a, b}));
             EXPECT_EQ(cache.Acquire(Id(1), OCACHE_MIGRANT), a);
             EXPECT_EQ(cache.LruOrder(), (std::vector<Occupant*>{b}));
             EXPECT_EQ(a->GetReferenceCount(), 1u);
             cache.Return(a);
             EXPECT_EQ(cache.LruOrder(), (std::vector<Occupant*>{b, a}));
         },
         {},
         {3, 1, 3}},
        {"with a limit of 2, three returns destroy the first returned, flushed first",
         2,
         [](OCache& cache) {
             Occupant* held[3];
             for (DWORD i = 0; i < 3; ++i) held[i] = cache.Acquire(Id(i + 1), OCACHE_MIGRANT);
             for (Occupant* o : held) cache.Return(o);
             // The limit counts unreferenced occupants, not cached ones: three may be held at once
             // under a limit of 2. The third return makes the list 3 long, and the head, id 1,
             // goes.
             EXPECT_EQ(cache.LruOrder(), (std::vector<Occupant*>{held[1], held[2]}));
             EXPECT_EQ(cache.CachedCount(), 2u);
         },
         {"flush 1", "destroy 1"},
         {3, 0, 3}},
        {"invalidated while held twice, destroyed at the second return, never on the LRU",
         4,
         [](OCache& cache) {
             // The reference count runs 1, 2, then 1 after the first return, 2 with the new user,
             // 1, and 0 at the last return. Invalidate itself destroys nothing; the occupant goes
             // when the count reaches 0.
             Occupant* o = cache.Acquire(Id(7), OCACHE_MIGRANT);
             EXPECT_EQ(cache.Acquire(Id(7), OCACHE_MIGRANT), o);
             cache.Invalidate(o);
             cache.Return(o);
             EXPECT_FALSE(cache.OnLru(o));
             EXPECT_EQ(cache.CachedCount(), 1u);
             // A new user still gets it while it is held; its flags tell.
             EXPECT_EQ(cache.Acquire(Id(7), OCACHE_FIND), o);
             cache.Return(o);
             cache.Return(o);
             EXPECT_EQ(cache.CachedCount(), 0u);
             EXPECT_EQ(cache.LruCount(), 0u);
         },
         {"flush 7", "destroy 7"},
         {3, 2, 3}},
        {"Remove of a document held once destroys it",
         4,
         [](OCache& cache) {
             // Remove gives back the caller's reference and counts as a return, so the pointer
             // must not be used after it.
             EXPECT_EQ(cache.Remove(cache.Acquire(Id(3), OCACHE_MIGRANT)), 0);
             EXPECT_EQ(cache.CachedCount(), 0u);
             EXPECT_EQ(cache.LruCount(), 0u);
         },
         {"flush 3", "destroy 3"},
         {1, 0, 1}},
        {"Remove of a document held twice drops one reference",
         4,
         [](OCache& cache) {
             Occupant* o = cache.Acquire(Id(3), OCACHE_MIGRANT);
             // AddRef is not counted as an acquire, while Remove and Return each count as a
             // return, which gives 1, 0, 2.
             cache.AddRef(o);
             EXPECT_EQ(cache.Remove(o), 0);
             EXPECT_EQ(o->GetReferenceCount(), 1u);
             EXPECT_FALSE(cache.OnLru(o));
             cache.Return(o);
             EXPECT_TRUE(cache.OnLru(o));
         },
         {},
         {1, 0, 2}},
        {"ids that swap two words share a bucket",
         4,
         [](OCache& cache) {
             // 1 ^ 2 ^ 4 ^ 8 is 15, and 15 modulo 7 buckets is 1.
             EXPECT_EQ(cache.BucketOf(Id(1, 2, 4, 8)), 1u);
             // The four ids hold the same words in different orders, so their XOR is equal but
             // they remain different documents: four occupants in one bucket and no hits.
             const Uuid ids[] = {Id(1, 2, 4, 8), Id(2, 1, 4, 8), Id(1, 8, 4, 2), Id(4, 2, 1, 8)};
             std::vector<Occupant*> held;
             for (const Uuid& id : ids) {
                 EXPECT_EQ(cache.BucketOf(id), 1u);
                 held.push_back(cache.Acquire(id, OCACHE_MIGRANT));
             }
             EXPECT_EQ(cache.BucketElementCount(1), 4u);
             EXPECT_EQ(cache.CachedCount(), 4u);
             for (Occupant* o : held) cache.Return(o);
         },
         {},
         {4, 0, 4}},
        {"a shutdown flush with one document held flushes the rest",
         4,
         [](OCache& cache) {
             Occupant* held[3];
             for (DWORD i = 0; i < 3; ++i) held[i] = cache.Acquire(Id(i + 1), OCACHE_MIGRANT);
             cache.Return(held[1]);
             cache.Return(held[2]);
             // Documents 2 and 3 are written in LRU order. The held document 1 is skipped and
             // reported, and the result is still 0. Flushing does not evict, so all three stay
             // cached.
             EXPECT_EQ(cache.Flush(TRUE), 0);
             EXPECT_EQ(cache.CachedCount(), 3u);
             cache.Return(held[0]);
         },
         {"flush 2", "flush 3"},
         {3, 0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so each row has to start its own events and
        // counters from nothing.
        Watched::events.clear();
        CacheStatistics.CacheAcquires = 0;
        CacheStatistics.CacheHits = 0;
        CacheStatistics.CacheReturns = 0;
        {
            OCache cache(7, c.limit);
            c.run(cache);
            // Compared while the cache is still alive, so nothing logged when it goes out of scope
            // counts against the row.
            EXPECT_EQ(Watched::events, c.events);
            EXPECT_EQ(Counters(), c.counters);
            EXPECT_EQ(cache.CheckConsistency(), "");
        }
    }
    // Across the cases: one eviction and one unflushed document at shutdown.
    EXPECT_EQ(reports_.Count("Cache LRU Deleted"), 1);
    EXPECT_EQ(reports_.Count("Shutdown Cache Flush: HSM Inconsistency"), 1);
    // The capture belongs to the fixture and adds up over all rows, so a new row that evicts,
    // removes or reacquires an invalidated document changes these numbers.
    EXPECT_EQ(reports_.Count("Cache Acquire Invalidated"), 1);
    EXPECT_EQ(reports_.Count("Cache Remove / delete"), 1);
    EXPECT_EQ(reports_.Count("Cache Remove / decref"), 1);
}

TEST_F(OCacheTest, EveryUseIsTracedUnderItsOption) {
    OCache cache(4, 1);
    Occupant* o = cache.Acquire(Id(1), OCACHE_MIGRANT);
    cache.Return(o);
    EXPECT_EQ(cache.Acquire(Id(1), OCACHE_MIGRANT), o);
    cache.Return(o);
    // From here the return of document 2 also evicts document 1, as the limit is 1. The exact list
    // below shows that none of it is reported.
    TraceOptions = 0;
    cache.Return(cache.Acquire(Id(2), OCACHE_MIGRANT));
    EXPECT_EQ(reports_.Texts(), (std::vector<std::string>{"Cache Acquire(created)", "Cache Return",
                                                          "Cache Acquire(found)", "Cache Return"}));
}

TEST_F(OCacheTest, ModeOneMakesAPlainOccupantAndModeTwoNeedsItsFactory) {
    OCache cache(4, 4);
    Occupant* plain = cache.Acquire(Id(1), OCACHE_OCCUPANT);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(dynamic_cast<Watched*>(plain), nullptr);
    EXPECT_EQ(plain->Flush(), 0);
    cache.Return(plain);

    SetMigrantFactory(nullptr);
    // Without a factory the acquire gives null instead of falling back to a plain occupant, and
    // leaves no entry behind: the count stays at the one plain occupant.
    EXPECT_EQ(cache.Acquire(Id(2), OCACHE_MIGRANT), nullptr);
    EXPECT_EQ(cache.CachedCount(), 1u);
    EXPECT_NE(reports_.EventLog().find("Cache Acquire: migrants are not built in this server"),
              std::string::npos);
    // A cached id is found whatever the mode.
    EXPECT_EQ(cache.Acquire(Id(1), OCACHE_MIGRANT), plain);
    cache.Return(plain);
}

TEST_F(OCacheTest, CountersReachTheStatisticsPipe) {
    ASSERT_TRUE(StartStatisticsPipe());
    OCache cache(4, 1);
    // With a limit of 1 only document 3 is left after the loop, so the next two acquires are hits.
    // In all that is 3 + 1 + 1 + 1 = 6 acquires, 2 hits, and 3 + 1 + 1 = 5 returns, Remove
    // included.
    for (DWORD i = 1; i <= 3; ++i) cache.Return(cache.Acquire(Id(i), OCACHE_MIGRANT));
    cache.Return(cache.Acquire(Id(3), OCACHE_MIGRANT));
    cache.Remove(cache.Acquire(Id(3), OCACHE_MIGRANT));
    EXPECT_EQ(cache.Acquire(Id(9), OCACHE_FIND), nullptr);
    // Block 4 after the pipe's 4-byte status: acquires, hits, returns.
    const ProgramResult r = RunProgram("tqpipe", {"call", "\\\\.\\pipe\\bvtqCtrl", "0400"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The output is hexadecimal text of little-endian 32-bit values, so 06000000 reads as 6.
    EXPECT_EQ(r.out,
              "00000000"
              "06000000"
              "02000000"
              "05000000\n");
}

TEST_F(OCacheTest, AFailedFlushKeepsTheOccupantUntilAFlushSucceeds) {
    OCache cache(4, 1);
    Watched::failing = {1};
    Occupant* first = cache.Acquire(Id(1), OCACHE_MIGRANT);
    cache.Return(first);
    // Two evictions of the head fail: it stays, the LRU passes its limit.
    cache.Return(cache.Acquire(Id(2), OCACHE_MIGRANT));
    cache.Return(cache.Acquire(Id(3), OCACHE_MIGRANT));
    // An eviction that fails at the head stops there: documents 2 and 3 are not tried, although
    // their flushes would succeed.
    EXPECT_EQ(Watched::events, (Events{"flush 1", "flush 1"}));
    EXPECT_EQ(cache.LruCount(), 3u);

    // The periodic flush writes what it can and says what failed.
    Watched::events.clear();
    // Unlike an eviction, this flush carries on past the failure and still returns the failing
    // occupant's error. It destroys nothing, so the list stays over its limit.
    EXPECT_EQ(cache.Flush(FALSE), 13322);
    EXPECT_EQ(Watched::events, (Events{"flush 1", "flush 2", "flush 3"}));
    EXPECT_EQ(cache.CachedCount(), 3u);
    EXPECT_EQ(cache.CheckConsistency(), "");

    // Still the one object of its document, with whatever it holds; the
    // others go in its place and the LRU is back within its limit.
    Watched::events.clear();
    EXPECT_EQ(cache.Acquire(Id(1), OCACHE_MIGRANT), first);
    // Acquiring took document 1 off the head, so its return makes the order 2, 3, 1. The list is
    // two over the limit, and the two at the head can now be flushed and destroyed.
    cache.Return(first);
    EXPECT_EQ(Watched::events, (Events{"flush 2", "destroy 2", "flush 3", "destroy 3"}));
    EXPECT_EQ(cache.LruOrder(), (std::vector<Occupant*>{first}));

    // Once the database takes its rows it goes like any other.
    Watched::failing.clear();
    Watched::events.clear();
    // The list becomes 1, 4, and document 1 is at the head again with a flush that now works.
    cache.Return(cache.Acquire(Id(4), OCACHE_MIGRANT));
    EXPECT_EQ(Watched::events, (Events{"flush 1", "destroy 1"}));
    EXPECT_EQ(cache.CachedCount(), 1u);
    // Each failure was reported once, however often it recurred.
    const std::string log = reports_.EventLog();
    auto count = [&log](const std::string& text) {
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    // Document 1 failed three times, in two evictions and one periodic flush, yet the log holds
    // one line.
    EXPECT_EQ(count("occupant flush: document 00000001-0000-0000-0000-000000000000 stays cached"),
              1);
    EXPECT_EQ(count("Cache LRU holds 1 occupants past its limit of 1"), 1);
}

TEST_F(OCacheTest, ADeletedDocumentWhoseFlushFailsWaitsAndComesBackAfresh) {
    OCache cache(4, 4);
    Watched::failing = {5};
    Occupant* o = cache.Acquire(Id(5), OCACHE_MIGRANT);
    cache.Invalidate(o);
    cache.Return(o);
    // A failed flush may not lose the rows, so the destroy is put off. The occupant stays cached
    // but off the LRU list, where an eviction would look for it.
    EXPECT_TRUE(cache.IsDeferred(o));
    EXPECT_FALSE(cache.OnLru(o));
    EXPECT_EQ(cache.CheckConsistency(), "");
    // Acquired again it is the same object, valid again, not initialized.
    EXPECT_EQ(cache.Acquire(Id(5), OCACHE_MIGRANT), o);
    EXPECT_FALSE(o->IsInvalidated());
    EXPECT_FALSE(cache.IsDeferred(o));
    EXPECT_EQ(o->GetReferenceCount(), 1u);
    cache.Invalidate(o);
    // Remove returns 0 even though its flush fails and the occupant is deferred again; success
    // here does not mean the object is gone.
    EXPECT_EQ(cache.Remove(o), 0);
    EXPECT_EQ(Watched::events, (Events{"flush 5", "flush 5"}));
    Watched::failing.clear();
    // The periodic flush retries deferred occupants and destroys those that succeed, whereas it
    // only writes the ones on the LRU list.
    EXPECT_EQ(cache.Flush(FALSE), 0);
    EXPECT_EQ(Watched::events, (Events{"flush 5", "flush 5", "flush 5", "destroy 5"}));
    EXPECT_EQ(cache.CachedCount(), 0u);
}

TEST_F(OCacheTest, StartUpSizesTheCacheFromItsSettings) {
    struct Case {
        DWORD memoryKB, buckets, limit;
    } cases[] = {
        {512, 32, 154},      // 524288 / 3426 = 153.03
        {0, 32, 32},         // raised to the buckets
        {0, 0, 1},           // no buckets count as one
        {65536, 32, 19589},  // 64 MB
        {0xFFFFFFFFu, 1, 1283726361},
    };
    // The last row needs arithmetic wider than 32 bits: 4294967295 KB is about 4.4 * 10^12 bytes,
    // which divided by 3426 is 1283726360.2, giving a limit of 1283726361.
    for (const Case& c : cases)
        EXPECT_EQ(OCacheLruLimit(c.memoryKB, c.buckets), c.limit) << c.memoryKB << " " << c.buckets;

    OCache* made = CreateObjectCache();
    // Creating the cache also makes it the one GetObjectCache returns, and deleting it clears that
    // pointer, so later callers get null and not a dead object.
    EXPECT_EQ(GetObjectCache(), made);
    EXPECT_EQ(made->GetLruLimit(), 154u);
    EXPECT_EQ(made->GetBucketCount(), 32u);
    delete made;
    EXPECT_EQ(GetObjectCache(), nullptr);
    // 1024 bytes are less than one occupant of 3426, and 0 buckets count as one, so both sizes end
    // at their minimum of 1.
    Settings::Tuning::OCacheMemKB.SetNumber(1);
    Settings::Tuning::OCacheBuckets.SetNumber(0);
    made = CreateObjectCache();
    EXPECT_EQ(made->GetBucketCount(), 1u);
    EXPECT_EQ(made->GetLruLimit(), 1u);
    delete made;
    EXPECT_EQ(reports_.Count("Cache configured for 154 Occupants in 32 buckets"), 1);
    EXPECT_EQ(reports_.Count("Cache configured for 1 Occupants in 1 buckets"), 1);
}

// Each row runs in a child process that must die, and its standard error must match the row's
// pattern.
TEST_F(OCacheFatal, InconsistenciesAreFatal) {
    struct Case {
        // A regular expression: the parentheses are escaped, and the number between them is left
        // open so that edits to the source do not break the match.
        const char* report;
        std::function<void(OCache&)> run;
    } cases[] = {
        {"ocache\\([0-9]+\\)\n      addref to unreferenced: Assert Failed",
         [](OCache& cache) {
             // After the return the occupant is still cached with a count of 0, so the pointer is
             // valid but gives no right to it. Only an acquire may raise the count from 0, since
             // it also takes the occupant off the LRU list.
             Occupant* o = cache.Acquire(Id(1), OCACHE_MIGRANT);
             cache.Return(o);
             cache.AddRef(o);
         }},
        {"ocache\\([0-9]+\\)\n      return of unreferenced: Assert Failed",
         [](OCache& cache) {
             Occupant* o = cache.Acquire(Id(1), OCACHE_MIGRANT);
             cache.Return(o);
             cache.Return(o);
         }},
        {"ocache\\([0-9]+\\)\n      cache acquire mode: Bad input",
         [](OCache& cache) { cache.Acquire(Id(1), 3); }},
        {"occupant\\([0-9]+\\)\n      Destroying Referenced Occ: Assert Failed",
         [](OCache& cache) { delete cache.Acquire(Id(1), OCACHE_MIGRANT); }},
        {"occupant\\([0-9]+\\)\n      open occupant unreferenced: Assert Failed",
         [](OCache& cache) {
             // Open checks for a reference before use, because an unreferenced occupant can be
             // evicted at any later return.
             Occupant* o = cache.Acquire(Id(1), OCACHE_MIGRANT);
             cache.Return(o);
             FILETIME token{};
             o->Open(IntentRead, &token, 0);
         }},
        {"occupant\\([0-9]+\\)\n      occ open: Bad input",
         [](OCache& cache) {
             // The occupant is referenced here, so what is refused is the intent 8 itself.
             FILETIME token{};
             cache.Acquire(Id(1), OCACHE_MIGRANT)->Open(8, &token, 0);
         }},
        {"occupant\\([0-9]+\\)\n      delete mismatch: Assert Failed",
         [](OCache& cache) { cache.Acquire(Id(1), OCACHE_MIGRANT)->DeleteDocumentRows(); }},
    };
    // The cache is built inside the child, so its broken state ends there. The limit of 4 keeps a
    // returned occupant cached, so the rows that go on using one hit the check and not freed
    // memory.
    for (const Case& c : cases)
        EXPECT_DEATH(
            {
                TraceReportsToStderr();
                OCache cache(4, 4);
                c.run(cache);
            },
            c.report);
}
