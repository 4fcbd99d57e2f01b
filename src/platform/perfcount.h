// The high-resolution performance counter: a monotonic tick count and its
// frequency, for timing calls (heap, transfers, SQL commands). Thread-safe.
#pragma once

#include "platform/nttypes.h"

// Ticks since an arbitrary start; never goes back. Always TRUE.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
// Ticks per second. Always TRUE.
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
