// The `Comptroller`: the one thread that paces background migration. Budgets
// that need grooming queue themselves in its budget queue; it hands each an
// allowance of passports, keeps at most MaxPassports of them outstanding and
// waits for their completions (MigrateDone) before it issues more. Around
// that it polls the accounts for manual and daily grooming, lets every
// budget check its space, starts low-load grooming when the clients' load
// stays low, and flushes the volume and document caches on its timer. At
// start it takes up the work a restart interrupted: active passports, lost
// Cleans of groomed dirty copies and interrupted document deletions.
//
// Locking: the Comptroller's own lock (rank Comptroller) guards issued, done
// and the wake threshold; it is never held while a budget is called, a
// cache flushed or an event waited for. MigrateDone runs on the completing
// thread. The budget queue is a msgque with its own lock.
#pragma once

#include <atomic>
#include <vector>

#include "hss/msgque.h"
#include "hss/timer.h"
#include "platform/nttypes.h"
#include "tqmisc/root.h"
#include "tqmisc/thread.h"

class Budget;
class Immigrant;
class VolumeSet;
class llistNode;

// The bits of the statistics word HSMGroomState.
constexpr DWORD GROOM_STATE_ENABLED = 0x1;
constexpr DWORD GROOM_STATE_ISSUING = 0x2;

// The trace bit of the Comptroller and the budgets.
constexpr DWORD COMPTROLLER_TRACE = 0x10;

class Comptroller : public Thread, public LockableRoot {
  public:
    // The events; not running, no budget queue until Main (or Setup).
    Comptroller();
    // Only the tests' Comptrollers are destroyed, once stopped.
    ~Comptroller() override;

    // Setup, the restart work, "Comptroller initialized", then the loop
    // until Kill.
    DWORD Main() override;
    // Steps 1 to 5 of Main: the settings, the grooming table, the timer and
    // the budget queue. Main calls it when nothing did before.
    void Setup();
    // The restart work of Main: active passports, lost Cleans, interrupted
    // deletions.
    void Restart();

    // A Clean or Delete issued with the notify flag completed.
    void MigrateDone(Immigrant* copy, DWORD function, LONG status);
    // 0, or 12369 before the loop runs. Disabling waits until the
    // Comptroller issues no more.
    LONG EnableGrooming(BOOL enable);
    // Every volume and the object cache; final: volumes' transactions and
    // migration off first. 0 or the first failure (reported).
    LONG FlushCaches(BOOL final);
    // 1 when the clients' load has stayed low long enough; one measurement.
    DWORD IsLoadLow();

    msgque* GetBudgetQueue() const { return queue_; }
    BYTE* GetGroomingTable() const { return table_; }
    DWORD GetGroomingTableSize() const { return tableSize_; }

    // A budget whose balance started nothing: it is queued again once an
    // interval has passed, so a search that keeps failing is not repeated
    // at once.
    void DeferBudget(Budget* budget);
    DWORD DeferredCount();

    void PollAccounts();
    void CheckBudgets();
    void LowLoadGroom();
    LONG ReissueLost();
    LONG ReissueVolset(VolumeSet* set);
    // One pass of the loop after its wait: flush on the timer, and with
    // grooming enabled the polls and the issue rounds.
    void Pass();

    bool IsRunning() const { return running_.load() != 0; }
    DWORD GetMaxPassports() const { return maxPassports_; }
    DWORD GetInterval() const { return interval_; }
    DWORD GetIssued();
    DWORD GetDone();
    DWORD GetWakeThreshold();
    DWORD GetLowLoadThreshold() const { return lowThreshold_; }
    DWORD GetLowLoadIntervals() const { return lowIntervals_; }
    HANDLE GetQuiescentEvent() const { return quiescent_; }
    // Passes of the loop since the thread started.
    DWORD GetPassCount() const { return passes_.load(); }

  protected:
    // One budget's turn in an issue round (Budget::Balance).
    virtual LONG BalanceBudget(Budget* budget, DWORD allowance, DWORD* granted, BOOL volsetOnly);

  private:
    // The issue rounds while the budget queue holds a budget.
    void Issue();
    void WaitForCompletions();
    void FlushOnTimer();
    void SetIssuing(bool on);
    // Deferred budgets whose interval has passed go back into the queue.
    void RequeueDeferred();
    // Waits on the event (or none: the timer alone) and the stop event, at
    // most the interval: WAIT_OBJECT_0 for the event, WAIT_TIMEOUT, or
    // WAIT_OBJECT_0 + 1 when stopping.
    DWORD WaitOrStop(HANDLE event);
    // Requires: lock held.
    void Normalise();

    std::atomic<DWORD> running_{0};
    std::atomic<DWORD> passes_{0};
    DWORD interval_ = 30000;
    Timer* flushTimer_ = nullptr;
    DWORD loadCountdown_ = 0;
    DWORD lastLoadSum_ = 0;
    DWORD lowThreshold_ = 0;
    DWORD lowIntervals_ = 0;
    DWORD lowCount_ = 0;
    DWORD allTried_ = 0;
    llistNode* cycleStart_ = nullptr;
    llistNode* cursor_ = nullptr;
    msgque* queue_ = nullptr;
    HANDLE queueEvent_ = nullptr;
    HANDLE quiescent_ = nullptr;
    DWORD maxPassports_ = 20;
    DWORD issued_ = 0;
    DWORD done_ = 0;
    DWORD wake_ = 0;
    HANDLE completion_ = nullptr;
    BYTE* table_ = nullptr;
    DWORD tableSize_ = 0;
    bool setUp_ = false;
    struct Deferred {
        Budget* budget;
        DWORD since;
    };
    std::vector<Deferred> deferred_;  // under the lock
};

// The server's Comptroller once start-up made it (budgets and copies find
// it here), or none. A test sets its own and clears it.
Comptroller* GetComptroller();
void SetComptroller(Comptroller* comptroller);

// Installs the storage engine's Comptroller: start-up level 6 makes and
// starts it, shutdown flushes through it (FlushCaches(1)) and kills it
// before the migrators, and the copies' completions reach its MigrateDone.
void InstallComptroller();
