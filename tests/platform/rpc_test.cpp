// ctest-labels: concurrency
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/ndrtypes.h"
#include "platform/rpc.h"
#include "platform/rpcclient.h"
#include "platform/rpcpdu.h"
#include "rpc_testif.h"
#include "support/test_home.h"

namespace {

// Drives the RPC runtime's client and server against each other in one process, and checks what
// each makes of traffic the other would not send. Most tests start an RpcTestServer, open
// connections with Connect and check the status, fault code and NDR reply of Call. TestState() is
// shared with the server's manager routines: a test waits until gated calls have entered before it
// releases them, so thread timing does not decide the result. Bind and Request build raw PDUs that
// bypass the client's own checks, while ScriptedServer takes the server's place and feeds prepared
// replies to a real client.
class RpcTest : public HomeTest {};

std::string TcpOf(const RpcTestServer& s) {
    return s.tcpBinding();
}
std::string NpOf(const RpcTestServer& s) {
    return s.npBinding();
}
// The binding is a function and not a string, because the server must exist before it can be asked
// for one. Loops over this table repeat the same checks on both transports.
const struct {
    const char* name;
    std::string (*binding)(const RpcTestServer&);
} kTransports[] = {{"ncacn_ip_tcp", TcpOf}, {"ncacn_np", NpOf}};

// Builds the stub for kOpEcho. RpcBuffer holds a plain char pointer, so the const is cast away
// just to fill the struct; the vector has to outlive this call, not the returned stub.
std::vector<uint8_t> EchoStub(const std::vector<uint8_t>& data) {
    return StubOf([&](NdrWriter& w) {
        NdrWriteBuffer(w, RpcBuffer{reinterpret_cast<char*>(const_cast<uint8_t*>(data.data())),
                                    LONG(data.size())});
    });
}

TEST_F(RpcTest, CallsTravelEachTransportInFragments) {
    RpcTestServer server;
    for (const auto& t : kTransports) {
        SCOPED_TRACE(t.name);
        auto c = Connect(t.binding(server));
        ASSERT_TRUE(c);
        // The default options on both sides settle on 5840 bytes, the size the fragment counts and
        // limits elsewhere in these tests rest on.
        EXPECT_EQ(c->MaxXmitFrag(), 5840);
        // The bind_ack names the endpoint as NT does: the port, or the pipe.
        std::string binding = t.binding(server);
        // Cuts the endpoint out of the binding: "host[1234]" gives "1234]" from behind the
        // bracket, and dropping the last character leaves "1234".
        std::string endpoint = binding.substr(binding.find('[') + 1);
        endpoint.pop_back();
        // The pipe is compared with a fixed text because the server reports its prefix in
        // capitals, whatever the binding string looks like.
        EXPECT_EQ(c->BindAck().secondaryAddress,
                  std::string(t.name) == "ncacn_np" ? std::string("\\PIPE\\rpctest") : endpoint);

        // A request of many fragments, echoed back in many fragments.
        std::vector<uint8_t> data(100000);
        // The pattern repeats after 256 bytes, so a lost or misplaced piece shifts what follows
        // unless its length is a multiple of 256. At 5840 bytes a fragment, 100000 bytes need at
        // least 18 fragments each way.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
        std::vector<uint8_t> out;
        ASSERT_EQ(c->Call(kOpEcho, EchoStub(data), &out), RPC_S_OK);
        NdrReader r(out.data(), out.size());
        // The echo reply is the buffer followed by a status. The check for the end of the data
        // then shows that the server appended nothing after these two.
        RpcBuffer b = NdrReadBuffer(r);
        EXPECT_EQ(r.I32(), 0);
        ASSERT_TRUE(r.ok() && r.AtEnd());
        ASSERT_EQ(b.length, LONG(data.size()));
        EXPECT_EQ(std::memcmp(b.data, data.data(), data.size()), 0);
        // NdrReadBuffer leaves the buffer's memory to its caller, so it is released once the bytes
        // have been compared.
        NdrFreeBuffer(b);

        // A full transfer block.
        ASSERT_EQ(c->Call(kOpBlock, StubOf([](NdrWriter& w) { w.I32(60000); }), &out), RPC_S_OK);
        NdrReader br(out.data(), out.size());
        // The argument is the most the reader may accept, not the length expected. The reply goes
        // on with the count of bytes and then the status, and must be read in that order.
        std::vector<uint8_t> block = br.VaryingBytes(RPC_TRANSFER_BLOCK_SIZE);
        EXPECT_EQ(br.I32(), 60000);
        EXPECT_EQ(br.I32(), 0);
        ASSERT_TRUE(br.ok() && br.AtEnd());
        ASSERT_EQ(block.size(), 60000u);
        // The server fills byte i with i % 251, so byte 250 is 250 and byte 251 is 0 again. As 251
        // is prime, the pattern does not line up with fragment or buffer sizes that are powers of
        // two.
        for (size_t i = 0; i < block.size(); ++i)
            if (block[i] != i % 251) FAIL() << "byte " << i;

        // An empty buffer travels as a null pointer.
        ASSERT_EQ(c->Call(kOpEcho, EchoStub({}), &out), RPC_S_OK);
    }
}

TEST_F(RpcTest, BigEndianClientAndLargeFragmentsAreServed) {
    RpcTestServer server;
    RpcClientOptions big;
    big.bigEndian = true;
    // Asks for the largest value a 16-bit length can hold, so the size agreed on is the server's
    // limit and not the client's.
    big.maxXmitFrag = big.maxRecvFrag = 65535;
    auto c = Connect(server.tcpBinding(), big);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->MaxRecvFrag(), 65528) << "the server's own limit";
    // The stub is passed to Call already encoded, so the writer's byte order has to match the
    // bigEndian option. With the two out of step, 1234 (0x000004D2) would reach the server as
    // 0xD2040000.
    NdrWriter w(true);
    w.I32(1234);
    std::vector<uint8_t> out;
    ASSERT_EQ(c->Call(kOpBlock, w.data(), &out), RPC_S_OK);
    // The reply is read with the default byte order although the request was big-endian: each
    // direction states its own order, and the server does not take over the client's.
    NdrReader r(out.data(), out.size());
    EXPECT_EQ(r.VaryingBytes(RPC_TRANSFER_BLOCK_SIZE).size(), 1234u);
    EXPECT_EQ(r.I32(), 1234);
}

