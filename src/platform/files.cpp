#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/crashpoints.h"
#include "platform/devices.h"
#include "platform/drivefiles.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/home.h"
#include "platform/paths.h"
#include "platform/pipes.h"
#include "platform/sync.h"

namespace {

std::mutex hook_lock;
SpecialOpener device_opener;  // Requires: hook_lock held
DelayedMoveRecorder delayed_move_recorder;

// ---- Share modes ------------------------------------------------------------
// Each process keeps one open of one lock file in the home, and on it, for
// each file it has open, shared locks on a slot keyed by the file's device
// and inode: one byte per kind of access its opens have and one per kind of
// sharing they deny. A new open tests the opposite bytes under the slot's
// guard byte: those of other processes through the lock file (a process
// never conflicts with its own open-file-description locks), those of this
// process through its table of what its opens hold.

enum ShareKind { kRead, kWrite, kDelete, kKinds };
constexpr off_t kSlotSize = 8;
constexpr off_t kGuard = 0;
constexpr off_t kAccessByte = 1;  // + kind
constexpr off_t kDenyByte = 4;    // + kind

struct ShareRequest {
    bool access[kKinds] = {};
    bool shared[kKinds] = {};
};

ShareRequest MakeShareRequest(DWORD access, DWORD share) {
    ShareRequest r;
    const bool all = access & GENERIC_ALL;
    r.access[kRead] = all || (access & (GENERIC_READ | GENERIC_EXECUTE | FILE_READ_DATA));
    r.access[kWrite] = all || (access & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA));
    r.access[kDelete] = all || (access & DELETE);
    r.shared[kRead] = share & FILE_SHARE_READ;
    r.shared[kWrite] = share & FILE_SHARE_WRITE;
    r.shared[kDelete] = share & FILE_SHARE_DELETE;
    return r;
}

// An open that asks for no data access (attributes only) neither checks nor
// records sharing, as on NT.
bool TouchesShare(const ShareRequest& r) {
    return r.access[kRead] || r.access[kWrite] || r.access[kDelete];
}

off_t SlotOf(const struct stat& st) {
    std::uint64_t h = static_cast<std::uint64_t>(st.st_dev) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(st.st_ino) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<off_t>(h & ((1ull << 56) - 1)) * kSlotSize;
}

bool LockByte(int fd, off_t at, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool ByteHeldByOthers(int fd, off_t at) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

// Counted so that a child made by fork, which shares the parent's open of
// the lock file, makes its own and never lets go of the parent's locks.
std::atomic<unsigned> fork_generation{0};

// The process's open of the lock file of one home and the shares its opens
// hold through it. Thread-safe: one lock, held from a check to its record
// (and around what must happen before another open may look, such as a
// truncation or a rename); it may be taken again by the same thread, for
// the second file of a move.
class ShareLocks {
  public:
    ShareLocks(int fd, std::string path)
        : fd_(fd), path_(std::move(path)), generation_(fork_generation.load()) {}
    ~ShareLocks() { close(fd_); }
    ShareLocks(const ShareLocks&) = delete;
    ShareLocks& operator=(const ShareLocks&) = delete;

    const std::string& path() const { return path_; }
    bool Current() const { return generation_ == fork_generation.load(); }

    // Runs `action` under the slot's guard once `r` conflicts with no open
    // of the file; with `take`, records `r` for the caller first (given back
    // with Release, also when the action fails). Returns the action's
    // result, ERROR_SHARING_VIOLATION, or a lock call's error.
    DWORD Admit(off_t slot, const ShareRequest& r, bool take,
                const std::function<DWORD()>& action) {
        std::lock_guard guard(lock_);
        if (!LockByte(fd_, slot + kGuard, F_WRLCK, true)) return Win32FromErrno(errno);
        DWORD e = ERROR_SUCCESS;
        if (Conflicts(slot, r)) {
            e = ERROR_SHARING_VIOLATION;
        } else if (take && !Take(slot, r)) {
            e = Win32FromErrno(errno);
        } else {
            e = action();
            if (e != ERROR_SUCCESS && take) Release(slot, r);
        }
        LockByte(fd_, slot + kGuard, F_UNLCK, false);
        return e;
    }

    void Release(off_t slot, const ShareRequest& r) {
        std::lock_guard guard(lock_);
        if (!TouchesShare(r) || !Current()) return;
        auto it = held_.find(slot);
        if (it == held_.end()) return;
        Step steps[2 * kKinds];
        const int n = StepsOf(it->second, slot, r, steps);
        for (int i = 0; i < n; ++i)
            if (--*steps[i].count == 0) LockByte(fd_, steps[i].byte, F_UNLCK, false);
        EraseIfUnused(slot);
    }

  private:
    struct Held {
        int access[kKinds] = {};  // this process's opens with that access
        int deny[kKinds] = {};    // and those that deny that sharing
    };
    // One byte a request holds and this process's count of its holders.
    struct Step {
        int* count;
        off_t byte;
    };

    static int StepsOf(Held& h, off_t slot, const ShareRequest& r, Step* steps) {
        int n = 0;
        for (int k = 0; k < kKinds; ++k) {
            if (r.access[k]) steps[n++] = {&h.access[k], slot + kAccessByte + k};
            if (!r.shared[k]) steps[n++] = {&h.deny[k], slot + kDenyByte + k};
        }
        return n;
    }

    // Requires: lock_ held.
    void EraseIfUnused(off_t slot) {
        auto it = held_.find(slot);
        if (it == held_.end()) return;
        for (int k = 0; k < kKinds; ++k)
            if (it->second.access[k] || it->second.deny[k]) return;
        held_.erase(it);
    }

    // Requires: lock_ and the slot's guard held.
    bool Conflicts(off_t slot, const ShareRequest& r) {
        if (!TouchesShare(r)) return false;
        auto it = held_.find(slot);
        const Held none;
        const Held& mine = it == held_.end() ? none : it->second;
        for (int k = 0; k < kKinds; ++k) {
            if (r.access[k] && (mine.deny[k] || ByteHeldByOthers(fd_, slot + kDenyByte + k)))
                return true;
            if (!r.shared[k] && (mine.access[k] || ByteHeldByOthers(fd_, slot + kAccessByte + k)))
                return true;
        }
        return false;
    }

    // Requires: lock_ and the slot's guard held. All or nothing: a lock that
    // fails gives back what the request took before it.
    bool Take(off_t slot, const ShareRequest& r) {
        if (!TouchesShare(r)) return true;
        Step steps[2 * kKinds];
        const int n = StepsOf(held_[slot], slot, r, steps);
        for (int i = 0; i < n; ++i) {
            if ((*steps[i].count)++ != 0 || LockByte(fd_, steps[i].byte, F_RDLCK, false)) continue;
            const int saved = errno;
            --*steps[i].count;
            for (int j = i - 1; j >= 0; --j)
                if (--*steps[j].count == 0) LockByte(fd_, steps[j].byte, F_UNLCK, false);
            EraseIfUnused(slot);
            errno = saved;
            return false;
        }
        return true;
    }

    std::recursive_mutex lock_;
    int fd_;
    std::string path_;
    unsigned generation_;
    std::unordered_map<off_t, Held> held_;  // Requires: lock_ held
};

std::mutex share_locks_lock;
std::shared_ptr<ShareLocks> share_locks;  // Requires: share_locks_lock held

// The process's share locks in the current home, opened once per home (and
// once more in a child made by fork).
std::shared_ptr<ShareLocks> CurrentShareLocks(DWORD* error) {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
        return true;
    }();
    (void)registered;
    const std::string folder = HomePath("locks");
    const std::string path = folder + "/share";
    std::lock_guard guard(share_locks_lock);
    if (share_locks && share_locks->path() == path && share_locks->Current()) return share_locks;
    mkdir(folder.c_str(), 0700);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = Win32FromErrno(errno);
        return nullptr;
    }
    share_locks = std::make_shared<ShareLocks>(fd, path);
    return share_locks;
}

