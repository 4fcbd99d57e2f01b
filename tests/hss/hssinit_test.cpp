// ctest-labels: peer
// ctest-fixtures: pgcluster
// The storage manager's start-up and shutdown from a registry fixture and a
// database on SQLite and PostgreSQL, with the jukebox emulator behind the
// changer host in a process of its own: volumes placed from their rows, a
// missing cabinet and a disabled jukebox, drives started, counted and
// mounted, the engine's hooks at their levels, the front-panel policy at
// shutdown and a failing final flush; the levels' edge cases and the fatal
// configuration faults.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "changer_host.h"
#include "hss/cabinet.h"
#include "hss/compart.h"
#include "hss/device.h"
#include "hss/jukebox.h"
#include "hss/ocache.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/environment.h"
#include "platform/jukedrive.h"
#include "platform/jukeemu.h"
#include "storage_fixture.h"
#include "support/fatal_trace.h"
#include "support/qe_database.h"
#include "tqmisc/llist.h"
#include "tqmisc/settings.h"
#include "volset_reports.h"

namespace {

// Fixture run once for each backend. ready_ turns true only after the database was made and
// connected. When MakeEngineDatabase returns false, SetUp returns without a fatal failure, so
// gtest still runs the test body. That is why each test starts by checking ready_, and a new test
// here must do the same.
class StorageStartup : public BackendDatabaseTest {
  protected:
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        reports_ = std::make_unique<ReportCapture>(home_);
        InstallEmulatedDrives();
        if (!MakeEngineDatabase("hssinit")) return;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        ready_ = true;
    }
    void TearDown() override {
        // The host keeps its log under home_, so it is ended before the base fixture tears down.
        if (host_.Running()) host_.Stop(SIGTERM);
        BackendDatabaseTest::TearDown();
    }

    // Changer 0 with two cartridges, its host serving it in its own process.
    void StartChanger() {
        ASSERT_TRUE(MakeChanger(0, TestChanger(0), {"CART1", "CART2"}));
        ChildOptions options;
        options.pipeOut = true;
        options.errFile = home_ / "host.log";
        host_ = ChildProcess({ProgramPath("changer")}, options);
        char line[256] = {};
        // fgets blocks until the host prints its first line, so no test goes on to hssInit before
        // the changer answers. If the pipe is missing or closes early, the host's log becomes the
        // failure text.
        ASSERT_TRUE(host_.Out() && std::fgets(line, sizeof line, host_.Out()))
            << Slurp(home_ / "host.log");
        ASSERT_EQ(std::string(line), "ready CHANGER0\n");
        host_.CloseOut();
    }
    static Volume* Named(const char* name, const char* set) { return FindVolume(name, set); }
    // The dynamic_cast gives null when the named device is of another kind, so a drive letter
    // passed by mistake does not pass for a jukebox.
    static Jukebox* JB(const char* name) {
        return dynamic_cast<Jukebox*>(static_cast<Device*>(DeviceList().Find(name)));
    }
    // Asks the emulated changer and not the Jukebox object, so a lock counts only when it has
    // reached the changer. A failed read marks the test as failed but does not stop it.
    static bool PanelLocked() {
        JukeState s;
        EXPECT_EQ(JukeEmulator(0).Read(&s), ERROR_SUCCESS);
        return s.prevent;
    }
    // A report of the text, with its status's text after it when it has one.
    bool Reported(const std::string& text) const {
        // rfind with position 0 can match only at the start of the report. "Volume LOST is
        // offline" therefore accepts "Volume LOST is offline: some status" but not the same words
        // later in a line, nor a longer sentence that goes on without the colon.
        for (const std::string& t : reports_->Texts())
            if (t == text || t.rfind(text + ": ", 0) == 0) return true;
        return false;
    }

    std::unique_ptr<ReportCapture> reports_;
    ChildProcess host_;
    bool ready_ = false;
};

