// ctest-labels: peer
// The console commands of "tessard NAME <switches>" against the jukebox
// emulator (JB1 on changer 0 with E: enabled and F: disabled, JB2 disabled)
// and the fixed-disk drive C:, the VOLUME rows in an embedded database: the
// lines each prints and its exit status (the full status on standard error),
// the refusals before anything starts, a volume moved out of slot index 3,
// cartridges added from the mailslot, -addspace onto a folder that exists and
// one whose space cannot be added, -recover database with a flush that fails,
// and the -test loop ended by a key on a pseudo-terminal or by the changer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "adminpipe_support.h"
#include "hss/storage_fixture.h"
#include "platform/environment.h"
#include "platform/home.h"
#include "support/qe_database.h"
#include "tqmisc/settings.h"
#include "tqqe/qesearch.h"

namespace {

constexpr char kService[] = "Tessard";

std::string FullStatus(DWORD status) {
    char text[64];
    std::snprintf(text, sizeof text, "exit status %lu (0x%08lX)",
                  static_cast<unsigned long>(status), static_cast<unsigned long>(status));
    return text;
}

int ExitByte(DWORD status) {
    return status == 0 ? 0 : status < 255 ? static_cast<int>(status) : 255;
}

class ConsoleCommand : public BackendDatabaseTest {
  protected:
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, kService);
        if (!MakeEngineDatabase("consolecmd")) return;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        ImportRegistry(home_, FixedDiskRegistry() + JukeboxRegistry());
        Settings::Product::AllowOldCmds.SetText("true");
        ready_ = true;
    }
    void TearDown() override {
        rig_.Stop();
        BackendDatabaseTest::TearDown();
    }
    // The changer host frees a changer once it has run the close of the last
    // command's handle; should a run still find it held, it is run again.
    ProgramResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), kService);
        ProgramResult r;
        for (int i = 0; i < 200; ++i) {
            r = RunProgram("tessard", args);
            // The report goes to either stream, as the command reached it.
            if ((r.out + r.err).find("could not be sized: Access is denied") == std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return r;
    }
    void Check(const ProgramResult& r, const std::string& out, DWORD status,
               const std::string& what) {
        EXPECT_NE(r.out.find(out), std::string::npos) << what << "\n" << r.out << r.err;
        EXPECT_EQ(r.exitCode, ExitByte(status)) << what << "\n" << r.out << r.err;
        if (status != 0) {
            EXPECT_NE(r.err.find(FullStatus(status)), std::string::npos) << what << r.err;
        }
    }
    JukeboxRig rig_;
    bool ready_ = false;
};

