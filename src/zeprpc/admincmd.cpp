/*
 * Answers the administrative procedure: a numeric code and a request text go in, a status and an
 * optional reply block come out. ZepAdminCommand enters the caller's session, lets Dispatch pick
 * the work and turns the text it produced into the reply. Listings and statistics come back as
 * text, while the agent commands fill the reply block themselves through TakeBureauReply. Dispatch
 * checks group membership before every code except the one that sets the user name. The service
 * commands and the statistics code share OwnService, which holds the service manager's handles for
 * one call.
 */
#include "zeprpc/admincmd.h"

#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "agent/qebackup.h"
#include "agent/tqbureau.h"
#include "hss/hsmadmin.h"
#include "hss/hsmagency.h"
#include "platform/scm.h"
#include "tessard/tessard.h"
#include "tqmisc/secdesc.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstatus.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qetable.h"
#include "tqqe/qeupdate.h"
#include "zeprpc/init.h"
#include "zeprpc/session.h"

namespace {

constexpr char MODULE[] = "admincmd";

// The switch in Dispatch is tried before the two agent ranges, so a code may lie inside a range
// and still have its own case: 109 lies within 100 to 110 but lists backup devices and does not
// reach RunAgent.
enum : SHORT {
    kStatistics = 1,
    kSetUserName = 2,
    kUserList = 3,
    kListVolsets = 4,
    kListVolumes = 5,
    kListJukeboxes = 6,
    kListJukeboxVolumes = 7,
    kCreateVolset = 8,
    kListRequestQueues = 9,
    kSetFrontPanel = 10,
    kDeleteVolset = 11,
    kEnableMigration = 15,
    kDisableMigration = 16,
    kStopService = 12,
    kPauseService = 13,
    kContinueService = 14,
    kFirstAgentType = 100,
    kLastAgentType = 110,
    kListBackupDevices = 109,
    kDatabaseStatistics = 111,
    kFirstAgentControl = 1000,
    kLastAgentControl = 1004,
    kListAgents = 1005,
};

// The request as text: its bytes up to the first NUL or its length.
std::string RequestText(const RpcBuffer* request) {
    // A missing block, a null pointer and a length of zero or less all give the empty string, so
    // callers that must tell no data from empty text look at request->data themselves.
    if (!request || !request->data || request->length <= 0) return {};
    // The bytes need not end in a NUL, so the search is bounded by length and does not read past
    // the block.
    size_t n = strnlen(request->data, static_cast<size_t>(request->length));
    return std::string(request->data, n);
}

// The table of code 1, in its column order.
struct StatisticsColumn {
    const char* name;
    // Points at the live counter, which is read when a snapshot is taken.
    StatsWord* word;
};

// One spelling gives both the column's name and its address: COLUMN(RpcStatistics, TotConn)
// becomes "TotConn" with &RpcStatistics.TotConn. Renaming a counter therefore also renames the
// column that clients see.
#define COLUMN(block, field) \
    { #field, &block.field }
// Makes four columns of a timed group: TIMED(MemoryStatistics, Malloc, Malloc) gives MallocCnt,
// MallocTotTime, MallocMinTime and MallocMaxTime.
#define TIMED(block, group, prefix)                                               \
    {#prefix "Cnt", &block.group.Cnt}, {#prefix "TotTime", &block.group.TotTime}, \
        {#prefix "MinTime", &block.group.MinTime}, {                              \
#prefix "MaxTime", &block.group.MaxTime                                   \
    }
// Makes three columns of a transfer group: TRANSFER(RpcPut) gives RpcPutCnt, RpcPutKB and
// RpcPutTotTime.
#define TRANSFER(group)                                                                 \
    {#group "Cnt", &RpcStatistics.group.Cnt}, {#group "KB", &RpcStatistics.group.KB}, { \
#group "TotTime", &RpcStatistics.group.TotTime                                  \
    }

// Header and values are both built by walking this array. An entry too many does not compile, but
// one too few leaves a null word pointer that ZepStatisticsTable would read through, so
// ZEP_STATISTICS_COLUMNS must change together with the rows.
const std::array<StatisticsColumn, ZEP_STATISTICS_COLUMNS> kColumns = {{
    COLUMN(SessionStatistics, ServiceStatus),
    TIMED(MemoryStatistics, Malloc, Malloc),
    TIMED(MemoryStatistics, Free, Free),
    COLUMN(MemoryStatistics, CurBytes),
    COLUMN(MemoryStatistics, MaxBytes),
    TRANSFER(RpcPut),
    TRANSFER(PipePut),
    TRANSFER(RedirPut),
    TRANSFER(RpcGet),
    TRANSFER(PipeGet),
    TRANSFER(RedirGet),
    COLUMN(RpcStatistics, TotConn),
    COLUMN(RpcStatistics, CurConn),
    COLUMN(RpcStatistics, MaxConn),
    COLUMN(RpcStatistics, CntDisconn),
    COLUMN(RpcStatistics, BadDisconn),
    COLUMN(RpcStatistics, CntOpenDocs),
    COLUMN(RpcStatistics, CurTransfers),
    COLUMN(RpcStatistics, MaxTransfers),
    COLUMN(SessionStatistics, TotDocs),
    COLUMN(SessionStatistics, CurOpenRead),
    COLUMN(SessionStatistics, CurOpenWrite),
    COLUMN(DocumentStatistics, Search),
    COLUMN(DocumentStatistics, OpenRead),
    COLUMN(DocumentStatistics, OpenWrite),
    COLUMN(DocumentStatistics, GetProps),
    COLUMN(DocumentStatistics, GetThumb),
    COLUMN(DocumentStatistics, Save),
    COLUMN(DocumentStatistics, SaveAs),
    COLUMN(DocumentStatistics, Close),
    COLUMN(DocumentStatistics, Delete),
    COLUMN(SqlStatistics, SqlCommands),
    COLUMN(SqlStatistics, SqlCurConn),
    COLUMN(SqlStatistics, SqlMaxConn),
    COLUMN(SqlStatistics, SqlDeadlocks),
    COLUMN(SqlStatistics, SqlRetries),
    TIMED(SqlStatistics, SqlCmd, SqlCmd),
    COLUMN(CacheStatistics, CacheAcquires),
    COLUMN(CacheStatistics, CacheHits),
    COLUMN(CacheStatistics, CacheReturns),
    COLUMN(HsmStatistics, HsmCleans),
    COLUMN(HsmStatistics, HsmFaults),
    COLUMN(HsmStatistics, HsmDeletes),
    COLUMN(HsmStatistics, HsmRobotMoves),
    COLUMN(HsmStatistics, HsmPassports),
    COLUMN(HsmStatistics, HsmMaxPassports),
    COLUMN(HsmStatistics, HsmAssimilates),
    COLUMN(HsmStatistics, HsmReconciles),
    COLUMN(HsmStatistics, HSMGroomState),
}};

#undef COLUMN
#undef TIMED
#undef TRANSFER

// The error is passed twice, as the record's status and as the only argument of format, which must
// therefore hold exactly one unsigned conversion.
void ReportScm(const char* format, DWORD error) {
    ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(error), ERR_ALL, 0, MODULE, __LINE__, format,
                static_cast<unsigned>(error));
}

// The service manager and the server's own service, both closed at the end.
class OwnService {
  public:
    // Reports and leaves service() null when either cannot be opened.
    OwnService() {
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!manager_) {
            ReportScm("OpenSCManager error: 0x%04x", GetLastError());
            return;
        }
        service_ = OpenServiceA(manager_, CommandLine.serviceName.c_str(), SERVICE_ALL_ACCESS);
        if (!service_) ReportScm("OpenService error: 0x%04x", GetLastError());
    }
    ~OwnService() {
        // Handles that were not opened are still null and are skipped, so a constructor that gave
        // up halfway is undone correctly.
        if (service_) CloseServiceHandle(service_);
        if (manager_) CloseServiceHandle(manager_);
    }
    // Two objects holding the same handles would close them twice, so copying is barred.
    OwnService(const OwnService&) = delete;
    OwnService& operator=(const OwnService&) = delete;
    // The handle is lent: it is valid only while this object lives, and callers must test it for
    // null.
    SC_HANDLE service() const { return service_; }

  private:
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

// Runs before the statistics snapshot so that ServiceStatus is current. When the service cannot be
// opened or queried, the value stored earlier stands.
void RefreshServiceStatus() {
    OwnService own;
    SERVICE_STATUS status{};
    if (!own.service() || !QueryServiceStatus(own.service(), &status)) return;
    // A stopped service means this server runs in a console.
    DWORD state =
        status.dwCurrentState == SERVICE_STOPPED ? SERVICE_RUNNING : status.dwCurrentState;
    // The service manager has already answered by now, so the lock is held just for the store and
    // not during the query.
    StatsGuard g(SessionStatistics.lock);
    SessionStatistics.ServiceStatus = state;
}

LONG ServiceControl(SHORT code) {
    OwnService own;
    if (!own.service()) return TQ_ERROR_SERVICE_CONTROL;
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(own.service(), &status)) return TQ_ERROR_SERVICE_CONTROL;
    // A stopped service cannot take a control, so this case gets its own status instead of the
    // general failure of ControlService.
    if (status.dwCurrentState == SERVICE_STOPPED) return TQ_ERROR_SERVICE_STOPPED;
    // Any code other than stop and pause ends as continue, so callers must pass one of the three
    // service codes, as Dispatch does.
    DWORD control = code == kStopService    ? SERVICE_CONTROL_STOP
                    : code == kPauseService ? SERVICE_CONTROL_PAUSE
                                            : SERVICE_CONTROL_CONTINUE;
    if (!ControlService(own.service(), control, &status)) {
        ReportScm("ControlService error: 0x%04x", GetLastError());
        return TQ_ERROR_SERVICE_CONTROL;
    }
    return 0;
}

// The reply block of a text (its NUL counted), or the status.
LONG SetReply(RpcBuffer* reply, const char* text, size_t length) {
    // The reply leaves through RPC, whose server stub frees it with the MIDL allocator, so the
    // block must come from there.
    auto* block = static_cast<char*>(MIDL_user_allocate(length + 1));
    if (!block) return TQ_ERROR_NO_MEMORY;
    std::memcpy(block, text, length);
    block[length] = '\0';
    reply->data = block;
    // The length counts the NUL: a text of 5 characters gives a block and a length of 6.
    reply->length = static_cast<LONG>(length + 1);
    return 0;
}

// A bureau's debug-heap reply of size bytes (its NUL counted) into the
// reply block; the bureau's block is given back.
LONG TakeBureauReply(RpcBuffer* reply, char* block, DWORD size) {
    if (!block) return 0;
    // SetReply adds the NUL itself, so it gets one byte less: a bureau block of size 6 passes 5
    // characters and comes out as length 6 again. A size of 0 makes no reply, and the test keeps
    // size - 1 from wrapping round.
    LONG status = size > 0 ? SetReply(reply, block, size - 1) : 0;
    // Done whether or not the copy succeeded, since the bureau's block belongs to this function
    // once it is handed in.
    TQdelete(block);
    return status;
}

// Takes an agent from creation to its first report: Create makes it for the type in code, SetSpec
// reads the request and yields the run mode, Start runs it, and GetProperties supplies the reply.
LONG RunAgent(UserContext* c, SHORT code, const std::string& request, RpcBuffer* reply) {
    // The command line may carry passwords, so the trace gets the masked form and not the request
    // itself.
    if (TraceOn(ZEP_TRACE_AGENT_COMMANDS))
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_ALL, 0, MODULE, __LINE__,
                    "Admin Agent <%d> command line: %s", code, ZepMaskedRequest(request).c_str());
    AgentBureau& bureau = TheAgentBureau();
    Agent* agent = nullptr;
    DWORD status = bureau.Create(static_cast<WORD>(code), agent, c->userName);
    if (status != 0) return static_cast<LONG>(status);
    DWORD runMode = 0;
    status = agent->SetSpec(request.c_str(), runMode);
    if (status != 0) {
        // Never started, it would stay listed for good.
        bureau.Discard(agent);
        agent->Release();
        return static_cast<LONG>(status);
    }
    status = agent->Start(runMode);
    char* properties = nullptr;
    DWORD size = 0;
    // The properties are fetched even when Start failed, so the reply may be filled although the
    // call returns an error.
    DWORD written = agent->GetProperties(properties, size);
    LONG replied = TakeBureauReply(reply, properties, size);
    agent->Release();
    // The start's failure outranks the others, then that of GetProperties, and last that of
    // building the reply.
    if (status != 0) return static_cast<LONG>(status);
    return written != 0 ? static_cast<LONG>(written) : replied;
}