// Starts up in two calls, so that what the rows alone decide can be checked before a device is
// started. The second call goes on from there to the top level, and two shutdowns then show the
// plain and the TRUE variant.
TEST_P(StorageStartup, PlacesRowsStartsCountsAndMountsAndShutsDownByPolicy) {
    if (!ready_) return;
    ImportRegistry(home_, FixedDiskRegistry() + JukeboxRegistry());
    InsertVolumeRow("OPT1", "Optical", "JB1", "0000,TOP");
    InsertVolumeRow("OPT2", "Optical", "JB1", "0009,TOP");  // no slot 9 of 8
    InsertVolumeRow("OPT3", "Optical", "JB2", "0001,BOT");  // a disabled jukebox
    StartChanger();
    InstallRecordingEngine();
    InstallStartingMigrators();

    // Up to this level volumes are placed from their rows alone; the empty call list checked
    // further down shows that no engine hook has run yet.
    ASSERT_EQ(hssInit(HSS_LEVEL_VOLUMES), 0);
    Volume* placed = Named("OPT1", "Optical");
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(placed->GetState(), VOLUME_STATE_IN_CABINET);
    EXPECT_EQ(placed->GetCabinetDevice(), JB("JB1"));
    BOOL top = FALSE;
    EXPECT_EQ(JB("JB1")->GetCabinet()->FindVolume(placed, &top), 0);
    EXPECT_TRUE(top);
    EXPECT_TRUE(Reported("Cabinet JB1 has a slot conflict at location 0009,TOP"));
    // A slot conflict is reported, but it does not take the volume offline: OPT2 ends in the same
    // state as the properly placed OPT1.
    EXPECT_EQ(Named("OPT2", "Optical")->GetState(), VOLUME_STATE_IN_CABINET);
    // The disabled jukebox's volume is offline and asks no inventory.
    EXPECT_TRUE(Reported("Volume OPT3 is in disabled jukebox JB2 and is offline"));
    EXPECT_EQ(Named("OPT3", "Optical")->GetState(), VOLUME_STATE_OFFLINE);
    EXPECT_EQ(InventoryNeededFlag.load(), 0u);
    EXPECT_TRUE(Engine().calls.empty());

    ASSERT_EQ(hssInit(HSS_LEVEL_ALL), 0);
    EXPECT_EQ(GetStorageLevel(), HSS_LEVEL_ALL);
    EXPECT_EQ(StorageStartupLevel.load(), 255u);
    // C: and E: are counted; the disabled F: is started but neither counted
    // nor mounted.
    const std::vector<std::string> expected = {"director 2", "fixed-disk migrator 1",
                                               "migrator JB1 1", "migrator threads", "comptroller"};
    // The vectors are compared whole, so the order of the hooks and the absence of extra calls are
    // checked too. JB2 is disabled and has no migrator entry.
    EXPECT_EQ(Engine().calls, expected);
    // E: and F: are told apart here. E: is enabled but empty, so the mount step reports it; F: is
    // disabled, so the mount step must not mention a missing volume for it.
    EXPECT_TRUE(Reported("Drive F: not started (disabled)"));
    EXPECT_TRUE(Reported("Drive E: doesn't contain a volume."));
    EXPECT_FALSE(Reported("Drive F: doesn't contain a volume."));
    EXPECT_TRUE(Reported("Drive F: is disabled and will not be used"));
    EXPECT_TRUE(PanelLocked());
    // The fixed disk made its volume, mounted, with its row.
    Device* c = static_cast<Device*>(DeviceList().Find("C:"));
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->GetVolume(), nullptr);
    EXPECT_EQ(c->GetVolume()->GetState(), VOLUME_STATE_MOUNTED);
    VolInfo records[8];
    DWORD total = 0, returned = 0;
    // The query asks for the Primary set with room for 8 records. One comes back, the row made for
    // the fixed disk's volume; the three rows inserted above belong to Optical and are not
    // counted.
    EXPECT_EQ(VolumeSet::QueryVolumeInfo("Primary", nullptr, records, 8, &total, &returned), 0);
    EXPECT_EQ(returned, 1u);

    // With FALSE the panel is unlocked and the flush stays the last engine call. The second
    // shutdown, with TRUE, goes on to "kill".
    EXPECT_EQ(hssShutdown(FALSE), 0);
    EXPECT_FALSE(PanelLocked());
    EXPECT_EQ(Engine().calls.back(), "flush 1");
    EXPECT_EQ(hssShutdown(TRUE), 0);
    EXPECT_EQ(Engine().calls.back(), "kill");
}

