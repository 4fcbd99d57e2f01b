// The service manager through its client calls, against a real supervisor
// process (tqscm serve) and a real service process (tqtestsvc).
#include "platform/scm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "support/program_runner.h"
#include "support/scm_supervisor.h"
#include "support/test_home.h"

namespace {

constexpr DWORD kServerUnavailable = 1722;

class ScmTest : public HomeTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(supervisor_.Start());
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override {
        if (manager_) CloseServiceHandle(manager_);
        supervisor_.Stop();
    }

    SC_HANDLE Create(const std::string& name, const char* deps = nullptr,
                     DWORD start = SERVICE_DEMAND_START, DWORD type = SERVICE_WIN32_OWN_PROCESS,
                     const std::string& path = ProgramPath("tqtestsvc")) {
        SC_HANDLE s = CreateServiceA(manager_, name.c_str(), ("Display " + name).c_str(),
                                     SERVICE_ALL_ACCESS, type, start, SERVICE_ERROR_NORMAL,
                                     path.c_str(), nullptr, nullptr, deps, nullptr, nullptr);
        EXPECT_NE(s, nullptr) << name << ": error " << GetLastError();
        return s;
    }

    ScmSupervisor supervisor_;
    SC_HANDLE manager_ = nullptr;
};

TEST_F(ScmTest, ServiceRunsPausesContinuesAndStops) {
    SC_HANDLE s = Create("Alpha", "RPCSS\0RPCLOCATOR\0");
    ProgramResult reg =
        RunProgram("tqreg", {"query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Alpha"});
    EXPECT_NE(reg.out.find("Type    REG_DWORD    0x10"), std::string::npos) << reg.out;
    EXPECT_NE(reg.out.find("DependOnService    REG_MULTI_SZ    RPCSS\\0RPCLOCATOR"),
              std::string::npos)
        << reg.out;

    const std::string args_file = home_ / "args.txt";
    LPCSTR argv[] = {"args", args_file.c_str()};
    ASSERT_TRUE(StartServiceA(s, 2, argv)) << GetLastError();
    SERVICE_STATUS st = WaitForServiceState(s, SERVICE_RUNNING);
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(st.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE);
    EXPECT_EQ(Slurp(args_file), "Alpha\nargs\n" + args_file + "\n");

    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    struct Step {
        DWORD control, state, check_point, wait_hint;
    } steps[] = {
        {SERVICE_CONTROL_PAUSE, SERVICE_PAUSED, 0, 0},
        {SERVICE_CONTROL_INTERROGATE, SERVICE_PAUSED, 0, 0},
        {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING, 0, 0},
        {SERVICE_CONTROL_STOP, SERVICE_STOP_PENDING, 1, 7000},
    };
    for (const Step& step : steps) {
        SERVICE_STATUS reply{};
        // A stop may already have gone on to stopped when the reply is read,
        // but the answer to the control itself is the handler's report.
        ASSERT_TRUE(ControlService(s, step.control, &reply)) << step.control;
        EXPECT_EQ(reply.dwCurrentState, step.state) << "control " << step.control;
        EXPECT_EQ(reply.dwCheckPoint, step.check_point) << "control " << step.control;
        EXPECT_EQ(reply.dwWaitHint, step.wait_hint) << "control " << step.control;
    }
    st = WaitForServiceState(s, SERVICE_STOPPED);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_SUCCESS);
    SERVICE_STATUS reply{};
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &reply));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    // Stopped, it can start again.
    ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
    EXPECT_EQ(WaitForServiceState(s, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    CloseServiceHandle(s);
}

TEST_F(ScmTest, ProcessEndingWithoutStoppedReportIsAborted) {
    SC_HANDLE s = Create("Crasher");
    LPCSTR argv[] = {"crash"};
    ASSERT_TRUE(StartServiceA(s, 1, argv));
    SERVICE_STATUS st = WaitForServiceExitCode(s);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    CloseServiceHandle(s);
}

TEST_F(ScmTest, DependenciesStartFirstAndHoldOffAStop) {
    SC_HANDLE base = Create("Base");
    SC_HANDLE top = Create("Top", "Base\0RPCSS\0");
    ASSERT_TRUE(StartServiceA(top, 0, nullptr)) << GetLastError();
    EXPECT_EQ(WaitForServiceState(base, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(WaitForServiceState(top, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);

    std::vector<char> buffer(EnumBufferAllocation(18000));
    auto* entries = reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data());
    DWORD needed = 0, count = 0;
    ASSERT_TRUE(EnumDependentServicesA(base, SERVICE_STATE_ALL, entries, 18000, &needed, &count));
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(entries[0].lpServiceName, "Top");
    EXPECT_STREQ(entries[0].lpDisplayName, "Display Top");

    SERVICE_STATUS reply{};
    EXPECT_FALSE(ControlService(base, SERVICE_CONTROL_STOP, &reply));
    EXPECT_EQ(GetLastError(), ERROR_DEPENDENT_SERVICES_RUNNING);
    ASSERT_TRUE(ControlService(top, SERVICE_CONTROL_STOP, &reply));
    WaitForServiceState(top, SERVICE_STOPPED);
    EXPECT_TRUE(ControlService(base, SERVICE_CONTROL_STOP, &reply)) << GetLastError();
    CloseServiceHandle(top);
    CloseServiceHandle(base);
}

TEST_F(ScmTest, RefusedRequests) {
    SC_HANDLE alpha = Create("Alpha");
    SC_HANDLE off = Create("Off", nullptr, SERVICE_DISABLED);
    SC_HANDLE orphan = Create("Orphan", "Missing\0");
    SERVICE_STATUS reply{};
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"open a missing service",
         [&] { return OpenServiceA(manager_, "Nobody", SERVICE_ALL_ACCESS) != nullptr; },
         ERROR_SERVICE_DOES_NOT_EXIST},
        {"create twice",
         [&] {
             return CreateServiceA(manager_, "alpha", "Other", 0, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_DEMAND_START, 1, "/bin/true", nullptr, nullptr, nullptr,
                                   nullptr, nullptr) != nullptr;
         },
         ERROR_SERVICE_EXISTS},
        {"display name taken",
         [&] {
             return CreateServiceA(manager_, "Beta", "Display Alpha", 0, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_DEMAND_START, 1, "/bin/true", nullptr, nullptr, nullptr,
                                   nullptr, nullptr) != nullptr;
         },
         ERROR_DUPLICATE_SERVICE_NAME},
        {"name with a slash",
         [&] {
             return CreateServiceA(manager_, "a/b", "a/b", 0, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_DEMAND_START, 1, "/bin/true", nullptr, nullptr, nullptr,
                                   nullptr, nullptr) != nullptr;
         },
         ERROR_INVALID_NAME},
        {"stop a stopped service",
         [&] { return ControlService(alpha, SERVICE_CONTROL_STOP, &reply); },
         ERROR_SERVICE_NOT_ACTIVE},
        {"unknown control", [&] { return ControlService(alpha, 77, &reply); },
         ERROR_INVALID_SERVICE_CONTROL},
        {"start a disabled service", [&] { return StartServiceA(off, 0, nullptr); },
         ERROR_SERVICE_DISABLED},
        {"start with a missing dependency", [&] { return StartServiceA(orphan, 0, nullptr); },
         ERROR_SERVICE_DEPENDENCY_FAIL},
        {"start a built-in service",
         [&] {
             SC_HANDLE rpcss = OpenServiceA(manager_, "RPCSS", SERVICE_ALL_ACCESS);
             return rpcss && StartServiceA(rpcss, 0, nullptr);
         },
         ERROR_SERVICE_ALREADY_RUNNING},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // The dispatcher of a process the manager did not start fails at once.
    ProgramResult r = RunProgram("tqtestsvc", {});
    EXPECT_EQ(r.out, "dispatcher: 1063\n");
    EXPECT_EQ(r.exitCode, 255);
    // Without a supervisor there is no manager to open.
    supervisor_.Stop();
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), kServerUnavailable);
    for (SC_HANDLE s : {alpha, off, orphan}) CloseServiceHandle(s);
}

