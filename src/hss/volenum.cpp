/*
 * Walks the two folder levels under a volume's documents folder and returns, one per call, the
 * number that each matching file name begins with. Three nested searches hold the position:
 * first-level folders, their sub-folders, and the files in one sub-folder. When an inner search
 * runs out, the next outer one advances. Close gives up the search handles but keeps the last
 * number, from which Resume can rebuild all three searches. Stepping, document queries, closing
 * and resuming each run under the enumerator's lock.
 */
#include "hss/volenum.h"

#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"
#include "tqmisc/hssreport.h"

namespace {
constexpr const char* MODULE = "volenum";

[[noreturn]] void Fatal(const char* text, unsigned line) {
    HssFatal(HSM_ERROR_ASSERT_FAILED, text, MODULE, line);
}

// The leading-dot test drops "." and "..", which would otherwise send the walk back into the same
// or the parent folder.
bool IsFolder(const WIN32_FIND_DATAA& d) {
    return (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && d.cFileName[0] != '.';
}

ULONGLONG Quad(const FILETIME& t) {
    return static_cast<ULONGLONG>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
}

// Reads hex digits up to the first other character, so "0000012C.BVK" gives 300. A name with no
// leading digits gives 0, and beyond eight digits only the last eight count.
DWORD HexPrefix(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    DWORD value = 0;
    for (; *text; ++text) {
        char c = *text;
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : -1;
        if (digit < 0) break;
        value = value << 4 | static_cast<DWORD>(digit);
    }
    return value;
}

bool InDrive(Volume* v) {
    DWORD s = v->GetState();
    return s == VOLUME_STATE_MOUNTED || s == VOLUME_STATE_IN_DRIVE;
}
}  // namespace

VolumeEnumerator::VolumeEnumerator(Volume* volume, const char* pattern)
    : LockableRoot(LockKind::VolumeEnumerator), volume_(volume) {
    if (!volume) Fatal("bad Input argument", __LINE__);
    // A longer pattern would be silently cut by the snprintf below and match different files.
    if (pattern && std::strlen(pattern) > ENUM_PATTERN_BYTES - 1) Fatal("spec to big", __LINE__);
    std::snprintf(pattern_, sizeof pattern_, "%s", pattern ? pattern : "*.*");
    // On a volume that is not in a drive the enumerator starts inactive, and ZEPFindNext refuses
    // until Resume is called.
    active_ = InDrive(volume);
}

void VolumeEnumerator::TakeName(const char* fileName) {
    DWORD n = HexPrefix(fileName);
    // The file system need not return names in numeric order, so the maximum is kept apart from
    // the current number.
    if (n > highest_) highest_ = n;
    current_ = static_cast<LONG>(n);
}

NTVolumeEnumerator::NTVolumeEnumerator(MediaNT* volume, const char* pattern)
    : VolumeEnumerator(volume, pattern), nt_(volume) {}

NTVolumeEnumerator::~NTVolumeEnumerator() {
    for (int level = 0; level < 3; ++level) CloseSearch(level);
}

void NTVolumeEnumerator::CloseSearch(int level) {
    if (find_[level] == INVALID_HANDLE_VALUE) return;
    if (!FindClose(find_[level]))
        HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, __LINE__);
    // The invalid value marks the level as free: FirstFolder insists on it, and NextFolderPath
    // uses it to choose between starting and continuing.
    find_[level] = INVALID_HANDLE_VALUE;
}

void NTVolumeEnumerator::CheckInDrive() {
    if (!InDrive(volume_)) Fatal("volume is not in drive", __LINE__);
}

LONG NTVolumeEnumerator::FirstFolder(int level, const std::string& folder, std::string* name) {
    if (find_[level] != INVALID_HANDLE_VALUE) Fatal("re-use find handle", __LINE__);
    WIN32_FIND_DATAA d;
    find_[level] = FindFirstFileA((folder + "\\*").c_str(), &d);
    if (find_[level] == INVALID_HANDLE_VALUE) return HSM_ERROR_STREAM_NOT_FOUND;
    if (IsFolder(d)) {
        *name = d.cFileName;
        return 0;
    }
    // The first entry is usually ".", so the same search goes on to the first real folder.
    return NextFolder(level, name);
}

