// ctest-labels: peer
// NTLM on the RPC run time, against the run time's test interface: the
// client library logs on at each level, large replies and requests go signed
// and sealed in many fragments, the logged-on account is who the call
// impersonates, a refused logon or a forged signature ends the connection
// with access denied, and tshark reads the logon. Each case runs under
// nss_wrapper, so the account is the test's own.
#include "platform/rpcauth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/credstore.h"
#include "platform/home.h"
#include "platform/ndrtypes.h"
#include "platform/rpcclient.h"
#include "rpc_testif.h"
#include "support/nss_wrapper.h"
#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

// The uid of 2001 is what WhoAmI must report once alice is impersonated, so a change here has to
// be matched in the tests that compare with it.
const std::vector<NssUser> kUsers = {{"alice", 2001, 2001, "Alice"}, {"bob", 2002, 2002, "Bob"}};
const std::vector<NssGroup> kGroups = {
    {"alice", 2001, {}}, {"bob", 2002, {}}, {"scanning", 3001, {"alice"}}};
const char kPassword[] = "Correct-Horse-7";

// SetUp builds the server only where RunUnderNssWrapper returns true. Elsewhere it returns early,
// server_ stays null and no account is stored, so a test body must leave through CHILD_ONLY before
// it touches the server.
class NtlmRpcTest : public HomeTest {
  protected:
    void SetUp() override {
        child_ = RunUnderNssWrapper(kUsers, kGroups);
        if (!child_) return;
        // The accounts and the NTLM registration are in place before the server starts to listen.
        // No entry is made for carol, which the refused logon cases rely on.
        ASSERT_EQ(CredentialStoreSet("alice", NtOwfV1(kPassword)), ERROR_SUCCESS);
        ASSERT_EQ(CredentialStoreSet("bob", NtOwfV1("Bobs-Own-1")), ERROR_SUCCESS);
        ASSERT_EQ(RpcServerRegisterAuthInfo("TEST", RPC_C_AUTHN_WINNT, nullptr, nullptr), RPC_S_OK);
        server_ = std::make_unique<RpcTestServer>();
    }
    // Takes the password as text but puts just its NT hash into the options, the same form the
    // credential store was given. A wrong password therefore shows up as a different hash.
    RpcClientOptions Options(BYTE level, const std::string& user = "alice",
                             const std::string& password = kPassword) {
        RpcClientOptions o;
        o.auth.level = level;
        o.auth.user = user;
        o.auth.ntHash = NtOwfV1(password);
        return o;
    }
    // The server's TCP binding on the loopback address.
    std::string Tcp() {
        // Keeps the endpoint from the bracket on and replaces the host before it, so a binding
        // ending in [4000] gives the loopback address followed by [4000]. The binding must contain
        // a bracket: without one, find returns npos and substr throws.
        std::string b = server_->tcpBinding();
        return "ncacn_ip_tcp:127.0.0.1" + b.substr(b.find('['));
    }
    bool child_ = false;
    // Null when child_ is false.
    std::unique_ptr<RpcTestServer> server_;
};

// The return leaves just the function it is expanded in, so it belongs in the test body itself and
// not in a helper or a lambda. The caller supplies the semicolon.
#define CHILD_ONLY() \
    if (!child_) return

