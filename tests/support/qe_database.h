// Test databases for the query engine on both real backends: the engine's
// own schema made through the layer, the Database settings pointed at it, a
// connection of the test's own beside the engine's, and the PostgreSQL
// database dropped at the end. One test case at a time.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/dblib.h"
#include "support/pg_cluster.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeschema.h"

enum class Backend { Sqlite, Postgres };

// Names the cases of a suite instantiated over both backends.
inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

// Makes an embedded database with the engine's schema in the fresh home the
// caller holds, and points the Database settings at it.
inline DWORD UseEmbeddedEngineDatabase(const std::string& name, std::string* error) {
    CQString schema;
    qeAppendSchema(QeDialect::Sqlite, schema);
    const DWORD status = DbCreateDatabase("", name, schema.GetText(), error);
    Settings::Database::Name.SetText(name.c_str());
    Settings::Database::SQLServer.SetText("");
    return status;
}

// A fresh home and one database per case, on the backend of the parameter.
class BackendDatabaseTest : public ::testing::TestWithParam<Backend> {
  protected:
    // Makes the case's database from `schema` (for PostgreSQL under a name
    // of this process's own) and points the Database settings at it. False
    // when the case cannot go on: no cluster (the case is skipped) or a
    // failed creation (the case has failed).
    bool MakeDatabase(const std::string& stem, const std::string& schema) {
        if (GetParam() == Backend::Postgres) {
            server_ = PgClusterConnInfo();
            if (server_.empty()) {
                // The skip, as a fatal failure below, holds for the test body.
                [] { GTEST_SKIP() << "no PostgreSQL cluster in this run"; }();
                return false;
            }
            name_ = PgTestDatabaseName(stem);
        } else {
            name_ = stem;
        }
        std::string error;
        const DWORD status = DbCreateDatabase(server_, name_, schema, &error);
        [&] { ASSERT_EQ(status, ERROR_SUCCESS) << error; }();
        if (status != ERROR_SUCCESS) return false;
        created_ = true;
        Settings::Database::Name.SetText(name_.c_str());
        Settings::Database::SQLServer.SetText(server_.c_str());
        return true;
    }
    // The same with the engine's own schema, logging in without a user name.
    bool MakeEngineDatabase(const std::string& stem) {
        CQString schema;
        qeAppendSchema(Dialect(), schema);
        if (!MakeDatabase(stem, schema.GetText())) return false;
        Settings::Database::UserName.SetText("");
        return true;
    }
    // Ends the engine's pool, then drops what the case made.
    void TearDown() override {
        if (qeProcess) {
            qeDisconnect();
            delete qeProcess;
        }
        if (created_ && GetParam() == Backend::Postgres) PgDropTestDatabases(server_, {name_});
    }

    QeDialect Dialect() const {
        return GetParam() == Backend::Sqlite ? QeDialect::Sqlite : QeDialect::Postgres;
    }
    // Runs statements on a connection of the test's own, outside the engine,
    // in the case's database.
    void Raw(const std::string& sql) {
        LOGINREC* login = dblogin();
        DBPROCESS* p = dbopen(login, server_.c_str());
        dbfreelogin(login);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(dbuse(p, name_.c_str()), SUCCEED);
        ASSERT_EQ(dbcmd(p, sql.c_str()), SUCCEED);
        EXPECT_EQ(dbsqlexec(p), SUCCEED) << sql;
        dbclose(p);
    }

    TestHome home_;
    std::string server_;
    std::string name_;
    bool created_ = false;
};
