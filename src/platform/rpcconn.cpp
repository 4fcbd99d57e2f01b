// One connection of the RPC server run time: the PDUs it reads (bind,
// alter_context, auth3, requests in fragments, orphans and cancels), the
// calls it has in flight, the replies it sends and the time-outs it is held
// to. The loop that owns the connection runs the reading half; call threads
// run the replying half under the connection's lock.
#include <algorithm>
#include <cstring>

#include <malloc.h>
#include <sys/epoll.h>

#include "platform/clock.h"
#include "platform/rpcruntime.h"
#include "platform/security.h"

namespace rpcrt {

namespace {

enum class Handled { kDone, kPaused, kClosed };

// A reply buffer larger than this is not kept for the next call: one huge
// reply does not pin its memory for the connection's life.
constexpr size_t kMaxSpareReply = 1u << 20;
// Pending output is given back to the heap once sent when it grew past this.
constexpr size_t kMaxKeptOutput = 256u << 10;

// Milliseconds from since to now; 0 when a clock change put since later.
ULONGLONG Elapsed(ULONGLONG now, ULONGLONG since) {
    return now > since ? now - since : 0;
}

const RpcSyntaxId& NdrSyntax() {
    static const RpcSyntaxId ndr{NDR_TRANSFER_SYNTAX.SyntaxGUID,
                                 NDR_TRANSFER_SYNTAX.SyntaxVersion.MajorVersion,
                                 NDR_TRANSFER_SYNTAX.SyntaxVersion.MinorVersion};
    return ndr;
}

// ---- output ---------------------------------------------------------------------

// Sends the spans at once when nothing waits before them; whatever the socket
// does not take is copied behind the waiting output. True when all went now.
// A failed send marks the connection broken for its loop to close.
// Requires: conn.lock held, connection open.
bool SendOrQueue(Connection& c, const RpcNetSpan* spans, size_t count, size_t total) {
    size_t sent = 0;
    if (!c.OutputPending()) {
        long w = RpcNetSendSpans(c.fd, spans, count, false);
        if (w < 0) {
            c.broken = true;
            return true;
        }
        sent = static_cast<size_t>(w);
        c.outSent += sent;
        c.outQueued += sent;
        if (sent == total) return true;
        c.sendStalledSince = ClockNowMs();
        if (c.outHead == c.out.size()) c.out.clear(), c.outHead = 0;
    }
    size_t skip = sent;
    for (size_t i = 0; i < count; ++i) {
        if (skip >= spans[i].size) {
            skip -= spans[i].size;
            continue;
        }
        auto p = static_cast<const uint8_t*>(spans[i].data);
        c.out.insert(c.out.end(), p + skip, p + spans[i].size);
        skip = 0;
    }
    c.outQueued += total - sent;
    return false;
}

// Whether the loop has to look at the connection after a call thread changed
// it, claiming the one kick that may be pending. Requires: conn.lock held.
bool ClaimKick(Connection& c, bool wanted) {
    if (!wanted || c.kickPending || c.closed) return false;
    c.kickPending = true;
    return true;
}

// The events the loop should wait for now.
void UpdateEvents(Loop& loop, Connection& c) {
    uint32_t want;
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (c.closed) return;
        want = (c.paused ? 0u : uint32_t{EPOLLIN}) | (c.OutputPending() ? uint32_t{EPOLLOUT} : 0u);
    }
    loop.SetEvents(c, want);
}

// A PDU of the loop's own (bind_ack, fault, ...): false when the connection
// broke and was closed.
bool SendControl(Loop& loop, const std::shared_ptr<Connection>& conn, const RpcPdu& pdu) {
    bool broken;
    {
        std::lock_guard<std::mutex> g(conn->lock);
        if (conn->closed) return false;
        // A fault on a signed connection is signed, in the order PDUs go out.
        std::vector<uint8_t> bytes =
            pdu.type == RPC_PDU_FAULT ? conn->security.ntlm.EncodeReply(pdu) : RpcEncodePdu(pdu);
        RpcNetSpan span{bytes.data(), bytes.size()};
        SendOrQueue(*conn, &span, 1, bytes.size());
        broken = conn->broken;
    }
    if (broken) {
        ConnClose(loop, conn, CloseReason::kPeer);
        return false;
    }
    return true;
}

bool SendFault(Loop& loop, const std::shared_ptr<Connection>& conn, ULONG callId, USHORT contextId,
               ULONG status) {
    RpcPdu f;
    f.type = RPC_PDU_FAULT;
    f.flags = PFC_FIRST_FRAG | PFC_LAST_FRAG | PFC_DID_NOT_EXECUTE;
    f.callId = callId;
    f.contextId = contextId;
    f.status = status;
    return SendControl(loop, conn, f);
}

// A fault that ends the connection: the peer broke the protocol.
Handled FaultAndClose(Loop& loop, const std::shared_ptr<Connection>& conn, ULONG callId,
                      USHORT contextId, ULONG status) {
    if (SendFault(loop, conn, callId, contextId, status))
        ConnClose(loop, conn, CloseReason::kProtocol);
    return Handled::kClosed;
}

Handled Close(Loop& loop, const std::shared_ptr<Connection>& conn) {
    ConnClose(loop, conn, CloseReason::kProtocol);
    return Handled::kClosed;
}

// ---- security: where an authentication service joins -----------------------------
//
// A bind or alter_context may carry the first leg of an authentication (the
// verifier after its body), bind_ack or alter_context_resp the second, auth3
// the third; later requests and responses each carry a verifier that signs
// or seals them. These four functions are the only places the connection
// looks at a verifier; replies are protected in ConnReply and SendControl.
// NTLM (service 10) on TCP is the one service: the pipe's caller is who the
// kernel says, and an authenticated bind there is refused.

bool NtlmRegistered() {
    Runtime& rt = Rt();
    std::lock_guard<std::mutex> g(rt.lock);
    return rt.authnSvc == RPC_C_AUTHN_WINNT;
}

// A bind's verifier: true to go on (with *reply to send back when the
// service answers), else the bind is refused with *nakReason.
bool SecurityBind(Connection& c, const RpcPdu& bind, RpcAuthVerifier* reply, USHORT* nakReason) {
    if (!bind.hasAuth) return true;
    *nakReason = RPC_REJECT_AUTHENTICATION_TYPE_NOT_RECOGNIZED;
    if (!NtlmRegistered()) return false;
    std::lock_guard<std::mutex> g(c.lock);
    return c.security.ntlm.Negotiate(bind.auth, !c.isUnix, reply, nakReason);
}

// An alter_context's verifier (NTLM may start here when the bind carried
// none): false ends the connection with a fault.
bool SecurityAlterContext(Connection& c, const RpcPdu& alter, RpcAuthVerifier* reply) {
    if (!alter.hasAuth) return true;
    if (!NtlmRegistered()) return false;
    USHORT reason = 0;
    std::lock_guard<std::mutex> g(c.lock);
    return c.security.ntlm.Negotiate(alter.auth, !c.isUnix, reply, &reason);
}

// The third leg: false ends the connection. A logon it refuses is heard of
// at the next request, which faults with access denied.
bool SecurityAuth3(Connection& c, const RpcPdu& auth3) {
    DWORD uid, gid;
    std::vector<DWORD> groups;
    {
        // The credential store and the account are read here, on the loop:
        // a logon is one short local read.
        std::lock_guard<std::mutex> g(c.lock);
        RpcServerSecurity& s = c.security.ntlm;
        if (!s.Negotiated() || s.Authenticated()) return false;
        s.Authenticate(auth3.auth);
        if (!s.Authenticated()) return true;
        uid = s.Uid(), gid = s.Gid(), groups = s.Groups();
    }
    bool refuse = false;
    {
        Runtime& rt = Rt();
        std::lock_guard<std::mutex> g(rt.lock);
        AssocGroup& a = *c.group;
        if (c.security.groupCheckAtLogon && a.uid != uid)
            refuse = true;  // another user's association: its handles are not ours
        else if (!a.hasIdentity && a.connections == 1)
            a.hasIdentity = true, a.uid = uid;
    }
    std::lock_guard<std::mutex> g(c.lock);
    c.security.groupCheckAtLogon = false;
    if (refuse) {
        c.security.ntlm = RpcServerSecurity();
        c.security.refusedLogon = true;
        return true;
    }
    c.hasIdentity = true;
    c.uid = uid;
    c.gid = gid;
    c.groups = std::move(groups);
    // The token is made at the next call, off the loop.
    if (!c.token) c.tokenMade = false;
    return true;
}

// A request fragment exactly as it arrived, checked (and its stub unsealed
// in place) before the stub is kept: 0 to go on, else the fault status to
// send before the connection closes.
ULONG SecurityVerifyRequest(Connection& c, uint8_t* pdu, size_t size, const RpcPdu& request) {
    std::lock_guard<std::mutex> g(c.lock);
    if (c.security.refusedLogon) return NCA_S_FAULT_ACCESS_DENIED;
    return c.security.ntlm.CheckRequest(pdu, size, request);
}

// ---- bind and alter_context -------------------------------------------------------

RpcPdu ContextReply(Connection& c, const RpcPdu& req, bool alter) {
    RpcPdu ack;
    ack.type = alter ? RPC_PDU_ALTER_CONTEXT_RESP : RPC_PDU_BIND_ACK;
    ack.callId = req.callId;
    ack.maxXmitFrag = c.maxXmit;
    ack.maxRecvFrag = c.maxRecv;
    ack.assocGroupId = c.group->id;
    if (!alter) {
        // The pipe's name as NT spells it in a bind_ack, or the port.
        ack.secondaryAddress =
            c.isUnix ? "\\PIPE\\" + c.endpoint->resolved.substr(6) : c.endpoint->resolved;
    }
    Runtime& rt = Rt();
    std::lock_guard<std::mutex> g(rt.lock);
    for (const auto& pc : req.contexts) {
        RpcContextResult res;
        if (!rt.FindInterface(pc.abstractSyntax)) {
            res.result = RPC_CONTEXT_PROVIDER_REJECTION;
            res.reason = RPC_REASON_ABSTRACT_SYNTAX_NOT_SUPPORTED;
        } else if (std::find(pc.transferSyntaxes.begin(), pc.transferSyntaxes.end(), NdrSyntax()) ==
                   pc.transferSyntaxes.end()) {
            res.result = RPC_CONTEXT_PROVIDER_REJECTION;
            res.reason = RPC_REASON_TRANSFER_SYNTAXES_NOT_SUPPORTED;
        } else {
            res.result = RPC_CONTEXT_ACCEPTANCE;
            res.transferSyntax = NdrSyntax();
            c.contexts[pc.contextId] = pc.abstractSyntax;
        }
        ack.results.push_back(res);
    }
    return ack;
}

RpcPdu BindNak(const RpcPdu& req, USHORT reason) {
    RpcPdu nak;
    nak.type = RPC_PDU_BIND_NAK;
    nak.callId = req.callId;
    nak.rejectReason = reason;
    nak.versions = {{5, 0}};
    return nak;
}

Handled HandleBind(Loop& loop, const std::shared_ptr<Connection>& conn, const RpcPdu& pdu) {
    Connection& c = *conn;
    if (c.bound) return Close(loop, conn);  // one bind per connection
    RpcAuthVerifier verifier;
    USHORT nak = RPC_REJECT_NOT_SPECIFIED;
    if (!SecurityBind(c, pdu, &verifier, &nak))
        return SendControl(loop, conn, BindNak(pdu, nak)) ? Handled::kDone : Handled::kClosed;
    if (pdu.maxXmitFrag < RPC_MIN_FRAGMENT_SIZE || pdu.maxRecvFrag < RPC_MIN_FRAGMENT_SIZE)
        return SendControl(loop, conn, BindNak(pdu, RPC_REJECT_LOCAL_LIMIT_EXCEEDED))
                   ? Handled::kDone
                   : Handled::kClosed;
    Runtime& rt = Rt();
    std::shared_ptr<AssocGroup> group;
    {
        std::lock_guard<std::mutex> g(rt.lock);
        if (pdu.assocGroupId != 0) {
            auto it = rt.groups.find(pdu.assocGroupId);
            // A group is joined only by the same local user that made it;
            // over TCP the logon that follows must show it.
            if (it != rt.groups.end()) {
                AssocGroup& a = *it->second;
                if (!a.hasIdentity || (c.hasIdentity && c.uid == a.uid))
                    group = it->second;
                else if (!c.hasIdentity && c.security.ntlm.Negotiated())
                    group = it->second, c.security.groupCheckAtLogon = true;
            }
        } else {
            group = std::make_shared<AssocGroup>();
            do group->id = RpcRandom32();
            while (rt.groups.count(group->id));
            group->hasIdentity = c.hasIdentity;
            group->uid = c.uid;
            rt.groups[group->id] = group;
        }
        if (group) group->connections++;
    }
    if (!group)
        return SendControl(loop, conn, BindNak(pdu, RPC_REJECT_NOT_SPECIFIED)) ? Handled::kDone
                                                                               : Handled::kClosed;
    c.group = group;
    c.bound = true;
    c.maxXmit = std::min<USHORT>(pdu.maxRecvFrag, kMaxFragment);
    c.maxRecv = std::min<USHORT>(pdu.maxXmitFrag, kMaxFragment);
    RpcPdu ack = ContextReply(c, pdu, false);
    if (verifier.authType) ack.hasAuth = true, ack.auth = verifier;
    return SendControl(loop, conn, ack) ? Handled::kDone : Handled::kClosed;
}

// ---- requests ---------------------------------------------------------------------

Handled HandleRequest(Loop& loop, const std::shared_ptr<Connection>& conn, uint8_t* data,
                      size_t size, const RpcPdu& pdu, uint8_t* stub, size_t stubSize) {
    Connection& c = *conn;
    const Settings& settings = loop.settings();
    bool firstFrag = pdu.flags & PFC_FIRST_FRAG;
    if (firstFrag && c.assembling)
        return FaultAndClose(loop, conn, c.first.callId, c.first.contextId, NCA_PROTO_ERROR);
    if (!firstFrag && (!c.assembling || pdu.callId != c.first.callId))
        return FaultAndClose(loop, conn, pdu.callId, pdu.contextId, NCA_PROTO_ERROR);
    if (ULONG refused = SecurityVerifyRequest(c, data, size, pdu))
        return FaultAndClose(loop, conn, pdu.callId, pdu.contextId, refused);
    size_t assembled = (c.assembling ? c.reassembly.size() : 0) + stubSize;
    if (assembled > kMaxRequestStub) {
        const RpcPdu& head = c.assembling ? c.first : pdu;
        return FaultAndClose(loop, conn, head.callId, head.contextId, NCA_S_FAULT_REMOTE_NO_MEMORY);
    }
    {
        std::lock_guard<std::mutex> g(c.lock);
        // Back-pressure: a new call waits unread while the connection has its
        // fill of calls, and request bytes wait while calls hold the rest of
        // the connection's budget.
        if (firstFrag && c.slots >= settings.maxCallsPerConnection) {
            c.paused = true;
            return Handled::kPaused;
        }
        if (c.heldBytes + stubSize > kMaxRequestStub && c.tasks > 0) {
            c.paused = true;
            return Handled::kPaused;
        }
        c.heldBytes += stubSize;
        if (c.heldBytes > kTrimAfterBytes) c.trimAtEnd.wanted = true;
    }
    if (firstFrag) {
        c.assembling = true;
        c.first = pdu;
        c.reassembly.clear();
        // The hint is the peer's word: it sizes the buffer only up to one fragment.
        c.reassembly.reserve(std::min<size_t>(pdu.allocHint, kMaxFragment));
    }
    c.reassembly.insert(c.reassembly.end(), stub, stub + stubSize);
    if (!(pdu.flags & PFC_LAST_FRAG)) return Handled::kDone;
    c.assembling = false;

    auto task = std::make_unique<Task>();
    task->conn = conn;
    task->callId = c.first.callId;
    task->contextId = c.first.contextId;
    task->opnum = c.first.opnum;
    task->bigEndian = c.first.BigEndian();
    task->stub = std::move(c.reassembly);
    c.reassembly = {};
    ULONG refusal = 0;
    {
        Runtime& rt = Rt();
        std::lock_guard<std::mutex> g(rt.lock);
        auto ctx = c.contexts.find(task->contextId);
        task->iface = ctx == c.contexts.end() ? nullptr : rt.FindInterface(ctx->second);
        if (!task->iface) {
            refusal = NCA_UNK_IF;
        } else if (task->opnum >= task->iface->ProcCount) {
            refusal = NCA_OP_RNG_ERROR;
        } else if (rt.stopRequested || !rt.listening) {
            refusal = NCA_SERVER_TOO_BUSY;
        } else {
            {
                std::lock_guard<std::mutex> cg(c.lock);
                c.slots++;
                c.tasks++;
                c.inFlight.push_back({task->callId, false});
            }
            if (loop.Dispatch(task)) return Handled::kDone;
        }
    }
    if (!refusal)  // no call thread exists or can be made
        return ConnRefuseCall(loop, task) ? Handled::kDone : Handled::kClosed;
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.heldBytes -= task->stub.size();
    }
    return SendFault(loop, conn, task->callId, task->contextId, refusal) ? Handled::kDone
                                                                         : Handled::kClosed;
}

