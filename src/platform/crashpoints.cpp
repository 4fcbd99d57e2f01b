// Crash mode of the fault seam. Power loss is modelled strictly: a file's
// data survives only as of its last flush, and a folder's names only as of
// the folder's last flush (a flushed file whose new name was never flushed
// is lost; a rename whose folder was never flushed is undone). Files that a
// lost change may need again are kept alive by hard links in the keep
// folder, so nothing has to be copied but the data of changed files.
#include "platform/crashpoints.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace {

using FileId = std::pair<dev_t, ino_t>;

struct Entry {
    FileId id;
    // Needed when putting back: a folder cannot be hard-linked, so it is made anew with mkdir,
    // while a file is linked from the keep folder.
    bool folder;
};

// A folder as it was at its last flush.
struct Names {
    // PutBackLocked finds the folder again by this path, not by its id.
    std::string path;
    std::map<std::string, Entry> entries;
};

// What a power loss needs to know. A file has an entry in content, and a folder one in names, from
// its first recorded change until its next flush; links in kept are not dropped at a flush, since
// a later change may need them. The lock guards the maps and counters.
struct CrashState {
    std::mutex lock;
    CrashPlan plan;
    DWORD passed = 0;
    std::map<FileId, std::string> content;  // data as of the last flush
    std::map<FileId, std::string> kept;     // the keep folder's link to each file
    std::map<FileId, Names> names;          // folders changed since their flush
    DWORD nextKept = 0;
};

// Set once, after the plan is stored, and not cleared again. The release store paired with acquire
// loads lets PowerLoss read the plan's mode without the lock.
std::atomic<bool> active{false};

CrashState& State() {
    // Never destroyed: points may pass in threads running at exit.
    static CrashState* state = new CrashState;
    return *state;
}

// A state that cannot be recorded or put back would make the run's result meaningless, so the
// process ends at once, without exit handlers. Call it while errno still holds the failure.
[[noreturn]] void Broken(const char* what, const std::string& subject) {
    std::fprintf(stderr, "crash points: %s %s: %s\n", what, subject.c_str(), std::strerror(errno));
    std::_Exit(70);
}

bool PowerLoss() {
    return active.load(std::memory_order_acquire) && State().plan.mode == CrashMode::PowerLoss;
}

bool IdOf(const std::string& path, FileId* id, bool* folder) {
    struct stat st;
    // lstat describes a symbolic link itself and not its target, so a link to a folder does not
    // count as a folder.
    if (lstat(path.c_str(), &st) != 0) return false;
    *id = {st.st_dev, st.st_ino};
    if (folder) *folder = S_ISDIR(st.st_mode);
    return true;
}

// Requires: state lock held. A link in the keep folder, made once per file.
void KeepLocked(CrashState& s, const FileId& id, const std::string& path) {
    // The link also keeps the inode in use, so its number cannot pass to a new file and the id
    // stays unique. Hard links do not cross file systems: the keep folder must be on the same one
    // as the files, or the link fails and the process ends.
    if (s.kept.count(id)) return;
    const std::string link = s.plan.keepFolder + "/" + std::to_string(++s.nextKept);
    if (::link(path.c_str(), link.c_str()) != 0) Broken("cannot keep", path);
    s.kept[id] = link;
}

void KeepContentLocked(CrashState& s, int fd, bool fresh) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const FileId id{st.st_dev, st.st_ino};
    // The first call after a flush wins: later writes must not replace the flushed data with
    // unflushed data. So the call has to come before the change.
    if (s.content.count(id)) return;
    std::string data;
    // A fresh file has no flushed data, so its snapshot stays empty and a power loss leaves it
    // with length 0.
    if (!fresh) {
        data.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < data.size()) {
            // pread leaves the descriptor's file position alone, so the caller's next read or
            // write is not moved.
            const ssize_t n = pread(fd, data.data() + got, data.size() - got, got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) Broken("cannot read", std::to_string(st.st_ino));
            got += static_cast<std::size_t>(n);
        }
    }
    s.content[id] = std::move(data);
    if (!s.kept.count(id)) {
        // The file's name may not be known here: link it through the descriptor.
        const std::string link = s.plan.keepFolder + "/" + std::to_string(++s.nextKept);
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        // AT_SYMLINK_FOLLOW links the open file itself instead of the symbolic link in /proc.
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, link.c_str(), AT_SYMLINK_FOLLOW) != 0)
            Broken("cannot keep", self);
        s.kept[id] = link;
    }
}

