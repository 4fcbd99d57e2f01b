// Space accounting: the six byte counters of a volume, a volume set's budget
// or an account (`SpaceRecord`), and the `Ledger` that moves them and repeats
// every move on its parent. Each ledger has its own re-entrant lock; moves
// take a child's lock before (never while holding) a parent's.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/nttypes.h"
#include "tqmisc/root.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/uquad.h"

struct SpaceRecord {
    uquad ungroomedBoth;
    uquad groomedClean;
    uquad groomedDirty;
    uquad deleted;
    uquad maxCreates;
    uquad maxAllowed;

    friend bool operator==(const SpaceRecord&, const SpaceRecord&) = default;
};

constexpr std::size_t SPACE_RECORD_COUNTERS = 6;
constexpr std::size_t SPACE_RECORD_BYTES = 48;

// The stored form (configuration record, volLedger column): each counter as
// its high 32-bit word, then its low word, both little-endian.
void SpaceRecordToBytes(const SpaceRecord& record, BYTE* out);
SpaceRecord SpaceRecordFromBytes(const BYTE* in);

// Copy flags passed with Groom, Clean, Reference and Delete.
constexpr WORD COPY_FLAG_DIRTY = 0x1;    // no identical copy elsewhere
constexpr WORD COPY_FLAG_GROOMED = 0x2;  // its space may be reclaimed

enum LedgerOwnerKind : DWORD {
    LEDGER_OWNER_VOLUME = 1,
    LEDGER_OWNER_VOLSET = 2,
    LEDGER_OWNER_ACCOUNT = 3,
};

// What a ledger needs of the object whose space it counts. A volume owner
// also answers for its drive, which `Ledger::CorrectFreeSpace` asks.
class LedgerOwner {
  public:
    virtual ~LedgerOwner() = default;
    virtual const char* GetName() = 0;
    // One more unsaved change of the owner (only a volume keeps count).
    virtual void MarkChanged() {}
    // Volume owners: whether the volume is in a drive, that the drive still
    // holds it, and the drive's free bytes. Statuses are 0 or a failure.
    virtual bool HasDrive() { return false; }
    virtual LONG VerifyInDrive() { return HSM_ERROR_ASSERT_FAILED; }
    virtual LONG DriveFreeSpace(uquad* freeBytes) {
        *freeBytes = uquad();
        return HSM_ERROR_ASSERT_FAILED;
    }
};

class Ledger : public root {
  public:
    Ledger(LedgerOwner* owner, DWORD ownerKind, Ledger* parent);
    ~Ledger() override;
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    void Allocate(uquad amount);
    void Groom(uquad amount, WORD flags);
    void Clean(uquad amount, WORD flags);
    void Reference(uquad oldSize, uquad newSize, WORD flags);
    void Delete(uquad amount, WORD flags);
    void Add(const SpaceRecord& record, BOOL check);
    void Subtract(const SpaceRecord& record, BOOL check);
    void Reconcile(const SpaceRecord& target, BOOL check);
    // Moves the ledger below another parent: its counts leave the old
    // parent's chain and join the new one's. Only while no other thread
    // moves this ledger (a volume that changes its set at recovery).
    void SetParent(Ledger* parent);
    // 1 when the free counter was right, 0 when it was corrected.
    int CorrectFreeSpace();
    void AddFree(uquad amount);
    void SubtractFree(uquad amount);

    void GetCounts(SpaceRecord* out) const;
    bool CanCreate() const;
    bool HasRoom() const;
    // "" and nothing once the owner is gone.
    const char* GetOwnerName();
    void MarkOwnerChanged();
    // The owner is going while the ledger stays (a destroyed volume's): the
    // ledger names no one from now on and never calls the owner again.
    void DetachOwner();

    // The counters' addresses, for readers that accept a racing value.
    const uquad* UngroomedBoth() const { return &counts_.ungroomedBoth; }
    const uquad* GroomedClean() const { return &counts_.groomedClean; }
    const uquad* GroomedDirty() const { return &counts_.groomedDirty; }
    const uquad* Deleted() const { return &counts_.deleted; }
    const uquad* MaxCreates() const { return &counts_.maxCreates; }
    const uquad* MaxAllowed() const { return &counts_.maxAllowed; }

    void Lock() { EnterCriticalSection(&lock_); }
    void Unlock() { LeaveCriticalSection(&lock_); }

    Ledger* Parent() const { return parent_.load(); }
    DWORD OwnerKind() const { return ownerKind_; }

    // A budget replaces this; it runs under this ledger's lock.
    virtual void CheckSpace() {}

  private:
    // Requires: lock held. The trace lines of an accounting move.
    void TraceMove(const char* verb, const uquad* a, const uquad* b);
    void TraceCounts();

    mutable CRITICAL_SECTION lock_;
    std::atomic<Ledger*> parent_;
    std::atomic<LedgerOwner*> owner_;
    DWORD ownerKind_;
    SpaceRecord counts_;
};

// The trace bit of ledger and commit lines.
constexpr DWORD TRACE_LEDGER = 0x200;
