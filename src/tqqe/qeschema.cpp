/*
 * Describes the query engine's database as constant data and turns that data into lookups,
 * dialect-specific table names and the statements that create the schema. Property rows point into
 * the table list, and the join pairs and role pointers address property rows by position, so the
 * arrays must change together. Lookups return pointers into these arrays, which callers may
 * compare by address and must not free. qeAppendSchema reads the same property rows and adds
 * private lists of further columns and indexes, so a property added for a created table also
 * becomes a column there.
 */
#include "tqqe/qeschema.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tqmisc/tqstring.h"

// Position and number are independent: passport sits at index 1 but has number 12. Code below
// addresses entries by position, while qeFindTable searches by number, so moving an entry means
// correcting the indexes in this source.
const QeTable qeTables[QE_TABLE_COUNT] = {
    {"immigrant", 5, QE_BIT_IMMIGRANT},
    {"passport", 12, QE_BIT_PASSPORT},
    {"segment", 2, QE_BIT_SEGMENT},
    {"segmentChunk", 3, QE_BIT_SEGMENT_CHUNK},
    {"document", 0, QE_BIT_DOCUMENT},
    {"importSource", 6, QE_BIT_IMPORT_SOURCE},
    {"userField", 7, QE_BIT_USER_FIELD},
    {"userKeyword", 8, QE_BIT_USER_KEYWORD},
    {"volume", 4, QE_BIT_VOLUME},
    {"service", 1, QE_BIT_SERVICE},
    {"master.dbo.sysdatabases", 9, QE_BIT_SYSDATABASES},
    {"master.dbo.sysdevices", 10, QE_BIT_SYSDEVICES},
    {"master.dbo.syscurconfigs", 11, QE_BIT_SYSCURCONFIGS},
    {"resolution", 13, QE_BIT_RESOLUTION},
};

namespace {
// These handles go by position, and a wrong index would bind a whole group of properties to
// another table without a compile error. Index 11, for instance, is sysdevices, whose number is
// 10.
const QeTable* const IMM = &qeTables[0];
const QeTable* const PAS = &qeTables[1];
const QeTable* const DOC = &qeTables[4];
const QeTable* const IMP = &qeTables[5];
const QeTable* const UFL = &qeTables[6];
const QeTable* const UKW = &qeTables[7];
const QeTable* const VOL = &qeTables[8];
const QeTable* const SVC = &qeTables[9];
const QeTable* const SDV = &qeTables[11];
const QeTable* const RES = &qeTables[13];
}  // namespace

