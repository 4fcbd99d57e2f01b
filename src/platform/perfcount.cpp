#include "platform/perfcount.h"

#include <time.h>

namespace {
// One tick per nanosecond of the monotonic clock.
constexpr LONGLONG kTicksPerSecond = 1000000000;
}  // namespace

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    frequency->QuadPart = kTicksPerSecond;
    return TRUE;
}