void KeepNamesLocked(CrashState& s, const std::string& folder, bool fresh) {
    FileId id;
    bool isFolder = false;
    // As with content, the first snapshot since the last flush stands.
    if (!IdOf(folder, &id, &isFolder) || !isFolder || s.names.count(id)) return;
    Names n;
    n.path = folder;
    // The snapshot of a fresh folder is empty, so a power loss removes whatever was put into it
    // before its first flush.
    if (!fresh) {
        DIR* dir = opendir(folder.c_str());
        if (!dir) Broken("cannot list", folder);
        while (dirent* e = readdir(dir)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            FileId child;
            bool childFolder = false;
            // Just ids are recorded here, no links. A file about to lose its name must go through
            // CrashKeepFile first, or PutBackLocked can do no more than report it.
            if (IdOf(folder + "/" + e->d_name, &child, &childFolder))
                n.entries[e->d_name] = {child, childFolder};
        }
        closedir(dir);
    }
    s.names[id] = std::move(n);
}

// Requires: state lock held. The folders first, parents before children,
// then the data of every file changed since its flush.
void PutBackLocked(CrashState& s) {
    std::vector<const Names*> folders;
    for (const auto& [id, n] : s.names) folders.push_back(&n);
    // A parent's path is shorter than its child's, so sorting by length is enough: "/a" (2) comes
    // before "/a/b" (4), and a folder remade in its parent exists by the time its own names are
    // put back.
    std::sort(folders.begin(), folders.end(),
              [](const Names* a, const Names* b) { return a->path.size() < b->path.size(); });
    for (const Names* n : folders) {
        FileId now;
        bool isFolder = false;
        // A path that is gone belongs to a folder whose own creation has been undone, so there is
        // nothing to restore. Ids are not compared, because a folder remade by mkdir has a new
        // one.
        if (!IdOf(n->path, &now, &isFolder) || !isFolder) continue;
        std::map<std::string, Entry> present;
        if (DIR* dir = opendir(n->path.c_str())) {
            while (dirent* e = readdir(dir)) {
                if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
                FileId child;
                bool childFolder = false;
                if (IdOf(n->path + "/" + e->d_name, &child, &childFolder))
                    present[e->d_name] = {child, childFolder};
            }
            closedir(dir);
        }
        // Names that are new, or now stand for another file, go first, which frees them for the
        // links below. Say tmp (file 5) was renamed over data (file 3): data is removed here, then
        // tmp is linked to file 5 and data to file 3 again.
        for (const auto& [name, e] : present) {
            auto was = n->entries.find(name);
            if (was != n->entries.end() && was->second.id == e.id) continue;
            std::error_code ignored;
            std::filesystem::remove_all(n->path + "/" + name, ignored);
        }
        for (const auto& [name, e] : n->entries) {
            auto is = present.find(name);
            if (is != present.end() && is->second.id == e.id) continue;
            const std::string path = n->path + "/" + name;
            if (e.folder) {
                // Made empty; if the folder has a snapshot of its own, a later round fills it.
                mkdir(path.c_str(), 0777);
                continue;
            }
            auto link = s.kept.find(e.id);
            if (link == s.kept.end()) {
                std::fprintf(stderr, "crash points: %s was removed behind the file calls\n",
                             path.c_str());
                continue;
            }
            if (::link(link->second.c_str(), path.c_str()) != 0) Broken("cannot put back", path);
        }
    }
    // Written through the keep link, which shares its inode with the names just restored, so the
    // data shows under each of them. A file without an entry here has no recorded change since its
    // flush.
    for (const auto& [id, data] : s.content) {
        auto link = s.kept.find(id);
        if (link == s.kept.end()) continue;
        const int fd = open(link->second.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) Broken("cannot put back", link->second);
        std::size_t put = 0;
        while (put < data.size()) {
            const ssize_t n = write(fd, data.data() + put, data.size() - put);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) Broken("cannot put back", link->second);
            put += static_cast<std::size_t>(n);
        }
        close(fd);
    }
}

