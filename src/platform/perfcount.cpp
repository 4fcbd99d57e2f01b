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
        const ULONGLONG ns0 = MonotonicNanoseconds();
        const ULONGLONG tsc0 = __builtin_ia32_rdtsc();
        ULONGLONG ns1, tsc1;
        do {
            ns1 = MonotonicNanoseconds();
            tsc1 = __builtin_ia32_rdtsc();
        } while (ns1 - ns0 < kCalibrationNs);
        if (tsc1 > tsc0) {
            chosen = kTimeStampCounter;
            rate =
                RateOf(static_cast<unsigned __int128>(tsc1 - tsc0) * kTicksPerSecond / (ns1 - ns0));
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