// Names must stay unique without regard to case, because qeFindProperty returns the first match.
// Two rows may share a column, as securitySegment and securityDescriptor do. Inserting a row
// shifts the positions that qeJoins and the role pointers use. QE_PROPERTY_COUNT must equal the
// number of rows: a surplus leaves entries with null names and tables, which the loops below
// dereference.
const QeProperty qeProperties[QE_PROPERTY_COUNT] = {
    {"uniqueID", "uniqueID", DOC, QE_TYPE_UUID, 16},
    {"documentName", "documentName", DOC, QE_TYPE_TEXT, 33},
    {"account", "account", DOC, QE_TYPE_TEXT, 33},
    {"parent", "parent", DOC, QE_TYPE_UUID, 16},
    {"class", "class", DOC, QE_TYPE_SMALLINT, 2},
    {"template", "template", DOC, QE_TYPE_TEXT, 79},
    {"createdBy", "createdBy", DOC, QE_TYPE_TEXT, 37},
    {"dateCreated", "dateCreated", DOC, QE_TYPE_TIME, 8},
    {"dateMostRecentUpdate", "dateMostRecentUpdate", DOC, QE_TYPE_TIME, 8},
    {"mostRecentUpdateBy", "mostRecentUpdateBy", DOC, QE_TYPE_TEXT, 37},
    {"description", "description", DOC, QE_TYPE_TEXT, 41},
    {"expirationDate", "expirationDate", DOC, QE_TYPE_TIME, 8},
    {"size", "size", DOC, QE_TYPE_INT, 4},
    {"pageCount", "pageCount", DOC, QE_TYPE_INT, 4},
    {"familyID", "familyID", DOC, QE_TYPE_UUID, 16},
    {"targetClass", "targetClass", DOC, QE_TYPE_SMALLINT, 2},
    {"deleteInProgress", "deleteInProgress", DOC, QE_TYPE_BIT, 1},
    {"version", "version", DOC, QE_TYPE_INT, 4},
    {"format", "format", DOC, QE_TYPE_TEXT, 33},
    {"securitySegment", "securitySegment", DOC, QE_TYPE_INT, 4},
    {"securityDescriptor", "securitySegment", DOC, QE_TYPE_SEGMENT, 4},
    {"childSecuritySeg", "childSecuritySeg", DOC, QE_TYPE_INT, 4},
    {"childSecurityDesc", "childSecuritySeg", DOC, QE_TYPE_SEGMENT, 4},
    {"OriginalPath", "pathname", DOC, QE_TYPE_TEXT, 256},
    {"resolutionID", "resolutionID", DOC, QE_TYPE_UUID, 16},
    {"keywordID", "documentUniqueID", UKW, QE_TYPE_UUID, 16},
    {"keywordName", "name", UKW, QE_TYPE_TEXT, 37},
    {"userFieldID", "documentUniqueID", UFL, QE_TYPE_UUID, 16},
    {"userFieldName", "name", UFL, QE_TYPE_TEXT, 17},
    {"userFieldValue", "value", UFL, QE_TYPE_TEXT, 25},
    {"importSourceID", "documentUniqueID", IMP, QE_TYPE_UUID, 16},
    {"importSourceName", "pathname", IMP, QE_TYPE_TEXT, 256},
    {"resolutionDocID", "documentUniqueID", RES, QE_TYPE_UUID, 16},
    {"resolutionTargetID", "resolutionID", RES, QE_TYPE_UUID, 16},
    {"immigrantID", "documentUniqueID", IMM, QE_TYPE_UUID, 16},
    {"immigrantReadOnly", "readOnly", IMM, QE_TYPE_BIT, 1},
    {"immigrantShortName", "documentShortName", IMM, QE_TYPE_INT, 4},
    {"immigrantVname", "vname", IMM, QE_TYPE_TEXT, 33},
    {"immigrantTLM", "dateMostRecentUpdate", IMM, QE_TYPE_TIME, 8},
    {"immigrantTLA", "dateMostRecentAccess", IMM, QE_TYPE_TIME, 8},
    {"immigrantSize", "size", IMM, QE_TYPE_INT, 4},
    {"immigrantState", "state", IMM, QE_TYPE_BIT, 1},
    {"immigrantAccount", "accountID", IMM, QE_TYPE_INT, 4},
    {"immigrantSecuritySeg", "securitySegment", IMM, QE_TYPE_INT, 4},
    {"immigrantDIP", "deleteInProgress", IMM, QE_TYPE_BIT, 1},
    {"immigrantVolset", "volset", IMM, QE_TYPE_TEXT, 33},
    {"immigrantDirty", "dirty", IMM, QE_TYPE_BIT, 1},
    {"passportID", "immigrantUniqueID", PAS, QE_TYPE_UUID, 16},
    {"passportSrcVolset", "sourceVolSet", PAS, QE_TYPE_TEXT, 33},
    {"passportSrcVname", "sourceVname", PAS, QE_TYPE_TEXT, 33},
    {"passportSrcShortName", "sourceShortName", PAS, QE_TYPE_INT, 4},
    {"passportFunction", "function", PAS, QE_TYPE_INT, 4},
    {"passportState", "state", PAS, QE_TYPE_BIT, 1},
    {"passportSchedVolset", "schedVolSet", PAS, QE_TYPE_TEXT, 33},
    {"passportSchedVname", "schedVname", PAS, QE_TYPE_TEXT, 33},
    {"passportDstVolset", "destinationVolSet", PAS, QE_TYPE_TEXT, 33},
    {"passportDstVname", "destinationVname", PAS, QE_TYPE_TEXT, 33},
    {"passportDstShortName", "destinationShortName", PAS, QE_TYPE_INT, 4},
    {"passportDeadline", "deadline", PAS, QE_TYPE_TIME, 8},
    {"passportPriority", "priority", PAS, QE_TYPE_INT, 4},
    {"volName", "name", VOL, QE_TYPE_TEXT, 33},
    {"volSer", "volSer", VOL, QE_TYPE_INT, 4},
    {"volTLM", "dateMostRecentUpdate", VOL, QE_TYPE_TIME, 8},
    {"volLedger", "ledger", VOL, QE_TYPE_BINARY, 64},
    {"volSet", "volumeSet", VOL, QE_TYPE_TEXT, 33},
    {"volCabinetName", "cabinetName", VOL, QE_TYPE_TEXT, 33},
    {"volCabinetLocation", "cabinetLocation", VOL, QE_TYPE_TEXT, 33},
    {"volLastShortName", "lastShortName", VOL, QE_TYPE_INT, 4},
    {"volClusterSize", "clusterSize", VOL, QE_TYPE_INT, 4},
    {"volAssimState", "assimState", VOL, QE_TYPE_BIT, 1},
    {"volLastWritten", "lastWritten", VOL, QE_TYPE_BIT, 1},
    {"currentVersion", "currentVersion", SVC, QE_TYPE_TEXT, 65},
    {"DVFlow", "low", SDV, QE_TYPE_INT, 4},
    {"DFVhigh", "high", SDV, QE_TYPE_INT, 4},
    {"DVFcntrltype", "cntrltype", SDV, QE_TYPE_INT, 4},
    {"DVFname", "name", SDV, QE_TYPE_TEXT, 31},
    {"DVFphyname", "phyname", SDV, QE_TYPE_TEXT, 128},
};