LONG NTVolumeEnumerator::NextFolder(int level, std::string* name) {
    if (find_[level] == INVALID_HANDLE_VALUE) Fatal("invalid find handle", __LINE__);
    WIN32_FIND_DATAA d;
    while (FindNextFileA(find_[level], &d)) {
        if (IsFolder(d)) {
            *name = d.cFileName;
            return 0;
        }
    }
    // Closing at the end leaves the level ready for FirstFolder under the next parent.
    CloseSearch(level);
    return HSM_ERROR_STREAM_NOT_FOUND;
}

LONG NTVolumeEnumerator::NextFolderPath(int level, std::string* path) {
    std::string name;
    if (level == 0) {
        std::string docs = nt_->GetDocsPath(FALSE);
        LONG status =
            find_[0] == INVALID_HANDLE_VALUE ? FirstFolder(0, docs, &name) : NextFolder(0, &name);
        if (status) return status;
        *path = docs + "\\" + name;
        return 0;
    }
    if (level != 1) Fatal("bad input dir level", __LINE__);
    for (;;) {
        // An open sub-folder search is used up before the first level advances; once exhausted it
        // is closed, and control falls through to the next first-level folder.
        if (find_[1] != INVALID_HANDLE_VALUE) {
            if (NextFolder(1, &name) == 0) {
                *path = currentFolder_ + "\\" + name;
                return 0;
            }
        }
        std::string first;
        if (LONG status = NextFolderPath(0, &first)) return status;
        currentFolder_ = first;
        // A first-level folder without sub-folders is passed over.
        if (FirstFolder(1, currentFolder_, &name) == 0) {
            *path = currentFolder_ + "\\" + name;
            return 0;
        }
        CloseSearch(1);
    }
}

LONG NTVolumeEnumerator::ZEPFindNext(DWORD* shortName) {
    CriticalSectionGuard hold(LockSection());
    if (!active_) return HSM_ERROR_VOLUME_NOT_AVAILABLE;
    CheckInDrive();
    if (ended_) return HSM_ERROR_STREAM_NOT_FOUND;
    for (;;) {
        WIN32_FIND_DATAA d;
        if (find_[2] != INVALID_HANDLE_VALUE) {
            if (FindNextFileA(find_[2], &d)) {
                TakeName(d.cFileName);
                *shortName = static_cast<DWORD>(current_);
                return 0;
            }
            CloseSearch(2);
            continue;
        }
        std::string path;
        if (LONG status = NextFolderPath(1, &path)) {
            // The exhausted first-level search is closed, so another call would start the whole
            // walk again; this flag keeps the end final until Close.
            ended_ = status == HSM_ERROR_STREAM_NOT_FOUND;
            return status;
        }
        // If nothing here matches the pattern the handle stays invalid, and the loop moves to the
        // next sub-folder.
        find_[2] = FindFirstFileA((path + "\\" + pattern_).c_str(), &d);
        if (find_[2] != INVALID_HANDLE_VALUE) {
            TakeName(d.cFileName);
            *shortName = static_cast<DWORD>(current_);
            return 0;
        }
    }
}

