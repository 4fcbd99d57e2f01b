// The event loops of the RPC server run time: each owns the connections it
// was given and alone reads them (epoll, level-triggered); loop 0 also
// accepts. One server thread at a time runs a loop; other threads reach it
// through its commands. Time-outs are looked at every tick against the
// platform clock, so a test's virtual clock moves them.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/rpcruntime.h"
#include "platform/sync.h"

namespace rpcrt {

namespace {

// Real milliseconds between looks at the time-outs.
constexpr int kTickMs = 100;
// Accepting pauses for this long after a descriptor could not be had, twice
// as long each time up to the maximum, instead of spinning on a full table.
constexpr DWORD kFirstBackoffMs = 50;
constexpr DWORD kMaxBackoffMs = 1000;
// Connections accepted at one readiness before the loop serves the others.
constexpr int kAcceptBatch = 64;

ULONGLONG RealMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000;
}

}  // namespace

Loop::Loop(unsigned index, const Settings& settings) : index_(index), settings_(settings) {}

Loop::~Loop() {
    for (int fd : {epfd_, wakefd_, sbfd_, ctlfd_, reserve_})
        if (fd >= 0) close(fd);
}

bool Loop::Start() {
    scratch_.resize(kLoopScratchSize);
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    wakefd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    sbfd_ = epoll_create1(EPOLL_CLOEXEC);
    ctlfd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd_ < 0 || wakefd_ < 0 || sbfd_ < 0 || ctlfd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wakeTag_;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) return false;
    // The standby watches the loop's own epoll, but only while armed: the
    // loop's events then wake it without the other thread waking it.
    ev.events = 0;
    ev.data.fd = epfd_;
    if (epoll_ctl(sbfd_, EPOLL_CTL_ADD, epfd_, &ev) != 0) return false;
    ev.events = EPOLLIN;
    ev.data.fd = ctlfd_;
    if (epoll_ctl(sbfd_, EPOLL_CTL_ADD, ctlfd_, &ev) != 0) return false;
    if (index_ == 0) reserve_ = RpcNetOpenReserve();
    for (int i = 0; i < 2; ++i) {
        try {
            // Each thread keeps the loop alive: one may outlive the run time's hold.
            threads_[i] = std::thread([self = shared_from_this(), i] { self->ThreadMain(i); });
        } catch (const std::system_error&) {
            return false;
        }
        std::lock_guard<std::mutex> g(runLock_);
        alive_++;
    }
    return true;
}

void Loop::Join() {
    std::unique_lock<std::mutex> g(runLock_);
    runChanged_.wait(g, [&] { return alive_ == (inline_.load() ? 1 : 0); });
    for (int i = 0; i < 2; ++i) {
        if (!threads_[i].joinable()) continue;
        if (exited_[i]) {
            threads_[i].join();
        } else {
            threads_[i].detach();
        }
    }
}

void Loop::ArmStandby(bool on) {
    // Edge-triggered, not one-shot: the kernel here loses wake-ups of the
    // loop's own waiter when its epoll sits one-shot in another.
    epoll_event ev{};
    ev.events = on ? EPOLLIN | EPOLLET : 0;
    ev.data.fd = epfd_;
    epoll_ctl(sbfd_, EPOLL_CTL_MOD, epfd_, &ev);
}

void Loop::ReclaimForReply() {
    if (reclaimed_) return;
    bool free = false;
    if (!baton_.compare_exchange_strong(free, true, std::memory_order_acq_rel)) return;
    reclaimed_ = true;
    // Holding the loop, the rest of the call's ending (a connection's
    // rundowns) is left to the pool as on the loop itself.
    t_loopThread = true;
    ArmStandby(false);
}

bool Loop::Dispatch(std::unique_ptr<Task>& task) {
    if (!deferred_ && !inline_.load()) {
        deferred_ = std::move(task);
        return true;
    }
    return Rt().Submit(task);
}

void Loop::ThreadMain(int which) {
    SetThreadName("RPC loop " + std::to_string(index_));
    // Whether this thread took the loop back as its call's reply left.
    bool held = false;
    for (;;) {
        if (quit_.load()) break;
        bool free = false;
        if (held || baton_.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
            // The loop's events are this thread's again: the standby sleeps.
            if (!held) ArmStandby(false);
            held = false;
            t_loopThread = true;
            std::unique_ptr<Task> call = Run();
            t_loopThread = false;
            if (!call) break;
            t_inlineLoop = this;
            Rt().RunInline(std::move(call));
            t_inlineLoop = nullptr;
            // Only the thread running the inline call touches reclaimed_.
            held = reclaimed_;
            reclaimed_ = false;
            {
                std::lock_guard<std::mutex> g(runLock_);
                inline_ = false;
                runChanged_.notify_all();
            }
            continue;
        }
        // Standing by: woken by the loop's events while the other thread runs
        // a call, by a quit, or at a tick, so time-outs are looked at even
        // while a long call runs.
        epoll_event ev[2];
        int n = epoll_wait(sbfd_, ev, 2, connCount_.load() ? kTickMs : -1);
        for (int i = 0; i < n; ++i)
            if (ev[i].data.fd == ctlfd_) {
                uint64_t count;
                (void)!read(ctlfd_, &count, sizeof count);
            }
    }
    std::lock_guard<std::mutex> g(runLock_);
    alive_--;
    exited_[which] = true;
    runChanged_.notify_all();
}

