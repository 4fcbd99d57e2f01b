/*
 * Runs _strnicmp over a table of text pairs in both argument orders, and _stricmp too on the rows
 * without a limit, comparing only the signs of the results. A second test then pins the exact
 * return value for three pairs. Together they fix the sort order and the number a caller gets
 * back.
 */
#include "platform/crt.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// Subtracts two comparisons to get -1, 0 or 1, so the table states an order and not its size: 5
// gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
int Sign(int v) {
    return (v > 0) - (v < 0);
}

// The conversion wraps to the largest std::size_t, so the limit never ends a comparison here and
// the NUL does.
constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

TEST(CrtCompare, FoldsOnlyAsciiLettersToLowerCase) {
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        std::size_t count;  // kWhole: _stricmp as well as _strnicmp
        int sign;
    } cases[] = {
        {"equal", "VOL001", "VOL001", kWhole, 0},
        {"case differs", "Archive", "aRCHIVE", kWhole, 0},
        {"empty texts", "", "", kWhole, 0},
        {"first difference decides", "abd", "ABC", kWhole, 1},
        {"shorter sorts first", "abc", "ABCD", kWhole, -1},
        {"longer sorts after", "ABCD", "abc", kWhole, 1},
        // Folding to lower case puts '_' (between Z and a) before letters.
        {"underscore before upper letter", "_", "A", kWhole, -1},
        {"bracket before lower letter", "[", "a", kWhole, -1},
        {"at sign stays below A", "@", "a", kWhole, -1},
        // Bytes above 0x7F are left alone and count as unsigned.
        {"high byte not folded", "\xC4", "\xE4", kWhole, -1},
        {"high byte equal", "x\xC4y", "X\xC4Y", kWhole, 0},
        {"high byte above letters", "\x80", "z", kWhole, 1},
        {"high byte above NUL", "a\xFF", "A", kWhole, 1},
        // The limit.
        {"differs after the limit", "abcX", "ABCy", 3, 0},
        {"differs at the limit", "abcX", "ABCy", 4, -1},
        {"zero count", "a", "b", 0, 0},
        {"NUL before the limit", "ab", "AB", 10, 0},
        {"shorter within the limit", "ab", "ABC", 10, -1},
        {"shorter past the limit", "ab", "ABC", 2, 0},
        {"high byte within the limit", "n\xE9", "N\xC9", 2, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sign(_strnicmp(c.a, c.b, c.count)), c.sign) << c.name;
        EXPECT_EQ(Sign(_strnicmp(c.b, c.a, c.count)), -c.sign) << c.name << " (reversed)";
        if (c.count == kWhole) {
            EXPECT_EQ(Sign(_stricmp(c.a, c.b)), c.sign) << c.name;
            EXPECT_EQ(Sign(_stricmp(c.b, c.a)), -c.sign) << c.name << " (reversed)";
        }
    }
}

TEST(CrtCompare, ResultIsTheDifferenceOfFoldedBytes) {
    EXPECT_EQ(_stricmp("B", "a"), 'b' - 'a');
    // The NUL ending "A" counts as 0, so the result is 0xC4 itself; a signed char would make it
    // negative.
    EXPECT_EQ(_stricmp("a\xC4", "A"), 0xC4);
    // Lower case gives 113 - 95 = 18; folding to upper case would give 81 - 95 = -14.
    EXPECT_EQ(_strnicmp("Q", "_", 1), 'q' - '_');
}

}  // namespace
