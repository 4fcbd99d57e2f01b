// A stopwatch over the performance counter, timing heap calls (microseconds),
// transfers and SQL commands (milliseconds). One thread uses one stopwatch.
#pragma once

#include "platform/nttypes.h"

constexpr DWORD STOPWATCH_MICROSECONDS = 1;
constexpr DWORD STOPWATCH_MILLISECONDS = 2;

struct Stopwatch {
    LONGLONG startCount = 0;
    LONGLONG stopCount = 0;
    ULONGLONG elapsed = 0;  // in the unit, as of the last Stop
    DWORD unit = STOPWATCH_MICROSECONDS;

    void Start(DWORD timeUnit);
    // Returns the elapsed time in the unit, low 32 bits; the whole value stays
    // in `elapsed`.
    DWORD Stop();
};

// Ticks to the unit without overflow for any tick count.
ULONGLONG StopwatchTicksToUnit(ULONGLONG ticks, ULONGLONG frequency, DWORD unit);
