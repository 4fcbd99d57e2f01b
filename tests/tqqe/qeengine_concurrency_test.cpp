// ctest-labels: peer concurrency
// ctest-fixtures: pgcluster
// The engine's pool when threads meet: a deadlock retried behind a holder,
// and a disconnect that waits for a busy connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/dblib.h"
#include "qeengine_fixture.h"
#include "tqmisc/tqstats.h"
#include "tqqe/qedblib.h"

namespace {

TEST_P(Engine, ADeadlockIsRetriedWithItsStatisticsAndReport) {
    Settings::Database::Noisy.SetText("yes");
    ASSERT_EQ(Connect(), 0u);
    qeSetRandomSource([] { return 0; });  // the shortest wait: 125 ms
    DWORD deadlocks = SqlStatistics.SqlDeadlocks, retries = SqlStatistics.SqlRetries;
    // A connection of its own holds what the engine's statement needs.
    LOGINREC* login = dblogin();
    DBPROCESS* holder = dbopen(login, server_.c_str());
    dbfreelogin(login);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(dbuse(holder, name_.c_str()), SUCCEED);
    auto run = [&](const char* sql) {
        dbcmd(holder, sql);
        RETCODE rc = dbsqlexec(holder);
        if (rc == SUCCEED && dbresults(holder) == SUCCEED)
            while (dbnextrow(holder) == REG_ROW) {
            }
        return rc;
    };
    std::atomic<bool> done{false};
    DWORD status = 1;
    if (GetParam() == Backend::Sqlite) {
        ScopedVirtualClock clock;
        ASSERT_EQ(run("BEGIN TRANSACTION"), SUCCEED);
        ASSERT_EQ(run("UPDATE document SET pageCount = 1"), SUCCEED);  // holds the write lock
        std::thread worker([&] {
            status = qeCatch([] {
                QeConnectionGuard c;
                qeExecute(c[0], "UPDATE document SET pageCount = 2", "UPDATE query", FALSE);
                c.Commit();
                return DWORD{0};
            });
            done = true;
        });
        // Past the lock time-out the statement fails as a deadlock...
        WaitForTimedWaiters(1);
        AdvanceVirtualClock(DbBusyTimeoutMs() + 1);
        while (SqlStatistics.SqlRetries == retries) std::this_thread::yield();
        // ...and once the holder commits, the retry after its wait succeeds.
        ASSERT_EQ(run("COMMIT TRANSACTION"), SUCCEED);
        while (!done) {
            AdvanceVirtualClockToNextDeadline();
            std::this_thread::yield();
        }
        worker.join();
    } else {
        // A real deadlock: the engine's statement takes lock 2, pauses, and
        // asks for lock 1 while the holder, in its transaction, waits for 2.
        // The holder's own detection is put off, so the engine's statement
        // is the victim. (Real time: the server's lock waits run on its clock.)
        ASSERT_EQ(run("SET deadlock_timeout = '20s'"), SUCCEED);
        ASSERT_EQ(run("BEGIN TRANSACTION"), SUCCEED);
        ASSERT_EQ(run("SELECT pg_advisory_xact_lock(1)"), SUCCEED);
        std::thread worker([&] {
            status = qeCatch([] {
                QeConnectionGuard c;
                qeExecute(
                    c[0],
                    "SELECT pg_advisory_xact_lock(2), pg_sleep(0.3), pg_advisory_xact_lock(1)",
                    "deadlock", FALSE);
                while (qeNextRow(c[0]) == REG_ROW) {
                }
                c.Commit();
                return DWORD{0};
            });
            done = true;
        });
        LOGINREC* l2 = dblogin();
        DBPROCESS* watcher = dbopen(l2, server_.c_str());
        dbfreelogin(l2);
        for (int i = 0; i < 500; ++i) {
            dbcmd(watcher,
                  "SELECT count(*)::int FROM pg_locks WHERE locktype = 'advisory' AND objid = 2 "
                  "AND granted");
            dbsqlexec(watcher);
            dbresults(watcher);
            int n = 0;
            dbbind(watcher, 1, INTBIND, 0, reinterpret_cast<BYTE*>(&n));
            while (dbnextrow(watcher) == REG_ROW) {
            }
            if (n == 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        dbclose(watcher);
        ASSERT_EQ(run("SELECT pg_advisory_xact_lock(2)"),
                  SUCCEED);  // waits until the victim gives way
        ASSERT_EQ(run("COMMIT TRANSACTION"), SUCCEED);
        worker.join();
    }
    dbclose(holder);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(SqlStatistics.SqlDeadlocks, deadlocks + 1);
    EXPECT_GE(SqlStatistics.SqlRetries, retries + 1);
    EXPECT_NE(Log().find("SQL Deadlock: delaying for 125 milliseconds"), std::string::npos);
}

TEST_P(Engine, DisconnectWaitsForBusyConnections) {
    ASSERT_EQ(Connect(), 0u);
    std::atomic<bool> holding{false}, release{false}, disconnected{false};
    std::thread holder([&] {
        QeConnectionGuard c;
        holding = true;
        while (!release) std::this_thread::yield();
        c.Commit();
    });
    while (!holding) std::this_thread::yield();
    std::thread closer([&] {
        qeDisconnect();
        disconnected = true;
    });
    // Real time: nothing in the pool moves on a clock; a wrong pool would
    // finish well inside this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(disconnected);
    release = true;
    holder.join();
    closer.join();
    EXPECT_TRUE(disconnected);
}

INSTANTIATE_TEST_SUITE_P(Backends, Engine, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendName);

}  // namespace
