// The PostgreSQL backend through libpq. Rows stream in single-row mode, so a
// large result is never held whole in memory.
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "platform/dblib_backend.h"
#include "platform/errors.h"
#include "platform/registry.h"

namespace {

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// A failed connection: libpq gives only the text.
void MapConnectFailure(const std::string& text, DbOutcome& out) {
    // This test has to come before the login branch, whose bare "does not exist" also catches a
    // missing role. Text such as: database "x" does not exist, ends here, while: role "x" does not
    // exist, falls through and is reported as a failed login.
    if (Contains(text, "database \"") && Contains(text, "does not exist")) {
        out.ServerError(DBMSG_NO_DATABASE,
                        "Attempt to locate entry in Sysdatabases for database by name failed. No "
                        "entry found with that name. (" +
                            text + ")");
    } else if (Contains(text, "password authentication failed") ||
               Contains(text, "does not exist") || Contains(text, "no password supplied") ||
               Contains(text, "authentication failed") ||
               Contains(text, "not permitted to log in") ||
               Contains(text, "no pg_hba.conf entry")) {
        // The message and the error are set separately because ServerError would put the general
        // SQLESMSG in the error, and the caller could not tell a refused login from other server
        // failures.
        out.Message(DBMSG_LOGIN_FAILED, 11, "Login failed: " + text);
        out.Error(SQLEPWD, EXSERVER, "Login incorrect.");
    } else if (Contains(text, "too many clients") || Contains(text, "remaining connection slots")) {
        out.Message(DBMSG_NO_CONNECTIONS, 10,
                    "Unable to connect: the maximum number of configured user connections are "
                    "already opened. (" +
                        text + ")");
        out.Error(SQLECONN, EXCOMM,
                  "Unable to connect: SQL Server is unavailable or does not exist.");
    } else if (Contains(text, "timeout expired")) {
        out.Error(SQLETIME, EXTIME, "SQL Server connection timed out.");
    } else {
        // Text that matches none of the known phrases still gives an error, with libpq's wording
        // kept in brackets so the cause is not lost.
        out.Error(SQLECONN, EXCOMM,
                  "Unable to connect: SQL Server is unavailable or does not exist. (" + text + ")");
    }
}

// A failed statement, by its SQLSTATE.
void MapFailure(const PGresult* res, PGconn* conn, DbOutcome& out) {
    // Without a result there is no SQLSTATE, so the state stays empty and the text comes from the
    // connection instead. That happens when a statement could not be sent or no result came back.
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    std::string text = res ? PQresultErrorMessage(res) : PQerrorMessage(conn);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::string s = state ? state : "";
    // Exact states are tested before their two-character classes. 42P01 must give "Invalid object
    // name" and 42703 "Invalid column name", while another state of class 42, such as 42601, falls
    // through to the syntax message. Moving the class tests up would hide the specific ones.
    if (s == "40P01" || s == "40001" || s == "55P03")
        out.ServerError(DBMSG_DEADLOCK,
                        "Your transaction was deadlocked with another process and has been "
                        "chosen as deadlock victim. Rerun your transaction. (" +
                            text + ")",
                        13);
    else if (s == "23505")
        out.ServerError(DBMSG_DUPLICATE_KEY, "Cannot insert duplicate key row: " + text, 14);
    else if (s == "42703")
        out.ServerError(DBMSG_BAD_COLUMN, "Invalid column name: " + text);
    else if (s == "42P01")
        out.ServerError(DBMSG_BAD_OBJECT, "Invalid object name: " + text);
    else if (s == "57014")
        out.Error(SQLETIME, EXTIME, "SQL Server connection timed out.");
    else if (s == "53100" || s == "53200" || s == "54000")
        out.ServerError(DBMSG_DATABASE_FULL,
                        "Can't allocate space for object in database because the database is "
                        "full. (" +
                            text + ")",
                        17);
    else if (s.compare(0, 2, "22") == 0)
        out.ServerError(DBMSG_CONVERSION, "Conversion failed: " + text);
    else if (s.compare(0, 2, "42") == 0)
        out.ServerError(DBMSG_SYNTAX, "Incorrect syntax: " + text, 15);
    else if (s.empty() && PQstatus(conn) != CONNECTION_OK)
        out.Error(20006, EXCOMM, "Write to SQL Server failed: " + text);
    else
        out.ServerError(DBMSG_UNSUPPORTED, text);
}

// A character that is no hex digit counts as 0, unlike HexDigit in the form code, which returns
// -1. The one caller, Convert, uses it on bytea text written by the server.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// A database is made under a name of this form and renamed once complete
// (DbCreatePostgres); one that is not complete is no database of anyone's.
constexpr char kNewDatabasePrefix[] = "_tqnew_";

// The array's size includes its terminating zero, hence the minus one: seven characters are
// compared. A name shorter than the prefix compares unequal.
bool IsNewDatabaseName(const std::string& name) {
    return name.compare(0, sizeof kNewDatabasePrefix - 1, kNewDatabasePrefix) == 0;
}

// One libpq session and at most one statement in progress on it. Execute sends the statement and
// reads as far as the first row, Fetch hands over that row and then reads the rest one by one, and
// Drain brings the session back to rest, which libpq requires before another command can be sent.
// Use replaces the whole session, since a PostgreSQL session cannot change its database.
class PgConnection : public DbConnection {
  public:
    ~PgConnection() override {
        // The statement must be ended while the session still exists, as Drain also frees the row
        // kept in first_. With no connection made, nothing is running and both steps do nothing.
        Drain(false);
        if (conn_) PQfinish(conn_);
    }