LONG ListAgents(const std::string& request, RpcBuffer* reply) {
    // An empty request leaves the type 0; otherwise TaskID of the request table selects it.
    LONG type = 0;
    if (!request.empty()) {
        auto* table = TQnewObject<PropertyTable>(MODULE, __LINE__);
        if (!table) return HSM_ERROR_NO_MEMORY;
        DWORD parsed = table->Parse(request.c_str());
        if (parsed == 0) type = table->GetNumber("TaskID", 1);
        // The table is freed before the parse result is acted on, so both outcomes release it.
        TQdeleteObject(table);
        if (parsed != 0) return static_cast<LONG>(parsed);
    }
    char* block = nullptr;
    DWORD size = 0;
    DWORD status = TheAgentBureau().List(block, size, static_cast<WORD>(type));
    LONG replied = TakeBureauReply(reply, block, size);
    return status != 0 ? static_cast<LONG>(status) : replied;
}

LONG AgentControl(SHORT code, const RpcBuffer* request, RpcBuffer* reply) {
    std::string text = RequestText(request);
    char* block = nullptr;
    DWORD size = 0;
    // Control is told apart a request without data, passed as null, from one whose text is empty,
    // passed as "".
    DWORD status = TheAgentBureau().Control(
        static_cast<WORD>(code), request && request->data ? text.c_str() : nullptr, block, size);
    LONG replied = TakeBureauReply(reply, block, size);
    return status != 0 ? static_cast<LONG>(status) : replied;
}

