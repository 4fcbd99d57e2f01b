/*
 * Checks the stub data reader and writer against bytes written out by hand. One table gives, for
 * each wire type, a writer call, its expected bytes and a reader check; the round-trip test runs
 * each row little-endian and, where big-endian bytes are given, through a big-endian reader too. A
 * second table holds malformed input that must leave the reader failed. The remaining tests cover
 * a structure's size, the cutting of long text, the allocator hooks and GUID text. The hooks are
 * shared state, so the test that sets them also replaces them at its end.
 */
#include "platform/ndr.h"
#include "platform/ndrtypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Characters that are not hex digits are skipped, so the tables can group bytes as they like:
// "03000000 41" and "03 00 00 00 41" give the same five bytes. An unpaired last digit is dropped
// without notice.
std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        // -1 marks that no high digit is waiting. For "fe" the first pass keeps 15 and the second
        // pushes 15 << 4 | 14, which is 254.
        if (nibble < 0)
            nibble = v;
        else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

// The digits differ enough for a wrong swap to show. The first three fields turn round with the
// byte order, 906B0CE0 becoming e0 0c 6b 90, while the last eight bytes stay as they are.
GUID TestGuid() {
    GUID g;
    GuidFromString("906B0CE0-C70B-1067-B317-00DD010662DA", &g);
    return g;
}

// One wire type: how to write a value, its little-endian bytes, the same
// value written big-endian, and a check that a reader got the value back.
struct Case {
    const char* name;
    std::function<void(NdrWriter&)> write;
    // Null skips the byte comparison, leaving only the round trip.
    const char* little;
    // Null skips the big-endian pass.
    const char* big;
    // Runs up to twice for a row, each time on a fresh reader, and has to consume all the data
    // because the test then checks AtEnd.
    std::function<void(NdrReader&)> readAndCheck;
};