Handled HandleOrphaned(Connection& c, const RpcPdu& pdu) {
    if (c.assembling && pdu.callId == c.first.callId) {
        c.assembling = false;
        std::lock_guard<std::mutex> g(c.lock);
        c.heldBytes -= c.reassembly.size();
        c.reassembly = {};
        return Handled::kDone;
    }
    // Marks a call in flight only: the table never outgrows the calls.
    std::lock_guard<std::mutex> g(c.lock);
    for (InFlightCall& f : c.inFlight)
        if (f.callId == pdu.callId) f.orphaned = true;
    return Handled::kDone;
}

// One whole PDU of the connection.
Handled HandlePdu(Loop& loop, const std::shared_ptr<Connection>& conn, uint8_t* data, size_t size) {
    Connection& c = *conn;
    {
        std::lock_guard<std::mutex> g(c.lock);
        // A peer that does not take its output is not read meanwhile.
        if (c.out.size() - c.outHead >= kOutputHighWater) {
            c.paused = true;
            return Handled::kPaused;
        }
    }
    RpcPdu pdu;
    const uint8_t* stub = nullptr;
    size_t stubSize = 0;
    if (!RpcDecodePduInPlace(data, size, &pdu, &stub, &stubSize)) return Close(loop, conn);
    if (pdu.type == RPC_PDU_BIND) return HandleBind(loop, conn, pdu);
    if (!c.bound) return Close(loop, conn);
    switch (pdu.type) {
        case RPC_PDU_ALTER_CONTEXT: {
            RpcAuthVerifier verifier;
            if (!SecurityAlterContext(c, pdu, &verifier))
                return FaultAndClose(loop, conn, pdu.callId, 0, NCA_PROTO_ERROR);
            RpcPdu resp = ContextReply(c, pdu, true);
            if (verifier.authType) resp.hasAuth = true, resp.auth = verifier;
            return SendControl(loop, conn, resp) ? Handled::kDone : Handled::kClosed;
        }
        case RPC_PDU_REQUEST:
            // The stub lies in the connection's own input: unsealing may write it.
            return HandleRequest(loop, conn, data, size, pdu, const_cast<uint8_t*>(stub), stubSize);
        case RPC_PDU_ORPHANED:
            return HandleOrphaned(c, pdu);
        case RPC_PDU_CO_CANCEL:
            // Managers run to completion; a cancel changes nothing.
            return Handled::kDone;
        case RPC_PDU_AUTH3:
            if (!SecurityAuth3(c, pdu)) return Close(loop, conn);
            return Handled::kDone;
        default:
            // A PDU only a server sends.
            return Close(loop, conn);
    }
}