// The row of LOST names a cabinet that is not configured, so start-up cannot tell where the
// cartridge is. The volumes level only raises the global flag and leaves the volume unknown; the
// devices level then passes the need for an inventory on to the jukebox and sets the volume
// offline.
TEST_P(StorageStartup, MissingCabinetMakesEveryJukeboxInventory) {
    if (!ready_) return;
    ImportRegistry(home_, FixedDiskRegistry() + JukeboxRegistry());
    InsertVolumeRow("LOST", "Optical", "Nowhere", "0000,TOP");
    StartChanger();
    InstallRecordingEngine();
    InstallStartingMigrators();
    ASSERT_EQ(hssInit(HSS_LEVEL_VOLUMES), 0);
    EXPECT_TRUE(Reported("Cabinet Nowhere not found"));
    EXPECT_EQ(InventoryNeededFlag.load(), 1u);
    EXPECT_EQ(Named("LOST", "Optical")->GetState(), VOLUME_STATE_UNKNOWN);
    ASSERT_EQ(hssInit(HSS_LEVEL_DEVICES), 0);
    EXPECT_TRUE(JB("JB1")->NeedsInventory());
    EXPECT_TRUE(Reported("Volume LOST is offline"));
    EXPECT_EQ(Named("LOST", "Optical")->GetState(), VOLUME_STATE_OFFLINE);
}

// No recording engine is installed here, so the hooks are left unset. hssInit must still return 0:
// each missing part is reported, JB1 gets no migrator and leaves the panel unlocked, and the fixed
// disk is mounted as usual.
TEST_P(StorageStartup, WithoutTheEngineJukeboxesStayUnstartedAndTheDisksServe) {
    if (!ready_) return;
    ImportRegistry(home_, FixedDiskRegistry() + JukeboxRegistry());
    StartChanger();
    ASSERT_EQ(hssInit(HSS_LEVEL_ALL), 0);
    for (const char* text :
         {"migration is not built into this server: no director and no merger threads",
          "migration is not built into this server: no fixed-disk migrator",
          "jukebox JB1 is not started: migration is not built into this server (no cartridge "
          "inventory, no optical copies)",
          "migration is not built into this server: no migrator threads run",
          "the comptroller is not built into this server: no grooming, no periodic cache "
          "flushes"})
        EXPECT_TRUE(Reported(text)) << text;
    EXPECT_EQ(JB("JB1")->GetMigrator(), nullptr);
    EXPECT_FALSE(PanelLocked());
    Device* c = static_cast<Device*>(DeviceList().Find("C:"));
    ASSERT_NE(c->GetVolume(), nullptr);
    EXPECT_EQ(c->GetVolume()->GetState(), VOLUME_STATE_MOUNTED);
    // The object cache takes the final flush itself.
    EXPECT_EQ(hssShutdown(FALSE), 0);
}

// Shutdown after a whole start-up.
class StorageShutdown : public StorageStartup {};

// Compare the first test, where a shutdown with TRUE ended in "kill". Here the flush fails, so
// hssShutdown returns the flush's status and stops: "flush 1" stays the last call and the panel
// stays locked.
TEST_P(StorageShutdown, FailingFinalFlushReturnsItsStatusAndLeavesTheJukeboxes) {
    if (!ready_) return;
    ImportRegistry(home_, FixedDiskRegistry() + JukeboxRegistry());
    StartChanger();
    InstallRecordingEngine();
    InstallStartingMigrators();
    ASSERT_EQ(hssInit(HSS_LEVEL_ALL), 0);
    // A precondition: without it, the check after the shutdown could not tell a panel left locked
    // from one locked by the shutdown.
    ASSERT_TRUE(PanelLocked());
    Engine().flushStatus = HSM_ERROR_IO_FAILURE;
    EXPECT_EQ(hssShutdown(TRUE), HSM_ERROR_IO_FAILURE);
    EXPECT_TRUE(PanelLocked());
    EXPECT_EQ(Engine().calls.back(), "flush 1");
}

// The prefix is empty, so test names start with the suite's name. Value-parameterized tests are
// instantiated per fixture class, so StorageShutdown needs its own line although it inherits
// everything; without it, its test would not run.
INSTANTIATE_TEST_SUITE_P(, StorageStartup, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendName);
INSTANTIATE_TEST_SUITE_P(, StorageShutdown, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendName);