const Case kCases[] = {
    {"short and long after a byte: alignment",
     [](NdrWriter& w) {
         // The byte takes offset 0, one zero pads to offset 2 for the short, and the long then
         // falls on offset 4 with no more padding. -2 is 0xfffe, hence fe ff in little-endian
         // order.
         w.U8(7);
         w.I16(-2);
         w.I32(0x01020304);
     },
     "07 00 fe ff 04 03 02 01", "07 00 ff fe 01 02 03 04",
     [](NdrReader& r) {
         EXPECT_EQ(r.U8(), 7);
         EXPECT_EQ(r.I16(), -2);
         EXPECT_EQ(r.I32(), 0x01020304);
     }},
    {"guid", [](NdrWriter& w) { w.Guid(TestGuid()); },
     "e0 0c 6b 90 0b c7 67 10 b3 17 00 dd 01 06 62 da",
     "90 6b 0c e0 c7 0b 10 67 b3 17 00 dd 01 06 62 da",
     [](NdrReader& r) { EXPECT_EQ(r.Guid(), TestGuid()); }},
    {"context handle",
     [](NdrWriter& w) {
         w.ContextHandle({0, TestGuid()});
     },
     "00000000 e0 0c 6b 90 0b c7 67 10 b3 17 00 dd 01 06 62 da",
     "00000000 90 6b 0c e0 c7 0b 10 67 b3 17 00 dd 01 06 62 da",
     [](NdrReader& r) {
         EXPECT_EQ(r.ContextHandle(), (NdrContextHandle{0, TestGuid()}));
     }},
    {"string", [](NdrWriter& w) { w.String("AB"); }, "03000000 00000000 03000000 41 42 00",
     "00000003 00000000 00000003 41 42 00", [](NdrReader& r) { EXPECT_EQ(r.String(), "AB"); }},
    {"empty string", [](NdrWriter& w) { w.String(""); }, "01000000 00000000 01000000 00",
     "00000001 00000000 00000001 00", [](NdrReader& r) { EXPECT_EQ(r.String(), ""); }},
    {"document id text", [](NdrWriter& w) { w.FixedString("XY", RPC_DOCUMENT_ID_SIZE); },
     "00000000 03000000 58 59 00", "00000000 00000003 58 59 00",
     [](NdrReader& r) { EXPECT_EQ(r.FixedString(RPC_DOCUMENT_ID_SIZE), "XY"); }},
    {"file name", [](NdrWriter& w) { w.FixedString("C:\\A", RPC_FILE_NAME_SIZE); },
     "00000000 05000000 43 3a 5c 41 00", "00000000 00000005 43 3a 5c 41 00",
     [](NdrReader& r) { EXPECT_EQ(r.FixedString(RPC_FILE_NAME_SIZE), "C:\\A"); }},
    {"transfer block and its count",
     [](NdrWriter& w) {
         // Offset and count take 8 bytes and the data 3, ending at 11, so one zero byte brings the
         // next long to offset 12.
         w.VaryingBytes("\x01\x02\x03", 3);
         w.I32(3);
     },
     "00000000 03000000 01 02 03 00 03000000", "00000000 00000003 01 02 03 00 00000003",
     [](NdrReader& r) {
         EXPECT_EQ(r.VaryingBytes(RPC_TRANSFER_BLOCK_SIZE), (std::vector<uint8_t>{1, 2, 3}));
         EXPECT_EQ(r.I32(), 3);
     }},
    {"version",
     [](NdrWriter& w) {
         NdrWriteVersion(w, {2, 3});
     },
     "0200 0300", "0002 0003",
     [](NdrReader& r) {
         RpcVersion v = NdrReadVersion(r);
         EXPECT_EQ(v.major, 2);
         EXPECT_EQ(v.minor, 3);
     }},
    {"buffer with data",
     [](NdrWriter& w) {
         // Length 3 takes in the terminating NUL of "hi". On the wire come a nonzero referent, the
         // length, the max_count and then the bytes.
         NdrWriteBuffer(w, RpcBuffer{const_cast<char*>("hi"), 3});
     },
     "00000200 03000000 03000000 68 69 00", "00020000 00000003 00000003 68 69 00",
     [](NdrReader& r) {
         RpcBuffer b = NdrReadBuffer(r);
         ASSERT_NE(b.data, nullptr);
         EXPECT_EQ(b.length, 3);
         EXPECT_EQ(std::memcmp(b.data, "hi", 3), 0);
         NdrFreeBuffer(b);
     }},
    {"null buffer", [](NdrWriter& w) { NdrWriteBuffer(w, RpcBuffer{}); }, "00000000 00000000",
     "00000000 00000000",
     [](NdrReader& r) {
         // A null pointer is written as referent 0 and length 0, with no max_count or data after
         // them, so the whole buffer is 8 bytes.
         RpcBuffer b = NdrReadBuffer(r);
         EXPECT_EQ(b.data, nullptr);
         EXPECT_EQ(b.length, 0);
     }},
    {"two buffers: referents count up",
     [](NdrWriter& w) {
         // The first buffer ends at byte 13 and is padded to 16 before the second begins. The
         // referents go from 0x00020000 to 0x00020004.
         NdrWriteBuffer(w, RpcBuffer{const_cast<char*>("a"), 1});
         NdrWriteBuffer(w, RpcBuffer{const_cast<char*>("b"), 1});
     },
     "00000200 01000000 01000000 61 000000 04000200 01000000 01000000 62",
     "00020000 00000001 00000001 61 000000 00020004 00000001 00000001 62",
     [](NdrReader& r) {
         // Declarators in one declaration are initialised from left to right, so a takes the first
         // buffer and b the second.
         RpcBuffer a = NdrReadBuffer(r), b = NdrReadBuffer(r);
         ASSERT_TRUE(a.data && b.data);
         EXPECT_EQ(a.data[0], 'a');
         EXPECT_EQ(b.data[0], 'b');
         NdrFreeBuffer(a);
         NdrFreeBuffer(b);
     }},
    {"server info after a byte: aligned to 2",
     [](NdrWriter& w) {
         RpcServerInfo info;
         std::strcpy(info.uncName, "\\\\S");
         std::strcpy(info.displayName, "D");
         info.flag = 1;
         // The single byte puts the structure at an odd offset. With no expected bytes in this
         // row, the test shows only that writer and reader agree on the padding.
         w.U8(9);
         NdrWriteServerInfo(w, info);
     },
     nullptr, nullptr,
     [](NdrReader& r) {
         EXPECT_EQ(r.U8(), 9);
         RpcServerInfo info = NdrReadServerInfo(r);
         EXPECT_STREQ(info.uncName, "\\\\S");
         EXPECT_STREQ(info.displayName, "D");
         EXPECT_EQ(info.flag, 1);
     }},
    {"rights array",
     [](NdrWriter& w) {
         NdrWriteLongArray(w, {1, -1});
     },
     "02000000 01000000 ffffffff", "00000002 00000001 ffffffff",
     [](NdrReader& r) {
         // 16 is the largest count the reader will accept here, not the count expected.
         EXPECT_EQ(NdrReadLongArray(r, 16), (std::vector<LONG>{1, -1}));
     }},
};

