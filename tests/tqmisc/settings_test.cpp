#include "tqmisc/settings.h"

#include <gtest/gtest.h>

#include <set>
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

}  // namespace
