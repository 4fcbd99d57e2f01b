/*
 * Answers DB-Library calls over a SQLite or PostgreSQL connection. A caller opens a DBPROCESS with
 * a login record, picks a database, gathers text with dbcmd and runs it with dbsqlexec, then calls
 * dbresults, binds columns and reads rows with dbnextrow. DBPROCESS::Run sorts each statement: it
 * answers some forms itself, refuses those only SQL Server knows and passes the rest to a backend.
 * Messages and errors gather in a DbOutcome and go to the process-wide handlers. Those handlers,
 * the timeouts and the connection count are atomic; a DBPROCESS has no lock, so its calls must not
 * overlap.
 */
#include "platform/dblib.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/crashpoints.h"
#include "platform/dblib_backend.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/registry.h"

// Filled by the DBSETL calls and only read by dbopen, so one record can serve several opens and be
// freed after them.
struct LOGINREC {
    std::string user;
    std::string password;
    std::string application;
};

namespace {

// One column's target. A null address means the column is not bound, even if an indicator was set
// for it.
struct Bind {
    int vartype = 0;
    DBINT varlen = 0;
    BYTE* address = nullptr;
    DBINT* indicator = nullptr;
};

// Shared by all connections of the process; a change takes effect for each of them at its next
// message.
std::atomic<DBERRHANDLE_PROC> errorHandler{nullptr};
std::atomic<DBMSGHANDLE_PROC> messageHandler{nullptr};
std::atomic<int> commandTimeout{0};
std::atomic<int> loginTimeout{60};
std::atomic<int> maxProcesses{25};
// Raised in dbopen and lowered in dbclose or when an open fails, so each path out of dbopen
// without a connection must lower it.
std::atomic<int> openProcesses{0};

constexpr const char* kDatabaseKey = "SOFTWARE\\Tessard\\Platform\\Database";
constexpr const char* kDevicesKey = "SOFTWARE\\Tessard\\Platform\\BackupDevices";

// Read from the registry at each call, so a changed setting counts without a restart. A missing
// key, a missing value or another type gives the fallback.
DWORD ReadDword(const char* name, DWORD fallback) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDatabaseKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return fallback;
    DWORD value = 0, type = 0, size = sizeof value;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_DWORD ? value : fallback;
}

// Lower case, runs of blanks as one blank, no blank at either end and no
// trailing semicolon: the form recognised texts are compared in.
std::string Normalise(const std::string& text) {
    // A blank is only remembered and is written before the next character, so none appears at the
    // start. "  SELECT  1 ; " becomes "select 1 ;" and then, with the end trimmed, "select 1".
    // Quoted texts are folded too, so this form serves to recognise a statement and Run sends the
    // original.
    std::string out;
    out.reserve(text.size());
    bool blank = false;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        // ASCII only, whatever the locale: the recognised texts are ASCII.
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    while (!out.empty() && (out.back() == ';' || out.back() == ' ')) out.pop_back();
    return out;
}

// The eight space queries the server's settings hold by default, in the
// order of the figures MeasureSpace gives.
const char* const kSpaceQueries[8] = {
    "select distinct allocatedBytes = sum(convert(float, size) * convert(float,d.low)) from "
    "master.dbo.sysusages, master.dbo.spt_values d where dbid = db_id() and d.number = 1 and "
    "d.type = 'E'",
    "select distinct dataBytes = sum(convert(float, size) * convert(float,d.low)) from "
    "master.dbo.sysusages, master.dbo.spt_values d where dbid = db_id() and d.number = 1 and "
    "d.type = 'E' and segmap in (0,1,2,3,5,6)",
    "select distinct logBytes = sum(convert(float, size) * convert(float,d.low)) from "
    "master.dbo.sysusages, master.dbo.spt_values d where dbid = db_id() and d.number = 1 and "
    "d.type = 'E' and segmap in (4)",
    "select distinct dataBytes = sum(convert(float, size) * convert(float,d.low)) from "
    "master.dbo.sysusages, master.dbo.spt_values d where dbid = db_id() and d.number = 1 and "
    "d.type = 'E' and segmap in (7)",
    "select reservedBytes=d.low * (select sum(convert(float,reserved)) from sysindexes where "
    "indid in (0, 1, 255)) from master.dbo.spt_values d where d.number = 1 and d.type = 'E'",
    "select distinct reservedPct = 100.0 * (select sum(convert(float,reserved)) from sysindexes "
    "where indid in (0, 1, 255)) / (select distinct sum(convert(float, size)) from "
    "master.dbo.sysusages where dbid = db_id() and segmap in (0,1,2,3,5,6))",
    "select distinct freeBytes = ( (select sum(convert(float,size)) from master.dbo.sysusages "
    "where dbid = db_id() and segmap in (0,1,2,3,5,6)) - (select sum(convert(float,reserved)) "
    "from sysindexes where indid in (0, 1, 255)) ) * convert(float, d.low) from "
    "master.dbo.spt_values d where d.number = 1 and d.type = 'E'",
    "select freePct = 100.0 * (1 - ( select sum(convert(float,reserved)) from sysindexes where "
    "indid in (0, 1, 255)) / (select sum(convert(float, size)) from master.dbo.sysusages where "
    "dbid = db_id() and segmap in (0,1,2,3,5,6,7)))",
};

