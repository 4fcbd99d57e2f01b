/*
 * Checks the conversions between ids, hex, file times and calendar times and their text or fields,
 * and the array that reserves a range of addresses and commits pages as it fills. The reference
 * form of an id and the file time tolerance depend on the service named in an environment
 * variable, so those tests set it before the calls that need it. Conversions report bad input
 * through their result, and the arrays refuse to grow past their capacity.
 */
#include "tqmisc/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/environment.h"
#include "platform/home.h"
#include "platform/vmem.h"
#include "support/test_home.h"
#include "support/trace_stderr.h"
#include "tqmisc/convert.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"
#include "tqmisc/vmarray.h"

namespace {
// Bytes 0 to 15 in memory order, so that each pair of digits in a text shows which byte it came
// from. The first three groups print their bytes reversed, 03020100, and the last two print them
// in order.
Uuid Counting() {
    Uuid u;
    for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<BYTE>(i);
    return u;
}
}  // namespace

TEST(Uuid, TextInTheGuidLayout) {
    char* text = nullptr;
    Uuid u = Counting();
    ASSERT_EQ(UuidToText(&u, &text), 0u);
    EXPECT_STREQ(text, "03020100-0504-0706-0809-0A0B0C0D0E0F");
    // Frees the text that UuidToText handed out and sets the caller's pointer to null.
    EXPECT_EQ(FreeUuidText(&text), 0u);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(UuidToText(nullptr, &text), 14u);
    EXPECT_EQ(UuidToText(&u, nullptr), 14u);
}

TEST(Uuid, TextForms) {
    const std::string counting = "03020100-0504-0706-0809-0A0B0C0D0E0F";
    struct Case {
        const char* text;
        bool accepted;
        bool nil;  // else the counting bytes
    } cases[] = {
        {"03020100-0504-0706-0809-0A0B0C0D0E0F", true, false},
        {"03020100-0504-0706-0809-0a0b0c0d0e0f", true, false},  // either case
        {"0x000102030405060708090A0B0C0D0E0F", true, false},    // memory order
        {"~~\\\\HOST\\Tessard~03020100-0504-0706-0809-0A0B0C0D0E0F", true, false},
        {"~~\\\\HOST\\Tessard~0", true, true},
        {"0", true, true},
        {"", true, true},
        {nullptr, true, true},
        {"0x000102030405060708090A0B0C0D0E", false, false},      // 30 digits
        {"0x000102030405060708090A0B0C0D0E0F00", false, false},  // 34 digits
        {"03020100-0504-0706-0809-0A0B0C0D0E0", false, false},   // short
        {"03020100-0504-0706-0809-0A0B0C0D0E0F0", false, false},
        {"03020100x0504-0706-0809-0A0B0C0D0E0F", false, false},  // separator
        {"0302010G-0504-0706-0809-0A0B0C0D0E0F", false, false},  // not a digit
        {"{03020100-0504-0706-0809-0A0B0C0D0E0F}", false, false},
    };
    for (const Case& c : cases) {
        Uuid u = Counting();
        // Differs from the counting id and is not nil, so an accepted text cannot pass by leaving
        // the id untouched. After a refusal the content is not checked.
        u.bytes[0] = 0xEE;
        BOOL ok = TextToUuid(u, c.text);
        std::string name = c.text ? c.text : "(null)";
        EXPECT_EQ(ok != FALSE, c.accepted) << name;
        if (!c.accepted) continue;
        if (c.nil) {
            EXPECT_TRUE(u.IsNil()) << name;
        } else {
            EXPECT_TRUE(UuidEquals(u, Counting())) << name;
        }
    }
}

TEST(Uuid, AppendsPlainAndReferenceText) {
    CQString s;
    // A nil id is written as a single 0, which TextToUuid reads back as nil.
    EXPECT_TRUE(AppendUuidText(Uuid::Nil(), s, FALSE));
    EXPECT_STREQ(s.GetText(), "0");
    // The reference form names the service the settings are bound to.
    SetEnvironmentVariableA(Settings::kServiceNameVariable, nullptr);
    // With the variable removed there is no service to name, so the reference form fails instead
    // of writing a partial reference.
    CQString unbound("x");
    EXPECT_FALSE(AppendUuidText(Counting(), unbound, TRUE));
    SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    CQString r;
    ASSERT_TRUE(AppendUuidText(Counting(), r, TRUE));
    std::string expected =
        "~~\\\\" + ComputerName() + "\\Tessard~03020100-0504-0706-0809-0A0B0C0D0E0F";
    EXPECT_EQ(std::string(r.GetText()), expected);
    // The reference reads back to the same id, its host and service part being passed over.
    Uuid back;
    ASSERT_TRUE(TextToUuid(back, r.GetText()));
    EXPECT_FALSE(back.Differs(Counting()));
}

