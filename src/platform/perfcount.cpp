#include "platform/perfcount.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {
// One tick per nanosecond of the monotonic clock.
constexpr LONGLONG kTicksPerSecond = 1000000000;
// How long the time-stamp counter's rate is measured, in nanoseconds.
constexpr ULONGLONG kCalibrationNs = 500000;

// Whether a small text file (read with system calls alone: this runs
// under the first heap allocation) holds `word` as a whole word.
bool FileHasWord(const char* path, const char* word) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The first processor's lines come first; their flags fit in this.
    char text[8192];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = 0;
    const size_t length = std::strlen(word);
    for (const char* at = std::strstr(text, word); at; at = std::strstr(at + 1, word)) {
        const bool starts = at == text || at[-1] == ' ' || at[-1] == '\t' || at[-1] == '\n';
        const char after = at[length];
        if (starts && (after == ' ' || after == '\n' || after == 0)) return true;
    }
    return false;
}

bool TimeStampCounterUsable() {
#if defined(__x86_64__) || defined(__i386__)
    return FileHasWord("/proc/cpuinfo", "constant_tsc") &&
           FileHasWord("/proc/cpuinfo", "nonstop_tsc") &&
           FileHasWord("/sys/devices/system/clocksource/clocksource0/current_clocksource", "tsc");
#else
    return false;
#endif
}

#if defined(__x86_64__) || defined(__i386__)
// Both clocks at one instant: the counter read on either side of the
// monotonic clock, the narrowest of a few tries, so a thread switched out
// in the middle of one try does not skew the rate.
struct Instant {
    ULONGLONG ticks;
    ULONGLONG ns;
};

Instant ReadInstant() {
    Instant best{0, 0};
    ULONGLONG narrowest = ~0ull;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const ULONGLONG before = __builtin_ia32_rdtsc();
        const ULONGLONG ns = fast_ticks_detail::MonotonicNanoseconds();
        const ULONGLONG after = __builtin_ia32_rdtsc();
        if (after >= before && after - before < narrowest) {
            narrowest = after - before;
            best = {before + (after - before) / 2, ns};
        }
    }
    return best;
}
#endif

ULONGLONG RateOf(unsigned __int128 ticksPerSecondScaled) {
    // 2^32 * 10^6 / ticks per second, rounded up.
    const unsigned __int128 scaled = (static_cast<unsigned __int128>(1) << 32) * 1000000;
    return static_cast<ULONGLONG>((scaled + ticksPerSecondScaled - 1) / ticksPerSecondScaled);
}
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

namespace fast_ticks_detail {

ULONGLONG MonotonicNanoseconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * kTicksPerSecond + static_cast<ULONGLONG>(ts.tv_nsec);
}

int Start() {
    int chosen = kMonotonic;
    ULONGLONG rate = RateOf(kTicksPerSecond);
#if defined(__x86_64__) || defined(__i386__)
    if (TimeStampCounterUsable()) {
        const Instant first = ReadInstant();
        Instant last;
        do {
            last = ReadInstant();
        } while (last.ns - first.ns < kCalibrationNs);
        if (last.ticks > first.ticks) {
            chosen = kTimeStampCounter;
            rate = RateOf(static_cast<unsigned __int128>(last.ticks - first.ticks) *
                          kTicksPerSecond / (last.ns - first.ns));
        }
    }
#endif
    // Threads racing here measure alike; the rate is stored before the mode
    // that makes readers use it.
    microsecondsPer2To32Ticks.store(rate, std::memory_order_relaxed);
    int expected = kUnknown;
    mode.compare_exchange_strong(expected, chosen, std::memory_order_release,
                                 std::memory_order_relaxed);
    return mode.load(std::memory_order_relaxed);
}

}  // namespace fast_ticks_detail
