// The RPC test interface served by a child process, for tests that limit a
// server's threads or descriptors with prlimit, or count its threads.
//   rpcserve [--virtual-clock] MIN_THREADS MAX_CALLS
// Listens on a free TCP port and on \pipe\rpctest under TESSARD_HOME, prints
// "tcp PORT", "pid PID" and "ready", then serves until a line "stop" or the
// end of its input: it stops listening, prints "stopped" and ends. The
// control interface beside it gives its statistics; with --virtual-clock the
// platform clock stands still until a client moves it (kOpAdvance).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/rpc_testif.h"

int main(int argc, char** argv) {
    int arg = 1;
    bool virtualClock = argc > arg && std::strcmp(argv[arg], "--virtual-clock") == 0;
    if (virtualClock) ++arg;
    if (argc != arg + 2) {
        std::fprintf(stderr, "usage: rpcserve [--virtual-clock] MIN_THREADS MAX_CALLS\n");
        return 2;
    }
    unsigned minThreads = static_cast<unsigned>(std::strtoul(argv[arg], nullptr, 10));
    unsigned maxCalls = static_cast<unsigned>(std::strtoul(argv[arg + 1], nullptr, 10));
    if (virtualClock) InstallVirtualClock(ClockNowMs());
    if (RpcServerUseProtseqEp("ncacn_ip_tcp", maxCalls, "0", nullptr) != RPC_S_OK ||
        RpcServerUseProtseqEp("ncacn_np", maxCalls, "\\pipe\\rpctest", nullptr) != RPC_S_OK ||
        RpcServerRegisterIf(&kTestInterface, nullptr, nullptr) != RPC_S_OK ||
        RpcServerRegisterIf(&kControlInterface, nullptr, nullptr) != RPC_S_OK ||
        RpcServerListen(minThreads, maxCalls, TRUE) != RPC_S_OK) {
        std::fprintf(stderr, "rpcserve: the server did not start\n");
        return 1;
    }
    RPC_BINDING_VECTOR* v = nullptr;
    RpcServerInqBindings(&v);
    for (RPC_BINDING_HANDLE b : v->BindingH) {
        char* text = nullptr;
        RpcBindingToStringBinding(b, &text);
        std::string s = text;
        RpcStringFree(&text);
        if (s.rfind("ncacn_ip_tcp:", 0) == 0)
            std::printf("tcp %s\n", s.substr(s.find('[') + 1, s.size() - s.find('[') - 2).c_str());
    }
    RpcBindingVectorFree(&v);
    std::printf("pid %lu\nready\n", static_cast<unsigned long>(GetCurrentProcessId()));
    std::fflush(stdout);

    for (std::string line; std::getline(std::cin, line);)
        if (line == "stop") break;
    // Calls held at the gate would keep listening from ending.
    TestState().Release(1 << 20);
    RpcMgmtStopServerListening(nullptr);
    RpcMgmtWaitServerListen();
    std::printf("stopped\n");
    std::fflush(stdout);
    return 0;
}
