/*
 * Keeps one object per document id in memory and decides when it is flushed and freed. An occupant
 * is found through a hash index and counted while in use; its last return puts it at the tail of
 * the LRU, or has it destroyed if it was invalidated. Destruction goes through DestroyOrKeep,
 * which flushes first and keeps what is busy or fails, mostly on the deferred list, where a later
 * Flush retries it or an Acquire revives it. Lists, links and counts change under the cache lock,
 * and a document lock is only tried there, not waited for.
 */
#include "hss/ocache.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "platform/byteorder.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstats.h"

namespace {
constexpr const char* MODULE = "ocache";

// The index starts at this many chains and doubles past one occupant per
// chain; the first size follows the LRU limit up to a bound.
constexpr std::size_t kIndexFirstSize = 64;
constexpr std::size_t kIndexFirstSizeBound = std::size_t{1} << 16;

std::atomic<OCache*> serverCache{nullptr};
std::atomic<MigrantFactory> migrantFactory{nullptr};

void Trace(const char* text, unsigned line) {
    if (TraceOn(OCACHE_TRACE)) HssTrace(0, text, MODULE, line);
}

}  // namespace

void SetMigrantFactory(MigrantFactory factory) {
    migrantFactory.store(factory);
}

OCache* GetObjectCache() {
    return serverCache.load();
}

// Rounds the memory up to whole documents, then raises the result to one per bucket, and to 1 when
// both arguments are 0. The product is 64 bits wide because 4194304 KB times 1024 is already
// 4294967296, one more than a DWORD holds.
DWORD OCacheLruLimit(DWORD memoryKB, DWORD bucketCount) {
    const ULONGLONG bytes = ULONGLONG{memoryKB} * 1024;
    const ULONGLONG limit = (bytes + OCACHE_BYTES_PER_DOCUMENT - 1) / OCACHE_BYTES_PER_DOCUMENT;
    return std::max(static_cast<DWORD>(limit), std::max<DWORD>(bucketCount, 1));
}

OCache* CreateObjectCache() {
    DWORD buckets = Settings::Tuning::OCacheBuckets.GetNumber();
    // Raised here as well as in the constructor, so that the limit and the trace below use the
    // real bucket count.
    if (buckets == 0) buckets = 1;
    const DWORD limit = OCacheLruLimit(Settings::Tuning::OCacheMemKB.GetNumber(), buckets);
    OCache* cache = new (std::nothrow) OCache(buckets, limit);
    if (cache == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "cache", MODULE, __LINE__);
    ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                "Cache configured for %d Occupants in %d buckets", static_cast<int>(limit),
                static_cast<int>(buckets));
    return cache;
}

OCache::OCache(DWORD bucketCount, DWORD lruLimit)
    : LockableRoot(LockKind::ObjectCache),
      bucketCount_(std::max<DWORD>(bucketCount, 1)),
      lruLimit_(lruLimit) {
    buckets_ = new (std::nothrow) Bucket[bucketCount_];
    // Doubling from 64 keeps the size a power of two, which the lookups need because they mask the
    // hash with size - 1. A limit of 1000 gives 1024 chains; a limit of 100000 stops at 65536 and
    // leaves the rest to GrowIndex.
    std::size_t size = kIndexFirstSize;
    while (size < lruLimit_ && size < kIndexFirstSizeBound) size *= 2;
    index_ = new (std::nothrow) Occupant*[size]();
    if (buckets_ == nullptr || index_ == nullptr)
        HssFatal(HSM_ERROR_NO_MEMORY, "cache", MODULE, __LINE__);
    indexSize_ = size;
    serverCache.store(this);
}

