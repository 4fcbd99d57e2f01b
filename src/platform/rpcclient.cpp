/*
 * Runs the client end of connection-oriented RPC over one socket: it connects, binds an interface,
 * logs on with NTLM if asked, then sends requests in fragments and joins the reply fragments.
 * Received bytes wait in in_ between inHead_ and inTail_, and the readers share that buffer, so
 * bytes read past one PDU serve the next. A pointer into it holds only until the next read, which
 * may move the contents. Call and AlterContext hold lock_ for a whole exchange, because a reply is
 * matched to the request just sent.
 */
#include "platform/rpcclient.h"

#include <algorithm>
#include <cstring>

#include "platform/ndr.h"
#include "platform/rpcauth.h"
#include "platform/rpcnet.h"

namespace {
// The context id this library gives its one security context.
constexpr ULONG kAuthContextId = 79231;

RpcSyntaxId Syntax(const RPC_SYNTAX_IDENTIFIER& id) {
    return RpcSyntaxId{id.SyntaxGUID, id.SyntaxVersion.MajorVersion, id.SyntaxVersion.MinorVersion};
}

// The reason is looked at only when the result is not an acceptance; a refusal for another reason
// means the call was not executed.
RPC_STATUS StatusFromResult(const RpcContextResult& r) {
    if (r.result == RPC_CONTEXT_ACCEPTANCE) return RPC_S_OK;
    if (r.reason == RPC_REASON_ABSTRACT_SYNTAX_NOT_SUPPORTED) return RPC_S_UNKNOWN_IF;
    if (r.reason == RPC_REASON_TRANSFER_SYNTAXES_NOT_SUPPORTED) return RPC_S_UNSUPPORTED_TRANS_SYN;
    return RPC_S_CALL_FAILED_DNE;
}
}  // namespace

RPC_STATUS RpcStatusFromFault(ULONG fault) {
    switch (fault) {
        case NCA_OP_RNG_ERROR:
            return RPC_S_PROCNUM_OUT_OF_RANGE;
        case NCA_UNK_IF:
            return RPC_S_UNKNOWN_IF;
        case NCA_S_FAULT_CONTEXT_MISMATCH:
            return RPC_X_SS_CONTEXT_MISMATCH;
        case NCA_S_FAULT_NDR:
            return RPC_X_BAD_STUB_DATA;
        case NCA_SERVER_TOO_BUSY:
            return RPC_S_SERVER_TOO_BUSY;
        case NCA_PROTO_ERROR:
            return RPC_S_PROTOCOL_ERROR;
        case NCA_S_FAULT_REMOTE_NO_MEMORY:
            return RPC_S_OUT_OF_MEMORY;
        case NCA_S_FAULT_OTHER:
            return RPC_S_CALL_FAILED;
        default:
            // A code with no mapping reaches the caller unchanged.
            return static_cast<RPC_STATUS>(fault);
    }
}

