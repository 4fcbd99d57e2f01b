// ctest-labels: peer
// ctest-fixtures: pgcluster
// ctest-lock: pgcrashpoints
// The crash-point suite of a Clean with its follow-up Delete (see
// crashpoint_clean_test.cpp) on PostgreSQL: one suite at a time, as each
// run of it holds connections of the one cluster.
#include "crashpoint_migrant.h"

#include "support/test_home.h"

namespace {

class CrashPointCleanPostgres : public ::testing::TestWithParam<bool> {
  protected:
    TestHome home_;
};

TEST_P(CrashPointCleanPostgres, EveryPointLeavesTheDocumentWholeOnACopyToBeCleaned) {
    RunCrashMigrant({"clean", GetParam()}, true, 6, "crashclean");
}

INSTANTIATE_TEST_SUITE_P(Transactions, CrashPointCleanPostgres, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Transactions" : "NoTransactions";
                         });

}  // namespace
