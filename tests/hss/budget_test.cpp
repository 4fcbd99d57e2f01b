// ctest-labels: peer
// ctest-fixtures: pgcluster
// Budgets: the threshold texts, the thresholds' starts and warnings on a
// set's ledger moves, and the grooming searches and walks over real
// documents on both backends (VOL001 of Primary cleaning to ARC001).
#include "hss/budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "budget_fixture.h"
#include "hss/comptroller.h"
#include "hss/volset.h"
#include "support/fatal_trace.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqqe/qeschema.h"
#include "tqqe/qesql.h"
#include "tqqe/qetable.h"
#include "volset_reports.h"

namespace {

// Each threshold text is two decimal words, high then low, each within 32 bits, and the value is
// high * 2^32 + low. "1,947912704" gives 4294967296 + 947912704 = 5242880000. The refused rows
// take the form apart: a missing word or comma, a sign, a space at either end, a third word, and
// 4294967296, one more than a word holds, in either place.
TEST(BudgetThresholdText, HighWordFirstAndNothingElse) {
    struct Case {
        const char* text;
        LONG status;
        // Looked at only when status is 0; the zeros in the refused rows promise nothing about
        // what a failed parse leaves in the value.
        ULONGLONG bytes;
    } cases[] = {
        {"1,947912704", 0, 5242880000ull},
        {"0,20000000", 0, 20000000ull},
        {"0,0", 0, 0},
        {"4294967295,4294967295", 0, ~0ull},
        {"", HSM_ERROR_BAD_REGISTRY, 0},
        {"20000000", HSM_ERROR_BAD_REGISTRY, 0},
        {"1,", HSM_ERROR_BAD_REGISTRY, 0},
        {",1", HSM_ERROR_BAD_REGISTRY, 0},
        {"1,2x", HSM_ERROR_BAD_REGISTRY, 0},
        {"1,2,3", HSM_ERROR_BAD_REGISTRY, 0},
        {"1,2 ", HSM_ERROR_BAD_REGISTRY, 0},
        {" 1,2", HSM_ERROR_BAD_REGISTRY, 0},
        {"-1,2", HSM_ERROR_BAD_REGISTRY, 0},
        {"1,+2", HSM_ERROR_BAD_REGISTRY, 0},
        {"4294967296,0", HSM_ERROR_BAD_REGISTRY, 0},
        {"0,4294967296", HSM_ERROR_BAD_REGISTRY, 0},
        {"0,99999999999999999999", HSM_ERROR_BAD_REGISTRY, 0},
        {"1;2", HSM_ERROR_BAD_REGISTRY, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value no row expects, so a parse that returns 0 without storing anything
        // fails even for "0,0".
        uquad value(7, 7);
        EXPECT_EQ(ParseBudgetThreshold(c.text, &value), c.status) << c.text;
        if (c.status == 0) {
            EXPECT_EQ(value.Quad(), c.bytes) << c.text;
        }
    }
}

// A budget of a set of its own, the Comptroller's queue set up, and the
// set's ledger moved directly (no volume, no database).
class BudgetCases : public HomeTest {
  protected:
    // InstallBudgets comes before the VolumeSet is made, as the set gets its Budget while it is
    // built and the cast below relies on it being one. The Comptroller is registered last; from
    // then on a budget that starts grooming finds a queue to go into.
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        reports_ = std::make_unique<ReportCapture>(home_);
        InstallBudgets();
        set_ = std::make_unique<VolumeSet>("Third");
        budget_ = static_cast<Budget*>(set_->GetBudget());
        chief_ = std::make_unique<Comptroller>();
        chief_->Setup();
        SetComptroller(chief_.get());
    }
    // The order matters. The queue is emptied while its budgets still exist, and the Comptroller
    // is unregistered before it is destroyed, so the global pointer never dangles.
    void TearDown() override {
        while (chief_->GetBudgetQueue()->RemoveHead() != nullptr) {
        }
        SetComptroller(nullptr);
        chief_.reset();
        SetBudgetHook(nullptr);
        // Read before the set goes, since it decides whether the budget may be deleted. A budget
        // with a mode still set is left allocated on purpose: destroying one that is grooming is a
        // fatal report.
        const bool idle = budget_->GetGroomingModes() == 0;
        set_.reset();
        if (idle) delete budget_;
        // The grooming switch belongs to the whole process, so a case that ended between disabling
        // and enabling it would otherwise spoil the ones after it.
        if (!Account::IsGroomingEnabled()) Account::EnableAllGrooming();
    }
    // Writes the texts under the set's Budget key and has the budget read them at once. Values
    // from an earlier call stay in the key, so calls add up. The ASSERT leaves only this helper,
    // not the case that called it.
    void Thresholds(const std::vector<std::pair<const char*, const char*>>& v) {
        RegKey key(&Settings::VolsetsKey, "Third");
        RegKey budget(&key, "Budget");
        budget.Handle();
        for (const auto& [name, text] : v) RegValue(&budget, name, REG_SZ).SetText(text);
        // Takes the set's key, not the Budget key: ReadSettings looks for "Budget" beneath it by
        // itself.
        ASSERT_EQ(budget_->ReadSettings(&key), 0);
    }
    int Queued() { return static_cast<int>(chief_->GetBudgetQueue()->GetCount()); }

    std::unique_ptr<ReportCapture> reports_;
    std::unique_ptr<VolumeSet> set_;
    // Taken from set_ but not freed with it: TearDown deletes it after the set is gone.
    Budget* budget_ = nullptr;
    std::unique_ptr<Comptroller> chief_;
};

TEST_F(BudgetCases, SettingsAreReadHighWordFirstAndMissingOnesKeepTheirDefaults) {
    BudgetThresholds defaults;
    RegKey key(&Settings::VolsetsKey, "Third");
    // A set without a Budget key is no error. The read succeeds and leaves the defaults, among
    // them a DeleteEnd of zero.
    ASSERT_EQ(budget_->ReadSettings(&key), 0) << "no Budget key: the defaults";
    EXPECT_EQ(budget_->GetThresholds().limitStart, defaults.limitStart);
    EXPECT_EQ(budget_->GetThresholds().deleteEnd, uquad());
    // GroomEnd is left out to show that a missing value keeps its default beside values that are
    // set. The last text has 40 characters, over the limit of 35; it is reported and passed over,
    // unlike a text of readable length that does not parse, which is fatal.
    Thresholds({{"LimitStart", "1,947912704"},
                {"LimitEnd", "0,100"},
                {"DeleteStart", "0,100000000"},
                {"DeleteEnd", "0,200000000"},
                {"FreeSpaceWarning", "0123456789012345678901234567890123456789"}});
    const BudgetThresholds t = budget_->GetThresholds();
    EXPECT_EQ(t.limitStart.Quad(), 5242880000ull);
    EXPECT_EQ(t.limitEnd.Quad(), 100ull);
    EXPECT_EQ(t.groomEnd, defaults.groomEnd) << "not set";
    EXPECT_EQ(t.deleteStart.Quad(), 100000000ull);
    EXPECT_EQ(t.deleteEnd.Quad(), 200000000ull);
    EXPECT_EQ(t.freeSpaceWarning, uquad()) << "too long to read: the default";
    EXPECT_NE(reports_->EventLog().find("FreeSpaceWarning is longer than 35 characters"),
              std::string::npos);
}

// Three ways to be wrong: no comma, a low word one past 32 bits, and text after a good pair. A bad
// threshold stops the process rather than letting a budget run on a guessed number.
TEST_F(BudgetCases, AThresholdTextThatDoesNotParseIsFatal) {
    for (const char* text : {"12", "0,4294967296", "1,2 and more"}) {
        // Runs in the child process of EXPECT_DEATH, which matches its pattern against stderr
        // only; without sending the reports there the fatal text would not be seen.
        auto read = [&] {
            TraceReportsToStderr();
            RegKey key(&Settings::VolsetsKey, "Third");
            RegKey budget(&key, "Budget");
            RegValue(&budget, "DeleteEnd", REG_SZ).SetText(text);
            budget_->ReadSettings(&key);
        };
        EXPECT_DEATH(read(), "Budget Setting: Invalid value in NT Registry") << text;
    }
}

// Free space goes 30000000, 25000000, 15000000, 14000000 against a warning level of 20000000. The
// third value is the first below it and gives the warning; the fourth is below it too but adds no
// second report.
TEST_F(BudgetCases, TheFreeSpaceWarningIsGivenOnce) {
    Thresholds({{"FreeSpaceWarning", "0,20000000"}});
    budget_->AddFree(uquad(0, 30000000));
    budget_->Allocate(uquad(0, 5000000));
    EXPECT_FALSE(budget_->IsWarned());
    budget_->Allocate(uquad(0, 10000000));
    EXPECT_TRUE(budget_->IsWarned());
    budget_->Allocate(uquad(0, 1000000));
    EXPECT_EQ(reports_->Count("Budget Third is running out of free space"), 1);
    // Megabytes of 1048576 bytes, rounded up: 15000000 / 1048576 is 14.3, shown as 15. What was
    // allocated has moved from Free to Ungroomed.
    EXPECT_EQ(reports_->Count("Current space for budget Third: Ungroomed 15mb, GroomDirty 0mb, "
                              "GroomClean 0mb, Free 15mb"),
              1);
    EXPECT_EQ(budget_->GetGroomingModes(), 0u) << "a warning starts nothing";
}

// Free space falls from 150000000 to 110000000, still above DeleteStart, then to 90000000, which
// starts Limit grooming and queues the budget. The next move, to 89000000, finds the mode set and
// neither reports nor queues again.
TEST_F(BudgetCases, FallingBelowDeleteStartStartsLimitGroomingOnce) {
    Thresholds({{"DeleteStart", "0,100000000"}, {"DeleteEnd", "0,200000000"}});
    budget_->AddFree(uquad(0, 150000000));
    budget_->Allocate(uquad(0, 40000000));
    EXPECT_EQ(budget_->GetGroomingModes(), 0u) << "110000000 free";
    budget_->Allocate(uquad(0, 20000000));
    EXPECT_EQ(budget_->GetGroomingModes(), static_cast<DWORD>(GROOM_LIMIT));
    EXPECT_STREQ(budget_->GetGroomingModeName(), "Limit");
    EXPECT_EQ(Queued(), 1);
    budget_->Allocate(uquad(0, 1000000));
    EXPECT_EQ(Queued(), 1) << "grooming already";
    EXPECT_EQ(reports_->Count("Limit Grooming initiated for budget Third"), 1);
    // 60000000 bytes allocated are 57.2 megabytes and 90000000 free are 85.8, both rounded up. The
    // counts are those after the move that started the grooming.
    EXPECT_EQ(reports_->Count("Current space for budget Third: Ungroomed 58mb, GroomDirty 0mb, "
                              "GroomClean 0mb, Free 86mb"),
              1);
    // The requests of the other modes: one added, one already set.
    budget_->RequestGrooming(GROOM_MANUAL);
    // Asking again for a mode that is set is silent: one "added" report in all, and the budget
    // keeps its single place in the queue. Manual could be added at all because the 89000000 bytes
    // free are still short of DeleteEnd.
    budget_->RequestGrooming(GROOM_MANUAL);
    budget_->RequestGrooming(GROOM_LIMIT);
    EXPECT_EQ(budget_->GetGroomingModes(), static_cast<DWORD>(GROOM_LIMIT | GROOM_MANUAL));
    EXPECT_EQ(reports_->Count("Manual Grooming mode added for budget Third"), 1);
    EXPECT_EQ(reports_->Count("Limit Grooming mode added for budget Third"), 0);
    EXPECT_EQ(Queued(), 1);
}

TEST_F(BudgetCases, RequestsWithinTheEndThresholdsOrWhileDisabledStartNothing) {
    budget_->AddFree(uquad(0, 1000));
    budget_->RequestGrooming(GROOM_MANUAL);
    EXPECT_EQ(budget_->GetGroomingModes(), 0u) << "the defaults: always within the ends";
    EXPECT_FALSE(budget_->LowLoadGroom()) << "no low-load switch";
    // With 1000 bytes free, a DeleteEnd of 2000 leaves the budget short of its end, so from here
    // on only the disabled switch holds grooming back.
    Thresholds({{"DeleteEnd", "0,2000"}});
    budget_->SetLowLoadGrooming(TRUE);
    Account::DisableAllGrooming();
    budget_->RequestGrooming(GROOM_DAILY);
    EXPECT_FALSE(budget_->LowLoadGroom());
    // StartGrooming hands the refusal back as a status, while the request before it shows the
    // refusal as a report. Neither leaves a mode bit behind.
    EXPECT_EQ(budget_->StartGrooming(GROOM_LIMIT), HSM_ERROR_MIGRATION_NOT_ALLOWED);
    EXPECT_EQ(reports_->Count("Daily Grooming needed for budget Third: Migration is not allowed"),
              1);
    EXPECT_EQ(budget_->GetGroomingModes(), 0u);
    Account::EnableAllGrooming();
    // The thresholds and the low-load switch are as they were for the refused call; only the
    // process-wide switch has changed.
    EXPECT_TRUE(budget_->LowLoadGroom());
    EXPECT_EQ(budget_->GetGroomingModes(), static_cast<DWORD>(GROOM_LOWLOAD));
    EXPECT_EQ(reports_->Count("Lowload Grooming initiated for budget Third"), 1);
}

// Each mode is one bit, so a budget can hold several at once. Names exist for single bits only: 3,
// which is Limit and Manual together, is as unknown as 0.
TEST_F(BudgetCases, ModeNamesAndTheCurrentModeIsTheLowestBit) {
    const std::pair<DWORD, const char*> names[] = {{1, "Limit"},   {2, "Manual"},  {4, "Daily"},
                                                   {8, "Lowload"}, {0, "Unknown"}, {3, "Unknown"}};
    for (const auto& [mode, name] : names) EXPECT_STREQ(Budget::GroomingModeName(mode), name);
}

// ---- Grooming over documents ----

class BudgetGrooming : public BudgetTestBase {
  protected:
    // MakeComptroller keeps the migration hooks already in place and replaces only migrateDone,
    // which passes completions on to this case's Comptroller; GetDone counts them.
    void SetUp() override {
        StartBudgets("budget");
        MakeComptroller();
    }
    // A document of the OnClean account on VOL001, its copy ungroomed and
    // dirty.
    Immigrant* Stored(BYTE n, const char* account = "OnClean") {
        // The id follows from n, so a case can find the document again with MigrantDocument(n),
        // and two documents in one case need different numbers. The content is 4096 bytes of one
        // letter, 'b' for 1.
        Migrant* m = Created(MigrantDocument(n), std::string(4096, 'a' + n % 26), account);
        return m->GetImmigrantAtLevel(0);
    }
    Account* OnClean() { return FindAccountByName("OnClean"); }
};

// The search's criteria through the query-table writers, and its SELECT on
// the case's backend.
TEST_P(BudgetGrooming, TheSearchesCriteriaAndSql) {
    // Criteria are two lines, column names and then conditions, split by tabs and ended by CR LF.
    // A Clean looks for state 0 whatever the dirty flag; a Delete looks for state 1 and copies
    // that are not dirty. ACCOUNT_NO_ID leaves the account column out altogether.
    CQString clean, del, refused;
    ASSERT_EQ(Budget::GroomCriteria("Primary", ACCOUNT_NO_ID, BUDGET_CLEAN, 0, &clean), 0);
    EXPECT_STREQ(clean.GetText(),
                 "immigrantVolset\timmigrantTLA\timmigrantState\r\n"
                 "=Primary\t]0x0000000000000000\t=0\r\n");
    ASSERT_EQ(Budget::GroomCriteria("Primary", 3, BUDGET_DELETE, 0x01D2A3B4C5D6E7F8ull, &del), 0);
    EXPECT_STREQ(
        del.GetText(),
        "immigrantVolset\timmigrantTLA\timmigrantState\timmigrantDirty\timmigrantAccount\r\n"
        "=Primary\t]0x01D2A3B4C5D6E7F8\t=1\t=0\t=3\r\n");
    // Tab, CR and LF are the separators of the criteria text, so a set name holding one would
    // shift the conditions into other columns or rows. It is refused instead.
    for (const char* name : {"Pri\tmary", "Pri\rmary", "Pri\nmary"})
        EXPECT_EQ(Budget::GroomCriteria(name, ACCOUNT_NO_ID, BUDGET_CLEAN, 0, &refused),
                  HSM_ERROR_BAD_INPUT);

    const QeDialect dialect =
        GetParam() == Backend::Postgres ? QeDialect::Postgres : QeDialect::Sqlite;
    CQueryTable criteria;
    COutputTable output;
    criteria.ParseCriteria(del.GetText());
    CQString columns(IMMIGRANT_ROW_COLUMNS);
    columns += "\r\n";
    output.ParseOutput(columns.GetText());
    CQString sql;
    qeBuildSearch(criteria, output, sql, dialect);
    const std::string text = sql.GetText();
    // The same eight bytes as a binary literal in each dialect. The 64-bit time is written high
    // byte first and padded to 16 digits, so comparing bytes orders the times correctly.
    const std::string tla =
        GetParam() == Backend::Postgres ? "'\\x01D2A3B4C5D6E7F8'::bytea" : "X'01D2A3B4C5D6E7F8'";
    EXPECT_NE(text.find("FROM immigrant"), std::string::npos) << text;
    // The "]" of the criteria has become ">=", a lower bound on the access time; the "="
    // conditions stay equalities.
    EXPECT_NE(text.find("WHERE (volset='Primary' AND dateMostRecentAccess>=" + tla +
                        " AND state=1 AND dirty=0 AND accountID=3)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("ORDER BY"), std::string::npos) << "no sort: " << text;
    // The index the searches run on.
    CQString schema;
    // The equality columns come first and the ranged access time last, so one stretch of the index
    // answers a Delete search. The account is not in the index and is checked on the rows found.
    qeAppendSchema(dialect, schema);
    EXPECT_NE(std::string(schema.GetText())
                  .find("CREATE INDEX immigrant_groom ON immigrant (volset, state, dirty, "
                        "dateMostRecentAccess);"),
              std::string::npos);
}

// A clean walk grooms the copies found and starts notifying Cleans; the
// rows come min(allowance, table size) at a time.
TEST_P(BudgetGrooming, ACleanSearchGroomsAndStartsCleansUpToTheAllowance) {
    for (BYTE n = 1; n <= 3; ++n) Stored(n);
    // A gigabyte is far more than three small documents can give, so the allowance of 2 is what
    // ends this walk, not the space wanted.
    uquad wanted(0, 1u << 30);
    BOOL more = FALSE;
    DWORD issued = 0;
    ASSERT_EQ(primaryBudget_->GroomSearch(primary_.get(), OnClean(), BUDGET_CLEAN, &wanted, &more,
                                          2, &issued),
              0);
    EXPECT_EQ(issued, 2u);
    EXPECT_EQ(primaryBudget_->GetGroomedCount(), 2u);
    EXPECT_TRUE(more) << "GroomStopOnZero 1: rows were found";
    // The ledger counts allocated size, not the 4096 bytes of content. The three documents are
    // equally long, so one of them stands for each.
    const DWORD each = Acquire(MigrantDocument(1))->GetImmigrantAtLevel(0)->GetAllocatedSize();
    // Checked before Drain: a copy counts as groomed as soon as its Clean is submitted, and as
    // dirty until that Clean has run.
    EXPECT_EQ(Counts(primaryBudget_).groomedDirty.Quad(), 2ull * each);
    // A Clean waits at the agent of the volume it writes to, ARC001, not at that of VOL001 where
    // the copy lies.
    EXPECT_EQ(Agent(arc1_)->WaitingCount(), 2u);
    Passport* waiting[2];
    ASSERT_EQ(Agent(arc1_)->WaitingPassports(waiting, 2), 2u);
    EXPECT_EQ(waiting[0]->GetPriority(), BUDGET_PRIORITY_ROUTINE) << "within LimitStart";
    Drain();
    EXPECT_EQ(chief_->GetDone(), 2u) << "both completions reached the Comptroller";
    // Allowance 0 still asks for one row.
    issued = 0;
    ASSERT_EQ(primaryBudget_->GroomSearch(primary_.get(), OnClean(), BUDGET_CLEAN, &wanted, &more,
                                          0, &issued),
              0);
    // The third document, the one the allowance of 2 left behind.
    EXPECT_EQ(issued, 1u);
    Drain();
}

TEST_P(BudgetGrooming, GroomStopOnZeroDecidesWhetherAShortSearchHasMore) {
    // With 1, a search has more until one finds no rows at all; with 0, fewer rows than asked for
    // already means the end. Each round finds one row of five, so only the round with 0 reports
    // that there are no more documents.
    for (DWORD stop : {1u, 0u}) {
        Settings::HSM::GroomStopOnZero.SetNumber(stop);
        const BYTE n = static_cast<BYTE>(10 + stop);
        Stored(n);
        uquad wanted(0, 1u << 30);
        BOOL more = FALSE;
        DWORD issued = 0;
        ASSERT_EQ(primaryBudget_->GroomSearch(primary_.get(), OnClean(), BUDGET_CLEAN, &wanted,
                                              &more, 5, &issued),
                  0);
        EXPECT_EQ(issued, 1u) << stop;
        EXPECT_EQ(more != FALSE, stop == 1) << "one row of five asked";
        // Lets the Clean finish, so the next round's search finds only its own new document.
        Drain();
    }
    EXPECT_EQ(reports_->Count("Volset Primary (account OnClean) contains no more documents "
                              "eligible to be cleaned."),
              1);
}

// A copy that is already clean is groomed without a passport, and a copy
// whose Delete is pending already gets no second one: neither counts as
// issued, so the Comptroller never waits for a completion that cannot come.
TEST_P(BudgetGrooming, OnlyNewlySubmittedNotifyingPassportsCountAsIssued) {
    Immigrant* copy = Stored(1);
    // Cleaned directly, not by the budget, which leaves the copy clean but ungroomed. The Clean
    // search has no condition on dirty, so it still finds it.
    ASSERT_EQ(copy->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNoDeadline), 0);
    Drain();
    ASSERT_FALSE(copy->IsDirty()) << "cleaned to ARC001";
    ASSERT_FALSE(copy->IsGroomed());
    uquad wanted(0, 1u << 30);
    BOOL more = FALSE;
    DWORD issued = 0;
    ASSERT_EQ(primaryBudget_->GroomSearch(primary_.get(), OnClean(), BUDGET_CLEAN, &wanted, &more,
                                          5, &issued),
              0);
    EXPECT_EQ(issued, 0u) << "groomed, nothing to clean";
    EXPECT_EQ(primaryBudget_->GetGroomedCount(), 1u);
    EXPECT_TRUE(copy->IsGroomed());
    EXPECT_EQ(copy->PassportIfAny(), nullptr);

    // Deletes: the first waits in VOL001's agent, the second is redundant.
    const std::string deleteEnd = Text(Counts(primaryBudget_).deleted.Quad() + 1);
    // DeleteEnd lies one byte above what the ledger counts as deleted, so the set is just short of
    // it when the Delete walks run.
    Thresholds(primary_.get(), {{"DeleteEnd", deleteEnd.c_str()}});
    // Nothing is drained between the rounds, so the second walk finds the same row with its Delete
    // still waiting.
    for (DWORD expected : {1u, 0u}) {
        issued = 0;
        uquad wantedDelete(0, 1u << 30);
        ASSERT_EQ(primaryBudget_->GroomSearch(primary_.get(), OnClean(), BUDGET_DELETE,
                                              &wantedDelete, &more, 5, &issued),
                  0);
        EXPECT_EQ(issued, expected);
    }
    // One from the Clean walk and one from each Delete walk: a redundant Delete counts as groomed
    // though not as issued.
    EXPECT_EQ(primaryBudget_->GetGroomedCount(), 3u) << "both handled";
    // The direct Clean at the start has long finished, yet it is not counted here.
    EXPECT_EQ(chief_->GetDone(), 0u);
    Drain();
    EXPECT_EQ(chief_->GetDone(), 1u) << "one completion for the one counted";
    ImmigrantRow rows[MIGRANT_COPIES];
    EXPECT_EQ(Rows(MigrantDocument(1), rows), 1u) << "only the ARC001 copy is left";
}

// A set that is its account's last level has nowhere to clean to: its
// copies are skipped with 12585.
TEST_P(BudgetGrooming, ALastLevelSetSkipsItsCleans) {
    Immigrant* copy = Stored(1);
    ASSERT_EQ(copy->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNoDeadline), 0);
    Drain();
    ImmigrantRow rows[MIGRANT_COPIES];
    ASSERT_EQ(Rows(MigrantDocument(1), rows), 2u);
    // Takes the ARC001 row by name, so the order in which the rows come back does not matter.
    const ImmigrantRow& outer = rows[0].volumeName == std::string("ARC001") ? rows[0] : rows[1];
    // Starts true, so the check below shows that a refusal clears it.
    bool submitted = true;
    EXPECT_EQ(
        archiveBudget_->GroomDocument(archive_.get(), OnClean(), BUDGET_CLEAN, outer, &submitted),
        HSM_ERROR_MIGRATION_NOT_ALLOWED);
    EXPECT_FALSE(submitted);
    uquad wanted(0, 1u << 30);
    BOOL more = FALSE;
    DWORD issued = 0;
    // No account means the copies of all accounts. The walk itself succeeds although its one copy
    // is refused.
    ASSERT_EQ(archiveBudget_->GroomSearch(archive_.get(), nullptr, BUDGET_CLEAN, &wanted, &more, 5,
                                          &issued),
              0);
    EXPECT_EQ(issued, 0u);
    // One, not two: the walk keeps this count, and the direct GroomDocument call above did not add
    // to it.
    EXPECT_EQ(archiveBudget_->GetSkippedCount(), 1u);
    EXPECT_EQ(archiveBudget_->GetGroomedCount(), 0u);
    EXPECT_EQ(Counts(archiveBudget_).groomedDirty, uquad()) << "nothing groomed";
}

// Limit then Manual: when Limit has balanced the space, Manual resumes and
// the budget stays queued.
TEST_P(BudgetGrooming, AStoppedModeResumesTheNextOne) {
    // With every limit at zero, the first byte used is over LimitStart, so storing a document
    // starts Limit grooming by itself.
    Thresholds(primary_.get(), {{"LimitStart", "0,0"}, {"LimitEnd", "0,0"}, {"GroomEnd", "0,0"}});
    ASSERT_EQ(primaryBudget_->GetGroomingModes(), 0u) << "nothing used yet";
    Stored(1);
    EXPECT_EQ(primaryBudget_->GetGroomingModes(), static_cast<DWORD>(GROOM_LIMIT));
    primaryBudget_->RequestGrooming(GROOM_MANUAL);
    ClearQueue();
    // The one document's Clean covers what Limit wants.
    DWORD granted = 0;
    // Limit is the lower bit and is served first. When it is balanced, only its bit is cleared,
    // and the budget goes back into the queue for Manual.
    ASSERT_EQ(primaryBudget_->Balance(20, &granted, FALSE), 0);
    EXPECT_EQ(granted, 1u);
    EXPECT_EQ(reports_->Count("Volset Primary (account OnClean) has cleaned the requested amount "
                              "of space."),
              1);
    EXPECT_EQ(reports_->Count("Limit Grooming has balanced the space in volset Primary."), 1);
    EXPECT_EQ(reports_->Count("Resuming Manual Grooming for volset Primary."), 1);
    EXPECT_EQ(primaryBudget_->GetGroomingModes(), static_cast<DWORD>(GROOM_MANUAL));
    EXPECT_EQ(Queued().size(), 1u) << "Manual goes on";
    Drain();
    ClearQueue();
    // The one document is groomed already, so Manual has nothing to grant and ends too. With no
    // mode left, the totals for the whole run are reported: one document, though two modes took
    // part.
    ASSERT_EQ(primaryBudget_->Balance(20, &granted, FALSE), 0);
    EXPECT_EQ(granted, 0u);
    EXPECT_EQ(reports_->Count("Manual Grooming has balanced the space in volset Primary."), 1);
    EXPECT_EQ(primaryBudget_->GetGroomingModes(), 0u);
    EXPECT_EQ(reports_->Count("All grooming for volset Primary completed (groomed 1 documents)"),
              1);
    EXPECT_EQ(reports_->Count("Skipped 0 documents while grooming volset Primary"), 1);
    EXPECT_TRUE(Queued().empty());
}

// Daily grooming goes on only while the daily window of the account
// balanced last is open; OnClean has none.
TEST_P(BudgetGrooming, DailyGroomingStopsOnceTheAccountsWindowIsClosed) {
    Stored(1);
    Stored(2);
    // Set after the documents are stored, and LimitStart keeps its default, so Daily is the only
    // mode in play.
    Thresholds(primary_.get(), {{"GroomEnd", "0,0"}});
    primaryBudget_->RequestGrooming(GROOM_DAILY);
    ASSERT_EQ(primaryBudget_->GetGroomingModes(), static_cast<DWORD>(GROOM_DAILY));
    ClearQueue();
    DWORD granted = 0;
    // An allowance of 1 leaves the second document ungroomed. There is still work to do, so it is
    // the closed window that ends the grooming, not a balanced space.
    ASSERT_EQ(primaryBudget_->Balance(1, &granted, FALSE), 0);
    EXPECT_EQ(granted, 1u) << "one of two, the allowance";
    EXPECT_EQ(reports_->Count("Daily grooming period for account OnClean ended - stopping "
                              "grooming of volset Primary."),
              1);
    EXPECT_EQ(reports_->Count("All grooming for volset Primary completed (groomed 1 documents)"),
              1);
    EXPECT_EQ(primaryBudget_->GetGroomingModes(), 0u);
    EXPECT_TRUE(Queued().empty());
}

// A budget whose every row is refused grants nothing: it keeps its mode
// but waits out the Comptroller's interval instead of being balanced again
// at once.
TEST_P(BudgetGrooming, ABalanceThatGrantsNothingWaitsAnInterval) {
    // A Comptroller of a one-second interval.
    Settings::Tuning::OCacheFlushInterval.SetNumber(1);
    // Replaces the Comptroller from SetUp, which was made before the interval was changed.
    MakeComptroller();
    Stored(1);
    Thresholds(primary_.get(), {{"LimitStart", "0,0"}, {"LimitEnd", "0,0"}});
    // The document was stored under the default thresholds and no ledger move has followed the new
    // ones, so the space is checked by hand, with the budget's lock held.
    primaryBudget_->Lock();
    primaryBudget_->CheckSpace();
    primaryBudget_->Unlock();
    ASSERT_EQ(primaryBudget_->GetGroomingModes(), static_cast<DWORD>(GROOM_LIMIT));
    ClearQueue();
    // Grooming by set alone asks every account whether it grooms on
    // limits; OnClean does not.
    DWORD granted = 0;
    ASSERT_EQ(primaryBudget_->Balance(20, &granted, TRUE), 0);
    EXPECT_EQ(granted, 0u);
    EXPECT_EQ(primaryBudget_->GetSkippedCount(), 1u);
    EXPECT_EQ(primaryBudget_->GetGroomingModes(), static_cast<DWORD>(GROOM_LIMIT));
    EXPECT_TRUE(Queued().empty());
    // Deferred and queued are separate places: the budget keeps its mode but leaves the queue, or
    // it would be balanced over and over without result.
    EXPECT_EQ(chief_->DeferredCount(), 1u);
    chief_->Pass();
    EXPECT_TRUE(Queued().empty()) << "the interval has not passed";
    // The interval is in milliseconds, as Sleep takes it; the extra 100 keeps the next pass clear
    // of its edge.
    Sleep(chief_->GetInterval() + 100);
    // Makes the Comptroller's own pass groom by set alone, as the direct call did with TRUE, so
    // the account refuses the row again.
    Settings::HSM::GroomByAccount.SetText("Disabled");
    chief_->Pass();
    EXPECT_EQ(chief_->DeferredCount(), 1u) << "balanced once more, deferred again";
    // The second skip proves that the pass really balanced the budget and did not merely leave it
    // deferred.
    EXPECT_EQ(primaryBudget_->GetSkippedCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Backends, BudgetGrooming,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