TEST(Uuid, CreatesDistinctVersion4Ids) {
    Uuid a, b;
    ASSERT_TRUE(UuidCreate(a));
    ASSERT_TRUE(UuidCreate(b));
    EXPECT_TRUE(a.Differs(b));
    // 32 digits, 4 dashes and the terminator.
    char text[37];
    FormatUuid(a, text);
    EXPECT_EQ(text[14], '4');  // version in the third group
    // Index 19 is the first digit of the fourth group. Its top two bits are fixed at 1 and 0,
    // which leaves 8, 9, A or B.
    EXPECT_NE(std::strchr("89AB", text[19]), nullptr);
}

TEST(Convert, HexToBytes) {
    struct Case {
        const char* text;
        DWORD n;
        BOOL reverse;
        DWORD result;
        std::string bytes;  // the first `result` bytes of out
    } cases[] = {
        {"0x0A0B", 2, FALSE, 2, "\x0A\x0B"},
        {"0x0A0B", 2, TRUE, 2, "\x0B\x0A"},
        {"0X0a0b", 4, TRUE, 2, "\x0B\x0A"},  // moved to the start
        {"0x0A0g", 2, FALSE, 0, ""},
        {"abc", 4, FALSE, 2, "\xAB\xC0"},
        {"0A0B0C", 2, FALSE, 2, "\x0A\x0B"},  // stops after n
        {"", 4, FALSE, 0, ""},
    };
    // The count n limits the bytes produced, not the digits read. An odd last digit fills the high
    // half of its byte, so "abc" gives AB C0, and a character that is not a digit makes the result
    // 0. With reverse the bytes found are swapped among themselves and start at out[0] even if n
    // allows more.
    for (const Case& c : cases) {
        BYTE out[8] = {};
        EXPECT_EQ(HexToBytes(c.text, out, c.n, c.reverse), c.result) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.result), c.bytes) << c.text;
        // A null output only counts, and gives the same number as a real conversion.
        EXPECT_EQ(HexToBytes(c.text, nullptr, c.n, c.reverse), c.result) << c.text << " counting";
    }
    // Leading blanks are skipped and reading ends at the first character that is not a digit: "1f"
    // is 31. In "0x10" that character is the x, which leaves 0.
    EXPECT_EQ(HexToInt("  1fZ"), 31u);
    EXPECT_EQ(HexToInt("0x10"), 0u);  // no prefix is accepted
    EXPECT_EQ(HexToInt("FFFFFFFF"), 0xFFFFFFFFu);
}

class ConvertSettings : public TraceToStderrTest {};

TEST_F(ConvertSettings, FileTimesWithinTheTolerance) {
    // File times count units of 100 ns, so one second is 10,000,000.
    const ULONGLONG second = 10000000;
    FILETIME base = QuadToFileTime(130000000000000000ull);
    struct Case {
        LONGLONG delta;  // seconds added to b
        int result;
    } cases[] = {{19, 0}, {-19, 0}, {20, 0}, {21, -1}, {-21, 1}, {0, 0}};
    // The limit of 20 seconds still counts as equal. Beyond it the sign gives the order: -1 when
    // the first time is the earlier one.
    for (const Case& c : cases) {
        FILETIME b = QuadToFileTime(FileTimeToQuad(base) + c.delta * static_cast<LONGLONG>(second));
        EXPECT_EQ(CompareFileTimes(base, b), c.result) << c.delta;
    }
    BOOL notFatal = FALSE;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(
        CheckFileTimes(base, QuadToFileTime(FileTimeToQuad(base) + 30 * second), &notFatal));
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("2012-12-14 23:06:40.000 != 2012-12-14 23:07:10.000"), std::string::npos)
        << report;
    EXPECT_TRUE(CheckFileTimes(base, base, &notFatal));
    // A tighter HSMFileTimeResolution of 10 seconds, in the bound service.
    SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    // 100,000,000 units of 100 ns are 10 seconds. The 19 seconds that counted as equal above are
    // now a difference.
    ASSERT_EQ(Settings::Tuning::HSMFileTimeResolution.SetNumber(100000000).LastWriteError(), 0u);
    EXPECT_EQ(CompareFileTimes(base, QuadToFileTime(FileTimeToQuad(base) + 19 * second)), -1);
    EXPECT_EQ(CompareFileTimes(base, QuadToFileTime(FileTimeToQuad(base) + 9 * second)), 0);
}

