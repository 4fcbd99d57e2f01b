/*
 * Checks the tick count, the waits and the conversions between file times and calendar times.
 * Tests that depend on the current time install a scoped virtual clock with a chosen start, so
 * their results are exact; the conversion tests work on fixed values and need no clock. Refusals
 * are checked through both the return value and the last error.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/errors.h"
#include "platform/sync.h"

namespace {
// File times count units of 100 ns, so a day is 86400 * 10000000 of them.
constexpr ULONGLONG kDay = 864000000000ull;
constexpr ULONGLONG kHour = 36000000000ull;
}  // namespace

TEST(Clock, TickCountWrapsAndWaitsDoNot) {
    // Starts 0x100 ms before the 32-bit count wraps. The wait of 0x200 ms ends at 0x100000100,
    // whose low 32 bits are 0x100.
    ScopedVirtualClock clock(false, 0xFFFFFF00ull);
    EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
    // Nothing sets the event, so the wait can end only if the clock moves on to its deadline by
    // itself.
    SetVirtualClockAutoAdvance(true);
    DWORD before = GetTickCount();
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0x200), WAIT_TIMEOUT);  // its deadline lies past the wrap
    EXPECT_EQ(GetTickCount(), 0x100u);
    EXPECT_EQ(GetTickCount() - before, 0x200u);  // unsigned differences survive the wrap
    CloseHandle(e);
}

TEST(Clock, AdvanceNeedsAVirtualClock) {
    // Holds only while no virtual clock is installed, so a test that installs one must remove it
    // before it ends.
    EXPECT_FALSE(VirtualClockInstalled());
    EXPECT_FALSE(AdvanceVirtualClock(1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST(FileTime, CalendarConversions) {
    struct Case {
        const char* name;
        ULONGLONG fileTime;
        SYSTEMTIME st;  // year, month, day of week, day, h, m, s, ms
    } cases[] = {
        {"origin", 0, {1601, 1, 1, 1, 0, 0, 0, 0}},
        {"unix epoch", kFileTimeUnixEpoch, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {"leap day", 125963012967890000ull, {2000, 2, 2, 29, 12, 34, 56, 789}},
        {"last ms of 1999", 125911583999990000ull, {1999, 12, 5, 31, 23, 59, 59, 999}},
        {"last ms of year 30827", 9223149887999990000ull, {30827, 12, 5, 31, 23, 59, 59, 999}},
    };
    // SYSTEMTIME stops at milliseconds, so the round trip is exact only because each file time
    // here is a multiple of 10000.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILETIME ft = FileTimeFromUInt64(c.fileTime);
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(st.wYear, c.st.wYear);
        EXPECT_EQ(st.wMonth, c.st.wMonth);
        EXPECT_EQ(st.wDayOfWeek, c.st.wDayOfWeek);
        EXPECT_EQ(st.wDay, c.st.wDay);
        EXPECT_EQ(st.wHour, c.st.wHour);
        EXPECT_EQ(st.wMinute, c.st.wMinute);
        EXPECT_EQ(st.wSecond, c.st.wSecond);
        EXPECT_EQ(st.wMilliseconds, c.st.wMilliseconds);
        FILETIME back{};
        SYSTEMTIME in = c.st;
        // No row falls on day 6, so a conversion that relied on this field would be caught.
        in.wDayOfWeek = 6;  // ignored
        ASSERT_TRUE(SystemTimeToFileTime(&in, &back));
        EXPECT_EQ(FileTimeToUInt64(back), c.fileTime);
    }
}

TEST(FileTime, OutOfRangeIsRefused) {
    // The first value with the top bit set, just past the range that converts.
    FILETIME top = FileTimeFromUInt64(0x8000000000000000ull);
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&top, &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Each row breaks one field of an otherwise good date; 1900 is no leap year, as it divides by
    // 100 but not by 400.
    struct Case {
        const char* name;
        SYSTEMTIME st;
    } cases[] = {
        {"year 1600", {1600, 12, 0, 31, 0, 0, 0, 0}},
        {"month 13", {2000, 13, 0, 1, 0, 0, 0, 0}},
        {"day 0", {2000, 1, 0, 0, 0, 0, 0, 0}},
        {"31 April", {2000, 4, 0, 31, 0, 0, 0, 0}},
        {"29 February 1900", {1900, 2, 0, 29, 0, 0, 0, 0}},
        {"hour 24", {2000, 1, 0, 1, 24, 0, 0, 0}},
        {"second 60", {2000, 1, 0, 1, 0, 0, 60, 0}},
        {"ms 1000", {2000, 1, 0, 1, 0, 0, 0, 1000}},
    };
    for (const Case& c : cases) {
        FILETIME ft{};
        // Cleared so that the code left by the row before cannot pass for this one's.
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&c.st, &ft)) << c.name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
    }
}

TEST(FileTime, LocalTimeFollowsTheZone) {
    // A POSIX zone string gives what is added to local time to reach UTC, hence the minus sign for
    // a zone east of it.
    setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, no summer time
    tzset();
    FILETIME utc = FileTimeFromUInt64(kFileTimeUnixEpoch + 10 * kDay), local{}, back{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    EXPECT_EQ(FileTimeToUInt64(local) - FileTimeToUInt64(utc), 2 * kHour);
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(FileTimeToUInt64(back), FileTimeToUInt64(utc));

    // 2030-06-01 12:00:00 UTC on the virtual clock.
    ScopedVirtualClock clock(false, 0, 134774ull * kDay + 22066ull * kDay + 12 * kHour);
    // The clock's start adds 134774 days from 1601 to 1970 and 22066 more to 1 June 2030: 60 *
    // 365, 15 leap days and 151 days since 1 January.
    SYSTEMTIME sys{}, loc{};
    GetSystemTime(&sys);
    GetLocalTime(&loc);
    EXPECT_EQ(sys.wYear, 2030);
    EXPECT_EQ(sys.wMonth, 6);
    EXPECT_EQ(sys.wDay, 1);
    EXPECT_EQ(sys.wHour, 12);
    EXPECT_EQ(loc.wHour, 14);
}

TEST(FileTime, Compare) {
    // One apart across the 32-bit boundary: a has halves 1 and 0, b has 0 and 0xFFFFFFFF, so
    // comparing low halves first would reverse the answer.
    FILETIME a = FileTimeFromUInt64(0x100000000ull), b = FileTimeFromUInt64(0xFFFFFFFFull);
    EXPECT_EQ(CompareFileTime(&a, &b), 1);  // the high half decides
    EXPECT_EQ(CompareFileTime(&b, &a), -1);
    EXPECT_EQ(CompareFileTime(&a, &a), 0);
}
