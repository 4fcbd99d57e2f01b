#include "platform/perfcount.h"

#include <time.h>

namespace {
// One tick per nanosecond of the monotonic clock.
constexpr LONGLONG kTicksPerSecond = 1000000000;
}  // namespace

BOOL QueryPerformanceCounter(LONGLONG* count) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *count = static_cast<LONGLONG>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LONGLONG* frequency) {
    *frequency = kTicksPerSecond;
    return TRUE;
}
