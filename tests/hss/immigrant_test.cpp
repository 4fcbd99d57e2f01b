// The copy's row without a database: the 120-byte row both ways, the exact
// insert and update tables, names that would break a table, stream names
// taken from file names, and the hexadecimal base names.
#include "hss/immigrant.h"

#include <gtest/gtest.h>

#include "hss/mednt.h"
#include "tqmisc/tqstring.h"

namespace {

// The values mostly differ from each other, so that swapped fields show up. The times are given
// low half first: {0x89ABCDEF, 0x01234567} is 0x0123456789ABCDEF in the tables.
ImmigrantRow Sample() {
    ImmigrantRow row;
    TextToUuid(row.id, "00112233-4455-6677-8899-aabbccddeeff");
    row.tlm = {0x89ABCDEF, 0x01234567};
    row.tla = {0x00000002, 0x00000001};
    row.size = 8192;
    row.account = -1;
    row.shortName = 26;
    row.securitySegment = 7;
    row.state = 1;
    row.dirty = 1;
    row.deleteInProgress = 0;
    std::snprintf(row.volumeName, sizeof row.volumeName, "VOL001");
    std::snprintf(row.volsetName, sizeof row.volsetName, "Primary");
    return row;
}

// A table is a line of column names and a line of values, with tabs between cells and CR LF after
// each line. The id is written in its stored byte order: the first three groups are reversed,
// 00112233 to 33221100, and the rest stays as it is.
TEST(ImmigrantRow, TheInsertAndUpdateTablesAreExact) {
    const ImmigrantRow row = Sample();
    CQString values;
    ASSERT_EQ(ImmigrantInsertTable(row, &values), 0);
    EXPECT_STREQ(values.GetText(),
                 "immigrantID\timmigrantVname\timmigrantShortName\timmigrantSize\timmigrantTLM\t"
                 "immigrantTLA\timmigrantState\timmigrantDIP\timmigrantReadOnly\timmigrantVolset\t"
                 "immigrantDirty\timmigrantSecuritySeg\timmigrantAccount\r\n"
                 "0x33221100554477668899AABBCCDDEEFF\tVOL001\t26\t8192\t0x0123456789ABCDEF\t"
                 "0x0000000100000002\t1\t0\t0\tPrimary\t1\t7\t-1\r\n");
    CQString criteria, update;
    // The update splits the insert's 13 columns: id, volume name and short name become the
    // criteria that find the row, each value with "=" before it, and the other ten are the new
    // values.
    ASSERT_EQ(ImmigrantUpdateTables(row, &criteria, &update), 0);
    EXPECT_STREQ(criteria.GetText(),
                 "immigrantID\timmigrantVname\timmigrantShortName\r\n"
                 "=0x33221100554477668899AABBCCDDEEFF\t=VOL001\t=26\r\n");
    EXPECT_STREQ(update.GetText(),
                 "immigrantSize\timmigrantTLM\timmigrantTLA\timmigrantState\timmigrantDIP\t"
                 "immigrantReadOnly\timmigrantVolset\timmigrantDirty\timmigrantSecuritySeg\t"
                 "immigrantAccount\r\n"
                 "8192\t0x0123456789ABCDEF\t0x0000000100000002\t1\t0\t0\tPrimary\t1\t7\t-1\r\n");
}

// A tab would start a new cell and a CR or LF a new row, shifting the values after it. Both
// builders must refuse such a name.
TEST(ImmigrantRow, ANameThatWouldAddACellOrARowIsRefused) {
    for (const char* name : {"VOL\t1", "VOL\r1", "VOL\n1"}) {
        ImmigrantRow row = Sample();
        std::snprintf(row.volumeName, sizeof row.volumeName, "%s", name);
        CQString values, criteria;
        EXPECT_EQ(ImmigrantInsertTable(row, &values), HSM_ERROR_BAD_INPUT);
        EXPECT_EQ(ImmigrantUpdateTables(row, &criteria, &values), HSM_ERROR_BAD_INPUT);
    }
}

TEST(ImmigrantRow, TheQueryRowRoundTrips) {
    const ImmigrantRow row = Sample();
    BYTE bytes[IMMIGRANT_ROW_BYTES];
    EncodeImmigrantRow(row, bytes);
    // Fixed offsets are checked because a round trip alone would not notice an encoder and decoder
    // that agree on a wrong layout. The two names start 33 bytes apart.
    EXPECT_EQ(bytes[48], 1);
    EXPECT_EQ(bytes[52], 'V');
    EXPECT_EQ(bytes[85], 'P');
    ImmigrantRow back;
    DecodeImmigrantRow(bytes, &back);
    EXPECT_FALSE(back.id.Differs(row.id));
    EXPECT_EQ(back.tlm.dwHighDateTime, row.tlm.dwHighDateTime);
    EXPECT_EQ(back.tla.dwLowDateTime, row.tla.dwLowDateTime);
    EXPECT_EQ(back.size, row.size);
    EXPECT_EQ(back.account, -1);
    EXPECT_EQ(back.shortName, 26u);
    EXPECT_EQ(back.securitySegment, 7u);
    EXPECT_EQ(back.dirty, 1);
    EXPECT_STREQ(back.volumeName, "VOL001");
    EXPECT_STREQ(back.volsetName, "Primary");
}

// The last two names have 32 and 33 characters and mark the limit. Refusing dots, slashes and the
// empty name keeps a stream name from acting as a path.
TEST(ImmigrantNames, StreamNamesAreOneToThirtyTwoLettersAndDigits) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"IMG", true},
                 {"ocr", true},
                 {"A1", true},
                 {"", false},
                 {"I.G", false},
                 {"..", false},
                 {"A/B", false},
                 {"A B", false},
                 {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", true},
                 {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", false}};
    for (const Case& c : cases) EXPECT_EQ(IsStreamName(c.text), c.ok) << c.text;
    // Base names are upper-case hexadecimal without prefix or leading zeros: 26 is 1A, and 0 is
    // still one digit.
    EXPECT_EQ(ShortNameToHex(26), "1A");
    EXPECT_EQ(ShortNameToHex(0), "0");
    EXPECT_EQ(ShortNameToHex(0xFFFFFFFE), "FFFFFFFE");
}

// Create and CreateClean share kind 2, Groom and Clean kind 6. The bare number 9 is not refused
// but gives 10, one above itself.
TEST(ImmigrantNames, IntentsClaimTheirKindOfSpace) {
    EXPECT_EQ(SpaceKindOfIntent(IntentNone), 1);
    EXPECT_EQ(SpaceKindOfIntent(IntentCreate), 2);
    EXPECT_EQ(SpaceKindOfIntent(IntentCreateClean), 2);
    EXPECT_EQ(SpaceKindOfIntent(IntentRead), 4);
    EXPECT_EQ(SpaceKindOfIntent(IntentWrite), 3);
    EXPECT_EQ(SpaceKindOfIntent(IntentDelete), 5);
    EXPECT_EQ(SpaceKindOfIntent(IntentGroom), 6);
    EXPECT_EQ(SpaceKindOfIntent(IntentClean), 6);
    EXPECT_EQ(SpaceKindOfIntent(9), 10);
}

}  // namespace
