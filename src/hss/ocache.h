// `OCache`: the server's one cache of document objects. Every user of a
// stored document acquires its occupant by unique id, holds a reference
// while it works and returns it; the cache keeps at most one object per
// document, keeps those nobody references in a least-recently-used list
// bounded by a memory budget, and flushes and destroys the oldest past the
// bound, and a deleted document at its last return. Lookups go through a
// hash index on the whole id, whatever the bucket count; the LRU and bucket
// lists are intrusive, so every operation but a flush costs O(1).
// Thread-safe: every operation but Find and Destroy takes the cache lock for
// its whole run; those two run under it. A thread holding a document lock
// may call the cache; the cache takes a document lock only with a try.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "hss/occupant.h"
#include "platform/nttypes.h"
#include "tqmisc/root.h"
#include "tqmisc/uuid.h"

// The trace bit of the cache.
constexpr DWORD OCACHE_TRACE = 0x8;
// The bytes one cached document is counted as in the memory budget.
constexpr DWORD OCACHE_BYTES_PER_DOCUMENT = 3426;

// What OCache::Acquire does when the id is not cached.
enum OCacheMode : int {
    OCACHE_FIND = 0,      // nothing: null
    OCACHE_OCCUPANT = 1,  // a plain occupant
    OCACHE_MIGRANT = 2,   // a migrant, through the installed factory
};

// Makes the migrant of an id for mode 2 (null when memory runs out). The
// migrant module installs it; until then mode 2 gives null with a report.
using MigrantFactory = Occupant* (*)(const Uuid& uniqueID);
void SetMigrantFactory(MigrantFactory factory);

class OCache : public LockableRoot {
  public:
    // At least one bucket; registers itself as the server's cache
    // (GetObjectCache). No memory for the buckets: fatal 12548 "cache".
    OCache(DWORD bucketCount, DWORD lruLimit);
    // Leaves the occupants alone (those still held are not destroyed) and
    // the registration, when it is this cache's.
    ~OCache() override;
    OCache(const OCache&) = delete;
    OCache& operator=(const OCache&) = delete;

    // The occupant of the id, or null; *bucket gets the id's bucket.
    // Requires: cache lock held.
    Occupant* Find(const Uuid& uniqueID, DWORD* bucket);
    // The occupant with one more reference: found, made by the mode, or
    // null (mode 0 and an id not cached; mode 2 without a factory). An
    // occupant waiting to be destroyed comes back to life: the same object,
    // valid again, initialized afresh when its rows had been deleted.
    Occupant* Acquire(const Uuid& uniqueID, int mode);
    // Gives a reference back: at the last, an invalidated occupant is
    // destroyed, any other goes to the LRU tail and the oldest past the
    // limit are flushed and destroyed.
    void Return(Occupant* occupant);
    // Gives a reference back and destroys the occupant when it was the
    // last, without keeping it on the LRU. 0.
    LONG Remove(Occupant* occupant);
    // One more reference for a caller that holds one and hands a second to
    // a longer-lived owner.
    void AddRef(Occupant* occupant);
    // Marks the occupant's rows deleted: it is destroyed at its last return.
    void Invalidate(Occupant* occupant);
    // Flushes and destroys an unreferenced occupant. When another thread
    // holds its document lock, or its flush fails, it waits instead on the
    // deferred list, still the one object of its document, for the next
    // Flush. Requires: cache lock held, the count 0.
    void Destroy(Occupant* occupant);
    // Destroys the deferred occupants that can go now, brings the LRU back
    // within its limit and flushes every occupant on it, each under its
    // document lock alone: the periodic writes never stall other users of
    // the cache. With shutdown, an occupant left unflushed (referenced, busy
    // or failing) is traced (12563). 0, or the first failing flush's status
    // (the failure is reported and the occupant kept for the next flush).
    LONG Flush(BOOL shutdown);

    DWORD GetBucketCount() const { return bucketCount_; }
    DWORD GetLruLimit() const { return lruLimit_; }
    // The bucket of an id: the exclusive-or of its four little-endian
    // 32-bit words, modulo the bucket count.
    DWORD BucketOf(const Uuid& uniqueID) const;

    // For consistency checks and tests; each takes the cache lock.
    DWORD CachedCount();
    DWORD LruCount();
    DWORD DeferredCount();
    DWORD BucketElementCount(DWORD bucket);
    // The LRU list, oldest first.
    std::vector<Occupant*> LruOrder();
    bool OnLru(Occupant* occupant);
    bool IsDeferred(Occupant* occupant);
    // Every invariant of the lists and the index, walked in full: empty
    // when they hold, else what is wrong.
    std::string CheckConsistency();

  private:
    using ListKind = Occupant::CacheLinks::List;
    struct Bucket {
        Occupant* first = nullptr;
        DWORD count = 0;
    };
    struct List {
        Occupant* first = nullptr;
        Occupant* last = nullptr;
        DWORD count = 0;
    };
    enum class Outcome { Destroyed, Deferred, KeptOnLru };

    // Requires: cache lock held (all of them).
    static std::size_t IndexHash(const Uuid& uniqueID);
    void Insert(Occupant* occupant, DWORD bucket);
    void Forget(Occupant* occupant);
    void GrowIndex();
    void LinkTail(List& list, ListKind which, Occupant* occupant);
    void Unlink(Occupant* occupant);
    // An eviction keeps an occupant whose flush fails on the LRU (its head),
    // any other destroy defers it; *flushStatus gets the flush's status.
    Outcome DestroyOrKeep(Occupant* occupant, bool evicting, LONG* flushStatus);
    // Destroys the oldest past the limit; the one whose flush failed (and
    // which stays at the head; *flushStatus gets its status), or null.
    Occupant* EvictPastLimit(LONG* flushStatus);
    void ReportFlushFailure(Occupant* occupant, LONG status);

    const DWORD bucketCount_;
    const DWORD lruLimit_;
    Bucket* buckets_ = nullptr;  // Requires: cache lock held (and below)
    Occupant** index_ = nullptr;
    std::size_t indexSize_ = 0;  // a power of 2
    DWORD cached_ = 0;
    List lru_;
    List deferred_;
    bool overLimitReported_ = false;
};

// The server's object cache once one is constructed, else null.
OCache* GetObjectCache();

// The LRU limit of a memory budget in kilobytes: the budget in bytes over
// the bytes of one document, rounded up, at least the bucket count (0
// counts as 1).
DWORD OCacheLruLimit(DWORD memoryKB, DWORD bucketCount);
// Start-up level 1: makes the one cache from OCacheMemKB and OCacheBuckets
// and traces its size. No memory: fatal 12548 "cache".
OCache* CreateObjectCache();
