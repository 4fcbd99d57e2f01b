// ctest-labels: peer
// ctest-fixtures: pgcluster
// The Comptroller on its caller's thread: its settings, the load
// measurements and low-load grooming, the account polls with ManualGroom
// written by another process, completions, the restart work on both
// backends and the final flush's failure reaching the storage shutdown.
#include "hss/comptroller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "budget_fixture.h"
#include "hsm_words.h"
#include "hss/budget.h"
#include "hss/hssinit.h"
#include "hss/volset.h"
#include "platform/faults.h"
#include "support/fatal_trace.h"
#include "support/program_runner.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstatus.h"
#include "volset_reports.h"

namespace {

class ComptrollerAlone : public HomeTest {
  protected:
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        reports_ = std::make_unique<ReportCapture>(home_);
    }
    void TearDown() override {
        SetComptroller(nullptr);
        SetBudgetHook(nullptr);
    }
    std::unique_ptr<ReportCapture> reports_;
};

TEST_F(ComptrollerAlone, SettingsGiveTheIntervalThePacingAndTheLowLoadCount) {
    struct Case {
        DWORD flushSeconds;
        DWORD duration, load, maxPassports;
        DWORD interval, threshold, intervals, tableSize;
    } cases[] = {
        {30, 5, 30, 20, 30000, 150, 10, 21},  // the defaults
        {0, 5, 30, 20, 30000, 150, 10, 21},   // 0: the default interval
        {7, 1, 100, 2, 7000, 100, 9, 3},      // 60 s over 7 s intervals, rounded up
    };
    for (const Case& c : cases) {
        Settings::Tuning::OCacheFlushInterval.SetNumber(c.flushSeconds);
        Settings::HSM::LowGroomDuration.SetNumber(c.duration);
        Settings::HSM::LowGroomLoad.SetNumber(c.load);
        Settings::HSM::MaxPassports.SetNumber(c.maxPassports);
        Comptroller chief;
        chief.Setup();
        EXPECT_EQ(chief.GetInterval(), c.interval) << c.flushSeconds;
        EXPECT_EQ(chief.GetLowLoadThreshold(), c.threshold);
        EXPECT_EQ(chief.GetLowLoadIntervals(), c.intervals);
        EXPECT_EQ(chief.GetMaxPassports(), c.maxPassports);
        EXPECT_EQ(chief.GetGroomingTableSize(), c.tableSize);
        EXPECT_NE(chief.GetGroomingTable(), nullptr);
        EXPECT_FALSE(chief.IsRunning());
        EXPECT_EQ(chief.EnableGrooming(FALSE), TQ_ERROR_NOT_INITIALIZED) << "before the loop";
        EXPECT_EQ(WaitForSingleObject(chief.GetQuiescentEvent(), 0), WAIT_OBJECT_0);
    }
}

// Clients' operations between measurements: low-load grooming starts at the
// 11th measurement in a row below 150 and offers every budget once; one
// busy measurement starts the count and the offers again.
TEST_F(ComptrollerAlone, LowLoadGroomingStartsAtTheEleventhQuietMeasurement) {
    InstallBudgets();
    VolumeSet busy("Busy");
    VolumeSet quiet("Quiet");
    auto* quietBudget = static_cast<Budget*>(quiet.GetBudget());
    quiet.SetLowLoadGrooming();
    quietBudget->AddFree(uquad(0, 1000));
    RegKey key(&Settings::VolsetsKey, "Quiet");
    RegKey budgetKey(&key, "Budget");
    RegValue(&budgetKey, "DeleteEnd", REG_SZ).SetText("0,2000");
    ASSERT_EQ(quietBudget->ReadSettings(&key), 0);
    Settings::HSM::LoadReport.SetNumber(10);
    Comptroller chief;
    chief.Setup();
    SetComptroller(&chief);

    auto load = [](DWORD operations) {
        StatsGuard hold(DocumentStatistics.lock);
        DocumentStatistics.OpenRead = DocumentStatistics.OpenRead + operations;
    };
    for (int i = 1; i <= 10; ++i) {
        load(149);
        chief.LowLoadGroom();
        EXPECT_EQ(quietBudget->GetGroomingModes(), 0u) << "measurement " << i;
    }
    EXPECT_EQ(reports_->Count("Client load measured in this interval: 149"), 1)
        << "a line every tenth measurement";
    load(10);
    chief.LowLoadGroom();
    EXPECT_EQ(quietBudget->GetGroomingModes(), static_cast<DWORD>(GROOM_LOWLOAD));
    EXPECT_EQ(reports_->Count("Lowload Grooming initiated for budget Quiet"), 1);
    EXPECT_EQ(chief.GetBudgetQueue()->RemoveHead(), quietBudget);

    // A busy measurement starts again: ten more quiet ones before any offer.
    load(150);
    EXPECT_EQ(chief.IsLoadLow(), 0u);
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(chief.IsLoadLow(), 0u) << i;
    EXPECT_EQ(chief.IsLoadLow(), 1u);
}