// The fragment length a PDU header announces, or 0 when the connection must
// close for it (not a PDU we read, or longer than the connection allows).
size_t FragmentLength(const Connection& c, const uint8_t* header) {
    size_t frag = RpcPeekFragLength(header);
    size_t limit = c.bound ? c.maxRecv : 65535;
    return frag < RPC_PDU_HEADER_SIZE || frag > limit ? 0 : frag;
}

// Handles the whole PDUs at the start of [data, data + n); *used receives the
// bytes they took. Stops at an incomplete PDU, a pause or a close.
Handled Drain(Loop& loop, const std::shared_ptr<Connection>& conn, uint8_t* data, size_t n,
              size_t* used) {
    *used = 0;
    while (n - *used >= RPC_PDU_HEADER_SIZE) {
        uint8_t* p = data + *used;
        size_t frag = FragmentLength(*conn, p);
        if (frag == 0) return Close(loop, conn);
        if (n - *used < frag) break;
        Handled h = HandlePdu(loop, conn, p, frag);
        if (h != Handled::kDone) return h;
        *used += frag;
    }
    return Handled::kDone;
}

// Appends bytes to the connection's own buffer, dropping what was handled.
void Keep(Connection& c, const uint8_t* data, size_t n) {
    if (n == 0) return;
    if (c.inHead > 0) {
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(c.inHead));
        c.inTail -= c.inHead;
        c.inHead = 0;
    }
    c.in.insert(c.in.end(), data, data + n);
    c.inTail += n;
}

