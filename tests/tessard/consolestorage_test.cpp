// ctest-labels: peer
// ctest-fixtures: pgcluster
// The console storage commands called as the console and the pipe call
// them, in the test's process, over the jukebox emulator served by the
// changer program and an embedded database: which jukebox a command means,
// the mailslot imports' passes over every jukebox, the inventory of all of
// them, a backup refused onto the volume's own medium and onto a disabled
// drive (the drive enabled again after), and the device list of the master
// catalog bounded by what one reply holds.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "adminpipe_support.h"
#include "hss/device.h"
#include "hss/hssinit.h"
#include "hss/jukebox.h"
#include "hss/storage_fixture.h"
#include "hss/volrow.h"
#include "platform/byteorder.h"
#include "platform/drives.h"
#include "platform/environment.h"
#include "platform/jukedrive.h"
#include "support/qe_database.h"
#include "tessard/storagecmd.h"
#include "tessard/tessard.h"
#include "tqmisc/llist.h"
#include "tqmisc/settings.h"

namespace {

// JB2 enabled too, on changer 1 with its drive G:.
std::string SecondJukeboxEnabled() {
    std::string text = JukeboxRegistry();
    const std::string disabled = "\"Disabled\"=\"Yes\"\r\n";
    text.erase(text.find(disabled), disabled.size());
    return text + Section("HSM\\Compartments\\Optical\\JB2\\Drives",
                          "\"G:\"=hex(7):2d,00,31,2c,32,00,00\r\n");
}

class ConsoleStorage : public BackendDatabaseTest {
  protected:
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        CommandLine.serviceName = "Tessard";
        InstallEmulatedDrives();
        if (!MakeEngineDatabase("consolestorage")) return;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        InstallRecordingEngine();
        InstallStartingMigrators();
        ready_ = true;
    }
    void TearDown() override {
        rig_.Stop();
        BackendDatabaseTest::TearDown();
    }
    // Changers 0 (E:, F:) and 1 (G:), served.
    void Changers(std::initializer_list<const char*> first) {
        ASSERT_TRUE(rig_.Make(0, first));
        JukeConfig second;
        second.port = 1;
        second.letters = {"G:"};
        second.drives.count = 1;
        ASSERT_EQ(JukeEmulator(1).Create(second), ERROR_SUCCESS);
        ASSERT_TRUE(rig_.Serve(home_)) << Slurp(home_ / "host.log");
    }
    // Runs f with standard output captured.
    template <typename F>
    std::string Printed(F f) {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
    JukeboxRig rig_;
    bool ready_ = false;
};

TEST_P(ConsoleStorage, WhichJukeboxACommandMeans) {
    if (!ready_) return;
    ImportRegistry(home_, FixedDiskRegistry() + JukeboxRegistry());
    Changers({});
    ASSERT_EQ(hssInit(HSS_LEVEL_REGISTRY), 0);
    struct Case {
        const char* name;
        const char* found;
        const char* printed;
    } cases[] = {
        {"JB1", "JB1", ""},
        {"jb1", "JB1", ""},
        {"JB2", nullptr, "Jukebox JB2 is disabled.\n"},
        {"JB9", nullptr, "Jukebox JB9 not found.\n"},
        {"C:", nullptr, "Jukebox C: not found.\n"},
        // JB2, disabled, comes after the enabled JB1.
        {nullptr, nullptr, "Multiple jukeboxes are defined, please supply -jukebox switch.\n"},
        {"", nullptr, "Multiple jukeboxes are defined, please supply -jukebox switch.\n"},
    };
    for (const Case& k : cases) {
        Jukebox* found = nullptr;
        const std::string printed = Printed([&] { found = FindJukebox(k.name); });
        EXPECT_EQ(printed, k.printed) << (k.name ? k.name : "none");
        EXPECT_EQ(found ? std::string(found->GetName()) : "", k.found ? k.found : "")
            << (k.name ? k.name : "none");
    }
}

TEST_P(ConsoleStorage, ADisabledJukeboxBeforeTheEnabledOneIsPassedOver) {
    if (!ready_) return;
    // JA0 sorts before JB1 in the compartment.
    std::string registry = JukeboxRegistry();
    const std::string from = "Optical\\JB2";
    for (size_t at = registry.find(from); at != std::string::npos; at = registry.find(from))
        registry.replace(at, from.size(), "Optical\\JA0");
    ImportRegistry(home_, FixedDiskRegistry() + registry);
    Changers({});
    ASSERT_EQ(hssInit(HSS_LEVEL_REGISTRY), 0);
    Jukebox* found = nullptr;
    EXPECT_EQ(Printed([&] { found = FindJukebox(nullptr); }), "");
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->GetName(), "JB1");
}

