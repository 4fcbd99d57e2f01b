// The RPC server run time: endpoints, the accept loop, one reader thread per
// connection, a pool of call threads, association groups with their context
// handles, and impersonation.
#include <poll.h>
#include <unistd.h>

#include <fcntl.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "platform/handle.h"
#include "platform/home.h"
#include "platform/rpc.h"
#include "platform/rpcauth.h"
#include "platform/rpcnet.h"
#include "platform/rpcpdu.h"
#include "platform/security.h"

const RPC_SYNTAX_IDENTIFIER NDR_TRANSFER_SYNTAX = {
    {0x8A885D04, 0x1CEB, 0x11C9, {0x9F, 0xE8, 0x08, 0x00, 0x2B, 0x10, 0x48, 0x60}}, {2, 0}};

void RpcRaiseException(ULONG code) {
    throw RpcException{code};
}

namespace {

// Largest fragment either side of a connection may use; frag_length is 16 bits.
constexpr USHORT kMaxFragment = 65528;
// Bound on a reassembled request, so a client cannot make the server hold
// unbounded memory: well above the largest stub the interface sends.
constexpr size_t kMaxRequestStub = 16u << 20;

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const {
        return std::memcmp(&a, &b, sizeof a) < 0;
    }
};

struct ContextEntry {
    void* value = nullptr;
    RpcRundownRoutine rundown = nullptr;
};

struct AssocGroup {
    ULONG id = 0;
    int connections = 0;
    // The local user the group belongs to: its first member's, from the
    // pipe's peer or an NTLM logon.
    bool hasIdentity = false;
    DWORD uid = 0;
    std::map<GUID, ContextEntry, GuidLess> handles;  // Requires: runtime lock held
};

struct Endpoint {
    std::string protseq;
    std::string endpoint;  // as registered
    std::string resolved;  // the port actually bound, or the pipe name
    unsigned maxCalls = 0;
    unsigned running = 0;
    int fd = -1;
};

struct Connection {
    int fd = -1;
    Endpoint* endpoint = nullptr;
    bool isUnix = false;
    bool hasIdentity = false;
    DWORD uid = 0, gid = 0;
    std::vector<DWORD> groups;
    HANDLE token = nullptr;  // the caller's token, made once per connection
    RpcBindingData binding;

    std::mutex writeLock;
    USHORT maxXmit = RPC_MIN_FRAGMENT_SIZE;
    USHORT maxRecv = RPC_MIN_FRAGMENT_SIZE;
    std::atomic<bool> bound{false};
    std::shared_ptr<AssocGroup> group;
    // NTLM: the reader thread runs the logon and checks requests; replies
    // are protected under writeLock, in the order they go out.
    RpcServerSecurity security;
    bool groupCheckAtLogon = false;  // joined a group whose user the logon must match
    bool refusedLogon = false;
    std::map<USHORT, RpcSyntaxId> contexts;  // reader thread only
    // Requires: runtime lock held
    int inFlight = 0;
    std::set<ULONG> orphaned;
};

struct PendingCall {
    std::shared_ptr<Connection> conn;
    ULONG callId = 0;
    USHORT contextId = 0;
    USHORT opnum = 0;
    RPC_IF_HANDLE iface = nullptr;
    bool bigEndian = false;
    std::vector<uint8_t> stub;
};

thread_local Connection* t_call = nullptr;

class Runtime {
  public:
    std::mutex lock;
    std::condition_variable changed;

    std::vector<std::unique_ptr<Endpoint>> endpoints;
    std::vector<RPC_IF_HANDLE> interfaces;
    std::string principal;
    ULONG authnSvc = RPC_C_AUTHN_NONE;

    bool listening = false;
    bool stopRequested = false;
    bool waiterActive = false;
    unsigned maxCalls = 0;
    int wake[2] = {-1, -1};
    std::thread acceptor;

    std::deque<PendingCall> queue;
    std::vector<std::thread> workers;
    unsigned idle = 0;
    unsigned running = 0;
    bool poolEnding = false;

    std::set<std::shared_ptr<Connection>> connections;
    int readers = 0;
    std::map<ULONG, std::shared_ptr<AssocGroup>> groups;

    RPC_IF_HANDLE FindInterface(const RpcSyntaxId& id);  // Requires: lock held
    void AcceptLoop();
    void ReadLoop(std::shared_ptr<Connection> conn);
    void WorkerLoop();
    void RunCall(PendingCall& call);
    void Submit(PendingCall call);       // Requires: lock held
    bool PopRunnable(PendingCall* out);  // Requires: lock held
    void ReleaseGroup(std::shared_ptr<AssocGroup> group);
    bool OpenListeners(RPC_STATUS* status);  // Requires: lock held
};

