// The insides of the RPC server run time, shared by its three files:
// rpcserver.cpp (the public calls, the call-thread pool, association groups
// and context handles), rpcconn.cpp (one connection: its PDUs, calls in
// flight, replies and time-outs) and rpcloop.cpp (the event loops that
// accept connections and serve them). Internal to the rpc module.
//
// A few event loops each own a set of connections and alone read them; the
// pool of call threads runs calls and sends their replies without blocking.
// Each loop has two threads: one runs it, the other stands by, woken only
// when events come while the first runs a call itself (which spares that
// call a hand-off to the pool); then the standby takes the loop over.
// Lock order: the run time's lock, then a connection's lock, never the
// reverse; a loop's command lock is taken last and alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "platform/rpc.h"
#include "platform/rpcauth.h"
#include "platform/rpcnet.h"
#include "platform/rpcpdu.h"

namespace rpcrt {

// Largest fragment either side of a connection may use; frag_length is 16 bits.
constexpr USHORT kMaxFragment = 65528;
// Bound on one reassembled request, and on the request bytes one connection
// holds at once (in reassembly and in its calls): well above the largest stub
// the interface sends. A connection past it with calls in flight stops being
// read until they end; one request past it alone is refused.
constexpr size_t kMaxRequestStub = 16u << 20;
// Pending output past which a connection is not read until its peer takes it:
// faults and context replies a peer provokes without reading cannot pile up.
constexpr size_t kOutputHighWater = 64u << 10;
// A connection whose association holds no context handle loses nothing when
// it is closed, so it is not kept idle longer than this.
constexpr DWORD kIdleWithoutContextMs = 120000;
// A call thread above the minimum ends after this long without work.
constexpr DWORD kWorkerLingerMs = 10000;
// Limits reached are reported to the event log at most once per interval.
constexpr DWORD kReportIntervalMs = 60000;
// The event loops serving connections, each with its two threads.
constexpr unsigned kMinLoops = 2;
constexpr unsigned kMaxLoops = 8;
// What a loop reads from a socket at once.
constexpr size_t kLoopScratchSize = 128u << 10;

// Read from HKLM\SOFTWARE\Tessard\Platform\Rpc when listening starts.
struct Settings {
    DWORD pduTimeoutMs = RPC_DEFAULT_PDU_TIMEOUT_MS;
    DWORD idleTimeoutMs = RPC_DEFAULT_IDLE_TIMEOUT_MS;
    DWORD sendTimeoutMs = RPC_DEFAULT_SEND_TIMEOUT_MS;
    DWORD maxConnections = RPC_DEFAULT_MAX_CONNECTIONS;
    DWORD maxCallsPerConnection = RPC_DEFAULT_MAX_CALLS_PER_CONNECTION;
};
Settings ReadSettings();

// What an epoll registration stands for.
struct PollTag {
    enum Kind : uint8_t { kWake, kListener, kConnection };
    explicit PollTag(Kind k) : kind(k) {}
    Kind kind;
};

struct Endpoint : PollTag {
    Endpoint() : PollTag(kListener) {}
    std::string protseq;
    std::string endpoint;  // as registered
    std::string resolved;  // the port actually bound, or the pipe name
    unsigned maxCalls = 0;
    unsigned running = 0;  // Requires: run time lock held
    int fd = -1;           // owned by the run time; polled by loop 0 while listening
    bool polled = false;   // loop 0 only
};

struct ContextEntry {
    void* value = nullptr;
    RpcRundownRoutine rundown = nullptr;
};

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const;
};

struct AssocGroup {
    ULONG id = 0;
    int connections = 0;  // Requires: run time lock held
    bool hasIdentity = false;
    DWORD uid = 0;
    std::map<GUID, ContextEntry, GuidLess> handles;  // Requires: run time lock held
    std::atomic<size_t> handleCount{0};              // handles.size(), read without the lock
    // Its handles were run down while a call of its last connection still
    // ran; that call's handles in are not kept again. Requires: run time lock held.
    bool ranDown = false;
};

// Why the run time closed a connection, for its counters.
enum class CloseReason { kPeer, kProtocol, kPduTimeout, kIdleTimeout, kSendTimeout, kStop };

class Loop;

// What an authentication service keeps for a connection (its legs are
// handled in one place in rpcconn.cpp). The loop runs the legs and checks
// requests; call threads protect replies. Requires: the connection's lock
// held, for ntlm once the connection is bound.
struct ConnectionSecurity {
    RpcServerSecurity ntlm;
    bool groupCheckAtLogon = false;  // joined a group whose user the logon must match
    bool refusedLogon = false;       // every later request faults with access denied
};

