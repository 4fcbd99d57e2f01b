// The supervisor behind scm.sock: the service database in the registry, the
// service processes it starts and their states. One lock guards all of it;
// waits for a service (its connection, a control's answer) release the lock.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dblib.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/scmwire.h"

namespace {

using scmwire::Frame;
using scmwire::Number;
using scmwire::ToNumber;

// How long a started service has to connect, and a control to be answered.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kControlTimeout = std::chrono::seconds(30);
// How long the supervisor's own end waits for its services to end.
constexpr auto kShutdownGrace = std::chrono::seconds(10);
// ValidName accepts names up to this length, and InstalledNames sizes its buffer one larger, so an
// accepted name fits with its terminator.
constexpr DWORD kMaxNameChars = 256;
// StartLocked counts the levels it has recursed through and gives up beyond this one. Two services
// that depend on each other send it round until depth 33, where ERROR_CIRCULAR_DEPENDENCY comes
// back up unchanged.
constexpr int kMaxDependencyDepth = 32;

// A built-in entry has no registry key and no Runtime. Its state is worked out anew whenever it is
// asked for, and it can be neither changed nor deleted.
struct PseudoService {
    const char* name;
    const char* display;
    DWORD type;
};
// Services NT itself would run, always running here. SQLServer stands for
// the database server unless an entry of that name is installed.
constexpr PseudoService kPseudoServices[] = {
    {"RPCLOCATOR", "Remote Procedure Call (RPC) Locator", SERVICE_WIN32_OWN_PROCESS},
    {"RPCSS", "Remote Procedure Call (RPC)", SERVICE_WIN32_SHARE_PROCESS},
    {"SQLServer", "MSSQLServer", SERVICE_WIN32_OWN_PROCESS},
};

// Gives the key under which runtimes files a service, so that every spelling of a name reaches the
// same entry. The cast to unsigned char is needed because toupper is undefined for negative char
// values.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// One database entry in memory. ReadConfig fills it from the registry on each request and nothing
// caches it, so an edit to the registry is seen at the next lookup. WriteConfig does not write
// group, so a change leaves a stored Group value as it was.
struct Config {
    std::string name;  // as stored
    DWORD type = 0, start = SERVICE_DEMAND_START, error_control = SERVICE_ERROR_NORMAL;
    std::string path, display, account, group;
    std::vector<std::string> depends;
};

// What the supervisor knows of a service beyond its registry entry; it is lost when the supervisor
// ends. The reported state and the process are separate facts: a service can have reported
// SERVICE_STOPPED while pid is still set, and only pid == 0 means that the process is gone.
struct Runtime {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    // Closed by the Watch thread of that process, which first sets this to null under the lock. A
    // non-null value read under the lock is therefore an open handle.
    HANDLE process = nullptr;
    DWORD pid = 0;
    // The attached connection, or -1. ServeService owns it and closes it after resetting this
    // field, both under the lock, so others may send on it while they hold the lock but must not
    // close it.
    int fd = -1;
    DWORD attached_pid = 0;  // the last process whose dispatcher attached, kept after it ends
    // Taken from the type at start, so a later change of the entry does not alter how the running
    // process is treated. Such a process gets signals instead of control messages and may not
    // attach.
    bool kernel = false;
    bool stop_requested = false;
    // Set by a delete request and never cleared; it goes away with the whole entry in
    // FinishDelete. Until then the service can be neither started nor changed.
    bool delete_pending = false;
    // Claims the service's connection for one ControlLocked call at a time; the three control
    // fields below belong to the call that set it.
    bool control_busy = false;
    // Set by ServeService when the service sends "done", which ends the wait in ControlLocked.
    bool control_done = false;
    // Tells whether control_status was filled during the present control; if not, the general
    // status is returned instead.
    bool control_reported = false;
    SERVICE_STATUS control_status{};  // the handler's last report for the control
    std::vector<std::string> args;
};

std::mutex lock;
// One condition variable serves every wait, whichever service it concerns. Waiters therefore pass
// a predicate that looks the service up again, and whoever changes pid, fd or a control flag in a
// way that could end a wait must call notify_all.
std::condition_variable changed;
// Adding other services leaves a reference to a Runtime valid, but FinishDelete can erase the
// entry whenever the lock is released. After a wait, look the name up again instead of using an
// old pointer.
std::map<std::string, Runtime> runtimes;  // by upper-case name

// ---- The service database ------------------------------------------------------

std::string KeyPath(const std::string& name) {
    return std::string(kServicesKey) + "\\" + name;
}

// Asks for the size first, then for the data. A missing value, or one that is not a string, reads
// as empty, so callers cannot tell the two apart.
std::string ReadText(HKEY key, const char* value) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return {};
    }
    std::string text(size, '\0');
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
        ERROR_SUCCESS) {
        return {};
    }
    // The size from the registry counts the stored terminator: "abc" arrives as 4 bytes and is cut
    // to 3 characters here. Without this, comparisons and joined paths would carry the extra zero
    // byte.
    text.resize(std::strlen(text.c_str()));
    return text;
}

// The fallback also covers a value of another type and one too large for four bytes, for which the
// query itself fails.
DWORD ReadNumber(HKEY key, const char* value, DWORD fallback) {
    DWORD type = 0, data = 0, size = sizeof(data);
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD) {
        return fallback;
    }
    return data;
}

// The stored names of the installed entries (subkeys with a Type value).
std::vector<std::string> InstalledNames() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return names;
    }
    for (DWORD i = 0;; ++i) {
        char name[kMaxNameChars + 1];
        // The call overwrites this with the length of the name it returned, so it has to be set to
        // the full buffer size again on each round.
        DWORD chars = sizeof(name);
        if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        HKEY sub = nullptr;
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            DWORD type = 0, size = 0;
            if (RegQueryValueExA(sub, "Type", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
                names.push_back(name);
            }
            RegCloseKey(sub);
        }
    }
    RegCloseKey(key);
    return names;
}

