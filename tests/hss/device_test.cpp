/*
 * Exercises a single drive from its configuration string to the checks made on its medium and its
 * SCSI address. The string is split into folder, address and disabled flag when the drive is
 * built; the address is parsed only when a check needs it. Most tests run on E:, a real folder in
 * the test's home, with F: as the drive that cannot be reached, while the SCSI comparison puts its
 * own backend behind G:. Drives enter a global list while they live, and the migrator hook and the
 * drive provider are global too, so tests that set those put them back to null. Fatal paths run as
 * death tests, with reports sent to standard error.
 */
#include "hss/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/drives.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/scsi.h"
#include "support/fatal_trace.h"
#include "support/test_home.h"
#include "tqmisc/llist.h"
#include "tqmisc/settings.h"
#include "volset_reports.h"

namespace {

// Drive E: is a folder of the test's home; F: has no folder.
class DeviceTest : public HomeTest {
  protected:
    // Creating the folder is what makes E: exist for the platform calls. F: gets none, and the
    // failure cases depend on that.
    void SetUp() override {
        std::filesystem::create_directories(home_ / "drives/E");
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    }
    // Sets the size the platform reports for a drive, as decimal text in the registry. It must be
    // called before the size is queried.
    static void SetQuota(const char* drive, const char* bytes) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessard\\Platform\\DriveQuota", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The length counts the closing zero, as REG_SZ data should: "1048576" is stored as 8
        // bytes.
        ASSERT_EQ(RegSetValueExA(key, drive, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes),
                                 static_cast<DWORD>(std::strlen(bytes) + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

// A multi-string: the parts joined by zeros, closed by one more zero.
std::string Multi(std::initializer_list<const char*> parts) {
    // For example, the parts "-" and "0,4" give 7 bytes: the dash and a zero, three characters and
    // a zero, then the final zero. No parts at all give a single zero, which reads as an empty
    // list.
    std::string s;
    for (const char* p : parts) {
        s += p;
        s += '\0';
    }
    s += '\0';
    return s;
}

TEST_F(DeviceTest, ConfigurationStringsGiveFolderAddressAndDisabled) {
    // Meaning goes by position: first folder, second address, third the disabled word. An exact
    // "-" leaves its place empty, whereas "--" and " -" are kept as text. The third word counts
    // only if it reads "disabled", in any case.
    struct Case {
        const char* name;
        std::string configuration;
        bool null;
        const char* folder;
        const char* address;
        bool disabled;
    } cases[] = {
        {"none and none, disabled in lower case", Multi({"-", "-", "disabled"}), false, "", "",
         true},
        {"folder only", Multi({"\\BVServer"}), false, "\\BVServer", "", false},
        {"folder and address", Multi({"\\Data", "0,4"}), false, "\\Data", "0,4", false},
        {"address only", Multi({"-", "2,5", "DISABLED"}), false, "", "2,5", true},
        {"a third word that is not disabled", Multi({"-", "-", "Enabled"}), false, "", "", false},
        {"a dash is compared exactly", Multi({"--", " -"}), false, "--", " -", false},
        {"no configuration", "", true, "", "", false},
        {"an empty multi-string", Multi({}), false, "", "", false},
    };
    for (const Case& c : cases) {
        // A null pointer and an empty multi-string are different inputs, so the null flag picks
        // which one the constructor gets. Both must give a drive with no folder and no address.
        Device drive(DEVICE_FIXED_DISK, nullptr, "E:", c.null ? nullptr : c.configuration.data());
        EXPECT_STREQ(drive.GetFolder(), c.folder) << c.name;
        EXPECT_STREQ(drive.GetAddress(), c.address) << c.name;
        EXPECT_EQ(drive.IsDisabled(), c.disabled) << c.name;
        EXPECT_EQ(drive.GetVolume(), nullptr) << c.name;
        EXPECT_EQ(drive.GetCabinetDevice(), nullptr) << c.name;
        EXPECT_FALSE(drive.IsInUse()) << c.name;
    }
}

TEST_F(DeviceTest, ParseAddressReadsPortCommaTarget) {
    // Spaces around either number are accepted, so " 2 , 5" gives port 2 and target 5. A missing
    // comma, another separator or letters make the address a registry error.
    struct Case {
        const char* address;
        LONG status;
        SHORT port, target;
    } cases[] = {
        {" 2 , 5", 0, 2, 5},
        {"0,4", 0, 0, 4},
        {"3 ,12", 0, 3, 12},
        {"2;5", HSM_ERROR_BAD_REGISTRY, 0, 0},
        {"2", HSM_ERROR_BAD_REGISTRY, 0, 0},
        {"-", HSM_ERROR_BAD_REGISTRY, 0, 0},  // "-" is none: an empty address
        {"a,b", HSM_ERROR_BAD_REGISTRY, 0, 0},
    };
    for (const Case& c : cases) {
        std::string config = Multi({"-", c.address});
        Device drive(DEVICE_OPTICAL, nullptr, "E:", config.data());
        // No case expects -1, so finding it after a failed parse shows that neither output was
        // written, not even the port that could be read from "2;5".
        SHORT port = -1;
        SHORT target = -1;
        EXPECT_EQ(drive.ParseAddress(&port, &target), c.status) << c.address;
        if (c.status == 0) {
            EXPECT_EQ(port, c.port) << c.address;
            EXPECT_EQ(target, c.target) << c.address;
        } else {
            EXPECT_EQ(port, -1) << c.address << ": outputs untouched on failure";
        }
    }
}

// The constructor enters a drive in the list and the destructor takes it out. The inner block ends
// both lifetimes before the last count, which must fall from 2 to 0.
TEST_F(DeviceTest, DrivesJoinTheGlobalListByNameInAnyCase) {
    {
        Device e(DEVICE_FIXED_DISK, nullptr, "E:", nullptr);
        Device f(DEVICE_FIXED_DISK, nullptr, "F:", nullptr);
        EXPECT_EQ(DeviceList().Find("e:"), &e);
        EXPECT_EQ(DeviceList().Find("F:"), &f);
        EXPECT_EQ(DeviceList().Find("G:"), nullptr);
        EXPECT_EQ(DeviceList().GetCount(), 2u);
    }
    EXPECT_EQ(DeviceList().GetCount(), 0u);
}

// The result reports a change, not the new state: enabling an enabled drive gives 0, disabling it
// 1, disabling it again 0, and enabling it once more 1.
TEST_F(DeviceTest, SetDisabledSaysWhetherTheFlagChanged) {
    Device drive(DEVICE_FIXED_DISK, nullptr, "E:", nullptr);
    EXPECT_EQ(drive.SetDisabled(FALSE), 0u);
    EXPECT_EQ(drive.SetDisabled(TRUE), 1u);
    EXPECT_TRUE(drive.IsDisabled());
    EXPECT_EQ(drive.SetDisabled(TRUE), 0u);
    EXPECT_EQ(drive.SetDisabled(FALSE), 1u);
}

// Start turns the drive away by its flag alone, although the folder of E: exists and could be
// used.
TEST_F(DeviceTest, ADisabledDriveIsNotStarted) {
    std::string config = Multi({"-", "-", "Disabled"});
    Device drive(DEVICE_FIXED_DISK, nullptr, "E:", config.data());
    EXPECT_EQ(drive.Start(FALSE), HSM_ERROR_DEVICE_NOT_FOUND);
    EXPECT_EQ(drive.GetVolume(), nullptr);
}

TEST_F(DeviceTest, MigratorComesFromTheCabinetDeviceOrTheFixedDiskHook) {
    // The address is only stored and compared in this test; nothing may call through it.
    Migrator* fixed = reinterpret_cast<Migrator*>(0x1000);
    Device disk(DEVICE_FIXED_DISK, nullptr, "E:", nullptr);
    Device optical(DEVICE_OPTICAL, nullptr, "F:", nullptr);
    EXPECT_EQ(disk.GetMigrator(), nullptr) << "none before the migration engine installs one";
    SetFixedDiskMigrator(fixed);
    EXPECT_EQ(disk.GetMigrator(), fixed);
    // The hook serves fixed disks only. An optical drive without a cabinet device has no migrator,
    // even while the hook is set.
    EXPECT_EQ(optical.GetMigrator(), nullptr);
    optical.SetCabinetDevice(&optical);
    EXPECT_EQ(optical.GetMigrator(), nullptr) << "its own cabinet device: none, no recursion";
    // The optical drive passes the question on to the disk, which answers from the hook.
    optical.SetCabinetDevice(&disk);
    EXPECT_EQ(optical.GetMigrator(), fixed) << "asks its cabinet device";
    // The hook is global, so it is cleared here to keep it from reaching later tests.
    SetFixedDiskMigrator(nullptr);
    EXPECT_EQ(disk.GetCabinet(), nullptr);
}

TEST_F(DeviceTest, ReservingADriveOfASingleDriveIsFatal) {
    Device drive(DEVICE_FIXED_DISK, nullptr, "E:", nullptr);
    // The fatal call ends the child process only. The report must reach standard error there,
    // because that is the output EXPECT_DEATH matches.
    EXPECT_DEATH((TraceReportsToStderr(), drive.ReserveVolumeDrive(nullptr, FALSE)),
                 "unsupported function: General HSM Error");
}

}  // namespace

namespace {

TEST_F(DeviceTest, FreeSpaceReportsTheMediumAndItsSizes) {
    // The quota becomes the drive's total size. The folder is empty, so the free space must be the
    // same 1048576 bytes.
    SetQuota("E:", "1048576");
    ASSERT_TRUE(SetVolumeLabelA("E:\\", "ARCHIVE-0001"));
    // The serial number is read from the platform directly and compared, so the test does not
    // depend on a particular value.
    DWORD platformSerial = 0;
    ASSERT_TRUE(
        GetVolumeInformationA("E:\\", nullptr, 0, &platformSerial, nullptr, nullptr, nullptr, 0));

    Device drive(DEVICE_FIXED_DISK, nullptr, "E:", nullptr);
    char label[DEVICE_LABEL_SIZE] = {};
    char fsName[DEVICE_FS_NAME_SIZE] = {};
    uquad total, free;
    DWORD cluster = 0, serial = 0;
    ASSERT_EQ(drive.GetFreeSpace(label, &total, &free, &cluster, &serial, fsName), 0);
    // All twelve characters come back here, whereas VerifyVolume would cut this label to eleven.
    EXPECT_STREQ(label, "ARCHIVE-0001");
    EXPECT_STREQ(fsName, "NTFS");
    EXPECT_EQ(serial, platformSerial);
    ASSERT_GT(cluster, 0u);
    EXPECT_EQ(total.Quad(), 1048576u);
    EXPECT_EQ(free.Quad(), 1048576u);

    // The file-system name is optional.
    ASSERT_EQ(drive.GetFreeSpace(label, &total, &free, &cluster, &serial, nullptr), 0);
    EXPECT_EQ(total.Quad(), 1048576u);
}

// F: has no folder, so the platform's own error comes back as the status in place of an HSM code.
TEST_F(DeviceTest, FreeSpaceOfADriveWithoutAFolderFails) {
    Device drive(DEVICE_FIXED_DISK, nullptr, "F:", nullptr);
    char label[DEVICE_LABEL_SIZE] = {};
    uquad total, free;
    DWORD cluster = 0, serial = 0;
    EXPECT_EQ(drive.GetFreeSpace(label, &total, &free, &cluster, &serial, nullptr),
              static_cast<LONG>(ERROR_PATH_NOT_FOUND));
}

// VerifyVolume returns at most eleven characters of the label, so ABCDEFGHIJKL is seen as
// ABCDEFGHIJK. Two labels that differ only after the eleventh character therefore look alike to a
// caller.
TEST_F(DeviceTest, VerifyVolumeCutsTheLabelToTheVolumesField) {
    struct Case {
        const char* name;
        const char* label;
        const char* seen;
    } cases[] = {
        {"short", "VOL1", "VOL1"},
        {"eleven characters fit", "ABCDEFGHIJK", "ABCDEFGHIJK"},
        {"twelve characters are cut", "ABCDEFGHIJKL", "ABCDEFGHIJK"},
        {"the longest label a drive takes", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "ABCDEFGHIJK"},
        {"no label", "", ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SetVolumeLabelA("E:\\", c.label)) << c.name;
        Device drive(DEVICE_FIXED_DISK, nullptr, "E:", nullptr);
        DWORD serial = 0;
        char fsName[DEVICE_FS_NAME_SIZE] = {};
        // Four bytes longer than the field and filled with x, so a write past the field's end
        // shows up as a changed byte at index DEVICE_VERIFY_LABEL_SIZE.
        char label[DEVICE_VERIFY_LABEL_SIZE + 4];
        std::memset(label, 'x', sizeof label);
        // Null is the right volume to pass, since the drive holds none; a different pointer is
        // fatal, as the next test shows.
        ASSERT_EQ(drive.VerifyVolume(nullptr, &serial, fsName, label), 0) << c.name;
        EXPECT_STREQ(label, c.seen) << c.name;
        EXPECT_EQ(label[DEVICE_VERIFY_LABEL_SIZE], 'x') << c.name << ": wrote past the field";
        EXPECT_STREQ(fsName, "NTFS") << c.name;
        EXPECT_NE(serial, 0u) << c.name;
        // Cleared so that the second call, made without either text output, has to supply the
        // serial number itself.
        serial = 0;
        EXPECT_EQ(drive.VerifyVolume(nullptr, &serial, nullptr, nullptr), 0) << c.name;
        EXPECT_NE(serial, 0u) << c.name;
    }
}

TEST_F(DeviceTest, VerifyingAnotherDrivesVolumeIsFatal) {
    Device drive(DEVICE_FIXED_DISK, nullptr, "E:", nullptr);
    // The drive holds no volume, so this pointer cannot match. The mismatch must be found by
    // comparing pointers, before anything is read through it.
    Volume* stranger = reinterpret_cast<Volume*>(0x10);
    DWORD serial = 0;
    EXPECT_DEATH((TraceReportsToStderr(), drive.VerifyVolume(stranger, &serial, nullptr, nullptr)),
                 "mounted volume mismatch: Assert Failed");
}

TEST_F(DeviceTest, FlushOpensTheDriveDeviceThenPausesForTheDismountDelay) {
    // Flush first opens the drive's device and pauses only if that worked. With a delay of 2500,
    // E: returns 0 after exactly 2500 ms, while F: returns the open error at once.
    struct Case {
        const char* drive;
        DWORD delay;  // the setting; 0xFFFFFFFF is its default, no pause
        LONG status;
        ULONGLONG paused;
    } cases[] = {
        {"E:", 0xFFFFFFFFu, 0, 0},
        {"E:", 2500, 0, 2500},
        {"E:", 0, 0, 0},
        {"F:", 2500, static_cast<LONG>(ERROR_FILE_NOT_FOUND), 0},  // no pause when not opened
    };
    // A pause moves this clock forward instead of waiting, so elapsed times can be compared
    // exactly and the test takes no real time.
    ScopedVirtualClock clock(/*autoAdvance=*/true);
    for (const Case& c : cases) {
        Settings::HSM::DismountDelay.SetNumber(c.delay);
        ULONGLONG before = ClockNowMs();
        EXPECT_EQ(Device::Flush(c.drive), c.status) << c.drive << " " << c.delay;
        EXPECT_EQ(ClockNowMs() - before, c.paused) << c.drive << " " << c.delay;
    }
}

// An address that cannot be parsed is treated like one never set: both give 0, and no request goes
// to the drive.
TEST_F(DeviceTest, AnUnsetAddressNeedsNoCheck) {
    std::string unparsable = Multi({"-", "2;5"});
    Device none(DEVICE_OPTICAL, nullptr, "E:", nullptr);
    Device bad(DEVICE_OPTICAL, nullptr, "F:", unparsable.data());
    EXPECT_EQ(none.CheckScsiAddress(), 0);
    EXPECT_EQ(bad.CheckScsiAddress(), 0);
    // A fixed disk's volume device answers no SCSI requests.
    std::string set = Multi({"-", "0,4"});
    // This address does parse, so the request is sent to E:, and the device's refusal is returned
    // unchanged.
    Device folder(DEVICE_FIXED_DISK, nullptr, "E:", set.data());
    EXPECT_EQ(folder.CheckScsiAddress(), static_cast<LONG>(ERROR_INVALID_FUNCTION));
}

}  // namespace

namespace {

// A removable drive G: whose volume device answers the SCSI address request
// the way a drive of a jukebox does.
class AddressedDrive : public DriveBackend {
  public:
    // Keeps a pointer to its drive rather than a copy of the address, so each request sees the
    // values the test has set most recently.
    class Device : public KernelObject, public DeviceControlTarget {
      public:
        explicit Device(AddressedDrive* drive) : drive_(drive) {}
        BOOL Control(DWORD code, LPVOID, DWORD, LPVOID output, DWORD outputSize,
                     LPDWORD returned) override {
            // The size is tested before the answer is copied, so a short output buffer is never
            // written. A set error also ends here and is reported in preference to the
            // invalid-function code.
            if (code != IOCTL_SCSI_GET_ADDRESS || outputSize < sizeof(SCSI_ADDRESS) ||
                drive_->error != 0) {
                SetLastError(drive_->error ? drive_->error : ERROR_INVALID_FUNCTION);
                return FALSE;
            }
            // The fields are length, port, path, target and unit. Path and unit stay 0, as the
            // check compares only port and target.
            SCSI_ADDRESS address = {sizeof(SCSI_ADDRESS), drive_->port, 0, drive_->target, 0};
            std::memcpy(output, &address, sizeof address);
            *returned = sizeof address;
            return TRUE;
        }

      private:
        AddressedDrive* drive_;
    };

    UINT Type() override { return DRIVE_REMOVABLE; }
    // The volume, label and space queries all answer not ready, as the address check has to work
    // without a readable medium.
    DWORD QueryVolume(DriveVolumeInfo*) override { return ERROR_NOT_READY; }
    DWORD SetLabel(const std::string&) override { return ERROR_NOT_READY; }
    DWORD QuerySpace(DriveSpace*) override { return ERROR_NOT_READY; }
    DWORD DosDeviceTarget(std::string* out) override {
        *out = "\\Device\\Harddisk1\\Partition1";
        return 0;
    }
    // Every open registers a new device object that points back to this drive, so the drive must
    // outlive its handles. The test and the provider's lambda both hold a shared pointer to it.
    HANDLE Open(DWORD, DWORD, DWORD, DWORD) override {
        return RegisterHandle(std::make_shared<Device>(this));
    }

    UCHAR port = 0;
    UCHAR target = 0;
    DWORD error = 0;
};

TEST_F(DeviceTest, CheckScsiAddressComparesPortAndTarget) {
    ReportCapture reports(home_);
    auto backend = std::make_shared<AddressedDrive>();
    // Letters other than G get no backend. The lambda captures the shared pointer by value, so the
    // drive stays alive as long as the provider is installed.
    SetDriveProvider([backend](char letter) -> std::shared_ptr<DriveBackend> {
        return letter == 'G' ? backend : nullptr;
    });
    struct Case {
        const char* name;
        UCHAR port, target;
        DWORD error;
        LONG status;
    } cases[] = {
        {"the configured address", 0, 4, 0, 0},
        {"another port", 1, 4, 0, HSM_ERROR_INCONSISTENCY},
        {"another target", 0, 5, 0, HSM_ERROR_INCONSISTENCY},
        {"the request fails", 0, 4, ERROR_NOT_READY, static_cast<LONG>(ERROR_NOT_READY)},
    };
    // The spaces disappear in parsing: the address becomes port 0 and target 4, which is how the
    // reports below print it.
    std::string config = Multi({"-", "0 , 4"});
    Device drive(DEVICE_OPTICAL, nullptr, "G:", config.data());
    // One drive object serves all four cases. The backend changes between calls, so each check
    // must ask the device again rather than reuse an earlier answer.
    for (const Case& c : cases) {
        backend->port = c.port;
        backend->target = c.target;
        backend->error = c.error;
        EXPECT_EQ(drive.CheckScsiAddress(), c.status) << c.name;
    }
    // The provider is global, so it is removed as soon as the checks are done; the report counts
    // below do not need it.
    SetDriveProvider(nullptr);
    // The first pair is the configured address and the second is what the device answered, here
    // port 1 in place of 0.
    EXPECT_EQ(reports.Count("Drive G: [port#:0, targetID:4] mismatches with its SCSI settings "
                            "[port#:1, targetID:4]: HSM Inconsistency"),
              1);
    EXPECT_EQ(reports.Count("Drive G: [port#:0, targetID:4] mismatches with its SCSI settings "
                            "[port#:0, targetID:5]: HSM Inconsistency"),
              1);
    // Of the four cases, the match and the failed request leave no report, so just the two
    // mismatches remain. The failed request shows only in the returned status.
    EXPECT_EQ(reports.Texts().size(), 2u) << "a failed request is not reported";
}

}  // namespace
