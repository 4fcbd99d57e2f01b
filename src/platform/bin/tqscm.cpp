// tqscm: the service manager's supervisor and its command, after NT's own
// service command:
//   tqscm serve [--daemon]
//   tqscm create NAME binPath= PATH [start= boot|system|auto|demand|disabled]
//                [type= own|share|kernel|interact] [depend= A/B] [DisplayName= TEXT]
//   tqscm config NAME [the same options]
//   tqscm delete NAME
//   tqscm start NAME [ARGS]
//   tqscm stop|pause|continue|interrogate NAME
//   tqscm query [NAME]
//   tqscm qc NAME
// Ends with 0 on success, else the Win32 error (255 above 254), printed with
// its text.
#include <strings.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/regfile.h"
#include "platform/scm.h"

namespace {

// Carries a failed call from wherever it happens up to main, the only place that catches it,
// prints it and turns it into the exit status. Wrong arguments do not travel this way: they come
// back as the return value of Usage.
struct Failure {
    // Only the pointer is kept, so it must outlive the unwinding to main; the callers pass string
    // literals.
    const char* call;
    DWORD error;
    std::string text;  // in place of the error's own text
};

// Reads the thread's last error, so call it straight after the failed call: another Win32 call in
// between could replace the code that gets reported.
[[noreturn]] void Throw(const char* call) {
    throw Failure{call, GetLastError(), ""};
}

// The result goes back through Run and main as the exit status without passing ExitStatusByte,
// which works because ERROR_INVALID_PARAMETER is 87 and fits in a byte.
int Usage() {
    std::fprintf(stderr,
                 "usage: tqscm serve [--daemon]\n"
                 "       tqscm create|config NAME [binPath= PATH] [start= auto|demand|disabled]\n"
                 "                   [type= own|kernel] [depend= A/B] [DisplayName= TEXT]\n"
                 "       tqscm delete NAME\n"
                 "       tqscm start NAME [ARGS]\n"
                 "       tqscm stop|pause|continue|interrogate NAME\n"
                 "       tqscm query [NAME]\n"
                 "       tqscm qc NAME\n");
    return static_cast<int>(ERROR_INVALID_PARAMETER);
}

const char* StateName(DWORD state) {
    // Indexed by the Win32 state value, so the order is fixed: SERVICE_STOPPED is 1 and
    // SERVICE_RUNNING is 4. No state has the value 0, and that slot only keeps the others in
    // place.
    static const char* const names[] = {
        "",        "STOPPED",          "START_PENDING", "STOP_PENDING",
        "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return state < 8 ? names[state] : "UNKNOWN";
}

// The type is a set of bits. Each base type replaces the name found before it, while the
// interactive bit is added to it: 0x110 gives "WIN32_OWN_PROCESS (interactive)". With no known bit
// the name stays empty.
std::string TypeName(DWORD type) {
    std::string name;
    if (type & SERVICE_KERNEL_DRIVER) name = "KERNEL_DRIVER";
    if (type & SERVICE_FILE_SYSTEM_DRIVER) name = "FILE_SYSTEM_DRIVER";
    if (type & SERVICE_WIN32_OWN_PROCESS) name = "WIN32_OWN_PROCESS";
    if (type & SERVICE_WIN32_SHARE_PROCESS) name = "WIN32_SHARE_PROCESS";
    if (type & SERVICE_INTERACTIVE_PROCESS) name += " (interactive)";
    return name;
}

const char* StartName(DWORD start) {
    // Indexed by the Win32 start value, from SERVICE_BOOT_START, 0, to SERVICE_DISABLED, 4.
    static const char* const names[] = {"BOOT_START", "SYSTEM_START", "AUTO_START", "DEMAND_START",
                                        "DISABLED"};
    return start < 5 ? names[start] : "UNKNOWN";
}

// A null display leaves out its line; queries and controls of a single service pass null, as a
// SERVICE_STATUS holds no display name.
void PrintStatus(const char* name, const char* display, const SERVICE_STATUS& s) {
    std::printf("\nSERVICE_NAME: %s\n", name);
    if (display) std::printf("DISPLAY_NAME: %s\n", display);
    std::printf("        TYPE               : %-3x %s\n", static_cast<unsigned>(s.dwServiceType),
                TypeName(s.dwServiceType).c_str());
    std::string accepts;
    if (s.dwControlsAccepted & SERVICE_ACCEPT_STOP) accepts += "STOPPABLE";
    if (s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) {
        accepts += accepts.empty() ? "PAUSABLE" : ", PAUSABLE";
    }
    std::printf("        STATE              : %-3u %s%s%s\n",
                static_cast<unsigned>(s.dwCurrentState), StateName(s.dwCurrentState),
                accepts.empty() ? "" : "  ", accepts.c_str());
    std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n",
                static_cast<unsigned>(s.dwWin32ExitCode), static_cast<unsigned>(s.dwWin32ExitCode));
    std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n",
                static_cast<unsigned>(s.dwServiceSpecificExitCode),
                static_cast<unsigned>(s.dwServiceSpecificExitCode));
    std::printf("        CHECKPOINT         : 0x%x\n", static_cast<unsigned>(s.dwCheckPoint));
    std::printf("        WAIT_HINT          : 0x%x\n", static_cast<unsigned>(s.dwWaitHint));
}

