// Whether a key press waits on standard input: on a pseudo-terminal a key
// counts before its line ends and is left for the reader; no terminal, or a
// terminal whose other end has gone, counts as none.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// Standard input replaced for the scope, then given back.
class StdinFrom {
  public:
    explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
    ~StdinFrom() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

  private:
    int saved_;
};

TEST(ConsoleKey, AKeyOnATerminalWaitsUntilRead) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    {
        StdinFrom terminal(slave);
        EXPECT_FALSE(ConsoleKeyWaiting());
        ASSERT_EQ(write(master, "x", 1), 1);
        // A key, no line end: it counts, and stays for the reader.
        for (int i = 0; i < 100 && !ConsoleKeyWaiting(); ++i) usleep(10000);
        EXPECT_TRUE(ConsoleKeyWaiting());
        EXPECT_TRUE(ConsoleKeyWaiting());
        close(master);
        EXPECT_FALSE(ConsoleKeyWaiting());
    }
    close(slave);
}

TEST(ConsoleKey, NoTerminalMeansNoKey) {
    const int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "\n", 1), 1);
    {
        StdinFrom nothing(null);
        EXPECT_FALSE(ConsoleKeyWaiting());
    }
    {
        StdinFrom piped(fds[0]);
        EXPECT_FALSE(ConsoleKeyWaiting());
    }
    close(fds[0]);
    close(fds[1]);
    close(null);
}

}  // namespace