TEST_P(ConsoleStorage, ImportsPassOverEveryJukeboxWhileAnyImports) {
    if (!ready_) return;
    ImportRegistry(home_, FixedDiskRegistry() + SecondJukeboxEnabled());
    Changers({});
    LONG status = 0;
    Printed([&] { status = AddCartridge(nullptr, FALSE); });
    EXPECT_EQ(status, 12590);
    std::string why;
    ASSERT_EQ(JukeEmulator(1).PutMailslot("NEWCART", 2, &why), ERROR_SUCCESS) << why;
    const std::string printed = Printed([&] { status = AddCartridge(nullptr, TRUE); });
    EXPECT_EQ(status, 0) << printed;
    JukeState state;
    ASSERT_EQ(JukeEmulator(1).Read(&state), ERROR_SUCCESS);
    EXPECT_NE(JukeEmulator(1).Describe().find("NEWCART"), std::string::npos);
    EXPECT_EQ(JukeEmulator(1).Describe().find("mailslot 100: NEWCART"), std::string::npos)
        << JukeEmulator(1).Describe();
    // A named jukebox that does not exist.
    Printed([&] { status = AddCartridge("JB9", FALSE); });
    EXPECT_EQ(status, 12577);
}

TEST_P(ConsoleStorage, InventoryOfEveryJukebox) {
    if (!ready_) return;
    ImportRegistry(home_, FixedDiskRegistry() + JukeboxRegistry());
    Changers({"CART0"});
    LONG status = -1;
    // Formatting on: C: has no volume yet, and the start-up the inventory of
    // all runs makes it.
    const std::string printed = Printed([&] { status = InventoryJukebox("$all", TRUE); });
    EXPECT_EQ(status, 0) << printed;
    EXPECT_NE(printed.find("Jukebox $all not found.\n"), std::string::npos) << printed;
    EXPECT_EQ(InventoryNeededFlag.load(), 1u);
    EXPECT_EQ(AutoFormatFlag.load(), 1u);  // the setting, as it was kept
    Printed([&] { status = InventoryJukebox(nullptr, FALSE); });
    EXPECT_EQ(status, 12577);
}

// A backup onto the medium the volume is on is refused, and the drive
// disabled for it is enabled again; onto a drive disabled already, refused.
TEST_P(ConsoleStorage, BackupRefusedOntoItsOwnMediumOrADisabledDrive) {
    if (!ready_) return;
    ImportRegistry(home_, FixedDiskRegistry() + JukeboxRegistry() +
                              Section("HSM\\Compartments\\Primary\\Drives",
                                      "\"H:\"=hex(7):5c,42,56,53,65,72,76,65,72,00,00\r\n"));
    ASSERT_TRUE(CreateDirectoryA((home_ / "drives/H").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((home_ / "drives/H/BVServer").c_str(), nullptr));
    DWORD serial = 0;
    ASSERT_TRUE(GetVolumeInformationA("H:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    Changers({"CART0"});
    VolumeRow row;
    row.name = "OPT0";
    row.volset = "Optical";
    row.cabinetName = "JB1";
    row.cabinetLocation = "0000,TOP";
    row.serial = serial;
    row.clusterSize = 4096;
    std::string values;
    ASSERT_EQ(VolumeRowValues(row, &values), 0);
    ASSERT_EQ(qeInsert(values.c_str()), 0u);

    LONG status = 0;
    std::string printed = Printed([&] { status = BackupVolume("OPT0", "H:", FALSE); });
    EXPECT_EQ(status, 12563) << printed;
    EXPECT_NE(printed.find("Backup drive H: contains same volume OPT0 being backed up.\n"),
              std::string::npos)
        << printed;
    Device* h = static_cast<Device*>(DeviceList().Find(const_cast<char*>("H:")));
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(h->IsDisabled());

    printed = Printed([&] { status = BackupVolume("OPT0", "F:", FALSE); });
    EXPECT_EQ(status, 12573);
    EXPECT_NE(printed.find("Jukebox drive F: is already disabled.\n"), std::string::npos);
    printed = Printed([&] { status = BackupVolume("NOSUCH", "H:", FALSE); });
    EXPECT_EQ(status, 12576);
    EXPECT_NE(printed.find("Volume NOSUCH was not found.\n"), std::string::npos);
    EXPECT_FALSE(h->IsDisabled());
}

// One reply holds 1017 device numbers; a longer list is refused, not
// written past the reply.
TEST_P(ConsoleStorage, DeviceListBoundedByTheReply) {
    if (!ready_) return;
    if (GetParam() == Backend::Postgres) GTEST_SKIP() << "the devices are the embedded files";
    // The engine's database is one device; 1016 more fill a reply.
    for (int i = 0; i < 1016; ++i)
        std::ofstream(home_ / ("db/d" + std::to_string(i) + ".db")).put('\0');
    BYTE reply[4076 + 16];
    std::memset(reply, 0xEE, sizeof reply);
    DWORD length = 0;
    ASSERT_EQ(ListDbDevices(reply, 4076, &length), 0u);
    EXPECT_EQ(length, 4076u);
    EXPECT_EQ(GetLe32(reply + 4), 1017u);
    EXPECT_EQ(reply[4076], 0xEE);
    std::ofstream(home_ / "db/d1016.db").put('\0');
    EXPECT_EQ(ListDbDevices(reply, 4076, &length), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(reply[4076], 0xEE);
    // The master catalog itself on this backend.
    EXPECT_TRUE(DBExists(Settings::Database::Name.GetText().c_str()));
    EXPECT_FALSE(DBExists("nosuch"));
    LONG connections = 0;
    EXPECT_TRUE(GetDbConfig(103, &connections));
    EXPECT_GT(connections, 0);
    EXPECT_FALSE(GetDbConfig(1123, &connections));
}

INSTANTIATE_TEST_SUITE_P(Backends, ConsoleStorage,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
