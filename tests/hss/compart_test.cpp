// Compartments configured from registry keys of the test's home: the four
// types in any case, the drives of each kind, disabled drives, the full
// drive and account-level tables, an address check that fails, and two
// jukeboxes of one compartment on the emulator's changers through the
// in-process changer host.
#include "hss/compart.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "changer_host.h"
#include "hss/device.h"
#include "hss/jukebox.h"
#include "hss/volset.h"
#include "platform/drives.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/jukedrive.h"
#include "platform/registry.h"
#include "support/test_home.h"
#include "tqmisc/llist.h"
#include "tqmisc/settings.h"
#include "volset_reports.h"

namespace {

// Ends in a backslash so that Key can append a compartment's name or a longer path such as
// Optical\JB1.
constexpr char kCompartments[] =
    "SYSTEM\\CurrentControlSet\\Services\\Tessard\\HSM\\Compartments\\";

// Each configuration test writes a compartment's registry key, has the Compartment read it, and
// then looks at the compartment, the global device list and the captured reports.
class CompartmentTest : public HomeTest {
  protected:
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        reports_ = std::make_unique<ReportCapture>(home_);
        InstallCompartments();
    }
    void TearDown() override {
        // Stop returns at once when no host was started, so the tests without one can share this.
        host_.Stop();
        SetDriveProvider(nullptr);
        SetDeviceOpener(nullptr);
    }

