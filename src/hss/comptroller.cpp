// The Comptroller: restart work, the pacing of grooming passports, the
// account polls, low-load grooming and the periodic cache flush.
#include "hss/comptroller.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hss/account.h"
#include "hss/budget.h"
#include "hss/hssinit.h"
#include "hss/immigrant.h"
#include "hss/insagent.h"
#include "hss/migrant.h"
#include "hss/ocache.h"
#include "hss/passport.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "tqmisc/convert.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/llist.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstatus.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qesearch.h"
#include "tqqe/qetable.h"

namespace {
constexpr const char* MODULE = "comptrol";
// Used by Setup as the loop's interval when the OCacheFlushInterval setting is 0.
constexpr DWORD kDefaultIntervalMs = 30000;
constexpr LONG kMaxInterruptedDeletions = 1000000;
constexpr LONG kAllRows = 0x7FFFFFFF;

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// Atomic because completions and budgets look it up on their own threads while start-up or a test
// sets it.
std::atomic<Comptroller*> theComptroller{nullptr};

void Trace(LONG status, unsigned line, const char* text) {
    if (TraceOn(COMPTROLLER_TRACE))
        ErrorPrintf(ErrorThreadRecord(), status, ERR_TRACE, 0, MODULE, static_cast<int>(line), "%s",
                    text);
}

[[noreturn]] void Assert(const char* text, unsigned line) {
    HssFatal(HSM_ERROR_ASSERT_FAILED, text, MODULE, line);
}

// Reads GetLastError itself, so call it directly after the failing system call; another call in
// between could replace the code.
[[noreturn]] void FatalNtError(unsigned line) {
    HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, line);
}

// The downcast is unchecked: it relies on InsAgentList holding nothing but INSAgent objects.
std::vector<INSAgent*> InsAgents() {
    std::vector<INSAgent*> agents;
    for (CrowdAgent* agent : SnapshotOf<CrowdAgent>(InsAgentList()))
        agents.push_back(static_cast<INSAgent*>(agent));
    return agents;
}

// The rows of a search of the immigrant table into `rows`: 0 or the status.
DWORD SearchImmigrantRows(const CQString& criteria, LONG limit, std::vector<ImmigrantRow>* rows) {
    CQString output(IMMIGRANT_ROW_COLUMNS);
    output += "\r\n";
    CSearchQuery search;
    const DWORD status = qeCatch([&]() -> DWORD {
        // Rows are appended as they are read, so a search that fails midway returns its status and
        // leaves the earlier rows in the vector. Callers must test the status before they use the
        // rows.
        if (DWORD begun = search.SearchBegin(criteria.GetText(), output.GetText(), limit))
            return begun;
        while (search.GetNextRow()) {
            // The decoder works on a raw buffer laid out by IMMIGRANT_ROW_COLUMNS. A row of
            // another size means that column list and IMMIGRANT_ROW_BYTES no longer agree, so the
            // process stops rather than decode misplaced fields.
            if (search.Output().GetRowSize() != IMMIGRANT_ROW_BYTES)
                Assert("immigrant row size", __LINE__);
            ImmigrantRow row;
            DecodeImmigrantRow(search.Output().GetRowBuffer(), &row);
            rows->push_back(row);
        }
        return DWORD{0};
    });
    search.ReleaseConnections();
    return status;
}

LONG StartTheComptroller() {
    // Never destroyed: the thread runs for the life of the process.
    auto* chief = new (std::nothrow) Comptroller();
    if (chief == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "comptroller", MODULE, __LINE__);
    // Set up before budgets can see it: they queue themselves from any
    // thread once it is the server's Comptroller.
    chief->Setup();
    SetComptroller(chief);
    return static_cast<LONG>(chief->Start());
}

// Without a Comptroller only the object cache is flushed, not the volumes; with no cache either,
// there is nothing to do and the result is 0.
LONG FlushThroughComptroller(BOOL final) {
    if (Comptroller* chief = GetComptroller()) return chief->FlushCaches(final);
    OCache* cache = GetObjectCache();
    return cache ? cache->Flush(final) : 0;
}

// The killThreads hook that was installed before ours; KillComptrollerThenEngine calls it after
// the Comptroller has been killed. Null when there was none.
void (*killAfterComptroller)() = nullptr;