OCache::~OCache() {
    {
        CriticalSectionGuard hold(LockSection());
        // What nobody holds goes as a flush would take it; what is still
        // held, busy or failing is left to its holders.
        for (List* list : {&deferred_, &lru_})
            for (Occupant* o = list->first; o;) {
                // Read first, since the call below may delete the occupant or move it to the other
                // list. Deferred is walked before the LRU, so an occupant deferred during the
                // second walk is not tried twice.
                Occupant* next = o->links_.listNext;
                DestroyOrKeep(o, false, nullptr);
                o = next;
            }
    }
    OCache* self = this;
    // Clears the global pointer only if it still names this cache; one constructed later has
    // replaced it and stays published.
    serverCache.compare_exchange_strong(self, nullptr);
    delete[] buckets_;
    delete[] index_;
}

// XORs the id's four 32-bit words and takes the remainder: words 1, 2, 4 and 8 give 15, which is
// bucket 3 of 4. The constructor keeps bucketCount_ at 1 or more, so the division is defined.
DWORD OCache::BucketOf(const Uuid& uniqueID) const {
    const BYTE* b = uniqueID.bytes;
    const DWORD x = GetLe32(b) ^ GetLe32(b + 4) ^ GetLe32(b + 8) ^ GetLe32(b + 12);
    return x % bucketCount_;
}

std::size_t OCache::IndexHash(const Uuid& uniqueID) {
    // Ids are mostly random, but the cache must not rely on it: every bit
    // of both halves reaches the chain number.
    std::uint64_t h = GetLe64(uniqueID.bytes) * 0x9E3779B97F4A7C15ull;
    h ^= GetLe64(uniqueID.bytes + 8) + (h << 6) + (h >> 2);
    // Callers keep just the low bits, while a multiplication carries changes only upwards; the
    // right shifts bring the high bits back down to where the mask sees them.
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<std::size_t>(h);
}

// Searches the index chain, not the bucket list. The bucket number is filled in on a miss too,
// because Acquire passes it on to Insert. Requires the cache lock.
Occupant* OCache::Find(const Uuid& uniqueID, DWORD* bucket) {
    if (bucket) *bucket = BucketOf(uniqueID);
    for (Occupant* o = index_[IndexHash(uniqueID) & (indexSize_ - 1)]; o; o = o->links_.indexNext)
        if (o->keymatch(uniqueID.bytes)) return o;
    return nullptr;
}

// Puts the occupant at the head of both its bucket list and its index chain. The caller must have
// found the id absent under the same hold of the lock, and must set the reference count itself
// before letting go.
void OCache::Insert(Occupant* occupant, DWORD bucket) {
    Occupant::CacheLinks& l = occupant->links_;
    l.bucket = bucket;
    l.bucketPrev = nullptr;
    l.bucketNext = buckets_[bucket].first;
    if (l.bucketNext) l.bucketNext->links_.bucketPrev = occupant;
    buckets_[bucket].first = occupant;
    ++buckets_[bucket].count;
    Occupant*& chain = index_[IndexHash(*occupant->GetUniqueID()) & (indexSize_ - 1)];
    l.indexNext = chain;
    chain = occupant;
    l.inCache = true;
    // With 64 chains the 65th occupant doubles the index to 128.
    if (++cached_ > indexSize_) GrowIndex();
}

// Undoes Insert but leaves the LRU and deferred links alone, so Unlink has to run first. The id
// must be unchanged since Insert, as it is hashed again to find the chain.
void OCache::Forget(Occupant* occupant) {
    Occupant::CacheLinks& l = occupant->links_;
    if (l.bucketPrev)
        l.bucketPrev->links_.bucketNext = l.bucketNext;
    else
        buckets_[l.bucket].first = l.bucketNext;
    if (l.bucketNext) l.bucketNext->links_.bucketPrev = l.bucketPrev;
    --buckets_[l.bucket].count;
    // Chains are linked one way, so the walk holds the address of the pointer that leads to the
    // occupant; the head and a middle entry are then cut out alike.
    for (Occupant** at = &index_[IndexHash(*occupant->GetUniqueID()) & (indexSize_ - 1)]; *at;
         at = &(*at)->links_.indexNext)
        if (*at == occupant) {
            *at = l.indexNext;
            break;
        }
    l.bucketPrev = l.bucketNext = l.indexNext = nullptr;
    l.inCache = false;
    --cached_;
}