// A storage-manager listing into the reply text. The request text of codes
// 4, 6 and 7 is handed on as it is (none when the request has no data).
template <typename List>
LONG StorageListing(std::string& text, List list) {
    // The listing call allocates the string and this function owns it from then on. It is deleted
    // on failure too, and text is changed only on success.
    CQString* out = nullptr;
    DWORD rows = 0;
    LONG status = list(out, &rows);
    if (status == 0 && out) text.assign(out->GetText(), out->GetLength());
    delete out;
    return status;
}

// Codes 8, 10 and 11: a request table, or nothing to do.
LONG StorageRequest(const std::string& request, LONG (*operation)(const CTextTable&)) {
    if (request.empty()) return 0;
    CTextTable table;
    table.Parse(request.c_str());
    return operation(table);
}

LONG ListVolumes(const std::string& request, std::string& text) {
    std::string volset, volume;
    // The flags keep an absent column apart from an empty cell: without VolsetName the listing
    // gets null, with an empty VolsetName cell it gets "".
    bool hasVolset = false, hasVolume = false;
    if (!request.empty()) {
        CTextTable table;
        table.Parse(request.c_str());
        DWORD column = 0;
        // Row 0 holds the column names, so a first data row exists only when the count is above 1,
        // and its cells are read at row 1.
        if (table.GetRowCount() > 1 && table.FindColumn("VolsetName", column)) {
            volset = table.GetCell(1, column);
            hasVolset = true;
        }
        if (table.GetRowCount() > 1 && table.FindColumn("VolName", column)) {
            volume = table.GetCell(1, column);
            hasVolume = true;
        }
    }
    return StorageListing(text, [&](CQString*& out, DWORD* rows) {
        return hsmListVolumes(hasVolset ? volset.c_str() : nullptr,
                              hasVolume ? volume.c_str() : nullptr, out, rows);
    });
}