LONG NTVolumeEnumerator::GetDocumentInfo(DWORD shortName, VolumeDocumentInfo* info) {
    CriticalSectionGuard hold(LockSection());
    if (!info) Fatal("bad input argument", __LINE__);
    if (!active_) return HSM_ERROR_VOLUME_NOT_AVAILABLE;
    CheckInDrive();
    char folder[20];
    if (LONG status = volume_->GetDocumentPath(shortName, folder, sizeof folder, FALSE))
        return status;
    // One document may span several files that share its hex name, so the extension is left open
    // and their sizes are summed.
    std::string pattern =
        nt_->GetDocsPath(FALSE) + folder + "\\" + ShortNameToHex(shortName) + ".*";
    *info = VolumeDocumentInfo{};
    DWORD cluster = volume_->GetClusterSize();
    WIN32_FIND_DATAA d;
    HANDLE find = FindFirstFileA(pattern.c_str(), &d);
    if (find == INVALID_HANDLE_VALUE) return HSM_ERROR_STREAM_NOT_FOUND;
    do {
        if (Quad(d.ftLastWriteTime) > Quad(info->tlm)) info->tlm = d.ftLastWriteTime;
        if (Quad(d.ftLastWriteTime) > Quad(info->secondTime)) info->secondTime = d.ftLastWriteTime;
        info->size += uquad(d.nFileSizeHigh, d.nFileSizeLow);
        // With the cluster size not yet known, the plain size stands.
        DWORD low = d.nFileSizeLow;
        // Rounds up to whole clusters: 5000 bytes with 4096-byte clusters count as 8192.
        info->allocated += cluster ? (low + cluster - 1) / cluster * cluster : low;
    } while (FindNextFileA(find, &d));
    if (!FindClose(find)) HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, __LINE__);
    return 0;
}

// Replays the parent's search until it stands on the wanted folder, leaving it open so that
// NextFolder returns the one after it. If the folder is gone, the search ends closed with not
// found.
LONG NTVolumeEnumerator::Reposition(int level, const std::string& folder) {
    std::size_t cut = folder.rfind('\\');
    std::string parent = folder.substr(0, cut);
    std::string want = folder.substr(cut + 1);
    std::string name;
    LONG status = FirstFolder(level, parent, &name);
    while (status == 0 && name != want) status = NextFolder(level, &name);
    return status;
}

LONG NTVolumeEnumerator::Resume() {
    CriticalSectionGuard hold(LockSection());
    CheckInDrive();
    // With no number returned yet, or the searches still open, there is no position to rebuild.
    if (current_ == -1 || active_) {
        active_ = true;
        return 0;
    }
    LONG result = [&]() -> LONG {
        char folder[20];
        DWORD n = static_cast<DWORD>(current_);
        if (LONG status = volume_->GetDocumentPath(n, folder, sizeof folder, FALSE)) return status;
        currentFolder_ = nt_->GetDocsPath(FALSE) + folder;
        std::string want = ShortNameToHex(n) + ".BVK";
        WIN32_FIND_DATAA d;
        // The caller's pattern is used again, so the last file must still match it; the search
        // stops on that file and the next step returns its successor.
        find_[2] = FindFirstFileA((currentFolder_ + "\\" + pattern_).c_str(), &d);
        if (find_[2] == INVALID_HANDLE_VALUE) return HSM_ERROR_STREAM_NOT_FOUND;
        bool found = want == d.cFileName;
        while (!found && FindNextFileA(find_[2], &d)) found = want == d.cFileName;
        if (!found) return HSM_ERROR_STREAM_NOT_FOUND;
        if (LONG status = Reposition(1, currentFolder_)) return status;
        // NextFolderPath joins sub-folder names to the first-level folder, so the path is trimmed
        // only after the sub-folder search has been placed.
        currentFolder_ = currentFolder_.substr(0, currentFolder_.rfind('\\'));
        return Reposition(0, currentFolder_);
    }();
    // A failure may leave some levels open, and Close releases them so that a later attempt finds
    // every level free.
    if (result == 0)
        active_ = true;
    else
        Close();
    return result;
}

// Keeps current_, which Resume needs, and clears the end mark so that a resumed walk looks again
// for files after it.
void NTVolumeEnumerator::Close() {
    CriticalSectionGuard hold(LockSection());
    for (int level = 0; level < 3; ++level) CloseSearch(level);
    active_ = false;
    ended_ = false;
}