// Moves the occupants to twice as many chains. Each is hashed again because the mask gains a bit:
// a hash ending in 65 was on chain 1 of 64 and goes to chain 65 of 128. Bucket lists are not
// touched.
void OCache::GrowIndex() {
    const std::size_t size = indexSize_ * 2;
    Occupant** grown = new (std::nothrow) Occupant*[size]();
    // Without memory the chains only grow longer.
    if (grown == nullptr) return;
    for (std::size_t i = 0; i < indexSize_; ++i)
        for (Occupant* o = index_[i]; o;) {
            Occupant* next = o->links_.indexNext;
            Occupant*& chain = grown[IndexHash(*o->GetUniqueID()) & (size - 1)];
            o->links_.indexNext = chain;
            chain = o;
            o = next;
        }
    delete[] index_;
    index_ = grown;
    indexSize_ = size;
}

// Overwrites the occupant's list links, so it must be on neither list. Adding at the tail keeps
// the longest unused occupant at the head of the LRU, where eviction takes it.
void OCache::LinkTail(List& list, ListKind which, Occupant* occupant) {
    Occupant::CacheLinks& l = occupant->links_;
    l.list = which;
    l.listNext = nullptr;
    l.listPrev = list.last;
    if (list.last)
        list.last->links_.listNext = occupant;
    else
        list.first = occupant;
    list.last = occupant;
    ++list.count;
}

// Takes the occupant off whichever list it names. One on no list is left as it is, which lets
// DestroyOrKeep serve an occupant straight from its last return.
void OCache::Unlink(Occupant* occupant) {
    Occupant::CacheLinks& l = occupant->links_;
    if (l.list == ListKind::None) return;
    List& list = l.list == ListKind::Lru ? lru_ : deferred_;
    if (l.listPrev)
        l.listPrev->links_.listNext = l.listNext;
    else
        list.first = l.listNext;
    if (l.listNext)
        l.listNext->links_.listPrev = l.listPrev;
    else
        list.last = l.listPrev;
    --list.count;
    l.listPrev = l.listNext = nullptr;
    l.list = ListKind::None;
}

// Reports once per occupant, so a document that fails at each eviction does not fill the log. A
// later success in Flush clears the mark and a new failure is reported again.
void OCache::ReportFlushFailure(Occupant* occupant, LONG status) {
    if (occupant->links_.flushFailureReported) return;
    occupant->links_.flushFailureReported = true;
    char id[UUID_TEXT_LENGTH + 1];
    FormatUuid(*occupant->GetUniqueID(), id);
    ErrorPrintf(ErrorThreadRecord(), status, ERR_ALL, 0, MODULE, __LINE__,
                "occupant flush: document %s stays cached with its changes until a flush "
                "succeeds",
                id);
}

