#include "tqmisc/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/environment.h"
#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

using SettingsTree = HomeTest;

TEST_F(SettingsTree, OpenServiceInstanceBindsTheServiceKeys) {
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
    Settings::Debug::TraceOptions.SetNumber(5);
    ProgramResult q = RunProgram(
        "tqreg", {"query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TessardA\\Debug"});
    EXPECT_NE(q.out.find("TraceOptions    REG_DWORD    0x5"), std::string::npos) << q.out << q.err;

    // Binding to another service takes effect for keys already opened.
    EXPECT_EQ(OpenServiceInstance("TessardB"), 1);
    EXPECT_EQ(Settings::Debug::TraceOptions.GetNumber(), 0u);
    Settings::Debug::TraceOptions.SetNumber(6);
    EXPECT_EQ(OpenServiceInstance("TessardA"), 1);
    EXPECT_EQ(Settings::Debug::TraceOptions.GetNumber(), 5u);
}

TEST_F(SettingsTree, DefaultsReadAsTheServerReadsThem) {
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
    EXPECT_EQ(Settings::Database::FreePctQuery.GetText().substr(0, 40),
              "select freePct = 100.0 * (1 - (\n        ");

    std::set<RegValue*> distinct(std::begin(Settings::InstallList),
                                 std::end(Settings::InstallList));
    EXPECT_EQ(distinct.size(), 33u);
    EXPECT_EQ(Settings::InstallList[0], &Settings::Application::CurrentVersion);
    EXPECT_EQ(Settings::InstallList[32], &Settings::Permissions::SearchAllGroup);
}

