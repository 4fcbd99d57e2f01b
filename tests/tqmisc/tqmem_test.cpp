/*
 * Checks a debugging heap that wraps each block in a header, guard bytes and a trailer, and keeps
 * the blocks on a list. The death tests damage a block at a chosen offset, or release it the wrong
 * way, and expect the next heap call to end the process with a matching report. The others follow
 * the fill patterns, the shared counters, the marks used by dumps and the typed helpers. Counters
 * belong to the whole process, so tests compare them with values taken at their start.
 */
#include "tqmisc/tqmem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/test_home.h"
#include "tqmisc/tqstats.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// A constant rather than a macro, so tests can branch with a plain if and both branches still get
// compiled.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// A byte view of a block, so tests can reach the header at negative offsets and the guard and
// trailer past the end.
BYTE* Bytes(void* p) {
    return static_cast<BYTE*>(p);
}

std::string ReadGolden(const std::string& name) {
    // Binary mode keeps the bytes exactly as stored. A file that cannot be opened gives an empty
    // string, which then shows up as a failed comparison.
    std::ifstream in(std::string(TESSARD_SOURCE_DIR) + "/tests/tqmisc/golden/" + name,
                     std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string AddressText(const void* p) {
    char text[32];
    // Has to match the way the dump prints addresses: at least eight hex digits, zero-padded, and
    // more when the address needs them.
    std::snprintf(text, sizeof text, "0x%08llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, or the loop would not end.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

}  // namespace

using TQmem = HomeTest;
using TQmemDeathTest = HomeTest;

// The offsets follow the block layout: the magic 32 bytes before the data, the trailer distance 24
// before it, and the trailer at the size rounded up to 16. Size 10 therefore has guard bytes 10 to
// 15, while sizes 16 and 0 have none and the first byte past the data already belongs to the
// trailer. Each misuse runs in a child process, so the damage does not reach later cases.
TEST_F(TQmemDeathTest, DamageAndMisuseAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void()> misuse;
        const char* report;
    } cases[] = {
        {"header magic",
         [] {
             void* p = TQnew(10, "t", 1);
             Bytes(p)[-32] ^= 1;  // the magic, 32 bytes before the data
             TQdelete(p);
         },
         "Memory Block Header is Corrupted"},
        {"trailer distance",
         [] {
             void* p = TQnew(10, "t", 1);
             Bytes(p)[-24] ^= 1;  // would send the trailer check off the block
             TQdelete(p);
         },
         "Memory Block Header is Corrupted"},
        {"older block's header",
         [] {
             void* older = TQnew(10, "t", 1);
             void* newer = TQnew(10, "t", 2);
             // Only the older block is damaged, yet deleting the newer one must report it: a
             // release checks more than the block it is given.
             Bytes(older)[-32] = 0;
             TQdelete(newer);
         },
         "Memory Block Header is Corrupted"},
        {"one byte past size 10",
         [] {
             void* p = TQnew(10, "t", 1);
             Bytes(p)[10] = 0;
             TQdelete(p);
         },
         "Memory Block Guard Area is Corrupted"},
        {"last guard byte of size 1",
         [] {
             void* p = TQalloc(1, TQMEM_KIND_MALLOC, "t", 1);
             // With size 1 the guard covers bytes 1 to 15, so this is its far end.
             Bytes(p)[15] = 0;
             TQfree(p, TQMEM_KIND_MALLOC);
         },
         "Memory Block Guard Area is Corrupted"},
        {"past size 16 is the trailer",
         [] {
             void* p = TQnew(16, "t", 1);
             Bytes(p)[16] = 0;
             TQdelete(p);
         },
         "Memory Block Trailer is Corrupted"},
        {"past size 0 is the trailer",
         [] {
             void* p = TQnew(0, "t", 1);
             Bytes(p)[0] = 0;
             TQcheckAll();
         },
         "Memory Block Trailer is Corrupted"},
        {"trailer serial",
         [] {
             void* p = TQnew(32, "t", 1);
             // The trailer starts at 32 here, as the size is already a multiple of 16, and its
             // serial number lies 8 bytes in.
             Bytes(p)[32 + 8] ^= 1;
             TQcheckBlock(p);
         },
         "Memory Block Trailer is Corrupted"},
        {"damage found by a dump",
         [] {
             void* p = TQnew(8, "t", 1);
             Bytes(p)[8] = 0;
             TQdump(TQMEM_DUMP_MARK);
         },
         "Memory Block Guard Area is Corrupted"},
        {"delete of a calloc block", [] { TQdelete(TQcalloc(2, 8, "t", 1)); },
         "'delete' called on block from 'malloc'"},
        {"free of a new block", [] { TQfree(TQnew(8, "t", 1), TQMEM_KIND_MALLOC); },
         "'free' called on block from 'new'"},
        {"realloc", [] { TQrealloc(TQnew(8, "t", 1), 16); }, "TQrealloc is not yet implemented"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.misuse(), c.report);
    }
}

TEST_F(TQmemDeathTest, FreeingTwiceIsFatal) {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer stops the second free itself";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Several sizes, because a C heap may handle freed chunks differently depending on their size.
    for (size_t size : {size_t{8}, size_t{100}, size_t{600}}) {
        SCOPED_TRACE(size);
        EXPECT_DEATH(
            {
                void* keep = TQnew(8, "t", 1);  // keeps the freed chunk from merging away
                void* p = TQnew(size, "t", 2);
                void* after = TQnew(8, "t", 3);
                TQdelete(p);
                TQdelete(p);
                TQdelete(after);
                TQdelete(keep);
            },
            "Memory Block Header is Corrupted");
    }
}

TEST_F(TQmem, NewBlocksAreFilledAndCallocZeroes) {
    BYTE* fresh = Bytes(TQnew(40, "t", 1));
    // A recognisable fill instead of zeroes makes code that reads uninitialised memory stand out.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(fresh[i], 0xEC) << i;
    // The header in front must not spoil the alignment that any object type may rely on.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fresh) % alignof(std::max_align_t), 0u);
    BYTE* zeroed = Bytes(TQcalloc(5, 7, "t", 2));
    for (int i = 0; i < 35; ++i) ASSERT_EQ(zeroed[i], 0) << i;
    TQcheckAll();
    TQfree(zeroed, TQMEM_KIND_MALLOC);
    TQdelete(fresh);
    // Null is accepted by both ways of releasing, as with the standard ones.
    TQdelete(nullptr);
    TQfree(nullptr, TQMEM_KIND_MALLOC);
}

TEST_F(TQmem, SizesThatWrapGiveNoBlock) {
    const DWORD before = MemoryStatistics.Malloc.Cnt;
    // Adding header and trailer to these two sizes would wrap round to a small number, and a block
    // far too short would be handed out.
    EXPECT_EQ(TQalloc(SIZE_MAX, TQMEM_KIND_NEW, "t", 1), nullptr);
    EXPECT_EQ(TQalloc(SIZE_MAX - 20, TQMEM_KIND_NEW, "t", 1), nullptr);
    // Here it is the product of count and size that wraps. In the next line, with a 64-bit size_t,
    // it comes to exactly 0.
    EXPECT_EQ(TQcalloc(SIZE_MAX / 2, 4, "t", 1), nullptr);
    EXPECT_EQ(TQnew(SIZE_MAX / 8 + 1, 8, "t", 1), nullptr);
    // No C heap block that large (the address sanitizer stops such a request).
    if (!kAddressSanitizer) {
        // This size does not wrap even with the overhead added, so the refusal has to come from
        // the C heap.
        EXPECT_EQ(TQnew(size_t{1} << 62), nullptr);
    }
    // Refused requests are not counted as allocations.
    EXPECT_EQ(MemoryStatistics.Malloc.Cnt, before);
}

TEST_F(TQmem, CountersFollowAllocationsAndFrees) {
    MemoryStatisticsBlock& m = MemoryStatistics;
    const DWORD cur = m.CurBytes, allocs = m.Malloc.Cnt, frees = m.Free.Cnt;
    const DWORD total = m.TotAllocBytes, freed = m.TotFreedBytes;
    void* a = TQnew(1000, "t", 1);
    void* b = TQalloc(24, TQMEM_KIND_MALLOC, "t", 2);
    // 1000 + 24: the counters hold the sizes asked for, without header, guard or trailer.
    EXPECT_EQ(m.CurBytes, cur + 1024);
    EXPECT_GE(m.MaxBytes, cur + 1024);
    EXPECT_EQ(m.Malloc.Cnt, allocs + 2);
    EXPECT_EQ(m.TotAllocBytes, total + 1024);
    // The peak is kept to show that a release lowers the current bytes but not the maximum.
    const DWORD peak = m.MaxBytes;
    TQdelete(a);
    EXPECT_EQ(m.CurBytes, cur + 24);
    EXPECT_EQ(m.MaxBytes, peak);
    EXPECT_EQ(m.Free.Cnt, frees + 1);
    EXPECT_EQ(m.TotFreedBytes, freed + 1000);
    TQfree(b, TQMEM_KIND_MALLOC);
    EXPECT_EQ(m.CurBytes, cur);
    EXPECT_LE(m.Malloc.MinTime, m.Malloc.MaxTime);
    // The total is the sum of the single times, so it cannot be below the longest of them.
    EXPECT_LE(m.Malloc.MaxTime, m.Malloc.TotTime);
}

TEST_F(TQmem, DumpListsOnlyBlocksTakenSinceTheMark) {
    void* old = TQnew(12, "old", 7);
    testing::internal::CaptureStdout();
    TQdump(TQMEM_DUMP_MARK);
    const std::string marked = testing::internal::GetCapturedStdout();
    EXPECT_EQ(marked, "");

    // Exactly 21 bytes with the closing zero. The text mixes printable characters with a tab and
    // control codes, and the length is not a multiple of 16, so the dump has to cope with both.
    auto* text = static_cast<char*>(TQalloc(21, TQMEM_KIND_MALLOC, "tqstring", 118));
    std::memcpy(text, "Hello, heap!\tAB\x01\x7f~ z", 21);
    auto* words = static_cast<BYTE*>(TQnew(16, "qetable", 4096));
    for (int i = 0; i < 16; ++i) words[i] = static_cast<BYTE>(0xF0 + i);
    // A block with neither data nor a file name must still be listed.
    void* empty = TQnew(0, nullptr, 0);

    testing::internal::CaptureStdout();
    TQdump(TQMEM_DUMP_UNMARKED);
    std::string dump = testing::internal::GetCapturedStdout();
    // Addresses change from run to run, so they are replaced by fixed words before the comparison
    // with the golden file.
    ReplaceAll(dump, AddressText(text), "TEXT");
    ReplaceAll(dump, AddressText(words), "WORDS");
    ReplaceAll(dump, AddressText(empty), "EMPTY");
    EXPECT_EQ(dump, ReadGolden("tqmem_dump.txt"));

    // Listing all blocks ignores the marks.
    testing::internal::CaptureStdout();
    TQdump(TQMEM_DUMP_ALL);
    const std::string listed = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 tests for a prefix: the heading must be the very first
    // output.
    EXPECT_EQ(listed.rfind("\n*** ALLOCATED BLOCKS ***\n", 0), 0u);
    EXPECT_NE(listed.find("old(7)"), std::string::npos);

    // Unmark everything: the old block shows again, newest first.
    TQdump(TQMEM_DUMP_UNMARK);
    testing::internal::CaptureStdout();
    // With both flags the blocks are listed first and then marked, so the dump after this one
    // prints its heading alone.
    TQdump(TQMEM_DUMP_UNMARKED | TQMEM_DUMP_MARK);
    const std::string all = testing::internal::GetCapturedStdout();
    EXPECT_NE(all.find("old(7)"), std::string::npos);
    EXPECT_LT(all.find("tqstring(118)"), all.find("old(7)"));
    testing::internal::CaptureStdout();
    TQdump(TQMEM_DUMP_UNMARKED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n*** UNMARKED BLOCKS ***\n");

    TQdelete(empty);
    TQdelete(words);
    TQfree(text, TQMEM_KIND_MALLOC);
    TQdelete(old);
}

TEST_F(TQmem, TypedHelpersConstructAndDestroy) {
    // Static, because a local class cannot use an ordinary local variable of the function around
    // it.
    static int live = 0;
    struct Counted {
        explicit Counted(int v) : value(v) { ++live; }
        ~Counted() { --live; }
        int value;
    };
    struct Throws {
        Throws() { throw 42; }
    };
    const DWORD cur = MemoryStatistics.CurBytes;
    Counted* c = TQnewObject<Counted>("t", 1, 5);
    EXPECT_EQ(c->value, 5);
    EXPECT_EQ(live, 1);
    TQdeleteObject(c);
    EXPECT_EQ(live, 0);
    // The exception has to reach the caller unchanged, and the memory taken for the object must be
    // released on the way; the last check of this test confirms that.
    EXPECT_THROW(TQnewObject<Throws>("t", 2), int);
    // The elements start at zero, not with the fill pattern of a raw block, and the array is
    // released as a "new" block.
    int* zeros = TQnewArray<int>(9, "t", 3);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(zeros[i], 0);
    TQdelete(zeros);
    EXPECT_EQ(MemoryStatistics.CurBytes, cur);  // the throwing constructor's block went back
}
