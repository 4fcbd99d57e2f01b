// ctest-labels: concurrency
// The lockable root's lock, left by every way out of an operation, can be
// taken by another thread afterwards.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "tqmisc/root.h"

namespace {

// A lockable object whose operation leaves by each way a real one can.
class Account : public LockableRoot {
  public:
    Account() : LockableRoot(LockKind::Volume) {}
    enum Way { kNormal, kEarlyReturn, kThrow };

    int Operate(Way way) {
        CriticalSectionGuard guard(LockSection());
        heldInside = LockHeld();
        if (way == kEarlyReturn) return -1;
        if (way == kThrow) throw std::runtime_error("query failed");
        return Nested() + 1;
    }
    // Another public operation: re-entered from Operate on the same thread.
    int Nested() {
        CriticalSectionGuard guard(LockSection());
        // Held twice now: one leave would not free it.
        return LockCount() == 2 ? 1 : 0;
    }

    bool heldInside = false;
};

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
