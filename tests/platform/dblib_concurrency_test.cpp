// ctest-labels: peer concurrency
// ctest-fixtures: pgcluster
// The DB-Library layer where a second thread or connection waits on the
// first: lock time-outs, deadlocks and the command time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dblib_fixture.h"
#include "platform/clock.h"

namespace {

TEST_P(DbLib, WriterPastTheLockTimeOutGets1205) {
    DBPROCESS* a = OpenUsed();
    DBPROCESS* b = OpenUsed();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(Run(a, "INSERT INTO t (id) VALUES (1)"), SUCCEED);
    if (GetParam() == Backend::Sqlite) {
        // Every wait for the lock jumps the virtual clock: no real sleep.
        ScopedVirtualClock clock(/*autoAdvance=*/true);
        ASSERT_EQ(Run(a, "BEGIN TRANSACTION"), SUCCEED);
        ASSERT_EQ(Run(a, "UPDATE t SET name = 'a'"), SUCCEED);
        events_.clear();
        EXPECT_EQ(Run(b, "UPDATE t SET name = 'b'"), FAIL);
        EXPECT_TRUE(SawMessage(DBMSG_DEADLOCK)) << Events();
        ASSERT_EQ(Run(a, "COMMIT TRANSACTION"), SUCCEED);
        EXPECT_EQ(Run(b, "UPDATE t SET name = 'b'"), SUCCEED) << Events();
        return;
    }
    // A real deadlock: a holds lock 1 and b waits for it while holding 2;
    // then a asks for 2 and the server picks a victim.
    ASSERT_EQ(Run(a, "BEGIN TRANSACTION"), SUCCEED);
    ASSERT_EQ(Texts(a, "SELECT pg_advisory_xact_lock(1)::text").size(), 1u);
    std::vector<Seen> bSeen;
    RETCODE bResult = FAIL;
    std::thread other([&] {
        seen = &bSeen;
        bResult = Run(b, "SELECT pg_advisory_xact_lock(2), pg_advisory_xact_lock(1)");
        if (bResult == SUCCEED)
            while (dbnextrow(b) == REG_ROW) {
            }
        seen = nullptr;
    });
    // Give b time to take lock 2 and queue for lock 1 (a real wait: the
    // server's lock queue has no clock of ours).
    for (int i = 0; i < 200; ++i) {
        std::vector<std::string> waiting = Texts(
            a, "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
        if (!waiting.empty() && waiting[0] == "1") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    RETCODE aResult = Run(a, "SELECT pg_advisory_xact_lock(2)");
    if (aResult == SUCCEED)
        while (dbnextrow(a) == REG_ROW) {
        }
    Run(a, "ROLLBACK TRANSACTION");
    other.join();
    bool aVictim = aResult == FAIL && SawMessage(DBMSG_DEADLOCK);
    bool bVictim = false;
    for (const Seen& s : bSeen) bVictim |= s.kind == "msg" && s.number == DBMSG_DEADLOCK;
    EXPECT_TRUE(aVictim != bVictim) << Events();
}

TEST_P(DbLib, AStatementPastTheCommandTimeOutFailsWith10024) {
    dbsettime(1);
    DBPROCESS* p = OpenUsed();
    dbsettime(0);
    ASSERT_NE(p, nullptr);
    std::atomic<bool> done{false};
    RETCODE result = SUCCEED;
    if (GetParam() == Backend::Sqlite) {
        ScopedVirtualClock clock;
        std::thread t([&] {
            seen = &events_;
            // Never ends by itself: only the time-out stops it.
            result = Run(p,
                         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                         "SELECT count(*) FROM c");
            done = true;
        });
        while (!done) {
            AdvanceVirtualClock(500);
            std::this_thread::yield();
        }
        t.join();
    } else {
        // The server's own timer: one real second.
        result = Run(p, "SELECT pg_sleep(5)");
    }
    EXPECT_EQ(result, FAIL);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().number, SQLETIME) << Events();
    EXPECT_EQ(Texts(p, "SELECT count(*) FROM t"), std::vector<std::string>{"0"});
}

INSTANTIATE_TEST_SUITE_P(Backends, DbLib, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         DbLibBackendName);

}  // namespace