// Six pairs hang on document.uniqueID. The last one links immigrant to volume by name, so in these
// pairs a volume reaches a document only through immigrant.
const QeJoin qeJoins[QE_JOIN_COUNT] = {
    {&qeProperties[0], &qeProperties[27]},   // document.uniqueID = userField.documentUniqueID
    {&qeProperties[0], &qeProperties[25]},   // = userKeyword.documentUniqueID
    {&qeProperties[0], &qeProperties[34]},   // = immigrant.documentUniqueID
    {&qeProperties[0], &qeProperties[47]},   // = passport.immigrantUniqueID
    {&qeProperties[0], &qeProperties[30]},   // = importSource.documentUniqueID
    {&qeProperties[0], &qeProperties[32]},   // = resolution.documentUniqueID
    {&qeProperties[37], &qeProperties[60]},  // immigrant.vname = volume.name
};

// The role pointers hold addresses inside qeProperties, so a property found by name and its role
// pointer compare equal with ==.
const QeProperty* const qePropUniqueID = &qeProperties[0];
const QeProperty* const qePropOriginalPath = &qeProperties[23];
const QeProperty* const qePropResolutionID = &qeProperties[24];
const QeProperty* const qePropKeywordName = &qeProperties[26];
const QeProperty* const qePropUserFieldValue = &qeProperties[29];
const QeProperty* const qePropImportSourceName = &qeProperties[31];
const QeProperty* const qePropResolutionTargetID = &qeProperties[33];
// Lies outside qeProperties, so qeFindProperty does not return it, and it has no table, so code
// that follows the table pointer must not be given it.
const QeProperty qePropAllKw = {"all.kw", "", nullptr, QE_TYPE_LIST, 0};
const QeProperty qePropAllUser = {"all.user", "", nullptr, QE_TYPE_LIST, 0};
const QeProperty qePropUnknown = {".", "", nullptr, QE_TYPE_UNKNOWN, 1};
const QeProperty qePropSysdatabasesName = {"", "name", &qeTables[10], QE_TYPE_TEXT, 30};
const QeProperty qePropSCCconfig = {"SCCconfig", "config", &qeTables[12], QE_TYPE_SMALLINT, 2};
const QeProperty qePropSCCvalue = {"SCCvalue", "value", &qeTables[12], QE_TYPE_INT, 4};
const QeProperty qePropSCCcomment = {"SCCcomment", "comment", &qeTables[12], QE_TYPE_TEXT, 30};
// Same column, type and size as qePropSCCconfig but a separate object, so a search by address
// keeps the two apart.
const QeProperty qePropConfigColumn = {"", "config", &qeTables[12], QE_TYPE_SMALLINT, 2};
const QeProperty qePropValueColumn = {"", "value", &qeTables[12], QE_TYPE_INT, 4};

namespace {
char Fold(char c) {
    // Upper and lower case differ by 32 in ASCII: 'a' is 97 and becomes 65. Bytes outside a to z
    // pass unchanged.
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}
}  // namespace

// Only ASCII letters fold, so names compare the same on every host locale.
bool qeNamesEqual(const char* a, const char* b) {
    // If one string is shorter, its zero differs from the other's character and the first test
    // returns false, so neither is read past its end.
    for (;; ++a, ++b) {
        if (Fold(*a) != Fold(*b)) return false;
        if (*a == '\0') return true;
    }
}