// Flushes and deletes an unreferenced occupant, or keeps it. Requires the cache lock and a count
// of 0. flushStatus is written only when a flush was tried, so callers start it at 0 and a busy
// occupant reads as no failure.
OCache::Outcome OCache::DestroyOrKeep(Occupant* occupant, bool evicting, LONG* flushStatus) {
    DWORD bucket = 0;
    if (Find(*occupant->GetUniqueID(), &bucket) != occupant)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "Dying Occ Mismatch", MODULE, __LINE__);
    auto defer = [&] {
        if (occupant->links_.list != ListKind::Deferred) {
            Unlink(occupant);
            LinkTail(deferred_, ListKind::Deferred, occupant);
        }
        return Outcome::Deferred;
    };
    // The order is document lock, then cache lock: waiting here for a
    // document lock would hold every cache user behind a thread that may
    // itself want the cache. A holder (this thread too, one level up) is
    // finishing work it began with a reference it has given back; the
    // occupant goes once it lets go.
    if (!TryEnterCriticalSection(occupant->LockSection())) return defer();
    // The lock admits its own thread again, so a successful try proves nothing by itself; a count
    // of 2 means this thread is already at work on the document further up the stack.
    if (occupant->LockCount() > 1) {
        occupant->Unlock();
        return defer();
    }
    const LONG status = occupant->Flush();
    occupant->Unlock();
    if (flushStatus) *flushStatus = status;
    if (status != 0) {
        // Its changes are kept, and written at the next eviction or flush.
        ReportFlushFailure(occupant, status);
        // An evicted occupant keeps its place at the head of the LRU. An invalidated one must not
        // stay there, because Acquire treats that as fatal, so it is deferred instead.
        if (evicting && !occupant->IsInvalidated()) return Outcome::KeptOnLru;
        return defer();
    }
    // The cache lock is still held, so no Acquire can hand the occupant out between the unlock
    // above and the delete.
    Unlink(occupant);
    Forget(occupant);
    delete occupant;
    return Outcome::Destroyed;
}

// Evicts from the oldest end until the LRU is within its limit. Destroying or deferring lowers the
// count, so the loop advances; a failed flush does not, so it ends the loop and that occupant is
// returned. With a limit of 2 and 3 listed, a failing head leaves 3, and those behind it wait as
// well.
Occupant* OCache::EvictPastLimit(LONG* flushStatus) {
    while (lru_.count > lruLimit_) {
        Trace("Cache LRU Deleted", __LINE__);
        Occupant* oldest = lru_.first;
        if (oldest == nullptr) HssFatal(HSM_ERROR_ASSERT_FAILED, "No Dying Occ", MODULE, __LINE__);
        LONG status = 0;
        if (DestroyOrKeep(oldest, true, &status) == Outcome::KeptOnLru) {
            if (!overLimitReported_)
                ErrorPrintf(ErrorThreadRecord(), status, ERR_ALL, 0, MODULE, __LINE__,
                            "Cache LRU holds %lu occupants past its limit of %lu until their "
                            "flushes succeed",
                            static_cast<unsigned long>(lru_.count - lruLimit_),
                            static_cast<unsigned long>(lruLimit_));
            overLimitReported_ = true;
            if (flushStatus) *flushStatus = status;
            return oldest;
        }
    }
    // Back within the limit, so the next time it is exceeded is reported again.
    overLimitReported_ = false;
    return nullptr;
}