// Runs `action` while no open of the file at `path` denies deleting it.
DWORD WithDeleteAccess(const std::string& path, const std::function<DWORD()>& action) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return SetLastErrorFromErrno();
    DWORD e = ERROR_SUCCESS;
    std::shared_ptr<ShareLocks> locks = CurrentShareLocks(&e);
    if (!locks) return e;
    const ShareRequest r =
        MakeShareRequest(DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    return locks->Admit(SlotOf(st), r, false, action);
}

// ---- Times ------------------------------------------------------------------

FILETIME FromTimespec(const struct timespec& ts) {
    return FileTimeFromUnixNanos(static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
}

struct timespec ToTimespec(const FILETIME& ft) {
    std::int64_t nanos = UnixNanosFromFileTime(ft);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(nanos / 1000000000LL);
    ts.tv_nsec = static_cast<long>(nanos % 1000000000LL);
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000L;
        ts.tv_sec -= 1;
    }
    return ts;
}

FILETIME BirthTime(int dirfd, const char* path, int flags, const struct stat& st) {
    struct statx sx;
    if (statx(dirfd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        struct timespec ts {
            static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)
        };
        return FromTimespec(ts);
    }
    return FromTimespec(st.st_mtim);
}

DWORD AttributesOf(const struct stat& st) {
    DWORD a = 0;
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
    if (!S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_ARCHIVE;
    return a;
}

// ---- Open files -------------------------------------------------------------

ULONGLONG SizeOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<ULONGLONG>(st.st_size) : 0;
}

// What removing a name gives back: the file's size, unless another name
// still holds the file.
ULONGLONG UnlinkedSize(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink <= 1 ? static_cast<ULONGLONG>(st.st_size) : 0;
}

// Runs `change`, after which the file may be end(its size now) bytes long,
// within its drive's bound: the room check, the change and the count's
// update are one step under the count's lock. Without a bound, the change.
DWORD WithinBound(DriveAccount* account, int fd, const std::function<ULONGLONG(ULONGLONG)>& end,
                  const std::function<DWORD()>& change) {
    if (!account) return change();
    return account->Update([&](ULONGLONG used, LONGLONG* delta) -> DWORD {
        const ULONGLONG before = SizeOf(fd);
        const ULONGLONG target = end(before);
        const ULONGLONG growth =
            target > before ? account->Round(target) - account->Round(before) : 0;
        if (used + growth > account->Capacity()) return ERROR_DISK_FULL;
        const DWORD e = change();
        *delta = static_cast<LONGLONG>(account->Round(SizeOf(fd))) -
                 static_cast<LONGLONG>(account->Round(before));
        return e;
    });
}

