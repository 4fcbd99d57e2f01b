/*
 * Checks a 64-bit unsigned number held as a high and a low 32-bit word: arithmetic across the word
 * boundary, ordering and conversion to and from megabytes. A sum past the top wraps, whereas a
 * difference below zero becomes 0 and too many megabytes become 0xFFFFFFFF, both with a trace that
 * the tests read from stderr.
 */
#include "tqmisc/uquad.h"

#include <gtest/gtest.h>

#include "support/trace_stderr.h"

class Uquad : public TraceToStderrTest {};

TEST_F(Uquad, Arithmetic) {
    const ULONGLONG top = 0xFFFFFFFFFFFFFFFFull;
    struct Case {
        ULONGLONG a, b, sum, difference;
        bool underflow;
    } cases[] = {
        {7, 5, 12, 2, false},
        {5, 7, 12, 0, true},
        {0x100000000ull, 1, 0x100000001ull, 0xFFFFFFFFull, false},  // borrow from the high word
        {0xFFFFFFFFull, 1, 0x100000000ull, 0xFFFFFFFEull, false},   // carry into it
        {top, 1, 0, top - 1, false},                                // the high word wraps
        {0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        uquad a = uquad::FromQuad(c.a), b = uquad::FromQuad(c.b);
        EXPECT_EQ((a + b).Quad(), c.sum) << c.a << "+" << c.b;
        uquad acc = a;
        acc += b;
        EXPECT_EQ(acc.Quad(), c.sum) << c.a << "+=" << c.b;
        // Only the subtraction is captured, so the trace found belongs to it. 5 - 7 gives 0 and
        // the message, not a wrapped value.
        testing::internal::CaptureStderr();
        uquad d = a - b;
        std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d.Quad(), c.difference) << c.a << "-" << c.b;
        EXPECT_EQ(trace.find("uquad underflow") != std::string::npos, c.underflow) << c.a;
    }
}

TEST_F(Uquad, ComparesHighWordFirst) {
    // The smaller number has the larger low word, so a comparison that began there would give the
    // opposite answer.
    uquad small(0, 0xFFFFFFFF), large(1, 0);
    EXPECT_TRUE(small < large);
    EXPECT_TRUE(large > small);
    EXPECT_TRUE(small <= large && small != large);
    EXPECT_TRUE(large >= large && large <= large && large == uquad(1, 0));
    EXPECT_FALSE(large < small);
}

TEST_F(Uquad, MegabyteConversions) {
    struct Case {
        ULONGLONG bytes;
        DWORD mega;
        bool overflow;
    } cases[] = {
        {0, 0, false},
        {1, 1, false},
        {1ull << 20, 1, false},
        {(1ull << 20) + 1, 2, false},
        {0xFFFFFFFFull << 20, 0xFFFFFFFF, false},       // the largest count that fits
        {(0xFFFFFFFFull << 20) + 1, 0xFFFFFFFF, true},  // rounding up would wrap to 0
        {1ull << 52, 0xFFFFFFFF, true},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // Part of a megabyte counts as a whole one, so 1 byte gives 1 and 2^20 + 1 bytes give 2.
        DWORD mega = uquad::FromQuad(c.bytes).ToMega();
        std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_EQ(mega, c.mega) << c.bytes;
        EXPECT_EQ(trace.find("toMega overflow") != std::string::npos, c.overflow) << c.bytes;
    }
    uquad m = uquad::FromMegabytes(4097);
    // 4097 * 2^20 is 0x100100000, which sets both words.
    EXPECT_EQ(m.High(), 1u);
    EXPECT_EQ(m.Low(), 0x00100000u);
    EXPECT_EQ(uquad::FromMegabytes(0xFFFFFFFF).ToMega(), 0xFFFFFFFFu);
}
