/*
 * Checks the command line from two sides: the TessardCommand tests run the real program and
 * compare its output and exit status, while the ParseTest tests call ParseCommandLine in this
 * process and read the fields it leaves in the global CommandLine. Both use a test home, where the
 * AllowOldCmds setting decides whether hidden commands are known, so it must be written before the
 * run or parse it is meant for. Each parse overwrites the shared CommandLine, so its fields have
 * to be checked before the next one.
 */
#include "tessard/tessard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"

namespace {

// Reads an expected text in binary mode, so line ends are compared as stored, and puts the path of
// the built program in place of the first @EXE@ mark. A file that cannot be read gives an empty
// text, which then fails the comparison with real output.
std::string Golden(const std::string& name) {
    std::ifstream in(std::string(TESSARD_SOURCE_DIR) + "/tests/tessard/golden/" + name,
                     std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    const std::string mark = "@EXE@";
    const size_t at = text.find(mark);
    if (at != std::string::npos) text.replace(at, mark.size(), ProgramPath("tessard"));
    return text;
}

class TessardCommand : public HomeTest {
  protected:
    // Written by the test process and picked up by the programs it runs afterwards. The value
    // stays until the next call, so a test that needs both states has to set each one.
    void AllowOldCommands(bool allow) {
        Settings::Product::AllowOldCmds.SetText(allow ? "true" : "false");
    }
};

TEST_F(TessardCommand, UsageTextWithAndWithoutHiddenCommands) {
    ProgramResult r = RunProgram("tessard", {"-x"});
    EXPECT_EQ(r.out, Golden("usage.txt"));
    EXPECT_EQ(r.exitCode, 1);
    AllowOldCommands(true);
    // Both an unknown letter and /? lead to the usage text with status 1. The setting alone
    // decides which of the two texts is printed.
    r = RunProgram("tessard", {"/?"});
    EXPECT_EQ(r.out, Golden("usage_hidden.txt"));
    EXPECT_EQ(r.exitCode, 1);
}

// What the program prints and its exit status for each refused or unknown
// command line; the usage text is marked "<usage>".
TEST_F(TessardCommand, RefusedCommandLines) {
    // The -move rows mark the limits of a slot number. As a destination, 0 and 65536 are refused
    // with a message of their own. As a source, 0 and 65535 are not taken as slots at all and are
    // reported as unknown switches.
    struct Case {
        std::vector<std::string> args;
        // Whether old commands are allowed. It changes the answer for the same switch: an
        // incomplete -test names its missing arguments when allowed, while a complete one is an
        // unknown switch when not.
        bool hidden;
        // Compared exactly with standard output, so rewording a message in the program means
        // changing it here as well.
        std::string out;
        int exit;
    } cases[] = {
        {{"-addspace"}, false, "-addspace requires drive and volname\n", 1},
        {{"-addspace", "E:"}, false, "-addspace requires a volname\n", 1},
        {{"-assimilate"}, false, "-assimilate requires volset and volume names\n", 1},
        {{"-assimilate", "Primary"}, false, "-assimilate requires volume name\n", 1},
        {{"-backup"}, true, "-backup requires volname and drive\n", 1},
        {{"-backup", "V1"}, true, "-backup requires a drive\n", 1},
        {{"-from"}, false, "-from requires either 'tape' or 'cartridge'\n", 1},
        {{"-jukebox"}, false, "-jukebox requires a jukebox name\n", 1},
        {{"-move"}, false, "-move requires a source and destination\n", 1},
        {{"-move", "3"}, false, "-move requires a destination\n", 1},
        {{"-move", "3", "0"}, false, "-move contain invalid destination slot number\n", 1},
        {{"-move", "3", "65536"}, false, "-move contain invalid destination slot number\n", 1},
        {{"-move", "0", "1"}, false, "Unknown switch: 0\n", 1},
        {{"-move", "65535", "1"}, false, "Unknown switch: 65535\n", 1},
        {{"-maxAllow"}, false, "-maxAllow requires space\n", 1},
        {{"-maxCreate"}, false, "-maxCreate requires space\n", 1},
        {{"-recover"}, false, "-recover requires \"database\" or a drive:\\path\n", 1},
        {{"-secure"}, false, "-secure requires either on or off\n", 1},
        {{"-secure", "maybe"}, false, "-secure requires either on or off\n", 1},
        {{"-test", "E:", "1", "2"}, true, "-test requires drive: slot1 slot2 filename\n", 1},
        {{"-unload"}, false, "-unload requires drive name or 'all'\n", 1},
        {{"-volreport"}, false, "-volreport requires a drive:\\path\n", 1},
        {{"-volreport", "E:\\", "-volset", "J"}, false, "too many arguments for -volerport\n", 1},
        {{"-volreport", "E:\\", "-db", "x"}, true, "too many arguments for -volerport\n", 1},
        {{"-volset"}, false, "-volset requires Primary or Jukebox\n", 1},
        {{"-addcartridge"}, false, "Unknown switch: -addcartridge\n", 1},
        {{"-listjukebox"}, false, "Unknown switch: -listjukebox\n", 1},
        {{"-test", "E:", "1", "2", "f"}, false, "Unknown switch: -test\n", 1},
        {{"/move", "3", "4"}, false, "Unknown switch: /move\n", 1},
        {{"-inventoryx"}, false, "Unknown switch: -inventoryx\n", 1},
        {{"/i", "E:"}, false, "Unknown switch: /i\n", 1},
        {{"-x"}, false, "<usage>", 1},
        {{"-"}, false, "<usage>", 1},
        {{"Svc", "Src", "stray"}, false, "<usage>", 1},
    };
    const std::string usage = Golden("usage.txt");
    const std::string usage_hidden = Golden("usage_hidden.txt");
    for (const Case& k : cases) {
        // Set for every case, since the setting of the case before would otherwise still hold.
        AllowOldCommands(k.hidden);
        ProgramResult r = RunProgram("tessard", k.args);
        std::string want = k.out == "<usage>" ? (k.hidden ? usage_hidden : usage) : k.out;
        std::string name;
        // The arguments joined together identify the failing row.
        for (const std::string& a : k.args) name += a + " ";
        EXPECT_EQ(r.out, want) << name;
        EXPECT_EQ(r.exitCode, k.exit) << name;
    }
}

TEST_F(TessardCommand, AnUnknownLetterLeavesLaterSwitchesCounting) {
    // An unknown letter prints the usage and a later switch still counts.
    ProgramResult r = RunProgram("tessard", {"-x", "-addspace", "", "V1"});
    // The usage text does not end the run: -addspace is still carried out, and its own complaint
    // follows the usage.
    EXPECT_EQ(r.out, Golden("usage.txt") + "\n*** Drive name required");
}

TEST_F(TessardCommand, ConsoleServerOfAServiceNotInstalled) {
    // Without a name on the command line the built-in service name is used, and the switch works
    // with a dash or a slash and in either case.
    struct Case {
        std::vector<std::string> args;
        const char* name;
    } cases[] = {
        {{"-d"}, "BelvoraneImaging"},
        {{"/D"}, "BelvoraneImaging"},
        {{"Archive", "-d"}, "Archive"},
    };
    for (const Case& k : cases) {
        ProgramResult r = RunProgram("tessard", k.args);
        EXPECT_EQ(r.out, std::string("There is no Belvorane Tessard Server named '") + k.name +
                             "' currently installed.\n");
        // 1011 does not fit in eight bits: the process ends with 255 and
        // prints the whole status.
        EXPECT_EQ(r.exitCode, 255);
        // Cut to eight bits, 1011 would show as 243, so the full number can be checked only in the
        // printed text.
        EXPECT_NE(r.err.find("exit status 1011 (0x000003F3)"), std::string::npos) << r.err;
    }
    // With no arguments at all, the service name comes from this setting instead of the built-in
    // default.
    Settings::Product::ActiveService.SetText("Active");
    EXPECT_NE(RunProgram("tessard", {}).out.find("named 'Active'"), std::string::npos);
}

// A fatal report of a program run from a console shows its reason there,
// with the status's own text, before the crash action ends the process.
TEST_F(TessardCommand, AFatalReportInAConsoleSaysWhyOnStandardError) {
    // No service manager is started for these tests, which is why listing the services fails with
    // an unavailable RPC server.
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"-s"}, "Null result: The RPC server is unavailable."},
        {{}, "SCMRegistration: No Active Tessard Service on this computer"},
    };
    for (const Case& c : cases) {
        ProgramResult r = RunProgram("tessard", c.args);
        EXPECT_NE(r.exitCode, 0) << c.says;
        // The reason and the crash banner are searched for as one string, so nothing may be
        // printed between them.
        EXPECT_NE(r.err.find(std::string(c.says) + "\n\n**** Tessard Server Crashed  ****\n"),
                  std::string::npos)
            << r.err;
    }
}