struct InFlightCall {
    ULONG callId = 0;
    bool orphaned = false;  // its reply is not wanted any more
};

// Large request buffers freed on many threads stay in the allocator's arenas
// (the heap grew 300 MB each time eight peers sent 16 MB requests); a
// connection that held more than kTrimAfterBytes gives the free memory back
// as it goes, after all its other members are freed.
constexpr size_t kTrimAfterBytes = 1u << 20;
struct HeapTrimAtEnd {
    bool wanted = false;
    ~HeapTrimAtEnd();
};

struct Connection : PollTag {
    Connection() : PollTag(kConnection) {}

    HeapTrimAtEnd trimAtEnd;  // first, so destroyed last; set with lock held

    // Fixed once the connection is accepted.
    int fd = -1;
    Endpoint* endpoint = nullptr;
    Loop* loop = nullptr;
    bool isUnix = false;
    RpcBindingData binding;
    // The caller: the pipe's peer, fixed at accept, or an NTLM logon, set at
    // auth3 under lock (read under it by call threads).
    bool hasIdentity = false;
    DWORD uid = 0, gid = 0;
    std::vector<DWORD> groups;

    // Set by the loop at bind, before any call of the connection is queued;
    // call threads only read them.
    USHORT maxXmit = RPC_MIN_FRAGMENT_SIZE;
    USHORT maxRecv = RPC_MIN_FRAGMENT_SIZE;
    std::shared_ptr<AssocGroup> group;

    std::mutex lock;
    // Requires: lock held, for every member up to lastActivity.
    bool closed = false;    // the descriptor is closed; nothing more is read or sent
    bool released = false;  // it has left the run time
    bool broken = false;    // a send failed; the loop closes the connection
    bool paused = false;    // not read until calls end or the peer takes its output
    bool kickPending = false;
    unsigned slots = 0;    // calls queued, running, or with a reply not yet all sent
    unsigned tasks = 0;    // calls queued or running: they keep the connection's state
    size_t heldBytes = 0;  // request stub bytes held in reassembly and in calls
    std::vector<InFlightCall> inFlight;
    std::vector<uint8_t> out;  // bytes the socket did not take yet, from outHead
    size_t outHead = 0;
    ULONGLONG outQueued = 0, outSent = 0;  // stream offsets of out's end and head
    std::deque<ULONGLONG> replyEnds;       // where each unsent reply ends; each holds a slot
    ULONGLONG sendStalledSince = 0;        // clock ms of the last progress with output waiting
    std::vector<uint8_t> spareReply;       // the reply buffer, reused call after call
    std::vector<uint8_t> spareHeaders;
    HANDLE token = nullptr;  // the caller's token, made at its first call
    bool tokenMade = false;
    std::atomic<ULONGLONG> lastActivity{0};  // clock ms of the last PDU or reply

    // Loop thread only.
    std::vector<uint8_t> in;
    size_t inHead = 0, inTail = 0;
    uint32_t events = 0;  // the epoll events registered
    bool bound = false;
    std::map<USHORT, RpcSyntaxId> contexts;
    bool assembling = false;
    RpcPdu first;  // the first fragment's header of the request being reassembled
    std::vector<uint8_t> reassembly;
    bool pduPending = false;  // `in` holds an incomplete PDU, begun at pduStarted (clock ms)
    ULONGLONG pduStarted = 0;

    ConnectionSecurity security;  // see ConnectionSecurity for its locking

    bool OutputPending() const { return outHead < out.size(); }  // Requires: lock held
};

// One unit of work for a server thread.
struct Task {
    enum Kind { kCall, kRundown };
    Kind kind = kCall;
    std::shared_ptr<Connection> conn;
    ULONG callId = 0;
    USHORT contextId = 0;
    USHORT opnum = 0;
    RPC_IF_HANDLE iface = nullptr;
    bool bigEndian = false;
    std::vector<uint8_t> stub;
    std::vector<ContextEntry> rundowns;  // kRundown
};

struct Worker {
    std::thread thread;
    bool exited = false;  // Requires: run time lock held (for all three)
    bool inCall = false;
    bool retire = false;  // left behind by a stop: ends after its call
};

// A limit a peer reached, reported once per interval.
enum class Limit { kConnections, kDescriptors, kCallThread, kCount };

class Runtime {
  public:
    std::mutex lock;
    std::condition_variable changed;

    // Requires: lock held, for every member below.
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    std::vector<RPC_IF_HANDLE> interfaces;
    std::string principal;
    ULONG authnSvc = RPC_C_AUTHN_NONE;
    Settings settings;

