// NTLM on DCE/RPC PDUs: the authentication levels, and signing or sealing a
// request, response or fault PDU the way the connection-oriented protocol
// does with extended session security: the signature covers the whole PDU up
// to the signature itself, sealing covers the stub data and its pad. Used by
// the server run time and the client library; one direction of a
// connection's security at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ntlm.h"
#include "platform/nttypes.h"

constexpr BYTE RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr BYTE RPC_C_AUTHN_LEVEL_NONE = 1;
constexpr BYTE RPC_C_AUTHN_LEVEL_CONNECT = 2;
constexpr BYTE RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr BYTE RPC_C_AUTHN_LEVEL_PKT = 4;
constexpr BYTE RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
constexpr BYTE RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;

// Room a signed fragment needs beyond its header and stub: the largest pad,
// the trailer and the signature.
constexpr size_t RPC_NTLM_OVERHEAD = 7 + 8 + NTLM_SIGNATURE_SIZE;

// pdu is an encoded request, response or fault whose trailer ends in
// NTLM_SIGNATURE_SIZE placeholder bytes; they become the signature.
void RpcNtlmProtectPdu(NtlmSessionSecurity& security, std::vector<uint8_t>& pdu, bool seal);
// Checks (and, when sealed, first decrypts) a whole PDU as it arrived. FALSE
// for a PDU without a 16-byte signature, a bad signature or sequence.
bool RpcNtlmUnprotectPdu(NtlmSessionSecurity& security, uint8_t* pdu, size_t size, bool sealed);
