// ctest-labels: concurrency
// ctest-fixtures: pgcluster
// A grooming walk against a deletion on another thread: the copy a search
// found is being deleted while the groom waits for the document, and the
// walk skips it instead of grooming a copy that is going or gone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "budget_fixture.h"
#include "hss/budget.h"
#include "platform/sync.h"

namespace {

class BudgetGroomingRace : public BudgetTestBase {
  protected:
    void SetUp() override {
        StartBudgets("budgetrace");
        MakeComptroller();
    }
};

// The walk's groom waits for the document behind a client's write while a
// Merger's Delete of the copy waits as well; whichever gets the document
// first, the walk never grooms the copy that is going: it is skipped.
TEST_P(BudgetGroomingRace, ACopyWhoseDeleteRunsMeanwhileIsSkippedNotGroomed) {
    const Uuid id = MigrantDocument(1);
    Migrant* m = Created(id, std::string(4096, 'r'), "OnClean");
    Immigrant* copy = m->GetImmigrantAtLevel(0);
    ASSERT_EQ(copy->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNoDeadline), 0);
    Drain();
    ASSERT_FALSE(copy->IsDirty()) << "cleaned to ARC001: the clean walk finds it ungroomed";
    ASSERT_EQ(copy->MigrateStart(MIGRATE_DELETE, 1280, FALSE, kNoDeadline), 0);

    // A client's write holds the document.
    FILETIME token = {0, 0};
    ASSERT_EQ(m->Begin(IntentWrite, &token, nullptr, MIGRANT_CLIENT_WAIT_MS), 0);
    std::thread merger([&] { Drain(); });
    std::atomic<LONG> walked{-1};
    DWORD issued = 0;
    std::thread groomer([&] {
        uquad wanted(0, 1u << 30);
        BOOL more = FALSE;
        walked = primaryBudget_->GroomSearch(primary_.get(), FindAccountByName("OnClean"),
                                             BUDGET_CLEAN, &wanted, &more, 5, &issued);
    });
    // The walk has found the row and waits for the document.
    while (m->GetSynch().GetSharedCount() == 0 && walked.load() == -1) Sleep(1);
    ASSERT_EQ(m->Abort(IntentWrite, &token, nullptr, TRUE), 0);
    groomer.join();
    merger.join();
    Drain();

    EXPECT_EQ(walked.load(), 0);
    EXPECT_EQ(issued, 0u);
    EXPECT_EQ(primaryBudget_->GetGroomedCount(), 0u);
    EXPECT_EQ(primaryBudget_->GetSkippedCount(), 1u) << "the copy being deleted";
    EXPECT_EQ(m->GetCopyCount(), 1u);
    ImmigrantRow rows[MIGRANT_COPIES];
    ASSERT_EQ(Rows(id, rows), 1u) << "the ARC001 copy is left";
    EXPECT_STREQ(rows[0].volumeName, "ARC001");
    EXPECT_EQ(m->GetSynch().GetSharedCount(), 0u) << "the groom let the document go";
}

INSTANTIATE_TEST_SUITE_P(Backends, BudgetGroomingRace,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
