// ctest-lock: port1019
// The client interface's wire form and server stubs: every procedure's
// request and response against golden bytes that impacket's own NDR encoder
// wrote from the interface's table, and the stubs served in this process
// (so the debug heap and the counters are in reach): later procedures
// answer 120, an unknown handle faults before any manager, and no block the
// stubs took outlives its call.
#include "zeprpc/zepstubs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "inprocess.h"
#include "platform/rpcpdu.h"
#include "support/test_home.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstatus.h"
#include "zepsample.h"

namespace {

const std::string kGolden = TESSARD_SOURCE_DIR "/tests/zeprpc/golden/stubs.txt";

// The values of one call, given back at the end.
struct Values {
    explicit Values(const ZepProcedure& p) : proc(p) {}
    ~Values() { ZepFreeValues(proc, v); }
    const ZepProcedure& proc;
    ZepValue v[ZEP_MAX_PARAMS];
};

TEST(ClientInterfaceGolden, EveryProcedureMarshalsToTheGoldenBytes) {
    std::map<int, ZepGolden> golden = ReadGolden(kGolden);
    ASSERT_EQ(golden.size(), size_t(ZEP_PROCEDURE_COUNT));
    for (const ZepProcedure& proc : ZEP_PROCEDURES) {
        const ZepGolden& g = golden[proc.opnum];
        Values in(proc), out(proc);
        ZepSample(proc, true, in.v);
        ZepSample(proc, false, out.v);
        NdrWriter request, response;
        ZepWriteRequest(proc, in.v, request);
        ZepWriteResponse(proc, out.v, ZepSampleStatus(proc), response);
        EXPECT_EQ(HexOf(request.data()), HexOf(g.request)) << proc.name << " request";
        EXPECT_EQ(HexOf(response.data()), HexOf(g.response)) << proc.name << " response";
    }
}

TEST(ClientInterfaceGolden, GoldenBytesReadBackToTheSameValues) {
    std::map<int, ZepGolden> golden = ReadGolden(kGolden);
    for (const ZepProcedure& proc : ZEP_PROCEDURES) {
        const ZepGolden& g = golden[proc.opnum];
        // The server's side reads the request, the client's the response;
        // written again, each gives the same bytes.
        Values in(proc), out(proc);
        NdrReader rq(g.request.data(), g.request.size());
        ASSERT_TRUE(ZepReadRequest(proc, in.v, rq)) << proc.name;
        NdrWriter again;
        ZepWriteRequest(proc, in.v, again);
        EXPECT_EQ(again.data(), g.request) << proc.name;

        ZepSample(proc, true, out.v);  // the in,out parameters as they went out
        NdrReader rs(g.response.data(), g.response.size());
        LONG status = 0;
        ASSERT_TRUE(ZepReadResponse(proc, out.v, &status, rs)) << proc.name;
        if (proc.returnsStatus) {
            EXPECT_EQ(status, ZepSampleStatus(proc)) << proc.name;
        }
        NdrWriter back;
        ZepWriteResponse(proc, out.v, status, back);
        EXPECT_EQ(back.data(), g.response) << proc.name;
    }
}

TEST(ClientInterfaceGolden, BrokenRequestsAreRefused) {
    std::map<int, ZepGolden> golden = ReadGolden(kGolden);
    struct Case {
        USHORT opnum;
        const char* what;
        size_t at;  // byte to change
        uint8_t to;
        bool cut;  // cut the request at `at` instead
    } cases[] = {
        {ZEP_CONNECT, "string without its NUL", 16, 'x', false},
        {ZEP_CONNECT, "string offset not 0", 4, 1, false},
        {ZEP_CONNECT, "ends inside the version", 38, 0, true},
        {ZEP_WRITE_BLOCK, "block longer than its count", 24, 11, false},
        {ZEP_WRITE_BLOCK, "block over 60000 bytes", 26, 0xFF, false},
        {ZEP_GET_ACCESS_RIGHTS, "rights count unlike the array", 56, 4, false},
        {ZEP_DELETE_DOCUMENT, "a byte too many", 0, 0, false},
    };
    for (const auto& c : cases) {
        const ZepProcedure& proc = ZEP_PROCEDURES[c.opnum];
        std::vector<uint8_t> bytes = golden[c.opnum].request;
        if (c.cut)
            bytes.resize(c.at);
        else if (std::string(c.what) == "a byte too many")
            bytes.push_back(0);
        else
            bytes[c.at] = c.to;
        Values v(proc);
        NdrReader r(bytes.data(), bytes.size());
        EXPECT_FALSE(ZepReadRequest(proc, v.v, r)) << c.what;
    }
}

// ---- the stubs served here ------------------------------------------------------

class ClientInterfaceStubs : public HomeTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Install());
        ASSERT_TRUE(server_.Start());
        client_ = server_.Pipe();
        ASSERT_TRUE(client_);
        ASSERT_EQ(ZepLogon(*client_, ZEP_CLIENT_VERSION, "stubs", &session_), 0);
    }
    InProcessServer server_;
    std::unique_ptr<ZepClient> client_;
    ZepSession session_;
};