// Searches the installed names without regard to case so that config->name gets the spelling in
// the registry, whatever the caller typed. When it returns false, config has not been touched.
bool ReadConfig(const std::string& name, Config* config) {
    for (const std::string& stored : InstalledNames()) {
        if (strcasecmp(stored.c_str(), name.c_str()) != 0) continue;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPath(stored).c_str(), 0, KEY_READ, &key) !=
            ERROR_SUCCESS) {
            return false;
        }
        config->name = stored;
        config->type = ReadNumber(key, "Type", 0);
        config->start = ReadNumber(key, "Start", SERVICE_DEMAND_START);
        config->error_control = ReadNumber(key, "ErrorControl", SERVICE_ERROR_NORMAL);
        config->path = ReadText(key, "ImagePath");
        config->display = ReadText(key, "DisplayName");
        // A service without a display name shows its own name, so DisplayTaken and the listings
        // can compare and show this field without a special case.
        if (config->display.empty()) config->display = stored;
        config->account = ReadText(key, "ObjectName");
        config->group = ReadText(key, "Group");
        config->depends = scmwire::ReadNames(key, "DependOnService");
        RegCloseKey(key);
        return true;
    }
    return false;
}

const PseudoService* FindPseudo(const std::string& name) {
    for (const auto& p : kPseudoServices) {
        if (strcasecmp(p.name, name.c_str()) == 0) {
            Config unused;
            // An installed SQLServer entry takes the place of the built-in one: null here sends
            // the caller on to its registry path. It is tested at each lookup, so the switch needs
            // no restart.
            if (std::strcmp(p.name, "SQLServer") == 0 && ReadConfig(name, &unused)) return nullptr;
            return &p;
        }
    }
    return nullptr;
}

// Writes the entry inside a registry transaction, so a failure part way leaves the old entry
// whole. The first error stays in e, which makes every later write a no-op and leads to the
// rollback at the end.
LONG WriteConfig(const Config& c) {
    HKEY key = nullptr;
    LONG e = RegBeginTransaction();
    if (e != ERROR_SUCCESS) return e;
    e = RegCreateKeyExA(HKEY_LOCAL_MACHINE, KeyPath(c.name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr);
    auto number = [&](const char* value, DWORD data) {
        if (e == ERROR_SUCCESS) {
            e = RegSetValueExA(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                               sizeof(data));
        }
    };
    auto text = [&](const char* value, const std::string& data, DWORD type) {
        if (e == ERROR_SUCCESS) {
            // The size includes the terminating zero, as registry strings are stored; ReadText
            // cuts it off again.
            e = RegSetValueExA(key, value, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                               static_cast<DWORD>(data.size() + 1));
        }
    };
    number("Type", c.type);
    number("Start", c.start);
    number("ErrorControl", c.error_control);
    text("ImagePath", c.path, REG_EXPAND_SZ);
    text("DisplayName", c.display, REG_SZ);
    // An empty account leaves any stored ObjectName alone. New drivers come this way, since create
    // names an account only for ordinary services.
    if (!c.account.empty()) text("ObjectName", c.account, REG_SZ);
    if (e == ERROR_SUCCESS) {
        if (c.depends.empty()) {
            // An empty list is kept as no value at all. The value may not have been there to begin
            // with, so "not found" counts as success.
            LONG d = RegDeleteValueA(key, "DependOnService");
            if (d != ERROR_SUCCESS && d != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) e = d;
        } else {
            e = scmwire::WriteNames(key, "DependOnService", c.depends);
        }
    }
    if (key) RegCloseKey(key);
    if (e == ERROR_SUCCESS) return RegCommitTransaction();
    RegRollbackTransaction();
    return e;
}

// Collects what PseudoRunning has to probe: the SQLServer value under the Database subkey of each
// service that names SQLServer as a dependency. Services without that subkey add nothing. A subkey
// without the value adds an empty name, which DatabaseAnswers takes as the embedded server.
std::vector<std::string> ConfiguredDatabaseServers() {
    std::vector<std::string> servers;
    for (const std::string& n : InstalledNames()) {
        Config c;
        if (!ReadConfig(n, &c)) continue;
        bool uses = false;
        for (const auto& d : c.depends) uses = uses || strcasecmp(d.c_str(), "SQLServer") == 0;
        if (!uses) continue;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (KeyPath(n) + "\\Database").c_str(), 0, KEY_READ,
                          &key) != ERROR_SUCCESS) {
            continue;
        }
        std::string server = ReadText(key, "SQLServer");
        RegCloseKey(key);
        // Each server is kept once, so several services sharing one server cost a single login
        // attempt per status query.
        if (std::find(servers.begin(), servers.end(), server) == servers.end()) {
            servers.push_back(server);
        }
    }
    return servers;
}

// The name becomes part of a registry path and of a log file name. A backslash would reach into
// another key and a slash into another directory, so both are refused.
bool ValidName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxNameChars &&
           name.find_first_of("/\\") == std::string::npos;
}

bool IsKernel(DWORD type) {
    return type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER;
}

// Checks a complete entry, for create as well as for change after the new values are merged in.
// Success is zero, so callers can use the result directly as a condition.
DWORD CheckConfig(const Config& c) {
    // The interactive flag is dropped only for the two process types: 0x110 is accepted as own
    // process 0x10. IsKernel compares the full type, so a driver type carrying the flag falls
    // through to the last branch and is refused.
    const DWORD own = c.type & ~SERVICE_INTERACTIVE_PROCESS;
    if (IsKernel(c.type)) {
        if (c.start > SERVICE_DISABLED) return ERROR_INVALID_PARAMETER;
    } else if (own == SERVICE_WIN32_OWN_PROCESS || own == SERVICE_WIN32_SHARE_PROCESS) {
        // Ordinary services may be automatic (2), on demand (3) or disabled (4). The boot (0) and
        // system (1) starts are allowed for drivers alone, in the branch above.
        if (c.start < SERVICE_AUTO_START || c.start > SERVICE_DISABLED) {
            return ERROR_INVALID_PARAMETER;
        }
    } else {
        return ERROR_INVALID_PARAMETER;
    }
    if (c.error_control > 3) return ERROR_INVALID_PARAMETER;
    if (c.path.empty()) return ERROR_INVALID_PARAMETER;
    for (const auto& d : c.depends) {
        // Load-order groups are not kept, so a group dependency could never
        // be met.
        if (!ValidName(d) || d[0] == '+') return ERROR_INVALID_PARAMETER;
        // Only a service naming itself is caught here. Longer circles pass, because the other
        // entries may change later; StartLocked finds them by its depth limit.
        if (strcasecmp(d.c_str(), c.name.c_str()) == 0) return ERROR_CIRCULAR_DEPENDENCY;
    }
    return ERROR_SUCCESS;
}