TEST_F(RpcTest, RefusalsAndFaultsAreTheStandardOnes) {
    RpcTestServer server;
    RPC_SYNTAX_IDENTIFIER other = kTestInterfaceId;
    // One changed bit is enough for a different interface; the version stays the same, so the UUID
    // alone causes the refusal.
    other.SyntaxGUID.Data1 ^= 1;
    RPC_SYNTAX_IDENTIFIER newerMinor = kTestInterfaceId;
    // The server offers version 1.0. A client asking for 1.1 wants more than the server has and is
    // refused, and a major version must match exactly, so 2.0 is refused too.
    newerMinor.SyntaxVersion.MinorVersion = 1;
    RPC_SYNTAX_IDENTIFIER otherMajor = kTestInterfaceId;
    otherMajor.SyntaxVersion.MajorVersion = 2;
    RPC_BINDING_HANDLE h = nullptr;
    ASSERT_EQ(RpcBindingFromStringBinding(server.tcpBinding().c_str(), &h), RPC_S_OK);
    for (auto& [name, iface] :
         {std::pair{"unknown uuid", other}, std::pair{"newer minor", newerMinor},
          std::pair{"other major", otherMajor}}) {
        std::unique_ptr<RpcClientConnection> c;
        EXPECT_EQ(RpcClientConnection::Open(h, iface, {}, &c), RPC_S_UNKNOWN_IF) << name;
    }
    // The handle serves all three attempts above, so it is freed after the last one.
    RpcBindingFree(&h);

    auto c = Connect(server.tcpBinding());
    // An alter context can add a second presentation context, and is refused
    // for an interface the server does not have.
    RpcContextResult res;
    EXPECT_EQ(c->AlterContext(1, kTestInterfaceId, &res), RPC_S_OK);
    // A refused context costs just that context: the connection stays bound, and the calls further
    // down go over it.
    EXPECT_EQ(c->AlterContext(2, other, &res), RPC_S_UNKNOWN_IF);
    EXPECT_EQ(res.result, RPC_CONTEXT_PROVIDER_REJECTION);
    EXPECT_EQ(res.reason, RPC_REASON_ABSTRACT_SYNTAX_NOT_SUPPORTED);

    // Each case names both forms of an error: fault is the code carried in the fault PDU, status
    // is what the client turns it into. For a manager exception the two are the same number, as an
    // unknown code is passed through. Three stub bytes are too few for even one 32-bit value, and
    // twenty are exactly the size of a context handle.
    struct Case {
        const char* name;
        USHORT opnum;
        std::vector<uint8_t> stub;
        ULONG fault;
        RPC_STATUS status;
    } cases[] = {
        {"opnum past the table", kOpCount, {}, NCA_OP_RNG_ERROR, RPC_S_PROCNUM_OUT_OF_RANGE},
        {"stub data cut short", kOpEcho, {1, 0, 0}, NCA_S_FAULT_NDR, RPC_X_BAD_STUB_DATA},
        {"handle the server never gave", kOpName, std::vector<uint8_t>(20, 7),
         NCA_S_FAULT_CONTEXT_MISMATCH, RPC_X_SS_CONTEXT_MISMATCH},
        {"manager exception", kOpRaise, {}, kRaisedCode, RPC_STATUS(kRaisedCode)},
    };
    for (const Case& k : cases) {
        std::vector<uint8_t> out;
        // Reset for each case, so that a code left by the case before cannot satisfy the
        // comparison.
        ULONG fault = 0;
        EXPECT_EQ(c->Call(k.opnum, k.stub, &out, &fault), k.status) << k.name;
        EXPECT_EQ(fault, k.fault) << k.name;
    }
    // The connection still serves after every fault.
    std::vector<uint8_t> out;
    EXPECT_EQ(c->Call(kOpEcho, EchoStub({1}), &out), RPC_S_OK);

    // After the interface is withdrawn, its calls fault as unknown.
    ASSERT_EQ(RpcServerUnregisterIf(nullptr, nullptr, FALSE), RPC_S_OK);
    ULONG fault = 0;
    // The connection was bound while the interface was still registered, so this shows that the
    // server looks the interface up at each call and not just at the bind.
    EXPECT_EQ(c->Call(kOpEcho, EchoStub({1}), &out, &fault), RPC_S_UNKNOWN_IF);
    EXPECT_EQ(fault, NCA_UNK_IF);
}

