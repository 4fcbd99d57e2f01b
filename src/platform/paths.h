// NT path translation: the drive-letter map, case-insensitive matching of
// each component against what exists, pipe names and device names. Every
// call that takes an NT path goes through TranslateNtPath. Thread-safe.
#pragma once

#include <functional>
#include <string>

#include "platform/nttypes.h"

enum class NtPathKind {
    kFile,    // a file or folder on a drive (or below the home folder)
    kPipe,    // \\.\pipe\NAME
    kDevice,  // \\.\NAME other than a pipe: CHANGER0, E:, PhysicalDrive0
};

struct TranslatedPath {
    NtPathKind kind = NtPathKind::kFile;
    // kFile: the Linux path, existing components in the case found on disk;
    // kPipe: the socket path below the home's pipe folder.
    std::string path;
    // kFile: the folder that holds the last component, and that component as
    // given (a new name keeps the caller's case).
    std::string parent;
    std::string leaf;
    // kDevice: the name after \\.\ as given ("CHANGER0", "E:").
    std::string device;
    // kPipe: the pipe name, lower-case, with '/' for '\'.
    std::string pipe;
    // The drive letter ('C'), or 0 for a path below the home folder.
    char drive = 0;
    // The drive's folder with links resolved; no path may leave it.
    std::string root;
    bool parentExists = false;  // every component before the last is a folder
    bool exists = false;        // the last component exists
    bool isRoot = false;        // the path names the drive's folder itself
};

// Translates an NT path ("E:\DOCS\A\1F.IMG", "\BVServer", "\\.\pipe\bvtqCtrl",
// "\\.\CHANGER0"). A path starting with '/' is a Linux path and must lie
// below the home folder. Returns a Win32 error: ERROR_INVALID_NAME for
// characters NT refuses, ERROR_ACCESS_DENIED for a path that would leave its
// drive's folder ("..", a link pointing out), ERROR_PATH_NOT_FOUND for an
// unknown drive, ERROR_NOT_READY for a drive whose folder is a dangling link
// (no medium), ERROR_BAD_NETPATH for another computer's name.
DWORD TranslateNtPath(const std::string& nt_path, TranslatedPath* out);

// The folder a drive letter stands for: the registry map
// HKLM\SOFTWARE\Tessard\Platform\DosDevices value "X:", else
// TESSARD_HOME/drives/X. The map holds Linux folders. The system drive C is
// created on first use.
DWORD DriveFolder(char letter, std::string* folder);

// Asked when a drive's folder is a link with nothing behind it (a removable
// drive without a readable medium): the device backend may bring the link up
// to date (a medium that has spun up since) and returns true when it changed
// it, and the path is translated once more.
using DriveRootRefresher = std::function<bool(char letter)>;
void SetDriveRootRefresher(DriveRootRefresher refresher);

// The socket path of a named pipe: TESSARD_HOME/pipe/NAME, lower-case.
std::string PipePath(const std::string& name);

// Whether a name matches an NT wildcard pattern ('*', '?', "*.*"), without
// regard to case, with DOS's rules for '?' and '.' at a name's dot or end
// ("??.IMG" matches "1.IMG", "NAME.*" matches "NAME", "*." matches names
// without an extension).
bool MatchNtWildcard(const std::string& pattern, const std::string& name);

// The process's current NT folder (default "C:\"), against which relative
// paths are taken.
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);
BOOL SetCurrentDirectoryA(LPCSTR path);