bool qeNamePrefix(const char* name, const char* prefix) {
    // A name shorter than the prefix fails at its own zero, before anything beyond it is read. An
    // empty prefix matches whatever the name is.
    for (; *prefix != '\0'; ++name, ++prefix)
        if (Fold(*name) != Fold(*prefix)) return false;
    return true;
}

const QeProperty* qeFindProperty(const char* name) {
    if (name == nullptr) return nullptr;
    for (const QeProperty& p : qeProperties)
        if (qeNamesEqual(p.name, name)) return &p;
    return nullptr;
}

const QeTable* qeFindTable(DWORD number) {
    for (const QeTable& t : qeTables)
        if (t.number == number) return &t;
    return nullptr;
}

// Only the three master catalog tables change their name with the dialect. The table must not be
// null, and the result is constant text that the caller does not free.
const char* qeTableName(const QeTable* table, QeDialect dialect) {
    static const char* const sqliteMaster[3] = {"master.sysdatabases", "master.sysdevices",
                                                "master.syscurconfigs"};
    static const char* const postgresMaster[3] = {
        "master_dbo.sysdatabases", "master_dbo.sysdevices", "master_dbo.syscurconfigs"};
    if (dialect != QeDialect::SqlServer && table->number >= 9 && table->number <= 11) {
        // Numbers 9, 10 and 11 become 0, 1 and 2, so both lists above must keep that order:
        // sysdevices has number 10 and takes entry 1.
        DWORD i = table->number - 9;
        return dialect == QeDialect::Sqlite ? sqliteMaster[i] : postgresMaster[i];
    }
    return table->name;
}

namespace {
struct DdlColumn {
    std::string name;
    WORD type;
    WORD size;
};

// Columns that statements name directly, beside the name table's.
struct ExtraColumn {
    const char* table;
    const char* column;
    WORD type;
    WORD size;
};
// The segment and segmentChunk tables have no rows in qeProperties, so these entries are their
// entire definition; without them their CREATE TABLE would have an empty column list.
const ExtraColumn extraColumns[] = {
    {"userKeyword", "nameStyle", QE_TYPE_BINARY, 1},
    {"userField", "nameStyle", QE_TYPE_BINARY, 1},
    {"segment", "segmentID", QE_TYPE_INT, 4},
    {"segment", "size", QE_TYPE_INT, 4},
    {"segmentChunk", "segmentID", QE_TYPE_INT, 4},
    {"segmentChunk", "sequenceNumber", QE_TYPE_INT, 4},
    {"segmentChunk", "value", QE_TYPE_BINARY, 64},
};

// Keys and indexes: {table, name suffix, columns, unique}.
struct DdlIndex {
    const char* table;
    // Only a suffix: the table name goes in front, as in immigrant_doc, which lets five tables use
    // doc without a clash.
    const char* name;
    const char* columns;
    bool unique;
};
// Nothing checks these column names against the columns declared above, so a renamed column must
// be changed in both places or CREATE INDEX fails. Order within an index matters: one on volset,
// vname helps a search by volset alone but hardly one by vname alone, which has its own entry.
const DdlIndex ddlIndexes[] = {
    {"document", "uniqueID", "uniqueID", true},
    {"document", "parent", "parent", false},
    {"userKeyword", "doc", "documentUniqueID", false},
    {"userKeyword", "name", "name", false},
    {"userField", "doc", "documentUniqueID, name", false},
    {"importSource", "doc", "documentUniqueID", false},
    {"resolution", "doc", "documentUniqueID", false},
    {"immigrant", "doc", "documentUniqueID", false},
    {"immigrant", "vname", "vname", false},
    {"immigrant", "volset", "volset, vname", false},
    // The budgets' grooming searches and the restart's lost Cleans.
    {"immigrant", "groom", "volset, state, dirty, dateMostRecentAccess", false},
    {"passport", "imm", "immigrantUniqueID", false},
    {"passport", "state", "state, schedVolSet, schedVname", false},
    {"passport", "source", "sourceVolSet, sourceVname, sourceShortName, function", false},
    {"volume", "name", "name, volumeSet", true},
    {"segment", "id", "segmentID", true},
    {"segment", "size", "size", false},
    {"segmentChunk", "seq", "segmentID, sequenceNumber", true},
};

// The master catalog tables are absent, so no statement creates them, and properties such as
// DVFname add no column.
const char* const schemaTables[] = {"document",   "userKeyword", "userField",   "importSource",
                                    "resolution", "immigrant",   "passport",    "volume",
                                    "service",    "segment",     "segmentChunk"};

std::string ColumnType(QeDialect dialect, WORD type, WORD size) {
    char buffer[48];
    switch (type) {
        case QE_TYPE_TEXT:
            // On these two backends the column type itself makes comparisons ignore case; the
            // plain varchar of SQL Server follows the database's collation.
            if (dialect == QeDialect::Sqlite) return "TEXT COLLATE NOCASE";
            if (dialect == QeDialect::Postgres) return "citext";
            // The size counts the terminating zero, which the column does not store: 33 gives
            // varchar(32).
            std::snprintf(buffer, sizeof buffer, "varchar(%u)", size - 1u);
            return buffer;
        case QE_TYPE_BIT:  // holds small signed numbers too (states)
        case QE_TYPE_SMALLINT:
            return dialect == QeDialect::Sqlite ? "INTEGER" : "smallint";
        case QE_TYPE_INT:
        case QE_TYPE_SEGMENT:
            return dialect == QeDialect::Sqlite ? "INTEGER" : "int";
        case QE_TYPE_INT8:
        case QE_TYPE_UUID:
        case QE_TYPE_TIME:
        case QE_TYPE_BINARY:
            if (dialect == QeDialect::Sqlite) return "BLOB";
            if (dialect == QeDialect::Postgres) return "bytea";
            // Ids, times and 8-byte numbers have a fixed length and binary data may vary: a uuid
            // gives binary(16), a volume ledger varbinary(64).
            std::snprintf(buffer, sizeof buffer, "%s(%u)",
                          type == QE_TYPE_BINARY ? "varbinary" : "binary", size);
            return buffer;
        default:
            // Unknown and list types have no column form; one of them in the column lists would
            // yield a column without a type.
            return "";
    }
}
}  // namespace

