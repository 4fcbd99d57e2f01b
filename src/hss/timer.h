// A periodic interval on the system tick count (`Timer`), polled by its
// owner: the Migrator's re-prioritisation, the Comptroller's cache flush and
// each passport's priority aging. Check takes the timer's lock; Reset takes
// none and is called by Check or by the timer's one owner.
#pragma once

#include <atomic>

#include "platform/nttypes.h"
#include "tqmisc/root.h"

// The trace bit of "interval missed".
constexpr DWORD TIMER_TRACE = 0x400;

class Timer : public LockableRoot {
  public:
    // interval: milliseconds, below 2^31. rebase 0: after an expiry the next
    // period counts from the old deadline (a fixed cadence); otherwise from
    // the moment of the check. Starts the first period.
    Timer(DWORD interval, BOOL rebase);

    // The next period ends one interval from now.
    void Reset();
    // 1 when the period had ended (the tick count has passed its deadline),
    // and the next period is started; else 0. A timer polled more than one
    // period late expires once, traces "interval missed" and starts its
    // next period at the check, without catching up.
    DWORD Check();

    DWORD GetInterval() const { return interval_; }
    DWORD GetDeadline() const { return deadline_.load(); }

  private:
    const DWORD interval_;
    const BOOL rebase_;
    // A tick count, wrapping at 2^32 with it.
    std::atomic<DWORD> deadline_{0};
};
