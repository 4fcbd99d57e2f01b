// ctest-labels: peer
#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "support/program_runner.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"

namespace {

using DatabasePassword = HomeTest;

// The password goes in through InstallSettings and comes back through GetDatabasePassword, while
// the stored form is examined separately with sqlite3.
TEST_F(DatabasePassword, RoundTripsAndNeverLiesInTheStoreInClear) {
    const std::string secret = "Imaging-Db-Secret-42";
    ASSERT_EQ(
        RunProgram("tqreg", {"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tessard"}).exitCode,
        0);
    // The service key has to be added first, since InstallSettings returns 0 for a service that
    // has none.
    ASSERT_EQ(
        InstallSettings("Tessard", nullptr, nullptr, nullptr, nullptr, "imaging", secret.c_str()),
        1);
    std::string clear;
    ASSERT_EQ(GetDatabasePassword(&clear), ERROR_SUCCESS);
    EXPECT_EQ(clear, secret);

    ProgramResult dump = RunPeer("sqlite3", {home_ / "registry.db", ".dump"});
    ASSERT_EQ(dump.exitCode, 0) << dump.err;
    // Finding the value name proves that the dump covers the password entry; without this, the
    // missing secret below would also pass on an empty store.
    EXPECT_NE(dump.out.find("UserPassword"), std::string::npos);
    EXPECT_EQ(dump.out.find(secret), std::string::npos);

    // A password set by hand in clear is still taken as it is.
    ASSERT_EQ(
        RunProgram("tqreg", {"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tessard\\Database",
                             "/v", "UserPassword", "/d", "typed-in", "/f"})
            .exitCode,
        0);
    ASSERT_EQ(GetDatabasePassword(&clear), ERROR_SUCCESS);
    EXPECT_EQ(clear, "typed-in");
}

}  // namespace
