/*
 * Starts and watches child programs on Linux behind Win32-style process calls, and turns command
 * texts into argument lists and back. SpawnProcess wraps the child's pid in a waitable object that
 * a detached thread completes at the child's end; the wait, exit-code and terminate calls find
 * that object again through its handle. RunCommandText joins the two halves: it strips an
 * interpreter prefix, splits the text, looks the program name up in a locked table, then calls an
 * in-process handler or spawns a program and waits. Programs beyond the three built-in ones must
 * be registered before a text names them. The remaining code reads memory figures and version
 * stamps, and ends the current process after running the registered exit hooks.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/byteorder.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/home.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "platform/tape.h"
#include "platform/xcopy.h"

extern char** environ;

namespace {

// A process handle is signaled once the child has ended: a watcher thread
// waits for the end without reaping, reaps, then completes the object.
class ProcessObject : public CompletionObject {
  public:
    explicit ProcessObject(pid_t pid) : pid_(pid) {}

    pid_t pid() const { return pid_; }

    // Takes its shared_ptr by value: the thread's own share keeps the object alive when the handle
    // is closed while the child still runs, and the child is reaped all the same.
    static void Watch(std::shared_ptr<ProcessObject> self) {
        siginfo_t info;
        int r;
        do {
            // WNOWAIT leaves the ended child a zombie, so its pid stays taken until the waitpid
            // below. The blocking part can thus run without lock_, which would otherwise shut out
            // ExitCode and Terminate for the child's whole life.
            r = waitid(P_PID, static_cast<id_t>(self->pid_), &info, WEXITED | WNOWAIT);
        } while (r != 0 && errno == EINTR);
        {
            // Reaped under the lock, so Terminate never signals a pid that
            // has been handed to another process.
            std::lock_guard guard(self->lock_);
            int status = 0;
            pid_t reaped;
            do {
                reaped = waitpid(self->pid_, &status, 0);
            } while (reaped < 0 && errno == EINTR);
            // A code given to Terminate wins over the real status: a child killed with
            // ERROR_TIMEOUT reports that, not the 137 its SIGKILL would give.
            if (self->terminated_) {
                self->exit_code_ = self->terminate_code_;
            } else if (reaped != self->pid_) {
                self->exit_code_ = ERROR_GEN_FAILURE;  // reaped elsewhere; the status is lost
            } else if (WIFEXITED(status)) {
                self->exit_code_ = static_cast<DWORD>(WEXITSTATUS(status));
            } else if (WIFSIGNALED(status)) {
                // The shell's convention for death by signal: SIGSEGV (11) becomes 139.
                self->exit_code_ = 128 + static_cast<DWORD>(WTERMSIG(status));
            }
            self->ended_ = true;
        }
        // Comes after ended_ and exit_code_ are set, so a waiter woken by it reads the final code
        // and not STILL_ACTIVE.
        self->Complete();
    }

    // Reports STILL_ACTIVE until the watcher has reaped the child, which can be a moment after the
    // child really ended; wait on the handle first for a final code.
    BOOL ExitCode(DWORD* code) {
        std::lock_guard guard(lock_);
        *code = ended_ ? exit_code_ : STILL_ACTIVE;
        return TRUE;
    }

    // Only sends the kill and returns; a caller that needs the child gone must still wait on the
    // handle. The code is stored under the same lock the watcher takes to reap, so the watcher
    // sees it. A second call before the reaping replaces the code.
    BOOL Terminate(DWORD code) {
        std::lock_guard guard(lock_);
        if (ended_) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        terminated_ = true;
        terminate_code_ = code;
        kill(pid_, SIGKILL);
        return TRUE;
    }

  private:
    const pid_t pid_;
    std::mutex lock_;
    bool ended_ = false;  // Requires: lock_ held (and below)
    bool terminated_ = false;
    // Means something only while terminated_ is set.
    DWORD terminate_code_ = 0;
    DWORD exit_code_ = 0;
};

// One of two kinds. With a handler, the command runs inside this process and the other fields stay
// empty; without one, program is spawned with fixed_args placed before the arguments of the text.
struct CommandEntry {
    CommandHandler handler;
    std::string program;
    std::vector<std::string> fixed_args;
};

// Guards the map below. Commands() does not take it itself, so callers must hold it for as long as
// they use the reference or an iterator.
std::mutex command_lock;
// The programs every command text may name; a registration replaces one.
std::map<std::string, CommandEntry>& Commands() {
    // Allocated once and never freed, so detached threads can still reach it while static objects
    // are being destroyed at exit.
    static auto* commands = new std::map<std::string, CommandEntry>{
        {"xcopy", CommandEntry{XcopyCommand, "", {}}},
        {"ntbackup", CommandEntry{NtbackupCommand, "", {}}},
        {"format", CommandEntry{FormatCommand, "", {}}},
    };
    return *commands;
}

// Guards the hook list; as with Commands(), the caller takes the lock.
std::mutex exit_lock;
std::vector<std::function<void()>>& ExitHooks() {
    static auto* hooks = new std::vector<std::function<void()>>;
    return *hooks;
}

std::string Lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 0x7F may have.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "C:\WINNT\system32\XCOPY.EXE" -> "xcopy".
std::string CommandName(const std::string& program) {
    std::string name = program;
    // The colon is a separator too, so "C:format" gives "format".
    const size_t cut = name.find_last_of("\\/:");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    name = Lower(name);
    for (const char* ext : {".exe", ".com", ".bat", ".cmd"}) {
        const size_t n = std::strlen(ext);
        // Drops one extension at most ("a.bat.exe" becomes "a.bat"), and a name that is nothing
        // but ".exe" is kept.
        if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) {
            name.resize(name.size() - n);
            break;
        }
    }
    return name;
}

constexpr char kStampName[] = "Tessard";  // with its NUL: namesz 8
constexpr std::uint32_t kStampType = 1;
constexpr std::uint32_t kStampSize = 8;
constexpr std::uint32_t kSectionNote = 7;

// Looks through one note section for the stamp.
bool FindStamp(const std::vector<unsigned char>& file, std::uint64_t offset, std::uint64_t size,
               FileVersion* version) {
    // Both values come from the file; comparing by subtraction avoids offset + size wrapping past
    // 64 bits and passing the test.
    if (offset > file.size() || size > file.size() - offset) return false;
    std::uint64_t at = offset;
    const std::uint64_t end = offset + size;
    while (end - at >= 12) {
        const std::uint32_t namesz = GetLe32(&file[at]);
        const std::uint32_t descsz = GetLe32(&file[at + 4]);
        const std::uint32_t type = GetLe32(&file[at + 8]);
        const std::uint64_t name_at = at + 12;
        // Name and descriptor are each padded to 4 bytes: a namesz of 5 takes up 8. For the stamp
        // (8 and 8) the descriptor lies at at + 20 and the next note at at + 28. The ull constants
        // widen the sums, so a namesz near 2^32 cannot wrap to a small number.
        const std::uint64_t desc_at = name_at + ((namesz + 3ull) & ~3ull);
        const std::uint64_t next = desc_at + ((descsz + 3ull) & ~3ull);
        // Must precede the reads of name and descriptor, which it keeps inside the section. It
        // also keeps at <= end, so the unsigned end - at in the loop condition cannot wrap; each
        // note moves at on by 12 or more, so the loop ends.
        if (next > end) return false;
        if (namesz == sizeof kStampName && type == kStampType && descsz == kStampSize &&
            std::memcmp(&file[name_at], kStampName, sizeof kStampName) == 0) {
            version->major = GetLe16(&file[desc_at]);
            version->minor = GetLe16(&file[desc_at + 2]);
            version->build = GetLe16(&file[desc_at + 4]);
            version->revision = GetLe16(&file[desc_at + 6]);
            return true;
        }
        at = next;
    }
    return false;
}

}  // namespace

// Returns a handle the caller must close, or null with the last error set. Closing it does not end
// the child.
HANDLE SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty() || argv[0].empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> env_storage;
    // Builds the child's environment from this process's own, leaving out each variable that
    // options.environment also names: with "LANG=C" inherited and "LANG=de" given, only "LANG=de"
    // is passed. Keys are compared whole and with case.
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& o : options.environment) {
            if (o.substr(0, o.find('=')) == key) replaced = true;
        }
        if (!replaced) env_storage.push_back(entry);
    }
    for (const std::string& o : options.environment) env_storage.push_back(o);
    std::vector<char*> envp;
    // The pointers are taken only once env_storage is complete, since a push_back may move the
    // strings and leave earlier pointers dangling.
    for (std::string& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order they are added, before the program starts.
    // For stdin and stdout a descriptor takes precedence over a path; a stream with neither is
    // inherited.
    if (options.stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
    } else if (!options.stdin_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path.c_str(), O_RDONLY, 0);
    }
    if (options.stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
    } else if (!options.stdout_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // Must follow the stdout actions: descriptor 2 becomes a copy of whatever 1 is at that point,
    // so the other order would send stderr to the old stdout.
    if (options.stderr_to_stdout) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else if (!options.stderr_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, options.stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // Added last so that relative redirection paths above are opened from the caller's directory
    // and not from the new one.
    if (!options.working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
    }
    pid_t pid;
    // A name without a slash is looked up along PATH; with one it is taken as a path.
    const bool search = argv[0].find('/') == std::string::npos;
    int r = search
                ? posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data())
                : posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The posix_spawn functions return the error number instead of setting errno, hence r is
    // converted directly.
    if (r != 0) {
        SetLastError(Win32FromErrno(r));
        return nullptr;
    }
    auto process = std::make_shared<ProcessObject>(pid);
    std::thread(ProcessObject::Watch, process).detach();
    return RegisterHandle(process);
}

DWORD WaitForProcess(HANDLE process, DWORD milliseconds) {
    // Checks the handle's kind first, so a handle of some other object fails at once instead of
    // being waited on.
    if (!LookupHandleAs<ProcessObject>(process)) return WAIT_FAILED;
    return WaitForSingleObject(process, milliseconds);
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
    auto p = LookupHandleAs<ProcessObject>(process);
    if (!p) return FALSE;
    if (!exit_code) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return p->ExitCode(exit_code);
}

BOOL TerminateProcess(HANDLE process, DWORD exit_code) {
    auto p = LookupHandleAs<ProcessObject>(process);
    if (!p) return FALSE;
    return p->Terminate(exit_code);
}

// Gives 0 for a handle that is not a process handle. The id is still reported after the child has
// ended.
DWORD GetProcessId(HANDLE process) {
    auto p = LookupHandleAs<ProcessObject>(process);
    return p ? static_cast<DWORD>(p->pid()) : 0;
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}

// A pseudo-handle with the value -1, as on NT. It stands for no child object, so
// GetProcessMemoryInfo compares against it before looking a handle up.
HANDLE GetCurrentProcess() {
    return INVALID_HANDLE_VALUE;
}

namespace {

// The numbers of a /proc file's first line, split at blanks; the command
// name of a stat line (in parentheses, blanks allowed) is skipped.
std::vector<unsigned long long> ProcNumbers(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::vector<unsigned long long> numbers;
    if (!std::getline(in, line)) return numbers;
    // Searches for the last parenthesis because the command name may itself contain some, as in
    // "12 (a) b) S 1".
    const std::size_t name = line.rfind(')');
    if (name != std::string::npos) line = line.substr(name + 1);
    const char* at = line.c_str();
    while (*at != '\0') {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(at, &end, 10);
        if (end == at) {
            // A field that is no number (the state letter) still counts.
            while (*at != '\0' && *at != ' ') ++at;
            numbers.push_back(0);
        } else {
            numbers.push_back(v);
            at = end;
        }
        while (*at == ' ') ++at;
    }
    return numbers;
}

// A "Name:   N kB" line of /proc/<pid>/status in bytes, 0 when absent.
unsigned long long ProcStatusBytes(const std::string& path, const char* name) {
    std::ifstream in(path);
    const std::size_t length = std::strlen(name);
    // The colon test keeps a name from matching a longer one that begins with it. strtoull skips
    // the blanks after the colon and stops at " kB": "VmHWM:  2048 kB" gives 2097152.
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
            return std::strtoull(line.c_str() + length + 1, nullptr, 10) * 1024;
    return 0;
}

}  // namespace

BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD size) {
    if (counters == nullptr || size < sizeof(PROCESS_MEMORY_COUNTERS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::string folder = "/proc/self";
    if (process != GetCurrentProcess()) {
        auto p = LookupHandleAs<ProcessObject>(process);
        if (!p) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        folder = "/proc/" + std::to_string(p->pid());
    }
    // statm: size resident shared text lib data dirty, in pages.
    const std::vector<unsigned long long> statm = ProcNumbers(folder + "/statm");
    // stat after the name: state ppid pgrp session tty tpgid flags minflt
    // cminflt majflt ...
    const std::vector<unsigned long long> stat = ProcNumbers(folder + "/stat");
    // A file that cannot be opened yields an empty list, so this also catches a process whose
    // /proc folder is gone, before any field is indexed.
    if (statm.size() < 6 || stat.size() < 10) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const unsigned long long page = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    *counters = {};
    counters->cb = sizeof(PROCESS_MEMORY_COUNTERS);
    counters->PageFaultCount = static_cast<DWORD>(stat[7] + stat[9]);
    counters->WorkingSetSize = static_cast<SIZE_T>(statm[1] * page);
    // VmHWM counts as 0 when absent and is read later than statm; taking the larger value keeps
    // the peak from falling below the working set reported beside it.
    counters->PeakWorkingSetSize = static_cast<SIZE_T>(
        std::max(ProcStatusBytes(folder + "/status", "VmHWM"), statm[1] * page));
    // The data pages stand for pagefile usage. No peak is tracked for them, so the peak field
    // repeats the current figure.
    counters->PagefileUsage = static_cast<SIZE_T>(statm[5] * page);
    counters->PeakPagefileUsage = counters->PagefileUsage;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

std::string ModulePath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    // readlink writes no terminating NUL, so the string is built from the returned length.
    return std::string(buf, static_cast<size_t>(n));
}

DWORD GetModuleFileNameA(void* module, LPSTR buffer, DWORD size) {
    if (module) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    const std::string path = ModulePath();
    if (path.empty()) {
        SetLastErrorFromErrno();
        return 0;
    }
    if (!buffer || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // As NT does, a short buffer gets the path cut and terminated.
    if (path.size() >= size) {
        // Reached also when the path fits without its NUL: a 10-character path in a buffer of 10
        // keeps 9 characters and returns 10. A return equal to size tells the caller the path was
        // cut.
        std::memcpy(buffer, path.data(), size - 1);
        buffer[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

// Returns the error code itself instead of leaving it as the last error, and fills *version only
// on ERROR_SUCCESS. A path starting with '/' is taken as a Linux path; anything else goes through
// NT path translation.
DWORD GetFileVersionStamp(const std::string& path, FileVersion* version) {
    std::string linux_path = path;
    if (path.empty() || path[0] != '/') {
        TranslatedPath t;
        DWORD e = TranslateNtPath(path, &t);
        if (e != ERROR_SUCCESS) return e;
        if (!t.exists) return t.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        linux_path = t.path;
    }
    std::ifstream in(linux_path, std::ios::binary);
    if (!in) return ERROR_FILE_NOT_FOUND;
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    // 64-bit little-endian ELF only: the only kind this system builds.
    constexpr size_t kHeader = 64, kSection = 64;
    // The size test comes first, as the fixed header offsets read here and below all lie within
    // these 64 bytes.
    if (file.size() < kHeader ||
        std::memcmp(file.data(),
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        file[4] != 2 || file[5] != 1) {
        return ERROR_BAD_EXE_FORMAT;
    }
    const std::uint64_t shoff = GetLe64(&file[0x28]);
    const std::uint16_t shentsize = GetLe16(&file[0x3A]);
    const std::uint16_t shnum = GetLe16(&file[0x3C]);
    // Proves the whole section table lies inside the file before the loop indexes it. shoff is
    // tested before it is subtracted, and the product is formed in 64 bits. Entries may be larger
    // than 64 bytes, which is why the loop steps by shentsize.
    if (shentsize < kSection || shoff > file.size() ||
        static_cast<std::uint64_t>(shnum) * shentsize > file.size() - shoff) {
        return ERROR_BAD_EXE_FORMAT;
    }
    for (std::uint16_t i = 0; i < shnum; ++i) {
        const unsigned char* sh = &file[shoff + static_cast<std::uint64_t>(i) * shentsize];
        if (GetLe32(sh + 4) != kSectionNote) continue;
        // A file can hold several note sections, such as the build id's. One that is malformed or
        // lacks the stamp just passes the search on to the next, and the first stamp found wins.
        if (FindStamp(file, GetLe64(sh + 0x18), GetLe64(sh + 0x20), version)) return ERROR_SUCCESS;
    }
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
}

// Only the low byte of an exit status reaches the parent, so 256 would arrive as 0 and look like
// success. Everything above 254 becomes 255 instead.
int ExitStatusByte(DWORD status) {
    if (status <= 254) return static_cast<int>(status);
    return 255;
}

// Hooks run in the order they were added, on the thread that calls ExitProcess. Other ways of
// ending the process do not run them.
void AtProcessExit(std::function<void()> flush) {
    std::lock_guard guard(exit_lock);
    ExitHooks().push_back(std::move(flush));
}

void ExitProcess(DWORD status) {
    // The hooks run from a copy with the lock released, so a hook may call AtProcessExit without
    // deadlocking; what it adds then is no longer run.
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard guard(exit_lock);
        hooks = ExitHooks();
    }
    for (auto& hook : hooks) hook();
    if (status != 0) {
        std::string name = ModulePath();
        name = name.substr(name.find_last_of('/') + 1);
        std::fprintf(stderr, "%s: exit status %lu (0x%08lX)\n", name.c_str(),
                     static_cast<unsigned long>(status), static_cast<unsigned long>(status));
    }
    // _exit skips atexit handlers, static destructors and the flushing of stdio, so buffered
    // output would be lost without this call.
    std::fflush(nullptr);
    _exit(ExitStatusByte(status));
}

namespace {

// Ends the process by the signal itself, so the parent sees a death by signal: Watch would report
// 139 for SIGSEGV. The default action is restored and the signal unblocked first, as an installed
// handler or a mask could otherwise let the process go on. Output is flushed beforehand because
// such a death flushes nothing.
[[noreturn]] void RaiseDefault(int sig) {
    std::fflush(nullptr);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    // Only reached when the signal was ignored in a way raise cannot undo.
    abort();
}

}  // namespace

void RaiseAccessViolation() {
    RaiseDefault(SIGSEGV);
}

void DebugBreak() {
    RaiseDefault(SIGTRAP);
}

std::vector<std::string> SplitCommandLine(const std::string& text) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < n) {
        while (i < n && blank(text[i])) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || !blank(text[i]))) {
            // Backslashes are special only in front of a quote: each pair gives one, and an odd
            // one left over makes the quote literal. So \\\" gives \" in the argument, while \\"
            // gives one backslash and leaves the quote to open or close quoting on the next turn.
            // In C:\dir they stay as they are.
            if (text[i] == '\\') {
                size_t slashes = 0;
                while (i < n && text[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && text[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
            } else if (text[i] == '"') {
                // Inside quotes, "" stands for one literal quote.
                if (quoted && i + 1 < n && text[i + 1] == '"') {
                    // Quoting stays on afterwards: "a""b" is the single argument a"b.
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += text[i++];
            }
        }
        // An argument of just "" is kept as an empty string. A quote that is never closed runs to
        // the end of the text.
        args.push_back(arg);
    }
    return args;
}

void RegisterCommandHandler(const std::string& name, CommandHandler handler) {
    std::lock_guard guard(command_lock);
    // The key goes through CommandName, as the lookup does, so registering "C:\bin\FOO.EXE" serves
    // texts that say "foo".
    Commands()[CommandName(name)] = CommandEntry{std::move(handler), "", {}};
}

void RegisterCommandProgram(const std::string& name, const std::string& program,
                            const std::vector<std::string> fixed_args) {
    std::lock_guard guard(command_lock);
    Commands()[CommandName(name)] = CommandEntry{nullptr, program, fixed_args};
}

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The text after the command interpreter: "cmd /c" in front is dropped, and
// "echo |" after it becomes *emptyLine (the program is to read one empty
// line, as the interpreter's pipe gives it).
std::string StripInterpreter(const std::string& text, bool* emptyLine) {
    *emptyLine = false;
    auto skip = [&](std::size_t i) {
        while (i < text.size() && IsBlank(text[i])) ++i;
        return i;
    };
    // Stops at a bar as well as at blanks, so "echo|prog" is understood without spaces.
    auto word = [&](std::size_t i) {
        std::size_t j = i;
        while (j < text.size() && !IsBlank(text[j]) && text[j] != '|') ++j;
        return j;
    };
    std::size_t at = skip(0);
    std::size_t end = word(at);
    if (CommandName(text.substr(at, end - at)) == "cmd") {
        const std::size_t flag = skip(end);
        const std::size_t flagEnd = word(flag);
        // "cmd" is dropped only together with "/c"; otherwise the text is kept from "cmd" on.
        if (Lower(text.substr(flag, flagEnd - flag)) == "/c") {
            at = skip(flagEnd);
            end = word(at);
        }
    }
    // Applies only when the bar follows echo directly. In "echo y | prog" the text comes back with
    // its bar, and RunCommandText then refuses it.
    if (Lower(text.substr(at, end - at)) == "echo") {
        const std::size_t bar = skip(end);
        if (bar < text.size() && text[bar] == '|') {
            *emptyLine = true;
            return text.substr(bar + 1);
        }
    }
    return text.substr(at);
}

// Whether a pipe, a redirection or a command separator of the command
// interpreter stands outside quotes: nothing here runs an interpreter, so
// such a text cannot mean what it says and is refused.
bool HasInterpreterOperator(const std::string& text) {
    bool quoted = false;
    for (char c : text) {
        // Every quote toggles here, a backslashed one too, unlike in SplitCommandLine.
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == '|' || c == '&' || c == '<' || c == '>')) return true;
    }
    return false;
}

// A file holding one empty line, for programs that read "echo |"'s output.
std::string EmptyLineFile() {
    const std::string path = HomePath("tmp/empty-line");
    struct stat st;
    // Rewrites the file unless it is exactly one byte long. The mkdir result is not looked at,
    // since the folder may exist already.
    if (::stat(path.c_str(), &st) != 0 || st.st_size != 1) {
        ::mkdir(HomePath("tmp").c_str(), 0700);
        std::ofstream(path, std::ios::trunc) << "\n";
    }
    return path;
}

}  // namespace

// TRUE means the command ran, not that it succeeded; its own result is in *exit_code, which may be
// null. The timeout and the empty input line apply only to spawned programs: a handler runs on the
// calling thread for as long as it takes.
BOOL RunCommandText(const std::string& text, DWORD timeout_ms, LPDWORD exit_code) {
    bool emptyLine = false;
    const std::string command = StripInterpreter(text, &emptyLine);
    if (HasInterpreterOperator(command)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> args = SplitCommandLine(command);
    if (args.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The entry is copied so that command_lock is free while the command runs; a handler may then
    // register or run commands itself.
    CommandEntry entry;
    {
        std::lock_guard guard(command_lock);
        auto it = Commands().find(CommandName(args[0]));
        if (it == Commands().end()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        entry = it->second;
    }
    std::vector<std::string> rest(args.begin() + 1, args.end());
    DWORD code;
    if (entry.handler) {
        code = entry.handler(rest);
    } else {
        std::vector<std::string> argv{entry.program};
        // A program registered with fixed argument "-q" and called as "foo a" is started with "-q"
        // and then "a"; the name from the text is not passed on.
        argv.insert(argv.end(), entry.fixed_args.begin(), entry.fixed_args.end());
        argv.insert(argv.end(), rest.begin(), rest.end());
        SpawnOptions options;
        if (emptyLine) options.stdin_path = EmptyLineFile();
        HANDLE p = SpawnProcess(argv, options);
        if (!p) return FALSE;
        if (WaitForProcess(p, timeout_ms) != WAIT_OBJECT_0) {
            // The second wait lets the watcher reap the killed child before this returns. The last
            // error is set at the very end because the calls before it may change it.
            TerminateProcess(p, ERROR_TIMEOUT);
            WaitForProcess(p, INFINITE);
            CloseHandle(p);
            SetLastError(ERROR_TIMEOUT);
            return FALSE;
        }
        GetExitCodeProcess(p, &code);
        CloseHandle(p);
    }
    if (exit_code) *exit_code = code;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Applies the same stripping and splitting as RunCommandText but neither checks for operators nor
// consults the table, so it also names programs that are not registered. A blank text gives "".
std::string CommandProgramName(const std::string& text) {
    bool emptyLine = false;
    const std::vector<std::string> args = SplitCommandLine(StripInterpreter(text, &emptyLine));
    return args.empty() ? "" : CommandName(args[0]);
}

std::string QuoteCommandArgument(const std::string& arg) {
    // An empty argument needs its quotes or it would vanish when the text is split. The operator
    // characters are in the set because RunCommandText refuses them outside quotes.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\r\"|&<>") == std::string::npos) return arg;
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes count only before a quote: there each one is doubled
        // and the quote escaped.
        out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(2 * slashes, '\\');
    out += '"';
    return out;
}

// Each %s takes the next argument, quoted where needed, and %% gives a percent sign: "copy %s 5%%"
// with the argument a b gives copy "a b" 5%. Too few arguments, any other letter or a lone % at
// the end is an error that leaves *out unchanged; surplus arguments are ignored.
DWORD ExpandCommandTemplate(const std::string& text, const std::vector<std::string>& args,
                            std::string* out) {
    std::string result;
    size_t next = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        const char kind = i + 1 < text.size() ? text[i + 1] : '\0';
        if (kind == '%') {
            result += '%';
        } else if (kind == 's' && next < args.size()) {
            result += QuoteCommandArgument(args[next++]);
        } else {
            return ERROR_INVALID_PARAMETER;
        }
        ++i;
    }
    *out = std::move(result);
    return ERROR_SUCCESS;
}

// Inserts are numbered from 1, and each is a list whose items are quoted one by one and joined by
// blanks; an empty list leaves nothing. On any error *out is unchanged.
DWORD FormatCommandMessage(const std::string& text,
                           const std::vector<std::vector<std::string>>& inserts,
                           size_t max_chars, std::string* out) {
    std::string result;
    auto digit = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            result += '%';
            ++i;
            continue;
        }
        if (!digit(i + 1) || text[i + 1] == '0') return ERROR_INVALID_PARAMETER;
        size_t n = static_cast<size_t>(text[i + 1] - '0');
        size_t end = i + 2;
        // Takes two digits at most, and always both: "%123" is insert 12 followed by "3", and
        // "%10" with a single insert is an error, not insert 1 followed by "0".
        if (digit(end)) n = n * 10 + static_cast<size_t>(text[end++] - '0');
        // "%1!d!" would be a printf format in the formatter: not taken.
        if (n > inserts.size() || (end < text.size() && text[end] == '!'))
            return ERROR_INVALID_PARAMETER;
        const std::vector<std::string>& list = inserts[n - 1];
        for (size_t k = 0; k < list.size(); ++k) {
            if (k) result += ' ';
            result += QuoteCommandArgument(list[k]);
        }
        i = end - 1;
    }
    // The limit applies to the expanded text, quotes included, without a terminating NUL.
    if (result.size() > max_chars) return ERROR_INSUFFICIENT_BUFFER;
    *out = std::move(result);
    return ERROR_SUCCESS;
}