TEST_P(ConsoleCommand, LinesAndExitStatusesOfTheCommands) {
    if (!ready_) return;
    ASSERT_TRUE(rig_.Make(0, {"CART1"}, 5));
    ASSERT_TRUE(rig_.Serve(home_)) << Slurp(home_ / "host.log");
    // The volume the start-up made on C:, named by its medium; the last line
    // of the listing.
    ProgramResult listed = Run({"-listvols", "Primary"});
    ASSERT_EQ(listed.exitCode, 0) << listed.out << listed.err;
    std::string last = listed.out.substr(0, listed.out.find_last_not_of('\n') + 1);
    last = last.substr(last.rfind('\n') + 1);
    const std::string primary = last.substr(0, last.find(' '));
    ASSERT_FALSE(primary.empty()) << listed.out;
    struct Case {
        std::vector<std::string> args;
        std::string out;
        DWORD status;
    } cases[] = {
        {{"-inventory", "-autoformat", "-recover"},
         "\n*** Can not specify both -autoformat and -recover.\n",
         12563},
        {{"-unload", "G:", "-jukebox", "JB1"}, "\n*** Drive G: is not in jukebox JB1.\n", 12577},
        {{"-move", "6", "E:", "-jukebox", "JB1"}, "Invalid source for jukebox JB1.\n", 12572},
        {{"-move", "1", "G:", "-jukebox", "JB1"}, "Drive G: not found.\n", 12577},
        {{"-move", "F:", "1", "-jukebox", "JB1"}, "Drive F: in jukebox JB1 is disabled.\n", 12577},
        {{"-secure", "on"},
         "Multiple jukeboxes are defined, please supply -jukebox switch.\n",
         12577},
        {{"-secure", "on", "-jukebox", "JB2"}, "Jukebox JB2 is disabled.\n", 12577},
        {{"-listjukebox"}, "\n*** NOT IMPLEMENTED YET ***\n", 0},
        {{"-addspace", "C:", "NEWVOL"}, "Drive C: exists but volume NEWVOL doesn't.\n", 12545},
        {{"-addspace", "G:", primary},
         "Drive G: doesn't exist but volume " + primary + " does.\n",
         12545},
        {{"-addspace", "G:", "NEW2", "-volset", "Optical"},
         "Drive G: must be added to the Primary compartment.\n",
         12545},
        {{"-listvols", "Nosuch"}, "\n    Volset Nosuch not found.", 12586},
        {{"-move", "1", "mailslot", "-jukebox", "JB1"},
         "Moving cartridge in jukebox JB1\n from cabinet slot 1 to the mailslot\n"
         "Movement completed successfully.\n",
         0},
        {{"-move", "mailslot", "2", "-jukebox", "JB1", "-flip"},
         " from the mailslot to cabinet slot 2\n with a flip\nMovement completed successfully.\n",
         0},
        {{"-assimilate", "Primary", "NOSUCH"},
         "*** could not submit assimilation request, error 12325\n",
         12325},
    };
    // The volume of C: that -addspace finds.
    for (const Case& k : cases) {
        std::string what;
        for (const std::string& a : k.args) what += a + " ";
        Check(Run(k.args), k.out, k.status, what);
    }
    Check(Run({"-secure", "off", "-jukebox", "JB1"}),
          "\n*** Jukebox front panel secure completed successfully.\n", 0, "secure");

    // An assimilation with the default flags (reconcile sheets, rebuild the
    // space, a report of kinds no step writes) and a check-only one run to
    // their ends; the first leaves the report's header in the log folder.
    ProgramResult assimilated = Run({"-assimilate", "Primary", primary});
    EXPECT_EQ(assimilated.exitCode, 0) << assimilated.out << assimilated.err;
    EXPECT_EQ(assimilated.out, "Belvorane Tessard Server Administrator\n");
    const std::string report = Slurp(HomePath("log/" + primary + ".txt"));
    EXPECT_EQ(report.rfind("operation\tvolume.", 0), 0u) << report;
    EXPECT_EQ(report.find("\r\n"), report.size() - 2) << "the header alone: " << report;
    Settings::HSM::AssimCmdFlags.SetNumber(1);
    ProgramResult checked = Run({"-assimilate", "Primary", primary});
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out, "Belvorane Tessard Server Administrator\n");

    // Refused before anything starts: no banner.
    struct Refusal {
        std::vector<std::string> args;
        std::string out;
    } refusals[] = {
        {{"-recover", "H:\\Restored", "-from", "disk"},
         "*** '-from tape' or '-from cartridge' required\n"},
        {{"-recover", "H:\\Restored"}, "*** '-from tape' or '-from cartridge' required\n"},
        {{"-addspace", "", "V"}, "\n*** Drive name required"},
        {{"-addspace", "G:", ""}, "\n*** Volume name required"},
        {{"-backup", "", "E:"}, "\n*** Volume name required"},
    };
    for (const Refusal& k : refusals) {
        ProgramResult r = Run(k.args);
        EXPECT_EQ(r.out, k.out) << k.args[0];
        EXPECT_EQ(r.exitCode, 1) << k.args[0];
    }
}

