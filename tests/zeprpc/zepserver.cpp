/*
 * Sets up, runs and stops a real server for one test, and learns of its progress from the event
 * log it writes. A test picks backend and accounts, installs, adjusts registry values, and then
 * starts the server either as a console process or through the service manager. Both ways of
 * starting return once the listening report appears in the log or the bounded wait fails. The
 * handles and the database name kept along the way tell the destructor what there is to undo.
 */
#include "zepserver.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/home.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Tessard";
// Bounds of the waits: a server that never answers fails the test.
constexpr int kWaitSteps = 1500;
// 1500 steps of 10 ms make 15 seconds of sleeping, plus the time the log reads take.
constexpr DWORD kWaitStepMs = 10;

std::string Home() {
    return TessardHome();
}

}  // namespace

ZepTestServer::ZepTestServer() = default;

// The order matters: the service is stopped and awaited while its supervisor still runs, and the
// PostgreSQL database goes last, because the cluster refuses to drop one that still has
// connections.
ZepTestServer::~ZepTestServer() {
    if (console_) StopConsole();
    if (service_) {
        SERVICE_STATUS st;
        ControlService(service_, SERVICE_CONTROL_STOP, &st);
        WaitForServiceState(service_, SERVICE_STOPPED);
        CloseServiceHandle(service_);
    }
    if (manager_) CloseServiceHandle(manager_);
    supervisor_.Stop();
    if (!pgName_.empty()) PgDropTestDatabases(pgServer_, {pgName_});
}

// Writes passwd and group lines: a user u1 with uid 1001 and gid 100 becomes
// "u1:x:1001:100::/nonexistent:/bin/false". The variables are set in the test process itself and
// inherited at spawn, so call this before starting anything that must see the accounts.
void ZepTestServer::UseAccounts(const std::vector<ZepAccount>& users,
                                const std::vector<ZepGroup>& groups) {
    std::ofstream pw(Home() + "/nss_passwd"), gr(Home() + "/nss_group");
    for (const auto& u : users)
        pw << u.name << ":x:" << u.uid << ':' << u.gid << "::/nonexistent:/bin/false\n";
    for (const auto& g : groups) {
        gr << g.name << ":x:" << g.gid << ':';
        for (size_t i = 0; i < g.members.size(); ++i) gr << (i ? "," : "") << g.members[i];
        gr << '\n';
    }
    // Must come before the loop, as Environment() returns nothing until it is set.
    accounts_ = true;
    // Every child from here on reads these files as its account database.
    for (const std::string& kv : Environment()) {
        // Only the first '=' parts name from value, so a value may hold more of them.
        size_t eq = kv.find('=');
        setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
}

std::vector<std::string> ZepTestServer::Environment() const {
    if (!accounts_) return {};
    return {"LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_PASSWD=" + Home() + "/nss_passwd",
            "NSS_WRAPPER_GROUP=" + Home() + "/nss_group", "NSS_WRAPPER_DISABLE_DEEPBIND=1"};
}

// The steps build on each other: the service manager must run before the service is installed, and
// the registry values are set after the install so that they override what it wrote.
bool ZepTestServer::Install() {
    if (!supervisor_.Start()) {
        ADD_FAILURE() << "the service manager did not start";
        return false;
    }
    std::vector<std::string> create = {"create", kService};
    if (backend_ == Backend::Postgres) {
        pgServer_ = PgClusterConnInfo();
        if (pgServer_.empty()) {
            ADD_FAILURE() << "no PostgreSQL cluster in this run";
            return false;
        }
        create = {"create", PgTestDatabaseName("zeprpc"), "--server", pgServer_};
    }
    ProgramResult db = RunProgram("tqdb", create);
    // Noted as soon as the database exists, so the destructor drops it even when the service
    // install below fails.
    if (db.exitCode == 0 && backend_ == Backend::Postgres) pgName_ = create[1];
    ProgramResult in = RunProgram("tessard", {kService, "-i", "C:"});
    if (db.exitCode != 0 || in.exitCode != 0) {
        ADD_FAILURE() << "install failed: " << db.err << in.out << in.err;
        return false;
    }
    if (backend_ == Backend::Postgres) {
        // The login is the connection string's (the cluster's owner).
        Set("Database", "Name", pgName_);
        Set("Database", "SQLServer", pgServer_);
    } else {
        // The embedded database is named after the service.
        Set("Database", "Name", kService);
    }
    // The fixed disk the install configured (C:, its folder named after the
    // service) is blank: its volume is made at the first start.
    Set("HSM", "AutoFormat", "Enabled");
    std::filesystem::create_directories(Home() + "/drives/C/" + kService);
    return true;
}

// Creates the subkey if it is missing and opens it otherwise. A failed assertion leaves only this
// method: the test is marked failed, but the caller runs on.
void ZepTestServer::Set(const std::string& subkey, const std::string& name,
                        const std::string& text) {
    HKEY key = nullptr;
    std::string path = std::string(kServiceKey) + "\\" + subkey;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The length of a REG_SZ value includes the terminating NUL, hence size() + 1.
    RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
}

void ZepTestServer::SetNumber(const std::string& subkey, const std::string& name, DWORD number) {
    HKEY key = nullptr;
    std::string path = std::string(kServiceKey) + "\\" + subkey;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                   sizeof number);
    RegCloseKey(key);
}

