// The passport object, its requests, submit and start, cancel, the flush
// rule and the state machine.
#include "hss/passport.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "hss/account.h"
#include "hss/device.h"
#include "hss/migrant.h"
#include "hss/ocache.h"
#include "hss/timer.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/byteorder.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "tqmisc/convert.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstatus.h"
#include "tqqe/qetable.h"

namespace {
constexpr const char* MODULE = "passport";
constexpr ULONGLONG NO_DEADLINE = MIGRATE_NO_DEADLINE;
// Drive kinds the queue choice tells apart.
constexpr DWORD KIND_OPTICAL = 2;
constexpr DWORD KIND_JUKEBOX = 5;

// The caller passes its own __LINE__, so the report points at the failed check and not at this
// helper. Because it never returns, code after a failed check may rely on the condition, as
// StateChoose does for `next`.
[[noreturn]] void Fatal(LONG status, const char* text, unsigned line) {
    HssFatal(status, text, MODULE, line);
}

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// The text goes through "%s", so a percent sign in it is printed and not taken as a format.
void Trace(DWORD bits, LONG status, const char* text, unsigned line) {
    if (TraceOn(bits))
        ErrorPrintf(ErrorThreadRecord(), status, ERR_TRACE, 0, MODULE, line, "%s", text);
}

// Local time, not UTC, as a 64-bit count of 100 ns units. Deadlines compared with it must be on
// the same clock.
ULONGLONG Now() {
    SYSTEMTIME local;
    GetLocalTime(&local);
    FILETIME now;
    if (!SystemTimeToFileTime(&local, &now))
        Fatal(static_cast<LONG>(GetLastError()), "NT Error", __LINE__);
    return FileTimeToQuad(now);
}

// A volume without a drive counts as optical, so StateQueue treats it as removable.
DWORD KindOf(Volume* volume) {
    Device* drive = volume->GetDevice();
    return drive ? drive->GetType() : KIND_OPTICAL;
}

// Nobody outside needs to delete the result once it runs: the passport deletes itself in DoNext
// when it finishes, or in Cancel when nothing is pending.
CopyPassport* CreatePassport(Immigrant* copy) {
    return new Passport(copy);
}
}  // namespace

// ---- The migrations a document's passports run ----

void Migrant::IncMigrations() {
    // Counts requests, not passports: Submit adds one for each request it accepts, so a Clean with
    // its follow-up Delete counts 2. StateComplete and DropOtherRequests take them off again, one
    // per request ended.
    if (++activeMigrations_ <= 0)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "inc migrations", MODULE, __LINE__);
}

void Migrant::DecMigrations() {
    if (--activeMigrations_ < 0)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "dec migrations", MODULE, __LINE__);
}

void InstallPassports() {
    CopyMigrationHooks hooks = GetCopyMigrationHooks();
    hooks.createPassport = CreatePassport;
    hooks.restorePassports = RestoreDocumentPassports;
    SetCopyMigrationHooks(hooks);
}

DWORD PassportAgingInterval() {
    const DWORD seconds = Settings::HSM::ReprioritizeInterval.GetNumber();
    // A period the timer can hold: below 2^31 ms, and never 0.
    const ULONGLONG ms = (seconds ? seconds : 1) * 1000ull;
    // The product is formed in 64 bits, so a large setting cannot wrap to a short period. A
    // setting of 0 gives 1000 ms; 3,000,000 seconds would be 3,000,000,000 ms and is cut to
    // 2,147,483,647.
    return ms >= 0x7FFFFFFFull ? 0x7FFFFFFFu : static_cast<DWORD>(ms);
}

// ---- Construction ----

Passport::Passport(Immigrant* copy)
    : migrant_(copy->GetMigrant()),
      copy_(copy),
      sourceVolume_(copy->GetVolume()),
      sourceLevel_(copy->GetLevel()) {
    if (sourceLevel_ > 2) Fatal(HSM_ERROR_NOT_STORED, "level", __LINE__);
    if (!sourceVolume_) Fatal(HSM_ERROR_VOLUME_NOT_FOUND, "source", __LINE__);
    sourceShortName_ = static_cast<LONG>(copy->GetShortName());
    // Count and maximum are updated under one hold of the lock, so two passports made at the same
    // moment cannot put a lower maximum over a higher one.
    StatsGuard hold(HsmStatistics.lock);
    const DWORD now = ++HsmStatistics.HsmPassports;
    if (HsmStatistics.HsmMaxPassports < now) HsmStatistics.HsmMaxPassports = now;
}