TEST(Convert, CalendarRoundTrip) {
    struct Case {
        CalendarTime time;
        bool valid;
    } cases[] = {
        {{1601, 1, 1, 0, 0, 0, 0}, true},    {{2000, 2, 29, 23, 59, 59, 999}, true},
        {{1900, 2, 29, 0, 0, 0, 0}, false},  {{2023, 13, 1, 0, 0, 0, 0}, false},
        {{1600, 12, 31, 0, 0, 0, 0}, false}, {{2023, 4, 31, 0, 0, 0, 0}, false},
        {{2023, 4, 30, 24, 0, 0, 0}, false},
    };
    // 2000 is a leap year because 400 divides it; 1900 is not. File times begin with 1601, so the
    // last day of 1600 has no value, and hour 24 is not taken as the next midnight.
    for (const Case& c : cases) {
        FILETIME t;
        ASSERT_EQ(CalendarToFileTime(c.time, t), c.valid) << c.time.year << "-" << c.time.month;
        if (!c.valid) continue;
        CalendarTime back;
        ASSERT_TRUE(FileTimeToCalendar(t, back));
        EXPECT_EQ(std::memcmp(&back, &c.time, sizeof back), 0) << c.time.year;
    }
    CalendarTime c;
    // A value with the top bit set is outside the range that can be turned into a calendar time.
    EXPECT_FALSE(FileTimeToCalendar(QuadToFileTime(0x8000000000000000ull), c));
}

TEST(VmArray, CommitsPagesOnlyAsTheyAreUsed) {
    const DWORD page = GetPageSize();
    VmArray array(1000, page);  // one element per page
    ASSERT_EQ(array.GetCapacity(), 1000u);
    // Construction only reserves addresses; no page is resident yet.
    EXPECT_EQ(GetResidentBytes(array.GetBase(), 1000ull * page), 0u);
    std::string element(page, 'x');
    for (int i = 0; i < 3; ++i) EXPECT_EQ(array.Append(element.data()), i);
    EXPECT_EQ(array.GetCommittedBytes(), 3 * page);
    EXPECT_EQ(GetResidentBytes(array.GetBase(), 1000ull * page), 3ull * page);
    EXPECT_EQ(static_cast<char*>(array.At(2))[page - 1], 'x');
    EXPECT_EQ(array.At(3), nullptr);  // the count is past the last element
    EXPECT_EQ(array.At(-1), nullptr);
    // Clearing gives the pages back, not just the count. That is why the element appended next
    // reads as zeros and not as the old 'x'.
    array.Clear();
    EXPECT_EQ(array.GetCount(), 0u);
    EXPECT_EQ(GetResidentBytes(array.GetBase(), 1000ull * page), 0u);
    EXPECT_EQ(array.Append(nullptr), 0);  // a fresh page reads as zeros
    EXPECT_EQ(static_cast<char*>(array.At(0))[0], '\0');
}

TEST(VmArray, RefusesPastItsReservation) {
    // A capacity of 0 selects the list's default of 16384.
    UuidList list(0);
    EXPECT_EQ(list.GetCapacity(), 16384u);
    BYTE id[16] = {1};
    for (LONG i = 0; i < 16384; ++i) ASSERT_EQ(list.Append(id), i);
    // A full list returns -1 and keeps its count and its elements.
    EXPECT_EQ(list.Append(id), -1);
    EXPECT_FALSE(list.SetCount(16385));
    EXPECT_EQ(list.GetCount(), 16384u);
    EXPECT_EQ(static_cast<BYTE*>(list.At(16383))[0], 1);
    // Three elements of 8 bytes fill only part of a page, yet a fourth is refused: the limit is
    // the element count, not the committed memory.
    VmArray small(3, 8);
    EXPECT_TRUE(small.SetCount(3));
    EXPECT_FALSE(small.SetCount(4));
    VmArray huge(0x7FFFFFFF, 4096);  // cut so the range fits in 32 bits
    // 0xFFFFFFFF / 4096 is 1048575 elements; the count asked for would need far more than 32 bits
    // of bytes.
    EXPECT_EQ(huge.GetCapacity(), 0xFFFFFFFFu / 4096);
}