    // Creates the key or opens the one already there; the caller closes it. A failure is only
    // recorded, since ASSERT can't be used in a function that returns a value.
    static HKEY Key(const std::string& path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (kCompartments + path).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    static void Text(HKEY key, const char* name, const std::string& text) {
        // The size of REG_SZ data includes the closing zero, hence the plus one.
        EXPECT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1)),
                  ERROR_SUCCESS);
    }
    // A drive value: its strings, each closed by a zero, and a closing zero.
    static void Drive(HKEY parent, const char* name, std::vector<std::string> strings) {
        HKEY drives = nullptr;
        ASSERT_EQ(RegCreateKeyExA(parent, "Drives", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &drives,
                                  nullptr),
                  ERROR_SUCCESS);
        std::string data;
        // The strings "-" and "0,9" give 2 and 4 bytes, and the final zero makes 7. std::string
        // keeps embedded zeros and counts them in its size.
        for (const std::string& s : strings) data += s + '\0';
        data += '\0';
        ASSERT_EQ(RegSetValueExA(drives, name, 0, REG_MULTI_SZ,
                                 reinterpret_cast<const BYTE*>(data.data()),
                                 static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
        RegCloseKey(drives);
    }
    // A compartment of the type with the drives, configured: its status.
    LONG Configure(Compartment* c, const char* type,
                   const std::vector<std::pair<const char*, std::vector<std::string>>>& drives) {
        // The type and the drives must be in the registry before the compartment reads them, so
        // its own Configure comes last.
        HKEY key = Key(c->GetName());
        Text(key, "Type", type);
        for (const auto& [name, strings] : drives) Drive(key, name, strings);
        const LONG status = c->Configure(key);
        RegCloseKey(key);
        return status;
    }
    // Gives null for an unknown name. The cast is unchecked and relies on the list's entries being
    // Devices.
    static Device* Found(const char* name) { return static_cast<Device*>(DeviceList().Find(name)); }

    std::unique_ptr<ReportCapture> reports_;
    ChangerHost host_;
};

TEST_F(CompartmentTest, CompartmentTypesInAnyCaseMakeTheirKindOfDrive) {
    struct Case {
        const char* compartment;
        const char* type;
        DWORD typeNumber;
        const char* drive;
        DWORD kind;
        bool ownCabinet;  // a stand-alone removable drive is its own
    } cases[] = {
        {"Primary", "fixeddisk", COMPARTMENT_FIXED_DISK, "K:", DEVICE_FIXED_DISK, false},
        {"Loose", "REMOVABLEDISK", COMPARTMENT_REMOVABLE_DISK, "L:", DEVICE_OPTICAL, true},
        {"Outside", "3phsm", COMPARTMENT_3PHSM, "M:", DEVICE_MULTIVOL, false},
    };
    for (const Case& c : cases) {
        // Made on the heap to outlive its iteration: the lookups by name after the loop still need
        // it.
        auto* compartment = new Compartment(c.compartment);
        EXPECT_EQ(Configure(compartment, c.type, {{c.drive, {"\\Store"}}}), 0) << c.type;
        EXPECT_EQ(compartment->GetType(), c.typeNumber) << c.type;
        ASSERT_EQ(compartment->GetDriveCount(), 1) << c.type;
        Device* d = compartment->GetDrive(0);
        EXPECT_EQ(d, Found(c.drive));
        EXPECT_EQ(d->GetType(), c.kind) << c.type;
        EXPECT_EQ(d->GetCompartment(), compartment);
        EXPECT_EQ(d->GetCabinetDevice(), c.ownCabinet ? d : nullptr) << c.type;
        EXPECT_FALSE(compartment->AllDrivesDisabled());
        EXPECT_EQ(reports_->Count("Drive " + std::string(c.drive) +
                                  " configured into compartment " + c.compartment),
                  1);
    }
    // Found by name in any case.
    EXPECT_EQ(FindCompartment("primary"), FindCompartment("PRIMARY"));
    // The equality above would hold for two nulls as well; this shows that a compartment was
    // really found.
    EXPECT_NE(FindCompartment("primary"), nullptr);
    EXPECT_EQ(FindCompartment("Tertiary"), nullptr);
}

TEST_F(CompartmentTest, CompartmentWithOnlyADisabledDriveHasAnEmptyTable) {
    auto* c = new Compartment("Primary");
    // Disabled is the third string; the second, where other tests put port and target, is just a
    // dash. A disabled drive is no configuration error, so the status is 0.
    EXPECT_EQ(Configure(c, "FixedDisk", {{"K:", {"\\Store", "-", "Disabled"}}}), 0);
    EXPECT_EQ(c->GetDriveCount(), 0);
    EXPECT_TRUE(c->AllDrivesDisabled());
    ASSERT_NE(Found("K:"), nullptr);
    EXPECT_TRUE(Found("K:")->IsDisabled());
    EXPECT_EQ(reports_->Count("Drive K: is disabled and will not be used"), 1);
    EXPECT_EQ(reports_->Count("Drive K: configured into compartment Primary"), 0);
}

TEST_F(CompartmentTest, CompartmentTableRefusesAnEighthDriveThatStillWorks) {
    auto* c = new Compartment("Wide");
    std::vector<std::pair<const char*, std::vector<std::string>>> drives;
    const char* names[] = {"D1", "D2", "D3", "D4", "D5", "D6", "D7", "D8"};
    for (const char* n : names) drives.push_back({n, {"\\Store"}});
    EXPECT_EQ(Configure(c, "FixedDisk", drives), 0);
    EXPECT_EQ(c->GetDriveCount(), COMPARTMENT_TABLE_SIZE);
    int listed = 0;
    // The eighth drive is missing only from the table: its device exists and points to the
    // compartment, so 8 are listed against 7 recorded. The null test must come before the call
    // through the pointer.
    for (const char* n : names) listed += Found(n) != nullptr && Found(n)->GetCompartment() == c;
    EXPECT_EQ(listed, 8);
    EXPECT_EQ(reports_->Count("Drive D8 is beyond the 7 drives compartment Wide records: "
                              "Configuration Full"),
              1);
}

TEST_F(CompartmentTest, CompartmentRecordsSevenAccountLevels) {
    Compartment c("Levels");
    EXPECT_TRUE(c.AllDrivesDisabled());  // no drives at all
    VolumeSet set("Levels");
    // The same account and set go in seven times and are accepted each time: duplicates are not
    // refused, only an entry beyond the table's size.
    for (WORD i = 0; i < COMPARTMENT_TABLE_SIZE; ++i)
        EXPECT_EQ(c.AddAccountVolset(reinterpret_cast<Account*>(&c), &set), 0) << i;
    EXPECT_EQ(c.AddAccountVolset(reinterpret_cast<Account*>(&c), &set),
              HSM_ERROR_CONFIGURATION_FULL);
    EXPECT_EQ(c.GetLevelCount(), COMPARTMENT_TABLE_SIZE);
    // Seven entries have the indexes 0 to 6, so 7 is the first past the end and gives null.
    EXPECT_EQ(c.GetLevelVolset(6), &set);
    EXPECT_EQ(c.GetLevelVolset(7), nullptr);
}

TEST_F(CompartmentTest, CompartmentStopsAtADriveWhoseAddressDiffers) {
    InstallEmulatedDrives();
    ASSERT_TRUE(MakeChanger(0, TestChanger(0), {}));
    auto* c = new Compartment("Loose");
    // E: answers port 0, target 2.
    EXPECT_EQ(Configure(c, "RemovableDisk", {{"E:", {"-", "0,9"}}}), HSM_ERROR_INCONSISTENCY);
    ASSERT_NE(Found("E:"), nullptr);  // made before the check
    // The drive claims target 9 but answers at 2, and a drive that fails this check is not entered
    // in the table.
    EXPECT_EQ(c->GetDriveCount(), 0);
}

TEST_F(CompartmentTest, CompartmentWithTwoJukeboxesHoldsAllTheirDrives) {
    InstallEmulatedDrives();
    ASSERT_TRUE(MakeChanger(0, TestChanger(0), {}));
    // TestChanger gives letters to changer 0 only, so the second changer gets its own here,
    // distinct from E: and F:.
    JukeConfig second = TestChanger(1);
    second.letters = {"G:", "H:"};
    ASSERT_TRUE(MakeChanger(1, second, {}));
    // Start makes ports up to the highest one in use at that moment, so both changers must exist
    // before it.
    ASSERT_EQ(host_.Start(), 0);
    auto* c = new Compartment("Optical");
    // The fixture's Configure would put the drives under the compartment's own key. Here they
    // belong under each jukebox's subkey, so the keys are written step by step.
    HKEY key = Key("Optical");
    Text(key, "Type", "Jukebox");
    for (int n = 0; n < 2; ++n) {
        const std::string name = "JB" + std::to_string(n + 1);
        HKEY jb = Key("Optical\\" + name);
        Text(jb, "ChangerName", "\\\\.\\Changer" + std::to_string(n));
        // Changer n is on port n at target 1 with its drives at targets 2 and 3: JB2 gets 1,1,
        // with G: at 1,2 and H: at 1,3.
        Text(jb, "Address", std::to_string(n) + ",1");
        const char* letters[2][2] = {{"E:", "F:"}, {"G:", "H:"}};
        for (int d = 0; d < 2; ++d)
            Drive(jb, letters[n][d], {"-", std::to_string(n) + "," + std::to_string(2 + d)});
        RegCloseKey(jb);
    }
    ASSERT_EQ(c->Configure(key), 0);
    RegCloseKey(key);
    EXPECT_EQ(c->GetType(), COMPARTMENT_JUKEBOX);
    EXPECT_EQ(c->GetDriveCount(), 4);
    for (const char* jbName : {"JB1", "JB2"}) {
        // dynamic_cast gives null for a name not found as well as for a device that is no Jukebox,
        // so one assertion covers both.
        auto* jb = dynamic_cast<Jukebox*>(Found(jbName));
        ASSERT_NE(jb, nullptr) << jbName;
        EXPECT_EQ(jb->GetCompartment(), c);
        EXPECT_EQ(jb->GetDriveCount(), 2) << jbName;
        for (WORD i = 0; i < 2; ++i) {
            Device* drive = jb->GetDrive(i);
            ASSERT_NE(drive, nullptr);
            // A drive in a jukebox has the jukebox as its cabinet device, where a stand-alone
            // removable drive has itself.
            EXPECT_EQ(drive->GetCabinetDevice(), jb);
            EXPECT_EQ(reports_->Count("Drive " + std::string(drive->GetName()) +
                                      " configured into jukebox " + jbName),
                      1);
        }
    }
}

}  // namespace
