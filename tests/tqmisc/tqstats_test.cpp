/*
 * Drives the statistics counters directly, by adding samples and walking each block's field table,
 * and from outside, by sending requests to the pipe from a separate tqpipe process. A request is a
 * block number in two bytes, low byte first; a reply is a four-byte status followed by the block's
 * words or an error text. The counters are globals of the test process, so a pattern written here
 * is what the pipe thread must hand to the reader. StartStatisticsPipe has to succeed before a
 * call, since a client needs a server to answer it.
 */
#include "tqmisc/tqstats.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "support/test_home.h"
#include "tqmisc/tqlog.h"

namespace {

// An exitCode of -1 means the program could not be started or did not end by itself. The bytes are
// the reply after decoding from hex.
struct Reply {
    int exitCode;
    std::vector<BYTE> bytes;
};

// One request through the tqpipe program: a reader in another process.
Reply Call(const std::string& hexRequest) {
    // The raw string and the single quotes carry the backslashes of the pipe name through both C++
    // and the shell unchanged. Error output is dropped so that it cannot mix with the hex.
    const std::string command =
        ProgramPath("tqpipe") + R"( call '\\.\pipe\bvtqCtrl' )" + hexRequest + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    Reply r{-1, {}};
    if (p == nullptr) return r;
    std::string hex;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) hex += buffer;
    // Closed only after the output is read to its end. pclose waits for the program and returns a
    // wait status, from which the exit code has to be extracted.
    const int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Two digits make one byte, up to the newline: "01000000" gives 1, 0, 0, 0. The i + 1 test
    // keeps a lone last digit from being read as a pair.
    for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
        r.bytes.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return r;
}

DWORD WordAt(const std::vector<BYTE>& b, size_t offset) {
    // Low byte first. The top byte is widened to DWORD before the shift, because a value of 0x80
    // or more shifted by 24 as an int would reach the sign bit. The caller checks that four bytes
    // are there.
    return b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 |
           static_cast<DWORD>(b[offset + 3]) << 24;
}

// Gives every word of a block a value naming its block and place.
void Pattern(int block) {
    size_t count;
    const StatsField* fields = StatsBlockFields(block, &count);
    StatsGuard guard(*StatsBlockLock(block));
    // Block 2, word 3 becomes 0x02000307, so a word from the wrong block or place is recognised by
    // its value. The block's lock is held over the whole loop.
    for (size_t i = 0; i < count; ++i) fields[i].word->store(0x01000000u * block + 0x100u * i + 7);
}

}  // namespace

TEST(StatsAddSample, KeepsCountTotalAndExtremes) {
    StatsTimedGroup g;
    Stopwatch sw;
    struct Step {
        ULONGLONG sample;
        DWORD cnt, tot, min, max;
    } steps[] = {
        {40, 1, 40, 40, 40}, {10, 2, 50, 10, 40}, {90, 3, 140, 10, 90}, {0, 4, 140, 0, 90}};
    // The steps build on one group. The first sample becomes the minimum, 40 and not 0, and a
    // sample of 0 still counts: the count goes to 4 while the total stays 140.
    for (const Step& s : steps) {
        sw.elapsed = s.sample;
        StatsAddSample(sw, g);
        EXPECT_EQ(g.Cnt, s.cnt) << s.sample;
        EXPECT_EQ(g.TotTime, s.tot) << s.sample;
        EXPECT_EQ(g.MinTime, s.min) << s.sample;
        EXPECT_EQ(g.MaxTime, s.max) << s.sample;
    }
}

TEST(StatsBlocks, NamedFieldsSitAtTheirOffsets) {
    struct Case {
        int block;
        size_t bytes;
        size_t offset;
        const char* name;
    } cases[] = {
        {STATS_MEMORY, 68, 0, "MallocCnt"},   {STATS_MEMORY, 68, 32, "FreeCnt"},
        {STATS_MEMORY, 68, 60, "CurBytes"},   {STATS_MEMORY, 68, 64, "MaxBytes"},
        {STATS_RPC, 104, 12, "PipePutCnt"},   {STATS_RPC, 104, 64, "RpcGetKB"},
        {STATS_RPC, 104, 72, "TotConn"},      {STATS_RPC, 104, 100, "CntOpenDocs"},
        {STATS_SQL, 36, 20, "SqlCmdCnt"},     {STATS_SQL, 36, 32, "SqlCmdMaxTime"},
        {STATS_CACHE, 12, 4, "CacheHits"},    {STATS_DOCUMENT, 36, 32, "Delete"},
        {STATS_HSM, 36, 32, "HSMGroomState"}, {STATS_SESSION, 20, 16, "ServiceStatus"},
    };
    for (const Case& c : cases) {
        size_t count;
        const StatsField* fields = StatsBlockFields(c.block, &count);
        // Each field is one four-byte word, so the table length times 4 is the block size and
        // offset / 4 is the index: offset 72 is entry 18. Checking the length first keeps that
        // index inside the table.
        ASSERT_EQ(count * 4, c.bytes) << c.name;
        ASSERT_NE(fields[c.offset / 4].name, nullptr) << c.name;
        EXPECT_STREQ(fields[c.offset / 4].name, c.name);
    }
    size_t count;
    // An unknown block gives null and also sets the count to 0, so a loop over the count does
    // nothing.
    EXPECT_EQ(StatsBlockFields(8, &count), nullptr);
    EXPECT_EQ(count, 0u);
}