Runtime& Rt() {
    static Runtime* runtime = new Runtime;  // lives for the process: calls may outlast statics
    return *runtime;
}

RPC_IF_HANDLE Runtime::FindInterface(const RpcSyntaxId& id) {
    for (RPC_IF_HANDLE i : interfaces)
        if (i->InterfaceId.SyntaxGUID == id.uuid &&
            i->InterfaceId.SyntaxVersion.MajorVersion == id.major &&
            id.minor <= i->InterfaceId.SyntaxVersion.MinorVersion)
            return i;
    return nullptr;
}

void SendPdu(Connection& c, const RpcPdu& pdu) {
    std::vector<uint8_t> bytes = RpcEncodePdu(pdu);
    std::lock_guard<std::mutex> g(c.writeLock);
    RpcNetWrite(c.fd, bytes.data(), bytes.size());
}

void SendFault(Connection& c, ULONG callId, USHORT contextId, ULONG status, bool didNotExecute) {
    RpcPdu f;
    f.type = RPC_PDU_FAULT;
    f.flags = PFC_FIRST_FRAG | PFC_LAST_FRAG | (didNotExecute ? PFC_DID_NOT_EXECUTE : 0);
    f.callId = callId;
    f.contextId = contextId;
    f.status = status;
    std::lock_guard<std::mutex> g(c.writeLock);
    std::vector<uint8_t> bytes = c.security.EncodeReply(f);
    RpcNetWrite(c.fd, bytes.data(), bytes.size());
}

void SendResponse(Connection& c, ULONG callId, USHORT contextId, const std::vector<uint8_t>& stub) {
    // Every fragment but the last carries a multiple of 8 stub bytes. The
    // fragments go out in one write: a 60000-byte reply is 11 at 5840. A
    // signed connection signs each fragment, in the order they are sent.
    std::lock_guard<std::mutex> g(c.writeLock);
    const bool signs = c.security.ProtectsReplies();
    size_t room = (size_t(c.maxXmit) - RPC_RESPONSE_HEADER_SIZE - (signs ? RPC_NTLM_OVERHEAD : 0)) &
                  ~size_t(7);
    std::vector<uint8_t> wire;
    wire.reserve(stub.size() + (stub.size() / room + 1) * (RPC_RESPONSE_HEADER_SIZE + 32));
    size_t at = 0;
    RpcPdu r;
    r.type = RPC_PDU_RESPONSE;
    r.callId = callId;
    r.contextId = contextId;
    do {
        size_t n = std::min(room, stub.size() - at);
        r.flags = (at == 0 ? PFC_FIRST_FRAG : 0) | (at + n == stub.size() ? PFC_LAST_FRAG : 0);
        r.allocHint = static_cast<ULONG>(stub.size() - at);
        if (signs) {
            r.stub.assign(stub.begin() + at, stub.begin() + at + n);
            std::vector<uint8_t> bytes = c.security.EncodeReply(r);
            wire.insert(wire.end(), bytes.begin(), bytes.end());
        } else {
            // The header alone, then the stub bytes straight from the reply.
            std::vector<uint8_t> header = RpcEncodePdu(r);
            uint16_t frag = static_cast<uint16_t>(header.size() + n);
            header[8] = static_cast<uint8_t>(frag);
            header[9] = static_cast<uint8_t>(frag >> 8);
            wire.insert(wire.end(), header.begin(), header.end());
            wire.insert(wire.end(), stub.begin() + at, stub.begin() + at + n);
        }
        at += n;
    } while (at < stub.size());
    RpcNetWrite(c.fd, wire.data(), wire.size());
}

}  // namespace

// ---- server calls -----------------------------------------------------------

struct RpcServerCall::Slot {
    GUID uuid;
    bool known = false;
    void* value = nullptr;
};

RpcServerCall::RpcServerCall(void* connection, RPC_BINDING_HANDLE binding, USHORT opnum,
                             const uint8_t* stub, size_t size, bool bigEndian)
    : connection_(connection), binding_(binding), opnum_(opnum), in_(stub, size, bigEndian) {}

RpcServerCall::~RpcServerCall() {
    for (Slot* s : slots_) delete s;
}