// A service name becomes a registry key and every name shows in listings:
// the command refuses names with control characters and makes nothing.
TEST_F(ScmTest, TheCommandRefusesNamesWithControlCharacters) {
    struct Case {
        std::vector<std::string> args;
        const char* what;
        const char* code;
    } cases[] = {
        {{"create", "A\nB", "binPath=", "/bin/true"}, "service name", "0x0A"},
        {{"create", "A\rB", "binPath=", "/bin/true"}, "service name", "0x0D"},
        {{"create", "Named", "binPath=", "/bin/true", "DisplayName=", "Two\tcells"},
         "display name",
         "0x09"},
        {{"create", "Named", "binPath=", "/bin/true", "depend=", "RPCSS/Bad\nName"},
         "dependency name",
         "0x0A"},
    };
    for (const Case& c : cases) {
        ProgramResult r = RunProgram("tqscm", c.args);
        EXPECT_EQ(r.out, std::string("[SC] CreateService FAILED 123:\n\nThe ") + c.what +
                             " holds the control character " + c.code +
                             "; names cannot hold line breaks, tabs or other control "
                             "characters.\n")
            << c.what;
        EXPECT_EQ(r.exitCode, 123) << c.what;
        EXPECT_EQ(OpenServiceA(manager_, c.args[1].c_str(), SERVICE_ALL_ACCESS), nullptr) << c.what;
    }
}