// Connects, sends the bind, checks the answer and completes the logon, in that order. The local
// unique_ptr owns the connection until the end, so each early return closes the socket and leaves
// *out untouched.
RPC_STATUS RpcClientConnection::Open(RPC_BINDING_HANDLE binding, const RPC_SYNTAX_IDENTIFIER& iface,
                                     const RpcClientOptions& options,
                                     std::unique_ptr<RpcClientConnection>* out) {
    if (!binding || binding->serverConnection) return RPC_S_WRONG_KIND_OF_BINDING;
    std::unique_ptr<RpcClientConnection> c(new RpcClientConnection);
    c->options_ = options;
    RPC_STATUS status;
    c->fd_ = RpcNetConnect(*binding, &status);
    if (c->fd_ < 0) return status;

    RpcPdu bind;
    bind.type = RPC_PDU_BIND;
    bind.callId = c->nextCallId_++;
    if (options.bigEndian) bind.drep[0] = 0x00;
    bind.maxXmitFrag = options.maxXmitFrag;
    bind.maxRecvFrag = options.maxRecvFrag;
    bind.assocGroupId = options.assocGroupId;
    RpcPresentationContext pc;
    pc.contextId = 0;
    pc.abstractSyntax = Syntax(iface);
    pc.transferSyntaxes.push_back(Syntax(NDR_TRANSFER_SYNTAX));
    bind.contexts.push_back(pc);
    const RpcClientAuth& auth = options.auth;
    if (auth.level) {
        // The level decides what is negotiated: connect level (2) asks for neither flag, integrity
        // (5) for signing, and privacy (6) for signing and sealing.
        ULONG want = auth.level >= RPC_C_AUTHN_LEVEL_PKT_INTEGRITY ? NTLMSSP_NEGOTIATE_SIGN : 0;
        if (auth.level == RPC_C_AUTHN_LEVEL_PKT_PRIVACY) want |= NTLMSSP_NEGOTIATE_SEAL;
        c->ntlm_ = std::make_unique<NtlmClient>(auth.user, auth.domain, auth.ntHash,
                                                auth.workstation, want);
        bind.hasAuth = true;
        bind.auth = {static_cast<BYTE>(RPC_C_AUTHN_WINNT), auth.level, 0, kAuthContextId,
                     c->ntlm_->Negotiate()};
    }
    if ((status = c->Send(bind)) != RPC_S_OK) return status;
    RpcPdu reply;
    if ((status = c->ReadPdu(&reply)) != RPC_S_OK) return status;
    if (reply.type == RPC_PDU_BIND_NAK)
        return reply.rejectReason == RPC_REJECT_AUTHENTICATION_TYPE_NOT_RECOGNIZED
                   ? RPC_S_UNKNOWN_AUTHN_SERVICE
                   : RPC_S_CALL_FAILED_DNE;
    // One context was offered, so exactly one result must come back.
    if (reply.type != RPC_PDU_BIND_ACK || reply.callId != bind.callId || reply.results.size() != 1)
        return RPC_S_PROTOCOL_ERROR;
    if ((status = StatusFromResult(reply.results[0])) != RPC_S_OK) return status;
    // Call subtracts the header and security overhead from maxXmit_, so a tiny figure from the
    // server would make that unsigned sum wrap.
    if (reply.maxXmitFrag < RPC_MIN_FRAGMENT_SIZE || reply.maxRecvFrag < RPC_MIN_FRAGMENT_SIZE)
        return RPC_S_PROTOCOL_ERROR;
    c->assocGroup_ = reply.assocGroupId;
    // The limits cross over: what is sent must fit what the server receives. With 5840 here and
    // 4280 there, requests use 4280.
    c->maxXmit_ = std::min(options.maxXmitFrag, reply.maxRecvFrag);
    c->maxRecv_ = reply.maxXmitFrag;
    c->bindAck_ = reply;
    if (c->ntlm_) {
        // The challenge rides on the bind_ack, the answer on auth3.
        RpcPdu auth3;
        auth3.type = RPC_PDU_AUTH3;
        auth3.callId = bind.callId;
        auth3.hasAuth = true;
        auth3.auth = bind.auth;
        const auto& challenge = reply.auth.credentials;
        // The copied verifier keeps its type, level and context id, while Authenticate writes the
        // answer to the challenge into its credentials.
        if (!reply.hasAuth || reply.auth.authType != RPC_C_AUTHN_WINNT ||
            !c->ntlm_->Authenticate(challenge.data(), challenge.size(), &auth3.auth.credentials))
            return RPC_S_PROTOCOL_ERROR;
        // The protocol has no reply to auth3, so success here does not prove the logon was
        // accepted; a refusal shows up as a fault on the first call.
        if ((status = c->Send(auth3)) != RPC_S_OK) return status;
    }
    *out = std::move(c);
    return RPC_S_OK;
}

// Connects without binding, so nothing is negotiated and both fragment limits take the protocol
// minimum.
RPC_STATUS RpcClientConnection::OpenUnbound(RPC_BINDING_HANDLE binding,
                                            const RpcClientOptions& options,
                                            std::unique_ptr<RpcClientConnection>* out) {
    if (!binding || binding->serverConnection) return RPC_S_WRONG_KIND_OF_BINDING;
    std::unique_ptr<RpcClientConnection> c(new RpcClientConnection);
    c->options_ = options;
    RPC_STATUS status;
    c->fd_ = RpcNetConnect(*binding, &status);
    if (c->fd_ < 0) return status;
    c->maxXmit_ = c->maxRecv_ = RPC_MIN_FRAGMENT_SIZE;
    *out = std::move(c);
    return RPC_S_OK;
}