// Keeps "not given" apart from "given": the numbers start as SERVICE_NO_CHANGE and the texts have
// a flag, so an empty text can still be a deliberate value. Create puts defaults in place of what
// is missing, while Config leaves it unchanged.
struct Options {
    DWORD type = SERVICE_NO_CHANGE;
    DWORD start = SERVICE_NO_CHANGE;
    bool has_path = false, has_display = false;
    std::string path, display;
    bool has_depends = false;
    std::string depends;  // multi-string
};

// Reads NAME=VALUE options from argv[from] on and returns false at the first one it cannot read,
// with earlier ones already stored in o. Option names match in any case, but the words for start
// and type must be in lower case. A repeated option replaces its earlier value, except depend,
// which adds to the list.
bool ParseOptions(int argc, char** argv, int from, Options* o) {
    for (int i = from; i < argc; ++i) {
        std::string option = argv[i];
        std::string value;
        // The first equals sign splits the option, so a value may hold more of them:
        // binPath=/bin/x --a=b keeps "/bin/x --a=b" when passed as one argument.
        const size_t eq = option.find('=');
        if (eq == std::string::npos) return false;
        // Takes both spellings: "start=auto" is one argument, while "start= auto" arrives as two
        // and the value is the next argument, whatever it holds. An option that ends the command
        // line with its equals sign gets an empty value.
        if (eq + 1 < option.size()) {
            value = option.substr(eq + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        }
        option = option.substr(0, eq);
        if (strcasecmp(option.c_str(), "binPath") == 0) {
            o->has_path = true;
            o->path = value;
        } else if (strcasecmp(option.c_str(), "DisplayName") == 0) {
            o->has_display = true;
            o->display = value;
        } else if (strcasecmp(option.c_str(), "start") == 0) {
            static const std::map<std::string, DWORD> starts = {{"boot", SERVICE_BOOT_START},
                                                                {"system", SERVICE_SYSTEM_START},
                                                                {"auto", SERVICE_AUTO_START},
                                                                {"demand", SERVICE_DEMAND_START},
                                                                {"disabled", SERVICE_DISABLED}};
            auto it = starts.find(value);
            if (it == starts.end()) return false;
            o->start = it->second;
        } else if (strcasecmp(option.c_str(), "type") == 0) {
            static const std::map<std::string, DWORD> types = {
                {"own", SERVICE_WIN32_OWN_PROCESS},
                {"share", SERVICE_WIN32_SHARE_PROCESS},
                {"kernel", SERVICE_KERNEL_DRIVER},
                {"interact", SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS}};
            auto it = types.find(value);
            if (it == types.end()) return false;
            o->type = it->second;
        } else if (strcasecmp(option.c_str(), "depend") == 0) {
            o->has_depends = true;
            size_t at = 0;
            // Turns the slash-separated names into a multi-string, each ended by a NUL, and skips
            // empty parts. For "A/B" the first pass appends A and moves to 2, the second finds no
            // slash, uses the size 3 as the end, appends B and moves to 4, which ends the loop.
            while (at <= value.size()) {
                size_t slash = value.find('/', at);
                if (slash == std::string::npos) slash = value.size();
                if (slash > at) o->depends.append(value, at, slash - at).push_back('\0');
                at = slash + 1;
            }
        } else {
            return false;
        }
    }
    return true;
}

SC_HANDLE Manager() {
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!m) Throw("OpenSCManager");
    return m;
}

SC_HANDLE Service(SC_HANDLE manager, const char* name) {
    SC_HANDLE s = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
    if (!s) Throw("OpenService");
    return s;
}