void KillComptrollerThenEngine() {
    if (Comptroller* chief = GetComptroller()) chief->Kill();
    if (killAfterComptroller) killAfterComptroller();
}

void ComptrollerMigrateDone(Immigrant* copy, DWORD function, LONG status) {
    if (Comptroller* chief = GetComptroller())
        chief->MigrateDone(copy, function, status);
    else
        REPORT(status, ERR_ALL, "Comptroller Migrate (completion) without a Comptroller");
}
}  // namespace

Comptroller* GetComptroller() {
    return theComptroller.load();
}

void SetComptroller(Comptroller* comptroller) {
    theComptroller = comptroller;
}

// Each hook set is read, changed and written back, so that hooks others installed in the same
// structures are kept.
void InstallComptroller() {
    StorageEngineHooks hooks = GetStorageEngineHooks();
    hooks.startComptroller = StartTheComptroller;
    hooks.flushCaches = FlushThroughComptroller;
    // Guards against a second install: saving our own function as the one to call next would make
    // KillComptrollerThenEngine call itself without end.
    if (hooks.killThreads != KillComptrollerThenEngine) killAfterComptroller = hooks.killThreads;
    hooks.killThreads = KillComptrollerThenEngine;
    SetStorageEngineHooks(hooks);
    CopyMigrationHooks copies = GetCopyMigrationHooks();
    copies.migrateDone = ComptrollerMigrateDone;
    SetCopyMigrationHooks(copies);
}

Comptroller::Comptroller() : LockableRoot(LockKind::Comptroller) {
    // Auto-reset and initially clear: one wait in WaitForCompletions consumes the signal.
    completion_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (completion_ == nullptr) FatalNtError(__LINE__);
    // Manual-reset and initially set: nothing is being issued yet, so EnableGrooming(FALSE) does
    // not block before the first issue round, and the event stays set for any number of waiters
    // until Issue resets it.
    quiescent_ = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (quiescent_ == nullptr) FatalNtError(__LINE__);
    cursor_ = BudgetList().First();
}

Comptroller::~Comptroller() {
    if (GetComptroller() == this) SetComptroller(nullptr);
    delete flushTimer_;
    // The queued budgets are only unlinked, not deleted; the queue does not own them.
    if (queue_) {
        while (queue_->RemoveHead() != nullptr) {
        }
        delete queue_;
    }
    if (table_) TQdelete(table_);
    CloseHandle(completion_);
    CloseHandle(quiescent_);
}

void Comptroller::Setup() {
    // StartTheComptroller calls Setup before it publishes the object, and Main calls it again on
    // the new thread; the second call must not allocate the table, timer and queue anew.
    if (setUp_) return;
    maxPassports_ = Settings::HSM::MaxPassports.GetNumber();
    // One row more than the passports that may be outstanding: a limit of 20 gives a table of 21
    // rows.
    tableSize_ = maxPassports_ + 1;
    table_ = static_cast<BYTE*>(
        TQnew(static_cast<size_t>(tableSize_) * IMMIGRANT_ROW_BYTES, MODULE, __LINE__));
    if (table_ == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "grooming table", MODULE, __LINE__);
    const DWORD seconds = Settings::Tuning::OCacheFlushInterval.GetNumber();
    // Multiplied in 64 bits because the product can exceed a DWORD: 5,000,000 seconds are
    // 5,000,000,000 ms, which the clamp below turns into 0x7FFFFFFF instead of a wrapped, much
    // shorter period.
    const ULONGLONG ms = static_cast<ULONGLONG>(seconds) * 1000;
    // A period the timer holds (below 2^31 ms); 0 means the default.
    interval_ = seconds == 0 ? kDefaultIntervalMs
                             : (ms >= 0x7FFFFFFFull ? 0x7FFFFFFFu : static_cast<DWORD>(ms));
    flushTimer_ = new (std::nothrow) Timer(interval_, 0);
    if (flushTimer_ == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "timer", MODULE, __LINE__);
    loadCountdown_ = Settings::HSM::LoadReport.GetNumber();
    const DWORD duration = Settings::HSM::LowGroomDuration.GetNumber();
    lowThreshold_ = Settings::HSM::LowGroomLoad.GetNumber() * duration;
    // The duration is in minutes and the quotient is rounded up to whole intervals. With 10
    // minutes and 30000 ms this is (600000 + 29999) / 30000 = 20; with an interval of 45000 ms,
    // 13.33 becomes 14.
    lowIntervals_ =
        static_cast<DWORD>((static_cast<ULONGLONG>(duration) * 60000 + interval_ - 1) / interval_);
    queue_ = new (std::nothrow) msgque(LockKind::BudgetQueue);
    if (queue_ == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "budget msgque", MODULE, __LINE__);
    queueEvent_ = queue_->GetEvent();
    cursor_ = BudgetList().First();
    setUp_ = true;
}

