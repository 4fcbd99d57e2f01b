/*
 * Checks the string class from growth and appending to removal, detaching and copying. The buffer
 * is sized from the bytes needed, terminator included, and is absent until there is something to
 * store; GetText still returns an empty text then. The aliasing cases matter most when growth
 * changes, because source and destination can be the same buffer.
 */
#include "tqmisc/tqstring.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "support/trace_stderr.h"
#include "tqmisc/tqmem.h"

TEST(CQString, GrowsToHalfAgainTheNeedWithA64ByteFloor) {
    struct Case {
        DWORD first, then;  // characters appended in two steps
        DWORD capacityAfterFirst, capacityAfterThen;
    } cases[] = {
        {10, 54, 64, 97},    // 65 bytes needed: 65 * 3 / 2
        {1, 0, 64, 64},      // floor
        {42, 0, 64, 64},     // 43 * 3 / 2 = 64
        {43, 0, 66, 66},     // 44 * 3 / 2
        {100, 1, 151, 151},  // 101 * 3 / 2, then room left
        {0, 0, 0, 0},        // nothing appended: no buffer
    };
    // A length of -1 takes the text up to its terminator. In the first case 10 characters need 11
    // bytes, and 11 * 3 / 2 = 16 is raised to 64; with 54 more, 65 bytes no longer fit and the
    // capacity becomes 97. Appending an empty text leaves the capacity as it is.
    for (const Case& c : cases) {
        CQString s;
        s.Append(std::string(c.first, 'x').c_str(), -1);
        EXPECT_EQ(s.GetCapacity(), c.capacityAfterFirst) << c.first;
        s.Append(std::string(c.then, 'y').c_str(), -1);
        EXPECT_EQ(s.GetCapacity(), c.capacityAfterThen) << c.first << "+" << c.then;
        EXPECT_EQ(s.GetLength(), c.first + c.then);
        EXPECT_EQ(std::string(s.GetText()), std::string(c.first, 'x') + std::string(c.then, 'y'));
    }
}

TEST(CQString, AppendForms) {
    CQString s;
    EXPECT_STREQ(s.GetText(), "");  // never null
    // A null text is ignored whatever the length says, and no buffer is made for it.
    s.Append(nullptr, 5);
    EXPECT_EQ(s.GetCapacity(), 0u);
    s.Append("abcdef", 3);
    s += 'x';
    // The cast selects the form that writes a number in decimal, while the char above is added as
    // a character.
    s += static_cast<long>(-42);
    s += " end";
    CQString other("!");
    s += other;
    EXPECT_STREQ(s.GetText(), "abcx-42 end!");
    EXPECT_EQ(s.GetLength(), 12u);
    CQString numbers;
    // LONG_MIN has no positive counterpart in a long, so a conversion that merely negates would
    // overflow. Its expected text is computed because the width of long differs between platforms.
    for (long n : {0L, 7L, -1L, 2147483647L, LONG_MIN}) {
        numbers += n;
        numbers += ' ';
    }
    EXPECT_EQ(std::string(numbers.GetText()),
              "0 7 -1 2147483647 " + std::to_string(LONG_MIN) + " ");
}

TEST(CQString, PlusBuildsOneStringLeftToRight) {
    // The first operand has to be a CQString, since two literals cannot be added.
    CQString s = CQString("select ") + "a" + ", b" + " from t";
    EXPECT_STREQ(s.GetText(), "select a, b from t");
}

TEST(CQString, EmptyAndDetach) {
    CQString s;
    // Without a buffer Detach returns null, unlike GetText.
    EXPECT_EQ(s.Detach(), nullptr);
    s = "hello";
    // The buffer now belongs to the caller, who frees it with TQdelete below. The string is left
    // empty with no capacity and can be assigned again.
    char* buffer = s.Detach();
    ASSERT_NE(buffer, nullptr);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_STREQ(s.GetText(), "");
    EXPECT_EQ(s.GetLength(), 0u);
    EXPECT_EQ(s.GetCapacity(), 0u);
    TQdelete(buffer);
    s = "again";
    s.Empty();
    EXPECT_STREQ(s.GetText(), "");
    EXPECT_EQ(s.GetCapacity(), 0u);
}

