// The engine tests' fixture: a fresh database of the engine's schema on the
// backend of the parameter, seeded with three documents (two in folder A,
// one in folder B), their keywords, a user field and a copy on VOL1.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/dblib.h"
#include "platform/registry.h"
#include "support/qe_database.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqlog.h"
#include "tqmisc/tqstring.h"
#include "tqmisc/uuid.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qesearch.h"

inline void SetPlatformDword(const char* name, DWORD value) {
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessard\\Platform\\Database", 0, nullptr,
                    REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

inline std::string Log() {
    return Slurp(TqLogPath());
}

// Documents the searches find: two in folder A, one in folder B.
inline const char* const kFolderA = "11111111-0000-0000-0000-000000000001";
inline const char* const kFolderB = "11111111-0000-0000-0000-000000000002";

class Engine : public BackendDatabaseTest {
  protected:
    void SetUp() override {
        OpenServiceInstance("TessardTest");
        if (!MakeEngineDatabase("engine")) return;
        Seed();
    }
    void TearDown() override {
        BackendDatabaseTest::TearDown();
        qeSetFolderCheck(nullptr);
        qeSetGroupCheck(nullptr);
    }
    std::string Hex(const char* hex) const {
        return GetParam() == Backend::Sqlite ? std::string("X'") + hex + "'"
                                             : std::string("'\\x") + hex + "'::bytea";
    }
    // UUIDs of the seed in memory order, as the engine writes them.
    static std::string Id(int n) {
        char b[33];
        std::snprintf(b, sizeof b, "%08X000000000000000000000000", n);
        return b;
    }
    void Seed() {
        auto uuidHex = [](const char* text) {
            Uuid u;
            TextToUuid(u, text);
            std::string h;
            char b[3];
            for (int i = 0; i < 16; ++i) std::snprintf(b, sizeof b, "%02X", u.Data()[i]), h += b;
            return h;
        };
        struct Doc {
            int n;
            const char* name;
            int cls;
            const char* folder;
        } docs[] = {{1, "Alpha", 5, kFolderA}, {2, "Beta", 5, kFolderA}, {3, "Gamma", 7, kFolderB}};
        for (const Doc& d : docs) {
            Raw("INSERT INTO document (uniqueID, documentName, class, parent, deleteInProgress) "
                "VALUES (" +
                Hex(Id(d.n).c_str()) + ", '" + d.name + "', " + std::to_string(d.cls) + ", " +
                Hex(uuidHex(d.folder).c_str()) + ", 0)");
        }
        Raw("INSERT INTO userKeyword (documentUniqueID, name) VALUES (" + Hex(Id(1).c_str()) +
            ", 'a')");
        Raw("INSERT INTO userKeyword (documentUniqueID, name) VALUES (" + Hex(Id(1).c_str()) +
            ", 'b')");
        Raw("INSERT INTO userField (documentUniqueID, name, value) VALUES (" + Hex(Id(2).c_str()) +
            ", 'Title', 'Report')");
        Raw("INSERT INTO immigrant (documentUniqueID, vname, size) VALUES (" + Hex(Id(3).c_str()) +
            ", 'VOL1', 10)");
        Raw("INSERT INTO volume (name, volumeSet) VALUES ('VOL1', 'Primary')");
    }
    DWORD Connect() { return qeConnect(nullptr, nullptr, TRUE); }
    // A connection of the test's own whose open transaction holds the
    // document table's write lock until it is closed; null when it fails.
    DBPROCESS* HoldDocumentWriteLock() {
        LOGINREC* login = dblogin();
        DBPROCESS* holder = dbopen(login, server_.c_str());
        dbfreelogin(login);
        if (holder == nullptr) return nullptr;
        bool held = dbuse(holder, name_.c_str()) == SUCCEED;
        for (const char* sql : {"BEGIN TRANSACTION", "UPDATE document SET pageCount = 1"})
            held = held && dbcmd(holder, sql) == SUCCEED && dbsqlexec(holder) == SUCCEED;
        if (!held) {
            dbclose(holder);
            return nullptr;
        }
        return holder;
    }
    std::string Search(const char* criteria, const char* output, LONG count, DWORD* status,
                       LONG* rows = nullptr) {
        CQString text;
        LONG r = 0, end = 0;
        *status = qeRunSearch(criteria, output, count, &r, &end, text);
        if (rows) *rows = r;
        return text.GetText();
    }
};