// A display name may not be another service's name or display name.
bool DisplayTaken(const std::string& display, const std::string& own_name) {
    for (const std::string& n : InstalledNames()) {
        // The service's own entry is skipped, so a change that sends the present display name
        // again is not refused as a duplicate.
        if (strcasecmp(n.c_str(), own_name.c_str()) == 0) continue;
        Config other;
        if (!ReadConfig(n, &other)) continue;
        if (strcasecmp(other.display.c_str(), display.c_str()) == 0 ||
            strcasecmp(n.c_str(), display.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

// ---- States -----------------------------------------------------------------

// Requires: lock held.
Runtime& RuntimeOf(const Config& c) {
    // Creates a stopped entry the first time a service is asked about, so callers never have to
    // handle a missing one.
    Runtime& r = runtimes[Upper(c.name)];
    // A changed type shows only once the service is stopped and its process gone; until then the
    // status keeps the type it was started with.
    if (r.status.dwCurrentState == SERVICE_STOPPED && r.pid == 0) r.status.dwServiceType = c.type;
    return r;
}

// The login time of the database probe, in seconds.
constexpr int kDatabaseProbeSeconds = 2;

// The DB-Library error callback has no argument for caller data, so the code travels through this
// global. Probes run with the supervisor's lock held, which keeps two of them from mixing their
// results.
std::atomic<int> probe_error{0};
int ProbeError(DBPROCESS*, int, int dberr, int, const char*, const char*) {
    probe_error = dberr;
    return INT_CANCEL;
}

// Whether the database server a service is configured with answers: the
// embedded one always does; a PostgreSQL server does when it can be reached,
// whether or not it takes this login.
bool DatabaseAnswers(const std::string& server) {
    if (server.empty() || strcasecmp(server.c_str(), "(local)") == 0) return true;
    LOGINREC* login = dblogin();
    if (!login) return false;
    // The handler belongs to the whole process, not to this login, so the previous one is put back
    // before returning.
    DBERRHANDLE_PROC old = dberrhandle(ProbeError);
    dbsetlogintime(kDatabaseProbeSeconds);
    // Cleared for each probe, or a refused login from an earlier server would make an unreachable
    // one seem to answer.
    probe_error = 0;
    DBPROCESS* process = dbopen(login, server.c_str());
    // A rejected password proves that a server replied, and that is all this asks.
    const bool answers = process != nullptr || probe_error.load() == SQLEPWD;
    if (process) dbclose(process);
    dberrhandle(old);
    dbfreelogin(login);
    return answers;
}

// The database servers named by the services that depend on SQLServer.
std::vector<std::string> ConfiguredDatabaseServers();

// Requires: lock held.
bool PseudoRunning(const PseudoService& p) {
    if (std::strcmp(p.name, "SQLServer") != 0) return true;
    // Every configured server must answer; the first silent one makes SQLServer count as stopped.
    // With no dependent services the loop does not run and the result is true.
    for (const std::string& server : ConfiguredDatabaseServers()) {
        if (!DatabaseAnswers(server)) return false;
    }
    return true;
}

SERVICE_STATUS PseudoStatus(const PseudoService& p) {
    return SERVICE_STATUS{p.type, PseudoRunning(p) ? SERVICE_RUNNING : SERVICE_STOPPED, 0, 0, 0, 0,
                          0};
}

// Appends the seven numbers in the order ServeService reads them from a status report. The order
// is part of the wire format, so a field may not be moved on one side alone.
void PutStatus(const SERVICE_STATUS& s, Frame* frame) {
    for (DWORD v : {s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                    s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint}) {
        frame->push_back(Number(v));
    }
}

// Requires: lock held.
SERVICE_STATUS StatusOf(const std::string& name, bool* exists) {
    *exists = true;
    if (const PseudoService* p = FindPseudo(name)) return PseudoStatus(*p);
    Config c;
    if (!ReadConfig(name, &c)) {
        *exists = false;
        return {};
    }
    return RuntimeOf(c).status;
}

// Anything but SERVICE_STOPPED is active, the pending and paused states included. A filter with
// both bits set matches every state.
bool StateMatches(DWORD state, DWORD filter) {
    const bool active = state != SERVICE_STOPPED;
    return ((filter & SERVICE_ACTIVE) && active) || ((filter & SERVICE_INACTIVE) && !active);
}

// Requires: lock held. Every entry as (stored name, display, type).
struct Listed {
    std::string name, display;
    SERVICE_STATUS status;
    std::vector<std::string> depends;
};
// Returns copies, so the result does not follow later changes of state. Installed and built-in
// entries are merged and sorted by name without regard to case.
std::vector<Listed> ListAll() {
    std::vector<Listed> all;
    bool sql_installed = false;
    for (const std::string& n : InstalledNames()) {
        Config c;
        if (!ReadConfig(n, &c)) continue;
        if (strcasecmp(n.c_str(), "SQLServer") == 0) sql_installed = true;
        all.push_back({c.name, c.display, RuntimeOf(c).status, c.depends});
    }
    for (const auto& p : kPseudoServices) {
        if (sql_installed && std::strcmp(p.name, "SQLServer") == 0) continue;
        all.push_back({p.name, p.display, PseudoStatus(p), {}});
    }
    std::sort(all.begin(), all.end(), [](const Listed& a, const Listed& b) {
        return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    return all;
}

// Requires: lock held. Direct dependents first, then theirs.
std::vector<Listed> DependentsOf(const std::string& name) {
    // A breadth-first walk over one snapshot. If B depends on A and C on B, a call for A queues A,
    // then B, then C, and returns B, C. The starting name is in seen from the outset, so a circle
    // of dependencies neither loops nor reports the service as its own dependent.
    std::vector<Listed> all = ListAll();
    std::vector<Listed> found;
    std::set<std::string> seen{Upper(name)};
    std::vector<std::string> queue{name};
    // Walks by index because push_back inside the loop may move the vector's storage, which would
    // invalidate iterators.
    for (size_t q = 0; q < queue.size(); ++q) {
        for (const Listed& l : all) {
            if (seen.count(Upper(l.name))) continue;
            for (const auto& d : l.depends) {
                if (strcasecmp(d.c_str(), queue[q].c_str()) == 0) {
                    seen.insert(Upper(l.name));
                    found.push_back(l);
                    queue.push_back(l.name);
                    break;
                }
            }
        }
    }
    return found;
}

// Requires: lock held. Removes a deleted entry once nothing of it runs.
void FinishDelete(const std::string& upper, Runtime& r) {
    // Called from the delete request and again by Watch when the process ends, so whichever comes
    // last removes the entry. The erase below destroys r; callers must not use it after this call.
    if (!r.delete_pending || r.pid != 0) return;
    for (const auto& n : InstalledNames()) {
        if (Upper(n) == upper) RegDeleteTreeA(HKEY_LOCAL_MACHINE, KeyPath(n).c_str());
    }
    runtimes.erase(upper);
}

// Runs on a detached thread for each spawned process and outlives the StartLocked call that made
// it, hence the name by value. The wait is done without the lock; only the bookkeeping afterwards
// takes it.
void Watch(std::string upper, HANDLE process) {
    WaitForProcess(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    std::lock_guard guard(lock);
    auto it = runtimes.find(upper);
    // Makes sure the entry still belongs to this process. The handle is open until the end of this
    // function, so no other process can have the same handle value in the meantime.
    if (it != runtimes.end() && it->second.process == process) {
        Runtime& r = it->second;
        // A service that reported its own stop keeps the exit codes it gave; they are filled in
        // only for a process that ended without doing so.
        if (r.status.dwCurrentState != SERVICE_STOPPED) {
            // A driver host ended by its stop request stopped normally; any
            // other end without a stopped report is an abort.
            const bool asked = r.kernel && r.stop_requested;
            r.status.dwCurrentState = SERVICE_STOPPED;
            r.status.dwControlsAccepted = 0;
            r.status.dwCheckPoint = 0;
            r.status.dwWaitHint = 0;
            r.status.dwWin32ExitCode = asked ? ERROR_SUCCESS : ERROR_PROCESS_ABORTED;
            r.status.dwServiceSpecificExitCode = 0;
        }
        r.process = nullptr;
        r.pid = 0;
        // Wakes the ServeService thread blocked in its read. The descriptor is only shut down
        // here, because that thread still uses it and does the closing.
        if (r.fd >= 0) shutdown(r.fd, SHUT_RDWR);
        FinishDelete(upper, r);
    }
    // The entry's copy was cleared above under the same lock, so StopAll and StartLocked cannot
    // pick up a closed handle.
    CloseHandle(process);
    // Lets go of a start waiting for the old process to end or the new one to attach, a control
    // waiting for its answer, and StopAll.
    changed.notify_all();
}

// Turns the stored ImagePath into an argument list. Only the first word is translated as a path;
// the rest stays as split. An NT path with no existing file behind it is left as written, and an
// empty result is reported by StartLocked as a missing file.
std::vector<std::string> ImageArguments(const std::string& image) {
    // A path naming a file as a whole is taken whole, spaces and all.
    if (!image.empty() && image[0] == '/' && access(image.c_str(), X_OK) == 0) return {image};
    std::vector<std::string> argv = SplitCommandLine(image);
    // An NT path ("C:\DRIVERS\changer.sys", as setup writes it) names a file
    // on one of our drives.
    if (!argv.empty() && !argv[0].empty() && argv[0][0] != '/') {
        TranslatedPath path;
        if (TranslateNtPath(argv[0], &path) == ERROR_SUCCESS && path.exists) argv[0] = path.path;
    }
    return argv;
}

// Requires: lock held (released while waiting for the service to connect).
DWORD StartLocked(std::unique_lock<std::mutex>& held, const std::string& name,
                  const std::vector<std::string>& args, int depth, bool as_dependency) {
    if (const PseudoService* p = FindPseudo(name)) {
        // The database server is not ours to start: it answers or it does not.
        if (!PseudoRunning(*p)) return ERROR_CONNECTION_REFUSED;
        // For a dependency, already running is what was wanted; for a direct start request it is
        // an error.
        return as_dependency ? ERROR_SUCCESS : ERROR_SERVICE_ALREADY_RUNNING;
    }
    if (depth > kMaxDependencyDepth) return ERROR_CIRCULAR_DEPENDENCY;
    Config c;
    if (!ReadConfig(name, &c)) return ERROR_SERVICE_DOES_NOT_EXIST;
    Runtime* r = &RuntimeOf(c);
    if (r->delete_pending) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (r->status.dwCurrentState == SERVICE_STOPPED && r->pid != 0) {
        // Reported stopped, its process still ending: the new start waits
        // for it rather than refuse a stopped service.
        const std::string upper = Upper(c.name);
        // Gives up the lock, so the entry may be deleted meanwhile; the predicate looks it up each
        // time and accepts its absence as an end too. When the time runs out, pid is still set and
        // the test below refuses the start.
        changed.wait_for(held, kConnectTimeout, [&] {
            auto it = runtimes.find(upper);
            return it == runtimes.end() || it->second.pid == 0;
        });
        if (!runtimes.count(upper)) return ERROR_SERVICE_DOES_NOT_EXIST;
        r = &runtimes[upper];
    }
    if (r->status.dwCurrentState != SERVICE_STOPPED || r->pid != 0) {
        // A dependency that is starting, running or paused counts as met, but one on its way to a
        // stop does not.
        if (as_dependency && r->status.dwCurrentState != SERVICE_STOP_PENDING) return ERROR_SUCCESS;
        return ERROR_SERVICE_ALREADY_RUNNING;
    }
    // Tested after the running check, so a service that was disabled while running still satisfies
    // those that depend on it.
    if (c.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
    for (const auto& d : c.depends) {
        // Dependencies start one after another, each with its own dependencies first and without
        // arguments. The lock is released while each one connects.
        DWORD e = StartLocked(held, d, {}, depth + 1, true);
        // A circle is reported as such all the way up to the first caller; any other failure
        // becomes a plain dependency failure.
        if (e == ERROR_CIRCULAR_DEPENDENCY) return e;
        if (e != ERROR_SUCCESS) return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
    // Starting the dependencies may have released the lock, so the old pointer may be stale and
    // another request may have started this service by now. Both the lookup and the state test are
    // repeated; without them two processes could be spawned.
    r = &RuntimeOf(c);
    if (r->status.dwCurrentState != SERVICE_STOPPED || r->pid != 0) {
        return as_dependency ? ERROR_SUCCESS : ERROR_SERVICE_ALREADY_RUNNING;
    }
    std::vector<std::string> argv = ImageArguments(c.path);
    if (argv.empty()) return ERROR_FILE_NOT_FOUND;
    SpawnOptions options;
    options.environment.push_back(std::string(kServiceEnvironment) + "=" + c.name);
    options.stdout_path = HomePath("log/" + c.name + ".out");
    options.stderr_to_stdout = true;
    HANDLE process = SpawnProcess(argv, options);
    if (!process) return GetLastError();
    const std::string upper = Upper(c.name);
    // The lock has been held since the spawn. A process that connects or ends at once is dealt
    // with only after its pid and handle are recorded, because ServeService and Watch both need
    // the lock first.
    r->process = process;
    r->pid = GetProcessId(process);
    r->kernel = IsKernel(c.type);
    r->stop_requested = false;
    r->args = args;
    // Keeps the type and clears the rest, so exit codes and accepted controls of the previous run
    // do not show through.
    r->status = SERVICE_STATUS{r->status.dwServiceType, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    std::thread(Watch, upper, process).detach();
    if (r->kernel) {
        // A driver host runs as soon as its process does.
        r->status.dwCurrentState = SERVICE_RUNNING;
        // A driver host sends no status reports, so the supervisor sets this itself; otherwise
        // ControlLocked would refuse to stop it.
        r->status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
        return ERROR_SUCCESS;
    }
    // Identifies this run. Once the lock is released the entry can pass to another process, and
    // the comparison with this pid tells the two apart.
    const DWORD pid = r->pid;
    auto attached_or_ended = [&] {
        auto it = runtimes.find(upper);
        return it == runtimes.end() || it->second.pid != pid || it->second.fd >= 0;
    };
    if (!changed.wait_for(held, kConnectTimeout, attached_or_ended)) {
        // The handle is still open here: the predicate was false, so the entry still holds this
        // pid, and Watch closes the handle only after clearing it. Watch then notes the end and
        // resets the entry.
        TerminateProcess(process, ERROR_SERVICE_REQUEST_TIMEOUT);
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    // A service whose dispatcher attached was started, even when it has
    // ended already by the time this thread looks.
    auto it = runtimes.find(upper);
    // Tests attached_pid instead of fd, since fd is -1 again once a quickly finished service has
    // disconnected. A process that ended without attaching leaves a different pid here.
    if (it == runtimes.end() || it->second.attached_pid != pid) return ERROR_PROCESS_ABORTED;
    return ERROR_SUCCESS;
}

// Requires: lock held (released while the service answers).
DWORD ControlLocked(std::unique_lock<std::mutex>& held, const std::string& name, DWORD control,
                    SERVICE_STATUS* status) {
    // Stop, pause, continue and interrogate (1 to 4) and the user-defined range 128 to 255. Code
    // 5, the system shutdown control, falls outside and cannot be sent by a client.
    const bool known =
        (control >= SERVICE_CONTROL_STOP && control <= SERVICE_CONTROL_INTERROGATE) ||
        (control >= 128 && control <= 255);
    if (const PseudoService* p = FindPseudo(name)) {
        *status = PseudoStatus(*p);
        if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
        return known ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL : ERROR_INVALID_SERVICE_CONTROL;
    }
    Config c;
    if (!ReadConfig(name, &c)) return ERROR_SERVICE_DOES_NOT_EXIST;
    const std::string upper = Upper(c.name);
    Runtime* r = &RuntimeOf(c);
    *status = r->status;
    if (!known) return ERROR_INVALID_SERVICE_CONTROL;
    if (r->status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    const DWORD state = r->status.dwCurrentState;
    // While a start or stop is under way only an interrogation gets through.
    if (control != SERVICE_CONTROL_INTERROGATE &&
        (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)) {
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    const DWORD accepted = r->status.dwControlsAccepted;
    // Interrogation and the user-defined controls need no bit in the accepted mask, so they pass
    // this test for every service.
    if ((control == SERVICE_CONTROL_STOP && !(accepted & SERVICE_ACCEPT_STOP)) ||
        ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
         !(accepted & SERVICE_ACCEPT_PAUSE_CONTINUE))) {
        return ERROR_INVALID_SERVICE_CONTROL;
    }
    if (control == SERVICE_CONTROL_STOP) {
        // DependentsOf returns indirect dependents too, so one that is still active anywhere down
        // the chain blocks the stop. The caller has to stop them first; nothing is stopped on its
        // behalf.
        for (const Listed& d : DependentsOf(c.name)) {
            if (d.status.dwCurrentState != SERVICE_STOPPED) return ERROR_DEPENDENT_SERVICES_RUNNING;
        }
    }
    if (r->kernel) {
        if (control == SERVICE_CONTROL_STOP) {
            // Set before the signal is sent, because Watch uses it to tell a requested end,
            // reported as success, from an abort.
            r->stop_requested = true;
            r->status.dwCurrentState = SERVICE_STOP_PENDING;
            r->status.dwControlsAccepted = 0;
            kill(static_cast<pid_t>(r->pid), SIGTERM);
        }
        *status = r->status;
        return ERROR_SUCCESS;
    }
    const DWORD pid = r->pid;
    // True while the same process is still attached. Every wait below releases the lock, so this
    // is asked again after each one.
    auto same = [&] {
        auto it = runtimes.find(upper);
        return it != runtimes.end() && it->second.pid == pid && it->second.fd >= 0;
    };
    // One control at a time per service: the handler runs one at a time.
    changed.wait(held, [&] { return !same() || !runtimes[upper].control_busy; });
    if (!same()) return ERROR_SERVICE_NOT_ACTIVE;
    r = &runtimes[upper];
    // The flags are reset before sending, with the lock held throughout. ServeService needs the
    // lock to record an answer, so even an immediate "done" arrives after the reset and is not
    // lost.
    r->control_busy = true;
    r->control_done = false;
    r->control_reported = false;
    bool sent = scmwire::Send(r->fd, {"control", Number(control)});
    // The end of the service also ends this wait and counts as answered: a stop whose process
    // exits before sending "done" is a success.
    bool answered = sent && changed.wait_for(held, kControlTimeout, [&] {
        return !same() || runtimes[upper].control_done;
    });
    auto it = runtimes.find(upper);
    if (it != runtimes.end()) {
        // Frees the connection for the next control, whether or not this one was answered; the
        // notify below wakes the calls queued for it.
        it->second.control_busy = false;
        *status = it->second.control_reported ? it->second.control_status : it->second.status;
    }
    changed.notify_all();
    // A failed send means the connection is gone, so the service is reported as not active. A
    // timeout is reported only when the request was sent and the same process is still attached.
    if (!answered) return sent && same() ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_SERVICE_NOT_ACTIVE;
    return ERROR_SUCCESS;
}

// ---- Requests ---------------------------------------------------------------

void PutEntry(const Listed& l, Frame* reply) {
    // Each entry takes nine strings, the name, the display name and the seven status numbers, so a
    // reader can step through a list reply without a count.
    reply->push_back(l.name);
    reply->push_back(l.display);
    PutStatus(l.status, reply);
}

// Answers one request: q[0] is the operation and its arguments follow. The first string of a reply
// is the error code, "0" for success. ServeConnection has already refused empty frames, so q[0]
// exists.
Frame Handle(const Frame& q) {
    std::unique_lock held(lock);
    const std::string& op = q[0];
    auto error = [](DWORD e) { return Frame{Number(e)}; };
    // A missing argument reads as an empty string, so the branches below need no length checks.
    // The static is there because a reference is returned.
    auto arg = [&q](size_t i) -> const std::string& {
        static const std::string empty;
        return i < q.size() ? q[i] : empty;
    };
    if (op == "ping") return error(ERROR_SUCCESS);
    if (op == "open") {
        if (const PseudoService* p = FindPseudo(arg(1))) return {"0", p->name};
        Config c;
        if (!ReadConfig(arg(1), &c)) return error(ERROR_SERVICE_DOES_NOT_EXIST);
        return {"0", c.name};
    }
    if (op == "create") {
        Config c;
        c.name = arg(1);
        c.display = arg(2).empty() ? c.name : arg(2);
        c.type = ToNumber(arg(3));
        c.start = ToNumber(arg(4));
        c.error_control = ToNumber(arg(5));
        c.path = arg(6);
        c.depends = scmwire::SplitNames(arg(7));
        if (!ValidName(c.name)) return error(ERROR_INVALID_NAME);
        Config existing;
        if (FindPseudo(c.name) || ReadConfig(c.name, &existing)) return error(ERROR_SERVICE_EXISTS);
        if (DWORD e = CheckConfig(c)) return error(e);
        if (DisplayTaken(c.display, c.name)) return error(ERROR_DUPLICATE_SERVICE_NAME);
        // Drivers get no account, and WriteConfig then writes no ObjectName for them.
        if (!IsKernel(c.type)) c.account = "LocalSystem";
        if (LONG e = WriteConfig(c)) return error(static_cast<DWORD>(e));
        return {"0", c.name};
    }
    if (op == "change") {
        if (FindPseudo(arg(1))) return error(ERROR_ACCESS_DENIED);
        Config c;
        if (!ReadConfig(arg(1), &c)) return error(ERROR_SERVICE_DOES_NOT_EXIST);
        // Indexing adds a default stopped entry for a service not asked about before; RuntimeOf
        // fills in its type later.
        if (runtimes[Upper(c.name)].delete_pending) return error(ERROR_SERVICE_MARKED_FOR_DELETE);
        // Each number is replaced only if it differs from SERVICE_NO_CHANGE; otherwise the stored
        // value read above stays and is written back.
        if (ToNumber(arg(2)) != SERVICE_NO_CHANGE) c.type = ToNumber(arg(2));
        if (ToNumber(arg(3)) != SERVICE_NO_CHANGE) c.start = ToNumber(arg(3));
        if (ToNumber(arg(4)) != SERVICE_NO_CHANGE) c.error_control = ToNumber(arg(4));
        if (scmwire::IsPresent(arg(5))) c.path = scmwire::OptionalValue(arg(5));
        if (scmwire::IsPresent(arg(6))) c.depends = scmwire::SplitNames(arg(6).substr(1));
        // Sending an empty display name resets it to the service name, while leaving the argument
        // out keeps the present one.
        if (scmwire::IsPresent(arg(7))) {
            c.display = scmwire::OptionalValue(arg(7));
            if (c.display.empty()) c.display = c.name;
            if (DisplayTaken(c.display, c.name)) return error(ERROR_DUPLICATE_SERVICE_NAME);
        }
        if (DWORD e = CheckConfig(c)) return error(e);
        if (LONG e = WriteConfig(c)) return error(static_cast<DWORD>(e));
        return error(ERROR_SUCCESS);
    }
    if (op == "delete") {
        if (FindPseudo(arg(1))) return error(ERROR_ACCESS_DENIED);
        Config c;
        if (!ReadConfig(arg(1), &c)) return error(ERROR_SERVICE_DOES_NOT_EXIST);
        const std::string upper = Upper(c.name);
        Runtime& r = RuntimeOf(c);
        if (r.delete_pending) return error(ERROR_SERVICE_MARKED_FOR_DELETE);
        r.delete_pending = true;
        // A service without a process is removed at once. For a running one this does nothing yet:
        // it stays listed until Watch sees its process end. Do not use r after this line.
        FinishDelete(upper, r);
        return error(ERROR_SUCCESS);
    }
    if (op == "enum") {
        const DWORD type = ToNumber(arg(1)), state = ToNumber(arg(2));
        if (!(type & SERVICE_TYPE_ALL) || !(state & SERVICE_STATE_ALL)) {
            return error(ERROR_INVALID_PARAMETER);
        }
        Frame reply{"0"};
        for (const Listed& l : ListAll()) {
            if (!(l.status.dwServiceType & type)) continue;
            if (!StateMatches(l.status.dwCurrentState, state)) continue;
            PutEntry(l, &reply);
        }
        return reply;
    }
    if (op == "dependents") {
        bool exists = false;
        // Called only to learn whether the name exists, so that an unknown service gives an error
        // and not an empty list.
        StatusOf(arg(1), &exists);
        if (!exists) return error(ERROR_SERVICE_DOES_NOT_EXIST);
        Frame reply{"0"};
        // The filter is applied to the finished list, so an entry it leaves out still leads to its
        // own dependents.
        for (const Listed& l : DependentsOf(arg(1))) {
            if (StateMatches(l.status.dwCurrentState, ToNumber(arg(2)))) PutEntry(l, &reply);
        }
        return reply;
    }
    if (op == "status") {
        bool exists = false;
        SERVICE_STATUS s = StatusOf(arg(1), &exists);
        if (!exists) return error(ERROR_SERVICE_DOES_NOT_EXIST);
        Frame reply{"0"};
        PutStatus(s, &reply);
        return reply;
    }
    if (op == "config") {
        Config c;
        if (const PseudoService* p = FindPseudo(arg(1))) {
            c.name = p->name;
            c.display = p->display;
            c.type = p->type;
            c.start = SERVICE_AUTO_START;
            c.account = "LocalSystem";
        } else if (!ReadConfig(arg(1), &c)) {
            return error(ERROR_SERVICE_DOES_NOT_EXIST);
        }
        std::string deps;
        // Each name is followed by a zero byte: "A" and "BC" become the five bytes A, 0, B, C, 0.
        // No further zero marks the end, as the frame string carries its own length.
        for (const auto& d : c.depends) deps.append(d).push_back('\0');
        return {
            "0",  Number(c.type), Number(c.start), Number(c.error_control), c.path, c.group, "0",
            deps, c.account,      c.display};
    }
    if (op == "start") {
        // Everything after the name is passed on: start, X, a, b gives the arguments a and b. The
        // min keeps the range valid when the name itself is missing.
        std::vector<std::string> args(q.begin() + std::min<size_t>(2, q.size()), q.end());
        return error(StartLocked(held, arg(1), args, 0, false));
    }
    if (op == "control") {
        SERVICE_STATUS s;
        DWORD e = ControlLocked(held, arg(1), ToNumber(arg(2)), &s);
        Frame reply{Number(e)};
        PutStatus(s, &reply);
        return reply;
    }
    return error(ERROR_INVALID_FUNCTION);
}

// A service process's connection: its status reports and control answers.
void ServeService(int fd, const std::string& name) {
    // The kernel supplies the peer's pid, so a process cannot claim another's by what it writes in
    // its message.
    ucred peer{};
    socklen_t size = sizeof(peer);
    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size);
    std::string upper = Upper(name);
    {
        std::lock_guard guard(lock);
        auto it = runtimes.find(upper);
        // Only the process the supervisor started for this service may speak
        // for it.
        if (it == runtimes.end() || it->second.pid == 0 ||
            it->second.pid != static_cast<DWORD>(peer.pid) || it->second.fd >= 0 ||
            it->second.kernel) {
            scmwire::Send(fd, {Number(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)});
            scmwire::Close(fd);
            return;
        }
        // The reply to an attach carries the arguments given to the start request, behind the
        // success code.
        Frame reply{"0"};
        reply.insert(reply.end(), it->second.args.begin(), it->second.args.end());
        scmwire::Send(fd, reply);
        // Set only after the reply is sent and under the same lock, so no control can reach the
        // service ahead of its start arguments. It is also what StartLocked is waiting for.
        it->second.fd = fd;
        it->second.attached_pid = it->second.pid;
    }
    changed.notify_all();
    const DWORD pid = static_cast<DWORD>(peer.pid);
    Frame message;
    // Reads without the lock, so an idle service blocks nobody. The loop ends when the service
    // disconnects, sends an empty frame, or Watch shuts the socket down.
    while (scmwire::Receive(fd, &message) && !message.empty()) {
        std::lock_guard guard(lock);
        auto it = runtimes.find(upper);
        if (it == runtimes.end() || it->second.pid != pid) break;
        Runtime& r = it->second;
        if (message[0] == "done") {
            r.control_done = true;
        } else if (message[0] == "status" && message.size() >= 8) {
            const DWORD type = r.status.dwServiceType;
            for (size_t i = 0; i < 7; ++i) {
                DWORD* fields[] = {&r.status.dwServiceType,
                                   &r.status.dwCurrentState,
                                   &r.status.dwControlsAccepted,
                                   &r.status.dwWin32ExitCode,
                                   &r.status.dwServiceSpecificExitCode,
                                   &r.status.dwCheckPoint,
                                   &r.status.dwWaitHint};
                *fields[i] = ToNumber(message[1 + i]);
            }
            // The type is the entry's, interactive bit and all, as NT shows it.
            r.status.dwServiceType = type;
            // Only a report marked as coming from the handler while a control is open is taken as
            // its result. It is copied because another report may overwrite the general status
            // before ControlLocked looks.
            if (message.size() >= 9 && message[8] == "handler" && r.control_busy) {
                r.control_status = r.status;
                r.control_reported = true;
            }
            if (r.status.dwCurrentState == SERVICE_STOPPED) scmwire::Send(fd, {"end"});
        }
        changed.notify_all();
    }
    std::lock_guard guard(lock);
    auto it = runtimes.find(upper);
    // The entry may already belong to a newer process with a connection of its own, which must not
    // be cleared. The descriptor is still open here, so its number cannot have been reused.
    if (it != runtimes.end() && it->second.fd == fd) it->second.fd = -1;
    scmwire::Close(fd);
    changed.notify_all();
}

// Runs on a thread of its own and owns fd. An ordinary connection carries one request and one
// reply; an attach hands the descriptor to ServeService, which keeps it for as long as the service
// stays connected.
void ServeConnection(int fd) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != 0 && peer.uid != getuid())) {
        scmwire::Close(fd);
        return;
    }
    Frame request;
    if (!scmwire::Receive(fd, &request) || request.empty()) {
        scmwire::Close(fd);
        return;
    }
    if (request[0] == "attach" && request.size() >= 2) {
        ServeService(fd, request[1]);
        return;
    }
    scmwire::Send(fd, Handle(request));
    scmwire::Close(fd);
}

// ---- Boot and end -------------------------------------------------------------

void ApplyDelayedMoves() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_ALL_ACCESS, &key) !=
        ERROR_SUCCESS) {
        return;
    }
    std::vector<std::string> names = scmwire::ReadNames(key, kPendingMovesValue);
    // The list holds pairs of source and target, and an empty target means delete: a, b, c, ""
    // moves a to b and removes c. A last name without a partner is ignored.
    for (size_t i = 0; i + 1 < names.size(); i += 2) {
        const std::string& from = names[i];
        const std::string& to = names[i + 1];
        BOOL ok = to.empty() ? DeleteFileA(from.c_str())
                             : MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
        if (!ok) {
            std::fprintf(stderr, "tqscm: delayed move of %s failed: error %u\n", from.c_str(),
                         static_cast<unsigned>(GetLastError()));
        }
    }
    // Dropped whatever the results were, so a failed move is logged once and not tried again at
    // the next boot.
    RegDeleteValueA(key, kPendingMovesValue);
    RegCloseKey(key);
}

void StartAutomatic() {
    std::vector<std::string> names;
    {
        std::lock_guard guard(lock);
        for (const std::string& n : InstalledNames()) {
            Config c;
            // Takes the boot (0) and system (1) starts as well as automatic (2).
            if (ReadConfig(n, &c) && c.start <= SERVICE_AUTO_START) names.push_back(n);
        }
    }
    for (const std::string& n : names) {
        std::unique_lock held(lock);
        // Started as if it were a dependency, so a service that an earlier one has already brought
        // up is not logged as a failure. The lock is taken anew for each service, which lets
        // requests in between.
        DWORD e = StartLocked(held, n, {}, 0, true);
        if (e != ERROR_SUCCESS) {
            std::fprintf(stderr, "tqscm: automatic start of %s failed: error %u\n", n.c_str(),
                         static_cast<unsigned>(e));
        }
    }
}

// Asks every running service to stop, waits a while, then ends what is left.
void StopAll() {
    std::unique_lock held(lock);
    for (auto& [upper, r] : runtimes) {
        if (r.pid == 0) continue;
        // Neither a driver host nor a process that has not attached yet has a connection to send a
        // stop on, so both get a signal.
        if (r.kernel || r.fd < 0) {
            r.stop_requested = true;
            kill(static_cast<pid_t>(r.pid), SIGTERM);
        } else if (!r.control_busy) {
            // Sent directly and not through ControlLocked: nothing waits for each answer and
            // dependents are not checked, so all services wind down at the same time within one
            // grace period.
            scmwire::Send(r.fd, {"control", Number(SERVICE_CONTROL_STOP)});
        }
    }
    changed.wait_for(held, kShutdownGrace, [] {
        for (auto& [upper, r] : runtimes) {
            if (r.pid != 0) return false;
        }
        return true;
    });
    for (auto& [upper, r] : runtimes) {
        if (r.process) TerminateProcess(r.process, ERROR_PROCESS_ABORTED);
    }
}

int Listen(DWORD* error) {
    const std::string path = scmwire::SocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminator has to fit too, so a path exactly as long as the field is refused.
    if (path.size() >= sizeof(address.sun_path)) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // If something answers on the socket, another supervisor is at work and its socket must stay.
    // Only when nothing does is the file taken as left over and unlinked below, since bind fails
    // on an existing path.
    int probe = scmwire::Connect();
    if (probe >= 0) {
        scmwire::Close(probe);
        *error = ERROR_SERVICE_ALREADY_RUNNING;
        return -1;
    }
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The mode is set between bind and listen. Until listen is called no client can connect, so
    // there is no moment at which the socket accepts connections with wider permissions.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd, 64) != 0) {
        *error = Win32FromErrno(errno);
        // The error was taken from errno first, since close may change it.
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int signal_pipe[2] = {-1, -1};

// Does nothing but write to the pipe, because few functions may be called in a signal handler. The
// pipe does not block, so a burst of signals cannot hang the process; one byte is enough to end
// the loop.
void OnSignal(int) {
    char byte = 1;
    (void)!write(signal_pipe[1], &byte, 1);
}

DWORD Serve(int listener, int ready_fd) {
    // A handler and a pipe rather than a blocked mask: a blocked mask would
    // be inherited by every service process started.
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return Win32FromErrno(errno);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    const int sigfd = signal_pipe[0];

    // Done before any service starts and before readiness is reported, while no service started
    // here can be using the files to be replaced.
    ApplyDelayedMoves();
    if (ready_fd >= 0) {
        char ok = 0;
        (void)!write(ready_fd, &ok, 1);
        close(ready_fd);
    }
    // Needs its own thread: StartLocked waits for each service to attach, and those connections
    // are accepted by the loop below. Run inline, each such start would wait out its timeout.
    std::thread(StartAutomatic).detach();
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {sigfd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            // The signal that fills the pipe may also interrupt poll; the next round then finds
            // the pipe readable and leaves the loop.
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) std::thread(ServeConnection, fd).detach();
        }
    }
    // New requests are cut off before the services are stopped, so no client can start another one
    // during StopAll.
    close(listener);
    unlink(scmwire::SocketPath().c_str());
    StopAll();
    return ERROR_SUCCESS;
}

}  // namespace

DWORD RunServiceSupervisor(bool daemon) {
    DWORD e = EnsureHome();
    if (e != ERROR_SUCCESS) return e;
    // The socket is opened before the fork, so an error such as a second supervisor goes straight
    // back to the caller. The child inherits the listening descriptor.
    int listener = Listen(&e);
    if (listener < 0) return e;
    if (!daemon) return Serve(listener, -1);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return Win32FromErrno(errno);
    // Forked before Serve starts any thread, as only the calling thread would exist in the child.
    pid_t child = fork();
    if (child < 0) return Win32FromErrno(errno);
    if (child == 0) {
        close(ready[0]);
        setsid();
        int null = open("/dev/null", O_RDWR);
        int out = open(HomePath("log/tqscm.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(null, 0);
        dup2(out >= 0 ? out : null, 1);
        dup2(out >= 0 ? out : null, 2);
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // parent, which would otherwise take effect twice.
        _exit(static_cast<int>(Serve(listener, ready[1])));
    }
    // With this copy of the write end left open, the read below would never see the end of the
    // pipe if the child died before reporting.
    close(ready[1]);
    close(listener);
    char byte;
    // One byte means the child is serving; zero bytes mean it ended before it got that far.
    ssize_t n = read(ready[0], &byte, 1);
    close(ready[0]);
    return n == 1 ? ERROR_SUCCESS : ERROR_SERVICE_REQUEST_TIMEOUT;
}
