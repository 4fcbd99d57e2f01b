// NTLM: the digests and cipher against their RFC vectors, the NTLMv2
// computations and session security against the published NTLM protocol
// vectors, and both ends of a logon against each other.
#include "platform/ntlm.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <string>

namespace {

// The high half of each byte is written first, so 0x4f gives "4f". The digits are lower case, and
// expected values in this file must be too, because digests are compared as text.
std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
std::string Hex(const Digest16& d) {
    return Hex(d.data(), d.size());
}
std::string Hex(const std::vector<uint8_t>& v) {
    return Hex(v.data(), v.size());
}
// Turns hex text back into bytes, two digits at a time. The condition i + 1 < size keeps an empty
// string from wrapping below zero and drops a single digit left over at the end.
std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return v;
}

// The inputs run from 0 to 80 bytes to cross MD4's 64-byte block. The 62-byte text fits one block,
// but with its padding byte and 8-byte length it needs 71 bytes and so a second block; the 80-byte
// text itself passes into the second.
TEST(NtlmCrypto, Md4MatchesRfc1320) {
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(Md4(c.text, std::strlen(c.text))), c.digest) << '"' << c.text << '"';
}

TEST(NtlmCrypto, Rc4AndHmacMd5MatchTheirVectors) {
    // RC4 XORs its keystream into the buffer, so applying it to zeros leaves the bare keystream,
    // which is what the vector lists. A cipher that started over at the second call would show
    // b2396305f03dc027ccc3 again from byte 10.
    uint8_t stream[32] = {};
    const uint8_t key[] = {1, 2, 3, 4, 5};
    Rc4 rc4(key, sizeof key);
    // In two pieces: the stream continues across calls.
    rc4.Apply(stream, 10);
    rc4.Apply(stream + 10, 22);
    EXPECT_EQ(Hex(stream, 32), "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919");
    std::string text = "Plaintext";
    Rc4 k("Key", 3);
    k.Apply(text.data(), text.size());
    EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
              "bbf316e8d940af0ad3");

    // Both HMAC keys here, 16 and 4 bytes, are shorter than MD5's 64-byte block, so they are
    // padded with zeros and not hashed first.
    std::vector<uint8_t> k1(16, 0x0b);
    EXPECT_EQ(Hex(HmacMd5(k1.data(), k1.size(), "Hi There", 8)),
              "9294727a3638bb1c13f48ef8158bfc9d");
    const char* data = "what do ya want for nothing?";
    EXPECT_EQ(Hex(HmacMd5("Jefe", 4, data, std::strlen(data))), "750c783e6ab0b503eaa86e310a5db738");
}