TEST_F(NtlmRpcTest, LargeCallsGoSignedAndSealedAtEachLevel) {
    CHILD_ONLY();
    for (BYTE level : {RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_AUTHN_LEVEL_PKT_INTEGRITY,
                       RPC_C_AUTHN_LEVEL_PKT_PRIVACY}) {
        auto c = Connect(Tcp(), Options(level));
        ASSERT_TRUE(c) << int(level);
        // A 60000-byte reply in many fragments, each signed (and sealed).
        std::vector<uint8_t> out;
        // The manager answers with a fault when the count is above RPC_TRANSFER_BLOCK_SIZE, so the
        // size asked for has to stay within that limit.
        ASSERT_EQ(c->Call(kOpBlock, StubOf([](NdrWriter& w) { w.I32(60000); }), &out), RPC_S_OK)
            << int(level);
        NdrReader r(out.data(), out.size());
        std::vector<uint8_t> block = r.VaryingBytes(RPC_TRANSFER_BLOCK_SIZE);
        ASSERT_EQ(block.size(), 60000u);
        // The manager fills byte i with i % 251, so index 997 must hold 244. Since 251 is a prime,
        // a lost or swapped fragment would shift the pattern unless its size happened to be a
        // multiple of 251. Steps of 997 sample 61 places across the block.
        for (size_t i = 0; i < block.size(); i += 997) ASSERT_EQ(block[i], i % 251) << i;
        // A large request the other way, and back.
        std::string text(100000, 'q');
        // The buffer borrows the string's memory, so text has to outlive the call and this buffer
        // must not go to NdrFreeBuffer. The one read back from the reply is freed that way, after
        // its bytes have been copied into a string for the comparison.
        RpcBuffer in{text.data(), static_cast<LONG>(text.size())};
        ASSERT_EQ(c->Call(kOpEcho, StubOf([&](NdrWriter& w) { NdrWriteBuffer(w, in); }), &out),
                  RPC_S_OK)
            << int(level);
        NdrReader e(out.data(), out.size());
        RpcBuffer back = NdrReadBuffer(e);
        EXPECT_EQ(std::string(back.data, back.length), text);
        NdrFreeBuffer(back);
    }
}

TEST_F(NtlmRpcTest, TheCallRunsAsTheLoggedOnAccount) {
    CHILD_ONLY();
    auto c = Connect(Tcp(), Options(RPC_C_AUTHN_LEVEL_PKT_INTEGRITY));
    ASSERT_TRUE(c);
    std::vector<uint8_t> out;
    ASSERT_EQ(c->Call(kOpWhoAmI, {}, &out), RPC_S_OK);
    NdrReader r(out.data(), out.size());
    EXPECT_EQ(r.U32(), 2001u);  // alice, impersonated
    EXPECT_EQ(r.I32(), RPC_S_OK);
    // Plain TCP is no one.
    auto plain = Connect(Tcp());
    ASSERT_EQ(plain->Call(kOpWhoAmI, {}, &out), RPC_S_OK);
    NdrReader p(out.data(), out.size());
    // The uid comes before the status in the reply and has to be read past. It holds the manager's
    // starting value of 0xFFFFFFFF here, because impersonation failed.
    p.U32();
    EXPECT_EQ(p.I32(), RPC_S_NO_CONTEXT_AVAILABLE);
}

TEST_F(NtlmRpcTest, RefusedLogonsFaultTheFirstCallAndClose) {
    CHILD_ONLY();
    // The rows fail for different reasons: a hash that does not match, a user without a stored
    // hash, and an empty user name. The client must see the same result for each, so a caller
    // cannot tell an unknown user from a wrong password.
    struct Case {
        const char* what;
        std::string user, password;
    } cases[] = {
        {"wrong password", "alice", "Correct-Horse-8"},
        {"no credentials for the user", "carol", kPassword},
        {"anonymous", "", ""},
    };
    for (const auto& c : cases) {
        auto conn = Connect(Tcp(), Options(RPC_C_AUTHN_LEVEL_PKT_PRIVACY, c.user, c.password));
        ASSERT_TRUE(conn) << c.what;  // the bind itself goes through
        std::vector<uint8_t> out;
        ULONG fault = 0;
        // NTLM's last message travels in an AUTH3 PDU, which has no reply, so the client learns of
        // the refusal from its first call. That is why Open succeeded above.
        EXPECT_EQ(
            conn->Call(kOpEcho, StubOf([](NdrWriter& w) { NdrWriteBuffer(w, {}); }), &out, &fault),
            static_cast<RPC_STATUS>(ERROR_ACCESS_DENIED))
            << c.what;
        EXPECT_EQ(fault, NCA_S_FAULT_ACCESS_DENIED) << c.what;
        // ...and the connection is gone.
        EXPECT_EQ(conn->Call(kOpEcho, {}, &out), RPC_S_CALL_FAILED) << c.what;
    }
}

