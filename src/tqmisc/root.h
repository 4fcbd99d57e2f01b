// Base objects of the storage manager and the task agents: `root` gives every storage object the
// key operations the lists find and order it by; `LockableRoot` adds the
// object's one re-entrant lock; `CriticalSection` is a plain lock. Every
// public operation of a lockable object holds its lock throughout (a
// CriticalSectionGuard of LockSection()). Each lock names its kind where it
// is made, which ranks it (lockrank.h).
#pragma once

#include <cstdint>

#include "platform/sync.h"
#include "tqmisc/lockrank.h"

// A key a list looks an object up by: a name, a UUID, the object itself, or a
// small number cast to a pointer, as each class's keymatch reads it.
using rootkey = const void*;
// An ordering key: a priority for queued objects.
using rootorder = std::uintptr_t;

inline rootkey RootKeyFromNumber(std::uintptr_t n) {
    return reinterpret_cast<rootkey>(n);
}

class root {
  public:
    root() = default;
    virtual ~root() = default;

    // The defaults are fatal reports: a class kept in a list overrides the
    // ones its list's finds and ordering use.
    virtual bool keymatch(rootkey key1, rootkey key2);
    virtual bool keymatch(rootkey key);
    virtual rootorder keyget();
    // Below 0, 0 or above 0 as this object orders before, with or after key.
    virtual int keycompare(rootorder key);
};

class LockableRoot : public root {
  public:
    explicit LockableRoot(LockKind kind) {
        InitializeCriticalSection(&lock_);
        RankCriticalSection(&lock_, kind);
    }
    ~LockableRoot() override { DeleteCriticalSection(&lock_); }
    LockableRoot(const LockableRoot&) = delete;
    LockableRoot& operator=(const LockableRoot&) = delete;

    virtual void Lock() { EnterCriticalSection(&lock_); }
    virtual void Unlock() { LeaveCriticalSection(&lock_); }
    // Whether the calling thread holds the lock (for consistency checks).
    bool LockHeld() const { return CriticalSectionOwned(&lock_); }
    // How often the calling thread holds it (0 when it does not), for
    // "held exactly once" checks before a leave that must free it.
    LONG LockCount() const { return CriticalSectionRecursionCount(&lock_); }
    // The lock, for a CriticalSectionGuard.
    LPCRITICAL_SECTION LockSection() { return &lock_; }

  private:
    CRITICAL_SECTION lock_;
};

class CriticalSection {
  public:
    explicit CriticalSection(LockKind kind) {
        InitializeCriticalSection(&section_);
        RankCriticalSection(&section_, kind);
    }
    // A section without a rank, for a lock held around everything its holder
    // does, waits for a document's readers/writer lock included (the lock of
    // a client connection's calls). Nothing checks its order.
    struct Unranked {};
    explicit CriticalSection(Unranked) { InitializeCriticalSection(&section_); }
    ~CriticalSection() { DeleteCriticalSection(&section_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() { EnterCriticalSection(&section_); }
    void Leave() { LeaveCriticalSection(&section_); }

    // The section, for a CriticalSectionGuard.
    LPCRITICAL_SECTION Section() { return &section_; }

  private:
    CRITICAL_SECTION section_;
};