TEST(Ndr, GoldenVectorsRoundTripInBothByteOrders) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        NdrWriter w;
        c.write(w);
        if (c.little) {
            EXPECT_EQ(w.data(), Hex(c.little));
        }
        NdrReader little(w.data().data(), w.data().size());
        c.readAndCheck(little);
        EXPECT_TRUE(little.ok());
        // Catches a reader that gets the values right but leaves padding or trailing bytes unread.
        EXPECT_TRUE(little.AtEnd());
        if (c.big) {
            // Kept in a named vector so the bytes outlive the reader that is given a pointer to
            // them.
            std::vector<uint8_t> bytes = Hex(c.big);
            NdrReader big(bytes.data(), bytes.size(), true);
            c.readAndCheck(big);
            EXPECT_TRUE(big.ok());
            EXPECT_TRUE(big.AtEnd());
        }
    }
}

TEST(Ndr, ServerInfoIs162BytesOnTheWire) {
    NdrWriter w;
    NdrWriteServerInfo(w, RpcServerInfo{});
    EXPECT_EQ(w.data().size(), 162u);
}

TEST(Ndr, LongTextIsCutToTheFixedArray) {
    NdrWriter w;
    // The array holds 38 bytes with its terminator, so 37 of the 50 characters survive and the
    // reader still finds a NUL at the end.
    w.FixedString(std::string(50, 'x'), RPC_DOCUMENT_ID_SIZE);
    NdrReader r(w.data().data(), w.data().size());
    EXPECT_EQ(r.FixedString(RPC_DOCUMENT_ID_SIZE), std::string(37, 'x'));
    EXPECT_TRUE(r.ok());
}

// Stub data that breaks a bound: the reader fails, and stays failed.
struct Violation {
    const char* name;
    const char* bytes;
    // The value read is ignored; what counts is the state the reader is left in.
    std::function<void(NdrReader&)> read;
};