// The Linux folder that holds a Linux path.
std::string FolderOf(const std::string& path) {
    const std::size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

// fsync of a folder's entries: one crash point, durable after it.
DWORD FlushFolderEntries(const std::string& folder) {
    PassCrashPoint(CrashCall::FolderFlush, folder);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return Win32FromErrno(errno);
    const int rc = fsync(dir);
    const DWORD e = rc == 0 ? ERROR_SUCCESS : Win32FromErrno(errno);
    close(dir);
    if (e == ERROR_SUCCESS) CrashNamesDurable(folder);
    return e;
}

ULONGLONG FreedByUnlink(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? UnlinkedSize(st) : 0;
}

class FileObject : public IoObject {
  public:
    FileObject(int fd, std::shared_ptr<ShareLocks> shares, off_t slot, const ShareRequest& share,
               std::string path, bool can_read, bool can_write, bool delete_on_close,
               bool asynchronous, std::shared_ptr<DriveAccount> account, char drive)
        : drive_(drive),
          fd_(fd),
          shares_(std::move(shares)),
          slot_(slot),
          share_(share),
          path_(std::move(path)),
          can_read_(can_read),
          can_write_(can_write),
          delete_on_close_(delete_on_close),
          asynchronous_(asynchronous),
          account_(std::move(account)) {
        DriveFileOpened(drive_);
    }
    ~FileObject() override { Close(); }

    void Close() override {
        std::lock_guard guard(lock_);
        if (fd_ < 0) return;
        if (delete_on_close_) {
            PassCrashPoint(CrashCall::FileDelete, path_);
            CrashKeepNames(FolderOf(path_));
            CrashKeepFile(path_);
            if (account_)
                account_->Update([&](ULONGLONG, LONGLONG* delta) {
                    *delta = -static_cast<LONGLONG>(account_->Round(FreedByUnlink(fd_)));
                    return unlink(path_.c_str()) == 0 ? ERROR_SUCCESS : Win32FromErrno(errno);
                });
            else
                unlink(path_.c_str());
        }
        close(fd_);
        fd_ = -1;
        if (shares_) shares_->Release(slot_, share_);
        shares_.reset();
        DriveFileClosed(drive_);
    }

    BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override {
        if (done) *done = 0;
        if (!can_read_) return Fail(ERROR_ACCESS_DENIED);
        ssize_t n;
        do {
            n = overlapped ? pread(fd_, buffer, size, OffsetOf(overlapped))
                           : read(fd_, buffer, size);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return Finish(overlapped, 0, Win32FromErrno(errno));
        if (done) *done = static_cast<DWORD>(n);
        // A positioned read at or past the end is an end-of-file error, as
        // NT gives it, and leaves the pointer; a plain read there succeeds
        // with nothing.
        if (overlapped && n == 0 && size > 0) return Finish(overlapped, 0, ERROR_HANDLE_EOF);
        if (overlapped) Advance(overlapped, static_cast<DWORD>(n));
        if (n > 0) TouchAccessTime();
        return Finish(overlapped, static_cast<DWORD>(n), ERROR_SUCCESS);
    }

    BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override {
        if (done) *done = 0;
        if (!can_write_) return Fail(ERROR_ACCESS_DENIED);
        PassCrashPoint(CrashCall::FileWrite, path_);
        CrashKeepContent(fd_);
        DWORD total = 0;
        auto write = [&]() -> DWORD {
            const char* p = static_cast<const char*>(buffer);
            while (total < size) {
                ssize_t n = overlapped
                                ? pwrite(fd_, p + total, size - total, OffsetOf(overlapped) + total)
                                : write_fd(p + total, size - total);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return Win32FromErrno(errno);
                total += static_cast<DWORD>(n);
            }
            return ERROR_SUCCESS;
        };
        const DWORD error = WithinBound(
            account_.get(), fd_, [&](ULONGLONG now) { return StartOf(overlapped, now) + size; },
            write);
        if (done) *done = total;
        if (CrashPointsActive() && (fcntl(fd_, F_GETFL) & O_DSYNC)) CrashContentDurable(fd_);
        if (error != ERROR_SUCCESS) return Finish(overlapped, total, error);
        if (overlapped) Advance(overlapped, total);
        KeepWriteTime();
        return Finish(overlapped, total, ERROR_SUCCESS);
    }

    BOOL Flush() override {
        if (!can_write_) return Fail(ERROR_ACCESS_DENIED);
        PassCrashPoint(CrashCall::FileFlush, path_);
        if (fsync(fd_) != 0) return Fail(Win32FromErrno(errno));
        CrashContentDurable(fd_);
        return TRUE;
    }

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    DriveAccount* account() const { return account_.get(); }
    bool can_read() const { return can_read_; }
    bool can_write() const { return can_write_; }
    // What a copy that bypasses Read and Write owes the files' times.
    void NoteRead() { TouchAccessTime(); }
    void NoteWritten() { KeepWriteTime(); }

    // A time set through a handle stays as set: later reads and writes
    // through that handle no longer move it, as on NT.
    DWORD SetTimes(const struct timespec* access, const struct timespec* write) {
        struct timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_nsec = UTIME_OMIT;
        if (access) times[0] = *access;
        if (write) times[1] = *write;
        if (futimens(fd_, times) != 0) return Win32FromErrno(errno);
        std::lock_guard guard(times_lock_);
        if (access) access_time_ = *access, access_fixed_ = true;
        if (write) write_time_ = *write, write_fixed_ = true;
        return ERROR_SUCCESS;
    }

    // Sets the file's end at `end`, within the drive's bound.
    DWORD Resize(ULONGLONG end) {
        PassCrashPoint(CrashCall::FileWrite, path_);
        CrashKeepContent(fd_);
        auto resize = [&]() -> DWORD {
            return ftruncate(fd_, static_cast<off_t>(end)) == 0 ? ERROR_SUCCESS
                                                                : Win32FromErrno(errno);
        };
        return WithinBound(
            account_.get(), fd_, [&](ULONGLONG) { return end; }, resize);
    }

  private:
    // A synchronous handle's file pointer follows a positioned transfer.
    void Advance(const OVERLAPPED* o, DWORD bytes) {
        if (!asynchronous_) lseek(fd_, OffsetOf(o) + static_cast<off_t>(bytes), SEEK_SET);
    }

    // Mounts with relatime or noatime update access times only now and then,
    // or never; a read through a handle marks the file accessed once, so the
    // time a later search reports does not depend on how the disk is mounted.
    // A failure to record it never fails the read.
    void TouchAccessTime() {
        struct timespec times[2];
        times[1].tv_nsec = UTIME_OMIT;
        {
            std::lock_guard guard(times_lock_);
            if (access_fixed_) {
                times[0] = access_time_;
            } else if (!accessed_) {
                times[0].tv_nsec = UTIME_NOW;
                accessed_ = true;
            } else {
                return;
            }
        }
        futimens(fd_, times);
    }

    void KeepWriteTime() {
        struct timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        {
            std::lock_guard guard(times_lock_);
            if (!write_fixed_) return;
            times[1] = write_time_;
        }
        futimens(fd_, times);
    }

    ssize_t write_fd(const char* p, std::size_t n) { return ::write(fd_, p, n); }

    // Where a write starts: its position, the end for an appending handle,
    // else the file pointer.
    ULONGLONG StartOf(const OVERLAPPED* overlapped, ULONGLONG size) const {
        if (overlapped) return static_cast<ULONGLONG>(OffsetOf(overlapped));
        if (fcntl(fd_, F_GETFL) & O_APPEND) return size;
        const off_t at = lseek(fd_, 0, SEEK_CUR);
        return at < 0 ? size : static_cast<ULONGLONG>(at);
    }

    // File I/O completes before the call returns; an OVERLAPPED learns the
    // outcome and its event is set, so a caller waiting on it goes on.
    static BOOL Finish(OVERLAPPED* o, DWORD bytes, DWORD error) {
        if (o) {
            o->Internal = error;
            o->InternalHigh = bytes;
            if (o->hEvent) SetEvent(o->hEvent);
        }
        if (error != ERROR_SUCCESS) return Fail(error);
        return TRUE;
    }

    static off_t OffsetOf(const OVERLAPPED* o) {
        return static_cast<off_t>((static_cast<std::uint64_t>(o->OffsetHigh) << 32) | o->Offset);
    }

    const char drive_;  // the drive letter the file lies below, or 0
    std::mutex lock_;
    int fd_;
    std::shared_ptr<ShareLocks> shares_;  // what this open holds, given back at close
    off_t slot_;
    ShareRequest share_;
    std::string path_;
    bool can_read_;
    bool can_write_;
    bool delete_on_close_;
    bool asynchronous_;  // opened with FILE_FLAG_OVERLAPPED
    std::mutex times_lock_;
    bool accessed_ = false;      // Requires: times_lock_ held
    bool access_fixed_ = false;  // Requires: times_lock_ held
    bool write_fixed_ = false;   // Requires: times_lock_ held
    struct timespec access_time_ {};
    struct timespec write_time_ {};
    std::shared_ptr<DriveAccount> account_;  // the drive's usage count; null when unbounded
};

std::shared_ptr<FileObject> LookupFile(HANDLE h) {
    return LookupHandleAs<FileObject>(h);
}

// Whether copy_file_range refused the pair rather than failed: other file
// systems, an appending destination, a kernel or file system without it.
bool KernelRefusedCopy(int err) {
    return err == EXDEV || err == EINVAL || err == EBADF || err == ENOSYS || err == EOPNOTSUPP ||
           err == ETXTBSY;
}

// Copies the rest of `source`, from its pointer to its end as it was when the
// copy began, to `dest` at its pointer (its end when it appends), moving both
// pointers past what was copied. The kernel copies where it will, without
// the data passing through this process; else a buffer does. A bounded
// drive is asked once for room for the whole copy, before anything is
// written, and counts what it came to (writers of that drive wait meanwhile).
DWORD CopyRest(FileObject& source, FileObject& dest, ULONGLONG* copied) {
    *copied = 0;
    if (!source.can_read() || !dest.can_write()) return ERROR_ACCESS_DENIED;
    const int in = source.fd(), out = dest.fd();
    struct stat in_st;
    if (fstat(in, &in_st) != 0) return Win32FromErrno(errno);
    const bool appends = (fcntl(out, F_GETFL) & O_APPEND) != 0;
    off_t in_at = lseek(in, 0, SEEK_CUR);
    off_t out_at = appends ? 0 : lseek(out, 0, SEEK_CUR);
    if (in_at < 0 || out_at < 0) return Win32FromErrno(errno);
    const ULONGLONG length =
        in_st.st_size > in_at ? static_cast<ULONGLONG>(in_st.st_size - in_at) : 0;
    PassCrashPoint(CrashCall::FileWrite, dest.path());
    CrashKeepContent(out);

    auto copy = [&]() -> DWORD {
        bool in_kernel = true;
        std::vector<char> buffer;
        while (*copied < length) {
            const ULONGLONG left = length - *copied;
            ssize_t n;
            if (in_kernel) {
                n = copy_file_range(in, &in_at, out, appends ? nullptr : &out_at,
                                    static_cast<size_t>(std::min<ULONGLONG>(left, 1u << 30)), 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && KernelRefusedCopy(errno)) {
                    in_kernel = false;
                    continue;
                }
            } else {
                if (buffer.empty()) buffer.resize(1 << 20);
                n = pread(in, buffer.data(), std::min<ULONGLONG>(left, buffer.size()), in_at);
                if (n < 0 && errno == EINTR) continue;
                for (ssize_t put = 0; n > 0 && put < n;) {
                    const ssize_t w = appends
                                          ? write(out, buffer.data() + put, n - put)
                                          : pwrite(out, buffer.data() + put, n - put, out_at + put);
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) {
                        n = -1;
                        break;
                    }
                    put += w;
                }
                if (n > 0) {
                    in_at += n;
                    out_at += n;
                }
            }
            if (n < 0) return Win32FromErrno(errno);
            if (n == 0) break;  // the source was cut short meanwhile
            *copied += static_cast<ULONGLONG>(n);
        }
        return ERROR_SUCCESS;
    };
    const DWORD error = WithinBound(
        dest.account(), out,
        [&](ULONGLONG size) { return (appends ? size : static_cast<ULONGLONG>(out_at)) + length; },
        copy);
    lseek(in, in_at, SEEK_SET);
    if (!appends) lseek(out, out_at, SEEK_SET);
    if (*copied > 0) {
        source.NoteRead();
        dest.NoteWritten();
    }
    return error;
}

class FindObject : public KernelObject {
  public:
    std::mutex lock;
    std::vector<WIN32_FIND_DATAA> entries;  // Requires: lock held
    size_t next = 0;
};

bool FillFindData(const std::string& dir, const std::string& name, WIN32_FIND_DATAA* data) {
    std::memset(data, 0, sizeof *data);
    const std::string full = dir + "/" + name;
    struct stat st;
    if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0) return false;
    if (name.size() >= MAX_PATH) return false;
    data->dwFileAttributes = AttributesOf(st);
    data->ftCreationTime = BirthTime(AT_FDCWD, full.c_str(), 0, st);
    data->ftLastAccessTime = FromTimespec(st.st_atim);
    data->ftLastWriteTime = FromTimespec(st.st_mtim);
    const std::uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    std::memcpy(data->cFileName, name.c_str(), name.size() + 1);
    return true;
}

