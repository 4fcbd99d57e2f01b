#include "hss/timer.h"

#include "platform/clock.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/lockrank.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr const char* MODULE = "timer";

// The tick count wraps every 49.7 days: a deadline is due once the signed
// distance from it to now is above 0, which holds across the wrap (so no
// timer sticks for a whole wrap, nor fires on every poll after one).
bool Passed(DWORD now, DWORD deadline) {
    return static_cast<LONG>(now - deadline) > 0;
}
}  // namespace

Timer::Timer(DWORD interval, BOOL rebase)
    : LockableRoot(LockKind::Timer), interval_(interval), rebase_(rebase) {
    Reset();
}

void Timer::Reset() {
    deadline_ = GetTickCount() + interval_;
}

DWORD Timer::Check() {
    CriticalSectionGuard hold(LockSection());
    const DWORD now = GetTickCount();
    const DWORD deadline = deadline_.load();
    if (!Passed(now, deadline)) return 0;
    deadline_ = (rebase_ ? now : deadline) + interval_;
    if (Passed(now, deadline_.load())) {
        if (TraceOn(TIMER_TRACE)) HssTrace(0, "interval missed", MODULE, __LINE__);
        Reset();
    }
    return 1;
}
