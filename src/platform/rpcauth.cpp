/*
 * Carries NTLM authentication of RPC connections, from the bind handshake to the signature on each
 * protected PDU. On the server a connection's security moves from none to negotiated, then to
 * authenticated or refused, so the challenge leg must come before the authenticate leg, and that
 * before protected requests. Success also ties the NTLM user to a local Unix account, whose ids
 * and groups are kept. After that, requests are checked and replies encoded at the level fixed in
 * the first leg. Both directions use the one NTLM session and the same PDU layout rule.
 */
#include "platform/rpcauth.h"

#include <grp.h>
#include <pwd.h>

#include <atomic>

#include "platform/byteorder.h"
#include "platform/clock.h"
#include "platform/credstore.h"
#include "platform/home.h"
#include "platform/rpc.h"
#include "platform/rpcpdu.h"

namespace {

// Where a PDU's stub data begins: after the request header and its object
// UUID, the response header, or the fault header and status.
size_t StubOffset(const uint8_t* pdu) {
    // Byte 2 is the PDU type. A type without stub data gives 0, which Layout takes as a refusal.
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
    // The high half of byte 4 gives the sender's integer order, 0 meaning big-endian, so the
    // length at offset 10 must be read accordingly.
    bool big = (pdu[4] & 0xF0) == 0;
    return big ? GetBe16(pdu + 10) : GetLe16(pdu + 10);
}

// The sealed range [start, end) and the signature's place; FALSE when the
// PDU's lengths do not describe such a layout.
bool Layout(const uint8_t* pdu, size_t size, size_t* start, size_t* end) {
    if (size < RPC_PDU_HEADER_SIZE) return false;
    size_t stub = StubOffset(pdu);
    if (!stub || AuthLength(pdu) != NTLM_SIGNATURE_SIZE) return false;
    // Checked before the subtraction below, which would wrap around on a short PDU.
    if (size < stub + RPC_AUTH_TRAILER_SIZE + NTLM_SIGNATURE_SIZE) return false;
    // With the protocol's 24-byte request header, 8-byte trailer and 16-byte signature, a 100-byte
    // request without object UUID has its trailer at 76, so bytes 24 to 75 are sealed.
    size_t trailer = size - NTLM_SIGNATURE_SIZE - RPC_AUTH_TRAILER_SIZE;
    *start = stub;
    *end = trailer;
    return true;
}

}  // namespace

void RpcNtlmProtectPdu(NtlmSessionSecurity& security, std::vector<uint8_t>& pdu, bool seal) {
    size_t start = 0, end = 0;
    if (!Layout(pdu.data(), pdu.size(), &start, &end)) return;
    // The signature covers everything before itself, headers and trailer included, while sealing
    // touches the stub range alone.
    size_t signedSize = pdu.size() - NTLM_SIGNATURE_SIZE;
    security.Protect(pdu.data(), signedSize, start, end - start, seal, pdu.data() + signedSize);
}

bool RpcNtlmUnprotectPdu(NtlmSessionSecurity& security, uint8_t* pdu, size_t size, bool sealed) {
    size_t start = 0, end = 0;
    if (!security.Started() || !Layout(pdu, size, &start, &end)) return false;
    size_t signedSize = size - NTLM_SIGNATURE_SIZE;
    return security.Unprotect(pdu, signedSize, start, end - start, sealed, pdu + signedSize);
}

// ---- the server's side -------------------------------------------------------------

namespace {

std::atomic<RpcLogonRefusedRoutine> g_refused{nullptr};

void Refused(const std::string& user, const char* why) {
    // Loaded once into a local, so a routine cleared by another thread between the test and the
    // call does no harm.
    if (RpcLogonRefusedRoutine r = g_refused.load()) r(user.c_str(), why);
}

ULONGLONG NowFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return FileTimeToUInt64(ft);
}

// The local account of an authenticated name: uid, primary group and every
// group the account database gives it.
bool LocalAccount(const std::string& user, DWORD* uid, DWORD* gid, std::vector<DWORD>* groups) {
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    *uid = pw.pw_uid;
    *gid = pw.pw_gid;
    int n = 64;
    std::vector<gid_t> gids(static_cast<size_t>(n));
    // When the array is too small, getgrouplist fails and sets n to the count needed: with 100
    // groups the first pass fails at 64, the second fits. On success n is the number found, hence
    // the trimmed copy below.
    while (getgrouplist(pw.pw_name, pw.pw_gid, gids.data(), &n) < 0) {
        if (n > 65536) return false;
        gids.resize(static_cast<size_t>(n));
    }
    groups->assign(gids.begin(), gids.begin() + n);
    return true;
}

}  // namespace

// A null routine turns the reports off.
void RpcServerSetLogonRefusedRoutine(RpcLogonRefusedRoutine routine) {
    g_refused = routine;
}

