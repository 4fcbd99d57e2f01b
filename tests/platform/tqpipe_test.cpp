// tqpipe as a user runs it: what is not a request or a reply size is refused
// before any pipe is called.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

using Tqpipe = HomeTest;

TEST_F(Tqpipe, RefusesWhatIsNotHexadecimalBytesOrASize) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"call", "bvtqCtrl", "-1"}, "not hexadecimal bytes: -1"},
        {{"call", "bvtqCtrl", " 1"}, "not hexadecimal bytes:  1"},
        {{"call", "bvtqCtrl", "+1"}, "not hexadecimal bytes: +1"},
        {{"call", "bvtqCtrl", "0g"}, "not hexadecimal bytes: 0g"},
        {{"call", "bvtqCtrl", "040"}, "not hexadecimal bytes: 040"},
        {{"call", "bvtqCtrl", "04", "12x"}, "usage"},
        {{"call", "bvtqCtrl", "04", "-5"}, "usage"},
    };
    for (const Case& c : cases) {
        ProgramResult r = RunProgram("tqpipe", c.args);
        EXPECT_EQ(r.exitCode, 1) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << ": " << r.err;
    }
}

}  // namespace