// Runs on the Comptroller's thread before the loop starts. Search and reissue failures are
// reported and the next step still runs, so one bad item does not keep the server from starting.
void Comptroller::Restart() {
    {
        StatsGuard hold(HsmStatistics.lock);
        HsmStatistics.HSMGroomState = HsmStatistics.HSMGroomState | GROOM_STATE_ENABLED;
    }
    if (LONG s = Passport::RestartActive()) REPORT(s, ERR_ALL, "restart passports error");
    if (LONG s = ReissueLost()) REPORT(s, ERR_ALL, "reissuing lost passports");

    // Documents whose deletion a restart interrupted.
    std::vector<Uuid> ids;
    {
        // The ids are collected first and the search's connections released before the first
        // deletion is issued, so the deletions do not run inside an open search.
        CQString criteria("deleteInProgress\r\n=01\r\n");
        CQString output("uniqueID\r\n");
        CSearchQuery search;
        const DWORD status = qeCatch([&]() -> DWORD {
            if (DWORD begun = search.SearchBegin(criteria.GetText(), output.GetText(),
                                                 kMaxInterruptedDeletions))
                return begun;
            while (search.GetNextRow()) {
                Uuid id = Uuid::Nil();
                search.GetColumnValue(qeFindProperty("uniqueID"), id.bytes);
                ids.push_back(id);
            }
            return DWORD{0};
        });
        search.ReleaseConnections();
        if (status != 0) REPORT(static_cast<LONG>(status), ERR_ALL, "deleted documents search");
    }
    OCache* cache = GetObjectCache();
    for (const Uuid& id : ids) {
        DWORD first = 0;
        // The first four bytes of the id serve as the object number in this thread's error record,
        // so that reports made during the deletion can be tied to the document. It is cleared
        // after the loop.
        std::memcpy(&first, id.bytes, sizeof first);
        ErrorSetObject(ErrorThreadRecord(), first);
        Trace(0, __LINE__, "Re-issuing Document Delete");
        // Checked inside the loop, so a missing cache is fatal only when there is a deletion to
        // take up.
        if (cache == nullptr) Assert("no object cache", __LINE__);
        auto* migrant = static_cast<Migrant*>(cache->Acquire(id, OCACHE_MIGRANT));
        if (migrant == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "migrant", MODULE, __LINE__);
        migrant->Initialize(nullptr, TRUE);
        FILETIME token = {0, 0};
        if (LONG s = migrant->DocumentDelete(&token, TRUE))
            REPORT(HSM_ERROR_OCCUPANT_DELETED, ERR_ALL, "failed (%ld)", static_cast<long>(s));
        cache->Return(migrant);
    }
    ErrorSetObject(ErrorThreadRecord(), 0);
}

DWORD Comptroller::Main() {
    ErrorSetThreadName(ErrorThreadRecord(), "Comptroller");
    Setup();
    Restart();
    REPORT(0, ERR_TRACE_LOG, "Comptroller initialized");
    // Set only after the restart work: until then EnableGrooming refuses with
    // TQ_ERROR_NOT_INITIALIZED.
    running_ = 1;
    while (!StopRequested()) {
        // While grooming is disabled a queued budget keeps the queue's
        // event set: the loop then sleeps on its timer alone.
        const DWORD woke = WaitOrStop(Account::IsGroomingEnabled() ? queueEvent_ : nullptr);
        if (woke == WAIT_OBJECT_0 + 1) break;
        ++passes_;
        Pass();
    }
    return 0;
}