class Install : public HomeTest {
  protected:
    static constexpr char kService[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tessard";
    void SetUp() override { ASSERT_EQ(RunProgram("tqreg", {"add", kService}).exitCode, 0); }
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
    std::string Hsm(const std::string& sub, const std::string& value) {
        return Query(std::string(kService) + "\\HSM" + sub, value);
    }
};

TEST_F(Install, WritesMissingValuesAndKeepsExistingOnes) {
    EXPECT_EQ(
        InstallSettings("NoSuchService", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(RunProgram("tqreg", {"query", "HKLM\\SOFTWARE\\Belvorane"}).exitCode, 1);

    ASSERT_EQ(RunProgram("tqreg", {"add", std::string(kService) + "\\Database", "/v", "RowCount",
                                   "/t", "REG_DWORD", "/d", "500"})
                  .exitCode,
              0);
    ASSERT_EQ(InstallSettings("Tessard", nullptr, nullptr, "/opt/tessard/tessard", "ImagesDb",
                              nullptr, nullptr),
              1);
    EXPECT_EQ(Db("RowCount"), "0x1f4");
    EXPECT_EQ(Db("ConnectionCount"), "0x6");
    EXPECT_EQ(Db("Name"), "ImagesDb");
    EXPECT_EQ(Db("UserName"), "sa");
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
    for (const auto& c : cases) {
        ASSERT_EQ(
            InstallSettings("Tessard", nullptr, nullptr, nullptr, nullptr, c.user, c.password), 1)
            << c.name;
        EXPECT_EQ(Db("UserName"), c.userAfter) << c.name;
        EXPECT_EQ(Db("UserPassword"), c.passwordAfter) << c.name;
    }
    std::string clear;
    ASSERT_EQ(GetDatabasePassword(&clear), ERROR_SUCCESS);
    EXPECT_EQ(clear, "Pa55-w0rd");
}

TEST_F(Install, AddDriveNeverRelabelsACompartment) {
    ASSERT_EQ(OpenServiceInstance("Tessard"), 1);
    ASSERT_EQ(RunProgram("tqreg", {"add", std::string(kService) + "\\HSM\\Compartments\\Juke", "/v",
                                   "Type", "/d", "Jukebox"})
                  .exitCode,
              0);
    struct Case {
        const char* name;
        const char* compartment;
        const char* type;
        const char* drive;
        const char* folder;
        int result;
    } cases[] = {
        {"new drive", "Primary", "FixedDisk", "E:", "\\Store", 1},
        {"same folder in another case", "Primary", "fixeddisk", "E:", "\\STORE", 1},
        {"another folder", "Primary", "FixedDisk", "E:", "\\Elsewhere", 0},
        {"second drive", "Primary", "FixedDisk", "F:", "\\More", 1},
        {"compartment of another type", "Juke", "FixedDisk", "G:", "\\G", 0},
        {"matching other type", "Juke", "JUKEBOX", "H:", "\\H", 1},
        {"name reaching another key", "Primary\\Drives", "FixedDisk", "X:", "\\X", 0},
        {"name expanding the environment", "%PATH%", "FixedDisk", "X:", "\\X", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AddDrive(c.compartment, c.type, c.drive, c.folder), c.result) << c.name;
    }
    EXPECT_EQ(Hsm("\\Compartments\\Primary\\Drives", "E:"), "\\Store");
    EXPECT_EQ(Hsm("\\Compartments\\Primary", "Type"), "FixedDisk");
    EXPECT_EQ(Hsm("\\Compartments\\Juke", "Type"), "Jukebox");
    EXPECT_EQ(Hsm("\\Compartments\\Juke\\Drives", "G:"), "<missing>");
    EXPECT_EQ(Hsm("\\Compartments\\Juke\\Drives", "H:"), "\\H");
}

TEST_F(Install, AccountIdsStartAtZeroEvenAfterAnEarlyRead) {
    ASSERT_EQ(OpenServiceInstance("Tessard"), 1);
    // A start before the accounts existed read DefaultAccount, creating the key.
    EXPECT_EQ(Settings::Accounts::DefaultAccount.GetText(), "Default");
    EXPECT_EQ(SetDefaultAccount("Default"), 0);  // no such account yet
    ASSERT_EQ(AddAccountLevel(0, "Belvorane", "Primary", "Primary", "MostFree"), 1);
    ASSERT_EQ(AddAccountLevel(0, "Default", "Primary", "Primary", "MostConvenient"), 1);
    ASSERT_EQ(AddAccountLevel(2, "Default", "Optical", "Archive", "MostFree"), 1);
    ASSERT_EQ(AddAccountLevel(2, "Default", "Ignored", "Ignored", "MostFree"), 1);  // level kept
    EXPECT_EQ(Hsm("\\Accounts\\Belvorane", "ID"), "0x0");
    EXPECT_EQ(Hsm("\\Accounts\\Default", "ID"), "0x1");
    EXPECT_EQ(Hsm("\\Accounts", "HighestAccountID"), "0x1");
    EXPECT_EQ(Hsm("\\Accounts", "DefaultAccount"), "Belvorane");
    EXPECT_EQ(Hsm("\\Accounts\\Default\\Level2", "Compartment"), "Optical");
    EXPECT_EQ(Hsm("\\Accounts\\Default\\Level2", "Volset"), "Archive");
    EXPECT_EQ(SetDefaultAccount("Default"), 1);
    EXPECT_EQ(Hsm("\\Accounts", "DefaultAccount"), "Default");
}

// The whole result of an install with a drive, byte for byte.
TEST_F(Install, DefaultConfigurationMatchesGolden) {
    ASSERT_EQ(InstallSettings("Tessard", "E:", "\\Store", nullptr, nullptr, nullptr, nullptr), 1);
    const std::string file = home_ / "service.reg";
    ProgramResult r = RunProgram("tqreg", {"export", kService, file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::ifstream got(file, std::ios::binary),
        want(std::string(TESSARD_SOURCE_DIR) + "/tests/tqmisc/golden/install_service.reg",
             std::ios::binary);
    std::stringstream g, w;
    g << got.rdbuf();
    w << want.rdbuf();
    EXPECT_EQ(g.str(), w.str());
}

}  // namespace