// A service name becomes a registry key, and every name shows in listings:
// none may hold a line break, a tab or another control character.
void RefuseControlCharacters(const char* what, const std::string& name) {
    // FirstControlCharacter gives the character itself, and zero means that none was found.
    if (char c = FirstControlCharacter(name)) {
        char text[160];
        // The cast to unsigned char keeps a negative char from being widened with its sign and
        // printed as eight hex digits. A line feed shows as 0x0A.
        std::snprintf(text, sizeof text,
                      "The %s holds the control character 0x%02X; names cannot hold line "
                      "breaks, tabs or other control characters.",
                      what, static_cast<unsigned char>(c));
        throw Failure{"CreateService", ERROR_INVALID_NAME, text};
    }
}

int Create(int argc, char** argv) {
    Options o;
    // argv[2] is the service name, so options start at 3. The path is the one option that create
    // cannot do without.
    if (argc < 3 || !ParseOptions(argc, argv, 3, &o) || !o.has_path) return Usage();
    RefuseControlCharacters("service name", argv[2]);
    if (o.has_display) RefuseControlCharacters("display name", o.display);
    // The NUL that c_str() adds after the last name reads as an empty name and ends the walk, also
    // when there are no dependencies.
    for (const char* d = o.depends.c_str(); *d; d += std::strlen(d) + 1)
        RefuseControlCharacters("dependency name", d);
    SC_HANDLE m = Manager();
    std::string deps = o.depends;
    // A multi-string ends with an extra NUL after the one of its last name: A and B become
    // "A\0B\0\0". An empty list becomes a lone NUL, which is a valid empty list.
    deps.push_back('\0');
    // SERVICE_NO_CHANGE has a meaning only when changing a service, so it is replaced here: the
    // type becomes own process and the start becomes demand. Without a display name the service
    // name serves as one.
    SC_HANDLE s = CreateServiceA(
        m, argv[2], o.has_display ? o.display.c_str() : argv[2], SERVICE_ALL_ACCESS,
        o.type == SERVICE_NO_CHANGE ? SERVICE_WIN32_OWN_PROCESS : o.type,
        o.start == SERVICE_NO_CHANGE ? SERVICE_DEMAND_START : o.start, SERVICE_ERROR_NORMAL,
        o.path.c_str(), nullptr, nullptr, o.has_depends ? deps.c_str() : nullptr, nullptr, nullptr);
    if (!s) Throw("CreateService");
    std::printf("[SC] CreateService SUCCESS\n");
    return 0;
}

int Config(int argc, char** argv) {
    Options o;
    if (argc < 3 || !ParseOptions(argc, argv, 3, &o)) return Usage();
    SC_HANDLE s = Service(Manager(), argv[2]);
    std::string deps = o.depends;
    deps.push_back('\0');
    // Null and SERVICE_NO_CHANGE leave a setting as it is. An empty "depend=" passes an empty list
    // instead of null, which asks for the dependencies to be cleared.
    if (!ChangeServiceConfigA(s, o.type, o.start, SERVICE_NO_CHANGE,
                              o.has_path ? o.path.c_str() : nullptr, nullptr, nullptr,
                              o.has_depends ? deps.c_str() : nullptr, nullptr, nullptr,
                              o.has_display ? o.display.c_str() : nullptr)) {
        Throw("ChangeServiceConfig");
    }
    std::printf("[SC] ChangeServiceConfig SUCCESS\n");
    return 0;
}

int Query(int argc, char** argv) {
    SC_HANDLE m = Manager();
    if (argc >= 3) {
        SERVICE_STATUS status;
        if (!QueryServiceStatus(Service(m, argv[2]), &status)) Throw("QueryService");
        PrintStatus(argv[2], nullptr, status);
        return 0;
    }
    // The enumeration's position, kept outside the loop so that each call goes on where the last
    // one stopped.
    DWORD resume = 0;
    for (;;) {
        constexpr DWORD kBytes = 16384;
        std::vector<char> buffer(EnumBufferAllocation(kBytes));
        // The names in the entries point into this buffer, so each batch is printed before the
        // next round makes a new one.
        auto* entries = reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data());
        DWORD needed = 0, count = 0;
        BOOL ok = EnumServicesStatusA(m, SERVICE_TYPE_ALL, SERVICE_STATE_ALL, entries, kBytes,
                                      &needed, &count, &resume);
        // ERROR_MORE_DATA is the normal result of a batch that did not hold everything; its
        // entries are valid and still get printed.
        if (!ok && GetLastError() != ERROR_MORE_DATA) Throw("EnumServicesStatus");
        for (DWORD i = 0; i < count; ++i) {
            PrintStatus(entries[i].lpServiceName, entries[i].lpDisplayName,
                        entries[i].ServiceStatus);
        }
        // A batch without entries also ends the loop, since repeating a call that makes no
        // progress would never finish.
        if (ok || count == 0) break;
    }
    return 0;
}

