/*
 * Carries device opens and control calls from one process to another over Unix sockets that keep
 * message boundaries. On the calling side, DeviceCreateFile connects to the socket named after the
 * device and turns the owner's eight-byte answer into a handle or an error, and DeviceIoControl
 * sends a tagged request and waits for the reply with that tag. On the owner's side, one thread
 * accepts connections, each accepted handle gets a thread that reads its requests, and each
 * request runs the control callback on a further thread. Numbers travel in the machine's own byte
 * order. When a handle closes, the caller ends its sending side and waits until the owner has run
 * its close callback and dropped the connection.
 */
#include "platform/devices.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/errors.h"
#include "platform/home.h"

namespace {

constexpr const char kDevicePrefix[] = "\\\\.\\";
constexpr DWORD kStatusAccessDenied = 0xC0000022;
// Limits both the caller's wait for the owner in Close and the owner's wait for handles that have
// hung up.
constexpr int kCloseWaitMs = 5000;

std::string Lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Lower case makes the name independent of how it was typed: CHANGER1 and changer1 lead to the
// same socket.
std::string SocketPath(const std::string& name) {
    return HomePath("pipe/device/" + Lower(name));
}

// Copies bytes, so the offset need not be aligned. The caller must have sized the vector to at
// least at + 4.
void PutU32(std::vector<BYTE>& out, std::size_t at, DWORD value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}
DWORD GetU32(const BYTE* p) {
    DWORD value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// A packet socket takes a message whole, so any other count is a failure and not a reason to send
// the rest. MSG_NOSIGNAL turns a vanished peer into an error instead of a signal that would end
// the process.
bool SendAll(int fd, const std::vector<BYTE>& message) {
    for (;;) {
        const ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(message.size())) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// One message; an empty vector for end of stream or an error.
std::vector<BYTE> Receive(int fd, std::size_t limit) {
    // One recv takes one message, and whatever exceeds the limit is cut off and lost. Callers
    // therefore pass the header size plus the largest transfer.
    std::vector<BYTE> buffer(limit);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
}

// Several threads may send through one handle at once: each reply carries
// its request's tag, and whichever waiter reads a reply hands it to its owner.
class DeviceHandle : public KernelObject {
  public:
    // Takes over the descriptor. Only the destructor closes it, not Close, because another thread
    // may still be inside Send or Await through its own shared pointer, and the number must not be
    // reused under it.
    explicit DeviceHandle(int fd) : fd_(fd) {}
    ~DeviceHandle() override {
        if (fd_ >= 0) ::close(fd_);
    }
    // As on NT, the device has dealt with the close when CloseHandle
    // returns: the owner runs its close for the handle, then ends the
    // connection, so an exclusive device opens again at once. A dead owner
    // is waited for at most kCloseWaitMs.
    void Close() override {
        ::shutdown(fd_, SHUT_WR);
        // The sending side is shut by now, which the owner sees as the end of the requests, while
        // replies can still come in. They are read and thrown away until the owner ends the
        // connection; 16 is the size of the reply header.
        std::vector<BYTE> discard(16 + kDeviceMaxTransfer);
        for (;;) {
            pollfd ready{fd_, POLLIN, 0};
            const int n = ::poll(&ready, 1, kCloseWaitMs);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            const ssize_t got = ::recv(fd_, discard.data(), discard.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
        }
        ::shutdown(fd_, SHUT_RDWR);
    }

    bool Send(const std::vector<BYTE>& message) {
        // Sending has its own mutex, apart from lock_, so a request can go out while other threads
        // wait for their replies.
        std::lock_guard<std::mutex> hold(send_);
        return SendAll(fd_, message);
    }

    // The reply to `tag`, or empty when the connection is gone.
    std::vector<BYTE> Await(DWORD tag) {
        // There is no reader thread: one of the waiting callers reads for all of them. If the
        // caller with tag 5 reads the reply to tag 6, it stores it, wakes the others and goes on
        // reading, and the caller with tag 6 finds its reply in replies_.
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            // The map is searched before broken_ is looked at, so a reply that came in before the
            // connection broke still reaches its caller.
            auto it = replies_.find(tag);
            if (it != replies_.end()) {
                std::vector<BYTE> reply = std::move(it->second);
                replies_.erase(it);
                return reply;
            }
            if (broken_) return {};
            if (reading_) {
                arrived_.wait(hold);
                continue;
            }
            reading_ = true;
            // The mutex is released during the blocking read, so that others can pick up stored
            // replies or line up to wait; reading_ keeps them from reading at the same time.
            hold.unlock();
            std::vector<BYTE> message = Receive(fd_, 16 + kDeviceMaxTransfer);
            hold.lock();
            reading_ = false;
            // Less than a full header means that the connection has ended or cannot be used.
            // broken_ is never cleared, so later calls fail without reading.
            if (message.size() < 16)
                broken_ = true;
            else
                replies_[GetU32(message.data())] = std::move(message);
            // Everyone is woken, since the reader does not know who waits for this tag, and since
            // another waiter must take over the reading when this one leaves with its own reply.
            arrived_.notify_all();
        }
    }

  private:
    int fd_;
    std::mutex send_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::map<DWORD, std::vector<BYTE>> replies_;
    bool reading_ = false;
    bool broken_ = false;
};

}  // namespace

bool IsDeviceName(const char* name) {
    if (!name) return false;
    const std::string text = name;
    const std::string prefix = "\\\\.\\CHANGER";
    // Leaves room for one to three digits: "\\.\CHANGER7" and "\\.\changer123" pass, while no
    // digit or four digits fail. It also keeps the index below within the text.
    if (text.size() <= prefix.size() || text.size() > prefix.size() + 3) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return std::all_of(text.begin() + static_cast<long>(prefix.size()), text.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The three numbers after the name are accepted for the sake of the signature and ignored.
HANDLE DeviceCreateFile(const char* name, DWORD, DWORD, DWORD) {
    if (!IsDeviceName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // sizeof counts the terminating zero, so 4 characters are cut off and "\\.\CHANGER1" leaves
    // "CHANGER1".
    const std::string path = SocketPath(std::string(name).substr(sizeof kDevicePrefix - 1));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero as well, so a length equal to the array's size
    // is already too long.
    if (path.size() >= sizeof address.sun_path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return INVALID_HANDLE_VALUE;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved first, because close may change it. Failures other than a refused
        // permission look like a device that does not exist.
        const int err = errno;
        ::close(fd);
        SetLastError(err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The owner answers every connection with the open's outcome.
    const std::vector<BYTE> reply = Receive(fd, 64);
    if (reply.size() != 8) {
        ::close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The first four bytes are the owner's status, and the next four the error code to set when
    // the open was refused.
    if (GetU32(reply.data()) != 0) {
        ::close(fd);
        SetLastError(GetU32(reply.data() + 4));
        return INVALID_HANDLE_VALUE;
    }
    return RegisterHandle(std::make_shared<DeviceHandle>(fd));
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                     DWORD outputSize, LPDWORD returned, OVERLAPPED* overlapped) {
    if (returned) *returned = 0;
    const std::shared_ptr<KernelObject> object = LookupHandle(device);
    // An object in this process that handles control calls itself is called directly, without a
    // socket.
    if (auto target = std::dynamic_pointer_cast<DeviceControlTarget>(object)) {
        if (overlapped) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return target->Control(code, input, inputSize, output, outputSize, returned);
    }
    auto handle = std::dynamic_pointer_cast<DeviceHandle>(object);
    if (!handle) return InvalidHandle();
    if (overlapped || inputSize > kDeviceMaxTransfer || outputSize > kDeviceMaxTransfer ||
        (inputSize && !input) || (outputSize && !output)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // One counter serves all handles of the process. A tag only has to differ from those still
    // waiting on the same handle, so it does no harm that the counter wraps one day.
    static std::atomic<DWORD> tags{1};
    const DWORD tag = tags++;
    // The request is tag, code and output size at offsets 0, 4 and 8, followed by the input. Sizes
    // were checked above, so 12 + inputSize fits what the owner is ready to receive.
    std::vector<BYTE> request(12 + inputSize);
    PutU32(request, 0, tag);
    PutU32(request, 4, code);
    PutU32(request, 8, outputSize);
    if (inputSize) std::memcpy(request.data() + 12, input, inputSize);
    if (!handle->Send(request)) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    const std::vector<BYTE> reply = handle->Await(tag);
    if (reply.size() < 16) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    const LONG status = static_cast<LONG>(GetU32(reply.data() + 4));
    const DWORD win32 = GetU32(reply.data() + 8);
    // The smallest of three limits: what the owner claims, what the caller's buffer holds and what
    // really arrived. With a claim of 40, a buffer of 64 and a reply of 56 bytes, all 40 bytes
    // behind the header are copied.
    const DWORD count = std::min<DWORD>(
        {GetU32(reply.data() + 12), outputSize, static_cast<DWORD>(reply.size() - 16)});
    if (count) std::memcpy(output, reply.data() + 16, count);
    if (returned) *returned = count;
    // Output has been copied and counted even when the status is a failure. An owner that gave no
    // error code is reported as ERROR_GEN_FAILURE.
    if (status < 0) {
        SetLastError(win32 ? win32 : ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}

// --- the owner's side ---

class DeviceServer {
  public:
    DeviceServer(std::string name, DeviceCallbacks callbacks)
        : name_(std::move(name)), callbacks_(std::move(callbacks)) {}
    // Stop does nothing the second time, so an explicit stop before destruction is fine.
    ~DeviceServer() { Stop(); }

    DWORD Start();
    void Stop();

  private:
    void Listen();
    void Serve(int fd);
    bool AwaitEndedHandles();

    std::string name_;
    std::string path_;
    // These run on several threads: open on the listener's, control on one thread per request, and
    // close mostly on the thread of its handle. What they share needs its own locking.
    DeviceCallbacks callbacks_;
    int listen_ = -1;
    int lockFd_ = -1;
    // A pipe whose only use is to wake the listener out of its poll when the server stops.
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread listener_;
    // Guards handles_ and fds_.
    std::mutex lock_;
    std::vector<std::thread> handles_;
    // The connections being served. Each is removed by its own Serve after the close callback, and
    // AwaitEndedHandles takes that removal as the sign that the handle is done with.
    std::vector<int> fds_;
    std::condition_variable ended_;
};

DWORD DeviceServer::Start() {
    if (EnsureHome() != ERROR_SUCCESS) return GetLastError();
    ::mkdir(HomePath("pipe/device").c_str(), 0770);
    path_ = SocketPath(name_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) return ERROR_FILENAME_EXCED_RANGE;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return SetLastErrorFromErrno();
    // The lock says who owns the name; a socket without a live owner is
    // what an owner that died left behind.
    lockFd_ = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    // The lock must be held before the old socket is unlinked below; otherwise a second owner
    // would take away the socket of a live one.
    if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const DWORD error = lockFd_ < 0 ? SetLastErrorFromErrno() : ERROR_ALREADY_EXISTS;
        if (lockFd_ >= 0) ::close(lockFd_);
        lockFd_ = -1;
        ::close(listen_);
        listen_ = -1;
        return error;
    }
    ::unlink(path_.c_str());
    // On failure lockFd_ and any other descriptor still open are left to Stop, which the
    // destructor calls.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path_.c_str(), 0660) != 0 || ::listen(listen_, 8) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        const DWORD error = SetLastErrorFromErrno();
        ::close(listen_);
        listen_ = -1;
        return error;
    }
    // The thread starts last, when the fields it reads have been set.
    listener_ = std::thread([this] { Listen(); });
    return ERROR_SUCCESS;
}

void DeviceServer::Listen() {
    for (;;) {
        pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stopping_ || (fds[1].revents & POLLIN)) return;
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Only this account (or the superuser) may use the device.
        ucred peer{};
        socklen_t length = sizeof peer;
        std::vector<BYTE> answer(8, 0);
        // The answer starts out as a refusal, so a peer whose account cannot be read, or is a
        // different one, is turned away without the open callback being called.
        LONG status = static_cast<LONG>(kStatusAccessDenied);
        DWORD win32 = ERROR_ACCESS_DENIED;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
            (peer.uid == ::geteuid() || peer.uid == 0)) {
            status = callbacks_.open ? callbacks_.open() : 0;
            // A process that ended without closing its handle still holds an
            // exclusive device until its handle's thread has seen the end;
            // the next open must not lose that race.
            if (status < 0 && callbacks_.open && AwaitEndedHandles()) status = callbacks_.open();
            win32 = status < 0 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
        }
        PutU32(answer, 0, static_cast<DWORD>(status));
        PutU32(answer, 4, win32);
        const bool sent = SendAll(fd, answer);
        if (status < 0) {
            ::close(fd);
            continue;
        }
        if (!sent) {
            // The open callback has already succeeded, so it is matched with a close even though
            // the caller went away before getting its answer.
            if (callbacks_.close) callbacks_.close();
            ::close(fd);
            continue;
        }
        std::lock_guard<std::mutex> hold(lock_);
        // The descriptor is listed before its thread starts, and both happen under the lock, so
        // Serve finds the entry when it ends and Stop sees the connection together with its
        // thread.
        fds_.push_back(fd);
        handles_.emplace_back([this, fd] { Serve(fd); });
    }
}

// Waits (at most kCloseWaitMs) until every handle whose peer has hung up has
// run its close; false when none had.
bool DeviceServer::AwaitEndedHandles() {
    std::unique_lock<std::mutex> hold(lock_);
    std::vector<int> ended;
    for (int fd : fds_) {
        // A poll with no waiting time only asks for the present state. POLLRDHUP also reports a
        // peer that has merely shut its sending side, as a handle being closed does.
        pollfd state{fd, POLLRDHUP, 0};
        if (::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            ended.push_back(fd);
    }
    if (ended.empty()) return false;
    // The wait releases lock_, which Serve needs to remove its entry. Only the listener adds to
    // fds_, and it is the one waiting here, so a descriptor number cannot come back meanwhile and
    // look like an old handle. The result is also true when the time runs out; the caller then
    // just tries the open once more.
    ended_.wait_for(hold, std::chrono::milliseconds(kCloseWaitMs), [&] {
        if (stopping_) return true;
        for (int fd : ended)
            if (std::find(fds_.begin(), fds_.end(), fd) != fds_.end()) return false;
        return true;
    });
    return !stopping_;
}

void DeviceServer::Serve(int fd) {
    // Requests of one handle run side by side, as threads sharing a handle
    // expect; their replies go out one at a time.
    std::mutex sending;
    std::mutex counting;
    std::condition_variable finished;
    int running = 0;
    for (;;) {
        std::vector<BYTE> request = Receive(fd, 12 + kDeviceMaxTransfer);
        if (request.size() < 12) break;
        {
            // Counted before the thread exists, so the wait at the end cannot miss a request that
            // has been read but not yet started.
            std::lock_guard<std::mutex> hold(counting);
            ++running;
        }
        // The thread is detached and uses this function's local variables by reference, so Serve
        // must not return while running is above zero.
        std::thread([&, fd, request = std::move(request)] {
            const DWORD tag = GetU32(request.data());
            const DWORD code = GetU32(request.data() + 4);
            // The size asked for comes from the other process, so it is capped here, and output
            // beyond it is cut off below. That keeps the reply within what the caller's Receive
            // can take.
            const DWORD outputSize = std::min(GetU32(request.data() + 8), kDeviceMaxTransfer);
            const std::vector<BYTE> input(request.begin() + 12, request.end());
            std::vector<BYTE> output;
            DWORD win32 = ERROR_SUCCESS;
            const LONG status = callbacks_.control(code, input, outputSize, &output, &win32);
            if (output.size() > outputSize) output.resize(outputSize);
            // The reply is tag, status, error code and output length at offsets 0, 4, 8 and 12,
            // with the output from offset 16 on.
            std::vector<BYTE> reply(16 + output.size());
            PutU32(reply, 0, tag);
            PutU32(reply, 4, static_cast<DWORD>(status));
            PutU32(reply, 8, win32);
            PutU32(reply, 12, static_cast<DWORD>(output.size()));
            if (!output.empty()) std::memcpy(reply.data() + 16, output.data(), output.size());
            {
                std::lock_guard<std::mutex> hold(sending);
                SendAll(fd, reply);
            }
            // Notifying while the mutex is held keeps Serve from waking up and destroying the
            // condition variable during the call.
            std::lock_guard<std::mutex> hold(counting);
            --running;
            finished.notify_all();
        }).detach();
    }
    {
        std::unique_lock<std::mutex> hold(counting);
        finished.wait(hold, [&] { return running == 0; });
    }
    // The handle is gone, however its process ended.
    if (callbacks_.close) callbacks_.close();
    std::lock_guard<std::mutex> hold(lock_);
    auto it = std::find(fds_.begin(), fds_.end(), fd);
    if (it != fds_.end()) {
        // Removed and closed under one lock, so Stop cannot shut down a descriptor number that has
        // since been given to something else.
        fds_.erase(it);
        ::close(fd);
    }
    ended_.notify_all();
}

// Must not be called from one of this server's callbacks: it joins the threads they run on or that
// wait for them, and would never finish.
void DeviceServer::Stop() {
    if (stopping_.exchange(true)) return;
    {
        std::lock_guard<std::mutex> hold(lock_);  // a listener waiting for ended handles sees it
    }
    ended_.notify_all();
    if (wake_[1] >= 0) {
        const char byte = 1;
        (void)!::write(wake_[1], &byte, 1);
    }
    // The listener is joined first, so that no handle can be added after the list is taken below.
    if (listener_.joinable()) listener_.join();
    std::vector<std::thread> handles;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Shutting down makes each Serve see the end of its connection; the descriptors are still
        // closed by Serve itself.
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        handles.swap(handles_);
    }
    // Joined without lock_, because each Serve needs that lock to finish.
    for (std::thread& t : handles)
        if (t.joinable()) t.join();
    if (listen_ >= 0) {
        ::close(listen_);
        ::unlink(path_.c_str());
    }
    for (int& fd : wake_)
        if (fd >= 0) ::close(fd), fd = -1;
    // The lock file is released last, after the socket has been removed; a new owner that got the
    // lock earlier could have its fresh socket unlinked.
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
}

// Returns null and sets the last error when the server cannot start. The open and close callbacks
// may be left empty, but control must be set, since it is called without a check.
std::shared_ptr<DeviceServer> DeviceServe(const std::string& name, DeviceCallbacks callbacks) {
    auto server = std::make_shared<DeviceServer>(name, std::move(callbacks));
    const DWORD error = server->Start();
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return nullptr;
    }
    return server;
}

// Stops the server at once, even while others still hold a pointer to it. Null is accepted, so the
// result of a failed DeviceServe can be passed in.
void DeviceStop(const std::shared_ptr<DeviceServer>& server) {
    if (server) server->Stop();
}
