/*
 * Keeps byte accounts for stored copies by moving amounts between a ledger's counters and
 * repeating each change on its parent. A move updates the counters under the ledger's own lock,
 * traces the result, calls the virtual `CheckSpace` and then, with the lock released, calls the
 * same method on the parent. `Reconcile` and `CorrectFreeSpace` instead keep the lock while their
 * difference climbs, which relies on the lock being re-entrant and on the child-to-parent order.
 * Counters are changed by differences, so a parent that sums several children stays consistent.
 */
#include "hss/ledger.h"

#include <cstdarg>
#include <cstdio>

#include "platform/byteorder.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/hssstatus.h"

namespace {
constexpr const char* MODULE = "ledger";

// Gives the counters an index so that loops can treat them alike. The order here is also the order
// of the stored bytes and of `COUNTER_NAMES`; changing it would misread records already stored.
// `i` must be below `SPACE_RECORD_COUNTERS`, which is not checked.
uquad* Counter(SpaceRecord& r, std::size_t i) {
    uquad* all[SPACE_RECORD_COUNTERS] = {&r.ungroomedBoth, &r.groomedClean, &r.groomedDirty,
                                         &r.deleted,       &r.maxCreates,   &r.maxAllowed};
    return all[i];
}

// The cast only lets both overloads share one table; the result is const again, so nothing is
// written through it.
const uquad* Counter(const SpaceRecord& r, std::size_t i) {
    return Counter(const_cast<SpaceRecord&>(r), i);
}

// Same order as the table in `Counter`, since `Reconcile` uses one index for both.
const char* const COUNTER_NAMES[SPACE_RECORD_COUNTERS] = {
    "ungroomedBoth", "groomedClean", "groomedDirty", "deleted", "maxCreates", "maxAllowed"};

void Trace(unsigned line, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The caller passes its own line so that the report points at the move, not at this helper. Text
// beyond 511 characters is cut. The finished text goes out through "%s", so a percent sign in an
// owner's name is not read as a format.
void Trace(unsigned line, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, static_cast<int>(line), "%s", text);
}

// A volume's ledger moves before its set's budget, and both before an
// account's.
LockKind LedgerLockKind(DWORD ownerKind) {
    switch (ownerKind) {
        case LEDGER_OWNER_VOLUME:
            return LockKind::VolumeLedger;
        case LEDGER_OWNER_VOLSET:
            return LockKind::BudgetLedger;
        default:
            return LockKind::AccountLedger;
    }
}
}  // namespace

// Counter `i` fills bytes 8*i to 8*i+7, so `out` needs `SPACE_RECORD_BYTES`. With `deleted` (index
// 3) at 0x100000002, bytes 24 to 31 are 01 00 00 00 02 00 00 00: the high word comes first, so
// this is not a plain little-endian 64-bit value.
void SpaceRecordToBytes(const SpaceRecord& record, BYTE* out) {
    for (std::size_t i = 0; i < SPACE_RECORD_COUNTERS; ++i) {
        PutLe32(out + 8 * i, Counter(record, i)->High());
        PutLe32(out + 8 * i + 4, Counter(record, i)->Low());
    }
}

SpaceRecord SpaceRecordFromBytes(const BYTE* in) {
    SpaceRecord record;
    for (std::size_t i = 0; i < SPACE_RECORD_COUNTERS; ++i)
        *Counter(record, i) = uquad(GetLe32(in + 8 * i), GetLe32(in + 8 * i + 4));
    return record;
}

// Only links to the parent; nothing is added to its counters here. Counts reach the parent through
// later moves, `Add` or `Reconcile`.
Ledger::Ledger(LedgerOwner* owner, DWORD ownerKind, Ledger* parent)
    : parent_(parent), owner_(owner), ownerKind_(ownerKind) {
    InitializeCriticalSection(&lock_);
    RankCriticalSection(&lock_, LedgerLockKind(ownerKind));
}

// The parent's counters are left alone, so whatever this ledger contributed stays in them unless
// it was subtracted beforehand.
Ledger::~Ledger() {
    DeleteCriticalSection(&lock_);
}