class ParseTest : public HomeTest {
  protected:
    // Runs one parse as main would, with the program name put in front as argument zero, and keeps
    // what it printed in printed_. The strings live in the fixture, so pointers into them that the
    // parser keeps stay valid until the next Parse.
    int Parse(std::vector<std::string> args) {
        args.insert(args.begin(), "tessard");
        storage_ = args;
        argv_.clear();
        // The pointers are taken only after storage_ has its final contents, since assigning to it
        // later could move the strings.
        for (std::string& a : storage_) argv_.push_back(a.data());
        ::testing::internal::CaptureStdout();
        const int code = ParseCommandLine(static_cast<int>(argv_.size()), argv_.data());
        printed_ = ::testing::internal::GetCapturedStdout();
        return code;
    }
    std::vector<std::string> storage_;
    std::vector<char*> argv_;
    std::string printed_;
};

TEST_F(ParseTest, NamesAndArguments) {
    // A reference to the global, so it shows the result of the latest Parse.
    const TessardCommandLine& c = CommandLine;
    EXPECT_EQ(Parse({"Archive", "ArchEvents"}), kCmdRunServer);
    EXPECT_EQ(c.serviceName, "Archive");
    EXPECT_EQ(c.eventSourceName, "ArchEvents");
    EXPECT_EQ(c.serviceMode, 1u);

    EXPECT_EQ(Parse({"Archive", "-i", "E:"}), kCmdInstall);
    // The event source of the parse before is gone, and with none given the service name takes its
    // place.
    EXPECT_EQ(c.eventSourceName, "Archive");
    EXPECT_STREQ(c.firstArgument, "E:");
    // When the second argument is left out, its default depends on the service name: Archive gives
    // \Archive, but ArchiveServer gives \BLVN_TQ.
    EXPECT_STREQ(c.secondArgument, "\\Archive");
    EXPECT_EQ(Parse({"ArchiveServer", "-i", "E:"}), kCmdInstall);
    EXPECT_STREQ(c.secondArgument, "\\BLVN_TQ");
    EXPECT_EQ(Parse({"-i", "E:", "\\Docs", "C:\\BIN\\TESSARD.EXE"}), kCmdInstall);
    EXPECT_STREQ(c.secondArgument, "\\Docs");
    EXPECT_EQ(c.executablePath, "C:\\BIN\\TESSARD.EXE");
    EXPECT_EQ(Parse({"-i", "E:", "\\Docs", "-d"}), kCmdInstall);
    // The -d switch clears the service mode, which is 1 without it, and leaves the install command
    // in force.
    EXPECT_EQ(c.serviceMode, 0u);
    EXPECT_EQ(Parse({"-i"}), kCmdInstall);
    // A missing drive is not refused while parsing, so code that acts on the install command has
    // to expect a null first argument.
    EXPECT_EQ(c.firstArgument, nullptr);

    EXPECT_EQ(
        Parse({"-addspace", "E:", std::string(40, 'v'), "-maxAllow", "12abc", "-maxCreate", "-5"}),
        kCmdAddSpace);
    // A volume name is cut to 33 characters, here from 40, without a message.
    EXPECT_EQ(c.volumeName, std::string(33, 'v'));
    // A number ends at the first character that does not belong to it, so 12abc counts as 12. A
    // negative value is kept as it is.
    EXPECT_EQ(c.maxAllow, 12);
    EXPECT_EQ(c.maxCreate, -5);

    EXPECT_EQ(Parse({"-listvols"}), kCmdListVolumes);
    EXPECT_EQ(c.volumeSetName, "Jukebox");
    // Switches match in any case, and a volume set given here replaces the default Jukebox.
    EXPECT_EQ(Parse({"-LISTVOLS", "Primary", "-jukebox", "J1"}), kCmdListVolumes);
    EXPECT_EQ(c.volumeSetName, "Primary");
    EXPECT_STREQ(c.jukeboxName, "J1");

    EXPECT_EQ(Parse({"-secure", "ON"}), kCmdSecure);
    EXPECT_EQ(c.optionFlag, 1u);
    // The -autoformat switch does not decide the command: the -secure after it does.
    EXPECT_EQ(Parse({"-autoformat", "-secure", "off"}), kCmdSecure);
    EXPECT_EQ(c.optionFlag, 0u);
    // This covers the last parse only, since each Parse replaces printed_.
    EXPECT_EQ(printed_, "");
}

