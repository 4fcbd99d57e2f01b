// The DB-Library tests' fixture: a fresh home and a small database on the
// backend of the parameter (the embedded SQLite, or the run's PostgreSQL
// cluster), with the layer's messages and errors collected per thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dblib.h"
#include "platform/registry.h"
#include "support/pg_cluster.h"
#include "support/test_home.h"

// One call of a handler below. For "msg" the number is the server message's, for "err" it is
// DB-Library's own error number, so a check has to look at kind as well as number.
struct Seen {
    std::string kind;  // "msg" or "err"
    int number;
    int severity;
    std::string text;
};
// Each thread has its own pointer, null at first, and events on a thread that never sets it are
// dropped. A worker thread must point it at a vector that no other thread uses at the time.
inline thread_local std::vector<Seen>* seen = nullptr;

inline int OnMessage(DBPROCESS*, DBINT number, int, int severity, const char* text) {
    if (seen) seen->push_back({"msg", static_cast<int>(number), severity, text});
    return 0;
}
inline int OnError(DBPROCESS*, int severity, int dberr, int, const char* text, const char*) {
    if (seen) seen->push_back({"err", dberr, severity, text});
    // INT_CANCEL makes the failing DB-Library call return FAIL to the test.
    return INT_CANCEL;
}

// The ASSERT returns from this helper only, so the caller carries on even when the key cannot be
// opened.
inline void SetPlatformDword(const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessard\\Platform\\Database", 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

enum class Backend { Sqlite, Postgres };

class DbLib : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        // The list and both handlers are in place before the database is created, so events from
        // that step are kept too.
        seen = &events_;
        dberrhandle(OnError);
        dbmsghandle(OnMessage);
        if (GetParam() == Backend::Postgres) {
            server_ = PgClusterConnInfo();
            if (server_.empty()) GTEST_SKIP() << "no PostgreSQL cluster in this run";
            name_ = PgTestDatabaseName("dblib");
        } else {
            name_ = "dblib";
        }
        const char* blob = GetParam() == Backend::Sqlite ? "BLOB" : "bytea";
        // Both types compare without regard to case, so 'smith' finds 'Smith' on either backend.
        // citext comes from an extension, which the schema has to create before the table that
        // uses it.
        const char* text = GetParam() == Backend::Sqlite ? "TEXT COLLATE NOCASE" : "citext";
        std::string schema =
            std::string(GetParam() == Backend::Sqlite ? "" : "CREATE EXTENSION citext;\n") +
            "CREATE TABLE t (id INTEGER, name " + text + ", data " + blob +
            ", f float);\n"
            "CREATE UNIQUE INDEX t_id ON t (id);\n"
            "CREATE TABLE service (currentVersion " +
            text +
            ");\n"
            "INSERT INTO service VALUES ('2.00');\n";
        std::string error;
        ASSERT_EQ(DbCreateDatabase(server_, name_, schema, &error), ERROR_SUCCESS) << error;
        // Stays false after a skip or a failed creation, and TearDown then drops nothing.
        created_ = true;
    }
    void TearDown() override {
        // Closed first because PostgreSQL refuses to drop a database that still has sessions.
        for (DBPROCESS* p : open_) dbclose(p);
        if (created_ && GetParam() == Backend::Postgres) {
            // A new connection without dbuse, since a session cannot drop the database it is in.
            DBPROCESS* p = Open();
            if (p) {
                Run(p, "DROP DATABASE IF EXISTS \"" + name_ + "\"");
                dbclose(p);
                open_.pop_back();
            }
        }
        seen = nullptr;
    }
    // Successful connections go into open_ and TearDown closes them. A test that closes one itself
    // must also take it out of open_, or it is closed twice. Null is returned, and not listed,
    // when the open fails.
    DBPROCESS* Open(const char* user = nullptr, const char* password = nullptr,
                    const std::string* server = nullptr) {
        LOGINREC* login = dblogin();
        if (user) DBSETLUSER(login, user);
        if (password) DBSETLPWD(login, password);
        DBPROCESS* p = dbopen(login, (server ? *server : server_).c_str());
        dbfreelogin(login);
        if (p) open_.push_back(p);
        return p;
    }
    DBPROCESS* OpenUsed() {
        DBPROCESS* p = Open();
        // ASSERT cannot be used in a function that returns a value, so the caller has to check for
        // null.
        EXPECT_NE(p, nullptr);
        if (p) {
            EXPECT_EQ(dbuse(p, name_.c_str()), SUCCEED);
        }
        return p;
    }
    // Stops at the first result with its rows unread; the caller reads or cancels them before the
    // next command.
    static RETCODE Run(DBPROCESS* p, const std::string& sql) {
        if (dbcmd(p, sql.c_str()) != SUCCEED || dbsqlexec(p) != SUCCEED) return FAIL;
        return dbresults(p);
    }
    // Gives the first column only, cut to 255 characters, and reads to the end so that another
    // command can follow. A failed statement gives "<failed>", which differs from the empty list
    // of a query without rows.
    static std::vector<std::string> Texts(DBPROCESS* p, const std::string& sql) {
        std::vector<std::string> rows;
        if (Run(p, sql) != SUCCEED) return {"<failed>"};
        char buffer[256];
        dbbind(p, 1, NTBSTRINGBIND, sizeof buffer, reinterpret_cast<BYTE*>(buffer));
        while (dbnextrow(p) == REG_ROW) rows.push_back(buffer);
        return rows;
    }
    bool SawMessage(int number) const {
        for (const Seen& s : events_)
            if (s.kind == "msg" && s.number == number) return true;
        return false;
    }
    std::string Events() const {
        std::string out;
        for (const Seen& s : events_)
            out += s.kind + " " + std::to_string(s.number) + ": " + s.text + "\n";
        return out;
    }
    // Blob("0102") is X'0102' for SQLite and '\x0102'::bytea for PostgreSQL.
    std::string Blob(const char* hex) const {
        return GetParam() == Backend::Sqlite ? std::string("X'") + hex + "'"
                                             : std::string("'\\x") + hex + "'::bytea";
    }

    TestHome home_;
    std::string server_;
    std::string name_;
    bool created_ = false;
    std::vector<DBPROCESS*> open_;
    std::vector<Seen> events_;
};

inline std::string DbLibBackendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}