void Ledger::TraceCounts() {
    Trace(__LINE__, "Ungroomed %d, Dirty %d, Clean %d, Deleted %d",
          static_cast<int>(counts_.ungroomedBoth.Low()),
          static_cast<int>(counts_.groomedDirty.Low()),
          static_cast<int>(counts_.groomedClean.Low()), static_cast<int>(counts_.deleted.Low()));
}

// Called after the counters have changed, so the counts traced are the result of the move. `b` is
// null for moves that have a single size.
void Ledger::TraceMove(const char* verb, const uquad* a, const uquad* b) {
    if (!TraceOn(TRACE_LEDGER)) return;
    if (b)
        Trace(__LINE__, "%s %s %d/%d", GetOwnerName(), verb, static_cast<int>(a->Low()),
              static_cast<int>(b->Low()));
    else
        Trace(__LINE__, "%s %s %d", GetOwnerName(), verb, static_cast<int>(a->Low()));
    TraceCounts();
}

// Turns free bytes into ungroomed ones. With `deleted` at 1000 and an amount of 300, `deleted`
// becomes 700 and `ungroomedBoth` grows by 300, so their sum stays the same.
void Ledger::Allocate(uquad amount) {
    {
        CriticalSectionGuard hold(&lock_);
        counts_.deleted = counts_.deleted - amount;
        counts_.ungroomedBoth += amount;
        TraceMove("Allocated", &amount, nullptr);
        CheckSpace();
    }
    // Loaded once, so the null test and the call use the same pointer even if `SetParent`
    // exchanges it in between.
    if (Ledger* parent = parent_.load()) parent->Allocate(amount);
}

// `flags` describe the copy before the move: it must not be groomed yet, and its dirty bit picks
// the counter that receives the bytes.
void Ledger::Groom(uquad amount, WORD flags) {
    {
        CriticalSectionGuard hold(&lock_);
        // A second groom would take the same bytes out of `ungroomedBoth` twice.
        if (flags & COPY_FLAG_GROOMED)
            HssFatal(HSM_ERROR_ASSERT_FAILED, "already groomed", MODULE, __LINE__);
        counts_.ungroomedBoth = counts_.ungroomedBoth - amount;
        if (flags & COPY_FLAG_DIRTY)
            counts_.groomedDirty += amount;
        else
            counts_.groomedClean += amount;
        TraceMove("Groomed", &amount, nullptr);
        CheckSpace();
    }
    if (Ledger* parent = parent_.load()) parent->Groom(amount, flags);
}

// `flags` are those from before the cleaning, so the dirty bit must still be set for anything to
// move.
void Ledger::Clean(uquad amount, WORD flags) {
    {
        CriticalSectionGuard hold(&lock_);
        if (!(flags & COPY_FLAG_DIRTY)) {
            // Nothing moves anywhere up the chain, so the parent is not asked.
            if (TraceOn(TRACE_LEDGER)) Trace(__LINE__, "Immigrant already clean ");
            return;
        }
        // A dirty copy that is not groomed changes no counter, because `ungroomedBoth` holds dirty
        // and clean copies together.
        if (flags & COPY_FLAG_GROOMED) {
            counts_.groomedDirty = counts_.groomedDirty - amount;
            counts_.groomedClean += amount;
            TraceMove("Cleaned", &amount, nullptr);
            CheckSpace();
        }
    }
    if (Ledger* parent = parent_.load()) parent->Clean(amount, flags);
}

// A groomed copy in use again leaves its groomed counter at the old size and enters
// `ungroomedBoth` at the new one. A dirty groomed copy of 100 bytes rewritten to 150 takes 100
// from `groomedDirty` and adds 150 to `ungroomedBoth`.
void Ledger::Reference(uquad oldSize, uquad newSize, WORD flags) {
    {
        CriticalSectionGuard hold(&lock_);
        if (flags & COPY_FLAG_GROOMED) {
            uquad& from = (flags & COPY_FLAG_DIRTY) ? counts_.groomedDirty : counts_.groomedClean;
            from = from - oldSize;
            counts_.ungroomedBoth += newSize;
            TraceMove("Referenced", &oldSize, &newSize);
            CheckSpace();
        } else if (!(oldSize == newSize)) {
            // A rewrite of an ungroomed copy that changes its size: the used
            // count follows the copy, or it parts from the copies' sizes.
            counts_.ungroomedBoth += newSize;
            // Subtracted after the addition so that the counter does not dip below zero on the
            // way: at 80, with old size 100 and new size 50, it goes to 130 and then 30.
            counts_.ungroomedBoth = counts_.ungroomedBoth - oldSize;
            TraceMove("Referenced", &oldSize, &newSize);
            CheckSpace();
        }
    }
    if (Ledger* parent = parent_.load()) parent->Reference(oldSize, newSize, flags);
}

