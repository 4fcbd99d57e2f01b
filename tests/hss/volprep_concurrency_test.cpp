// ctest-labels: concurrency
// The log replay runs with the volume's lock left, so while it runs another
// thread can reach the volume: only the replay's own accesses are let in
// until the recovery has ended, and afterwards every thread's are.
#include <gtest/gtest.h>

#include <thread>

#include "volprep_fixture.h"

namespace {

using LogRecoveryConcurrency = LogRecoveryTest;

TEST_F(LogRecoveryConcurrency, OnlyTheReplayStartsAccessesWhileTheLogIsReplayed) {
    TestReplay replay;
    static LONG otherThread = -1;
    static LONG replayThread = -1;
    TestReplay::during = [](Volume* v) {
        // The other thread takes the volume's lock, which the replay left.
        std::thread other([v] { otherThread = v->StartAccess(FALSE); });
        other.join();
        replayThread = v->StartAccess(TRUE);
        if (replayThread == 0) v->EndAccess(TRUE);
    };
    Crashed({4});
    ASSERT_EQ(volume_.InitializeInDrive(FALSE), 0);
    EXPECT_EQ(otherThread, HSM_ERROR_WRONG_VOLUME);
    EXPECT_EQ(replayThread, 0);
    LONG after = -1;
    std::thread later([&] {
        after = volume_.StartAccess(FALSE);
        if (after == 0) volume_.EndAccess(FALSE);
    });
    later.join();
    EXPECT_EQ(after, 0);
}

}  // namespace