// A volume in slot index 3 moved to the mailslot: the cabinet says slot 3.
TEST_P(ConsoleCommand, VolumeMovedOutOfItsSlot) {
    if (!ready_) return;
    // A front panel locked while the server runs keeps cartridges out of
    // the mailslot: JB1 here leaves it free.
    ProgramResult freed = RunProgram(
        "tqreg",
        {"delete",
         "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tessard\\HSM\\Compartments\\Optical\\JB1",
         "/v", "SecureFrontPanel", "/f"});
    ASSERT_EQ(freed.exitCode, 0) << freed.out << freed.err;
    ASSERT_TRUE(rig_.Make(0, {"CART0", "CART1", "CART2", "CART3"}));
    ASSERT_TRUE(rig_.Serve(home_)) << Slurp(home_ / "host.log");
    InsertVolumeRow("OPT3", "Optical", "JB1", "0003,TOP");
    ProgramResult r = Run({"-move", "OPT3", "mailslot"});
    Check(r,
          "Moving cartridge in jukebox JB1\n from cabinet slot 4 to the mailslot\n"
          "Movement completed successfully.\n"
          "Volumes OPT3 and (none) removed from\n  jukebox JB1 cabinet slot 3.\n"
          "\n*** Volume move completed successfully.\n",
          0, "move OPT3");
    JukeState state;
    ASSERT_EQ(JukeEmulator(0).Read(&state), ERROR_SUCCESS);
    EXPECT_EQ(state.elements.size() > 0, true);
    EXPECT_NE(JukeEmulator(0).Describe().find("mailslot 100: CART3"), std::string::npos)
        << JukeEmulator(0).Describe();
    ProgramResult again = Run({"-move", "NOSUCH", "mailslot"});
    Check(again, "Volume NOSUCH not found.\n\n*** Volume move failed - error 3120\n", 12576,
          "unknown volume");
}

// Cartridges from the mailslot: none there, then one the operator put in.
TEST_P(ConsoleCommand, CartridgesAddedFromTheMailslot) {
    if (!ready_) return;
    ASSERT_TRUE(rig_.Make(0, {}));
    ASSERT_TRUE(rig_.Serve(home_)) << Slurp(home_ / "host.log");
    Check(Run({"-addcartridge", "-jukebox", "JB1"}),
          "\n*** Add cartridge failed - the mailslot(s) were empty\n", 12590, "empty");
    std::string why;
    ASSERT_EQ(JukeEmulator(0).PutMailslot("NEWCART", 2, &why), ERROR_SUCCESS) << why;
    Check(Run({"-addcartridge", "-autoformat"}), "\n*** Add cartridge completed successfully.\n", 0,
          "one cartridge");
}