RpcClientConnection::~RpcClientConnection() {
    Close();
}

// With fd_ at -1, later sends and reads return RPC_S_CALL_FAILED. Dropping the buffer also ends
// any pointer into it.
void RpcClientConnection::Close() {
    RpcNetClose(fd_);
    fd_ = -1;
    in_ = {};
    inHead_ = inTail_ = 0;
}

void RpcClientConnection::EndSending() {
    RpcNetShutdownSend(fd_);
}

RPC_STATUS RpcClientConnection::Send(const RpcPdu& pdu) {
    std::vector<uint8_t> bytes = RpcEncodePdu(pdu);
    return SendRaw(bytes);
}

RPC_STATUS RpcClientConnection::SendRaw(const std::vector<uint8_t>& bytes) {
    // The tap sees the bytes before the write is tried, so also those of a send that fails; a
    // sealed PDU is seen encrypted.
    if (options_.tap) options_.tap(true, bytes);
    return fd_ >= 0 && RpcNetWrite(fd_, bytes.data(), bytes.size()) ? RPC_S_OK : RPC_S_CALL_FAILED;
}

// Slides the unread bytes to the front, which invalidates pointers into in_. A fragment length has
// 16 bits, so an incomplete fragment fills at most about half of the 128 KiB and a read always has
// space left.
void RpcClientConnection::MakeRoom() {
    // Room for the largest fragment and whatever follows it in one read.
    constexpr size_t kChunk = 128u << 10;
    size_t have = inTail_ - inHead_;
    if (inHead_ > 0) {
        std::memmove(in_.data(), in_.data() + inHead_, have);
        inHead_ = 0;
        inTail_ = have;
    }
    if (in_.size() < kChunk) in_.resize(kChunk);
}

// Reads until n bytes are buffered but never asks for more than upTo in total, so later bytes stay
// in the socket. It needs n <= upTo: Fill(16, 24) with 10 bytes buffered asks for at most 14.
RPC_STATUS RpcClientConnection::Fill(size_t n, size_t upTo) {
    while (inTail_ - inHead_ < n) {
        if (fd_ < 0) return RPC_S_CALL_FAILED;
        MakeRoom();
        long r = RpcNetRecv(fd_, in_.data() + inTail_, upTo - (inTail_ - inHead_));
        if (r <= 0) return RPC_S_CALL_FAILED;
        inTail_ += static_cast<size_t>(r);
    }
    return RPC_S_OK;
}

// Reads from the socket straight into dest and does not look in in_ first, so the buffer must hold
// no unread bytes on entry. If n is 100 and 130 bytes arrive, 100 go to dest and 30 wait in in_.
RPC_STATUS RpcClientConnection::ReadInto(uint8_t* dest, size_t n) {
    while (n > 0) {
        if (fd_ < 0) return RPC_S_CALL_FAILED;
        MakeRoom();
        long r = RpcNetRecvSplit(fd_, dest, n, in_.data() + inTail_, in_.size() - inTail_);
        if (r <= 0) return RPC_S_CALL_FAILED;
        size_t direct = std::min(static_cast<size_t>(r), n);
        dest += direct;
        n -= direct;
        inTail_ += static_cast<size_t>(r) - direct;
    }
    return RPC_S_OK;
}

