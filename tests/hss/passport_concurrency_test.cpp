// ctest-labels: concurrency
// Passports cancelled from another thread: one waiting in its agent, whose
// copy leaves the document meanwhile, and one a Merger runs while its copy
// is held in CopyFileA. Neither passport runs on two threads, and no copy
// is freed under the thread that runs its passport.
#include <gtest/gtest.h>

#include <thread>

#include "hss/passport.h"
#include "passport_fixture.h"
#include "platform/faults.h"
#include "tqmisc/convert.h"
#include "tqmisc/tqstats.h"

namespace {

const FILETIME kNone = QuadToFileTime(MIGRATE_NO_DEADLINE);

class PassportCancel : public PassportTestBase {
  protected:
    void SetUp() override { StartUp("passcancel"); }
};

TEST_P(PassportCancel, ACopyLeavingWhilePassportsWaitOrCopyEndsThemOnce) {
    struct Case {
        const char* name;
        bool heldInCopy;
    } cases[] = {{"waiting in its agent", false}, {"held in CopyFileA", true}};
    BYTE n = 1;
    for (const Case& c : cases) {
        Migrant* m = Created(MigrantDocument(n++), std::string(4096, 'z'), "Never");
        Immigrant* source = m->GetImmigrantAtLevel(0);
        ASSERT_EQ(source->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNone), 0);
        QueueAgent* agent = AgentOf(arc1_);
        ASSERT_EQ(agent->Waiting(), 1u);
        FaultPlan plan;
        plan.call = FaultCall::FileCopy;
        plan.target = "G:\\BVServer";
        plan.hold = true;
        ArmedFault hold(plan);
        std::thread merger;
        if (c.heldInCopy) {
            merger = std::thread([agent] { agent->RunOne(); });
            while (hold.Held() == 0) Sleep(1);
        }
        // Another thread takes the copy out of the document.
        std::thread remover([m, source] { m->RemoveImmigrant(source); });
        if (c.heldInCopy) {
            Sleep(50);  // the remover waits for the document
            hold.Release();
            merger.join();
        }
        remover.join();
        RunAll();
        EXPECT_EQ(agent->Waiting(), 0u) << c.name;
        EXPECT_EQ(m->GetActiveMigrations(), 0) << c.name;
        EXPECT_EQ(HsmStatistics.HsmPassports.load(), 0u) << c.name;
        EXPECT_EQ(m->GetImmigrantAtLevel(0), nullptr) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, PassportCancel, ::testing::Values(Backend::Sqlite), BackendName);

}  // namespace