// The flags must match the state in which the copy was last counted, or the bytes leave the wrong
// counter.
void Ledger::Delete(uquad amount, WORD flags) {
    {
        CriticalSectionGuard hold(&lock_);
        uquad* from = &counts_.ungroomedBoth;
        if (flags & COPY_FLAG_GROOMED)
            from = (flags & COPY_FLAG_DIRTY) ? &counts_.groomedDirty : &counts_.groomedClean;
        *from = *from - amount;
        counts_.deleted += amount;
        TraceMove("Deleted", &amount, nullptr);
        CheckSpace();
    }
    if (Ledger* parent = parent_.load()) parent->Delete(amount, flags);
}

// Adds all the counters, the two limits included, so a parent's limits grow with its children's.
// `check` is passed along and decides at each level whether `CheckSpace` runs.
void Ledger::Add(const SpaceRecord& record, BOOL check) {
    {
        CriticalSectionGuard hold(&lock_);
        for (std::size_t i = 0; i < SPACE_RECORD_COUNTERS; ++i)
            *Counter(counts_, i) += *Counter(record, i);
        if (check) CheckSpace();
    }
    if (Ledger* parent = parent_.load()) parent->Add(record, check);
}

void Ledger::Subtract(const SpaceRecord& record, BOOL check) {
    {
        CriticalSectionGuard hold(&lock_);
        for (std::size_t i = 0; i < SPACE_RECORD_COUNTERS; ++i)
            *Counter(counts_, i) = *Counter(counts_, i) - *Counter(record, i);
        if (check) CheckSpace();
    }
    if (Ledger* parent = parent_.load()) parent->Subtract(record, check);
}

// Brings the counters to `target` by sending differences up the chain; a plain assignment would
// leave the parents behind. Going from `ungroomedBoth` 500 and `deleted` 100 to 300 and 300 first
// adds 200 to `deleted`, then takes 200 from `ungroomedBoth`.
void Ledger::Reconcile(const SpaceRecord& target, BOOL check) {
    // Held across the parent's changes: the order stays child before parent.
    CriticalSectionGuard hold(&lock_);
    bool tracing = TraceOn(TRACE_LEDGER);
    SpaceRecord increase;
    for (std::size_t i = 0; i < SPACE_RECORD_COUNTERS; ++i) {
        if (*Counter(counts_, i) < *Counter(target, i)) {
            if (tracing) Trace(__LINE__, "Reconcile increasing %s", COUNTER_NAMES[i]);
            *Counter(increase, i) = *Counter(target, i) - *Counter(counts_, i);
            MarkOwnerChanged();
        }
    }
    // Unchecked, because until the decreases are applied the counters hold a mixture of old and
    // new values.
    Add(increase, FALSE);
    SpaceRecord decrease;
    // Counters raised above now equal the target, so this pass picks up only those that were too
    // high.
    for (std::size_t i = 0; i < SPACE_RECORD_COUNTERS; ++i) {
        if (*Counter(target, i) < *Counter(counts_, i)) {
            if (tracing) Trace(__LINE__, "Reconcile decreasing %s", COUNTER_NAMES[i]);
            *Counter(decrease, i) = *Counter(counts_, i) - *Counter(target, i);
            MarkOwnerChanged();
        }
    }
    Subtract(decrease, check);
    if (tracing) {
        Trace(__LINE__, "%s Reconciled", GetOwnerName());
        TraceCounts();
    }
}

// One snapshot serves both calls, so exactly what leaves the old chain joins the new one. Either
// parent may be null, and this ledger's own counters do not change.
void Ledger::SetParent(Ledger* parent) {
    SpaceRecord counts;
    GetCounts(&counts);
    Ledger* old = parent_.exchange(parent);
    if (old) old->Subtract(counts, FALSE);
    if (parent) parent->Add(counts, FALSE);
}