// Returns either a whole PDU, or the start of a response with *whole null and *unread above 0. In
// the second case the caller must copy the stub and then take the unread bytes with ReadInto
// before any other read.
RPC_STATUS RpcClientConnection::NextFragment(bool direct, RpcPdu* pdu, uint8_t** whole,
                                             size_t* wholeSize, const uint8_t** stub,
                                             size_t* stubSize, size_t* unread) {
    *whole = nullptr;
    *unread = 0;
    // A tap is given whole PDUs, so it rules out the split path.
    if (direct && !options_.tap) {
        // A response's header is read alone when the rest of its fragment is
        // still to come, so the stub can go straight to the caller's output.
        // One read takes a whole response header when it is there; a shorter
        // PDU is taken as it comes.
        if (Fill(RPC_PDU_HEADER_SIZE, RPC_RESPONSE_HEADER_SIZE) != RPC_S_OK)
            return RPC_S_CALL_FAILED;
        const uint8_t* h = in_.data() + inHead_;
        size_t frag = RpcPeekFragLength(h);
        if (h[2] == RPC_PDU_RESPONSE && frag > RPC_RESPONSE_HEADER_SIZE &&
            inTail_ - inHead_ < frag) {
            if (Fill(RPC_RESPONSE_HEADER_SIZE, RPC_RESPONSE_HEADER_SIZE) != RPC_S_OK)
                return RPC_S_CALL_FAILED;
            // Fill may have moved the buffer, so the header pointer is taken again.
            h = in_.data() + inHead_;
            size_t have = inTail_ - inHead_;
            if (have < frag && RpcDecodeResponseHeader(h, pdu)) {
                *stub = h + RPC_RESPONSE_HEADER_SIZE;
                *stubSize = have - RPC_RESPONSE_HEADER_SIZE;
                *unread = frag - have;
                // Everything buffered belongs to this fragment, and marking it consumed gives
                // ReadInto the empty buffer it needs. With a fragment of 4280 and 1000 bytes here,
                // the stub part is 976 and 3280 remain unread.
                inHead_ = inTail_;
                return RPC_S_OK;
            }
        }
    }
    if (NextPdu(whole, wholeSize) != RPC_S_OK) return RPC_S_CALL_FAILED;
    if (options_.tap) options_.tap(false, std::vector<uint8_t>(*whole, *whole + *wholeSize));
    return RpcDecodePduInPlace(*whole, *wholeSize, pdu, stub, stubSize) ? RPC_S_OK
                                                                        : RPC_S_PROTOCOL_ERROR;
}

// Waits first for a header, then for the length it states, and hands out a pointer into in_
// without copying.
RPC_STATUS RpcClientConnection::NextPdu(uint8_t** data, size_t* size) {
    for (;;) {
        size_t have = inTail_ - inHead_;
        size_t need = RPC_PDU_HEADER_SIZE;
        if (have >= RPC_PDU_HEADER_SIZE) {
            need = RpcPeekFragLength(in_.data() + inHead_);
            // A length shorter than the header cannot frame a PDU, and the stream's next boundary
            // would be unknown.
            if (need < RPC_PDU_HEADER_SIZE) return RPC_S_CALL_FAILED;
            if (have >= need) {
                *data = in_.data() + inHead_;
                *size = need;
                inHead_ += need;
                return RPC_S_OK;
            }
        }
        if (fd_ < 0) return RPC_S_CALL_FAILED;
        MakeRoom();
        long r = RpcNetRecv(fd_, in_.data() + inTail_, in_.size() - inTail_);
        if (r <= 0) return RPC_S_CALL_FAILED;
        inTail_ += static_cast<size_t>(r);
    }
}

RPC_STATUS RpcClientConnection::ReadPdu(RpcPdu* pdu) {
    uint8_t* data;
    size_t size;
    if (NextPdu(&data, &size) != RPC_S_OK) return RPC_S_CALL_FAILED;
    if (options_.tap) options_.tap(false, std::vector<uint8_t>(data, data + size));
    return RpcDecodePdu(data, size, pdu) ? RPC_S_OK : RPC_S_PROTOCOL_ERROR;
}

// *result is filled even when the server refuses the context, so the caller can see the reason
// besides the returned status.
RPC_STATUS RpcClientConnection::AlterContext(USHORT contextId, const RPC_SYNTAX_IDENTIFIER& iface,
                                             RpcContextResult* result) {
    std::lock_guard<std::mutex> g(lock_);
    RpcPdu alter;
    alter.type = RPC_PDU_ALTER_CONTEXT;
    alter.callId = nextCallId_++;
    alter.maxXmitFrag = options_.maxXmitFrag;
    alter.maxRecvFrag = options_.maxRecvFrag;
    alter.assocGroupId = assocGroup_;
    RpcPresentationContext pc;
    pc.contextId = contextId;
    pc.abstractSyntax = Syntax(iface);
    pc.transferSyntaxes.push_back(Syntax(NDR_TRANSFER_SYNTAX));
    alter.contexts.push_back(pc);
    RPC_STATUS status = Send(alter);
    RpcPdu reply;
    if (status == RPC_S_OK) status = ReadPdu(&reply);
    if (status != RPC_S_OK) return status;
    if (reply.type != RPC_PDU_ALTER_CONTEXT_RESP || reply.results.size() != 1)
        return RPC_S_PROTOCOL_ERROR;
    if (result) *result = reply.results[0];
    return StatusFromResult(reply.results[0]);
}