// A context handle is good on any connection of the association group that opened it, and is run
// down when the group's last connection ends. Three connections show this: one opens the handle,
// one joins its group, and one stays outside.
TEST_F(RpcTest, ContextHandlesBelongToTheAssociationAndRunDownWithIt) {
    RpcTestServer server;
    for (const auto& t : kTransports) {
        SCOPED_TRACE(t.name);
        // The list is shared by both passes of the loop; without this the second transport would
        // also find the rundown of the first.
        TestState().rundowns.clear();
        auto first = Connect(t.binding(server));
        NdrContextHandle handle = OpenHandle(*first, t.name);
        ASSERT_FALSE(handle.IsNull());

        RpcClientOptions join;
        // Passing the group's id in the bind is what joins the association. The stranger below
        // passes none and is given a group of its own.
        join.assocGroupId = first->AssocGroup();
        auto second = Connect(t.binding(server), join);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->AssocGroup(), first->AssocGroup());
        auto stranger = Connect(t.binding(server));
        EXPECT_NE(stranger->AssocGroup(), first->AssocGroup());

        auto nameStub = StubOf([&](NdrWriter& w) { w.ContextHandle(handle); });
        std::vector<uint8_t> out;
        ASSERT_EQ(second->Call(kOpName, nameStub, &out), RPC_S_OK);
        NdrReader r(out.data(), out.size());
        EXPECT_EQ(r.FixedString(RPC_DOCUMENT_ID_SIZE), t.name);
        // The same twenty bytes that worked on the second connection are refused here: knowing a
        // handle's value is not enough outside its group.
        EXPECT_EQ(stranger->Call(kOpName, nameStub, &out), RPC_X_SS_CONTEXT_MISMATCH);

        // The handle lives while any connection of its group does.
        first->Close();
        ASSERT_EQ(second->Call(kOpName, nameStub, &out), RPC_S_OK);
        // A handle closed by the client is gone and never run down.
        NdrContextHandle closed = OpenHandle(*second, "closed");
        ASSERT_EQ(
            second->Call(kOpClose, StubOf([&](NdrWriter& w) { w.ContextHandle(closed); }), &out),
            RPC_S_OK);
        NdrReader cr(out.data(), out.size());
        // The server answers a close with a null handle, which tells the client's side to forget
        // its copy.
        EXPECT_TRUE(cr.ContextHandle().IsNull());
        EXPECT_EQ(
            second->Call(kOpName, StubOf([&](NdrWriter& w) { w.ContextHandle(closed); }), &out),
            RPC_X_SS_CONTEXT_MISMATCH);

        second->Close();
        // The server notices the closed connection on a thread of its own, so the rundown may come
        // after Close has returned. Reading the list without this wait would be a race.
        TestState().WaitRundowns(1);
        std::lock_guard<std::mutex> g(TestState().lock);
        // Comparing the whole list also proves that the handle closed by the client is not in it.
        EXPECT_EQ(TestState().rundowns, std::vector<std::string>{t.name});
    }
}

// Four connections share one association and each makes a gated call. Were the server to handle
// one call at a time for a client, the wait for four entries would not return.
TEST_F(RpcTest, OneClientsConnectionsCallConcurrently) {
    RpcTestServer server;
    auto first = Connect(server.npBinding());
    RpcClientOptions join;
    join.assocGroupId = first->AssocGroup();
    std::vector<std::unique_ptr<RpcClientConnection>> conns;
    conns.push_back(std::move(first));
    for (int i = 0; i < 3; ++i) conns.push_back(Connect(server.npBinding(), join));
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // The threads keep references to the vector's elements, so conns may not grow or shrink until
    // they are joined.
    for (auto& c : conns)
        threads.emplace_back([&c, &ok] {
            std::vector<uint8_t> out;
            if (c->Call(kOpGate, {}, &out) == RPC_S_OK) ok++;
        });
    // All four are inside the manager at once before any is let go.
    TestState().WaitEntered(4);
    TestState().Release(4);
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 4);
}

TEST_F(RpcTest, ACallOverTheMaximumWaitsForAThread) {
    // The argument limits the server to two calls at a time, so the third of the connections below
    // has to wait.
    RpcTestServer server(2);
    std::vector<std::unique_ptr<RpcClientConnection>> conns;
    for (int i = 0; i < 3; ++i) conns.push_back(Connect(server.tcpBinding()));
    std::vector<std::thread> threads;
    for (auto& c : conns)
        threads.emplace_back([&c] {
            std::vector<uint8_t> out;
            EXPECT_EQ(c->Call(kOpGate, {}, &out), RPC_S_OK);
        });
    TestState().WaitEntered(2);
    // The third call has no event to wait for, as it has not reached the manager. The loop asks
    // for the counts until it shows up as waiting; going round at least once also means that
    // running has been filled in.
    unsigned running = 0, waiting = 0;
    while (waiting == 0) {
        std::this_thread::yield();
        RpcServerInqCallCounts(&running, &waiting);
    }
    EXPECT_EQ(running, 2u);
    {
        std::lock_guard<std::mutex> g(TestState().lock);
        // The waiting call must not have entered the manager. The count is one of entries so far
        // and does not fall when a call leaves, which is why the later wait is for 3 although at
        // most two calls run together.
        EXPECT_EQ(TestState().entered, 2);
    }
    // Letting one call finish frees its thread for the waiting call. Two more releases then match
    // the two calls still inside, three for three calls in all.
    TestState().Release(1);
    TestState().WaitEntered(3);
    TestState().Release(2);
    for (auto& t : threads) t.join();
}

