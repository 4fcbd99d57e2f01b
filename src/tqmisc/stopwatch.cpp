/*
 * Turns two readings of the performance counter into whole milliseconds or microseconds. Start
 * stores the unit and the first reading, so it comes before Stop; Stop leaves both alone and can
 * be called again for a later total.
 */
#include "tqmisc/stopwatch.h"

#include "platform/perfcount.h"

ULONGLONG StopwatchTicksToUnit(ULONGLONG ticks, ULONGLONG frequency, DWORD unit) {
    // Any unit other than milliseconds counts as microseconds. The division truncates: 25000 ticks
    // at 10000000 per second give 2500 microseconds, but 2 milliseconds.
    const ULONGLONG perSecond = unit == STOPWATCH_MILLISECONDS ? 1000 : 1000000;
    if (frequency == 0) return 0;
    // 128-bit product: ticks * 1000000 wraps 64 bits after a few hours of a
    // nanosecond counter.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(ticks) * perSecond;
    return static_cast<ULONGLONG>(scaled / frequency);
}

void Stopwatch::Start(DWORD timeUnit) {
    unit = timeUnit;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    startCount = now.QuadPart;
}

DWORD Stopwatch::Stop() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    stopCount = now.QuadPart;
    // A reading no higher than the start gives 0, not a huge unsigned difference.
    const ULONGLONG ticks =
        stopCount > startCount ? static_cast<ULONGLONG>(stopCount - startCount) : 0;
    elapsed = StopwatchTicksToUnit(ticks, static_cast<ULONGLONG>(frequency), unit);
    return static_cast<DWORD>(elapsed);
}
