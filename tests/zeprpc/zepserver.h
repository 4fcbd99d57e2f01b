// A real Tessard server for the client-interface tests: installed with its
// embedded defaults in the test's home (service manager, SQLite database,
// tessard NAME -i C:), then run in the console (tessard NAME -d) or as a
// service under tqscm. Clients are the client library in the test process or
// zepcaller in processes of their own. One server per test case.
#pragma once

#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/scm.h"
#include "platform/zepclient.h"
#include "support/qe_database.h"
#include "support/scm_supervisor.h"

struct ZepAccount {
    std::string name;
    unsigned uid;
    unsigned gid;
};

struct ZepGroup {
    std::string name;
    unsigned gid;
    std::vector<std::string> members;
};

class ZepTestServer {
  public:
    static constexpr const char* kService = "Tessard";

    ZepTestServer();
    ~ZepTestServer();
    ZepTestServer(const ZepTestServer&) = delete;
    ZepTestServer& operator=(const ZepTestServer&) = delete;

    // The database Install makes: the embedded one (the default) or one on
    // the run's PostgreSQL cluster, dropped with this server. Before Install.
    void UseBackend(Backend backend) { backend_ = backend; }
    Backend backend() const { return backend_; }
    // Installs the service; false (with a test failure) when a step fails.
    bool Install();
    // The server's account database: nss_wrapper files the server (and every
    // zepcaller) reads instead of the host's.
    void UseAccounts(const std::vector<ZepAccount>& users, const std::vector<ZepGroup>& groups);
    // A registry value under the service's key ("Permissions", "AuthenticatedAccess").
    void Set(const std::string& subkey, const std::string& name, const std::string& text);
    void SetNumber(const std::string& subkey, const std::string& name, DWORD number);
    // Trace lines of the session bit go to trace.log in the home.
    void TraceToFile();

    // tessard NAME -d; waits (bounded) for the listening report.
    bool StartConsole();
    // Another server program built in this tree, with these entries added to
    // its environment; waits for its count-th listening report of the home.
    bool StartConsole(const std::string& program, const std::vector<std::string>& environment,
                      size_t count);
    // Waits up to ms for a console server that stops by itself (a crash
    // point); true when it has ended, and then it is forgotten.
    bool WaitForConsoleEnd(DWORD ms);
    // Ctrl+C, then waits for the process; its exit code.
    DWORD StopConsole();
    // As a service of the supervisor; waits for the listening report.
    bool StartService();
    SC_HANDLE Service() const { return service_; }

    std::string Events() const;
    std::string Trace() const;
    // Waits (bounded) until the event log holds text `count` times.
    bool WaitForEvent(const std::string& text, size_t count = 1);

    // A client over the pipe or TCP 127.0.0.1:1019.
    std::unique_ptr<ZepClient> Pipe(const RpcClientOptions& options = {});
    std::unique_ptr<ZepClient> Tcp(const RpcClientOptions& options = {});
    static std::string PipeBinding();
    static std::string TcpBinding();
    // "\\COMPUTER\Tessard".
    static std::string ServerName();

    // Runs zepcaller with these arguments (the accounts' environment
    // included); its output.
    std::string Caller(const std::vector<std::string>& args);
    // The environment entries a process needs to see the accounts.
    std::vector<std::string> Environment() const;

  private:
    ScmSupervisor supervisor_;
    HANDLE console_ = nullptr;
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
    bool accounts_ = false;
    Backend backend_ = Backend::Sqlite;
    std::string pgServer_;
    std::string pgName_;
};

// The cases of a suite on both backends: the server of `server` installed
// on the parameter's. A PostgreSQL case skips when the run has no cluster.
#define ZEP_ON_BOTH_BACKENDS(suite)                                                          \
    INSTANTIATE_TEST_SUITE_P(, suite, ::testing::Values(Backend::Sqlite, Backend::Postgres), \
                             BackendName)

// The value after "key " in zepcaller's output; "" when missing.
std::string CallerValue(const std::string& output, const std::string& key);