// Levels without jukeboxes, on SQLite.
class StorageStartupLevels : public HomeTest {
  protected:
    // Only the fixed-disk registry is imported, so these tests need no changer process. The
    // recording engine is installed for all of them, and a test that wants another hook replaces
    // it afterwards.
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        std::string error;
        ASSERT_EQ(UseEmbeddedEngineDatabase("levels", &error), ERROR_SUCCESS) << error;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        ImportRegistry(home_, FixedDiskRegistry());
        InstallRecordingEngine();
    }
    void TearDown() override {
        // The connection is closed while qeProcess still exists; the other order would disconnect
        // through a deleted object.
        qeDisconnect();
        delete qeProcess;
    }
};

// The storage level only rises. The calls ask for 0, -5, devices, all, all and mounted; the level
// goes to registry, stays there, goes to devices, then to all, and the last two calls change
// nothing.
TEST_F(StorageStartupLevels, StorageStartupRunsEachLevelOnce) {
    // 0 as the first call runs level 1 alone; again, nothing.
    EXPECT_EQ(hssInit(0), 0);
    EXPECT_EQ(GetStorageLevel(), HSS_LEVEL_REGISTRY);
    // The object cache and the default account already exist after the registry level, before a
    // volume or device is touched.
    EXPECT_NE(GetObjectCache(), nullptr);
    EXPECT_STREQ(GetDefaultAccountName(), "Default");
    // A negative level is no error once level 1 has run; it asks for nothing new.
    EXPECT_EQ(hssInit(-5), 0);
    EXPECT_EQ(GetStorageLevel(), HSS_LEVEL_REGISTRY);
    EXPECT_EQ(hssInit(HSS_LEVEL_DEVICES), 0);
    EXPECT_EQ(GetStorageLevel(), HSS_LEVEL_DEVICES);
    // A row that comes after level 2 is not read by a later call.
    InsertVolumeRow("LATE", "Primary", "", "");
    EXPECT_EQ(hssInit(HSS_LEVEL_ALL), 0);
    EXPECT_EQ(FindVolume("LATE", "Primary"), nullptr);
    // The director gets 1 here and 2 in the test that adds the jukebox registry, because that one
    // brings a second drive that counts.
    const std::vector<std::string> once = {"director 1", "fixed-disk migrator 1",
                                           "migrator threads", "comptroller"};
    EXPECT_EQ(Engine().calls, once);
    // Neither a repeated nor a lower level may run a hook again, so the whole list is compared and
    // not just its last entry.
    EXPECT_EQ(hssInit(HSS_LEVEL_ALL), 0);
    EXPECT_EQ(hssInit(HSS_LEVEL_MOUNTED), 0);
    EXPECT_EQ(Engine().calls, once);
    EXPECT_EQ(GetStorageLevel(), HSS_LEVEL_ALL);
}

// A request above the top level is recorded as HSS_LEVEL_ALL and not as 7, so later comparisons
// with the named levels still hold.
TEST_F(StorageStartupLevels, StorageStartupAboveSixRecordsAll) {
    EXPECT_EQ(hssInit(7), 0);
    EXPECT_EQ(GetStorageLevel(), HSS_LEVEL_ALL);
}

TEST_F(StorageStartupLevels, StorageStartupFailingFixedDiskMigratorStopsAtLevelTwo) {
    // The hooks are copied and a single one is replaced, so the others keep recording. The level
    // then stays at the last one completed, and hssInit returns the hook's status unchanged.
    StorageEngineHooks hooks = GetStorageEngineHooks();
    hooks.createFixedDiskMigrator = [](WORD) -> LONG { return HSM_ERROR_NO_MEMORY; };
    SetStorageEngineHooks(hooks);
    EXPECT_EQ(hssInit(HSS_LEVEL_ALL), HSM_ERROR_NO_MEMORY);
    EXPECT_EQ(GetStorageLevel(), HSS_LEVEL_VOLUMES);
}

