// The database as the query engine knows it: the table list (in the order in
// which statements name tables), the property name table binding each
// property to a column with its type and size, the pseudo-property
// descriptors, the join pairs, and the DDL that creates the schema on each
// backend. All of it is constant; thread-safe.
#pragma once

#include "platform/nttypes.h"

class CQString;

// The SQL text a statement is written in: SQL Server's own, or the same
// statement for the embedded SQLite or for PostgreSQL.
enum class QeDialect { SqlServer, Sqlite, Postgres };

struct QeTable {
    const char* name;  // as SQL Server names it
    DWORD number;
    DWORD bit;
};

// Value types of properties.
constexpr WORD QE_TYPE_UNKNOWN = 0;
constexpr WORD QE_TYPE_TEXT = 1;
constexpr WORD QE_TYPE_BIT = 2;
constexpr WORD QE_TYPE_SMALLINT = 3;
constexpr WORD QE_TYPE_INT = 4;
constexpr WORD QE_TYPE_INT8 = 5;
constexpr WORD QE_TYPE_UUID = 6;
constexpr WORD QE_TYPE_TIME = 7;
constexpr WORD QE_TYPE_BINARY = 8;
constexpr WORD QE_TYPE_SEGMENT = 9;
constexpr WORD QE_TYPE_LIST = 10;

struct QeProperty {
    const char* name;
    const char* column;
    const QeTable* table;  // null for the placeholder and list descriptors
    WORD type;
    WORD size;  // bound bytes; a text's size counts its terminating zero
};

struct QeJoin {
    const QeProperty* left;
    const QeProperty* right;
};

// Table bits.
constexpr DWORD QE_BIT_DOCUMENT = 0x1;
constexpr DWORD QE_BIT_SERVICE = 0x2;
constexpr DWORD QE_BIT_SEGMENT = 0x4;
constexpr DWORD QE_BIT_SEGMENT_CHUNK = 0x8;
constexpr DWORD QE_BIT_VOLUME = 0x10;
constexpr DWORD QE_BIT_IMMIGRANT = 0x20;
constexpr DWORD QE_BIT_IMPORT_SOURCE = 0x40;
constexpr DWORD QE_BIT_USER_FIELD = 0x80;
constexpr DWORD QE_BIT_USER_KEYWORD = 0x100;
constexpr DWORD QE_BIT_SYSDATABASES = 0x200;
constexpr DWORD QE_BIT_SYSDEVICES = 0x400;
constexpr DWORD QE_BIT_SYSCURCONFIGS = 0x800;
constexpr DWORD QE_BIT_PASSPORT = 0x1000;
constexpr DWORD QE_BIT_RESOLUTION = 0x2000;
// Involved-table bits of user-field and keyword columns (their aliases).
constexpr DWORD QE_BIT_USER_FIELDS = 0x80000000;
constexpr DWORD QE_BIT_KEYWORDS = 0x40000000;

constexpr DWORD QE_TABLE_COUNT = 14;
constexpr DWORD QE_PROPERTY_COUNT = 77;
constexpr DWORD QE_JOIN_COUNT = 7;

extern const QeTable qeTables[QE_TABLE_COUNT];            // in statement order
extern const QeProperty qeProperties[QE_PROPERTY_COUNT];  // the name table
extern const QeJoin qeJoins[QE_JOIN_COUNT];

// Descriptors the query tables use by role.
extern const QeProperty* const qePropUniqueID;
extern const QeProperty* const qePropOriginalPath;
extern const QeProperty* const qePropResolutionID;
extern const QeProperty* const qePropKeywordName;
extern const QeProperty* const qePropUserFieldValue;
extern const QeProperty* const qePropImportSourceName;
extern const QeProperty* const qePropResolutionTargetID;
extern const QeProperty qePropAllKw;    // list descriptor "all.kw"
extern const QeProperty qePropAllUser;  // list descriptor "all.user"
extern const QeProperty qePropUnknown;  // placeholder ".", type 0, size 1
// Outside the name table: callers hand these over in descriptor arrays.
extern const QeProperty qePropSysdatabasesName;
extern const QeProperty qePropSCCconfig;
extern const QeProperty qePropSCCvalue;
extern const QeProperty qePropSCCcomment;
extern const QeProperty qePropConfigColumn;  // the start-up report's nameless pair
extern const QeProperty qePropValueColumn;

// Names compare without regard to case; only ASCII letters fold.
bool qeNamesEqual(const char* a, const char* b);
bool qeNamePrefix(const char* name, const char* prefix);

// By name without regard to case, first match; null when none.
const QeProperty* qeFindProperty(const char* name);
// By table number; null when none.
const QeTable* qeFindTable(DWORD number);
// The table's name as the dialect writes it (the emulated master catalog is
// an attached database on SQLite and a schema on PostgreSQL).
const char* qeTableName(const QeTable* table, QeDialect dialect);

// The version the schema's service row holds, which the start-up check reads.
constexpr const char* QE_SCHEMA_VERSION = "2.00";

// Appends the statements that create every table, key and index of the
// server's database, and the service row, separated by ";\n". Names compare
// without regard to case on every backend.
void qeAppendSchema(QeDialect dialect, CQString& text);