void qeAppendSchema(QeDialect dialect, CQString& text) {
    // The text columns use citext, so the extension must exist before the first CREATE TABLE runs.
    if (dialect == QeDialect::Postgres) text += "CREATE EXTENSION IF NOT EXISTS citext;\n";
    for (const char* table : schemaTables) {
        std::vector<DdlColumn> columns;
        auto add = [&](const char* name, WORD type, WORD size) {
            for (const DdlColumn& c : columns)
                if (c.name == name) return;  // two properties may share a column
            // The first declaration wins: securityDescriptor finds securitySegment already present
            // and adds nothing, so document's 25 properties give 23 columns.
            columns.push_back({name, type, size});
        };
        for (const QeProperty& p : qeProperties) {
            // The table pointer is used without a null test, so a property without a table must
            // stay out of qeProperties.
            if (std::strcmp(p.table->name, table) != 0) continue;
            // A segment property names the id column its int twin declares.
            add(p.column, p.type == QE_TYPE_SEGMENT ? QE_TYPE_INT : p.type, p.size);
        }
        for (const ExtraColumn& e : extraColumns)
            if (std::strcmp(e.table, table) == 0) add(e.column, e.type, e.size);
        text += "CREATE TABLE ";
        text += table;
        text += " (";
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i != 0) text += ", ";
            text += columns[i].name.c_str();
            text += " ";
            text += ColumnType(dialect, columns[i].type, columns[i].size).c_str();
            // The unique indexes below would by themselves still accept a NULL in these columns.
            if (columns[i].name == "segmentID" || columns[i].name == "sequenceNumber" ||
                (std::strcmp(table, "document") == 0 && columns[i].name == "uniqueID"))
                text += " NOT NULL";
        }
        text += ");\n";
    }
    // Indexes come once their tables exist. The first entry gives CREATE UNIQUE INDEX
    // document_uniqueID ON document (uniqueID).
    for (const DdlIndex& ix : ddlIndexes) {
        text += ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
        text += ix.table;
        text += "_";
        text += ix.name;
        text += " ON ";
        text += ix.table;
        text += " (";
        text += ix.columns;
        text += ");\n";
    }
    // Needs the service table created above. The version is pasted between quotes, so it must not
    // contain one.
    text += "INSERT INTO service (currentVersion) VALUES ('";
    text += QE_SCHEMA_VERSION;
    text += "');\n";
}