// Returns the occupant with one reference added for the caller, who gives it back through Return
// or Remove. Null comes back for a miss in OCACHE_FIND mode or when no migrant factory is set. The
// lock is held from search to insertion, so two threads cannot create the same id twice.
Occupant* OCache::Acquire(const Uuid& uniqueID, int mode) {
    CriticalSectionGuard hold(LockSection());
    ++CacheStatistics.CacheAcquires;
    DWORD bucket = 0;
    Occupant* occupant = Find(uniqueID, &bucket);
    if (occupant) {
        if (occupant->links_.list == ListKind::Deferred) {
            // Still the one object of its document (its document lock may be
            // held yet): it lives again rather than a second one being made.
            Unlink(occupant);
            // With the mark left on, the next last Return would send the occupant to destruction
            // again instead of to the LRU.
            if (occupant->IsInvalidated()) {
                occupant->invalidated_.store(0);
                occupant->startAfresh_.store(true);
            }
            Trace("Cache Acquire(revived)", __LINE__);
            ++CacheStatistics.CacheHits;
            occupant->count_.store(1);
            return occupant;
        }
        if (occupant->IsInvalidated()) {
            Trace("Cache Acquire Invalidated", __LINE__);
            // An invalidated occupant that is still referenced is handed out like any other.
            // Unreferenced, it should have been destroyed or deferred, and the deferred case was
            // dealt with above.
            if (occupant->count_.load() == 0)
                HssFatal(HSM_ERROR_ASSERT_FAILED, "invalid cache on LRU", MODULE, __LINE__);
        }
        Trace("Cache Acquire(found)", __LINE__);
        ++CacheStatistics.CacheHits;
        // The step from 0 to 1 takes it off the LRU, so that eviction cannot reach it while it is
        // in use.
        if (occupant->count_.fetch_add(1) + 1 == 1) {
            if (occupant->links_.list != ListKind::Lru)
                HssFatal(HSM_ERROR_ASSERT_FAILED, "LRU Occ Mismatch", MODULE, __LINE__);
            Unlink(occupant);
        }
        return occupant;
    }
    switch (mode) {
        case OCACHE_FIND:
            return nullptr;
        case OCACHE_OCCUPANT:
            occupant = new (std::nothrow) Occupant(uniqueID);
            if (occupant == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "occupant", MODULE, __LINE__);
            break;
        case OCACHE_MIGRANT: {
            MigrantFactory factory = migrantFactory.load();
            if (factory == nullptr) {
                ErrorPrintf(ErrorThreadRecord(), HSM_ERROR_GENERAL, ERR_ALL, 0, MODULE, __LINE__,
                            "Cache Acquire: migrants are not built in this server");
                return nullptr;
            }
            occupant = factory(uniqueID);
            if (occupant == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "migrant", MODULE, __LINE__);
            break;
        }
        default:
            HssFatal(HSM_ERROR_BAD_INPUT, "cache acquire mode", MODULE, __LINE__);
    }
    Trace("Cache Acquire(created)", __LINE__);
    Insert(occupant, bucket);
    // Set before the lock is released, so other threads never see the new occupant both
    // unreferenced and on no list.
    occupant->count_.store(1);
    return occupant;
}

// Gives back one reference. The last one may delete the occupant within this call, at once if it
// was invalidated or later through eviction, so the caller must not use the pointer afterwards.
void OCache::Return(Occupant* occupant) {
    CriticalSectionGuard hold(LockSection());
    Trace("Cache Return", __LINE__);
    ++CacheStatistics.CacheReturns;
    if (occupant->count_.load() == 0)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "return of unreferenced", MODULE, __LINE__);
    if (occupant->count_.fetch_sub(1) - 1 > 0) return;
    if (occupant->IsInvalidated()) {
        DestroyOrKeep(occupant, false, nullptr);
        return;
    }
    LinkTail(lru_, ListKind::Lru, occupant);
    EvictPastLimit(nullptr);
}

// Gives back a reference like Return, but the last one destroys the occupant instead of keeping it
// on the LRU. The result is 0 even if it was deferred; a failed flush shows only in the report.
LONG OCache::Remove(Occupant* occupant) {
    CriticalSectionGuard hold(LockSection());
    ++CacheStatistics.CacheReturns;
    if (occupant->count_.load() == 0)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "remove of unreferenced", MODULE, __LINE__);
    if (occupant->count_.fetch_sub(1) - 1 > 0) {
        Trace("Cache Remove / decref", __LINE__);
        return 0;
    }
    Trace("Cache Remove / delete", __LINE__);
    DestroyOrKeep(occupant, false, nullptr);
    return 0;
}

void OCache::AddRef(Occupant* occupant) {
    CriticalSectionGuard hold(LockSection());
    // Going from 0 to 1 is refused because an unreferenced occupant sits on a list, and only
    // Acquire takes it off.
    if (occupant->count_.fetch_add(1) + 1 < 2)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "addref to unreferenced", MODULE, __LINE__);
}

// Only sets the mark; the occupant goes when its last reference is returned. The caller should
// hold a reference, since a marked occupant on the LRU makes the next Acquire of its id fatal.
void OCache::Invalidate(Occupant* occupant) {
    CriticalSectionGuard hold(LockSection());
    occupant->invalidated_.store(1);
}

