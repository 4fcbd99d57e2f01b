// ctest-labels: peer
// A Clean of a document from its level-0 copy to level 1 with the follow-up
// Delete of the level-0 copy, under the crash-point harness on the embedded
// database: stopped at every mutating call of both copies' transactions and
// of the Delete, as a killed process and as a power loss, then mounted as a
// start-up mounts (both volumes' logs replayed, the stored requests taken
// up) and mounted once more. The document must be whole on every copy it
// has, its data kept by a copy still to be cleaned, its rows exactly where
// its files are and no request left active, with and without transactions.
#include "crashpoint_migrant.h"

#include "support/test_home.h"

namespace {

class CrashPointCleanSqlite : public ::testing::TestWithParam<bool> {
  protected:
    TestHome home_;
};

TEST_P(CrashPointCleanSqlite, EveryPointLeavesTheDocumentWholeOnACopyToBeCleaned) {
    RunCrashMigrant({"clean", GetParam()}, false, 4, "crashclean");
}

INSTANTIATE_TEST_SUITE_P(Transactions, CrashPointCleanSqlite, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Transactions" : "NoTransactions";
                         });

}  // namespace
