#include "tqmisc/root.h"

#include <gtest/gtest.h>

#include "support/fatal_trace.h"
#include "support/test_home.h"

namespace {

class Bare : public root {};

}  // namespace

class RootFatal : public HomeTest {};

TEST_F(RootFatal, DefaultKeyOperationsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* text;
        void (*call)(root&);
    } cases[] = {
        {"dual keymatch called", [](root& r) { r.keymatch("a", "b"); }},
        {"single keymatch called", [](root& r) { r.keymatch("a"); }},
        {"keyget called", [](root& r) { r.keyget(); }},
        {"keycompare called", [](root& r) { r.keycompare(1); }},
    };
    for (const Case& c : cases) {
        Bare bare;
        EXPECT_DEATH((TraceReportsToStderr(), c.call(bare)),
                     std::string("root\\([0-9]+\\)\n      ") + c.text + ": General HSM Error")
            << c.text;
    }
}