    // The connection string's options, with the login's user and password
    // where the string names none, and never a password of the string.
    bool Prepare(const std::string& conninfo, const std::string& user, const std::string& password,
                 int loginTimeout, DbOutcome& out) {
        char* err = nullptr;
        PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
        if (options == nullptr) {
            out.Error(
                SQLECONN, EXCOMM,
                std::string("The server's connection string cannot be read: ") + (err ? err : ""));
            PQfreemem(err);
            return false;
        }
        // The array ends with an entry whose keyword is null. It lists every option libpq knows,
        // so those the string left unset are skipped and libpq's own defaults go on applying to
        // them.
        for (PQconninfoOption* o = options; o->keyword; ++o) {
            if (o->val == nullptr || *o->val == 0) continue;
            if (std::strcmp(o->keyword, "password") == 0) {
                // The options are libpq's memory and must be freed on this early return as well as
                // after the loop.
                PQconninfoFree(options);
                out.Error(SQLECONN, EXCOMM,
                          "The server's connection string holds a password; the password is "
                          "kept only in its protected setting.");
                return false;
            }
            params_[o->keyword] = o->val;
        }
        PQconninfoFree(options);
        // A user named in the string wins over the login's user, whereas the login's password and
        // a positive timeout are put in whatever the string says. The parameters are kept because
        // Use connects again with them.
        if (!params_.count("user") && !user.empty()) params_["user"] = user;
        if (!password.empty()) params_["password"] = password;
        if (loginTimeout > 0) params_["connect_timeout"] = std::to_string(loginTimeout);
        params_["client_encoding"] = "UTF8";
        // The first session goes to the "postgres" database; Use moves on to the wanted one.
        return Connect("postgres", out);
    }

    DbDialect Dialect() const override { return DbDialect::Postgres; }

    bool Use(const std::string& name, DbOutcome& out) override {
        if (!DbValidName(name)) {
            out.ServerError(DBMSG_NO_DATABASE,
                            "Attempt to locate entry in Sysdatabases for database '" + name +
                                "' by name failed.");
            return false;
        }
        // The old session is set aside, not closed, until the new one is up. If connecting fails
        // it is put back, and the caller goes on in the database it had. Failures are gathered in
        // a separate outcome, which replaces the caller's only in that case.
        PGconn* old = conn_;
        conn_ = nullptr;
        DbOutcome attempt;
        if (!Connect(name, attempt)) {
            conn_ = old;
            out = attempt;
            return false;
        }
        if (old) PQfinish(old);
        return true;
    }