void** RpcServerCall::ContextIn(const NdrContextHandle& wire, bool allowNull) {
    auto* conn = static_cast<Connection*>(connection_);
    auto slot = std::make_unique<Slot>();
    if (wire.IsNull()) {
        if (!allowNull) return nullptr;
    } else {
        std::lock_guard<std::mutex> g(Rt().lock);
        auto it = conn->group->handles.find(wire.uuid);
        if (it == conn->group->handles.end()) return nullptr;
        slot->uuid = wire.uuid;
        slot->known = true;
        slot->value = it->second.value;
    }
    slots_.push_back(slot.release());
    return &slots_.back()->value;
}

void** RpcServerCall::ContextNew() {
    slots_.push_back(new Slot);
    return &slots_.back()->value;
}

NdrContextHandle RpcServerCall::ContextOut(void** value, RpcRundownRoutine rundown) {
    auto* conn = static_cast<Connection*>(connection_);
    Slot* slot = nullptr;
    for (Slot* s : slots_)
        if (&s->value == value) slot = s;
    if (!slot) return {};
    std::lock_guard<std::mutex> g(Rt().lock);
    auto& handles = conn->group->handles;
    if (!slot->value) {
        if (slot->known) handles.erase(slot->uuid);
        slot->known = false;
        return {};
    }
    if (!slot->known || !handles.count(slot->uuid)) {
        slot->uuid = RpcRandomUuid();
        slot->known = true;
    }
    handles[slot->uuid] = ContextEntry{slot->value, rundown};
    return NdrContextHandle{0, slot->uuid};
}

// ---- threads ------------------------------------------------------------------

void Runtime::Submit(PendingCall call) {
    call.conn->inFlight++;
    queue.push_back(std::move(call));
    // Idle workers count as taken until they wake, so compare with the queue.
    if (queue.size() > idle && workers.size() < maxCalls)
        workers.emplace_back([this] { WorkerLoop(); });
    changed.notify_all();
}

bool Runtime::PopRunnable(PendingCall* out) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        Endpoint* ep = it->conn->endpoint;
        if (ep->running < ep->maxCalls) {
            *out = std::move(*it);
            queue.erase(it);
            ep->running++;
            running++;
            return true;
        }
    }
    return false;
}

void Runtime::WorkerLoop() {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        PendingCall call;
        if (PopRunnable(&call)) {
            g.unlock();
            RunCall(call);
            g.lock();
            call.conn->endpoint->running--;
            running--;
            call.conn->inFlight--;
            call.conn->orphaned.erase(call.callId);
            call.conn.reset();
            changed.notify_all();
            continue;
        }
        if (poolEnding) return;
        idle++;
        changed.wait(g);
        idle--;
    }
}

void Runtime::RunCall(PendingCall& pc) {
    Connection& conn = *pc.conn;
    ULONG fault = 0;
    std::vector<uint8_t> reply;
    {
        RpcServerCall call(&conn, &conn.binding, pc.opnum, pc.stub.data(), pc.stub.size(),
                           pc.bigEndian);
        t_call = &conn;
        if (conn.token) SetCallingClientToken(conn.token);
        try {
            fault = pc.iface->Stubs[pc.opnum](call);
        } catch (const RpcException& e) {
            fault = e.code;
        } catch (const std::bad_alloc&) {
            fault = NCA_S_FAULT_REMOTE_NO_MEMORY;
        } catch (...) {
            fault = NCA_S_FAULT_OTHER;
        }
        t_call = nullptr;
        // Clears an impersonation the manager left in place as well.
        SetCallingClientToken(nullptr);
        reply = std::move(call.out().data());
    }
    {
        std::lock_guard<std::mutex> g(lock);
        if (conn.orphaned.count(pc.callId)) return;
    }
    if (fault)
        SendFault(conn, pc.callId, pc.contextId, fault, false);
    else
        SendResponse(conn, pc.callId, pc.contextId, reply);
}

void Runtime::ReleaseGroup(std::shared_ptr<AssocGroup> group) {
    std::map<GUID, ContextEntry, GuidLess> handles;
    {
        std::lock_guard<std::mutex> g(lock);
        if (--group->connections > 0) return;
        groups.erase(group->id);
        handles.swap(group->handles);
    }
    // Rundowns run without the run time's lock: they take the client layer's
    // own locks and may call back into the run time.
    for (auto& [uuid, entry] : handles)
        if (entry.rundown) entry.rundown(entry.value);
}