// The caller must already hold the cache lock, so that the count it saw as 0 cannot rise before
// the occupant is destroyed.
void OCache::Destroy(Occupant* occupant) {
    if (!LockHeld() || occupant->count_.load() != 0)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "destroy outside the cache lock", MODULE, __LINE__);
    DestroyOrKeep(occupant, false, nullptr);
}

// Works in three steps: retry the deferred, evict past the limit, then write the remaining LRU
// occupants, which stay cached. Failures do not stop it; the first status is returned. Referenced
// occupants are left to their holders.
LONG OCache::Flush(BOOL shutdown) {
    LONG first = 0;
    auto note = [&first](LONG status) {
        if (first == 0) first = status;
    };
    // Ids are collected rather than pointers, because an occupant may be deleted once the cache
    // lock is released; each id is looked up again below.
    std::vector<Uuid> unreferenced;
    {
        CriticalSectionGuard hold(LockSection());
        // Deferred occupants whose holders have let go now go, flushed first.
        for (Occupant* o = deferred_.first; o;) {
            Occupant* next = o->links_.listNext;
            LONG status = 0;
            DestroyOrKeep(o, false, &status);
            note(status);
            o = next;
        }
        LONG status = 0;
        // The head that just failed its flush is not tried twice.
        Occupant* failed = EvictPastLimit(&status);
        note(status);
        unreferenced.reserve(lru_.count);
        for (Occupant* o = lru_.first; o; o = o->links_.listNext)
            if (o != failed) unreferenced.push_back(*o->GetUniqueID());
    }
    DWORD flushed = 0;
    for (const Uuid& id : unreferenced) {
        Occupant* o = nullptr;
        {
            CriticalSectionGuard hold(LockSection());
            o = Find(id, nullptr);
            // Acquired since (its holder has it now), or gone.
            if (o == nullptr || o->links_.list != ListKind::Lru) continue;
            // A busy document is skipped without a status, so a result of 0 does not prove that
            // everything was written.
            if (!TryEnterCriticalSection(o->LockSection())) continue;
            if (o->LockCount() > 1) {
                // This very thread is in the middle of work on it.
                o->Unlock();
                continue;
            }
        }
        // The rows are written outside the cache lock, so every other cache
        // user runs on meanwhile. The document lock keeps the occupant: a
        // destroy that comes now finds it held and defers it.
        const LONG status = o->Flush();
        // Taken while the document lock is held, which is the permitted order. The flag and the
        // report come before the unlock, since afterwards another thread may destroy the occupant.
        CriticalSectionGuard hold(LockSection());
        if (status == 0) {
            ++flushed;
            o->links_.flushFailureReported = false;
        } else {
            ReportFlushFailure(o, status);
            note(status);
        }
        o->Unlock();
    }
    if (shutdown) {
        CriticalSectionGuard hold(LockSection());
        // They agree only if what is still cached was written in the loop above. With 5 cached and
        // 1 of them still referenced, 4 are flushed and the difference is traced; the returned
        // status does not change.
        if (flushed != cached_)
            HssTrace(HSM_ERROR_INCONSISTENCY, "Shutdown Cache Flush", MODULE, __LINE__);
    }
    return first;
}

DWORD OCache::CachedCount() {
    CriticalSectionGuard hold(LockSection());
    return cached_;
}

DWORD OCache::LruCount() {
    CriticalSectionGuard hold(LockSection());
    return lru_.count;
}

DWORD OCache::DeferredCount() {
    CriticalSectionGuard hold(LockSection());
    return deferred_.count;
}

DWORD OCache::BucketElementCount(DWORD bucket) {
    CriticalSectionGuard hold(LockSection());
    return bucket < bucketCount_ ? buckets_[bucket].count : 0;
}