void Loop::Post(Command command, std::shared_ptr<Connection> conn) {
    bool wake;
    {
        std::lock_guard<std::mutex> g(commandLock_);
        wake = commands_.empty();
        commands_.push_back({command, std::move(conn)});
    }
    if (wake) {
        uint64_t one = 1;
        (void)!write(wakefd_, &one, sizeof one);
    }
}

void Loop::SetEvents(Connection& conn, uint32_t events) {
    if (conn.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = static_cast<PollTag*>(&conn);
    epoll_ctl(epfd_, EPOLL_CTL_MOD, conn.fd, &ev);
    conn.events = events;
}

void Loop::Forget(Connection& conn, int fd) {
    if (fd >= 0) epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    conns_.erase(&conn);
}

void Loop::Adopt(const std::shared_ptr<Connection>& conn) {
    conns_[conn.get()] = conn;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<PollTag*>(conn.get());
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, conn->fd, &ev) != 0) {
        ConnClose(*this, conn, CloseReason::kPeer);
        return;
    }
    conn->events = EPOLLIN;
}

void Loop::PollListeners(bool on) {
    Runtime& rt = Rt();
    std::lock_guard<std::mutex> g(rt.lock);
    listenersOn_ = on && !rt.stopRequested;
    for (auto& ep : rt.endpoints) {
        bool want = listenersOn_ && ep->fd >= 0;
        if (want == ep->polled) continue;
        if (want) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = static_cast<PollTag*>(ep.get());
            if (epoll_ctl(epfd_, EPOLL_CTL_ADD, ep->fd, &ev) == 0) ep->polled = true;
        } else {
            epoll_ctl(epfd_, EPOLL_CTL_DEL, ep->fd, nullptr);
            ep->polled = false;
        }
    }
}

void Loop::Accept(Endpoint& ep) {
    Runtime& rt = Rt();
    for (int i = 0; i < kAcceptBatch; ++i) {
        int fd = -1;
        RpcNetAccepted got = RpcNetAcceptNonBlocking(ep.fd, &fd);
        if (got == RpcNetAccepted::kNone || got == RpcNetAccepted::kFailed) return;
        if (got == RpcNetAccepted::kNoDescriptor) {
            // Every waiting client is refused at once rather than left to time
            // out. Without a reserve to give up, accepting pauses a while
            // instead of spinning on the full table.
            int error = errno;
            ULONG refused = 0;
            bool reserveLeft = true;
            for (int k = 0; k < kAcceptBatch; ++k) {
                bool hadReserve = reserve_ >= 0;
                if (!RpcNetRefuseWithReserve(ep.fd, &reserve_)) {
                    reserveLeft = hadReserve && reserve_ >= 0;
                    break;
                }
                refused++;
            }
            {
                std::lock_guard<std::mutex> g(rt.lock);
                rt.stats.RefusedNoDescriptor += refused;
            }
            rt.ReportLimit(Limit::kDescriptors,
                           std::string("RPC connections refused: no file descriptor is left (") +
                               std::strerror(error) + ").");
            if (!reserveLeft || reserve_ < 0) {
                backoffMs_ = backoffMs_ ? std::min(backoffMs_ * 2, kMaxBackoffMs) : kFirstBackoffMs;
                backingOff_ = true;
                backoffUntil_ = ClockNowMs() + backoffMs_;
                PollListeners(false);
            }
            return;
        }
        backoffMs_ = 0;
        auto conn = std::make_shared<Connection>();
        conn->fd = fd;
        conn->endpoint = &ep;
        conn->isUnix = RpcNetIsUnix(fd);
        if (conn->isUnix)
            conn->hasIdentity = RpcNetPeerIdentity(fd, &conn->uid, &conn->gid, &conn->groups);
        conn->binding.protseq = ep.protseq;
        conn->binding.endpoint = ep.resolved;
        conn->binding.serverConnection = conn.get();
        conn->lastActivity = ClockNowMs();
        Loop* target;
        {
            std::lock_guard<std::mutex> g(rt.lock);
            if (rt.connections.size() >= settings_.maxConnections || rt.loops.empty()) {
                rt.stats.RefusedAtMaximum++;
                target = nullptr;
            } else {
                target = rt.loops[rt.nextLoop++ % rt.loops.size()].get();
                conn->loop = target;
                rt.connections.insert(conn);
            }
        }
        if (!target) {
            RpcNetClose(fd);
            rt.ReportLimit(Limit::kConnections, "RPC connections refused: the maximum of " +
                                                    std::to_string(settings_.maxConnections) +
                                                    " connections is open.");
            continue;
        }
        if (target == this)
            Adopt(conn);
        else
            target->Post(Command::kAdopt, conn);
    }
}