Passport::~Passport() {
    // FINISHED is also the state a new passport starts in, so one that was never started passes
    // this test.
    if (state_ != PASSPORT_FINISHED)
        Fatal(HSM_ERROR_ASSERT_FAILED, "Destroying incomplete passport", __LINE__);
    for (const Request& r : requests_)
        if (r.stored && r.changes)
            Fatal(HSM_ERROR_ASSERT_FAILED, "Destroying stale passport", __LINE__);
    delete agingTimer_;
    --HsmStatistics.HsmPassports;
}

// A lower number is more urgent and sorts first: priority 256 against key 520 gives -1. The
// priority is loaded once, because AgeTick may change it between two reads. The values are
// compared and not subtracted, since an unsigned difference has no sign.
int Passport::keycompare(rootorder key) {
    const DWORD p = priority_.load();
    if (p == key) return 0;
    return p < key ? -1 : 1;
}

void Passport::Lock() {
    migrant_->Lock();
}

void Passport::Unlock() {
    migrant_->Unlock();
}

// Any state but NONE counts, so offline and aborted requests are pending too. A number out of
// range, such as PASSPORT_NO_FUNCTION, gives false and does not index the array.
bool Passport::IsPending(DWORD function) {
    if (function >= PASSPORT_FUNCTIONS) return false;
    return requests_[function].state != REQUEST_NONE;
}

bool Passport::IsAnyPending() {
    for (DWORD f = 0; f < PASSPORT_FUNCTIONS; ++f)
        if (IsPending(f)) return true;
    return false;
}

bool Passport::IsDeletePending(Immigrant* copy) {
    return copy == copy_ && IsPending(MIGRATE_DELETE);
}

// False for the thread that runs the machine itself, so a nested call on that thread is not taken
// for a second runner.
bool Passport::RunsElsewhere() const {
    return runner_ != 0 && runner_ != GetCurrentThreadId();
}

// In state RESUME a set runner_ means DoNext has already been entered again, so it is too late to
// withdraw. Clearing agent_ on success keeps StateComplete from calling Done on an agent that no
// longer holds the passport.
bool Passport::WithdrawFromAgent() {
    if (state_ != PASSPORT_RESUME || !agent_ || runner_ != 0) return false;
    if (!agent_->Withdraw(this)) return false;
    agent_ = nullptr;
    return true;
}

// ---- Submit and start ----

