/*
 * Keeps emulated removable drives and their cartridges as small text files and folder trees under
 * the home's media folder, and shows them to the program as drive letters, volume devices and
 * physical disks. State is loaded and changed under DrivesLock, which also drops parsed records
 * once another process has changed something. A change runs load, modify, save, then Present,
 * which points the letter's symbolic link at the tree of the side in the drive or at nothing.
 * Timed formats sleep outside the lock and then check that the same load is still there.
 * InstallEmulatedDrives hooks all this into the drive and device layers.
 */
#include "platform/jukedrive.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/paths.h"
#include "platform/scsi.h"
#include "platform/sync.h"

namespace {

constexpr char kFat[] = "FAT";
constexpr char kNtfs[] = "NTFS";
constexpr std::size_t kFatLabelMax = 11;
// Taken off the disk's size when a side records no partition length; see UsableBytes.
constexpr ULONGLONG kDefaultPartitionOffset = 16384;
constexpr DWORD kFirstSerial = 0x00010001;
// The one pass-through command the disk carries out; PassThrough answers the others with sense
// data.
constexpr UCHAR kFormatUnit = 0x04;

std::string MediaPath(const std::string& relative) {
    return HomePath("media/" + relative);
}

// "e", "E:", "e:\" all name drive E:.
bool NormalLetter(const std::string& text, std::string* letter) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    // Anything after the colon but a single backslash is refused, so a path such as "e:\dir" does
    // not pass for a drive. The letter comes out in upper case, which the state file and link
    // names rely on.
    if (text.size() > 1 && text.substr(1) != ":" && text.substr(1) != ":\\") return false;
    *letter =
        std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])))) + ":";
    return true;
}

std::string DriveStatePath(const std::string& letter) {
    return MediaPath("drives/" + letter.substr(0, 1) + ".state");
}
// The link is in the home's own drives folder, while the state files are in media/drives. Paths
// below the letter resolve through this link, so replacing it swaps the whole tree at once.
std::string LinkPath(const std::string& letter) {
    return HomePath("drives/" + letter.substr(0, 1));
}
// Nothing in this code creates this path, so a link to it dangles and opening a file below the
// letter fails as long as no medium is shown.
std::string NoMediumPath(const std::string& letter) {
    return MediaPath("drives/" + letter.substr(0, 1) + ".none");
}
std::string SideFolder(const std::string& id, int side) {
    return MediaPath("cartridges/" + id + "/side" + std::to_string(side));
}

// Wall time rather than a per-process counter, because a drive's arrival time is saved in its
// state file and must mean the same to every process that reads it.
ULONGLONG WallMs() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return FileTimeToUInt64(now) / kFileTimeTicksPerMs;
}

// Parsed state files of this process, kept while the drives' change count
// stays as it was when they were read. Requires: the drives' lock.
struct StateCache {
    // Stands for "nothing read yet": it differs from the count an ordinary lock file holds, so the
    // next DrivesLock clears the maps and takes the file's count.
    std::uint64_t version = ~0ull;
    std::map<std::string, JukeDrive> drives;
    std::map<std::string, JukeMedium> media;
};
StateCache& Cache() {
    // Allocated once and not destroyed, so code that still runs while the process exits finds it
    // alive. The mutex and the lock's shared state below are held the same way.
    static auto* cache = new StateCache;
    return *cache;
}

// Holds the drives' lock for the life of one operation: this process's
// threads take turns on a mutex, and the process holds the lock file's lock
// against the others. One descriptor per process (and home) serves. The
// lock file also holds the count of changes every writer raises, so a
// reader knows whether what it parsed before still holds.
class DrivesLock {
  public:
    // The mutex must come first. flock belongs to the open file, and all threads use the same
    // descriptor, so a second thread's flock would succeed at once. The mutex is not recursive: a
    // function that takes a DrivesLock must not be called while this thread holds one.
    DrivesLock() : hold_(Mutex()) {
        const std::string path = MediaPath("drives.lock");
        State& s = Shared();
        // Opens the lock file on first use, again after a failed open, and when the home has moved
        // to another folder, in which case the old descriptor is closed first.
        if (s.fd < 0 || s.path != path) {
            if (s.fd >= 0) ::close(s.fd);
            s.path = path;
            s.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
            // In a new home the media folder is missing. It is made and the open tried once more;
            // O_CREAT makes the file but not its folders.
            if (s.fd < 0 && errno == ENOENT) {
                EnsureHome();
                ::mkdir(MediaPath("").c_str(), 0770);
                s.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
            }
            ::mkdir(MediaPath("drives").c_str(), 0770);
            // Records read under another home must not be served for this one, so the cache is
            // marked as read at no known count.
            Cache().version = ~0ull;
        }
        fd_ = s.fd;
        // A signal can end the wait for another process with EINTR; the empty loop goes back to
        // waiting.
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
        // Read only after the flock is held, since another process raises the count while it holds
        // the lock. An empty new file reads as 0.
        const std::uint64_t version = Version();
        if (version != Cache().version) {
            Cache().drives.clear();
            Cache().media.clear();
            Cache().version = version;
        }
    }
    ~DrivesLock() {
        // Runs before hold_ is destroyed, so the file lock is given up while the mutex is still
        // held. The other way round, this unlock could release a lock that the next thread had
        // just taken on the shared descriptor.
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }
    DrivesLock(const DrivesLock&) = delete;
    DrivesLock& operator=(const DrivesLock&) = delete;

    // Requires: the lock held (any DrivesLock of this thread).
    static void Changed() {
        State& s = Shared();
        // This process drops its own records too, and the next load reads the files again. The
        // count kept below then matches the file, so the next DrivesLock does not clear the cache
        // a second time.
        Cache().drives.clear();
        Cache().media.clear();
        std::uint64_t version = 0;
        if (s.fd >= 0 && ::pread(s.fd, &version, sizeof version, 0) != sizeof version) version = 0;
        ++version;
        // If the new count cannot be written, the cache is marked unknown and the next lock reads
        // everything afresh. With 7 in the file, a good write leaves 8 both there and in the
        // cache.
        if (s.fd >= 0 && ::pwrite(s.fd, &version, sizeof version, 0) != sizeof version)
            version = ~0ull;
        Cache().version = version;
    }

  private:
    struct State {
        std::string path;
        int fd = -1;
    };
    static std::mutex& Mutex() {
        static auto* m = new std::mutex;
        return *m;
    }
    static State& Shared() {
        static auto* s = new State;  // Requires: Mutex() held
        return *s;
    }
    std::uint64_t Version() const {
        std::uint64_t version = 0;
        if (fd_ < 0 || ::pread(fd_, &version, sizeof version, 0) != sizeof version) return 0;
        return version;
    }
    std::lock_guard<std::mutex> hold_;
    int fd_ = -1;
};

// An empty value is written as "-", because the parsers read words with >>, which would find
// nothing and fail the whole file. Values passed here must hold no white space, since >> stops at
// it.
std::string Word(const std::string& text) {
    return text.empty() ? "-" : text;
}
std::string Unword(const std::string& text) {
    return text == "-" ? std::string() : text;
}