// A null event leaves the stop event alone in the array, at index 0. The result is therefore
// chosen by comparing the handle, not the index; otherwise a stop would look like a queued budget.
// If both are signalled the lower index wins and the event is returned, so callers also test
// StopRequested.
DWORD Comptroller::WaitOrStop(HANDLE event) {
    HANDLE handles[2];
    DWORD count = 0;
    if (event) handles[count++] = event;
    handles[count++] = StopEvent();
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, interval_);
    if (r == WAIT_FAILED) FatalNtError(__LINE__);
    if (r == WAIT_TIMEOUT) return WAIT_TIMEOUT;
    const DWORD index = r - WAIT_OBJECT_0;
    return handles[index] == StopEvent() ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0;
}

void Comptroller::FlushOnTimer() {
    if (flushTimer_ && flushTimer_->Check()) {
        // A failed periodic flush ends the process, whereas a flush asked for through
        // FlushThroughComptroller only returns its status.
        if (LONG s = FlushCaches(FALSE)) HssFatal(s, "cache flush", MODULE, __LINE__);
    }
}

// The order matters. Flushing and requeuing come before the grooming test, so both go on while
// grooming is disabled. The polls and space checks come before the queue is counted, because they
// are what can make budgets queue themselves; low-load grooming is tried only if they left the
// queue empty.
void Comptroller::Pass() {
    FlushOnTimer();
    RequeueDeferred();
    if (!Account::IsGroomingEnabled()) return;
    PollAccounts();
    CheckBudgets();
    if (queue_->GetCount() == 0) LowLoadGroom();
    while (queue_->GetCount() != 0 && !StopRequested()) Issue();
    if (StopRequested()) return;
    {
        CriticalSectionGuard hold(LockSection());
        // The last Issue waited with an empty queue, hence with a threshold of 0, until nothing
        // was outstanding, and Normalise then brought both counts to 0. Anything else here means a
        // passport was counted wrongly. A stopping thread returns above, since it may leave
        // passports outstanding.
        if (issued_ != 0) Assert("nonzero passports issued", __LINE__);
        if (done_ != 0) Assert("nonzero passports done", __LINE__);
        if (wake_ != 0) Assert("nonzero passports wakeup", __LINE__);
    }
    SetIssuing(false);
    if (!SetEvent(quiescent_)) FatalNtError(__LINE__);
}

void Comptroller::SetIssuing(bool on) {
    StatsGuard hold(HsmStatistics.lock);
    const DWORD state = HsmStatistics.HSMGroomState;
    HsmStatistics.HSMGroomState =
        on ? (state | GROOM_STATE_ISSUING) : (state & ~GROOM_STATE_ISSUING);
}

// Takes the common part off both counts, which keeps their difference and stops them growing for
// the life of the process: issued 7 and done 5 become 2 and 0. Afterwards at least one of the two
// is 0.
void Comptroller::Normalise() {
    const DWORD smaller = issued_ < done_ ? issued_ : done_;
    issued_ -= smaller;
    done_ -= smaller;
}

LONG Comptroller::BalanceBudget(Budget* budget, DWORD allowance, DWORD* granted, BOOL volsetOnly) {
    return budget->Balance(allowance, granted, volsetOnly);
}

void Comptroller::Issue() {
    SetIssuing(true);
    if (!ResetEvent(quiescent_)) FatalNtError(__LINE__);
    DWORD free = 0;
    {
        CriticalSectionGuard hold(LockSection());
        // Holds only here, between rounds, when each earlier grant has been added to issued_.
        // During a round done_ may be ahead for a moment.
        if (done_ > issued_) Assert("done more than issued", __LINE__);
        const DWORD outstanding = issued_ - done_;
        // With a limit of 20 and 8 passports outstanding, this round may hand out 12. At or over
        // the limit it is 0, and the round only waits.
        free = maxPassports_ > outstanding ? maxPassports_ - outstanding : 0;
    }
    while (free > 0) {
        auto* budget = static_cast<Budget*>(queue_->RemoveHead());
        if (budget == nullptr) break;
        DWORD granted = 0;
        const BOOL volsetOnly = Settings::HSM::GroomByAccount.GetBool() ? FALSE : TRUE;
        if (LONG s = BalanceBudget(budget, free, &granted, volsetOnly))
            REPORT(s, ERR_ALL, "unable to balance");
        // The lock is not held during the balance, so passports can complete before they are
        // counted here. If 3 are granted and 2 finish first, done_ is already 2 while issued_ is
        // 0; adding 3 and normalising gives 1 and 0, the one still outstanding.
        if (granted > 0) {
            CriticalSectionGuard hold(LockSection());
            issued_ += granted;
            Normalise();
        }
        // Clamped so that a budget that reports more than its allowance ends the round instead of
        // wrapping the unsigned count. A budget that was granted nothing leaves the whole
        // remainder to the next one.
        free -= granted < free ? granted : free;
    }
    WaitForCompletions();
    Trace(0, __LINE__, "Comptroller Done");
}

