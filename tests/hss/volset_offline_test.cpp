// Marking a set's volumes offline after an inventory: against a real jukebox
// cabinet, drives, and the VOLUME rows of a real SQLite database.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hss/volrow.h"
#include "hss/volset.h"
#include "support/qe_database.h"
#include "support/test_home.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeupdate.h"
#include "volset_jukebox.h"
#include "volset_reports.h"
#include "volume_fixture.h"

namespace {

constexpr ULONGLONG MB = 1ull << 20;

class VolumeSetOffline : public HomeTest {
  protected:
    ReportCapture reports_{home_};
    VolumeSet set_{"Archive"};
    FakeDrive drive_;
    TestJukebox jukebox_;
    std::vector<TestVolumePtr> volumes_;

    void TearDown() override {
        if (qeProcess) {
            qeDisconnect();
            delete qeProcess;
        }
    }

    void Connect() {
        std::string error;
        ASSERT_EQ(UseEmbeddedEngineDatabase("qe", &error), ERROR_SUCCESS) << error;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
    }

    // A row as start-up left it: in the jukebox, nothing free.
    static void InsertRow(const char* name) {
        VolumeRow row;
        row.name = name;
        row.volset = "Archive";
        row.cabinetName = "JB1";
        row.cabinetLocation = "0009,TOP";
        std::string values;
        ASSERT_EQ(VolumeRowValues(row, &values), 0);
        ASSERT_EQ(qeInsert(values.c_str()), 0u) << name;
    }

    // Every member has 7 MB free, which its row does not know yet.
    Volume* Add(const char* name, DWORD state, Device* device, Device* cabinetDevice) {
        SpaceRecord space;
        space.deleted = uquad::FromQuad(7 * MB);
        volumes_.push_back(MakeTestVolume(name, &set_, space));
        Volume* v = volumes_.back().get();
        v->SetState(state, device);
        v->SetCabinetDevice(cabinetDevice);
        v->ForgetRowChanges();
        EXPECT_EQ(set_.AddVolume(v, FALSE), 0) << name;
        return v;
    }

    // J1 on its shelf, J2 gone from the jukebox, F1 mounted and F3 in a
    // drive, F2 in no cabinet and no drive, F4 offline already.
    void Build() {
        Volume* j1 = Add("J1", VOLUME_STATE_IN_CABINET, &jukebox_, &jukebox_);
        ASSERT_EQ(jukebox_.cabinet().SetSlot(0, j1, nullptr), 0);
        Add("J2", VOLUME_STATE_IN_CABINET, &jukebox_, &jukebox_);
        Add("F1", VOLUME_STATE_MOUNTED, &drive_, &drive_);
        Add("F2", VOLUME_STATE_IN_CABINET, nullptr, nullptr);
        FakeDrive* second = new FakeDrive("F:");
        drives_.reset(second);
        Add("F3", VOLUME_STATE_IN_DRIVE, second, second);
        Add("F4", VOLUME_STATE_OFFLINE, nullptr, nullptr);
    }

    std::map<std::string, Volume*> ByName() {
        std::map<std::string, Volume*> m;
        for (WORD i = 0; i < set_.GetVolumeCount(); ++i)
            m[set_.GetVolume(i)->GetName()] = set_.GetVolume(i);
        return m;
    }

    std::unique_ptr<FakeDrive> drives_;
};

TEST_F(VolumeSetOffline, UnheldAndDrivelessVolumesGoOfflineAndTheirRowsAreWritten) {
    Connect();
    for (const char* name : {"J2", "F2", "F4"}) InsertRow(name);
    Build();
    const std::size_t before = reports_.Texts().size();
    ASSERT_EQ(set_.MarkOfflineVolumes(), 0);

    struct Case {
        const char* name;
        DWORD state;
        bool kept;  // in its cabinet or drive, untouched
    } cases[] = {
        {"J1", VOLUME_STATE_IN_CABINET, true}, {"J2", VOLUME_STATE_OFFLINE, false},
        {"F1", VOLUME_STATE_MOUNTED, true},    {"F2", VOLUME_STATE_OFFLINE, false},
        {"F3", VOLUME_STATE_IN_DRIVE, true},   {"F4", VOLUME_STATE_OFFLINE, false},
    };
    auto members = ByName();
    for (const Case& c : cases) {
        Volume* v = members[c.name];
        EXPECT_EQ(v->GetState(), c.state) << c.name;
        EXPECT_EQ(v->GetCabinetDevice() != nullptr, c.kept) << c.name;
        if (!c.kept) {
            EXPECT_EQ(v->UnsavedRowChanges(), 0u) << c.name;
        }
    }
    EXPECT_EQ(reports_.Count("Volume J2 removed from device JB1"), 1);
    EXPECT_EQ(reports_.Count("Volume F2 is offline: Requested Volume not Found"), 1);
    EXPECT_EQ(reports_.Count("Volume F4 is offline: Requested Volume not Found"), 1);
    EXPECT_EQ(reports_.Texts().size(), before + 3);
    // Only the removal reaches the event log.
    const std::string events = reports_.EventLog();
    EXPECT_NE(events.find("Volume J2 removed from device JB1"), std::string::npos);
    EXPECT_EQ(events.find("is offline"), std::string::npos);

    // The rows now say what memory says: out of the jukebox, 7 MB free.
    std::vector<VolInfo> rows(8);
    DWORD total = 0, returned = 0;
    ASSERT_EQ(VolumeSet::QueryVolumeInfo("Archive", nullptr, rows.data(), 8, &total, &returned), 0);
    ASSERT_EQ(returned, 3u);
    for (DWORD i = 0; i < returned; ++i) {
        EXPECT_STREQ(rows[i].cabinetDeviceName, "") << rows[i].volumeName;
        EXPECT_STREQ(rows[i].cabinetLocation, "") << rows[i].volumeName;
        EXPECT_EQ(rows[i].deletedMB, 7u) << rows[i].volumeName;
    }
}

// A name holding a TAB cannot go into a row: that write fails first, and
// the walk still writes the others.
TEST_F(VolumeSetOffline, AFailedRowWriteIsReturnedAndTheWalkGoesOn) {
    Connect();
    for (const char* name : {"J2", "F2", "F4"}) InsertRow(name);
    Volume* bad = Add("F\t5", VOLUME_STATE_IN_CABINET, nullptr, nullptr);
    Build();
    EXPECT_EQ(set_.MarkOfflineVolumes(), 12546);
    EXPECT_EQ(bad->GetState(), static_cast<DWORD>(VOLUME_STATE_OFFLINE));
    EXPECT_GT(bad->UnsavedRowChanges(), 0u);  // the next flush tries again
    auto members = ByName();
    for (const char* name : {"J2", "F2", "F4"}) {
        EXPECT_EQ(members[name]->GetState(), static_cast<DWORD>(VOLUME_STATE_OFFLINE)) << name;
        EXPECT_EQ(members[name]->UnsavedRowChanges(), 0u) << name;
    }
}

}  // namespace