// Written beside, then renamed over, so a reader never meets half a file.
bool WriteWhole(const std::string& path, const std::string& text) {
    // The temporary name is fixed for each file, so two writers at once would share it; callers
    // hold the drives' lock.
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out) return false;
        out << text;
        // The flush brings out errors such as a full disk before the rename, so a failed write
        // leaves the old file in place. The block closes the stream before the new file takes the
        // name.
        out.flush();
        if (!out) return false;
    }
    return ::rename(temporary.c_str(), path.c_str()) == 0;
}

bool ReadWhole(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

// ---- Records ------------------------------------------------------------------

std::string SerializeDrive(const JukeDrive& d) {
    std::ostringstream out;
    out << "letter " << d.letter << "\nchanger " << d.changer << "\nelement " << d.element
        << "\naddress " << int(d.port) << ' ' << int(d.path) << ' ' << int(d.target) << ' '
        << int(d.lun) << "\nnumber " << d.number << "\ncartridge " << Word(d.cartridge) << "\nside "
        << d.side << "\narrived " << d.arrived << "\ntiming " << d.timing.move << ' '
        << d.timing.initialize << ' ' << d.timing.spinUp << ' ' << d.timing.formatUnit << ' '
        << d.timing.fileSystem << '\n';
    return out.str();
}

// Reads the "key values" lines in whatever order they come. An unknown key or a value that does
// not parse refuses the file, and so does a missing letter line. Other keys may be absent, and
// their fields keep what the caller put in *d.
bool ParseDrive(const std::string& text, JukeDrive* d) {
    std::istringstream in(text);
    bool named = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string key, word;
        int a = 0, b = 0, c = 0, e = 0;
        f >> key;
        if (key == "letter") {
            f >> d->letter;
            named = true;
        } else if (key == "changer") {
            f >> d->changer;
        } else if (key == "element") {
            f >> a;
            d->element = WORD(a);
        } else if (key == "address") {
            f >> a >> b >> c >> e;
            d->port = UCHAR(a), d->path = UCHAR(b), d->target = UCHAR(c), d->lun = UCHAR(e);
        } else if (key == "number") {
            f >> d->number;
        } else if (key == "cartridge") {
            f >> word;
            d->cartridge = Unword(word);
        } else if (key == "side") {
            f >> d->side;
        } else if (key == "arrived") {
            f >> d->arrived;
        } else if (key == "timing") {
            f >> d->timing.move >> d->timing.initialize >> d->timing.spinUp >>
                d->timing.formatUnit >> d->timing.fileSystem;
        } else if (!key.empty()) {
            return false;
        }
        if (f.fail()) return false;
    }
    return named;
}

// A state file parsed, from the cache while nothing changed. Requires: the
// drives' lock.
template <class T>
bool LoadState(const std::string& path, bool (*parse)(const std::string&, T*),
               std::map<std::string, T>* cache, T* out) {
    // Only records that parsed well are kept, so a missing or broken file is tried again at each
    // call. After a false return *out may be partly filled.
    if (auto it = cache->find(path); it != cache->end()) {
        *out = it->second;
        return true;
    }
    std::string text;
    *out = T{};
    if (!ReadWhole(path, &text) || !parse(text, out)) return false;
    (*cache)[path] = *out;
    return true;
}

// Requires: the drives' lock.
bool LoadDrive(const std::string& letter, JukeDrive* d) {
    return LoadState(DriveStatePath(letter), ParseDrive, &Cache().drives, d);
}
bool SaveDrive(const JukeDrive& d) {
    // The count is raised before the file is written. If the process dies in between, others
    // merely read the same file again; in the opposite order they would go on using records that
    // no longer match it. SaveMedium does likewise.
    DrivesLock::Changed();
    return WriteWhole(DriveStatePath(d.letter), SerializeDrive(d));
}

std::string SerializeMedium(const JukeMedium& m) {
    char serial[16], next[16];
    // Serial numbers are written as eight hexadecimal digits and read back with base 16; the other
    // numbers are decimal.
    std::snprintf(serial, sizeof serial, "%08X", static_cast<unsigned>(m.serial));
    std::snprintf(next, sizeof next, "%08X", static_cast<unsigned>(m.nextSerial));
    std::ostringstream out;
    out << "state " << int(m.state) << "\nfs " << Word(m.fileSystem) << "\nserial " << serial
        << "\nnext " << next << "\ngeometry " << m.geometry.cylinders << ' '
        << m.geometry.tracksPerCylinder << ' ' << m.geometry.sectorsPerTrack << ' '
        << m.geometry.bytesPerSector << "\npartition " << m.partitionOffset << ' '
        << m.partitionLength << ' ' << int(m.partitionType) << ' ' << m.layoutSignature
        << "\ngeneration " << m.generation << "\nlabel " << m.label << '\n';
    return out.str();
}

bool ParseMedium(const std::string& text, JukeMedium* m) {
    std::istringstream in(text);
    bool stated = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string key, word;
        f >> key;
        if (key == "state") {
            int state = 0;
            f >> state;
            // The range is checked before the cast, so the enum holds one of its four states and
            // can index the table in JukeDrivesDescribe.
            if (state < 1 || state > 4) return false;
            m->state = JukeMediumState(state);
            stated = true;
        } else if (key == "fs") {
            f >> word;
            m->fileSystem = Unword(word);
        } else if (key == "serial" || key == "next") {
            f >> word;
            char* end = nullptr;
            const unsigned long v = std::strtoul(word.c_str(), &end, 16);
            // Trailing characters refuse the file: "0001000A" is taken, "0001000G" is not.
            if (word.empty() || *end) return false;
            (key == "serial" ? m->serial : m->nextSerial) = DWORD(v);
        } else if (key == "geometry") {
            f >> m->geometry.cylinders >> m->geometry.tracksPerCylinder >>
                m->geometry.sectorsPerTrack >> m->geometry.bytesPerSector;
        } else if (key == "partition") {
            int type = 0;
            f >> m->partitionOffset >> m->partitionLength >> type >> m->layoutSignature;
            m->partitionType = BYTE(type);
        } else if (key == "generation") {
            f >> m->generation;
        } else if (key == "label") {
            // A label may hold spaces, so it is the rest of the line after the six characters of
            // "label ": "label My Disk" gives "My Disk". An empty label is valid, which is why
            // this branch skips the stream check below.
            m->label = line.size() > 6 ? line.substr(6) : std::string();
            continue;
        } else if (!key.empty()) {
            return false;
        }
        if (f.fail()) return false;
    }
    return stated;
}

// Requires: the drives' lock.
bool LoadMedium(const std::string& id, int side, JukeMedium* m) {
    // The record lies beside the fs tree and the usage count, not inside the tree, so it is not
    // visible through the drive letter and WipeSide does not remove it.
    return LoadState(SideFolder(id, side) + "/medium", ParseMedium, &Cache().media, m);
}

void RemoveTree(const std::string& path) {
    if (DIR* d = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat st;
            // lstat does not follow links, so a symbolic link to a folder is itself removed and
            // the folder it names is left alone.
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(child);
            else
                ::unlink(child.c_str());
        }
        ::closedir(d);
    }
    ::rmdir(path.c_str());
}

