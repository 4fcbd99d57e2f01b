// ctest-labels: peer concurrency
// NTLM connections served side by side: the loop checks each request and the
// call threads sign or seal each reply of the same connection, while refused
// logons come and go beside them. Every reply must check out at the client.
// The account is the test's own, from the system's account database (which,
// unlike nss_wrapper, may be read from several threads at once).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/credstore.h"
#include "platform/ndrtypes.h"
#include "platform/rpcauth.h"
#include "platform/rpcclient.h"
#include "rpc_testif.h"
#include "support/test_home.h"

namespace {

const char kPassword[] = "Correct-Horse-7";

std::string OwnAccount() {
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

using NtlmRpcConcurrency = HomeTest;

RpcClientOptions Options(const std::string& user, BYTE level, const char* password) {
    RpcClientOptions o;
    o.auth.level = level;
    o.auth.user = user;
    o.auth.ntHash = NtOwfV1(password);
    return o;
}

TEST_F(NtlmRpcConcurrency, SignedAndSealedConnectionsAndRefusalsRunSideBySide) {
    const std::string user = OwnAccount();
    ASSERT_FALSE(user.empty());
    ASSERT_EQ(CredentialStoreSet(user, NtOwfV1(kPassword)), ERROR_SUCCESS);
    ASSERT_EQ(RpcServerRegisterAuthInfo("TEST", RPC_C_AUTHN_WINNT, nullptr, nullptr), RPC_S_OK);
    RpcTestServer server;
    std::string b = server.tcpBinding();
    const std::string tcp = "ncacn_ip_tcp:127.0.0.1" + b.substr(b.find('['));

    constexpr int kClients = 6, kCalls = 15;
    std::atomic<int> good{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&, t] {
            BYTE level = t % 2 ? RPC_C_AUTHN_LEVEL_PKT_PRIVACY : RPC_C_AUTHN_LEVEL_PKT_INTEGRITY;
            auto c = Connect(tcp, Options(user, level, kPassword));
            if (!c) return;
            for (int i = 0; i < kCalls; ++i) {
                // Replies of several fragments, each signed in its turn.
                LONG size = 1000 + 3000 * (i % 5);
                std::vector<uint8_t> out;
                if (c->Call(kOpBlock, StubOf([&](NdrWriter& w) { w.I32(size); }), &out) != RPC_S_OK)
                    return;
                NdrReader r(out.data(), out.size());
                std::vector<uint8_t> block = r.VaryingBytes(RPC_TRANSFER_BLOCK_SIZE);
                if (block.size() != static_cast<size_t>(size) || block.back() != (size - 1) % 251)
                    return;
                ++good;
            }
        });
    }
    // Wrong passwords meanwhile: each is refused with access denied alone.
    threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
            auto c = Connect(tcp, Options(user, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, "Wrong-Horse-7"));
            if (!c) return;
            std::vector<uint8_t> out;
            ULONG fault = 0;
            if (c->Call(kOpWhoAmI, {}, &out, &fault) ==
                    static_cast<RPC_STATUS>(ERROR_ACCESS_DENIED) &&
                fault == NCA_S_FAULT_ACCESS_DENIED)
                ++refused;
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kClients * kCalls);
    EXPECT_EQ(refused.load(), kCalls);
}

}  // namespace
