// ctest-labels: peer
// The statistics pipe read by socat, a reader that shares no code with ours.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "platform/pipes.h"
#include "support/test_home.h"
#include "tqmisc/tqstats.h"

namespace {

// Sends two bytes (given as printf octal escapes) as one message with socat
// and returns what came back.
std::string SocatRequest(const std::string& octal) {
    const std::string path = NamedPipeSocketPath(STATS_PIPE_NAME);
    const std::string command =
        "printf '" + octal + "' | socat -t 5 - UNIX-CONNECT:" + path + ",type=5 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

}  // namespace

using StatsPipePeer = HomeTest;

TEST_F(StatsPipePeer, SocatReadsBlocksAndTheRefusal) {
    CacheStatistics.CacheAcquires = 0x11;
    CacheStatistics.CacheHits = 0x2233;
    CacheStatistics.CacheReturns = 0x44556677;
    ASSERT_TRUE(StartStatisticsPipe());
    EXPECT_EQ(SocatRequest("\\004\\000"),
              std::string("\0\0\0\0\x11\0\0\0\x33\x22\0\0\x77\x66\x55\x44", 16));
    EXPECT_EQ(SocatRequest("\\006\\000").size(), 4u + 36);
    EXPECT_EQ(SocatRequest("\\007\\000"), std::string("\1\0\0\0Incorrect function.\0", 24));
}