// Requires: the drives' lock. Empties the side's tree and forgets its usage
// count, so every process's count of it starts again from nothing.
void WipeSide(const std::string& id, int side, JukeMedium* m) {
    const std::string folder = SideFolder(id, side);
    RemoveTree(folder + "/fs");
    ::mkdir((folder + "/fs").c_str(), 0770);
    ::truncate((folder + "/used").c_str(), 0);
    // The new generation becomes part of the account's identity (see Account), which is how other
    // processes notice the wipe. It takes effect when the caller saves the record, so a SaveMedium
    // has to follow.
    ++m->generation;
}

bool SaveMedium(const std::string& id, int side, const JukeMedium& m) {
    DrivesLock::Changed();
    return WriteWhole(SideFolder(id, side) + "/medium", SerializeMedium(m));
}

// Requires: the drives' lock. The next serial number of the counter.
DWORD NextSerial() {
    std::string text;
    DWORD serial = kFirstSerial;
    if (ReadWhole(MediaPath("serial"), &text)) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(text.c_str(), &end, 16);
        if (end != text.c_str() && v != 0) serial = DWORD(v);
    }
    char next[16];
    // 0xFFFFFFFF + 1 wraps to 0, and 0 is skipped for 1, because 0 means "no serial chosen" in a
    // medium's nextSerial.
    std::snprintf(next, sizeof next, "%08X\n", static_cast<unsigned>(serial + 1 ? serial + 1 : 1));
    WriteWhole(MediaPath("serial"), next);
    return serial;
}

// The bytes a formatted side's file system holds.
ULONGLONG UsableBytes(const JukeMedium& m) {
    // A side can be formatted without a recorded partition, for instance when JukeMediumWrite is
    // given such a record; then the disk less the default offset counts, or 0 if the disk is no
    // larger than that. The result is rounded down to whole clusters: with clusters of 2048 bytes,
    // say, 5000 bytes would count as 4096.
    ULONGLONG length = m.partitionLength;
    if (length == 0 && m.geometry.Bytes() > kDefaultPartitionOffset)
        length = m.geometry.Bytes() - kDefaultPartitionOffset;
    return length / kJukeClusterBytes * kJukeClusterBytes;
}

// ---- Presentation -------------------------------------------------------------

bool Spinning(const JukeDrive& d) {
    // A drive loaded at 1000 with a spin-up of 15000 spins through 15999 and is ready from 16000
    // on. Nothing is signalled at that moment; the link follows at the next Present.
    return !d.cartridge.empty() && WallMs() < d.arrived + d.timing.spinUp;
}
bool Ready(const JukeDrive& d) {
    return !d.cartridge.empty() && !Spinning(d);
}

// Requires: the drives' lock. Points the letter's link at the facing side's
// tree when it can be read, else at nothing; a change is a rename over the
// old link, so a reader sees the old target or the new one, and the link's
// own inode changes (a path cache that checks it with lstat sees the switch).
// True when the link changed.
bool Present(const JukeDrive& d) {
    std::string target = NoMediumPath(d.letter);
    JukeMedium m;
    if (Ready(d) && LoadMedium(d.cartridge, d.side, &m) && m.state == JukeMediumState::Formatted)
        target = SideFolder(d.cartridge, d.side) + "/fs";
    const std::string link = LinkPath(d.letter);
    char current[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), current, sizeof current - 1);
    // readlink adds no terminating zero, so the string is built from the returned length. Leaving
    // an unchanged link alone keeps its inode, which a cache that checks by lstat depends on.
    if (n >= 0 && std::string(current, static_cast<std::size_t>(n)) == target) return false;
    ::mkdir(HomePath("drives").c_str(), 0755);
    const std::string temporary = HomePath("drives/." + d.letter.substr(0, 1) + ".link");
    ::unlink(temporary.c_str());
    // symlink fails when the name exists, so a temporary link left by an interrupted run is
    // removed first. False here and below means that the visible link stayed as it was, the same
    // answer as for no change.
    if (::symlink(target.c_str(), temporary.c_str()) != 0) return false;
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The Win32 error a side's volume information gives, or ERROR_SUCCESS.
DWORD MediumError(const JukeDrive& d, JukeMedium* m) {
    if (!Ready(d)) return ERROR_NOT_READY;
    if (!LoadMedium(d.cartridge, d.side, m)) return ERROR_NOT_READY;
    switch (m->state) {
        case JukeMediumState::Raw:
            return ERROR_CRC;
        case JukeMediumState::Unpartitioned:
            return ERROR_INVALID_FUNCTION;
        case JukeMediumState::Partitioned:
            return ERROR_UNRECOGNIZED_VOLUME;
        case JukeMediumState::Formatted:
            break;
    }
    return ERROR_SUCCESS;
}

// Requires: the drives' lock.
void LoadInto(JukeDrive* d, const std::string& cartridge, int side) {
    d->cartridge = cartridge;
    d->side = side;
    // The arrival time serves twice: it starts the spin-up, and it marks this one load, so that a
    // format can tell whether the same cartridge was taken out and put back while it slept.
    d->arrived = WallMs();
}

// ---- Devices ------------------------------------------------------------------

BOOL FailWith(DWORD error) {
    SetLastError(error);
    return FALSE;
}

bool WantsWrite(DWORD access) {
    return access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
}

