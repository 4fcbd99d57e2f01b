// The PDUs of the DCE/RPC connection-oriented protocol 5.0: one structure for
// every kind, encoded little-endian and decoded in either byte order. Used by
// the RPC server run time and the client library; pure functions, reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ndr.h"
#include "platform/nttypes.h"

constexpr BYTE RPC_PROTOCOL_VERSION = 5;
constexpr size_t RPC_PDU_HEADER_SIZE = 16;
constexpr size_t RPC_REQUEST_HEADER_SIZE = 24;
constexpr size_t RPC_RESPONSE_HEADER_SIZE = 24;
constexpr size_t RPC_FAULT_HEADER_SIZE = 32;
constexpr size_t RPC_AUTH_TRAILER_SIZE = 8;
// The fragment size every implementation must accept.
constexpr USHORT RPC_MIN_FRAGMENT_SIZE = 1432;

enum RpcPduType : BYTE {
    RPC_PDU_REQUEST = 0,
    RPC_PDU_RESPONSE = 2,
    RPC_PDU_FAULT = 3,
    RPC_PDU_BIND = 11,
    RPC_PDU_BIND_ACK = 12,
    RPC_PDU_BIND_NAK = 13,
    RPC_PDU_ALTER_CONTEXT = 14,
    RPC_PDU_ALTER_CONTEXT_RESP = 15,
    RPC_PDU_AUTH3 = 16,
    RPC_PDU_SHUTDOWN = 17,
    RPC_PDU_CO_CANCEL = 18,
    RPC_PDU_ORPHANED = 19,
};

constexpr BYTE PFC_FIRST_FRAG = 0x01;
constexpr BYTE PFC_LAST_FRAG = 0x02;
constexpr BYTE PFC_PENDING_CANCEL = 0x04;
constexpr BYTE PFC_CONC_MPX = 0x10;
constexpr BYTE PFC_DID_NOT_EXECUTE = 0x20;
constexpr BYTE PFC_MAYBE = 0x40;
constexpr BYTE PFC_OBJECT_UUID = 0x80;

// Presentation-context results and reasons of bind_ack and alter_context_resp.
constexpr USHORT RPC_CONTEXT_ACCEPTANCE = 0;
constexpr USHORT RPC_CONTEXT_USER_REJECTION = 1;
constexpr USHORT RPC_CONTEXT_PROVIDER_REJECTION = 2;
constexpr USHORT RPC_REASON_NOT_SPECIFIED = 0;
constexpr USHORT RPC_REASON_ABSTRACT_SYNTAX_NOT_SUPPORTED = 1;
constexpr USHORT RPC_REASON_TRANSFER_SYNTAXES_NOT_SUPPORTED = 2;
constexpr USHORT RPC_REASON_LOCAL_LIMIT_EXCEEDED = 3;

// bind_nak reasons.
constexpr USHORT RPC_REJECT_NOT_SPECIFIED = 0;
constexpr USHORT RPC_REJECT_TEMPORARY_CONGESTION = 1;
constexpr USHORT RPC_REJECT_LOCAL_LIMIT_EXCEEDED = 2;
constexpr USHORT RPC_REJECT_PROTOCOL_VERSION_NOT_SUPPORTED = 4;
constexpr USHORT RPC_REJECT_AUTHENTICATION_TYPE_NOT_RECOGNIZED = 8;

// Fault statuses sent by the run time.
constexpr ULONG NCA_S_FAULT_OTHER = 0x00000001;
constexpr ULONG NCA_S_FAULT_ACCESS_DENIED = 0x00000005;
constexpr ULONG NCA_S_FAULT_CONTEXT_MISMATCH = 0x1C00001A;
constexpr ULONG NCA_S_FAULT_REMOTE_NO_MEMORY = 0x1C00001B;
constexpr ULONG NCA_OP_RNG_ERROR = 0x1C010002;
constexpr ULONG NCA_UNK_IF = 0x1C010003;
constexpr ULONG NCA_PROTO_ERROR = 0x1C01000B;
constexpr ULONG NCA_SERVER_TOO_BUSY = 0x1C010014;

