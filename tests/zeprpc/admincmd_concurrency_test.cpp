// ctest-labels: concurrency
// ctest-lock: port1019
// The user list against Reconnect of the same session: Reconnect takes the
// list lock and then the session's callLock, so the list must not wait for
// the list lock while it holds that callLock. Bounded rounds on two
// connections of one association.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "inprocess.h"
#include "support/test_home.h"
#include "tqmisc/tqstatus.h"

namespace {

constexpr int kRounds = 150;

class AdminCommandConcurrency : public HomeTest {};

TEST_F(AdminCommandConcurrency, UserListAndReconnectOfOneSessionNeverWaitOnEachOther) {
    InProcessServer server;
    ASSERT_TRUE(server.Install());
    ASSERT_TRUE(server.Start());
    auto lister = server.Pipe();
    ASSERT_TRUE(lister);
    ZepSession session;
    ASSERT_EQ(ZepLogon(*lister, ZEP_CLIENT_VERSION, "lister", &session), 0);
    auto reconnecter = server.Pipe();
    ASSERT_TRUE(reconnecter);
    std::atomic<int> listed{0}, reconnected{0};
    std::thread reconnects([&] {
        for (int i = 0; i < kRounds; ++i) {
            NdrContextHandle again;
            if (reconnecter->Reconnect(session.clientId, &again) == TQ_STATUS_RECONNECTED)
                reconnected++;
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ZepBuffer reply;
        if (lister->AdminCommand(session.handle, 3, ZepBuffer{}, &reply) == 0 &&
            reply.Text().rfind("UserName\tConnType\tReadDocs\tWriteDocs\r\nroot\t1\t0\t0\r\n", 0) ==
                0)
            listed++;
    }
    reconnects.join();
    EXPECT_EQ(listed.load(), kRounds);
    EXPECT_EQ(reconnected.load(), kRounds);
}

}  // namespace
