// Conversions shared by the server: hexadecimal text to bytes and numbers,
// FILETIME to calendar fields and back, and the comparison of file times
// within the configured tolerance. Pure functions; thread-safe.
#pragma once

#include "platform/nttypes.h"

// Reads pairs of hexadecimal digits (either case, an optional leading 0x)
// into `out` from out[0] upward, or from out[n - 1] downward with reverse; a
// null `out` only counts. Stops after n bytes or at the end of the text; a
// final single digit is a byte with a low half of 0. Returns the bytes read,
// or 0 when the text holds any other character.
DWORD HexToBytes(const char* text, BYTE* out, DWORD n, BOOL reverse);
// Leading white space, then hexadecimal digits up to the first other
// character; no prefix.
DWORD HexToInt(const char* text);

// UTC calendar fields of a FILETIME.
struct CalendarTime {
    WORD year, month, day, hour, minute, second, milliseconds;
};
// false when the time has no calendar form (the top bit set).
bool FileTimeToCalendar(const FILETIME& time, CalendarTime& out);
// false when the fields are no valid date and time from 1601 on.
bool CalendarToFileTime(const CalendarTime& time, FILETIME& out);
ULONGLONG FileTimeToQuad(const FILETIME& time);
FILETIME QuadToFileTime(ULONGLONG value);

// The default tolerance of HSMFileTimeResolution: 20 seconds in 100 ns.
constexpr ULONGLONG HSM_FILE_TIME_RESOLUTION_DEFAULT = 200000000;
// 0 when a and b differ by at most the tolerance (the HSMFileTimeResolution
// setting unless given), else 1 when a is later and -1 when it is earlier.
int CompareFileTimes(const FILETIME& a, const FILETIME& b);
int CompareFileTimes(const FILETIME& a, const FILETIME& b, ULONGLONG tolerance);
// 1 when CompareFileTimes gives 0; else a "Times Inconsistent" report (fatal
// when *fatal is set; callers pass the TLMCrash setting) and 0.
BOOL CheckFileTimes(const FILETIME& a, const FILETIME& b, const BOOL* fatal);
BOOL CheckFileTimes(const FILETIME& a, const FILETIME& b, const BOOL* fatal, ULONGLONG tolerance);