// Sets `deleted` to the smaller of the computed remainder and the drive's free bytes. With 1000
// allowed and 300, 100 and 200 in use the remainder is 400; if the drive has 350 free and
// `deleted` is 380, 30 is subtracted and 0 returned.
int Ledger::CorrectFreeSpace() {
    // Held until the correction is done, so no move can change the counters between the
    // calculation and its use.
    CriticalSectionGuard hold(&lock_);
    if (ownerKind_ != LEDGER_OWNER_VOLUME)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "not a volume ledger", MODULE, __LINE__);
    LedgerOwner* owner = owner_;
    if (!owner || !owner->HasDrive())
        HssFatal(HSM_ERROR_ASSERT_FAILED, "not mounted", MODULE, __LINE__);
    if (LONG status = owner->VerifyInDrive())
        HssFatal(status, "volume mismounted", MODULE, __LINE__);
    uquad driveFree;
    if (LONG status = owner->DriveFreeSpace(&driveFree))
        HssFatal(status, "getting vol info", MODULE, __LINE__);
    // Saturating without the underflow trace: over-full volumes are routine here.
    auto less = [](uquad a, uquad b) { return a < b ? uquad() : a - b; };
    uquad expected =
        less(less(less(counts_.maxAllowed, counts_.ungroomedBoth), counts_.groomedDirty),
             counts_.groomedClean);
    if (expected > driveFree) expected = driveFree;
    if (counts_.deleted == expected) return 1;
    if (TraceOn(TRACE_LEDGER))
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE_LOG, 0, MODULE, __LINE__,
                    "Correcting free space on volume %s from (%u,%u) to (%u,%u)", GetOwnerName(),
                    counts_.deleted.High(), counts_.deleted.Low(), expected.High(), expected.Low());
    // Applied as a difference so that each parent shifts by the same amount.
    if (counts_.deleted > expected)
        SubtractFree(counts_.deleted - expected);
    else
        AddFree(expected - counts_.deleted);
    owner->MarkChanged();
    return 0;
}

// Touches only the free counter, with no trace and no `CheckSpace`, on this ledger and up the
// chain.
void Ledger::AddFree(uquad amount) {
    {
        CriticalSectionGuard hold(&lock_);
        counts_.deleted += amount;
    }
    if (Ledger* parent = parent_.load()) parent->AddFree(amount);
}

void Ledger::SubtractFree(uquad amount) {
    {
        CriticalSectionGuard hold(&lock_);
        counts_.deleted = counts_.deleted - amount;
    }
    if (Ledger* parent = parent_.load()) parent->SubtractFree(amount);
}

// These reads take the lock although callers treat them as lock-free: a torn
// 64-bit counter read beside a move would give a wrong choice of volume.
void Ledger::GetCounts(SpaceRecord* out) const {
    CriticalSectionGuard hold(&lock_);
    *out = counts_;
}

// The comparison is strict: a ledger exactly at its limit, or with a limit of zero, answers false.
bool Ledger::CanCreate() const {
    SpaceRecord c;
    GetCounts(&c);
    return c.ungroomedBoth + c.groomedClean < c.maxCreates;
}

bool Ledger::HasRoom() const {
    SpaceRecord c;
    GetCounts(&c);
    return c.ungroomedBoth + c.groomedClean < c.maxAllowed;
}

const char* Ledger::GetOwnerName() {
    if (ownerKind_ < LEDGER_OWNER_VOLUME || ownerKind_ > LEDGER_OWNER_ACCOUNT)
        HssFatal(HSM_ERROR_BAD_INPUT, "ledger type", MODULE, __LINE__);
    LedgerOwner* owner = owner_;
    return owner ? owner->GetName() : "";
}

// Accepts all three kinds but passes the change on only for a volume that still has its owner.
void Ledger::MarkOwnerChanged() {
    if (ownerKind_ < LEDGER_OWNER_VOLUME || ownerKind_ > LEDGER_OWNER_ACCOUNT)
        HssFatal(HSM_ERROR_BAD_INPUT, "ledger type", MODULE, __LINE__);
    LedgerOwner* owner = owner_;
    if (ownerKind_ == LEDGER_OWNER_VOLUME && owner) owner->MarkChanged();
}

// The other methods copy `owner_` to a local before using it, so this stops later calls but not
// one that already holds the pointer.
void Ledger::DetachOwner() {
    owner_ = nullptr;
}
