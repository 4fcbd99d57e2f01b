// ctest-labels: peer
// A document's create, rewrite and delete through its migrant under the
// crash-point harness on the embedded database: stopped at every mutating
// call as a killed process and as a power loss, then mounted as a start-up
// mounts (the log replayed by the migration engine, an interrupted deletion
// issued again) and mounted once more. It must read as the old version or
// the new, whole, with its rows exactly where its files are and the
// volume's slots and space as they were, with and without transactions.
#include "crashpoint_migrant.h"

#include "support/test_home.h"

namespace {

class CrashPointMigrantSqlite : public ::testing::TestWithParam<CrashMigrantParam> {
  protected:
    TestHome home_;
};

TEST_P(CrashPointMigrantSqlite, EveryPointLeavesTheOldOrTheNewVersionWhole) {
    RunCrashMigrant(GetParam(), false, 4);
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashPointMigrantSqlite, CrashMigrantCases(),
                         CrashMigrantName);

}  // namespace