LONG Passport::Submit(DWORD function, DWORD priority, Immigrant* copy, const FILETIME& deadline) {
    Trace(PASSPORT_TRACE, 0, "Passport Submitted", __LINE__);
    // Submit calls itself below for the follow-up Delete and takes this lock a second time, so the
    // lock must be one its owner can enter again.
    CriticalSectionGuard hold(migrant_->LockSection());
    if (copy != copy_) Fatal(HSM_ERROR_ASSERT_FAILED, "Immigrant mismatch", __LINE__);
    if (copy->GetMigrant() != migrant_)
        Fatal(HSM_ERROR_ASSERT_FAILED, "Immigrant/Migrant mismatch", __LINE__);
    if (function >= PASSPORT_FUNCTIONS) Fatal(HSM_ERROR_BAD_INPUT, "mig func", __LINE__);
    // A pending Delete blocks every further request, since nothing may be started on a copy that
    // is about to go.
    if (IsPending(function) || IsPending(MIGRATE_DELETE)) {
        Trace(PASSPORT_TRACE, HSM_ERROR_ALREADY_MIGRATING, "redundant", __LINE__);
        return HSM_ERROR_ALREADY_MIGRATING;
    }
    // Submit only makes the passport more urgent. With 1024 current, a request at 256 moves it to
    // 256, while the follow-up Delete at 1280 changes nothing. StateChoose later sets the chosen
    // request's own priority.
    if (priority < priority_.load()) {
        priority_ = priority;
        // Only a passport in the agent's waiting list has a place to change.
        if (state_ == PASSPORT_RESUME && agent_ && runner_ == 0) agent_->Reorder(this);
    }
    Request& r = requests_[function];
    // Wiping the slot first keeps the destination, agent and stored flag of an earlier request out
    // of the new one.
    r = Request{};
    r.state = REQUEST_SUBMITTED;
    r.priority = priority;
    r.deadline = deadline;
    // A Delete has no destination to choose, so it names its own source volume and that volume's
    // agent. StateChoose relies on this when it sends a Delete straight to StateQueue, past
    // StateAssign.
    if (function == MIGRATE_DELETE) {
        r.destinationShortName = sourceShortName_;
        r.destinationVolume = sourceVolume_;
        r.destinationVolset = sourceVolume_->GetVolumeSet();
        r.agent = sourceVolume_->GetAgent();
    }
    r.changes = 1;
    migrant_->IncMigrations();
    // The follow-up Delete turns the copy into a move. The recursion is one level deep, because a
    // Delete skips this block. If the Delete cannot be added, that is only reported: the move
    // stands and Submit still returns 0.
    if (function != MIGRATE_DELETE) {
        Account* account = copy_->GetAccount();
        const DWORD dc = account ? account->GetDuplicateCreate(sourceLevel_) : 0;
        const FILETIME none = QuadToFileTime(NO_DEADLINE);
        if (function == MIGRATE_CLEAN) {
            if (!account || !account->GetLevelVolset(static_cast<WORD>(sourceLevel_ + 1)))
                Fatal(HSM_ERROR_ASSERT_FAILED, "no outer level", __LINE__);
            if (dc != DUPLICATE_CREATE_ON_CLEAN && dc != DUPLICATE_CREATE_FAULT_AND_CLEAN)
                if (LONG s = Submit(MIGRATE_DELETE, MIGRATE_PRIORITY_DELETE, copy, none))
                    REPORT(s, ERR_ALL, "adding clean delete");
        } else if (dc != DUPLICATE_CREATE_ON_FAULT && dc != DUPLICATE_CREATE_FAULT_AND_CLEAN) {
            if (LONG s = Submit(MIGRATE_DELETE, MIGRATE_PRIORITY_DELETE, copy, none))
                REPORT(s, ERR_ALL, "adding fault delete");
        }
    }
    return 0;
}

LONG Passport::Start() {
    Trace(PASSPORT_TRACE, 0, "Passport Started", __LINE__);
    Lock();
    // The timer is made once, on the first start at priority 520 or less, and kept until the
    // destructor. A less urgent passport has none, and AgeTick then leaves it alone.
    if (priority_.load() <= PASSPORT_PRIORITY_AGING && !agingTimer_) {
        agingTimer_ = new (std::nothrow) Timer(PassportAgingInterval(), FALSE);
        if (!agingTimer_) Fatal(HSM_ERROR_NO_MEMORY, "timer", __LINE__);
    }
    // The machine is already running or waiting in an agent. It needs no second start:
    // StateComplete looks for further pending requests and goes back to CHOOSE for them.
    if (state_ != PASSPORT_FINISHED) {
        FlushLocked();
        Unlock();
        return 0;
    }
    // The state leaves FINISHED while the lock is still held, so a second Start takes the branch
    // above and does not run the machine twice.
    state_ = PASSPORT_CHOOSE;
    if (agingTimer_) agingTimer_->Reset();
    Unlock();
    // The passport may have deleted itself by the time this returns, for instance when no volume
    // could be assigned, so no member may be used afterwards.
    DoNext();
    return 0;
}

LONG Passport::SubmitAndStart(DWORD function, DWORD priority, Immigrant* copy,
                              const FILETIME& deadline) {
    LONG status = Submit(function, priority, copy, deadline);
    if (status == 0) Start();
    return status;
}

// ---- Cancel ----

