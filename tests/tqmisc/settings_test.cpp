/*
 * Checks the settings tree by changing the registry from one side and reading it from the other:
 * the Settings objects and install helpers in this process, and the tqreg program outside it. A
 * test normally needs a service key first, then binds to it with OpenServiceInstance or
 * InstallSettings. The Settings objects are shared and follow the service bound last, so the order
 * of calls decides which service a read or write reaches. Later fixtures build on earlier ones,
 * adding a ready service key and then an older storage layout with files on drives.
 */
#include "tqmisc/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

using SettingsTree = HomeTest;

TEST_F(SettingsTree, OpenServiceInstanceBindsTheServiceKeys) {
    // The call returns 0 without a service key, yet it still puts the name into
    // TessardServiceName, which the next lines check.
    EXPECT_EQ(OpenServiceInstance("TessardA"), 0);  // no service key yet
    char name[32] = {};
    ASSERT_GT(GetEnvironmentVariableA("TessardServiceName", name, sizeof name), 0u);
    EXPECT_STREQ(name, "TessardA");

    ASSERT_EQ(RunProgram("tqreg", {"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TessardA"})
                  .exitCode,
              0);
    ASSERT_EQ(RunProgram("tqreg", {"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TessardB"})
                  .exitCode,
              0);
    EXPECT_EQ(OpenServiceInstance("TessardA"), 1);
    // Only the service key was added above, so this write also has to bring the Debug key into
    // being before tqreg can find it.
    Settings::Debug::TraceOptions.SetNumber(5);
    ProgramResult q = RunProgram(
        "tqreg", {"query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TessardA\\Debug"});
    EXPECT_NE(q.out.find("TraceOptions    REG_DWORD    0x5"), std::string::npos) << q.out << q.err;

    // Binding to another service takes effect for keys already opened.
    EXPECT_EQ(OpenServiceInstance("TessardB"), 1);
    // The 5 was written under TessardA, so reading the default 0 shows that the same object now
    // looks under TessardB. The 6 written next must stay there: TessardA still has to give 5
    // afterwards.
    EXPECT_EQ(Settings::Debug::TraceOptions.GetNumber(), 0u);
    Settings::Debug::TraceOptions.SetNumber(6);
    EXPECT_EQ(OpenServiceInstance("TessardA"), 1);
    EXPECT_EQ(Settings::Debug::TraceOptions.GetNumber(), 5u);
}

TEST_F(SettingsTree, DefaultsReadAsTheServerReadsThem) {
    // No service key is added here, so the result is 0 and the reads below have nothing stored to
    // find and fall back on their defaults.
    ASSERT_EQ(OpenServiceInstance("Tessard"), 0);
    EXPECT_EQ(Settings::HSM::DismountDelay.GetText(), "-1");
    EXPECT_EQ(Settings::HSM::AssimCmdFlags.GetNumber(), 0xC00Au);
    EXPECT_FALSE(Settings::Product::AllowOldCmds.GetBool());
    EXPECT_TRUE(Settings::HSM::MinDBReads.GetBool());
    EXPECT_TRUE(Settings::HSM::GroomByAccount.GetBool());
    EXPECT_TRUE(Settings::Permissions::AuthenticatedAccess.GetBool());
    EXPECT_EQ(Settings::Debug::TraceFile.GetText(), "stderr");
    EXPECT_EQ(Settings::Service::ImagePath.GetText(), "");
    RegMultiString noise;
    Settings::Database::DBCCNoise.GetMultiString(noise);
    ASSERT_EQ(noise.GetCount(), 8);
    EXPECT_STREQ(noise.GetString(0), "The total number");
    EXPECT_STREQ(noise.GetString(7), "*** NOTICE:  Space free on the log segment");
    // The 40 characters are 31 of text, a newline and 8 spaces, so the comparison also covers the
    // line break and the indent of the query's second line.
    EXPECT_EQ(Settings::Database::FreePctQuery.GetText().substr(0, 40),
              "select freePct = 100.0 * (1 - (\n        ");

    // A set drops repeated pointers, so a value listed twice in place of another would bring the
    // count below 33.
    std::set<RegValue*> distinct(std::begin(Settings::InstallList),
                                 std::end(Settings::InstallList));
    EXPECT_EQ(distinct.size(), 33u);
    EXPECT_EQ(Settings::InstallList[0], &Settings::Application::CurrentVersion);
    EXPECT_EQ(Settings::InstallList[32], &Settings::Permissions::SearchAllGroup);
}