    bool listening = false;
    bool stopRequested = false;
    bool stopWaiter = false;  // RpcMgmtWaitServerListen is waiting for calls to drain
    bool waiterActive = false;
    bool listenersClosed = false;
    std::vector<std::shared_ptr<Loop>> loops;
    unsigned nextLoop = 0;

    std::deque<std::unique_ptr<Task>> queue;
    HANDLE workAvailable = nullptr;  // a semaphore: one unit per task to pick up
    HANDLE drained = nullptr;        // set when a stop's calls have drained
    std::list<std::shared_ptr<Worker>> workers;
    unsigned workerCount = 0;  // call threads
    unsigned idleWorkers = 0;
    unsigned minThreads = 0;
    unsigned maxCalls = 0;  // calls running at once, on call threads or loops' threads
    bool poolEnding = false;
    unsigned running = 0;  // calls running
    unsigned queuedCalls = 0;
    unsigned pendingRundowns = 0;

    std::set<std::shared_ptr<Connection>> connections;
    std::map<ULONG, std::shared_ptr<AssocGroup>> groups;
    RPC_SERVER_STATISTICS stats{};

    RPC_IF_HANDLE FindInterface(const RpcSyntaxId& id);  // Requires: lock held
    // Queues a task (taking it), growing the pool when no thread is free.
    // False, leaving the task, when no call thread exists or can be made to
    // run it. Requires: lock held.
    bool Submit(std::unique_ptr<Task>& task);
    // Counts a call a loop's thread runs itself as running; false when it
    // must wait for its endpoint or the server maximum. Requires: lock held.
    bool StartInline(Task& call);
    // Runs such a call on the calling thread. No lock held.
    void RunInline(std::unique_ptr<Task> call);
    // A connection is closed and no call holds it any more: it leaves the
    // run time and its association loses it. Any thread; no lock held.
    void Release(const std::shared_ptr<Connection>& conn);
    // A connection is closed while calls still run on it: when it was its
    // association's last, the association's context handles are run down
    // now, so a call waiting for its client learns it has gone (the
    // rundown routines wait for such calls themselves). Any thread; no lock held.
    void RundownEarly(const std::shared_ptr<Connection>& conn);
    // Counts a limit reached and reports it when its interval has passed.
    // Any thread; no lock held.
    void ReportLimit(Limit limit, const std::string& detail);
    // Reports counts left over from an interval that has ended. No lock held.
    void FlushLimitReports();

    void WorkerMain(std::shared_ptr<Worker> self);
    bool SpawnWorker();  // Requires: lock held
    void RunCall(Task& task);
    void RunRundowns(std::vector<ContextEntry>& entries);
    // Runs rundowns on a call thread when called on a loop, else at once.
    void HandRundowns(std::vector<ContextEntry> rundowns);
    void ReapWorkers(std::vector<std::thread>* joinable);  // Requires: lock held

  private:
    struct Report {
        ULONGLONG last = 0;
        bool ever = false;
        ULONG unreported = 0;
        std::string detail;
    };
    std::mutex reportLock;
    Report reports[static_cast<int>(Limit::kCount)];
    HANDLE eventSource = nullptr;
};

Runtime& Rt();
// Set on the loop threads, which hand slow work to call threads.
extern thread_local bool t_loopThread;
// The loop whose thread runs the call on this thread, if any.
extern thread_local Loop* t_inlineLoop;

// ---- a connection (rpcconn.cpp) ----------------------------------------------

// The loop's half: bytes came in, the socket takes bytes again, a call
// thread asked the loop to look again, the clock moved on, a stop.
void ConnRead(Loop& loop, const std::shared_ptr<Connection>& conn);
void ConnWrite(Loop& loop, const std::shared_ptr<Connection>& conn);
void ConnKick(Loop& loop, const std::shared_ptr<Connection>& conn);
// The reason a connection has outlived a time-out at clock ms now, if any.
bool ConnExpired(Connection& conn, ULONGLONG now, CloseReason* reason);
// Sends the shutdown PDU when it can go at once, then closes.
void ConnShutdown(Loop& loop, const std::shared_ptr<Connection>& conn);
void ConnClose(Loop& loop, const std::shared_ptr<Connection>& conn, CloseReason reason);