    bool Execute(const std::string& sql, DbOutcome& out) override {
        Drain(false);
        // The transaction status means something only once Drain has ended the previous command;
        // while one runs libpq reports it as active. This is why the later readings of the status
        // also follow a Drain.
        aborted_ = PQtransactionStatus(conn_) == PQTRANS_INERROR;
        if (!aborted_) Deallocate();
        // While a command runs libpq reports only that it runs, so note now
        // whether it runs inside a transaction block.
        lastBlock_ = PQtransactionStatus(conn_) != PQTRANS_IDLE;
        DbStatementForm form;
        // In an aborted transaction the server refuses everything but its end, so neither a
        // savepoint nor a prepare is tried and the text is sent as it is.
        const std::string* name = aborted_ ? nullptr : Prepared(sql, &form);
        int sent;
        if (name) {
            std::vector<const char*> values;
            std::vector<std::string> numbers;
            // The array passed to libpq points into these strings. Without the reserve, a growing
            // vector would move them, and short strings keep their characters inside the object,
            // so earlier pointers would dangle.
            numbers.reserve(form.values.size());
            for (const DbValue& v : form.values) {
                if (v.kind == DbValue::Integer) {
                    numbers.push_back(std::to_string(v.integer));
                    values.push_back(numbers.back().c_str());
                } else {
                    values.push_back(v.bytes.c_str());
                }
            }
            sent = PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(values.size()),
                                       values.data(), nullptr, nullptr, 0);
        } else {
            // No parameters are passed, but this call uses the extended protocol, in which the
            // server accepts one statement per call. A text holding several statements separated
            // by semicolons is refused.
            sent = PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
        }
        if (!sent) {
            MapFailure(nullptr, conn_, out);
            return false;
        }
        running_ = true;
        // libpq accepts this only directly after sending and before the first result is read.
        // Later it has no effect, and the whole result would be collected in memory.
        PQsetSingleRowMode(conn_);
        PGresult* res = PQgetResult(conn_);
        if (res == nullptr) {
            running_ = false;
            columns_ = 0;
            return true;
        }
        ExecStatusType st = PQresultStatus(res);
        columns_ = PQnfields(res);
        if (st == PGRES_SINGLE_TUPLE) {
            // Whether a statement succeeded is known only from its first result, so that row is
            // already read here. It is kept for the first Fetch, which would otherwise skip it.
            first_ = res;
            return true;
        }
        if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
            PQclear(res);
            // A statement without rows ends here: an empty SELECT, or an INSERT. The remaining
            // null result must still be read, and ended_ is set after Drain because Drain clears
            // it.
            Drain(true);
            ended_ = true;
            return true;
        }
        MapFailure(res, conn_, out);
        PQclear(res);
        Drain(true);
        aborted_ = PQtransactionStatus(conn_) == PQTRANS_INERROR;
        return false;
    }

    int ColumnCount() const override { return columns_; }

    int Fetch(std::vector<DbValue>& row, DbOutcome& out) override {
        // Covers a statement that has ended, one that failed and one that was cancelled: each of
        // them gives the end of the rows and not an error.
        if (ended_ || (!running_ && first_ == nullptr)) return 0;
        PGresult* res = first_;
        first_ = nullptr;
        if (res == nullptr) res = PQgetResult(conn_);
        if (res == nullptr) {
            running_ = false;
            ended_ = true;
            return 0;
        }
        ExecStatusType st = PQresultStatus(res);
        // In single-row mode each row arrives as its own result, and a last one with no rows and
        // this status marks a successful end. For three rows Fetch returns 1, 1, 1 and then 0.
        if (st == PGRES_TUPLES_OK) {
            PQclear(res);
            Drain(true);
            ended_ = true;
            return 0;
        }
        // A statement can still fail after some rows were delivered, for example on a division by
        // zero in a later row or on the timeout. The rows already handed over stay with the
        // caller.
        if (st != PGRES_SINGLE_TUPLE) {
            MapFailure(res, conn_, out);
            PQclear(res);
            Drain(true);
            aborted_ = PQtransactionStatus(conn_) == PQTRANS_INERROR;
            return -1;
        }
        // The caller's vector is reused from row to row, so Convert has to reset what the previous
        // row left in it.
        row.resize(columns_);
        for (int i = 0; i < columns_; ++i) Convert(res, i, row[i]);
        PQclear(res);
        return 1;
    }

    void Cancel() override { Drain(false); }

    void ListDatabases(std::vector<std::string>& names) override {
        PGresult* res = Simple("SELECT datname FROM pg_database WHERE NOT datistemplate");
        if (res && PQresultStatus(res) == PGRES_TUPLES_OK)
            for (int r = 0; r < PQntuples(res); ++r)
                if (DbValidName(PQgetvalue(res, r, 0)) && !IsNewDatabaseName(PQgetvalue(res, r, 0)))
                    names.push_back(PQgetvalue(res, r, 0));
        PQclear(res);
    }

    bool MeasureSpace(double figures[8], DbOutcome& out) override {
        PGresult* res = Simple("SELECT pg_database_size(current_database())::float8");
        if (res == nullptr || PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) {
            MapFailure(res, conn_, out);
            PQclear(res);
            return false;
        }
        double reserved = std::strtod(PQgetvalue(res, 0, 0), nullptr);
        PQclear(res);
        // The server's disk is not ours to see: the space the database may
        // take is a setting (megabytes).
        double data = static_cast<double>(QuotaMB()) * 1048576.0;
        double freeBytes = data - reserved;
        figures[0] = data;
        figures[1] = data;
        // Log and mixed space are given as zero, since the query measures one size for the whole
        // database.
        figures[2] = 0;
        figures[3] = 0;
        figures[4] = reserved;
        // A quota of 0 would divide by zero, so both percentages are then 0.
        figures[5] = data > 0 ? 100.0 * reserved / data : 0;
        figures[6] = freeBytes;
        figures[7] = data > 0 ? 100.0 * freeBytes / data : 0;
        return true;
    }

    bool CheckDatabase(DbOutcome& out) override {
        Drain(false);
        bool healthy = true;
        PGresult* ext = Simple("SELECT 1 FROM pg_extension WHERE extname = 'amcheck'");
        // The extension decides how each table is checked below. If this query itself fails, the
        // check goes on with the plain reading of rows.
        bool amcheck = ext && PQresultStatus(ext) == PGRES_TUPLES_OK && PQntuples(ext) == 1;
        PQclear(ext);
        PGresult* tables = Simple(
            "SELECT c.oid::text, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = "
            "c.relnamespace WHERE n.nspname = 'public' AND c.relkind = 'r' ORDER BY c.relname");
        if (tables == nullptr || PQresultStatus(tables) != PGRES_TUPLES_OK) {
            MapFailure(tables, conn_, out);
            PQclear(tables);
            return false;
        }
        // The list is a complete result of its own, so it stays readable while Simple runs further
        // commands on the same session. A bad table does not stop the loop: the following tables
        // are checked and reported too.
        for (int r = 0; r < PQntuples(tables); ++r) {
            std::string oid = PQgetvalue(tables, r, 0), name = PQgetvalue(tables, r, 1);
            // Without amcheck, reading every row at least finds unreadable pages.
            std::string sql = amcheck ? "SELECT count(*) FROM verify_heapam(" + oid + "::oid)"
                                      : "SELECT count(*) FROM public.\"" + name + "\"";
            PGresult* res = Simple(sql.c_str());
            if (res == nullptr || PQresultStatus(res) != PGRES_TUPLES_OK) {
                healthy = false;
                out.Message(2540, 16,
                            "Table " + name + ": " + (res ? PQresultErrorMessage(res) : ""));
            } else if (amcheck && std::strcmp(PQgetvalue(res, 0, 0), "0") != 0) {
                healthy = false;
                out.Message(2540, 16,
                            "Table " + name + " has " + PQgetvalue(res, 0, 0) + " damaged tuples");
            } else {
                out.Message(2536, 0, "Checking " + name);
            }
            PQclear(res);
        }
        PQclear(tables);
        out.Message(DBMSG_DBCC_DONE, 0,
                    "DBCC execution completed. If DBCC printed error messages, see your System "
                    "Administrator");
        // The error is set once, after the loop, so the outcome holds the messages of every table
        // followed by a single failure.
        if (!healthy) out.Error(SQLESMSG, EXSERVER, "The database check found damage.");
        return healthy;
    }

    bool TransactionAborted() const override { return aborted_; }

    size_t StatementsPrepared() const override { return cache_.Prepared(); }

    void SetCommandTimeout(int seconds) override {
        // The value is kept even when there is no session yet, and Connect applies it to each new
        // one. Setting it on an open session ends the statement in progress, because ApplyTimeout
        // goes through Simple.
        timeout_ = seconds;
        ApplyTimeout();
    }

    PGconn* Raw() { return conn_; }

  private:
    // The name of the statement's prepared form (prepared on first use) and
    // the form, or null: the text is then sent as it is. A form is prepared
    // inside a transaction only under a savepoint, since a refused one would
    // end the transaction. Text values go as text, numbers typed as the
    // server types the literal (integer, else bigint).
    const std::string* Prepared(const std::string& sql, DbStatementForm* form) {
        if (!conformingStrings_) return nullptr;
        *form = DbFormOf(sql, DbDialect::Postgres);
        if (!form->cacheable) return nullptr;
        // A form the server refused before is found with its flag false and gives null. The
        // statement is then sent as plain text, and an error the user sees speaks of the statement
        // as written.
        if (auto* entry = cache_.Find(form->shape)) return entry->first ? &entry->second : nullptr;
        std::vector<Oid> types;
        // Type 0 leaves the choice to the server, which infers it from the place of the
        // placeholder. For "WHERE id = 7" the shape ends in "id = $1" and the type is 23;
        // 3000000000 does not fit in 32 bits and gets 20. A minus sign stays in the shape, so the
        // values here are not negative.
        for (const DbValue& v : form->values)
            types.push_back(v.kind != DbValue::Integer                                ? 0
                            : v.integer >= -2147483648LL && v.integer <= 2147483647LL ? 23
                                                                                      : 20);
        const bool block = PQtransactionStatus(conn_) == PQTRANS_INTRANS;
        if (block && !Command("SAVEPOINT tq_prepare")) return nullptr;
        // The counter grows for refused forms as well and is not reset by a new session, so a name
        // is not used twice, even while an older statement still waits in retired_.
        const std::string name = "tqs" + std::to_string(++statements_);
        PGresult* res = PQprepare(conn_, name.c_str(), form->shape.c_str(),
                                  static_cast<int>(types.size()), types.data());
        const bool prepared = PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
        // On a refusal the rollback makes the transaction usable again, and the release then
        // removes the savepoint, which a rollback to it leaves in place.
        if (block)
            Command(prepared ? "RELEASE SAVEPOINT tq_prepare"
                             : "ROLLBACK TO SAVEPOINT tq_prepare; RELEASE SAVEPOINT tq_prepare");
        if (prepared) cache_.CountPrepared();
        // A full cache gives up its oldest entry here, and the name goes to retired_ for the next
        // Execute to drop. The returned pointer aims into a list node, which stays put until that
        // entry is itself given up.
        auto* entry = cache_.Add(form->shape, prepared, prepared ? name : std::string(),
                                 [this](std::string& n) { retired_.push_back(n); });
        return entry->first ? &entry->second : nullptr;
    }

    bool Command(const char* sql) {
        PGresult* res = PQexec(conn_, sql);
        const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
        return ok;
    }

    // Statements given up by the cache are dropped before the next one runs
    // (never inside a failed transaction, where nothing runs).
    void Deallocate() {
        for (const std::string& n : retired_) Command(("DEALLOCATE " + n).c_str());
        retired_.clear();
    }

    static DWORD QuotaMB() {
        HKEY key = nullptr;
        // The default of 10240 stands when the key or value is missing or is not a DWORD. The
        // value is read into a variable of its own so that a failed read cannot disturb it.
        DWORD value = 10240, type = 0, size = sizeof value;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessard\\Platform\\Database", 0,
                          KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
            DWORD v = 0;
            if (RegQueryValueExA(key, "PgQuotaMB", nullptr, &type, reinterpret_cast<BYTE*>(&v),
                                 &size) == ERROR_SUCCESS &&
                type == REG_DWORD)
                value = v;
            RegCloseKey(key);
        }
        return value;
    }

    bool Connect(const std::string& dbname, DbOutcome& out) {
        std::vector<const char*> keys, values;
        for (const auto& [k, v] : params_) {
            // The database is the one asked for by the caller; one named in the connection string
            // is passed over.
            if (k == "dbname") continue;
            keys.push_back(k.c_str());
            values.push_back(v.c_str());
        }
        keys.push_back("dbname");
        values.push_back(dbname.c_str());
        keys.push_back(nullptr);
        values.push_back(nullptr);
        // The last argument 0 makes libpq take the database name literally and not expand it as a
        // connection string.
        PGconn* c = PQconnectdbParams(keys.data(), values.data(), 0);
        if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
            MapConnectFailure(c ? PQerrorMessage(c) : "out of memory", out);
            if (c) PQfinish(c);
            return false;
        }
        // By default libpq prints the server's notices to standard error; this handler drops them.
        PQsetNoticeProcessor(
            c, [](void*, const char*) {}, nullptr);
        conn_ = c;
        // A new session has none of the old one's prepared statements.
        cache_.Clear([](std::string&) {});
        retired_.clear();
        // Values sent as parameters mean what they did as literals only
        // where backslashes in strings are plain characters.
        const char* conforming = PQparameterStatus(c, "standard_conforming_strings");
        conformingStrings_ = conforming && std::strcmp(conforming, "on") == 0;
        ApplyTimeout();
        return true;
    }

    void ApplyTimeout() {
        if (conn_ == nullptr) return;
        // The server counts in milliseconds, so 30 seconds become 30000; 0 switches the limit off.
        // An expired limit comes back as state 57014, which MapFailure reports as a timeout.
        PQclear(Simple(("SET statement_timeout = " + std::to_string(timeout_ * 1000)).c_str()));
    }

    PGresult* Simple(const char* sql) {
        // Any rows not yet fetched are lost here, so the methods built on this one cannot be used
        // between two Fetch calls of the same result. The returned result belongs to the caller,
        // who must clear it.
        Drain(false);
        return PQexec(conn_, sql);
    }

    // Ends the statement in progress: inside a transaction the rest is read
    // (a cancel would abort the transaction), outside it is cancelled.
    void Drain(bool quiet) {
        if (first_) PQclear(first_);
        first_ = nullptr;
        // A quiet drain is for a statement that has finished or failed by itself, where a cancel
        // would be pointless. Otherwise the cancel spares reading a long remainder.
        if (running_ && !quiet && !lastBlock_) {
            if (PGcancel* c = PQgetCancel(conn_)) {
                char err[256];
                PQcancel(c, err, sizeof err);
                PQfreeCancel(c);
            }
        }
        // libpq takes a new command only after PQgetResult has returned null, so the results are
        // read to that point even after a cancel.
        if (running_)
            while (PGresult* r = PQgetResult(conn_)) PQclear(r);
        running_ = false;
        ended_ = false;
    }

    void Convert(const PGresult* res, int column, DbValue& v) {
        // Only the field that belongs to the kind is written below, so integer and real may still
        // hold an earlier row's value; kind must be looked at first.
        v.bytes.clear();
        if (PQgetisnull(res, 0, column)) {
            v.kind = DbValue::Null;
            return;
        }
        const char* text = PQgetvalue(res, 0, column);
        switch (PQftype(res, column)) {
            case 16:  // bool
                v.kind = DbValue::Integer;
                v.integer = text[0] == 't' ? 1 : 0;
                break;
            case 20:
            case 21:
            case 23:
            case 26:
                v.kind = DbValue::Integer;
                v.integer = std::strtoll(text, nullptr, 10);
                break;
            case 700:
            case 701:
            case 1700:
                v.kind = DbValue::Float;
                v.real = std::strtod(text, nullptr);
                break;
            case 17: {  // bytea, hex output
                v.kind = DbValue::Blob;
                size_t n = std::strlen(text);
                // The text starts with \x and has two digits for each byte: \x4869 gives the bytes
                // 48 and 69 hex, "Hi".
                if (n >= 2 && text[0] == '\\' && text[1] == 'x')
                    for (size_t i = 2; i + 1 < n; i += 2)
                        v.bytes +=
                            static_cast<char>(HexValue(text[i]) * 16 + HexValue(text[i + 1]));
                break;
            }
            default:
                v.kind = DbValue::Text;
                // The length comes from libpq and the bytes are copied as they are. Types not
                // listed above, dates among them, arrive in the server's text form.
                v.bytes.assign(text, PQgetlength(res, 0, column));
        }
    }

    // Kept for the connection's whole life, password included, since each Use opens a new session
    // from them.
    std::map<std::string, std::string> params_;
    PGconn* conn_ = nullptr;
    // Owned: the row Execute read ahead, until Fetch takes it or Drain clears it.
    PGresult* first_ = nullptr;
    // True from sending a command until libpq has returned its final null result.
    bool running_ = false;
    bool ended_ = false;
    bool aborted_ = false;
    bool lastBlock_ = false;  // the running command is inside a transaction block
    int columns_ = 0;
    int timeout_ = 0;
    bool conformingStrings_ = false;
    DbStatementCache<std::string> cache_;
    std::vector<std::string> retired_;  // prepared statements to drop
    unsigned statements_ = 0;           // names made on this connection
};

}  // namespace

