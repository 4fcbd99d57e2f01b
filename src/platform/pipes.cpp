#include "platform/pipes.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/home.h"
#include "platform/paths.h"
#include "platform/security.h"
#include "platform/sync.h"

namespace {

constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kFlagOverlapped = 0x40000000u;  // FILE_FLAG_OVERLAPPED
constexpr DWORD kDefaultTimeOut = 50;           // NT's default for a pipe created with 0
constexpr std::uintptr_t kPending = 0x103;      // an OVERLAPPED's status while under way

// Whether a security descriptor carries a present, null DACL: the
// "everyone" descriptor.
bool HasNullDacl(PSECURITY_DESCRIPTOR descriptor) {
    if (descriptor == nullptr) return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    return GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present &&
           dacl == nullptr;
}

// The lock file beside a socket is held by the serving process for as long as
// the socket is served, so a crashed server's socket can be told from a live
// one without connecting to it.
std::string LockPath(const std::string& socketPath) {
    return socketPath + ".lock";
}

bool ServedByLiveProcess(const std::string& socketPath) {
    const int fd = open(LockPath(socketPath).c_str(), O_RDONLY | O_CLOEXEC);
    // The lock file is its server's alone: another account cannot tell, and
    // leaves it to the connection to find out.
    if (fd < 0) return errno == EACCES;
    const bool live = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return live;
}

bool MakeAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

void MakeFolders(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
}

// One served name in this process: the listening socket its instances share.
struct Listener {
    std::string path;
    int listenFd = -1;
    int lockFd = -1;
    bool message = false;
    DWORD maxInstances = 1;
    DWORD instances = 0;
    DWORD defaultTimeOut = kDefaultTimeOut;

    ~Listener() {
        if (listenFd >= 0) {
            unlink(path.c_str());
            close(listenFd);
        }
        if (lockFd >= 0) close(lockFd);  // releases the lock; the file may stay
    }
};

std::mutex listenersLock;
std::map<std::string, std::weak_ptr<Listener>> listeners;  // Requires: listenersLock

// What one step of a read, write or connect came to.
enum class IoStep {
    kDone,        // finished; the status says how
    kWouldBlock,  // nothing more can happen until the socket is ready
};

class PipeObject;

// One overlapped read, write or connect under way, owned by the engine until
// it completes or is cancelled. The caller's buffer and OVERLAPPED must stay
// until then, as on NT.
struct PipeIo {
    enum Kind { kConnect, kRead, kWrite } kind;
    std::shared_ptr<PipeObject> pipe;
    OVERLAPPED* overlapped;
    BYTE* buffer;
    DWORD size;
    DWORD done = 0;                // bytes moved so far
    DWORD status = ERROR_SUCCESS;  // once kDone
    bool queued = true;            // Requires: engine lock
    bool running = false;          // a thread is taking a step; Requires: engine lock
    std::chrono::steady_clock::time_point retryAt{};  // Requires: engine lock
};

// Completes the overlapped operations that pend on pipe handles: one thread
// for the process polls the sockets of every pending operation (and an
// eventfd that wakes it when the set changes), takes each ready one a step
// further, and completes it by filling its OVERLAPPED and setting its event.
// Operations of one kind on one handle complete in the order they began.
// Thread-safe; its lock is taken before any pipe's locks and never under them.
class PipeIoEngine {
  public:
    static PipeIoEngine& Get() {
        // A child made by fork has no engine thread: it makes its own.
        static std::mutex lock;
        static PipeIoEngine* engine = nullptr;
        static pid_t owner = 0;
        std::lock_guard<std::mutex> g(lock);
        if (engine == nullptr || owner != getpid()) {
            engine = new PipeIoEngine();  // lives as long as the process
            owner = getpid();
        }
        return *engine;
    }

    // Starts an operation: a first step at once (unless an earlier operation
    // of its kind on the handle still pends, behind which it queues), then
    // the engine's. The NT result: TRUE when it finished at once,
    // ERROR_IO_PENDING, or its failure.
    BOOL Start(const std::shared_ptr<PipeIo>& io);

    // Ends the handle's pending operations (those of one OVERLAPPED, or all
    // with null) with `status`, waiting for a step under way; each is
    // complete when this returns. Returns how many were ended.
    size_t Cancel(const PipeObject* pipe, const OVERLAPPED* overlapped, DWORD status);

  private:
    PipeIoEngine() {
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::thread([this] { Run(); }).detach();
    }

    void Wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    }

    // Whether an earlier operation of the same kind on the same handle pends.
    // Requires: lock_ held.
    bool Behind(const PipeIo& io) const;
    // Requires: lock_ held.
    void Finish(const std::shared_ptr<PipeIo>& io);
    void Run();

    std::mutex lock_;
    std::condition_variable stepped_;         // a step ended
    std::list<std::shared_ptr<PipeIo>> ops_;  // Requires: lock_ held
    int wake_ = -1;
};

