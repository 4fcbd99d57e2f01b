// ctest-labels: peer
// A stored request outlives its process: a child submits an urgent Clean
// (stored at once) whose volume's agent is paused and is killed outright
// (SIGKILL); a second process mounts both volumes and takes up the stored
// requests (Passport::RestartActive): the Clean completes and its row goes
// (tests/hss/bin/passrestart.cpp).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

using PassportRestart = HomeTest;

TEST_F(PassportRestart, ACleanStoredByAKilledProcessCompletesAfterTheRestart) {
    ChildOptions options;
    options.pipeOut = true;
    options.errFile = home_ / "submit.log";
    ChildProcess submit({ProgramPath("passrestart"), "submit"}, options);
    char line[256] = {};
    ASSERT_TRUE(submit.Out() && std::fgets(line, sizeof line, submit.Out()))
        << Slurp(home_ / "submit.log");
    ASSERT_EQ(std::string(line), "ready\n") << Slurp(home_ / "submit.log");
    EXPECT_EQ(submit.Stop(SIGKILL), -1) << "ended by the signal";
    const ProgramResult restart = RunProgram("passrestart", {"restart"});
    EXPECT_EQ(restart.exitCode, 0) << restart.out << restart.err;
    EXPECT_EQ(restart.out, "clean completed\n") << restart.err;
}

}  // namespace
