// Feeds the bytes to a running server as one client's traffic after a real
// bind: the server must answer or close, never crash, and keep serving.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ndrtypes.h"
#include "platform/rpc.h"
#include "platform/rpcclient.h"

namespace {

ULONG Echo(RpcServerCall& call) {
    RpcBuffer b = NdrReadBuffer(call.in());
    if (!call.in().ok()) return NCA_S_FAULT_NDR;
    NdrWriteBuffer(call.out(), b);
    NdrFreeBuffer(b);
    return 0;
}

ULONG Handle(RpcServerCall& call) {
    void** slot = call.ContextIn(call.in().ContextHandle(), true);
    if (!call.in().ok() || !slot) return NCA_S_FAULT_CONTEXT_MISMATCH;
    if (!*slot) *slot = std::malloc(1);
    call.out().ContextHandle(call.ContextOut(slot, [](void* p) { std::free(p); }));
    return 0;
}

const RpcStubRoutine kStubs[] = {Echo, Handle};
const RPC_SERVER_INTERFACE kInterface = {
    {{0x906B0CE0, 0xC70B, 0x1067, {0xB3, 0x17, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}}, {1, 0}},
    2,
    kStubs};

RPC_BINDING_HANDLE g_binding = nullptr;

// Ends the server's threads before the process ends, so the leak check at
// exit sees only what the server itself failed to free.
void StopServer() {
    RpcMgmtStopServerListening(nullptr);
    RpcMgmtWaitServerListen();
    RpcBindingFree(&g_binding);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char home[] = "/tmp/tsf.XXXXXX";
    if (!mkdtemp(home)) std::abort();
    setenv("TESSARD_HOME", home, 1);
    if (RpcServerUseProtseqEp("ncacn_np", 100, "\\pipe\\fuzz", nullptr) != RPC_S_OK ||
        RpcServerRegisterIf(&kInterface, nullptr, nullptr) != RPC_S_OK ||
        RpcServerListen(1, 16, TRUE) != RPC_S_OK)
        std::abort();
    RpcBindingFromStringBinding("ncacn_np:[\\pipe\\fuzz]", &g_binding);
    std::atexit(StopServer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<RpcClientConnection> c;
    if (RpcClientConnection::Open(g_binding, kInterface.InterfaceId, {}, &c) != RPC_S_OK)
        std::abort();
    c->SendRaw(std::vector<uint8_t>(data, data + size));
    c->EndSending();
    RpcPdu pdu;
    while (c->ReadPdu(&pdu) != RPC_S_CALL_FAILED) {
    }
    return 0;
}