class PipeObject : public KernelObject, public std::enable_shared_from_this<PipeObject> {
  public:
    PipeObject(std::shared_ptr<Listener> listener, bool message, bool messageRead, bool canRead,
               bool canWrite, bool overlapped)
        : listener_(std::move(listener)),
          message_(message),
          messageRead_(messageRead),
          canRead_(canRead),
          canWrite_(canWrite),
          overlapped_(overlapped) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wakeRead_ = fds[0];
            wakeWrite_ = fds[1];
        }
    }

    ~PipeObject() override {
        Close();
        DropClient();
        if (wakeRead_ >= 0) close(wakeRead_);
        if (wakeWrite_ >= 0) close(wakeWrite_);
        if (listener_) {
            // The last instance takes the socket away under the lock, so a new
            // instance of the name never meets the old socket or its lock.
            std::lock_guard<std::mutex> g(listenersLock);
            --listener_->instances;
            listener_.reset();
        }
    }

    // Wakes a thread blocked in ConnectNamedPipe, ends the pending operations
    // and flushes with ERROR_OPERATION_ABORTED (they let go of their
    // OVERLAPPEDs before this returns) and ends the connection, so a blocked
    // read or write returns.
    void Close() override {
        closed_ = true;
        if (wakeWrite_ >= 0) {
            const char c = 0;
            [[maybe_unused]] ssize_t n = write(wakeWrite_, &c, 1);
        }
        if (usedEngine_) PipeIoEngine::Get().Cancel(this, nullptr, ERROR_OPERATION_ABORTED);
        CancelFlushes(ERROR_OPERATION_ABORTED);
        std::lock_guard<std::mutex> g(mutex_);
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    }

    bool IsServer() const { return listener_ != nullptr; }
    bool IsMessage() const { return message_; }
    bool IsOverlapped() const { return overlapped_; }
    bool IsClosed() const { return closed_; }
    bool UsedEngine() const { return usedEngine_; }

    // A client end takes its connected socket at once.
    void Attach(int fd) {
        std::lock_guard<std::mutex> g(mutex_);
        fd_ = fd;
        everConnected_ = true;
    }

    // Starts an overlapped operation on this handle.
    BOOL StartIo(PipeIo::Kind kind, OVERLAPPED* overlapped, void* buffer, DWORD size) {
        usedEngine_ = true;
        auto io = std::make_shared<PipeIo>();
        io->kind = kind;
        io->pipe = shared_from_this();
        io->overlapped = overlapped;
        io->buffer = static_cast<BYTE*>(buffer);
        io->size = size;
        return PipeIoEngine::Get().Start(io);
    }

    // The descriptor an operation waits on, or -1 when it cannot wait (the
    // instance has no client): its next step then fails at once.
    int PollFd(PipeIo::Kind kind) {
        if (kind == PipeIo::kConnect) return listener_->listenFd;
        return ConnectedFd();
    }

    // One step of an operation, without blocking.
    IoStep Step(PipeIo& io) {
        BOOL ok = FALSE;
        IoStep step = IoStep::kDone;
        switch (io.kind) {
            case PipeIo::kConnect:
                step = AcceptStep(&ok);
                break;
            case PipeIo::kRead: {
                std::lock_guard<std::mutex> reading(readMutex_);
                step = ReadStep(io.buffer, io.size, &io.done, MSG_DONTWAIT, &ok);
                break;
            }
            case PipeIo::kWrite: {
                std::lock_guard<std::mutex> writing(writeMutex_);
                step = WriteStep(io.buffer, io.size, &io.done, MSG_DONTWAIT, &ok);
                break;
            }
        }
        if (step == IoStep::kDone) io.status = ok ? ERROR_SUCCESS : GetLastError();
        return step;
    }

    BOOL Connect() {
        for (;;) {
            BOOL ok = FALSE;
            if (AcceptStep(&ok) == IoStep::kDone) return ok;
            pollfd fds[2] = {{listener_->listenFd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) {
                SetLastErrorFromErrno();
                return FALSE;
            }
            if (fds[1].revents) return Fail(ERROR_OPERATION_ABORTED);
        }
    }

    BOOL Disconnect() {
        // What pends on the instance ends first, so nothing waits on the
        // descriptor that goes.
        if (usedEngine_) PipeIoEngine::Get().Cancel(this, nullptr, ERROR_PIPE_NOT_CONNECTED);
        CancelFlushes(ERROR_PIPE_NOT_CONNECTED);
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (fd_ < 0) return Fail(ERROR_PIPE_NOT_CONNECTED);
            shutdown(fd_, SHUT_RDWR);  // wakes a read or write under way
        }
        // The descriptor is closed only once no read or write can still use
        // its number, which the system may hand out again at once.
        std::scoped_lock io(readMutex_, writeMutex_);
        std::lock_guard<std::mutex> g(mutex_);
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        pending_.clear();
        pendingAt_ = 0;
        return TRUE;
    }

    BOOL SetReadMode(bool messageRead) {
        if (messageRead && !message_) return Fail(ERROR_INVALID_PARAMETER);
        messageRead_ = messageRead;
        return TRUE;
    }

    BOOL Read(void* buffer, DWORD size, DWORD* done) {
        if (done) *done = 0;
        // One reader at a time: a message and its rest must not interleave.
        std::lock_guard<std::mutex> reading(readMutex_);
        DWORD got = 0;
        BOOL ok = FALSE;
        ReadStep(static_cast<BYTE*>(buffer), size, &got, 0, &ok);
        if (done) *done = got;
        return ok;
    }

    BOOL Write(const void* buffer, DWORD size, DWORD* done) {
        if (done) *done = 0;
        std::lock_guard<std::mutex> writing(writeMutex_);
        DWORD sent = 0;
        BOOL ok = FALSE;
        WriteStep(static_cast<const BYTE*>(buffer), size, &sent, 0, &ok);
        if (done) *done = sent;
        return ok;
    }

    // Waits until the peer has read what was written or has gone; a cancel,
    // a disconnect or the handle's close ends the wait with its status.
    BOOL Flush() {
        std::unique_lock<std::mutex> g(flushLock_);
        const uint64_t start = flushCancels_;
        flushing_.insert(start);
        struct Leave {
            PipeObject* pipe;
            uint64_t start;
            ~Leave() {
                pipe->flushing_.erase(pipe->flushing_.find(start));
                pipe->flushWake_.notify_all();
            }
        } leave{this, start};
        // Linux tells no one when a peer drains its queue: the queue is looked
        // at again after a pause that grows, each cancel waking the wait.
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            if (closed_) return Fail(ERROR_OPERATION_ABORTED);
            // Checked under the flush lock, which a cancel takes before it
            // shuts the socket: a hang-up seen below is never this end's own.
            if (flushCancels_ != start) return Fail(flushCancelStatus_);
            switch (PeerQueue()) {
                case Queue::kDrained:
                    return TRUE;
                case Queue::kNoClient:
                    return NotConnected();
                case Queue::kFailed:
                    return FALSE;
                case Queue::kWaiting:
                    break;
            }
            flushWake_.wait_for(g, pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(kFlushPauseMaxMs));
        }
    }

    // Ends the flushes under way on this handle with status, each returned
    // before this does. How many were ended.
    size_t CancelFlushes(DWORD status) {
        std::unique_lock<std::mutex> g(flushLock_);
        if (flushing_.empty()) return 0;
        const size_t ended = flushing_.size();
        const uint64_t cancel = ++flushCancels_;
        flushCancelStatus_ = status;
        flushWake_.notify_all();
        flushWake_.wait(g, [&] { return flushing_.empty() || *flushing_.begin() >= cancel; });
        return ended;
    }

    BOOL Peer(PipePeer* peer) {
        const int fd = ConnectedFd();
        if (fd < 0) return NotConnected();
        ucred cred;
        socklen_t length = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        peer->processId = static_cast<DWORD>(cred.pid);
        peer->userId = static_cast<DWORD>(cred.uid);
        peer->groupId = static_cast<DWORD>(cred.gid);
        return TRUE;
    }

    // The peer's supplementary groups, as the kernel recorded them at connect.
    BOOL PeerGroups(std::vector<DWORD>* groups) {
        const int fd = ConnectedFd();
        if (fd < 0) return NotConnected();
        std::vector<gid_t> ids(64);
        for (;;) {
            socklen_t length = static_cast<socklen_t>(ids.size() * sizeof(gid_t));
            if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, ids.data(), &length) == 0) {
                ids.resize(length / sizeof(gid_t));
                break;
            }
            if (errno != ERANGE) {
                SetLastErrorFromErrno();
                return FALSE;
            }
            ids.resize(length / sizeof(gid_t) + 1);
        }
        groups->assign(ids.begin(), ids.end());
        return TRUE;
    }

  private:
    static constexpr int kFlushPauseMaxMs = 20;

    enum class Queue { kDrained, kWaiting, kNoClient, kFailed };

    // Whether the peer has read all this end wrote (or has gone). Looked at
    // under the descriptor's lock, so a disconnect cannot close and the
    // system hand out its number meanwhile.
    Queue PeerQueue() {
        std::lock_guard<std::mutex> g(mutex_);
        if (fd_ < 0) return Queue::kNoClient;
        int queued = 0;
        if (ioctl(fd_, SIOCOUTQ, &queued) != 0) {
            SetLastErrorFromErrno();
            return Queue::kFailed;
        }
        if (queued == 0) return Queue::kDrained;
        pollfd p = {fd_, 0, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) return Queue::kDrained;
        return Queue::kWaiting;
    }

    int ConnectedFd() {
        std::lock_guard<std::mutex> g(mutex_);
        return fd_;
    }

    BOOL NotConnected() {
        if (!IsServer()) return Fail(ERROR_INVALID_HANDLE);
        return Fail(everConnected_ ? ERROR_PIPE_NOT_CONNECTED : ERROR_PIPE_LISTENING);
    }

    void DropClient() {
        std::lock_guard<std::mutex> g(mutex_);
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // Takes a waiting client from the socket, if one waits. The listening
    // socket never blocks; the connection it gives does.
    IoStep AcceptStep(BOOL* ok) {
        *ok = FALSE;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (fd_ >= 0) {
                SetLastError(ERROR_PIPE_CONNECTED);
                return IoStep::kDone;
            }
        }
        if (closed_) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return IoStep::kDone;
        }
        // Instances share the socket: another may have taken this client.
        const int fd = accept4(listener_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
                return IoStep::kWouldBlock;
            SetLastErrorFromErrno();
            return IoStep::kDone;
        }
        std::lock_guard<std::mutex> g(mutex_);
        fd_ = fd;
        everConnected_ = true;
        *ok = TRUE;
        return IoStep::kDone;
    }

    // Reads into buffer; `flags` MSG_DONTWAIT for a step that must not block.
    // Requires: readMutex_ held.
    IoStep ReadStep(BYTE* buffer, DWORD size, DWORD* done, int flags, BOOL* ok) {
        *ok = FALSE;
        *done = 0;
        if (!canRead_) return Finish(ERROR_ACCESS_DENIED);
        const int fd = ConnectedFd();
        if (fd < 0) return Finish(NotConnectedError());
        if (!message_) {
            if (size == 0) return Succeed(ok);
            for (;;) {
                const ssize_t n = recv(fd, buffer, size, flags);
                if (n > 0) {
                    *done = static_cast<DWORD>(n);
                    return Succeed(ok);
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == EAGAIN) return IoStep::kWouldBlock;
                return Finish(ERROR_BROKEN_PIPE);
            }
        }
        if (pendingAt_ >= pending_.size()) {
            // Take the next whole message; its length first, without consuming it.
            ssize_t length;
            do length = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | flags);
            while (length < 0 && errno == EINTR);
            if (length < 0 && errno == EAGAIN) return IoStep::kWouldBlock;
            if (length < 0) return Finish(ERROR_BROKEN_PIPE);
            if (length == 0) {
                // An empty message reads as 0 bytes, like the end of the pipe;
                // only a peer that has gone ends it.
                pollfd p = {fd, POLLRDHUP, 0};
                if (poll(&p, 1, 0) < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                    return Finish(ERROR_BROKEN_PIPE);
                recv(fd, nullptr, 0, MSG_DONTWAIT);
                return Succeed(ok);
            }
            pending_.resize(static_cast<size_t>(length));
            ssize_t n;
            do n = recv(fd, pending_.data(), pending_.size(), MSG_DONTWAIT);
            while (n < 0 && errno == EINTR);
            if (n != length) {
                pending_.clear();
                return Finish(ERROR_BROKEN_PIPE);
            }
            pendingAt_ = 0;
        }
        const size_t left = pending_.size() - pendingAt_;
        const size_t take = std::min<size_t>(left, size);
        std::memcpy(buffer, pending_.data() + pendingAt_, take);
        pendingAt_ += take;
        *done = static_cast<DWORD>(take);
        if (pendingAt_ < pending_.size() && messageRead_) return Finish(ERROR_MORE_DATA);
        return Succeed(ok);
    }

    // Writes the rest of buffer after *done bytes (a message whole); with
    // MSG_DONTWAIT it goes as far as the socket takes. Requires: writeMutex_.
    IoStep WriteStep(const BYTE* buffer, DWORD size, DWORD* done, int flags, BOOL* ok) {
        *ok = FALSE;
        if (!canWrite_) return Finish(ERROR_ACCESS_DENIED);
        const int fd = ConnectedFd();
        if (fd < 0) return Finish(NotConnectedError());
        do {
            const ssize_t n = send(fd, buffer + *done, size - *done, MSG_NOSIGNAL | flags);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return IoStep::kWouldBlock;
                if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
                    return Finish(ERROR_NO_DATA);
                if (errno == EMSGSIZE) return Finish(ERROR_INVALID_PARAMETER);
                return Finish(Win32FromErrno(errno));
            }
            *done += static_cast<DWORD>(n);
        } while (*done < size && !message_);
        return Succeed(ok);
    }

    DWORD NotConnectedError() {
        if (!IsServer()) return ERROR_INVALID_HANDLE;
        std::lock_guard<std::mutex> g(mutex_);
        return everConnected_ ? ERROR_PIPE_NOT_CONNECTED : ERROR_PIPE_LISTENING;
    }

    static IoStep Finish(DWORD error) {
        SetLastError(error);
        return IoStep::kDone;
    }

    static IoStep Succeed(BOOL* ok) {
        SetLastError(ERROR_SUCCESS);
        *ok = TRUE;
        return IoStep::kDone;
    }

    std::shared_ptr<Listener> listener_;  // null for a client end
    const bool message_;
    std::atomic<bool> messageRead_;
    const bool canRead_, canWrite_;
    const bool overlapped_;  // made with FILE_FLAG_OVERLAPPED: operations may pend
    std::mutex mutex_;       // guards fd_ and everConnected_
    int fd_ = -1;
    bool everConnected_ = false;
    std::mutex readMutex_, writeMutex_;
    std::vector<BYTE> pending_;  // Requires: readMutex_ (or no client)
    size_t pendingAt_ = 0;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::atomic<bool> closed_{false};
    std::atomic<bool> usedEngine_{false};  // an operation ever pended here
    // Flushes under way, by the cancel count when each began; taken before
    // mutex_, never under it.
    std::mutex flushLock_;
    std::condition_variable flushWake_;
    std::multiset<uint64_t> flushing_;         // Requires: flushLock_
    uint64_t flushCancels_ = 0;                // Requires: flushLock_
    DWORD flushCancelStatus_ = ERROR_SUCCESS;  // Requires: flushLock_
};