// Runs one command; text is the reply of the commands that make text.
LONG Dispatch(UserContext* c, SHORT code, const RpcBuffer* request, RpcBuffer* reply,
              std::string& text) {
    const std::string req = RequestText(request);
    // Must stay ahead of the group check: a caller outside AdminGroup may still set the user name.
    if (code == kSetUserName) return SetUserName(c, req.c_str());
    if (!IsGroupMember(Settings::Permissions::AdminGroup.GetText().c_str(), nullptr, nullptr))
        return TQ_ERROR_NOT_ADMINISTRATOR;
    switch (code) {
        case kStatistics:
            RefreshServiceStatus();
            text = ZepStatisticsTable();
            return 0;
        case kUserList:
            text = UserListText(c);
            return 0;
        case kListVolsets:
        case kListJukeboxes:
        case kListJukeboxVolumes: {
            // Null and empty text are kept apart for the listing calls; the flattened req alone
            // could not show the difference.
            const char* name = request && request->data ? req.c_str() : nullptr;
            return StorageListing(text, [&](CQString*& out, DWORD* rows) {
                if (code == kListVolsets) return hsmListVolsets(name, out, rows);
                if (code == kListJukeboxes) return hsmListJukeboxes(name, out, rows);
                return hsmListJukeboxVolumes(name, out, rows);
            });
        }
        case kListVolumes:
            return ListVolumes(req, text);
        case kListRequestQueues:
            return StorageListing(text, hsmListRequestQueues);
        case kCreateVolset:
            return StorageRequest(req, hsmCreateVolset);
        case kSetFrontPanel:
            return StorageRequest(req, hsmSetSecureFrontPanel);
        case kDeleteVolset:
            return StorageRequest(req, hsmDeleteVolset);
        case kEnableMigration:
            return hsmEnableMigration(TRUE);
        case kDisableMigration:
            return hsmEnableMigration(FALSE);
        case kStopService:
        case kPauseService:
        case kContinueService:
            return ServiceControl(code);
        case kListBackupDevices: {
            // No request table means no Flag: every device is listed.
            CQString out;
            DWORD status = qeListBackupDevices(req.c_str(), out);
            if (status == 0) text.assign(out.GetText(), out.GetLength());
            return static_cast<LONG>(status);
        }
        case kDatabaseStatistics: {
            CQString out;
            DWORD status = qeDatabaseStatistics(req.c_str(), out);
            if (status == 0) text.assign(out.GetText(), out.GetLength());
            return static_cast<LONG>(status);
        }
        case kListAgents:
            // Writes straight into reply and leaves text empty, as do the two range cases below
            // the switch.
            return ListAgents(req, reply);
        default:
            break;
    }
    // Reached only by codes without a case above, so of 100 to 110 every code but 109 starts an
    // agent.
    if (code >= kFirstAgentType && code <= kLastAgentType) return RunAgent(c, code, req, reply);
    if (code >= kFirstAgentControl && code <= kLastAgentControl)
        return AgentControl(code, request, reply);
    return TQ_ERROR_INVALID_ARGUMENT;
}

}  // namespace

