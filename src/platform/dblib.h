// A DB-Library-shaped database client over the embedded SQLite (the default)
// and PostgreSQL through libpq: login records, open, use, a command buffer
// kept for retries, execute, results, bind with null indicators, next row,
// cancel and close, with the message and error handlers called in
// DB-Library's order and with SQL Server's message numbers. Statements come
// in the connection's dialect; a few SQL Server texts (transactions, the row
// limit, the space queries, the check command) are recognised and answered
// natively, and an emulated master catalog answers the catalog queries.
// A DBPROCESS is used by one thread at a time; the handlers and counters
// are process-wide and thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/nttypes.h"

struct LOGINREC;
struct DBPROCESS;

using RETCODE = int;
using STATUS = int;
using DBINT = LONG;

constexpr RETCODE FAIL = 0;
constexpr RETCODE SUCCEED = 1;
constexpr RETCODE NO_MORE_RESULTS = 2;
constexpr STATUS REG_ROW = -1;
constexpr STATUS MORE_ROWS = -1;
constexpr STATUS NO_MORE_ROWS = -2;

// What a handler returns.
constexpr int INT_EXIT = 0;  // taken as INT_CANCEL: the layer never ends the process
constexpr int INT_CONTINUE = 1;
constexpr int INT_CANCEL = 2;

// DB-Library error severities.
constexpr int EXINFO = 1;
constexpr int EXUSER = 2;
constexpr int EXNONFATAL = 3;
constexpr int EXCONVERSION = 4;
constexpr int EXSERVER = 5;
constexpr int EXTIME = 6;
constexpr int EXPROGRAM = 7;
constexpr int EXRESOURCE = 8;
constexpr int EXCOMM = 9;
constexpr int EXFATAL = 10;
constexpr int EXCONSISTENCY = 11;

// DB-Library error numbers the layer raises.
constexpr int SQLEPWD = 10003;   // login refused
constexpr int SQLECONN = 10004;  // no such server, or it cannot be reached
constexpr int SQLESMSG = 10007;  // the server sent an error message
constexpr int SQLETIME = 10024;  // the command or login timed out
constexpr int SQLERPND = 10038;  // a new command while results are pending
constexpr int SQLEBIND = 10040;  // a bind the result cannot satisfy
constexpr int SQLENULL = 10041;  // a required argument is missing

// SQL Server message numbers the layer sends.
constexpr DBINT DBMSG_SYNTAX = 102;
constexpr DBINT DBMSG_BAD_COLUMN = 207;
constexpr DBINT DBMSG_BAD_OBJECT = 208;
constexpr DBINT DBMSG_CONVERSION = 245;
constexpr DBINT DBMSG_NO_DATABASE = 911;
constexpr DBINT DBMSG_SUSPECT = 926;
constexpr DBINT DBMSG_DATABASE_FULL = 1105;
constexpr DBINT DBMSG_DEADLOCK = 1205;
constexpr DBINT DBMSG_DUPLICATE_KEY = 2601;
constexpr DBINT DBMSG_DBCC_DONE = 2528;
constexpr DBINT DBMSG_NO_BEGIN = 3903;
constexpr DBINT DBMSG_UNCOMMITTABLE = 3998;
constexpr DBINT DBMSG_LOGIN_FAILED = 4002;
constexpr DBINT DBMSG_CONTEXT_CHANGED = 5701;
constexpr DBINT DBMSG_NO_CONNECTIONS = 17809;
constexpr DBINT DBMSG_UNSUPPORTED = 50000;  // a SQL Server text this backend cannot answer

// Bind types of dbbind.
constexpr int NTBSTRINGBIND = 1;  // zero-terminated text, cut to varlen - 1
constexpr int TINYBIND = 2;       // 8-bit
constexpr int SMALLBIND = 3;      // 16-bit
constexpr int INTBIND = 4;        // 32-bit
constexpr int FLT8BIND = 5;       // double
constexpr int BINARYBIND = 6;     // varlen raw bytes, zero-padded
constexpr int BITBIND = 7;        // 8-bit

// Server enumeration modes.
constexpr USHORT NET_SEARCH = 1;
constexpr USHORT LOC_SEARCH = 2;
constexpr int ENUM_SUCCESS = 0;
constexpr int MORE_DATA = 1;
constexpr int ENUM_FAILED = -1;

enum class DbDialect { Sqlite, Postgres };

using DBERRHANDLE_PROC = int (*)(DBPROCESS* dbproc, int severity, int dberr, int oserr,
                                 const char* dberrstr, const char* oserrstr);
using DBMSGHANDLE_PROC = int (*)(DBPROCESS* dbproc, DBINT msgno, int msgstate, int severity,
                                 const char* msgtext);

// Once per process; returns the version text.
const char* dbinit();
DBERRHANDLE_PROC dberrhandle(DBERRHANDLE_PROC handler);
DBMSGHANDLE_PROC dbmsghandle(DBMSGHANDLE_PROC handler);