TEST_F(RpcTest, StopFromInsideACallEndsListeningAfterTheOtherCalls) {
    RpcTestServer server;
    // All three connections are made before the stop, so that the late call tests an open
    // connection and not a refused connect.
    auto held = Connect(server.tcpBinding());
    auto stopper = Connect(server.npBinding());
    auto late = Connect(server.tcpBinding());
    std::thread heldCall([&] {
        std::vector<uint8_t> out;
        EXPECT_EQ(held->Call(kOpGate, {}, &out), RPC_S_OK) << "a call in progress completes";
    });
    // The stop must meet a call that is already running, or there would be nothing for the end of
    // listening to wait for.
    TestState().WaitEntered(1);

    std::atomic<bool> listenEnded{false};
    std::thread waiter([&] {
        EXPECT_EQ(RpcMgmtWaitServerListen(), RPC_S_OK);
        listenEnded = true;
    });
    std::vector<uint8_t> out;
    ASSERT_EQ(stopper->Call(kOpStop, {}, &out), RPC_S_OK) << "the stopping call gets its reply";
    NdrReader r(out.data(), out.size());
    // The status that the stop returned inside the manager, as opposed to the status of the call
    // that carried it.
    EXPECT_EQ(r.I32(), RPC_S_OK);

    ULONG fault = 0;
    // The held call still keeps the server in its stopping state, so a new call on an open
    // connection is answered with a fault instead of being run or cut off.
    EXPECT_EQ(late->Call(kOpEcho, EchoStub({1}), &out, &fault), RPC_S_SERVER_TOO_BUSY);
    EXPECT_EQ(fault, NCA_SERVER_TOO_BUSY);
    // This cannot fail by bad timing: the held call stays at its gate until the release below, so
    // a true value here means that the wait ended too early.
    EXPECT_FALSE(listenEnded) << "listening may not end while a call runs";

    TestState().Release(1);
    heldCall.join();
    waiter.join();
    EXPECT_TRUE(listenEnded);
    // Connections were closed, with a shutdown PDU first.
    EXPECT_NE(late->Call(kOpEcho, EchoStub({1}), &out), RPC_S_OK);
    server.Stop();
}

// The server runs in the test's own process, so the user a pipe caller is found to be has to be
// getuid(). TCP brings no such identity: the call itself succeeds, and the refusal is a value in
// its reply.
TEST_F(RpcTest, OnlyAPipeCallerCanBeImpersonated) {
    RpcTestServer server;
    struct Case {
        std::string binding;
        RPC_STATUS status;
        DWORD uid;
    } cases[] = {{server.npBinding(), RPC_S_OK, DWORD(getuid())},
                 {server.tcpBinding(), RPC_S_NO_CONTEXT_AVAILABLE, 0xFFFFFFFF}};
    for (const Case& k : cases) {
        auto c = Connect(k.binding);
        std::vector<uint8_t> out;
        ASSERT_EQ(c->Call(kOpWhoAmI, {}, &out), RPC_S_OK);
        NdrReader r(out.data(), out.size());
        // The reply holds the user first and the impersonation status second. With no identity the
        // user is 0xFFFFFFFF, so it cannot be taken for root, which is 0.
        EXPECT_EQ(r.U32(), k.uid) << k.binding;
        EXPECT_EQ(r.I32(), k.status) << k.binding;
    }
    EXPECT_EQ(RpcImpersonateClient(nullptr), RPC_STATUS(RPC_S_NO_CALL_ACTIVE)) << "outside a call";
}

TEST_F(RpcTest, ProtocolSequencesAndEndpoints) {
    struct Case {
        const char* protseq;
        const char* endpoint;
        RPC_STATUS status;
    } cases[] = {
        {"ncacn_spx", "3587", RPC_S_PROTSEQ_NOT_SUPPORTED},
        {"ncadg_ip_udp", "1019", RPC_S_PROTSEQ_NOT_SUPPORTED},
        {"bogus", "1", RPC_S_INVALID_RPC_PROTSEQ},
        {"ncacn_ip_tcp", "port", RPC_S_INVALID_ENDPOINT_FORMAT},
        {"ncacn_ip_tcp", "70000", RPC_S_INVALID_ENDPOINT_FORMAT},
        {"ncacn_np", "bvkrpc", RPC_S_INVALID_ENDPOINT_FORMAT},
        {"ncacn_np", "\\pipe\\..", RPC_S_INVALID_ENDPOINT_FORMAT},
        {"ncacn_np", "\\pipe\\a/b", RPC_S_INVALID_ENDPOINT_FORMAT},
        {"ncacn_np", "\\PIPE\\BvkRpc", RPC_S_OK},
    };
    for (const Case& k : cases)
        EXPECT_EQ(RpcServerUseProtseqEp(k.protseq, 10, k.endpoint, nullptr), k.status)
            << k.protseq << " " << k.endpoint;
    // The pipe's name is matched without regard to case.
    EXPECT_EQ(access((home_ / "pipe/bvkrpc").c_str(), F_OK), 0);
    // The pipe is already in use by this process under another spelling; asking for it again
    // succeeds instead of reporting a duplicate.
    EXPECT_EQ(RpcServerUseProtseqEp("ncacn_np", 10, "\\pipe\\BVKRPC", nullptr), RPC_S_OK);
    // At least one thread is asked for with at most zero calls, which cannot both hold. Since this
    // fails, the server is still not listening for the next check.
    EXPECT_EQ(RpcServerListen(1, 0, TRUE), RPC_S_MAX_CALLS_TOO_SMALL);
    EXPECT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_NOT_LISTENING);
}

