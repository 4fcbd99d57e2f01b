// ctest-labels: peer
// The schema and every statement the builders write, run on the real
// engines: the sqlite3 shell, and a throw-away PostgreSQL cluster.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sqlcases.h"
#include "support/test_home.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeschema.h"

namespace {
constexpr const char* PG_BIN = "/usr/lib/postgresql/15/bin";

struct Ran {
    int status;
    std::string output;
};

// Runs a fixed command line of our own (no outside text in it).
Ran Shell(const std::string& command) {
    Ran r{-1, ""};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
    r.status = pclose(p);
    return r;
}

std::string Schema(QeDialect dialect) {
    CQString text;
    qeAppendSchema(dialect, text);
    return text.GetText();
}

// The emulated master catalog that the database layer provides.
const char* MASTER_TABLES =
    "CREATE TABLE %1sysdatabases (name TEXT);\n"
    "CREATE TABLE %1sysdevices (name TEXT, phyname TEXT, low int, high int, cntrltype int);\n"
    "CREATE TABLE %1syscurconfigs (config int, value int, comment TEXT);\n";

std::string Master(const std::string& prefix) {
    std::string s = MASTER_TABLES;
    for (size_t at; (at = s.find("%1")) != std::string::npos;) s.replace(at, 2, prefix);
    return s;
}

// Every statement the cases build, then the rows the LIKE and equality
// checks must find, in the dialect.
std::string Statements(QeDialect dialect) {
    std::string script;
    for (const SqlCase& c : sqlCases) {
        SqlResult r = BuildSqlCase(c, dialect);
        if (!r.refused) script += r.text + ";\n";
    }
    auto add = [&](char kind, const char* first, const char* second) {
        SqlResult r = BuildSqlCase({"", kind, first, second}, dialect);
        EXPECT_FALSE(r.refused) << r.text;
        script += r.text + ";\n";
    };
    // Every property of every table: the schema holds each column.
    for (const QeTable& t : qeTables) {
        std::string output;
        for (const QeProperty& p : qeProperties) {
            if (p.table != &t) continue;
            if (!output.empty()) output += "\t";
            output += p.name;
        }
        if (!output.empty()) add('S', "", output.c_str());
    }
    // Client criteria made of awkward pieces: whatever the builder does not
    // refuse must be a statement the engine takes (a fixed seed keeps the
    // run repeatable).
    const char* columns[] = {"documentName", "size",        "class",      "deleteInProgress",
                             "uniqueID",     "dateCreated", "user.Title", "kw"};
    const char* pieces[] = {"O'",   "%",    "_",  "[",  "\\",
                            "0x",   "0x1F", "-",  "12", "4294967295",
                            "\xE9", "a",    "''", "0",  "20231231235959123",
                            "--",   ";",    "/*", " "};
    const char ops[] = "=!<>[]*";
    unsigned seed = 2026;
    auto next = [&](unsigned n) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 16) % n;
    };
    int built = 0;
    for (int round = 0; round < 300; ++round) {
        std::string header, row;
        for (unsigned c = 0, n = 1 + next(3); c < n; ++c) {
            if (c != 0) header += "\t", row += "\t";
            header += columns[next(8)];
            row += ops[next(7)];
            for (unsigned k = 0, m = next(4); k < m; ++k) row += pieces[next(19)];
        }
        std::string criteria = header + "\r\n" + row;
        SqlResult r = BuildSqlCase({"", 'S', criteria.c_str(), "uniqueID"}, dialect);
        if (r.refused) continue;
        ++built;
        script += r.text + ";\n";
    }
    EXPECT_GT(built, 50) << "of 300";  // enough get through to mean something
    std::printf("fuzz: %d of 300 built\n", built);
    add('I', "uniqueID\tdocumentName\tclass\r\n0x11\tO'Brien 50%\t9", nullptr);
    script += "SELECT 'matches:';\n";
    add('S', "documentName\r\n*o'brien 50%", "class");             // case folded, % literal
    add('S', "documentName\r\n=O'BRIEN 50%", "class");             // equality folds case too
    add('S', "documentName\r\n*O'Brien 5_", "class");              // _ is literal: no row
    add('S', "documentName\tclass\r\n*x\t=1\r\n*O\t=9", "class");  // second row matches
    return script;
}

// The class values the four checks return: 9, 9, none, 9.
const char* EXPECTED_MATCHES = "matches:\n9\n9\n9\n";
}  // namespace

TEST(SqlEngines, SqliteRunsTheSchemaAndEveryStatement) {
    TestHome home;
    std::string script = home / "run.sql";
    std::ofstream(script) << Schema(QeDialect::Sqlite) << "ATTACH DATABASE '" << home / "master.db"
                          << "' AS master;\n"
                          << Master("master.") << Statements(QeDialect::Sqlite);
    Ran r = Shell("sqlite3 -bail " + home / "tessard.db" + " < " + script);
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_NE(r.output.find("matches:"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.substr(r.output.find("matches:")), EXPECTED_MATCHES);
}

TEST(SqlEngines, PostgresRunsTheSchemaAndEveryStatement) {
    if (geteuid() != 0 || !std::filesystem::exists(std::string(PG_BIN) + "/initdb"))
        GTEST_SKIP() << "needs root and PostgreSQL 15";
    TestHome home;
    std::string dir = home / "pg";
    std::filesystem::create_directory(dir);
    // The cluster runs as postgres, which must reach the folder.
    chmod(home.path().c_str(), 0755);
    Shell("chown postgres " + dir);
    std::string as = "cd " + dir + " && runuser -u postgres -- ";
    Ran init = Shell(as + PG_BIN + "/initdb -D " + dir + "/data -A trust -E UTF8");
    ASSERT_EQ(init.status, 0) << init.output;
    Ran start = Shell(as + PG_BIN + "/pg_ctl -D " + dir + "/data -o \"-k " + dir +
                      " -c listen_addresses=''\" -l " + dir + "/log -w start");
    ASSERT_EQ(start.status, 0) << start.output;
    std::string script = dir + "/run.sql";
    std::ofstream(script) << Schema(QeDialect::Postgres) << "CREATE SCHEMA master_dbo;\n"
                          << Master("master_dbo.") << Statements(QeDialect::Postgres);
    Shell("chown postgres " + script);
    Ran r = Shell(as + "psql -X -q -A -t -v ON_ERROR_STOP=1 -h " + dir +
                  " -U postgres -d postgres -f " + script);
    Shell(as + PG_BIN + "/pg_ctl -D " + dir + "/data -m fast -w stop");
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_NE(r.output.find("matches:"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.substr(r.output.find("matches:")), EXPECTED_MATCHES);
}
