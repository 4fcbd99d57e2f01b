// The clock of the platform layer and NT's time of day. Every wait, Sleep and
// tick count reads this one clock, so a test can swap in a virtual clock and
// run a long retry window in milliseconds. Thread-safe.
//
// How a test uses the virtual clock:
//   ScopedVirtualClock clock;            // time stands still from here on
//   ... start the code under test ...
//   WaitForTimedWaiters(1);              // a thread is parked in a timed wait
//   AdvanceVirtualClock(90000);          // 90 s pass; due waits time out now
// or, for code that only sleeps and retries on one thread:
//   ScopedVirtualClock clock(/*autoAdvance=*/true);
//   // every timed wait that would block jumps the clock to its deadline
// Install the clock before the threads under test start waiting; the real
// clock comes back when the ScopedVirtualClock ends. The advancing calls are
// implemented with the waits (sync.cpp), because advancing wakes waiters.
#pragma once

#include <cstddef>

#include "platform/nttypes.h"

// The layer's monotonic milliseconds (real or virtual); never goes back.
ULONGLONG ClockNowMs();

// Milliseconds of the clock, cut to 32 bits: wraps after 49.7 days as NT's.
DWORD GetTickCount();

// Installs a virtual clock whose tick starts at startTickMs and whose wall
// time starts at startWall (100 ns since 1601; 0 means the real time now).
// With autoAdvance, a timed wait that would block moves the clock to its own
// deadline at once instead of blocking.
void InstallVirtualClock(ULONGLONG startTickMs = 0, ULONGLONG startWall = 0,
                         bool autoAdvance = false);
// Returns to the real clock; waits parked on the virtual clock re-read it.
void RemoveVirtualClock();
bool VirtualClockInstalled();
void SetVirtualClockAutoAdvance(bool on);

// Moves the virtual clock forward and wakes every wait that has come due.
// Fails (FALSE, ERROR_INVALID_FUNCTION) when no virtual clock is installed.
BOOL AdvanceVirtualClock(ULONGLONG ms);
// Moves the virtual clock to the earliest deadline of the threads parked in
// timed waits; FALSE when none is parked.
BOOL AdvanceVirtualClockToNextDeadline();
// Blocks (in real time) until at least count threads are parked in timed
// waits, so a test advances the clock only once the waiters are in place.
void WaitForTimedWaiters(std::size_t count);
// The same, counting only waits whose deadline is still ahead: after an
// advance, it returns once the woken threads have parked again.
void WaitForPendingTimedWaiters(std::size_t count);

class ScopedVirtualClock {
  public:
    explicit ScopedVirtualClock(bool autoAdvance = false, ULONGLONG startTickMs = 0,
                                ULONGLONG startWall = 0) {
        InstallVirtualClock(startTickMs, startWall, autoAdvance);
    }
    ~ScopedVirtualClock() { RemoveVirtualClock(); }
    ScopedVirtualClock(const ScopedVirtualClock&) = delete;
    ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;
};

// Calendar time, as NT breaks it down (UTC or local by the call).
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;  // 0 is Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr ULONGLONG kFileTimeUnixEpoch = 116444736000000000ull;
constexpr ULONGLONG kFileTimeTicksPerMs = 10000;

void GetSystemTimeAsFileTime(FILETIME* fileTime);
void GetSystemTime(SYSTEMTIME* systemTime);
void GetLocalTime(SYSTEMTIME* localTime);

// FALSE with ERROR_INVALID_PARAMETER for a time outside NT's range (a file
// time with its top bit set; a year outside 1601..30827; a field out of range,
// such as 31 April). SystemTimeToFileTime ignores wDayOfWeek.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
// Shift by the local zone's current offset from UTC, as NT does.
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, FILETIME* localFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, FILETIME* fileTime);
// -1, 0 or 1 as the first time is earlier, equal or later.
LONG CompareFileTime(const FILETIME* first, const FILETIME* second);

inline ULONGLONG FileTimeToUInt64(const FILETIME& ft) {
    return (ULONGLONG{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}
inline FILETIME FileTimeFromUInt64(ULONGLONG value) {
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}
