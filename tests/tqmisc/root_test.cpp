#include "tqmisc/root.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/fatal_trace.h"
#include "support/test_home.h"
#include "tqmisc/llist.h"

namespace {

// A lockable object whose operation leaves by each way a real one can.
class Account : public LockableRoot {
  public:
    Account() : LockableRoot(LockKind::Volume) {}
    enum Way { kNormal, kEarlyReturn, kThrow };

    int Operate(Way way) {
        RootLock guard(this);
        heldInside = LockHeld();
        if (way == kEarlyReturn) return -1;
        if (way == kThrow) throw std::runtime_error("query failed");
        return Nested() + 1;
    }
    // Another public operation: re-entered from Operate on the same thread.
    int Nested() {
        RootLock guard(this);
        // Held twice now: one leave would not free it.
        return LockCount() == 2 ? 1 : 0;
    }

    bool heldInside = false;
};

class Bare : public root {};

}  // namespace

TEST(LockableRoot, LockIsReleasedOnEveryWayOut) {
    struct Case {
        const char* name;
        Account::Way way;
        bool throws;
        int result;
    } cases[] = {
        {"normal return", Account::kNormal, false, 2},
        {"early return", Account::kEarlyReturn, false, -1},
        {"exception", Account::kThrow, true, 0},
    };
    for (const Case& c : cases) {
        Account account;
        int result = 0;
        bool threw = false;
        try {
            result = account.Operate(c.way);
        } catch (const std::runtime_error&) {
            threw = true;
        }
        EXPECT_TRUE(account.heldInside) << c.name;
        EXPECT_EQ(threw, c.throws) << c.name;
        if (!c.throws) {
            EXPECT_EQ(result, c.result) << c.name;
        }
        EXPECT_FALSE(account.LockHeld()) << c.name;
        // Another thread can take it: nothing was left held.
        bool took = false;
        std::thread([&] {
            account.Lock();
            took = account.LockHeld();
            account.Unlock();
        }).join();
        EXPECT_TRUE(took) << c.name;
    }
}

// The lock a lockable object is made with carries its kind's rank.
TEST(LockableRoot, ItsLockIsRankedByItsKind) {
    if (!kLockRanksChecked) GTEST_SKIP() << "built without the lock-rank checker";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto objectUnderList = [] {
        SetThreadName("Test");
        llist list;
        Account object;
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
        EXPECT_DEATH((TraceReportsToStderr(), c.call(bare)),
                     std::string("root\\([0-9]+\\)\n      ") + c.text + ": General HSM Error")
            << c.text;
    }
}
