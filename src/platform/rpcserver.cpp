// The RPC server run time's public calls: endpoints, interfaces, listening
// and its stop, the bounded pool of call threads, association groups with
// their context handles, impersonation, and the report of limits reached.
// Connections are in rpcconn.cpp, the loops that serve them in rpcloop.cpp.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/home.h"
#include "platform/registry.h"
#include "platform/rpcruntime.h"
#include "platform/security.h"
#include "platform/sync.h"

const RPC_SYNTAX_IDENTIFIER NDR_TRANSFER_SYNTAX = {
    {0x8A885D04, 0x1CEB, 0x11C9, {0x9F, 0xE8, 0x08, 0x00, 0x2B, 0x10, 0x48, 0x60}}, {2, 0}};

void RpcRaiseException(ULONG code) {
    throw RpcException{code};
}

namespace rpcrt {

thread_local bool t_loopThread = false;
thread_local Loop* t_inlineLoop = nullptr;

namespace {

thread_local Connection* t_call = nullptr;

const DWORD kLimitEvents[] = {RPC_EVENT_CONNECTION_LIMIT, RPC_EVENT_NO_DESCRIPTOR,
                              RPC_EVENT_NO_CALL_THREAD};

}  // namespace

bool GuidLess::operator()(const GUID& a, const GUID& b) const {
    return std::memcmp(&a, &b, sizeof a) < 0;
}

Runtime& Rt() {
    static Runtime* runtime = new Runtime;  // lives for the process: calls may outlast statics
    return *runtime;
}

Settings ReadSettings() {
    Settings s;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RPC_SETTINGS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return s;
    const struct {
        const char* name;
        DWORD* value;
    } values[] = {{"PduTimeoutMs", &s.pduTimeoutMs},
                  {"IdleTimeoutMs", &s.idleTimeoutMs},
                  {"SendTimeoutMs", &s.sendTimeoutMs},
                  {"MaxConnections", &s.maxConnections},
                  {"MaxCallsPerConnection", &s.maxCallsPerConnection}};
    for (const auto& v : values) {
        DWORD type = 0, data = 0, size = sizeof data;
        if (RegQueryValueExA(key, v.name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD && data != 0)
            *v.value = data;
    }
    RegCloseKey(key);
    return s;
}

RPC_IF_HANDLE Runtime::FindInterface(const RpcSyntaxId& id) {
    for (RPC_IF_HANDLE i : interfaces)
        if (i->InterfaceId.SyntaxGUID == id.uuid &&
            i->InterfaceId.SyntaxVersion.MajorVersion == id.major &&
            id.minor <= i->InterfaceId.SyntaxVersion.MinorVersion)
            return i;
    return nullptr;
}

// ---- the call-thread pool --------------------------------------------------------

void Runtime::ReapWorkers(std::vector<std::thread>* joinable) {
    for (auto it = workers.begin(); it != workers.end();) {
        if ((*it)->exited) {
            joinable->push_back(std::move((*it)->thread));
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
}

bool Runtime::SpawnWorker() {
    std::vector<std::thread> ended;
    ReapWorkers(&ended);
    // Each has returned from its routine; joining only collects it.
    for (auto& t : ended) t.join();
    auto w = std::make_shared<Worker>();
    try {
        w->thread = std::thread([this, w] { WorkerMain(w); });
    } catch (const std::system_error& e) {
        // A thread limit or no memory: the call waits for a running thread.
        stats.CallThreadFailures++;
        ReportLimit(Limit::kCallThread, std::string("An RPC call thread could not be made (") +
                                            e.what() + "); calls wait for the " +
                                            std::to_string(workerCount) + " running.");
        return false;
    }
    workers.push_back(std::move(w));
    workerCount++;
    return true;
}

bool Runtime::Submit(std::unique_ptr<Task>& task) {
    // Idle threads count as taken until they wake, so compare with the queue.
    if (queue.size() + 1 > idleWorkers && workerCount < maxCalls) SpawnWorker();
    if (workerCount == 0) return false;
    if (task->kind == Task::kCall) queuedCalls++;
    queue.push_back(std::move(task));
    ReleaseSemaphore(workAvailable, 1, nullptr);
    return true;
}

namespace {

// The first queued task that may run now: calls wait while their endpoint
// or the server runs its maximum. Requires: run time lock held.
std::unique_ptr<Task> PopRunnable(Runtime& rt) {
    for (auto it = rt.queue.begin(); it != rt.queue.end(); ++it) {
        Task& t = **it;
        if (t.kind == Task::kCall) {
            Endpoint* ep = t.conn->endpoint;
            if (ep->running >= ep->maxCalls || rt.running >= rt.maxCalls) continue;
            ep->running++;
            rt.running++;
            rt.queuedCalls--;
        }
        std::unique_ptr<Task> task = std::move(*it);
        rt.queue.erase(it);
        return task;
    }
    return nullptr;
}

}  // namespace

bool Runtime::StartInline(Task& call) {
    Endpoint* ep = call.conn->endpoint;
    if (ep->running >= ep->maxCalls || running >= maxCalls) return false;
    ep->running++;
    running++;
    return true;
}

void Runtime::RunInline(std::unique_ptr<Task> call) {
    RunCall(*call);
    ConnTaskDone(call->conn);
    Endpoint* ep = call->conn->endpoint;
    call.reset();
    std::lock_guard<std::mutex> g(lock);
    running--;
    ep->running--;
    // A call that waited for this one's place is up to the pool.
    if (queuedCalls) ReleaseSemaphore(workAvailable, 1, nullptr);
    if (stopWaiter && running == 0 && queuedCalls == 0) SetEvent(drained);
    changed.notify_all();
}

void Runtime::WorkerMain(std::shared_ptr<Worker> self) {
    SetThreadName("RPC call");
    std::unique_lock<std::mutex> g(lock);
    // Since when the thread has found nothing to do: a wake that finds the
    // work taken by another thread does not start its linger again.
    bool idle = false;
    ULONGLONG idleSince = 0;
    // Counted idle from its first wait until it takes a task or ends: a
    // thread woken and about to look at the queue is free for Submit, which
    // otherwise makes a thread for work an ending one is about to take.
    bool counted = false;
    for (;;) {
        std::unique_ptr<Task> task = PopRunnable(*this);
        if (task) {
            if (counted) idleWorkers--, counted = false;
            // A thread above the minimum whose linger ran out as this work
            // came ends after it: its end is not put off by a task that
            // another thread, staying anyway, would have taken as well.
            ULONGLONG now = idle ? ClockNowMs() : 0;
            bool due = idle && workerCount > minThreads && now > idleSince &&
                       now - idleSince >= kWorkerLingerMs;
            idle = false;
            self->inCall = true;
            bool isCall = task->kind == Task::kCall;
            Endpoint* ep = isCall ? task->conn->endpoint : nullptr;
            g.unlock();
            if (isCall) {
                RunCall(*task);
                ConnTaskDone(task->conn);
            } else {
                RunRundowns(task->rundowns);
            }
            task.reset();
            g.lock();
            self->inCall = false;
            if (isCall) {
                running--;
                ep->running--;
            } else {
                pendingRundowns--;
            }
            if (stopWaiter && running == 0 && queuedCalls == 0) SetEvent(drained);
            changed.notify_all();
            if (self->retire || (due && queue.empty() && workerCount > minThreads)) break;
            continue;
        }
        if (poolEnding || self->retire) break;
        // Threads above the minimum end when work stays away.
        DWORD wait = INFINITE;
        if (workerCount > minThreads) {
            ULONGLONG now = ClockNowMs();
            if (!idle) idle = true, idleSince = now;
            ULONGLONG idleMs = now > idleSince ? now - idleSince : 0;
            if (idleMs >= kWorkerLingerMs) break;
            wait = static_cast<DWORD>(kWorkerLingerMs - idleMs);
        }
        if (!counted) idleWorkers++, counted = true;
        g.unlock();
        DWORD r = WaitForSingleObject(workAvailable, wait);
        g.lock();
        if (r == WAIT_FAILED) break;
    }
    if (counted) idleWorkers--;
    workerCount--;
    self->exited = true;
    changed.notify_all();
}

void Runtime::RunCall(Task& task) {
    Connection& conn = *task.conn;
    std::vector<uint8_t> buffer;
    bool ran = ConnBeginCall(conn, task.callId, &buffer);
    ULONG fault = 0;
    std::vector<uint8_t> reply;
    if (ran) {
        RpcServerCall call(&conn, &conn.binding, task.opnum, task.stub.data(), task.stub.size(),
                           task.bigEndian);
        call.out().Adopt(std::move(buffer));
        t_call = &conn;
        if (HANDLE token = ConnToken(conn)) SetCallingClientToken(token);
        try {
            fault = task.iface->Stubs[task.opnum](call);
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
    size_t stubBytes = task.stub.size();
    task.stub = {};
    ConnReply(task.conn, task, ran, fault, std::move(reply), stubBytes);
}

void Runtime::RunRundowns(std::vector<ContextEntry>& entries) {
    for (ContextEntry& e : entries) {
        if (!e.rundown) continue;
        try {
            e.rundown(e.value);
        } catch (...) {
            // A rundown that throws loses only its own handle.
        }
    }
    entries.clear();
}

void Runtime::Release(const std::shared_ptr<Connection>& conn) {
    std::vector<ContextEntry> rundowns;
    {
        std::lock_guard<std::mutex> g(lock);
        connections.erase(conn);
        const std::shared_ptr<AssocGroup>& group = conn->group;
        if (group && --group->connections == 0) {
            groups.erase(group->id);
            for (auto& [uuid, entry] : group->handles) rundowns.push_back(entry);
            group->handles.clear();
            group->handleCount = 0;
        }
        changed.notify_all();
    }
    HANDLE token;
    {
        std::lock_guard<std::mutex> g(conn->lock);
        token = conn->token;
        conn->token = nullptr;
    }
    if (token) CloseHandle(token);
    HandRundowns(std::move(rundowns));
}

void Runtime::RundownEarly(const std::shared_ptr<Connection>& conn) {
    std::vector<ContextEntry> rundowns;
    {
        std::lock_guard<std::mutex> g(lock);
        const std::shared_ptr<AssocGroup>& group = conn->group;
        if (!group || group->connections != 1 || group->handles.empty()) return;
        for (auto& [uuid, entry] : group->handles) rundowns.push_back(entry);
        group->handles.clear();
        group->handleCount = 0;
        group->ranDown = true;
    }
    HandRundowns(std::move(rundowns));
}

void Runtime::HandRundowns(std::vector<ContextEntry> rundowns) {
    if (rundowns.empty()) return;
    // Rundowns take the client layer's own locks and may take a while: a loop
    // hands them to a call thread, other threads run them at once.
    if (t_loopThread) {
        auto task = std::make_unique<Task>();
        task->kind = Task::kRundown;
        task->rundowns = std::move(rundowns);
        std::unique_lock<std::mutex> g(lock);
        pendingRundowns++;
        if (Submit(task)) return;
        pendingRundowns--;
        g.unlock();
        rundowns = std::move(task->rundowns);
    }
    RunRundowns(rundowns);
}

// ---- limits reached ----------------------------------------------------------------

void Runtime::ReportLimit(Limit limit, const std::string& detail) {
    std::lock_guard<std::mutex> g(reportLock);
    Report& r = reports[static_cast<int>(limit)];
    r.unreported++;
    r.detail = detail;
}

void Runtime::FlushLimitReports() {
    struct Due {
        int kind;
        ULONG count;
        std::string text;
    };
    std::vector<Due> due;
    ULONGLONG now = ClockNowMs();
    {
        std::lock_guard<std::mutex> g(reportLock);
        for (int i = 0; i < static_cast<int>(Limit::kCount); ++i) {
            Report& r = reports[i];
            if (!r.unreported || (r.ever && now - r.last < kReportIntervalMs)) continue;
            due.push_back(
                {i, r.unreported,
                 r.detail + " (" + std::to_string(r.unreported) + " since the last report)"});
        }
        if (!due.empty() && !eventSource) eventSource = RegisterEventSourceA(nullptr, "Rpc");
    }
    for (Due& d : due) {
        LPCSTR strings[1] = {d.text.c_str()};
        // Out of descriptors the log itself may not open: the report waits
        // for the next look.
        if (!ReportEventA(eventSource, EVENTLOG_WARNING_TYPE, 0, kLimitEvents[d.kind], nullptr, 1,
                          0, strings, nullptr))
            continue;
        std::lock_guard<std::mutex> g(reportLock);
        Report& r = reports[d.kind];
        r.unreported -= d.count;
        r.last = now;
        r.ever = true;
    }
}

namespace {

// Whether every connection left is closed and waits only for a call of its
// own that outlived the stop's grace. Requires: run time lock held.
bool OnlyStuckConnections(Runtime& rt) {
    for (const auto& c : rt.connections) {
        std::lock_guard<std::mutex> g(c->lock);
        if (!c->closed || c->tasks == 0) return false;
    }
    return true;
}

// Ends the loops and the pool once the connections are closed (or when
// listening could not start). Requires: lock held through g; held on return.
void EndListening(Runtime& rt, std::unique_lock<std::mutex>& g) {
    g.unlock();
    for (auto& l : rt.loops) l->Post(Loop::Command::kQuit);
    for (auto& l : rt.loops) l->Join();
    g.lock();
    std::vector<std::shared_ptr<Loop>> loops;
    loops.swap(rt.loops);
    // Calls still queued belong to closed connections: they never run.
    std::vector<std::unique_ptr<Task>> unrun;
    for (auto& t : rt.queue)
        if (t->kind == Task::kCall) unrun.push_back(std::move(t));
    std::erase(rt.queue, nullptr);
    rt.queuedCalls = 0;
    g.unlock();
    for (auto& t : unrun) {
        ConnReply(t->conn, *t, false, 0, {}, t->stub.size());
        ConnTaskDone(t->conn);
    }
    unrun.clear();
    g.lock();
    rt.poolEnding = true;
    if (rt.workerCount)
        ReleaseSemaphore(rt.workAvailable, static_cast<LONG>(rt.workerCount), nullptr);
    rt.changed.wait(g, [&] {
        for (auto& w : rt.workers)
            if (!w->exited && !w->inCall) return false;
        return true;
    });
    std::vector<std::thread> joinable;
    for (auto& w : rt.workers) {
        if (w->exited) {
            joinable.push_back(std::move(w->thread));
        } else {
            // A call past the grace: its thread ends after it.
            w->retire = true;
            w->thread.detach();
        }
    }
    rt.workers.clear();
    g.unlock();
    for (auto& t : joinable) t.join();
    g.lock();
    rt.listening = false;
    rt.stopRequested = false;
    rt.waiterActive = false;
    rt.stopWaiter = false;
    rt.changed.notify_all();
}

// One loop for every two processors, a few at least and at most: a loop
// whose thread runs a call itself serves its other connections through its
// standby, so fewer connections to a loop means fewer hand-overs.
unsigned LoopCount() {
    unsigned cpus = std::thread::hardware_concurrency();
    return std::clamp(cpus / 2, kMinLoops, kMaxLoops);
}

bool OpenListeners(Runtime& rt, RPC_STATUS* status) {
    for (auto& ep : rt.endpoints) {
        if (ep->fd >= 0) continue;
        std::string resolved;
        // A port picked by the system is kept across restarts of listening.
        std::string want = ep->protseq == RPC_PROTSEQ_TCP ? ep->resolved : ep->endpoint;
        ep->fd = RpcNetListen(ep->protseq, want, &resolved, status);
        if (ep->fd < 0) return false;
    }
    return true;
}

}  // namespace
}  // namespace rpcrt

using namespace rpcrt;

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
    AssocGroup& group = *conn->group;
    auto& handles = group.handles;
    NdrContextHandle result;
    if (!slot->value) {
        if (slot->known) handles.erase(slot->uuid);
        slot->known = false;
    } else if (group.ranDown && slot->known) {
        // Run down already; the client that held it has gone.
    } else {
        if (!slot->known || !handles.count(slot->uuid)) {
            slot->uuid = RpcRandomUuid();
            slot->known = true;
        }
        handles[slot->uuid] = ContextEntry{slot->value, rundown};
        result = NdrContextHandle{0, slot->uuid};
    }
    group.handleCount = handles.size();
    return result;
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
    if (rt.listening && !rt.stopRequested) rt.loops[0]->Post(Loop::Command::kAddListener);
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
    Settings settings = ReadSettings();  // before the lock: a registry read
    {
        std::unique_lock<std::mutex> g(rt.lock);
        if (rt.listening) return RPC_S_ALREADY_LISTENING;
        if (rt.endpoints.empty()) return RPC_S_NO_PROTSEQS_REGISTERED;
        if (maxCalls == 0 || maxCalls < minThreads) return RPC_S_MAX_CALLS_TOO_SMALL;
        RPC_STATUS status;
        if (!OpenListeners(rt, &status)) return status;
        if (!rt.workAvailable) rt.workAvailable = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
        if (!rt.drained) rt.drained = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!rt.workAvailable || !rt.drained) return RPC_S_OUT_OF_RESOURCES;
        rt.settings = settings;
        rt.minThreads = minThreads;
        rt.maxCalls = maxCalls;
        rt.listening = true;
        rt.stopRequested = false;
        rt.listenersClosed = false;
        rt.poolEnding = false;
        bool ok = true;
        for (unsigned i = 0; ok && i < minThreads; ++i) ok = rt.SpawnWorker();
        for (unsigned i = 0; ok && i < LoopCount(); ++i) {
            rt.loops.push_back(std::make_shared<Loop>(i, settings));
            ok = rt.loops.back()->Start();
        }
        if (!ok) {
            rt.stopRequested = true;
            EndListening(rt, g);
            return RPC_S_OUT_OF_RESOURCES;
        }
        rt.loops[0]->Post(Loop::Command::kAddListener);
    }
    if (dontWait) return RPC_S_OK;
    return RpcMgmtWaitServerListen();
}

RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE binding) {
    // Only this server can be stopped: a remote binding is refused.
    if (binding) return RPC_S_WRONG_KIND_OF_BINDING;
    Runtime& rt = Rt();
    std::unique_lock<std::mutex> g(rt.lock);
    if (!rt.listening) return RPC_S_NOT_LISTENING;
    if (!rt.stopRequested) {
        rt.stopRequested = true;
        rt.loops[0]->Post(Loop::Command::kCloseListeners);
        rt.changed.notify_all();
    }
    // The endpoints are closed before this returns.
    rt.changed.wait(g, [&] { return rt.listenersClosed || !rt.listening; });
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
    rt.changed.wait(g, [&] { return rt.stopRequested && rt.listenersClosed; });

    // Calls in progress get a bounded time to end, on the platform's clock.
    ULONGLONG deadline = ClockNowMs() + RPC_STOP_GRACE_MS;
    rt.stopWaiter = true;
    while (rt.running + rt.queuedCalls > 0) {
        ULONGLONG now = ClockNowMs();
        if (now >= deadline) break;
        ResetEvent(rt.drained);
        g.unlock();
        WaitForSingleObject(rt.drained, static_cast<DWORD>(deadline - now));
        g.lock();
    }
    rt.stopWaiter = false;

    // Then every connection closes, telling its client first, and the
    // associations that end run down.
    for (auto& l : rt.loops) l->Post(Loop::Command::kShutdown);
    rt.changed.wait(g, [&] { return rt.pendingRundowns == 0 && OnlyStuckConnections(rt); });
    EndListening(rt, g);
    return RPC_S_OK;
}

void RpcServerInqCallCounts(unsigned* running, unsigned* waiting, unsigned* connections) {
    Runtime& rt = Rt();
    std::lock_guard<std::mutex> g(rt.lock);
    if (running) *running = rt.running;
    if (waiting) *waiting = rt.queuedCalls;
    if (connections) *connections = static_cast<unsigned>(rt.connections.size());
}

RPC_STATUS RpcServerInqStatistics(RPC_SERVER_STATISTICS* statistics) {
    if (!statistics) return RPC_S_INVALID_ARG;
    Runtime& rt = Rt();
    std::lock_guard<std::mutex> g(rt.lock);
    *statistics = rt.stats;
    statistics->CallsRunning = rt.running;
    statistics->CallsWaiting = rt.queuedCalls;
    statistics->Connections = static_cast<unsigned>(rt.connections.size());
    statistics->PausedConnections = 0;
    for (const auto& c : rt.connections) {
        std::lock_guard<std::mutex> cg(c->lock);
        if (c->paused) statistics->PausedConnections++;
    }
    statistics->CallThreads = rt.workerCount;
    statistics->IdleCallThreads = rt.idleWorkers;
    statistics->LoopThreads = static_cast<unsigned>(2 * rt.loops.size());
    return RPC_S_OK;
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
    // An NTLM logon sets the identity on the loop thread.
    std::lock_guard<std::mutex> g(c->lock);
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
    if (c != t_call || !ConnToken(*c)) return RPC_S_NO_CONTEXT_AVAILABLE;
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
