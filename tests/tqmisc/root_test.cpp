/*
 * Checks two things that are fatal by design, each in a death test whose child process does the
 * aborting. A lockable object locked under a list must break the lock order, which shows that its
 * lock got the rank of its kind. The default key operations of the base class must report
 * themselves and end the process.
 */
#include "tqmisc/root.h"

#include <gtest/gtest.h>

#include "support/fatal_trace.h"
#include "support/test_home.h"
#include "tqmisc/llist.h"

namespace {

// A lockable object of the volume's kind.
class VolumeKind : public LockableRoot {
  public:
    VolumeKind() : LockableRoot(LockKind::Volume) {}
};

// Overrides nothing, so the calls reach the defaults of root.
class Bare : public root {};

}  // namespace

// The lock a lockable object is made with carries its kind's rank.
TEST(LockableRoot, ItsLockIsRankedByItsKind) {
    if (!kLockRanksChecked) GTEST_SKIP() << "built without the lock-rank checker";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto objectUnderList = [] {
        SetThreadName("Test");
        llist list;
        VolumeKind object;
        list.Lock();
        object.Lock();
    };
    EXPECT_DEATH(objectUnderList(),
                 "enters \"volume\" \\(rank 600\\) at 0x[0-9a-f]+ while holding \"list\"");
}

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
        // Both parts of the comma expression run in the child: reports must go to stderr first, or
        // the pattern has nothing to match.
        EXPECT_DEATH((TraceReportsToStderr(), c.call(bare)),
                     std::string("root\\([0-9]+\\)\n      ") + c.text + ": General HSM Error")
            << c.text;
    }
}