// Lists the oldest first. The pointers carry no reference, so they hold only until something
// evicts or destroys the occupants.
std::vector<Occupant*> OCache::LruOrder() {
    CriticalSectionGuard hold(LockSection());
    std::vector<Occupant*> order;
    for (Occupant* o = lru_.first; o; o = o->links_.listNext) order.push_back(o);
    return order;
}

bool OCache::OnLru(Occupant* occupant) {
    CriticalSectionGuard hold(LockSection());
    return occupant->links_.list == ListKind::Lru;
}

bool OCache::IsDeferred(Occupant* occupant) {
    CriticalSectionGuard hold(LockSection());
    return occupant->links_.list == ListKind::Deferred;
}

// Returns an empty text when the structures agree, or else the first fault found with the
// occupant's id, or "-" where none applies. It holds the cache lock throughout, so moves between
// lists are not seen half done.
std::string OCache::CheckConsistency() {
    CriticalSectionGuard hold(LockSection());
    char text[160];
    auto fault = [&](const char* what, const Occupant* o) {
        char id[UUID_TEXT_LENGTH + 1] = "-";
        if (o) FormatUuid(*o->GetUniqueID(), id);
        std::snprintf(text, sizeof text, "%s (%s)", what, id);
        return std::string(text);
    };
    DWORD inBuckets = 0;
    for (DWORD b = 0; b < bucketCount_; ++b) {
        DWORD n = 0;
        const Occupant* prev = nullptr;
        for (Occupant* o = buckets_[b].first; o; prev = o, o = o->links_.bucketNext) {
            ++n;
            const Occupant::CacheLinks& l = o->links_;
            if (!l.inCache || l.bucket != b)
                return fault("occupant in a bucket it does not name", o);
            if (l.bucketPrev != prev) return fault("bucket list broken", o);
            if (BucketOf(*o->GetUniqueID()) != b)
                return fault("occupant in another id's bucket", o);
            DWORD found = 0;
            // Also catches two occupants with the same id, as the search returns just the first on
            // the chain.
            if (Find(*o->GetUniqueID(), &found) != o) return fault("index misses an occupant", o);
            const DWORD count = o->count_.load();
            if (count > 0 && l.list != ListKind::None)
                return fault("referenced occupant on a list", o);
            if (count == 0 && l.list == ListKind::None)
                return fault("unreferenced occupant on no list", o);
            if (l.list == ListKind::Lru && o->IsInvalidated())
                return fault("invalidated occupant on the LRU", o);
        }
        if (n != buckets_[b].count) return fault("bucket count differs from its list", nullptr);
        inBuckets += n;
    }
    if (inBuckets != cached_) return fault("buckets differ from the cached count", nullptr);
    DWORD indexed = 0;
    for (std::size_t i = 0; i < indexSize_; ++i)
        for (Occupant* o = index_[i]; o; o = o->links_.indexNext) {
            ++indexed;
            if ((IndexHash(*o->GetUniqueID()) & (indexSize_ - 1)) != i)
                return fault("occupant on another chain", o);
        }
    // Together with the check of each occupant's chain, equal totals rule out strays in the index
    // that are in no bucket.
    if (indexed != cached_) return fault("index differs from the cached count", nullptr);
    for (const List* list : {&lru_, &deferred_}) {
        const ListKind kind = list == &lru_ ? ListKind::Lru : ListKind::Deferred;
        DWORD n = 0;
        const Occupant* prev = nullptr;
        for (Occupant* o = list->first; o; prev = o, o = o->links_.listNext) {
            ++n;
            if (o->links_.list != kind || o->links_.listPrev != prev)
                return fault("list links broken", o);
            if (!o->links_.inCache) return fault("listed occupant not cached", o);
        }
        // After the walk prev is the last occupant reached, or null for an empty list, and the
        // tail pointer must match it.
        if (n != list->count || list->last != prev) return fault("list count or tail", nullptr);
    }
    return "";
}
