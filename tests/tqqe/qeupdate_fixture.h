// The change tests' fixture: the engine connected, with transactions, to a
// fresh database of its own schema on the backend of the parameter, and the
// layer's own queries to check what a change left.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dblib.h"
#include "support/qe_database.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqmem.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeupdate.h"

class ChangeTest : public BackendDatabaseTest {
  protected:
    void SetUp() override {
        OpenServiceInstance("TessardTest");
        if (!MakeEngineDatabase("qeupdate")) return;
        Settings::Database::UseTransactions.SetText("yes");
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
    }
    // One number from a query run on a connection of its own.
    long Number(const std::string& sql) {
        LOGINREC* login = dblogin();
        DBPROCESS* p = dbopen(login, server_.c_str());
        dbfreelogin(login);
        EXPECT_NE(p, nullptr);
        if (!p) return -1;
        EXPECT_EQ(dbuse(p, name_.c_str()), SUCCEED);
        EXPECT_EQ(dbcmd(p, sql.c_str()), SUCCEED);
        EXPECT_EQ(dbsqlexec(p), SUCCEED) << sql;
        long out = -1;
        if (dbresults(p) == SUCCEED) {
            DBINT v = 0;
            dbbind(p, 1, INTBIND, 4, reinterpret_cast<BYTE*>(&v));
            while (dbnextrow(p) == REG_ROW) out = v;
        }
        dbclose(p);
        return out;
    }
    long Rows(const char* table) {
        LONG n = -1;
        EXPECT_EQ(qeCountRows(table, &n), 0u) << table;
        return n;
    }
    std::vector<BYTE> Segment(DWORD id, DWORD* status = nullptr) {
        BYTE* buffer = nullptr;
        DWORD length = 0;
        DWORD s = qeCatch([&]() -> DWORD {
            QeConnectionGuard conn(1);
            qeGetSegment(id, conn[0], buffer, length);
            conn.Commit();
            return 0;
        });
        if (status) *status = s;
        std::vector<BYTE> out(buffer, buffer + (s == 0 ? length : 0));
        TQdelete(buffer);
        return out;
    }
    DWORD Put(const std::vector<BYTE>& b) {
        DWORD id = 0;
        EXPECT_EQ(qeCatch([&]() -> DWORD {
                      QeConnectionGuard conn(2);
                      id = qePutSegment(b.data(), static_cast<DWORD>(b.size()), conn[0], conn[1]);
                      conn.Commit();
                      return 0;
                  }),
                  0u);
        return id;
    }
};
