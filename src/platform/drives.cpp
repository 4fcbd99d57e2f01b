/*
 * Answers the Win32 drive and volume calls for letters served either by a device backend or by a
 * plain folder on the host. A call parses its letter and asks the provider for a backend, which
 * then answers in the folder's place; without one the letter's folder is resolved and the host
 * file system supplies the facts. A folder's serial number and label live in a small metadata
 * file, made on first use. Registry quotas cap a folder drive, and its usage is kept in a count
 * file beside the metadata. File locks let several processes share both kinds of file.
 */
#include "platform/drives.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/home.h"
#include "platform/ioobject.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/registry.h"

namespace {

constexpr char kQuotaKey[] = "SOFTWARE\\Tessard\\Platform\\DriveQuota";
constexpr char kNtfs[] = "NTFS";
constexpr DWORD kNtfsFlags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;

std::mutex provider_lock;
DriveProvider provider;  // Requires: provider_lock held

char Upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

std::shared_ptr<DriveBackend> BackendOf(char letter) {
    DriveProvider p;
    {
        // Only the copy is made under the lock. The provider itself runs after the lock is
        // released, so it may take its time or call SetDriveProvider without deadlocking; a
        // replacement made meanwhile takes effect from the next lookup.
        std::lock_guard guard(provider_lock);
        p = provider;
    }
    return p ? p(letter) : nullptr;
}

// The drive letter a root names. Null is the current drive.
DWORD ParseRoot(LPCSTR root, char* letter) {
    std::string text;
    if (!root) {
        char cwd[MAX_PATH];
        const DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
        if (n == 0 || n >= sizeof cwd) return ERROR_PATH_NOT_FOUND;
        // Only the first two characters of the current directory matter here: "E:\DOCS" becomes
        // "E:", which then passes the same checks as a root given by the caller.
        text = std::string(cwd, 2);
    } else {
        text = root;
    }
    if (text.size() < 2 || text[1] != ':' || !std::isalpha(static_cast<unsigned char>(text[0])))
        return ERROR_INVALID_NAME;
    // "E:", "E:\" and "E:/" pass. "E:\DOCS" and "E:x" name a valid letter but not a root, so they
    // get a different error from text with no drive letter at all.
    if (text.size() > 3 || (text.size() == 3 && text[2] != '\\' && text[2] != '/'))
        return ERROR_DIR_NOT_ROOT;
    *letter = Upper(text[0]);
    return ERROR_SUCCESS;
}

// A folder-backed drive: its folder with links resolved.
enum class FolderState { kMissing, kNoMedium, kReady };

// Follows the letter's folder to its real path and writes `real` only for kReady. Later steps hash
// and compare that resolved path, so a drive link pointed at another folder gets that folder's
// serial number and label, as a changed medium would.
FolderState ResolveFolder(char letter, std::string* real) {
    std::string folder;
    if (DriveFolder(letter, &folder) != ERROR_SUCCESS) return FolderState::kMissing;
    char buf[PATH_MAX];
    struct stat st;
    if (!realpath(folder.c_str(), buf)) {
        // A link with nothing behind it is a drive without its medium.
        if (lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return FolderState::kNoMedium;
        return FolderState::kMissing;
    }
    if (stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) return FolderState::kMissing;
    *real = buf;
    return FolderState::kReady;
}

// Meant for the two states other than kReady; a ready folder passed here would come back as
// ERROR_PATH_NOT_FOUND.
DWORD FolderError(FolderState state) {
    return state == FolderState::kNoMedium ? ERROR_NOT_READY : ERROR_PATH_NOT_FOUND;
}

// ---- Metadata ---------------------------------------------------------------
// One small text file per folder: the folder it describes (path and inode),
// the serial number and the label. A file that describes another folder, or
// an older one at the same path, is a medium that is gone.

struct Metadata {
    std::string folder;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t born = 0;  // birth time in ns where the file system keeps one, else 0
    DWORD serial = 0;
    std::string label;
};

// The hash only gives a path of any length a fixed 16-digit file name. Two paths that hash alike
// would share a file, which is why the file also records its folder and Describes compares it.
std::string MetadataPath(const std::string& folder) {
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : folder) h = (h ^ c) * 0x100000001b3ull;
    char name[32];
    std::snprintf(name, sizeof name, "%016" PRIx64, h);
    return HomePath(std::string("drivemeta/") + name);
}

// Succeeds only when a valid serial line was read. A missing folder or inode line leaves the field
// as it was, and it is Describes that then rejects the result. Fields may already be filled when
// this returns false, so a caller that reads again must reset `m` first.
bool ReadMetadata(const std::string& path, Metadata* m) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    bool serial = false;
    while (std::getline(in, line)) {
        // Splits at the first space only, so values keep their own spaces: "label MY DISK" gives
        // the key "label" and the value "MY DISK".
        const std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "folder") {
            m->folder = value;
        } else if (key == "inode") {
            if (std::sscanf(value.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNd64, &m->device,
                            &m->inode, &m->born) != 3)
                return false;
        } else if (key == "serial") {
            unsigned long v = 0;
            char* end = nullptr;
            v = std::strtoul(value.c_str(), &end, 16);
            if (value.empty() || *end) return false;
            m->serial = static_cast<DWORD>(v);
            serial = true;
        } else if (key == "label") {
            m->label = value;
        }
    }
    return serial;
}

