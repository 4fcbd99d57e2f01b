#include "hss/media.h"

#include <new>
#include <vector>

#include "hss/volset.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/lockrank.h"

namespace {
constexpr const char* MODULE = "media";

// The ledgers of destroyed volumes stay here, reachable, for the life of the
// process: they are kept by design, not lost.
CRITICAL_SECTION* RetiredLock() {
    static CRITICAL_SECTION* lock = [] {
        auto* cs = new CRITICAL_SECTION;
        InitializeCriticalSection(cs);
        RankCriticalSection(cs, LockKind::RetiredLedgers);
        return cs;
    }();
    return lock;
}
std::vector<Ledger*>& RetiredLedgers() {
    static auto* ledgers = new std::vector<Ledger*>;
    return *ledgers;
}
}  // namespace

Media::Media(const char* name, VolumeSet* volumeSet, const SpaceRecord& space,
             DWORD lastImageNumber, const FILETIME& tlm, BOOL addToList)
    : Volume(name, volumeSet, tlm, addToList), lastImageNumber_(lastImageNumber) {
    // Never freed, also when the volume goes: the budget keeps the counts
    // it was given and may still name the ledger in its traces.
    ledger_ = new (std::nothrow)
        Ledger(this, LEDGER_OWNER_VOLUME, volumeSet ? volumeSet->GetBudget() : nullptr);
    if (!ledger_) HssFatal(HSM_ERROR_NO_MEMORY, "ledger", MODULE, __LINE__);
    ledger_->Add(space, FALSE);
}

Media::~Media() {
    // The ledger outlives the volume: it must not reach the freed object.
    ledger_->DetachOwner();
    CriticalSectionGuard hold(RetiredLock());
    RetiredLedgers().push_back(ledger_);
}

uquad* Media::GetFreeSpace(uquad* out) {
    SpaceRecord counts;
    ledger_->GetCounts(&counts);
    *out = counts.deleted;
    return out;
}

void Media::MarkChanged() {
    Volume::MarkChanged();
}