void Passport::Cancel(LONG code) {
    Lock();
    Trace(PASSPORT_TRACE, HSM_ERROR_ABORTED, "Passport Cancelled", __LINE__);
    if (code != 0) Trace(PASSPORT_TRACE, code, "Passport cancel code", __LINE__);
    // The test itself does the withdrawal. When it succeeds, agent_ is cleared and control falls
    // through, and this thread completes the passport below.
    if (RunsElsewhere() || (state_ == PASSPORT_RESUME && agent_ && !WithdrawFromAgent())) {
        // Another thread runs it, or a Merger took it: that thread ends it,
        // and the copy, which the caller frees now, is never touched again.
        cancelled_ = leaving_ = copyLost_ = true;
        // The copy's word to the Comptroller goes with it: the completion
        // carries it instead, or the Comptroller waits for it for ever.
        lostComptrollerNotify_ = copy_->HasComptrollerNotify();
        Unlock();
        return;
    }
    // Submitted but not yet chosen: StateComplete needs a current request to finish, so the first
    // pending one is made current.
    if (currentFunction_ == PASSPORT_NO_FUNCTION) {
        DWORD f = 0;
        while (f < PASSPORT_FUNCTIONS && !IsPending(f)) ++f;
        if (f == PASSPORT_FUNCTIONS) {
            // Nothing was asked of it: the copy gives it up.
            Unlock();
            if (state_ == PASSPORT_FINISHED) delete this;
            return;
        }
        currentFunction_ = f;
    }
    // The copy goes: every request of it ends, and their rows with it.
    leaving_ = true;
    Request& r = requests_[currentFunction_];
    // StateComplete deletes the row of an ACTIVE request but flushes and keeps any other. Without
    // this, an offline request of a vanished copy would stay in the table.
    r.state = REQUEST_ACTIVE;
    ++r.changes;
    result_ = HSM_ERROR_ABORTED;
    state_ = PASSPORT_COMPLETE;
    Unlock();
    // An aborted result drops all other requests, so the machine must finish here, and the
    // passport has deleted itself when DoNext returns 1.
    if (DoNext() != 1) Fatal(HSM_ERROR_ASSERT_FAILED, "do next didn't complete", __LINE__);
}

// True hands the copy to the passport, and DoNext deletes it at the end; until then it may still
// be called. False leaves it with the caller. A waiting passport is then out of its agent but
// still in state RESUME, and Cancel can complete it because agent_ is null.
bool Passport::AdoptRemovedCopy(Immigrant* copy) {
    CriticalSectionGuard hold(migrant_->LockSection());
    if (copy != copy_) return false;
    if (RunsElsewhere() || (state_ == PASSPORT_RESUME && agent_ && !WithdrawFromAgent())) {
        cancelled_ = leaving_ = adopted_ = true;
        return true;
    }
    return false;
}

LONG Passport::ChangeFunctionState(DWORD requestState) {
    CriticalSectionGuard hold(migrant_->LockSection());
    Trace(PASSPORT_TRACE, HSM_ERROR_ABORTED, "Passport Changing FState", __LINE__);
    if (currentFunction_ != PASSPORT_NO_FUNCTION) {
        Request& r = requests_[currentFunction_];
        r.state = requestState;
        // A deadline of this moment no longer lies ahead once the clock moves on, so StateChoose's
        // deadline test will not abort the request for it.
        if (requestState == REQUEST_OFFLINE) r.deadline = QuadToFileTime(Now());
        ++r.changes;
    }
    if (LONG s = FlushLocked()) REPORT(s, ERR_ALL, "Change FState flush");
    return 0;
}

int Passport::AgeTick(VolumeAgent* agent) {
    if (agent != agent_) Fatal(HSM_ERROR_ASSERT_FAILED, "Agent mismatch", __LINE__);
    if (priority_.load() > PASSPORT_PRIORITY_AGING || !agingTimer_ || !agingTimer_->Check())
        return 0;
    Trace(PASSPORT_TRACE_AGING, 0, "Priority Boosted", __LINE__);
    DWORD p = priority_.load();
    // Submit may store a more urgent priority at the same time. The exchange then fails, reloads p
    // and steps down from the new value, so that store is not overwritten by an old one. The loop
    // stops at 0, where one more step would wrap to 4294967295, the least urgent value.
    while (p > 0 && !priority_.compare_exchange_weak(p, p - 1)) {
    }
    return 1;
}

// ---- The state machine ----

