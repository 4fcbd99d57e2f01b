// SearchDocuments against the query engine's own search: 200 documents of
// about 290 bytes a row (a reply near 60000 bytes) searched through the
// procedure over the pipe socket, and by qeSearchDocuments in this process
// on the same embedded database, interleaved in one run; and the rate of
// AdminCommand's statistics table. The ratio (the direct call's time / the
// procedure's) is printed last, as "search ratio: X".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/bench_main.h"
#include "platform/dblib.h"
#include "platform/home.h"
#include "platform/ndrtypes.h"
#include "platform/registry.h"
#include "platform/rpc.h"
#include "platform/zepclient.h"
#include "tessard/service.h"
#include "tessard/tessard.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"
#include "tqmisc/uuid.h"
#include "tqqe/cprop.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeschema.h"
#include "tqqe/qesearch.h"
#include "zeprpc/init.h"
#include "zeprpc/search.h"
#include "zeprpc/zepstubs.h"

namespace {

// Times one search by two routes against one data set held in this process, plus one
// administrative call. SetUp makes the registry key and the database, starts the RPC listener and
// logs on a client to it, so client and server share the process. Both search benchmarks build
// their question from g_criteria and kColumns, so they differ only in the route. The finish step
// in main must read the timings and shut down in order, and the ratio waits in g_ratio until
// RunBenchmarks has returned.
constexpr int kDocuments = 200;
const char kService[] = "TessBench";
const char kFolder[] = "5E000000-0000-0000-0000-00000000F01D";
// Eight tab-separated column names, then a row that must keep eight fields too: A1 and seven empty
// ones, hence the seven tabs.
const char kColumns[] =
    "documentName\tdescription\tformat\tcreatedBy\tmostRecentUpdateBy\tuniqueID\tparent\t"
    "familyID\r\nA1\t\t\t\t\t\t\t";

std::string g_np, g_criteria;
std::unique_ptr<ZepClient> g_client;
ZepSession g_session;
double g_ratio = 0;

void BM_QeSearchDocuments(benchmark::State& state) {
    for (auto _ : state) {
        CQString text;
        LONG rows = 0, end = 0;
        // The row count is checked as well as the status, so a search that finds too little stops
        // the benchmark instead of passing as a fast one.
        if (qeSearchDocuments(g_criteria.c_str(), kColumns, kDocuments, &rows, &end, text, TRUE) !=
                0 ||
            rows != kDocuments)
            return state.SkipWithError("the search failed");
        benchmark::DoNotOptimize(text.GetText());
    }
}

void BM_SearchDocumentsPipe(benchmark::State& state) {
    // The procedure takes criteria and columns as one string joined by an escape character, where
    // the direct call takes two arguments. It is built before the loop, so joining is not timed.
    const std::string query = g_criteria + '\x1B' + kColumns;
    size_t bytes = 0;
    for (auto _ : state) {
        ZepBuffer result;
        // rows goes in as 200 and is overwritten by the call, so it is set afresh in each pass.
        LONG found = 0, rows = kDocuments;
        if (g_client->SearchDocuments(g_session.handle, query, &result, &found, &rows) != 0 ||
            rows != kDocuments)
            return state.SkipWithError("the procedure failed");
        bytes = result.bytes.size();
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_AdminStatisticsPipe(benchmark::State& state) {
    for (auto _ : state) {
        ZepBuffer reply;
        if (g_client->AdminCommand(g_session.handle, 1, ZepBuffer{}, &reply) != 0)
            return state.SkipWithError("the statistics failed");
    }
}

// The order matters: create the database, name it in the settings, connect, then store the folder
// before the documents that give it as parent.
bool Seed() {
    CQString schema;
    qeAppendSchema(QeDialect::Sqlite, schema);
    std::string error;
    if (DbCreateDatabase("", "searchbench", schema.GetText(), &error) != 0) return false;
    Settings::Database::Name.SetText("searchbench");
    Settings::Database::SQLServer.SetText("");
    Settings::Database::UserName.SetText("");
    if (qeConnect(nullptr, nullptr, TRUE) != 0) return false;
    Uuid folder;
    TextToUuid(folder, kFolder);
    CProp record;
    record.SetUniqueID(folder);
    record.SetClass(3);
    record.SetDocumentName("Bench");
    if (record.Store(TRUE) != 0) return false;
    for (int i = 0; i < kDocuments; ++i) {
        CProp d;
        char id[40], name[40];
        // The last group is i + 1 in hex, so the IDs run from ...000000000001 to ...0000000000C8
        // (200) and cannot meet the folder's ...F01D. An ID is 36 characters and a name 12 + 20 =
        // 32, so both fit in 40 bytes with their terminator.
        std::snprintf(id, sizeof id, "5E000000-0000-0000-0000-%012X", i + 1);
        std::snprintf(name, sizeof name, "Document %03d%s", i, std::string(20, 'n').c_str());
        Uuid u;
        TextToUuid(u, id);
        d.SetUniqueID(u);
        d.SetFamilyID(u);
        d.SetParent(folder);
        d.SetClass(5);
        d.SetDocumentName(name);
        // The fixed lengths set the reply's size: the name and these four texts make 32 + 40 + 32
        // + 24 + 24 = 152 characters a row.
        d.SetDescription(std::string(40, 'd').c_str());
        d.SetFormat(std::string(32, 'f').c_str());
        d.SetCreatedBy(std::string(24, 'c').c_str());
        d.SetMostRecentUpdateBy(std::string(24, 'u').c_str());
        if (d.Store(TRUE) != 0) return false;
    }
    // Each document has this folder as its parent, so the criteria should match exactly kDocuments
    // rows.
    g_criteria = std::string("parent\r\n=") + kFolder;
    return true;
}

bool SetUp() {
    if (EnsureHome() != 0) return false;
    HKEY key = nullptr;
    std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\") + kService;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    RegCloseKey(key);
    OpenServiceInstance(kService);
    CommandLine.serviceName = kService;
    ServiceState = SERVICE_RUNNING;
    NdrSetUserMemory(MIDL_user_allocate, MIDL_user_free);
    if (!Seed()) return false;
    qeSetFolderCheck(ZepFolderListCheck);
    if (RpcServerUseProtseqEp("ncacn_np", 100, "\\pipe\\searchbench", nullptr) != RPC_S_OK ||
        RpcServerRegisterIf(&ZEP_SERVER_INTERFACE, nullptr, nullptr) != RPC_S_OK)
        return false;
    RPC_BINDING_VECTOR* v = nullptr;
    RpcServerInqBindings(&v);
    // One endpoint was registered, so one binding is expected; with several, g_np would keep the
    // last. The text belongs to the RPC runtime and is freed once copied.
    for (RPC_BINDING_HANDLE b : v->BindingH) {
        char* text = nullptr;
        RpcBindingToStringBinding(b, &text);
        g_np = text;
        RpcStringFree(&text);
    }
    RpcBindingVectorFree(&v);
    // TRUE makes the call return at once, which lets this same thread go on to log on as the
    // client.
    if (RpcServerListen(1, 100, TRUE) != RPC_S_OK) return false;
    if (ZepClient::Open(g_np, {}, &g_client) != RPC_S_OK) return false;
    return ZepLogon(*g_client, ZEP_CLIENT_VERSION, "bench", &g_session) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int status = RunBenchmarks(
        argc, argv, {{"SearchDocumentsPipe", "QeSearchDocuments"}},
        [] {
            if (!SetUp()) BenchFail("the server did not start");
            // Wall-clock time is used because the server's threads do work that the calling
            // thread's CPU time would miss.
            benchmark::RegisterBenchmark("QeSearchDocuments", BM_QeSearchDocuments)->UseRealTime();
            benchmark::RegisterBenchmark("SearchDocumentsPipe", BM_SearchDocumentsPipe)
                ->UseRealTime();
            benchmark::RegisterBenchmark("AdminStatisticsPipe", BM_AdminStatisticsPipe)
                ->UseRealTime();
        },
        [] {
            // The client leaves while the server still listens; only then is listening stopped and
            // waited for.
            g_client->Disconnect(&g_session.handle);
            g_client.reset();
            RpcMgmtStopServerListening(nullptr);
            RpcMgmtWaitServerListen();
            const double statistics = BenchSeconds("AdminStatisticsPipe");
            std::printf("AdminCommand statistics tables per second: %.0f on the pipe\n",
                        statistics > 0 ? 1 / statistics : 0.0);
            const double ours = BenchSeconds("SearchDocumentsPipe");
            // A direct call of 2 ms against 2.5 ms on the pipe gives 0.80. With no pipe timing the
            // ratio stays 0 and nothing is divided by zero.
            g_ratio = ours > 0 ? BenchSeconds("QeSearchDocuments") / ours : 0;
        });
    std::printf("search ratio: %.2f\n", g_ratio);
    return status;
}
