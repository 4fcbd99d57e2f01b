#include "platform/pipes.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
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
constexpr DWORD kDefaultTimeOut = 50;
constexpr std::uintptr_t kPending =
    0x103;  // an OVERLAPPED's status while under way  // NT's default for a pipe created with 0

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

HANDLE FailHandle(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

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

class PipeObject : public KernelObject {
  public:
    PipeObject(std::shared_ptr<Listener> listener, bool message, bool messageRead, bool canRead,
               bool canWrite)
        : listener_(std::move(listener)),
          message_(message),
          messageRead_(messageRead),
          canRead_(canRead),
          canWrite_(canWrite) {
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

    // Wakes a thread blocked in ConnectNamedPipe and ends the connection, so
    // a blocked read or write returns.
    void Close() override {
        closed_ = true;
        if (wakeWrite_ >= 0) {
            const char c = 0;
            [[maybe_unused]] ssize_t n = write(wakeWrite_, &c, 1);
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        }
        // The connector writes into the caller's OVERLAPPED: it must be done
        // before the caller, having closed the handle, lets that go.
        std::thread connector;
        {
            std::lock_guard<std::mutex> g(connectorMutex_);
            connector = std::move(connector_);
        }
        if (connector.joinable()) connector.join();
    }

    // Starts a connect that completes on another thread and then sets the
    // OVERLAPPED's event; its status goes to Internal.
    BOOL StartConnect(OVERLAPPED* overlapped) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (fd_ >= 0) return Fail(ERROR_PIPE_CONNECTED);
        }
        std::lock_guard<std::mutex> g(connectorMutex_);
        if (connecting_) return Fail(ERROR_BUSY);
        // The previous connector has finished its work; only its end is left.
        if (connector_.joinable()) connector_.join();
        if (!ResetEvent(overlapped->hEvent)) return FALSE;
        std::atomic_ref<std::uintptr_t>(overlapped->Internal).store(kPending);
        overlapped->InternalHigh = 0;
        connecting_ = true;
        connector_ = std::thread([this, overlapped] {
            const BOOL ok = Connect();
            const DWORD status = ok ? ERROR_SUCCESS : GetLastError();
            {
                std::lock_guard<std::mutex> g(connectorMutex_);
                connecting_ = false;
            }
            std::atomic_ref<std::uintptr_t>(overlapped->Internal).store(status);
            SetEvent(overlapped->hEvent);
        });
        return Fail(ERROR_IO_PENDING);
    }

    bool IsServer() const { return listener_ != nullptr; }
    bool IsMessage() const { return message_; }

    // A client end takes its connected socket at once.
    void Attach(int fd) {
        std::lock_guard<std::mutex> g(mutex_);
        fd_ = fd;
        everConnected_ = true;
    }

    BOOL Connect() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (fd_ >= 0) return Fail(ERROR_PIPE_CONNECTED);
        }
        for (;;) {
            if (closed_) return Fail(ERROR_OPERATION_ABORTED);
            pollfd fds[2] = {{listener_->listenFd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                SetLastErrorFromErrno();
                return FALSE;
            }
            if (fds[1].revents) return Fail(ERROR_OPERATION_ABORTED);
            // Instances share the socket: another may have taken this client.
            const int fd = accept4(listener_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
                SetLastErrorFromErrno();
                return FALSE;
            }
            std::lock_guard<std::mutex> g(mutex_);
            fd_ = fd;
            everConnected_ = true;
            return TRUE;
        }
    }

    BOOL Disconnect() {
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
        if (!canRead_) return Fail(ERROR_ACCESS_DENIED);
        // One reader at a time: a message and its rest must not interleave.
        std::lock_guard<std::mutex> reading(readMutex_);
        const int fd = ConnectedFd();
        if (fd < 0) return NotConnected();
        if (!message_) {
            if (size == 0) return TRUE;
            for (;;) {
                const ssize_t n = recv(fd, buffer, size, 0);
                if (n > 0) {
                    if (done) *done = static_cast<DWORD>(n);
                    return TRUE;
                }
                if (n < 0 && errno == EINTR) continue;
                return Fail(ERROR_BROKEN_PIPE);
            }
        }
        if (pendingAt_ >= pending_.size()) {
            // Take the next whole message; its length first, without consuming it.
            ssize_t length;
            do length = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
            while (length < 0 && errno == EINTR);
            if (length < 0) return Fail(ERROR_BROKEN_PIPE);
            if (length == 0) {
                // An empty message reads as 0 bytes, like the end of the pipe;
                // only a peer that has gone ends it.
                pollfd p = {fd, POLLRDHUP, 0};
                if (poll(&p, 1, 0) < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                    return Fail(ERROR_BROKEN_PIPE);
                recv(fd, nullptr, 0, 0);
                return TRUE;
            }
            pending_.resize(static_cast<size_t>(length));
            ssize_t n;
            do n = recv(fd, pending_.data(), pending_.size(), 0);
            while (n < 0 && errno == EINTR);
            if (n != length) {
                pending_.clear();
                return Fail(ERROR_BROKEN_PIPE);
            }
            pendingAt_ = 0;
        }
        const size_t left = pending_.size() - pendingAt_;
        const size_t take = std::min<size_t>(left, size);
        std::memcpy(buffer, pending_.data() + pendingAt_, take);
        pendingAt_ += take;
        if (done) *done = static_cast<DWORD>(take);
        if (pendingAt_ < pending_.size() && messageRead_) return Fail(ERROR_MORE_DATA);
        return TRUE;
    }

    BOOL Write(const void* buffer, DWORD size, DWORD* done) {
        if (done) *done = 0;
        if (!canWrite_) return Fail(ERROR_ACCESS_DENIED);
        std::lock_guard<std::mutex> writing(writeMutex_);
        const int fd = ConnectedFd();
        if (fd < 0) return NotConnected();
        const BYTE* p = static_cast<const BYTE*>(buffer);
        size_t sent = 0;
        do {
            const ssize_t n = send(fd, p + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
                    return Fail(ERROR_NO_DATA);
                if (errno == EMSGSIZE) return Fail(ERROR_INVALID_PARAMETER);
                SetLastErrorFromErrno();
                return FALSE;
            }
            sent += static_cast<size_t>(n);
            if (done) *done = static_cast<DWORD>(sent);
        } while (sent < size && !message_);
        return TRUE;
    }

    BOOL Flush() {
        const int fd = ConnectedFd();
        if (fd < 0) return NotConnected();
        for (;;) {
            int queued = 0;
            if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) return TRUE;
            pollfd p = {fd, 0, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) return TRUE;
            if (closed_) return Fail(ERROR_OPERATION_ABORTED);
            // Linux tells no one when a peer drains its queue; look again soon.
            const timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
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

    std::shared_ptr<Listener> listener_;  // null for a client end
    const bool message_;
    std::atomic<bool> messageRead_;
    const bool canRead_, canWrite_;
    std::mutex mutex_;  // guards fd_ and everConnected_
    int fd_ = -1;
    bool everConnected_ = false;
    std::mutex readMutex_, writeMutex_;
    std::vector<BYTE> pending_;  // Requires: readMutex_ (or no client)
    size_t pendingAt_ = 0;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::atomic<bool> closed_{false};
    std::mutex connectorMutex_;  // guards connector_ and connecting_
    std::thread connector_;
    bool connecting_ = false;
};

// Reads and writes finish before they return; an OVERLAPPED only learns the
// outcome, and its event is set, as for an operation that completed at once.
BOOL Complete(OVERLAPPED* overlapped, BOOL ok, DWORD done) {
    if (overlapped == nullptr) return ok;
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    std::atomic_ref<std::uintptr_t>(overlapped->Internal).store(error);
    overlapped->InternalHigh = done;
    if (overlapped->hEvent) SetEvent(overlapped->hEvent);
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
    return RegisterHandle(
        std::make_shared<PipeObject>(listener, message, messageRead, canRead, canWrite));
}

BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped) {
    auto p = PipeOf(pipe);
    if (!p) return FALSE;
    if (!p->IsServer()) return Fail(ERROR_INVALID_FUNCTION);
    if (overlapped != nullptr) {
        if (overlapped->hEvent == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        return p->StartConnect(overlapped);
    }
    return p->Connect();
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

HANDLE OpenNamedPipeA(LPCSTR name, DWORD access, DWORD /*flags*/) {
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
            auto object =
                std::make_shared<PipeObject>(nullptr, message, false, (access & kGenericRead) != 0,
                                             (access & kGenericWrite) != 0);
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
    DWORD done = 0;
    const BOOL ok = p->Read(buffer, size, &done);
    if (read) *read = done;
    return Complete(overlapped, ok, done);
}

BOOL WritePipe(HANDLE pipe, const void* buffer, DWORD size, DWORD* written,
               OVERLAPPED* overlapped) {
    auto p = PipeOf(pipe);
    if (!p) return FALSE;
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
    if (overlapped != nullptr) return Fail(ERROR_NOT_SUPPORTED);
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