// A power cut stops every thread at once: the others are halted before the
// files are put back, so none sees the put-back state and acts on it (a
// file gone below it, say) before the process ends.
std::atomic<int> halted{0};

// A signal handler that does not return. The loop is needed because pause comes back after another
// signal has been handled.
void HaltHere(int) {
    halted.fetch_add(1);
    for (;;) pause();
}

void HaltOtherThreads() {
    const int signal = SIGRTMIN + 3;
    struct sigaction action = {};
    action.sa_handler = HaltHere;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    int sent = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* e = readdir(tasks)) {
            const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
            // "." and ".." convert to 0 and are skipped. The calling thread is left out because it
            // still has to put the files back.
            if (tid <= 0 || tid == self) continue;
            if (syscall(SYS_tgkill, getpid(), tid, signal) == 0) ++sent;
        }
        closedir(tasks);
    }
    // Bounded: a thread that cannot take the signal does not hold the stop.
    for (int waited = 0; halted.load() < sent && waited < 2000; ++waited) {
        const timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
}

DWORD NumberFrom(const char* text, DWORD* out) {
    // Accepts 1 to 4294967295 and nothing after the digits: "12x" leaves end at the x and is
    // refused. Zero is refused because points are numbered from 1.
    if (!text || !*text) return ERROR_INVALID_PARAMETER;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v == 0 || v > 0xFFFFFFFFull) return ERROR_INVALID_PARAMETER;
    *out = static_cast<DWORD>(v);
    return ERROR_SUCCESS;
}

}  // namespace

const char* CrashCallName(CrashCall call) {
    switch (call) {
        case CrashCall::FileCreate:
            return "file create";
        case CrashCall::FileWrite:
            return "file write";
        case CrashCall::FileFlush:
            return "file flush";
        case CrashCall::FileRename:
            return "file rename";
        case CrashCall::FileDelete:
            return "file delete";
        case CrashCall::FolderCreate:
            return "folder create";
        case CrashCall::FolderFlush:
            return "folder flush";
        case CrashCall::DatabaseStatement:
            return "database statement";
        case CrashCall::DatabaseCommit:
            return "database commit";
    }
    return "unknown";
}

DWORD InstallCrashPoints(const CrashPlan& plan) {
    if (plan.mode == CrashMode::Off) return ERROR_INVALID_PARAMETER;
    // Both stopping modes need a point to stop at; counting runs to the end without one.
    if (plan.mode != CrashMode::Count && plan.stopAt == 0) return ERROR_INVALID_PARAMETER;
    if (plan.mode == CrashMode::PowerLoss && plan.keepFolder.empty())
        return ERROR_INVALID_PARAMETER;
    CrashState& s = State();
    std::lock_guard hold(s.lock);
    // There is one plan per process: a second install is refused and leaves the first in force.
    if (active.load()) return ERROR_ALREADY_EXISTS;
    if (plan.mode == CrashMode::PowerLoss) {
        std::error_code ec;
        std::filesystem::create_directories(plan.keepFolder, ec);
        if (ec) return Win32FromErrno(ec.value());
    }
    s.plan = plan;
    s.passed = 0;
    // Must come last: a thread that sees active set may read the plan at once.
    active.store(true, std::memory_order_release);
    return ERROR_SUCCESS;
}

DWORD InstallCrashPointsFromEnvironment() {
    const char* mode = std::getenv("TESSARD_CRASH_MODE");
    // Without a mode the other variables are not looked at, and the process runs with crash points
    // off.
    if (!mode) return ERROR_SUCCESS;
    CrashPlan plan;
    if (!std::strcmp(mode, "count"))
        plan.mode = CrashMode::Count;
    else if (!std::strcmp(mode, "stop"))
        plan.mode = CrashMode::ProcessStop;
    else if (!std::strcmp(mode, "power"))
        plan.mode = CrashMode::PowerLoss;
    else
        return ERROR_INVALID_PARAMETER;
    // The stop number is required just for the modes that stop; in count mode the variable is not
    // read.
    if (plan.mode != CrashMode::Count)
        if (DWORD e = NumberFrom(std::getenv("TESSARD_CRASH_AT"), &plan.stopAt)) return e;
    if (const char* keep = std::getenv("TESSARD_CRASH_KEEP")) plan.keepFolder = keep;
    if (const char* list = std::getenv("TESSARD_CRASH_LIST")) plan.listFile = list;
    return InstallCrashPoints(plan);
}