TEST_F(NtlmRpcTest, AForgedSignatureFaultsAndCloses) {
    CHILD_ONLY();
    auto c = Connect(Tcp(), Options(RPC_C_AUTHN_LEVEL_PKT_INTEGRITY));
    ASSERT_TRUE(c);
    std::vector<uint8_t> out;
    // A good call first shows that the logon worked, so the fault further down can come only from
    // the forged request.
    ASSERT_EQ(c->Call(kOpWhoAmI, {}, &out), RPC_S_OK);
    // A request whose verifier is the right shape with a signature of zeros.
    RpcPdu req;
    req.type = RPC_PDU_REQUEST;
    req.callId = 99;
    req.opnum = kOpWhoAmI;
    req.hasAuth = true;
    // The verifier has the type, level and signature length of a real one, so the request gets
    // past the checks of form and fails on the signature's value. SendRaw sends the bytes as they
    // are, without the client signing them.
    req.auth = {static_cast<BYTE>(RPC_C_AUTHN_WINNT), RPC_C_AUTHN_LEVEL_PKT_INTEGRITY, 0, 79231,
                std::vector<uint8_t>(NTLM_SIGNATURE_SIZE, 0)};
    ASSERT_EQ(c->SendRaw(RpcEncodePdu(req)), RPC_S_OK);
    RpcPdu reply;
    ASSERT_EQ(c->ReadPdu(&reply), RPC_S_OK);
    EXPECT_EQ(reply.type, RPC_PDU_FAULT);
    EXPECT_EQ(reply.status, NCA_S_FAULT_ACCESS_DENIED);
    EXPECT_EQ(c->ReadPdu(&reply), RPC_S_CALL_FAILED);
}

// These refusals come from Open itself, unlike a wrong password, which passes the bind and faults
// the first call. The pipe row uses privacy, a level that TCP accepts, so there it is the
// transport that decides. The row for no authentication still carries alice's name and hash,
// unlike the default options of a plain Connect.
TEST_F(NtlmRpcTest, OnlyNtlmAtConnectIntegrityOrPrivacyOverTcpIsAccepted) {
    CHILD_ONLY();
    struct Case {
        const char* what;
        bool pipe;
        BYTE level;
    } cases[] = {
        {"call level", false, RPC_C_AUTHN_LEVEL_CALL},
        {"packet level", false, RPC_C_AUTHN_LEVEL_PKT},
        {"none", false, RPC_C_AUTHN_LEVEL_NONE},
        {"the pipe keeps its peer's identity", true, RPC_C_AUTHN_LEVEL_PKT_PRIVACY},
    };
    for (const auto& c : cases) {
        RPC_BINDING_HANDLE h = nullptr;
        // The conditional yields a temporary string that lives to the end of the whole expression,
        // so its c_str stays valid during the call.
        ASSERT_EQ(RpcBindingFromStringBinding((c.pipe ? server_->npBinding() : Tcp()).c_str(), &h),
                  RPC_S_OK);
        std::unique_ptr<RpcClientConnection> conn;
        EXPECT_EQ(RpcClientConnection::Open(h, kTestInterfaceId, Options(c.level), &conn),
                  RPC_S_UNKNOWN_AUTHN_SERVICE)
            << c.what;
        // Open leaves the binding with the caller, whether it succeeds or fails. The check above
        // is an EXPECT so that a mismatch still reaches this line.
        RpcBindingFree(&h);
    }
}