int Passport::DoNext() {
    // Kept in a local, because the migrant must still be unlocked and returned after the passport
    // has deleted itself.
    Migrant* migrant = migrant_;
    // Our own reference: completing the last copy's Delete may give back
    // the last other one while the document lock is still held here.
    OCache* cache = GetObjectCache();
    if (!cache) Fatal(HSM_ERROR_ASSERT_FAILED, "no object cache", __LINE__);
    cache->AddRef(migrant);
    Lock();
    ErrorSetObject(ErrorThreadRecord(), GetLe32(migrant->GetUniqueID()->bytes));
    if (RunsElsewhere()) Fatal(HSM_ERROR_ASSERT_FAILED, "passport runs on two threads", __LINE__);
    // Restored after the loop, so that a nested call on the same thread leaves the outer one
    // marked as the runner.
    const DWORD outerRunner = runner_;
    runner_ = GetCurrentThreadId();
    running_ = true;
    while (running_) {
        // Checked before each step, so a cancel that arrived while the lock was free takes effect
        // at the next state. With leaving_ set the request is made ACTIVE, which makes
        // StateComplete delete its row.
        if (cancelled_ && currentFunction_ != PASSPORT_NO_FUNCTION && state_ != PASSPORT_COMPLETE &&
            state_ != PASSPORT_FINISHED) {
            if (leaving_) requests_[currentFunction_].state = REQUEST_ACTIVE;
            result_ = HSM_ERROR_ABORTED;
            state_ = PASSPORT_COMPLETE;
        }
        switch (state_) {
            case PASSPORT_CHOOSE:
                StateChoose();
                break;
            // destinationVolset_ is kept, so StateAssign looks for another volume in the same set.
            // The short name belonged to the old volume and goes with it.
            case PASSPORT_RESET_DESTINATION:
                destinationVolume_ = nullptr;
                destinationShortName_ = PASSPORT_NO_SHORT_NAME;
                agent_ = nullptr;
                state_ = PASSPORT_ASSIGN_DESTINATION;
                break;
            case PASSPORT_ASSIGN_DESTINATION:
                StateAssign();
                break;
            case PASSPORT_QUEUE:
                StateQueue();
                break;
            case PASSPORT_RESUME:
                StateResume();
                break;
            case PASSPORT_MIGRATE:
                StateMigrate();
                break;
            case PASSPORT_COMPLETE:
                StateComplete();
                break;
            default:
                Fatal(HSM_ERROR_BAD_INPUT, "Passport", __LINE__);
        }
    }
    ErrorSetObject(ErrorThreadRecord(), 0);
    runner_ = outerRunner;
    if (state_ != PASSPORT_FINISHED) {
        FlushLocked();
        Unlock();
        cache->Return(migrant);
        return 0;
    }
    // Both values are read out before `delete this`, after which no member may be touched.
    Immigrant* adopted = adopted_ ? copy_ : nullptr;
    const bool returnCopyReference = copyLost_;
    delete this;
    // The copy left its migrant while this passport ran: it goes now.
    delete adopted;
    // Unlocked through the local pointer, and before the references go back, since giving back the
    // last one may free the migrant and its lock.
    migrant->Unlock();
    if (returnCopyReference) cache->Return(migrant);
    cache->Return(migrant);
    return 1;
}

void Passport::StateChoose() {
    if (currentFunction_ != PASSPORT_NO_FUNCTION)
        Fatal(HSM_ERROR_ASSERT_FAILED, "submitted with current function", __LINE__);
    DWORD next;
    // Delete comes last, so the follow-up Delete of a move runs only after the new copy has been
    // made.
    if (IsPending(MIGRATE_FAULT)) {
        Trace(PASSPORT_TRACE, 0, "Passport Fault", __LINE__);
        currentFunction_ = MIGRATE_FAULT;
        destinationLevel_ = 0;
        next = PASSPORT_ASSIGN_DESTINATION;
    } else if (IsPending(MIGRATE_CLEAN)) {
        Trace(PASSPORT_TRACE, 0, "Passport Clean", __LINE__);
        currentFunction_ = MIGRATE_CLEAN;
        destinationLevel_ = static_cast<WORD>(sourceLevel_ + 1);
        next = PASSPORT_ASSIGN_DESTINATION;
    } else if (IsPending(MIGRATE_DELETE)) {
        Trace(PASSPORT_TRACE, 0, "Passport Delete", __LINE__);
        currentFunction_ = MIGRATE_DELETE;
        destinationLevel_ = sourceLevel_;
        next = PASSPORT_QUEUE;
    } else {
        Fatal(HSM_ERROR_BAD_INPUT, "mig func", __LINE__);
    }
    Request& r = requests_[currentFunction_];
    // A deadline that lies ahead aborts the request (the groom deadline a
    // level gives is a count of seconds, and never does).
    const ULONGLONG deadline = FileTimeToQuad(r.deadline);
    if (deadline != NO_DEADLINE && deadline > Now()) {
        // Not being ACTIVE, the request is flushed by StateComplete and its row is not deleted
        // there.
        r.state = REQUEST_ABORTED;
        ++r.changes;
        result_ = HSM_ERROR_ABORTED;
        state_ = PASSPORT_COMPLETE;
        return;
    }
    r.state = REQUEST_ACTIVE;
    ++r.changes;
    destinationShortName_ = r.destinationShortName;
    destinationVolume_ = r.destinationVolume;
    destinationVolset_ = r.destinationVolset;
    agent_ = r.agent;
    // This replaces any urgency taken from other requests or from aging. After a Fault at 256, its
    // follow-up Delete goes on at 1280.
    priority_ = r.priority;
    writesToQueueVolume_ = FALSE;
    result_ = 0;
    state_ = next;
}

