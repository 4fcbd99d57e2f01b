/*
 * Pins down the exact text of a volume row, a header line and a value line with TAB between cells
 * and CRLF after each, and of the two-column criteria that name a volume and its set. Both
 * builders return a status and refuse a name that would break the cells.
 */
#include "hss/volrow.h"

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace {

class VolumeRowText : public HomeTest {};

TEST_F(VolumeRowText, ValuesCriteriaAndSerial) {
    VolumeRow row;
    // 2^32 + 2 has high word 1 and low word 2, so swapped words or bytes would show in the
    // expected text.
    row.ledger.ungroomedBoth = uquad::FromQuad((1ull << 32) + 2);
    row.ledger.maxAllowed = uquad::FromQuad(0xABCDEF);
    row.tlm = FILETIME{0x89ABCDEF, 0x01D91234};
    row.clusterSize = 4096;
    row.serial = 0x1234ABCD;
    row.name = "VOL001";
    row.volset = "Archive";
    row.cabinetName = "JUKE0";
    row.cabinetLocation = "0007,TOP";
    row.assimState = 0x1FF;
    row.lastWritten = true;
    std::string text;
    ASSERT_EQ(VolumeRowValues(row, &text), 0);
    std::string ledger;
    // Each counter: high word then low word, each little-endian on disk.
    ledger += "0100000002000000";
    // Four counters left at zero, 16 hex digits each; two more follow maxAllowed, eight in all.
    ledger += std::string(16 * 4, '0');
    ledger += "00000000EFCDAB00";
    ledger += std::string(32, '0');
    EXPECT_EQ(text, std::string(VOLUME_ROW_HEADER) + "\r\n0x" + ledger +
                        "\t0x01D9123489ABCDEF\t-1\t4096\t305441741\tVOL001\tArchive\tJUKE0\t"
                        "0007,TOP\t-1\t1\r\n");

    std::string criteria;
    ASSERT_EQ(VolumeRowCriteria("VOL001", "Archive", &criteria), 0);
    EXPECT_EQ(criteria, "volName\tvolSet\r\n=VOL001\t=Archive\r\n");
    EXPECT_EQ(SerialText(0x1234ABCD), "1234-ABCD");
    EXPECT_EQ(SerialText(0x0000000F), "0-F");
}

TEST_F(VolumeRowText, NamesThatWouldShiftCellsAreRefused) {
    const char* bad[] = {"VOL\t1", "VOL\r", "VOL\n"};
    for (const char* name : bad) {
        VolumeRow row;
        row.name = name;
        // The preset text shows that a refusal leaves the caller's string alone.
        std::string text = "kept";
        EXPECT_EQ(VolumeRowValues(row, &text), 12546) << name;
        EXPECT_EQ(text, "kept") << name;
        EXPECT_EQ(VolumeRowCriteria("V", name, &text), 12546) << name;
    }
}

}  // namespace
