// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/test_home.h"
#include "volume_fixture.h"

namespace {

int token;
Agent* const Administrator = reinterpret_cast<Agent*>(&token);

// Switching the transaction and migration systems off waits, outside the
// volume's lock, for the last open access to end and for the agent's crowd
// to stop; new accesses are refused from the moment the mode is stored.
TEST(VolumeConcurrency, SetModesWaitsForTheLastAccessAndTheAgent) {
    TestHome home;
    AgentHooks hooks;
    VolumeOnDrive on;
    MediaNT& v = *on.volume;
    ASSERT_EQ(v.SetState(VOLUME_STATE_MOUNTED, &on.drive), 0);
    FakeAgent* agent = static_cast<FakeAgent*>(v.GetAgent());
    ASSERT_NE(agent, nullptr);
    ASSERT_EQ(v.StartAccess(TRUE), 0);
    ASSERT_EQ(v.StartAccess(FALSE), 0);
    ASSERT_EQ(v.GrabExclusiveAgent(Administrator, nullptr), 0);

    std::atomic<bool> done{false};
    std::thread admin([&] {
        EXPECT_EQ(v.SetModes(VOLUME_MODE_OFF, VOLUME_MODE_OFF, VOLUME_WAIT_FOREVER), 0);
        done = true;
    });
    // Refused once the mode is stored; the administrator is then waiting.
    for (LONG status; (status = v.StartAccess(FALSE)) != HSM_ERROR_ADMINISTERED;) {
        ASSERT_EQ(status, 0);
        v.EndAccess(FALSE);  // the two first accesses stay open
        std::this_thread::yield();
    }
    while (agent->pausedNoWait == 0) std::this_thread::yield();
    v.EndAccess(TRUE);  // under the lock the administrator does not hold
    EXPECT_FALSE(done.load());
    v.EndAccess(FALSE);
    EXPECT_FALSE(done.load());  // the agent's crowd has not stopped yet
    SetEvent(agent->stopped);
    admin.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(v.StartAccess(TRUE), HSM_ERROR_ADMINISTERED);

    ASSERT_EQ(v.SetModes(VOLUME_MODE_ON, VOLUME_MODE_ON, VOLUME_WAIT_FOREVER), 0);
    ASSERT_EQ(v.StartAccess(TRUE), 0);
    v.EndAccess(TRUE);
}

}  // namespace