// The manager's socket is its owner's: the command run by another account
// says access was refused, not that no manager is running.
TEST_F(ScmTest, AnotherAccountIsToldAccessIsDenied) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can run the command as another account";
    ProgramResult r = RunPeer("setpriv", {"--reuid=4242", "--regid=4242", "--clear-groups",
                                          ProgramPath("tqscm"), "query"});
    EXPECT_EQ(r.out, "[SC] OpenSCManager FAILED 5:\n\nAccess is denied.\n") << r.err;
    EXPECT_EQ(r.exitCode, 5);
}

TEST_F(ScmTest, EnumerationFitsByNtRecordSizes) {
    for (int i = 0; i < 12; ++i) CloseServiceHandle(Create("Service" + std::to_string(i)));
    std::vector<char> buffer(EnumBufferAllocation(18000));
    auto* entries = reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data());
    DWORD needed = 0, count = 0, resume = 0;
    ASSERT_TRUE(EnumServicesStatusA(manager_, SERVICE_WIN32, SERVICE_STATE_ALL, entries, 18000,
                                    &needed, &count, &resume));
    // Twelve of ours and the three built-in ones, in name order.
    ASSERT_EQ(count, 15u);
    DWORD nt_bytes = 0;
    for (DWORD i = 0; i < count; ++i) {
        nt_bytes += 36 + static_cast<DWORD>(std::strlen(entries[i].lpServiceName) +
                                            std::strlen(entries[i].lpDisplayName) + 2);
    }
    EXPECT_STREQ(entries[0].lpServiceName, "RPCLOCATOR");
    EXPECT_STREQ(entries[4].lpServiceName, "Service10");

    struct Case {
        DWORD bytes;
        BOOL ok;
        DWORD returned;
    } cases[] = {{nt_bytes, TRUE, 15}, {nt_bytes - 1, FALSE, 14}, {0, FALSE, 0}};
    for (const Case& c : cases) {
        std::vector<char> b(EnumBufferAllocation(c.bytes));
        resume = 0;
        BOOL ok = EnumServicesStatusA(manager_, SERVICE_WIN32, SERVICE_STATE_ALL,
                                      reinterpret_cast<ENUM_SERVICE_STATUSA*>(b.data()), c.bytes,
                                      &needed, &count, &resume);
        EXPECT_EQ(ok, c.ok) << c.bytes;
        EXPECT_EQ(count, c.returned) << c.bytes;
        if (!ok) {
            EXPECT_EQ(GetLastError(), ERROR_MORE_DATA) << c.bytes;
            EXPECT_GT(needed, 0u) << c.bytes;
        }
    }
}

TEST_F(ScmTest, DeletedWhileRunningGoesOnceStopped) {
    SC_HANDLE s = Create("Doomed");
    ASSERT_TRUE(StartServiceA(s, 0, nullptr));
    WaitForServiceState(s, SERVICE_RUNNING);
    ASSERT_TRUE(DeleteService(s));
    EXPECT_FALSE(DeleteService(s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    SERVICE_STATUS reply{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &reply));
    SC_HANDLE again = s;
    for (int i = 0; i < 1000 && again; ++i) {
        again = OpenServiceA(manager_, "Doomed", SERVICE_ALL_ACCESS);
        if (again) CloseServiceHandle(again);
        Sleep(10);
    }
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(s);
}

TEST_F(ScmTest, KernelDriverRunsAsAHostProcess) {
    // The image path as a Linux path, and as an NT path on drive C.
    std::filesystem::create_directories(home_ / "drives/C/DRIVERS");
    std::filesystem::copy_file(ProgramPath("tqchild"), home_ / "drives/C/DRIVERS/changer.sys");
    const std::string images[] = {ProgramPath("tqchild") + " sleep",
                                  "C:\\DRIVERS\\CHANGER.SYS sleep"};
    int n = 0;
    for (const std::string& image : images) {
        SC_HANDLE s = Create("Driver" + std::to_string(n++), nullptr, SERVICE_DEMAND_START,
                             SERVICE_KERNEL_DRIVER, image);
        ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << image << ": " << GetLastError();
        SERVICE_STATUS st{};
        ASSERT_TRUE(QueryServiceStatus(s, &st));
        EXPECT_EQ(st.dwServiceType, SERVICE_KERNEL_DRIVER) << image;
        EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING) << image;
        ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << image;
        st = WaitForServiceState(s, SERVICE_STOPPED);
        EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED) << image;
        EXPECT_EQ(st.dwWin32ExitCode, ERROR_SUCCESS) << image;
        CloseServiceHandle(s);
    }
}

