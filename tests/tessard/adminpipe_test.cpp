// ctest-labels: peer
// ctest-fixtures: pgcluster
// The administrator pipe of "tessard NAME -I", driven by a client in the
// test process on a plain SOCK_SEQPACKET socket and by socat, each reply
// checked by an independent Python struct decoder: Ping, Exit, codes not in
// the table, a request longer than the pipe takes, the registry requests,
// the master-database requests before and after a connect on both
// backends, Find Jukes against the jukebox emulator, and the volume
// information pages from the VOLUME table and from memory. Peers of another
// account are turned away unanswered.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <string>
#include <vector>

#include "adminpipe_support.h"
#include "hss/storage_fixture.h"
#include "platform/environment.h"
#include "support/qe_database.h"
#include "support/scm_supervisor.h"
#include "tqmisc/settings.h"

namespace {

constexpr char kService[] = "Tessard";
// The string table's text of 13327, line breaks and all.
constexpr char kNoLogin[] =
    "The Tessard Server's database could not be opened.\n\rThe login id or password may be "
    "incorrect";
constexpr char kHsm[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tessard\\HSM";

std::string Lines(std::initializer_list<std::string> lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// A failure reply: the status, then the text and its zero.
std::string Failure(DWORD status, const std::string& text) {
    // The length counts the 4-byte status, the text and its ending zero: "Incorrect function." has
    // 19 characters, so that reply is 24 bytes long.
    return Lines({"length=" + std::to_string(5 + text.size()), "status=" + std::to_string(status),
                  "text=" + text});
}

class AdminPipe : public HomeTest {
  protected:
    void SetUp() override { SetEnvironmentVariableA(Settings::kServiceNameVariable, kService); }
};

// Sends one long series of requests to a single server and checks the decoded replies, the
// registry afterwards, the server's exit and its full console text. The order of the cases is part
// of the test, since the console text lists them in the same order; a case added or moved must be
// matched there.
TEST_F(AdminPipe, PingRegistryRequestsRefusalsAndExit) {
    JukeboxRig rig;
    ASSERT_TRUE(rig.Make(0, {"CART1"}));
    // Make gives drive letters to changer 0 only, so Find Jukes shows E: and F: for the first
    // jukebox and blank names for this one.
    ASSERT_TRUE(rig.Make(1, {}));
    ASSERT_TRUE(rig.Serve(home_)) << Slurp(home_ / "host.log");
    AdminServer server(home_, kService);
    ASSERT_TRUE(server.WaitReady()) << Slurp(home_ / "admin.err");

    // Account names take 32 bytes, from offset 12 up to the next field at 44, so a name of 32
    // characters leaves no room for its ending zero and is refused with 87. The 3000-byte ping is
    // refused with 234 for its size although its code is valid, and the ping after it shows that
    // the server goes on serving.
    struct Case {
        const char* what;
        RequestBytes request;
        std::string decoded;
    } cases[] = {
        {"ping first", RequestBytes(0), Lines({"length=4", "status=0"})},
        {"code 40", RequestBytes(40), Failure(1, "Incorrect function.")},
        {"code 22", RequestBytes(22), Failure(1, "Incorrect function.")},
        {"code 23", RequestBytes(23), Failure(1, "Incorrect function.")},
        {"too long", RequestBytes(0, 3000), Failure(234, "More data is available.")},
        {"ping after", RequestBytes(0), Lines({"length=4", "status=0"})},
        {"unknown default account", RequestBytes(6).Put(4, 2).Text(12, "Nobody"),
         Failure(1, "Incorrect function.")},
        {"account level",
         RequestBytes(6, 120)
             .Put(4, 1)
             .Put(8, 1)
             .Text(12, "Clerks")
             .Text(44, "Primary")
             .Text(76, "Primary")
             .Text(108, "none"),
         Lines({"length=4", "status=0"})},
        {"default account", RequestBytes(6, 44).Put(4, 2).Text(12, "Clerks"),
         Lines({"length=4", "status=0"})},
        {"account with a backslash",
         RequestBytes(6, 120).Put(4, 1).Text(12, "A\\B").Text(44, "Primary").Text(76, "P"),
         Failure(87, "The parameter is incorrect.")},
        {"account not ended in its field",
         RequestBytes(6, 120).Put(4, 2).Text(12, std::string(32, 'x')),
         Failure(87, "The parameter is incorrect.")},
        {"volume set", RequestBytes(7).Text(4, "Archive").Text(36, "\\Archive\\cfg"),
         Lines({"length=4", "status=0"})},
        {"volume set folder with ..", RequestBytes(7).Text(4, "Archive").Text(36, "\\a\\..\\b"),
         Failure(87, "The parameter is incorrect.")},
        {"drive",
         RequestBytes(8)
             .Text(4, "Primary")
             .Text(36, "FixedDisk")
             .Text(68, "G:")
             .Text(328, "\\BVServer"),
         Lines({"length=4", "status=0"})},
        {"drive not a letter",
         RequestBytes(8)
             .Text(4, "Primary")
             .Text(36, "FixedDisk")
             .Text(68, "/etc")
             .Text(328, "\\BVServer"),
         Failure(87, "The parameter is incorrect.")},
        {"drive of another type",
         RequestBytes(8)
             .Text(4, "Primary")
             .Text(36, "Jukebox")
             .Text(68, "H:")
             .Text(328, "\\BVServer"),
         Failure(1, "Incorrect function.")},
        {"sql server", RequestBytes(16).Text(4, "dbhost"), Lines({"length=4", "status=0"})},
        {"sql server with a tab", RequestBytes(16).Text(4, "db\thost"),
         Failure(87, "The parameter is incorrect.")},
        // No database connection yet.
        {"dbexists unconnected", RequestBytes(2).Text(4, "tessard"), Failure(13327, kNoLogin)},
        {"devices unconnected", RequestBytes(3), Failure(13327, kNoLogin)},
        {"device unconnected", RequestBytes(4).Put(4, 0), Failure(13327, kNoLogin)},
        {"service update with a database, unconnected",
         RequestBytes(5, 460)
             .Put(4, static_cast<DWORD>(-1))
             .Text(8, "Archive")
             .Text(72, "/bin/x")
             .Text(332, "tessard"),
         Failure(13327, kNoLogin)},
        {"service name with a backslash",
         RequestBytes(5, 460).Put(4, 1).Text(8, "A\\B").Text(72, "/bin/x"),
         Failure(87, "The parameter is incorrect.")},
        {"find jukes", RequestBytes(18).Put(4, 20).Put(8, 0),
         Lines({"length=4076",
                "status=0",
                "found=2",
                "returned=2",
                "juke0.name=Changer0",
                "juke0.changer=\\\\.\\Changer0",
                "juke0.address=0,1",
                "juke0.mailslotFull=0",
                "juke0.slots=8",
                "juke0.drives=2",
                "juke0.drive0=E: 0,2",
                "juke0.drive1=F: 0,3",
                "juke1.name=Changer1",
                "juke1.changer=\\\\.\\Changer1",
                "juke1.address=1,1",
                "juke1.mailslotFull=0",
                "juke1.slots=8",
                "juke1.drives=2",
                "juke1.drive0= ",
                "juke1.drive1= "})},
        {"find jukes, one", RequestBytes(18).Put(4, 1).Put(8, 0),
         Lines({"length=4076", "status=0", "found=2", "returned=1", "juke0.name=Changer0",
                "juke0.changer=\\\\.\\Changer0", "juke0.address=0,1", "juke0.mailslotFull=0",
                "juke0.slots=8", "juke0.drives=2", "juke0.drive0=E: 0,2", "juke0.drive1=F: 0,3"})},
    };
    // The first byte alone gives the decoder the request code, which holds while codes stay below
    // 256; the largest here is 40. EXPECT rather than ASSERT lets the remaining cases run after a
    // failure, and the console text compared at the end needs them.
    for (const Case& k : cases)
        EXPECT_EQ(Decode(home_, k.request.Bytes()[0], server.Call(k.request)), k.decoded) << k.what;

    // The reply to a write request says only that it succeeded. These checks read the values back
    // through a separate program, so they show that the requests reached the registry under the
    // expected key and name.
    EXPECT_NE(
        RegistryValue(std::string(kHsm) + "\\Accounts\\Clerks\\Level1", "Volset").find("Primary"),
        std::string::npos);
    EXPECT_NE(RegistryValue(std::string(kHsm) + "\\Accounts", "DefaultAccount").find("Clerks"),
              std::string::npos);
    EXPECT_NE(
        RegistryValue(std::string(kHsm) + "\\Volsets\\Archive", "VolCfgDir").find("\\Archive\\cfg"),
        std::string::npos);
    EXPECT_NE(RegistryValue(std::string(kHsm) + "\\Compartments\\Primary\\Drives", "G:")
                  .find("\\BVServer"),
              std::string::npos);
    EXPECT_NE(
        RegistryValue("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tessard\\Database", "SQLServer")
            .find("dbhost"),
        std::string::npos);

    // Exit is answered before the server ends, so its reply can still be checked. Waiting comes
    // next, because only an ended server makes the late client's failure certain.
    EXPECT_EQ(Decode(home_, 1, server.Call(RequestBytes(1))), Lines({"length=4", "status=0"}));
    EXPECT_EQ(server.Wait(), 0);
    PipeClient late(server.SocketPath());
    std::vector<unsigned char> reply;
    EXPECT_FALSE(late.Transact(RequestBytes(0).Bytes(), &reply));

    const std::string refused = "** Error 87 (0x57): The parameter is incorrect.\n";
    const std::string notConnected = std::string("** Error 13327 (0x340f): ") + kNoLogin + "\n";
    const std::string incorrect = "** Error 1 (0x1): Incorrect function.\n";
    // A request that prints nothing leaves its prompt on an open line: the accepted SQL server
    // name does so, and the next case's prompt follows directly. Code 40 shows its number with the
    // error right behind it, while 22 and 23 show the error alone. An argument refused with 87 is
    // reported without the request's name. The probe connection of WaitReady leaves no trace.
    const std::string expected =
        "Belvorane Tessard Server Administrator\n"
        "ADMIN> Ping\n"
        "ADMIN> Command Code 40(0x28)" +
        incorrect + "ADMIN> " + incorrect + "ADMIN> " + incorrect +
        "ADMIN> ** Error 234 (0xea): More data is available.\n"
        "ADMIN> Ping\n"
        "ADMIN> Set Default Account('Nobody')\n" +
        incorrect +
        "ADMIN> Add Account Level(1, 'Clerks', 'Primary', 'Primary', 'none')\n"
        "ADMIN> Set Default Account('Clerks')\n"
        "ADMIN> " +
        refused + "ADMIN> " + refused +
        "ADMIN> AddVolSet('Archive', '\\Archive\\cfg')\n"
        "ADMIN> " +
        refused +
        "ADMIN> Add Drive('Primary', 'FixedDisk', 'G:', '\\BVServer')\n"
        "ADMIN> " +
        refused + "ADMIN> Add Drive('Primary', 'Jukebox', 'H:', '\\BVServer')\n" + incorrect +
        "ADMIN> "
        "ADMIN> " +
        refused + "ADMIN> DBExists('tessard')\n" + notConnected + "ADMIN> List Database Devices\n" +
        notConnected + "ADMIN> Get Database Device Info\n" + notConnected +
        "ADMIN> Update Service (Archive, /bin/x, tessard)\n" + notConnected + "ADMIN> " + refused +
        "ADMIN> Find Jukes\nOK - found 2\n"
        "ADMIN> Find Jukes\nOK - found 2\n"
        "ADMIN> Exit\n"
        "Belvorane Tessard Server Administrator Terminated\n";
    EXPECT_EQ(server.Console(), expected);
}

// socat as an outside peer; a peer of another account is dropped unanswered
// and reported, and the next one is served.
TEST_F(AdminPipe, OutsidePeerAndOtherAccounts) {
    AdminServer server(home_, kService);
    ASSERT_TRUE(server.WaitReady()) << Slurp(home_ / "admin.err");
    const std::string socket = server.SocketPath();
    // The four zero bytes are a whole request, code 0 or Ping, and the four that come back are its
    // status 0. Socket type 5 is SOCK_SEQPACKET on Linux, and -t 5 keeps socat waiting for the
    // reply after printf's output has ended.
    ProgramResult ping =
        RunPeer("sh", {"-c", "printf '\\000\\000\\000\\000' | socat -t 5 - UNIX-CONNECT:" + socket +
                                 ",type=5 | od -An -tx1"});
    EXPECT_EQ(ping.out, " 00 00 00 00\n") << ping.err;

    // The socket's mode keeps other accounts out already; opened up, the
    // server's own check still does.
    chmod(home_.path().c_str(), 0755);
    // Connecting to a Unix socket takes search permission on the folders leading to it and write
    // permission on the socket itself, so the folders and the socket are both opened up.
    chmod((home_ / "pipe").c_str(), 0755);
    chmod(socket.c_str(), 0666);
    // The account is changed in a child because the test must keep its own rights for the requests
    // that follow. The child reports through its exit code and leaves with _exit, which skips the
    // exit handlers and unwritten output it copied from the parent.
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the user ID is given up, the process may no longer change its
        // group. Both calls need privilege, and without it the child exits with 2.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        PipeClient stranger(socket);
        if (!stranger.Connected()) _exit(3);
        std::vector<unsigned char> reply;
        _exit(stranger.Transact(RequestBytes(0).Bytes(), &reply) ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no account, 3: no connection, 4: answered";
    EXPECT_EQ(Decode(home_, 0, server.Call(RequestBytes(0))), Lines({"length=4", "status=0"}));
    server.Call(RequestBytes(1));
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_NE(
        Slurp(home_ / "eventlog/Application.jsonl").find("Administrator pipe refused process"),
        std::string::npos);
}

// Prepares a database for the backend under test and connects the test itself. A plain return from
// SetUp does not stop the framework from running the test body, so each test looks at ready_
// first.
class AdminPipeDatabase : public BackendDatabaseTest {
  protected:
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, kService);
        if (!MakeEngineDatabase("adminpipe")) return;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        ready_ = true;
    }
    // The connections to the case's database other than the test's own
    // (PostgreSQL; -1 on SQLite).
    int ServerConnections() {
        if (GetParam() != Backend::Postgres) return -1;
        PGconn* c = PQconnectdb((server_ + " dbname=postgres").c_str());
        int n = -1;
        // Waits for two equal counts in a row, for 50 rounds at most, or about 5 seconds of
        // pauses. Counts of 4, 3 and 3 set n to 4, then to 3, and end the loop with 3. Since n
        // starts at -1, a first query that fails also ends it and returns -1.
        for (int i = 0; i < 50 && PQstatus(c) == CONNECTION_OK; ++i) {
            const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                                    name_ + "' AND pid <> pg_backend_pid()";
            PGresult* r = PQexec(c, sql.c_str());
            const int now =
                PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
            // The value's text belongs to the result, so it is turned into a number before the
            // result is cleared.
            PQclear(r);
            // Closed connections leave the view once their backends end.
            if (now == n) break;
            n = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        PQfinish(c);
        return n;
    }
    bool ready_ = false;
};

// The master-database requests once connected, the connect's refusal of a
// login the server does not know, and the volume information pages from
// the VOLUME table and from memory.
TEST_P(AdminPipeDatabase, MasterQueriesConnectAndVolumeInformation) {
    if (!ready_) return;
    ImportRegistry(home_, FixedDiskRegistry());
    char name[16];
    for (int i = 0; i < 10; ++i) {
        // Two digits keep the order of the names the same as that of the numbers, which the pages
        // below rely on when they continue after a given name.
        std::snprintf(name, sizeof name, "ARC%02d", i);
        InsertVolumeRow(name, "Primary", "", "");
    }
    if (GetParam() == Backend::Postgres) {
        // Logins of the server's own: the registry's is the cluster's owner.
        const std::string server = Settings::Database::SQLServer.GetText();
        Settings::Database::SQLServer.SetText(server.substr(0, server.find(' ')).c_str());
        Settings::Database::UserName.SetText("postgres");
    }
    AdminServer server(home_, kService);
    ASSERT_TRUE(server.WaitReady()) << Slurp(home_ / "admin.err");
    const std::string ok = Lines({"length=4", "status=0"});
    if (GetParam() == Backend::Postgres) {
        // Request 12 carries the login at offset 4 and the password at 36. A refused login gets
        // the same answer as a request made without a connection, and the connect after it has to
        // succeed on the same server.
        EXPECT_EQ(
            Decode(home_, 12,
                   server.Call(RequestBytes(12, 68).Text(4, "nosuchlogin").Text(36, "wrong"))),
            Failure(13327, kNoLogin));
    }
    EXPECT_EQ(Decode(home_, 12, server.Call(RequestBytes(12, 68))), ok);
    // Counted between the two connects, so that the later count has something to be compared with.
    // If the first pool stayed open, a pool of 3 would become 6 and the equality below would fail.
    const int pooled = ServerConnections();
    // A second connect replaces the first pool: its connections are closed.
    EXPECT_EQ(Decode(home_, 12, server.Call(RequestBytes(12, 68))), ok);
    if (GetParam() == Backend::Postgres) {
        EXPECT_GT(pooled, 0);
        EXPECT_EQ(ServerConnections(), pooled);
    }

    const std::string db = Settings::Database::Name.GetText();
    const std::string exists = Decode(home_, 2, server.Call(RequestBytes(2).Text(4, db)));
    EXPECT_NE(exists.find("exists=1\n"), std::string::npos) << exists;
    EXPECT_NE(exists.find("connections="), std::string::npos);
    EXPECT_NE(Decode(home_, 2, server.Call(RequestBytes(2).Text(4, "nosuchdb"))).find("exists=0\n"),
              std::string::npos);
    const std::string devices = Decode(home_, 3, server.Call(RequestBytes(3)));
    EXPECT_NE(devices.find("status=0\n"), std::string::npos) << devices;
    const std::string device = Decode(home_, 4, server.Call(RequestBytes(4).Put(4, 0)));
    EXPECT_NE(device.find("length=172\n"), std::string::npos) << device;
    // An unknown device number is not an error: the reply keeps its full 172 bytes, with zero
    // numbers and empty names.
    EXPECT_EQ(Decode(home_, 4, server.Call(RequestBytes(4).Put(4, 77))),
              Lines({"length=172", "status=0", "low=0", "high=0", "name=", "phyname="}));

    // From the table: at most 8 a page; after the last none, with the total.
    auto page = [&](DWORD most, DWORD flags, const std::string& after, const std::string& set) {
        // Flags of 1 ask for the VOLUME table and 0 for memory. The name to continue after has the
        // 33 bytes from offset 12 to the set name at 45.
        return Decode(
            home_, 19,
            server.Call(
                RequestBytes(19, 80).Put(4, most).Put(8, flags).Text(12, after).Text(45, set)));
    };
    // Asks for 100 volumes but gets 8. The length follows from the count: 12 bytes before the
    // volumes and 212 for each, so 12 + 8 * 212 = 1708, while the empty page below is 12. The
    // total counts the set and not what is left, for it is still 10 on that empty page.
    std::string first = page(100, 1, "", "Primary");
    EXPECT_NE(first.find("length=1708\nstatus=0\ntotal=10\nreturned=8\nvol0.name=ARC00\n"),
              std::string::npos)
        << first;
    EXPECT_EQ(page(100, 1, "ARC09", "Primary"),
              Lines({"length=12", "status=0", "total=10", "returned=0"}));
    EXPECT_NE(page(8, 1, "ARC07", "Primary").find("returned=2\nvol0.name=ARC08\n"),
              std::string::npos);
    // From memory, once the storage manager has placed the rows.
    EXPECT_EQ(page(8, 0, "", "Nosuch"), Failure(12586, "Requested Volset not Found"));
    const std::string memory = page(100, 0, "", "Primary");
    EXPECT_NE(memory.find("status=0\ntotal=11\nreturned=8\n"), std::string::npos) << memory;
    server.Call(RequestBytes(1));
    EXPECT_EQ(server.Wait(), 0);
    const std::string console = server.Console();
    EXPECT_NE(
        console.find("ADMIN> Get Vol Info, volset=Primary, after vol ARC09\nOK - returning 0\n"),
        std::string::npos)
        << console;
    EXPECT_NE(console.find("ADMIN> Get Vol Info, volset=Nosuch, after vol \n"
                           "** Error 12586 (0x312a): Requested Volset not Found\n"),
              std::string::npos);
}

// The storage requests against the jukebox emulator and a folder drive, and
// the service installation seen by the service manager, its password shown
// nowhere.
TEST_P(AdminPipeDatabase, StorageRequestsAndTheServiceInstallation) {
    if (!ready_) return;
    if (GetParam() == Backend::Postgres) GTEST_SKIP() << "the storage requests need one backend";
    ImportRegistry(home_, FixedDiskRegistry() + JukeboxRegistry());
    // Made one at a time, parent first, since CreateDirectoryA creates only the last folder of a
    // path. They stand for the drive G: and its \BVServer folder, which request 8 names below.
    ASSERT_TRUE(CreateDirectoryA((home_ / "drives/G").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((home_ / "drives/G/BVServer").c_str(), nullptr));
    JukeboxRig rig;
    ASSERT_TRUE(rig.Make(0, {"CART0", "CART1"}));
    ASSERT_TRUE(rig.Serve(home_)) << Slurp(home_ / "host.log");
    ScmSupervisor supervisor;
    ASSERT_TRUE(supervisor.Start());
    // Declared after the rig and the supervisor, so on an early return the server is killed before
    // the changer program is stopped.
    AdminServer server(home_, kService);
    ASSERT_TRUE(server.WaitReady()) << Slurp(home_ / "admin.err");
    const std::string ok = Lines({"length=4", "status=0"});
    auto call = [&](const RequestBytes& r) { return Decode(home_, r.Bytes()[0], server.Call(r)); };
    // Reads the emulator's state from the test process while the changer program serves the same
    // changer, so it checks the effect of a request and not only the server's reply.
    auto prevented = [] {
        JukeState state;
        EXPECT_EQ(JukeEmulator(0).Read(&state), ERROR_SUCCESS);
        return state.prevent;
    };

    EXPECT_EQ(call(RequestBytes(12, 68)), ok);
    // A fixed-disk volume on a folder drive added through the pipe.
    EXPECT_EQ(call(RequestBytes(8)
                       .Text(4, "Primary")
                       .Text(36, "FixedDisk")
                       .Text(68, "G:")
                       .Text(328, "\\BVServer")),
              ok);
    // The volume is placed on G:, so this has to follow the request that adds that drive. Both
    // numbers are sent as -1, and the console is expected to show them as signed.
    EXPECT_EQ(call(RequestBytes(9)
                       .Put(4, static_cast<DWORD>(-1))
                       .Put(8, static_cast<DWORD>(-1))
                       .Text(12, "FIXG")
                       .Text(44, "Primary")
                       .Text(76, "G:")),
              ok)
        << server.Console();
    EXPECT_EQ(call(RequestBytes(13, 40).Text(4, "JB1").Put(36, 1)), ok);
    EXPECT_TRUE(prevented());
    EXPECT_EQ(call(RequestBytes(13, 40).Text(4, "JB1").Put(36, 0)), ok);
    EXPECT_FALSE(prevented());
    EXPECT_EQ(call(RequestBytes(14, 40).Text(4, "JB1").Put(36, 0)), ok) << server.Console();
    // The inventory leaves the last cartridge it read in E:. Back to slot
    // index 1 and in again; slot index 0 cannot be named (0 is "the drive
    // at +48").
    EXPECT_EQ(call(RequestBytes(10, 90).Text(4, "JB1").Put(36, 0).Put(40, 1).Text(48, "E:")), ok)
        << server.Console() << JukeEmulator(0).Describe();
    // Takes the cartridge back out of the slot the step before put it in. Offset 36 holds the
    // source slot, 40 the target slot and 80 the target drive; index 1 appears on the console as
    // cabinet slot 2, which counts from 1.
    EXPECT_EQ(call(RequestBytes(10, 90).Text(4, "JB1").Put(36, 1).Put(40, 0).Text(80, "E:")), ok)
        << server.Console();
    // The rig was made with the default of 8 slots, so 9 is past the last one.
    EXPECT_EQ(call(RequestBytes(10, 90).Text(4, "JB1").Put(36, 9).Put(40, 0).Text(80, "E:")),
              Failure(12572, "Invalid Jukebox Cabinet Slot"));
    EXPECT_EQ(call(RequestBytes(11, 40).Text(4, "JB1").Put(36, 0)),
              Failure(12590, "The mailslot of the jukebox is empty"));
    EXPECT_EQ(call(RequestBytes(14, 40).Text(4, "JB9")),
              Failure(12577, "Requested Device not Found"));
    // The servers the engine knows of, after the count.
    const std::string servers = call(RequestBytes(15).Put(4, 1));
    EXPECT_NE(servers.find("status=0\ncount="), std::string::npos) << servers;

    const std::string db = Settings::Database::Name.GetText();
    const std::string secret = "Pass-7Kq2-word";
    // A 1 at offset 4 installs the service, and the -1 in the next request updates it. The login
    // is at 364 and the password at 396, each in a 32-byte field.
    EXPECT_EQ(call(RequestBytes(5, 460)
                       .Put(4, 1)
                       .Text(8, "Archive")
                       .Text(72, ProgramPath("tessard"))
                       .Text(332, db)
                       .Text(364, "clerk")
                       .Text(396, secret)
                       .Text(428, "RPCSS")),
              ok)
        << server.Console();
    // The update leaves the login and RPCSS fields blank. The checks below run after it and still
    // expect clerk and RPCSS, so an update must keep what it does not name.
    EXPECT_EQ(call(RequestBytes(5, 460)
                       .Put(4, static_cast<DWORD>(-1))
                       .Text(8, "Archive")
                       .Text(72, ProgramPath("tessard"))
                       .Text(332, "")),
              ok);
    server.Call(RequestBytes(1));
    EXPECT_EQ(server.Wait(), 0);
    ProgramResult qc = RunProgram("tqscm", {"qc", "Archive"});
    EXPECT_NE(qc.out.find(ProgramPath("tessard")), std::string::npos) << qc.out << qc.err;
    EXPECT_NE(qc.out.find("RPCSS"), std::string::npos) << qc.out;
    EXPECT_NE(
        RegistryValue("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Archive\\Database", "UserName")
            .find("clerk"),
        std::string::npos);
    const std::string console = server.Console();
    EXPECT_NE(console.find("ADMIN> Install Service (Archive, " + ProgramPath("tessard") + ", " +
                           db + ", TRUE, RPCSS)\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("ADMIN> Update Service (Archive, " + ProgramPath("tessard") + ", )\n"),
              std::string::npos);
    EXPECT_NE(console.find("ADMIN> Add Fixed Volume('G:', 'FIXG', 'Primary', -1, -1)\nOK\n"),
              std::string::npos);
    EXPECT_NE(console.find("ADMIN> Secure FrontPanel('JB1', 1)\nOK\n"), std::string::npos);
    EXPECT_NE(console.find("ADMIN> Inventory Jukebox JB1\n"), std::string::npos);
    EXPECT_NE(console.find("Moving cartridge in jukebox JB1\n from cabinet slot 2 to drive E:\n"
                           "Waiting for drive E: to become ready.\n"),
              std::string::npos);
    EXPECT_NE(console.find("Invalid source for jukebox JB1.\n"), std::string::npos);
    EXPECT_NE(console.find("ADMIN> Add cartridge to jukebox JB1\n"), std::string::npos);
    // Searches the console, the error output and the event log after the server has ended, so that
    // nothing written late is overlooked.
    for (const std::string& where :
         {console, Slurp(home_ / "admin.err"), Slurp(home_ / "eventlog/Application.jsonl")})
        EXPECT_EQ(where.find(secret), std::string::npos);
}

// Each TEST_P above runs once per backend; the storage test skips itself on Postgres, so it does
// its work on SQLite only.
INSTANTIATE_TEST_SUITE_P(Backends, AdminPipeDatabase,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