using StatsPipe = HomeTest;

TEST_F(StatsPipe, ServesEachBlockAndRefusesOtherRequests) {
    // Set before the start, so that the zeros read below can only come from the start having
    // cleared them.
    RpcStatistics.TotConn = 5;
    RpcStatistics.PipeGet.KB = 9;
    ASSERT_TRUE(StartStatisticsPipe());

    // The transfer and connection counters start again with the pipe.
    Reply first = Call("0200");
    ASSERT_EQ(first.exitCode, 0);
    ASSERT_EQ(first.bytes.size(), 4u + 104);
    for (size_t at = 0; at < first.bytes.size(); at += 4)
        EXPECT_EQ(WordAt(first.bytes, at), 0u) << at;

    const size_t sizes[] = {68, 104, 36, 12, 36, 36};
    // All six blocks are filled before the first call, so a reply taken from another block cannot
    // match.
    for (int block = 1; block <= 6; ++block) Pattern(block);
    for (int block = 1; block <= 6; ++block) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x00", block);
        const Reply r = Call(hex);
        ASSERT_EQ(r.exitCode, 0) << block;
        ASSERT_EQ(r.bytes.size(), 4 + sizes[block - 1]) << block;
        EXPECT_EQ(WordAt(r.bytes, 0), 0u) << block;
        for (size_t i = 0; i < sizes[block - 1] / 4; ++i)
            EXPECT_EQ(WordAt(r.bytes, 4 + 4 * i), 0x01000000u * block + 0x100u * i + 7)
                << "block " << block << " word " << i;
    }

    // The length 4 is needed because the literal contains zeros. The status 1 comes low byte
    // first, then the text with its terminator, 24 bytes in all. A refusal is still a reply, so
    // the program exits with 0.
    const std::string refusal = std::string("\x01\0\0\0", 4) + "Incorrect function." + '\0';
    for (const char* request : {"0000", "0700", "ffff"}) {
        const Reply r = Call(request);
        EXPECT_EQ(r.exitCode, 0) << request;
        EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), refusal) << request;
    }

    // A message of another size gets no reply: the server drops the client
    // and serves the next one.
    for (const char* request : {"04000000", "04"}) {
        EXPECT_EQ(Call(request).exitCode, static_cast<int>(ERROR_BROKEN_PIPE)) << request;
        // 4 bytes of status and the 12 of the cache block.
        EXPECT_EQ(Call("0400").bytes.size(), 16u) << "after " << request;
    }
}

TEST_F(StatsPipe, ASecondServerRunsWithoutThePipe) {
    ASSERT_TRUE(StartStatisticsPipe());
    // The name is served already, so this thread's pipe cannot be created and
    // it ends; the first one goes on answering.
    EXPECT_EQ(StatsPipeThread(nullptr), ERROR_PIPE_BUSY);
    EXPECT_EQ(Call("0400").exitCode, 0);
    // It says so, with the reason.
    EXPECT_NE(Slurp(TqLogPath())
                  .find("The statistics pipe \\\\.\\PIPE\\bvtqCtrl cannot be created; "
                        "the server runs without it: All pipe instances are busy."),
              std::string::npos);
}

TEST_F(StatsPipe, TheSocketOfAKilledServerIsReplaced) {
    // Carries one byte from child to parent, so the parent does not call before the child is
    // serving.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t crashed = fork();
    // The server is started after the fork because only the forking thread exists in the child; a
    // pipe thread started earlier would not run there.
    if (crashed == 0) {
        const char c = StartStatisticsPipe() ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(Call("0400").exitCode, 0);  // served by the child
    // SIGKILL cannot be caught, so the child gets no chance to clean up. Waiting for it makes sure
    // it is gone before the name is taken again.
    kill(crashed, SIGKILL);
    waitpid(crashed, nullptr, 0);

    ASSERT_TRUE(StartStatisticsPipe());
    CacheStatistics.CacheReturns = 3;
    const Reply r = Call("0400");
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.bytes.size(), 16u);
    // Offset 12 is the 4 status bytes plus 8, the third word of the block.
    EXPECT_EQ(WordAt(r.bytes, 12), 3u);
}

TEST_F(StatsPipe, ClientsArrivingTogetherAreServedInTurn) {
    ASSERT_TRUE(StartStatisticsPipe());
    // The second client waits at the pipe while the one instance serves the
    // first, then gets its own answer.
    std::vector<FILE*> readers;
    // popen returns at once, so the three programs overlap; Call would wait for each to finish.
    // The replies can be read in starting order, since each program writes to its own stream.
    for (int i = 0; i < 3; ++i) {
        const std::string command = ProgramPath("tqpipe") + R"( call '\\.\pipe\bvtqCtrl' 0400)";
        readers.push_back(popen(command.c_str(), "r"));
        ASSERT_NE(readers.back(), nullptr);
    }
    for (FILE* p : readers) {
        char line[128] = {};
        ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
        EXPECT_EQ(std::string(line).size(), 2u * 16 + 1) << line;  // 16 bytes in hex and "\n"
        EXPECT_EQ(pclose(p), 0);
    }
}