namespace {

RpcPdu BindReply(Runtime& rt, Connection& c, const RpcPdu& req, bool alter) {
    RpcPdu ack;
    ack.type = alter ? RPC_PDU_ALTER_CONTEXT_RESP : RPC_PDU_BIND_ACK;
    ack.callId = req.callId;
    ack.maxXmitFrag = c.maxXmit;
    ack.maxRecvFrag = c.maxRecv;
    ack.assocGroupId = c.group->id;
    if (!alter) {
        if (c.isUnix) {
            // The pipe's name as NT spells it in a bind_ack.
            ack.secondaryAddress = "\\PIPE\\" + c.endpoint->resolved.substr(6);
        } else {
            ack.secondaryAddress = c.endpoint->resolved;
        }
    }
    RpcSyntaxId ndr{NDR_TRANSFER_SYNTAX.SyntaxGUID, NDR_TRANSFER_SYNTAX.SyntaxVersion.MajorVersion,
                    NDR_TRANSFER_SYNTAX.SyntaxVersion.MinorVersion};
    std::lock_guard<std::mutex> g(rt.lock);
    for (const auto& pc : req.contexts) {
        RpcContextResult res;
        if (!rt.FindInterface(pc.abstractSyntax)) {
            res.result = RPC_CONTEXT_PROVIDER_REJECTION;
            res.reason = RPC_REASON_ABSTRACT_SYNTAX_NOT_SUPPORTED;
        } else if (std::find(pc.transferSyntaxes.begin(), pc.transferSyntaxes.end(), ndr) ==
                   pc.transferSyntaxes.end()) {
            res.result = RPC_CONTEXT_PROVIDER_REJECTION;
            res.reason = RPC_REASON_TRANSFER_SYNTAXES_NOT_SUPPORTED;
        } else {
            res.result = RPC_CONTEXT_ACCEPTANCE;
            res.transferSyntax = ndr;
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

}  // namespace

void Runtime::ReadLoop(std::shared_ptr<Connection> conn) {
    Connection& c = *conn;
    std::vector<uint8_t> bytes;
    // The request being reassembled.
    bool assembling = false;
    RpcPdu first;
    std::vector<uint8_t> stub;

    for (;;) {
        size_t limit = c.bound ? c.maxRecv : 65535;
        if (RpcNetReadPdu(c.fd, &bytes, limit) != 1) break;
        RpcPdu pdu;
        if (!RpcDecodePdu(bytes.data(), bytes.size(), &pdu)) break;

        if (pdu.type == RPC_PDU_BIND) {
            if (c.bound) break;  // one bind per connection
            RpcAuthVerifier challenge;
            if (pdu.hasAuth) {
                USHORT reason = 0;
                bool registered;
                {
                    std::lock_guard<std::mutex> g(lock);
                    registered = authnSvc == RPC_C_AUTHN_WINNT;
                }
                if (!registered || c.security.Negotiated() ||
                    !c.security.Negotiate(pdu.auth, !c.isUnix, &challenge, &reason)) {
                    SendPdu(c,
                            BindNak(pdu, reason ? reason
                                                : RPC_REJECT_AUTHENTICATION_TYPE_NOT_RECOGNIZED));
                    continue;
                }
            }
            if (pdu.maxXmitFrag < RPC_MIN_FRAGMENT_SIZE ||
                pdu.maxRecvFrag < RPC_MIN_FRAGMENT_SIZE) {
                SendPdu(c, BindNak(pdu, RPC_REJECT_LOCAL_LIMIT_EXCEEDED));
                continue;
            }
            std::shared_ptr<AssocGroup> group;
            {
                std::lock_guard<std::mutex> g(lock);
                if (pdu.assocGroupId != 0) {
                    auto it = groups.find(pdu.assocGroupId);
                    // A group is joined only by the same local user that made
                    // it; over TCP the logon that follows must show it.
                    if (it != groups.end()) {
                        AssocGroup& a = *it->second;
                        if (!a.hasIdentity || (c.hasIdentity && c.uid == a.uid))
                            group = it->second;
                        else if (!c.hasIdentity && c.security.Negotiated())
                            group = it->second, c.groupCheckAtLogon = true;
                    }
                } else {
                    group = std::make_shared<AssocGroup>();
                    do group->id = RpcRandom32();
                    while (groups.count(group->id));
                    group->hasIdentity = c.hasIdentity;
                    group->uid = c.uid;
                    groups[group->id] = group;
                }
                if (group) group->connections++;
            }
            if (!group) {
                SendPdu(c, BindNak(pdu, RPC_REJECT_NOT_SPECIFIED));
                continue;
            }
            c.group = group;
            c.bound = true;
            c.maxXmit = std::min<USHORT>(pdu.maxRecvFrag, kMaxFragment);
            c.maxRecv = std::min<USHORT>(pdu.maxXmitFrag, kMaxFragment);
            RpcPdu ack = BindReply(*this, c, pdu, false);
            if (pdu.hasAuth) ack.hasAuth = true, ack.auth = challenge;
            SendPdu(c, ack);
            continue;
        }
        if (!c.bound) break;

        switch (pdu.type) {
            case RPC_PDU_ALTER_CONTEXT: {
                // NTLM may start here when the bind carried none.
                RpcAuthVerifier challenge;
                USHORT reason = 0;
                if (pdu.hasAuth &&
                    (c.security.Negotiated() ||
                     !c.security.Negotiate(pdu.auth, !c.isUnix, &challenge, &reason))) {
                    SendFault(c, pdu.callId, 0, NCA_PROTO_ERROR, true);
                    goto done;
                }
                RpcPdu resp = BindReply(*this, c, pdu, true);
                if (pdu.hasAuth) resp.hasAuth = true, resp.auth = challenge;
                SendPdu(c, resp);
                break;
            }
            case RPC_PDU_AUTH3: {
                // auth3 without a negotiated service ends the connection.
                if (!c.security.Negotiated() || c.security.Authenticated()) goto done;
                c.security.Authenticate(pdu.auth);
                if (!c.security.Authenticated()) break;  // the next request hears of it
                std::lock_guard<std::mutex> g(lock);
                AssocGroup& a = *c.group;
                if (c.groupCheckAtLogon && a.uid != c.security.Uid()) {
                    // Another user's association: its handles are not ours.
                    c.security = RpcServerSecurity();
                    c.groupCheckAtLogon = false;
                    c.refusedLogon = true;
                    break;
                }
                if (!a.hasIdentity && a.connections == 1)
                    a.hasIdentity = true, a.uid = c.security.Uid();
                c.hasIdentity = true;
                c.uid = c.security.Uid();
                c.gid = c.security.Gid();
                c.groups = c.security.Groups();
                if (!CreateTokenForCredentials(c.uid, c.gid, c.groups, &c.token)) c.token = nullptr;
                break;
            }
            case RPC_PDU_REQUEST: {
                ULONG refused = c.refusedLogon
                                    ? NCA_S_FAULT_ACCESS_DENIED
                                    : c.security.CheckRequest(bytes.data(), bytes.size(), pdu);
                if (refused) {
                    SendFault(c, pdu.callId, pdu.contextId, refused, true);
                    goto done;
                }
                // A sealed stub is plain text now.
                if (pdu.hasAuth && !RpcDecodePdu(bytes.data(), bytes.size(), &pdu)) goto done;
                if (pdu.flags & PFC_FIRST_FRAG) {
                    if (assembling) {
                        SendFault(c, first.callId, first.contextId, NCA_PROTO_ERROR, true);
                        goto done;
                    }
                    assembling = true;
                    first = pdu;
                    stub.clear();
                } else if (!assembling || pdu.callId != first.callId) {
                    SendFault(c, pdu.callId, pdu.contextId, NCA_PROTO_ERROR, true);
                    goto done;
                }
                if (stub.size() + pdu.stub.size() > kMaxRequestStub) {
                    SendFault(c, first.callId, first.contextId, NCA_S_FAULT_REMOTE_NO_MEMORY, true);
                    goto done;
                }
                stub.insert(stub.end(), pdu.stub.begin(), pdu.stub.end());
                if (!(pdu.flags & PFC_LAST_FRAG)) break;
                assembling = false;

                auto ctx = c.contexts.find(first.contextId);
                ULONG refusal = 0;
                {
                    std::lock_guard<std::mutex> g(lock);
                    RPC_IF_HANDLE iface =
                        ctx == c.contexts.end() ? nullptr : FindInterface(ctx->second);
                    if (!iface) {
                        refusal = NCA_UNK_IF;
                    } else if (first.opnum >= iface->ProcCount) {
                        refusal = NCA_OP_RNG_ERROR;
                    } else if (stopRequested || !listening) {
                        refusal = NCA_SERVER_TOO_BUSY;
                    } else {
                        PendingCall call;
                        call.conn = conn;
                        call.callId = first.callId;
                        call.contextId = first.contextId;
                        call.opnum = first.opnum;
                        call.iface = iface;
                        call.bigEndian = first.BigEndian();
                        call.stub = std::move(stub);
                        Submit(std::move(call));
                    }
                }
                stub.clear();
                if (refusal) SendFault(c, first.callId, first.contextId, refusal, true);
                break;
            }
            case RPC_PDU_ORPHANED: {
                if (assembling && pdu.callId == first.callId) {
                    assembling = false;
                    stub.clear();
                }
                std::lock_guard<std::mutex> g(lock);
                c.orphaned.insert(pdu.callId);
                break;
            }
            case RPC_PDU_CO_CANCEL:
                // Managers run to completion; a cancel changes nothing.
                break;
            default:
                // auth3 without a negotiated service, or a PDU only a server sends.
                goto done;
        }
    }
done:
    RpcNetShutdown(c.fd);
    std::unique_lock<std::mutex> g(lock);
    // Calls still running on this connection use its association's handles;
    // the rundown waits for them.
    changed.wait(g, [&] { return c.inFlight == 0; });
    connections.erase(conn);
    g.unlock();
    if (c.group) ReleaseGroup(c.group);
    RpcNetClose(c.fd);
    c.fd = -1;
    if (c.token) CloseHandle(c.token);
    c.token = nullptr;
    g.lock();
    readers--;
    changed.notify_all();
}

void Runtime::AcceptLoop() {
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Endpoint*> eps;
        {
            std::lock_guard<std::mutex> g(lock);
            fds.push_back({wake[0], POLLIN, 0});
            for (auto& ep : endpoints)
                if (ep->fd >= 0) {
                    fds.push_back({ep->fd, POLLIN, 0});
                    eps.push_back(ep.get());
                }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) return;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            int fd = RpcNetAccept(fds[i].fd);
            if (fd < 0) continue;
            auto conn = std::make_shared<Connection>();
            conn->fd = fd;
            conn->endpoint = eps[i - 1];
            conn->isUnix = RpcNetIsUnix(fd);
            if (conn->isUnix)
                conn->hasIdentity = RpcNetPeerIdentity(fd, &conn->uid, &conn->gid, &conn->groups);
            if (conn->hasIdentity &&
                !CreateTokenForCredentials(conn->uid, conn->gid, conn->groups, &conn->token))
                conn->token = nullptr;
            conn->binding.protseq = conn->endpoint->protseq;
            conn->binding.endpoint = conn->endpoint->resolved;
            conn->binding.serverConnection = conn.get();
            std::lock_guard<std::mutex> g(lock);
            connections.insert(conn);
            readers++;
            std::thread([this, conn] { ReadLoop(conn); }).detach();
        }
    }
}

bool Runtime::OpenListeners(RPC_STATUS* status) {
    for (auto& ep : endpoints) {
        if (ep->fd >= 0) continue;
        std::string resolved;
        // A port picked by the system is kept across restarts of listening.
        std::string want = ep->protseq == RPC_PROTSEQ_TCP ? ep->resolved : ep->endpoint;
        ep->fd = RpcNetListen(ep->protseq, want, &resolved, status);
        if (ep->fd < 0) return false;
    }
    return true;
}

// ---- the calls ----------------------------------------------------------------

RPC_STATUS RpcServerUseProtseqEp(const char* protseq, unsigned maxCalls, const char* endpoint,
                                 void*) {
    if (!protseq || !endpoint) return RPC_S_INVALID_ARG;
    std::string ps = protseq;
    if (ps != RPC_PROTSEQ_TCP && ps != RPC_PROTSEQ_NP) {
        // Covers ncacn_spx: Linux has no IPX sockets.
        return ps.rfind("ncacn_", 0) == 0 || ps.rfind("ncadg_", 0) == 0 ||
                       ps.rfind("ncalrpc", 0) == 0
                   ? RPC_S_PROTSEQ_NOT_SUPPORTED
                   : RPC_S_INVALID_RPC_PROTSEQ;
    }
    Runtime& rt = Rt();
    std::lock_guard<std::mutex> g(rt.lock);
    // Pipe names ignore case, as NT's do.
    auto same = [&](const std::string& a, const std::string& b) {
        return ps == RPC_PROTSEQ_NP ? strcasecmp(a.c_str(), b.c_str()) == 0 : a == b;
    };
    for (auto& ep : rt.endpoints)
        if (ep->protseq == ps && same(ep->endpoint, endpoint)) return RPC_S_OK;
    auto ep = std::make_unique<Endpoint>();
    ep->protseq = ps;
    ep->endpoint = endpoint;
    ep->maxCalls =
        maxCalls == 0 || maxCalls == RPC_C_PROTSEQ_MAX_REQS_DEFAULT ? 0xFFFFFFFFu : maxCalls;
    RPC_STATUS status;
    ep->fd = RpcNetListen(ps, endpoint, &ep->resolved, &status);
    if (ep->fd < 0) return status;
    rt.endpoints.push_back(std::move(ep));
    return RPC_S_OK;
}

RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE ifSpec, const UUID*, void*) {
    if (!ifSpec || !ifSpec->Stubs) return RPC_S_INVALID_ARG;
    Runtime& rt = Rt();
    std::lock_guard<std::mutex> g(rt.lock);
    for (RPC_IF_HANDLE i : rt.interfaces)
        if (i == ifSpec)
            return RPC_S_OK;
        else if (i->InterfaceId.SyntaxGUID == ifSpec->InterfaceId.SyntaxGUID &&
                 i->InterfaceId.SyntaxVersion.MajorVersion ==
                     ifSpec->InterfaceId.SyntaxVersion.MajorVersion)
            return RPC_S_ALREADY_REGISTERED;
    rt.interfaces.push_back(ifSpec);
    return RPC_S_OK;
}

RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE ifSpec, const UUID*, unsigned) {
    Runtime& rt = Rt();
    std::lock_guard<std::mutex> g(rt.lock);
    if (!ifSpec) {
        rt.interfaces.clear();
        return RPC_S_OK;
    }
    auto it = std::find(rt.interfaces.begin(), rt.interfaces.end(), ifSpec);
    if (it == rt.interfaces.end()) return RPC_S_UNKNOWN_IF;
    rt.interfaces.erase(it);
    return RPC_S_OK;
}

RPC_STATUS RpcServerRegisterAuthInfo(const char* principal, ULONG authnSvc, void*, void*) {
    if (authnSvc != RPC_C_AUTHN_WINNT && authnSvc != RPC_C_AUTHN_NONE)
        return RPC_S_UNKNOWN_AUTHN_SERVICE;
    Runtime& rt = Rt();
    std::lock_guard<std::mutex> g(rt.lock);
    rt.principal = principal ? principal : "";
    rt.authnSvc = authnSvc;
    return RPC_S_OK;
}

RPC_STATUS RpcServerListen(unsigned minThreads, unsigned maxCalls, unsigned dontWait) {
    Runtime& rt = Rt();
    {
        std::lock_guard<std::mutex> g(rt.lock);
        if (rt.listening) return RPC_S_ALREADY_LISTENING;
        if (rt.endpoints.empty()) return RPC_S_NO_PROTSEQS_REGISTERED;
        if (maxCalls == 0 || maxCalls < minThreads) return RPC_S_MAX_CALLS_TOO_SMALL;
        RPC_STATUS status;
        if (!rt.OpenListeners(&status)) return status;
        if (pipe2(rt.wake, O_CLOEXEC) != 0) return RPC_S_OUT_OF_RESOURCES;
        rt.maxCalls = maxCalls;
        rt.listening = true;
        rt.stopRequested = false;
        rt.poolEnding = false;
        for (unsigned i = 0; i < minThreads; ++i)
            rt.workers.emplace_back([&rt] { rt.WorkerLoop(); });
        rt.acceptor = std::thread([&rt] { rt.AcceptLoop(); });
    }
    if (dontWait) return RPC_S_OK;
    return RpcMgmtWaitServerListen();
}

RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE binding) {
    // Only this server can be stopped: a remote binding is refused.
    if (binding) return RPC_S_WRONG_KIND_OF_BINDING;
    Runtime& rt = Rt();
    std::lock_guard<std::mutex> g(rt.lock);
    if (!rt.listening) return RPC_S_NOT_LISTENING;
    rt.stopRequested = true;
    rt.changed.notify_all();
    return RPC_S_OK;
}

RPC_STATUS RpcMgmtWaitServerListen() {
    Runtime& rt = Rt();
    std::unique_lock<std::mutex> g(rt.lock);
    if (!rt.listening) return RPC_S_NOT_LISTENING;
    if (rt.waiterActive) {
        // A second waiter only waits for the first to finish.
        rt.changed.wait(g, [&] { return !rt.listening; });
        return RPC_S_OK;
    }
    rt.waiterActive = true;
    rt.changed.wait(g, [&] { return rt.stopRequested; });

    // No new connections.
    char b = 0;
    (void)!write(rt.wake[1], &b, 1);
    g.unlock();
    rt.acceptor.join();
    g.lock();
    for (auto& ep : rt.endpoints) {
        RpcNetClose(ep->fd);
        ep->fd = -1;
    }
    // Calls already accepted run to their end.
    rt.changed.wait(g, [&] { return rt.running == 0 && rt.queue.empty(); });
    // Then every connection closes, telling its client first; the readers run
    // the rundowns of the associations that end.
    RpcPdu shutdownPdu;
    shutdownPdu.type = RPC_PDU_SHUTDOWN;
    std::vector<uint8_t> bytes = RpcEncodePdu(shutdownPdu);
    for (auto& c : rt.connections) {
        {
            std::lock_guard<std::mutex> w(c->writeLock);
            if (c->bound) RpcNetWrite(c->fd, bytes.data(), bytes.size());
        }
        RpcNetShutdown(c->fd);
    }
    rt.changed.wait(g, [&] { return rt.readers == 0; });
    rt.poolEnding = true;
    rt.changed.notify_all();
    std::vector<std::thread> workers;
    workers.swap(rt.workers);
    g.unlock();
    for (auto& t : workers) t.join();
    g.lock();
    close(rt.wake[0]);
    close(rt.wake[1]);
    rt.wake[0] = rt.wake[1] = -1;
    rt.listening = false;
    rt.stopRequested = false;
    rt.waiterActive = false;
    rt.changed.notify_all();
    return RPC_S_OK;
}