TEST_F(ScmTest, ChangeKeepsWhatIsNotNamed) {
    SC_HANDLE s = Create("Alpha", "RPCSS\0");
    ASSERT_TRUE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     "New Name"));
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceConfigA(s, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<char> buffer(needed);
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    ASSERT_TRUE(QueryServiceConfigA(s, c, needed, &needed));
    EXPECT_EQ(c->dwStartType, SERVICE_AUTO_START);
    EXPECT_EQ(c->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(std::string(c->lpBinaryPathName), ProgramPath("tqtestsvc"));
    EXPECT_STREQ(c->lpDisplayName, "New Name");
    EXPECT_EQ(std::string(c->lpDependencies, 7), std::string("RPCSS\0\0", 7));
    CloseServiceHandle(s);
}

class BootTest : public HomeTest {};

// Starting the supervisor stands for booting: delayed moves are made, then
// automatic services start.
TEST_F(BootTest, StartMakesDelayedMovesAndStartsAutomaticServices) {
    std::filesystem::create_directories(home_ / "drives/C");
    ASSERT_EQ(CreateDirectoryA("C:\\boot", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS, true)
        << GetLastError();
    for (const char* name : {"C:\\boot\\new.bvk", "C:\\boot\\gone.txt"}) {
        HANDLE f = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE) << name << " " << GetLastError();
        CloseHandle(f);
    }
    ASSERT_TRUE(MoveFileExA("C:\\boot\\new.bvk", "C:\\boot\\driver.sys",
                            MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
    ASSERT_TRUE(MoveFileExA("C:\\boot\\gone.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    // Nothing moves before the next start.
    EXPECT_NE(GetFileAttributesA("C:\\boot\\new.bvk"), INVALID_FILE_ATTRIBUTES);

    ScmSupervisor first;
    ASSERT_TRUE(first.Start());
    EXPECT_EQ(GetFileAttributesA("C:\\boot\\new.bvk"), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesA("C:\\boot\\driver.sys"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesA("C:\\boot\\gone.txt"), INVALID_FILE_ATTRIBUTES);
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = CreateServiceA(
        m, "Auto", "Auto", 0, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
        ProgramPath("tqtestsvc").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    CloseServiceHandle(s);
    CloseServiceHandle(m);
    first.Stop();

    ScmSupervisor second;
    ASSERT_TRUE(second.Start());
    m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    s = OpenServiceA(m, "Auto", SERVICE_ALL_ACCESS);
    SERVICE_STATUS st{};
    for (int i = 0; i < 1000 && st.dwCurrentState != SERVICE_RUNNING; ++i) {
        QueryServiceStatus(s, &st);
        Sleep(10);
    }
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    CloseServiceHandle(s);
    CloseServiceHandle(m);
}

}  // namespace

namespace {

// SQLServer stands for the database server its dependents are configured
// with: running while that server answers.
TEST_F(ScmTest, DatabaseDependencyFollowsTheConfiguredServer) {
    SC_HANDLE s = Create("Db", "SQLServer\0");
    SC_HANDLE sql = OpenServiceA(manager_, "SQLServer", SERVICE_ALL_ACCESS);
    ASSERT_NE(sql, nullptr);
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Db\\Database", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    struct Case {
        const char* server;
        DWORD state;
        BOOL starts;
    } cases[] = {
        {"host=/nonexistent/tessard-socket user=postgres", SERVICE_STOPPED, FALSE},
        {"", SERVICE_RUNNING, TRUE},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(
            RegSetValueExA(key, "SQLServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.server),
                           static_cast<DWORD>(std::strlen(c.server) + 1)),
            ERROR_SUCCESS);
        SERVICE_STATUS st{};
        ASSERT_TRUE(QueryServiceStatus(sql, &st));
        EXPECT_EQ(st.dwCurrentState, c.state) << c.server;
        EXPECT_EQ(StartServiceA(s, 0, nullptr), c.starts) << c.server;
        if (!c.starts) {
            EXPECT_EQ(GetLastError(), ERROR_SERVICE_DEPENDENCY_FAIL) << c.server;
        }
    }
    RegCloseKey(key);
    CloseServiceHandle(sql);
    CloseServiceHandle(s);
}

}  // namespace