const std::set<USHORT> kBuilt = {ZEP_CONNECT,
                                 ZEP_DISCONNECT,
                                 ZEP_RECONNECT,
                                 ZEP_GET_SERVER_INFO,
                                 ZEP_NEW_DOCUMENT_ID,
                                 ZEP_CLOSE_DOCUMENT,
                                 ZEP_DELETE_DOCUMENT,
                                 ZEP_BEGIN_GET,
                                 ZEP_READ_BLOCK,
                                 ZEP_END_GET,
                                 ZEP_BEGIN_SAVE,
                                 ZEP_WRITE_BLOCK,
                                 ZEP_END_SAVE,
                                 ZEP_GET_PROPERTIES,
                                 ZEP_GET_THUMBNAIL,
                                 ZEP_SHUTDOWN,
                                 ZEP_ADMIN_COMMAND,
                                 ZEP_GET_SERVER_VERSION,
                                 ZEP_CREATE_FOLDER,
                                 ZEP_GET_FOLDER_RELATIONSHIP,
                                 ZEP_DELETE_FOLDER,
                                 ZEP_MOVE_DOCS_FOLDERS,
                                 ZEP_COPY_DOCS_FOLDERS,
                                 ZEP_CREATE_QUEUE,
                                 ZEP_CREATE_QUEUE_ENTRY,
                                 ZEP_QUEUE_ENTRY_MOVE,
                                 ZEP_UNLOCK_QUEUE_ENTRY,
                                 ZEP_LOCK_NEXT_QUEUE_ENTRY,
                                 ZEP_LOCK_QUEUE_ENTRY,
                                 ZEP_GET_PARENT_FOLDERS,
                                 ZEP_SEARCH_DOCUMENTS,
                                 ZEP_GET_DOMAIN_ACCOUNTS,
                                 ZEP_GET_OBJECT_ACL,
                                 ZEP_SET_OBJECT_ACLS,
                                 ZEP_GET_USER_GROUPS,
                                 ZEP_GET_GROUP_MEMBERS,
                                 ZEP_GET_ACCESS_RIGHTS,
                                 ZEP_LIST_DOMAINS};

TEST_F(ClientInterfaceStubs, EveryProcedureIsServedAndTheLastLeavesNothingOnTheHeap) {
    for (const ZepProcedure& proc : ZEP_PROCEDURES)
        EXPECT_TRUE(kBuilt.count(proc.opnum)) << proc.name << " has no manager";
    const size_t live = TQcountLive("init");
    ZepBuffer ids;
    EXPECT_EQ(client_->CopyDocsFolders(session_.handle, "junk", "0", &ids, 0),
              static_cast<LONG>(TQ_ERROR_INVALID_ARGUMENT));
    EXPECT_TRUE(ids.null || ids.Text().empty());
    EXPECT_EQ(TQcountLive("init"), live);
    EXPECT_EQ(RpcStatistics.CurConn.load(), 0u);
}

TEST_F(ClientInterfaceStubs, BuiltProceduresLeaveOnlyTheSessionOnTheHeap) {
    const size_t live = TQcountLive("init");  // the session's list node among them
    RpcServerInfo info;
    RpcVersion version;
    ZepBuffer reply;
    EXPECT_EQ(client_->GetServerInfo(&info), 0);
    EXPECT_EQ(client_->GetServerVersion(&version), 0);
    EXPECT_EQ(client_->AdminCommand(session_.handle, 2, ZepBuffer::OfText("stubs\t1"), &reply), 0);
    EXPECT_EQ(TQcountLive("init"), live);
    // A refused logon leaves nothing; a second session one node, gone again
    // at its Disconnect.
    NdrContextHandle h;
    EXPECT_EQ(
        client_->Connect("\\\\NOWHERE\\Tessard", ZepNewClientId(), ZEP_CLIENT_VERSION, &reply, &h),
        12290);
    EXPECT_TRUE(reply.null);
    EXPECT_EQ(TQcountLive("init"), live);
    EXPECT_EQ(
        client_->Connect(session_.serverName, ZepNewClientId(), ZEP_CLIENT_VERSION, &reply, &h), 0);
    EXPECT_EQ(TQcountLive("init"), live + 1);
    EXPECT_EQ(client_->Disconnect(&h), 0);
    EXPECT_TRUE(h.IsNull());
    EXPECT_EQ(TQcountLive("init"), live);
}

TEST_F(ClientInterfaceStubs, UnknownHandleFaultsBeforeAnyManager) {
    NdrContextHandle forged{0, ZepNewClientId()};
    RpcStatistics.MaxConn = 0;
    std::string id;
    client_->NewDocumentId(forged, &id);
    EXPECT_EQ(client_->LastFault(), NCA_S_FAULT_CONTEXT_MISMATCH);
    std::vector<uint8_t> block;
    client_->ReadBlock(forged, &block);
    EXPECT_EQ(client_->LastFault(), NCA_S_FAULT_CONTEXT_MISMATCH);
    // No manager ran: none of them counted a call.
    EXPECT_EQ(RpcStatistics.MaxConn.load(), 0u);
    // The connection serves on.
    RpcVersion v;
    EXPECT_EQ(client_->GetServerVersion(&v), 0);
}

TEST_F(ClientInterfaceStubs, EndGetRegistersTheHandleWithTheIoRundown) {
    // Without a transfer EndGet refuses and hands the handle back as it came.
    NdrContextHandle io = session_.handle;
    EXPECT_EQ(client_->EndGet(&io, 0), TQ_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(io, session_.handle);
    // Without the storage manager no document opens, and nothing says it did.
    ZepBuffer props;
    EXPECT_EQ(
        client_->GetProperties(session_.handle, "5a5b5c5d-0000-0000-0000-000000000001", 0, &props),
        TQ_ERROR_NOT_INITIALIZED);
    const DWORD before = RpcStatistics.CntDisconn.load();
    client_.reset();  // the connection goes; its one handle is run down
    for (int i = 0; i < 1000 && RpcStatistics.CntDisconn.load() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // real time: the reader thread
    EXPECT_EQ(RpcStatistics.CntDisconn.load(), before + 1);
    EXPECT_EQ(RpcStatistics.BadDisconn.load(), 0u);
}

}  // namespace