std::unique_ptr<DbConnection> DbOpenPostgres(const std::string& conninfo, const std::string& user,
                                             const std::string& password, int loginTimeout,
                                             DbOutcome& out) {
    auto c = std::make_unique<PgConnection>();
    if (!c->Prepare(conninfo, user, password, loginTimeout, out)) return nullptr;
    return c;
}

DWORD DbCreatePostgres(const std::string& conninfo, const std::string& name,
                       const std::string& schema, std::string* error) {
    DbOutcome out;
    auto server = std::make_unique<PgConnection>();
    // No login is given here, so the user and password come from the connection string or from
    // libpq's own defaults.
    if (!server->Prepare(conninfo, "", "", 30, out)) {
        *error = out.messages.empty() ? out.dberrText : out.messages.back().text;
        return ERROR_CONNECTION_REFUSED;
    }
    // Returns 0 on failure, 1 on success and 2 on success with rows, so it can serve both as a
    // test and as a query. A failure leaves the server's text in the caller's error.
    auto exec = [&](const std::string& sql, std::string* state) {
        PGresult* res = PQexec(server->Raw(), sql.c_str());
        const bool ok =
            PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
        const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        if (state) *state = code ? code : "";
        if (!ok) *error = PQresultErrorMessage(res);
        const bool rows = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0;
        PQclear(res);
        return ok ? (rows ? 2 : 1) : 0;
    };
    // The name passed DbValidName: letters, digits and _ only.
    if (exec("SELECT 1 FROM pg_database WHERE datname = '" + name + "'", nullptr) == 2) {
        *error = "the database " + name + " exists already";
        return ERROR_ALREADY_EXISTS;
    }
    // Made under a name of its own (one the layer accepts, unique to this
    // process and call), it takes its name only once its schema is
    // committed: a creation that is killed leaves no empty database under
    // the name.
    static std::atomic<unsigned> made{0};
    char temp[32];
    // For process id 4660 the first name is _tqnew_00001234_0000, 20 characters, which fits the
    // buffer. The prefix is what keeps it out of ListDatabases.
    std::snprintf(temp, sizeof temp, "%s%08x_%04x", kNewDatabasePrefix,
                  static_cast<unsigned>(getpid()), made.fetch_add(1) & 0xFFFF);
    std::string state;
    if (!exec("CREATE DATABASE \"" + std::string(temp) + "\" ENCODING 'UTF8' TEMPLATE template0",
              &state))
        return ERROR_INVALID_DATA;
    auto db = std::make_unique<PgConnection>();
    DbOutcome ignored;
    bool ok = db->Prepare(conninfo, "", "", 30, ignored) && db->Use(temp, ignored);
    if (ok) {
        // The check command uses amcheck where the role may install it.
        PQclear(PQexec(db->Raw(), "CREATE EXTENSION IF NOT EXISTS amcheck"));
        // Sent as one text, of which the server skips the rest after the first error. The COMMIT
        // is then not reached, and the last result, the one PQexec returns, carries that error.
        PGresult* res = PQexec(db->Raw(), ("BEGIN;\n" + schema + ";\nCOMMIT").c_str());
        ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        if (!ok) *error = std::string("the schema failed: ") + PQresultErrorMessage(res);
        PQclear(res);
    } else {
        *error = "the new database cannot be opened";
    }
    // PostgreSQL refuses to rename or drop a database while a session is connected to it, so this
    // one is closed before either is tried. The commands go through the other session, in
    // "postgres".
    db.reset();
    DWORD status = ok ? ERROR_SUCCESS : ERROR_INVALID_DATA;
    if (ok &&
        !exec("ALTER DATABASE \"" + std::string(temp) + "\" RENAME TO \"" + name + "\"", &state)) {
        // Another process may have made the name since the check at the start. The rename is then
        // refused with this state, so it is the rename that decides who gets the name.
        const bool exists = state == "42P04";
        if (exists) *error = "the database " + name + " exists already";
        status = exists ? ERROR_ALREADY_EXISTS : ERROR_INVALID_DATA;
    }
    // From here a failure of any step removes the temporary database. After a successful rename
    // there is nothing left under that name.
    if (status != ERROR_SUCCESS)
        exec("DROP DATABASE IF EXISTS \"" + std::string(temp) + "\"", nullptr);
    return status;
}