std::string ZepStatisticsTable() {
    // The seven blocks' locks, in the one order every snapshot takes them.
    StatsLock* const order[] = {&SessionStatistics.lock, &MemoryStatistics.lock,
                                &RpcStatistics.lock,     &DocumentStatistics.lock,
                                &SqlStatistics.lock,     &CacheStatistics.lock,
                                &HsmStatistics.lock};
    // The values are copied while the locks are held and formatted afterwards, so string building
    // does not delay the threads that need them.
    std::array<LONG, ZEP_STATISTICS_COLUMNS> snapshot{};
    // Several locks are held at once, so the order matters: two threads taking them in different
    // orders could each wait for the other.
    for (StatsLock* l : order) l->Enter();
    for (size_t i = 0; i < kColumns.size(); ++i)
        snapshot[i] = static_cast<LONG>(kColumns[i].word->load());
    for (StatsLock* l : order) l->Leave();
    std::string header, values;
    for (size_t i = 0; i < kColumns.size(); ++i) {
        if (i) {
            header += '\t';
            values += '\t';
        }
        header += kColumns[i].name;
        values += std::to_string(snapshot[i]);
    }
    return header + "\r\n" + values + "\r\n";
}

// Copies the request piece by piece, changing only the cells under a password heading. With the
// header "Name, Password" and the row "ann, abc", tab-separated, the row comes out as "ann, *"; an
// empty cell stays empty, so the trace still shows that nothing was given.
std::string ZepMaskedRequest(const std::string& request) {
    // Rows end at CR or LF (CR LF counts once); cells are TAB-separated.
    std::string out;
    // Has one flag per header cell, filled while the first row is read and looked up by column in
    // the later ones.
    std::vector<bool> secret;
    bool header = true;
    size_t i = 0;
    while (i < request.size()) {
        size_t end = request.find_first_of("\r\n", i);
        if (end == std::string::npos) end = request.size();
        std::string row = request.substr(i, end - i);
        size_t column = 0, start = 0;
        for (;;) {
            size_t tab = row.find('\t', start);
            // Without a further tab the cell runs to the end of the row, which substr takes as a
            // count of npos.
            std::string cell = row.substr(start, tab == std::string::npos ? tab : tab - start);
            if (header) {
                std::string lower = cell;
                for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
                secret.push_back(lower.find("password") != std::string::npos);
                out += cell;
            } else {
                // The size test comes first because a data row may have more cells than the
                // header, and indexing past the flags would be undefined.
                out += column < secret.size() && secret[column] && !cell.empty() ? "*" : cell;
            }
            if (tab == std::string::npos) break;
            out += '\t';
            start = tab + 1;
            ++column;
        }
        header = false;
        size_t next = end;
        if (next < request.size() && request[next] == '\r') ++next;
        if (next < request.size() && request[next] == '\n') ++next;
        // The original row end is copied as it was, so CR, LF and CR LF survive, and a last row
        // without an end gets none.
        out.append(request, end, next - end);
        i = next;
    }
    return out;
}

void ZepRegisterAgents() {
    qeRegisterBackupAgent();
    hsmRegisterAgents();
}

LONG ZepAdminCommand(void* userContext, SHORT code, const RpcBuffer* request, RpcBuffer* reply) {
    // Cleared before anything can fail, so the caller finds a null block rather than stale fields
    // on an early return.
    reply->data = nullptr;
    reply->length = 0;
    UserContext* c = CallEntry(userContext);
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    std::string text;
    LONG status = Dispatch(c, code, request, reply, text);
    // Commands that fill reply themselves leave text empty, which keeps this from replacing their
    // block and losing it.
    if (status == 0 && !text.empty()) status = SetReply(reply, text.data(), text.size());
    // Pairs with the CallEntry above and must run for failed commands too, so Dispatch's status is
    // kept and not returned early.
    CallExit(c);
    return status;
}
