// ctest-labels: concurrency
// Many threads sharing a small pool: every hand-out is exclusive, two-slot
// takers get two distinct connections, and the pool is whole at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dblib.h"
#include "support/qe_database.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeschema.h"

namespace {

TEST(PoolConcurrency, ManyThreadsShareFourConnections) {
    TestHome home;
    OpenServiceInstance("TessardTest");
    std::string error;
    ASSERT_EQ(UseEmbeddedEngineDatabase("pool", &error), ERROR_SUCCESS) << error;
    // Set before qeConnect, so that twelve threads compete for four connections.
    Settings::Database::ConnectionCount.SetNumber(4);
    ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);

    constexpr int kThreads = 12, kRounds = 40;
    // One counter for each connection index, 0 while nobody holds it. A taker that finds another
    // value has met a second holder.
    std::vector<std::atomic<int>> holders(64);
    std::atomic<int> clashes{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Mixes single and double takers: thread 0 takes two in rounds 0, 3, 6 and thread
                // 1 in rounds 2, 5, 8.
                int count = (t + r) % 3 == 0 ? 2 : 1;
                DWORD status = qeCatch([&] {
                    QeConnectionGuard c(count);
                    for (int i = 0; i < count; ++i)
                        if (holders[c[i]->index].fetch_add(1) != 0) ++clashes;
                    if (count == 2 && c[0] == c[1]) ++clashes;
                    qeExecute(c[0], "SELECT count(*) FROM document", "count", FALSE);
                    // Reads the result to its end before the connection is committed and given up.
                    while (qeNextRow(c[0]) == REG_ROW) {
                    }
                    // The marks are cleared while the guard still holds the connections. Clearing
                    // them after release could count a clash against the next rightful holder.
                    for (int i = 0; i < count; ++i) holders[c[i]->index].fetch_sub(1);
                    c.Commit();
                    return DWORD{0};
                });
                if (status != 0) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(clashes, 0);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(SqlStatistics.SqlCurConn, 0u);
    // At most 24: twelve threads wanting two connections each.
    EXPECT_LE(SqlStatistics.SqlMaxConn, static_cast<DWORD>(kThreads * 2));
    qeDisconnect();
    delete qeProcess;
}

}  // namespace
