// Files and folders with NT's calls and meanings: CreateFileA with access and
// share modes (enforced among all our processes through advisory locks),
// reads, writes, pointers, times, directory search, moves and copies. Paths
// are NT paths (see paths.h). Thread-safe; a handle's file pointer is shared
// by the threads that use it, as on NT.
//
// Choices where Linux differs: an OVERLAPPED on a synchronous handle gives
// the position and the pointer then moves past the transfer (a positioned
// read at the end fails with ERROR_HANDLE_EOF); access times do not depend on
// the mount's atime options: the first read through a handle stamps the file
// accessed, and a time set with SetFileTime stays as set while that handle
// reads and writes; a drive's quota (drives.h) turns a write that would pass
// it into ERROR_DISK_FULL; MOVEFILE_WRITE_THROUGH makes both folders'
// entries durable and FlushFolder one folder's.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/handle.h"
#include "platform/ioobject.h"
#include "platform/nttypes.h"

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000u;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
// This layer's own: the name must be a regular file or none, never a link
// (a file a request may make the server replace). A bit no CreateFile flag,
// attribute or named-pipe open mode uses (0x00080000 is the first pipe
// instance's and the effective-only security flag's).
constexpr DWORD FILE_FLAG_REGULAR_FILE_ONLY = 0x00400000u;
static_assert((FILE_FLAG_REGULAR_FILE_ONLY &
               (FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING |
                FILE_FLAG_RANDOM_ACCESS | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_DELETE_ON_CLOSE |
                FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE |
                FILE_ATTRIBUTE_NORMAL | 0x00080000u)) == 0,
              "FILE_FLAG_REGULAR_FILE_ONLY shares a bit with another flag");

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    char cFileName[MAX_PATH];
    char cAlternateFileName[14];
};

// Pipe names go to the pipes module and changer names to the devices module.
// Other device names ("E:", "PhysicalDrive0") go to an opener that a device
// backend installs; until one is, they fail with ERROR_FILE_NOT_FOUND.
using SpecialOpener = std::function<HANDLE(const std::string& name, DWORD access, DWORD share,
                                           DWORD disposition, DWORD flags)>;
void SetDeviceOpener(SpecialOpener opener);

// Records a move to be made when the service manager next starts (NT paths;
// an empty `to` deletes). Installed by the service manager's module; until
// then MOVEFILE_DELAY_UNTIL_REBOOT fails with ERROR_NOT_SUPPORTED.
using DelayedMoveRecorder = std::function<DWORD(const std::string& from, const std::string& to)>;
void SetDelayedMoveRecorder(DelayedMoveRecorder recorder);

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags_and_attributes, HANDLE template_file);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, OVERLAPPED* overlapped);
BOOL FlushFileBuffers(HANDLE file);
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method);
BOOL SetEndOfFile(HANDLE file);
DWORD GetFileSize(HANDLE file, LPDWORD size_high);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
// Creation time is the file's birth time where the file system keeps one;
// Linux cannot set it, so SetFileTime refuses a creation time with
// ERROR_NOT_SUPPORTED rather than ignore it.
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* access, FILETIME* write);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* access,
                 const FILETIME* write);

BOOL DeleteFileA(LPCSTR name);
BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags);
BOOL MoveFileA(LPCSTR existing, LPCSTR new_name);
// The new file takes the source's data (in the kernel where it can), its
// access and last-write times and its read-only attribute; a copy that
// fails leaves no new file. A fault plan of FileCopy on the new name fails
// or holds it.
BOOL CopyFileA(LPCSTR existing, LPCSTR new_name, BOOL fail_if_exists);
// Copies the rest of one open file, from its pointer to its end as it was
// when the copy began, to another at its pointer (its end when it appends),
// and moves both pointers past what was copied, as a loop of ReadFile and
// WriteFile would. The kernel copies where it will (copy_file_range), else
// the data goes through a buffer. A copy that would pass the destination
// drive's quota fails with ERROR_DISK_FULL before anything is written. The
// count copied goes to *copied, on failure too. No NT call stands for it.
BOOL CopyFileData(HANDLE from, HANDLE to, ULONGLONG* copied);
BOOL CreateDirectoryA(LPCSTR name, SECURITY_ATTRIBUTES* security);
BOOL RemoveDirectoryA(LPCSTR name);
// The shell's call: makes the folder and every missing one above it on its
// drive; ERROR_SUCCESS, ERROR_ALREADY_EXISTS when it was there, or the
// error. Each new folder's entry is flushed in its parent.
int SHCreateDirectoryExA(void* window, LPCSTR name, SECURITY_ATTRIBUTES* security);
DWORD GetFileAttributesA(LPCSTR name);
// Only FILE_ATTRIBUTE_READONLY is kept (as the owner's write permission).
BOOL SetFileAttributesA(LPCSTR name, DWORD attributes);

// Entries come in name order without regard to case; "." and ".." are
// listed for every folder but a drive's own, as NT lists them.
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
BOOL FindClose(HANDLE find);

// Makes a folder's entries (creations, renames, deletions inside it) durable,
// as the NT file system does with its own journal. No NT call stands for it.
BOOL FlushFolder(LPCSTR name);

// FILETIME and Unix time in nanoseconds since 1970.
FILETIME FileTimeFromUnixNanos(std::int64_t nanos);
std::int64_t UnixNanosFromFileTime(const FILETIME& time);