// The error for a path whose last component does not exist.
DWORD MissingError(const TranslatedPath& t) {
    return t.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// Translates a path that must name a file or folder on a drive.
DWORD TranslateFile(LPCSTR name, TranslatedPath* t) {
    if (!name) return ERROR_INVALID_PARAMETER;
    DWORD e = TranslateNtPath(name, t);
    if (e != ERROR_SUCCESS) return e;
    if (t->kind != NtPathKind::kFile) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

SpecialOpener Hook(const SpecialOpener& which) {
    std::lock_guard guard(hook_lock);
    return which;
}

HANDLE OpenOnce(const TranslatedPath& t, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                const ShareRequest& req, bool existed, struct stat& st);

HANDLE OpenFile(const TranslatedPath& t, DWORD access, DWORD share, DWORD disposition,
                DWORD flags) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        return FailHandle(ERROR_INVALID_PARAMETER);
    }
    if (!t.parentExists) return FailHandle(ERROR_PATH_NOT_FOUND);
    const ShareRequest req = MakeShareRequest(access, share);
    if (disposition == TRUNCATE_EXISTING && !req.access[kWrite]) {
        return FailHandle(ERROR_INVALID_PARAMETER);
    }

    struct stat st;
    bool existed = stat(t.path.c_str(), &st) == 0;
    for (int attempt = 0;; ++attempt) {
        HANDLE h = OpenOnce(t, access, share, disposition, flags, req, existed, st);
        // Another opener created the file between the look and the create:
        // take it as existing, as NT would have.
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS || existed ||
            attempt > 0 || disposition == CREATE_NEW) {
            return h;
        }
        existed = stat(t.path.c_str(), &st) == 0;
        if (!existed) return h;
    }
}

