/*
 * Pins the PDU encoder and decoder to fixed bytes. Each row of a table pairs a filled-in PDU with
 * its hex text; the first test encodes the PDU, decodes the bytes and encodes the result again, in
 * both byte orders. Comparing encoded bytes stands in for comparing fields one by one. The second
 * test takes two rows of the same table by index, damages a copy of their bytes and expects the
 * decoder to refuse it, so the order of the rows matters.
 */
#include "platform/rpcpdu.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ndr.h"

namespace {

// Turns pairs of hex digits into bytes and skips other characters, so the golden texts can be
// spaced by field. Capital letters are skipped too, so digits must be lower case. A first digit
// waits in nibble, where -1 means none: 'd' waits as 13, and '0' completes it to 0xd0. An odd
// digit at the end is dropped.
std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

// Comparing text instead of vectors makes a failed check print both PDUs as readable hex.
std::string ToHex(const std::vector<uint8_t>& b) {
    std::string s;
    char buf[4];
    for (uint8_t x : b) {
        snprintf(buf, sizeof buf, "%02x", x);
        s += buf;
    }
    return s;
}

// On the wire the first three GUID fields are little-endian and the last eight bytes keep their
// order, so 906B0CE0 appears in the golden texts as e00c6b90.
RpcSyntaxId Interface() {
    RpcSyntaxId s;
    GuidFromString("906B0CE0-C70B-1067-B317-00DD010662DA", &s.uuid);
    s.major = 1;
    return s;
}

RpcSyntaxId Ndr() {
    RpcSyntaxId s;
    GuidFromString("8A885D04-1CEB-11C9-9FE8-08002B104860", &s.uuid);
    s.major = 2;
    return s;
}

// What fill does not set keeps the defaults of RpcPdu, which the golden texts show as flags 03 and
// a data representation starting with 10. The check before the call is needed because calling an
// empty std::function throws.
RpcPdu Make(BYTE type, ULONG callId, const std::function<void(RpcPdu&)>& fill = {}) {
    RpcPdu p;
    p.type = type;
    p.callId = callId;
    if (fill) fill(p);
    return p;
}

// One PDU of each kind with its bytes as they travel.
struct Case {
    const char* name;
    RpcPdu pdu;
    const char* golden;
};

// BrokenPdusAreRefused uses row 0 (bind) and row 9 (auth3) by index, so new rows belong at the
// end.
const Case kCases[] = {
    {"bind",
     Make(RPC_PDU_BIND, 1,
          [](RpcPdu& p) {
              // 5840 is 0x16d0 and travels as d016. The length of 0x48 is 72: a 16-byte header, 12
              // bytes up to the context list, and 44 for one context with one transfer syntax.
              p.maxXmitFrag = p.maxRecvFrag = 5840;
              p.contexts.push_back({0, Interface(), {Ndr()}});
          }),
     "05000b0310000000 4800 0000 01000000"
     "d016 d016 00000000 01 00 0000"
     "0000 01 00 e00c6b900bc76710b31700dd010662da 0100 0000"
     "045d888aeb1cc9119fe808002b104860 0200 0000"},
    {"bind_ack",
     Make(RPC_PDU_BIND_ACK, 1,
          [](RpcPdu& p) {
              p.maxXmitFrag = p.maxRecvFrag = 5840;
              p.assocGroupId = 0x1234;
              // The length sent is 5 because it counts the terminating zero. The address then ends
              // at offset 31, and one pad byte brings the result list to a multiple of 4.
              p.secondaryAddress = "1019";
              p.results.push_back({RPC_CONTEXT_ACCEPTANCE, 0, Ndr()});
          }),
     "05000c0310000000 3c00 0000 01000000"
     "d016 d016 34120000 0500 3130313900 00"
     "01 00 0000 0000 0000 045d888aeb1cc9119fe808002b104860 02000000"},
    {"bind_nak",
     Make(RPC_PDU_BIND_NAK, 1,
          [](RpcPdu& p) {
              p.rejectReason = RPC_REJECT_AUTHENTICATION_TYPE_NOT_RECOGNIZED;
              p.versions = {{5, 0}};
          }),
     "05000d0310000000 1500 0000 01000000 0800 01 0500"},
    {"alter_context",
     Make(RPC_PDU_ALTER_CONTEXT, 2,
          [](RpcPdu& p) {
              p.maxXmitFrag = p.maxRecvFrag = 5840;
              p.assocGroupId = 0x1234;
              p.contexts.push_back({1, Interface(), {Ndr()}});
          }),
     "05000e0310000000 4800 0000 02000000"
     "d016 d016 34120000 01 00 0000"
     "0100 01 00 e00c6b900bc76710b31700dd010662da 0100 0000"
     "045d888aeb1cc9119fe808002b104860 0200 0000"},
    {"alter_context_resp: no secondary address",
     Make(RPC_PDU_ALTER_CONTEXT_RESP, 2,
          [](RpcPdu& p) {
              p.maxXmitFrag = p.maxRecvFrag = 5840;
              p.assocGroupId = 0x1234;
              // Without an address its length is 0, and two pad bytes follow to align the result
              // list. A rejected context still takes the room of a transfer syntax.
              p.results.push_back(
                  {RPC_CONTEXT_PROVIDER_REJECTION, RPC_REASON_ABSTRACT_SYNTAX_NOT_SUPPORTED, {}});
          }),
     "05000f0310000000 3800 0000 02000000"
     "d016 d016 34120000 0000 0000"
     "01 00 0000 0200 0100 00000000000000000000000000000000 00000000"},
    {"request",
     Make(RPC_PDU_REQUEST, 3,
          [](RpcPdu& p) {
              p.allocHint = 4;
              p.opnum = 18;
              p.stub = {1, 2, 3, 4};
          }),
     "0500000310000000 1c00 0000 03000000 04000000 0000 1200 01020304"},
    {"request with object uuid",
     Make(RPC_PDU_REQUEST, 3,
          [](RpcPdu& p) {
              // The flags are added to, not replaced, so 03 becomes 83. The flag makes the encoder
              // put the 16-byte object UUID between the opnum and the stub.
              p.flags |= PFC_OBJECT_UUID;
              p.object = Interface().uuid;
              p.opnum = 1;
          }),
     "0500008310000000 2800 0000 03000000 00000000 0000 0100 e00c6b900bc76710b31700dd010662da"},
    {"response, middle fragment",
     Make(RPC_PDU_RESPONSE, 3,
          [](RpcPdu& p) {
              // Neither the first nor the last fragment flag is set. The hint of 60004, or 0xea64,
              // is independent of the two stub bytes carried here.
              p.flags = 0;
              p.allocHint = 60004;
              p.stub = {9, 9};
          }),
     "0500020010000000 1a00 0000 03000000 64ea0000 0000 00 00 0909"},
    {"fault",
     Make(RPC_PDU_FAULT, 3,
          [](RpcPdu& p) {
              p.flags |= PFC_DID_NOT_EXECUTE;
              p.status = NCA_OP_RNG_ERROR;
          }),
     "0500032310000000 2000 0000 03000000 00000000 0000 00 00 0200011c 00000000"},
    {"auth3",
     Make(RPC_PDU_AUTH3, 4,
          [](RpcPdu& p) {
              // Four filler bytes stand between the header and the verifier. The authentication
              // length is 2, for the credentials alone, while the total of 30 also includes the
              // filler and the verifier's 8 fixed bytes.
              p.hasAuth = true;
              p.auth.authType = 10;
              p.auth.authLevel = 2;
              p.auth.contextId = 0;
              p.auth.credentials = {'N', 'T'};
          }),
     "0500100310000000 1e00 0200 04000000 00000000 0a 02 00 00 00000000 4e54"},
    {"bind with authentication: pad counted",
     Make(RPC_PDU_BIND, 1,
          [](RpcPdu& p) {
              p.maxXmitFrag = p.maxRecvFrag = 5840;
              p.hasAuth = true;
              p.auth.authType = 10;
              p.auth.authLevel = 2;
              // The body ends at offset 28, already a multiple of 4, so the pad count is 0 and the
              // verifier follows directly.
              p.auth.credentials = {1};
          }),
     "05000b0310000000 2500 0100 01000000 d016 d016 00000000 00 00 0000 0a 02 00 00 00000000 01"},
    {"shutdown", Make(RPC_PDU_SHUTDOWN, 0), "0500110310000000 1000 0000 00000000"},
    {"co_cancel", Make(RPC_PDU_CO_CANCEL, 5), "0500120310000000 1000 0000 05000000"},
    {"orphaned", Make(RPC_PDU_ORPHANED, 5), "0500130310000000 1000 0000 05000000"},
};

TEST(RpcPdu, EveryKindHasItsGoldenBytesAndRoundTrips) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> golden = Hex(c.golden);
        std::vector<uint8_t> bytes = RpcEncodePdu(c.pdu);
        EXPECT_EQ(ToHex(bytes), ToHex(golden));