// Feeds bytes read from the socket (none on a resume): the PDU begun in the
// connection's own buffer is completed first, later whole PDUs are handled
// where they lie, and an incomplete tail, or all a pause left, is kept. False
// once the connection is closed.
bool Feed(Loop& loop, const std::shared_ptr<Connection>& conn, uint8_t* data, size_t n) {
    Connection& c = *conn;
    while (c.inTail > c.inHead) {
        size_t have = c.inTail - c.inHead;
        size_t need = RPC_PDU_HEADER_SIZE;
        if (have >= RPC_PDU_HEADER_SIZE) {
            need = FragmentLength(c, c.in.data() + c.inHead);
            if (need == 0) {
                Close(loop, conn);
                return false;
            }
        }
        if (have < need) {
            size_t take = std::min(need - have, n);
            Keep(c, data, take);
            data += take;
            n -= take;
            if (have + take < need) break;  // the bytes are used up
            continue;                       // a header made whole gives the length to wait for
        }
        size_t used;
        Handled h = Drain(loop, conn, c.in.data() + c.inHead, have, &used);
        if (h == Handled::kClosed) return false;
        c.inHead += used;
        if (h == Handled::kPaused) {
            Keep(c, data, n);
            c.pduPending = false;
            return true;
        }
        if (c.inHead == c.inTail) {
            c.in = {};
            c.inHead = c.inTail = 0;
        }
    }
    if (n > 0 && c.inTail == c.inHead) {
        size_t used;
        Handled h = Drain(loop, conn, data, n, &used);
        if (h == Handled::kClosed) return false;
        Keep(c, data + used, n - used);
        if (h == Handled::kPaused) {
            c.pduPending = false;
            return true;
        }
    } else {
        Keep(c, data, n);
    }
    // The clock of an incomplete PDU runs from its first byte.
    if (c.inTail == c.inHead) {
        c.pduPending = false;
    } else if (!c.pduPending) {
        c.pduPending = true;
        c.pduStarted = ClockNowMs();
    }
    return true;
}