TEST_F(ParseTest, MoveEnds) {
    const TessardCommandLine& c = CommandLine;
    EXPECT_EQ(Parse({"-move", "MailSlot", "65535", "-flip"}), kCmdMoveCartridge);
    EXPECT_EQ(c.moveSource.kind, MoveEnd::kMailslot);
    EXPECT_EQ(c.moveDestination.kind, MoveEnd::kSlot);
    // Slots count from 1 on the command line and from 0 in the result, so 65535, the highest
    // destination, becomes 65534.
    EXPECT_EQ(c.moveDestination.slot, 65534);
    EXPECT_EQ(c.flipFlag, 1u);
    EXPECT_EQ(Parse({"-move", "65534", "e:"}), kCmdMoveCartridge);
    EXPECT_EQ(c.moveSource.slot, 65533);
    EXPECT_EQ(c.moveDestination.kind, MoveEnd::kDrive);
    EXPECT_EQ(c.moveDestination.name, "e:");
    EXPECT_EQ(Parse({"-move", "E:", "12x"}), kCmdMoveCartridge);
    EXPECT_EQ(c.moveSource.kind, MoveEnd::kDrive);
    // The trailing letter is ignored: 12x is read as 12 and stored as 11.
    EXPECT_EQ(c.moveDestination.slot, 11);

    Settings::Product::AllowOldCmds.SetText("yes");
    // With old commands allowed, an end that is no slot, drive or mailslot is taken as a volume
    // name, and the command becomes a volume move.
    EXPECT_EQ(Parse({"-move", "VOL0001", "mailslot"}), kCmdMoveVolume);
    EXPECT_EQ(c.moveSource.kind, MoveEnd::kVolume);
    EXPECT_EQ(c.moveSource.name, "VOL0001");
    // The same arguments are an unknown switch while old commands are off. Here the number becomes
    // a volume name.
    EXPECT_EQ(Parse({"-move", "65535", "1"}), kCmdMoveVolume) << "65535 is no slot number";
}

