// For benchmarks against a real server: Tessard installed with its embedded
// defaults in the run's home (the service manager, the SQLite database,
// `tessard NAME -i C:` with its fixed-disk volume made at the first start)
// and run in the console (`tessard NAME -d`) beside the benchmark, which
// reaches it through the client library over the pipe and TCP 127.0.0.1:1019
// (without NTLM: AuthenticatedAccess is off).
// The programs are the ones built beside the benchmark (../bin). Stop ends
// both processes; a step that fails stops them and ends the run.
#pragma once

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/sync.h"
#include "platform/zepclient.h"

// A logged-on client.
struct BenchClient {
    std::unique_ptr<ZepClient> client;
    ZepSession session;
};

class BenchServer {
  public:
    static constexpr const char* kService = "Tessard";

    ~BenchServer() { Stop(); }

    // Installs and starts the server; waits (bounded) until a client logs on.
    void Start() {
        bin_ = ModulePath();
        bin_ = bin_.substr(0, bin_.rfind('/')) + "/../bin/";
        scm_ = SpawnProcess({bin_ + "tqscm", "serve"});
        if (!scm_) Fail("the service manager did not start");
        bool up = false;
        for (int i = 0; i < 1000 && !up; ++i) {
            if (SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
                CloseServiceHandle(m);
                up = true;
            } else if (WaitForProcess(scm_, 10) == WAIT_OBJECT_0) {
                break;
            }
        }
        if (!up) Fail("the service manager does not answer");
        Run({"tqdb", "create", kService});
        Run({"tessard", kService, "-i", "C:"});
        Set("Database", "Name", kService);
        Set("HSM", "AutoFormat", "Enabled");
        // Plain TCP clients log on as unknown, as the transfer tests' do.
        Set("Permissions", "AuthenticatedAccess", "Off");
        const std::string home = BenchHome();
        std::filesystem::create_directories(home + "/drives/C/" + kService);
        SpawnOptions options;
        options.stdout_path = home + "/console.out";
        options.stderr_to_stdout = true;
        console_ = SpawnProcess({bin_ + "tessard", kService, "-d"}, options);
        if (!console_) Fail("the server did not start");
        for (int i = 0; i < 600; ++i) {
            if (WaitForProcess(console_, 100) == WAIT_OBJECT_0) Fail("the server ended");
            std::unique_ptr<ZepClient> c;
            ZepSession session;
            if (ZepClient::Open(PipeBinding(), {}, &c) == RPC_S_OK && c &&
                ZepLogon(*c, ZEP_CLIENT_VERSION, "bench", &session) == 0) {
                c->Disconnect(&session.handle);
                return;
            }
        }
        Fail("the server never answered (see console.out)");
    }

    void Stop() {
        if (console_) {
            kill(static_cast<pid_t>(GetProcessId(console_)), SIGINT);
            if (WaitForProcess(console_, 30000) != WAIT_OBJECT_0) {
                TerminateProcess(console_, 9);
                WaitForProcess(console_, INFINITE);
            }
            CloseHandle(console_);
            console_ = nullptr;
        }
        if (scm_) {
            kill(static_cast<pid_t>(GetProcessId(scm_)), SIGTERM);
            WaitForProcess(scm_, INFINITE);
            CloseHandle(scm_);
            scm_ = nullptr;
        }
    }

    // A logged-on client over the pipe (protocol 1 declared) or TCP (3).
    BenchClient Pipe(const RpcClientOptions& options = {}) { return Logon(PipeBinding(), options); }
    BenchClient Tcp(const RpcClientOptions& options = {}) { return Logon(TcpBinding(), options); }

    static std::string PipeBinding() { return std::string("ncacn_np:[") + ZEP_PIPE_ENDPOINT + "]"; }
    static std::string TcpBinding() {
        return std::string("ncacn_ip_tcp:127.0.0.1[") + ZEP_TCP_PORT + "]";
    }

    // Stops both processes, then ends the run.
    [[noreturn]] void Fail(const std::string& what) {
        Stop();
        if (std::getenv("TESSARD_BENCH_SHOW_CONSOLE"))
            std::system(("cat " + std::string(BenchHome()) + "/console.out >&2").c_str());
        BenchFail(("server: " + what).c_str());
    }

  private:
    BenchClient Logon(const std::string& binding, const RpcClientOptions& options) {
        BenchClient c;
        const RPC_STATUS opened = ZepClient::Open(binding, options, &c.client);
        const LONG logon = opened == RPC_S_OK && c.client
                               ? ZepLogon(*c.client, ZEP_CLIENT_VERSION, "bench", &c.session)
                               : -1;
        if (logon != 0)
            Fail("a client cannot log on over " + binding + " (" + std::to_string(opened) + ", " +
                 std::to_string(logon) + ")");
        return c;
    }
    void Run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = args;
        argv[0] = bin_ + argv[0];
        SpawnOptions options;
        options.stdout_path = std::string(BenchHome()) + "/install.out";
        options.stderr_to_stdout = true;
        HANDLE p = SpawnProcess(argv, options);
        DWORD code = 1;
        if (p) {
            WaitForProcess(p, INFINITE);
            GetExitCodeProcess(p, &code);
            CloseHandle(p);
        }
        if (code != 0) Fail(args[0] + " failed (see install.out)");
    }
    void Set(const std::string& subkey, const std::string& name, const std::string& text) {
        HKEY key = nullptr;
        const std::string path =
            std::string("SYSTEM\\CurrentControlSet\\Services\\") + kService + "\\" + subkey;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr) != ERROR_SUCCESS)
            Fail("the registry");
        RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
        RegCloseKey(key);
    }

    std::string bin_;
    HANDLE scm_ = nullptr;
    HANDLE console_ = nullptr;
};