int QueryConfig(int argc, char** argv) {
    if (argc < 3) return Usage();
    SC_HANDLE s = Service(Manager(), argv[2]);
    DWORD needed = 0;
    // Called without a buffer only to learn the size, so its failure is expected and ignored. A
    // real error shows up in the second call.
    QueryServiceConfigA(s, nullptr, 0, &needed);
    // At least one byte, so that data() points at real storage even if no size came back.
    std::vector<char> buffer(needed ? needed : 1);
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    if (!QueryServiceConfigA(s, c, needed, &needed)) Throw("QueryServiceConfig");
    std::printf("[SC] QueryServiceConfig SUCCESS\n\nSERVICE_NAME: %s\n", argv[2]);
    std::printf("        TYPE               : %-3x %s\n", static_cast<unsigned>(c->dwServiceType),
                TypeName(c->dwServiceType).c_str());
    std::printf("        START_TYPE         : %-3u %s\n", static_cast<unsigned>(c->dwStartType),
                StartName(c->dwStartType));
    std::printf("        ERROR_CONTROL      : %-3u\n", static_cast<unsigned>(c->dwErrorControl));
    std::printf("        BINARY_PATH_NAME   : %s\n", c->lpBinaryPathName);
    std::printf("        DISPLAY_NAME       : %s\n", c->lpDisplayName);
    std::printf("        DEPENDENCIES       :");
    for (const char* d = c->lpDependencies; *d; d += std::strlen(d) + 1) std::printf(" %s", d);
    std::printf("\n        SERVICE_START_NAME : %s\n", c->lpServiceStartName);
    return 0;
}

// Picks the command by its exact, lower-case verb. The verbs handled before the second argc check
// do their own checks; those after it need a service name in argv[2].
int Run(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string verb = argv[1];
    if (verb == "serve") {
        const bool daemon = argc >= 3 && std::strcmp(argv[2], "--daemon") == 0;
        if (argc > 3 || (argc == 3 && !daemon)) return Usage();
        DWORD e = RunServiceSupervisor(daemon);
        // The supervisor returns its error instead of setting the last error, so the Failure is
        // built here and not by Throw.
        if (e != ERROR_SUCCESS) throw Failure{"serve", e, ""};
        return 0;
    }
    if (verb == "create") return Create(argc, argv);
    if (verb == "config") return Config(argc, argv);
    if (verb == "query") return Query(argc, argv);
    if (verb == "qc") return QueryConfig(argc, argv);
    if (argc < 3) return Usage();
    if (verb == "delete") {
        if (!DeleteService(Service(Manager(), argv[2]))) Throw("DeleteService");
        std::printf("[SC] DeleteService SUCCESS\n");
        return 0;
    }
    if (verb == "start") {
        SC_HANDLE s = Service(Manager(), argv[2]);
        // Everything after the name goes to the service: "tqscm start NAME a b" has argc 5 and
        // passes a and b. The check above ensures argc is at least 3, so the range is valid and
        // may be empty.
        std::vector<LPCSTR> args(argv + 3, argv + argc);
        if (!StartServiceA(s, static_cast<DWORD>(args.size()), args.data())) Throw("StartService");
        // Asked once, right after the start, without waiting for the service to run, so
        // START_PENDING is an ordinary answer.
        SERVICE_STATUS status;
        if (!QueryServiceStatus(s, &status)) Throw("QueryService");
        PrintStatus(argv[2], nullptr, status);
        return 0;
    }
    static const std::map<std::string, DWORD> controls = {
        {"stop", SERVICE_CONTROL_STOP},
        {"pause", SERVICE_CONTROL_PAUSE},
        {"continue", SERVICE_CONTROL_CONTINUE},
        {"interrogate", SERVICE_CONTROL_INTERROGATE}};
    auto it = controls.find(verb);
    // An unknown verb ends up here too, and unlike start these controls take nothing after the
    // name.
    if (it == controls.end() || argc != 3) return Usage();
    SERVICE_STATUS status;
    if (!ControlService(Service(Manager(), argv[2]), it->second, &status)) Throw("ControlService");
    PrintStatus(argv[2], nullptr, status);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const Failure& f) {
        std::string text = f.text.empty() ? Win32ErrorText(f.error) : f.text;
        // Replaces any text chosen above, because for this error the useful answer is which
        // command to run first.
        if (f.error == 1722) text = "The service manager is not running (tqscm serve).";
        std::printf("[SC] %s FAILED %u:\n\n%s\n", f.call, static_cast<unsigned>(f.error),
                    text.c_str());
        // The system keeps only the low eight bits of an exit status, so a plain return of 1024
        // would look like success.
        return ExitStatusByte(f.error);
    }
}