void Passport::StateAssign() {
    if (currentFunction_ == MIGRATE_DELETE)
        Fatal(HSM_ERROR_ASSERT_FAILED, "assign vol for delete", __LINE__);
    Immigrant* old = migrant_->GetImmigrantAtLevel(destinationLevel_);
    Volume* oldVolume = old ? old->GetVolume() : nullptr;
    if (old && !oldVolume) Fatal(HSM_ERROR_ASSERT_FAILED, "no old volume", __LINE__);
    if (!destinationVolset_) {
        if (destinationVolume_) Fatal(HSM_ERROR_ASSERT_FAILED, "volume without volset", __LINE__);
        Account* account = copy_->GetAccount();
        if (!account) Fatal(HSM_ERROR_ASSERT_FAILED, "no account", __LINE__);
        destinationVolset_ = account->GetLevelVolset(destinationLevel_);
        if (!destinationVolset_) Fatal(HSM_ERROR_ASSERT_FAILED, "no volset", __LINE__);
    }
    // A Fault goes back onto the volume that already holds the level's copy, whatever volume the
    // request named. The branch for an old copy in the way, at the end of this method, is
    // therefore reached only by a Clean.
    if (currentFunction_ == MIGRATE_FAULT && oldVolume) destinationVolume_ = oldVolume;
    if (!destinationVolume_) {
        destinationVolume_ = destinationVolset_->ChooseVolume(oldVolume);
        if (!destinationVolume_) {
            result_ = HSM_ERROR_NO_VOLUME;
            REPORT(HSM_ERROR_NO_VOLUME, ERR_ALL, "Volset %s could not assign a volume",
                   destinationVolset_->GetName());
            state_ = PASSPORT_COMPLETE;
            return;
        }
    } else if (destinationVolume_->GetVolumeSet() != destinationVolset_) {
        Fatal(HSM_ERROR_ASSERT_FAILED, "volume/volset mismatch", __LINE__);
    }
    state_ = PASSPORT_QUEUE;
    if (!old) return;
    if (destinationVolume_ == oldVolume) {
        // Taking over the old copy's short name lets StateResume find that copy and count only the
        // extra space needed.
        destinationShortName_ = static_cast<LONG>(old->GetShortName());
        return;
    }
    // The old copy is in the way: it comes back in and goes, and this
    // request ends without copying.
    if (sourceVolume_ == oldVolume)
        Fatal(HSM_ERROR_ASSERT_FAILED, "migrating an immigrant at the same vol", __LINE__);
    const FILETIME none = QuadToFileTime(NO_DEADLINE);
    const DWORD p = priority_.load();
    LONG s = old->MigrateStart(MIGRATE_FAULT, p, FALSE, none);
    if (s == 0) s = old->MigrateStart(MIGRATE_DELETE, p, FALSE, none);
    if (s != 0) {
        ErrorPrintf(ErrorThreadRecord(), s, ERR_ALL, s != HSM_ERROR_ALREADY_MIGRATING, MODULE,
                    __LINE__, "Summit passport for OldImg");
    }
    // A result other than 0 makes StateComplete drop this request's follow-up Delete, so the
    // source copy stays. As it is not ABORTED, the passport is not ended for that reason.
    result_ = ZEP_WAITFOR_FAULT;
    state_ = PASSPORT_COMPLETE;
}