void RpcServerInqCallCounts(unsigned* running, unsigned* waiting, unsigned* connections) {
    Runtime& rt = Rt();
    std::lock_guard<std::mutex> g(rt.lock);
    if (running) *running = rt.running;
    if (waiting) *waiting = static_cast<unsigned>(rt.queue.size());
    if (connections) *connections = static_cast<unsigned>(rt.readers);
}

namespace {
Connection* CallConnection(RPC_BINDING_HANDLE binding) {
    if (!binding) return t_call;
    return static_cast<Connection*>(binding->serverConnection);
}
}  // namespace

RPC_STATUS RpcInqClientUnixIdentity(RPC_BINDING_HANDLE binding, DWORD* uid, DWORD* gid,
                                    std::vector<DWORD>* groups) {
    Connection* c = CallConnection(binding);
    if (!c) return binding ? RPC_S_WRONG_KIND_OF_BINDING : RPC_S_NO_CALL_ACTIVE;
    if (!c->hasIdentity) return RPC_S_NO_CONTEXT_AVAILABLE;
    if (uid) *uid = c->uid;
    if (gid) *gid = c->gid;
    if (groups) *groups = c->groups;
    return RPC_S_OK;
}

RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE binding) {
    Connection* c = CallConnection(binding);
    if (!c) return binding ? RPC_S_WRONG_KIND_OF_BINDING : RPC_S_NO_CALL_ACTIVE;
    // Only the kernel's word counts: an unauthenticated TCP caller is no one.
    if (!c->token || c != t_call) return RPC_S_NO_CONTEXT_AVAILABLE;
    return ImpersonateCallingClient() ? RPC_S_OK : static_cast<RPC_STATUS>(GetLastError());
}