// Lifts a pause once what caused it has passed, handling the PDUs it held.
// False once the connection is closed.
bool Resume(Loop& loop, const std::shared_ptr<Connection>& conn) {
    {
        std::lock_guard<std::mutex> g(conn->lock);
        if (!conn->paused) return true;
        conn->paused = false;
    }
    return Feed(loop, conn, nullptr, 0);
}

}  // namespace

HeapTrimAtEnd::~HeapTrimAtEnd() {
    if (wanted) malloc_trim(0);
}

// ---- the loop's half ----------------------------------------------------------------

void ConnRead(Loop& loop, const std::shared_ptr<Connection>& conn) {
    Connection& c = *conn;
    // A few reads at most, so one busy peer does not starve the others.
    for (int round = 0; round < 4; ++round) {
        {
            std::lock_guard<std::mutex> g(c.lock);
            if (c.paused || c.closed) break;
        }
        long r = RpcNetRecv(c.fd, loop.scratch(), kLoopScratchSize);
        if (r == -1) break;
        if (r <= 0) {
            ConnClose(loop, conn, CloseReason::kPeer);
            return;
        }
        // Any bytes are traffic; a PDU that never completes has its own clock.
        c.lastActivity = ClockNowMs();
        if (!Feed(loop, conn, loop.scratch(), static_cast<size_t>(r))) return;
        if (static_cast<size_t>(r) < kLoopScratchSize) break;
    }
    UpdateEvents(loop, c);
}