void Passport::StateQueue() {
    Volume* queue;
    if (agent_) {
        queue = agent_->GetVolume();
        if (!queue) Fatal(HSM_ERROR_ASSERT_FAILED, "agent without volume", __LINE__);
    } else {
        const DWORD source = KindOf(sourceVolume_);
        const DWORD destination = KindOf(destinationVolume_);
        // A Delete has the same volume on both sides and passes this test.
        if (source == KIND_OPTICAL && destination == KIND_OPTICAL &&
            sourceVolume_ != destinationVolume_)
            Fatal(HSM_ERROR_ASSERT_FAILED, "two removable volumes", __LINE__);
        // A removable volume decides the queue, with the source first. Between two others the
        // higher level number wins: a Clean from level 0 to 1 queues at its destination, a Fault
        // from 1 to 0 at its source.
        if (source == KIND_OPTICAL || source == KIND_JUKEBOX)
            queue = sourceVolume_;
        else if (destination == KIND_OPTICAL || destination == KIND_JUKEBOX)
            queue = destinationVolume_;
        else
            queue = sourceLevel_ > destinationLevel_ ? sourceVolume_ : destinationVolume_;
        agent_ = queue->GetAgent();
    }
    writesToQueueVolume_ = queue == destinationVolume_;
    if (!agent_) {
        // Reported by the volume: no migration engine runs its agents.
        result_ = HSM_ERROR_GENERAL;
        state_ = PASSPORT_COMPLETE;
        return;
    }
    Request& r = requests_[currentFunction_];
    const DWORD volumeState = queue->GetState();
    if (volumeState == VOLUME_STATE_OFFLINE || volumeState == VOLUME_STATE_UNKNOWN ||
        queue->GetMigrationMode() != VOLUME_MODE_ON) {
        // The passport still joins the agent and waits there; StateResume makes the request ACTIVE
        // again when it is run.
        r.state = REQUEST_OFFLINE;
        ++r.changes;
        r.deadline = QuadToFileTime(Now());
    }
    if (LONG s = agent_->Join(this, writesToQueueVolume_)) {
        agent_ = nullptr;  // never joined: nothing to be done with it
        result_ = s;
        state_ = PASSPORT_COMPLETE;
        return;
    }
    // The passport is in the queue before this state is set, but the document lock is still held.
    // A thread that takes it up waits in DoNext's Lock until the state is set and the request
    // flushed.
    state_ = PASSPORT_RESUME;
    running_ = false;
}

void Passport::StateResume() {
    Request& r = requests_[currentFunction_];
    if (r.state != REQUEST_ACTIVE) {
        Trace(PASSPORT_TRACE, static_cast<LONG>(r.state), "Reseting passport to active state",
              __LINE__);
        r.state = REQUEST_ACTIVE;
        ++r.changes;
    }
    if (currentFunction_ == MIGRATE_DELETE) {
        state_ = PASSPORT_MIGRATE;
        return;
    }
    ULONGLONG bytes = copy_->GetSize().Quad();
    if (destinationShortName_ != PASSPORT_NO_SHORT_NAME) {
        if (Immigrant* existing = migrant_->FindImmigrant(static_cast<DWORD>(destinationShortName_),
                                                          destinationVolume_, TRUE)) {
            const ULONGLONG has = existing->GetSize().Quad();
            // Only the growth is needed: 10 MB over an existing 4 MB asks for 6 MB. A larger
            // existing copy asks for 0, where the plain unsigned difference would wrap to a huge
            // number.
            bytes = has >= bytes ? 0 : bytes - has;
        }
    }
    // When space is short, CheckSpace has already set the next state, either another try at a
    // destination or completion with the disk-full error.
    if (CheckSpace(bytes)) state_ = PASSPORT_MIGRATE;
}

bool Passport::CheckSpace(ULONGLONG bytes) {
    uquad free;
    destinationVolume_->GetFreeSpace(&free);
    if (free.Quad() >= bytes) return true;
    if (destinationVolume_->StopUse(TQ_ERROR_SERVER_DISK_FULL) == HSM_ERROR_RETRYABLE) {
        state_ = PASSPORT_RESET_DESTINATION;
    } else {
        result_ = TQ_ERROR_SERVER_DISK_FULL;
        state_ = PASSPORT_COMPLETE;
    }
    return false;
}