// Inode numbers come back soon after a folder is removed, so the birth time
// tells a new folder from the old one where the file system keeps it.
std::int64_t BirthNanos(const std::string& folder) {
    struct statx sx;
    // The call can succeed on a file system that keeps no birth time; the returned mask tells
    // whether the field was filled. The 0 used otherwise is stored and compared like any other
    // value, which leaves path, device and inode to identify the folder.
    if (statx(AT_FDCWD, folder.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
        return 0;
    return static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1000000000LL + sx.stx_btime.tv_nsec;
}

bool Describes(const Metadata& m, const std::string& folder, const struct stat& st,
               std::int64_t born) {
    return m.folder == folder && m.device == static_cast<std::uint64_t>(st.st_dev) &&
           m.inode == static_cast<std::uint64_t>(st.st_ino) && m.born == born;
}

// While this is not ERROR_SUCCESS, WriteMetadata returns it in place of its own result once the
// file is written and renamed. The new contents are therefore already visible to readers when the
// error is reported.
std::atomic<DWORD> metadataSyncFault{ERROR_SUCCESS};

// Writes the whole file under a new name, makes it durable, then renames it
// over the old one, so a reader sees the old metadata or the new, never part.
DWORD WriteMetadata(const std::string& path, const Metadata& m) {
    std::ostringstream text;
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X", m.serial);
    text << "folder " << m.folder << "\ninode " << m.device << ' ' << m.inode << ' ' << m.born
         << "\nserial " << serial << "\nlabel " << m.label << "\n";
    const std::string body = text.str();
    const std::string temp = path + ".new";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Win32FromErrno(errno);
    DWORD error = ERROR_SUCCESS;
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // pointing at an empty or partial file, with the old metadata already gone.
    if (write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()) || fsync(fd) != 0)
        error = errno ? Win32FromErrno(errno) : ERROR_WRITE_FAULT;
    close(fd);
    if (error == ERROR_SUCCESS && rename(temp.c_str(), path.c_str()) != 0)
        error = Win32FromErrno(errno);
    if (error != ERROR_SUCCESS) {
        unlink(temp.c_str());
        return error;
    }
    // The rename is durable only once the folder is: a label or serial
    // number that a crash could still undo is not reported as written.
    const int dir = open(HomePath("drivemeta").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return Win32FromErrno(errno);
    if (fsync(dir) != 0) error = Win32FromErrno(errno);
    close(dir);
    const DWORD injected = metadataSyncFault.load();
    return injected != ERROR_SUCCESS ? injected : error;
}

// Holds the metadata folder's lock: creations and label changes of every
// process take turns, so two first uses agree on one serial number.
class MetadataLock {
  public:
    // Each instance opens the lock file anew, and flock belongs to the open file, so threads of
    // one process exclude each other too. For the same reason a thread that holds one instance and
    // makes a second would wait for itself forever; LoadMetadata takes the caller's lock to avoid
    // that.
    MetadataLock() {
        EnsureHome();
        mkdir(HomePath("drivemeta").c_str(), 0755);
        fd_ = open(HomePath("drivemeta/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~MetadataLock() {
        // Closing the descriptor also drops the flock, since nothing here duplicates it.
        if (fd_ >= 0) close(fd_);
    }
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The metadata of a ready folder, made on first use with a random serial
// number and no label. `lock` is the caller's when it means to change it.
DWORD LoadMetadata(const std::string& folder, Metadata* m, const MetadataLock* lock) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return Win32FromErrno(errno);
    const std::int64_t born = BirthNanos(folder);
    const std::string path = MetadataPath(folder);
    // The common case needs no lock: files are replaced by rename, so this read sees one complete
    // version. Only a missing file, or one that describes another folder, goes on to the locked
    // path below.
    if (ReadMetadata(path, m) && Describes(*m, folder, st, born)) return ERROR_SUCCESS;
    std::unique_ptr<MetadataLock> own;
    if (!lock) {
        own = std::make_unique<MetadataLock>();
        lock = own.get();
    }
    if (!lock->held()) return Win32FromErrno(errno);
    *m = Metadata{};
    // Checked again under the lock, because another process may have made the metadata between the
    // first read and the lock. Without this check both would write a serial number, and the one
    // already handed out by the first would change.
    if (ReadMetadata(path, m) && Describes(*m, folder, st, born)) return ERROR_SUCCESS;
    Metadata fresh;
    fresh.born = born;
    fresh.folder = folder;
    fresh.device = static_cast<std::uint64_t>(st.st_dev);
    fresh.inode = static_cast<std::uint64_t>(st.st_ino);
    // Draws again on 0, so a serial number made here is never 0.
    do {
        if (!RtlGenRandom(&fresh.serial, sizeof fresh.serial)) return GetLastError();
    } while (fresh.serial == 0);
    const DWORD error = WriteMetadata(path, fresh);
    if (error != ERROR_SUCCESS) return error;
    *m = fresh;
    return ERROR_SUCCESS;
}

// ---- Space ------------------------------------------------------------------

void AddUsage(const std::string& dir, ULONGLONG cluster, ULONGLONG* total) {
    // A folder that cannot be opened, or an entry that disappears during the walk, is skipped
    // without an error, so the total covers what could be read.
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat does not follow links, so a symbolic link adds nothing and the walk cannot leave
        // the tree or circle through one. A file with two hard links inside the tree is counted
        // once for each name.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            AddUsage(path, cluster, total);
        } else if (S_ISREG(st.st_mode)) {
            // Rounds up to whole clusters: with 4096-byte clusters a file of 5000 bytes gives
            // (5000 + 4095) / 4096 = 2 clusters, or 8192 bytes, and an empty file gives 0. The
            // cluster must not be 0; DriveUsageBytes sees to that.
            const auto size = static_cast<ULONGLONG>(st.st_size);
            *total += (size + cluster - 1) / cluster * cluster;
        }
    }
    closedir(d);
}

ULONGLONG ClusterOf(const std::string& root) {
    struct statvfs vfs;
    return statvfs(root.c_str(), &vfs) == 0 && vfs.f_frsize ? vfs.f_frsize : 4096;
}

DWORD FolderSpace(const std::string& path, char letter, const std::string& root, DriveSpace* out) {
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs) != 0) return Win32FromErrno(errno);
    // statvfs counts its blocks in f_frsize units, so that is the multiplier for all three sizes
    // below; f_bsize stands in only when it is 0.
    const ULONGLONG unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    out->bytesPerSector = kFolderBytesPerSector;
    out->sectorsPerCluster =
        static_cast<DWORD>(unit >= kFolderBytesPerSector ? unit / kFolderBytesPerSector : 1);
    out->total = unit * vfs.f_blocks;
    out->totalFree = unit * vfs.f_bfree;
    out->callerFree = unit * vfs.f_bavail;
    // With a quota the drive looks as large as the quota, but its free space never exceeds what
    // the host has. For a quota of 100 MB with 30 MB used and 50 MB free on the host, 70 MB is
    // left and 50 MB is reported. Usage above the quota gives 0, since the unsigned subtraction
    // would wrap. A path without a drive letter has no account and keeps the host's figures.
    if (auto account = letter ? DriveAccountOf(letter, root) : nullptr) {
        const ULONGLONG quota = account->Capacity();
        const ULONGLONG used = account->Used();
        const ULONGLONG left = quota > used ? quota - used : 0;
        out->total = quota;
        out->totalFree = std::min(left, out->totalFree);
        out->callerFree = std::min(left, out->callerFree);
    }
    return ERROR_SUCCESS;
}