void ConnWrite(Loop& loop, const std::shared_ptr<Connection>& conn) {
    Connection& c = *conn;
    bool resume = false, broken = false;
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (c.closed || !c.OutputPending()) return;
        RpcNetSpan span{c.out.data() + c.outHead, c.out.size() - c.outHead};
        long w = RpcNetSendSpans(c.fd, &span, 1, false);
        if (w < 0) {
            broken = c.broken = true;
        } else if (w > 0) {
            c.outHead += static_cast<size_t>(w);
            c.outSent += static_cast<ULONGLONG>(w);
            c.sendStalledSince = ClockNowMs();
            // Replies wholly sent give back their call's slot.
            while (!c.replyEnds.empty() && c.replyEnds.front() <= c.outSent) {
                c.replyEnds.pop_front();
                c.slots--;
                c.lastActivity = c.sendStalledSince;
            }
            if (!c.OutputPending()) {
                if (c.out.capacity() > kMaxKeptOutput) c.out = {};
                c.out.clear();
                c.outHead = 0;
                c.sendStalledSince = 0;
            }
            resume = c.paused;
        }
    }
    if (broken) {
        ConnClose(loop, conn, CloseReason::kPeer);
        return;
    }
    if (resume && !Resume(loop, conn)) return;
    UpdateEvents(loop, c);
}

void ConnKick(Loop& loop, const std::shared_ptr<Connection>& conn) {
    bool broken;
    {
        std::lock_guard<std::mutex> g(conn->lock);
        conn->kickPending = false;
        if (conn->closed) return;
        broken = conn->broken;
    }
    if (broken) {
        ConnClose(loop, conn, CloseReason::kPeer);
        return;
    }
    if (!Resume(loop, conn)) return;
    UpdateEvents(loop, *conn);
}

bool ConnExpired(Connection& c, ULONGLONG now, CloseReason* reason) {
    const Settings& s = c.loop->settings();
    bool idle;
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (c.closed) return false;
        if (c.OutputPending() && Elapsed(now, c.sendStalledSince) >= s.sendTimeoutMs) {
            *reason = CloseReason::kSendTimeout;
            return true;
        }
        // A pause is the server's doing: the peer's PDU clock stops meanwhile.
        if (!c.paused && c.pduPending && Elapsed(now, c.pduStarted) >= s.pduTimeoutMs) {
            *reason = CloseReason::kPduTimeout;
            return true;
        }
        idle = c.slots == 0 && c.tasks == 0 && !c.OutputPending();
    }
    if (!idle) return false;
    DWORD limit = s.idleTimeoutMs;
    if (!c.group || c.group->handleCount.load() == 0)
        limit = std::min<DWORD>(limit, kIdleWithoutContextMs);
    if (Elapsed(now, c.lastActivity.load()) < limit) return false;
    *reason = CloseReason::kIdleTimeout;
    return true;
}

void ConnShutdown(Loop& loop, const std::shared_ptr<Connection>& conn) {
    {
        std::lock_guard<std::mutex> g(conn->lock);
        if (conn->closed) return;
        // Tells the client first, when the socket takes it at once.
        if (conn->bound && !conn->OutputPending()) {
            RpcPdu shutdownPdu;
            shutdownPdu.type = RPC_PDU_SHUTDOWN;
            std::vector<uint8_t> bytes = RpcEncodePdu(shutdownPdu);
            RpcNetSpan span{bytes.data(), bytes.size()};
            RpcNetSendSpans(conn->fd, &span, 1, false);
        }
    }
    ConnClose(loop, conn, CloseReason::kStop);
}