void Loop::Sweep() {
    ULONGLONG now = ClockNowMs();
    std::vector<std::pair<std::shared_ptr<Connection>, CloseReason>> expired;
    for (auto& [raw, conn] : conns_) {
        CloseReason reason;
        if (ConnExpired(*conn, now, &reason)) expired.emplace_back(conn, reason);
    }
    for (auto& [conn, reason] : expired) ConnClose(*this, conn, reason);
    if (index_ == 0) {
        if (backingOff_ && now >= backoffUntil_) {
            backingOff_ = false;
            PollListeners(true);
        }
        Rt().FlushLimitReports();
    }
}

void Loop::RunCommands() {
    std::vector<Pending> batch;
    {
        std::lock_guard<std::mutex> g(commandLock_);
        batch.swap(commands_);
    }
    for (Pending& p : batch) {
        switch (p.command) {
            case Command::kAdopt:
                Adopt(p.conn);
                break;
            case Command::kKick:
                if (conns_.count(p.conn.get())) ConnKick(*this, p.conn);
                break;
            case Command::kShutdown: {
                std::vector<std::shared_ptr<Connection>> all;
                for (auto& [raw, conn] : conns_) all.push_back(conn);
                for (auto& conn : all) ConnShutdown(*this, conn);
                break;
            }
            case Command::kAddListener:
                PollListeners(!backingOff_);
                break;
            case Command::kCloseListeners: {
                PollListeners(false);
                backingOff_ = false;
                Runtime& rt = Rt();
                std::lock_guard<std::mutex> g(rt.lock);
                for (auto& ep : rt.endpoints) {
                    RpcNetClose(ep->fd);
                    ep->fd = -1;
                }
                rt.listenersClosed = true;
                rt.changed.notify_all();
                break;
            }
            case Command::kQuit:
                quit_ = true;
                break;
        }
    }
}

std::unique_ptr<Task> Loop::Run() {
    if (lastSweep_ == 0) lastSweep_ = RealMs();
    epoll_event events[64];
    while (!quit_.load()) {
        // An idle loop sleeps until woken; loop 0 still looks now and then
        // for limit reports left to write.
        int timeout = kTickMs;
        if (conns_.empty() && !backingOff_) timeout = index_ == 0 ? 1000 : -1;
        int n = epoll_wait(epfd_, events, 64, timeout);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            auto* tag = static_cast<PollTag*>(events[i].data.ptr);
            if (tag->kind == PollTag::kWake) {
                uint64_t count;
                (void)!read(wakefd_, &count, sizeof count);
                RunCommands();
            } else if (tag->kind == PollTag::kListener) {
                auto* ep = static_cast<Endpoint*>(tag);
                if (ep->polled) Accept(*ep);
            } else {
                auto* raw = static_cast<Connection*>(tag);
                auto it = conns_.find(raw);
                if (it == conns_.end()) continue;  // closed earlier in this batch
                std::shared_ptr<Connection> conn = it->second;
                uint32_t ev = events[i].events;
                if (ev & (EPOLLHUP | EPOLLERR)) {
                    // Nothing sent now could reach the peer.
                    ConnClose(*this, conn, CloseReason::kPeer);
                    continue;
                }
                if (ev & EPOLLOUT) ConnWrite(*this, conn);
                if ((ev & EPOLLIN) && conns_.count(raw)) ConnRead(*this, conn);
            }
        }
        RunCommands();
        connCount_ = conns_.size();
        ULONGLONG real = RealMs();
        if (real - lastSweep_ >= static_cast<ULONGLONG>(kTickMs) || n == 0) {
            lastSweep_ = real;
            Sweep();
        }
        if (deferred_) {
            std::unique_ptr<Task> call = std::move(deferred_);
            Runtime& rt = Rt();
            std::unique_lock<std::mutex> g(rt.lock);
            if (!quit_.load() && !inline_.load() && rt.StartInline(*call)) {
                g.unlock();
                // The loop is left to the standby, which wakes if events come
                // before this thread is back. Arming after the release still
                // wakes it for events that came in between.
                inline_ = true;
                baton_.store(false, std::memory_order_release);
                ArmStandby(true);
                return call;
            }
            if (!rt.Submit(call)) {
                g.unlock();
                ConnRefuseCall(*this, call);
            }
        }
    }
    // Quitting: the other thread ends too.
    quit_ = true;
    baton_.store(false, std::memory_order_release);
    uint64_t one = 1;
    (void)!write(ctlfd_, &one, sizeof one);
    return nullptr;
}

}  // namespace rpcrt
