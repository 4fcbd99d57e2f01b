// ctest-labels: concurrency
// ctest-lock: port1019
// Sessions raced: clients log on, label, disconnect or vanish, and
// reconnect, on threads of their own, while CLEANUP passes run beside them;
// every session and every counted call comes out even.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "inprocess.h"
#include "platform/clock.h"
#include "support/test_home.h"
#include "tqmisc/tqstats.h"
#include "zeprpc/session.h"

namespace {

constexpr int kClients = 6;
constexpr int kRounds = 15;

class SessionConcurrency : public HomeTest {};

TEST_F(SessionConcurrency, LogonsLossesAndReconnectsRaceCleanupAndComeOutEven) {
    InProcessServer server;
    ASSERT_TRUE(server.Install());
    ScopedVirtualClock clock;  // CLEANUP's own passes wait; the test runs them
    ASSERT_TRUE(server.Start());
    std::atomic<bool> done{false};
    std::atomic<int> lost{0}, failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                auto c = server.Pipe();
                ZepSession s;
                if (!c || ZepLogon(*c, ZEP_CLIENT_VERSION, "racer", &s) != 0) {
                    failures++;
                    continue;
                }
                // A second connection takes the session over now and then.
                if ((round + t) % 4 == 0) {
                    auto again = server.Pipe();
                    NdrContextHandle h;
                    if (again->Reconnect(s.clientId, &h) != 12543) failures++;
                    if (again->Disconnect(&h) != 0) failures++;
                }
                if ((round + t) % 3 == 0) {
                    lost++;  // the connection just goes: a rundown, then CLEANUP
                } else if (c->Disconnect(&s.handle) != 0 && (round + t) % 4 != 0) {
                    failures++;
                }
            }
        });
    std::thread cleanup([&] {
        while (!done.load()) CleanupPass();
    });
    for (auto& c : clients) c.join();
    // The lost sessions' rundowns come from the connections' readers.
    for (int i = 0; i < 2000 && RpcStatistics.CntDisconn.load() < DWORD(lost.load()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // real time: other threads
    done = true;
    cleanup.join();
    AdvanceVirtualClock(ZEP_LOST_SESSION_SECONDS * 1000);
    CleanupPass();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(RpcStatistics.TotConn.load(), 0u);
    EXPECT_EQ(RpcStatistics.CurConn.load(), 0u);
    EXPECT_EQ(RpcStatistics.BadDisconn.load(), 0u);
}

}  // namespace
