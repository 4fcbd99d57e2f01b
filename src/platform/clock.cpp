// Calendar arithmetic of NT's time of day. The clock itself lives with the
// waits in sync.cpp.
#include "platform/clock.h"

#include <time.h>

#include "platform/errors.h"

namespace {

constexpr ULONGLONG kTicksPerSecond = 10000000;
constexpr ULONGLONG kTicksPerDay = 86400 * kTicksPerSecond;
constexpr LONGLONG kDaysFrom1601To1970 = 134774;
// Keeps the top bit clear, so a value checked against it casts to LONGLONG without turning
// negative.
constexpr ULONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last. For 1970-01-01, y becomes 1969, era 4 and yoe 369.
    y -= m <= 2;
    const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days before the month in a March-based year: index 0 is March, and (153 * 1 + 2) / 5 puts 31
    // days before April. For 1 January the index is 10 and doy is 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the distance from 0000-03-01 to 1970-01-01: era 4 gives 584388 days, doe is
    // 135080, and the result is 0.
    return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

void CivilFromDays(LONGLONG z, LONGLONG* y, unsigned* m, unsigned* d) {
    z += 719468;
    const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term acts just on an era's final
    // day: doe 146096 gives 145999 / 365 = 399, where without it the year would come out as 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<LONGLONG>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(unsigned y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Indexes the table with m - 1, so the caller must already have checked that m is in 1..12.
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

BOOL InvalidParameter() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// The local zone's current offset from UTC, in file-time ticks.
LONGLONG LocalBias() {
    // The offset is the one in force now, not at the time being converted, so a July time
    // converted in winter shifts by the winter offset. tm_gmtoff is in seconds, positive east of
    // UTC.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    time_t seconds =
        static_cast<time_t>((FileTimeToUInt64(now) - kFileTimeUnixEpoch) / kTicksPerSecond);
    tm local{};
    localtime_r(&seconds, &local);
    return static_cast<LONGLONG>(local.tm_gmtoff) * static_cast<LONGLONG>(kTicksPerSecond);
}

BOOL Shift(const FILETIME* in, FILETIME* out, LONGLONG by) {
    if (in == nullptr || out == nullptr) return InvalidParameter();
    ULONGLONG value = FileTimeToUInt64(*in);
    if (value > kMaxFileTime) return InvalidParameter();
    LONGLONG shifted = static_cast<LONGLONG>(value) + by;
    // A result before 1601 is refused, and *out keeps its old value.
    if (shifted < 0) return InvalidParameter();
    *out = FileTimeFromUInt64(static_cast<ULONGLONG>(shifted));
    return TRUE;
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
    if (fileTime == nullptr || systemTime == nullptr) return InvalidParameter();
    ULONGLONG value = FileTimeToUInt64(*fileTime);
    if (value > kMaxFileTime) return InvalidParameter();
    LONGLONG days = static_cast<LONGLONG>(value / kTicksPerDay);
    ULONGLONG rest = value % kTicksPerDay;
    LONGLONG year;
    unsigned month, day;
    CivilFromDays(days - kDaysFrom1601To1970, &year, &month, &day);
    systemTime->wYear = static_cast<WORD>(year);
    systemTime->wMonth = static_cast<WORD>(month);
    systemTime->wDay = static_cast<WORD>(day);
    systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    systemTime->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
    // Whole minutes of the day, then the part within the hour: 01:30 is 90 minutes, and % 60
    // leaves 30.
    systemTime->wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond) % 60);
    systemTime->wSecond = static_cast<WORD>(rest / kTicksPerSecond % 60);
    systemTime->wMilliseconds = static_cast<WORD>(rest / kFileTimeTicksPerMs % 1000);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* fileTime) {
    if (st == nullptr || fileTime == nullptr) return InvalidParameter();
    // The month is tested before DaysInMonth uses it as an index. The year limits keep the day
    // count from going negative and the result within kMaxFileTime.
    if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
        st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999)
        return InvalidParameter();
    LONGLONG days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDaysFrom1601To1970;
    ULONGLONG value = static_cast<ULONGLONG>(days) * kTicksPerDay +
                      ((st->wHour * 60ull + st->wMinute) * 60 + st->wSecond) * kTicksPerSecond +
                      st->wMilliseconds * kFileTimeTicksPerMs;
    *fileTime = FileTimeFromUInt64(value);
    return TRUE;
}

void GetSystemTime(SYSTEMTIME* systemTime) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    FileTimeToSystemTime(&now, systemTime);
}

void GetLocalTime(SYSTEMTIME* localTime) {
    FILETIME now{}, local{};
    GetSystemTimeAsFileTime(&now);
    // A bias that would carry the time out of range leaves it in UTC.
    if (!FileTimeToLocalFileTime(&now, &local)) local = now;
    FileTimeToSystemTime(&local, localTime);
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, FILETIME* localFileTime) {
    return Shift(fileTime, localFileTime, LocalBias());
}

BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, FILETIME* fileTime) {
    // The same offset negated: a round trip gives back the start as long as the zone's offset does
    // not change between the two calls.
    return Shift(localFileTime, fileTime, -LocalBias());
}

LONG CompareFileTime(const FILETIME* first, const FILETIME* second) {
    ULONGLONG a = FileTimeToUInt64(*first), b = FileTimeToUInt64(*second);
    // Compared rather than subtracted, because a 64-bit difference would not fit in a LONG.
    return a < b ? -1 : a > b ? 1 : 0;
}