HANDLE OpenOnce(const TranslatedPath& t, DWORD access, DWORD, DWORD disposition, DWORD flags,
                const ShareRequest& req, bool existed, struct stat& st) {
    const bool want_read = req.access[kRead];
    const bool want_write = req.access[kWrite];
    if (existed && S_ISDIR(st.st_mode)) {
        if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || want_write || disposition == CREATE_NEW ||
            disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
            return FailHandle(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
        }
    }
    if (existed && disposition == CREATE_NEW) return FailHandle(ERROR_FILE_EXISTS);
    if (!existed && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) {
        return FailHandle(ERROR_FILE_NOT_FOUND);
    }
    // Root ignores permission bits, so the read-only attribute is checked here.
    const bool truncating = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    if (existed && !S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR) &&
        (want_write || truncating || (flags & FILE_FLAG_DELETE_ON_CLOSE))) {
        return FailHandle(ERROR_ACCESS_DENIED);
    }

    int oflags = O_CLOEXEC | O_NOCTTY;
    if (want_write || truncating) {
        oflags |= want_read || truncating ? O_RDWR : O_WRONLY;
    } else {
        oflags |= O_RDONLY;
    }
    if (want_write && (access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL)) &&
        !(access & FILE_WRITE_DATA)) {
        oflags |= O_APPEND;
    }
    if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
    if (existed && S_ISDIR(st.st_mode)) oflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (flags & FILE_FLAG_REGULAR_FILE_ONLY) {
        if (existed && !S_ISREG(st.st_mode)) return FailHandle(ERROR_ACCESS_DENIED);
        oflags |= O_NOFOLLOW;  // a link to a regular file fails with ELOOP
    }
    bool created = false;
    if (!existed) {
        oflags |= O_CREAT | O_EXCL;
        created = true;
    }
    const mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    const std::string& path = existed ? t.path : t.parent + "/" + t.leaf;
    if (created || (truncating && !S_ISDIR(st.st_mode))) {
        PassCrashPoint(CrashCall::FileCreate, path);
        if (created) CrashKeepNames(t.parent);
    }
    int fd;
    do {
        fd = open(path.c_str(), oflags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST) return FailHandle(ERROR_FILE_EXISTS);  // lost a race
    if (fd < 0 && errno == EACCES && !want_read && !want_write && !truncating) {
        fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    }
    if (fd < 0) return FailHandle(Win32FromErrno(errno));
    if (created) CrashNewFile(fd);

    const bool deleting = flags & FILE_FLAG_DELETE_ON_CLOSE;
    std::shared_ptr<DriveAccount> account = t.drive && (want_write || truncating || deleting)
                                                ? DriveAccountOf(t.drive, t.root)
                                                : nullptr;
    struct stat opened;
    std::shared_ptr<ShareLocks> shares;
    off_t slot = 0;
    DWORD error = ERROR_SUCCESS;
    if (fstat(fd, &opened) != 0) {
        error = Win32FromErrno(errno);
    } else if ((shares = CurrentShareLocks(&error))) {
        slot = SlotOf(opened);
        error = shares->Admit(slot, req, true, [&]() -> DWORD {
            // Truncate only once the share check passed: a file held without
            // write sharing must keep its contents.
            if (!truncating || !existed) return ERROR_SUCCESS;
            CrashKeepContent(fd);
            auto truncate = [&] {
                return ftruncate(fd, 0) == 0 ? ERROR_SUCCESS : Win32FromErrno(errno);
            };
            return WithinBound(
                account.get(), fd, [](ULONGLONG) { return 0ull; }, truncate);
        });
    }
    if (error != ERROR_SUCCESS) {
        if (created) unlink(path.c_str());
        close(fd);
        return FailHandle(error);
    }
    auto file = std::make_shared<FileObject>(fd, std::move(shares), slot, req, path, want_read,
                                             want_write, deleting, flags & FILE_FLAG_OVERLAPPED,
                                             std::move(account), t.drive);
    HANDLE h = RegisterHandle(file);
    const bool reports_existing = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    SetLastError(existed && reports_existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// skew_seconds moves the new file's last-write time away from the source's
// (only the times seam asks for it).
DWORD CopyData(const std::string& from, LPCSTR to_name, bool fail_if_exists,
               LONG skew_seconds = 0) {
    HANDLE in = INVALID_HANDLE_VALUE;
    // Opening through CreateFileA keeps the share modes of both files.
    in = CreateFileA(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                     nullptr);
    if (in == INVALID_HANDLE_VALUE) return GetLastError();
    auto source = LookupFile(in);
    struct stat st;
    fstat(source->fd(), &st);
    const DWORD attrs = (st.st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY;
    if (!fail_if_exists && GetFileAttributesA(to_name) != INVALID_FILE_ATTRIBUTES &&
        (GetFileAttributesA(to_name) & FILE_ATTRIBUTE_READONLY)) {
        CloseHandle(in);
        return ERROR_ACCESS_DENIED;
    }
    // The new file may already be open for reading and writing by a holder
    // that shares it (a stream's modify file waiting for its data).
    HANDLE out = CreateFileA(to_name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             fail_if_exists ? CREATE_NEW : CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        CloseHandle(in);
        return e;
    }
    auto dest = LookupFile(out);
    ULONGLONG copied = 0;
    DWORD error = CopyRest(*source, *dest, &copied);
    if (error == ERROR_SUCCESS) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        times[1].tv_sec += skew_seconds;
        futimens(dest->fd(), times);
        if (attrs & FILE_ATTRIBUTE_READONLY) fchmod(dest->fd(), st.st_mode & ~0222);
    }
    CloseHandle(in);
    CloseHandle(out);
    if (error != ERROR_SUCCESS) DeleteFileA(to_name);
    return error;
}

}  // namespace

FILETIME FileTimeFromUnixNanos(std::int64_t nanos) {
    std::int64_t ticks = nanos / 100 + static_cast<std::int64_t>(kFileTimeUnixEpoch);
    if (ticks < 0) ticks = 0;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks));
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    return ft;
}

std::int64_t UnixNanosFromFileTime(const FILETIME& time) {
    const std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    return (ticks - static_cast<std::int64_t>(kFileTimeUnixEpoch)) * 100;
}

void SetDeviceOpener(SpecialOpener opener) {
    std::lock_guard guard(hook_lock);
    device_opener = std::move(opener);
}

void SetDelayedMoveRecorder(DelayedMoveRecorder recorder) {
    std::lock_guard guard(hook_lock);
    delayed_move_recorder = std::move(recorder);
}