TEST_F(ComptrollerAlone, CompletionsAreCountedAndTheirFailuresReported) {
    Comptroller chief;
    chief.Setup();
    chief.MigrateDone(nullptr, MIGRATE_CLEAN, 0);
    chief.MigrateDone(nullptr, MIGRATE_DELETE, ZEP_WAITFOR_FAULT);
    chief.MigrateDone(nullptr, MIGRATE_CLEAN, HSM_ERROR_RETRYABLE);
    EXPECT_EQ(chief.GetDone(), 3u) << "ahead of their grants, which will match them";
    const std::string log = reports_->EventLog();
    EXPECT_NE(log.find("Comptroller Migrate (completion): A retryable HSM error occurred"),
              std::string::npos);
    EXPECT_EQ(log.find("ZEP_WAITFOR_FAULT"), std::string::npos) << "only traced";
    EXPECT_EQ(reports_->Count("Comptroller Migrate (completion): ZEP_WAITFOR_FAULT"), 1);
    EXPECT_DEATH(
        {
            TraceReportsToStderr();
            chief.MigrateDone(nullptr, MIGRATE_FAULT, 0);
        },
        "can't fault");
}

// ---- With the engine and the database ----

class ComptrollerEngine : public BudgetTestBase {
  protected:
    void SetUp() override { StartBudgets("comptroller"); }
    Immigrant* Stored(BYTE n, const char* account = "OnClean") {
        Migrant* m = Created(MigrantDocument(n), std::string(2048, 'a' + n % 26), account);
        return m->GetImmigrantAtLevel(0);
    }
};