// Enters and leaves the section by hand because the lock must be dropped around the wait and held
// again for the loop's test.
void Comptroller::WaitForCompletions() {
    EnterCriticalSection(LockSection());
    // With more budgets queued the wait ends at half the limit, so the next round overlaps the
    // tail of this one: with 20, issuing resumes once 10 are left. With an empty queue it waits
    // for 0.
    wake_ = queue_->GetCount() != 0 ? maxPassports_ / 2 : 0;
    while ((issued_ > done_ ? issued_ - done_ : 0) > wake_) {
        // Reset under the same lock under which MigrateDone counts and signals. A completion comes
        // either before the test above, which sees it, or after the reset, when its signal stays
        // set for the wait; outside the lock a signal could be lost.
        if (!ResetEvent(completion_)) FatalNtError(__LINE__);
        LeaveCriticalSection(LockSection());
        DWORD woke;
        // Each timeout goes round again, so a long migration holds up neither the periodic flush
        // nor the account polls.
        do {
            FlushOnTimer();
            if (Account::IsGroomingEnabled()) {
                PollAccounts();
            } else {
                SetIssuing(false);
                // Grooming was disabled during the wait. EnableGrooming is released now, although
                // passports may still be outstanding: it waits for the issuing to stop, not for
                // the migrations to finish.
                if (!SetEvent(quiescent_)) FatalNtError(__LINE__);
            }
            Trace(0, __LINE__, "Comptroller Waiting");
            woke = WaitOrStop(completion_);
        } while (woke == WAIT_TIMEOUT);
        EnterCriticalSection(LockSection());
        // Leaves the loop with the lock held, as the normal exit does, so the single
        // LeaveCriticalSection at the end fits both.
        if (woke == WAIT_OBJECT_0 + 1) break;
    }
    if (!ResetEvent(completion_)) FatalNtError(__LINE__);
    // Stopping leaves the counts as they are; the pass checks nothing then.
    if (!StopRequested()) wake_ = 0;
    LeaveCriticalSection(LockSection());
}

// Runs on the thread that completed the migration. A failed migration is reported but counted as
// done like any other; otherwise WaitForCompletions would wait for it for ever.
void Comptroller::MigrateDone(Immigrant*, DWORD function, LONG status) {
    if (function == MIGRATE_FAULT) Assert("can't fault", __LINE__);
    if (status != 0)
        REPORT(status, status == ZEP_WAITFOR_FAULT ? ERR_TRACE : ERR_ALL,
               "Comptroller Migrate (completion)");
    CriticalSectionGuard hold(LockSection());
    Trace(0, __LINE__, "Comptroller Migrate (completed)");
    ++done_;
    Normalise();
    // A completion may arrive before Issue has added its grant, so done_ ahead of issued_ counts
    // as nothing outstanding instead of wrapping. At a threshold of 10, the completion that leaves
    // 10 wakes the Comptroller, and 11 does not.
    if ((issued_ > done_ ? issued_ - done_ : 0) <= wake_) {
        Trace(0, __LINE__, "Comptroller Migrate (unpend)");
        if (!SetEvent(completion_)) FatalNtError(__LINE__);
    }
}

// Not a running total: Normalise has already taken completed passports off, so between rounds this
// is the number still outstanding.
DWORD Comptroller::GetIssued() {
    CriticalSectionGuard hold(LockSection());
    return issued_;
}

DWORD Comptroller::GetDone() {
    CriticalSectionGuard hold(LockSection());
    return done_;
}

DWORD Comptroller::GetWakeThreshold() {
    CriticalSectionGuard hold(LockSection());
    return wake_;
}

void Comptroller::DeferBudget(Budget* budget) {
    CriticalSectionGuard hold(LockSection());
    deferred_.push_back(Deferred{budget, GetTickCount()});
}