RPC_STATUS RpcRevertToSelf() {
    if (!t_call) return RPC_S_NO_CALL_ACTIVE;
    RevertToSelf();
    return RPC_S_OK;
}

RPC_STATUS RpcServerInqBindings(RPC_BINDING_VECTOR** vector) {
    if (!vector) return RPC_S_INVALID_ARG;
    Runtime& rt = Rt();
    std::lock_guard<std::mutex> g(rt.lock);
    if (rt.endpoints.empty()) return RPC_S_NO_BINDINGS;
    auto* v = new RPC_BINDING_VECTOR;
    for (auto& ep : rt.endpoints) {
        auto* b = new RpcBindingData;
        b->protseq = ep->protseq;
        b->host = ComputerName();
        b->endpoint = ep->resolved;
        v->BindingH.push_back(b);
    }
    v->Count = static_cast<ULONG>(v->BindingH.size());
    *vector = v;
    return RPC_S_OK;
}

RPC_STATUS RpcBindingVectorFree(RPC_BINDING_VECTOR** vector) {
    if (!vector || !*vector) return RPC_S_INVALID_ARG;
    for (RPC_BINDING_HANDLE b : (*vector)->BindingH) delete b;
    delete *vector;
    *vector = nullptr;
    return RPC_S_OK;
}
