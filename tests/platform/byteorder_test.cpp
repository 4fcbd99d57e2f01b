/*
 * Holds the fixed-width loads and stores to two byte arrays that spell one value,
 * 0x8102030405060708, in opposite orders. The loads are compared with literals first, then a table
 * runs each store against the same arrays, so a load and a store that share a mistake cannot hide
 * it from each other.
 */
#include "platform/byteorder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Each width in each order: the bytes a peer sees for one value, both ways.
TEST(ByteOrder, FieldsHaveTheBytesOfTheirOrder) {
    // All eight bytes differ, so a swapped byte changes the result, and 0x81 sets the top bit,
    // which would expose sign extension.
    const unsigned char le[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x81};
    const unsigned char be[8] = {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(GetLe16(le), 0x0708u);
    EXPECT_EQ(GetLe32(le), 0x05060708u);
    EXPECT_EQ(GetLe64(le), 0x8102030405060708ull);
    EXPECT_EQ(GetBe16(be), 0x8102u);
    EXPECT_EQ(GetBe24(be), 0x810203u);
    EXPECT_EQ(GetBe32(be), 0x81020304u);
    EXPECT_EQ(GetBe64(be), 0x8102030405060708ull);
    EXPECT_EQ(Get16(be, true), GetBe16(be));
    EXPECT_EQ(Get32(le, false), GetLe32(le));

    struct Case {
        const char* name;
        void (*put)(unsigned char*);
        const unsigned char* expected;
        size_t size;
    } cases[] = {
        {"PutLe16", [](unsigned char* p) { PutLe16(p, 0x0708); }, le, 2},
        {"PutLe32", [](unsigned char* p) { PutLe32(p, 0x05060708u); }, le, 4},
        {"PutLe64", [](unsigned char* p) { PutLe64(p, 0x8102030405060708ull); }, le, 8},
        {"PutBe16", [](unsigned char* p) { PutBe16(p, 0x8102); }, be, 2},
        // The top byte of a 24-bit field's value is dropped.
        {"PutBe24", [](unsigned char* p) { PutBe24(p, 0xFF810203u); }, be, 3},
        {"PutBe32", [](unsigned char* p) { PutBe32(p, 0x81020304u); }, be, 4},
        {"PutBe64", [](unsigned char* p) { PutBe64(p, 0x8102030405060708ull); }, be, 8},
    };
    for (const Case& c : cases) {
        // One byte more than the widest field, so out[c.size] exists even for size 8; 0xEE occurs
        // in neither array.
        unsigned char out[9];
        std::memset(out, 0xEE, sizeof out);
        c.put(out);
        EXPECT_EQ(std::memcmp(out, c.expected, c.size), 0) << c.name;
        EXPECT_EQ(out[c.size], 0xEE) << c.name << " wrote past its field";
    }
}

}  // namespace