// The space of the drive holding a folder ("E:\", "E:\DOCS").
DWORD SpaceOf(LPCSTR directory, DriveSpace* out) {
    TranslatedPath t;
    DWORD e = TranslateNtPath(directory, &t);
    if (e != ERROR_SUCCESS) return e;
    if (t.kind != NtPathKind::kFile) return ERROR_INVALID_NAME;
    // A backend answers for its whole drive before the path is looked at, so a folder that does
    // not exist on it is not refused here, while on a folder drive it is.
    if (t.drive)
        if (auto backend = BackendOf(t.drive)) return backend->QuerySpace(out);
    struct stat st;
    if (!t.exists || stat(t.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ERROR_PATH_NOT_FOUND;
    return FolderSpace(t.path, t.drive, t.root, out);
}

// ---- Names ------------------------------------------------------------------

bool ValidLabel(const std::string& label) {
    // Rejecting control characters also protects the metadata file, which holds one field per
    // line: a newline in a label would start another field. It keeps a zero byte from strchr as
    // well, which would match the terminator. Bytes from 0x80 up are accepted.
    for (unsigned char c : label)
        if (c < 0x20 || c == 0x7F || std::strchr("*?/\\|<>\":", c)) return false;
    return true;
}

DWORD PutText(const std::string& text, LPSTR buffer, DWORD size) {
    // A null buffer means the caller does not want this text and is no error. Otherwise the
    // terminator must fit too: "DATA" needs a size of 5, and a text that does not fit is not cut
    // short.
    if (!buffer) return ERROR_SUCCESS;
    if (text.size() + 1 > size) return ERROR_BAD_LENGTH;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return ERROR_SUCCESS;
}

// ---- The volume device --------------------------------------------------------

class FolderDriveHandle : public IoObject, public DeviceControlTarget {
  public:
    FolderDriveHandle(int fd, bool canWrite) : fd_(fd), canWrite_(canWrite) {}
    ~FolderDriveHandle() override { Close(); }
    // May run more than once, as the destructor calls it again; fd_ turns -1 under the lock, so
    // the descriptor is closed once and a later Flush gets ERROR_INVALID_HANDLE.
    void Close() override {
        std::lock_guard guard(lock_);
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    BOOL Read(void*, DWORD, DWORD* done, OVERLAPPED*) override {
        if (done) *done = 0;
        return Fail(ERROR_INVALID_FUNCTION);
    }
    BOOL Write(const void*, DWORD, DWORD* done, OVERLAPPED*) override {
        if (done) *done = 0;
        return Fail(ERROR_INVALID_FUNCTION);
    }
    BOOL Flush() override {
        // The descriptor is opened read-only whatever the caller asked for, so the right to flush
        // comes from the access recorded at opening. syncfs then writes out the whole file system
        // that holds the folder, not just the folder.
        if (!canWrite_) return Fail(ERROR_ACCESS_DENIED);
        std::lock_guard guard(lock_);
        if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
        if (syncfs(fd_) != 0) return Fail(Win32FromErrno(errno));
        return TRUE;
    }
    BOOL Control(DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD returned) override {
        if (returned) *returned = 0;
        return Fail(ERROR_INVALID_FUNCTION);
    }

  private:
    std::mutex lock_;
    int fd_;
    bool canWrite_;
};

}  // namespace

void SetDriveProvider(DriveProvider p) {
    std::lock_guard guard(provider_lock);
    provider = std::move(p);
}

UINT GetDriveTypeA(LPCSTR root) {
    char letter;
    if (ParseRoot(root, &letter) != ERROR_SUCCESS) return DRIVE_NO_ROOT_DIR;
    if (auto backend = BackendOf(letter)) return backend->Type();
    std::string folder;
    switch (ResolveFolder(letter, &folder)) {
        case FolderState::kReady:
            return DRIVE_FIXED;
        case FolderState::kNoMedium:
            // Keeps a drive without its medium apart from a letter that does not exist.
            // QueryDosDeviceA relies on this: its list leaves out only DRIVE_NO_ROOT_DIR, so the
            // empty drive is still named.
            return DRIVE_UNKNOWN;
        case FolderState::kMissing:
            break;
    }
    return DRIVE_NO_ROOT_DIR;
}

BOOL GetVolumeInformationA(LPCSTR root, LPSTR label, DWORD labelSize, DWORD* serial,
                           DWORD* maxComponentLength, DWORD* flags, LPSTR fileSystem,
                           DWORD fileSystemSize) {
    char letter;
    DWORD e = ParseRoot(root, &letter);
    if (e != ERROR_SUCCESS) return Fail(e);
    DriveVolumeInfo info;
    if (auto backend = BackendOf(letter)) {
        e = backend->QueryVolume(&info);
    } else {
        std::string folder;
        const FolderState state = ResolveFolder(letter, &folder);
        Metadata m;
        // Asking can write: on a folder's first use LoadMetadata makes the serial number and
        // stores it. If that cannot be stored, the call fails instead of giving out a number that
        // would differ next time.
        e = state == FolderState::kReady ? LoadMetadata(folder, &m, nullptr) : FolderError(state);
        if (e == ERROR_SUCCESS) {
            struct statvfs vfs;
            info.label = m.label;
            info.serial = m.serial;
            info.maxComponentLength =
                statvfs(folder.c_str(), &vfs) == 0 && vfs.f_namemax ? vfs.f_namemax : 255;
            info.flags = kNtfsFlags;
            info.fileSystem = kNtfs;
        }
    }
    // Both texts must fit before any of the numbers is written, so on failure serial,
    // maxComponentLength and flags keep the caller's values.
    if (e == ERROR_SUCCESS) e = PutText(info.label, label, labelSize);
    if (e == ERROR_SUCCESS) e = PutText(info.fileSystem, fileSystem, fileSystemSize);
    if (e != ERROR_SUCCESS) return Fail(e);
    if (serial) *serial = info.serial;
    if (maxComponentLength) *maxComponentLength = info.maxComponentLength;
    if (flags) *flags = info.flags;
    return TRUE;
}

// Stays in force for later metadata writes until it is called again with ERROR_SUCCESS.
void FailDriveMetadataSync(DWORD error) {
    metadataSyncFault.store(error);
}

BOOL SetVolumeLabelA(LPCSTR root, LPCSTR label) {
    char letter;
    DWORD e = ParseRoot(root, &letter);
    if (e != ERROR_SUCCESS) return Fail(e);
    // A null label is treated as an empty one and so removes the label.
    const std::string text = label ? label : "";
    if (!ValidLabel(text)) return Fail(ERROR_INVALID_NAME);
    if (auto backend = BackendOf(letter)) {
        e = backend->SetLabel(text);
        return e == ERROR_SUCCESS ? TRUE : Fail(e);
    }
    std::string folder;
    const FolderState state = ResolveFolder(letter, &folder);
    if (state != FolderState::kReady) return Fail(FolderError(state));
    // This limit holds for folder drives only; a backend was handed the text earlier and applies
    // its own.
    if (text.size() > kNtfsLabelMax) return Fail(ERROR_LABEL_TOO_LONG);
    // Held from the read to the write, so a change by another process cannot fall between them and
    // be overwritten with older fields. An unchanged label is not written again.
    MetadataLock lock;
    Metadata m;
    e = LoadMetadata(folder, &m, &lock);
    if (e == ERROR_SUCCESS && m.label != text) {
        m.label = text;
        e = WriteMetadata(MetadataPath(folder), m);
    }
    return e == ERROR_SUCCESS ? TRUE : Fail(e);
}

BOOL GetDiskFreeSpaceA(LPCSTR root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                       DWORD* freeClusters, DWORD* totalClusters) {
    DriveSpace space;
    const DWORD e = SpaceOf(root ? root : ".", &space);
    if (e != ERROR_SUCCESS) return Fail(e);
    const ULONGLONG cluster =
        static_cast<ULONGLONG>(space.bytesPerSector) * std::max<DWORD>(space.sectorsPerCluster, 1);
    auto clusters = [&](ULONGLONG bytes) {
        // The counts are 32 bits wide, so a large drive is capped instead of wrapping to a small
        // number. With 4096-byte clusters the cap is reached just below 16 TiB;
        // GetDiskFreeSpaceExA returns the full 64-bit sizes.
        return static_cast<DWORD>(std::min<ULONGLONG>(bytes / cluster, 0xFFFFFFFFull));
    };
    if (sectorsPerCluster) *sectorsPerCluster = space.sectorsPerCluster;
    if (bytesPerSector) *bytesPerSector = space.bytesPerSector;
    if (freeClusters) *freeClusters = clusters(space.callerFree);
    if (totalClusters) *totalClusters = clusters(space.total);
    return TRUE;
}

BOOL GetDiskFreeSpaceExA(LPCSTR directory, ULARGE_INTEGER* free_to_caller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* total_free) {
    DriveSpace space;
    const DWORD e = SpaceOf(directory ? directory : ".", &space);
    if (e != ERROR_SUCCESS) return Fail(e);
    if (free_to_caller) free_to_caller->QuadPart = space.callerFree;
    if (total) total->QuadPart = space.total;
    if (total_free) total_free->QuadPart = space.totalFree;
    return TRUE;
}

DWORD QueryDosDeviceA(LPCSTR name, LPSTR target, DWORD size) {
    std::vector<std::string> answers;
    if (!name) {
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            const std::string root = std::string(1, letter) + ":";
            if (GetDriveTypeA(root.c_str()) != DRIVE_NO_ROOT_DIR) answers.push_back(root);
        }
    } else {
        // The name must be exactly a letter and a colon: "E:\" is refused here, although ParseRoot
        // would accept it.
        const std::string text = name;
        if (text.size() != 2 || text[1] != ':' ||
            !std::isalpha(static_cast<unsigned char>(text[0]))) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        const char letter = Upper(text[0]);
        std::string answer;
        DWORD e = ERROR_SUCCESS;
        if (auto backend = BackendOf(letter)) {
            e = backend->DosDeviceTarget(&answer);
        } else {
            std::string folder;
            if (ResolveFolder(letter, &folder) == FolderState::kReady)
                answer = "\\??\\" + folder;
            else
                e = ERROR_FILE_NOT_FOUND;
        }
        if (e != ERROR_SUCCESS) {
            SetLastError(e);
            return 0;
        }
        answers.push_back(answer);
    }
    std::string out;
    // Each answer ends in a zero byte and one more ends the list, so "C:" and "E:" make 3 + 3 + 1
    // = 7 bytes. The returned length counts every terminator. A buffer that is too small gets
    // nothing, not a part of the list.
    for (const std::string& a : answers) out += a + '\0';
    out += '\0';
    if (!target || out.size() > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(target, out.data(), out.size());
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(out.size());
}

HANDLE DriveCreateFile(char letter, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    letter = Upper(letter);
    if (auto backend = BackendOf(letter)) return backend->Open(access, share, disposition, flags);
    std::string folder;
    const FolderState state = ResolveFolder(letter, &folder);
    if (state != FolderState::kReady) {
        SetLastError(state == FolderState::kNoMedium ? ERROR_NOT_READY : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DWORD e = ERROR_SUCCESS;
    // The folder already exists and cannot be replaced or emptied through its drive, so only
    // OPEN_EXISTING and OPEN_ALWAYS go on. The share mode and flags have no effect on a folder
    // drive.
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
        e = ERROR_INVALID_PARAMETER;
    else if (disposition == CREATE_NEW)
        e = ERROR_FILE_EXISTS;
    else if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)
        e = ERROR_ACCESS_DENIED;
    if (e != ERROR_SUCCESS) {
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return INVALID_HANDLE_VALUE;
    }
    const bool canWrite =
        access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
    SetLastError(ERROR_SUCCESS);
    // The handle object takes over the descriptor and closes it.
    return RegisterHandle(std::make_shared<FolderDriveHandle>(fd, canWrite));
}

namespace {

// The quota value of "X:" as the registry holds it now; 0 for none.
ULONGLONG ReadQuota(char upper) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kQuotaKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return 0;
    const char value[3] = {upper, ':', 0};
    BYTE data[64] = {};
    // One byte less than the zeroed buffer, so text stored without a terminator still ends inside
    // it. A value too long for this fails the query and counts as no quota.
    DWORD type = 0, size = sizeof data - 1;
    const LONG e = RegQueryValueExA(key, value, nullptr, &type, data, &size);
    RegCloseKey(key);
    if (e != ERROR_SUCCESS) return 0;
    // A DWORD reaches only to 4 GiB less one byte; a larger quota has to be stored as decimal
    // text. Text must be a number to its end, so "500" is 500 bytes while "500MB" is no quota.
    if (type == REG_DWORD && size == sizeof(DWORD)) {
        DWORD v;
        std::memcpy(&v, data, sizeof v);
        return v;
    }
    if (type == REG_SZ) {
        const char* text = reinterpret_cast<const char*>(data);
        char* end = nullptr;
        const unsigned long long v = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0') return v;
    }
    return 0;
}

// Each letter's quota, read again only once the key has changed (in any
// process): every open for writing asks. The registry is never called
// with quota_lock held (a registry transaction may open files).
struct QuotaEntry {
    ULONGLONG stamp = 0;
    ULONGLONG bytes = 0;
};
std::mutex quota_lock;
QuotaEntry quotas[26];  // Requires: quota_lock held

RegKeyWatch& QuotaWatch() {
    // Created on first use and not destroyed, so a thread still opening files while the process
    // exits can go on using it.
    static RegKeyWatch* watch = new RegKeyWatch(kQuotaKey);
    return *watch;
}

}  // namespace

ULONGLONG DriveQuotaBytes(char letter) {
    const char upper = Upper(letter);
    if (upper < 'A' || upper > 'Z') return 0;
    // The stamp is taken before the value is read. If the key changes in between, the new value is
    // stored under the old stamp and simply read again next time; the other order could keep an
    // old value under a new stamp. A stamp of 0 bypasses the cache both ways, and an unused entry
    // also holds 0, so it cannot match.
    const ULONGLONG stamp = QuotaWatch().Stamp();
    QuotaEntry& entry = quotas[upper - 'A'];
    if (stamp != 0) {
        std::lock_guard guard(quota_lock);
        if (entry.stamp == stamp) return entry.bytes;
    }
    const ULONGLONG bytes = ReadQuota(upper);
    if (stamp != 0) {
        std::lock_guard guard(quota_lock);
        entry = QuotaEntry{stamp, bytes};
    }
    return bytes;
}

ULONGLONG DriveUsageBytes(const std::string& root, ULONGLONG cluster) {
    ULONGLONG total = 0;
    AddUsage(root, cluster ? cluster : 1, &total);
    return total;
}

// ---- Usage counts -------------------------------------------------------------
// A count file holds one line: the medium's identity and the bytes in use.

DriveAccount::DriveAccount(const DriveAccountInfo& info) : info_(info), capacity_(info.capacity) {
    fd_ = open(info_.countPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

DriveAccount::~DriveAccount() {
    if (fd_ >= 0) close(fd_);
}

// Rounds the same way as the walk in AddUsage, so 1 byte costs a full cluster and 0 bytes cost
// nothing; a cluster of 0 counts as 1.
ULONGLONG DriveAccount::Round(ULONGLONG bytes) const {
    const ULONGLONG c = info_.cluster ? info_.cluster : 1;
    return (bytes + c - 1) / c * c;
}

// Call with lock_ and the file lock held, because it may rewrite the file. The identity can
// contain spaces, so the number is taken after the last one: "/d/E 5:77:0 8192" splits into "/d/E
// 5:77:0" and 8192. The newline must follow the digits, since a line cut off as "81" would
// otherwise pass for a smaller count.
DWORD DriveAccount::Load(ULONGLONG* used) {
    char text[512] = {};
    const ssize_t n = pread(fd_, text, sizeof text - 1, 0);
    if (n < 0) return Win32FromErrno(errno);
    const std::string line(text, static_cast<std::size_t>(n));
    const std::size_t space = line.rfind(' ');
    if (space != std::string::npos && line.compare(0, space, info_.identity) == 0) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(line.c_str() + space + 1, &end, 10);
        if (end != line.c_str() + space + 1 && *end == '\n') {
            *used = v;
            return ERROR_SUCCESS;
        }
    }
    // Missing, torn or another medium's: one walk makes it again.
    *used = DriveUsageBytes(info_.root, info_.cluster);
    return Store(*used);
}

DWORD DriveAccount::Store(ULONGLONG used) {
    const std::string line = info_.identity + " " + std::to_string(used) + "\n";
    // The truncation removes the rest of a longer old line: writing 0 over 1048576 would otherwise
    // leave "48576" on a line of its own.
    if (pwrite(fd_, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()) ||
        ftruncate(fd_, static_cast<off_t>(line.size())) != 0)
        return Win32FromErrno(errno);
    return ERROR_SUCCESS;
}

namespace {
// Holds the count file's lock against other processes.
class CountFileLock {
  public:
    explicit CountFileLock(int fd) : fd_(fd) {
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                // Clears only this object's copy, so held() reports the failure and the destructor
                // does not unlock; the account still owns the descriptor.
                fd_ = -1;
                break;
            }
        }
    }
    ~CountFileLock() {
        if (fd_ >= 0) flock(fd_, LOCK_UN);
    }
    bool held() const { return fd_ >= 0; }

  private:
    int fd_;
};
}  // namespace

void DriveAccount::Reopen() {
    // A count file removed under the open descriptor is a count that is
    // missing: a new file is made, and walked for.
    struct stat st;
    if (fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_nlink > 0) return;
    if (fd_ >= 0) close(fd_);
    fd_ = open(info_.countPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

ULONGLONG DriveAccount::Used() {
    std::lock_guard guard(lock_);
    // The order matters. lock_ comes first because threads sharing this account share one
    // descriptor, and flock does not exclude them from each other. Reopen may replace the
    // descriptor, so it has to come before the file lock. The result 0 means either an empty drive
    // or a count that could not be locked or loaded.
    Reopen();
    CountFileLock file(fd_);
    ULONGLONG used = 0;
    if (!file.held() || Load(&used) != ERROR_SUCCESS) return 0;
    return used;
}

DWORD DriveAccount::Update(const std::function<DWORD(ULONGLONG used, LONGLONG* delta)>& change) {
    std::lock_guard guard(lock_);
    Reopen();
    CountFileLock file(fd_);
    if (!file.held()) return fd_ < 0 ? ERROR_OPEN_FAILED : Win32FromErrno(errno);
    ULONGLONG used = 0;
    if (DWORD e = Load(&used)) return e;
    LONGLONG delta = 0;
    // `change` runs with both locks held, so its decision and the new count are one step for other
    // threads and processes. It must not call Used or Update on the same account, which would
    // deadlock. The capacity is not checked here; that is left to `change`.
    const DWORD result = change(used, &delta);
    // The delta is applied even when `change` returns an error, so work done before a failure is
    // still counted. Freeing more than is recorded stops at 0: 4096 used with a delta of -8192
    // gives 0, not a wrapped number.
    if (delta != 0) {
        const ULONGLONG freed = static_cast<ULONGLONG>(-delta);
        used = delta > 0 ? used + static_cast<ULONGLONG>(delta) : (freed > used ? 0 : used - freed);
        // A count that cannot be stored is made again by the next walk.
        if (Store(used) != ERROR_SUCCESS) ftruncate(fd_, 0);
    }
    return result;
}

std::shared_ptr<DriveAccount> DriveAccountOf(char letter, const std::string& root) {
    DriveAccountInfo info;
    if (auto backend = BackendOf(Upper(letter))) {
        if (!backend->Account(root, &info)) return nullptr;
    } else {
        const ULONGLONG quota = DriveQuotaBytes(letter);
        if (!quota) return nullptr;
        struct stat st;
        if (stat(root.c_str(), &st) != 0) return nullptr;
        // Beside the folder's serial number: a folder made anew is a new
        // medium with a count of its own.
        info.root = root;
        info.countPath = MetadataPath(root) + ".used";
        info.identity = root + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) +
                        ":" + std::to_string(BirthNanos(root));
        info.capacity = quota;
        info.cluster = ClusterOf(root);
        EnsureHome();
        // The folder has to exist before the account is built: its constructor creates the count
        // file but not the folders above it.
        mkdir(HomePath("drivemeta").c_str(), 0755);
    }
    static std::mutex accounts_lock;
    static auto* accounts = new std::map<std::string, std::shared_ptr<DriveAccount>>;
    std::lock_guard guard(accounts_lock);
    // One account for each count file, so callers in this process share its mutex as well as its
    // descriptor. A changed identity, as when the folder was made anew, puts a new account in the
    // slot; holders of the old one keep it alive until they let go. A changed quota alone only
    // updates the capacity, without another walk.
    auto& slot = (*accounts)[info.countPath];
    if (!slot || slot->info_.identity != info.identity || slot->info_.root != info.root)
        slot = std::make_shared<DriveAccount>(info);
    else
        slot->capacity_ = info.capacity;
    return slot;
}

// Reads args[0] unchecked, so the list must not be empty; FormatCommand passes it on only after
// finding a valid drive there.
DWORD DriveBackend::Format(const std::vector<std::string>& args) {
    std::fprintf(stderr, "Drive %s cannot be formatted here.\n", args[0].c_str());
    return FORMAT_REFUSED;
}

DWORD FormatCommand(const std::vector<std::string>& args) {
    const std::string drive = args.empty() ? "" : args[0];
    if (drive.size() != 2 || drive[1] != ':' ||
        !std::isalpha(static_cast<unsigned char>(drive[0]))) {
        std::fprintf(stderr, "Invalid drive specification - %s\n", drive.c_str());
        return FORMAT_REFUSED;
    }
    // A device backend formats its own media.
    if (auto backend = BackendOf(Upper(drive[0]))) return backend->Format(args);
    // A folder on the host has no medium of its own to format: emptying it
    // would be a delete of the host's files, not a format.
    std::fprintf(stderr, "Drive %s is a folder on this computer and cannot be formatted.\n",
                 drive.c_str());
    return FORMAT_REFUSED;
}