TEST_F(ParseTest, RecoverTakesATargetOnlyAsTheFirstCommand) {
    const TessardCommandLine& c = CommandLine;
    EXPECT_EQ(Parse({"-recover", "database", "-inventory"}), kCmdInventory);
    EXPECT_STREQ(c.firstArgument, "database");
    // The later -inventory becomes the command, but the recover switch and its target are kept
    // beside it.
    EXPECT_EQ(c.recoverSwitch, 1u);
    // After another command -recover needs no target and only sets the switch. On its own it is
    // refused without one.
    EXPECT_EQ(Parse({"-inventory", "-recover"}), kCmdInventory);
    EXPECT_EQ(c.firstArgument, nullptr);
    EXPECT_EQ(c.recoverSwitch, 1u);
    EXPECT_EQ(Parse({"-recover", "E:\\BVServer", "-from", "tape"}), kCmdRecover);
    EXPECT_EQ(c.restoreSource, "tape");
}

TEST_F(ParseTest, HiddenCommandsWhileAllowed) {
    const TessardCommandLine& c = CommandLine;
    Settings::Product::AllowOldCmds.SetText("TRUE");
    EXPECT_EQ(Parse({"-addcartridge", "-autoformat"}), kCmdAddCartridge);
    EXPECT_EQ(Parse({"-backup", "V1", "F:"}), kCmdBackup);
    EXPECT_EQ(c.driveName, "F:");
    EXPECT_EQ(Parse({"-test", "E:", "3", "7", "t.dat"}), kCmdTest);
    // Test slots are shifted in the same way as those of a move: 3 and 7 become 2 and 6.
    EXPECT_EQ(c.testSlot1, 2);
    EXPECT_EQ(c.testSlot2, 6);
    EXPECT_EQ(Parse({"-volreport", "V1", "-db"}), kCmdVolumeReport);
    EXPECT_STREQ(c.secondArgument, "-db");
    EXPECT_EQ(Parse({"-listjukebox"}), kCmdListJukebox);
    Settings::Product::AllowOldCmds.SetText("false");
    EXPECT_EQ(Parse({"-volreport", "E:\\"}), kCmdVolumeReport);
    // The command is still known with the setting off. A second argument that was not given is the
    // word nothing, not a null pointer.
    EXPECT_STREQ(c.secondArgument, "nothing");
}

}  // namespace