// A device exists beforehand, so making a new one fails, and replacing or emptying it is denied.
// OPEN_EXISTING and OPEN_ALWAYS remain and both simply open it.
DWORD DeviceDisposition(DWORD disposition) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return ERROR_INVALID_PARAMETER;
    if (disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
    if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// "\\.\X:": the drive's volume device. It tells its SCSI address and flushes
// the side in it; it reads and writes no sectors.
class VolumeHandle : public IoObject, public DeviceControlTarget {
  public:
    // The handle keeps the letter and no drive state. Control and Flush load the state afresh, so
    // a handle stays usable across cartridge changes and its calls fail once the drive is removed.
    VolumeHandle(std::string letter, bool canWrite)
        : letter_(std::move(letter)), canWrite_(canWrite) {}
    void Close() override {}
    BOOL Read(void*, DWORD, DWORD* done, OVERLAPPED*) override {
        if (done) *done = 0;
        return FailWith(ERROR_INVALID_FUNCTION);
    }
    BOOL Write(const void*, DWORD, DWORD* done, OVERLAPPED*) override {
        if (done) *done = 0;
        return FailWith(ERROR_INVALID_FUNCTION);
    }
    // Takes the side's folder under the lock but syncs after releasing it, so a slow disk does not
    // hold up the other drives.
    BOOL Flush() override {
        if (!canWrite_) return FailWith(ERROR_ACCESS_DENIED);
        std::string tree;
        {
            DrivesLock lock;
            JukeDrive d;
            JukeMedium m;
            if (!LoadDrive(letter_, &d)) return FailWith(ERROR_NOT_READY);
            // A blank side holds no file system, so nothing waits to be
            // written; only a drive without a ready medium fails.
            if (DWORD e = MediumError(d, &m)) return e == ERROR_NOT_READY ? FailWith(e) : TRUE;
            tree = SideFolder(d.cartridge, d.side) + "/fs";
        }
        const int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return FailWith(Win32FromErrno(errno));
        // Writes out the whole host file system that holds the tree, so files written through
        // other handles are covered as well.
        const int rc = ::syncfs(fd);
        // Saved because the close below may change errno.
        const int err = errno;
        ::close(fd);
        return rc == 0 ? TRUE : FailWith(Win32FromErrno(err));
    }
    BOOL Control(DWORD code, LPVOID, DWORD, LPVOID output, DWORD outputSize,
                 LPDWORD returned) override {
        if (returned) *returned = 0;
        if (code != IOCTL_SCSI_GET_ADDRESS) return FailWith(ERROR_INVALID_FUNCTION);
        if (!output || outputSize < sizeof(SCSI_ADDRESS))
            return FailWith(ERROR_INSUFFICIENT_BUFFER);
        JukeDrive d;
        {
            DrivesLock lock;
            // A cartridge is not needed: the address belongs to the drive, so an empty one answers
            // too.
            if (!LoadDrive(letter_, &d)) return FailWith(ERROR_FILE_NOT_FOUND);
        }
        SCSI_ADDRESS address{};
        address.Length = sizeof address;
        address.PortNumber = d.port;
        address.PathId = d.path;
        address.TargetId = d.target;
        address.Lun = d.lun;
        std::memcpy(output, &address, sizeof address);
        if (returned) *returned = sizeof address;
        return TRUE;
    }

  private:
    std::string letter_;
    bool canWrite_;
};

// Fixed-format sense data.
void PutSense(UCHAR* sense, DWORD size, UCHAR key, UCHAR asc, UCHAR ascq, DWORD* written) {
    // The standard fixed layout: 0x70 is a current error, byte 2 the sense key, bytes 12 and 13
    // the additional code and its qualifier. Byte 7 counts the bytes after it, 10, so the whole is
    // 8 + 10 = 18 bytes. A smaller buffer gets the front part: 14 bytes still hold both codes, 8
    // bytes only the key.
    UCHAR fixed[SENSE_BUFFER_SIZE] = {};
    fixed[0] = 0x70;
    fixed[2] = key;
    fixed[7] = 10;
    fixed[12] = asc;
    fixed[13] = ascq;
    *written = std::min<DWORD>(size, SENSE_BUFFER_SIZE);
    std::memcpy(sense, fixed, *written);
}

// "\\.\PhysicalDrive<n>": the whole disk under a drive letter: SCSI
// pass-through (FORMAT UNIT), its geometry and its partition layout.
class DiskHandle : public KernelObject, public DeviceControlTarget {
  public:
    DiskHandle(std::string letter, bool canWrite)
        : letter_(std::move(letter)), canWrite_(canWrite) {}
    void Close() override {}
    BOOL Control(DWORD code, LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize,
                 LPDWORD returned) override {
        // Set before any check, so a failed request reports no output. The two requests that can
        // erase a side also need a handle opened for writing; the geometry does not.
        if (returned) *returned = 0;
        switch (code) {
            case IOCTL_DISK_GET_DRIVE_GEOMETRY:
                return Geometry(output, outputSize, returned);
            case IOCTL_DISK_SET_DRIVE_LAYOUT:
                if (!canWrite_) return FailWith(ERROR_ACCESS_DENIED);
                return Layout(input, inputSize);
            case IOCTL_SCSI_PASS_THROUGH:
                if (!canWrite_) return FailWith(ERROR_ACCESS_DENIED);
                return PassThrough(input, inputSize, output, outputSize, returned);
            default:
                return FailWith(ERROR_INVALID_FUNCTION);
        }
    }

  private:
    BOOL Geometry(LPVOID output, DWORD outputSize, LPDWORD returned) {
        if (!output || outputSize < sizeof(DISK_GEOMETRY))
            return FailWith(ERROR_INSUFFICIENT_BUFFER);
        DrivesLock lock;
        JukeDrive d;
        JukeMedium m;
        // The side's state is not asked for: a raw or unpartitioned disk has a geometry too, which
        // a program needs before it can lay out a partition.
        if (!LoadDrive(letter_, &d) || !Ready(d) || !LoadMedium(d.cartridge, d.side, &m))
            return FailWith(ERROR_NOT_READY);
        DISK_GEOMETRY g{};
        g.Cylinders.QuadPart = static_cast<LONGLONG>(m.geometry.cylinders);
        g.MediaType = MEDIA_TYPE_REMOVABLE;
        g.TracksPerCylinder = m.geometry.tracksPerCylinder;
        g.SectorsPerTrack = m.geometry.sectorsPerTrack;
        g.BytesPerSector = m.geometry.bytesPerSector;
        std::memcpy(output, &g, sizeof g);
        if (returned) *returned = sizeof g;
        return TRUE;
    }

    // As NT's disk driver does, only entries flagged for rewriting reach the
    // disk; the first partition is the one the file system lives in.
    BOOL Layout(LPVOID input, DWORD inputSize) {
        // DriveLayoutSize(0) is the fixed part before the partition entries, and that is all that
        // is copied into header. The count is checked next, before it is used to work out how long
        // the input has to be.
        if (!input || inputSize < DriveLayoutSize(0)) return FailWith(ERROR_INVALID_PARAMETER);
        DRIVE_LAYOUT_INFORMATION header;
        std::memcpy(&header, input, DriveLayoutSize(0));
        if (header.PartitionCount == 0 || header.PartitionCount > 64 ||
            inputSize < DriveLayoutSize(header.PartitionCount))
            return FailWith(ERROR_INVALID_PARAMETER);
        PARTITION_INFORMATION first;
        std::memcpy(&first, static_cast<const BYTE*>(input) + DriveLayoutSize(0), sizeof first);
        DrivesLock lock;
        JukeDrive d;
        JukeMedium m;
        if (!LoadDrive(letter_, &d) || !Ready(d) || !LoadMedium(d.cartridge, d.side, &m))
            return FailWith(ERROR_NOT_READY);
        // A raw side takes no layout; FORMAT UNIT has to bring it to the unpartitioned state
        // first.
        if (m.state == JukeMediumState::Raw) return FailWith(ERROR_CRC);
        if (!first.RewritePartition) return TRUE;
        const ULONGLONG size = m.geometry.Bytes();
        const auto offset = static_cast<ULONGLONG>(first.StartingOffset.QuadPart);
        const auto length = static_cast<ULONGLONG>(first.PartitionLength.QuadPart);
        const bool unused = first.PartitionType == PARTITION_ENTRY_UNUSED;
        // The signed values are tested first, since a negative one would turn into a huge unsigned
        // number. With offset <= size known, size - offset cannot wrap: on a disk of 512000 bytes
        // an offset of 16384 leaves 495616, and a length of 495617 is refused.
        if (!unused &&
            (first.StartingOffset.QuadPart < 0 || first.PartitionLength.QuadPart <= 0 ||
             offset % m.geometry.bytesPerSector != 0 || offset > size || length > size - offset))
            return FailWith(ERROR_INVALID_PARAMETER);
        // A layout that is written empties the side, even one equal to the old layout. An unused
        // first entry leaves the side unpartitioned, and any other type leaves it partitioned and
        // ready for JukeFormatCommand.
        WipeSide(d.cartridge, d.side, &m);
        m.state = unused ? JukeMediumState::Unpartitioned : JukeMediumState::Partitioned;
        m.fileSystem.clear();
        m.label.clear();
        m.serial = 0;
        m.partitionOffset = unused ? 0 : offset;
        m.partitionLength = unused ? 0 : length;
        m.partitionType = first.PartitionType;
        m.layoutSignature = header.Signature;
        if (!SaveMedium(d.cartridge, d.side, m)) return FailWith(ERROR_WRITE_FAULT);
        // The side is no longer formatted, so this takes the old tree away from the drive letter.
        Present(d);
        return TRUE;
    }

    BOOL PassThrough(LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize,
                     LPDWORD returned) {
        if (!input || !output || inputSize < sizeof(SCSI_PASS_THROUGH) ||
            outputSize < sizeof(SCSI_PASS_THROUGH))
            return FailWith(ERROR_INVALID_PARAMETER);
        SCSI_PASS_THROUGH request;
        // Work goes on in a copy, because input and output may be the same buffer and the reply is
        // written over it.
        std::memcpy(&request, input, sizeof request);
        if (request.Length != sizeof request || request.CdbLength == 0 || request.CdbLength > 16 ||
            (request.SenseInfoLength &&
             (request.SenseInfoOffset < sizeof request ||
              request.SenseInfoOffset + request.SenseInfoLength > outputSize)))
            return FailWith(ERROR_INVALID_PARAMETER);
        UCHAR key = 0, asc = 0, ascq = 0;
        if (request.Cdb[0] != kFormatUnit) {
            key = 5, asc = 0x20, ascq = 0x00;  // invalid command operation code
        } else {
            key = FormatUnit(&asc, &ascq);
        }
        // The reply is the request with its status and sense filled in.
        std::memmove(output, input, std::min(inputSize, outputSize));
        // A failed SCSI command is not a failed call: Control still returns TRUE, and the caller
        // finds the outcome in ScsiStatus and the sense data.
        request.ScsiStatus = key ? SCSISTAT_CHECK_CONDITION : SCSISTAT_GOOD;
        // No data is moved for the command, whatever length the request asked for.
        request.DataTransferLength = 0;
        DWORD senseWritten = 0;
        // Sense is written after the request has been copied to the output, which would otherwise
        // overwrite it. A good command leaves a sense length of 0.
        if (key && request.SenseInfoLength)
            PutSense(static_cast<UCHAR*>(output) + request.SenseInfoOffset, request.SenseInfoLength,
                     key, asc, ascq, &senseWritten);
        request.SenseInfoLength = static_cast<UCHAR>(senseWritten);
        std::memcpy(output, &request, sizeof request);
        if (returned)
            *returned = std::max<DWORD>(sizeof request, request.SenseInfoOffset + senseWritten);
        return TRUE;
    }

    // The sense key of FORMAT UNIT's outcome (0: good). It takes its time
    // outside the lock, and lands only on the side that was in the drive.
    UCHAR FormatUnit(UCHAR* asc, UCHAR* ascq) {
        // What was in the drive at the start, kept to compare with after the wait.
        JukeDrive before;
        {
            DrivesLock lock;
            if (!LoadDrive(letter_, &before) || before.cartridge.empty()) {
                *asc = 0x3A, *ascq = 0x00;  // medium not present
                return 2;
            }
            if (Spinning(before)) {
                *asc = 0x04, *ascq = 0x01;  // becoming ready
                return 2;
            }
        }
        if (before.timing.formatUnit) Sleep(before.timing.formatUnit);
        DrivesLock lock;
        JukeDrive d;
        JukeMedium m;
        // Comparing the arrival time as well catches a cartridge that was taken out and put back
        // during the wait. Key 6, unit attention, then tells the caller, and the side now in the
        // drive is not touched.
        if (!LoadDrive(letter_, &d) || d.cartridge != before.cartridge || d.side != before.side ||
            d.arrived != before.arrived || !LoadMedium(d.cartridge, d.side, &m)) {
            *asc = 0x28, *ascq = 0x00;  // the medium changed meanwhile
            return 6;
        }
        WipeSide(d.cartridge, d.side, &m);
        // Formatting works from each state, raw included, and leaves the side without a partition
        // or file system. The serial number chosen for the next format, if any, is kept.
        m.state = JukeMediumState::Unpartitioned;
        m.fileSystem.clear();
        m.label.clear();
        m.serial = 0;
        m.partitionOffset = m.partitionLength = 0;
        m.partitionType = 0;
        if (!SaveMedium(d.cartridge, d.side, m)) {
            *asc = 0x0C, *ascq = 0x00;  // write error
            return 3;
        }
        Present(d);
        return 0;
    }

    std::string letter_;
    bool canWrite_;
};

// The backend of one drive letter for the drive layer. It holds the letter alone and loads the
// drive's record at each query, so several backends for the same letter agree with one another.
class EmulatedDrive : public DriveBackend {
  public:
    explicit EmulatedDrive(std::string letter) : letter_(std::move(letter)) {}

    UINT Type() override { return DRIVE_REMOVABLE; }

    DWORD QueryVolume(DriveVolumeInfo* out) override {
        DrivesLock lock;
        JukeDrive d;
        JukeMedium m;
        if (!LoadDrive(letter_, &d)) return ERROR_PATH_NOT_FOUND;
        // A cartridge may have finished spinning up since the last call, with nothing to move the
        // link; doing it here makes the files reachable as soon as the volume answers as ready.
        Present(d);
        if (DWORD e = MediumError(d, &m)) return e;
        out->label = m.label;
        out->serial = m.serial;
        out->maxComponentLength = 255;
        out->flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
        if (m.fileSystem == kNtfs) out->flags |= FILE_CASE_SENSITIVE_SEARCH | FILE_PERSISTENT_ACLS;
        out->fileSystem = m.fileSystem;
        return ERROR_SUCCESS;
    }

    DWORD SetLabel(const std::string& label) override {
        DrivesLock lock;
        JukeDrive d;
        JukeMedium m;
        if (!LoadDrive(letter_, &d)) return ERROR_PATH_NOT_FOUND;
        if (DWORD e = MediumError(d, &m)) return e;
        std::string text = label;
        // The rule follows the file system now on the side. On FAT "Backup" is stored as "BACKUP",
        // and a label of twelve characters is refused rather than cut.
        if (m.fileSystem == kFat) {
            // FAT keeps labels in upper case, eleven characters at most.
            if (text.size() > kFatLabelMax) return ERROR_LABEL_TOO_LONG;
            for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else if (text.size() > kNtfsLabelMax) {
            return ERROR_LABEL_TOO_LONG;
        }
        m.label = text;
        return SaveMedium(d.cartridge, d.side, m) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
    }

    DWORD QuerySpace(DriveSpace* out) override {
        std::string tree;
        JukeMedium m;
        {
            DrivesLock lock;
            JukeDrive d;
            if (!LoadDrive(letter_, &d)) return ERROR_PATH_NOT_FOUND;
            Present(d);
            if (DWORD e = MediumError(d, &m)) return e;
            tree = SideFolder(d.cartridge, d.side) + "/fs";
        }
        // The count is taken outside the drives' lock: it asks this backend
        // for the side's account, which reads the side under that lock.
        char real[PATH_MAX];
        // Symbolic links in the home's path are resolved, because Account compares the root with
        // the resolved path of the cartridges folder.
        if (!::realpath(tree.c_str(), real)) return ERROR_NOT_READY;
        auto account = DriveAccountOf(letter_[0], real);
        const ULONGLONG total = UsableBytes(m);
        const ULONGLONG used = account ? account->Used() : 0;
        out->bytesPerSector = m.geometry.bytesPerSector;
        // The max keeps a record with zero bytes per sector from dividing by zero.
        out->sectorsPerCluster = kJukeClusterBytes / std::max<DWORD>(m.geometry.bytesPerSector, 1);
        out->total = total;
        // Usage may exceed the capacity, and the unsigned difference would then wrap to a huge
        // number; it becomes 0 instead.
        out->totalFree = out->callerFree = total > used ? total - used : 0;
        return ERROR_SUCCESS;
    }

    // The number links the letter to its disk device: drive number 2 gives
    // \Device\Harddisk2\Partition1, and its whole disk opens as PhysicalDrive2. An empty drive
    // answers as well.
    DWORD DosDeviceTarget(std::string* out) override {
        DrivesLock lock;
        JukeDrive d;
        if (!LoadDrive(letter_, &d)) return ERROR_FILE_NOT_FOUND;
        *out = "\\Device\\Harddisk" + std::to_string(d.number) + "\\Partition1";
        return ERROR_SUCCESS;
    }

    HANDLE Open(DWORD access, DWORD, DWORD disposition, DWORD) override {
        if (DWORD e = DeviceDisposition(disposition)) {
            SetLastError(e);
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(ERROR_SUCCESS);
        // The medium is not looked at, so an empty or unformatted drive opens and can be asked for
        // its SCSI address. Write access is settled here and decides later whether Flush is
        // allowed.
        return RegisterHandle(std::make_shared<VolumeHandle>(letter_, WantsWrite(access)));
    }

    DWORD Format(const std::vector<std::string>& args) override { return JukeFormatCommand(args); }

    // Files below a side's tree count against that side, whichever drive
    // it is in now.
    bool Account(const std::string& root, DriveAccountInfo* out) override {
        char realMedia[PATH_MAX];
        // The given root is a resolved path, so the folder it is compared with must be resolved as
        // well.
        if (!::realpath(MediaPath("cartridges").c_str(), realMedia)) return false;
        const std::string prefix = std::string(realMedia) + "/";
        if (root.compare(0, prefix.size(), prefix) != 0) return false;
        const std::string rest = root.substr(prefix.size());  // ID/sideK/fs
        const std::size_t slash = rest.find('/');
        if (slash == std::string::npos) return false;
        const std::string id = rest.substr(0, slash);
        int side = 0;
        char tail[8] = {};
        // For "A1/side2/fs" the id is "A1", the side 2 and the tail "fs". A folder further down,
        // "A1/side2/fs/x", gives the tail "fs/x" and is refused, so only the root of a tree is an
        // account. %7s fits the eight bytes of tail with its zero.
        if (std::sscanf(rest.c_str() + slash + 1, "side%d/%7s", &side, tail) != 2 ||
            std::strcmp(tail, "fs") != 0)
            return false;
        JukeMedium m;
        {
            DrivesLock lock;
            if (!LoadMedium(id, side, &m) || m.state != JukeMediumState::Formatted) return false;
        }
        out->root = root;
        out->countPath = SideFolder(id, side) + "/used";
        // Side 2 of A1 in its third generation is "A1/side2#3". WipeSide raises the generation, so
        // usage counted before a format is not carried over to the emptied tree.
        out->identity = id + "/side" + std::to_string(side) + "#" + std::to_string(m.generation);
        out->capacity = UsableBytes(m);
        out->cluster = kJukeClusterBytes;
        return true;
    }

  private:
    std::string letter_;
};

// Requires: the drives' lock.
std::vector<JukeDrive> AllDrives() {
    std::vector<JukeDrive> out;
    for (char c = 'A'; c <= 'Z'; ++c) {
        JukeDrive d;
        if (LoadDrive(std::string(1, c) + ":", &d)) out.push_back(d);
    }
    return out;
}

// Looks for the state file without taking the drives' lock. The answer can be out of date a moment
// later, so the code that goes on loads the drive again under the lock. The letter must be in
// upper case, as in the file's name.
bool DriveExists(char letter) {
    struct stat st;
    return ::stat(DriveStatePath(std::string(1, letter) + ":").c_str(), &st) == 0;
}

}  // namespace

HANDLE JukeDeviceOpen(const std::string& name, DWORD access, DWORD, DWORD disposition, DWORD) {
    int number = -1;
    char tail = 0;
    // "PhysicalDrive" is 13 characters. The %c must find nothing, which refuses "PhysicalDrive2x",
    // and the digit test refuses "PhysicalDrive 2" and "PhysicalDrive+2", which %d alone would
    // accept.
    const bool physical = name.size() > 13 && strncasecmp(name.c_str(), "PhysicalDrive", 13) == 0 &&
                          std::sscanf(name.c_str() + 13, "%d%c", &number, &tail) == 1 &&
                          number >= 0 && std::isdigit(static_cast<unsigned char>(name[13]));
    if (physical) {
        // JukeDrives returns a copy and has released the lock by then. The handle is bound to the
        // letter that has this number now.
        for (const JukeDrive& d : JukeDrives()) {
            if (d.number != number) continue;
            if (DWORD e = DeviceDisposition(disposition)) {
                SetLastError(e);
                return INVALID_HANDLE_VALUE;
            }
            SetLastError(ERROR_SUCCESS);
            return RegisterHandle(std::make_shared<DiskHandle>(d.letter, WantsWrite(access)));
        }
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

// The spin-up and the two format times are in milliseconds: a realistic spin-up takes 15 seconds
// and FORMAT UNIT ten minutes. An unknown name returns false and leaves *out alone.
bool JukeTimingProfile(const std::string& name, JukeTiming* out) {
    if (name == "fast") {
        *out = JukeTiming{};
        return true;
    }
    if (name == "realistic") {
        out->move = 6000;
        out->initialize = 30000;
        out->spinUp = 15000;
        out->formatUnit = 600000;
        out->fileSystem = 60000;
        return true;
    }
    return false;
}

DWORD JukeDriveCreate(JukeDrive drive, std::string* why) {
    std::string letter;
    if (!NormalLetter(drive.letter, &letter) || letter == "C:")
        return Fail(why, ERROR_INVALID_NAME, "a drive letter is D: to Z:");
    drive.letter = letter;
    std::string folder;
    // The letter must map to its own folder in the home, because that path is the one Present
    // replaces; were it mapped elsewhere, the link would have no effect on it.
    if (DriveFolder(letter[0], &folder) != ERROR_SUCCESS || folder != LinkPath(letter))
        return Fail(why, ERROR_ALREADY_EXISTS, letter + " is mapped to another folder");
    DrivesLock lock;
    JukeDrive other;
    if (LoadDrive(letter, &other)) return Fail(why, ERROR_ALREADY_EXISTS, letter + " exists");
    struct stat st;
    // A real folder where the link belongs holds a fixed disk's files and is kept. A symbolic link
    // may be a leftover, and Present replaces it.
    if (::lstat(LinkPath(letter).c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
        return Fail(why, ERROR_ALREADY_EXISTS, letter + " is a fixed disk");
    std::vector<bool> used(kJukeMaxDriveNumber + 1, false);
    for (const JukeDrive& d : AllDrives())
        if (d.number >= 0 && d.number <= kJukeMaxDriveNumber) used[d.number] = true;
    if (drive.number < 0) {
        // A negative number asks for the lowest free one: with 0, 1 and 3 in use the drive gets 2.
        // Numbers are unique because JukeDeviceOpen finds a disk by its number.
        const auto free = std::find(used.begin(), used.end(), false);
        if (free == used.end())
            return Fail(why, ERROR_NO_SYSTEM_RESOURCES, "every physical drive number is in use");
        drive.number = static_cast<int>(free - used.begin());
    } else if (drive.number > kJukeMaxDriveNumber || used[drive.number]) {
        return Fail(why, ERROR_INVALID_PARAMETER,
                    "physical drive number " + std::to_string(drive.number) + " is not free");
    }
    // A new drive starts empty, whatever cartridge the caller's record names.
    drive.cartridge.clear();
    if (!SaveDrive(drive)) return Fail(why, SetLastErrorFromErrno(), "cannot save the drive");
    Present(drive);
    return ERROR_SUCCESS;
}

DWORD JukeDriveRemove(const std::string& text, std::string* why) {
    std::string letter;
    if (!NormalLetter(text, &letter)) return Fail(why, ERROR_INVALID_NAME, "not a drive letter");
    DrivesLock lock;
    JukeDrive d;
    if (!LoadDrive(letter, &d)) return Fail(why, ERROR_FILE_NOT_FOUND, letter + " does not exist");
    // Raised before the files go, so other processes do not keep the removed drive in their
    // caches. The cartridge that was in it stays in the cartridges folder with its contents.
    DrivesLock::Changed();
    ::unlink(DriveStatePath(letter).c_str());
    ::unlink(LinkPath(letter).c_str());
    return ERROR_SUCCESS;
}

void JukeDriveRemoveChanger(int changer) {
    // Loops over a copy of the list, since JukeDriveRemove takes the lock itself and changes the
    // set of drives.
    for (const JukeDrive& d : JukeDrives())
        if (d.changer == changer) JukeDriveRemove(d.letter, nullptr);
}

DWORD JukeDriveRead(const std::string& text, JukeDrive* out) {
    std::string letter;
    if (!NormalLetter(text, &letter)) return ERROR_INVALID_NAME;
    DrivesLock lock;
    return LoadDrive(letter, out) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

std::vector<JukeDrive> JukeDrives() {
    DrivesLock lock;
    return AllDrives();
}

DWORD JukeCartridgeCreate(const std::string& id, int sides, std::string* why) {
    // The id becomes a folder name and one word in the drive's state file, so a slash would lead
    // elsewhere and a space would cut it short when read back.
    if (id.empty() || id.find_first_of(" \t\r\n/\\") != std::string::npos || id == "." ||
        id == "..")
        return Fail(why, ERROR_INVALID_NAME, "a cartridge id is one word without slashes");
    if (sides != 1 && sides != 2) return Fail(why, ERROR_INVALID_PARAMETER, "sides are 1 or 2");
    DrivesLock lock;
    // Parents come before children, because mkdir makes one level at a time. A folder that already
    // exists is accepted.
    std::vector<std::string> folders = {MediaPath("cartridges"), MediaPath("cartridges/" + id)};
    for (int side = 1; side <= sides; ++side) {
        folders.push_back(SideFolder(id, side));
        folders.push_back(SideFolder(id, side) + "/fs");
    }
    for (const std::string& folder : folders) {
        if (::mkdir(folder.c_str(), 0770) != 0 && errno != EEXIST) {
            const std::string reason = std::strerror(errno);
            return Fail(why, SetLastErrorFromErrno(), "cannot make " + folder + ": " + reason);
        }
    }
    for (int side = 1; side <= sides; ++side) {
        JukeMedium m;
        // A side that already has a record keeps it, so creating an existing cartridge again
        // erases nothing and can add a missing second side. New sides start with the default
        // record.
        if (!LoadMedium(id, side, &m) && !SaveMedium(id, side, JukeMedium{}))
            return Fail(why, SetLastErrorFromErrno(), "cannot make cartridge " + id);
    }
    return ERROR_SUCCESS;
}

int JukeCartridgeSides(const std::string& id) {
    DrivesLock lock;
    JukeMedium m;
    // Side 2 is asked for first: a cartridge that has it counts as two-sided, and 0 means there is
    // no such cartridge.
    return LoadMedium(id, 2, &m) ? 2 : LoadMedium(id, 1, &m) ? 1 : 0;
}

DWORD JukeMediumRead(const std::string& id, int side, JukeMedium* out) {
    DrivesLock lock;
    return LoadMedium(id, side, out) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

DWORD JukeMediumWrite(const std::string& id, int side, const JukeMedium& medium, std::string* why) {
    DrivesLock lock;
    JukeMedium old;
    if (!LoadMedium(id, side, &old))
        return Fail(why, ERROR_FILE_NOT_FOUND, "no side " + std::to_string(side) + " of " + id);
    JukeMedium m = medium;
    // The caller's copy may be older than the record on disk. Going back to an earlier generation
    // could repeat an account identity that was already used.
    m.generation = old.generation;
    // Files cannot outlive a change of state or file system, so the tree is emptied. A change of
    // label, serial number or geometry alone keeps them.
    if (m.state != old.state || m.fileSystem != old.fileSystem) WipeSide(id, side, &m);
    if (!SaveMedium(id, side, m)) return Fail(why, SetLastErrorFromErrno(), "cannot save");
    // A drive may hold this side right now, and its link has to appear or vanish with the new
    // state.
    for (const JukeDrive& d : AllDrives())
        if (d.cartridge == id && d.side == side) Present(d);
    return ERROR_SUCCESS;
}

std::string JukeMediumTree(const std::string& id, int side) {
    return SideFolder(id, side) + "/fs";
}

// Puts a side in without the checks of JukeDriveInsert on changer, side number and other drives;
// those are the caller's to make. An unknown letter is ignored. With a spin-up time set, Present
// shows no medium at first.
void JukeDriveLoad(const std::string& letter, const std::string& cartridge, int side) {
    DrivesLock lock;
    JukeDrive d;
    if (!LoadDrive(letter, &d)) return;
    LoadInto(&d, cartridge, side);
    SaveDrive(d);
    Present(d);
}

void JukeDriveUnload(const std::string& letter) {
    DrivesLock lock;
    JukeDrive d;
    if (!LoadDrive(letter, &d)) return;
    d.cartridge.clear();
    SaveDrive(d);
    Present(d);
}

DWORD JukeDriveInsert(const std::string& text, const std::string& cartridge, int side,
                      std::string* why) {
    std::string letter;
    if (!NormalLetter(text, &letter)) return Fail(why, ERROR_INVALID_NAME, "not a drive letter");
    // Unknown cartridges are made on the spot with two blank sides. This comes before the lock
    // below because both functions take it themselves.
    if (JukeCartridgeSides(cartridge) == 0)
        if (DWORD e = JukeCartridgeCreate(cartridge, 2, why)) return e;
    const int sides = JukeCartridgeSides(cartridge);
    if (side < 1 || side > sides)
        return Fail(why, ERROR_INVALID_PARAMETER,
                    cartridge + " has " + std::to_string(sides) + " side(s)");
    DrivesLock lock;
    JukeDrive d;
    if (!LoadDrive(letter, &d)) return Fail(why, ERROR_FILE_NOT_FOUND, letter + " does not exist");
    // A number of 0 or more names the changer that owns the drive, and its cartridges are not
    // moved by hand; a negative number marks a drive that stands alone.
    if (d.changer >= 0)
        return Fail(why, ERROR_ACCESS_DENIED,
                    letter + " belongs to changer " + std::to_string(d.changer));
    if (!d.cartridge.empty()) return Fail(why, ERROR_BUSY, letter + " holds " + d.cartridge);
    // One cartridge can be in one drive at a time. Otherwise two letters could show the same tree,
    // and a format through one would empty the other.
    for (const JukeDrive& other : AllDrives())
        if (other.cartridge == cartridge)
            return Fail(why, ERROR_BUSY, cartridge + " is in " + other.letter);
    LoadInto(&d, cartridge, side);
    if (!SaveDrive(d)) return Fail(why, SetLastErrorFromErrno(), "cannot save the drive");
    Present(d);
    return ERROR_SUCCESS;
}

// The counterpart of JukeDriveInsert, with the same refusal for a changer's drive. The cartridge's
// name goes to the caller, if asked for, before the field is cleared.
DWORD JukeDriveEject(const std::string& text, std::string* cartridge, std::string* why) {
    std::string letter;
    if (!NormalLetter(text, &letter)) return Fail(why, ERROR_INVALID_NAME, "not a drive letter");
    DrivesLock lock;
    JukeDrive d;
    if (!LoadDrive(letter, &d)) return Fail(why, ERROR_FILE_NOT_FOUND, letter + " does not exist");
    if (d.changer >= 0)
        return Fail(why, ERROR_ACCESS_DENIED,
                    letter + " belongs to changer " + std::to_string(d.changer));
    if (d.cartridge.empty()) return Fail(why, ERROR_NO_DATA, letter + " is empty");
    if (cartridge) *cartridge = d.cartridge;
    d.cartridge.clear();
    if (!SaveDrive(d)) return Fail(why, SetLastErrorFromErrno(), "cannot save the drive");
    Present(d);
    return ERROR_SUCCESS;
}

std::string JukeDrivesDescribe() {
    // Indexed by JukeMediumState, whose values run from 1 to 4, so entry 0 is left empty.
    static const char* states[] = {"", "raw", "unpartitioned", "partitioned", "formatted"};
    std::ostringstream out;
    // The list is a copy taken under the lock, and the medium of each loaded drive is then read
    // under a lock of its own.
    for (const JukeDrive& d : JukeDrives()) {
        out << d.letter << " harddisk " << d.number << " at port " << int(d.port) << " target "
            << int(d.target);
        if (d.changer >= 0) out << ", changer " << d.changer << " element " << d.element;
        out << ": ";
        if (d.cartridge.empty()) {
            out << "empty\n";
            continue;
        }
        JukeMedium m;
        JukeMediumRead(d.cartridge, d.side, &m);
        out << d.cartridge << " side " << d.side << (Spinning(d) ? " (spinning up)" : "") << ", "
            << states[int(m.state)];
        if (m.state == JukeMediumState::Formatted) {
            char serial[16];
            // Split into two halves as volume serials are usually shown: 0x0001000A prints as
            // 0001-000A.
            std::snprintf(serial, sizeof serial, "%04X-%04X", unsigned(m.serial >> 16),
                          unsigned(m.serial & 0xFFFF));
            out << " " << m.fileSystem << " serial " << serial << " label \"" << m.label << "\"";
        }
        out << "\n";
    }
    return out.str();
}

DWORD JukeFormatCommand(const std::vector<std::string>& args) {
    constexpr DWORD kFailed = FORMAT_REFUSED;
    std::string letter, fileSystem;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (i == 0) {
            // The first argument must be the drive, written as a letter and a colon; NormalLetter
            // alone would also take "E" or "E:\".
            if (a.size() != 2 || !NormalLetter(a, &letter)) return kFailed;
        } else if (strcasecmp(a.c_str(), "/u") == 0 || strcasecmp(a.c_str(), "/q") == 0) {
            // Unconditional and quick formats come to the same here.
        } else if (a.size() > 4 && strncasecmp(a.c_str(), "/FS:", 4) == 0) {
            const std::string name = a.substr(4);
            if (strcasecmp(name.c_str(), kFat) == 0)
                fileSystem = kFat;
            else if (strcasecmp(name.c_str(), kNtfs) == 0)
                fileSystem = kNtfs;
            else
                return kFailed;
        } else {
            return kFailed;
        }
    }
    if (letter.empty()) return kFailed;
    JukeDrive before;
    {
        DrivesLock lock;
        JukeMedium m;
        // The states are in order of progress, so this refuses raw and unpartitioned sides and
        // lets partitioned and formatted ones through.
        if (!LoadDrive(letter, &before) || !Ready(before) ||
            !LoadMedium(before.cartridge, before.side, &m) ||
            m.state < JukeMediumState::Partitioned)
            return kFailed;
        // Without /FS: a formatted side keeps its file system, and a partitioned one becomes FAT.
        if (fileSystem.empty())
            fileSystem = m.state == JukeMediumState::Formatted ? m.fileSystem : kFat;
    }
    // Slept outside the lock so that other drives stay usable. As in FormatUnit, the format then
    // goes ahead only if the same load is still in the drive.
    if (before.timing.fileSystem) Sleep(before.timing.fileSystem);
    DrivesLock lock;
    JukeDrive d;
    JukeMedium m;
    if (!LoadDrive(letter, &d) || d.cartridge != before.cartridge || d.side != before.side ||
        d.arrived != before.arrived || !LoadMedium(d.cartridge, d.side, &m))
        return kFailed;
    WipeSide(d.cartridge, d.side, &m);
    m.state = JukeMediumState::Formatted;
    m.fileSystem = fileSystem;
    m.label.clear();
    // A serial number set in advance on the medium is used for this one format and then cleared;
    // later formats take theirs from the shared counter.
    m.serial = m.nextSerial ? m.nextSerial : NextSerial();
    m.nextSerial = 0;
    if (!SaveMedium(d.cartridge, d.side, m)) return kFailed;
    Present(d);
    return 0;
}

void InstallEmulatedDrives() {
    // A null backend tells the drive layer that the letter has no emulated drive.
    SetDriveProvider([](char letter) -> std::shared_ptr<DriveBackend> {
        if (!DriveExists(letter)) return nullptr;
        return std::make_shared<EmulatedDrive>(std::string(1, letter) + ":");
    });
    SetDeviceOpener(JukeDeviceOpen);
    // Brings the letter's link up to date and returns true when it was changed. This is how the
    // end of a spin-up, which nothing announces, can reach plain file access.
    SetDriveRootRefresher([](char letter) {
        // Letters without an emulated drive are settled by one stat, without waiting for the
        // drives' lock.
        if (!DriveExists(letter)) return false;
        DrivesLock lock;
        JukeDrive d;
        return LoadDrive(std::string(1, letter) + ":", &d) && Present(d);
    });
}
