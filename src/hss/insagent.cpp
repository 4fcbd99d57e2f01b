// The INS agent: waiting and active passports, the crowd's work source, and
// pause, resume and cancel for the volume.
#include "hss/insagent.h"

#include <vector>

#include "hss/account.h"
#include "hss/crowd.h"
#include "hss/migrant.h"
#include "hss/ocache.h"
#include "hss/passport.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr const char* MODULE = "insagent";

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// Does not return, so a caller may use the checked value on the next line without testing it
// again.
[[noreturn]] void Assert(const char* text, unsigned line) {
    HssFatal(HSM_ERROR_ASSERT_FAILED, text, MODULE, line);
}

VolumeAgent* CreateInsAgent(Volume* volume) {
    return new INSAgent(volume);
}
}  // namespace

llist& InsAgentList() {
    // Never destroyed: agents of volumes that outlive main leave it late.
    static llist* list = new llist;
    return *list;
}

void InstallInsAgents() {
    // SetVolumeAgentHooks takes the whole struct, so the present hooks are read first; starting
    // from an empty one would drop what others installed.
    VolumeAgentHooks hooks = GetVolumeAgentHooks();
    hooks.create = CreateInsAgent;
    SetVolumeAgentHooks(hooks);
}

INSAgent::INSAgent(Volume* volume)
    : CrowdAgent(INS_AGENT_TYPE, 0, LockKind::InsAgent), crowd_(nullptr), volume_(volume) {
    if (!volume) Assert("new INS without volume", __LINE__);
    crowd_ = new AsyncCrowd(this, volume);
    // Appended last, so a walker of the list does not meet an agent whose crowd_ is still null.
    // The list holds the CrowdAgent base, and the destructor casts the same way so that Remove
    // looks for the same address.
    InsAgentList().Append(static_cast<CrowdAgent*>(this));
}

INSAgent::~INSAgent() {
    // A passport still queued or running would be left pointing at a dead agent, so both lists
    // must be drained before the delete.
    if (waiting_.GetCount() != 0) Assert("ins with waiting", __LINE__);
    if (active_.GetCount() != 0) Assert("ins with active", __LINE__);
    if (!crowd_) Assert("ins without crowd", __LINE__);
    Trace(INS_TRACE, 0, "INSAgent Destroyed", __LINE__);
    delete crowd_;
    InsAgentList().Remove(static_cast<root*>(static_cast<CrowdAgent*>(this)));
}

// The text is printed through "%s", so a percent sign in it is not read as a format. The line is
// the caller's, not this function's.
void INSAgent::Trace(DWORD bits, LONG status, const char* text, unsigned line) {
    if (TraceOn(bits))
        ErrorPrintf(ErrorThreadRecord(), status, ERR_TRACE, 0, MODULE, line, "%s", text);
}

// The waiting list is kept in priority order, so its head alone gives the best priority and an
// empty list gives CROWD_NO_PRIORITY. A method that changes the list must call this before it
// leaves the agent's lock, because GetPriority reads the copy without one.
void INSAgent::RecomputeBest() {
    llistNode* first = waiting_.First();
    bestPriority_ =
        first ? static_cast<DWORD>(first->GetElement(&waiting_)->keyget()) : CROWD_NO_PRIORITY;
}

DWORD INSAgent::WaitingCount() {
    CriticalSectionGuard hold(LockSection());
    return waiting_.GetCount();
}

DWORD INSAgent::ActiveCount() {
    CriticalSectionGuard hold(LockSection());
    return active_.GetCount();
}

// The walk ends at max or at the end of the list: with five waiting and max 2, two are written and
// 2 is returned. A pointer in out tells only that the passport waited while the lock was held.
DWORD INSAgent::WaitingPassports(Passport** out, DWORD max) {
    CriticalSectionGuard hold(LockSection());
    DWORD n = 0;
    for (llistNode* node = waiting_.First(); node && n < max; node = node->Next())
        out[n++] = static_cast<Passport*>(node->GetElement(&waiting_));
    return n;
}

// Answers from the atomic copy and ignores the stored value, so it takes no lock and may be called
// whatever locks the caller holds.
DWORD INSAgent::GetPriority(DWORD) {
    return bestPriority_.load();
}

// Without a Director the current value is handed back, which leaves the crowd's setting as it is.
DWORD INSAgent::GetMinMigrations(DWORD current) {
    Director* director = GetDirector();
    return director ? director->GetMinMigrations() : current;
}