// Plays the client's side by hand: the alter context carries the negotiate message, its response
// brings the challenge, and AUTH3 carries the answer. The keys in ntlm are ready for signing after
// that exchange, so the steps cannot be reordered.
TEST_F(NtlmRpcTest, TheLogonMayStartInAnAlterContext) {
    CHILD_ONLY();
    auto c = Connect(Tcp());  // a bind without authentication
    ASSERT_TRUE(c);
    NtlmClient ntlm("alice", "", NtOwfV1(kPassword), "", NTLMSSP_NEGOTIATE_SIGN);
    // This verifier is copied into the alter context, the AUTH3 and the request, so all three name
    // the same type, level and context id of 7. Just the credentials differ between them.
    RpcAuthVerifier verifier{static_cast<BYTE>(RPC_C_AUTHN_WINNT), RPC_C_AUTHN_LEVEL_PKT_INTEGRITY,
                             0, 7, ntlm.Negotiate()};
    RpcPdu alter;
    alter.type = RPC_PDU_ALTER_CONTEXT;
    alter.callId = 50;
    alter.maxXmitFrag = alter.maxRecvFrag = 5840;
    alter.assocGroupId = c->AssocGroup();
    RpcPresentationContext pc;
    pc.abstractSyntax = {kTestInterfaceId.SyntaxGUID, 1, 0};
    pc.transferSyntaxes.push_back(
        {NDR_TRANSFER_SYNTAX.SyntaxGUID, NDR_TRANSFER_SYNTAX.SyntaxVersion.MajorVersion, 0});
    alter.contexts.push_back(pc);
    alter.hasAuth = true;
    alter.auth = verifier;
    ASSERT_EQ(c->SendRaw(RpcEncodePdu(alter)), RPC_S_OK);
    RpcPdu resp;
    ASSERT_EQ(c->ReadPdu(&resp), RPC_S_OK);
    ASSERT_EQ(resp.type, RPC_PDU_ALTER_CONTEXT_RESP);
    ASSERT_TRUE(resp.hasAuth);
    RpcPdu auth3;
    auth3.type = RPC_PDU_AUTH3;
    auth3.callId = 50;
    auth3.hasAuth = true;
    auth3.auth = verifier;
    // Overwrites the negotiate message that came along with the copied verifier.
    ASSERT_TRUE(ntlm.Authenticate(resp.auth.credentials.data(), resp.auth.credentials.size(),
                                  &auth3.auth.credentials));
    ASSERT_EQ(c->SendRaw(RpcEncodePdu(auth3)), RPC_S_OK);
    // A request signed with the new keys runs as alice.
    RpcPdu req;
    req.type = RPC_PDU_REQUEST;
    req.callId = 51;
    req.opnum = kOpWhoAmI;
    req.hasAuth = true;
    req.auth = verifier;
    // The zeros reserve room for the signature. The encoder writes the fragment and authentication
    // lengths from this size, and RpcNtlmProtectPdu then works on the encoded bytes, so the space
    // has to exist before encoding.
    req.auth.credentials.assign(NTLM_SIGNATURE_SIZE, 0);
    std::vector<uint8_t> bytes = RpcEncodePdu(req);
    RpcNtlmProtectPdu(ntlm.Security(), bytes, false);
    ASSERT_EQ(c->SendRaw(bytes), RPC_S_OK);
    RpcPdu reply;
    ASSERT_EQ(c->ReadPdu(&reply), RPC_S_OK);
    ASSERT_EQ(reply.type, RPC_PDU_RESPONSE) << reply.status;
    NdrReader r(reply.stub.data(), reply.stub.size());
    EXPECT_EQ(r.U32(), 2001u);
}

TEST_F(NtlmRpcTest, AnAssociationIsJoinedOnlyByItsOwnUser) {
    CHILD_ONLY();
    auto first = Connect(Tcp(), Options(RPC_C_AUTHN_LEVEL_PKT_INTEGRITY));
    ASSERT_TRUE(first);
    NdrContextHandle handle = OpenHandle(*first, "alice's");
    // Opens a connection into the first one's association and returns null when the bind is
    // refused. Connect would not do here, since it reports a failed Open as a test failure.
    auto Join = [&](RpcClientOptions o) {
        o.assocGroupId = first->AssocGroup();
        RPC_BINDING_HANDLE h = nullptr;
        RpcBindingFromStringBinding(Tcp().c_str(), &h);
        std::unique_ptr<RpcClientConnection> c;
        RPC_STATUS s = RpcClientConnection::Open(h, kTestInterfaceId, o, &c);
        RpcBindingFree(&h);
        return s == RPC_S_OK ? std::move(c) : nullptr;
    };
    // Returns an empty string when the call fails, and the fault then tells why. The handle was
    // opened on the first connection, so a name coming back proves that the two share context
    // handles.
    auto NameOf = [&](RpcClientConnection& c, ULONG* fault) {
        std::vector<uint8_t> out;
        RPC_STATUS s =
            c.Call(kOpName, StubOf([&](NdrWriter& w) { w.ContextHandle(handle); }), &out, fault);
        return s == RPC_S_OK ? NdrReader(out.data(), out.size()).FixedString(RPC_DOCUMENT_ID_SIZE)
                             : std::string();
    };
    // alice again shares the handle.
    auto same = Join(Options(RPC_C_AUTHN_LEVEL_PKT_INTEGRITY));
    ASSERT_TRUE(same);
    ULONG fault = 0;
    EXPECT_EQ(NameOf(*same, &fault), "alice's");
    // Nobody over plain TCP joins, and bob's logon into it is refused.
    EXPECT_EQ(Join(RpcClientOptions{}), nullptr);
    // The bind succeeds because bob is not known until his last logon message arrives. The refusal
    // therefore appears at the first call, as with a wrong password.
    auto other = Join(Options(RPC_C_AUTHN_LEVEL_PKT_INTEGRITY, "bob", "Bobs-Own-1"));
    ASSERT_TRUE(other);
    EXPECT_EQ(NameOf(*other, &fault), "");
    EXPECT_EQ(fault, NCA_S_FAULT_ACCESS_DENIED);
}

