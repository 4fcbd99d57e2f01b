// ctest-labels: peer
// ctest-fixtures: pgcluster
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dblib.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "support/pg_cluster.h"
#include "support/test_home.h"

namespace {

enum class Backend { Sqlite, Postgres };

// Runs an outside tool; its exit code, its output in *output.
DWORD RunTool(const std::vector<std::string>& argv, const std::string& logPath,
              std::string* output) {
    SpawnOptions options;
    options.stdout_path = logPath;
    // Error text goes into the same log, so a failed check can print what the tool complained
    // about.
    options.stderr_to_stdout = true;
    HANDLE process = SpawnProcess(argv, options);
    // Also the code when the process cannot start; *output is then left as the caller had it.
    if (process == nullptr) return 255;
    WaitForProcess(process, INFINITE);
    // Preset to a failure, so an exit code that cannot be read does not pass for success.
    DWORD code = 255;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    std::stringstream text;
    // Read only after the wait, when the tool has written all it will. An empty log sets the
    // stream's fail bit, but str() still gives an empty text.
    text << std::ifstream(logPath).rdbuf();
    *output = text.str();
    return code;
}

// Each test starts from a new database whose table t has two rows, one with a quote in its text,
// so a dump has to carry that quote through. server_ stays empty for SQLite. made_ lists the
// databases that TearDown hands over to be dropped on PostgreSQL.
class DbDump : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (GetParam() == Backend::Postgres) {
            server_ = PgClusterConnInfo();
            // The skip returns from SetUp before a database exists. TearDown still runs, with
            // made_ empty.
            if (server_.empty()) GTEST_SKIP() << "no PostgreSQL cluster in this run";
            name_ = PgTestDatabaseName("dump");
        } else {
            name_ = "dump";
        }
        std::string error;
        ASSERT_EQ(DbCreateDatabase(server_, name_,
                                   "CREATE TABLE t (id INTEGER, name TEXT);\n"
                                   "INSERT INTO t VALUES (1, 'one');\n"
                                   "INSERT INTO t VALUES (2, 'it''s two');\n"
                                   "CREATE TABLE service (currentVersion TEXT);\n"
                                   "INSERT INTO service VALUES ('2.00')",
                                   &error),
                  ERROR_SUCCESS)
            << error;
        // A failed ASSERT above has already returned, so only a database that was created is
        // listed.
        made_.push_back(name_);
    }
    void TearDown() override {
        if (GetParam() != Backend::Postgres) return;
        PgDropTestDatabases(server_, made_);
    }
    // The rows of t in a database, as "id:name;" texts.
    std::string Rows(const std::string& database) {
        LOGINREC* login = dblogin();
        DBPROCESS* p = dbopen(login, server_.c_str());
        dbfreelogin(login);
        // A failure becomes a text that equals no expected rows, so the caller's comparison
        // reports it.
        if (p == nullptr || dbuse(p, database.c_str()) != SUCCEED) return "<no database>";
        std::string out;
        dbcmd(p, "SELECT id, name FROM t ORDER BY id");
        if (dbsqlexec(p) == SUCCEED && dbresults(p) == SUCCEED) {
            char id[16], name[64];
            // Both columns are bound as NUL-terminated text, the integer id included. Every
            // dbnextrow overwrites the two buffers, so the loop appends a row before it fetches
            // the next.
            dbbind(p, 1, NTBSTRINGBIND, sizeof id, reinterpret_cast<BYTE*>(id));
            dbbind(p, 2, NTBSTRINGBIND, sizeof name, reinterpret_cast<BYTE*>(name));
            while (dbnextrow(p) == REG_ROW) out += std::string(id) + ":" + name + ";";
        }
        dbclose(p);
        return out;
    }

    TestHome home_;
    std::string server_;
    std::string name_;
    std::vector<std::string> made_;
};