LONG INSAgent::Join(Passport* passport, BOOL writesToQueueVolume) {
    CriticalSectionGuard hold(LockSection());
    // A cancel code does not turn the passport away: it is traced, and the passport is queued and
    // counted like any other.
    if (LONG code = cancelCode_.load())
        Trace(INS_TRACE, code, "Passport added to cancelled INS", __LINE__);
    {
        // The list's lock is left before the crowd's is taken.
        CriticalSectionGuard list(waiting_.LockSection());
        llistNode* last = waiting_.Last();
        // A passport that sorts level with the last one or behind it is appended without a search,
        // so equals at the tail keep their order of arrival.
        if (!last || passport->keycompare(last->GetElement(&waiting_)->keyget()) >= 0) {
            Trace(INS_TRACE, 0, "Passport joining INS (tail)", __LINE__);
            waiting_.Append(passport);
        } else {
            Trace(INS_TRACE, 0, "Passport joining INS (insert)", __LINE__);
            waiting_.InsertAfter(passport, waiting_.FindInsertPoint(passport, last));
        }
        RecomputeBest();
    }
    // The agent's lock is still held, so a Merger let in by this call waits in SelectWork until
    // Join is through and then finds the passport queued.
    crowd_->AddWork(passport->GetPriority(), writesToQueueVolume);
    return 0;
}

void* INSAgent::SelectWork() {
    CriticalSectionGuard hold(LockSection());
    Trace(INS_TRACE, 0, "INS selecting passport", __LINE__);
    // The head moves from waiting_ to active_ under one hold of the lock, so other methods see the
    // passport on one list or the other. It stays active until Done takes it off.
    root* passport = waiting_.RemoveHead();
    // The crowd's count, fed by AddWork and Withdraw, must agree with the list; an empty list here
    // means the two have drifted apart.
    if (!passport) Assert("insufficient passports", __LINE__);
    active_.Append(passport);
    RecomputeBest();
    return passport;
}

// Takes no lock, so passports can join, leave or be selected while this one runs. Null work is
// answered with 0.
DWORD INSAgent::ProcessWork(void* item) {
    if (!item) {
        Trace(INS_TRACE, 0, "INS doing NULL work", __LINE__);
        return 0;
    }
    Trace(INS_TRACE, 0, "INS processing passport", __LINE__);
    return static_cast<DWORD>(static_cast<Passport*>(item)->DoNext());
}

void INSAgent::Done(Passport* passport, BOOL writesToQueueVolume) {
    CriticalSectionGuard hold(LockSection());
    Trace(INS_TRACE_CONTROL, 0, "INS done with passport", __LINE__);
    if (cancelCode_.load() != 0) {
        Trace(INS_TRACE_CONTROL, HSM_ERROR_ABORTED, "done passport cancelled", __LINE__);
        // A cancelled agent hands out nothing; a passport taken before the
        // cancel still leaves the active list and the crowd's count.
        if (active_.Remove(static_cast<root*>(passport))) crowd_->WorkDone(writesToQueueVolume);
        return;
    }
    // With no cancel in force, a passport missing here was finished twice or never selected.
    // WorkDone follows only a real removal, so the crowd's count drops once for each passport.
    if (!active_.Remove(static_cast<root*>(passport)))
        Assert("passport not on active list", __LINE__);
    crowd_->WorkDone(writesToQueueVolume);
}

bool INSAgent::Withdraw(Passport* passport) {
    CriticalSectionGuard hold(LockSection());
    // False means the passport is not waiting, for instance because a Merger has already selected
    // it; the crowd's count is then left alone.
    if (!waiting_.Remove(static_cast<root*>(passport))) return false;
    Trace(INS_TRACE, 0, "Passport withdrawn from INS", __LINE__);
    RecomputeBest();
    crowd_->Withdraw(passport->WritesToQueueVolume());
    return true;
}

DWORD INSAgent::CancelWork(void* item) {
    const LONG code = cancelCode_.load();
    // Zero stands for "not cancelled", so the code must be set before a passport is cancelled;
    // CancelAll stores it before its first call.
    if (code == 0) Assert("cancelled and still unknown", __LINE__);
    if (!item) {
        Trace(INS_TRACE, 0, "INS cancelling NULL work", __LINE__);
        return 0;
    }
    Trace(INS_TRACE, 0, "INS cancelling passport", __LINE__);
    return static_cast<DWORD>(
        static_cast<Passport*>(item)->ChangeFunctionState(static_cast<DWORD>(code)));
}