// Most rows go wrong in one respect, close to the bound where there is one: 0x27 is 39 against a
// limit of 38, and 0xea61 is 60001 against 60000. The bytes are little-endian, as the test builds
// its reader without the big-endian flag.
const Violation kViolations[] = {
    {"long cut short", "01 02 03", [](NdrReader& r) { r.U32(); }},
    {"string actual above max", "02000000 00000000 03000000 41 42 00",
     [](NdrReader& r) { r.String(); }},
    {"string offset not zero", "03000000 01000000 02000000 41 00",
     [](NdrReader& r) { r.String(); }},
    {"string without terminator", "02000000 00000000 02000000 41 42",
     [](NdrReader& r) { r.String(); }},
    {"string with NUL inside", "03000000 00000000 03000000 41 00 00",
     [](NdrReader& r) { r.String(); }},
    {"string count zero", "00000000 00000000 00000000", [](NdrReader& r) { r.String(); }},
    {"string longer than the data", "ffffffff 00000000 ffffffff 41 00",
     [](NdrReader& r) { r.String(); }},
    {"document id over 38", "00000000 27000000",
     [](NdrReader& r) { r.FixedString(RPC_DOCUMENT_ID_SIZE); }},
    {"block over 60000", "00000000 61ea0000",
     [](NdrReader& r) { r.VaryingBytes(RPC_TRANSFER_BLOCK_SIZE); }},
    {"block offset not zero", "01000000 01000000 00", [](NdrReader& r) { r.VaryingBytes(10); }},
    {"buffer max_count differs from length", "00000200 02000000 03000000 41 42 00",
     [](NdrReader& r) {
         // The result of the failed read is still passed to NdrFreeBuffer, so a failed read must
         // return something that can be freed.
         RpcBuffer b = NdrReadBuffer(r);
         NdrFreeBuffer(b);
     }},
    {"buffer negative length", "00000200 ffffffff ffffffff",
     [](NdrReader& r) {
         // Length and max_count are both 0xffffffff, so they agree and a comparison of the two
         // cannot be what rejects the buffer.
         RpcBuffer b = NdrReadBuffer(r);
         NdrFreeBuffer(b);
     }},
    {"buffer length past the data", "00000200 00000010 00000010 41",
     [](NdrReader& r) {
         // Both counts are 0x10000000, again in agreement, while a single byte of data follows.
         RpcBuffer b = NdrReadBuffer(r);
         NdrFreeBuffer(b);
     }},
    {"rights count past the data", "ffffff0f 01000000",
     [](NdrReader& r) { NdrReadLongArray(r, 0xffffffff); }},
    {"rights count over the limit", "03000000 01000000 02000000 03000000",
     [](NdrReader& r) { NdrReadLongArray(r, 2); }},
    {"context handle cut short", "00000000 e00c6b90", [](NdrReader& r) { r.ContextHandle(); }},
};

TEST(Ndr, BoundViolationsFailTheReader) {
    for (const Violation& v : kViolations) {
        SCOPED_TRACE(v.name);
        std::vector<uint8_t> bytes = Hex(v.bytes);
        NdrReader r(bytes.data(), bytes.size());
        v.read(r);
        EXPECT_FALSE(r.ok());
        // In the row with three rights and a limit of 2, nonzero longs follow the count, so a zero
        // here comes from the failed state and not from the data.
        EXPECT_EQ(r.U32(), 0u) << "a failed reader keeps returning zeros";
    }
}

TEST(Ndr, BufferDataComesFromTheStubAllocator) {
    // Static, so that the lambdas below can reach them without a capture. They keep their values
    // if the test is repeated in one process, hence the reset.
    static int allocations, frees;
    allocations = frees = 0;
    NdrSetUserMemory(
        [](size_t n) -> void* {
            ++allocations;
            return std::malloc(n);
        },
        [](void* p) {
            ++frees;
            std::free(p);
        });
    NdrWriter w;
    NdrWriteBuffer(w, RpcBuffer{const_cast<char*>("xyz"), 3});
    NdrReader r(w.data().data(), w.data().size());
    RpcBuffer b = NdrReadBuffer(r);
    NdrFreeBuffer(b);
    // Has to follow NdrFreeBuffer, or the free would miss the counting function and frees would
    // stay 0.
    NdrSetUserMemory(nullptr, nullptr);
    // The count spans the write as well as the read, so writing a buffer must not allocate through
    // the hook.
    EXPECT_EQ(allocations, 1);
    EXPECT_EQ(frees, 1);
}

// Lower-case digits are accepted and come back in upper case. The rejected texts are empty, one
// digit short, wrong in the first separator, and wrong in the last digit.
TEST(Ndr, GuidText) {
    GUID g;
    ASSERT_TRUE(GuidFromString("8a885d04-1ceb-11c9-9fe8-08002b104860", &g));
    EXPECT_EQ(GuidToString(g), "8A885D04-1CEB-11C9-9FE8-08002B104860");
    for (const char* bad :
         {"", "8a885d04-1ceb-11c9-9fe8-08002b10486", "8a885d04x1ceb-11c9-9fe8-08002b104860",
          "8a885d04-1ceb-11c9-9fe8-08002b10486g"})
        EXPECT_FALSE(GuidFromString(bad, &g)) << bad;
}

}  // namespace
