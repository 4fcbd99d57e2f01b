// A thread's file identity (the file-system uid, gid and supplementary groups
// the kernel checks each path against) and the client-path copies that run
// under a caller's, so the server reads and writes only what its caller could.
// A ScopedFileIdentity changes the thread that made it and no other; it
// belongs to that thread. The other calls are thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/nttypes.h"

struct FileIdentity {
    DWORD uid = 0;
    DWORD gid = 0;
    std::vector<DWORD> groups;  // supplementary groups
};

// Whether this process may act as another user on files: root, or the
// capabilities to set user and group ids. Without it no client path is read
// or written, and the channel that needs them is not offered.
bool FileIdentityOffered();

// The identity a token was made from (CreateTokenForCredentials and logons).
BOOL FileIdentityOfToken(HANDLE token, FileIdentity* identity);

// Makes the calling thread's file identity the given one until the object
// goes, then puts the thread's own back, exactly. While it is in force the
// thread also holds none of the capabilities that pass over file permissions
// (unless the identity is root's), whatever the process holds. Other threads
// of the process keep their identity throughout.
class ScopedFileIdentity {
  public:
    explicit ScopedFileIdentity(const FileIdentity& identity);
    ~ScopedFileIdentity();
    ScopedFileIdentity(const ScopedFileIdentity&) = delete;
    ScopedFileIdentity& operator=(const ScopedFileIdentity&) = delete;

    // ERROR_SUCCESS when the thread now acts as the identity; otherwise the
    // thread is as it was: ERROR_PRIVILEGE_NOT_HELD when the process may not
    // change it, else the system's refusal.
    DWORD status() const { return status_; }

  private:
    void Restore();

    DWORD status_ = ERROR_SUCCESS;
    bool active_ = false;
    long thread_ = 0;
    DWORD savedUid_ = 0, savedGid_ = 0;
    std::vector<unsigned> savedGroups_;
    unsigned savedCaps_[6] = {};  // the kernel's two capability records
};

// The safe form of a client's path: a native absolute path ("/home/ann/a.img")
// without a ".." component, control characters or a NUL, and shorter than the
// system's path limit. ERROR_SUCCESS, ERROR_INVALID_NAME (not absolute, a
// control character), ERROR_ACCESS_DENIED (".."), or
// ERROR_FILENAME_EXCED_RANGE.
DWORD CheckClientPath(const std::string& path);

// Opens a client's path as the client would: the path in its safe form, the
// last component never followed when it is a link (ERROR_ACCESS_DENIED), and
// only a regular file (a folder, device or FIFO is ERROR_ACCESS_DENIED, and a
// FIFO is never waited on). Access GENERIC_READ with OPEN_EXISTING, or
// GENERIC_WRITE with CREATE_ALWAYS (made, or emptied once it is known to be a
// regular file) or CREATE_NEW. The open runs under the identity; the handle
// then reads, writes and copies as any file handle (no share modes, no
// drive quota). INVALID_HANDLE_VALUE with the last error on failure.
HANDLE OpenClientPath(const std::string& path, const FileIdentity& identity, DWORD access,
                      DWORD disposition);

// The same open as this process itself: a client program's own file, which
// may lie anywhere its user can reach, not only below the home as the paths
// of CreateFileA do.
HANDLE OpenOwnPath(const std::string& path, DWORD access, DWORD disposition);

// The client-path channel's copies, each wholly under the caller's identity:
// the rest of `from` (from its pointer) to the client's path, replacing what
// the file held; or the whole of the client's file into `to` at its pointer.
// The count copied goes to *copied. A failed copy to the client's path may
// leave it part written (the copy replaces in place, as an overwriting copy
// does). A Win32 error, ERROR_PRIVILEGE_NOT_HELD when identities are not
// offered.
DWORD CopyToClientPath(HANDLE from, const std::string& path, const FileIdentity& identity,
                       ULONGLONG* copied);
DWORD CopyFromClientPath(const std::string& path, const FileIdentity& identity, HANDLE to,
                         ULONGLONG* copied);