struct RpcSyntaxId {
    GUID uuid;
    USHORT major = 0;
    USHORT minor = 0;
    friend bool operator==(const RpcSyntaxId&, const RpcSyntaxId&) = default;
};

struct RpcPresentationContext {
    USHORT contextId = 0;
    RpcSyntaxId abstractSyntax;
    std::vector<RpcSyntaxId> transferSyntaxes;
};

struct RpcContextResult {
    USHORT result = 0;
    USHORT reason = 0;
    RpcSyntaxId transferSyntax;
};

struct RpcAuthVerifier {
    BYTE authType = 0;
    BYTE authLevel = 0;
    BYTE padLength = 0;
    ULONG contextId = 0;
    std::vector<uint8_t> credentials;
};

// One PDU. The header fields apply to every kind; the others to the kinds
// named beside them. fragLength and authLength are computed when encoding.
struct RpcPdu {
    BYTE versionMinor = 0;
    BYTE type = RPC_PDU_REQUEST;
    BYTE flags = PFC_FIRST_FRAG | PFC_LAST_FRAG;
    BYTE drep[4] = {0x10, 0, 0, 0};
    USHORT fragLength = 0;
    USHORT authLength = 0;
    ULONG callId = 0;

    // bind, bind_ack, alter_context, alter_context_resp
    USHORT maxXmitFrag = 0;
    USHORT maxRecvFrag = 0;
    ULONG assocGroupId = 0;
    std::vector<RpcPresentationContext> contexts;  // bind, alter_context
    std::string secondaryAddress;                  // bind_ack
    std::vector<RpcContextResult> results;         // bind_ack, alter_context_resp
    // bind_nak
    USHORT rejectReason = 0;
    std::vector<std::pair<BYTE, BYTE>> versions;
    // request, response, fault
    ULONG allocHint = 0;
    USHORT contextId = 0;
    USHORT opnum = 0;      // request
    BYTE cancelCount = 0;  // response, fault
    GUID object;           // request with PFC_OBJECT_UUID
    ULONG status = 0;      // fault
    std::vector<uint8_t> stub;
    // any kind: present when authLength != 0 after decoding, or hasAuth set
    bool hasAuth = false;
    RpcAuthVerifier auth;

    bool BigEndian() const { return (drep[0] & 0xF0) == 0; }
};

std::vector<uint8_t> RpcEncodePdu(const RpcPdu& pdu);

// The fragment length of a PDU from its first 16 bytes; 0 when the header is
// not that of a version 5 PDU in a data representation we read.
USHORT RpcPeekFragLength(const uint8_t* header);

// Decodes one whole PDU of exactly size bytes. False when anything is out of
// bounds, inconsistent or of an unknown kind.
bool RpcDecodePdu(const uint8_t* data, size_t size, RpcPdu* pdu);
// The same, but the stub stays where it is: pdu->stub is left empty and
// [*stub, *stub + *stubSize) is the stub inside data.
bool RpcDecodePduInPlace(const uint8_t* data, size_t size, RpcPdu* pdu, const uint8_t** stub,
                         size_t* stubSize);

// Decodes the RPC_RESPONSE_HEADER_SIZE bytes that begin a response fragment
// whose stub has not been read yet, so the stub can be read to where it
// belongs. False unless it is a response of more than its header and without
// an authentication trailer; pdu->fragLength tells how much stub follows.
bool RpcDecodeResponseHeader(const uint8_t* header, RpcPdu* pdu);

// The size of the headers before the stub of a request, response or fault.
size_t RpcCallHeaderSize(const RpcPdu& pdu);
// Appends the headers of one request, response or fault fragment that will
// carry stubSize stub bytes (and no authentication trailer), so the stub can
// be sent from where it lies. Every such header is a multiple of 8 bytes,
// so headers written back to back keep the writer's alignment.
void RpcEncodeFragmentHeader(NdrWriter& w, const RpcPdu& pdu, size_t stubSize);
