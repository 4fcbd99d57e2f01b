// The crash-point suites of a document's create, rewrite and delete through
// its migrant (crashmigrant) and of a Clean with its follow-up Delete
// (crashclean), for the suites of each backend.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "support/crash_harness.h"
#include "support/pg_cluster.h"

// operation, UseTransactions
using CrashMigrantParam = std::tuple<const char*, bool>;

inline void RunCrashMigrant(const CrashMigrantParam& param, bool postgres, unsigned parallel,
                            const char* program = "crashmigrant") {
    CrashSuite suite;
    suite.operation = std::get<0>(param);
    suite.program = program;
    suite.useTransactions = std::get<1>(param);
    suite.extra = {suite.operation};
    suite.parallel = parallel;
    if (postgres) {
        suite.pgServer = PgClusterConnInfo();
        if (suite.pgServer.empty()) GTEST_SKIP() << "no PostgreSQL cluster in this run";
    }
    const CrashOutcome outcome = RunCrashSuite(suite);
    // The claim, the record's writes, the rows, the moves or deletes and
    // their flushes, the slot freed: far more than a handful of points
    // (for a Clean, those of both copies' transactions and the Delete's).
    EXPECT_GE(outcome.points, 10u);
    EXPECT_EQ(outcome.exercised, 2 * outcome.points);
    EXPECT_EQ(outcome.failed, 0u);
    for (const std::string& f : outcome.failures) ADD_FAILURE() << f;
    ::testing::Test::RecordProperty("crash_points", outcome.line);
}

inline std::string CrashMigrantName(const ::testing::TestParamInfo<CrashMigrantParam>& info) {
    std::string op = std::get<0>(info.param);
    op[0] = static_cast<char>(op[0] - 'a' + 'A');
    return op + (std::get<1>(info.param) ? "Transactions" : "NoTransactions");
}

inline auto CrashMigrantCases() {
    return ::testing::Combine(::testing::Values("create", "rewrite", "delete"), ::testing::Bool());
}
