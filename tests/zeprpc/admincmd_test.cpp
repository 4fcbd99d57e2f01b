// ctest-lock: port1019
// The administrative commands: the statistics table and the user list, the
// group check, the storage tables and volume-set requests, service
// control in a console and under the service manager, and the task agents
// through the bureau (the database backup agent end to end).
#include "zeprpc/admincmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "hss/hsmadmin.h"
#include "hss/volset.h"
#include "inprocess.h"
#include "platform/dblib.h"
#include "support/program_runner.h"
#include "support/test_home.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstatus.h"
#include "zepserver.h"

namespace {

// Root is the caller the commands accept; alice, with no group beyond her own, is the one they
// refuse.
const std::vector<ZepAccount> kUsers = {{"root", 0, 0}, {"alice", 2001, 2001}};
const std::vector<ZepGroup> kGroups = {{"root", 0, {}}, {"alice", 2001, {}}};

// Keeps empty pieces, so a text with n separators gives n + 1 of them: "a\r\nb\r\n" split by CR LF
// is "a", "b" and "". The tests rely on that last empty piece to see that the final row was ended.
// The separator must not be empty, or the loop would never advance.
std::vector<std::string> Split(const std::string& text, const std::string& by) {
    std::vector<std::string> out;
    size_t at = 0;
    // The search result is assigned in the condition; the step then moves past the separator, so
    // at is the start of the next piece.
    for (size_t next; (next = text.find(by, at)) != std::string::npos; at = next + by.size())
        out.push_back(text.substr(at, next - at));
    out.push_back(text.substr(at));
    return out;
}

// The value of a column in row 1 of a table text (rows ended by CR LF or CR).
std::string Cell(const std::string& table, const std::string& column) {
    // Rows are collected when their end is seen, so a last row without CR or LF is not counted.
    // The result is "" both for an empty cell and for a missing row or column; a test that must
    // tell them apart has to check the table itself.
    std::vector<std::string> rows;
    std::string row;
    for (char c : table) {
        if (c == '\r' || c == '\n') {
            // A CR ends a row even if it is empty, an LF does so only after some text. In
            // "A\r\n1\r\n" the CR stores "A" and clears row, so the LF adds nothing and "1"
            // becomes row 1, not row 2.
            if (!row.empty() || c == '\r') rows.push_back(row);
            row.clear();
        } else {
            row += c;
        }
    }
    if (rows.size() < 2) return "";
    std::vector<std::string> names = Split(rows[0], "\t"), values = Split(rows[1], "\t");
    // Stops at the shorter of the two rows, so a data row with fewer cells than the header is not
    // read past its end.
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
        if (names[i] == column) return values[i];
    return "";
}

// Gives each test an installed server and a helper for sending one command. The server is not
// started in SetUp, which lets a test change its settings first. The client is declared after the
// server and so is destroyed before it.
class AdminCommandTest : public HomeTest {
  protected:
    void SetUp() override {
        chmod(home_.path().c_str(), 0755);  // alice reaches the pipe
        server_.installed().UseAccounts(kUsers, kGroups);
        ASSERT_TRUE(server_.Install());
    }
    void Start() {
        ASSERT_TRUE(server_.Start());
        client_ = server_.Pipe();
        ASSERT_TRUE(client_);
        ASSERT_EQ(ZepLogon(*client_, ZEP_CLIENT_VERSION, "admin", &session_), 0);
    }
    // Sends one command on the fixture's session and returns its status. An empty request goes out
    // as a default buffer rather than as an empty text. The optional outputs are written whatever
    // the status is; replied separates a null reply from an empty one, which reply cannot show.
    LONG Admin(SHORT code, const std::string& request = "", std::string* reply = nullptr,
               bool* replied = nullptr) {
        ZepBuffer out;
        LONG s =
            client_->AdminCommand(session_.handle, code,
                                  request.empty() ? ZepBuffer{} : ZepBuffer::OfText(request), &out);
        if (reply) *reply = out.Text();
        if (replied) *replied = !out.null;
        return s;
    }
    InProcessServer server_;
    std::unique_ptr<ZepClient> client_;
    ZepSession session_;
};

TEST_F(AdminCommandTest, StatisticsTableIsTwoRowsOfSeventyNamedColumns) {
    Start();
    // A search refused for its form still counts.
    ZepBuffer result;
    LONG found = 0, rows = 10;
    // Sent before the statistics are fetched, so that the Search counter checked at the end has
    // something to show.
    EXPECT_EQ(client_->SearchDocuments(session_.handle, "no separator", &result, &found, &rows),
              static_cast<LONG>(TQ_ERROR_INVALID_ARGUMENT));
    std::string table;
    ASSERT_EQ(Admin(1, "", &table), 0);
    const char* names[] = {
        "ServiceStatus",  "MallocCnt",       "MallocTotTime",  "MallocMinTime",   "MallocMaxTime",
        "FreeCnt",        "FreeTotTime",     "FreeMinTime",    "FreeMaxTime",     "CurBytes",
        "MaxBytes",       "RpcPutCnt",       "RpcPutKB",       "RpcPutTotTime",   "PipePutCnt",
        "PipePutKB",      "PipePutTotTime",  "RedirPutCnt",    "RedirPutKB",      "RedirPutTotTime",
        "RpcGetCnt",      "RpcGetKB",        "RpcGetTotTime",  "PipeGetCnt",      "PipeGetKB",
        "PipeGetTotTime", "RedirGetCnt",     "RedirGetKB",     "RedirGetTotTime", "TotConn",
        "CurConn",        "MaxConn",         "CntDisconn",     "BadDisconn",      "CntOpenDocs",
        "CurTransfers",   "MaxTransfers",    "TotDocs",        "CurOpenRead",     "CurOpenWrite",
        "Search",         "OpenRead",        "OpenWrite",      "GetProps",        "GetThumb",
        "Save",           "SaveAs",          "Close",          "Delete",          "SqlCommands",
        "SqlCurConn",     "SqlMaxConn",      "SqlDeadlocks",   "SqlRetries",      "SqlCmdCnt",
        "SqlCmdTotTime",  "SqlCmdMinTime",   "SqlCmdMaxTime",  "CacheAcquires",   "CacheHits",
        "CacheReturns",   "HsmCleans",       "HsmFaults",      "HsmDeletes",      "HsmRobotMoves",
        "HsmPassports",   "HsmMaxPassports", "HsmAssimilates", "HsmReconciles",   "HSMGroomState",
    };
    // Ties the list above to the server's constant at compile time: adding a column without naming
    // it here stops the build instead of letting the loop read past the array.
    static_assert(std::size(names) == ZEP_STATISTICS_COLUMNS);
    std::vector<std::string> rowsOut = Split(table, "\r\n");
    // Two rows, each ended by CR LF, split into three pieces, the last one empty.
    ASSERT_EQ(rowsOut.size(), 3u) << table;
    EXPECT_EQ(rowsOut[2], "");  // both rows end with CR LF
    std::vector<std::string> header = Split(rowsOut[0], "\t"), values = Split(rowsOut[1], "\t");
    ASSERT_EQ(header.size(), ZEP_STATISTICS_COLUMNS);
    ASSERT_EQ(values.size(), ZEP_STATISTICS_COLUMNS);
    for (size_t i = 0; i < header.size(); ++i) {
        EXPECT_EQ(header[i], names[i]) << i;
        EXPECT_FALSE(values[i].empty()) << names[i];
        // Allows digits and the minus sign, so text or a decimal point in a value cell fails.
        EXPECT_EQ(values[i].find_first_not_of("-0123456789"), std::string::npos) << names[i];
    }
    // The service is installed but not started: the server runs in a console.
    EXPECT_EQ(Cell(table, "ServiceStatus"), "4");
    EXPECT_EQ(Cell(table, "TotConn"), "1");
    EXPECT_EQ(Cell(table, "CurConn"), "1");  // this call
    EXPECT_GE(std::stoi(Cell(table, "Search")), 1);
}

// The names shown differ by connection: the TCP clients appear under the name they gave at logon,
// while the pipe client logged on as "admin" and is listed as root. ConnType is 3 for TCP and 1
// for the pipe.
TEST_F(AdminCommandTest, UserListShowsEachSessionNewestFirst) {
    // Has to come before Start, so that the server starts with this access setting.
    server_.installed().Set("Permissions", "AuthenticatedAccess", "Off");
    Start();
    std::vector<std::unique_ptr<ZepClient>> clients;
    // Sized up front because each logon writes into its own element, and the handles are needed
    // again for the disconnects.
    std::vector<ZepSession> sessions(2);
    for (int i = 0; i < 2; ++i) {
        clients.push_back(server_.installed().Tcp());
        ASSERT_TRUE(clients.back());
        ASSERT_EQ(ZepLogon(*clients.back(), ZEP_CLIENT_VERSION, "scanner-" + std::to_string(i),
                           &sessions[i]),
                  0);
    }
    std::string list;
    ASSERT_EQ(Admin(3, "", &list), 0);
    EXPECT_EQ(list,
              "UserName\tConnType\tReadDocs\tWriteDocs\r\n"
              "scanner-1\t3\t0\t0\r\nscanner-0\t3\t0\t0\r\nroot\t1\t0\t0\r\n");
    // After these two disconnects the list must be back to the fixture's own session, which shows
    // that ended sessions leave it.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(clients[i]->Disconnect(&sessions[i].handle), 0);
    ASSERT_EQ(Admin(3, "", &list), 0);
    EXPECT_EQ(list, "UserName\tConnType\tReadDocs\tWriteDocs\r\nroot\t1\t0\t0\r\n");
}

// The commands run in a separate calling program under alice's numbers, since this process is
// root. All of them go over one logon, and the program's printed lines are what the test examines.
TEST_F(AdminCommandTest, OnlySetUserNameIsOpenToNonAdministrators) {
    Start();
    const std::string alice = "2001:2001";
    std::vector<std::string> args = {"--as", alice, ZepTestServer::PipeBinding(), "logon"};
    const char* codes[] = {"1", "3", "4", "12", "100", "108", "109", "111", "1000", "1005", "999"};
    for (const char* code : codes) args.push_back(std::string("admin=") + code);
    // Sent last, after all the refusals, so it also shows that the session still works after them.
    args.push_back("name=alice|1");
    std::string out = server_.installed().Caller(args);
    EXPECT_EQ(CallerValue(out, "logon"), "0") << out;
    std::istringstream lines(out);
    int refused = 0;
    for (std::string line; std::getline(lines, line);) {
        // The output also holds the logon and name lines; those are checked through CallerValue
        // instead.
        if (line.rfind("admin ", 0) != 0) continue;
        EXPECT_EQ(line, "admin 12323");
        ++refused;
    }
    // Without this count the test would pass if the caller stopped early and printed no admin
    // lines.
    EXPECT_EQ(refused, static_cast<int>(std::size(codes)));
    EXPECT_EQ(CallerValue(out, "name"), "0") << out;
}

// The commands in this table bring back no reply, whether they succeed or fail. Codes 8, 10 and 11
// treat an empty request as nothing to do and return 0, while with a table they look for the
// column or the object it names. Codes 12 to 14 are refused here because of how this server was
// started; the AdminCommandService test shows them working under the service manager.
TEST_F(AdminCommandTest, CommandsWithoutWorkOrWithoutTheirTarget) {
    Start();
    struct Case {
        SHORT code;
        std::string request;
        LONG status;
    } cases[] = {
        {8, "", 0},
        {10, "", 0},
        {11, "", 0},
        {8, "BackupOf\r\nArchive\r\n", HSM_ERROR_ARGUMENT_MISSING},
        {4, "Archive", HSM_ERROR_VOLSET_NOT_FOUND},
        {5, "VolName\r\nVOL1\r\n", HSM_ERROR_VOLUME_NOT_FOUND},
        {6, "JB1", HSM_ERROR_DEVICE_NOT_FOUND},
        {7, "", HSM_ERROR_DEVICE_NOT_FOUND},
        {10, "JukeboxName\tJukeboxSecureFP\r\nJB1\t3\r\n", HSM_ERROR_DEVICE_NOT_FOUND},
        {11, "VolsetName\r\nArchive\r\n", HSM_ERROR_VOLSET_NOT_FOUND},
        // No Comptroller runs in this server.
        {15, "", TQ_ERROR_NOT_INITIALIZED},
        {16, "", TQ_ERROR_NOT_INITIALIZED},
        {0, "", TQ_ERROR_INVALID_ARGUMENT},
        {17, "", TQ_ERROR_INVALID_ARGUMENT},
        {2000, "", TQ_ERROR_INVALID_ARGUMENT},
        // The service is installed but this server runs outside it.
        {12, "", TQ_ERROR_SERVICE_STOPPED},
        {13, "", TQ_ERROR_SERVICE_STOPPED},
        {14, "", TQ_ERROR_SERVICE_STOPPED},
    };
    for (const Case& c : cases) {
        // Starts as true so that the check below passes only if Admin has set it to false.
        bool replied = true;
        EXPECT_EQ(Admin(c.code, c.request, nullptr, &replied), c.status) << c.code;
        EXPECT_FALSE(replied) << c.code;
    }
}

// The storage tables of this process's sets and volumes through the
// procedure: rows ended by a single CR, the reply's NUL counted.
TEST_F(AdminCommandTest, StorageTablesAndVolumeSetsThroughTheCommand) {
    Start();
    // The server runs in this process, so constructing the set is enough for the commands to find
    // it. The object must stay in scope for the whole test, although nothing else refers to it.
    VolumeSet archive("Archive");
    std::string reply;
    bool replied = false;
    ASSERT_EQ(Admin(4, "", &reply, &replied), 0);
    EXPECT_TRUE(replied);
    // These tables end rows with a single CR, unlike the statistics table, hence the split by
    // "\r".
    EXPECT_EQ(Split(reply, "\r").size(), 3u) << "header, Archive and the end: " << reply;
    EXPECT_EQ(reply.find('\n'), std::string::npos);
    EXPECT_EQ(Cell(reply, "VolsetName"), "Archive");

    // Code 8 creates a set from the request's columns; here Copy becomes a backup of Archive.
    ASSERT_EQ(Admin(8, "VolsetName\tBackupOf\r\nCopy\tArchive\r\n"), 0);
    // With a name as the request, code 4 returns that set's row, so Cell reads Copy and not
    // Archive.
    ASSERT_EQ(Admin(4, "Copy", &reply), 0);
    EXPECT_EQ(Cell(reply, "BackupOf"), "Archive");
    // Sending an existing name again is an error and not an update.
    EXPECT_EQ(Admin(8, "VolsetName\r\nCopy\r\n"), HSM_ERROR_VOLSET_EXISTS);
    // After the C++ escape the name is A\B; the backslash makes it bad input.
    EXPECT_EQ(Admin(8, "VolsetName\r\nA\\B\r\n"), HSM_ERROR_BAD_INPUT);

    // Code 5 takes its names from the request table, each optional.
    ASSERT_EQ(Admin(5, "", &reply, &replied), 0);
    EXPECT_TRUE(replied);
    EXPECT_EQ(reply.rfind("VolName\tVolsetName\tDevName\t", 0), 0u) << reply;
    // With no volumes the reply is still present and holds the header with its CR, which splits
    // into two pieces.
    EXPECT_EQ(Split(reply, "\r").size(), 2u) << "the header alone: " << reply;
    // The empty VolName cell counts as no volume name, so this asks for the volumes of Copy and
    // succeeds with none.
    ASSERT_EQ(Admin(5, "VolsetName\tVolName\r\nCopy\t\r\n", &reply), 0);
    EXPECT_EQ(Admin(5, "VolsetName\r\nNowhere\r\n"), HSM_ERROR_VOLSET_NOT_FOUND);
    ASSERT_EQ(Admin(6, "", &reply), 0);
    EXPECT_EQ(reply.rfind("JukeboxName\tDevName\t", 0), 0u) << reply;
    ASSERT_EQ(Admin(9, "", &reply), 0);
    EXPECT_EQ(reply.rfind("VolName\tVolsetName\tHsmFaults\t", 0), 0u) << reply;

    // Code 11 deletes backup sets only: Archive exists but is refused, while Copy, created above
    // with BackupOf, is removed.
    EXPECT_EQ(Admin(11, "VolsetName\r\nArchive\r\n"), HSM_ADMIN_NOT_BACKUP_SET);
    ASSERT_EQ(Admin(11, "VolsetName\r\nCopy\r\n"), 0);
    EXPECT_EQ(Admin(4, "Copy"), HSM_ERROR_VOLSET_NOT_FOUND);
    // Checks in this process that the set itself is gone, and not just hidden from the command.
    VolumeSet* copy = FindVolumeSet("Copy");
    EXPECT_EQ(copy, nullptr);
}

// Follows one backup agent through its life: refused starts that must leave no trace, a real
// start, listing and queries by id, removal, and finally the dump file. The steps build on each
// other, as the id returned by the start is used in the rest.
TEST_F(AdminCommandTest, DatabaseBackupAgentRunsAndIsListedControlledAndRemoved) {
    Start();
    const std::string dump = home_.path() + "/disk1.dmp";
    // The device is registered directly from this process; code 109 must then list it under the
    // same name and path.
    ASSERT_EQ(DbAddBackupDevice("disk1", dump), ERROR_SUCCESS);
    std::string devices;
    ASSERT_EQ(Admin(109, "", &devices), 0);
    EXPECT_NE(devices.find("device\tphyname\ttype\r\ndisk1\t" + dump + "\t"), std::string::npos)
        << devices;
    std::string statistics;
    ASSERT_EQ(Admin(111, "", &statistics), 0);
    EXPECT_FALSE(statistics.empty());

    // The columns of the agent list, without a row end, because the reply for an empty list has no
    // CR LF after its header.
    const std::string empty = "AgentID\tTaskID\tState\tCanDo\tStatus\tProgNumer\tProgDenom\tClient";
    std::string list;
    // Types without an agent in this server, and a refused specification,
    // leave nothing behind.
    EXPECT_EQ(Admin(104, "x\r\n1\r\n"), HSM_ERROR_GENERAL);
    EXPECT_EQ(Admin(101, "x\r\n1\r\n"), HSM_ERROR_VOLUME_NOT_FOUND);
    EXPECT_EQ(Admin(106, "VolName\tVolsetName\r\nNOSUCH\tArchive\r\n"), 12325);
    EXPECT_EQ(Admin(108, "Flag\r\n2\r\n"), HSM_ERROR_GENERAL);
    // Comes after the four refused starts, so an agent left over from one of them would appear as
    // a row here.
    ASSERT_EQ(Admin(1005, "", &list), 0);
    EXPECT_EQ(list.rfind(empty, 0), 0u) << list;
    EXPECT_EQ(list.find("\r\n"), std::string::npos) << "no agent rows: " << list;

    // The agent command line is reported with its secrets masked.
    server_.installed().SetNumber("Debug", "TraceOptions", ZEP_TRACE_AGENT_COMMANDS);
    std::string table;
    ASSERT_EQ(Admin(108, "backupDB_device\tDumpPassword\r\ndisk1\tsecret99\r\n", &table), 0);
    // Switched off again straight after the one command whose trace is wanted.
    server_.installed().SetNumber("Debug", "TraceOptions", 0);
    // Cell returns "" when the column or the row is missing, so the assertion below also catches a
    // reply without an agent row.
    const std::string id = Cell(table, "AgentID");
    ASSERT_FALSE(id.empty()) << table;
    EXPECT_EQ(Cell(table, "TaskID"), "108");
    EXPECT_EQ(Cell(table, "Client"), "root");
    std::string events = server_.installed().Events();
    EXPECT_NE(events.find("Admin Agent <108> command line: backupDB_device"), std::string::npos)
        << events;
    // Searches the whole event text, so the password must not appear in any entry, not just in the
    // one found above.
    EXPECT_EQ(events.find("secret99"), std::string::npos);

    ASSERT_EQ(Admin(1005, "TaskID\r\n108\r\n", &list), 0);
    EXPECT_NE(list.find(id), std::string::npos) << list;
    // The same list filtered by another task type must leave this agent out, which shows that the
    // filter is applied.
    ASSERT_EQ(Admin(1005, "TaskID\r\n107\r\n", &list), 0);
    EXPECT_EQ(list.find(id), std::string::npos) << list;
    const std::string named = "AgentID\r\n" + id + "\r\n";
    std::string queried;
    EXPECT_EQ(Admin(1000, named, &queried), 0);
    EXPECT_NE(queried.find(id), std::string::npos);
    EXPECT_EQ(Admin(1004, named), HSM_ERROR_GENERAL);
    // A request that has the column but an empty id is refused and does not fall back to some
    // agent.
    EXPECT_EQ(Admin(1000, "AgentID\r\n\r\n"), HSM_ERROR_GENERAL);
    // Removed once its dump has ended (bounded wait).
    LONG removed = HSM_ERROR_GENERAL;
    // HSM_ERROR_GENERAL means the agent cannot be removed yet, so it is also the starting value
    // that lets the loop begin. Any other status ends the wait at once. 600 tries with 50 ms
    // between them give about 30 seconds, after which the check below fails.
    for (int i = 0; i < 600 && removed == HSM_ERROR_GENERAL; ++i) {
        removed = Admin(1001, named);
        if (removed == HSM_ERROR_GENERAL) Sleep(50);
    }
    EXPECT_EQ(removed, 0);
    // The same id is now unknown, which is a different status from the refusal while the agent was
    // running.
    EXPECT_EQ(Admin(1000, named), TQ_ERROR_AGENT_NOT_FOUND);
    struct stat st;
    EXPECT_EQ(stat(dump.c_str(), &st), 0) << "the dump was written";
}

// A column is masked when its name contains "password" in any letter case, as in dbPASSWORD. The
// cell is replaced by a single "*", so its length is not shown either. Rows may end in CR LF or CR
// and keep their ending; an empty cell stays empty, and a request without such a column comes back
// unchanged.
TEST(AdminCommandMask, PasswordColumnsAreMaskedInEveryRow) {
    struct Case {
        const char* request;
        const char* shown;
    } cases[] = {
        {"Device\tPassword\r\nd1\tp1\r\nd2\tp2\r\n", "Device\tPassword\r\nd1\t*\r\nd2\t*\r\n"},
        {"dbPASSWORD\tx\rsecret\t1\r", "dbPASSWORD\tx\r*\t1\r"},
        {"a\tb\r\n1\t2", "a\tb\r\n1\t2"},
        {"Password\r\n\r\n", "Password\r\n\r\n"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ZepMaskedRequest(c.request), c.shown) << c.request;
}

// Uses a ZepTestServer started as a service, since pausing and stopping need the service manager;
// the in-process server of the other fixture refuses those codes.
class AdminCommandService : public HomeTest {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.Install()); }
    ZepTestServer server_;
};