// Parses each text and composes it again. The two need not be equal: the backslashes before a host
// and the options after the endpoint are dropped, while an object UUID is kept.
TEST_F(RpcTest, StringBindings) {
    struct Case {
        const char* text;
        RPC_STATUS status;
        const char* back;
    } cases[] = {
        {"ncacn_ip_tcp:HOST[1019]", RPC_S_OK, "ncacn_ip_tcp:HOST[1019]"},
        {"ncacn_np:\\\\HOST[\\pipe\\bvkrpc]", RPC_S_OK, "ncacn_np:HOST[\\pipe\\bvkrpc]"},
        {"906B0CE0-C70B-1067-B317-00DD010662DA@ncacn_ip_tcp:h[1]", RPC_S_OK,
         "906B0CE0-C70B-1067-B317-00DD010662DA@ncacn_ip_tcp:h[1]"},
        {"ncacn_ip_tcp:h[1,security=x]", RPC_S_OK, "ncacn_ip_tcp:h[1]"},
        {"ncacn_spx:h[3587]", RPC_S_PROTSEQ_NOT_SUPPORTED, nullptr},
        {"no colon", RPC_S_INVALID_STRING_BINDING, nullptr},
        {"ncacn_ip_tcp:h[1", RPC_S_INVALID_STRING_BINDING, nullptr},
        {"nonsense@ncacn_ip_tcp:h[1]", RPC_S_INVALID_STRING_BINDING, nullptr},
    };
    for (const Case& k : cases) {
        RPC_BINDING_HANDLE h = nullptr;
        EXPECT_EQ(RpcBindingFromStringBinding(k.text, &h), k.status) << k.text;
        // A refused text must leave the handle null, so there is nothing to compose or free. The
        // cases without a text to compare end here.
        if (!h) continue;
        char* text = nullptr;
        ASSERT_EQ(RpcBindingToStringBinding(h, &text), RPC_S_OK);
        EXPECT_STREQ(text, k.back);
        RpcStringFree(&text);
        RpcBindingFree(&h);
    }
    // A pipe on another computer cannot be reached.
    RPC_BINDING_HANDLE h = nullptr;
    // The text itself is well formed, so parsing accepts it; the other computer matters just when
    // a connection is opened.
    ASSERT_EQ(RpcBindingFromStringBinding("ncacn_np:ELSEWHERE-99[\\pipe\\x]", &h), RPC_S_OK);
    std::unique_ptr<RpcClientConnection> c;
    EXPECT_EQ(RpcClientConnection::Open(h, kTestInterfaceId, {}, &c), RPC_S_SERVER_UNAVAILABLE);
    RpcBindingFree(&h);
}

TEST_F(RpcTest, NameServiceEntryIsExportedOnceAndFindsTheServer) {
    RpcTestServer server;
    const char* entry = "/.:/Tessard Test";
    RPC_NS_HANDLE ns = nullptr;
    // Nothing has been exported yet, so a well-formed name is not found. The name in the next
    // check lacks the "/.:/" prefix and is refused for its form, before any search.
    EXPECT_EQ(RpcNsBindingInqEntryObjectBegin(RPC_C_NS_SYNTAX_DEFAULT, entry, &ns),
              RPC_S_ENTRY_NOT_FOUND);
    EXPECT_EQ(RpcNsBindingInqEntryObjectBegin(RPC_C_NS_SYNTAX_DEFAULT, "Tessard", &ns),
              RPC_S_INVALID_NAME_SYNTAX);

    RPC_BINDING_VECTOR* v = nullptr;
    ASSERT_EQ(RpcServerInqBindings(&v), RPC_S_OK);
    // One binding for each transport of the test server.
    EXPECT_EQ(v->Count, 2u);
    ASSERT_EQ(RpcNsBindingExport(RPC_C_NS_SYNTAX_DEFAULT, entry, &kTestInterface, v, nullptr),
              RPC_S_OK);
    ASSERT_EQ(RpcNsBindingExport(RPC_C_NS_SYNTAX_DEFAULT, entry, &kTestInterface, v, nullptr),
              RPC_S_OK);
    RpcBindingVectorFree(&v);

    // The same lookup that failed before the export now succeeds and gives a handle, which Done
    // has to release.
    ASSERT_EQ(RpcNsBindingInqEntryObjectBegin(RPC_C_NS_SYNTAX_DEFAULT, entry, &ns), RPC_S_OK);
    EXPECT_EQ(RpcNsBindingInqEntryObjectDone(&ns), RPC_S_OK);
    // The entry's name cannot leave the store's folder.
    EXPECT_EQ(access((home_ / "rpcns/Tessard%20Test").c_str(), F_OK), 0);

    std::vector<std::string> found;
    ASSERT_EQ(RpcNsEntryInqBindings(entry, kTestInterfaceId, &found), RPC_S_OK);
    ASSERT_EQ(found.size(), 2u) << "exporting twice adds nothing";
    for (const std::string& b : found) {
        // The stored bindings are used just as they were found, so this also shows that they hold
        // a complete endpoint.
        auto c = Connect(b);
        ASSERT_TRUE(c) << b;
        std::vector<uint8_t> out;
        EXPECT_EQ(c->Call(kOpEcho, EchoStub({9}), &out), RPC_S_OK) << b;
    }
}

// Raw traffic a server must survive: each case ends in a fault, a refusal or
// a closed connection, and the server goes on serving.
std::vector<uint8_t> Encoded(RpcPdu pdu) {
    return RpcEncodePdu(pdu);
}

