// Database dumps for the backup agent: one file per dump, written beside the
// target and renamed over it, so a failed dump never spoils the last good one.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/dblib.h"
#include "platform/dblib_backend.h"
#include "platform/errors.h"
#include "platform/home.h"
#include "platform/process.h"

namespace {

// Any other text counts as a PostgreSQL connection string; one that is malformed fails later in
// PQconninfoParse.
bool IsPostgres(const std::string& server) {
    return !server.empty() && server != "(local)";
}

// The process number keeps two processes that dump to one target apart: "/b/x" in process 42 gives
// "/b/x.part42". The same folder lets Publish rename it.
std::string TempPath(const std::string& path) {
    return path + ".part" + std::to_string(getpid());
}

// Takes over the finished temporary file: it either becomes the target or is removed.
DWORD Publish(const std::string& temp, const std::string& path, std::string* error) {
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (!ec) return ERROR_SUCCESS;
    std::filesystem::remove(temp, ec);
    if (error) *error = "cannot replace " + path;
    return ERROR_WRITE_FAULT;
}

DWORD DumpSqlite(const std::string& name, const std::string& path, std::string* error) {
    std::string source = DbSqlitePath(name);
    // Tested first so that a missing database gives ERROR_NOT_FOUND rather than a failed open.
    if (!std::filesystem::exists(source)) return ERROR_NOT_FOUND;
    std::string temp = TempPath(path);
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    DWORD result = ERROR_SUCCESS;
    // SQLite usually hands back a handle even when the open fails, which is why the message is
    // read from it and both are closed below. When the source fails, the second open is not tried
    // and to stays null.
    if (sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_open_v2(temp.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK) {
        if (error) *error = sqlite3_errmsg(to != nullptr ? to : from);
        result = ERROR_OPEN_FAILED;
    } else {
        sqlite3_busy_timeout(from, static_cast<int>(DbBusyTimeoutMs()));
        sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
        if (backup == nullptr) {
            if (error) *error = sqlite3_errmsg(to);
            result = ERROR_WRITE_FAULT;
        } else {
            // -1 copies all pages in one step, so the dump shows one state of the source. Only
            // SQLITE_DONE means a full copy; a busy source ends here with an error once the
            // timeout has passed.
            int rc = sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
            if (rc != SQLITE_DONE) {
                if (error) *error = sqlite3_errstr(rc);
                result = ERROR_WRITE_FAULT;
            }
        }
    }
    // Closing a null handle does nothing, so both calls fit every path above.
    sqlite3_close(from);
    sqlite3_close(to);
    if (result != ERROR_SUCCESS) {
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        return result;
    }
    return Publish(temp, path, error);
}

// A libpq value in single quotes, with quote and backslash escaped.
std::string Quoted(const char* value) {
    // it's becomes 'it\'s'. Without the escape, a quote in a value would end it early and the rest
    // would be read as further options.
    std::string out = "'";
    for (const char* p = value; *p; ++p) {
        if (*p == '\'' || *p == '\\') out += '\\';
        out += *p;
    }
    return out + "'";
}

// Rebuilds the connection string without its database and password, runs pg_dump with it and
// waits. pg_dump's output goes to a log beside the temporary file, which supplies the error text
// and is then removed.
DWORD DumpPostgres(const std::string& server, const std::string& name, const std::string& path,
                   std::string* error) {
    char* parseError = nullptr;
    PQconninfoOption* options = PQconninfoParse(server.c_str(), &parseError);
    if (options == nullptr) {
        if (error) *error = parseError != nullptr ? parseError : "bad connection string";
        PQfreemem(parseError);
        return ERROR_INVALID_PARAMETER;
    }
    // The database is ours to name; a password never travels on a command line.
    std::string conninfo;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        std::string key = o->keyword;
        // A null val is an option the string did not set. "host=h password=x" with the database
        // tess becomes "host='h' dbname='tess'".
        if (o->val == nullptr || key == "dbname" || key == "password") continue;
        conninfo += key + "=" + Quoted(o->val) + " ";
    }
    PQconninfoFree(options);
    conninfo += "dbname=" + Quoted(name.c_str());

    std::string temp = TempPath(path);
    std::string log = temp + ".log";
    SpawnOptions spawn;
    spawn.stdout_path = log;
    spawn.stderr_to_stdout = true;
    // With --no-password pg_dump fails instead of asking for one, which would hold the endless
    // wait below.
    HANDLE process = SpawnProcess(
        {"pg_dump", "--format=custom", "--no-password", "--file=" + temp, "--dbname=" + conninfo},
        spawn);
    if (process == nullptr) {
        if (error) *error = "pg_dump cannot be started";
        return GetLastError();
    }
    WaitForProcess(process, INFINITE);
    // Starts as a failure, so an exit code that cannot be read does not count as a good dump.
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    std::error_code ec;
    std::filesystem::remove(log, ec);
    // The exit code does not say why the dump failed, so the log's wording picks out a missing
    // database; any other text gives ERROR_WRITE_FAULT.
    if (code != 0) {
        std::filesystem::remove(temp, ec);
        if (error) *error = text.str();
        return text.str().find("does not exist") != std::string::npos ? ERROR_NOT_FOUND
                                                                      : ERROR_WRITE_FAULT;
    }
    return Publish(temp, path, error);
}

}  // namespace

DWORD DbDumpDatabase(const std::string& server, const std::string& name, const std::string& path,
                     std::string* error) {
    // Checked before either path, since the name goes into a file path or a connection string.
    if (!DbValidName(name) || path.empty()) return ERROR_INVALID_NAME;
    return IsPostgres(server) ? DumpPostgres(server, name, path, error)
                              : DumpSqlite(name, path, error);
}