// ManualGroom as another process writes it: the account's sets are asked
// for Manual grooming once and the value is cleared; a name of no account
// is cleared and nothing else happens.
TEST_P(ComptrollerEngine, ManualGroomFromAnotherProcessGroomsOnceAndIsCleared) {
    MakeComptroller();
    Stored(1);
    Thresholds(primary_.get(), {{"GroomEnd", "0,0"}});
    const std::string hsm = "HKLM\\" + Settings::HSMKey.FullPath();
    for (const char* name : {"Nobody", "OnClean"}) {
        ProgramResult added = RunProgram(
            "tqreg", {"add", hsm, "/v", "ManualGroom", "/t", "REG_SZ", "/d", name, "/f"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
        chief_->PollAccounts();
        EXPECT_EQ(Settings::HSM::ManualGroom.GetText(), "") << name;
    }
    chief_->PollAccounts();
    EXPECT_EQ(primaryBudget_->GetGroomingModes(), static_cast<DWORD>(GROOM_MANUAL));
    EXPECT_EQ(reports_->Count("Manual Grooming initiated for budget Primary"), 1);
    EXPECT_EQ(archiveBudget_->GetGroomingModes(), 0u) << "Archive is within its ends";
    EXPECT_EQ(Queued(), (std::vector<Budget*>{primaryBudget_}));
    ProgramResult query = RunProgram("tqreg", {"query", hsm, "/v", "ManualGroom"});
    EXPECT_EQ(query.out.find("OnClean"), std::string::npos) << query.out;
    // The manual grooming runs out its balance and stops.
    ClearQueue();
    DWORD granted = 0;
    ASSERT_EQ(primaryBudget_->Balance(20, &granted, FALSE), 0);
    Drain();
    ClearQueue();
    ASSERT_EQ(primaryBudget_->Balance(20, &granted, FALSE), 0);
    EXPECT_EQ(primaryBudget_->GetGroomingModes(), 0u);
}

// The HSM words of the statistics pipe, read by tqpipe as an outside peer,
// as passports, budgets and the Comptroller keep them: passports counted
// while they live and their high-water mark, each Clean, Delete and Fault
// run, and the grooming-enabled bit the restart sets.
TEST_P(ComptrollerEngine, TheStatisticsPipeServesTheHsmWordsThePassportsKeep) {
    ASSERT_TRUE(StartStatisticsPipe());
    MakeComptroller();
    chief_->Restart();
    const HsmWords before = ReadHsmWords();
    ASSERT_TRUE(before.ok);
    EXPECT_EQ(before.groomState & GROOM_STATE_ENABLED, GROOM_STATE_ENABLED);
    for (BYTE n = 1; n <= 3; ++n) Stored(n);

    uquad wanted(0, 1u << 30);
    BOOL more = FALSE;
    DWORD issued = 0;
    ASSERT_EQ(primaryBudget_->GroomSearch(primary_.get(), FindAccountByName("OnClean"),
                                          BUDGET_CLEAN, &wanted, &more, 3, &issued),
              0);
    ASSERT_EQ(issued, 3u);
    const HsmWords waiting = ReadHsmWords();
    EXPECT_EQ(waiting.passports, before.passports + 3) << "three Cleans wait in ARC001's agent";
    EXPECT_GE(waiting.maxPassports, waiting.passports);
    EXPECT_EQ(waiting.cleans, before.cleans);
    Drain();
    const HsmWords cleaned = ReadHsmWords();
    EXPECT_EQ(cleaned.cleans, before.cleans + 3);
    EXPECT_EQ(cleaned.passports, before.passports);
    EXPECT_EQ(cleaned.maxPassports, waiting.maxPassports) << "a high-water mark";

    // The clean disk copies groomed away, then one document recalled.
    const std::string deleteEnd = Text(Counts(primaryBudget_).deleted.Quad() + (1u << 20));
    Thresholds(primary_.get(), {{"DeleteEnd", deleteEnd.c_str()}});
    uquad all(0, 1u << 30);
    ASSERT_EQ(primaryBudget_->GroomSearch(primary_.get(), FindAccountByName("OnClean"),
                                          BUDGET_DELETE, &all, &more, 3, &issued),
              0);
    Drain();
    EXPECT_EQ(ReadHsmWords().deletes, before.deletes + 3);
    Migrant* m = Acquire(MigrantDocument(1));
    ASSERT_EQ(m->Initialize(nullptr, TRUE), 0);
    HANDLE done = nullptr;
    ASSERT_EQ(m->Fault(&done, FALSE), 0);
    Drain();
    if (done) {
        EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
        CloseHandle(done);
    }
    const HsmWords after = ReadHsmWords();
    EXPECT_EQ(after.faults, before.faults + 1);
    EXPECT_EQ(after.passports, before.passports);
}

// What a restart interrupted: a groomed dirty copy whose Clean was not
// kept gets one again, and a document marked deleted is deleted.
TEST_P(ComptrollerEngine, TheRestartReissuesLostCleansAndInterruptedDeletions) {
    Immigrant* lost = Stored(1);
    ASSERT_EQ(lost->Groom(), 0);
    ASSERT_TRUE(lost->IsGroomed() && lost->IsDirty());
    ASSERT_EQ(lost->GetMigrant()->Flush(), 0);
    Migrant* deleted = Acquire(MigrantDocument(2));
    Stored(2);
    ASSERT_EQ(deleted->MarkDeleteInProgress(), 0);
    MakeComptroller();
    chief_->Restart();
    EXPECT_EQ(reports_->Count("Reissuing 1 groomed/dirty passports for volset Primary"), 1);
    EXPECT_EQ(reports_->Count("Reissuing 0 groomed/dirty passports for volset Archive"), 1);
    EXPECT_EQ(HsmStatistics.HSMGroomState & GROOM_STATE_ENABLED, GROOM_STATE_ENABLED);
    ASSERT_NE(lost->PassportIfAny(), nullptr);
    EXPECT_FALSE(lost->HasComptrollerNotify()) << "not paced";
    Drain();
    ImmigrantRow rows[MIGRANT_COPIES];
    EXPECT_EQ(Rows(MigrantDocument(1), rows), 2u) << "cleaned to ARC001";
    EXPECT_EQ(Rows(MigrantDocument(2), rows), 0u) << "deleted with its copies";
    EXPECT_EQ(chief_->GetDone(), 0u) << "no completion reaches the pacing";
}

// The last flush at shutdown: a failure is reported and handed to the
// storage shutdown, which stops there.
TEST_P(ComptrollerEngine, TheFinalFlushReturnsItsFailureToTheShutdown) {
    MakeComptroller();
    Immigrant* copy = Stored(1);
    Migrant* m = copy->GetMigrant();
    {
        // A change of the copy's row that waits for the flush.
        CriticalSectionGuard hold(m->LockSection());
        FILETIME later = copy->GetTLA();
        later.dwHighDateTime += 1;
        copy->SetTLA(later);
        ASSERT_TRUE(copy->IsRowChanged());
    }
    FaultPlan plan;
    plan.call = FaultCall::DatabaseStatement;
    plan.target = "immigrant";
    plan.times = FAULT_EVERY_TIME;
    plan.status = 1105;  // the database is full
    const DWORD fault = ArmFault(plan);
    Drop(m);
    ASSERT_EQ(cache_->LruCount(), 1u) << "its failed flush keeps it";
    const StorageEngineHooks saved = GetStorageEngineHooks();
    InstallComptroller();
    const LONG status = hssShutdown(FALSE);
    DisarmFault(fault);
    SetStorageEngineHooks(saved);
    EXPECT_NE(status, 0);
    EXPECT_NE(reports_->EventLog().find("doc cache flush"), std::string::npos);
    EXPECT_EQ(volume_->GetMigrationMode(), VOLUME_MODE_OFF) << "the volumes were stopped first";
    // What failed is still there for a flush that can write it.
    EXPECT_EQ(cache_->Flush(FALSE), 0);
    ::Agent* holder = volume_->GetExclusiveAgent();
    for (StateVolume* v : mine_) {
        v->SetModes(VOLUME_MODE_ON, VOLUME_MODE_ON, VOLUME_WAIT_FOREVER);
        v->ResignExclusiveAgent(holder);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ComptrollerEngine,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