        RpcPdu decoded;
        ASSERT_TRUE(RpcDecodePdu(golden.data(), golden.size(), &decoded));
        EXPECT_EQ(decoded.fragLength, golden.size());
        EXPECT_EQ(ToHex(RpcEncodePdu(decoded)), ToHex(golden));

        // The same PDU sent big-endian decodes to the same values.
        RpcPdu big = c.pdu;
        // The first data representation byte selects the byte order: 0x10 is little-endian and
        // 0x00 big-endian. Just the size can be compared with the golden bytes here, since the
        // numbers are swapped.
        big.drep[0] = 0x00;
        std::vector<uint8_t> bigBytes = RpcEncodePdu(big);
        EXPECT_EQ(bigBytes.size(), golden.size());
        RpcPdu fromBig;
        ASSERT_TRUE(RpcDecodePdu(bigBytes.data(), bigBytes.size(), &fromBig));
        EXPECT_TRUE(fromBig.BigEndian());
        // Decoded fields hold plain values whatever order they came in, so switching this byte
        // back must reproduce the golden bytes.
        fromBig.drep[0] = 0x10;
        EXPECT_EQ(ToHex(RpcEncodePdu(fromBig)), ToHex(golden));
    }
}

TEST(RpcPdu, BrokenPdusAreRefused) {
    std::vector<uint8_t> bind = Hex(kCases[0].golden);
    std::vector<uint8_t> auth3 = Hex(kCases[9].golden);
    struct Broken {
        const char* name;
        // Edits the bytes in place, at offsets that fit the base row. In the bind, byte 8 is the
        // low length byte, 24 the context count and 30 the transfer syntax count; in the auth3,
        // byte 22 is the pad count. The cut case also sets the length to 16, so it agrees with the
        // size and the absent body is what must be noticed.
        std::function<void(std::vector<uint8_t>&)> change;
        const std::vector<uint8_t>* base;
    } broken[] = {
        {"cut after the header",
         [](auto& b) {
             b.resize(16);
             b[8] = 16;
         },
         &bind},
        {"length disagrees", [](auto& b) { b.pop_back(); }, &bind},
        {"version 4", [](auto& b) { b[0] = 4; }, &bind},
        {"minor version 2", [](auto& b) { b[1] = 2; }, &bind},
        {"unknown kind", [](auto& b) { b[2] = 1; }, &bind},
        {"more contexts than bytes", [](auto& b) { b[24] = 5; }, &bind},
        {"more transfer syntaxes than bytes", [](auto& b) { b[30] = 3; }, &bind},
        {"auth length past the PDU", [](auto& b) { b[10] = 0xff; }, &auth3},
        {"auth pad past the body", [](auto& b) { b[22] = 0xff; }, &auth3},
        {"EBCDIC", [](auto& b) { b[4] = 0x11; }, &bind},
    };
    for (const Broken& k : broken) {
        // A fresh copy for each row keeps one row's damage out of the next.
        std::vector<uint8_t> bytes = *k.base;
        k.change(bytes);
        RpcPdu pdu;
        EXPECT_FALSE(RpcDecodePdu(bytes.data(), bytes.size(), &pdu)) << k.name;
    }
}

}  // namespace
