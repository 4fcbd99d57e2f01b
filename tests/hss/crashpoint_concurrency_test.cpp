// ctest-labels: peer concurrency
// The save path under the crash-point harness with two committers at once:
// documents 0x25 and 0x26 rewritten by two threads on one volume (crashsave
// "two"), whose record writes are shared as they meet, stopped at every
// mutating call as a killed process and as a power loss; each document must
// read as its old version or its new one, whole, with its rows.
#include <gtest/gtest.h>

#include <string>

#include "support/crash_harness.h"
#include "support/test_home.h"

namespace {

class CrashPointTwoCommitters : public ::testing::TestWithParam<bool> {
  protected:
    TestHome home_;
};

TEST_P(CrashPointTwoCommitters, EveryPointLeavesEachDocumentOldOrNewWhole) {
    CrashSuite suite;
    suite.operation = "save of two at once";
    suite.program = "crashsave";
    suite.useTransactions = GetParam();
    suite.extra = {"two"};
    const CrashOutcome outcome = RunCrashSuite(suite);
    // Two modify files, intents, rows, moves and slots freed.
    EXPECT_GE(outcome.points, 30u);
    EXPECT_EQ(outcome.exercised, 2 * outcome.points);
    EXPECT_EQ(outcome.failed, 0u);
    for (const std::string& f : outcome.failures) ADD_FAILURE() << f;
    RecordProperty("crash_points", outcome.line);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, CrashPointTwoCommitters, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Transactions" : "NoTransactions");
                         });

}  // namespace
