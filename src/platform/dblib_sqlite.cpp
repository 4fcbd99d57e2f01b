// The embedded backend: one SQLite file per database under TESSARD_HOME/db,
// in WAL mode so that pooled connections read while one writes.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/clock.h"
#include "platform/dblib_backend.h"
#include "platform/errors.h"
#include "platform/home.h"
#include "platform/sync.h"

std::string DbSqlitePath(const std::string& name) {
    return HomePath("db/" + name + ".db");
}

namespace {

// The failure of an SQLite call as SQL Server would have reported it.
void MapFailure(sqlite3* db, int rc, DbOutcome& out) {
    // The text is read from the connection when there is one; without a handle only the generic
    // text for rc is available.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The extended code replaces rc only when its low byte agrees, so a code left by some other
    // call cannot change the case. For a unique index rc may be 19 while the extended code is
    // 2067; 2067 & 0xFF is 19, so rc becomes 2067 and the duplicate-key test below can match.
    if (db && (sqlite3_extended_errcode(db) & 0xFF) == (rc & 0xFF))
        rc = sqlite3_extended_errcode(db);
    int primary = rc & 0xFF;
    // Gives the part of the message behind the prefix, so "no such table: orders" yields "orders";
    // without the prefix the whole text is returned.
    auto after = [&](const char* prefix) {
        size_t at = text.find(prefix);
        return at == std::string::npos ? text : text.substr(at + std::strlen(prefix));
    };
    switch (primary) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            out.ServerError(DBMSG_DEADLOCK,
                            "Your transaction was deadlocked with another process and has been "
                            "chosen as deadlock victim. Rerun your transaction. (" +
                                text + ")",
                            13);
            return;
        case SQLITE_CONSTRAINT:
            if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
                out.ServerError(DBMSG_DUPLICATE_KEY, "Cannot insert duplicate key row: " + text,
                                14);
            else
                out.ServerError(547, "The statement conflicted with a constraint: " + text);
            return;
        case SQLITE_FULL:
            out.ServerError(DBMSG_DATABASE_FULL,
                            "Can't allocate space for object in database because the database "
                            "is full. (" +
                                text + ")",
                            17);
            return;
        // Progress stops a statement that has passed its deadline, and SQLite reports that as an
        // interrupt, so it becomes a time-out here.
        case SQLITE_INTERRUPT:
            out.Error(SQLETIME, EXTIME, "SQL Server connection timed out.");
            return;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            out.ServerError(DBMSG_SUSPECT,
                            "Database cannot be opened. It has been marked SUSPECT. (" + text + ")",
                            14);
            return;
        case SQLITE_MISMATCH:
        case SQLITE_TOOBIG:
        case SQLITE_RANGE:
            out.ServerError(DBMSG_CONVERSION, "Conversion failed: " + text);
            return;
        case SQLITE_NOMEM:
            out.Error(20010, EXRESOURCE, "Out of memory.");
            return;
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PERM:
            out.ServerError(823, "I/O error on the database file: " + text, 24);
            return;
        default:
            break;
    }
    // SQLite has no separate codes for unknown names and bad syntax, so what reaches this point is
    // told apart by the wording of its message. Text that matches nothing is passed on as it is.
    if (text.find("no such column") != std::string::npos)
        out.ServerError(DBMSG_BAD_COLUMN,
                        "Invalid column name '" + after("no such column: ") + "'.");
    else if (text.find("no such table") != std::string::npos)
        out.ServerError(DBMSG_BAD_OBJECT,
                        "Invalid object name '" + after("no such table: ") + "'.");
    else if (text.find("syntax error") != std::string::npos ||
             text.find("incomplete input") != std::string::npos)
        out.ServerError(DBMSG_SYNTAX, "Incorrect syntax: " + text, 15);
    else
        out.ServerError(DBMSG_UNSUPPORTED, text);
}

// One SQLite connection and at most one current statement. Execute runs the statement up to its
// first row, Fetch hands the rows out one by one, and Finish returns to the idle state. OpenMemory
// or a successful Use has to come first, because the other methods work on db_. SQLite's own
// mutexes are turned off, so two threads must not use one object at the same time.
class SqliteConnection : public DbConnection {
  public:
    ~SqliteConnection() override { Close(); }

