// ctest-labels: concurrency
// The agency across threads: the bureau answers a progress query while an
// agent waits for its drive with its lock held, a second agent on an
// administered volume gets 12596 while the first holds it, and taking a
// volume waits for its open accesses to end.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agency_fixture.h"
#include "hss/hsmagency.h"
#include "hss/volume.h"
#include "platform/sync.h"

namespace {

// Puts agents on threads of their own and checks what other threads can see and do in the
// meantime. The fixture registers ScriptAgent for the format type, so an agent started by RunAgent
// executes whatever function the test stored in ScriptAgent::script beforehand. Both sides of one
// cartridge are placed in a jukebox as the volumes to compete for. Scripts capture the test's
// locals by reference, so each test waits for its agents to finish before it returns.
class HsmAgencyThreads : public AgencyFixture {
  protected:
    void SetUp() override {
        AgencyFixture::SetUp();
        AgentBureau::RegisterFactory(AGENT_TYPE_FORMAT, []() -> Agent* { return new ScriptAgent; });
        jb_ = MakeJukebox({"CART1"});
        s1_ = KnownSide("CART1", 1, "C1S1");
        s2_ = KnownSide("CART1", 2, "C1S2");
        Place(jb_, s1_, "0,TOP");
        Place(jb_, s2_, "0,BOT");
    }
    void TearDown() override {
        // The stored function refers to locals of the finished test, so it is dropped before the
        // fixture is taken down.
        ScriptAgent::script = nullptr;
        AgencyFixture::TearDown();
    }
    Jukebox* jb_ = nullptr;
    Volume* s1_ = nullptr;
    Volume* s2_ = nullptr;
};

TEST_F(HsmAgencyThreads, HsmAgencyProgressIsAnsweredWhileTheAgentWaitsForItsDrive) {
    // Without its thread the Migrator serves no request, which holds the agent in AcquireDrive
    // until Start below.
    EngineMigrator* migrator = Run(jb_, /*startThread=*/false);
    ASSERT_NE(migrator, nullptr);
    ScriptAgent::script = [&](ScriptAgent& a) -> DWORD {
        a.SetNumberProperty("State", HSM_PROGRESS_WAITING, 1);
        // The crowd's volume is the one the drive is requested for, so it is set before the
        // request and cleared after the drive is returned.
        a.GetCrowd()->SetVolume(s1_);
        DWORD status = a.AcquireDrive(jb_->GetMigrator(), HSM_AGENT_PRIORITY, TRUE);
        a.SetNumberProperty("State", HSM_PROGRESS_WORKING, 1);
        a.ReturnDrive();
        a.GetCrowd()->SetVolume(nullptr);
        return status;
    };
    Agent* agent = nullptr;
    ASSERT_EQ(RunAgent(AGENT_TYPE_FORMAT, "Flag\r\n1\r\n", &agent), 0u);
    // The Migrator's thread is not running: the agent waits, its lock held.
    while (agent->GetNumberProperty("State", 1) != HSM_PROGRESS_WAITING) Sleep(1);
    // State is set just before AcquireDrive is called, so the pause gives the agent time to get
    // from one to the other.
    Sleep(20);
    const std::string text = Query(agent);
    EXPECT_NE(text.find("\tState\t"), std::string::npos) << text;
    // 5 is the number of the waiting state; an answer at this point shows that the query does not
    // need the agent's lock.
    EXPECT_EQ(Progress(agent, {"State"}), "5\r\n");
    EXPECT_TRUE(agent->IsBusy());
    migrator->Start();
    WaitFinished(agent);
    EXPECT_EQ(Progress(agent, {"State", "Status"}), "2\t0\r\n") << AllReports();
    EXPECT_EQ(migrator->GetDrivesInUse(), 0);
}

TEST_F(HsmAgencyThreads, HsmAgencyASecondAgentOnAnAdministeredVolumeGets12596) {
    // Manual reset, so the event stays signalled however late the first agent reaches its wait.
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> holding{0};
    // Both agents run this script. The second is refused at AcquireVolume and returns before the
    // wait, so it can finish while the first still holds the volume.
    ScriptAgent::script = [&](ScriptAgent& a) -> DWORD {
        Agent* previous = nullptr;
        DWORD status = HsmAgency::AcquireVolume(a, s1_, HSM_CANCEL_NONE, &previous);
        a.SetNumberProperty("Status", static_cast<LONG>(status), 1);
        if (status != 0) return status;
        ++holding;
        WaitForSingleObject(release, INFINITE);
        return HsmAgency::ReleaseVolume(a, s1_, 1);
    };
    Agent* first = nullptr;
    Agent* second = nullptr;
    ASSERT_EQ(RunAgent(AGENT_TYPE_FORMAT, "Flag\r\n1\r\n", &first), 0u);
    while (holding.load() == 0) Sleep(1);
    // Started only after the first agent has counted itself as holding, which fixes who wins.
    ASSERT_EQ(RunAgent(AGENT_TYPE_FORMAT, "Flag\r\n1\r\n", &second), 0u);
    WaitFinished(second);
    // State 4 is the failed end, in contrast to 2 for the first agent below.
    EXPECT_EQ(Progress(second, {"State", "Status"}), "4\t12596\r\n");
    EXPECT_EQ(s1_->GetExclusiveAgent(), first);
    SetEvent(release);
    WaitFinished(first);
    EXPECT_EQ(Progress(first, {"State", "Status"}), "2\t0\r\n");
    EXPECT_EQ(s1_->GetExclusiveAgent(), nullptr);
    CloseHandle(release);
}

TEST_F(HsmAgencyThreads, HsmAgencyTakingAVolumeWaitsForItsOpenAccesses) {
    ASSERT_EQ(jb_->Mount(s1_), 0) << AllReports();
    ASSERT_EQ(s1_->StartAccess(FALSE), 0);
    std::atomic<bool> taken{false};
    ScriptAgent agent;
    std::thread t([&] {
        EXPECT_EQ(HsmAgency::AcquireVolume(agent, s1_, HSM_CANCEL_NONE, nullptr), 0u);
        taken = true;
    });
    // Time enough for the thread to reach AcquireVolume; had it not waited for the reader, taken
    // would be set by now.
    Sleep(50);
    EXPECT_FALSE(taken) << "the reader is still in";
    // New accesses are refused as soon as the taking begins, so a stream of readers cannot keep it
    // waiting for ever.
    EXPECT_EQ(s1_->StartAccess(FALSE), HSM_ERROR_ADMINISTERED) << "no new access meanwhile";
    // Ends the one open access, which is what lets the other thread go on.
    s1_->EndAccess(FALSE);
    t.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(HsmAgency::ReleaseVolume(agent, s1_, 1), 0u);
    EXPECT_EQ(s1_->StartAccess(FALSE), 0);
    s1_->EndAccess(FALSE);
}

}  // namespace