// Runs a command without a shell-sensitive outside text; its output.
std::string RunTool(const std::vector<std::string>& argv, int* status) {
    // The first element is the program and the rest are its arguments, so argv must not be empty.
    // Standard error is appended to the output so that a failed check can print the tool's own
    // message.
    ProgramResult r = RunPeer(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    *status = r.exitCode;
    return r.out + r.err;
}

TEST_F(NtlmRpcTest, TsharkReadsTheLogon) {
    CHILD_ONLY();
    std::ostringstream dump;
    RpcClientOptions options = Options(RPC_C_AUTHN_LEVEL_PKT_PRIVACY);
    // Writes the hex dump that text2pcap reads: a direction letter, then lines of an offset and up
    // to 16 bytes. The offset starts again at 000000 for each PDU, which begins a new packet. A
    // 40-byte PDU gives the offsets 000000, 000010 and 000020. The lambda holds a reference to
    // dump, which therefore has to outlive the connection.
    options.tap = [&](bool sent, const std::vector<uint8_t>& pdu) {
        dump << (sent ? "O" : "I") << "\n";
        for (size_t i = 0; i < pdu.size(); i += 16) {
            // A full line takes 6 digits and 16 times 3 characters, 54 in all, plus the
            // terminator.
            char line[80];
            int n = std::snprintf(line, sizeof line, "%06zx", i);
            for (size_t k = i; k < pdu.size() && k < i + 16; ++k)
                n += std::snprintf(line + n, sizeof line - n, " %02x", pdu[k]);
            dump << line << "\n";
        }
    };
    auto c = Connect(Tcp(), options);
    ASSERT_TRUE(c);
    std::vector<uint8_t> out;
    ASSERT_EQ(c->Call(kOpWhoAmI, {}, &out), RPC_S_OK);
    // Ends the connection before the dump is read.
    c.reset();
    std::string text = home_ / "logon.txt", pcap = home_ / "logon.pcap";
    // The temporary stream is flushed and closed at the end of this statement, so text2pcap finds
    // the complete file.
    std::ofstream(text) << dump.str();
    int status;
    // The tap sees bare PDUs, so text2pcap puts made-up IPv4 and TCP headers in front of them. The
    // -D option makes it read the direction letters.
    std::string log = RunTool(
        {"text2pcap", "-q", "-D", "-4", "10.0.0.1,10.0.0.2", "-T", "50000,1019", text, pcap},
        &status);
    ASSERT_EQ(status, 0) << log;
    std::string fields =
        RunTool({"tshark", "-r", pcap, "-Y", "ntlmssp.auth.username", "-T", "fields", "-e",
                 "ntlmssp.auth.username", "-e", "ntlmssp.auth.domain"},
                &status);
    ASSERT_EQ(status, 0) << fields;
    EXPECT_NE(fields.find("alice"), std::string::npos) << fields;
    // The challenge came from this computer, with NTLMv2 asked and answered.
    std::string challenge = RunTool(
        {"tshark", "-r", pcap, "-Y", "ntlmssp.messagetype == 2", "-T", "fields", "-e",
         "ntlmssp.challenge.target_info.nb_computer_name", "-e", "ntlmssp.ntlmserverchallenge"},
        &status);
    EXPECT_NE(challenge.find(ComputerName()), std::string::npos) << challenge;
    // The filter passes just packets that hold an NTLMv2 response, so finding alice in the output
    // shows which kind of response she sent.
    std::string v2 = RunTool({"tshark", "-r", pcap, "-Y", "ntlmssp.ntlmv2_response", "-T", "fields",
                              "-e", "ntlmssp.auth.username"},
                             &status);
    EXPECT_NE(v2.find("alice"), std::string::npos) << v2;
}

}  // namespace
