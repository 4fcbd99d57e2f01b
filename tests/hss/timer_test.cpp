// The interval timer on the virtual clock: when it expires, its cadence,
// a late poll, and all of it again across the wrap of the 32-bit tick count.
#include "hss/timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/test_home.h"
#include "tqmisc/tqerror.h"
#include "volset_reports.h"

namespace {

constexpr DWORD kInterval = 100;

// Checks of one timer made at the clock's start, each at a time after it.
struct Poll {
    DWORD at;  // milliseconds after the timer was made
    DWORD expired;
};

struct Case {
    const char* name;
    BOOL rebase;
    std::vector<Poll> polls;
    int missed;  // "interval missed" lines
};

const Case kCases[] = {
    {"a deadline equal to now is not due, one tick later it is", FALSE, {{100, 0}, {101, 1}}, 0},
    {"a fixed cadence counts from the old deadline",
     FALSE,
     {{101, 1}, {150, 0}, {200, 0}, {201, 1}, {299, 0}, {301, 1}},
     0},
    {"polled three intervals late it expires once and restarts at the check",
     FALSE,
     {{400, 1}, {401, 0}, {500, 0}, {501, 1}},
     1},
    {"a rebasing timer counts from the check", TRUE, {{150, 1}, {250, 0}, {251, 1}}, 0},
};

class TimerTest : public HomeTest {
  protected:
    ReportCapture reports_{home_};

    void RunTable(ULONGLONG startTick) {
        TraceOptions = TIMER_TRACE;
        for (const Case& c : kCases) {
            const int missedBefore = reports_.Count("interval missed");
            ScopedVirtualClock clock(false, startTick);
            Timer timer(kInterval, c.rebase);
            DWORD now = 0;
            for (const Poll& p : c.polls) {
                AdvanceVirtualClock(p.at - now);
                now = p.at;
                EXPECT_EQ(timer.Check(), p.expired) << c.name << " at +" << p.at;
            }
            EXPECT_EQ(reports_.Count("interval missed") - missedBefore, c.missed) << c.name;
        }
        TraceOptions = 0;
    }
};

}  // namespace

TEST_F(TimerTest, ExpiresOnItsCadence) {
    RunTable(0);
}

// The deadline wraps to a small tick count: the timer neither fires on every
// poll before the wrap nor waits for the counter to climb past it again.
TEST_F(TimerTest, ExpiresOnItsCadenceAcrossTheTickWrap) {
    const ULONGLONG belowWrap = (ULONGLONG{1} << 32) - 5;
    {
        ScopedVirtualClock clock(false, belowWrap);
        Timer timer(kInterval, FALSE);
        EXPECT_EQ(timer.GetDeadline(), 95u);
    }
    RunTable(belowWrap);
    EXPECT_EQ(reports_.Count("reset time overflow"), 0);
    EXPECT_EQ(reports_.Count("check time overflow"), 0);
}