RPC_STATUS RpcClientConnection::Call(USHORT opnum, const std::vector<uint8_t>& in,
                                     std::vector<uint8_t>* out, ULONG* fault) {
    std::lock_guard<std::mutex> g(lock_);
    if (fault) *fault = 0;
    ULONG callId = nextCallId_++;
    const BYTE level = ntlm_ ? options_.auth.level : 0;
    const bool protect = level >= RPC_C_AUTHN_LEVEL_PKT_INTEGRITY;
    const bool seal = level == RPC_C_AUTHN_LEVEL_PKT_PRIVACY;
    // Rounding down to a multiple of 8 keeps the 8-byte alignment of the stub across fragments.
    // With maxXmit_ at 4280 a plain fragment carries 4256 bytes; a protected one has 4225 left and
    // carries 4224.
    size_t room = (size_t(maxXmit_) - RPC_REQUEST_HEADER_SIZE - (protect ? RPC_NTLM_OVERHEAD : 0)) &
                  ~size_t(7);
    // An empty stub still needs one fragment. 10000 bytes at 4256 each take three: 4256, 4256 and
    // 1488.
    size_t frags = in.empty() ? 1 : (in.size() + room - 1) / room;
    RpcPdu req;
    req.type = RPC_PDU_REQUEST;
    if (options_.bigEndian) req.drep[0] = 0x00;
    req.callId = callId;
    req.opnum = opnum;
    if (protect) {
        // A signature covers its whole fragment, so each is encoded apart.
        for (size_t i = 0, at = 0; i < frags; ++i, at += room) {
            size_t n = std::min(room, in.size() - at);
            // A lone fragment carries both flags, and the hint below counts the stub bytes from
            // this fragment on.
            req.flags = (i == 0 ? PFC_FIRST_FRAG : 0) | (i + 1 == frags ? PFC_LAST_FRAG : 0);
            req.allocHint = static_cast<ULONG>(in.size() - at);
            req.stub.assign(in.begin() + at, in.begin() + at + n);
            req.hasAuth = true;
            req.auth = {static_cast<BYTE>(RPC_C_AUTHN_WINNT), level, 0, kAuthContextId,
                        std::vector<uint8_t>(NTLM_SIGNATURE_SIZE, 0)};
            std::vector<uint8_t> bytes = RpcEncodePdu(req);
            // The security state counts messages, so fragments must be protected in the order they
            // are sent.
            RpcNtlmProtectPdu(ntlm_->Security(), bytes, seal);
            if (RPC_STATUS status = SendRaw(bytes); status != RPC_S_OK) return status;
        }
    } else {
        // Every fragment's header, then the stub sent from where it lies.
        NdrWriter headers(options_.bigEndian);
        std::vector<RpcNetSpan> spans;
        spans.reserve(2 * frags);
        for (size_t i = 0, at = 0; i < frags; ++i, at += room) {
            size_t n = std::min(room, in.size() - at);
            req.flags = (i == 0 ? PFC_FIRST_FRAG : 0) | (i + 1 == frags ? PFC_LAST_FRAG : 0);
            req.allocHint = static_cast<ULONG>(in.size() - at);
            RpcEncodeFragmentHeader(headers, req, n);
        }
        // Spans are made only after the last header is written, because the writer's storage may
        // move while it grows.
        for (size_t i = 0, at = 0; i < frags; ++i, at += room) {
            size_t n = std::min(room, in.size() - at);
            spans.push_back(
                {headers.data().data() + i * RPC_REQUEST_HEADER_SIZE, RPC_REQUEST_HEADER_SIZE});
            if (n) spans.push_back({in.data() + at, n});
            if (options_.tap) {
                // The headers and stub lie apart, so a whole PDU is put together just for the tap.
                std::vector<uint8_t> pdu(RPC_REQUEST_HEADER_SIZE + n);
                std::memcpy(pdu.data(), headers.data().data() + i * RPC_REQUEST_HEADER_SIZE,
                            RPC_REQUEST_HEADER_SIZE);
                if (n) std::memcpy(pdu.data() + RPC_REQUEST_HEADER_SIZE, in.data() + at, n);
                options_.tap(true, pdu);
            }
        }
        if (fd_ < 0 || RpcNetSendSpans(fd_, spans.data(), spans.size(), true) < 0)
            return RPC_S_CALL_FAILED;
    }

    // The stub is written over what *out holds, which spares zeroing it
    // again when one vector takes reply after reply.
    RPC_STATUS status = ReadReply(callId, protect, seal, out, fault);
    // Old contents are overwritten in place, so a failed reply could otherwise leave a mix of old
    // and new bytes.
    if (status != RPC_S_OK) out->clear();
    return status;
}

