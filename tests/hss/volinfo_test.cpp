/*
 * Produces volume records by two routes, from the members of a VolumeSet in memory and from VOLUME
 * rows in a SQLite database, and compares their encoded bytes with golden files. The memory
 * fixture puts volumes offline, in a drive or in a jukebox slot, and gives a mounted one a real
 * config file and space ledger. The table fixture inserts rows with the same serial, time and
 * space figures. Both routes share one paging contract: the caller passes the last name it
 * received and a maximum, and gets the total count besides the records returned.
 */
#include "hss/volinfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hss/volrow.h"
#include "hss/volset.h"
#include "platform/dblib.h"
#include "platform/home.h"
#include "support/qe_database.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeupdate.h"
#include "volset_jukebox.h"
#include "volume_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr ULONGLONG T1 = 0x01da6f06696ba480ull;  // 2024-03-05 14:07:09 UTC
constexpr ULONGLONG MB = 1ull << 20;

// A golden file that cannot be opened reads as an empty string, so the comparison fails instead of
// throwing. Binary mode keeps the record bytes unaltered.
std::string Golden(const char* name) {
    std::ifstream in(std::string(TESSARD_SOURCE_DIR) + "/tests/hss/golden/" + name,
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Packs the first n records back to back, record i at offset i * VOLINFO_BYTES. n must not exceed
// records.size().
std::string Encoded(const std::vector<VolInfo>& records, DWORD n) {
    std::string out(VOLINFO_BYTES * n, '\0');
    for (DWORD i = 0; i < n; ++i)
        EncodeVolInfo(records[i], reinterpret_cast<BYTE*>(out.data()) + i * VOLINFO_BYTES);
    return out;
}

class VolInfoTest : public HomeTest {
  public:
    VolumeSet set_{"Archive"};
    FakeDrive drive_;
    TestJukebox jukebox_;
    // Declared last so that the volumes are destroyed first, while the set, drive and jukebox
    // whose addresses they were given still exist.
    std::vector<TestVolumePtr> volumes_;

    // The returned pointer is borrowed: volumes_ owns the volume for the rest of the test. The
    // state is set before the volume joins the set.
    MediaNT* Add(const std::string& name, DWORD state, BOOL lastWritten = FALSE) {
        volumes_.push_back(MakeTestVolume(name.c_str(), &set_));
        MediaNT* v = volumes_.back().get();
        // A drive goes along only with the two states that mean the volume is in one; for the
        // others the device is null, and Shelve supplies the jukebox afterwards.
        bool inDrive = state == VOLUME_STATE_MOUNTED || state == VOLUME_STATE_IN_DRIVE;
        v->SetState(state, inDrive ? &drive_ : nullptr);
        EXPECT_EQ(set_.AddVolume(v, lastWritten), 0) << name;
        return v;
    }

    // Mounts v on "E:\BVServer" from a record with serial, then stamps it.
    void Mount(MediaNT* v, DWORD serial, const SpaceRecord& space, ULONGLONG stamp) {
        std::string root = HomePath("drives/E/BVServer");
        fs::create_directories(root + "/DOCS");
        fs::create_directories(root + "/MODDOCS");
        VolumeConfig r;
        SetVolumeConfigText(r.volumeName, sizeof r.volumeName, v->GetName());
        SetVolumeConfigText(r.volsetName, sizeof r.volsetName, set_.GetName());
        SetVolumeConfigText(r.rootFolder, sizeof r.rootFolder, "\\BVServer");
        r.serialNumber = serial;
        std::vector<BYTE> bytes(VOLCFG_BYTES);
        EncodeVolumeConfig(r, bytes.data());
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the config is read below.
        std::ofstream(root + "/BVTQVOL.CFG", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // The volume gets the same root folder and serial number as the record just written, so
        // the two agree when ReadConfig runs.
        v->SetRootFolder("\\BVServer");
        v->SetSerialNumber(serial);
        // Starts TRUE so that the check after the read shows ReadConfig itself reported the record
        // as valid.
        BOOL invalid = TRUE;
        ASSERT_EQ(v->ReadConfig(FALSE, &invalid, FALSE), 0);
        ASSERT_FALSE(invalid);
        // The space figures are added after the read, on top of a record that carried none, and
        // the flush then stamps the config with the caller's time. A failed ASSERT in here leaves
        // only Mount, not the calling test.
        v->GetLedger()->Add(space, FALSE);
        v->MarkChanged();
        FILETIME t = FileTimeFromUInt64(stamp);
        ASSERT_EQ(v->FlushConfig(FALSE, &t), 0);
    }

    // v lies in the jukebox's slot, on the top side.
    void Shelve(MediaNT* v, WORD slot) {
        ASSERT_EQ(jukebox_.cabinet().SetSlot(slot, v, nullptr), 0);
        v->SetCabinetDevice(&jukebox_);
        // Repeats the state that Add may already have set, this time with the jukebox as the
        // device.
        v->SetState(VOLUME_STATE_IN_CABINET, &jukebox_);
    }

    // VOL002 offline and never seen, VOL001 mounted and last written, then
    // VOL003 in a jukebox slot.
    void Build() {
        // Added out of name order on purpose, so that a listing sorted by name visibly changes the
        // member order.
        Add("VOL002", VOLUME_STATE_OFFLINE);
        MediaNT* v1 = Add("VOL001", VOLUME_STATE_MOUNTED, TRUE);
        SpaceRecord s;
        // 3,145,729 bytes, one more than 3 MB, so a figure rounded to whole megabytes would differ
        // from the exact one.
        s.ungroomedBoth = uquad::FromQuad(3 * MB + 1);
        s.groomedClean = uquad::FromQuad(MB);
        s.deleted = s.maxCreates = uquad::FromQuad(1024 * MB);
        s.maxAllowed = uquad::FromQuad(2048 * MB);
        Mount(v1, 0x1234ABCD, s, T1);
        Shelve(Add("VOL003", VOLUME_STATE_IN_CABINET), 3);
    }

    std::vector<std::string> Names(const char* resume, DWORD max, DWORD* total) {
        // One element more than max, so that data() points at a real record even when max is 0.
        std::vector<VolInfo> r(max + 1);
        DWORD returned = 99;
        EXPECT_EQ(set_.GetVolumeInfo(resume, r.data(), max, total, &returned), 0);
        std::vector<std::string> names;
        for (DWORD i = 0; i < returned; ++i) names.emplace_back(r[i].volumeName);
        return names;
    }
};

TEST_F(VolInfoTest, RecordsAndListingMatchGoldenAndListingReordersMembers) {
    Build();
    DWORD total = 0;
    // Before any listing, records come in the order the volumes were added.
    EXPECT_EQ(Names(nullptr, 8, &total), (std::vector<std::string>{"VOL002", "VOL001", "VOL003"}));

    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_EQ(set_.ListVolumes(out), 0);
    // open_memstream guarantees text and size only after a flush or close, so the stream is closed
    // before they are read. The buffer then belongs to the caller, who copies it and frees it.
    std::fclose(out);
    std::string listing(text, size);
    std::free(text);
    EXPECT_EQ(listing, Golden("volinfo_listing.txt"));

    // The listing's order is now the member order.
    std::vector<VolInfo> r(8);
    DWORD returned = 0;
    ASSERT_EQ(set_.GetVolumeInfo(nullptr, r.data(), 8, &total, &returned), 0);
    ASSERT_EQ(returned, 3u);
    EXPECT_EQ(total, 3u);
    // The same three records as before, but now in the order the listing left behind; the golden
    // bytes depend on ListVolumes having run first.
    EXPECT_EQ(Encoded(r, returned), Golden("volinfo_memory.bin"));
}

TEST_F(VolInfoTest, AVolumeItsCabinetNoLongerHoldsHasNoLocation) {
    MediaNT* v = Add("VOL009", VOLUME_STATE_IN_CABINET);
    Shelve(v, 5);
    // Empties the slot without telling the volume, which still has the in-cabinet state and the
    // jukebox as its device.
    ASSERT_EQ(jukebox_.cabinet().ClearSlot(5), 0);
    VolInfo r[1];
    DWORD total = 0, returned = 0;
    // A volume that cannot be located still yields a record and status 0; just its location and
    // device names are blank.
    ASSERT_EQ(set_.GetVolumeInfo(nullptr, r, 1, &total, &returned), 0);
    ASSERT_EQ(returned, 1u);
    EXPECT_STREQ(r[0].cabinetLocation, "");
    EXPECT_STREQ(r[0].cabinetDeviceName, "");
    EXPECT_STREQ(r[0].driveDeviceName, "");
    // The console cannot place it: the listing stops there.
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    EXPECT_EQ(set_.ListVolumes(out), 12576);
    std::fclose(out);
    std::free(text);
}

TEST_F(VolInfoTest, LongNamesAreCutAndZeroFilled) {
    VolInfo info;
    // Two different fill patterns, 0xAB in the record and 0xCD in the output, make any byte that
    // clearing or encoding fails to write show up as nonzero.
    std::memset(&info, 0xAB, sizeof info);
    ClearVolInfo(&info);
    SetVolInfoText(info.volumeName, sizeof info.volumeName, std::string(40, 'N').c_str());
    std::vector<BYTE> bytes(VOLINFO_BYTES, 0xCD);
    EncodeVolInfo(info, bytes.data());
    // 40 characters are cut to 32. Reading the bytes as a C string also requires a zero at index
    // 32, right after the name.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.data())), std::string(32, 'N'));
    for (std::size_t i = 32; i < VOLINFO_BYTES; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST_F(VolInfoTest, PagesResumeAfterTheLastNameReturned) {
    std::vector<std::string> want;
    for (int i = 0; i < 20; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "V%02d", i);
        Add(name, VOLUME_STATE_MOUNTED);
        want.emplace_back(name);
    }
    std::vector<std::string> got;
    std::string resume;
    // 20 volumes in pages of 8 give 8, 8 and 4 names; the fourth call resumes after V19, returns
    // none and ends the loop. The bound of 5 stops a resume that never advances.
    for (int page = 0; page < 5; ++page) {
        DWORD total = 0;
        auto names = Names(resume.empty() ? nullptr : resume.c_str(), 8, &total);
        // The total counts the whole set, not what remains after the resume name, so it is 20 on
        // the empty last page too.
        EXPECT_EQ(total, 20u);
        if (names.empty()) break;
        got.insert(got.end(), names.begin(), names.end());
        // The pipe's caller may send the name back in another case.
        resume = names.back();
        resume[0] = 'v';
    }
    EXPECT_EQ(got, want);
}

TEST_F(VolInfoTest, ResumeAndLimitEdges) {
    // A resume name that is not in the set gives an empty page with status 0, not a restart from
    // the first volume. An empty resume name, by contrast, acts like null. In both cases the total
    // is still the full count.
    struct Case {
        const char* name;
        int volumes;
        const char* resume;
        DWORD max;
        DWORD wantTotal;
        std::vector<std::string> want;
    } cases[] = {
        {"empty set", 0, nullptr, 8, 0, {}},
        {"empty set with resume", 0, "V00", 8, 0, {}},
        {"resume at the last volume", 3, "V02", 8, 3, {}},
        {"resume name gone", 3, "GONE", 8, 3, {}},
        {"empty resume name starts at the first", 3, "", 8, 3, {"V00", "V01", "V02"}},
        {"max limits the page", 3, nullptr, 2, 3, {"V00", "V01"}},
        {"max 0 only counts", 3, nullptr, 0, 3, {}},
    };
    for (const auto& c : cases) {
        // Each case gets its own set, declared before the volumes so that it outlives them.
        VolumeSet set("S");
        std::vector<TestVolumePtr> vs;
        for (int i = 0; i < c.volumes; ++i) {
            std::string n = "V0" + std::to_string(i);
            vs.push_back(MakeTestVolume(n.c_str(), &set));
            ASSERT_EQ(set.AddVolume(vs.back().get(), FALSE), 0);
        }
        std::vector<VolInfo> r(c.max + 1);
        // 99 is a value no case expects, so a count the call left untouched would be noticed.
        DWORD total = 99, returned = 99;
        ASSERT_EQ(set.GetVolumeInfo(c.resume, r.data(), c.max, &total, &returned), 0) << c.name;
        EXPECT_EQ(total, c.wantTotal) << c.name;
        std::vector<std::string> names;
        for (DWORD i = 0; i < returned; ++i) names.emplace_back(r[i].volumeName);
        EXPECT_EQ(names, c.want) << c.name;
    }
}

// VOLUME rows in a real SQLite database made with the engine's schema.
class VolInfoTableTest : public HomeTest {
  protected:
    void SetUp() override {
        // The order matters: the database is put in place before qeConnect, and the inserts need
        // the connection.
        OpenServiceInstance("TessardTest");
        std::string error;
        ASSERT_EQ(UseEmbeddedEngineDatabase("qe", &error), ERROR_SUCCESS) << error;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        // Inserted out of name order, so the search's sort shows.
        Insert("VOL003", "Archive", "", "", false);
        Insert("VOL002", "Other", "", "", false);
        Insert("VOL001", "Archive", "JB1", "0003,TOP", true);
    }
    // Runs even when an ASSERT cut SetUp short, so qeProcess may still be null. The disconnect
    // comes before the object is deleted.
    void TearDown() override {
        if (qeProcess) {
            qeDisconnect();
            delete qeProcess;
        }
    }
    // Serial, time and ledger figures equal those Build gives the mounted VOL001, so the two
    // routes describe the same volume. The row is first turned into engine text by
    // VolumeRowValues, then inserted.
    static void Insert(const char* name, const char* set, const char* cabinet, const char* location,
                       bool lastWritten) {
        VolumeRow row;
        row.name = name;
        row.volset = set;
        row.cabinetName = cabinet;
        row.cabinetLocation = location;
        row.lastWritten = lastWritten;
        row.serial = 0x1234ABCD;
        row.tlm = FileTimeFromUInt64(T1);
        row.ledger.ungroomedBoth = uquad::FromQuad(3 * MB + 1);
        row.ledger.groomedClean = uquad::FromQuad(MB);
        row.ledger.deleted = row.ledger.maxCreates = uquad::FromQuad(1024 * MB);
        row.ledger.maxAllowed = uquad::FromQuad(2048 * MB);
        std::string values;
        ASSERT_EQ(VolumeRowValues(row, &values), 0);
        ASSERT_EQ(qeInsert(values.c_str()), 0u) << name;
    }
};

TEST_F(VolInfoTableTest, RecordFromTheRowMatchesGolden) {
    std::vector<VolInfo> r(8);
    DWORD total = 0, returned = 0;
    // Two rows belong to "Archive" but max is 1: the total stays 2 and one record returns. It is
    // VOL001, inserted last, because the search sorts by name.
    ASSERT_EQ(VolumeSet::QueryVolumeInfo("Archive", nullptr, r.data(), 1, &total, &returned), 0);
    EXPECT_EQ(total, 2u);
    ASSERT_EQ(returned, 1u);
    EXPECT_EQ(Encoded(r, returned), Golden("volinfo_table.bin"));
}

TEST_F(VolInfoTableTest, SetsResumeAndCounts) {
    // A null or empty set name selects all rows. A tab, CR or LF in the name is refused with
    // 12546, since these characters separate cells and rows in the engine's text and the remainder
    // would be read as a cell or row of its own. A set without rows is no error: status 0, total
    // 0.
    struct Case {
        const char* name;
        const char* set;
        const char* resume;
        DWORD max;
        LONG status;
        DWORD wantTotal;
        std::vector<std::string> want;
    } cases[] = {
        {"all sets by name", nullptr, nullptr, 8, 0, 3, {"VOL001", "VOL002", "VOL003"}},
        {"empty set name is all sets", "", nullptr, 8, 0, 3, {"VOL001", "VOL002", "VOL003"}},
        {"one set", "Archive", nullptr, 8, 0, 2, {"VOL001", "VOL003"}},
        {"resume in another case", "Archive", "vol001", 8, 0, 2, {"VOL003"}},
        {"resume at the last row", nullptr, "VOL003", 8, 0, 3, {}},
        {"resume name gone", nullptr, "GONE", 8, 0, 3, {}},
        {"max 0 only counts", nullptr, nullptr, 0, 0, 3, {}},
        {"set with no rows", "Empty", nullptr, 8, 0, 0, {}},
        {"cell break in the set name", "Archive\tvolName", nullptr, 8, 12546, 0, {}},
        {"row break CR in the set name", "Archive\r=Other", nullptr, 8, 12546, 0, {}},
        {"row break LF in the set name", "Archive\n=Other", nullptr, 8, 12546, 0, {}},
    };
    for (const auto& c : cases) {
        std::vector<VolInfo> r(c.max + 1);
        // returned starts at 99, so the refused cases also depend on the call setting it to 0
        // before the loop below uses it.
        DWORD total = 0, returned = 99;
        EXPECT_EQ(VolumeSet::QueryVolumeInfo(c.set, c.resume, r.data(), c.max, &total, &returned),
                  c.status)
            << c.name;
        EXPECT_EQ(total, c.wantTotal) << c.name;
        std::vector<std::string> names;
        for (DWORD i = 0; i < returned; ++i) {
            names.emplace_back(r[i].volumeName);
            // Insert supplies neither a state nor a drive, and the records built from the table
            // show 0 and an empty name for them, even for the row with a cabinet location.
            EXPECT_EQ(r[i].state, 0u) << c.name;
            EXPECT_STREQ(r[i].driveDeviceName, "") << c.name;
        }
        EXPECT_EQ(names, c.want) << c.name;
    }
}

}  // namespace