namespace {
// Whether a test's fault plan fails this call on the path; the error is set.
bool FaultFails(FaultCall call, LPCSTR path) {
    LONG status = 0;
    if (!FaultStrikes(call, path, &status)) return false;
    SetLastError(static_cast<DWORD>(status));
    return true;
}
}  // namespace

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES*, DWORD disposition,
                   DWORD flags_and_attributes, HANDLE) {
    if (!name) return FailHandle(ERROR_INVALID_PARAMETER);
    TranslatedPath t;
    DWORD e = TranslateNtPath(name, &t);
    if (e != ERROR_SUCCESS) return FailHandle(e);
    if (t.kind == NtPathKind::kPipe) return OpenNamedPipeA(name, access, flags_and_attributes);
    if (t.kind == NtPathKind::kDevice) {
        if (IsDeviceName(name)) return DeviceCreateFile(name, access, share, disposition);
        SpecialOpener opener = Hook(device_opener);
        if (t.device.size() == 2 && t.device[1] == ':' &&
            std::isalpha(static_cast<unsigned char>(t.device[0]))) {
            HANDLE h =
                DriveCreateFile(t.device[0], access, share, disposition, flags_and_attributes);
            // A letter no drive answers for may still be a backend's.
            if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND || !opener)
                return h;
        }
        if (!opener) return FailHandle(ERROR_FILE_NOT_FOUND);
        return opener(t.device, access, share, disposition, flags_and_attributes);
    }
    if (t.isRoot) return FailHandle(ERROR_ACCESS_DENIED);
    if (disposition != OPEN_EXISTING && FaultFails(FaultCall::FileCreate, name))
        return INVALID_HANDLE_VALUE;
    return OpenFile(t, access, share, disposition, flags_and_attributes);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, OVERLAPPED* overlapped) {
    if (!buffer && size) return Fail(ERROR_INVALID_PARAMETER);
    auto io = std::dynamic_pointer_cast<IoObject>(LookupHandle(file));
    if (!io) return ReadPipe(file, buffer, size, read, overlapped);
    return io->Read(buffer, size, read, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, OVERLAPPED* overlapped) {
    if (!buffer && size) return Fail(ERROR_INVALID_PARAMETER);
    auto io = std::dynamic_pointer_cast<IoObject>(LookupHandle(file));
    if (!io) return WritePipe(file, buffer, size, written, overlapped);
    return io->Write(buffer, size, written, overlapped);
}

BOOL FlushFileBuffers(HANDLE file) {
    auto io = std::dynamic_pointer_cast<IoObject>(LookupHandle(file));
    if (!io) return FlushPipe(file);
    return io->Flush();
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method) {
    auto f = LookupFile(file);
    if (!f) return FALSE;
    off_t base;
    switch (method) {
        case FILE_BEGIN:
            base = 0;
            break;
        case FILE_CURRENT:
            base = lseek(f->fd(), 0, SEEK_CUR);
            break;
        case FILE_END: {
            struct stat st;
            if (fstat(f->fd(), &st) != 0) return Fail(Win32FromErrno(errno));
            base = st.st_size;
            break;
        }
        default:
            return Fail(ERROR_INVALID_PARAMETER);
    }
    if (base < 0) return Fail(Win32FromErrno(errno));
    const LONGLONG target = static_cast<LONGLONG>(base) + distance.QuadPart;
    if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
    if (lseek(f->fd(), static_cast<off_t>(target), SEEK_SET) < 0) {
        return Fail(Win32FromErrno(errno));
    }
    if (position) position->QuadPart = target;
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method) {
    LARGE_INTEGER d;
    if (distance_high) {
        d.QuadPart = static_cast<LONGLONG>(
            (static_cast<std::uint64_t>(static_cast<DWORD>(*distance_high)) << 32) |
            static_cast<DWORD>(distance));
    } else {
        d.QuadPart = distance;
    }
    LARGE_INTEGER pos;
    if (!SetFilePointerEx(file, d, &pos, method)) return INVALID_SET_FILE_POINTER;
    // Without a high half the caller cannot see a position past 4 GB.
    if (!distance_high && pos.QuadPart > 0xFFFFFFFELL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (distance_high) *distance_high = static_cast<LONG>(pos.QuadPart >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(pos.QuadPart);
}

BOOL SetEndOfFile(HANDLE file) {
    auto f = LookupFile(file);
    if (!f) return FALSE;
    if (!f->can_write()) return Fail(ERROR_ACCESS_DENIED);
    const off_t pos = lseek(f->fd(), 0, SEEK_CUR);
    if (pos < 0) return Fail(Win32FromErrno(errno));
    if (DWORD e = f->Resize(static_cast<ULONGLONG>(pos))) return Fail(e);
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    auto f = LookupFile(file);
    if (!f) return FALSE;
    if (!size) return Fail(ERROR_INVALID_PARAMETER);
    struct stat st;
    if (fstat(f->fd(), &st) != 0) return Fail(Win32FromErrno(errno));
    size->QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD size_high) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
    if (size_high) *size_high = static_cast<DWORD>(static_cast<std::uint64_t>(size.QuadPart) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size.QuadPart);
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* access, FILETIME* write) {
    auto f = LookupFile(file);
    if (!f) return FALSE;
    struct stat st;
    if (fstat(f->fd(), &st) != 0) return Fail(Win32FromErrno(errno));
    if (creation) *creation = BirthTime(f->fd(), "", AT_EMPTY_PATH, st);
    if (access) *access = FromTimespec(st.st_atim);
    if (write) *write = FromTimespec(st.st_mtim);
    return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* access,
                 const FILETIME* write) {
    auto f = LookupFile(file);
    if (!f) return FALSE;
    if (creation) return Fail(ERROR_NOT_SUPPORTED);
    struct timespec a, w;
    if (access) a = ToTimespec(*access);
    if (write) w = ToTimespec(*write);
    const DWORD e = f->SetTimes(access ? &a : nullptr, write ? &w : nullptr);
    if (e != ERROR_SUCCESS) return Fail(e);
    return TRUE;
}

BOOL DeleteFileA(LPCSTR name) {
    if (FaultFails(FaultCall::FileDelete, name)) return FALSE;
    TranslatedPath t;
    DWORD e = TranslateFile(name, &t);
    if (e != ERROR_SUCCESS) return Fail(e);
    if (!t.exists) return Fail(MissingError(t));
    struct stat st;
    if (lstat(t.path.c_str(), &st) != 0) return Fail(Win32FromErrno(errno));
    if (S_ISDIR(st.st_mode) || t.isRoot) return Fail(ERROR_ACCESS_DENIED);
    if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
    auto account = t.drive ? DriveAccountOf(t.drive, t.root) : nullptr;
    PassCrashPoint(CrashCall::FileDelete, t.path);
    CrashKeepNames(FolderOf(t.path));
    CrashKeepFile(t.path);
    e = WithDeleteAccess(t.path, [&]() -> DWORD {
        auto remove = [&] {
            return unlink(t.path.c_str()) == 0 ? ERROR_SUCCESS : Win32FromErrno(errno);
        };
        if (!account) return remove();
        return account->Update([&](ULONGLONG, LONGLONG* delta) {
            struct stat now;
            const ULONGLONG size = lstat(t.path.c_str(), &now) == 0 ? UnlinkedSize(now) : 0;
            const DWORD result = remove();
            if (result == ERROR_SUCCESS) *delta = -static_cast<LONGLONG>(account->Round(size));
            return result;
        });
    });
    if (e != ERROR_SUCCESS) return Fail(e);
    return TRUE;
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags) {
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        if (!existing) return Fail(ERROR_INVALID_PARAMETER);
        DelayedMoveRecorder recorder;
        {
            std::lock_guard guard(hook_lock);
            recorder = delayed_move_recorder;
        }
        if (!recorder) return Fail(ERROR_NOT_SUPPORTED);
        DWORD e = recorder(existing, new_name ? new_name : "");
        if (e != ERROR_SUCCESS) return Fail(e);
        return TRUE;
    }
    if (FaultFails(FaultCall::FileRename, existing) || FaultFails(FaultCall::FileRename, new_name))
        return FALSE;
    TranslatedPath from, to;
    DWORD e = TranslateFile(existing, &from);
    if (e == ERROR_SUCCESS) e = TranslateFile(new_name, &to);
    if (e != ERROR_SUCCESS) return Fail(e);
    if (!from.exists) return Fail(MissingError(from));
    if (from.isRoot || to.isRoot) return Fail(ERROR_ACCESS_DENIED);
    if (!to.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
    struct stat src_st, dst_st;
    if (lstat(from.path.c_str(), &src_st) != 0) return Fail(Win32FromErrno(errno));
    if (from.drive != to.drive && !(flags & MOVEFILE_COPY_ALLOWED)) {
        return Fail(ERROR_NOT_SAME_DEVICE);
    }
    std::string target = to.path;
    // Two names of one file (hard links, as a folder flush lost after a
    // rename can leave): the move keeps the target's name and drops the
    // source's, as a rename over the target would.
    bool links = false;
    const bool sameFile = to.exists && lstat(to.path.c_str(), &dst_st) == 0 &&
                          dst_st.st_ino == src_st.st_ino && dst_st.st_dev == src_st.st_dev;
    if (sameFile && to.path != from.path) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
        links = true;
    } else if (sameFile) {
        // The same file under another case: rename to the case asked for.
        target = to.parent + "/" + to.leaf;
    } else if (to.exists) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
        if (S_ISDIR(dst_st.st_mode) || S_ISDIR(src_st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
        if (!(dst_st.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
    } else {
        target = to.parent + "/" + to.leaf;
    }
    std::shared_ptr<DriveAccount> toAccount =
        to.drive ? DriveAccountOf(to.drive, to.root) : nullptr;
    // Between two drives of which one keeps a usage count, the data is
    // copied so that both counts follow it.
    const bool counted = from.drive != to.drive &&
                         (toAccount || (from.drive && DriveAccountOf(from.drive, from.root)));
    e = counted ? ERROR_NOT_SAME_DEVICE : WithDeleteAccess(from.path, [&]() -> DWORD {
        auto do_rename = [&]() -> DWORD {
            PassCrashPoint(CrashCall::FileRename, from.path + " -> " + target);
            CrashKeepNames(FolderOf(from.path));
            CrashKeepNames(FolderOf(target));
            CrashKeepFile(from.path);
            CrashKeepFile(target);
            const int rc =
                links ? unlink(from.path.c_str()) : rename(from.path.c_str(), target.c_str());
            if (rc == 0) return ERROR_SUCCESS;
            return Win32FromErrno(errno);
        };
        // A move onto its own name changes nothing; its delete lock is held already.
        if (target == from.path) return ERROR_SUCCESS;
        if (links) return do_rename();
        if (to.exists && target == to.path) {
            if (!toAccount) return WithDeleteAccess(to.path, do_rename);
            // The file replaced gives its room back.
            return WithDeleteAccess(to.path, [&] {
                return toAccount->Update([&](ULONGLONG, LONGLONG* delta) {
                    const ULONGLONG size = UnlinkedSize(dst_st);
                    const DWORD result = do_rename();
                    if (result == ERROR_SUCCESS)
                        *delta = -static_cast<LONGLONG>(toAccount->Round(size));
                    return result;
                });
            });
        }
        return do_rename();
    });
    if (e == ERROR_NOT_SAME_DEVICE && (flags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(src_st.st_mode)) {
        e = CopyData(existing, new_name, !(flags & MOVEFILE_REPLACE_EXISTING));
        if (e == ERROR_SUCCESS && !DeleteFileA(existing)) e = GetLastError();
    }
    if (e != ERROR_SUCCESS) return Fail(e);
    if (flags & MOVEFILE_WRITE_THROUGH) {
        // Both folders' entries: the new name, and the old one gone.
        for (const std::string* folder : {&to.parent, &from.parent}) {
            if (folder == &from.parent && from.parent == to.parent) break;
            if (DWORD flushed = FlushFolderEntries(*folder)) e = flushed;
        }
        if (e != ERROR_SUCCESS) return Fail(e);
    }
    return TRUE;
}

BOOL FlushFolder(LPCSTR name) {
    if (FaultFails(FaultCall::FolderFlush, name)) return FALSE;
    TranslatedPath t;
    DWORD e = TranslateFile(name, &t);
    if (e != ERROR_SUCCESS) return Fail(e);
    if (!t.exists) return Fail(MissingError(t));
    e = FlushFolderEntries(t.path);
    if (e != ERROR_SUCCESS) return Fail(e);
    return TRUE;
}

BOOL MoveFileA(LPCSTR existing, LPCSTR new_name) {
    return MoveFileExA(existing, new_name, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileA(LPCSTR existing, LPCSTR new_name, BOOL fail_if_exists) {
    if (FaultFails(FaultCall::FileCopy, new_name)) return FALSE;
    TranslatedPath from, to;
    DWORD e = TranslateFile(existing, &from);
    if (e == ERROR_SUCCESS) e = TranslateFile(new_name, &to);
    if (e != ERROR_SUCCESS) return Fail(e);
    if (!from.exists) return Fail(MissingError(from));
    if (IsDirectory(from.path)) return Fail(ERROR_ACCESS_DENIED);
    if (to.exists && IsDirectory(to.path)) return Fail(ERROR_ACCESS_DENIED);
    LONG skew = 0;
    if (!FaultStrikes(FaultCall::FileCopyTime, new_name, &skew)) skew = 0;
    e = CopyData(existing, new_name, fail_if_exists, skew);
    if (e != ERROR_SUCCESS) return Fail(e);
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR name, SECURITY_ATTRIBUTES*) {
    if (FaultFails(FaultCall::FolderCreate, name)) return FALSE;
    TranslatedPath t;
    DWORD e = TranslateFile(name, &t);
    if (e != ERROR_SUCCESS) return Fail(e);
    if (t.exists) return Fail(ERROR_ALREADY_EXISTS);
    if (!t.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
    const std::string folder = t.parent + "/" + t.leaf;
    PassCrashPoint(CrashCall::FolderCreate, folder);
    CrashKeepNames(t.parent);
    if (mkdir(folder.c_str(), 0777) != 0) return Fail(Win32FromErrno(errno));
    CrashNewFolder(folder);
    return TRUE;
}

int SHCreateDirectoryExA(void*, LPCSTR name, SECURITY_ATTRIBUTES* security) {
    TranslatedPath t;
    if (DWORD e = TranslateFile(name, &t)) return static_cast<int>(e);
    if (t.exists || t.isRoot) return IsDirectory(t.path) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    std::string folder = name;
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    if (!t.parentExists) {
        size_t cut = folder.find_last_of("\\/");
        while (cut != std::string::npos && cut > 0 &&
               (folder[cut - 1] == '\\' || folder[cut - 1] == '/'))
            --cut;
        if (cut == std::string::npos || cut < 2) return ERROR_PATH_NOT_FOUND;
        const int e = SHCreateDirectoryExA(nullptr, folder.substr(0, cut).c_str(), security);
        if (e != ERROR_SUCCESS && e != ERROR_ALREADY_EXISTS) return e;
    }
    if (!CreateDirectoryA(name, security) && GetLastError() != ERROR_ALREADY_EXISTS)
        return static_cast<int>(GetLastError());
    // The new entry is durable in its parent before anything goes into it.
    TranslatedPath made;
    if (DWORD e = TranslateFile(name, &made)) return static_cast<int>(e);
    return static_cast<int>(FlushFolderEntries(made.parent));
}

BOOL RemoveDirectoryA(LPCSTR name) {
    TranslatedPath t;
    DWORD e = TranslateFile(name, &t);
    if (e != ERROR_SUCCESS) return Fail(e);
    if (!t.exists) return Fail(MissingError(t));
    if (t.isRoot) return Fail(ERROR_ACCESS_DENIED);
    struct stat st;
    if (lstat(t.path.c_str(), &st) != 0) return Fail(Win32FromErrno(errno));
    if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    PassCrashPoint(CrashCall::FileDelete, t.path);
    CrashKeepNames(FolderOf(t.path));
    if (rmdir(t.path.c_str()) != 0) {
        return Fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : Win32FromErrno(errno));
    }
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR name) {
    TranslatedPath t;
    DWORD e = TranslateFile(name, &t);
    if (e == ERROR_SUCCESS && !t.exists) e = MissingError(t);
    struct stat st;
    if (e == ERROR_SUCCESS && stat(t.path.c_str(), &st) != 0) e = Win32FromErrno(errno);
    if (e != ERROR_SUCCESS) {
        SetLastError(e);
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(st);
}

BOOL SetFileAttributesA(LPCSTR name, DWORD attributes) {
    TranslatedPath t;
    DWORD e = TranslateFile(name, &t);
    if (e == ERROR_SUCCESS && !t.exists) e = MissingError(t);
    struct stat st;
    if (e == ERROR_SUCCESS && stat(t.path.c_str(), &st) != 0) e = Win32FromErrno(errno);
    if (e != ERROR_SUCCESS) return Fail(e);
    if (S_ISDIR(st.st_mode)) return TRUE;
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
    if (chmod(t.path.c_str(), mode) != 0) return Fail(Win32FromErrno(errno));
    return TRUE;
}

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
    if (!pattern || !data) return FailHandle(ERROR_INVALID_PARAMETER);
    std::string p = pattern;
    const size_t cut = p.find_last_of("\\/");
    std::string dir_part, name_part;
    if (cut == std::string::npos) {
        if (p.size() >= 2 && p[1] == ':') {
            dir_part = p.substr(0, 2);
            name_part = p.substr(2);
        } else {
            dir_part = ".";
            name_part = p;
        }
    } else {
        dir_part = p.substr(0, cut + 1);
        name_part = p.substr(cut + 1);
    }
    if (name_part.empty()) return FailHandle(ERROR_FILE_NOT_FOUND);
    TranslatedPath t;
    DWORD e = TranslateFile(dir_part.c_str(), &t);
    if (e != ERROR_SUCCESS) return FailHandle(e);
    if (!t.exists || !IsDirectory(t.path)) return FailHandle(ERROR_PATH_NOT_FOUND);

    std::vector<std::string> names;
    if (DIR* d = opendir(t.path.c_str())) {
        while (const dirent* ent = readdir(d)) {
            std::string n = ent->d_name;
            if (t.isRoot && (n == "." || n == "..")) continue;
            if (MatchNtWildcard(name_part, n)) names.push_back(n);
        }
        closedir(d);
    } else {
        return FailHandle(Win32FromErrno(errno));
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        int c = strcasecmp(a.c_str(), b.c_str());
        return c != 0 ? c < 0 : a < b;
    });
    auto find = std::make_shared<FindObject>();
    for (const std::string& n : names) {
        WIN32_FIND_DATAA entry;
        if (FillFindData(t.path, n, &entry)) find->entries.push_back(entry);
    }
    if (find->entries.empty()) return FailHandle(ERROR_FILE_NOT_FOUND);
    *data = find->entries[0];
    find->next = 1;
    HANDLE h = RegisterHandle(find);
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
    auto f = LookupHandleAs<FindObject>(find);
    if (!f) return FALSE;
    if (!data) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(f->lock);
    if (f->next >= f->entries.size()) return Fail(ERROR_NO_MORE_FILES);
    *data = f->entries[f->next++];
    return TRUE;
}

BOOL FindClose(HANDLE find) {
    if (!LookupHandleAs<FindObject>(find)) return FALSE;
    return CloseHandle(find);
}

BOOL CopyFileData(HANDLE from, HANDLE to, ULONGLONG* copied) {
    ULONGLONG done = 0;
    if (copied) *copied = 0;
    auto source = LookupFile(from);
    auto dest = source ? LookupFile(to) : nullptr;
    if (!dest) return FALSE;
    const DWORD error = CopyRest(*source, *dest, &done);
    if (copied) *copied = done;
    if (error != ERROR_SUCCESS) return Fail(error);
    return TRUE;
}

HANDLE RegisterFileDescriptor(int fd, bool can_read, bool can_write, const std::string& path) {
    return RegisterHandle(std::make_shared<FileObject>(
        fd, nullptr, 0, ShareRequest{}, path, can_read, can_write, false, false, nullptr, 0));
}