// -addspace for a new drive: a folder that exists already is the system's
// error; a space that cannot be added takes back the drive's entry and folder.
TEST_P(ConsoleCommand, AddSpaceOfANewDrive) {
    if (!ready_) return;
    ASSERT_TRUE(rig_.Make(0, {}));
    ASSERT_TRUE(rig_.Serve(home_)) << Slurp(home_ / "host.log");
    const std::string g = home_ / "drives/G";
    ASSERT_TRUE(CreateDirectoryA(g.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((g + "/BVSERVER").c_str(), nullptr));
    Check(Run({"-addspace", "G:", "NEWG"}), "Could not create directory G:\\BVSERVER\n", 183,
          "folder exists");
    ASSERT_TRUE(RemoveDirectoryA((g + "/BVSERVER").c_str()));
    const std::string drives =
        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tessard\\HSM\\Compartments\\Primary\\Drives";
    ProgramResult tooBig = Run({"-addspace", "G:", "NEWG", "-maxCreate", "2000000000"});
    EXPECT_NE(tooBig.out.find("\n*** Adding Space failed - error "), std::string::npos)
        << tooBig.out;
    EXPECT_NE(tooBig.exitCode, 0);
    EXPECT_EQ(RegistryValue(drives, "G:"), "");
    EXPECT_FALSE(std::filesystem::exists(g + "/BVSERVER"));
    // The next start is not stopped by a drive without a volume.
    Check(Run({"-addspace", "G:", "NEWG"}), "\n*** Space change completed successfully.\n", 0,
          "then added");
    EXPECT_NE(RegistryValue(drives, "G:").find("\\BVServer"), std::string::npos);
}

// A new drive goes into the Primary compartment: without one, nothing is
// written and the command fails with 12580, not with a stale error or 0.
TEST_P(ConsoleCommand, AddSpaceWithoutAPrimaryCompartmentWritesNothing) {
    if (!ready_) return;
    const std::string hsm = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tessard\\HSM";
    ProgramResult r = RunProgram("tqreg", {"delete", hsm + "\\Compartments\\Primary", "/f"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ImportRegistry(
        home_, Section("HSM\\Compartments\\Disks", "\"Type\"=\"FixedDisk\"\r\n") +
                   Section("HSM\\Compartments\\Disks\\Drives",
                           "\"C:\"=hex(7):5c,42,56,53,65,72,76,65,72,00,00\r\n") +
                   Section("HSM\\Accounts\\Belvorane\\Level0", "\"Compartment\"=\"Disks\"\r\n") +
                   Section("HSM\\Accounts\\Default\\Level0", "\"Compartment\"=\"Disks\"\r\n"));
    ASSERT_TRUE(rig_.Make(0, {}));
    ASSERT_TRUE(rig_.Serve(home_)) << Slurp(home_ / "host.log");
    const std::string g = home_ / "drives/G";
    ASSERT_TRUE(CreateDirectoryA(g.c_str(), nullptr));
    Check(Run({"-addspace", "G:", "NEWG"}), "Could not add drive definition to NT Registry.\n",
          12580, "no Primary compartment");
    EXPECT_FALSE(std::filesystem::exists(g + "/BVSERVER"));
    EXPECT_EQ(RegistryValue(hsm + "\\Compartments\\Primary\\Drives", "G:"), "");
}

// -recover database marks every volume for a check and writes it out.
TEST_P(ConsoleCommand, RecoverDatabaseFlushesEveryVolume) {
    if (!ready_) return;
    ASSERT_TRUE(rig_.Make(0, {"CART0"}));
    ASSERT_TRUE(rig_.Serve(home_)) << Slurp(home_ / "host.log");
    InsertVolumeRow("OPT0", "Optical", "JB1", "0000,TOP");
    ProgramResult r = Run({"-recover", "database"});
    EXPECT_EQ(r.out, "Belvorane Tessard Server Administrator\n");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    CQString rows;
    LONG count = 0, end = 0;
    ASSERT_EQ(qeRunSearch("volName\r\n=OPT0", "volAssimState", -1, &count, &end, rows), 0u);
    EXPECT_EQ(std::string(rows.GetText()), "volAssimState\r\n2\r\n");
}

// -test: a pass, then ENTER on the terminal ends it before the next; without
// a terminal a changer that fails its move ends it with the move's status.
TEST_P(ConsoleCommand, TestLoopEndsByKeyOrByTheChanger) {
    if (!ready_) return;
    ASSERT_TRUE(rig_.Make(0, {"CART0", "CART1"}));
    ASSERT_TRUE(rig_.Serve(home_)) << Slurp(home_ / "host.log");
    const std::string file = home_ / "page.tif";
    {
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("a page", f);
        std::fclose(f);
    }
    const std::string ntFile = "/" + file.substr(1);
    ProgramResult onTerminal =
        RunPeer("python3", {std::string(TESSARD_SOURCE_DIR) + "/tests/tessard/onpty.py", "Copying",
                            ProgramPath("tessard"), kService, "-test", "E:", "1", "2", ntFile,
                            "-jukebox", "JB1"});
    EXPECT_NE(onTerminal.out.find("Pass 1 (Press ENTER to terminate the loop at the next "
                                  "iteration).\n"),
              std::string::npos)
        << onTerminal.out << onTerminal.err;
    EXPECT_EQ(onTerminal.out.find("Pass 2 "), std::string::npos) << onTerminal.out;
    EXPECT_NE(onTerminal.out.find("exit 0\n"), std::string::npos) << onTerminal.out;

    JukeFault fault;
    fault.opcode = 0xA5;
    fault.count = 100;
    fault.kind = JukeFault::Sense;
    fault.key = 0x04;
    fault.asc = 0x15;
    std::string why;
    ASSERT_EQ(JukeEmulator(0).AddFault(fault, &why), ERROR_SUCCESS) << why;
    ProgramResult r = Run({"-test", "E:", "1", "2", ntFile, "-jukebox", "JB1"});
    EXPECT_NE(r.out.find("Movement failed with error 0x"), std::string::npos) << r.out;
    EXPECT_NE(r.exitCode, 0) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Embedded, ConsoleCommand, ::testing::Values(Backend::Sqlite), BackendName);

}  // namespace