// Without any blanks: the defaults differ in blanks around parentheses and
// operators only as written.
std::string Squeeze(const std::string& s) {
    // Removing spaces is enough, as Normalise has already turned other blanks into them.
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

// Which of the eight space queries a normalised statement is, or -1. The
// known texts are squeezed once; a statement is squeezed only when it is a
// SELECT that names the SQL Server catalog, as all eight do.
int SpaceQueryIndex(const std::string& normalised) {
    // Built once, at the first call, and safe when threads arrive together. The known texts go
    // through the same two steps as a statement does, or they would never match.
    static const std::unordered_map<std::string, int> known = [] {
        std::unordered_map<std::string, int> m;
        for (int i = 0; i < 8; ++i) m.emplace(Squeeze(Normalise(kSpaceQueries[i])), i);
        return m;
    }();
    if (normalised.find("master.dbo.") == std::string::npos) return -1;
    auto it = known.find(Squeeze(normalised));
    return it == known.end() ? -1 : it->second;
}

// The statement's first word, lower case: what a statement is decides which
// of the layer's own answers it can be at all.
enum class Verb { Other, Begin, Commit, Rollback, Set, Select, Dbcc };

Verb VerbOf(const std::string& normalised) {
    // Without a blank or bracket the whole text is the word. "begin tran" gives Begin, "beginning"
    // gives Other, and an empty text gives Other.
    const size_t end = normalised.find_first_of(" (");
    const std::string word = normalised.substr(0, end);
    if (word == "select") return Verb::Select;
    if (word == "begin") return Verb::Begin;
    if (word == "commit") return Verb::Commit;
    if (word == "rollback") return Verb::Rollback;
    if (word == "set") return Verb::Set;
    if (word.compare(0, 4, "dbcc") == 0) return Verb::Dbcc;  // blanks do not count there
    return Verb::Other;
}

// "dbcc checkdb(NAME)" or "dbcc checkdb(NAME,no_index)": the database named.
bool ParseCheck(const std::string& normalised, std::string* name) {
    // "dbcc checkdb( tess , no_index )" becomes "dbcccheckdb(tess,no_index)", 26 characters; less
    // the prefix of 12 and the closing bracket, the inner part is 13, and the comma splits off
    // "tess". Any option other than no_index fails the match.
    std::string s;
    for (char c : normalised)
        if (c != ' ') s += c;
    const std::string prefix = "dbcccheckdb(";
    // The prefix is tested first, so back() is not called on an empty text.
    if (s.compare(0, prefix.size(), prefix) != 0 || s.back() != ')') return false;
    std::string inner = s.substr(prefix.size(), s.size() - prefix.size() - 1);
    size_t comma = inner.find(',');
    if (comma != std::string::npos) {
        if (inner.substr(comma + 1) != "no_index") return false;
        inner = inner.substr(0, comma);
    }
    *name = inner;
    return !inner.empty();
}

// Texts written for SQL Server alone: names of its catalog and commands
// that no backend here understands.
bool NamesSqlServerOnly(const std::string& normalised) {
    // Looked for anywhere in the text, quoted values included. Run asks this only after the space
    // queries and the check, which contain some of these marks, have had their turn.
    static const char* const marks[] = {"master.dbo.", "sysusages", "sysindexes", "spt_values",
                                        "db_id()",     "dbcc ",     "dump ",      "object_id("};
    for (const char* m : marks)
        if (normalised.find(m) != std::string::npos) return true;
    return false;
}

// A text shorter than the prefix does not match, and an empty one is allowed.
bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

// One connection with the state of its current statement. conn is the caller's database; catalog
// is a private in-memory one, made only when a statement first asks for the server's catalog.
struct DBPROCESS {
    std::unique_ptr<DbConnection> conn;
    std::unique_ptr<DbConnection> catalog;
    // Not owned: points to conn or catalog, whichever runs the current statement, and goes back to
    // conn when that result ends or fails.
    DbConnection* active = nullptr;
    std::string database;

    std::string command;
    // The command was run, so the next dbcmd starts a new text instead of adding to it.
    bool sent = false;
    bool resultsPending = false;  // dbsqlexec ran; dbresults not called yet
    // Rows are still unread while inResult is true and resultEnded is false; dbuse, dbcmd and
    // dbsqlexec refuse to start in that state.
    bool inResult = false;        // rows may follow
    bool resultEnded = true;
    std::vector<std::vector<DbValue>> synthetic;  // rows the layer answers itself
    bool useSynthetic = false;
    size_t syntheticAt = 0;
    int columns = 0;

    std::vector<DbValue> row;
    bool haveRow = false;
    std::vector<Bind> binds;
    DBINT count = 0;
    // Zero means no limit. It lasts over statements until the next "set rowcount" or a successful
    // dbuse.
    DWORD rowLimit = 0;

    // Requested is what the caller asked for, begun is whether the backend has really started.
    // Begun is never set without requested; the gap between them lets SQLite put off its write
    // lock.
    bool transactionRequested = false;
    bool transactionBegun = false;

    // Sends the outcome to the handlers, messages first; true when it holds
    // no failure.
    bool Dispatch(const DbOutcome& out) {
        // The handler is loaded once per message, so one taken away by another thread between test
        // and call cannot turn into a null call.
        for (const DbMessage& m : out.messages)
            if (DBMSGHANDLE_PROC h = messageHandler.load())
                h(this, m.number, m.state, m.severity, m.text.c_str());
        // Only dberr decides between success and failure here; messages alone leave the outcome
        // good.
        if (out.dberr == 0) return true;
        if (DBERRHANDLE_PROC h = errorHandler.load())
            h(this, out.severity, out.dberr, out.oserr, out.dberrText.c_str(),
              out.oserrText.empty() ? nullptr : out.oserrText.c_str());
        return false;
    }

    // Drops what is left of the current result. Only unread backend rows need a Cancel, as
    // synthetic ones live here. It leaves active and resultsPending alone; callers that need them
    // reset do so themselves.
    void EndResult() {
        if (inResult && !resultEnded && !useSynthetic && active) active->Cancel();
        inResult = false;
        resultEnded = true;
        useSynthetic = false;
        synthetic.clear();
        haveRow = false;
    }

    bool RefreshCatalog(DbOutcome& out);
    RETCODE Run(const std::string& sql);
};

namespace {

// Whether a normalised statement leaves the database as it was: reads, the
// start or the end without commit of a transaction, the row limit, the
// space queries and the check. Every other one is a crash point.
bool StatementOnlyReads(const std::string& n) {
    for (const char* prefix : {"select", "with", "pragma", "begin tran", "rollback tran", "set rowcount ", "dbcc "})
        if (StartsWith(n, prefix)) return true;
    return SpaceQueryIndex(n) >= 0;
}

// Reports a misuse by the caller and returns FAIL, so that a check can end in one return. Without
// a process the handler is called directly, with a null process.
RETCODE Fail(DBPROCESS* p, int dberr, int severity, const char* text) {
    DbOutcome out;
    out.Error(dberr, severity, text);
    if (p != nullptr)
        p->Dispatch(out);
    else if (DBERRHANDLE_PROC h = errorHandler.load())
        h(nullptr, severity, dberr, 0, text, nullptr);
    return FAIL;
}

// What SQL Server sends with a message an armed fault fails a statement
// with: its own text and severity for the numbers callers act on.
void InjectedServerError(DBINT number, DbOutcome& out) {
    struct Known {
        DBINT number;
        int severity;
        const char* text;
    };
    // Numbers not in this table get the general text at the end.
    static const Known known[] = {
        {DBMSG_DEADLOCK, 13,
         "Your transaction was deadlocked with another process and has been chosen as deadlock "
         "victim. Rerun your transaction."},
        {DBMSG_DUPLICATE_KEY, 14, "Cannot insert duplicate key row in object with unique index."},
        {DBMSG_DATABASE_FULL, 17,
         "Can't allocate space for object in database because the database is full."},
    };
    for (const Known& k : known)
        if (k.number == number) {
            out.ServerError(number, std::string(k.text) + " (an armed fault)", k.severity);
            return;
        }
    out.ServerError(number, "The statement failed (an armed fault).");
}

// Doubles quotes for an SQL literal: O'Brien becomes 'O''Brien'.
std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

}  // namespace

// Stands in for the server's catalog tables. The tables are made once per connection, then emptied
// and filled again before each statement that names them, so the statement sees the present
// databases, devices and settings. A false return leaves the reason in out.
bool DBPROCESS::RefreshCatalog(DbOutcome& out) {
    // Must agree with catalogMark in Run: the caller's statement is executed unchanged and has to
    // find its tables under this name.
    const char* schema = conn->Dialect() == DbDialect::Sqlite ? "master" : "master_dbo";
    if (!catalog) {
        catalog = DbOpenSqlite(out);
        if (!catalog) return false;
        std::string s = schema;
        const std::string ddl[] = {
            "ATTACH DATABASE ':memory:' AS " + s,
            "CREATE TABLE " + s + ".sysdatabases (name TEXT COLLATE NOCASE)",
            "CREATE TABLE " + s +
                ".sysdevices (name TEXT COLLATE NOCASE, phyname TEXT, low INTEGER, high "
                "INTEGER, cntrltype INTEGER)",
            "CREATE TABLE " + s +
                ".syscurconfigs (config INTEGER, value INTEGER, comment TEXT COLLATE NOCASE)"};
        for (const std::string& d : ddl) {
            if (!catalog->Execute(d, out)) return false;
            // Ends the statement, so that the connection is free for the next one.
            catalog->Cancel();
        }
    }
    std::vector<std::string> statements;
    std::string s = schema;
    statements.push_back("DELETE FROM " + s + ".sysdatabases");
    statements.push_back("DELETE FROM " + s + ".sysdevices");
    statements.push_back("DELETE FROM " + s + ".syscurconfigs");
    std::vector<std::string> names;
    conn->ListDatabases(names);
    // Each database is listed as a device too: with its file's path under SQLite, with its own
    // name under PostgreSQL. Controller type 0 sets these apart from the backup devices below,
    // which have 2 or 5.
    for (const std::string& n : names) {
        statements.push_back("INSERT INTO " + s + ".sysdatabases VALUES (" + Quote(n) + ")");
        statements.push_back("INSERT INTO " + s + ".sysdevices VALUES (" + Quote(n) + ", " +
                             Quote(conn->Dialect() == DbDialect::Sqlite ? DbSqlitePath(n) : n) +
                             ", 0, 0, 0)");
    }
    std::vector<DbBackupDevice> devices;
    DbListBackupDevices(&devices);
    for (const DbBackupDevice& d : devices)
        statements.push_back("INSERT INTO " + s + ".sysdevices VALUES (" + Quote(d.name) + ", " +
                             Quote(d.path) + ", 0, 0, " + std::to_string(d.controllerType) + ")");
    statements.push_back("INSERT INTO " + s + ".syscurconfigs VALUES (103, " +
                         std::to_string(DbUserConnections()) + ", 'user connections')");
    statements.push_back("INSERT INTO " + s + ".syscurconfigs VALUES (123, " +
                         std::to_string(DbSortOrder()) + ", 'default sortorder id')");
    for (const std::string& st : statements) {
        if (!catalog->Execute(st, out)) return false;
        catalog->Cancel();
    }
    return true;
}

// The order of the tests matters. Crash points and armed faults come first, so they cover
// statements the layer answers itself. Then come transactions, the row limit, space queries and
// the check; what is left goes to the catalog, is refused, or goes to the backend. Each path sends
// its outcome to the handlers once, and dbsqlexec has cleared the previous result before.
RETCODE DBPROCESS::Run(const std::string& sql) {
    DbOutcome out;
    std::string n = Normalise(sql);
    count = 0;
    columns = 0;
    // Ends a statement that produced a result. With rows true, dbnextrow may go on to fetch; with
    // false, it reports no more rows at once.
    auto done = [&](bool rows) {
        resultsPending = true;
        inResult = rows;
        resultEnded = !rows;
        return Dispatch(out) ? SUCCEED : FAIL;
    };
    // Leaves resultsPending false, so a dbresults after this failure says there are no more
    // results.
    auto serverError = [&](DBINT number, const std::string& text) {
        out.ServerError(number, text);
        Dispatch(out);
        return FAIL;
    };
    // Every statement a caller sends passes here, whichever backend runs it.
    if (CrashPointsActive()) {
        // The point is passed before any work, so a stop here leaves the statement undone. The
        // prefix also covers "commit transaction".
        if (StartsWith(n, "commit tran"))
            PassCrashPoint(CrashCall::DatabaseCommit, sql);
        else if (!StatementOnlyReads(n))
            PassCrashPoint(CrashCall::DatabaseStatement, sql);
    }
    LONG injected = 0;
    // The statement never reaches the backend, and the transaction flags stay as they were.
    if (FaultStrikes(FaultCall::DatabaseStatement, sql.c_str(), &injected)) {
        InjectedServerError(injected, out);
        Dispatch(out);
        return FAIL;
    }
    const Verb verb = VerbOf(n);
    if (verb == Verb::Begin && (n == "begin transaction" || n == "begin tran")) {
        transactionRequested = true;
        // PostgreSQL reads never wait on writers, so its transaction starts at
        // once; the embedded backend starts its write transaction at the first
        // write (an early write lock would stall every other connection).
        if (conn->Dialect() == DbDialect::Postgres) {
            if (!conn->Execute("BEGIN", out)) {
                Dispatch(out);
                return FAIL;
            }
            conn->Cancel();
            transactionBegun = true;
        }
        return done(false);
    }
    if ((verb == Verb::Commit || verb == Verb::Rollback) &&
        (n == "commit transaction" || n == "commit tran" || n == "rollback transaction" ||
         n == "rollback tran")) {
        // The four texts let through start with c or r, so one letter is enough.
        bool commit = n[0] == 'c';
        if (!transactionRequested)
            return commit ? serverError(3902,
                                        "The COMMIT TRANSACTION request has no corresponding "
                                        "BEGIN TRANSACTION.")
                          : serverError(DBMSG_NO_BEGIN,
                                        "The ROLLBACK TRANSACTION request has no corresponding "
                                        "BEGIN TRANSACTION.");
        // Cleared before the backend is asked, so the caller is out of the transaction even when
        // its end fails.
        transactionRequested = false;
        // Under SQLite a transaction that only read was never started: "begin tran", a SELECT and
        // "commit tran" need nothing from the backend.
        if (!transactionBegun) return done(false);
        transactionBegun = false;
        // PostgreSQL answers a COMMIT in an aborted transaction by rolling back without an error,
        // which the caller would take for a commit.
        if (commit && conn->TransactionAborted()) {
            DbOutcome ignored;
            conn->Execute("ROLLBACK", ignored);
            conn->Cancel();
            return serverError(DBMSG_UNCOMMITTABLE,
                               "The transaction failed earlier and was rolled back; nothing of it "
                               "was committed.");
        }
        bool ok = conn->Execute(commit ? "COMMIT" : "ROLLBACK", out);
        conn->Cancel();
        // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail. The
        // rollback's own outcome is thrown away so that the first error is the one reported.
        if (!ok) {
            DbOutcome ignored;
            conn->Execute("ROLLBACK", ignored);
            conn->Cancel();
        }
        return done(false);
    }
    if (verb == Verb::Set && StartsWith(n, "set rowcount ")) {
        // 13 is the length of "set rowcount ". "set rowcount 50" leaves "50" and limits to 50
        // rows; "5x" stops the parse at x and is a syntax error; 0 lifts the limit.
        std::string number = n.substr(13);
        char* end = nullptr;
        unsigned long long v = std::strtoull(number.c_str(), &end, 10);
        if (number.empty() || *end != 0 || v > 0xFFFFFFFFull)
            return serverError(DBMSG_SYNTAX, "Incorrect syntax near 'rowcount'.");
        // The limit cuts the rows a SELECT returns and nothing else: writes
        // on a pooled connection must never be cut by an earlier search.
        rowLimit = static_cast<DWORD>(v);
        return done(false);
    }
    const int space = verb == Verb::Select ? SpaceQueryIndex(n) : -1;
    if (space >= 0) {
        // The backend measures all eight figures and the query's index picks one, which becomes a
        // single row with one Float column. dbnextrow then serves it without asking the backend.
        double figures[8];
        if (!conn->MeasureSpace(figures, out)) return Dispatch(out), FAIL;
        DbValue v;
        v.kind = DbValue::Float;
        v.real = figures[space];
        synthetic = {{v}};
        syntheticAt = 0;
        useSynthetic = true;
        columns = 1;
        return done(true);
    }
    std::string checked;
    if (verb == Verb::Dbcc && ParseCheck(n, &checked)) {
        // No check is run for this name; the caller gets the closing message as if one had
        // finished.
        if (checked == "master") {
            out.Message(DBMSG_DBCC_DONE, 0,
                        "DBCC execution completed. If DBCC printed error messages, see your "
                        "System Administrator");
            return done(false);
        }
        // The checked name is already in lower case, so the current one is brought to the same
        // form: "Tess" in use matches "dbcc checkdb(TESS)".
        std::string current = Normalise(database);
        if (checked != current)
            return serverError(DBMSG_NO_DATABASE, "The check names the database '" + checked +
                                                      "', which this connection does not use.");
        // A check that fails without recording an error would pass Dispatch as a success, so one
        // is added.
        if (!conn->CheckDatabase(out) && !out.Failed())
            out.Error(SQLESMSG, EXSERVER, "The database check failed.");
        return done(false);
    }
    // "master.dbo." also contains "master.", so it is excluded by name; such a text falls through
    // to the refusal below.
    const char* catalogMark = conn->Dialect() == DbDialect::Sqlite ? "master." : "master_dbo.";
    if (n.find(catalogMark) != std::string::npos && n.find("master.dbo.") == std::string::npos) {
        if (!RefreshCatalog(out)) return Dispatch(out), FAIL;
        active = catalog.get();
    } else if (NamesSqlServerOnly(n)) {
        return serverError(
            DBMSG_UNSUPPORTED,
            "This statement is written for SQL Server and the " +
                std::string(conn->Dialect() == DbDialect::Sqlite ? "SQLite" : "PostgreSQL") +
                " backend has no native form of it: " + sql.substr(0, 120));
    } else {
        active = conn.get();
        bool reads = StartsWith(n, "select") || StartsWith(n, "with") || StartsWith(n, "pragma");
        // The first write after "begin tran" starts the real transaction. BEGIN IMMEDIATE takes
        // SQLite's write lock now, so a lock conflict shows up here, before the write. If it
        // fails, transactionBegun stays false and the next write tries again. PostgreSQL has
        // already begun by this point.
        if (transactionRequested && !transactionBegun && !reads) {
            if (!conn->Execute("BEGIN IMMEDIATE", out)) return Dispatch(out), FAIL;
            conn->Cancel();
            transactionBegun = true;
        }
    }
    std::string text = sql;
    // "SELECT a FROM t;" with a limit of 50 becomes "SELECT a FROM t LIMIT 50"; a semicolon left
    // in would end the statement before the limit. Texts not changed here, such as those starting
    // with "with", are cut in dbnextrow instead.
    if (active == conn.get() && rowLimit != 0 && StartsWith(n, "select") &&
        n.find(" limit ") == std::string::npos) {
        // The server stops at the limit, so no more rows are read or sent.
        while (!text.empty() &&
               (text.back() == ';' || std::isspace(static_cast<unsigned char>(text.back()))))
            text.pop_back();
        text += " LIMIT " + std::to_string(rowLimit);
    }
    if (!active->Execute(text, out)) {
        // The catalog must not stay active after a failure.
        active = conn.get();
        return Dispatch(out), FAIL;
    }
    // Zero columns means a statement without rows, such as an UPDATE.
    columns = active->ColumnCount();
    return done(columns > 0);
}

const char* dbinit() {
    return "DB-Library layer 1.0 (SQLite, PostgreSQL)";
}

// Gives back the previous handler so that the caller can restore it later, as DbCheckDatabase
// does.
DBERRHANDLE_PROC dberrhandle(DBERRHANDLE_PROC handler) {
    return errorHandler.exchange(handler);
}
DBMSGHANDLE_PROC dbmsghandle(DBMSGHANDLE_PROC handler) {
    return messageHandler.exchange(handler);
}

LOGINREC* dblogin() {
    return new LOGINREC;
}
void dbfreelogin(LOGINREC* login) {
    delete login;
}
RETCODE DBSETLUSER(LOGINREC* login, const char* user) {
    if (login == nullptr) return FAIL;
    login->user = user ? user : "";
    return SUCCEED;
}
RETCODE DBSETLPWD(LOGINREC* login, const char* password) {
    if (login == nullptr) return FAIL;
    login->password = password ? password : "";
    return SUCCEED;
}
RETCODE DBSETLAPP(LOGINREC* login, const char* application) {
    if (login == nullptr) return FAIL;
    login->application = application ? application : "";
    return SUCCEED;
}

// Negative values become 0. dbopen hands the value to a new connection, so those already open keep
// theirs.
RETCODE dbsettime(int seconds) {
    commandTimeout = std::max(0, seconds);
    return SUCCEED;
}
RETCODE dbsetlogintime(int seconds) {
    loginTimeout = std::max(0, seconds);
    return SUCCEED;
}
int dbgetmaxprocs() {
    return maxProcesses;
}
// Connections already open above a lowered limit stay open; only new ones are refused.
RETCODE dbsetmaxprocs(int count) {
    if (count < 1) return FAIL;
    maxProcesses = count;
    return SUCCEED;
}

// The caller owns the result and ends it with dbclose. On failure the handlers still get a process
// pointer, but it is deleted on return, so they must not keep it.
DBPROCESS* dbopen(LOGINREC* login, const char* server) {
    if (login == nullptr)
        return Fail(nullptr, SQLENULL, EXPROGRAM, "dbopen needs a login record."), nullptr;
    std::string s = server ? server : "";
    auto p = std::make_unique<DBPROCESS>();
    DbOutcome out;
    // The emulated server allows as many user connections as its
    // configuration says, counted over this process.
    int open = ++openProcesses;
    // The count is raised before the test, so threads racing for the last place each see a
    // different number. With both defaults the limit of 25 applies before the 30 user connections:
    // the 26th open is refused.
    if (open > maxProcesses || open > static_cast<int>(DbUserConnections())) {
        --openProcesses;
        out.Message(DBMSG_NO_CONNECTIONS, 10,
                    "Unable to connect: the maximum number of '" +
                        std::to_string(DbUserConnections()) +
                        "' configured user connections are already opened.");
        out.Error(SQLECONN, EXCOMM,
                  "Unable to connect: SQL Server is unavailable or does not exist.");
        p->Dispatch(out);
        return nullptr;
    }
    // Empty or "(local)" means SQLite; a text with "=" or a postgres URL means PostgreSQL.
    if (s.empty() || s == "(local)")
        p->conn = DbOpenSqlite(out);
    else if (s.find('=') != std::string::npos || StartsWith(s, "postgresql://") ||
             StartsWith(s, "postgres://"))
        p->conn = DbOpenPostgres(s, login->user, login->password, loginTimeout, out);
    else
        out.Error(SQLECONN, EXCOMM,
                  "Unable to connect: the server name is neither empty (the embedded database) "
                  "nor a PostgreSQL connection string.");
    if (!p->conn) {
        --openProcesses;
        // Makes sure a failed open reaches the error handler even if the backend gave no reason.
        if (!out.Failed()) out.Error(SQLECONN, EXCOMM, "Unable to connect.");
        p->Dispatch(out);
        return nullptr;
    }
    p->conn->SetCommandTimeout(commandTimeout);
    p->active = p->conn.get();
    p->Dispatch(out);
    return p.release();
}

// Switches the database. Unread rows must be read or cancelled first. When the switch fails, the
// recorded database, transaction flags and row limit stay unchanged.
RETCODE dbuse(DBPROCESS* p, const char* name) {
    if (p == nullptr || name == nullptr) return FAIL;
    if (p->inResult && !p->resultEnded)
        return Fail(p, SQLERPND, EXPROGRAM,
                    "Attempt to initiate a new SQL Server operation with results pending.");
    p->EndResult();
    DbOutcome out;
    bool ok = p->conn->Use(name, out);
    if (ok) {
        p->database = name;
        // These belong to the earlier use of the connection; kept, they would cut or group the
        // next user's statements.
        p->transactionRequested = p->transactionBegun = false;
        p->rowLimit = 0;
        out.Message(DBMSG_CONTEXT_CHANGED, 0,
                    std::string("Changed database context to '") + name + "'.");
    }
    return p->Dispatch(out) && ok ? SUCCEED : FAIL;
}

void dbclose(DBPROCESS* p) {
    if (p == nullptr) return;
    // Comes first because it may cancel through active, which points into catalog or conn.
    p->EndResult();
    p->catalog.reset();
    p->conn.reset();
    --openProcesses;
    delete p;
}

void dbexit() {}

RETCODE dbcmd(DBPROCESS* p, const char* text) {
    if (p == nullptr || text == nullptr) return FAIL;
    if (p->inResult && !p->resultEnded)
        return Fail(p, SQLERPND, EXPROGRAM,
                    "Attempt to initiate a new SQL Server operation with results pending.");
    if (p->sent) {
        p->command.clear();
        p->sent = false;
    }
    // Added without a separator, so "SELECT a " and "FROM t" make one statement and the caller
    // supplies the blank.
    p->command += text;
    return SUCCEED;
}

void dbfreebuf(DBPROCESS* p) {
    if (p == nullptr) return;
    p->command.clear();
    p->sent = false;
}

const char* dbcmdtext(DBPROCESS* p) {
    return p ? p->command.c_str() : "";
}

// Runs the gathered text. Called again without a new dbcmd, it runs the same text once more.
RETCODE dbsqlexec(DBPROCESS* p) {
    if (p == nullptr) return FAIL;
    if (p->inResult && !p->resultEnded)
        return Fail(p, SQLERPND, EXPROGRAM,
                    "Attempt to initiate a new SQL Server operation with results pending.");
    p->EndResult();
    // Old bindings point into variables of the previous reader, which may be gone.
    p->binds.clear();
    p->resultsPending = false;
    // Set before the run, so a failed command is also replaced by the next dbcmd, not added to.
    p->sent = true;
    return p->Run(p->command);
}

// A run gives one result at most: the first call succeeds, the next says there are no more and
// drops rows left unread.
RETCODE dbresults(DBPROCESS* p) {
    if (p == nullptr) return FAIL;
    if (!p->resultsPending) {
        p->EndResult();
        return NO_MORE_RESULTS;
    }
    p->resultsPending = false;
    return SUCCEED;
}

int dbnumcols(DBPROCESS* p) {
    return p ? p->columns : 0;
}

// Columns count from 1 and are known only after dbsqlexec. The variable must stay valid as long as
// rows are read, as dbnextrow writes into it. For NTBSTRINGBIND, varlen includes the closing NUL,
// hence at least 1.
RETCODE dbbind(DBPROCESS* p, int column, int vartype, DBINT varlen, BYTE* varaddr) {
    if (p == nullptr) return FAIL;
    if (column < 1 || column > p->columns || varaddr == nullptr || vartype < NTBSTRINGBIND ||
        vartype > BITBIND || ((vartype == NTBSTRINGBIND || vartype == BINARYBIND) && varlen < 1))
        return Fail(p, SQLEBIND, EXPROGRAM, "dbbind: bad column, type or length.");
    // Sized for all columns at once; growing here keeps an indicator that dbnullbind may already
    // have set.
    if (p->binds.size() < static_cast<size_t>(p->columns)) p->binds.resize(p->columns);
    Bind& b = p->binds[column - 1];
    b.vartype = vartype;
    b.varlen = varlen;
    b.address = varaddr;
    return SUCCEED;
}

RETCODE dbnullbind(DBPROCESS* p, int column, DBINT* indicator) {
    if (p == nullptr || column < 1 || column > p->columns)
        return Fail(p, SQLEBIND, EXPROGRAM, "dbnullbind: bad column.");
    if (p->binds.size() < static_cast<size_t>(p->columns)) p->binds.resize(p->columns);
    p->binds[column - 1].indicator = indicator;
    return SUCCEED;
}

namespace {

// Text is read up to its first character that is no digit: "12abc" gives 12. NULL and blobs give
// 0.
long long AsInteger(const DbValue& v) {
    switch (v.kind) {
        case DbValue::Integer:
            return v.integer;
        case DbValue::Float:
            return static_cast<long long>(v.real);
        case DbValue::Text:
            return std::strtoll(v.bytes.c_str(), nullptr, 10);
        default:
            return 0;
    }
}

// Copies a value into its bound variable; NULL gives DB-Library's null
// values (zero, the empty text, zero bytes).
void Store(const DbValue& v, const Bind& b) {
    // The indicator tells the caller what happened: -1 for NULL, 0 for a value stored whole, or
    // the full length when it was cut.
    DBINT indicator = v.kind == DbValue::Null ? -1 : 0;
    switch (b.vartype) {
        case NTBSTRINGBIND: {
            std::string text;
            if (v.kind == DbValue::Text || v.kind == DbValue::Blob)
                text = v.bytes;
            else if (v.kind == DbValue::Integer)
                text = std::to_string(v.integer);
            else if (v.kind == DbValue::Float)
                text = std::to_string(v.real);
            // With varlen 10, a text of 12 bytes is cut to 9, the NUL goes to index 9 and the
            // indicator becomes 12.
            size_t n = std::min(text.size(), static_cast<size_t>(b.varlen - 1));
            if (n < text.size()) indicator = static_cast<DBINT>(text.size());
            std::memcpy(b.address, text.data(), n);
            b.address[n] = 0;
            break;
        }
        case TINYBIND:
        case BITBIND: {
            // Only the low byte is kept: 300 becomes 44. memcpy is used because the caller's
            // address need not be aligned.
            BYTE x = static_cast<BYTE>(AsInteger(v));
            std::memcpy(b.address, &x, 1);
            break;
        }
        case SMALLBIND: {
            int16_t x = static_cast<int16_t>(AsInteger(v));
            std::memcpy(b.address, &x, 2);
            break;
        }
        case INTBIND: {
            int32_t x = static_cast<int32_t>(AsInteger(v));
            std::memcpy(b.address, &x, 4);
            break;
        }
        case FLT8BIND: {
            // Text is parsed as a floating number here, since AsInteger would lose its fraction.
            double x = v.kind == DbValue::Float  ? v.real
                       : v.kind == DbValue::Text ? std::strtod(v.bytes.c_str(), nullptr)
                                                 : static_cast<double>(AsInteger(v));
            std::memcpy(b.address, &x, 8);
            break;
        }
        case BINARYBIND: {
            // Cleared first, so a shorter value is followed by zero bytes: 4 bytes in a field of
            // 16 leave 12 zeros.
            std::memset(b.address, 0, b.varlen);
            if (v.kind == DbValue::Text || v.kind == DbValue::Blob) {
                size_t n = std::min(v.bytes.size(), static_cast<size_t>(b.varlen));
                if (n < v.bytes.size()) indicator = static_cast<DBINT>(v.bytes.size());
                std::memcpy(b.address, v.bytes.data(), n);
            }
            break;
        }
    }
    if (b.indicator) *b.indicator = indicator;
}

}  // namespace

// Fetches a row, from the synthetic list or the active connection, keeps it for dbdata and copies
// it into the bound variables.
STATUS dbnextrow(DBPROCESS* p) {
    if (p == nullptr) return FAIL;
    if (!p->inResult || p->resultEnded) return NO_MORE_ROWS;
    // Catches results that got no LIMIT in Run. With a limit of 2, rows are given at counts 0 and
    // 1, and the third call ends the result.
    if (p->rowLimit != 0 && static_cast<DWORD>(p->count) >= p->rowLimit) {
        p->EndResult();
        return NO_MORE_ROWS;
    }
    int got;
    DbOutcome out;
    if (p->useSynthetic) {
        got = p->syntheticAt < p->synthetic.size() ? 1 : 0;
        if (got) p->row = p->synthetic[p->syntheticAt++];
    } else {
        got = p->active->Fetch(p->row, out);
    }
    if (got < 0) {
        p->resultEnded = true;
        p->inResult = false;
        p->active = p->conn.get();
        p->Dispatch(out);
        return FAIL;
    }
    if (got == 0) {
        p->resultEnded = true;
        p->inResult = false;
        p->haveRow = false;
        p->active = p->conn.get();
        p->Dispatch(out);
        return NO_MORE_ROWS;
    }
    p->haveRow = true;
    ++p->count;
    // Binds may be empty or shorter than the row; columns without an address are passed over.
    for (size_t i = 0; i < p->binds.size() && i < p->row.size(); ++i)
        if (p->binds[i].address) Store(p->row[i], p->binds[i]);
    return REG_ROW;
}

// The pointer leads into the current row and holds only until the next row is fetched. dbdatlen
// gives the size to read.
const BYTE* dbdata(DBPROCESS* p, int column) {
    if (p == nullptr || !p->haveRow || column < 1 || column > static_cast<int>(p->row.size()))
        return nullptr;
    DbValue& v = p->row[column - 1];
    switch (v.kind) {
        case DbValue::Null:
            return nullptr;
        case DbValue::Integer:
            return reinterpret_cast<const BYTE*>(&v.integer);
        case DbValue::Float:
            return reinterpret_cast<const BYTE*>(&v.real);
        default:
            return reinterpret_cast<const BYTE*>(v.bytes.data());
    }
}

// -1 means no such row or column. NULL and an empty text both give 0; dbdata tells them apart,
// returning a null pointer for NULL only.
DBINT dbdatlen(DBPROCESS* p, int column) {
    if (p == nullptr || !p->haveRow || column < 1 || column > static_cast<int>(p->row.size()))
        return -1;
    const DbValue& v = p->row[column - 1];
    switch (v.kind) {
        case DbValue::Null:
            return 0;
        case DbValue::Integer:
            return sizeof v.integer;
        case DbValue::Float:
            return sizeof v.real;
        default:
            return static_cast<DBINT>(v.bytes.size());
    }
}

// Counts the rows dbnextrow has given so far; a write leaves it at 0.
DBINT dbcount(DBPROCESS* p) {
    return p ? p->count : -1;
}

// Drops the rows but, unlike dbcancel, leaves a result that dbresults has not yet announced.
RETCODE dbcanquery(DBPROCESS* p) {
    if (p == nullptr) return FAIL;
    p->EndResult();
    p->active = p->conn.get();
    return SUCCEED;
}

RETCODE dbcancel(DBPROCESS* p) {
    if (p == nullptr) return FAIL;
    p->EndResult();
    p->resultsPending = false;
    p->active = p->conn.get();
    return SUCCEED;
}

// Fills the buffer with NUL-ended names and one more NUL after the last.
int dbserverenum(USHORT mode, char* buffer, USHORT length, USHORT* count) {
    if (buffer == nullptr || (mode & (NET_SEARCH | LOC_SEARCH)) == 0) return ENUM_FAILED;
    // The embedded database is the one server this machine always has;
    // PostgreSQL servers are named by their connection strings, never found.
    const char* names[] = {"(local)"};
    USHORT found = 0;
    size_t used = 0;
    int rc = ENUM_SUCCESS;
    for (const char* n : names) {
        // "(local)" needs 8 bytes with its NUL, and the closing NUL makes 9: a buffer of 8 gives
        // MORE_DATA. The name is still counted, so the caller learns how many there are.
        size_t need = std::strlen(n) + 1;
        ++found;
        if (used + need + 1 > length) {
            rc = MORE_DATA;
            continue;
        }
        std::memcpy(buffer + used, n, need);
        used += need;
    }
    if (length > used) buffer[used] = 0;
    if (count) *count = found;
    return rc;
}

DbDialect dbdialect(DBPROCESS* p) {
    return p && p->conn ? p->conn->Dialect() : DbDialect::Sqlite;
}
// Tells what the caller asked for, so it is TRUE under SQLite even before the first write starts
// the transaction.
BOOL dbintransaction(DBPROCESS* p) {
    return p && p->transactionRequested ? TRUE : FALSE;
}
DWORD dbstatementsprepared(DBPROCESS* p) {
    return p && p->conn ? static_cast<DWORD>(p->conn->StatementsPrepared()) : 0;
}

DWORD DbUserConnections() {
    return ReadDword("UserConnections", 30);
}
DWORD DbSortOrder() {
    return ReadDword("SortOrder", 52);
}
DWORD DbBusyTimeoutMs() {
    return ReadDword("BusyTimeoutMs", 2000);
}

// Keeps names plain enough to be put unquoted into a statement, as DbCheckDatabase does. The
// reserved names are compared in lower case, so "Master" is refused too.
bool DbValidName(const std::string& name) {
    if (name.empty() || name.size() > 30) return false;
    if (!std::isalpha(static_cast<unsigned char>(name[0])) && name[0] != '_') return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower != "master" && lower != "postgres" && lower != "template0" && lower != "template1";
}

DWORD DbAddBackupDevice(const std::string& name, const std::string& path) {
    if (name.empty() || name.size() > 30 || path.empty() || path[0] != '/' || path.size() > 127)
        return ERROR_INVALID_PARAMETER;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return ERROR_INVALID_NAME;
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDevicesKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD type = 0, size = 0;
    // A null buffer asks only whether the value exists. An existing device is never overwritten.
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        RegCloseKey(key);
        return ERROR_ALREADY_EXISTS;
    }
    rc = RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                        static_cast<DWORD>(path.size() + 1));
    RegCloseKey(key);
    return rc;
}