    bool OpenMemory(DbOutcome& out) {
        int rc =
            sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            // SQLite usually hands back a handle even when the open fails, so the message is read
            // from it before Close releases it.
            MapFailure(db_, rc, out);
            Close();
            return false;
        }
        Configure();
        return true;
    }

    DbDialect Dialect() const override { return DbDialect::Sqlite; }

    // Opens the new database fully before letting go of the old one: on any failure the connection
    // stays on the database it had, along with its current statement and its cache.
    bool Use(const std::string& name, DbOutcome& out) override {
        if (!DbValidName(name) || !std::filesystem::exists(DbSqlitePath(name))) {
            out.ServerError(DBMSG_NO_DATABASE,
                            "Attempt to locate entry in Sysdatabases for database '" + name +
                                "' by name failed. No entry found with that name. Make sure "
                                "that the name is entered correctly.");
            return false;
        }
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(DbSqlitePath(name).c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            MapFailure(db, rc, out);
            sqlite3_close_v2(db);
            return false;
        }
        // Prepared statements belong to the handle they were made on, so the cache has to be
        // emptied along with the old handle.
        Close();
        db_ = db;
        Configure();
        // Commits order database writes against the volumes' intent slots,
        // so each one must be on disk before it returns.
        sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr,
                     nullptr);
        return true;
    }

    // Runs the first step at once, so that a statement without rows has done its work and its
    // errors are reported before this returns. A first row that comes up is kept for Fetch.
    bool Execute(const std::string& sql, DbOutcome& out) override {
        Finish();
        // The deadline is a point in time, not a length: with a limit of 30000 ms at clock 1000 it
        // is 31000. It is set once here, so the later steps made by Fetch count against the same
        // limit. Zero means no limit.
        deadline_ = timeoutMs_ ? ClockNowMs() + timeoutMs_ : 0;
        if (!FromCache(sql)) {
            const char* tail = nullptr;
            int rc =
                sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, &tail);
            if (rc != SQLITE_OK) {
                MapFailure(db_, rc, out);
                Finish();
                return false;
            }
            // SQLite prepares only the first statement and points tail at the rest. "SELECT 1;
            // SELECT 2" is refused here before anything has run, while "SELECT 1; " passes.
            if (!OnlyBlanks(tail)) {
                out.ServerError(DBMSG_SYNTAX, "One statement is sent at a time.");
                Finish();
                return false;
            }
        }
        if (stmt_ == nullptr) {  // only blanks or a comment
            columns_ = 0;
            return true;
        }
        columns_ = sqlite3_column_count(stmt_);
        int rc = Step();
        // The row is already loaded in stmt_; pending_ tells Fetch to read it without stepping, or
        // the first row would be lost.
        if (rc == SQLITE_ROW) {
            pending_ = true;
            return true;
        }
        if (rc == SQLITE_DONE) {
            // Stepping a finished statement again would make SQLite run it from the start, so an
            // insert would happen twice. This flag makes Fetch return 0 instead.
            ended_ = true;
            return true;
        }
        MapFailure(db_, rc, out);
        Finish();
        return false;
    }

    int ColumnCount() const override { return columns_; }

    // Returns 1 with a row filled in, 0 when there are no more rows, and -1 after a failure
    // described in out. After 0 or -1 further calls return 0 until the next Execute.
    int Fetch(std::vector<DbValue>& row, DbOutcome& out) override {
        if (stmt_ == nullptr || ended_) return 0;
        if (!pending_) {
            int rc = Step();
            if (rc == SQLITE_DONE) {
                ended_ = true;
                Finish();
                return 0;
            }
            if (rc != SQLITE_ROW) {
                MapFailure(db_, rc, out);
                Finish();
                return -1;
            }
        }
        pending_ = false;
        row.resize(columns_);
        for (int i = 0; i < columns_; ++i) {
            DbValue& v = row[i];
            // The caller may pass the same row again and again, so bytes left from an earlier row
            // are removed before the kind is set.
            v.bytes.clear();
            switch (sqlite3_column_type(stmt_, i)) {
                case SQLITE_NULL:
                    v.kind = DbValue::Null;
                    break;
                case SQLITE_INTEGER:
                    v.kind = DbValue::Integer;
                    v.integer = sqlite3_column_int64(stmt_, i);
                    break;
                case SQLITE_FLOAT:
                    v.kind = DbValue::Float;
                    v.real = sqlite3_column_double(stmt_, i);
                    break;
                case SQLITE_TEXT:
                    v.kind = DbValue::Text;
                    v.bytes.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i)),
                                   sqlite3_column_bytes(stmt_, i));
                    break;
                default: {
                    v.kind = DbValue::Blob;
                    // For a blob of length zero SQLite returns a null pointer, so the length is
                    // then taken as 0.
                    const void* b = sqlite3_column_blob(stmt_, i);
                    v.bytes.assign(static_cast<const char*>(b),
                                   b ? sqlite3_column_bytes(stmt_, i) : 0);
                }
            }
        }
        return 1;
    }

    // Dropping a half-read statement also ends its read, which would otherwise keep an old
    // snapshot of the database in use.
    void Cancel() override { Finish(); }

    // Appends to names without clearing it. A folder that cannot be opened sets ec instead of
    // throwing, and then nothing is added.
    void ListDatabases(std::vector<std::string>& names) override {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(HomePath("db"), ec)) {
            std::string file = e.path().filename().string();
            // The name must end in ".db" and have something before it: "sales.db" gives "sales",
            // while "sales.db-wal" and a half-made "sales.db.new-Ab12Cd" are passed over.
            if (file.size() > 3 && file.compare(file.size() - 3, 3, ".db") == 0 &&
                DbValidName(file.substr(0, file.size() - 3)))
                names.push_back(file.substr(0, file.size() - 3));
        }
    }

    // Sizes are in bytes. With 1000 pages of 4096 bytes, 200 of them free, 10000000 bytes of free
    // disk, no page limit in reach and no WAL file, data is 14096000, reserved is 3276800 and
    // freeBytes is 10819200; figures[5] is then about 23.2 and figures[7] about 76.8.
    bool MeasureSpace(double figures[8], DbOutcome& out) override {
        long long pages = Pragma("page_count"), size = Pragma("page_size"),
                  freePages = Pragma("freelist_count"), maxPages = Pragma("max_page_count");
        if (pages < 0 || size <= 0) {
            out.ServerError(DBMSG_UNSUPPORTED, "The database's size cannot be read.");
            return false;
        }
        const char* file = sqlite3_db_filename(db_, "main");
        struct statvfs fs {};
        double disk = 0;
        // A database in memory has no file name, so its free disk stays 0 and only its present
        // pages count.
        if (file && *file && statvfs(file, &fs) == 0)
            disk = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
        // The file may grow into the free disk, up to its page limit.
        double data = static_cast<double>(pages) * size + disk;
        if (maxPages > 0) data = std::min(data, static_cast<double>(maxPages) * size);
        double reserved = static_cast<double>(pages - freePages) * size;
        double log = 0;
        struct stat st {};
        // Committed pages can still sit in the WAL file, whose size is counted as the log. When
        // there is no such file the log is 0.
        if (file && *file && stat((std::string(file) + "-wal").c_str(), &st) == 0)
            log = static_cast<double>(st.st_size);
        double freeBytes = data - reserved;
        figures[0] = data + log;
        figures[1] = data;
        figures[2] = log;
        figures[3] = 0;
        figures[4] = reserved;
        figures[5] = data > 0 ? 100.0 * reserved / data : 0;
        figures[6] = freeBytes;
        // This share is taken of data and log together, unlike figures[5], so the two add up to
        // 100 only while the log is empty.
        figures[7] = data > 0 ? 100.0 * freeBytes / (data + log) : 0;
        return true;
    }

    // Each row of the check is either "ok" or the description of one problem, which is sent on as
    // a message. A check that could not be prepared or that broke off counts as unhealthy too.
    bool CheckDatabase(DbOutcome& out) override {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &st, nullptr);
        bool healthy = rc == SQLITE_OK, prepared = healthy;
        while (prepared && (rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::string line = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            if (line == "ok") continue;
            healthy = false;
            out.Message(2540, 16, line);
        }
        // A completed loop leaves SQLITE_DONE. When the prepare failed the loop never ran, and rc
        // still holds that error.
        if (rc != SQLITE_DONE) {
            healthy = false;
            MapFailure(db_, rc, out);
        }
        sqlite3_finalize(st);
        out.Message(DBMSG_DBCC_DONE, 0,
                    "DBCC execution completed. If DBCC printed error messages, see your System "
                    "Administrator");
        // The problems found were sent only as messages, so an error is added when nothing else
        // has marked the outcome as failed.
        if (!healthy && !out.Failed())
            out.Error(SQLESMSG, EXSERVER, "The database check found damage.");
        return healthy;
    }

    void SetCommandTimeout(int seconds) override {
        // Zero and negative values switch the limit off. The multiplication is done in 64 bits,
        // since 3000000 seconds are 3000000000 ms, too many for an int. The new limit applies from
        // the next Execute.
        timeoutMs_ = seconds > 0 ? seconds * 1000ull : 0;
    }

    size_t StatementsPrepared() const override { return cache_.Prepared(); }

  private:
    // Semicolons count as blanks, so "SELECT 1;;" is one statement. A comment behind the semicolon
    // does not count as blank and makes this return false.
    static bool OnlyBlanks(const char* tail) {
        for (; tail && *tail; ++tail)
            if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';')
                return false;
        return true;
    }

    // Takes the statement's prepared form from the cache (preparing it on
    // first use) with its values bound; false when it has none, or the form
    // does not prepare: the text is then prepared as it is, which reports
    // any failure as before.
    bool FromCache(const std::string& sql) {
        DbStatementForm form = DbFormOf(sql, DbDialect::Sqlite);
        if (!form.cacheable) return false;
        auto* entry = cache_.Find(form.shape);
        if (entry == nullptr) {
            sqlite3_stmt* prepared = nullptr;
            const char* tail = nullptr;
            int rc =
                sqlite3_prepare_v3(db_, form.shape.c_str(), static_cast<int>(form.shape.size()),
                                   SQLITE_PREPARE_PERSISTENT, &prepared, &tail);
            // The values are bound by position, so the number of parameters SQLite sees must equal
            // the number of values; otherwise the form is not used.
            const bool usable =
                rc == SQLITE_OK && prepared != nullptr && OnlyBlanks(tail) &&
                sqlite3_bind_parameter_count(prepared) == static_cast<int>(form.values.size());
            if (!usable && prepared) sqlite3_finalize(prepared);
            if (usable) cache_.CountPrepared();
            // A shape that cannot be used is stored as well, with false and a null statement, so
            // that finding it again leads straight to the ordinary prepare.
            entry = cache_.Add(form.shape, usable, usable ? prepared : nullptr,
                               [](sqlite3_stmt*& st) { sqlite3_finalize(st); });
        }
        if (!entry->first) return false;
        sqlite3_stmt* st = entry->second;
        for (size_t k = 0; k < form.values.size(); ++k) {
            const DbValue& v = form.values[k];
            // SQLite numbers parameters from 1, so values[0] goes to parameter 1. SQLITE_TRANSIENT
            // below makes SQLite copy text and blobs, which is needed because form is gone when
            // this method returns but the statement is stepped later.
            const int at = static_cast<int>(k + 1);
            int rc;
            if (v.kind == DbValue::Integer)
                rc = sqlite3_bind_int64(st, at, v.integer);
            else if (v.kind == DbValue::Blob)
                rc = sqlite3_bind_blob(st, at, v.bytes.data(), static_cast<int>(v.bytes.size()),
                                       SQLITE_TRANSIENT);
            else
                rc = sqlite3_bind_text(st, at, v.bytes.data(), static_cast<int>(v.bytes.size()),
                                       SQLITE_TRANSIENT);
            if (rc != SQLITE_OK) {
                // The statement stays in the cache, so values already bound are taken off it
                // before the caller falls back to preparing the full text.
                sqlite3_clear_bindings(st);
                return false;
            }
        }
        stmt_ = st;
        // Makes Finish reset the statement instead of finalizing it, which would leave the cache
        // with a dead pointer.
        cached_ = true;
        return true;
    }

    // Handlers belong to one SQLite handle, so this is called again for every handle that is
    // opened. They keep a pointer to this object, which therefore must stay at its address while
    // the handle is open.
    void Configure() {
        sqlite3_busy_handler(db_, &SqliteConnection::Busy, this);
        sqlite3_progress_handler(db_, 1000, &SqliteConnection::Progress, this);
    }

    // Waits for a lock on the layer's clock, so tests can run the busy
    // time-out without sleeping; past it the statement fails as a deadlock.
    static int Busy(void* self, int attempt) {
        auto* c = static_cast<SqliteConnection*>(self);
        ULONGLONG now = ClockNowMs();
        // SQLite counts attempts from 0 for each new wait, so the first call fixes the end of the
        // whole wait and later calls only compare with it.
        if (attempt == 0) c->busyDeadline_ = now + DbBusyTimeoutMs();
        if (now >= c->busyDeadline_) return 0;
        // Waits in steps of at most 10 ms and never past the end: with 3 ms left it sleeps 3.
        // Returning 1 makes SQLite try the lock again, while 0 makes it give up with SQLITE_BUSY.
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(10, c->busyDeadline_ - now)));
        return 1;
    }

    // SQLite calls this about every 1000 steps of its virtual machine. A nonzero result stops the
    // running statement with SQLITE_INTERRUPT.
    static int Progress(void* self) {
        auto* c = static_cast<SqliteConnection*>(self);
        return c->deadline_ != 0 && ClockNowMs() >= c->deadline_ ? 1 : 0;
    }

    int Step() { return sqlite3_step(stmt_); }

    long long Pragma(const char* name) {
        sqlite3_stmt* st = nullptr;
        long long v = -1;
        if (sqlite3_prepare_v2(db_, (std::string("PRAGMA ") + name).c_str(), -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    }

    // May be called at any time, also with no statement. It leaves columns_ alone, so ColumnCount
    // still answers after the last row has been fetched.
    void Finish() {
        if (stmt_ && cached_) {
            // Kept for the next statement of its form.
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        } else if (stmt_) {
            sqlite3_finalize(stmt_);
        }
        stmt_ = nullptr;
        cached_ = false;
        pending_ = false;
        ended_ = false;
    }

    void Close() {
        // The order matters: Finish may reset a statement that the cache owns, so it has to run
        // before the cache finalizes it, and the handle is closed once no statement is left on it.
        Finish();
        cache_.Clear([](sqlite3_stmt*& st) { sqlite3_finalize(st); });
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool cached_ = false;  // stmt_ belongs to cache_
    DbStatementCache<sqlite3_stmt*> cache_;
    int columns_ = 0;
    // Execute has stepped to a row that Fetch has not delivered yet.
    bool pending_ = false;
    bool ended_ = false;
    ULONGLONG timeoutMs_ = 0;
    ULONGLONG deadline_ = 0;
    ULONGLONG busyDeadline_ = 0;
};

}  // namespace

// The connection starts on an empty database in memory, so statements can run before Use has
// chosen a database. Returns null, with the reason in out, when even that fails.
std::unique_ptr<DbConnection> DbOpenSqlite(DbOutcome& out) {
    auto c = std::make_unique<SqliteConnection>();
    if (!c->OpenMemory(out)) return nullptr;
    return c;
}

namespace {

// A database is made under a name of its own ("NAME.db.new-XXXXXX", never
// listed as a database) and takes its name only once its schema is
// committed, so a creation that is killed leaves no empty database behind.
// The maker holds a lock on its file; one nobody holds is a dead maker's.
constexpr char kNewSuffix[] = ".db.new-";

void RemoveDeadMakersFiles(const std::string& folder, const std::string& name) {
    const std::string prefix = name + kNewSuffix;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string file = e.path().filename().string();
        // A name with another '-' behind the prefix, such as "sales.db.new-Ab12Cd-wal", is a side
        // file. It is skipped here and removed together with its main file below.
        if (file.compare(0, prefix.size(), prefix) != 0 ||
            file.find('-', prefix.size()) != std::string::npos)
            continue;
        const std::string path = e.path().string();
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // The lock is tried without waiting. A live maker holds it, so its files are left alone;
        // getting it shows that the maker is gone.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            for (const char* end : {"", "-wal", "-shm", "-journal"}) unlink((path + end).c_str());
        }
        close(fd);
    }
}

}  // namespace