// The call thread's half. Whether a call is still wanted (its connection
// open, the call not orphaned), taking the connection's reply buffer.
bool ConnBeginCall(Connection& conn, ULONG callId, std::vector<uint8_t>* replyBuffer);
// A call's reply (its fault when fault != 0; nothing unless it ran), sent
// without blocking; what the socket does not take waits for the loop. The
// call gives back its stubBytes of the connection's request budget.
void ConnReply(const std::shared_ptr<Connection>& conn, const Task& task, bool ran, ULONG fault,
               std::vector<uint8_t>&& reply, size_t stubBytes);
// A call's task ends; the last one of a closed connection releases it.
void ConnTaskDone(const std::shared_ptr<Connection>& conn);
// Refuses a call no thread can run, with a too-busy fault (loop thread);
// false once the connection is closed.
bool ConnRefuseCall(Loop& loop, std::unique_ptr<Task>& task);
// The caller's token, made at the first call that needs it.
HANDLE ConnToken(Connection& conn);

// ---- the loops (rpcloop.cpp) ----------------------------------------------------

class Loop : public std::enable_shared_from_this<Loop> {
  public:
    enum class Command { kAdopt, kKick, kShutdown, kAddListener, kCloseListeners, kQuit };

    Loop(unsigned index, const Settings& settings);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Makes the loop's descriptors and its two threads; false when any
    // cannot be had (the threads made are ended by Join).
    bool Start();
    // Waits until the loop's threads have ended after a kQuit, but for one
    // that runs a call past a stop's grace: it is let go, and ends (keeping
    // the loop alive meanwhile) after its call.
    void Join();
    // Any thread.
    void Post(Command command, std::shared_ptr<Connection> conn = nullptr);

    // The thread running the loop only.
    void SetEvents(Connection& conn, uint32_t events);
    // Drops a connection whose descriptor fd is about to close.
    void Forget(Connection& conn, int fd);
    // A whole request: kept for this thread to run once the loop's turn is
    // done, or queued for the pool. False when no thread can run it.
    // Requires: run time lock held.
    bool Dispatch(std::unique_ptr<Task>& task);
    // The thread that gave the loop up to run a call, about to send its
    // reply: takes the loop back at once unless the standby took it, so the
    // next request finds this thread running it again instead of waking the
    // standby (and, with a call still counted as running, the pool).
    void ReclaimForReply();
    unsigned index() const { return index_; }
    uint8_t* scratch() { return scratch_.data(); }
    // Fixed while the loop runs.
    const Settings& settings() const { return settings_; }

  private:
    struct Pending {
        Command command;
        std::shared_ptr<Connection> conn;
    };
    void ThreadMain(int which);
    // Runs the loop until it quits (nullptr) or this thread is to run a
    // call, which it returns after giving up the loop. Requires: baton held.
    std::unique_ptr<Task> Run();
    void RunCommands();
    void Adopt(const std::shared_ptr<Connection>& conn);
    void Accept(Endpoint& ep);
    void PollListeners(bool on);
    void Sweep();
    // Whether the standby wakes when the loop's events come.
    void ArmStandby(bool on);

    unsigned index_;
    Settings settings_;
    int epfd_ = -1;    // the loop's events
    int wakefd_ = -1;  // commands posted
    int sbfd_ = -1;    // the standby's: epfd_ (armed while no thread runs the loop) and ctlfd_
    int ctlfd_ = -1;   // wakes the standby to quit
    std::thread threads_[2];
    // Which thread runs the loop: the one that set it. The loop's state
    // below passes between the two only through it.
    std::atomic<bool> baton_{false};
    std::atomic<bool> inline_{false};  // one of the two runs a call
    bool reclaimed_ = false;           // the inline call's thread took the loop back (its own)
    std::atomic<bool> quit_{false};
    std::atomic<size_t> connCount_{0};

    // Requires: baton held.
    std::vector<uint8_t> scratch_;
    int reserve_ = -1;  // a spare descriptor, given up to refuse a connection
    PollTag wakeTag_{PollTag::kWake};
    std::map<Connection*, std::shared_ptr<Connection>> conns_;
    std::unique_ptr<Task> deferred_;  // the call this thread runs after its turn
    bool backingOff_ = false;         // accepting pauses until backoffUntil_ (clock ms)
    ULONGLONG backoffUntil_ = 0;
    DWORD backoffMs_ = 0;
    bool listenersOn_ = false;
    ULONGLONG lastSweep_ = 0;  // real ms

    std::mutex commandLock_;
    std::vector<Pending> commands_;  // Requires: commandLock_ held

    std::mutex runLock_;
    std::condition_variable runChanged_;
    int alive_ = 0;                    // Requires: runLock_ held
    bool exited_[2] = {false, false};  // Requires: runLock_ held
};

}  // namespace rpcrt