DWORD DbListBackupDevices(std::vector<DbBackupDevice>* devices) {
    devices->clear();
    HKEY key = nullptr;
    // No key means no device was ever added: an empty list, not an error.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDevicesKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ERROR_SUCCESS;
    for (DWORD i = 0;; ++i) {
        char name[kRegMaxNameLength + 1];
        BYTE value[1024];
        // One byte is held back, so size is at most 1023 and the NUL written at value[size] stays
        // inside the array.
        DWORD nameLength = sizeof name, type = 0, size = sizeof value - 1;
        if (RegEnumValueA(key, i, name, &nameLength, nullptr, &type, value, &size) != ERROR_SUCCESS)
            break;
        if (type != REG_SZ) continue;
        value[size] = 0;
        std::string path = reinterpret_cast<char*>(value);
        while (!path.empty() && path.back() == 0) path.pop_back();
        // The path alone decides the controller type: 5 for these tape devices, 2 for anything
        // else. RefreshCatalog shows it as cntrltype.
        bool tape = StartsWith(path, "/dev/st") || StartsWith(path, "/dev/nst");
        devices->push_back({name, path, tape ? 5u : 2u});
    }
    RegCloseKey(key);
    return ERROR_SUCCESS;
}

// Takes the same forms of server as dbopen and hands the schema to the matching backend; each
// refusal here also sets error.
DWORD DbCreateDatabase(const std::string& server, const std::string& name,
                       const std::string& schema, std::string* error) {
    if (!DbValidName(name)) {
        *error = "'" + name +
                 "' is not a database name: a letter or _, then letters, digits or _, at most 30 "
                 "characters, and not a name the server reserves";
        return ERROR_INVALID_NAME;
    }
    if (server.empty() || server == "(local)") return DbCreateSqlite(name, schema, error);
    if (server.find('=') != std::string::npos || StartsWith(server, "postgresql://") ||
        StartsWith(server, "postgres://"))
        return DbCreatePostgres(server, name, schema, error);
    *error = "the server must be empty (the embedded database) or a PostgreSQL connection string";
    return ERROR_INVALID_PARAMETER;
}