DWORD Comptroller::DeferredCount() {
    CriticalSectionGuard hold(LockSection());
    return static_cast<DWORD>(deferred_.size());
}

// Due budgets are gathered under the Comptroller's lock but appended after it is released, since
// the queue takes a lock of its own.
void Comptroller::RequeueDeferred() {
    std::vector<Budget*> due;
    {
        CriticalSectionGuard hold(LockSection());
        const DWORD now = GetTickCount();
        for (auto it = deferred_.begin(); it != deferred_.end();) {
            // The unsigned difference stays right when the tick count wraps: from 0xFFFFF000 to
            // 0x00007000 it is 0x8000, or 32768 ms, which is past an interval of 30000.
            if (now - it->since >= interval_) {
                due.push_back(it->budget);
                it = deferred_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Budget* b : due) queue_->Append(b);
}

// Called from Pass and, while passports are outstanding, from each turn of the wait in
// WaitForCompletions, so a manual request is noticed during a long round too.
void Comptroller::PollAccounts() {
    const std::string name = Settings::HSM::ManualGroom.GetText();
    if (!name.empty()) {
        if (Account* account = FindAccountByName(name.c_str())) account->SetManualRequest();
        // Cleared only while it still holds the name read: a name another
        // process wrote meanwhile stays for the next poll.
        HKEY key = Settings::HSMKey.Open(true);
        if (key != nullptr && RegBeginTransaction() == ERROR_SUCCESS) {
            char now[260] = {};
            // One byte is held back so that the zeroed buffer stays terminated even if the stored
            // text has no final zero.
            DWORD size = sizeof now - 1;
            DWORD type = 0;
            const LONG read = RegQueryValueExA(key, "ManualGroom", nullptr, &type,
                                               reinterpret_cast<BYTE*>(now), &size);
            LONG written = ERROR_SUCCESS;
            // The comparison and the write share one transaction. If the value has changed,
            // nothing is written and written stays ERROR_SUCCESS, so an empty transaction is
            // committed.
            if (read == ERROR_SUCCESS && type == REG_SZ && name == now)
                written = RegSetValueExA(key, "ManualGroom", 0, REG_SZ,
                                         reinterpret_cast<const BYTE*>(""), 1);
            if (written == ERROR_SUCCESS)
                RegCommitTransaction();
            else
                RegRollbackTransaction();
        }
    }
    for (Account* account : SnapshotOf<Account>(AccountList())) {
        const DWORD mode = account->PollGrooming();
        if (mode == 0) continue;
        for (WORD level = 0; level < ACCOUNT_MAX_LEVELS; ++level) {
            VolumeSet* set = account->GetLevelVolset(level);
            // An empty level is skipped, not taken as the end, so sets at later levels still get
            // the request.
            if (set == nullptr) continue;
            if (auto* budget = dynamic_cast<Budget*>(set->GetBudget()))
                budget->RequestGrooming(mode);
        }
    }
}

void Comptroller::CheckBudgets() {
    for (Budget* budget : SnapshotOf<Budget>(BudgetList())) {
        budget->Lock();
        budget->CheckSpace();
        budget->Unlock();
    }
}

void Comptroller::LowLoadGroom() {
    // IsLoadLow must come first in this test because each call takes a measurement. With allTried_
    // in front, measuring would stop after a full cycle, and the rise in load that clears
    // allTried_ would go unseen.
    if (IsLoadLow() == 0 || allTried_) return;
    llist& list = BudgetList();
    // The nodes stay while budgets live (never destroyed while the server
    // runs); the list's lock is held only to step, never across a budget.
    auto step = [&](llistNode* node) {
        CriticalSectionGuard hold(list.LockSection());
        return node && node->Next() ? node->Next() : list.First();
    };
    auto budgetOf = [&](llistNode* node) {
        CriticalSectionGuard hold(list.LockSection());
        return static_cast<Budget*>(node->GetElement(&list));
    };
    if (cursor_ == nullptr) cursor_ = step(nullptr);
    if (cursor_ == nullptr) return;
    // Marks where the cycle over the budgets began; it lasts across passes until IsLoadLow sees a
    // higher load and clears it.
    if (cycleStart_ == nullptr) cycleStart_ = cursor_;
    llistNode* began = cursor_;
    // Starts at most one budget per call. With budgets A, B, C and both marks at B: B takes work,
    // so the cursor moves to C; on a later call C declines and A takes work, the cursor is back at
    // B, and allTried_ ends low-load grooming until the load rises.
    do {
        const bool took = budgetOf(cursor_)->LowLoadGroom();
        cursor_ = step(cursor_);
        if (cursor_ == cycleStart_) allTried_ = 1;
        if (took) {
            Trace(0, __LINE__, "Low Load Groomimg a budget");
            return;
        }
    } while (cursor_ != began);
}

DWORD Comptroller::IsLoadLow() {
    DWORD sum = 0;
    {
        StatsGuard hold(DocumentStatistics.lock);
        sum = DocumentStatistics.Search + DocumentStatistics.OpenRead +
              DocumentStatistics.OpenWrite + DocumentStatistics.GetProps +
              DocumentStatistics.GetThumb + DocumentStatistics.Save + DocumentStatistics.SaveAs +
              DocumentStatistics.Close + DocumentStatistics.Delete;
    }
    // The statistics are running totals, so the load is the growth since the last call; unsigned
    // arithmetic keeps it right across a wrap. Passes that found budgets queued did not measure,
    // so the next difference covers them as well.
    const DWORD delta = sum - lastLoadSum_;
    lastLoadSum_ = sum;
    // A LoadReport setting of n logs each nth measurement; 0 turns the log line off.
    if (loadCountdown_ != 0 && --loadCountdown_ == 0) {
        REPORT(0, ERR_TRACE_LOG, "Client load measured in this interval: %d",
               static_cast<int>(delta));
        loadCountdown_ = Settings::HSM::LoadReport.GetNumber();
    }
    // A threshold of 0 can never be undercut, which turns low-load grooming off.
    if (delta < lowThreshold_) {
        ++lowCount_;
        // Strictly greater: with 20 intervals the 21st low measurement in a row is the first to
        // return 1. A single busy one starts the count again.
        return lowCount_ > lowIntervals_ ? 1 : 0;
    }
    lowCount_ = 0;
    allTried_ = 0;
    cycleStart_ = nullptr;
    return 0;
}

LONG Comptroller::ReissueLost() {
    // A set that fails is reported and the next one is still tried, so the result is 0 in any
    // case.
    for (VolumeSet* set : SnapshotOf<VolumeSet>(VolumeSetList()))
        if (LONG s = ReissueVolset(set))
            REPORT(s, ERR_ALL, "Unable to reissue passports for volset %s", set->GetName());
    return 0;
}

LONG Comptroller::ReissueVolset(VolumeSet* set) {
    CTextTable table;
    // Parse gives the heading line, row 0; the criteria go into the added row 1, one cell per
    // column.
    table.Parse("immigrantState\timmigrantDirty\timmigrantVolset\timmigrantTLA\r\n");
    table.AddRows(1);
    const std::string name = std::string("=") + set->GetName();
    table.SetCell(1, 0, "=1");
    table.SetCell(1, 1, "=1");
    table.SetCell(1, 2, name.c_str());
    table.SetCell(1, 3, ">0x0000000000000000");
    CQString text;
    CQString* criteria = &text;
    DWORD refused = 0;
    if (!table.Write(criteria, &refused)) {
        REPORT(HSM_ERROR_BAD_INPUT, ERR_ALL, "Groomed/Dirty search");
        return HSM_ERROR_BAD_INPUT;
    }
    // The rows are read in full before the first passport is started, so the starts do not run
    // inside the open search.
    std::vector<ImmigrantRow> rows;
    const DWORD status = SearchImmigrantRows(text, kAllRows, &rows);
    if (status != 0) {
        REPORT(static_cast<LONG>(status), ERR_ALL, "Groomed/Dirty search");
        return static_cast<LONG>(status);
    }
    REPORT(0, ERR_TRACE_LOG, "Reissuing %d groomed/dirty passports for volset %s",
           static_cast<int>(rows.size()), set->GetName());
    OCache* cache = GetObjectCache();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const ImmigrantRow& row = *it;
        DWORD first = 0;
        std::memcpy(&first, row.id.bytes, sizeof first);
        ErrorSetObject(ErrorThreadRecord(), first);
        if (cache == nullptr) Assert("no object cache", __LINE__);
        auto* migrant = static_cast<Migrant*>(cache->Acquire(row.id, OCACHE_MIGRANT));
        if (migrant == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "migrant", MODULE, __LINE__);
        if (LONG s = migrant->Initialize(nullptr, TRUE)) {
            REPORT(s, ERR_ALL, "grooming migrant init");
        } else if (Volume* volume = FindVolume(row.volumeName, row.volsetName)) {
            // The copy is found, its level checked and its Clean started under one hold of the
            // migrant's lock, so the checks still apply when it starts. The guard ends with this
            // branch, before the migrant goes back to the cache.
            CriticalSectionGuard hold(migrant->LockSection());
            Immigrant* copy = migrant->FindImmigrant(row.shortName, volume, FALSE);
            Account* account = copy ? copy->GetAccount() : nullptr;
            const WORD level = copy ? copy->GetLevel() : IMMIGRANT_NO_LEVEL;
            if (copy == nullptr) {
                REPORT(HSM_ERROR_NOT_STORED, ERR_ALL, "reissue find immigrant");
            } else if (account == nullptr || level == IMMIGRANT_NO_LEVEL ||
                       account->GetLevelVolset(static_cast<WORD>(level + 1)) == nullptr) {
                // Its account's last level: there is nowhere to clean it to.
                REPORT(HSM_ERROR_MIGRATION_NOT_ALLOWED, ERR_ALL, "reissue: no outer level");
            } else {
                const FILETIME none = QuadToFileTime(MIGRATE_NO_DEADLINE);
                // These passports are not added to issued_, so they do not use up the allowance of
                // the issue rounds. A start that fails is only traced and the loop goes on to the
                // next row.
                if (LONG s =
                        copy->MigrateStart(MIGRATE_CLEAN, BUDGET_PRIORITY_ROUTINE, FALSE, none))
                    Trace(s, __LINE__, "reissue passport");
            }
        } else {
            REPORT(HSM_ERROR_VOLUME_NOT_FOUND, ERR_ALL, "reissue search");
        }
        cache->Return(migrant);
    }
    ErrorSetObject(ErrorThreadRecord(), 0);
    return 0;
}

LONG Comptroller::EnableGrooming(BOOL enable) {
    if (!IsRunning()) return TQ_ERROR_NOT_INITIALIZED;
    if (enable) {
        if (Account::IsGroomingEnabled()) return 0;
        Account::EnableAllGrooming();
        for (INSAgent* agent : InsAgents()) agent->Resume();
        return 0;
    }
    if (!Account::IsGroomingEnabled()) return 0;
    // Grooming is switched off before the wait, because WaitForCompletions sets quiescent_ early
    // only when it sees the switch off, which may take until its next timeout. Do not call this on
    // the Comptroller's own thread during an issue round: that thread is the one that sets the
    // event.
    Account::DisableAllGrooming();
    for (INSAgent* agent : InsAgents()) agent->Pause(TRUE);
    if (WaitForSingleObject(quiescent_, INFINITE) == WAIT_FAILED)
        REPORT(static_cast<LONG>(GetLastError()), ERR_ALL, "NT Error");
    return 0;
}

// A failure does not stop the loop: the remaining volumes and the object cache are still flushed,
// and the first status is what the caller gets.
LONG Comptroller::FlushCaches(BOOL final) {
    LONG first = 0;
    for (Volume* volume : SnapshotOf<Volume>(VolumeList())) {
        if (final) {
            // Only compared by the volume, never called: the Comptroller
            // holds the volume as its administrator for the last flush.
            volume->GrabExclusiveAgent(reinterpret_cast<Agent*>(this), nullptr);
            // Must precede this volume's flush, so that its modes are off by the time its last
            // data is written.
            volume->SetModes(VOLUME_MODE_OFF, VOLUME_MODE_OFF, VOLUME_WAIT_FOREVER);
        }
        if (LONG s = volume->Flush(final)) {
            REPORT(s, ERR_ALL, "volume cache flush");
            if (first == 0) first = s;
        }
    }
    if (OCache* cache = GetObjectCache()) {
        if (LONG s = cache->Flush(final)) {
            REPORT(s, ERR_ALL, "doc cache flush");
            if (first == 0) first = s;
        }
    }
    return first;
}