// A bind the server accepts, offering interface version 1.0 with NDR version 2.0. Tests spoil one
// thing in it at a time, so that the refusal can have no other cause.
RpcPdu Bind(USHORT maxFrag = 5840) {
    RpcPdu b;
    b.type = RPC_PDU_BIND;
    b.callId = 1;
    b.maxXmitFrag = b.maxRecvFrag = maxFrag;
    RpcPresentationContext pc;
    pc.abstractSyntax = {kTestInterfaceId.SyntaxGUID, 1, 0};
    pc.transferSyntaxes.push_back({NDR_TRANSFER_SYNTAX.SyntaxGUID, 2, 0});
    b.contexts.push_back(pc);
    return b;
}

// The flags are left to the caller so that fragments can be put in an impossible order. The call
// id defaults to 2, the one after the bind's.
RpcPdu Request(BYTE flags, ULONG callId = 2) {
    RpcPdu r;
    r.type = RPC_PDU_REQUEST;
    r.flags = flags;
    r.callId = callId;
    r.opnum = kOpEcho;
    r.stub = {0, 0, 0, 0, 0, 0, 0, 0};
    return r;
}

TEST_F(RpcTest, MalformedTrafficEndsInAFaultOrAClose) {
    RpcTestServer server;
    RpcPdu withAuth = Bind();
    withAuth.hasAuth = true;
    withAuth.auth.authType = 10;
    withAuth.auth.authLevel = 2;
    withAuth.auth.credentials = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    RpcPdu badSyntax = Bind();
    // The interface is still the right one, so the server answers with a bind_ack that rejects the
    // context, and not with a bind_nak.
    badSyntax.contexts[0].transferSyntaxes[0].uuid.Data1 ^= 1;
    RpcPdu shutdownPdu;
    shutdownPdu.type = RPC_PDU_SHUTDOWN;
    RpcPdu auth3;
    auth3.type = RPC_PDU_AUTH3;
    std::vector<uint8_t> header = Encoded(Request(PFC_FIRST_FRAG | PFC_LAST_FRAG));

    // kClosed means no reply at all, kNak a bind refused as a whole, kRejected a bind acknowledged
    // with its one context refused, and kFault a fault for a call that was not run. The reason is
    // compared for kNak and kRejected alone.
    enum Expect { kClosed, kNak, kRejected, kFault };
    struct Case {
        const char* name;
        bool bindFirst;
        std::vector<uint8_t> bytes;
        Expect expect;
        USHORT reason;
        bool endStream = false;  // the client stops sending after the bytes
    } cases[] = {
        {"request before bind", false, Encoded(Request(PFC_FIRST_FRAG | PFC_LAST_FRAG)), kClosed,
         0},
        {"version 4", false,
         [] {
             auto b = Encoded(Bind());
             // The first byte is the protocol's major version, which is 5 in a valid PDU.
             b[0] = 4;
             return b;
         }(),
         kClosed, 0},
        {"fragment length below a header", false,
         [] {
             auto b = Encoded(Bind());
             // Bytes 8 and 9 hold the fragment length, low byte first. A length of 10 does not
             // even cover the 16-byte common header, so the server cannot tell where the next PDU
             // starts.
             b[8] = 10;
             b[9] = 0;
             return b;
         }(),
         kClosed, 0},
        {"EBCDIC data", false,
         [] {
             auto b = Encoded(Bind());
             // The byte describes the data: the upper half keeps little-endian integers, the lower
             // half changes the characters from ASCII to EBCDIC.
             b[4] = 0x11;
             return b;
         }(),
         kClosed, 0},
        {"cut short", false, std::vector<uint8_t>(header.begin(), header.begin() + 20), kClosed, 0,
         true},
        {"unknown kind", false,
         [&] {
             auto b = header;
             b[2] = 42;
             return b;
         }(),
         kClosed, 0},
        {"bind with authentication", false, Encoded(withAuth), kNak,
         RPC_REJECT_AUTHENTICATION_TYPE_NOT_RECOGNIZED},
        {"fragments below the minimum", false, Encoded(Bind(512)), kNak,
         RPC_REJECT_LOCAL_LIMIT_EXCEEDED},
        {"transfer syntax other than NDR", false, Encoded(badSyntax), kRejected,
         RPC_REASON_TRANSFER_SYNTAXES_NOT_SUPPORTED},
        {"second bind", true, Encoded(Bind()), kClosed, 0},
        {"auth3 without authentication", true, Encoded(auth3), kClosed, 0},
        {"shutdown from a client", true, Encoded(shutdownPdu), kClosed, 0},
        {"middle fragment first", true, Encoded(Request(0)), kFault, 0},
        {"first fragment twice", true,
         [] {
             auto a = Encoded(Request(PFC_FIRST_FRAG));
             auto b = Encoded(Request(PFC_FIRST_FRAG));
             // Both fragments go out in one send, so the server must also split them by their
             // lengths.
             a.insert(a.end(), b.begin(), b.end());
             return a;
         }(),
         kFault, 0},
        {"fragment of another call", true,
         [] {
             auto a = Encoded(Request(PFC_FIRST_FRAG, 2));
             auto b = Encoded(Request(PFC_LAST_FRAG, 3));
             a.insert(a.end(), b.begin(), b.end());
             return a;
         }(),
         kFault, 0},
        {"fragment above the negotiated size", true,
         [] {
             RpcPdu r = Request(PFC_FIRST_FRAG | PFC_LAST_FRAG);
             // With its 24-byte header this is a fragment of 6024 bytes, above the 5840 agreed on
             // in the bind. Its length field is correct, so the size is all that is wrong.
             r.stub.resize(6000);
             return Encoded(r);
         }(),
         kClosed, 0},
        {"unknown presentation context", true,
         [] {
             RpcPdu r = Request(PFC_FIRST_FRAG | PFC_LAST_FRAG);
             r.contextId = 9;
             return Encoded(r);
         }(),
         kFault, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RPC_BINDING_HANDLE h = nullptr;
        ASSERT_EQ(RpcBindingFromStringBinding(server.tcpBinding().c_str(), &h), RPC_S_OK);
        std::unique_ptr<RpcClientConnection> c;
        // OpenUnbound connects without sending a bind, which leaves the first PDU on the
        // connection to the case. Each case has a connection of its own, as many of them end it.
        RPC_STATUS opened = k.bindFirst ? RpcClientConnection::Open(h, kTestInterfaceId, {}, &c)
                                        : RpcClientConnection::OpenUnbound(h, {}, &c);
        RpcBindingFree(&h);
        ASSERT_EQ(opened, RPC_S_OK);
        ASSERT_EQ(c->SendRaw(k.bytes), RPC_S_OK);
        // The cut PDU announces more bytes than were sent, and the server rightly waits for them.
        // Without the end of the stream both sides would wait for ever.
        if (k.endStream) c->EndSending();
        RpcPdu reply;
        RPC_STATUS status = c->ReadPdu(&reply);
        switch (k.expect) {
            case kClosed:
                // The status ReadPdu gives when the connection ends before a PDU has come.
                EXPECT_EQ(status, RPC_S_CALL_FAILED);
                break;
            case kNak:
                ASSERT_EQ(status, RPC_S_OK);
                EXPECT_EQ(reply.type, RPC_PDU_BIND_NAK);
                EXPECT_EQ(reply.rejectReason, k.reason);
                break;
            case kRejected:
                ASSERT_EQ(status, RPC_S_OK);
                ASSERT_EQ(reply.type, RPC_PDU_BIND_ACK);
                ASSERT_EQ(reply.results.size(), 1u);
                EXPECT_EQ(reply.results[0].result, RPC_CONTEXT_PROVIDER_REJECTION);
                EXPECT_EQ(reply.results[0].reason, k.reason);
                break;
            case kFault:
                ASSERT_EQ(status, RPC_S_OK);
                EXPECT_EQ(reply.type, RPC_PDU_FAULT);
                // The flag tells the client that the manager was never entered, so the call had no
                // effect.
                EXPECT_TRUE(reply.flags & PFC_DID_NOT_EXECUTE);
                break;
        }
    }
    auto c = Connect(server.tcpBinding());
    std::vector<uint8_t> out;
    EXPECT_EQ(c->Call(kOpEcho, EchoStub({5}), &out), RPC_S_OK) << "the server still serves";
    // The test's own connection counts as well, and the loop below could not reach zero while it
    // is open.
    c.reset();
    // Every connection's reader thread ends; one left behind would hang here.
    unsigned connections = 1;
    while (connections != 0) {
        std::this_thread::yield();
        RpcServerInqCallCounts(nullptr, nullptr, &connections);
    }
}

// ---- the client's side of a reply ----------------------------------------------------

// A server of one connection whose replies are scripted: after its bind, the
// connection's requests are answered with the script's entries in turn, an
// empty entry closing the connection.
class ScriptedServer {
  public:
    // Binds to port 0 so that the system picks a free one, and reads the choice back with
    // getsockname. The socket is listening before the thread starts, so a client may connect as
    // soon as the constructor returns.
    explicit ScriptedServer(std::vector<std::vector<uint8_t>> replies)
        : replies_(std::move(replies)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no listener";
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // Shutting the listener down wakes a thread still waiting in accept; it is closed after the
    // join, so the thread cannot meet a reused descriptor. An accepted connection is not touched,
    // so a client must have closed its end, or the script have run out, for the join to return.
    ~ScriptedServer() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::string binding() const { return "ncacn_ip_tcp:127.0.0.1[" + std::to_string(port_) + "]"; }

  private:
    static bool ReadAll(int fd, uint8_t* p, size_t n) {
        // A read may return fewer bytes than asked for, so it is repeated for the rest. The end of
        // the stream and an error both count as failure.
        while (n > 0) {
            ssize_t r = read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    static bool ReadPdu(int fd, RpcPdu* pdu) {
        std::vector<uint8_t> bytes(RPC_PDU_HEADER_SIZE);
        if (!ReadAll(fd, bytes.data(), bytes.size())) return false;
        size_t frag = RpcPeekFragLength(bytes.data());
        // Keeps the subtraction below from wrapping: a length of 10 minus the header's 16 would
        // become a huge unsigned size.
        if (frag < RPC_PDU_HEADER_SIZE) return false;
        bytes.resize(frag);
        return ReadAll(fd, bytes.data() + RPC_PDU_HEADER_SIZE, frag - RPC_PDU_HEADER_SIZE) &&
               RpcDecodePdu(bytes.data(), bytes.size(), pdu);
    }
    static void WriteAll(int fd, const std::vector<uint8_t>& bytes) {
        // MSG_NOSIGNAL turns a send to a closed connection into an error that the check reports;
        // otherwise SIGPIPE would end the whole test program.
        EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    void Serve() {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        RpcPdu bind;
        if (ReadPdu(fd, &bind)) {
            RpcPdu ack;
            ack.type = RPC_PDU_BIND_ACK;
            // The client matches the answer to its bind by this id, so it is copied from the bind
            // and not fixed.
            ack.callId = bind.callId;
            ack.maxXmitFrag = ack.maxRecvFrag = 5840;
            ack.assocGroupId = 7;
            ack.secondaryAddress = std::to_string(port_);
            RpcContextResult accepted;
            accepted.transferSyntax = {NDR_TRANSFER_SYNTAX.SyntaxGUID, 2, 0};
            ack.results.push_back(accepted);
            WriteAll(fd, RpcEncodePdu(ack));
            for (const auto& reply : replies_) {
                RpcPdu request;
                // The empty entry is tested first, so the connection closes at once instead of
                // waiting for a request that may not come.
                if (reply.empty() || !ReadPdu(fd, &request)) break;
                WriteAll(fd, reply);
            }
        }
        close(fd);
    }

    std::vector<std::vector<uint8_t>> replies_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Different seeds give different bytes at the same place: seed 1 starts 1, 14, 27 and seed 2
// starts 2, 15, 28. Fragments joined in the wrong order are therefore noticed.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

std::vector<uint8_t> ResponseFragment(ULONG callId, BYTE flags, const std::vector<uint8_t>& stub) {
    RpcPdu r;
    r.type = RPC_PDU_RESPONSE;
    r.flags = flags;
    r.callId = callId;
    // The hint covers this fragment alone. In a reply of three fragments the first announces 5000
    // bytes although 14000 follow in all, so the client has to grow its output beyond the hint.
    r.allocHint = static_cast<ULONG>(stub.size());
    r.stub = stub;
    return RpcEncodePdu(r);
}

// Joins encoded PDUs into one reply, and also plain stubs into the output expected from them.
std::vector<uint8_t> Joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Replies go straight into the caller's vector as they are read: whatever a
// reply holds that the call did not expect, the output is what the reply
// says or nothing, and the connection stays in step for the next call.
TEST_F(RpcTest, AClientTakesOnlyItsOwnReplyAndStaysInStep) {
    RpcPdu fault;
    fault.type = RPC_PDU_FAULT;
    // The fault belongs to the third case. Calls are numbered from 2 in the order of the table, so
    // a case put in or moved shifts the ids written into those after it.
    fault.callId = 4;
    fault.status = NCA_S_FAULT_NDR;
    // With its 24-byte header the largest fragment takes 5024 bytes, within the 5840 that the
    // scripted bind_ack allows.
    const auto a = Pattern(5000, 1), b = Pattern(5000, 2), c = Pattern(4000, 3);
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;  // to call 2, 3, ... in turn
        RPC_STATUS status;
        std::vector<uint8_t> out;
        ULONG fault = 0;
    } cases[] = {
        {"another call's reply",
         ResponseFragment(9, PFC_FIRST_FRAG | PFC_LAST_FRAG, a),
         RPC_S_PROTOCOL_ERROR,
         {}},
        {"three fragments",
         Joined({ResponseFragment(3, PFC_FIRST_FRAG, a), ResponseFragment(3, 0, b),
                 ResponseFragment(3, PFC_LAST_FRAG, c)}),
         RPC_S_OK, Joined({a, b, c})},
        {"a fault after a fragment",
         Joined({ResponseFragment(4, PFC_FIRST_FRAG, a), RpcEncodePdu(fault)}),
         RPC_X_BAD_STUB_DATA,
         {},
         NCA_S_FAULT_NDR},
        {"a second first fragment",
         Joined({ResponseFragment(5, PFC_FIRST_FRAG, a), ResponseFragment(5, PFC_FIRST_FRAG, b)}),
         RPC_S_PROTOCOL_ERROR,
         {}},
        {"one fragment", ResponseFragment(6, PFC_FIRST_FRAG | PFC_LAST_FRAG, c), RPC_S_OK, c},
        {"cut short",
         [&] {
             auto cut = ResponseFragment(7, PFC_FIRST_FRAG | PFC_LAST_FRAG, a);
             // The header still announces 5024 bytes but 2512 are sent, so the client is left in
             // the middle of a fragment.
             cut.resize(cut.size() / 2);
             return cut;
         }(),
         RPC_S_CALL_FAILED,
         {}},
    };
    std::vector<std::vector<uint8_t>> script;
    for (const Case& k : cases) script.push_back(k.reply);
    // Closes the connection right after the cut reply, so that the client sees the end of the
    // stream instead of waiting for the other half.
    script.push_back({});
    ScriptedServer server(script);
    RPC_BINDING_HANDLE h = nullptr;
    ASSERT_EQ(RpcBindingFromStringBinding(server.binding().c_str(), &h), RPC_S_OK);
    std::unique_ptr<RpcClientConnection> conn;
    ASSERT_EQ(RpcClientConnection::Open(h, kTestInterfaceId, {}, &conn), RPC_S_OK);
    RpcBindingFree(&h);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Left from an earlier call, longer than any reply.
        std::vector<uint8_t> out(20000, 0xEE);
        ULONG fault = 0;
        // The scripted server does not look at the request; the operation and the empty stub
        // merely prompt the next reply. All cases share one connection, so a reply not fully
        // consumed would spoil the case after it.
        EXPECT_EQ(conn->Call(kOpEcho, {}, &out, &fault), k.status);
        EXPECT_EQ(fault, k.fault);
        // A failed call must leave the vector empty, with neither the old 0xEE bytes nor the
        // fragments that came before the error. Comparing inside EXPECT_TRUE keeps a failure from
        // printing thousands of bytes.
        EXPECT_TRUE(out == k.out) << out.size() << " bytes";
    }
    conn.reset();
}

}  // namespace