// Puts the service key in place before each test and reads results back through tqreg, so that a
// check doesn't depend on the Settings code that wrote the value.
class Install : public HomeTest {
  protected:
    static constexpr char kService[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tessard";
    // A fatal failure here keeps the test body from running, which would otherwise fail in
    // confusing ways without the key.
    void SetUp() override { ASSERT_EQ(RunProgram("tqreg", {"add", kService}).exitCode, 0); }
    // Returns the data that tqreg prints after the last run of four spaces. For example, "
    // RowCount    REG_DWORD    0x1f4" gives "0x1f4", and a line that ends right after the type's
    // four spaces gives an empty string. Data that itself holds four spaces in a row would come
    // back cut. A nonzero exit gives "<missing>", and output without the value's line gives
    // "<unreadable>", so neither can be taken for an empty value.
    std::string Query(const std::string& key, const std::string& value) {
        ProgramResult r = RunProgram("tqreg", {"query", key, "/v", value});
        if (r.exitCode != 0) return "<missing>";
        size_t at = r.out.find("    " + value + "    ");
        if (at == std::string::npos) return "<unreadable>";
        std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        return line.substr(line.rfind("    ") + 4);
    }
    std::string Db(const std::string& value) {
        return Query(std::string(kService) + "\\Database", value);
    }
    // The sub path must be empty or begin with a backslash, because it is joined straight onto
    // "\HSM".
    std::string Hsm(const std::string& sub, const std::string& value) {
        return Query(std::string(kService) + "\\HSM" + sub, value);
    }
};

TEST_F(Install, WritesMissingValuesAndKeepsExistingOnes) {
    // An unknown service must be refused before anything is written, so the product key must not
    // exist afterwards either.
    EXPECT_EQ(
        InstallSettings("NoSuchService", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(RunProgram("tqreg", {"query", "HKLM\\SOFTWARE\\Belvorane"}).exitCode, 1);

    // One value is stored ahead of the install, with a number different from the default, to show
    // that existing values survive.
    ASSERT_EQ(RunProgram("tqreg", {"add", std::string(kService) + "\\Database", "/v", "RowCount",
                                   "/t", "REG_DWORD", "/d", "500"})
                  .exitCode,
              0);
    ASSERT_EQ(InstallSettings("Tessard", nullptr, nullptr, "/opt/tessard/tessard", "ImagesDb",
                              nullptr, nullptr),
              1);
    // 500 in decimal is 0x1f4, so the earlier value was kept, while ConnectionCount below was
    // missing and got its default.
    EXPECT_EQ(Db("RowCount"), "0x1f4");
    EXPECT_EQ(Db("ConnectionCount"), "0x6");
    EXPECT_EQ(Db("Name"), "ImagesDb");
    EXPECT_EQ(Db("UserName"), "sa");
    // Values whose arguments were null must exist too, as the install fills them in from their
    // defaults.
    for (RegValue* v : Settings::InstallList) EXPECT_TRUE(v->Exists()) << v->Name();
    const std::string product = "HKLM\\SOFTWARE\\Belvorane\\Tessard Server";
    EXPECT_EQ(Query(product, "CurrentVersion"), "2.000");
    EXPECT_EQ(Query(product, "ActiveService"), "Tessard");
    EXPECT_EQ(Query(product + "\\Services", "Tessard"), "2.000");
    const std::string source =
        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tessard";
    EXPECT_EQ(Query(source, "EventMessageFile"), "/opt/tessard/tessard");
    EXPECT_EQ(Query(source, "TypesSupported"), "0x7");
    // No drive given: no storage configuration.
    EXPECT_EQ(Hsm("\\Accounts", "HighestAccountID"), "<missing>");
}

TEST_F(Install, SqlLoginIsWrittenOnlyWhenGiven) {
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        const char* userAfter;
        const char* passwordAfter;  // as tqreg shows it
    } cases[] = {
        {"no user", "", "ignored", "sa", ""},
        {"user, no password", "imaging", nullptr, "imaging", ""},
        {"user and password", "imaging2", "Pa55-w0rd", "imaging2", "(protected)"},
        {"null user keeps all", nullptr, "other", "imaging2", "(protected)"},
    };
    // The rows share one registry, so each starts from what the row before left. An empty user
    // counts as none given and leaves "sa", with its password ignored. A null user changes neither
    // value, even when a password comes with it.
    for (const auto& c : cases) {
        ASSERT_EQ(
            InstallSettings("Tessard", nullptr, nullptr, nullptr, nullptr, c.user, c.password), 1)
            << c.name;
        EXPECT_EQ(Db("UserName"), c.userAfter) << c.name;
        EXPECT_EQ(Db("UserPassword"), c.passwordAfter) << c.name;
    }
    // tqreg shows only "(protected)" for both of the last rows, so reading the clear text is what
    // proves that "other" did not replace the third row's password.
    std::string clear;
    ASSERT_EQ(GetDatabasePassword(&clear), ERROR_SUCCESS);
    EXPECT_EQ(clear, "Pa55-w0rd");
}

// The helpers' edge cases, run in order on one registry: a start that read
// the accounts key before anything was installed, then drives, volume sets
// and accounts.
TEST_F(Install, HelpersInOrder) {
    // Binds the shared keys to this service, which the steps below need because they use
    // Settings::AccountsKey and the Add helpers directly.
    ASSERT_EQ(OpenServiceInstance("Tessard"), 1);
    // This compartment has a type but no drives, so later steps can show that a drive of another
    // type is refused and one of the matching type is added.
    ASSERT_EQ(RunProgram("tqreg", {"add", std::string(kService) + "\\HSM\\Compartments\\Juke", "/v",
                                   "Type", "/d", "Jukebox"})
                  .exitCode,
              0);
    struct Check {
        const char* key;  // below the service's HSM key
        const char* value;
        const char* shows;
    };
    // The result is compared first, then the checks look at the registry through tqreg. An empty
    // list of checks means that only the returned number matters.
    struct Step {
        const char* name;
        std::function<int()> op;
        int result;
        std::vector<Check> checks;
    } steps[] = {
        {"a start before install reads the default account",
         [] { return Settings::Accounts::DefaultAccount.GetText() == "Default" ? 1 : 0; },
         1,
         {{"\\Accounts", "HighestAccountID", "<missing>"}}},
        {"no default account before it exists", [] { return SetDefaultAccount("Default"); }, 0, {}},
        {"a start before install reads an account's level",
         [] {
             // These reads may leave the Default and Level0 keys behind without values. Later
             // steps check that such keys don't count as an account: SetDefaultAccount still
             // returns 0, and AddAccountLevel still gives Default a fresh ID of 1, after the 0
             // given to Belvorane.
             RegKey account(&Settings::AccountsKey, "Default");
             RegKey level(&account, "Level0");
             return RegValue(&level, "Compartment", REG_SZ, "").GetText().empty() ? 1 : 0;
         },
         1,
         {{"\\Accounts\\Default\\Level0", "Compartment", "<missing>"}}},
        {"an account key made by a read is not an account",
         [] { return SetDefaultAccount("Default"); },
         0,
         {}},
        {"new drive",
         [] { return AddDrive("Primary", "FixedDisk", "E:", "\\Store"); },
         1,
         {{"\\Compartments\\Primary", "Type", "FixedDisk"},
          {"\\Compartments\\Primary\\Drives", "E:", "\\Store"}}},
        {"same folder in another case",
         [] { return AddDrive("Primary", "fixeddisk", "E:", "\\STORE"); },
         1,
         {}},
        {"another folder",
         [] { return AddDrive("Primary", "FixedDisk", "E:", "\\Other"); },
         0,
         {{"\\Compartments\\Primary\\Drives", "E:", "\\Store"}}},
        {"compartment of another type",
         [] { return AddDrive("Juke", "FixedDisk", "G:", "\\G"); },
         0,
         {{"\\Compartments\\Juke", "Type", "Jukebox"},
          {"\\Compartments\\Juke\\Drives", "G:", "<missing>"}}},
        {"matching another type",
         [] { return AddDrive("Juke", "JUKEBOX", "H:", "\\H"); },
         1,
         {{"\\Compartments\\Juke", "Type", "Jukebox"},
          {"\\Compartments\\Juke\\Drives", "H:", "\\H"}}},
        {"name reaching another key",
         [] { return AddDrive("Primary\\Drives", "FixedDisk", "X:", "\\X"); },
         0,
         {}},
        {"name expanding the environment",
         [] { return AddDrive("%PATH%", "FixedDisk", "X:", "\\X"); },
         0,
         {}},
        {"volume set",
         [] { return AddVolSet("Primary", "\\"); },
         1,
         {{"\\Volsets\\Primary", "VolCfgDir", "\\"},
          {"\\Volsets\\Primary\\Budget", "FreeSpaceWarning", "0,20000000"}}},
        {"volume set named with a path", [] { return AddVolSet("A\\B", "\\"); }, 0, {}},
        {"first account of the registry",
         [] { return AddAccountLevel(0, "Belvorane", "Primary", "Primary", "MostFree"); },
         1,
         {{"\\Accounts\\Belvorane", "ID", "0x0"},
          {"\\Accounts", "HighestAccountID", "0x0"},
          {"\\Accounts", "DefaultAccount", "Belvorane"},
          {"\\Accounts\\Belvorane\\Level0", "Volset", "Primary"}}},
        {"next account, its keys made earlier by a read",
         [] { return AddAccountLevel(0, "Default", "Primary", "Primary", "MostConvenient"); },
         1,
         {{"\\Accounts\\Default", "ID", "0x1"},
          {"\\Accounts", "HighestAccountID", "0x1"},
          {"\\Accounts\\Default\\Level0", "Compartment", "Primary"}}},
        {"new level of an account",
         [] { return AddAccountLevel(2, "Default", "Optical", "Archive", "MostFree"); },
         1,
         {{"\\Accounts\\Default\\Level2", "Compartment", "Optical"},
          {"\\Accounts\\Default\\Level2", "Volset", "Archive"}}},
        {"existing level is kept",
         [] { return AddAccountLevel(2, "Default", "Other", "Other", "MostFree"); },
         1,
         {{"\\Accounts\\Default\\Level2", "Compartment", "Optical"},
          {"\\Accounts", "HighestAccountID", "0x1"}}},
        {"default account",
         [] { return SetDefaultAccount("Default"); },
         1,
         {{"\\Accounts", "DefaultAccount", "Default"}}},
        {"unknown default account",
         [] { return SetDefaultAccount("Nobody"); },
         0,
         {{"\\Accounts", "DefaultAccount", "Default"}}},
    };
    // The steps must keep their order, since each works on the registry the earlier ones left. A
    // failed expectation doesn't stop the loop, so the first step reported is the one to look at
    // and later ones may only follow from it.
    for (const auto& step : steps) {
        EXPECT_EQ(step.op(), step.result) << step.name;
        for (const auto& c : step.checks) EXPECT_EQ(Hsm(c.key, c.value), c.shows) << step.name;
    }
    // Hsm returns the data without its type, so the type is read here directly: a drive's folder
    // has to be stored as a multi-string.
    RegKey drives(&Settings::CompartmentsKey, "Primary\\Drives");
    EXPECT_EQ(RegValue(&drives, "E:").GetType(), static_cast<DWORD>(REG_MULTI_SZ));
}

// A service of the older version: volume configuration files at the drive
// roots, a Rootdir and no VolCfgDir.
class Upgrade : public Install {
  protected:
    // Drives E and F have a file to move and G has none. Each add uses /f to overwrite, so this
    // can be called again for every case of a test.
    void Older() {
        Reg({"add", std::string(kService) + "\\HSM\\Volsets\\Primary", "/v", "Rootdir", "/d",
             "\\Vols", "/f"});
        Reg({"add", std::string(kService) + "\\HSM\\Compartments\\Primary\\Drives", "/v",
             "E:", "/t", "REG_MULTI_SZ", "/d", "\\Store", "/f"});
        // Leaving out /t gives this drive tqreg's default type, so the upgrade is tried on more
        // than the multi-string form used for E.
        Reg({"add", std::string(kService) + "\\HSM\\Compartments\\Primary\\Drives", "/v",
             "F:", "/d", "\\Other", "/f"});
        Reg({"add", std::string(kService) + "\\HSM\\Compartments\\Primary\\Drives", "/v",
             "G:", "/d", "\\NoFile", "/f"});
        // Drive letters stand for folders under the test home: "\Store" on E: is drives/E/Store.
        for (const char* d : {"drives/E/Store", "drives/F/Other", "drives/G/NoFile"}) {
            std::filesystem::create_directories(home_ / d);
        }
        std::ofstream(home_ / "drives/E/BVTQVOL.CFG") << "volume e";
        std::ofstream(home_ / "drives/F/BVTQVOL.CFG") << "volume f";
    }
    // A fatal assertion leaves only this function, so a caller runs on after a failed command,
    // though the test is still marked as failed.
    void Reg(const std::vector<std::string>& args) {
        ProgramResult r = RunProgram("tqreg", args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    bool At(const std::string& path) { return std::filesystem::exists(home_ / path); }
};

TEST_F(Upgrade, MovesEachDrivesFileIntoItsFolder) {
    Older();
    // Opening the service is what runs the upgrade; no separate call is needed.
    ASSERT_EQ(OpenServiceInstance("Tessard"), 1);
    EXPECT_TRUE(At("drives/E/Store/BVTQVOL.CFG"));
    EXPECT_FALSE(At("drives/E/BVTQVOL.CFG"));
    EXPECT_TRUE(At("drives/F/Other/BVTQVOL.CFG"));
    EXPECT_FALSE(At("drives/G/NoFile/BVTQVOL.CFG"));  // nothing to move: ignored
    // The old Rootdir is carried over into VolCfgDir, whose presence also keeps a later open from
    // moving files again.
    EXPECT_EQ(Hsm("\\Volsets\\Primary", "VolCfgDir"), "\\Vols");
    // Done once: a file put back at the root stays there.
    std::ofstream(home_ / "drives/E/BVTQVOL.CFG") << "new";
    ASSERT_EQ(OpenServiceInstance("Tessard"), 1);
    EXPECT_TRUE(At("drives/E/BVTQVOL.CFG"));
}

TEST_F(Upgrade, StepsAsideWhenNothingIsOld) {
    struct Case {
        const char* name;
        std::vector<std::string> mark;  // a tqreg add that makes the service current
    } cases[] = {
        {"service key of this version",
         {"add", kService, "/v", "CurrentVersion", "/d", "2.000", "/f"}},
        {"configuration folder already set",
         {"add", std::string(kService) + "\\HSM\\Volsets\\Primary", "/v", "VolCfgDir", "/d", "\\",
          "/f"}},
        {"no primary volume set",
         {"delete", std::string(kService) + "\\HSM\\Volsets\\Primary", "/f"}},
    };
    for (const auto& c : cases) {
        Older();
        // The mark goes on after the old layout is built, so everything else still looks old and
        // this one difference has to stop the move.
        Reg(c.mark);
        ASSERT_EQ(OpenServiceInstance("Tessard"), 1) << c.name;
        EXPECT_TRUE(At("drives/E/BVTQVOL.CFG")) << c.name;
        EXPECT_FALSE(At("drives/E/Store/BVTQVOL.CFG")) << c.name;
        // A skipped upgrade must not copy Rootdir either; in the second case the value stays at
        // the "\" set by the mark.
        EXPECT_NE(Hsm("\\Volsets\\Primary", "VolCfgDir"), "\\Vols") << c.name;
        // Deleting the whole service key clears the mark, so it can't hold back the next case too.
        // The bare key is added again because OpenServiceInstance returns 0 without it.
        Reg({"delete", kService, "/f"});
        Reg({"add", kService});
    }
}

// The whole result of an install with a drive, byte for byte.
TEST_F(Install, DefaultConfigurationMatchesGolden) {
    // Giving a drive and folder makes the install write the storage configuration as well, which
    // it leaves out when no drive is given.
    ASSERT_EQ(InstallSettings("Tessard", "E:", "\\Store", nullptr, nullptr, nullptr, nullptr), 1);
    const std::string file = home_ / "service.reg";
    ProgramResult r = RunProgram("tqreg", {"export", kService, file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // A second install keeps everything as it is.
    ASSERT_EQ(InstallSettings("Tessard", "E:", "\\Store", nullptr, nullptr, nullptr, nullptr), 1);
    // The second export goes to its own file, so the first stays available for comparison.
    const std::string again = home_ / "again.reg";
    ASSERT_EQ(RunProgram("tqreg", {"export", kService, again}).exitCode, 0);
    // Binary mode keeps line ends and other bytes exactly as exported.
    std::ifstream second(again, std::ios::binary);
    std::stringstream a;
    a << second.rdbuf();
    std::ifstream got(file, std::ios::binary),
        want(std::string(TESSARD_SOURCE_DIR) + "/tests/tqmisc/golden/install_service.reg",
             std::ios::binary);
    std::stringstream g, w;
    g << got.rdbuf();
    w << want.rdbuf();
    // This comparison catches a changed default, and the next one a second install that altered
    // something. A golden file that can't be opened reads as empty and fails here.
    EXPECT_EQ(g.str(), w.str());
    EXPECT_EQ(a.str(), g.str());
}

}  // namespace