// Fills an OVERLAPPED with an outcome and sets its event.
void CompleteOverlapped(OVERLAPPED* overlapped, DWORD status, DWORD done) {
    overlapped->InternalHigh = done;
    std::atomic_ref<std::uintptr_t>(overlapped->Internal).store(status);
    if (overlapped->hEvent) SetEvent(overlapped->hEvent);
}

bool PipeIoEngine::Behind(const PipeIo& io) const {
    for (const auto& other : ops_) {
        if (other.get() == &io) return false;
        if (other->pipe == io.pipe && other->kind == io.kind) return true;
    }
    return false;
}

void PipeIoEngine::Finish(const std::shared_ptr<PipeIo>& io) {
    io->queued = false;
    ops_.remove(io);
    // The handle's instance is free once its caller learns the outcome: the
    // engine keeps no hold on the pipe past it. This is never the last hold,
    // since a handle is only closed once what pends on it has ended.
    io->pipe.reset();
    CompleteOverlapped(io->overlapped, io->status, io->done);
}

BOOL PipeIoEngine::Start(const std::shared_ptr<PipeIo>& io) {
    // NT resets the event when an operation begins.
    if (!ResetEvent(io->overlapped->hEvent)) return FALSE;
    std::atomic_ref<std::uintptr_t>(io->overlapped->Internal).store(kPending);
    io->overlapped->InternalHigh = 0;
    std::unique_lock<std::mutex> g(lock_);
    // A handle closing now cancels under this lock: it either finds this
    // operation or has already marked the handle closed.
    if (io->pipe->IsClosed()) {
        io->status = ERROR_OPERATION_ABORTED;
        CompleteOverlapped(io->overlapped, io->status, 0);
        return Fail(io->status);
    }
    ops_.push_back(io);
    if (Behind(*io)) {
        Wake();
        return Fail(ERROR_IO_PENDING);
    }
    io->running = true;
    g.unlock();
    const IoStep step = io->pipe->Step(*io);
    g.lock();
    io->running = false;
    stepped_.notify_all();
    if (step == IoStep::kDone) {
        Finish(io);
        // A client that was already waiting is reported as NT reports one
        // that connected before the call.
        if (io->kind == PipeIo::kConnect && io->status == ERROR_SUCCESS)
            return Fail(ERROR_PIPE_CONNECTED);
        if (io->status != ERROR_SUCCESS) return Fail(io->status);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    Wake();
    return Fail(ERROR_IO_PENDING);
}

size_t PipeIoEngine::Cancel(const PipeObject* pipe, const OVERLAPPED* overlapped, DWORD status) {
    std::unique_lock<std::mutex> g(lock_);
    size_t ended = 0;
    for (;;) {
        auto it = std::find_if(ops_.begin(), ops_.end(), [&](const std::shared_ptr<PipeIo>& io) {
            return io->pipe.get() == pipe &&
                   (overlapped == nullptr || io->overlapped == overlapped);
        });
        if (it == ops_.end()) break;
        if ((*it)->running) {
            stepped_.wait(g);
            continue;
        }
        const std::shared_ptr<PipeIo> io = *it;
        io->status = status;
        Finish(io);
        ++ended;
    }
    if (ended) Wake();
    return ended;
}

void PipeIoEngine::Run() {
    SetThreadName("pipe I/O");
    using Clock = std::chrono::steady_clock;
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<PipeIo>> polled, ready;
    for (;;) {
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        polled.clear();
        ready.clear();
        int timeout = -1;
        {
            std::lock_guard<std::mutex> g(lock_);
            const auto now = Clock::now();
            for (const auto& io : ops_) {
                if (io->running || Behind(*io)) continue;
                if (io->retryAt > now) {
                    const auto wait =
                        std::chrono::ceil<std::chrono::milliseconds>(io->retryAt - now);
                    timeout = timeout < 0 ? static_cast<int>(wait.count())
                                          : std::min(timeout, static_cast<int>(wait.count()));
                    continue;
                }
                const int fd = io->pipe->PollFd(io->kind);
                if (fd < 0) {
                    ready.push_back(io);  // its step fails at once
                    continue;
                }
                const short events = io->kind == PipeIo::kWrite ? POLLOUT : POLLIN;
                fds.push_back(pollfd{fd, events, 0});
                polled.push_back(io);
            }
        }
        if (ready.empty() && poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) continue;
        if (fds[0].revents) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = read(wake_, &count, sizeof count);
        }
        for (size_t i = 0; i < polled.size(); ++i)
            if (fds[i + 1].revents) ready.push_back(polled[i]);
        {
            std::lock_guard<std::mutex> g(lock_);
            // What was cancelled meanwhile is no longer this thread's.
            std::erase_if(ready, [](const std::shared_ptr<PipeIo>& io) {
                return !io->queued || io->running;
            });
            for (const auto& io : ready) io->running = true;
        }
        for (const auto& io : ready) {
            const DWORD before = io->done;
            const IoStep step = io->pipe->Step(*io);
            std::lock_guard<std::mutex> g(lock_);
            io->running = false;
            if (step == IoStep::kDone) {
                Finish(io);
            } else if (io->done == before) {
                // Ready, yet no step: a message larger than the room the
                // socket showed. Look again shortly rather than spin.
                io->retryAt = Clock::now() + std::chrono::milliseconds(1);
            }
            stepped_.notify_all();
        }
    }
}

