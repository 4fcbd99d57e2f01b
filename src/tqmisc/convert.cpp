/*
 * Turns hexadecimal text into bytes or numbers and translates 64-bit counts of 100 ns ticks since
 * 1601 to and from calendar fields. Both calendar directions go through a day number relative to
 * 1970, so the leap-year arithmetic sits in one pair of helpers. The time comparisons work on the
 * raw tick counts instead, and calendar form is used there only to word the report of a mismatch.
 * The overloads without a tolerance read the setting at each call and forward to the others.
 */
#include "tqmisc/convert.h"

#include <cstdio>
#include <cstdlib>

#include "tqmisc/hssstatus.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr ULONGLONG TICKS_PER_MILLISECOND = 10000;
constexpr ULONGLONG TICKS_PER_DAY = 864000000000ull;
// Days from 1601-01-01 to 1970-01-01.
constexpr LONGLONG EPOCH_1601_TO_1970_DAYS = 134774;

// The one place this module reports; fatal ends the process.
void Report(unsigned line, const char* text, DWORD status, bool fatal) {
    ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(status), ERR_TRACE, fatal ? 1 : 0, "convert",
                static_cast<int>(line), "%s", text);
}

// The -1 also covers the terminating NUL, which is what stops HexToInt at the end of its text.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day is the last day of its year and needs no special
    // case. 1970-01-01 becomes year 1969, era 4, doy 306 and doe 135080; 4 * 146097 + 135080 -
    // 719468 gives 0.
    y -= m <= 2;
    LONGLONG era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

void CivilFromDays(LONGLONG z, LONGLONG& y, unsigned& m, unsigned& d) {
    z += 719468;
    LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days before dividing by 365, keeping yoe within 0 to 399. On
    // the last day of an era, doe 146096, they give 145999 / 365 = 399; without the final term it
    // would be 400.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<LONGLONG>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool IsLeap(unsigned y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
}  // namespace

DWORD HexToBytes(const char* text, BYTE* out, DWORD n, BOOL reverse) {
    if (text == nullptr) return 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    DWORD count = 0;
    while (count < n && *text != '\0') {
        int hi = HexValue(text[0]);
        if (hi < 0) return 0;
        // An odd last digit becomes the high half: "ABC" gives AB C0.
        int lo = 0;
        if (text[1] != '\0') {
            lo = HexValue(text[1]);
            if (lo < 0) return 0;
            text += 2;
        } else {
            text += 1;
        }
        if (out != nullptr) {
            BYTE b = static_cast<BYTE>(hi << 4 | lo);
            if (reverse) {
                out[n - 1 - count] = b;
            } else {
                out[count] = b;
            }
        }
        ++count;
    }
    // Filling from the top leaves a gap at the bottom when the text is short, so the bytes move
    // down to out[0]. "1234" with n = 4 fills out[3] = 12 and out[2] = 34, then ends as 34 12.
    // Copying upward is correct for the overlap because the source lies above the target.
    if (reverse && out != nullptr && count < n) {
        for (DWORD i = 0; i < count; ++i) out[i] = out[n - count + i];
    }
    return count;
}

DWORD HexToInt(const char* text) {
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n' || *text == '\v' ||
           *text == '\f')
        ++text;
    DWORD value = 0;
    // Beyond eight digits the earlier ones are shifted out and the last eight remain. "0x10" gives
    // 0, since the x ends the number.
    for (int v; (v = HexValue(*text)) >= 0; ++text) value = value << 4 | static_cast<DWORD>(v);
    return value;
}

