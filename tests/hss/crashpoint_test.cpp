// ctest-labels: peer
// ctest-fixtures: pgcluster
// The save path under the crash-point harness: a document's data file
// rewritten and committed through the volume layer (crashsave), stopped at
// every mutating call as a killed process and as a power loss, then mounted
// and recovered; it must read as the old version or the new, whole, with its
// rows, on the embedded database and on PostgreSQL, with and without
// transactions.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "support/crash_harness.h"
#include "support/pg_cluster.h"
#include "support/test_home.h"

namespace {

enum class Db { Sqlite, Postgres };

class CrashPointSave : public ::testing::TestWithParam<std::tuple<Db, bool>> {
  protected:
    TestHome home_;
};

TEST_P(CrashPointSave, EveryPointLeavesTheOldOrTheNewVersionWhole) {
    CrashSuite suite;
    suite.operation = "save";
    suite.program = "crashsave";
    suite.useTransactions = std::get<1>(GetParam());
    if (std::get<0>(GetParam()) == Db::Postgres) {
        suite.pgServer = PgClusterConnInfo();
        if (suite.pgServer.empty()) GTEST_SKIP() << "no PostgreSQL cluster in this run";
    }
    const CrashOutcome outcome = RunCrashSuite(suite);
    // The record write, the intent, both rows, the move and its flushes, the
    // slot freed: far more than a handful of points.
    EXPECT_GE(outcome.points, 20u);
    EXPECT_EQ(outcome.exercised, 2 * outcome.points);
    EXPECT_EQ(outcome.failed, 0u);
    for (const std::string& f : outcome.failures) ADD_FAILURE() << f;
    RecordProperty("crash_points", outcome.line);
}

std::string Name(const ::testing::TestParamInfo<std::tuple<Db, bool>>& info) {
    return std::string(std::get<0>(info.param) == Db::Sqlite ? "Sqlite" : "Postgres") +
           (std::get<1>(info.param) ? "Transactions" : "NoTransactions");
}

INSTANTIATE_TEST_SUITE_P(Backends, CrashPointSave,
                         ::testing::Combine(::testing::Values(Db::Sqlite, Db::Postgres),
                                            ::testing::Bool()),
                         Name);

}  // namespace
