// ctest-labels: concurrency
// INS agents under load, with a Migrator thread and two Merger threads: an
// administrator cancels ARC001's passports and turns its migration off and
// on while client threads join passports and re-submit them more urgently;
// and a pause-and-resume loop while the passports run. Every run ends
// without a deadlock and with every count back at 0.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "crowd_ins_fixture.h"
#include "volset_reports.h"

namespace {

class INSAgentLoad : public INSAgentTestBase {
  protected:
    void SetUp() override {
        StartEngine("insload");
        reports_ = std::make_unique<ReportCapture>(home_);
    }
    std::unique_ptr<ReportCapture> reports_;

    static constexpr int kDocuments = 8;
    std::vector<Immigrant*> Documents() {
        std::vector<Immigrant*> copies;
        for (BYTE n = 1; n <= kDocuments; ++n)
            copies.push_back(Created(MigrantDocument(n), std::string(2048, 'a' + n), "OnClean")
                                 ->GetImmigrantAtLevel(0));
        return copies;
    }
    // Two client threads, each over half of the copies.
    template <class F>
    void Clients(const std::vector<Immigrant*>& copies, F each) {
        std::vector<std::thread> clients;
        for (int t = 0; t < 2; ++t)
            clients.emplace_back([&, t] {
                ErrorSetThreadName(ErrorThreadRecord(), "Client%d", t);
                for (std::size_t i = static_cast<std::size_t>(t); i < copies.size(); i += 2)
                    each(copies[i]);
            });
        for (auto& c : clients) c.join();
    }
    // A Clean that chose its destination while the administrator held
    // ARC001 failed (the set had no volume to give) and kept its source;
    // submitted again in quiet, it runs. Then every document is cleaned.
    void ExpectCleaned() {
        for (BYTE n = 1; n <= kDocuments; ++n) {
            Migrant* m = Acquire(MigrantDocument(n));
            if (m->GetImmigrantAtLevel(1)) continue;
            Immigrant* source = m->GetImmigrantAtLevel(0);
            ASSERT_NE(source, nullptr) << "a failed Clean keeps its source " << int(n);
            EXPECT_EQ(source->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNoDeadline), 0);
        }
        Drain();
        for (BYTE n = 1; n <= kDocuments; ++n) {
            Immigrant* outer = Acquire(MigrantDocument(n))->GetImmigrantAtLevel(1);
            ASSERT_NE(outer, nullptr) << int(n) << reports_->EventLog();
            EXPECT_EQ(outer->GetVolume(), arc1_);
        }
        EXPECT_EQ(HsmStatistics.HsmPassports.load(), 0u);
    }
};

TEST_P(INSAgentLoad, CancelsAndModeChangesMeetJoinsAndResubmits) {
    std::vector<Immigrant*> copies = Documents();
    Agent(arc1_);
    StartThreads(2);
    std::atomic<bool> clientsDone{false};
    TokenSource administrator;
    std::thread admin([&] {
        ErrorSetThreadName(ErrorThreadRecord(), "ADMIN");
        for (int i = 0; i < 200 && !clientsDone; ++i) {
            ASSERT_EQ(arc1_->GrabExclusiveAgent(&administrator, nullptr), 0);
            arc1_->SetModes(VOLUME_MODE_ON, VOLUME_MODE_OFF, VOLUME_WAIT_FOREVER);
            arc1_->CancelPassports(HSM_ERROR_ABORTED);
            arc1_->SetModes(VOLUME_MODE_ON, VOLUME_MODE_ON, VOLUME_WAIT_FOREVER);
            arc1_->ResignExclusiveAgent(&administrator);
        }
    });
    Clients(copies, [](Immigrant* copy) {
        EXPECT_EQ(copy->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNoDeadline), 0);
        // More urgent now: a passport still waiting moves up its queue. Its
        // source goes only after the Clean (a Clean that fails drops it), so
        // the Delete is asked for only while the Clean is pending.
        Migrant* m = copy->GetMigrant();
        CriticalSectionGuard document(m->LockSection());
        auto* passport = static_cast<Passport*>(copy->PassportIfAny());
        if (passport && passport->IsPending(MIGRATE_CLEAN)) {
            EXPECT_EQ(copy->MigrateStart(MIGRATE_DELETE, 100, FALSE, kNoDeadline), 0);
        }
    });
    clientsDone = true;
    admin.join();
    StopThreads();
    Drain();
    ExpectCleaned();
}

TEST_P(INSAgentLoad, PausesAndResumesMeetRunningPassports) {
    std::vector<Immigrant*> copies = Documents();
    INSAgent* agent = Agent(arc1_);
    StartThreads(2);
    std::atomic<bool> clientsDone{false};
    std::thread comptroller([&] {
        ErrorSetThreadName(ErrorThreadRecord(), "Comptroller");
        for (int i = 0; i < 200 && !clientsDone; ++i) {
            agent->Pause(TRUE);
            EXPECT_EQ(agent->ActiveCount(), 0u) << "stopped: nothing runs";
            agent->Resume();
        }
    });
    Clients(copies, [](Immigrant* copy) {
        EXPECT_EQ(copy->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNoDeadline), 0);
    });
    // Let the passports run through the pauses for a while.
    for (int i = 0; i < 200 && agent->WaitingCount() + agent->ActiveCount() != 0; ++i) Sleep(5);
    clientsDone = true;
    comptroller.join();
    StopThreads();
    Drain();
    ExpectCleaned();
}

INSTANTIATE_TEST_SUITE_P(Backends, INSAgentLoad, ::testing::Values(Backend::Sqlite), BackendName);

}  // namespace
