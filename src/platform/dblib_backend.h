// The two backends under dblib: a connection that runs one statement at a
// time and hands its rows over as values, and reports every failure as SQL
// Server messages and DB-Library errors. Used by dblib.cpp only; one thread
// at a time per connection.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dblib.h"

struct DbValue {
    enum Kind { Null, Integer, Float, Text, Blob } kind = Null;
    long long integer = 0;
    double real = 0;
    std::string bytes;  // text or blob
};

struct DbMessage {
    DBINT number;
    int state;
    int severity;
    std::string text;
};

// What a call gave besides its rows: server messages in arrival order and
// at most one DB-Library error.
struct DbOutcome {
    std::vector<DbMessage> messages;
    int dberr = 0;
    int severity = 0;
    int oserr = 0;
    std::string dberrText;
    std::string oserrText;

    void Message(DBINT number, int severity, std::string text, int state = 1) {
        messages.push_back({number, state, severity, std::move(text)});
    }
    void Error(int number, int sev, std::string text) {
        dberr = number;
        severity = sev;
        dberrText = std::move(text);
    }
    // A server error of severity above 10 makes the call fail with 10007.
    void ServerError(DBINT number, std::string text, int sev = 16) {
        Message(number, sev, std::move(text));
        if (dberr == 0)
            Error(SQLESMSG, EXSERVER,
                  "General SQL Server error: Check messages from the SQL Server.");
    }
    bool Failed() const { return dberr != 0; }
};

class DbConnection {
  public:
    virtual ~DbConnection() = default;
    virtual DbDialect Dialect() const = 0;
    // Connects to the database; false with 911 when it does not exist.
    virtual bool Use(const std::string& name, DbOutcome& out) = 0;
    // Runs a statement up to its first row.
    virtual bool Execute(const std::string& sql, DbOutcome& out) = 0;
    virtual int ColumnCount() const = 0;
    // 1 with a row, 0 at the end, -1 on a failure.
    virtual int Fetch(std::vector<DbValue>& row, DbOutcome& out) = 0;
    // Drops the rest of the current result.
    virtual void Cancel() = 0;
    // The database names of the server (for the catalog).
    virtual void ListDatabases(std::vector<std::string>& names) = 0;
    // The eight space figures in bytes: total, data, log, mixed, reserved,
    // reserved %, free, free %.
    virtual bool MeasureSpace(double figures[8], DbOutcome& out) = 0;
    // The check command: each finding becomes a message; false when the
    // check could not run or found damage.
    virtual bool CheckDatabase(DbOutcome& out) = 0;
    // An aborted transaction (PostgreSQL) can only be rolled back.
    virtual bool TransactionAborted() const { return false; }
    virtual void SetCommandTimeout(int seconds) = 0;
    // Statements prepared into the connection's cache over its life.
    virtual size_t StatementsPrepared() const { return 0; }
};

// A statement's form for a connection's cache of prepared statements: the
// text with each literal that stands as a value in an expression (a
// string, an integer, an SQLite blob) replaced by a placeholder ("?" for
// SQLite, "$n" for PostgreSQL), and those values in order. Literals where a
// parameter would mean something else or have no type (ORDER BY and GROUP
// BY and what follows them, LIMIT, a select list, ESCAPE, typed literals)
// stay in the text. Only SELECT, INSERT, UPDATE and DELETE have a form; one
// that already holds placeholders, or cannot be read to its end, has none.
struct DbStatementForm {
    bool cacheable = false;
    std::string shape;
    std::vector<DbValue> values;  // Text, Blob (SQLite) or Integer
};
DbStatementForm DbFormOf(const std::string& sql, DbDialect dialect);

// Prepared statements of one connection by their form's text, the least
// recently used given up first; a form the server refused is kept too (with
// an empty handle), so it is not prepared again. One thread at a time.
template <class Handle>
class DbStatementCache {
  public:
    static constexpr size_t kCapacity = 64;

    // The entry of a shape (moved to the front), or null.
    std::pair<bool, Handle>* Find(const std::string& shape) {
        auto it = index_.find(shape);
        if (it == index_.end()) return nullptr;
        entries_.splice(entries_.begin(), entries_, it->second);
        return &it->second->second;
    }
    // Adds an entry (prepared or refused); `evict` receives the handle of the
    // entry given up to make room, for the caller to free.
    std::pair<bool, Handle>* Add(const std::string& shape, bool prepared, Handle handle,
                                 const std::function<void(Handle&)>& evict) {
        if (entries_.size() >= kCapacity) {
            auto& last = entries_.back();
            if (last.second.first) evict(last.second.second);
            index_.erase(last.first);
            entries_.pop_back();
        }
        entries_.emplace_front(shape, std::make_pair(prepared, std::move(handle)));
        index_[entries_.front().first] = entries_.begin();
        return &entries_.front().second;
    }
    // Gives up every entry.
    void Clear(const std::function<void(Handle&)>& release) {
        for (auto& e : entries_)
            if (e.second.first) release(e.second.second);
        entries_.clear();
        index_.clear();
    }
    size_t Prepared() const { return prepared_; }
    void CountPrepared() { ++prepared_; }

  private:
    using Entry = std::pair<std::string, std::pair<bool, Handle>>;
    std::list<Entry> entries_;
    std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
    size_t prepared_ = 0;  // statements prepared over the connection's life
};

std::unique_ptr<DbConnection> DbOpenSqlite(DbOutcome& out);
std::unique_ptr<DbConnection> DbOpenPostgres(const std::string& conninfo, const std::string& user,
                                             const std::string& password, int loginTimeout,
                                             DbOutcome& out);
// Creating a database on each backend.
DWORD DbCreateSqlite(const std::string& name, const std::string& schema, std::string* error);
DWORD DbCreatePostgres(const std::string& conninfo, const std::string& name,
                       const std::string& schema, std::string* error);
std::string DbSqlitePath(const std::string& name);