void ConnClose(Loop& loop, const std::shared_ptr<Connection>& conn, CloseReason reason) {
    Connection& c = *conn;
    bool finish, early;
    int fd;
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (c.closed) return;
        c.closed = true;
        // Output that cannot go any more gives back its slots and its memory.
        c.slots -= static_cast<unsigned>(c.replyEnds.size());
        c.replyEnds.clear();
        c.out = {};
        c.outHead = 0;
        c.spareReply = {};
        c.spareHeaders = {};
        c.heldBytes -= c.assembling ? c.reassembly.size() : 0;
        c.paused = false;
        fd = c.fd;
        c.fd = -1;
        finish = c.tasks == 0 && !c.released;
        early = c.tasks > 0 && !c.released;
        if (finish) c.released = true;
    }
    c.in = {};
    c.inHead = c.inTail = 0;
    c.pduPending = false;
    c.reassembly = {};
    c.assembling = false;
    loop.Forget(c, fd);
    // Call threads test `closed` before they touch the descriptor, so it can
    // go now: a refused or timed-out peer frees its descriptor at once.
    RpcNetClose(fd);
    {
        Runtime& rt = Rt();
        std::lock_guard<std::mutex> g(rt.lock);
        switch (reason) {
            case CloseReason::kPduTimeout:
                rt.stats.ClosedPduTimeout++;
                break;
            case CloseReason::kIdleTimeout:
                rt.stats.ClosedIdleTimeout++;
                break;
            case CloseReason::kSendTimeout:
                rt.stats.ClosedSendTimeout++;
                break;
            case CloseReason::kProtocol:
                rt.stats.ClosedProtocolError++;
                break;
            default:
                break;
        }
        rt.changed.notify_all();
    }
    if (finish)
        Rt().Release(conn);
    else if (early)
        Rt().RundownEarly(conn);
}

// ---- the call thread's half -----------------------------------------------------------

namespace {

// A reply as the connection's security sends it: each fragment encoded
// whole with its verifier. Requires: conn.lock held.
std::vector<uint8_t> FrameProtectedReply(Connection& c, const Task& task, ULONG fault,
                                         const std::vector<uint8_t>& reply) {
    RpcPdu r;
    r.callId = task.callId;
    r.contextId = task.contextId;
    if (fault) {
        r.type = RPC_PDU_FAULT;
        r.status = fault;
        return c.security.ntlm.EncodeReply(r);
    }
    r.type = RPC_PDU_RESPONSE;
    size_t overhead = c.security.ntlm.ProtectsReplies() ? RPC_NTLM_OVERHEAD : 0;
    size_t room = (size_t(c.maxXmit) - RPC_RESPONSE_HEADER_SIZE - overhead) & ~size_t(7);
    size_t frags = reply.empty() ? 1 : (reply.size() + room - 1) / room;
    std::vector<uint8_t> wire;
    wire.reserve(reply.size() + frags * (RPC_RESPONSE_HEADER_SIZE + overhead + 8));
    for (size_t i = 0, at = 0; i < frags; ++i, at += room) {
        size_t n = std::min(room, reply.size() - at);
        r.flags = (i == 0 ? PFC_FIRST_FRAG : 0) | (i + 1 == frags ? PFC_LAST_FRAG : 0);
        r.allocHint = static_cast<ULONG>(reply.size() - at);
        r.stub.assign(reply.begin() + static_cast<std::ptrdiff_t>(at),
                      reply.begin() + static_cast<std::ptrdiff_t>(at + n));
        std::vector<uint8_t> bytes = c.security.ntlm.EncodeReply(r);
        wire.insert(wire.end(), bytes.begin(), bytes.end());
    }
    return wire;
}

}  // namespace

bool ConnBeginCall(Connection& c, ULONG callId, std::vector<uint8_t>* replyBuffer) {
    std::lock_guard<std::mutex> g(c.lock);
    if (c.closed) return false;
    for (const InFlightCall& f : c.inFlight)
        if (f.callId == callId && f.orphaned) return false;
    *replyBuffer = std::move(c.spareReply);
    return true;
}

HANDLE ConnToken(Connection& c) {
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.tokenMade) {
        c.tokenMade = true;
        // Made at the first call rather than at accept: the account lookups
        // behind a token stay off the loop threads.
        if (c.hasIdentity && !CreateTokenForCredentials(c.uid, c.gid, c.groups, &c.token))
            c.token = nullptr;
    }
    return c.token;
}