bool RpcServerSecurity::Negotiate(const RpcAuthVerifier& in, bool tcp, RpcAuthVerifier* reply,
                                  USHORT* nakReason) {
    *nakReason = RPC_REJECT_AUTHENTICATION_TYPE_NOT_RECOGNIZED;
    // The pipe's caller is who the kernel says; NTLM is for TCP alone.
    bool level = in.authLevel == RPC_C_AUTHN_LEVEL_CONNECT ||
                 in.authLevel == RPC_C_AUTHN_LEVEL_PKT_INTEGRITY ||
                 in.authLevel == RPC_C_AUTHN_LEVEL_PKT_PRIVACY;
    if (!tcp || in.authType != RPC_C_AUTHN_WINNT || !level || state_ != State::kNone) return false;
    // Kept in a local until the token is accepted, so a failed negotiation leaves the state and
    // members unchanged.
    auto ntlm = std::make_unique<NtlmServer>(ComputerName(), NowFileTime());
    std::vector<uint8_t> challenge;
    if (!ntlm->Negotiate(in.credentials.data(), in.credentials.size(), &challenge)) return false;
    ntlm_ = std::move(ntlm);
    level_ = in.authLevel;
    contextId_ = in.contextId;
    state_ = State::kNegotiated;
    *reply = RpcAuthVerifier{in.authType, in.authLevel, 0, in.contextId, std::move(challenge)};
    return true;
}

void RpcServerSecurity::Authenticate(const RpcAuthVerifier& in) {
    if (state_ != State::kNegotiated) {
        state_ = State::kRefused;
        return;
    }
    // Set ahead of the checks, so each early return below leaves the connection refused; only the
    // last line lifts it.
    state_ = State::kRefused;
    if (in.authType != RPC_C_AUTHN_WINNT || in.authLevel != level_ || in.contextId != contextId_) {
        Refused("", "authentication legs do not match");
        return;
    }
    NtlmAuthenticateMessage message;
    // The name the client claims, not yet proven; it serves the refusal reports alone, and the
    // account lookup uses the verified name.
    std::string claimed = DecodeAuthenticate(in.credentials.data(), in.credentials.size(), &message)
                              ? message.user
                              : std::string();
    NtlmRefusal r =
        ntlm_->Authenticate(in.credentials.data(), in.credentials.size(), CredentialStoreLookup);
    if (r != NtlmRefusal::kNone) {
        Refused(claimed, NtlmRefusalText(r));
        return;
    }
    // Signing and sealing are NTLM's with extended session security only.
    ULONG flags = ntlm_->Flags();
    bool sign = flags & NTLMSSP_NEGOTIATE_SIGN, seal = flags & NTLMSSP_NEGOTIATE_SEAL;
    bool ess = flags & NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY;
    // Connect level needs none of these flags. Privacy ranks above integrity, so it needs signing
    // and extended session security as well as sealing.
    if ((level_ >= RPC_C_AUTHN_LEVEL_PKT_INTEGRITY && (!sign || !ess)) ||
        (level_ == RPC_C_AUTHN_LEVEL_PKT_PRIVACY && !seal)) {
        Refused(claimed, "signing or sealing not negotiated for the level asked");
        return;
    }
    if (!LocalAccount(ntlm_->User(), &uid_, &gid_, &groups_)) {
        Refused(claimed, "no local account of that name");
        return;
    }
    user_ = ntlm_->User();
    state_ = State::kAuthenticated;
}

// Returns 0 to let the request run, else the status to answer with. At the integrity and privacy
// levels it must see each request once and in order of arrival, since NTLM signatures carry a
// sequence number.
ULONG RpcServerSecurity::CheckRequest(uint8_t* pdu, size_t size, const RpcPdu& decoded) {
    if (state_ == State::kNone) return decoded.hasAuth ? NCA_PROTO_ERROR : 0;
    if (state_ != State::kAuthenticated) return NCA_S_FAULT_ACCESS_DENIED;
    if (level_ == RPC_C_AUTHN_LEVEL_CONNECT) return decoded.hasAuth ? NCA_PROTO_ERROR : 0;
    const RpcAuthVerifier& a = decoded.auth;
    if (!decoded.hasAuth || a.authType != RPC_C_AUTHN_WINNT || a.authLevel != level_ ||
        a.contextId != contextId_ ||
        !RpcNtlmUnprotectPdu(ntlm_->Security(), pdu, size,
                             level_ == RPC_C_AUTHN_LEVEL_PKT_PRIVACY)) {
        // One bad request ends the session: later ones are denied by the state check above.
        state_ = State::kRefused;
        Refused(user_, "request signature does not match");
        return NCA_S_FAULT_ACCESS_DENIED;
    }
    return 0;
}

std::vector<uint8_t> RpcServerSecurity::EncodeReply(RpcPdu pdu) {
    if (!ProtectsReplies()) return RpcEncodePdu(pdu);
    pdu.hasAuth = true;
    // The zeroed signature reserves its room, so the encoded lengths are final before the bytes
    // are signed and, for privacy, sealed in place.
    pdu.auth = RpcAuthVerifier{static_cast<BYTE>(RPC_C_AUTHN_WINNT), level_, 0, contextId_,
                               std::vector<uint8_t>(NTLM_SIGNATURE_SIZE, 0)};
    std::vector<uint8_t> bytes = RpcEncodePdu(pdu);
    RpcNtlmProtectPdu(ntlm_->Security(), bytes, level_ == RPC_C_AUTHN_LEVEL_PKT_PRIVACY);
    return bytes;
}
