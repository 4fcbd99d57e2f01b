// The high-resolution performance counter: a monotonic tick count and its
// frequency, for timing calls (heap, transfers, SQL commands); and the
// cheapest tick count the machine has, for timing calls of a few
// nanoseconds (every heap block). Thread-safe.
#pragma once

#include <atomic>

#include "platform/nttypes.h"

// Ticks since an arbitrary start; never goes back. Always TRUE.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
// Ticks per second. Always TRUE.
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

namespace fast_ticks_detail {
constexpr int kUnknown = 0, kTimeStampCounter = 1, kMonotonic = 2;
inline constinit std::atomic<int> mode{kUnknown};
// Microseconds per tick as a fraction of 2^32, rounded up.
inline constinit std::atomic<ULONGLONG> microsecondsPer2To32Ticks{0};
// Picks the counter and measures its rate; returns the mode.
int Start();
ULONGLONG MonotonicNanoseconds();
}  // namespace fast_ticks_detail

// The processor's time-stamp counter where it runs at one rate on every
// processor and in every power state and the kernel keeps its own clock on
// it, else the monotonic clock in nanoseconds. The first call picks the
// counter and measures its rate against the monotonic clock (half a
// millisecond, once per process). Differences of two readings on any
// threads are never negative by more than the processors' counters differ.
inline ULONGLONG ReadFastTicks() {
    int mode = fast_ticks_detail::mode.load(std::memory_order_acquire);
    if (mode == fast_ticks_detail::kUnknown) mode = fast_ticks_detail::Start();
#if defined(__x86_64__) || defined(__i386__)
    if (mode == fast_ticks_detail::kTimeStampCounter) return __builtin_ia32_rdtsc();
#endif
    return fast_ticks_detail::MonotonicNanoseconds();
}

// Whole microseconds in a difference of two ReadFastTicks readings: one
// multiplication, no division.
inline ULONGLONG FastTicksToMicroseconds(ULONGLONG ticks) {
    const ULONGLONG rate =
        fast_ticks_detail::microsecondsPer2To32Ticks.load(std::memory_order_relaxed);
    return static_cast<ULONGLONG>((static_cast<unsigned __int128>(ticks) * rate) >> 32);
}