void Passport::StateMigrate() {
    // The migration waits for the document's readers/writer lock, which no
    // thread may wait for while it holds the document lock.
    if (migrant_->LockCount() != 1)
        Fatal(HSM_ERROR_ASSERT_FAILED, "migrating under a held document lock", __LINE__);
    // With a lock count of 1 this really frees the lock. runner_ stays set meanwhile, so a Cancel
    // from another thread only marks the passport and leaves it alive under Migrate.
    Unlock();
    LONG r = Migrate();
    Lock();
    // A cancel during the copy wins even over a migration that succeeded.
    if (cancelled_) r = HSM_ERROR_ABORTED;
    if (r == 0) {
        result_ = 0;
        state_ = PASSPORT_COMPLETE;
    } else if (r == HSM_ERROR_RETRYABLE) {
        // The passport must leave this agent before it goes round again, because StateQueue will
        // join one anew.
        agent_->Done(this, writesToQueueVolume_);
        agent_ = nullptr;
        state_ = PASSPORT_RESET_DESTINATION;
    } else {
        if (r != HSM_ERROR_ABORTED) REPORT(r, ERR_ALL, "Document Migration Failure");
        result_ = r;
        state_ = PASSPORT_COMPLETE;
    }
}

void Passport::DropOtherRequests() {
    for (DWORD f = 0; f < PASSPORT_FUNCTIONS; ++f) {
        // The current request is skipped, because StateComplete has already taken it off the
        // migration count and dealt with its row.
        if (f == currentFunction_ || !IsPending(f)) continue;
        Request& r = requests_[f];
        if (leaving_) {
            r.state = REQUEST_NONE;
            DeleteFunctionRow(f);
        } else {
            // A stored request stays in the table, to be taken up when the
            // document is loaded again.
            FlushLocked();
            // Only after the flush, which must still see the request as pending. With changes at 0
            // the destructor does not take the dropped request for an unwritten one.
            r.state = REQUEST_NONE;
            r.changes = 0;
        }
        migrant_->DecMigrations();
    }
}

void Passport::StateComplete() {
    if (agent_) {
        agent_->Done(this, writesToQueueVolume_);
        agent_ = nullptr;
    }
    migrant_->DecMigrations();
    const DWORD f = currentFunction_;
    Request& r = requests_[f];
    // Decides what happens to the row: a request that was ACTIVE is done with, even if it failed,
    // and its row is deleted. An offline or aborted one is flushed first, while its state is still
    // set, and keeps its row.
    const bool ran = r.state == REQUEST_ACTIVE;
    if (!ran) FlushLocked();
    r.state = REQUEST_NONE;
    if (ran) DeleteFunctionRow(f);
    if (result_ != 0 && f != MIGRATE_DELETE && IsPending(MIGRATE_DELETE)) {
        Trace(PASSPORT_TRACE, result_, "Ignoring FuncDelete", __LINE__);
        requests_[MIGRATE_DELETE].state = REQUEST_NONE;
        // Never left behind: a restarted Delete alone would remove the only
        // current copy.
        DeleteFunctionRow(MIGRATE_DELETE);
        migrant_->DecMigrations();
    }
    // An aborted request ends the passport: what else is pending ends too.
    if (result_ == HSM_ERROR_ABORTED) DropOtherRequests();
    // A lost copy may already be freed, so it is not called. Its word to the Comptroller goes out
    // through the hook with a null copy, once, and only for a Clean or a Delete.
    if (!copyLost_) {
        if (LONG s = copy_->MigrateComplete(this, f, result_))
            Fatal(s, "Partial Completion", __LINE__);
    } else if (lostComptrollerNotify_ && (f == MIGRATE_CLEAN || f == MIGRATE_DELETE)) {
        lostComptrollerNotify_ = false;
        if (auto done = GetCopyMigrationHooks().migrateDone) done(nullptr, f, result_);
    }
    // Must be cleared before CHOOSE, since StateChoose is fatal when a request is still current.
    // With more pending, the same DoNext call goes on: after a Clean that succeeded, its Delete is
    // chosen next.
    currentFunction_ = PASSPORT_NO_FUNCTION;
    if (IsAnyPending()) {
        state_ = PASSPORT_CHOOSE;
    } else {
        state_ = PASSPORT_FINISHED;
        running_ = false;
    }
}