DWORD CrashPointsPassed() {
    CrashState& s = State();
    std::lock_guard hold(s.lock);
    return s.passed;
}

bool CrashPointsActive() {
    return active.load(std::memory_order_acquire);
}

// Call it before the operation it names. With stopAt 3, the first two calls return, and the third
// writes its line to the list and ends the process, so the third operation does not happen.
void PassCrashPoint(CrashCall call, const std::string& subject) {
    if (!active.load(std::memory_order_acquire)) return;
    CrashState& s = State();
    // Held to the end, so points are numbered and listed in the same order, and no other thread
    // passes a point while the files are put back.
    std::lock_guard hold(s.lock);
    const DWORD k = ++s.passed;
    // One point a line: a statement's own line ends would split it in two.
    std::string flat = subject;
    for (char& c : flat)
        if (c == '\n' || c == '\r') c = ' ';
    const std::string line = std::to_string(k) + " " + CrashCallName(call) + " " + flat + "\n";
    // Opened and written for each point without buffering in the process, so the lines already
    // listed, the stopping one included, survive the kill below.
    if (!s.plan.listFile.empty()) {
        const int fd =
            open(s.plan.listFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            Broken("cannot list the point in", s.plan.listFile);
        close(fd);
    }
    if (s.plan.mode == CrashMode::Count || k != s.plan.stopAt) return;
    // ProcessStop skips this step: when just the process dies, the system still holds its
    // unflushed writes, so the files stay as they are.
    if (s.plan.mode == CrashMode::PowerLoss) {
        HaltOtherThreads();
        PutBackLocked(s);
    }
    std::fprintf(stderr, "crash points: stopped before point %s", line.c_str());
    std::fflush(stderr);
    // SIGKILL runs no exit handlers or destructors and flushes no buffers, as in a real sudden
    // stop.
    kill(getpid(), SIGKILL);
    std::_Exit(71);  // never reached: the signal cannot be caught
}

// Call before writing to or truncating the file. The descriptor must be readable, since the old
// data is read through it.
void CrashKeepContent(int fd) {
    if (!PowerLoss()) return;
    CrashState& s = State();
    std::lock_guard hold(s.lock);
    KeepContentLocked(s, fd, false);
}

// Call right after creating the file, before anything is written to it.
void CrashNewFile(int fd) {
    if (!PowerLoss()) return;
    CrashState& s = State();
    std::lock_guard hold(s.lock);
    KeepContentLocked(s, fd, true);
}

void CrashContentDurable(int fd) {
    if (!PowerLoss()) return;
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    CrashState& s = State();
    std::lock_guard hold(s.lock);
    // Call after the flush has succeeded. The next change then takes a new snapshot of what is now
    // on disk.
    s.content.erase({st.st_dev, st.st_ino});
}

// Call before a name in the folder is added, removed or renamed.
void CrashKeepNames(const std::string& folder) {
    if (!PowerLoss()) return;
    CrashState& s = State();
    std::lock_guard hold(s.lock);
    KeepNamesLocked(s, folder, false);
}

// Call once the folder exists, since its id is looked up by path. The new name in the parent is a
// separate change, covered by CrashKeepNames on the parent.
void CrashNewFolder(const std::string& folder) {
    if (!PowerLoss()) return;
    CrashState& s = State();
    std::lock_guard hold(s.lock);
    KeepNamesLocked(s, folder, true);
}

// Call while the path still names the file, before a delete or a rename takes it away. Folders are
// passed over because they cannot be hard-linked.
void CrashKeepFile(const std::string& path) {
    if (!PowerLoss()) return;
    FileId id;
    bool isFolder = false;
    if (!IdOf(path, &id, &isFolder) || isFolder) return;
    CrashState& s = State();
    std::lock_guard hold(s.lock);
    KeepLocked(s, id, path);
}

void CrashNamesDurable(const std::string& folder) {
    if (!PowerLoss()) return;
    FileId id;
    if (!IdOf(folder, &id, nullptr)) return;
    CrashState& s = State();
    std::lock_guard hold(s.lock);
    // The folder's present names now count as durable, and the next CrashKeepNames records them
    // afresh.
    s.names.erase(id);
}
