// NTLM on DCE/RPC PDUs: the authentication levels, and signing or sealing a
// request, response or fault PDU the way the connection-oriented protocol
// does with extended session security: the signature covers the whole PDU up
// to the signature itself, sealing covers the stub data and its pad. Used by
// the server run time and the client library; one direction of a
// connection's security at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ntlm.h"
#include "platform/nttypes.h"
#include "platform/rpcpdu.h"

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

// Told of every NTLM logon the run time refuses, with the user's name as the
// client gave it and why (never a secret); the server reports it. Set once
// at start-up; null to stop.
using RpcLogonRefusedRoutine = void (*)(const char* user, const char* why);
void RpcServerSetLogonRefusedRoutine(RpcLogonRefusedRoutine routine);

// The server side of one connection's NTLM security: the three legs of the
// logon, then the check of every request and the protection of every reply
// at the level the client chose. The connection's reader calls the legs and
// the request check in order; replies are protected under the connection's
// write lock.
class RpcServerSecurity {
  public:
    // A bind's or alter_context's verifier. NTLM (service 10) at level 2, 5
    // or 6 on TCP answers with a challenge in *reply; anything else is
    // refused with *nakReason (authentication type not recognised). A
    // second NEGOTIATE on a connection is refused the same way.
    bool Negotiate(const RpcAuthVerifier& in, bool tcp, RpcAuthVerifier* reply, USHORT* nakReason);
    // auth3's AUTHENTICATE. The verdict waits for the next request.
    void Authenticate(const RpcAuthVerifier& in);

    // Whether the connection negotiated NTLM at all.
    bool Negotiated() const { return state_ != State::kNone; }
    bool Authenticated() const { return state_ == State::kAuthenticated; }
    // A request PDU exactly as it arrived: 0 when it may be served (unsealed
    // in place), else the fault status to send before the connection closes
    // (NCA_S_FAULT_ACCESS_DENIED for a refused logon or a bad signature).
    ULONG CheckRequest(uint8_t* pdu, size_t size, const RpcPdu& decoded);
    // Whether replies carry a verifier, and the room it takes in a fragment.
    bool ProtectsReplies() const {
        return Authenticated() && level_ >= RPC_C_AUTHN_LEVEL_PKT_INTEGRITY;
    }
    // Encodes a response or fault with its verifier, signed or sealed.
    std::vector<uint8_t> EncodeReply(RpcPdu pdu);

    // The logged-on account, once authenticated.
    const std::string& User() const { return user_; }
    DWORD Uid() const { return uid_; }
    DWORD Gid() const { return gid_; }
    const std::vector<DWORD>& Groups() const { return groups_; }

  private:
    enum class State { kNone, kNegotiated, kAuthenticated, kRefused };
    State state_ = State::kNone;
    BYTE level_ = 0;
    ULONG contextId_ = 0;
    std::unique_ptr<NtlmServer> ntlm_;
    std::string user_;
    DWORD uid_ = 0, gid_ = 0;
    std::vector<DWORD> groups_;
};