void INSAgent::CancelAll(LONG status) {
    // Wait for the abandonment before the agent's lock is taken: the crowd
    // completes only through the Migrator and the Mergers, which take it.
    crowd_->CancelWaiting(FALSE);
    struct Waiting {
        Passport* passport;
        Migrant* migrant;
    };
    std::vector<Waiting> snapshot;
    OCache* cache = GetObjectCache();
    {
        CriticalSectionGuard hold(LockSection());
        Trace(INS_TRACE_CONTROL, 0, "INS cancelling all passports", __LINE__);
        // The crowd has stopped by now, so no Merger should still hold a passport.
        if (active_.GetCount() != 0) Assert("still active", __LINE__);
        if (LONG old = cancelCode_.load()) Trace(INS_TRACE, old, "Second INS Cancel", __LINE__);
        cancelCode_ = status;
        // The waiting list changes only under the agent's lock, held here.
        for (llistNode* n = waiting_.First(); n; n = n->Next()) {
            auto* p = static_cast<Passport*>(n->GetElement(&waiting_));
            Migrant* m = p->GetMigrant();
            // The document stays in the cache while the agent's lock is left.
            if (cache) cache->AddRef(m);
            snapshot.push_back({p, m});
        }
    }
    // Each passport's document lock first, then a look under the agent's
    // lock that it still waits here: the order of Join and Submit. A
    // passport withdrawn meanwhile has left (and may be gone).
    for (const Waiting& w : snapshot) {
        {
            CriticalSectionGuard document(w.migrant->LockSection());
            bool waits;
            {
                CriticalSectionGuard hold(LockSection());
                // FindNode is asked first, so GetMigrant is not called on a passport that has
                // left. Comparing the migrant then rejects a new passport at the same address that
                // belongs to another document.
                waits = waiting_.FindNode(w.passport) != nullptr &&
                        w.passport->GetMigrant() == w.migrant;
            }
            if (waits) CancelWork(w.passport);
        }
        // Returned only after the guard above has closed, since giving up the reference may let
        // the cache drop the migrant that owns that lock.
        if (cache) cache->Return(w.migrant);
    }
}

// Takes the passport out and inserts it again by its present key. The crowd is not told, because
// the number waiting stays the same.
void INSAgent::Reorder(Passport* passport) {
    CriticalSectionGuard hold(LockSection());
    CriticalSectionGuard list(waiting_.LockSection());
    if (waiting_.Remove(static_cast<root*>(passport)) != passport)
        Assert("mismatched passports", __LINE__);
    waiting_.Insert(passport);
    RecomputeBest();
}

DWORD INSAgent::Reprioritize(DWORD) {
    CriticalSectionGuard hold(LockSection());
    CriticalSectionGuard list(waiting_.LockSection());
    // All passports are aged before the list is sorted once, so no node moves while the walk is
    // under way.
    for (llistNode* n = waiting_.First(); n; n = n->Next())
        static_cast<Passport*>(n->GetElement(&waiting_))->AgeTick(this);
    waiting_.Reorder(nullptr);
    RecomputeBest();
    return bestPriority_.load();
}

DWORD INSAgent::MountDone(void*, DWORD status) {
    // The volume's state decides, not the status: once it is mounted, the status passes through
    // unchanged.
    if (volume_->GetState() == VOLUME_STATE_MOUNTED) return status;
    REPORT(static_cast<LONG>(status), ERR_ALL, "Mounting volume %s for document migration failed",
           volume_->GetName());
    if (status == static_cast<DWORD>(HSM_ERROR_NOT_RECONCILED)) crowd_->Abandon(FALSE);
    // A status of 0 with the volume still not mounted becomes HSM_ERROR_WRONG_VOLUME, so the
    // failure is not taken for success.
    return status == 0 ? static_cast<DWORD>(HSM_ERROR_WRONG_VOLUME) : status;
}

HANDLE INSAgent::Pause(BOOL wait) {
    Trace(INS_TRACE_CONTROL, 0, "INS pausing", __LINE__);
    HANDLE done = crowd_->Abandon(wait);
    return wait ? nullptr : done;
}

void INSAgent::Resume() {
    // Cleared before the crowd is reused; otherwise Done would take its cancelled branch for
    // passports selected after the resume.
    if (LONG code = cancelCode_.load()) {
        Trace(INS_TRACE_CONTROL, code, "INS Resuming and not unknown", __LINE__);
        cancelCode_ = 0;
    }
    // With grooming off the cancel code is gone but the crowd stays abandoned, so passports can
    // join and are not taken.
    if (Account::IsGroomingEnabled()) crowd_->Reuse(nullptr);
}

void INSAgent::SetMigrator(Migrator* migrator) {
    crowd_->SetMigrator(migrator);
}