// The published NTLMv2 example: user "User", domain "Domain", password
// "Password", server "Server", time 0, client challenge aa..aa, random
// session key 55..55.
TEST(NtlmVectors, NtlmV2ResponseAndKeys) {
    // Each value feeds the next: the password's hash keys the hash over user and domain, and that
    // one keys the response. Checking every stage shows at which of them a wrong result first
    // appears.
    Digest16 nt = NtOwfV1("Password");
    EXPECT_EQ(Hex(nt), "a4f49c406510bdcab6824ee7c30fd852");
    Digest16 key = NtOwfV2(nt, "User", "Domain");
    EXPECT_EQ(Hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");

    NtlmChallengeBytes server = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    NtlmChallengeBytes client;
    client.fill(0xaa);
    // Each pair is a little-endian id, a byte length and the UTF-16 text: 0200 0c00 is id 2 with
    // 12 bytes, the six letters of "Domain". The closing 00000000 is the end marker, which the
    // encoder adds itself since the list does not name it.
    std::vector<uint8_t> info =
        EncodeAvPairs({{MSV_AV_NB_DOMAIN_NAME, Utf16LeFromUtf8("Domain")},
                       {MSV_AV_NB_COMPUTER_NAME, Utf16LeFromUtf8("Server")}});
    EXPECT_EQ(Hex(info),
              "02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000");
    NtlmV2Result r = ComputeNtlmV2(key, server, client, 0, info);
    // Only the leading 16 bytes, the keyed proof, are compared; the data the proof was computed
    // over follows them in the response.
    EXPECT_EQ(Hex(r.ntResponse.data(), 16), "68cd0ab851e51c96aabc927bebef6a1c");
    EXPECT_EQ(Hex(r.sessionBaseKey), "8de40ccadbc14a82f15cb0ad0de95ca3");
    // The LM response is 24 bytes: a 16-byte HMAC and then the client challenge in clear, seen
    // here as the closing run of aa.
    EXPECT_EQ(Hex(r.lmResponse), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");

    // This is the key exchange step: the random session key travels encrypted under the session
    // base key. RC4 is its own inverse, so a server holding the same base key gets the 55 bytes
    // back.
    std::vector<uint8_t> encrypted(16, 0x55);
    Rc4(r.sessionBaseKey.data(), 16).Apply(encrypted.data(), encrypted.size());
    EXPECT_EQ(Hex(encrypted), "c5dad2544fc9799094ce1ce90bc9d03e");
}

TEST(NtlmVectors, SealingWithExtendedSessionSecurity) {
    const ULONG flags = 0xe28a8233;  // the example's negotiated flags
    Digest16 session;
    session.fill(0x55);
    NtlmSessionSecurity client;
    // The last argument tells the two ends apart, false here and true for the server below. What
    // one end uses as its outgoing keys the other must use as its incoming ones, or nothing it
    // receives would verify.
    client.Start(flags, session, false);
    EXPECT_EQ(Hex(client.OutSigningKey()), "4788dc861b4782f35d43fd98fe1a2d39");
    EXPECT_EQ(Hex(client.OutSealingKey()), "59f600973cc4960a25480a7c196e4c58");

    std::vector<uint8_t> message = Utf16LeFromUtf8("Plaintext");
    uint8_t signature[16];
    client.Protect(message.data(), message.size(), 0, message.size(), true, signature);
    EXPECT_EQ(Hex(message), "54e50165bf1936dc996020c1811b0f06fb5f");
    // The signature is version 1, eight checksum bytes and a sequence number, which is 0 for the
    // first message.
    EXPECT_EQ(Hex(signature, 16), "010000007fb38ec5c55d497600000000");

    // The server undoes it, and refuses the same signature a second time.
    NtlmSessionSecurity server;
    server.Start(flags, session, true);
    // Unprotect decrypts in place, so the sealed bytes must be copied first; otherwise the second
    // attempt below would be made on plain text and fail for the wrong reason.
    std::vector<uint8_t> copy = message;
    ASSERT_TRUE(
        server.Unprotect(message.data(), message.size(), 0, message.size(), true, signature));
    EXPECT_EQ(message, Utf16LeFromUtf8("Plaintext"));
    // By now the server counts on sequence number 1 and its cipher stream has moved on, so bytes
    // that verified a moment ago no longer do.
    EXPECT_FALSE(server.Unprotect(copy.data(), copy.size(), 0, copy.size(), true, signature));
}

struct Account {
    std::string name;
    std::string password;
};

NtlmServer::HashLookup Store(const std::vector<Account>& accounts) {
    // The accounts are captured by value, so the lookup stays usable after the list passed to
    // Store is gone. Names match without regard to case, the first match wins, and the stored
    // spelling is handed back. When nothing matches, neither output is written.
    return [accounts](const std::string& user, std::string* canonical, Digest16* hash) {
        for (const auto& a : accounts)
            if (strcasecmp(a.name.c_str(), user.c_str()) == 0) {
                *canonical = a.name;
                *hash = NtOwfV1(a.password);
                return true;
            }
        return false;
    };
}

// A fixed clock value makes the challenge's timestamp predictable. Stored little-endian it reads
// 00 00 00 00 00 00 d9 01, the bytes the challenge test looks for.
constexpr ULONGLONG kTime = 0x01D9000000000000ull;

// One logon from NEGOTIATE to AUTHENTICATE.
NtlmRefusal Logon(NtlmClient& client, NtlmServer& server, const NtlmServer::HashLookup& store) {
    std::vector<uint8_t> challenge, authenticate;
    std::vector<uint8_t> negotiate = client.Negotiate();
    // EXPECT is used because the fatal ASSERT macros need a function returning void, and this one
    // returns the server's verdict.
    EXPECT_TRUE(server.Negotiate(negotiate.data(), negotiate.size(), &challenge));
    EXPECT_TRUE(client.Authenticate(challenge.data(), challenge.size(), &authenticate));
    return server.Authenticate(authenticate.data(), authenticate.size(), store);
}

TEST(NtlmExchange, ClientAndServerAgreeOnUserAndKeys) {
    auto store = Store({{"alice", "s3cret pass"}});
    NtlmServer server("TESSHOST", kTime);
    NtlmClient client("Alice", "tesshost", NtOwfV1("s3cret pass"), "WS1",
                      NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_SEAL);
    ASSERT_EQ(Logon(client, server, store), NtlmRefusal::kNone);
    EXPECT_EQ(server.User(), "alice");
    EXPECT_TRUE(server.Flags() & NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY);
    EXPECT_TRUE(server.Flags() & NTLMSSP_NEGOTIATE_KEY_EXCH);

    // Messages both ways, signed or sealed, in the order a connection sends them.
    for (int round = 0; round < 3; ++round) {
        // Rounds 0 and 2 are sealed and round 1 is only signed. Mixing them shows that a message
        // left in clear does not put the two ends' cipher streams or sequence numbers out of step
        // for the sealed one after it.
        bool seal = round != 1;
        std::string text = "request " + std::to_string(round);
        std::vector<uint8_t> m(text.begin(), text.end());
        uint8_t sig[16];
        client.Security().Protect(m.data(), m.size(), 0, m.size(), seal, sig);
        ASSERT_TRUE(server.Security().Unprotect(m.data(), m.size(), 0, m.size(), seal, sig));
        EXPECT_EQ(std::string(m.begin(), m.end()), text);
        server.Security().Protect(m.data(), m.size(), 0, m.size(), seal, sig);
        ASSERT_TRUE(client.Security().Unprotect(m.data(), m.size(), 0, m.size(), seal, sig));
    }
    // A changed byte is caught.
    std::vector<uint8_t> m = {1, 2, 3, 4};
    uint8_t sig[16];
    client.Security().Protect(m.data(), m.size(), 0, 0, false, sig);
    m[2] ^= 1;
    EXPECT_FALSE(server.Security().Unprotect(m.data(), m.size(), 0, 0, false, sig));
}

TEST(NtlmExchange, RefusalsNameTheirCause) {
    auto store = Store({{"alice", "right"}});
    struct Case {
        const char* what;
        std::string user, domain, password;
        NtlmRefusal expected;
    } cases[] = {
        {"right password, empty domain", "alice", "", "right", NtlmRefusal::kNone},
        {"right password, dot domain", "alice", ".", "right", NtlmRefusal::kNone},
        {"wrong password", "alice", "", "wrong", NtlmRefusal::kWrongResponse},
        {"unknown user", "bob", "", "right", NtlmRefusal::kUnknownUser},
        {"another domain", "alice", "CORP", "right", NtlmRefusal::kForeignDomain},
        {"no user name", "", "", "", NtlmRefusal::kAnonymous},
    };
    // Each row gets a new server, so an empty User() after a refusal means that this logon set no
    // name. An empty domain and "." both count as this computer, while a foreign domain is refused
    // even with the right password.
    for (const auto& c : cases) {
        NtlmServer server("TESSHOST", kTime);
        NtlmClient client(c.user, c.domain, NtOwfV1(c.password), "", 0);
        EXPECT_EQ(Logon(client, server, store), c.expected) << c.what;
        EXPECT_EQ(server.User(), c.expected == NtlmRefusal::kNone ? "alice" : "") << c.what;
    }
}

// Builds AUTHENTICATE messages by hand from a real challenge.
class NtlmForged : public ::testing::Test {
  protected:
    // Runs the exchange up to the client's last message but does not hand that to server_, which
    // is left with its challenge open. Tests then alter either the raw bytes in good_ or the
    // decoded fields in message_ and submit the result through Try.
    void SetUp() override {
        NtlmClient client("alice", "", NtOwfV1("right"), "", 0);
        negotiate_ = client.Negotiate();
        ASSERT_TRUE(server_.Negotiate(negotiate_.data(), negotiate_.size(), &challenge_));
        ASSERT_TRUE(client.Authenticate(challenge_.data(), challenge_.size(), &good_));
        ASSERT_TRUE(DecodeAuthenticate(good_.data(), good_.size(), &message_));
    }
    // Can be called several times in one test: a refused message does not use up the challenge, as
    // the MIC test shows by having good_ accepted after two refusals.
    NtlmRefusal Try(const std::vector<uint8_t>& bytes) {
        return server_.Authenticate(bytes.data(), bytes.size(), Store({{"alice", "right"}}));
    }
    NtlmServer server_{"TESSHOST", kTime};
    std::vector<uint8_t> negotiate_, challenge_, good_;
    NtlmAuthenticateMessage message_;
};

TEST_F(NtlmForged, NtlmV1AndLmResponsesAreRefused) {
    NtlmAuthenticateMessage m = message_;
    m.ntResponse.assign(24, 0x11);  // the size of an NTLMv1 response
    m.micRoom = false;
    EXPECT_EQ(Try(EncodeAuthenticate(m)), NtlmRefusal::kNotNtlmV2);
    // With no NT response at all the verdict changes to anonymous, although the message still
    // names a user.
    m.ntResponse.clear();  // LM only
    EXPECT_EQ(Try(EncodeAuthenticate(m)), NtlmRefusal::kAnonymous);
}

TEST_F(NtlmForged, AnonymousFlagIsRefused) {
    NtlmAuthenticateMessage m = message_;
    // Changing the flags also invalidates the MIC the message carries, so the expected kAnonymous
    // shows that this flag is judged before the MIC.
    m.flags |= NTLMSSP_NEGOTIATE_ANONYMOUS;
    EXPECT_EQ(Try(EncodeAuthenticate(m)), NtlmRefusal::kAnonymous);
}

TEST_F(NtlmForged, MicIsCheckedWhenTheClientSaysItSentOne) {
    ASSERT_TRUE(message_.micRoom);  // the challenge carries a timestamp
    std::vector<uint8_t> bad = good_;
    bad[NTLM_MIC_OFFSET] ^= 0x80;
    EXPECT_EQ(Try(bad), NtlmRefusal::kWrongMic);
    // A MIC promised in the response but left out of the message.
    NtlmAuthenticateMessage m = message_;
    // The promise sits inside the NT response and is covered by its proof, so it cannot be dropped
    // along with the MIC. That is how the server can tell a removed MIC from one that was never
    // sent.
    m.micRoom = false;
    EXPECT_EQ(Try(EncodeAuthenticate(m)), NtlmRefusal::kWrongMic);
    EXPECT_EQ(Try(good_), NtlmRefusal::kNone);
}

TEST_F(NtlmForged, TruncatedAndOutOfBoundsMessagesAreRefused) {
    // 0 is no data, 8 is the length of the signature alone, 63 is one byte short of the fixed
    // fields (8 + 4 + 6 * 8 + 4 = 64), and the last length cuts off the message's final byte. For
    // 0 the vector's data() may be null, so the size has to be checked before anything is read.
    for (size_t n : {size_t(0), size_t(8), size_t(63), good_.size() - 1}) {
        std::vector<uint8_t> cut(good_.begin(), good_.begin() + n);
        EXPECT_NE(Try(cut), NtlmRefusal::kNone) << n << " bytes";
    }
    std::vector<uint8_t> wild = good_;
    // Bytes 24 and 25 are the low half of a little-endian 32-bit offset; 0xFFFF moves the field to
    // 65535, far past the end of this short message.
    wild[24] = 0xFF, wild[25] = 0xFF;  // the NT response's offset
    EXPECT_EQ(Try(wild), NtlmRefusal::kMalformed);
    // A challenge is needed first.
    NtlmServer fresh("TESSHOST", kTime);
    EXPECT_EQ(fresh.Authenticate(good_.data(), good_.size(), Store({{"alice", "right"}})),
              NtlmRefusal::kMalformed);
}

TEST(NtlmMessages, ChallengeCarriesThisComputerAndATimestamp) {
    NtlmServer server("TESSHOST", kTime);
    NtlmNegotiateMessage neg;
    neg.flags = NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_SIGN;
    std::vector<uint8_t> n = EncodeNegotiate(neg), c1, c2;
    ASSERT_TRUE(server.Negotiate(n.data(), n.size(), &c1));
    ASSERT_TRUE(server.Negotiate(n.data(), n.size(), &c2));
    NtlmChallengeMessage ch, ch2;
    ASSERT_TRUE(DecodeChallenge(c1.data(), c1.size(), &ch));
    ASSERT_TRUE(DecodeChallenge(c2.data(), c2.size(), &ch2));
    EXPECT_EQ(ch.targetName, "TESSHOST");
    EXPECT_NE(ch.serverChallenge, ch2.serverChallenge);  // fresh each time
    EXPECT_TRUE(ch.flags & NTLMSSP_NEGOTIATE_SIGN);
    EXPECT_FALSE(ch.flags & NTLMSSP_NEGOTIATE_SEAL);  // not asked for
    std::vector<NtlmAvPair> pairs;
    ASSERT_TRUE(DecodeAvPairs(ch.targetInfo.data(), ch.targetInfo.size(), &pairs));
    // Both start false, so a pair that is missing fails the test just as a wrong value does.
    bool computer = false, stamp = false;
    for (const auto& p : pairs) {
        if (p.id == MSV_AV_NB_COMPUTER_NAME) computer = p.value == Utf16LeFromUtf8("TESSHOST");
        if (p.id == MSV_AV_TIMESTAMP) stamp = p.value == Bytes("000000000000d901");
    }
    EXPECT_TRUE(computer);
    EXPECT_TRUE(stamp);
}

TEST(NtlmMessages, TextRoundTripsThroughUtf16) {
    std::string text = "Ab\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // A b é € 😀
    std::vector<uint8_t> u = Utf16LeFromUtf8(text);
    // A, b, é and € take two bytes each in UTF-16 and the emoji takes a surrogate pair of four: 4
    // * 2 + 4 = 12, from 11 bytes of UTF-8.
    EXPECT_EQ(u.size(), 12u);
    std::string back;
    ASSERT_TRUE(Utf8FromUtf16Le(u.data(), u.size(), &back));
    EXPECT_EQ(back, text);
    // Little-endian 0xD800, a high surrogate with no low one after it. It stands for no character,
    // so the conversion must fail.
    const uint8_t lone[] = {0x00, 0xD8};
    EXPECT_FALSE(Utf8FromUtf16Le(lone, 2, &back));
}

}  // namespace
