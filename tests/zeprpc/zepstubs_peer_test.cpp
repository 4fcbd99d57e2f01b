// ctest-labels: peer
// The golden stub bytes are impacket's: its own NDR encoder, given the
// interface's parameter table and the sample values, writes them again.
#include <gtest/gtest.h>

#include <string>

#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

TEST(ClientInterfacePeer, ImpacketWritesTheGoldenStubBytes) {
    ProgramResult r =
        RunPeer("/usr/bin/python3", {TESSARD_SOURCE_DIR "/tests/zeprpc/peers/zep_ndr.py"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, Slurp(TESSARD_SOURCE_DIR "/tests/zeprpc/golden/stubs.txt"));
}

}  // namespace