TEST_P(DbDump, DumpIsAcceptedByTheToolAndRestoresTheRows) {
    const std::string dump = home_ / "device.dmp";
    {
        // The dump has to replace a file that is already there. The inner scope closes the stream,
        // so the old text is on disk before the dump starts.
        std::ofstream old(dump);
        old << "an earlier dump";
    }
    std::string error;
    ASSERT_EQ(DbDumpDatabase(server_, name_, dump, &error), ERROR_SUCCESS) << error;
    const std::string expected = "1:one;2:it's two;";
    std::string output;
    // The SQLite dump is itself a database file, which sqlite3 opens directly; integrity_check
    // prints the one line "ok" when it finds no damage.
    if (GetParam() == Backend::Sqlite) {
        ASSERT_EQ(RunTool({"sqlite3", dump, "pragma integrity_check"}, home_ / "tool.log", &output),
                  0u)
            << output;
        EXPECT_EQ(output, "ok\n");
        // Restoring the embedded backend is putting the file in place.
        std::filesystem::copy_file(dump, home_ / "db/restored.db");
    } else {
        // With --list the tool only reads the archive's table of contents, which shows that it
        // knows the format and that t is in it.
        ASSERT_EQ(RunTool({"pg_restore", "--list", dump}, home_ / "tool.log", &output), 0u)
            << output;
        EXPECT_NE(output.find("TABLE public t"), std::string::npos) << output;
        // pg_restore connects to a database that exists, so an empty one is made first.
        ASSERT_EQ(DbCreateDatabase(server_, "restored_" + name_, "", &error), ERROR_SUCCESS)
            << error;
        // Listed before the restore runs, so a failed restore still leaves it to be dropped.
        made_.push_back("restored_" + name_);
        // --no-owner leaves the restored objects with the connecting role. --dbname takes a whole
        // connection string, so the server settings and the target name go in one argument.
        ASSERT_EQ(RunTool({"pg_restore", "--no-owner",
                           "--dbname=" + server_ + " dbname=restored_" + name_, dump},
                          home_ / "restore.log", &output),
                  0u)
            << output;
    }
    EXPECT_EQ(Rows(GetParam() == Backend::Sqlite ? "restored" : "restored_" + name_), expected);
}

TEST_P(DbDump, RefusalsLeaveTheDeviceAlone) {
    const std::string dump = home_ / "device.dmp";
    {
        std::ofstream old(dump);
        old << "an earlier dump";
    }
    // Each row spoils one input and keeps the other usable, so the status can be laid to that
    // input.
    struct Case {
        const char* name;
        std::string database;
        std::string path;
        DWORD status;
    } cases[] = {
        {"quote in name", "a'b", dump, ERROR_INVALID_NAME},
        {"command in name", "x;drop", dump, ERROR_INVALID_NAME},
        {"empty path", name_, "", ERROR_INVALID_NAME},
        {"no such database", "nosuchdb", dump, ERROR_NOT_FOUND},
        {"folder missing", name_, home_ / "none/device.dmp", ERROR_WRITE_FAULT},
    };
    for (const Case& c : cases) {
        std::string error;
        DWORD status = DbDumpDatabase(server_, c.database, c.path, &error);
        // For the missing folder any failure will do; the status in its row only selects this
        // branch.
        if (c.status == ERROR_WRITE_FAULT)
            EXPECT_NE(status, ERROR_SUCCESS) << c.name;
        else
            EXPECT_EQ(status, c.status) << c.name << ": " << error;
    }
    std::stringstream text;
    text << std::ifstream(dump).rdbuf();
    // Checked once after all rows, so a changed file shows that some refusal wrote to it but not
    // which one.
    EXPECT_EQ(text.str(), "an earlier dump");
    EXPECT_FALSE(std::filesystem::exists(home_ / "none"));
}

// The lambda gives the suffix of the test names, as in
// Backends/DbDump.RefusalsLeaveTheDeviceAlone/Sqlite.
INSTANTIATE_TEST_SUITE_P(Backends, DbDump, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) {
                             return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