LOGINREC* dblogin();
void dbfreelogin(LOGINREC* login);
RETCODE DBSETLUSER(LOGINREC* login, const char* user);
RETCODE DBSETLPWD(LOGINREC* login, const char* password);
RETCODE DBSETLAPP(LOGINREC* login, const char* application);

// Seconds; 0 is no limit.
RETCODE dbsettime(int seconds);
RETCODE dbsetlogintime(int seconds);
int dbgetmaxprocs();
RETCODE dbsetmaxprocs(int count);

// The server: empty or "(local)" is the embedded SQLite under
// TESSARD_HOME/db; a libpq connection string ("host=... user=...", or a
// postgresql:// address) is PostgreSQL. A password is taken only from the
// login record, never from the string. Null with the handlers told why.
DBPROCESS* dbopen(LOGINREC* login, const char* server);
// Switches to the database: message 5701 when it worked, 911 when no such
// database exists (the process then stays usable on the catalog alone).
RETCODE dbuse(DBPROCESS* dbproc, const char* name);
void dbclose(DBPROCESS* dbproc);
void dbexit();

// The command buffer: dbcmd appends (a buffer already sent is cleared
// first); dbsqlexec may be called again to re-send the same buffer.
RETCODE dbcmd(DBPROCESS* dbproc, const char* text);
void dbfreebuf(DBPROCESS* dbproc);
const char* dbcmdtext(DBPROCESS* dbproc);
RETCODE dbsqlexec(DBPROCESS* dbproc);
RETCODE dbresults(DBPROCESS* dbproc);
int dbnumcols(DBPROCESS* dbproc);
RETCODE dbbind(DBPROCESS* dbproc, int column, int vartype, DBINT varlen, BYTE* varaddr);
// The indicator gets -1 for NULL, 0 for a value that fit, else its full length.
RETCODE dbnullbind(DBPROCESS* dbproc, int column, DBINT* indicator);
STATUS dbnextrow(DBPROCESS* dbproc);
// The current row's value of a column, unbound: null for NULL.
const BYTE* dbdata(DBPROCESS* dbproc, int column);
DBINT dbdatlen(DBPROCESS* dbproc, int column);
DBINT dbcount(DBPROCESS* dbproc);
RETCODE dbcanquery(DBPROCESS* dbproc);
RETCODE dbcancel(DBPROCESS* dbproc);

// Lists the servers into buffer, names separated by zeros.
int dbserverenum(USHORT mode, char* buffer, USHORT length, USHORT* count);

// Ours: the dialect statements on this connection are written in, whether a
// transaction was begun and not ended, and the server's own text of the last
// failure (for reports).
DbDialect dbdialect(DBPROCESS* dbproc);
BOOL dbintransaction(DBPROCESS* dbproc);
// Statements the connection has prepared since it opened its database.
// Each SELECT, INSERT, UPDATE and DELETE is prepared once per connection
// by its form with the literal values taken out (as SQL Server's plan
// cache parameterises simple statements) and run again with the values
// bound; the connection keeps the 64 forms it used last.
DWORD dbstatementsprepared(DBPROCESS* dbproc);

// The platform's database settings (HKLM\SOFTWARE\Tessard\Platform\Database):
// the emulated user-connection limit (config 103), the sort order id
// (config 123) and the busy time-out of the embedded backend.
DWORD DbUserConnections();
DWORD DbSortOrder();
DWORD DbBusyTimeoutMs();

// Backup devices of the emulated catalog, kept in the registry.
struct DbBackupDevice {
    std::string name;
    std::string path;
    DWORD controllerType;  // 2 disk, 5 tape
};
DWORD DbAddBackupDevice(const std::string& name, const std::string& path);
DWORD DbListBackupDevices(std::vector<DbBackupDevice>* devices);

// A database name the layer accepts: a letter or _, then letters, digits
// or _, at most 30 characters; never "master".
bool DbValidName(const std::string& name);
// Creates a database and runs the schema statements (separated by ";\n")
// in it, under a temporary name that becomes the database's name only once
// the schema is committed. An existing database is never touched:
// ERROR_ALREADY_EXISTS.
DWORD DbCreateDatabase(const std::string& server, const std::string& name,
                       const std::string& schema, std::string* error);
// Checks a database: it opens, passes the backend's integrity check and
// holds exactly one service row; `version` gets that row's value.
DWORD DbCheckDatabase(const std::string& server, const std::string& name, std::string* version,
                      std::string* error);

// Dumps a database into a backup file, which is replaced only once the dump
// is whole: the embedded backend by SQLite's online backup (the dump is a
// database file), PostgreSQL by pg_dump in its custom archive format, run
// with an argument vector. ERROR_INVALID_NAME for a name DbValidName
// refuses or an empty path, ERROR_NOT_FOUND for a database that does not
// exist, another error with the reason in *error when the dump fails.
DWORD DbDumpDatabase(const std::string& server, const std::string& name, const std::string& path,
                     std::string* error);
