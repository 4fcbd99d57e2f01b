// ctest-labels: peer
// ctest-fixtures: pgcluster
// tqdb as a user runs it: a database made once with the schema and its
// service row, never overwritten, checked; bad input refused plainly.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/home.h"
#include "support/pg_cluster.h"
#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

class Tqdb : public HomeTest {
  protected:
    static ProgramResult Run(const std::vector<std::string>& args) {
        return RunProgram("tqdb", args);
    }
};

TEST_F(Tqdb, CreatesOnceAndChecksTheEmbeddedDatabase) {
    ProgramResult made = Run({"create", "Imaging"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ProgramResult again = Run({"create", "Imaging"});
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
    ProgramResult checked = Run({"check", "Imaging"});
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    EXPECT_NE(checked.out.find("version 2.00"), std::string::npos) << checked.out;
    // The outside shell sees the service row and the WAL journal.
    ProgramResult peer = RunPeer(
        "sqlite3",
        {home_ / "db/Imaging.db", "SELECT currentVersion FROM service; PRAGMA journal_mode"});
    EXPECT_EQ(peer.out, "2.00\nwal\n");
}

// A create killed as soon as its first file appears in db/ (before its
// schema can be committed) leaves no database under the name: the next
// create makes it and the check passes. Whenever the kill lands, the name
// holds a sound database or nothing.
TEST_F(Tqdb, ACreateKilledHalfWayLeavesNoDatabaseUnderTheName) {
    ASSERT_EQ(EnsureHome(), ERROR_SUCCESS);
    const std::string folder = home_ / "db";
    for (int round = 0; round < 5; ++round) {
        const std::string name = "Killed" + std::to_string(round);
        int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
        ChildProcess child({ProgramPath("tqdb"), "create", name});
        ASSERT_TRUE(child.Started());
        // The poll's limit only guards against a child that makes nothing.
        pollfd ready{watch, POLLIN, 0};
        EXPECT_EQ(poll(&ready, 1, 10000), 1) << name;
        child.Stop(SIGKILL);
        close(watch);
        ProgramResult again = Run({"create", name});
        const bool existed = again.err.find("exists already") != std::string::npos;
        EXPECT_TRUE(again.exitCode == 0 || existed) << name << ": " << again.err;
        ProgramResult checked = Run({"check", name});
        EXPECT_EQ(checked.exitCode, 0) << name << ": " << checked.err;
        // The killed maker's own file went with the next create.
        for (const auto& e : std::filesystem::directory_iterator(folder))
            EXPECT_EQ(e.path().filename().string().find(name + ".db.new-"), std::string::npos)
                << e.path();
    }
}

TEST_F(Tqdb, RefusesBadInputWithAReason) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    } cases[] = {
        {{}, 1, "a command is needed"},
        {{"drop", "X"}, 1, "unknown command"},
        {{"create"}, 1, "a database name is needed"},
        {{"create", "a;b"}, 2, "is not a database name"},
        {{"create", "master"}, 2, "is not a database name"},
        {{"create", "X", "--backend", "oracle"}, 1, "sqlite or pg"},
        {{"create", "X", "--backend", "pg"}, 1, "needs --server"},
        {{"create", "X", "--server", "host=/tmp", "--backend", "sqlite"}, 1, "takes no --server"},
        {{"create", "X", "--server"}, 1, "needs a value"},
        {{"create", "X", "--server", "host=/tmp password=x"}, 2, "protected setting"},
        {{"check", "Missing"}, 2, "No entry found"},
        {{"device", "add", "bad name", "/srv"}, 2, "letters, digits"},
        {{"device", "add", "D", "relative"}, 2, "path absolute"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        ProgramResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << line << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << line << "\n" << r.err;
    }
}

TEST_F(Tqdb, ManagesBackupDevices) {
    ASSERT_EQ(Run({"device", "add", "TAPE0", "/dev/nst0"}).exitCode, 0);
    ASSERT_EQ(Run({"device", "add", "DUMPS", "/srv/dumps"}).exitCode, 0);
    EXPECT_EQ(Run({"device", "add", "dumps", "/srv/other"}).exitCode, 2);
    ProgramResult listed = Run({"device", "list"});
    EXPECT_EQ(listed.out, "DUMPS\t/srv/dumps\tdisk\nTAPE0\t/dev/nst0\ttape\n");
}

TEST_F(Tqdb, CreatesOnPostgres) {
    std::string server = PgClusterConnInfo();
    if (server.empty()) GTEST_SKIP() << "no PostgreSQL cluster in this run";
    std::string name = PgTestDatabaseName("tqdb");
    ProgramResult made = Run({"create", name, "--backend", "pg", "--server", server});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(Run({"create", name, "--server", server}).exitCode, 2);
    ProgramResult checked = Run({"check", name, "--server", server});
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    std::string host = server.substr(5, server.find(' ') - 5);
    ProgramResult peer =
        RunPeer("psql", {"-X", "-A", "-t", "-h", host, "-U", "postgres", "-d", name, "-c",
                         "SELECT currentVersion FROM service; DROP TABLE service"});
    EXPECT_EQ(peer.out.substr(0, 5), "2.00\n") << peer.err;
    RunPeer("psql", {"-X", "-h", host, "-U", "postgres", "-d", "postgres", "-c",
                     "DROP DATABASE \"" + name + "\""});
}

}  // namespace