TEST_F(AdminCommandService, PausesContinuesAndStopsTheService) {
    ASSERT_TRUE(server_.StartService());
    auto client = server_.Pipe();
    ASSERT_TRUE(client);
    ZepSession s;
    ASSERT_EQ(ZepLogon(*client, ZEP_CLIENT_VERSION, "admin", &s), 0);
    // Reads the state through command 1 on the same session. EXPECT is used because the lambda
    // returns a value, and the ASSERT macros work only in functions returning void.
    auto status = [&] {
        ZepBuffer reply;
        EXPECT_EQ(client->AdminCommand(s.handle, 1, ZepBuffer{}, &reply), 0);
        return Cell(reply.Text(), "ServiceStatus");
    };
    EXPECT_EQ(status(), "4");
    ZepBuffer reply;
    ASSERT_EQ(client->AdminCommand(s.handle, 13, ZepBuffer{}, &reply), 0);
    EXPECT_TRUE(reply.null);
    // The command's return does not mean the state has changed yet, so the test waits for it
    // before reading the status; the same holds for continuing and stopping.
    WaitForServiceState(server_.Service(), SERVICE_PAUSED);
    // 7 is SERVICE_PAUSED, and 4 above and below is SERVICE_RUNNING.
    EXPECT_EQ(status(), "7");  // the commands also run while paused
    ASSERT_EQ(client->AdminCommand(s.handle, 14, ZepBuffer{}, &reply), 0);
    WaitForServiceState(server_.Service(), SERVICE_RUNNING);
    EXPECT_EQ(status(), "4");
    ASSERT_EQ(client->AdminCommand(s.handle, 12, ZepBuffer{}, &reply), 0);
    // The stop is checked through the service manager, because the server that would answer
    // command 1 is going away.
    EXPECT_EQ(WaitForServiceState(server_.Service(), SERVICE_STOPPED).dwCurrentState,
              SERVICE_STOPPED);
}

}  // namespace