// Reads and writes on a handle made without FILE_FLAG_OVERLAPPED finish
// before they return; an OVERLAPPED only learns the outcome, and its event
// is set, as for an operation that completed at once.
BOOL Complete(OVERLAPPED* overlapped, BOOL ok, DWORD done) {
    if (overlapped == nullptr) return ok;
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    CompleteOverlapped(overlapped, error, done);
    SetLastError(error);
    return ok;
}

std::shared_ptr<PipeObject> PipeOf(HANDLE handle) {
    return LookupHandleAs<PipeObject>(handle);
}

// Binds and listens on a fresh socket for a name no live process serves.
DWORD OpenListener(Listener* l) {
    MakeFolders(l->path);
    // The owner's alone: a lock another account could hold would keep the
    // owner from serving its own pipe. One left looser by an earlier server
    // is tightened.
    l->lockFd = open(LockPath(l->path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (l->lockFd < 0) return SetLastErrorFromErrno();
    fchmod(l->lockFd, 0600);
    if (flock(l->lockFd, LOCK_EX | LOCK_NB) != 0) {
        const DWORD error = errno == EWOULDBLOCK ? ERROR_ACCESS_DENIED : Win32FromErrno(errno);
        close(l->lockFd);
        l->lockFd = -1;
        return error;
    }
    // Holding the lock: whatever socket is there was left by a process that ended.
    unlink(l->path.c_str());
    sockaddr_un address;
    if (!MakeAddress(l->path, &address)) return ERROR_FILENAME_EXCED_RANGE;
    const int type = l->message ? SOCK_SEQPACKET : SOCK_STREAM;
    l->listenFd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (l->listenFd < 0) return Win32FromErrno(errno);
    if (bind(l->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(l->listenFd, 16) != 0) {
        const DWORD error = Win32FromErrno(errno);
        close(l->listenFd);
        l->listenFd = -1;
        return error;
    }
    return ERROR_SUCCESS;
}

}  // namespace

std::string NamedPipeSocketPath(const std::string& name) {
    // One translation of NT names for every caller: \\.\pipe\NAME, or
    // \\HOST\pipe\NAME for this computer.
    TranslatedPath t;
    if (const DWORD error = TranslateNtPath(name, &t)) {
        SetLastError(error);
        return "";
    }
    if (t.kind != NtPathKind::kPipe) {
        SetLastError(ERROR_INVALID_NAME);
        return "";
    }
    return t.path;
}

HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD /*inBufferSize*/, DWORD defaultTimeOut,
                        SECURITY_ATTRIBUTES* security) {
    if (name == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
    const std::string path = NamedPipeSocketPath(name);
    if (path.empty()) return INVALID_HANDLE_VALUE;
    const DWORD access = openMode & PIPE_ACCESS_DUPLEX;
    const bool message = (pipeMode & PIPE_TYPE_MESSAGE) != 0;
    const bool messageRead = (pipeMode & PIPE_READMODE_MESSAGE) != 0;
    if (access == 0 || (messageRead && !message) || maxInstances == 0 ||
        maxInstances > PIPE_UNLIMITED_INSTANCES)
        return FailHandle(ERROR_INVALID_PARAMETER);
    if (pipeMode & PIPE_NOWAIT) return FailHandle(ERROR_NOT_SUPPORTED);

    std::shared_ptr<Listener> listener;
    {
        std::lock_guard<std::mutex> g(listenersLock);
        listener = listeners[path].lock();
        if (listener) {
            if ((openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) || listener->message != message)
                return FailHandle(ERROR_ACCESS_DENIED);
            if (listener->instances >= listener->maxInstances) return FailHandle(ERROR_PIPE_BUSY);
        } else {
            listener = std::make_shared<Listener>();
            listener->path = path;
            listener->message = message;
            listener->maxInstances = maxInstances;
            listener->defaultTimeOut = defaultTimeOut ? defaultTimeOut : kDefaultTimeOut;
            if (const DWORD error = OpenListener(listener.get())) return FailHandle(error);
            const bool everyone =
                security != nullptr && HasNullDacl(security->lpSecurityDescriptor);
            if (chmod(path.c_str(), everyone ? 0666 : 0600) != 0)
                return FailHandle(SetLastErrorFromErrno());
            if (message && outBufferSize > 0) {
                // A message travels whole: the send buffer must hold the largest.
                const int bytes = static_cast<int>(std::min<DWORD>(outBufferSize * 2, 1 << 24));
                setsockopt(listener->listenFd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
            }
            listeners[path] = listener;
        }
        ++listener->instances;
    }
    const bool canRead = access & PIPE_ACCESS_INBOUND;
    const bool canWrite = access & PIPE_ACCESS_OUTBOUND;
    return RegisterHandle(std::make_shared<PipeObject>(listener, message, messageRead, canRead,
                                                       canWrite, openMode & kFlagOverlapped));
}

// An overlapped handle needs an OVERLAPPED with an event for every operation.
bool OverlappedMisused(const PipeObject& p, const OVERLAPPED* overlapped) {
    return p.IsOverlapped() && (overlapped == nullptr || overlapped->hEvent == nullptr);
}

BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped) {
    auto p = PipeOf(pipe);
    if (!p) return FALSE;
    if (!p->IsServer()) return Fail(ERROR_INVALID_FUNCTION);
    if (OverlappedMisused(*p, overlapped)) return Fail(ERROR_INVALID_PARAMETER);
    if (p->IsOverlapped()) return p->StartIo(PipeIo::kConnect, overlapped, nullptr, 0);
    return Complete(overlapped, p->Connect(), 0);
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
    auto p = PipeOf(pipe);
    if (!p) return FALSE;
    if (!p->IsServer()) return Fail(ERROR_INVALID_FUNCTION);
    return p->Disconnect();
}

BOOL WaitNamedPipeA(LPCSTR name, DWORD /*timeOut*/) {
    if (name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const std::string path = NamedPipeSocketPath(name);
    if (path.empty()) return FALSE;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || !ServedByLiveProcess(path))
        return Fail(ERROR_FILE_NOT_FOUND);
    return TRUE;
}

HANDLE OpenNamedPipeA(LPCSTR name, DWORD access, DWORD flags) {
    if (name == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
    const std::string path = NamedPipeSocketPath(name);
    if (path.empty()) return INVALID_HANDLE_VALUE;
    sockaddr_un address;
    if (!MakeAddress(path, &address)) return FailHandle(ERROR_FILENAME_EXCED_RANGE);
    // The client does not know the pipe's type: a socket of the other type is
    // refused with EPROTOTYPE, so try message type first.
    for (const bool message : {true, false}) {
        const int fd = socket(AF_UNIX, (message ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        if (fd < 0) return FailHandle(SetLastErrorFromErrno());
        int rc;
        do rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            auto object = std::make_shared<PipeObject>(
                nullptr, message, false, (access & kGenericRead) != 0,
                (access & kGenericWrite) != 0, (flags & kFlagOverlapped) != 0);
            object->Attach(fd);
            return RegisterHandle(object);
        }
        const int err = errno;
        close(fd);
        if (err == EPROTOTYPE && message) continue;
        if (err == ENOENT || err == ECONNREFUSED) return FailHandle(ERROR_FILE_NOT_FOUND);
        if (err == EAGAIN) return FailHandle(ERROR_PIPE_BUSY);
        return FailHandle(Win32FromErrno(err));
    }
    return FailHandle(ERROR_FILE_NOT_FOUND);
}

BOOL SetNamedPipeHandleState(HANDLE pipe, DWORD* mode, DWORD* maxCollectionCount,
                             DWORD* collectDataTimeout) {
    auto p = PipeOf(pipe);
    if (!p) return FALSE;
    if (maxCollectionCount != nullptr || collectDataTimeout != nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (mode == nullptr) return TRUE;
    if (*mode & PIPE_NOWAIT) return Fail(ERROR_NOT_SUPPORTED);
    return p->SetReadMode((*mode & PIPE_READMODE_MESSAGE) != 0);
}

BOOL ReadPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) {
    auto p = PipeOf(pipe);
    if (!p) return FALSE;
    if (read) *read = 0;
    if (OverlappedMisused(*p, overlapped)) return Fail(ERROR_INVALID_PARAMETER);
    if (p->IsOverlapped()) {
        const BOOL ok = p->StartIo(PipeIo::kRead, overlapped, buffer, size);
        if (ok && read) *read = static_cast<DWORD>(overlapped->InternalHigh);
        return ok;
    }
    DWORD done = 0;
    const BOOL ok = p->Read(buffer, size, &done);
    if (read) *read = done;
    return Complete(overlapped, ok, done);
}

BOOL WritePipe(HANDLE pipe, const void* buffer, DWORD size, DWORD* written,
               OVERLAPPED* overlapped) {
    auto p = PipeOf(pipe);
    if (!p) return FALSE;
    if (written) *written = 0;
    if (OverlappedMisused(*p, overlapped)) return Fail(ERROR_INVALID_PARAMETER);
    if (p->IsOverlapped()) {
        const BOOL ok = p->StartIo(PipeIo::kWrite, overlapped, const_cast<void*>(buffer), size);
        if (ok && written) *written = static_cast<DWORD>(overlapped->InternalHigh);
        return ok;
    }
    DWORD done = 0;
    const BOOL ok = p->Write(buffer, size, &done);
    if (written) *written = done;
    return Complete(overlapped, ok, done);
}

BOOL FlushPipe(HANDLE pipe) {
    auto p = PipeOf(pipe);
    if (!p) return FALSE;
    return p->Flush();
}

BOOL TransactNamedPipe(HANDLE pipe, const void* in, DWORD inSize, void* out, DWORD outSize,
                       DWORD* read, OVERLAPPED* overlapped) {
    if (read) *read = 0;
    auto p = PipeOf(pipe);
    if (!p) return FALSE;
    if (overlapped != nullptr || p->IsOverlapped()) return Fail(ERROR_NOT_SUPPORTED);
    if (!p->IsMessage()) return Fail(ERROR_BAD_PIPE);
    if (!p->Write(in, inSize, nullptr)) return FALSE;
    return p->Read(out, outSize, read);
}

BOOL CallNamedPipeA(LPCSTR name, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* read, DWORD timeOut) {
    if (read) *read = 0;
    if (!WaitNamedPipeA(name, timeOut)) return FALSE;
    HANDLE h = OpenNamedPipeA(name, kGenericRead | kGenericWrite, 0);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    DWORD mode = PIPE_READMODE_MESSAGE;
    BOOL ok = SetNamedPipeHandleState(h, &mode, nullptr, nullptr) &&
              TransactNamedPipe(h, in, inSize, out, outSize, read, nullptr);
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok) SetLastError(error);
    return ok;
}

bool PipePeerIsRootOrSelf(const PipePeer& peer) {
    return peer.userId == 0 || peer.userId == static_cast<DWORD>(::geteuid());
}

BOOL GetNamedPipePeer(HANDLE pipe, PipePeer* peer) {
    auto p = PipeOf(pipe);
    if (!p) return FALSE;
    if (peer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return p->Peer(peer);
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* processId) {
    PipePeer peer;
    if (!GetNamedPipePeer(pipe, &peer)) return FALSE;
    if (processId) *processId = peer.processId;
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE pipe, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
    if (!PipeOf(pipe)) return FALSE;
    if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::atomic_ref<std::uintptr_t> status(overlapped->Internal);
    if (status.load() == kPending) {
        if (!wait) return Fail(ERROR_IO_INCOMPLETE);
        if (WaitForSingleObject(overlapped->hEvent, INFINITE) != WAIT_OBJECT_0) return FALSE;
    }
    if (transferred) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    const DWORD error = static_cast<DWORD>(status.load());
    if (error != ERROR_SUCCESS) return Fail(error);
    return TRUE;
}

BOOL ImpersonateNamedPipeClient(HANDLE pipe) {
    auto p = PipeOf(pipe);
    if (!p) return FALSE;
    if (!p->IsServer()) return Fail(ERROR_INVALID_FUNCTION);
    PipePeer peer;
    std::vector<DWORD> groups;
    if (!p->Peer(&peer) || !p->PeerGroups(&groups)) return FALSE;
    HANDLE token = nullptr;
    if (!CreateTokenForCredentials(peer.userId, peer.groupId, groups, &token)) return FALSE;
    const BOOL ok = ImpersonateLoggedOnUser(token);
    const DWORD error = GetLastError();
    CloseHandle(token);
    if (!ok) SetLastError(error);
    return ok;
}

BOOL CancelIoEx(HANDLE handle, OVERLAPPED* overlapped) {
    auto object = LookupHandle(handle);
    if (!object) return FALSE;
    // Only pipe operations ever pend; what else a handle does is done already.
    auto p = std::dynamic_pointer_cast<PipeObject>(object);
    if (!p) return Fail(ERROR_NOT_FOUND);
    size_t ended = 0;
    if (p->UsedEngine())
        ended += PipeIoEngine::Get().Cancel(p.get(), overlapped, ERROR_OPERATION_ABORTED);
    // A flush has no OVERLAPPED: only the cancel of everything ends it.
    if (overlapped == nullptr) ended += p->CancelFlushes(ERROR_OPERATION_ABORTED);
    if (ended == 0) return Fail(ERROR_NOT_FOUND);
    return TRUE;
}