TEST(CQString, RemoveSubstring) {
    struct Case {
        DWORD start, stop;
        const char* left;
    } cases[] = {
        {2, 4, "abfg"}, {0, 0, "bcdefg"}, {6, 6, "abcdef"}, {0, 6, ""}, {3, 3, "abcefg"},
    };
    // Both ends are included: 2 to 4 takes out "cde", and 3 to 3 one character. The pointer form
    // must give the same result for the same places.
    for (const Case& c : cases) {
        CQString s("abcdefg");
        s.RemoveSubstring(c.start, c.stop);
        EXPECT_STREQ(s.GetText(), c.left) << c.start << ".." << c.stop;
        EXPECT_EQ(s.GetLength(), std::string(c.left).size());
        CQString p("abcdefg");
        p.RemoveSubstring(p.GetText() + c.start, p.GetText() + c.stop);
        EXPECT_STREQ(p.GetText(), c.left) << "pointers " << c.start << ".." << c.stop;
    }
}

// EXPECT_DEATH matches its pattern against what the dying process writes to stderr, so the message
// has to arrive there.
class CQStringDeathTest : public TraceToStderrTest {};

TEST_F(CQStringDeathTest, RemoveSubstringOutOfBoundsIsFatal) {
    // Both positions lie inside the text, so only their order is wrong. The pattern has to keep
    // the spelling of the message.
    EXPECT_DEATH(
        {
            CQString s("abc");
            s.RemoveSubstring(2, 1);
        },
        "stop preceeds start");
    // The terminator and beyond are not characters of the text.
    EXPECT_DEATH(
        {
            CQString s("abc");
            s.RemoveSubstring(1, 3);
        },
        "invalid pointers");
    EXPECT_DEATH(
        {
            CQString s("abc");
            s.RemoveSubstring(s.GetText(), s.GetText() + 3);
        },
        "invalid pointers");
    // One character before the text is refused just as the terminator is.
    EXPECT_DEATH(
        {
            CQString s("abc");
            s.RemoveSubstring(s.GetText() - 1, s.GetText() + 1);
        },
        "invalid pointers");
}

// Every form of reading from the string's own buffer, including those that
// make the buffer grow. Run under AddressSanitizer these would show a read of
// freed memory if the old buffer went first.
TEST(CQString, AliasingOwnBuffer) {
    // With the terminator this takes 71 bytes, and doubling it takes 141. The offsets 68 and 60
    // used below leave tails of 2 and 10 characters.
    std::string big(70, 'q');  // past the first 64-byte buffer
    struct Case {
        const char* name;
        void (*act)(CQString&);
        std::string expected;
    } cases[] = {
        {"s = s",
         [](CQString& s) {
             CQString& same = s;
             s = same;
         },
         big},
        {"s += s", [](CQString& s) { s += s; }, big + big},
        {"s.Append(own text)", [](CQString& s) { s.Append(s.GetText(), 5); }, big + "qqqqq"},
        {"s = own tail", [](CQString& s) { s = s.GetText() + 68; }, "qq"},
        {"s += own tail", [](CQString& s) { s += s.GetText() + 60; }, big + std::string(10, 'q')},
    };
    for (const Case& c : cases) {
        CQString s(big.c_str());
        c.act(s);
        EXPECT_EQ(std::string(s.GetText()), c.expected) << c.name;
        EXPECT_EQ(s.GetLength(), c.expected.size()) << c.name;
    }
}

TEST(CQString, CopiesAreIndependent) {
    // Each copy is changed after it is made, so a shared buffer would show in the text of its
    // source. The moved-from string is not read again.
    CQString a("one");
    CQString b(a);
    b += " two";
    CQString c;
    c = b;
    c += " three";
    CQString d(std::move(c));
    EXPECT_STREQ(a.GetText(), "one");
    EXPECT_STREQ(b.GetText(), "one two");
    EXPECT_STREQ(d.GetText(), "one two three");
}
