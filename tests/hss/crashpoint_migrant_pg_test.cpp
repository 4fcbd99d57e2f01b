// ctest-labels: peer
// ctest-fixtures: pgcluster
// ctest-lock: pgcrashpoints
// The migrant's crash-point suite (see crashpoint_migrant_test.cpp) on
// PostgreSQL: one suite at a time, as each run of it holds connections of
// the one cluster, and a killed run's until the cluster notices.
#include "crashpoint_migrant.h"

#include "support/test_home.h"

namespace {

class CrashPointMigrantPostgres : public ::testing::TestWithParam<CrashMigrantParam> {
  protected:
    TestHome home_;
};

TEST_P(CrashPointMigrantPostgres, EveryPointLeavesTheOldOrTheNewVersionWhole) {
    RunCrashMigrant(GetParam(), true, 6);
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashPointMigrantPostgres, CrashMigrantCases(),
                         CrashMigrantName);

}  // namespace
