/*
 * Checks tick conversion with fixed numbers, then runs a real Stopwatch, where only relations
 * between fields are compared because the elapsed time varies.
 */
#include "tqmisc/stopwatch.h"

#include <gtest/gtest.h>

TEST(Stopwatch, TicksConvertWithoutOverflow) {
    struct Case {
        const char* name;
        ULONGLONG ticks, frequency;
        DWORD unit;
        ULONGLONG expected;
    } cases[] = {
        {"1 ms at 1 GHz in us", 1000000, 1000000000, STOPWATCH_MICROSECONDS, 1000},
        {"1 ms at 1 GHz in ms", 1000000, 1000000000, STOPWATCH_MILLISECONDS, 1},
        {"sub-unit truncates", 999, 1000000000, STOPWATCH_MICROSECONDS, 0},
        // 3 hours of a 1 GHz counter: ticks * 1000000 is past 2^64.
        {"3 h at 1 GHz in us", 10800ull * 1000000000, 1000000000, STOPWATCH_MICROSECONDS,
         10800ull * 1000000},
        {"3.58 MHz counter", 3579545, 3579545, STOPWATCH_MILLISECONDS, 1000},
        {"no frequency", 5, 0, STOPWATCH_MICROSECONDS, 0},
    };
    // Fractions are dropped: 999 ticks at 1 GHz are 0.999 microseconds and give 0. A zero
    // frequency also gives 0.
    for (const Case& c : cases)
        EXPECT_EQ(StopwatchTicksToUnit(c.ticks, c.frequency, c.unit), c.expected) << c.name;
}

TEST(Stopwatch, StopKeepsWholeValueAndReturnsLowWord) {
    Stopwatch sw;
    sw.Start(STOPWATCH_MILLISECONDS);
    const DWORD ms = sw.Stop();
    EXPECT_EQ(sw.unit, STOPWATCH_MILLISECONDS);
    // A DWORD holds only the low 32 bits, so the cast cuts elapsed the same way before comparing.
    EXPECT_EQ(ms, static_cast<DWORD>(sw.elapsed));
    EXPECT_GE(sw.stopCount, sw.startCount);
}
