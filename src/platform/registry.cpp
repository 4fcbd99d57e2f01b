/*
 * Keeps a registry of keys and typed values in one SQLite database, registry.db in the home
 * folder, and serves it through the Win32 registry calls. A handle carries a key's row id and
 * granted rights; a call resolves it, takes the single store lock, opens the database if needed
 * and runs cached statements inside a transaction or savepoint. Work that returns before its
 * commit is rolled back, so a call takes effect whole or not at all. An explicit transaction keeps
 * the lock held by its thread from begin to end, and calls made meanwhile nest in it as
 * savepoints. A change also stamps the write time of the key concerned, which the watch at the end
 * combines with store-wide counters to notice changes cheaply.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/handle.h"
#include "platform/home.h"

namespace {

// The row that the schema script inserts with parent 0. Paths below HKEY_LOCAL_MACHINE are
// resolved starting from this id.
constexpr sqlite3_int64 kRootKeyId = 1;
// A writer that finds the file locked by another process waits this long.
constexpr int kBusyTimeoutMs = 15000;

// Keys form a tree through parent ids; ids are never reused (AUTOINCREMENT),
// so a handle to a deleted key cannot reach a newer key of the same name.
// NOCASE makes names match without regard to case while keeping their case.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " written INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, name)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES(1, 0, '');";

// What a key handle stands for. It holds no path and does not keep the row alive, so a call must
// check that the key still exists.
struct RegKeyObject : KernelObject {
    sqlite3_int64 id = 0;
    REGSAM access = 0;
};

// Extended result codes are switched on in Open, so the low byte is taken to get the primary code:
// 517 (SQLITE_BUSY_SNAPSHOT) & 0xFF is 5, SQLITE_BUSY. A row and the end of the rows both map to
// success, so only Step's result tells them apart.
LONG FromSqlite(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return ERROR_SUCCESS;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ERROR_REGISTRY_CORRUPT;
        case SQLITE_CANTOPEN:
            return ERROR_CANTOPEN;
        default:
            return ERROR_REGISTRY_IO_FAILED;
    }
}

// Counts 100 ns ticks: one second after the Unix epoch is 1,000,000,000 / 100 = 10,000,000 ticks
// on top of the offset. It reads the wall clock, so later calls can give equal or smaller times.
ULONGLONG NowFileTime() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return kFileTimeUnixEpoch + static_cast<ULONGLONG>(ns / 100);
}

// Splits the 64-bit time into halves: 0x100000002 gives low 2 and high 1. A null target is allowed
// because callers pass their optional out parameters straight through.
void StoreFileTime(FILETIME* out, ULONGLONG t) {
    if (!out) return;
    out->dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFFu);
    out->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

// Makes each prefix of the path in turn: "/a/b" gives mkdir of "/a", then "/a/b". Starting at 1
// keeps a leading slash from producing an empty prefix. Folders already there are accepted, and an
// empty path does nothing.
DWORD MakeFolders(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) {
                return Win32FromErrno(errno);
            }
        }
    }
    return ERROR_SUCCESS;
}

// Prepared statements of the open store, kept for its life: preparing costs
// more than running the small statements a call makes. Keyed by the text's
// address, so only fixed texts may be cached. Requires: the store lock held.
struct StatementCache {
    std::unordered_map<const char*, sqlite3_stmt*> statements;
    // Must run before the connection is closed or replaced. The map is keyed by text alone, so a
    // statement left in it would be handed out for the next database while still belonging to the
    // old one.
    void Clear() {
        for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
        statements.clear();
    }
};

StatementCache& Cache() {
    static StatementCache* cache = new StatementCache;
    return *cache;
}

// Borrows a cached statement for one use and gives it back reset and unbound. Two live objects
// with the same text would share one cursor and its bindings, so a text must not be used again
// while an earlier Statement for it is alive.
class Statement {
  public:
    // A failed prepare caches nothing and leaves its code in rc_. Bind and Step then do nothing,
    // so callers can chain them and check Error() once at the end.
    Statement(sqlite3* db, const char* sql) {
        auto& map = Cache().statements;
        if (auto it = map.find(sql); it != map.end()) {
            stmt_ = it->second;
        } else {
            rc_ = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
            if (rc_ == SQLITE_OK) map.emplace(sql, stmt_);
        }
    }
    // The reset ends the statement's read, which could otherwise hold a snapshot open. Its result
    // only repeats the last step's failure, already kept in rc_. Clearing the bindings frees
    // SQLite's copies of names and data.
    ~Statement() {
        if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1. The first failure stays in rc_ and later binds are skipped, so it
    // is not overwritten.
    Statement& Bind(int i, sqlite3_int64 v) {
        if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary string, such as the
    // result of ValueName(), may be bound.
    Statement& Bind(int i, const std::string& s) {
        if (rc_ == SQLITE_OK) {
            rc_ =
                sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
        return *this;
    }
    Statement& BindBlob(int i, const BYTE* p, DWORD n) {
        // A zero-length blob must still be a blob, never NULL.
        static const BYTE empty = 0;
        if (rc_ == SQLITE_OK) {
            rc_ =
                sqlite3_bind_blob(stmt_, i, n ? p : &empty, static_cast<int>(n), SQLITE_TRANSIENT);
        }
        return *this;
    }
    // True with a row; false at the end or on failure (see Error()).
    bool Step() {
        // After the end rc_ is SQLITE_DONE, so a further call stops here. Stepping a finished
        // statement again would make SQLite run it from the start.
        if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW) return false;
        rc_ = sqlite3_step(stmt_);
        return rc_ == SQLITE_ROW;
    }
    LONG Run() {
        Step();
        return Error();
    }
    LONG Error() const { return FromSqlite(rc_); }
    sqlite3_int64 Int(int col) { return sqlite3_column_int64(stmt_, col); }
    // Ask this before reading the column as another type, since SQLite leaves the reported type
    // undefined after a conversion.
    bool IsNull(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    // The text is fetched before its length so that the length is that of the UTF-8 form. The copy
    // is needed because SQLite's pointer dies with the next step or reset.
    std::string Text(int col) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }
    // SQLite returns a null pointer for a zero-length blob, which becomes an empty vector here.
    std::vector<BYTE> Blob(int col) {
        const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, col));
        int n = sqlite3_column_bytes(stmt_, col);
        return p ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// The process's one connection and its transaction state, all guarded by the lock. The lock is
// recursive because a thread inside its explicit transaction takes it again for every registry
// call it makes.
struct Store {
    std::recursive_mutex lock;
    sqlite3* db = nullptr;
    std::string path;
    // The calling thread's explicit transaction (the lock is held throughout).
    int depth = 0;
    // Set by a rollback at any nesting level. Explicit levels have no savepoints of their own, so
    // an inner rollback can only condemn the whole transaction, and the outermost end carries it
    // out.
    bool doomed = false;
    // With SQLite's data version and this connection's change count, these
    // make the store's version that a RegKeyWatch compares: a new file
    // opened, and a transaction with changes rolled back (they were
    // counted, and are gone).
    ULONGLONG generation = 0;
    ULONGLONG rollbacks = 0;
    sqlite3_int64 changesAtBegin = 0;  // of the explicit transaction

    // Counts rows changed since the connection opened and does not go down on a rollback. That is
    // why undone changes are counted separately in rollbacks.
    sqlite3_int64 Changes() const { return sqlite3_total_changes64(db); }

    // One fixed statement, prepared once.
    LONG Exec(const char* sql) { return Statement(db, sql).Run(); }
    // Runs several statements in a row and caches none. Exec cannot do this, as a prepare compiles
    // only the first statement of its text.
    LONG ExecScript(const char* sql) {
        return FromSqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
    }

    // Requires: lock held.
    LONG Open() {
        // The wanted path is worked out on each call, so a changed home closes the old database
        // and opens the new one. No Statement may be alive here, because Close() finalizes the
        // cached ones.
        std::string want = HomePath("registry.db");
        if (db && path == want) return ERROR_SUCCESS;
        if (depth > 0) return ERROR_BUSY;  // the home changed under a transaction
        Close();
        if (DWORD e = MakeFolders(TessardHome()); e != ERROR_SUCCESS) return static_cast<LONG>(e);
        // Create the file ourselves so it is the owner's alone from the first
        // byte; SQLite gives its -wal and -shm files the same mode.
        int fd = ::open(want.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The process umask can only take bits away from the mode given to open, so the exact
            // mode is set again. This touches just a file created here; EEXIST, the usual case,
            // leaves an existing file's mode alone.
            fchmod(fd, 0600);
            ::close(fd);
        } else if (errno != EEXIST) {
            return static_cast<LONG>(Win32FromErrno(errno));
        }
        sqlite3* handle = nullptr;
        // Without SQLITE_OPEN_CREATE, a file that vanished since the step above makes the open
        // fail instead of being created with other permissions. NOMUTEX drops SQLite's own
        // locking, so the store lock must cover all use of the handle.
        int rc = sqlite3_open_v2(want.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            // The system error lives in the handle, so it is read before the close. It says more
            // than SQLite's code, which is the fallback when it is 0.
            int err = sqlite3_system_errno(handle);
            sqlite3_close(handle);
            return err ? static_cast<LONG>(Win32FromErrno(err)) : FromSqlite(rc);
        }
        // Set before the setup below because Exec runs on db. If a later step fails, Close() at
        // the end clears both fields again.
        db = handle;
        path = want;
        ++generation;
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        sqlite3_extended_result_codes(db, 1);
        // The journal mode cannot be switched to WAL inside a transaction, so it comes before the
        // schema. WAL lets readers go on while another connection writes.
        LONG e = Exec("PRAGMA journal_mode=WAL");
        // Commits are rare and must survive a power loss.
        if (e == ERROR_SUCCESS) e = Exec("PRAGMA synchronous=FULL");
        if (e == ERROR_SUCCESS) {
            // Looking first spares an ordinary open the write lock. Two processes may both find
            // the tables missing; the schema's IF NOT EXISTS and OR IGNORE let the second run do
            // no harm. The enclosing block ends before Close() so that this statement is given
            // back before it is finalized.
            Statement has(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('keys','vals')");
            bool ready = has.Step() && has.Int(0) == 2;
            e = has.Error();
            if (e == ERROR_SUCCESS && !ready) {
                e = Exec("BEGIN IMMEDIATE");
                if (e == ERROR_SUCCESS) {
                    e = ExecScript(kSchema);
                    // The comma expression rolls back but still yields the script's error, not the
                    // result of the ROLLBACK.
                    e = e == ERROR_SUCCESS ? Exec("COMMIT") : (Exec("ROLLBACK"), e);
                }
            }
        }
        if (e != ERROR_SUCCESS) Close();
        return e;
    }

    void Close() {
        Cache().Clear();
        if (db) sqlite3_close_v2(db);
        db = nullptr;
        path.clear();
    }
};

Store& TheStore() {
    // Never destroyed: registry calls may run in threads still alive at exit.
    static Store* store = new Store;
    return *store;
}

// One call's atomic unit: its own transaction, or a savepoint inside the
// thread's explicit transaction. Writers take the write lock up front so a
// concurrent writer in another process waits instead of failing midway.
class Txn {
  public:
    // The change count is taken before the transaction starts, so the destructor can tell whether
    // there was anything to undo. If the start fails, open_ stays false and the destructor does
    // nothing.
    Txn(Store& s, bool write) : s_(s), changes_(s.Changes()) {
        if (s_.depth == 0) {
            error_ = s_.Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
        } else {
            error_ = s_.Exec("SAVEPOINT regcall");
        }
        open_ = error_ == ERROR_SUCCESS;
    }
    // Runs on every early return, which is how a half-done call is undone. Read calls do not
    // commit and end here too; having changed no rows, they leave rollbacks as it was.
    ~Txn() {
        if (!open_) return;
        if (s_.Changes() != changes_) ++s_.rollbacks;
        if (s_.depth == 0) {
            s_.Exec("ROLLBACK");
        } else {
            // ROLLBACK TO undoes the work but leaves the savepoint on the stack, so it must also
            // be released.
            s_.Exec("ROLLBACK TO regcall");
            s_.Exec("RELEASE regcall");
        }
    }
    LONG Error() const { return error_; }
    LONG Commit() {
        // A failed commit leaves open_ set, so the destructor still rolls back.
        LONG e = s_.Exec(s_.depth == 0 ? "COMMIT" : "RELEASE regcall");
        if (e == ERROR_SUCCESS) open_ = false;
        return e;
    }

  private:
    Store& s_;
    sqlite3_int64 changes_;
    bool open_ = false;
    LONG error_ = ERROR_SUCCESS;
};

struct KeyRef {
    sqlite3_int64 id = 0;
    REGSAM access = 0;
};

// Resolves a handle without disturbing the thread's last error.
std::optional<KeyRef> FromHandle(HKEY hKey) {
    // The predefined root is a constant with no object behind it, so it is answered before the
    // handle table is asked and carries full access.
    if (hKey == HKEY_LOCAL_MACHINE) return KeyRef{kRootKeyId, KEY_ALL_ACCESS};
    if (!hKey) return std::nullopt;
    DWORD saved = GetLastError();
    auto object = LookupHandleAs<RegKeyObject>(reinterpret_cast<HANDLE>(hKey));
    SetLastError(saved);
    if (!object) return std::nullopt;
    // Id and rights are copied out, so the call no longer depends on the handle staying open.
    return KeyRef{object->id, object->access};
}

// Rights follow from the request alone. Bits outside KEY_ALL_ACCESS are dropped without an error,
// so asking for 0 yields a handle that opens but fails the later access checks.
REGSAM Granted(REGSAM desired) {
    if (desired & MAXIMUM_ALLOWED) desired |= KEY_ALL_ACCESS;
    return desired & KEY_ALL_ACCESS;
}

// Splits a key path into names. One trailing backslash is allowed; an empty
// name elsewhere (a leading or doubled backslash) is a bad path.
LONG SplitPath(const char* sub, std::vector<std::string>* names) {
    // "A\B" and "A\B\" both give A and B. A lone backslash becomes an empty name and is a bad
    // path, while a null or empty path gives no names and so means the base key itself.
    names->clear();
    if (!sub || !*sub) return ERROR_SUCCESS;
    std::string path(sub);
    if (path.back() == '\\') path.pop_back();
    size_t start = 0;
    while (true) {
        size_t end = path.find('\\', start);
        // For the last name end is npos, which as a count takes the rest of the string.
        std::string name = path.substr(start, end == std::string::npos ? end : end - start);
        if (name.empty()) return ERROR_BAD_PATHNAME;
        if (name.size() > kRegMaxNameLength) return ERROR_INVALID_PARAMETER;
        names->push_back(std::move(name));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// Requires: lock held, inside a Txn.
LONG KeyExists(Store& s, sqlite3_int64 id) {
    Statement q(s.db, "SELECT 1 FROM keys WHERE id = ?");
    q.Bind(1, id);
    if (q.Step()) return ERROR_SUCCESS;
    // No row and no error means the key was deleted after its handle was opened. A real failure is
    // reported as itself.
    return q.Error() != ERROR_SUCCESS ? q.Error() : ERROR_KEY_DELETED;
}

// The name column's NOCASE collation makes this match "Foo" for "foo", folding ASCII letters only.
// UNIQUE(parent, name) ensures at most one match.
LONG FindChild(Store& s, sqlite3_int64 parent, const std::string& name, sqlite3_int64* id) {
    Statement q(s.db, "SELECT id FROM keys WHERE parent = ? AND name = ?");
    q.Bind(1, parent).Bind(2, name);
    if (q.Step()) {
        *id = q.Int(0);
        return ERROR_SUCCESS;
    }
    return q.Error() != ERROR_SUCCESS ? q.Error() : ERROR_FILE_NOT_FOUND;
}

// Goes down one name at a time. On failure *id is left at the last key found, not at 0, so callers
// must not use it then. With no names it returns the start without checking that its row exists.
LONG Walk(Store& s, sqlite3_int64 from, const std::vector<std::string>& names, sqlite3_int64* id) {
    *id = from;
    for (const auto& name : names) {
        if (LONG e = FindChild(s, *id, name, id); e != ERROR_SUCCESS) return e;
    }
    return ERROR_SUCCESS;
}

// Marks a key whose own values or direct subkeys changed. Ancestors are not stamped, so a change
// deeper in the tree does not show in their write time.
LONG Touch(Store& s, sqlite3_int64 id) {
    return Statement(s.db, "UPDATE keys SET written = ? WHERE id = ?")
        .Bind(1, static_cast<sqlite3_int64>(NowFileTime()))
        .Bind(2, id)
        .Run();
}

// One call's hold on the store: its lock, the open database and the call's
// atomic unit, with the key it works on checked to be still there.
class KeyCall {
  public:
    // Locks, opens, begins, then checks the key, in that order. The check runs inside the
    // transaction, so the key cannot vanish between it and the call's own statements.
    KeyCall(bool write, sqlite3_int64 key) : store(TheStore()), guard_(store.lock) {
        error_ = store.Open();
        if (error_ != ERROR_SUCCESS) return;
        txn_.emplace(store, write);
        error_ = txn_->Error();
        if (error_ == ERROR_SUCCESS) error_ = KeyExists(store, key);
    }
    LONG Error() const { return error_; }
    // Only valid after Error() gave success: when the open failed there is no transaction to
    // commit.
    LONG Commit() { return txn_->Commit(); }

    Store& store;

  private:
    std::lock_guard<std::recursive_mutex> guard_;
    std::optional<Txn> txn_;  // ends before the lock is let go
    LONG error_ = ERROR_SUCCESS;
};

HKEY NewHandle(sqlite3_int64 id, REGSAM access) {
    auto object = std::make_shared<RegKeyObject>();
    object->id = id;
    object->access = access;
    return reinterpret_cast<HKEY>(RegisterHandle(std::move(object)));
}

// A null name and an empty one both mean the key's default value, stored under the empty name.
std::string ValueName(const char* name) {
    return name ? std::string(name) : std::string();
}

// Text types always end in a zero, multi-strings in their closing empty
// string, so a reader never runs off the end.
std::vector<BYTE> Normalise(DWORD type, const BYTE* data, DWORD size) {
    // Data may be null when size is 0, which gives an empty vector.
    std::vector<BYTE> v(data, data + size);
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        if (v.empty() || v.back() != 0) v.push_back(0);
    } else if (type == REG_MULTI_SZ) {
        if (v.empty() || v.back() != 0) v.push_back(0);
        // The bytes {a} have become {a,0} above and become {a,0,0} here; {a,0,0} stays as it is.
        // Empty input is {0} by now and ends as {0,0}. Testing for size 1 first keeps the index
        // size - 2 from wrapping.
        if (v.size() == 1 || v[v.size() - 2] != 0) v.push_back(0);
    }
    return v;
}

// Copies a name into a caller's character buffer (size counts the zero).
LONG CopyName(const std::string& name, char* buf, DWORD* cch) {
    if (!buf || !cch) return ERROR_INVALID_PARAMETER;
    // "abc" needs room for 4, and on success the count is set to 3, without the zero. When the
    // buffer is too small nothing is written and the needed size is not reported; RegQueryInfoKeyA
    // gives the longest lengths.
    if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
    std::memcpy(buf, name.c_str(), name.size() + 1);
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// With a null buffer this is a size query and succeeds. A buffer that is too small gets no bytes,
// but *cb is set to the full size so that the caller can retry. With both null it does nothing.
LONG CopyData(const std::vector<BYTE>& data, BYTE* buf, DWORD* cb) {
    const auto size = static_cast<DWORD>(data.size());
    if (buf && !cb) return ERROR_INVALID_PARAMETER;
    if (!cb) return ERROR_SUCCESS;
    LONG e = ERROR_SUCCESS;
    if (buf) {
        if (*cb < size) {
            e = ERROR_MORE_DATA;
        } else if (size) {
            std::memcpy(buf, data.data(), size);
        }
    }
    *cb = size;
    return e;
}

}  // namespace

// Follows the path and inserts each missing key. With only A present, A\B\C opens A, then inserts
// B and C. Once one key is new all below it are too, so the disposition describes the last key.
LONG RegCreateKeyExA(HKEY hKey, const char* lpSubKey, DWORD /*Reserved*/, const char* /*lpClass*/,
                     DWORD dwOptions, REGSAM samDesired,
                     const SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/, HKEY* phkResult,
                     DWORD* lpdwDisposition) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    // Every key lives in the database file, so one meant to vanish at restart cannot be offered.
    if (dwOptions & REG_OPTION_VOLATILE) return ERROR_NOT_SUPPORTED;
    auto base = FromHandle(hKey);
    if (!base) return ERROR_INVALID_HANDLE;
    std::vector<std::string> names;
    if (LONG e = SplitPath(lpSubKey, &names); e != ERROR_SUCCESS) return e;

    KeyCall call(true, base->id);
    if (call.Error() != ERROR_SUCCESS) return call.Error();
    Store& s = call.store;
    sqlite3_int64 id = base->id;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    for (const auto& name : names) {
        sqlite3_int64 child = 0;
        LONG e = FindChild(s, id, name, &child);
        if (e == ERROR_FILE_NOT_FOUND) {
            // Rights come with a handle, so the base's right is checked for a key made directly
            // below it.
            if (id == base->id && !(base->access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
            const auto now = static_cast<sqlite3_int64>(NowFileTime());
            Statement ins(s.db, "INSERT INTO keys(parent, name, written) VALUES(?, ?, ?)");
            if (LONG ie = ins.Bind(1, id).Bind(2, name).Bind(3, now).Run(); ie != ERROR_SUCCESS) {
                return ie;
            }
            if (LONG te = Touch(s, id); te != ERROR_SUCCESS) return te;
            // Still the new key's id after Touch, since an UPDATE does not alter SQLite's last
            // inserted rowid.
            child = sqlite3_last_insert_rowid(s.db);
            disposition = REG_CREATED_NEW_KEY;
        } else if (e != ERROR_SUCCESS) {
            return e;
        }
        id = child;
    }
    // The handle is made only after the commit, so a failed call leaves *phkResult null.
    if (LONG e = call.Commit(); e != ERROR_SUCCESS) return e;
    *phkResult = NewHandle(id, Granted(samDesired));
    if (lpdwDisposition) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

// Resolves the path in one read transaction, so all its steps see the same tree. A missing name
// gives ERROR_FILE_NOT_FOUND with a null result; an empty path gives a second handle to the base
// key.
LONG RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired,
                   HKEY* phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    auto base = FromHandle(hKey);
    if (!base) return ERROR_INVALID_HANDLE;
    std::vector<std::string> names;
    if (LONG e = SplitPath(lpSubKey, &names); e != ERROR_SUCCESS) return e;

    KeyCall call(false, base->id);
    if (call.Error() != ERROR_SUCCESS) return call.Error();
    Store& s = call.store;
    sqlite3_int64 id = 0;
    if (LONG e = Walk(s, base->id, names, &id); e != ERROR_SUCCESS) return e;
    *phkResult = NewHandle(id, Granted(samDesired));
    return ERROR_SUCCESS;
}

// Checks that the handle really is a registry key before closing it, so handles of other kinds are
// refused. The store is not touched, so closing works for a deleted key as well.
LONG RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    if (!FromHandle(hKey)) return ERROR_INVALID_HANDLE;
    DWORD saved = GetLastError();
    BOOL ok = CloseHandle(reinterpret_cast<HANDLE>(hKey));
    SetLastError(saved);
    return ok ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueExA(HKEY hKey, const char* lpValueName, DWORD* /*lpReserved*/, DWORD* lpType,
                      BYTE* lpData, DWORD* lpcbData) {
    auto key = FromHandle(hKey);
    if (!key) return ERROR_INVALID_HANDLE;
    if (!(key->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;

    Store& s = TheStore();
    std::lock_guard guard(s.lock);
    if (LONG e = s.Open(); e != ERROR_SUCCESS) return e;
    // The hot path of every setting read: one statement, itself atomic,
    // tells a deleted key from a missing value.
    Statement q(s.db,
                "SELECT v.type, v.data FROM keys k LEFT JOIN vals v"
                " ON v.key = k.id AND v.name = ?2 WHERE k.id = ?1");
    q.Bind(1, key->id).Bind(2, ValueName(lpValueName));
    // The left join yields a row whenever the key exists, so no row means a deleted key. A row
    // with a null type means a missing value, as the type column itself is never null.
    if (!q.Step()) return q.Error() != ERROR_SUCCESS ? q.Error() : ERROR_KEY_DELETED;
    if (q.IsNull(0)) return ERROR_FILE_NOT_FOUND;
    if (lpType) *lpType = static_cast<DWORD>(q.Int(0));
    return CopyData(q.Blob(1), lpData, lpcbData);
}

LONG RegSetValueExA(HKEY hKey, const char* lpValueName, DWORD /*Reserved*/, DWORD dwType,
                    const BYTE* lpData, DWORD cbData) {
    auto key = FromHandle(hKey);
    if (!key) return ERROR_INVALID_HANDLE;
    if (!(key->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    // Checked before the store is locked, so a stored REG_DWORD set through this call has exactly
    // four bytes.
    if (dwType == REG_DWORD && cbData != sizeof(DWORD)) return ERROR_INVALID_PARAMETER;
    const std::string name = ValueName(lpValueName);
    const std::vector<BYTE> data = Normalise(dwType, lpData, cbData);

    KeyCall call(true, key->id);
    if (call.Error() != ERROR_SUCCESS) return call.Error();
    Store& s = call.store;
    // An existing value keeps the case of its name, as on NT.
    Statement up(s.db, "UPDATE vals SET type = ?, data = ? WHERE key = ? AND name = ?");
    up.Bind(1, dwType)
        .BindBlob(2, data.data(), static_cast<DWORD>(data.size()))
        .Bind(3, key->id)
        .Bind(4, name);
    if (LONG e = up.Run(); e != ERROR_SUCCESS) return e;
    // SQLite counts every row the UPDATE matched, even if the data was the same, so 0 means no
    // value has this name. The count must be read before Touch, whose own UPDATE would replace it.
    if (sqlite3_changes(s.db) == 0) {
        Statement ins(s.db, "INSERT INTO vals(key, name, type, data) VALUES(?, ?, ?, ?)");
        ins.Bind(1, key->id)
            .Bind(2, name)
            .Bind(3, dwType)
            .BindBlob(4, data.data(), static_cast<DWORD>(data.size()));
        if (LONG e = ins.Run(); e != ERROR_SUCCESS) return e;
    }
    if (LONG e = Touch(s, key->id); e != ERROR_SUCCESS) return e;
    return call.Commit();
}

LONG RegDeleteValueA(HKEY hKey, const char* lpValueName) {
    auto key = FromHandle(hKey);
    if (!key) return ERROR_INVALID_HANDLE;
    if (!(key->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;

    KeyCall call(true, key->id);
    if (call.Error() != ERROR_SUCCESS) return call.Error();
    Store& s = call.store;
    Statement del(s.db, "DELETE FROM vals WHERE key = ? AND name = ?");
    if (LONG e = del.Bind(1, key->id).Bind(2, ValueName(lpValueName)).Run(); e != ERROR_SUCCESS) {
        return e;
    }
    // Returning without a commit is harmless here: the transaction changed no rows, so the
    // rollback is not counted and the key keeps its write time.
    if (sqlite3_changes(s.db) == 0) return ERROR_FILE_NOT_FOUND;
    if (LONG e = Touch(s, key->id); e != ERROR_SUCCESS) return e;
    return call.Commit();
}

namespace {

// Deletes a key (with its whole subtree when tree is set). Requires: lock
// held, inside a Txn.
LONG DeleteKey(Store& s, HKEY hKey, const char* lpSubKey, bool tree, bool keepTop) {
    // Removes the rows and then stamps the key that remains: the top itself with keepTop,
    // otherwise the one above it. Any error returns early and leaves the undoing to the caller's
    // Txn.
    auto base = FromHandle(hKey);
    if (!base) return ERROR_INVALID_HANDLE;
    std::vector<std::string> names;
    if (LONG e = SplitPath(lpSubKey, &names); e != ERROR_SUCCESS) return e;
    if (LONG e = KeyExists(s, base->id); e != ERROR_SUCCESS) return e;
    sqlite3_int64 id = 0;
    if (LONG e = Walk(s, base->id, names, &id); e != ERROR_SUCCESS) return e;
    // The root's row has to stay, as every path starts from it. Emptying the root with keepTop is
    // allowed.
    if (id == kRootKeyId && !keepTop) return ERROR_ACCESS_DENIED;
    if (!tree) {
        Statement kids(s.db, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
        // Without tree, a key that still has subkeys is refused and not emptied.
        if (kids.Bind(1, id).Step()) return ERROR_ACCESS_DENIED;
        if (kids.Error() != ERROR_SUCCESS) return kids.Error();
    }
// Collects the start key and all its descendants. With keys 5, 7 below 5 and 9 below 7, starting
// at 5 gives 5, 7 and 9. UNION ALL does not filter repeats, so it ends only because keys form a
// tree without loops.
#define TQ_SUBTREE                                   \
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL" \
    " SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
    static const char* const kDeleteValues = TQ_SUBTREE "DELETE FROM vals WHERE key IN sub";
    static const char* const kDeleteKeys = TQ_SUBTREE "DELETE FROM keys WHERE id IN sub";
    static const char* const kDeleteKeysBelow =
        TQ_SUBTREE "DELETE FROM keys WHERE id IN sub AND id <> ?1";
#undef TQ_SUBTREE
    // Values go first: the subtree is found through the key rows, so after deleting those the
    // values below could no longer be located. The top key's own values go even when keepTop
    // spares the key.
    if (LONG e = Statement(s.db, kDeleteValues).Bind(1, id).Run(); e != ERROR_SUCCESS) return e;
    if (LONG e = Statement(s.db, keepTop ? kDeleteKeysBelow : kDeleteKeys).Bind(1, id).Run();
        e != ERROR_SUCCESS) {
        return e;
    }
    sqlite3_int64 touched = keepTop ? id : 0;
    if (!keepTop) {
        // Touch the deleted key's parent: the key one name up the path.
        sqlite3_int64 up = base->id;
        if (!names.empty()) {
            // For A\B\C this is A\B. It can still be walked after the deletion, because the keys
            // above the deleted one were left alone.
            std::vector<std::string> head(names.begin(), names.end() - 1);
            if (LONG e = Walk(s, base->id, head, &up); e != ERROR_SUCCESS) return e;
        }
        touched = up;
    }
    return touched ? Touch(s, touched) : ERROR_SUCCESS;
}

// The Txn is declared after the guard and so ends first: any rollback is done before another
// thread can get the lock.
LONG DeleteKeyCall(HKEY hKey, const char* lpSubKey, bool tree, bool keepTop) {
    Store& s = TheStore();
    std::lock_guard guard(s.lock);
    if (LONG e = s.Open(); e != ERROR_SUCCESS) return e;
    Txn txn(s, true);
    if (txn.Error() != ERROR_SUCCESS) return txn.Error();
    if (LONG e = DeleteKey(s, hKey, lpSubKey, tree, keepTop); e != ERROR_SUCCESS) return e;
    return txn.Commit();
}

}  // namespace

LONG RegDeleteKeyA(HKEY hKey, const char* lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return DeleteKeyCall(hKey, lpSubKey, false, false);
}

// A path removes the named key with everything below it. A null or empty path empties the handle's
// own key but keeps it, so the handle stays usable.
LONG RegDeleteTreeA(HKEY hKey, const char* lpSubKey) {
    return DeleteKeyCall(hKey, lpSubKey, true, !lpSubKey || !*lpSubKey);
}

// The index is a position in name order at the time of the call. Adding or deleting subkeys
// between calls shifts the positions, so a loop that deletes as it goes must not simply count
// upwards.
LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, char* lpName, DWORD* lpcchName, DWORD* /*lpReserved*/,
                   char* lpClass, DWORD* lpcchClass, FILETIME* lpftLastWriteTime) {
    auto key = FromHandle(hKey);
    if (!key) return ERROR_INVALID_HANDLE;
    if (!(key->access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;

    KeyCall call(false, key->id);
    if (call.Error() != ERROR_SUCCESS) return call.Error();
    Store& s = call.store;
    Statement q(s.db,
                "SELECT name, written FROM keys WHERE parent = ? ORDER BY name LIMIT 1 OFFSET ?");
    q.Bind(1, key->id).Bind(2, dwIndex);
    if (!q.Step()) return q.Error() != ERROR_SUCCESS ? q.Error() : ERROR_NO_MORE_ITEMS;
    // Done before the other outputs are set, so a name buffer that is too small leaves them all
    // untouched.
    if (LONG e = CopyName(q.Text(0), lpName, lpcchName); e != ERROR_SUCCESS) return e;
    if (lpClass && lpcchClass && *lpcchClass) *lpClass = 0;
    if (lpcchClass) *lpcchClass = 0;
    StoreFileTime(lpftLastWriteTime, static_cast<ULONGLONG>(q.Int(1)));
    return ERROR_SUCCESS;
}

// A short data buffer fails only after the name and type were written. By then *lpcchValueName
// holds the name's length, so a retry must set it back to the buffer's size.
LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, char* lpValueName, DWORD* lpcchValueName,
                   DWORD* /*lpReserved*/, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
    auto key = FromHandle(hKey);
    if (!key) return ERROR_INVALID_HANDLE;
    if (!(key->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if (!lpValueName || !lpcchValueName) return ERROR_INVALID_PARAMETER;
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;

    KeyCall call(false, key->id);
    if (call.Error() != ERROR_SUCCESS) return call.Error();
    Store& s = call.store;
    Statement q(s.db,
                "SELECT name, type, data FROM vals WHERE key = ? ORDER BY name LIMIT 1 OFFSET ?");
    q.Bind(1, key->id).Bind(2, dwIndex);
    if (!q.Step()) return q.Error() != ERROR_SUCCESS ? q.Error() : ERROR_NO_MORE_ITEMS;
    if (LONG e = CopyName(q.Text(0), lpValueName, lpcchValueName); e != ERROR_SUCCESS) return e;
    if (lpType) *lpType = static_cast<DWORD>(q.Int(1));
    return CopyData(q.Blob(2), lpData, lpcbData);
}

// Fills in whichever counts and maximum sizes the caller asked for. The three queries share one
// read transaction, so the figures describe the same moment.
LONG RegQueryInfoKeyA(HKEY hKey, char* lpClass, DWORD* lpcchClass, DWORD* /*lpReserved*/,
                      DWORD* lpcSubKeys, DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen,
                      DWORD* lpcValues, DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen,
                      DWORD* lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime) {
    auto key = FromHandle(hKey);
    if (!key) return ERROR_INVALID_HANDLE;
    if (!(key->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;

    KeyCall call(false, key->id);
    if (call.Error() != ERROR_SUCCESS) return call.Error();
    Store& s = call.store;
    // SQLite's length() counts characters for text but bytes for a blob, hence the cast: a
    // two-byte UTF-8 letter counts as 2. Name lengths leave out the closing zero, so buffers need
    // one more. The coalesce turns the null maximum of an empty key into 0.
    Statement k(s.db,
                "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0) FROM keys"
                " WHERE parent = ?");
    // An aggregate query always yields a row, so a false step can only be an error.
    if (!k.Bind(1, key->id).Step()) return k.Error();
    Statement v(s.db,
                "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0),"
                " coalesce(max(length(data)), 0) FROM vals WHERE key = ?");
    if (!v.Bind(1, key->id).Step()) return v.Error();
    Statement w(s.db, "SELECT written FROM keys WHERE id = ?");
    if (!w.Bind(1, key->id).Step()) return w.Error();
    if (lpClass && lpcchClass && *lpcchClass) *lpClass = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(k.Int(0));
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = static_cast<DWORD>(k.Int(1));
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = static_cast<DWORD>(v.Int(0));
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = static_cast<DWORD>(v.Int(1));
    if (lpcbMaxValueLen) *lpcbMaxValueLen = static_cast<DWORD>(v.Int(2));
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    StoreFileTime(lpftLastWriteTime, static_cast<ULONGLONG>(w.Int(0)));
    return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY hKey) {
    auto key = FromHandle(hKey);
    if (!key) return ERROR_INVALID_HANDLE;
    Store& s = TheStore();
    std::lock_guard guard(s.lock);
    if (LONG e = s.Open(); e != ERROR_SUCCESS) return e;
    {
        // The block ends this transaction before the checkpoint, which SQLite refuses while its
        // own connection has one open. For the same reason an explicit transaction skips the
        // checkpoint.
        Txn txn(s, false);
        if (txn.Error() != ERROR_SUCCESS) return txn.Error();
        if (LONG e = KeyExists(s, key->id); e != ERROR_SUCCESS) return e;
    }
    if (s.depth == 0) {
        // A checkpoint that finds readers still in the log simply stops early.
        sqlite3_wal_checkpoint_v2(s.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return ERROR_SUCCESS;
}

// Takes the lock by hand and keeps it on success, so registry calls of other threads wait until
// the transaction ends. Every successful begin needs exactly one commit or rollback on the same
// thread. Nested begins only raise the depth.
LONG RegBeginTransaction() {
    Store& s = TheStore();
    s.lock.lock();
    if (s.depth == 0) {
        LONG e = s.Open();
        if (e == ERROR_SUCCESS) e = s.Exec("BEGIN IMMEDIATE");
        // A failed begin must give the lock back, since the caller will not call a matching end.
        if (e != ERROR_SUCCESS) {
            s.lock.unlock();
            return e;
        }
        s.doomed = false;
        s.changesAtBegin = s.Changes();
    }
    ++s.depth;
    return ERROR_SUCCESS;  // the lock stays held until the matching end
}

namespace {

// Trying the lock fails at once when another thread holds it, so a stray end does not wait for
// someone else's transaction. Two begins, an inner rollback and an outer commit give: depth 2 to 1
// with doomed set, then depth 0, ROLLBACK and ERROR_OPERATION_ABORTED.
LONG EndTransaction(bool commit) {
    Store& s = TheStore();
    std::unique_lock guard(s.lock, std::try_to_lock);
    // Only the thread that began the transaction holds the lock, and it
    // holds it once more for every open level.
    if (!guard.owns_lock() || s.depth == 0) return ERROR_INVALID_FUNCTION;
    if (!commit) s.doomed = true;
    LONG e = ERROR_SUCCESS;
    // Only the outermost end reaches the database. An inner commit returns success although the
    // work can still be undone later.
    if (--s.depth == 0) {
        const bool changed = s.Changes() != s.changesAtBegin;
        if (s.doomed) {
            s.Exec("ROLLBACK");
            if (changed) ++s.rollbacks;
            // A caller that asked for the rollback gets success; one that asked to commit learns
            // that its work is gone.
            if (commit) e = ERROR_OPERATION_ABORTED;
        } else {
            e = s.Exec("COMMIT");
            if (e != ERROR_SUCCESS) {
                // A failed COMMIT can leave the transaction open, and then the next BEGIN would
                // fail.
                s.Exec("ROLLBACK");
                if (changed) ++s.rollbacks;
            }
        }
        s.doomed = false;
    }
    s.lock.unlock();  // the level taken by the begin
    return e;
}

}  // namespace

LONG RegCommitTransaction() {
    return EndTransaction(true);
}
LONG RegRollbackTransaction() {
    return EndTransaction(false);
}

// Returns a number that stays the same while the watched key keeps its row and write time; 0 means
// the state could not be read. An unchanged store version answers at once. If only some other key
// changed, the version differs but id and write time match, so the stamp stays.
ULONGLONG RegKeyWatch::Stamp() {
    Store& s = TheStore();
    std::lock_guard guard(s.lock);
    if (s.Open() != ERROR_SUCCESS) return 0;
    // The version is read before the key's row. If another process commits in between, the older
    // version is what gets stored, so the next call looks again.
    ULONGLONG version[4] = {s.generation, 0, static_cast<ULONGLONG>(sqlite3_total_changes64(s.db)),
                            s.rollbacks};
    {
        // Changes when another connection commits; this connection's own
        // writes show in its change count.
        Statement v(s.db, "PRAGMA data_version");
        if (!v.Step()) return 0;
        version[1] = static_cast<ULONGLONG>(v.Int(0));
    }
    // A stamp of 0 means no earlier call succeeded, so there is no stored version to compare with.
    if (stamp_ != 0 && std::memcmp(version, version_, sizeof version) == 0) return stamp_;
    const bool sameStore = stamp_ != 0 && version[0] == version_[0];
    // Key ids are never reused within one store, so a known id that still
    // has its row is the same key.
    sqlite3_int64 id = 0;
    ULONGLONG written = 0;
    if (sameStore && keyId_ != 0) {
        Statement q(s.db, "SELECT written FROM keys WHERE id = ?");
        if (q.Bind(1, keyId_).Step()) {
            id = keyId_;
            written = static_cast<ULONGLONG>(q.Int(0));
        } else if (q.Error() != ERROR_SUCCESS) {
            return 0;
        }
    }
    // Reached on the first look, in a new store, or when the known row is gone or was never found.
    // The path is resolved afresh because a key may have been created there since.
    if (id == 0) {
        std::vector<std::string> names;
        if (SplitPath(path_.c_str(), &names) != ERROR_SUCCESS) return 0;
        const LONG e = Walk(s, kRootKeyId, names, &id);
        if (e == ERROR_SUCCESS) {
            Statement q(s.db, "SELECT written FROM keys WHERE id = ?");
            if (!q.Bind(1, id).Step()) return 0;
            written = static_cast<ULONGLONG>(q.Int(0));
        } else if (e == ERROR_FILE_NOT_FOUND) {
            // Walk may have stopped at an ancestor, so its id is discarded. An absent key is held
            // as id 0 with write time 0, a steady state that does not move the stamp on every
            // call.
            id = 0;
        } else {
            return 0;
        }
    }
    if (!sameStore || id != keyId_ || written != written_) {
        // Steps over 0 on wrap-around, because 0 is kept for failure.
        if (++stamp_ == 0) ++stamp_;
    }
    // Saved only once everything was read. The early returns of 0 leave the previous state in
    // place, so the next call compares against the last good one.
    std::memcpy(version_, version, sizeof version);
    keyId_ = id;
    written_ = written;
    return stamp_;
}