void ZepTestServer::TraceToFile() {
    Set("Debug", "DebugTrace", "Enabled");
    // Trace() reads this same path back, so the two must change together.
    Set("Debug", "TraceFile", Home() + "/trace.log");
    SetNumber("Debug", "TraceOptions", 0x100);
}

bool ZepTestServer::StartConsole() {
    return StartConsole("tessard", {}, 1);
}

// The log keeps the reports of earlier servers in the same home, so a second start must pass a
// count of 2; with 1 the old report would end the wait at once. An earlier console server must
// have been stopped or seen to end first, because console_ holds a single handle.
bool ZepTestServer::StartConsole(const std::string& program,
                                 const std::vector<std::string>& environment, size_t count) {
    SpawnOptions options;
    options.stdout_path = Home() + "/console.out";
    options.stderr_to_stdout = true;
    options.environment = environment;
    console_ = SpawnProcess({ProgramPath(program), kService, "-d"}, options);
    if (!console_) {
        ADD_FAILURE() << "cannot start the server";
        return false;
    }
    return WaitForEvent("Listening for queries from clients.", count);
}

// On a timeout the handle is kept, so StopConsole can still end the process. Once the process has
// ended its exit code is given up with the handle.
bool ZepTestServer::WaitForConsoleEnd(DWORD ms) {
    if (!console_) return true;
    if (WaitForProcess(console_, ms) != WAIT_OBJECT_0) return false;
    CloseHandle(console_);
    console_ = nullptr;
    return true;
}

// Returns 0 when no console server is held, which looks the same as a clean exit.
DWORD ZepTestServer::StopConsole() {
    if (!console_) return 0;
    kill(static_cast<pid_t>(GetProcessId(console_)), SIGINT);
    DWORD code = 0;
    if (WaitForProcess(console_, 30000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the server did not stop";
        // After 30 seconds the process is killed and the test fails. The second wait makes sure
        // the code read below is the final one, not STILL_ACTIVE.
        TerminateProcess(console_, 9);
        WaitForProcess(console_, INFINITE);
    }
    GetExitCodeProcess(console_, &code);
    CloseHandle(console_);
    console_ = nullptr;
    return code;
}

bool ZepTestServer::StartService() {
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // On failure the handles stay in the members, and the destructor closes whichever were opened.
    service_ = manager_ ? OpenServiceA(manager_, kService, SERVICE_ALL_ACCESS) : nullptr;
    if (!service_ || !StartServiceA(service_, 0, nullptr)) {
        ADD_FAILURE() << "cannot start the service: " << GetLastError();
        return false;
    }
    return WaitForEvent("Listening for queries from clients.");
}

std::string ZepTestServer::Events() const {
    return Slurp(Home() + "/eventlog/Application.jsonl");
}

std::string ZepTestServer::Trace() const {
    return Slurp(Home() + "/trace.log");
}

// Reads the whole log anew at each step and counts the matches from its beginning, so count is a
// total for the home and not the number of new reports.
bool ZepTestServer::WaitForEvent(const std::string& text, size_t count) {
    for (int i = 0; i < kWaitSteps; ++i) {
        std::string events = Events();
        size_t n = 0;
        for (size_t at = events.find(text); at != std::string::npos; at = events.find(text, at + 1))
            ++n;
        if (n >= count) return true;
        // A console server that has ended will report nothing more, so the wait is cut short. A
        // service has no console_ handle and runs to the time limit.
        if (console_ && WaitForProcess(console_, 0) == WAIT_OBJECT_0) break;
        // Real time, whatever clock the test runs: the server works on.
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
    }
    ADD_FAILURE() << "no \"" << text << "\" in the event log:\n"
                  << Events() << Slurp(Home() + "/console.out");
    return false;
}

std::string ZepTestServer::PipeBinding() {
    return std::string("ncacn_np:[") + ZEP_PIPE_ENDPOINT + "]";
}

std::string ZepTestServer::TcpBinding() {
    return std::string("ncacn_ip_tcp:127.0.0.1[") + ZEP_TCP_PORT + "]";
}

std::string ZepTestServer::ServerName() {
    return "\\\\" + ComputerName() + "\\" + kService;
}

std::unique_ptr<ZepClient> ZepTestServer::Pipe(const RpcClientOptions& options) {
    std::unique_ptr<ZepClient> c;
    // A failed open is recorded without ending the test, so callers check the pointer before using
    // it.
    EXPECT_EQ(ZepClient::Open(PipeBinding(), options, &c), RPC_S_OK);
    return c;
}

std::unique_ptr<ZepClient> ZepTestServer::Tcp(const RpcClientOptions& options) {
    std::unique_ptr<ZepClient> c;
    EXPECT_EQ(ZepClient::Open(TcpBinding(), options, &c), RPC_S_OK);
    return c;
}

// Standard output comes first, then the errors; the exit code is not passed on, so cases judge by
// the text.
std::string ZepTestServer::Caller(const std::vector<std::string>& args) {
    ProgramResult r = RunProgram("zepcaller", args);
    return r.out + r.err;
}

// The first matching line wins. The blank after the key is part of the match: "id" finds "id 7"
// and returns "7", but does not match "idle 7".
std::string CallerValue(const std::string& output, const std::string& key) {
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    return "";
}