// The object cache's size from the Tuning settings, each in a process of its
// own (level 1 runs once per process).
TEST_F(StorageStartupLevels, StorageStartupSizesTheCache) {
    // In this style the child starts the test program afresh and runs SetUp again. Each case thus
    // meets a process where level 1 has not run yet, which a plain fork would not promise.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Two lower bounds show in the cases. 0 buckets become 1, and there is at least one occupant
    // per bucket: 0 KB with 32 buckets gives 32. 512 KB gives 154 with either bucket count, a
    // little over 3 KB each, so 1 KB holds none by itself and is raised to 1.
    struct Case {
        DWORD memoryKB, buckets;
        const char* text;
    } cases[] = {
        {512, 32, "Cache configured for 154 Occupants in 32 buckets"},
        {512, 0, "Cache configured for 154 Occupants in 1 buckets"},
        {0, 32, "Cache configured for 32 Occupants in 32 buckets"},
        {1, 1, "Cache configured for 1 Occupants in 1 buckets"},
    };
    for (const Case& c : cases) {
        auto start = [&] {
            // A death test matches its pattern against standard error, so reports must go there
            // before hssInit makes the one looked for. The settings also have to be in place
            // first, since level 1 sizes the cache from them.
            TraceReportsToStderr();
            Settings::Tuning::OCacheMemKB.SetNumber(c.memoryKB);
            Settings::Tuning::OCacheBuckets.SetNumber(c.buckets);
            hssInit(HSS_LEVEL_REGISTRY);
            std::exit(0);
        };
        EXPECT_EXIT(start(), ::testing::ExitedWithCode(0), c.text) << c.text;
    }
}

// Each fatal configuration fault ends the process with its report.
TEST_F(StorageStartupLevels, StorageStartupConfigurationFaultsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text is a regular expression, hence the escaped parentheses and the open number after
    // the source name. A case brings its fault by registry text, by a deleted key or by a stray
    // row. In registry text, "C:"=- removes that value, which leaves a Drives key that lists no
    // drive.
    struct Case {
        const char* text;
        std::string registry;  // imported over the fixture's
        const char* deleteKey;
        bool row;
    } cases[] = {
        {"hssinit\\([0-9]+\\)\n      No Volsets: Inconsistent Configuration", "",
         "HSM\\Volsets\\Primary", false},
        {"hssinit\\([0-9]+\\)\n      No Compartments: Inconsistent Configuration", "",
         "HSM\\Compartments\\Primary\\Drives", false},
        {"account\\([0-9]+\\)\n      No Default Account: Assert Failed",
         Section("HSM\\Accounts", "\"DefaultAccount\"=\"Nobody\"\r\n"), nullptr, false},
        {"hssinit\\([0-9]+\\)\n      volset not found: Inconsistent Configuration", "", nullptr,
         true},
        {"compart\\([0-9]+\\)\n      Compartment Type: Invalid value in NT Registry",
         Section("HSM\\Compartments\\Primary", "\"Type\"=\"Tape\"\r\n"), nullptr, false},
        {"compart\\([0-9]+\\)\n      no drives: Invalid value in NT Registry",
         Section("HSM\\Compartments\\Primary\\Drives", "\"C:\"=-\r\n"), nullptr, false},
        {"compart\\([0-9]+\\)\n      No Jukeboxes: Inconsistent Configuration",
         Section("HSM\\Compartments\\Optical", "\"Type\"=\"jukebox\"\r\n"), nullptr, false},
    };
    for (const Case& c : cases) {
        auto start = [&] {
            TraceReportsToStderr();
            if (!c.registry.empty()) ImportRegistry(home_, c.registry);
            // RegDeleteKeyA wants a path below the root it is given, so the first 19 characters,
            // the length of HKEY_LOCAL_MACHINE and its backslash, are cut off.
            if (c.deleteKey) {
                // The set's key goes, and with "Drives" the compartment's
                // whole key: an empty Volsets or Compartments key.
                std::string path = std::string(kServiceKey).substr(19) + "\\" + c.deleteKey;
                // RegDeleteKeyA does not delete a key that has subkeys. Drives therefore goes
                // first, the path is cut at its last backslash, and the call after this block
                // deletes Compartments\Primary itself.
                if (std::string(c.deleteKey).find("Compartments") != std::string::npos) {
                    RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
                    path = path.substr(0, path.rfind('\\'));
                }
                RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
            }
            // The row names a set the registry does not have, which gives the "volset not found"
            // fault.
            if (c.row) InsertVolumeRow("STRAY", "Elsewhere", "", "");
            hssInit(HSS_LEVEL_VOLUMES);
            // Reached only if the fault did not end the process. EXPECT_DEATH does not accept exit
            // code 0, so the case then fails.
            std::exit(0);
        };
        EXPECT_DEATH(start(), c.text) << c.text;
    }
}

}  // namespace