ULONGLONG FileTimeToQuad(const FILETIME& time) {
    return static_cast<ULONGLONG>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

FILETIME QuadToFileTime(ULONGLONG value) {
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(value);
    t.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return t;
}

bool FileTimeToCalendar(const FILETIME& time, CalendarTime& out) {
    ULONGLONG ticks = FileTimeToQuad(time);
    if (ticks >> 63) return false;
    LONGLONG days = static_cast<LONGLONG>(ticks / TICKS_PER_DAY);
    // Ticks below a millisecond are dropped, so a round trip through CalendarTime can come back up
    // to 9999 ticks earlier.
    ULONGLONG ms = (ticks % TICKS_PER_DAY) / TICKS_PER_MILLISECOND;
    LONGLONG y;
    unsigned m, d;
    CivilFromDays(days - EPOCH_1601_TO_1970_DAYS, y, m, d);
    out.year = static_cast<WORD>(y);
    out.month = static_cast<WORD>(m);
    out.day = static_cast<WORD>(d);
    out.hour = static_cast<WORD>(ms / 3600000);
    out.minute = static_cast<WORD>(ms / 60000 % 60);
    out.second = static_cast<WORD>(ms / 1000 % 60);
    out.milliseconds = static_cast<WORD>(ms % 1000);
    return true;
}

bool CalendarToFileTime(const CalendarTime& t, FILETIME& out) {
    static const unsigned monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it indexes monthDays. The year limit keeps the tick count
    // below the top bit, so FileTimeToCalendar accepts each result.
    if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1) return false;
    unsigned last = monthDays[t.month - 1] + (t.month == 2 && IsLeap(t.year) ? 1 : 0);
    if (t.day > last || t.hour > 23 || t.minute > 59 || t.second > 59 || t.milliseconds > 999)
        return false;
    LONGLONG days = DaysFromCivil(t.year, t.month, t.day) + EPOCH_1601_TO_1970_DAYS;
    ULONGLONG ms =
        ((static_cast<ULONGLONG>(t.hour) * 60 + t.minute) * 60 + t.second) * 1000 + t.milliseconds;
    out = QuadToFileTime(static_cast<ULONGLONG>(days) * TICKS_PER_DAY + ms * TICKS_PER_MILLISECOND);
    return true;
}

int CompareFileTimes(const FILETIME& a, const FILETIME& b) {
    return CompareFileTimes(a, b, Settings::Tuning::HSMFileTimeResolution.GetNumber());
}

BOOL CheckFileTimes(const FILETIME& a, const FILETIME& b, const BOOL* fatal) {
    return CheckFileTimes(a, b, fatal, Settings::Tuning::HSMFileTimeResolution.GetNumber());
}

int CompareFileTimes(const FILETIME& a, const FILETIME& b, ULONGLONG tolerance) {
    ULONGLONG qa = FileTimeToQuad(a), qb = FileTimeToQuad(b);
    // Subtracting the smaller from the larger keeps the unsigned difference from wrapping.
    // Equality within a tolerance is not transitive: at 20 seconds, 0 s equals 15 s and 15 s
    // equals 30 s, yet 0 s is earlier than 30 s.
    ULONGLONG d = qa > qb ? qa - qb : qb - qa;
    if (d <= tolerance) return 0;
    return qa > qb ? 1 : -1;
}

BOOL CheckFileTimes(const FILETIME& a, const FILETIME& b, const BOOL* fatal, ULONGLONG tolerance) {
    if (CompareFileTimes(a, b, tolerance) == 0) return TRUE;
    char texts[2][40];
    const FILETIME* times[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        CalendarTime c;
        // A time without calendar form is still reported, as its raw 64-bit value.
        if (!FileTimeToCalendar(*times[i], c)) {
            std::snprintf(texts[i], sizeof texts[i], "0x%016llX",
                          static_cast<unsigned long long>(FileTimeToQuad(*times[i])));
            continue;
        }
        std::snprintf(texts[i], sizeof texts[i], "%04hu-%02hu-%02hu %02hu:%02hu:%02hu.%03hu",
                      c.year, c.month, c.day, c.hour, c.minute, c.second, c.milliseconds);
    }
    char message[96];
    std::snprintf(message, sizeof message, "%s != %s", texts[0], texts[1]);
    // A null `fatal` counts as not fatal.
    Report(__LINE__, message, HSM_ERROR_TIMES_INCONSISTENT, fatal != nullptr && *fatal);
    return FALSE;
}
