#include "platform/rpcauth.h"

#include "platform/rpcpdu.h"

namespace {

// Where a PDU's stub data begins: after the request header and its object
// UUID, the response header, or the fault header and status.
size_t StubOffset(const uint8_t* pdu) {
    switch (pdu[2]) {
        case RPC_PDU_REQUEST:
            return RPC_REQUEST_HEADER_SIZE + ((pdu[3] & PFC_OBJECT_UUID) ? 16 : 0);
        case RPC_PDU_RESPONSE:
            return RPC_RESPONSE_HEADER_SIZE;
        case RPC_PDU_FAULT:
            return RPC_RESPONSE_HEADER_SIZE + 8;
        default:
            return 0;
    }
}

USHORT AuthLength(const uint8_t* pdu) {
    bool big = (pdu[4] & 0xF0) == 0;
    return big ? static_cast<USHORT>(pdu[10] << 8 | pdu[11])
               : static_cast<USHORT>(pdu[10] | pdu[11] << 8);
}

// The sealed range [start, end) and the signature's place; FALSE when the
// PDU's lengths do not describe such a layout.
bool Layout(const uint8_t* pdu, size_t size, size_t* start, size_t* end) {
    if (size < RPC_PDU_HEADER_SIZE) return false;
    size_t stub = StubOffset(pdu);
    if (!stub || AuthLength(pdu) != NTLM_SIGNATURE_SIZE) return false;
    if (size < stub + RPC_AUTH_TRAILER_SIZE + NTLM_SIGNATURE_SIZE) return false;
    size_t trailer = size - NTLM_SIGNATURE_SIZE - RPC_AUTH_TRAILER_SIZE;
    *start = stub;
    *end = trailer;
    return true;
}

}  // namespace

void RpcNtlmProtectPdu(NtlmSessionSecurity& security, std::vector<uint8_t>& pdu, bool seal) {
    size_t start = 0, end = 0;
    if (!Layout(pdu.data(), pdu.size(), &start, &end)) return;
    size_t signedSize = pdu.size() - NTLM_SIGNATURE_SIZE;
    security.Protect(pdu.data(), signedSize, start, end - start, seal, pdu.data() + signedSize);
}

bool RpcNtlmUnprotectPdu(NtlmSessionSecurity& security, uint8_t* pdu, size_t size, bool sealed) {
    size_t start = 0, end = 0;
    if (!security.Started() || !Layout(pdu, size, &start, &end)) return false;
    size_t signedSize = size - NTLM_SIGNATURE_SIZE;
    return security.Unprotect(pdu, signedSize, start, end - start, sealed, pdu + signedSize);
}
