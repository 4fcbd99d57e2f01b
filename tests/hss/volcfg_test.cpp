/*
 * Checks the byte layout of the volume record against stored golden files in both directions, then
 * the validity check and the slot searches on decoded records. The helpers build records in memory
 * whose encoding must match a golden file byte for byte, so a helper and its file have to change
 * together. The record with three slots is also the base for the tests that damage single bytes
 * and search the slots. Sizes are asserted before bytes at fixed offsets are touched.
 */
#include "hss/volcfg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_home.h"

namespace {

// A file that cannot be opened gives an empty vector, so callers assert the size before they index
// into the bytes.
std::vector<BYTE> Golden(const std::string& name) {
    std::ifstream in(std::string(TESSARD_SOURCE_DIR) + "/tests/hss/golden/" + name,
                     std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

class VolumeConfigRecord : public HomeTest {};

uquad Q(ULONGLONG v) {
    return uquad::FromQuad(v);
}

IntentSlot Slot(DWORD intent, BYTE idFirst, DWORD shortName, ULONGLONG oldBytes, ULONGLONG newBytes,
                DWORD oldAllocated, DWORD newAllocated, ULONGLONG tlm, ULONGLONG tla) {
    IntentSlot s;
    s.intent = intent;
    // The id is 16 consecutive values: 0x10 gives 0x10 to 0x1F, so a shifted or reordered id
    // shows.
    for (int i = 0; i < 16; ++i) s.documentId[i] = static_cast<BYTE>(idFirst + i);
    s.shortName = shortName;
    s.oldBytes = Q(oldBytes);
    s.newBytes = Q(newBytes);
    s.oldAllocated = oldAllocated;
    s.newAllocated = newAllocated;
    s.tlm = tlm;
    s.tla = tla;
    return s;
}

VolumeConfig Named(const char* name, const char* volset, const char* root) {
    VolumeConfig r;
    SetVolumeConfigText(r.volumeName, sizeof r.volumeName, name);
    SetVolumeConfigText(r.volsetName, sizeof r.volsetName, volset);
    SetVolumeConfigText(r.rootFolder, sizeof r.rootFolder, root);
    return r;
}

VolumeConfig NewRecord() {
    return Named("VOL001", "Archive", "\\");
}

// Values above 32 bits, such as 2^32 + 2, reveal a lost high half, and the used slots 0, 5 and 21
// leave gaps for the searches.
VolumeConfig ThreeSlots() {
    VolumeConfig r = Named("VOL001", "Archive", "\\BVServer");
    r.stamp = r.stampCopy = 0x01D9ABCDEF012345ull;
    r.lastImageNumber = 0x25;
    r.space = SpaceRecord{Q((1ull << 32) + 2), Q(4096),           Q(0),
                          Q(0x7FFFFFFF00ull),  Q(10000000000ull), Q(20000000000ull)};
    r.documentCount = 3;
    r.openIntents = 3;
    r.serialNumber = 0x1234ABCD;
    r.slots[0] = Slot(IntentCreate, 0x10, 0x23, 0, 5000, 0, 8192, 0x01D9000000000001ull,
                      0x01D9000000000002ull);
    r.slots[5] = Slot(IntentWrite, 0x20, 0x24, 5000, (1ull << 32) + 7, 8192, 12288,
                      0x01D9000000000003ull, 0x01D9000000000004ull);
    r.slots[21] = Slot(IntentDelete, 0x30, 0x25, 4096, 0, 4096, 0, 0x01D9000000000005ull,
                       0x01D9000000000006ull);
    return r;
}

VolumeConfig Backup() {
    VolumeConfig r = Named("OPT0001A", "Optical", "\\");
    r.stamp = r.stampCopy = 0x01DA000000000000ull;
    r.lastImageNumber = 7;
    r.flags = VOLCFG_FLAG_BACKUP;
    r.documentCount = 8;
    r.serialNumber = 0xFEEDF00D;
    return r;
}

TEST_F(VolumeConfigRecord, GoldenRecordsWriteAndReadBack) {
    struct Case {
        const char* file;
        VolumeConfig record;
    } cases[] = {
        {"volcfg_new.cfg", NewRecord()},
        {"volcfg_three_slots.cfg", ThreeSlots()},
        {"volcfg_backup.cfg", Backup()},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> golden = Golden(c.file);
        ASSERT_EQ(golden.size(), VOLCFG_BYTES) << c.file;
        // Filled with 0xCC so that a byte the encoder leaves unwritten can show up as a difference
        // from the golden file.
        std::vector<BYTE> written(VOLCFG_BYTES, 0xCC);
        EncodeVolumeConfig(c.record, written.data());
        EXPECT_EQ(written, golden) << c.file;

        VolumeConfig read;
        // Decoding must replace this old text, or the comparison with the record fails.
        std::memset(read.volumeName, 'x', sizeof read.volumeName);
        DecodeVolumeConfig(golden.data(), &read);
        EXPECT_TRUE(read == c.record) << c.file;
        EXPECT_EQ(CheckVolumeConfig(read), VolumeConfigFault::None) << c.file;
    }
}

TEST_F(VolumeConfigRecord, TornAndForeignRecordsAreRefused) {
    // Each case changes one byte of a good record. The stamp 0x01D9ABCDEF012345 is stored low byte
    // first, so 0x45 at offset 4 becomes 0x46, and at 2011 the high byte 0x01 of the copy becomes
    // 0x02. The slot byte at 420 + 72 * 8 = 996 can change without the check noticing.
    struct Case {
        const char* name;
        std::size_t offset;
        BYTE value;
        VolumeConfigFault fault;
    } cases[] = {
        {"first stamp differs", 4, 0x46, VolumeConfigFault::StampMismatch},
        {"stamp copy differs", 2011, 0x02, VolumeConfigFault::StampMismatch},
        {"other revision", 3, '2', VolumeConfigFault::Revision},
        {"no revision", 0, 0, VolumeConfigFault::Revision},
        {"slot change alone passes", 420 + 72 * 8, 9, VolumeConfigFault::None},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> bytes = Golden("volcfg_three_slots.cfg");
        ASSERT_EQ(bytes.size(), VOLCFG_BYTES);
        bytes[c.offset] = c.value;
        VolumeConfig read;
        DecodeVolumeConfig(bytes.data(), &read);
        EXPECT_EQ(CheckVolumeConfig(read), c.fault) << c.name;
    }
}

TEST_F(VolumeConfigRecord, UnterminatedTextsFromAMediumAreCut) {
    std::vector<BYTE> bytes = Golden("volcfg_new.cfg");
    ASSERT_EQ(bytes.size(), VOLCFG_BYTES);
    // Overwrites three adjoining text fields of 33, 33 and 260 bytes, terminators included.
    // Decoding must give one byte of each back to the terminator, which leaves 32, 32 and 259
    // characters.
    std::memset(bytes.data() + 92, 'N', 33 + 33 + 260);
    VolumeConfig read;
    DecodeVolumeConfig(bytes.data(), &read);
    EXPECT_EQ(std::string(read.volumeName), std::string(32, 'N'));
    EXPECT_EQ(std::string(read.volsetName), std::string(32, 'N'));
    EXPECT_EQ(std::string(read.rootFolder), std::string(259, 'N'));
}

TEST_F(VolumeConfigRecord, SlotSearchesTakeTheLowestMatch) {
    VolumeConfig r = ThreeSlots();
    // Slot 0 is in use, so 1 is the lowest free one.
    EXPECT_EQ(FindFreeIntentSlot(r), 1);
    r.slots[9] = r.slots[5];  // one document holding two slots
    EXPECT_EQ(FindIntentSlot(r, r.slots[5].documentId), 5);
    BYTE other[16] = {};
    EXPECT_EQ(FindIntentSlot(r, other), -1);  // free slots hold zero ids
    // A slot counts as taken by its intent, so setting that alone leaves none free.
    for (IntentSlot& s : r.slots) s.intent = IntentCreate;
    EXPECT_EQ(FindFreeIntentSlot(r), -1);
}

}  // namespace
