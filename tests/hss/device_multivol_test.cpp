// The drive of an outside storage manager: every volume a folder on it, all
// in the drive at once. Its fixed answers, its start (the compartment's
// volumes placed in it), new volume folders made volumes with a record of
// their own, and the mount that prepares each volume in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/volcfg.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "jukebox_fixture.h"
#include "one_set_accounts.h"
#include "support/fatal_trace.h"
#include "support/qe_database.h"
#include "tqqe/qeprocess.h"

namespace fs = std::filesystem;

namespace {

// Drive M: is the folder drives/M; its volume folders lie in \HSM.
class MultiVol : public HomeTest {
  protected:
    // The fixture's members, the drive among them, are already built when this runs, so the drive
    // is constructed before any compartment or account hook is set. Only Start, getvolinfo and
    // Mount, called later by the tests, can count on those services.
    void SetUp() override {
        reports_ = std::make_unique<ReportCapture>(home_);
        fs::create_directories(home_ / "drives/M/HSM");
        std::string error;
        ASSERT_EQ(UseEmbeddedEngineDatabase("qe", &error), ERROR_SUCCESS) << error;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        compartment_.sets = {primary_};
        SetCompartmentServices(&compartment_);
        SetDefaultAccountHook(&accounts_);
    }
    // Both hooks hold addresses of fixture members, so they are cleared before those members are
    // destroyed. AutoFormatFlag is global and outlives the test; resetting it lets the next test
    // begin with auto-format off.
    void TearDown() override {
        AutoFormatFlag = 0;
        SetCompartmentServices(nullptr);
        SetDefaultAccountHook(nullptr);
        // SetUp can stop at a failed assertion before the engine is connected, and TearDown still
        // runs then, hence the check.
        if (qeProcess) {
            qeDisconnect();
            delete qeProcess;
        }
    }
    // Makes a volume that is already configured: an empty folder, plus a volume object entered in
    // the Primary set. No record, DOCS or MODDOCS is written here, so when ExpectRecordOf finds
    // them later, the drive made them.
    Volume* Known(const char* name) {
        fs::create_directories(home_ / ("drives/M/HSM/" + std::string(name)));
        auto* v = new MediaNT(name, primary_, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE);
        v->SetSerialNumber(MULTIVOL_SERIAL);
        EXPECT_EQ(primary_->AddVolume(v, FALSE), 0);
        return v;
    }
    std::unique_ptr<ReportCapture> reports_;
    // Declared ahead of accounts_, which is initialised from it; members are built in the order of
    // declaration.
    VolumeSet* primary_ = new VolumeSet("Primary");
    OneSetAccounts accounts_{primary_};
    FakeCompartment compartment_;
    // A multi-string with one part: \HSM, its closing zero, and a second zero that ends the list.
    // It must stay above drive_, whose constructor is given a pointer into this buffer.
    std::string config_ = std::string("\\HSM") + '\0' + '\0';
    ::MultiVol drive_{nullptr, "M:", config_.data()};
};

TEST_F(MultiVol, ItsMediumAnswersAreFixed) {
    char label[DEVICE_LABEL_SIZE] = {};
    char fsName[DEVICE_FS_NAME_SIZE] = {};
    uquad total, free;
    DWORD cluster = 0, serial = 0;
    EXPECT_EQ(drive_.GetFreeSpace(label, &total, &free, &cluster, &serial, fsName), 0);
    EXPECT_STREQ(label, "multifoo");
    // Both sizes are the largest 64-bit value, 18446744073709551615, rather than a measurement of
    // the folder behind M:.
    EXPECT_EQ(total.Quad(), ~0ull);
    EXPECT_EQ(free.Quad(), ~0ull);
    EXPECT_EQ(cluster, 4096u);
    EXPECT_EQ(serial, 0x123456u);
    EXPECT_STREQ(fsName, "3pHSM");
    EXPECT_EQ(drive_.GetType(), DEVICE_MULTIVOL);

    Volume* vol = Known("VOL1");
    // Replaces the serial number set by Known with one that also differs from the drive's
    // 0x123456, so the check below can tell whose number VerifyVolume returned.
    vol->SetSerialNumber(0x777);
    char verifyLabel[DEVICE_VERIFY_LABEL_SIZE] = {};
    EXPECT_EQ(drive_.VerifyVolume(vol, &serial, fsName, verifyLabel), 0);
    EXPECT_EQ(serial, 0x777u) << "the volume's own serial number";
    EXPECT_STREQ(fsName, "3pHSM");
    EXPECT_STREQ(verifyLabel, "3pHSMLabel");
    vol->ForgetRowChanges();
}

// Without the report capture: the fatal report goes to standard error.
using MultiVolFatal = HomeTest;

TEST_F(MultiVolFatal, WhatItCannotDoEndsTheProcess) {
    // In this style the child process runs the test again from its start up to the death
    // statement, so the setup below is repeated there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FakeCompartment compartment;
    compartment.sets = {new VolumeSet("Primary")};
    SetCompartmentServices(&compartment);
    const std::string config = std::string("\\HSM") + '\0' + '\0';
    ::MultiVol drive_(nullptr, "M:", config.data());
    // This set is left out of compartment.sets, so the volume belongs to a set the compartment
    // does not hold.
    auto* stranger = new VolumeSet("Elsewhere");
    auto* vol = new MediaNT("ODD", stranger, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, FALSE);
    DWORD serial = 0;
    // The comma expression runs inside the child only: it first sends reports to standard error,
    // where EXPECT_DEATH looks for the text, and then makes the fatal call. The parent's reporting
    // is unchanged.
    EXPECT_DEATH((TraceReportsToStderr(), drive_.VerifyVolume(vol, &serial, nullptr, nullptr)),
                 "3pHSM mount verify: Assert Failed");
    EXPECT_DEATH((TraceReportsToStderr(), drive_.SetVolume(vol)),
                 "MultiVol SetVolume: General HSM Error");
    // The compartment is a local object, so its registration must end before it goes out of scope.
    SetCompartmentServices(nullptr);
}

// Auto-format is off here, so Start works from the volumes already entered in the compartment's
// set. All three must therefore be added before it is called.
TEST_F(MultiVol, StartPutsEveryVolumeOfItsCompartmentInTheDrive) {
    Volume* vols[] = {Known("VOL1"), Known("VOL2"), Known("VOL3")};
    EXPECT_EQ(drive_.Start(FALSE), 0);
    for (Volume* v : vols) {
        EXPECT_EQ(v->GetState(), VOLUME_STATE_IN_DRIVE) << v->GetName();
        EXPECT_EQ(v->GetDevice(), &drive_) << v->GetName();
        EXPECT_EQ(reports_->Count(std::string("Volume ") + v->GetName() + " mounted in 3pHSM M:"),
                  1);
    }
    EXPECT_EQ(reports_->Count("get multi-vol volume: Requested Volume not Found"), 1)
        << "without auto-format no folder is looked at";
    // The link runs from volume to drive only: three volumes name this drive as their device, yet
    // the drive names no single volume as its own.
    EXPECT_EQ(drive_.GetVolume(), nullptr);
    for (Volume* v : vols) v->ForgetRowChanges();
}

// Each volume's record lies in its own folder and names it.
void ExpectRecordOf(const TestHome& home, const char* name) {
    char volume[VOLCFG_NAME_BYTES] = {};
    std::ifstream in(home / ("drives/M/HSM/" + std::string(name) + "/BVTQVOL.CFG"),
                     std::ios::binary);
    std::vector<BYTE> bytes(std::istreambuf_iterator<char>(in), {});
    // The decoder gets a bare pointer without a length, so the size is checked first. A failed
    // assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(bytes.size(), VOLCFG_BYTES) << name;
    VolumeConfig record;
    DecodeVolumeConfig(bytes.data(), &record);
    SetVolumeConfigText(volume, sizeof volume, record.volumeName);
    EXPECT_STREQ(volume, name);
    EXPECT_TRUE(fs::is_directory(home / ("drives/M/HSM/" + std::string(name) + "/DOCS"))) << name;
    EXPECT_TRUE(fs::is_directory(home / ("drives/M/HSM/" + std::string(name) + "/MODDOCS")))
        << name;
}

TEST_F(MultiVol, NewFoldersBecomeVolumesAndMountPreparesEveryVolume) {
    AutoFormatFlag = 1;
    Volume* vols[] = {Known("VOL1"), Known("VOL2"), Known("VOL3")};
    // The folder now holds five folders and a file: three known volumes, a dotted folder, a plain
    // file and XTRA4. Only the last may become a new volume.
    fs::create_directories(home_ / "drives/M/HSM/.hidden");
    std::ofstream(home_ / "drives/M/HSM/NOTAFOLDER").flush();
    fs::create_directories(home_ / "drives/M/HSM/XTRA4");
    Volume* out = nullptr;
    // With neither a volume nor a set named, the call goes through the folders under \HSM. The
    // three known volumes are each reported as an inconsistency, but the call still returns 0.
    ASSERT_EQ(drive_.getvolinfo(&out, nullptr, nullptr), 0);
    EXPECT_EQ(reports_->Count("Volume Already Configured: HSM Inconsistency"), 3)
        << testing::PrintToString(reports_->Texts());
    EXPECT_EQ(reports_->Count("Volume XTRA4 dynamically configured into volset Primary"), 1);
    EXPECT_EQ(reports_->Count("Volume .hidden dynamically configured into volset Primary"), 0);
    EXPECT_EQ(reports_->Count("Volume NOTAFOLDER dynamically configured into volset Primary"), 0);
    Volume* xtra = FindVolume("XTRA4", "Primary");
    ASSERT_NE(xtra, nullptr) << "kept";
    EXPECT_EQ(xtra->GetState(), static_cast<DWORD>(VOLUME_STATE_MOUNTED)) << "it stays in";
    EXPECT_STREQ(static_cast<MediaNT*>(xtra)->GetRootFolder(), "\\HSM\\XTRA4");
    ExpectRecordOf(home_, "XTRA4");

    // The start places the others and leaves the new one mounted; the mount
    // prepares each of the others in its own folder. One whose folder is
    // gone fails alone and stays out of use.
    ASSERT_EQ(drive_.Start(FALSE), 0);
    for (Volume* v : vols) EXPECT_EQ(v->GetState(), VOLUME_STATE_IN_DRIVE) << v->GetName();
    EXPECT_EQ(xtra->GetState(), static_cast<DWORD>(VOLUME_STATE_MOUNTED));
    fs::remove_all(home_ / "drives/M/HSM/VOL2");
    // A null volume asks for all of them. The missing VOL2 decides the returned error, but VOL1
    // and VOL3 are still mounted, so one failure does not end the pass.
    EXPECT_EQ(drive_.Mount(nullptr), static_cast<LONG>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(vols[0]->GetState(), VOLUME_STATE_MOUNTED);
    EXPECT_EQ(vols[1]->GetState(), VOLUME_STATE_IN_DRIVE);
    EXPECT_EQ(vols[2]->GetState(), VOLUME_STATE_MOUNTED);
    ExpectRecordOf(home_, "VOL1");
    ExpectRecordOf(home_, "VOL3");
    // The folder comes back empty, and mounting this one volume writes its record and subfolders
    // anew, so a failed volume can be mounted later without another Start.
    fs::create_directories(home_ / "drives/M/HSM/VOL2");
    EXPECT_EQ(drive_.Mount(vols[1]), 0);
    EXPECT_EQ(vols[1]->GetState(), VOLUME_STATE_MOUNTED);
    ExpectRecordOf(home_, "VOL2");
    EXPECT_EQ(drive_.Mount(vols[1]), 0) << "a mounted volume is left as it is";
    for (Volume* v : vols) {
        v->DismountFlush();
        v->ForgetRowChanges();
    }
    xtra->DismountFlush();
}

TEST_F(MultiVol, NamesItCannotPlaceAreRefused) {
    AutoFormatFlag = 0;
    // Starts as a non-null value, so the null found after the call proves that the call wrote it.
    Volume* out = reinterpret_cast<Volume*>(1);
    EXPECT_EQ(drive_.getvolinfo(&out, nullptr, nullptr), 0);
    EXPECT_EQ(out, nullptr);
    // The names are refused even though auto-format is off, while the call without names just
    // above succeeds and yields no volume.
    EXPECT_EQ(drive_.getvolinfo(&out, "VOL9", "Nowhere"), HSM_ERROR_GENERAL);
    AutoFormatFlag = 1;
    EXPECT_EQ(drive_.getvolinfo(&out, nullptr, "Primary"), HSM_ERROR_GENERAL)
        << "a set named without a volume name";
    // With auto-format on and no set named, the set for a new folder comes from the default
    // account, so removing the hook makes the same call fail.
    SetDefaultAccountHook(nullptr);
    EXPECT_EQ(drive_.getvolinfo(&out, nullptr, nullptr), HSM_ERROR_GENERAL)
        << "no set named, no account to choose one";
    // The parts go by position: folder \HSM, a dash for no address, then the word that disables
    // the drive.
    const std::string disabled = std::string("\\HSM") + '\0' + "-" + '\0' + "disabled" + '\0' + '\0';
    ::MultiVol off(nullptr, "N:", disabled.data());
    EXPECT_EQ(off.Start(FALSE), HSM_ERROR_DEVICE_NOT_FOUND);
}

}  // namespace