void ConnReply(const std::shared_ptr<Connection>& conn, const Task& task, bool ran, ULONG fault,
               std::vector<uint8_t>&& reply, size_t stubBytes) {
    Connection& c = *conn;
    // Frames outside the lock: the headers of every fragment, back to back,
    // and the stub sent from where the stub wrote it. Every fragment but the
    // last carries a multiple of 8 stub bytes.
    std::vector<uint8_t> faultBytes;
    std::vector<RpcNetSpan> spans;
    size_t total = 0;
    NdrWriter headers;
    bool signs;
    {
        std::lock_guard<std::mutex> g(c.lock);
        signs = c.security.ntlm.ProtectsReplies();
        if (!signs && ran && !fault) headers.Adopt(std::move(c.spareHeaders));
    }
    if (signs) {
        // Signed fragments are framed under the lock, in the order they go out.
    } else if (ran && fault) {
        RpcPdu f;
        f.type = RPC_PDU_FAULT;
        f.callId = task.callId;
        f.contextId = task.contextId;
        f.status = fault;
        faultBytes = RpcEncodePdu(f);
        spans.push_back({faultBytes.data(), faultBytes.size()});
        total = faultBytes.size();
    } else if (ran) {
        size_t room = (size_t(c.maxXmit) - RPC_RESPONSE_HEADER_SIZE) & ~size_t(7);
        size_t frags = reply.empty() ? 1 : (reply.size() + room - 1) / room;
        headers.Reserve(frags * RPC_RESPONSE_HEADER_SIZE);
        RpcPdu r;
        r.type = RPC_PDU_RESPONSE;
        r.callId = task.callId;
        r.contextId = task.contextId;
        size_t at = 0;
        for (size_t i = 0; i < frags; ++i) {
            size_t n = std::min(room, reply.size() - at);
            r.flags = (i == 0 ? PFC_FIRST_FRAG : 0) | (i + 1 == frags ? PFC_LAST_FRAG : 0);
            r.allocHint = static_cast<ULONG>(reply.size() - at);
            RpcEncodeFragmentHeader(headers, r, n);
            at += n;
        }
        spans.reserve(2 * frags);
        at = 0;
        for (size_t i = 0; i < frags; ++i) {
            size_t n = std::min(room, reply.size() - at);
            spans.push_back(
                {headers.data().data() + i * RPC_RESPONSE_HEADER_SIZE, RPC_RESPONSE_HEADER_SIZE});
            if (n) spans.push_back({reply.data() + at, n});
            at += n;
        }
        total = frags * RPC_RESPONSE_HEADER_SIZE + reply.size();
    }

    if (t_inlineLoop && t_inlineLoop == c.loop) t_inlineLoop->ReclaimForReply();
    bool kick;
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.heldBytes -= stubBytes;
        bool wanted = ran && !c.closed;
        for (auto it = c.inFlight.begin(); it != c.inFlight.end(); ++it)
            if (it->callId == task.callId) {
                wanted = wanted && !it->orphaned;
                c.inFlight.erase(it);
                break;
            }
        bool wasPending = c.OutputPending();
        std::vector<uint8_t> wire;
        if (wanted && (signs || c.security.ntlm.ProtectsReplies())) {
            wire = FrameProtectedReply(c, task, fault, reply);
            spans.assign(1, RpcNetSpan{wire.data(), wire.size()});
            total = wire.size();
        }
        if (!wanted) {
            c.slots--;
        } else if (SendOrQueue(c, spans.data(), spans.size(), total)) {
            c.slots--;
            c.lastActivity = ClockNowMs();
        } else {
            // The slot is held until the reply has all gone.
            c.replyEnds.push_back(c.outQueued);
        }
        if (!c.closed && reply.capacity() <= kMaxSpareReply) c.spareReply = std::move(reply);
        if (!c.closed) c.spareHeaders = std::move(headers.data());
        kick = ClaimKick(c, c.broken || c.paused || (c.OutputPending() && !wasPending));
    }
    if (kick) c.loop->Post(Loop::Command::kKick, conn);
}

bool ConnRefuseCall(Loop& loop, std::unique_ptr<Task>& task) {
    std::shared_ptr<Connection> conn = task->conn;
    bool finish;
    {
        std::lock_guard<std::mutex> g(conn->lock);
        conn->slots--;
        conn->tasks--;
        conn->heldBytes -= task->stub.size();
        std::erase_if(conn->inFlight,
                      [&](const InFlightCall& f) { return f.callId == task->callId; });
        // The connection closed meanwhile, and this call held it last.
        finish = conn->closed && conn->tasks == 0 && !conn->released;
        if (finish) conn->released = true;
    }
    if (finish) {
        Rt().Release(conn);
        return false;
    }
    return SendFault(loop, conn, task->callId, task->contextId, NCA_SERVER_TOO_BUSY);
}

void ConnTaskDone(const std::shared_ptr<Connection>& conn) {
    bool finish;
    {
        std::lock_guard<std::mutex> g(conn->lock);
        conn->tasks--;
        finish = conn->closed && conn->tasks == 0 && !conn->released;
        if (finish) conn->released = true;
    }
    if (finish) Rt().Release(conn);
}

}  // namespace rpcrt