// Joins fragments until the one flagged last. at counts the reply bytes so far, while *out may
// still be longer from an earlier reply.
RPC_STATUS RpcClientConnection::ReadReply(ULONG callId, bool protect, bool seal,
                                          std::vector<uint8_t>* out, ULONG* fault) {
    size_t at = 0;
    bool started = false;
    for (;;) {
        RpcPdu pdu;
        uint8_t* data;
        size_t size;
        const uint8_t* stub;
        size_t stubSize, unread;
        // A protected fragment is checked whole before its stub is used.
        RPC_STATUS status = NextFragment(!protect, &pdu, &data, &size, &stub, &stubSize, &unread);
        if (status != RPC_S_OK) return status;
        // A signed connection takes only signed responses; a fault may come
        // unsigned (a logon the server refused has no keys to sign with).
        if (protect && pdu.type == RPC_PDU_RESPONSE && !pdu.hasAuth) return RPC_S_PROTOCOL_ERROR;
        if (protect && pdu.hasAuth && pdu.type != RPC_PDU_SHUTDOWN) {
            // Unsealing changes the bytes in place, so the PDU is decoded again afterwards to get
            // the plain stub and its size.
            if (!RpcNtlmUnprotectPdu(ntlm_->Security(), data, size, seal) ||
                !RpcDecodePduInPlace(data, size, &pdu, &stub, &stubSize))
                return static_cast<RPC_STATUS>(ERROR_ACCESS_DENIED);
        }
        // The first-fragment flag must be set on the first fragment and clear on later ones.
        bool expected =
            pdu.callId == callId && (pdu.flags & PFC_FIRST_FRAG) == (started ? 0 : PFC_FIRST_FRAG);
        if (unread && !expected) {
            // The rest of a fragment not taken is read past, keeping the stream in step.
            std::vector<uint8_t> skip(unread);
            if (ReadInto(skip.data(), unread) != RPC_S_OK) return RPC_S_CALL_FAILED;
            return RPC_S_PROTOCOL_ERROR;
        }
        if (pdu.type == RPC_PDU_SHUTDOWN) {
            Close();
            return RPC_S_CALL_FAILED;
        }
        if (pdu.callId != callId) return RPC_S_PROTOCOL_ERROR;
        // Faults are handled before the flag test counts, so one may also end a reply that has
        // already begun.
        if (pdu.type == RPC_PDU_FAULT) {
            if (fault) *fault = pdu.status;
            return RpcStatusFromFault(pdu.status);
        }
        if (pdu.type != RPC_PDU_RESPONSE || !expected) return RPC_S_PROTOCOL_ERROR;
        if (!started) {
            // The hint sizes the output once; the server's word is bounded.
            constexpr size_t kMaxHint = 16u << 20;
            // reserve leaves the size alone, so a hint that is wrong or above 16 MiB costs only
            // further growth.
            out->reserve(std::min<size_t>(pdu.allocHint, kMaxHint));
        }
        started = true;
        size_t n = stubSize + unread;
        if (out->size() < at + n) out->resize(at + n);
        // The buffered part must be copied out before ReadInto, which reuses in_.
        if (stubSize) std::memcpy(out->data() + at, stub, stubSize);
        if (unread && ReadInto(out->data() + at + stubSize, unread) != RPC_S_OK)
            return RPC_S_CALL_FAILED;
        at += n;
        if (pdu.flags & PFC_LAST_FRAG) {
            // Cuts off what an earlier, longer reply left: a vector of 500 bytes ends at 120 after
            // a 120-byte reply.
            out->resize(at);
            return RPC_S_OK;
        }
    }
}