namespace {

// Runs the command-line program as a separate process against this server, so its output and exit
// codes are checked as a user sees them.
TEST_F(AdminCommandTest, TessctlRunsTheCommandsInASession) {
    Start();
    ProgramResult stats = RunProgram("tessctl", {"stats"});
    EXPECT_EQ(stats.exitCode, 0) << stats.err;
    EXPECT_EQ(stats.out.rfind("ServiceStatus\tMallocCnt\t", 0), 0u) << stats.out;
    ProgramResult users = RunProgram("tessctl", {"--visible", "users"});
    // With --visible the control characters are printed as escapes, so the expected text holds a
    // backslash and a letter rather than real tabs and line ends.
    EXPECT_NE(users.out.find("root\\t1\\t0\\t0\\r\\n"), std::string::npos) << users.out;
    ProgramResult agents = RunProgram("tessctl", {"agents", "108"});
    EXPECT_EQ(agents.out.rfind("AgentID\tTaskID\t", 0), 0u) << agents.out;
    // The argument holds a backslash followed by n, not a line break. The search succeeds and
    // finds nothing, as the test has stored no documents.
    ProgramResult search = RunProgram("tessctl", {"search", "class\\n=3", "documentName"});
    EXPECT_EQ(search.exitCode, 0) << search.err;
    EXPECT_NE(search.out.find("returned 0 found 0"), std::string::npos) << search.out;
    ProgramResult refused = RunProgram("tessctl", {"search", "parent\\n=zz", "documentName"});
    EXPECT_NE(refused.err.find("status 13313"), std::string::npos) << refused.err;
    ProgramResult stop = RunProgram("tessctl", {"admin", "12"});
    // A process exit status keeps eight bits, too few for 12359, so the number itself is looked
    // for in the error text.
    EXPECT_EQ(stop.exitCode, 255);
    EXPECT_NE(stop.err.find("status 12359"), std::string::npos) << stop.err;
}

}  // namespace
