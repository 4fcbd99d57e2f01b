#include "platform/fileidentity.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/ioobject.h"
#include "platform/security.h"

namespace {

// Every identity change here is the system call itself. glibc's wrappers for
// setgroups (and the other set*id calls) change every thread of the process,
// which would let the other threads act as the client too.
long ThreadSetFsUid(long uid) {
    return syscall(SYS_setfsuid, uid);
}

long ThreadSetFsGid(long gid) {
    return syscall(SYS_setfsgid, gid);
}

// The call cannot fail, so a value it refuses reads the current one back.
DWORD CurrentFsUid() {
    return static_cast<DWORD>(ThreadSetFsUid(-1));
}

DWORD CurrentFsGid() {
    return static_cast<DWORD>(ThreadSetFsGid(-1));
}

bool ThreadSetGroups(const std::vector<unsigned>& groups) {
    return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

bool ThreadGroups(std::vector<unsigned>* groups) {
    const long n = syscall(SYS_getgroups, 0, nullptr);
    if (n < 0) return false;
    groups->resize(static_cast<size_t>(n));
    const long got = syscall(SYS_getgroups, n, groups->data());
    if (got < 0) return false;
    groups->resize(static_cast<size_t>(got));
    return true;
}

// The calling thread's capability sets: two records of effective,
// permitted, inheritable.
bool ThreadCaps(unsigned data[6]) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

bool SetThreadCaps(const unsigned data[6]) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, data) == 0;
}

bool HasEffective(const unsigned data[6], int cap) {
    return (data[3 * (cap / 32)] >> (cap % 32)) & 1u;
}

void ClearEffective(unsigned data[6], int cap) {
    data[3 * (cap / 32)] &= ~(1u << (cap % 32));
}

// The capabilities that pass over a file's owner and mode. The kernel takes
// them away itself when the file uid leaves 0, but not from a process that
// holds them without being root.
constexpr int kFileCaps[] = {CAP_CHOWN,  CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH,
                             CAP_FOWNER, CAP_FSETID,       CAP_LINUX_IMMUTABLE,
                             CAP_MKNOD,  CAP_MAC_OVERRIDE};

bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// Opens a checked client path on the calling thread's identity.
HANDLE OpenClientFile(const std::string& path, bool read, bool write, DWORD disposition) {
    int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    flags |= write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (disposition == CREATE_ALWAYS) flags |= O_CREAT;
    if (disposition == CREATE_NEW) flags |= O_CREAT | O_EXCL;
    int fd;
    do fd = open(path.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A link as the last component, a folder, or a FIFO without a reader.
        DWORD error = Win32FromErrno(errno);
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO) error = ERROR_ACCESS_DENIED;
        if (errno == EEXIST) error = ERROR_FILE_EXISTS;  // as CreateFileA's CREATE_NEW
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    DWORD error = ERROR_SUCCESS;
    if (fstat(fd, &st) != 0) {
        error = Win32FromErrno(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = ERROR_ACCESS_DENIED;
    } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = Win32FromErrno(errno);
    } else if (disposition == CREATE_ALWAYS && st.st_size > 0 && ftruncate(fd, 0) != 0) {
        // Emptied only now that it is known to be a regular file.
        error = Win32FromErrno(errno);
    }
    if (error != ERROR_SUCCESS) {
        close(fd);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return RegisterFileDescriptor(fd, read, write, path);
}

DWORD CheckOpen(DWORD access, DWORD disposition, bool* read, bool* write) {
    *read = (access & (GENERIC_READ | FILE_READ_DATA)) != 0;
    *write = (access & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
    const bool creates = disposition == CREATE_ALWAYS || disposition == CREATE_NEW;
    if (*write ? !creates : (!*read || disposition != OPEN_EXISTING))
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

}  // namespace

bool FileIdentityOffered() {
    unsigned caps[6];
    return ThreadCaps(caps) && HasEffective(caps, CAP_SETUID) && HasEffective(caps, CAP_SETGID);
}

BOOL FileIdentityOfToken(HANDLE token, FileIdentity* identity) {
    if (identity == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return GetTokenUnixIdentity(token, &identity->uid, &identity->gid, &identity->groups);
}

ScopedFileIdentity::ScopedFileIdentity(const FileIdentity& identity) {
    thread_ = syscall(SYS_gettid);
    if (!FileIdentityOffered()) {
        status_ = ERROR_PRIVILEGE_NOT_HELD;
        return;
    }
    if (!ThreadCaps(savedCaps_) || !ThreadGroups(&savedGroups_)) {
        status_ = Win32FromErrno(errno);
        return;
    }
    savedUid_ = CurrentFsUid();
    savedGid_ = CurrentFsGid();
    active_ = true;
    const std::vector<unsigned> groups(identity.groups.begin(), identity.groups.end());
    if (!ThreadSetGroups(groups)) {
        status_ = Win32FromErrno(errno);
    } else {
        ThreadSetFsGid(identity.gid);
        ThreadSetFsUid(identity.uid);
        if (CurrentFsGid() != identity.gid || CurrentFsUid() != identity.uid)
            status_ = ERROR_ACCESS_DENIED;
    }
    if (status_ == ERROR_SUCCESS && identity.uid != 0) {
        unsigned caps[6];
        bool held = false;
        if (ThreadCaps(caps)) {
            for (int cap : kFileCaps) {
                held = held || HasEffective(caps, cap);
                ClearEffective(caps, cap);
            }
        }
        if (held && !SetThreadCaps(caps)) status_ = Win32FromErrno(errno);
    }
    if (status_ != ERROR_SUCCESS) Restore();
}

ScopedFileIdentity::~ScopedFileIdentity() {
    Restore();
}

void ScopedFileIdentity::Restore() {
    if (!active_) return;
    active_ = false;
    // Another thread putting this one's identity back would leave this one
    // acting as the client.
    bool ok = syscall(SYS_gettid) == thread_;
    // The uid first: going back to 0 gives the file capabilities back, and
    // the saved sets then put exactly the thread's own in force.
    ok = ok && (ThreadSetFsUid(savedUid_), CurrentFsUid() == savedUid_);
    ok = ok && (ThreadSetFsGid(savedGid_), CurrentFsGid() == savedGid_);
    ok = ok && ThreadSetGroups(savedGroups_) && SetThreadCaps(savedCaps_);
    if (!ok) {
        std::fprintf(stderr, "file identity: thread %ld cannot take its own identity back\n",
                     thread_);
        std::abort();
    }
}

DWORD CheckClientPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return ERROR_INVALID_NAME;
    if (path.size() >= PATH_MAX) return ERROR_FILENAME_EXCED_RANGE;
    for (const char c : path)
        if (IsControl(static_cast<unsigned char>(c))) return ERROR_INVALID_NAME;
    for (size_t at = 0; at < path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (path.compare(at, end - at, "..") == 0) return ERROR_ACCESS_DENIED;
        at = end + 1;
    }
    return ERROR_SUCCESS;
}

HANDLE OpenClientPath(const std::string& path, const FileIdentity& identity, DWORD access,
                      DWORD disposition) {
    bool read = false, write = false;
    DWORD error = CheckOpen(access, disposition, &read, &write);
    if (error == ERROR_SUCCESS) error = CheckClientPath(path);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    ScopedFileIdentity as(identity);
    if (as.status() != ERROR_SUCCESS) {
        SetLastError(as.status());
        return INVALID_HANDLE_VALUE;
    }
    return OpenClientFile(path, read, write, disposition);
}

HANDLE OpenOwnPath(const std::string& path, DWORD access, DWORD disposition) {
    bool read = false, write = false;
    DWORD error = CheckOpen(access, disposition, &read, &write);
    if (error == ERROR_SUCCESS) error = CheckClientPath(path);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return OpenClientFile(path, read, write, disposition);
}

namespace {

// Opens the client's side under the identity and copies, both in its scope.
DWORD CopyAsClient(const std::string& path, const FileIdentity& identity, bool toClient,
                   HANDLE server, ULONGLONG* copied) {
    *copied = 0;
    if (const DWORD error = CheckClientPath(path)) return error;
    ScopedFileIdentity as(identity);
    if (as.status() != ERROR_SUCCESS) return as.status();
    HANDLE client = toClient ? OpenClientFile(path, false, true, CREATE_ALWAYS)
                             : OpenClientFile(path, true, false, OPEN_EXISTING);
    if (client == INVALID_HANDLE_VALUE) return GetLastError();
    const BOOL ok =
        toClient ? CopyFileData(server, client, copied) : CopyFileData(client, server, copied);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(client);
    return error;
}

}  // namespace

DWORD CopyToClientPath(HANDLE from, const std::string& path, const FileIdentity& identity,
                       ULONGLONG* copied) {
    ULONGLONG done = 0;
    const DWORD error = CopyAsClient(path, identity, true, from, &done);
    if (copied) *copied = done;
    return error;
}

DWORD CopyFromClientPath(const std::string& path, const FileIdentity& identity, HANDLE to,
                         ULONGLONG* copied) {
    ULONGLONG done = 0;
    const DWORD error = CopyAsClient(path, identity, false, to, &done);
    if (copied) *copied = done;
    return error;
}