// Builds the database in a temporary file, checks that it is complete, and then links it to its
// final name. Returns ERROR_SUCCESS or an error code, with the reason in *error, which must not be
// null.
DWORD DbCreateSqlite(const std::string& name, const std::string& schema, std::string* error) {
    DWORD rc = EnsureHome();
    if (rc != ERROR_SUCCESS) {
        *error = "the home folder " + TessardHome() + " cannot be made";
        return rc;
    }
    std::string folder = HomePath("db");
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make " + folder + ": " + std::strerror(errno);
        return SetLastErrorFromErrno();
    }
    const std::string path = DbSqlitePath(name);
    // Used both for the check up front and for a name that is taken while the schema is being
    // built, so the two give the same message and code.
    auto exists = [&] {
        *error = "the database " + name + " exists already (" + path + ")";
        return static_cast<DWORD>(ERROR_ALREADY_EXISTS);
    };
    struct stat st;
    // lstat does not follow links, so a symbolic link that points nowhere also counts as a taken
    // name.
    if (lstat(path.c_str(), &st) == 0) return exists();
    RemoveDeadMakersFiles(folder, name);
    // kNewSuffix brings its own ".db", so the last three characters are cut first: "sales.db"
    // becomes "sales.db.new-XXXXXX", and mkostemp replaces the six X's.
    std::string temp = path.substr(0, path.size() - 3) + kNewSuffix + "XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot create " + temp + ": " + std::strerror(errno);
        return SetLastErrorFromErrno();
    }
    // Held until the end: closing it earlier would drop SQLite's own locks.
    flock(fd, LOCK_EX);
    sqlite3* db = nullptr;
    // The common way out on failure: closes the connection if it is still open, removes the files,
    // and closes fd last, so the lock is held until the files are gone.
    auto discard = [&](DWORD status, const std::string& why) {
        if (db) sqlite3_close_v2(db);
        for (const char* end : {"", "-wal", "-shm"}) unlink((temp + end).c_str());
        close(fd);
        *error = why;
        return status;
    };
    if (sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return discard(ERROR_INVALID_DATA, "cannot open " + temp);
    char* message = nullptr;
    // The journal mode cannot be switched to WAL inside a transaction, so it comes before BEGIN.
    // The schema runs in that one transaction and must not begin or commit one itself.
    std::string script = "PRAGMA journal_mode=WAL; BEGIN; " + schema + "; COMMIT;";
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string why = std::string("the schema failed: ") + (message ? message : "");
        sqlite3_free(message);
        return discard(ERROR_INVALID_DATA, why);
    }
    // The last close checkpoints the journal into the file: the file alone
    // then holds the database, and may take its name.
    const bool closed = sqlite3_close_v2(db) == SQLITE_OK;
    // Keeps discard from closing the same handle a second time.
    db = nullptr;
    // A WAL file that is still there means that the main file may lack some pages, so the database
    // is not given its name. The fsync puts the contents on disk before the name can appear.
    if (!closed || lstat((temp + "-wal").c_str(), &st) == 0 || fsync(fd) != 0)
        return discard(ERROR_INVALID_DATA, "cannot complete " + temp);
    // A link never replaces: a database made meanwhile under the name stays.
    if (link(temp.c_str(), path.c_str()) != 0) {
        const bool taken = errno == EEXIST;
        // errno is turned into a code and a text before discard runs, because the calls in there
        // may change it.
        const DWORD e = taken ? ERROR_ALREADY_EXISTS : Win32FromErrno(errno);
        const std::string why = taken ? "" : "cannot name " + path + ": " + std::strerror(errno);
        discard(e, why);
        return taken ? exists() : e;
    }
    // Both names refer to the same file, so removing the temporary one leaves the database under
    // its final name.
    unlink(temp.c_str());
    close(fd);
    // The new name is an entry in the folder, and only flushing the folder itself makes sure that
    // it survives a power failure.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = dir >= 0 && fsync(dir) == 0;
    if (dir >= 0) close(dir);
    if (!flushed) {
        *error = "cannot flush " + folder + ": " + std::strerror(errno);
        return SetLastErrorFromErrno();
    }
    return ERROR_SUCCESS;
}
