#include "platform/perfcount.h"

#include <gtest/gtest.h>
#include <time.h>

namespace {

LONGLONG Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

// The fast counter is compared with the monotonic clock over a short real
// sleep: the processor's counter runs on real time, which no injectable
// clock stands for. Its microseconds lie between the monotonic clock's
// readings taken inside and outside its own.
TEST(FastTicks, MeasureWhatTheMonotonicClockMeasures) {
    for (int round = 0; round < 3; ++round) {
        const LONGLONG outerStart = Now();
        const ULONGLONG start = ReadFastTicks();
        const LONGLONG innerStart = Now();
        const timespec pause{0, 5000000};
        nanosleep(&pause, nullptr);
        const LONGLONG innerStop = Now();
        const ULONGLONG stop = ReadFastTicks();
        const LONGLONG outerStop = Now();
        ASSERT_GT(stop, start);
        const double us = static_cast<double>(FastTicksToMicroseconds(stop - start));
        EXPECT_GE(us, (innerStop - innerStart) / 1000.0 * 0.99 - 1) << round;
        EXPECT_LE(us, (outerStop - outerStart) / 1000.0 * 1.01 + 1) << round;
    }
}

}  // namespace