// Checks a database through this layer's own calls: open, use, check, then read the version from
// the service table. The first step that fails sets the result. The handlers are swapped for the
// whole process meanwhile, and version is written only when a row was read.
DWORD DbCheckDatabase(const std::string& server, const std::string& name, std::string* version,
                      std::string* error) {
    struct Collector {
        // Held per thread, so messages other threads receive while these handlers are installed do
        // not mix into this text.
        static std::string& Text() {
            thread_local std::string text;
            return text;
        }
        static int Message(DBPROCESS*, DBINT number, int, int severity, const char* text) {
            // Leaves out the two routine notices unless they are severe; the rest are joined line
            // by line.
            if (severity > 10 || (number != DBMSG_CONTEXT_CHANGED && number != DBMSG_DBCC_DONE))
                Text() += std::string(Text().empty() ? "" : "\n") + text;
            return 0;
        }
        static int Error(DBPROCESS*, int, int, int, const char* text, const char*) {
            // Used only when no message came first, as a server message says more than the general
            // error after it.
            if (Text().empty()) Text() = text;
            return INT_CANCEL;
        }
    };
    Collector::Text().clear();
    DBMSGHANDLE_PROC oldMessage = dbmsghandle(Collector::Message);
    DBERRHANDLE_PROC oldError = dberrhandle(Collector::Error);
    LOGINREC* login = dblogin();
    DWORD result = ERROR_SUCCESS;
    DBPROCESS* p = dbopen(login, server.c_str());
    // Stops at the first call that fails. It is used only once p is known not to be null.
    auto run = [&](const std::string& sql) {
        return dbcmd(p, sql.c_str()) == SUCCEED && dbsqlexec(p) == SUCCEED &&
               dbresults(p) == SUCCEED;
    };
    if (p == nullptr) {
        result = ERROR_CONNECTION_REFUSED;
    } else if (dbuse(p, name.c_str()) != SUCCEED) {
        result = ERROR_NOT_FOUND;
    } else if (!run("dbcc checkdb(" + name + ")")) {
        result = ERROR_INVALID_DATA;
    } else if (!run("SELECT currentVersion FROM service")) {
        result = ERROR_INVALID_DATA;
    } else {
        char value[66];
        dbbind(p, 1, NTBSTRINGBIND, sizeof value, reinterpret_cast<BYTE*>(value));
        int rows = 0;
        // Reads to the end even after the first row, both to count the rows and to leave none
        // pending.
        while (dbnextrow(p) == REG_ROW) {
            if (++rows == 1) *version = value;
        }
        if (rows != 1) {
            Collector::Text() = rows == 0 ? "the database has no service row"
                                          : "the database has more than one service row";
            result = ERROR_INVALID_DATA;
        }
    }
    if (p) dbclose(p);
    dbfreelogin(login);
    // Each path reaches this point, as nothing returns earlier; a new early return would leave the
    // handlers swapped.
    dbmsghandle(oldMessage);
    dberrhandle(oldError);
    if (result != ERROR_SUCCESS) *error = Collector::Text();
    return result;
}
