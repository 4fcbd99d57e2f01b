/*
 * Turns criteria, output and value tables into SQL text for SQL Server, SQLite or PostgreSQL. The
 * builders at the end check which tables are involved, then let the table classes append their
 * clauses, which in turn go through the condition and literal writers. Values are written into the
 * statement itself, so the type, width and range checks and the quoting done here decide what
 * reaches the server. Text is appended piece by piece to the caller's string, and a refusal raises
 * midway, leaving it half built. In a search, user-field aliases must be numbered before a clause
 * that names them is written.
 */
#include "tqqe/qesql.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tqmisc/convert.h"
#include "tqmisc/tqstring.h"
#include "tqmisc/uuid.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qetable.h"

namespace {
const char MODULE[] = "qesql";
const char HEX[] = "0123456789ABCDEF";
const char DEFAULT_REFUSAL[] = "Invalid Input to Search Query";

// Does not return, and callers count on that: the statements after a failed check run on as if the
// check had passed. A null message selects the default one.
[[noreturn]] void RefuseSql(const char* message, unsigned line) {
    qeRaise(QE_INVALID_INPUT, message == nullptr ? DEFAULT_REFUSAL : message, MODULE, line);
}

// An empty string passes, so a bare 0x counts as a binary value of no bytes. The cast keeps
// characters from 0x80 up from reaching isxdigit as negative numbers.
bool IsHexDigits(const char* s) {
    for (; *s != '\0'; ++s)
        if (!std::isxdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

// A value text that is 0x and hexadecimal digits, at most maxBytes bytes.
void CheckHexText(const char* value, DWORD maxBytes) {
    // The second character is read only when the first is '0', so an empty value is refused
    // without reading past its end.
    if (value[0] != '0' || value[1] != 'x' || !IsHexDigits(value + 2)) RefuseSql(nullptr, __LINE__);
    // Digits are rounded up to whole bytes: 0xABC has three digits and counts as two bytes. A
    // maxBytes of 0 means no limit.
    if (maxBytes != 0 && (std::strlen(value + 2) + 1) / 2 > maxBytes)
        RefuseSql("Binary value too long for its column", __LINE__);
}

// Writes a checked 0x text in the dialect: SQL Server takes it as it is; the
// others take bytes, so an odd count gets its leading zero.
void AppendHexText(const char* value, CQString& text, QeDialect dialect) {
    if (dialect == QeDialect::SqlServer) {
        text += value;
        return;
    }
    // The value must have passed CheckHexText, since the first two characters are skipped unseen.
    // As an example, 0xabc becomes X'0ABC' for SQLite and '\x0ABC'::bytea for PostgreSQL.
    const char* digits = value + 2;
    text += dialect == QeDialect::Sqlite ? "X'" : "'\\x";
    if (std::strlen(digits) % 2 != 0) text += '0';
    for (const char* d = digits; *d != '\0'; ++d)
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(*d)));
    text += dialect == QeDialect::Sqlite ? "'" : "'::bytea";
}

// One character of single-byte text inside a quoted literal. PostgreSQL
// databases are UTF-8: bytes from 0x80 are Latin-1 and written as such.
void AppendTextChar(char c, CQString& text, QeDialect dialect) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\'') {
        text += "''";
    } else if (dialect == QeDialect::Postgres && u >= 0x80) {
        // Two UTF-8 bytes cover the whole range 0x80 to 0xFF: 0xE9 gives 0xC3 (0xC0 | 3) and then
        // 0xA9 (0x80 | 0x29).
        text += static_cast<char>(0xC0 | (u >> 6));
        text += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        text += c;
    }
}

// The property's size includes the terminator, so a size of 33 admits 32 characters. The count is
// taken on the raw value, before quotes are doubled or wildcards escaped. No property, or a size
// of 0, means no limit.
void CheckTextWidth(const char* value, const QeProperty* property) {
    if (property != nullptr && property->size != 0 && std::strlen(value) > property->size - 1u) {
        std::string message = std::string("Text too long for ") + property->name;
        qeRaise(QE_INVALID_INPUT, message.c_str(), MODULE, __LINE__);
    }
}

// -?[0-9]+ within the range the column's type holds (signed or unsigned,
// since unsigned decimal is how the engine writes its numbers).
long long CheckInteger(const char* value, WORD type) {
    // The sign is stepped over only for the digit checks; the conversion below reads the whole
    // value. A lone minus sign is refused like an empty value.
    const char* p = value[0] == '-' ? value + 1 : value;
    if (*p == '\0') RefuseSql(nullptr, __LINE__);
    for (const char* d = p; *d != '\0'; ++d)
        if (*d < '0' || *d > '9') RefuseSql(nullptr, __LINE__);
    // At most twelve digits keeps strtoll well clear of overflow, so the range test below sees the
    // true number. Leading zeros count too: 0000000000001 is refused although its value is 1.
    if (std::strlen(p) > 12) RefuseSql("Number out of range for its column", __LINE__);
    long long v = std::strtoll(value, nullptr, 10);
    long long low, high;
    switch (type) {
        case QE_TYPE_BIT:
            low = -128, high = 255;
            break;
        case QE_TYPE_SMALLINT:
            low = -32768, high = 65535;
            break;
        default:
            low = -2147483648LL, high = 4294967295LL;
            break;
    }
    if (v < low || v > high) RefuseSql("Number out of range for its column", __LINE__);
    return v;
}

// Maps the one-character operator that starts a criteria cell to its SQL form. Null marks an
// unknown operator, including the terminator of an empty cell, and the caller must refuse it.
const char* OperatorText(char op) {
    switch (op) {
        case '=':
            return "=";
        case '<':
            return "<";
        case '>':
            return ">";
        case '!':
            return "!=";
        case '[':
            return "<=";
        case ']':
            return ">=";
        // Reached in the output only for columns that are not text; on text columns
        // qeAppendCondition writes a LIKE instead.
        case '*':
            return "=";
        default:
            return nullptr;
    }
}

// Writes the bare column name when the table's bit is in unqualified, else table.column. A mask of
// 0 therefore qualifies every name, as the joins need. Only the low 16 bits count.
void AppendColumn(const QeProperty* p, DWORD unqualified, CQString& text, QeDialect dialect) {
    if ((p->table->bit & unqualified & 0xFFFF) == 0) {
        text += qeTableName(p->table, dialect);
        text += '.';
    }
    text += p->column;
}

void AppendAlias(char letter, WORD number, CQString& text) {
    text += letter;
    text += static_cast<long>(number);
}

// Starts an added condition: " AND " after a WHERE clause, else the WHERE
// clause itself, so that a search without criteria rows stays valid SQL.
void BeginAdded(CQString& text, bool& whereWritten) {
    if (whereWritten) {
        text += " AND ";
    } else {
        text += QE_CLAUSE_BREAK;
        text += "WHERE ";
        whereWritten = true;
    }
}

// Returns the first table in qeTables order whose bit is set, so the answer is definite only for a
// mask with one table; SingleTable makes sure of that.
const QeTable* TargetTable(DWORD mask) {
    for (const QeTable& t : qeTables)
        if ((t.bit & mask) != 0) return &t;
    RefuseSql(nullptr, __LINE__);
}

// Two rows means the header and one row of values, which the SET and VALUES writers read as row 1.
void CheckValueTable(const CQueryTable& values) {
    if (values.GetRowCount() != 2) RefuseSql("UPDATE: value table must have 2 rows", __LINE__);
}

// The one table a change statement names; refused when the table involves
// none or several, since a column of another table would reach the server.
const QeTable* SingleTable(const CQueryTable& table, const char* message) {
    if (table.GetTableCount() != 1 || (table.GetInvolvedTables() & 0xFFFF) == 0)
        RefuseSql(message, __LINE__);
    return TargetTable(table.GetInvolvedTables());
}
}  // namespace

// Writes whole bytes as a binary literal; with reverse the last byte comes first, so the bytes 01
// 02 give 0x0201 on SQL Server. A count of 0 writes nothing at all, not even the prefix or quotes.
void qeAppendHex(const BYTE* bytes, DWORD count, CQString& text, bool reverse, QeDialect dialect) {
    if (count == 0) return;
    if (dialect == QeDialect::SqlServer) text += "0x";
    if (dialect == QeDialect::Sqlite) text += "X'";
    if (dialect == QeDialect::Postgres) text += "'\\x";
    for (DWORD i = 0; i < count; ++i) {
        BYTE b = bytes[reverse ? count - 1 - i : i];
        text += HEX[b >> 4];
        text += HEX[b & 0xF];
    }
    if (dialect == QeDialect::Sqlite) text += "'";
    if (dialect == QeDialect::Postgres) text += "'::bytea";
}

void qeAppendLiteral(WORD type, const char* value, CQString& text, QeDialect dialect,
                     const QeProperty* property) {
    // From here null is an empty value: text gives '', while number, UUID, time and binary columns
    // go on to their own checks.
    if (value == nullptr) value = "";
    switch (type) {
        case QE_TYPE_TEXT:
            CheckTextWidth(value, property);
            text += '\'';
            for (const char* c = value; *c != '\0'; ++c) AppendTextChar(*c, text, dialect);
            text += '\'';
            return;
        case QE_TYPE_BIT:
        case QE_TYPE_SMALLINT:
        case QE_TYPE_INT:
        case QE_TYPE_SEGMENT: {
            long long v = CheckInteger(value, type);
            if (dialect == QeDialect::SqlServer) {
                // The text goes out as given once it is known to be an optional minus sign and
                // digits within range.
                text += value;
                return;
            }
            // Unsigned text of a negative number wraps to the column's signed
            // value, as SQL Server's 32-bit and 16-bit binds keep it.
            if (type == QE_TYPE_SMALLINT && v > 32767) v -= 65536;
            // For example 4294967295 becomes -1 and 3000000000 becomes -1294967296; a small
            // integer of 40000 becomes -25536 by the line above.
            if ((type == QE_TYPE_INT || type == QE_TYPE_SEGMENT) && v > 2147483647LL)
                v -= 4294967296LL;
            char digits[24];
            std::snprintf(digits, sizeof digits, "%lld", v);
            text += digits;
            return;
        }
        case QE_TYPE_UUID: {
            if (value[0] == '0' && value[1] == 'x') {
                CheckHexText(value, 16);
                AppendHexText(value, text, dialect);
                return;
            }
            // A plain 0 stands for no UUID and is written as null. The 0x form is tested first, so
            // 0x0 is still a binary value.
            if (std::strcmp(value, "0") == 0) {
                text += "null";
                return;
            }
            Uuid u;
            if (!TextToUuid(u, value)) RefuseSql("Invalid UUID from Client", __LINE__);
            qeAppendHex(u.bytes, 16, text, false, dialect);
            return;
        }
        case QE_TYPE_TIME: {
            if (value[0] == '0' && value[1] == 'x') {
                CheckHexText(value, 8);
                AppendHexText(value, text, dialect);
                return;
            }
            FILETIME t;
            if (!qeTextToFileTime(value, t)) RefuseSql(nullptr, __LINE__);
            ULONGLONG q = FileTimeToQuad(t);
            BYTE bytes[8];
            // The array is filled lowest byte first and then written in reverse, so the literal
            // reads highest byte first: a count of 1 ends in 01. Byte order and time order then
            // agree when the server compares the values.
            for (int i = 0; i < 8; ++i) bytes[i] = static_cast<BYTE>(q >> (8 * i));
            qeAppendHex(bytes, 8, text, true, dialect);
            return;
        }
        case QE_TYPE_BINARY:
        case QE_TYPE_INT8:
            // The limit is the property's size when there is one. Without it an INT8 may have 8
            // bytes, and other binary has no limit.
            CheckHexText(value,
                         property != nullptr ? property->size : (type == QE_TYPE_INT8 ? 8 : 0));
            AppendHexText(value, text, dialect);
            return;
        default:
            return;  // lists never reach a literal
    }
}

// Appends prefix, column, operator and value as one comparison. The prefix carries an alias such
// as q1 when the column is given as .value or .name. Here '*' means "begins with" for text and
// plain equality for other types.
void qeAppendCondition(const char* prefix, const char* column, char op, const char* value,
                       WORD type, CQString& text, QeDialect dialect, const QeProperty* property) {
    // Looked up before anything is appended, so an unknown operator is refused even where the LIKE
    // branch would not use the result.
    const char* written = OperatorText(op);
    if (written == nullptr) RefuseSql("Unknown Relational Operator on Criteria Value", __LINE__);
    if (value == nullptr) value = "";
    if (prefix != nullptr) text += prefix;
    text += column;
    if (op == '*' && type == QE_TYPE_TEXT) {
        CheckTextWidth(value, property);
        text += " LIKE '";
        for (const char* c = value; *c != '\0'; ++c) {
            // Wildcards in the value must match themselves; only the % added at the end is live.
            // The value 50% becomes LIKE '50[%]%' on SQL Server and LIKE '50\%%' ESCAPE '\' on the
            // others.
            if (dialect == QeDialect::SqlServer) {
                if (*c == '%' || *c == '-' || *c == '[' || *c == '_') {
                    text += '[';
                    text += *c;
                    text += ']';
                    continue;
                }
            } else if (*c == '%' || *c == '_' || *c == '\\') {
                text += '\\';
                text += *c;
                continue;
            }
            AppendTextChar(*c, text, dialect);
        }
        text += dialect == QeDialect::SqlServer ? "%'" : "%' ESCAPE '\\'";
        return;
    }
    // SQL Server compares with null as with a value; the others need IS.
    if (dialect != QeDialect::SqlServer && type == QE_TYPE_UUID && std::strcmp(value, "0") == 0 &&
        (op == '=' || op == '*' || op == '!')) {
        text += op == '!' ? " IS NOT NULL" : " IS NULL";
        return;
    }
    text += written;
    qeAppendLiteral(type, value, text, dialect, property);
}

// Links all tables of the mask by walking qeJoins once, dropping each right-hand table as it is
// joined, until a single one is left. With bits 1, 2 and 4, joining 1 to 2 leaves 5, and joining 1
// to 4 leaves 1, which ends it.
void qeAppendJoins(DWORD tables, CQString& text, QeDialect dialect) {
    for (const QeJoin& join : qeJoins) {
        DWORD left = join.left->table->bit, right = join.right->table->bit;
        if ((tables & left) == 0 || (tables & right) == 0) continue;
        text += " AND ";
        AppendColumn(join.left, 0, text, dialect);
        text += '=';
        AppendColumn(join.right, 0, text, dialect);
        // A dropped table can't take part in later entries, so the order of qeJoins matters: a
        // join that hangs another table on this one must come before the entry that drops it.
        tables &= ~right;
        if (tables == left) return;
        text += "\r\n";
    }
    RefuseSql("Invalid Table Combination - can't join", __LINE__);
}

// User-field columns are named by their sequence, as in q2.value, so qeBuildSearch has to assign
// the numbers first. Columns of other kinds are passed over, and a list left with no field is
// refused.
void CQueryTable::AppendSelectList(CQString& text, DWORD unqualified, QeDialect dialect) const {
    text += "SELECT ";
    bool any = false;
    for (DWORD i = 0; i < GetColumnCount(); ++i) {
        const QeColumn& c = GetColumn(i);
        if (c.kind != QE_KIND_PROPERTY && c.kind != QE_KIND_USER_FIELD) continue;
        if (any) text += ", ";
        any = true;
        if (c.kind == QE_KIND_USER_FIELD) {
            AppendAlias('q', c.sequence, text);
            text += ".value";
        } else {
            AppendColumn(c.property, unqualified, text, dialect);
        }
    }
    if (!any) RefuseSql("Invalid Output Specification - No Fields Selected", __LINE__);
}

// Row 0 is the header. Each later row becomes a parenthesized group of conditions joined by AND,
// and the groups are joined by OR.
void CQueryTable::AppendWhere(CQString& text, DWORD unqualified, QeDialect dialect,
                              bool enclose) const {
    // With a header alone no WHERE is written, so the statement has no row filter. qeBuildSearch
    // uses the same test to know whether a WHERE exists.
    if (GetRowCount() < 2) return;
    text += QE_CLAUSE_BREAK;
    text += "WHERE ";
    if (enclose) text += "(";
    for (DWORD r = 1; r < GetRowCount(); ++r) {
        if (r > 1) text += " OR ";
        text += "(";
        bool first = true;
        for (DWORD i = 0; i < GetColumnCount(); ++i) {
            const QeColumn& c = GetColumn(i);
            if (c.kind != QE_KIND_PROPERTY && c.kind != QE_KIND_USER_FIELD &&
                c.kind != QE_KIND_KEYWORD)
                continue;
            if (!first) text += " AND ";
            first = false;
            const char* cell = GetCell(r, i);
            char op = cell[0];
            // For an empty cell the value stays on the terminator instead of stepping past it;
            // qeAppendCondition then refuses the missing operator.
            const char* value = op == '\0' ? cell : cell + 1;
            if (c.kind == QE_KIND_PROPERTY) {
                CQString column;
                AppendColumn(c.property, unqualified, column, dialect);
                qeAppendCondition(nullptr, column.GetText(), op, value, c.property->type, text,
                                  dialect, c.property);
            } else {
                CQString prefix;
                // The number must match an alias in the FROM list: q1 up to the count of distinct
                // field names, k1 up to the keyword count.
                AppendAlias(c.kind == QE_KIND_USER_FIELD ? 'q' : 'k', c.sequence, prefix);
                qeAppendCondition(prefix.GetText(),
                                  c.kind == QE_KIND_USER_FIELD ? ".value" : ".name", op, value,
                                  QE_TYPE_TEXT, text, dialect, c.property);
            }
        }
        text += ")";
    }
    if (enclose) text += ")";
}

void COutputTable::AppendOrderBy(CQString& text, DWORD unqualified, QeDialect dialect) const {
    if (GetSortCount() == 0) return;
    text += QE_CLAUSE_BREAK;
    text += "ORDER BY ";
    for (DWORD i = 0; i < GetSortCount(); ++i) {
        const QeSortEntry& e = GetSort(i);
        if (i != 0) text += ", ";
        AppendColumn(e.column->property, unqualified, text, dialect);
        // PostgreSQL would sort NULL last going up; SQL Server puts it first.
        if (dialect == QeDialect::Postgres) {
            text += e.ascending ? " ASC NULLS FIRST\n" : " DESC NULLS LAST\n";
        } else {
            text += e.ascending ? " ASC\n" : " DESC\n";
        }
    }
}

// Column names are written without a table, which suits UPDATE because the caller has already made
// sure that one table is involved.
void CQueryTable::AppendSet(CQString& text, QeDialect dialect) const {
    CheckValueTable(*this);
    text += QE_CLAUSE_BREAK;
    text += "SET ";
    bool any = false;
    for (DWORD i = 0; i < GetColumnCount(); ++i) {
        const QeColumn& c = GetColumn(i);
        if (c.kind != QE_KIND_PROPERTY) continue;
        if (any) text += ", ";
        any = true;
        text += c.property->column;
        text += '=';
        qeAppendLiteral(c.property->type, GetCell(1, i), text, dialect, c.property);
    }
}

void CQueryTable::AppendInsert(CQString& text, QeDialect dialect) const {
    CheckValueTable(*this);
    text += "(";
    bool any = false;
    for (DWORD i = 0; i < GetColumnCount(); ++i) {
        const QeColumn& c = GetColumn(i);
        if (c.kind != QE_KIND_PROPERTY) continue;
        if (any) text += ", ";
        any = true;
        text += c.property->column;
    }
    text += ")";
    text += QE_CLAUSE_BREAK;
    text += "VALUES (";
    any = false;
    // This loop must skip the same columns as the one above, since names and values are matched by
    // position alone.
    for (DWORD i = 0; i < GetColumnCount(); ++i) {
        const QeColumn& c = GetColumn(i);
        if (c.kind != QE_KIND_PROPERTY) continue;
        if (any) text += ", ";
        any = true;
        qeAppendLiteral(c.property->type, GetCell(1, i), text, dialect, c.property);
    }
    text += ")";
}

void qeBuildSearch(CQueryTable& criteria, COutputTable& output, CQString& text, QeDialect dialect,
                   bool bound) {
    // The full masks are compared, but only their low 16 bits select tables for the FROM list and
    // for bare names.
    DWORD outMask = output.GetInvolvedTables(), critMask = criteria.GetInvolvedTables();
    DWORD unqualified = 0;
    if (output.GetTableCount() == 1 && (critMask == 0 || critMask == outMask))
        unqualified = outMask & 0xFFFF;

    // One alias per distinct user-field name, the output's first.
    const char* names[QE_MAX_USER_FIELDS];
    // The array keeps pointers to the names, not copies, so the columns must stay unchanged until
    // the alias conditions are written below.
    WORD aliases = 0;
    for (CQueryTable* table : {static_cast<CQueryTable*>(&output), &criteria}) {
        for (DWORD i = 0; !bound && i < table->GetColumnCount(); ++i) {
            QeColumn& c = table->Column(i);
            if (c.kind != QE_KIND_USER_FIELD) continue;
            // Zero means not found, as numbering starts at 1. If the output has fields A and B and
            // the criteria ask for A, that column gets 1 again, so the value tested and the value
            // returned come from the same userField row.
            WORD n = 0;
            for (WORD a = 0; a < aliases && n == 0; ++a)
                if (qeNamesEqual(names[a], c.userFieldName)) n = static_cast<WORD>(a + 1);
            if (n == 0) {
                if (aliases == QE_MAX_USER_FIELDS)
                    qeRaise(QE_TOO_COMPLEX,
                            "The search is too complex.\n\nYou can simplify the search by using "
                            "fewer keywords or user-defined fields.",
                            MODULE, __LINE__);
                names[aliases++] = c.userFieldName;
                n = aliases;
            }
            c.sequence = n;
        }
    }

    output.AppendSelectList(text, unqualified, dialect);

    DWORD keywords = bound ? 0 : criteria.GetKeywordCount();
    DWORD tables = (outMask | critMask) & 0xFFFF;
    // Alias conditions name document.uniqueID, so the document table is in.
    if (aliases != 0 || keywords != 0) tables |= QE_BIT_DOCUMENT;
    bool first = true;
    for (const QeTable& t : qeTables) {
        if ((t.bit & tables) == 0) continue;
        text += first ? "\n      FROM " : ", ";
        first = false;
        text += qeTableName(&t, dialect);
    }
    if (first) RefuseSql(nullptr, __LINE__);
    char alias[48];
    for (WORD n = 1; n <= aliases; ++n) {
        std::snprintf(alias, sizeof alias, ", %s q%ld", "userField", static_cast<long>(n));
        text += alias;
    }
    for (DWORD k = 1; k <= keywords; ++k) {
        std::snprintf(alias, sizeof alias, ", %s k%ld", "userKeyword", static_cast<long>(k));
        text += alias;
    }

    // The joins cover every table of the FROM list.
    DWORD bits = 0;
    // Each step clears the lowest set bit, so the loop runs once per table: 5 becomes 4, then 0,
    // giving 2.
    for (DWORD b = tables; b != 0; b &= b - 1) ++bits;
    bool joins = unqualified == 0 && (bound || bits > 1);
    bool added = aliases != 0 || keywords != 0 || joins;
    bool whereWritten = criteria.GetRowCount() > 1;
    // AND binds tighter than OR. With two or more criteria rows the outer parentheses are needed,
    // or the alias and join conditions would apply to the last row only.
    criteria.AppendWhere(text, unqualified, dialect, added && criteria.GetRowCount() > 2);

    // Ties each alias to its document and to one field name. These are inner joins, so a document
    // without a row for one of the names drops out of the result, even if the field is only in the
    // output.
    for (WORD n = 1; n <= aliases; ++n) {
        BeginAdded(text, whereWritten);
        AppendAlias('q', n, text);
        text += ".documentUniqueID=document.uniqueID AND ";
        AppendAlias('q', n, text);
        text += ".name=";
        qeAppendLiteral(QE_TYPE_TEXT, names[n - 1], text, dialect, qeFindProperty("userFieldName"));
    }
    // Only the link to the document is added here; the comparison with the keyword's name is
    // already in the criteria rows.
    for (DWORD k = 1; k <= keywords; ++k) {
        BeginAdded(text, whereWritten);
        AppendAlias('k', static_cast<WORD>(k), text);
        text += ".documentUniqueID=document.uniqueID";
    }
    if (joins) {
        CQString conditions;
        qeAppendJoins(tables, conditions, dialect);
        // The join text begins with " AND ".
        if (!whereWritten) {
            text += QE_CLAUSE_BREAK;
            text += "WHERE ";
            // Skips the five characters of the leading " AND ", because here the join conditions
            // open the WHERE clause themselves.
            text += conditions.GetText() + 5;
        } else {
            text += conditions;
        }
    }
    output.AppendOrderBy(text, unqualified, dialect);
}

// The table to delete from is taken from the criteria columns themselves, and its bit is passed on
// so that the names in the WHERE clause stay bare.
void qeBuildDelete(const CQueryTable& criteria, CQString& text, QeDialect dialect) {
    const QeTable* table = SingleTable(criteria, "DELETE: Inputs specify more than one table");
    text += "DELETE FROM ";
    text += qeTableName(table, dialect);
    criteria.AppendWhere(text, table->bit, dialect);
}

void qeBuildUpdate(const CQueryTable& values, const CQueryTable& criteria, CQString& text,
                   QeDialect dialect) {
    CheckValueTable(values);
    const char* mixed = "UPDATE: value table refers to more than one table";
    const QeTable* table = SingleTable(values, mixed);
    // Both masks must be equal, so criteria that involve no table are refused as well as those
    // that name another one.
    if (criteria.GetInvolvedTables() != values.GetInvolvedTables()) RefuseSql(mixed, __LINE__);
    text += "UPDATE ";
    text += qeTableName(table, dialect);
    values.AppendSet(text, dialect);
    criteria.AppendWhere(text, table->bit, dialect);
}

// Row count and table are checked before the first word is appended, so these refusals leave the
// text untouched; a bad value is found only later, in AppendInsert.
void qeBuildInsert(const CQueryTable& values, CQString& text, QeDialect dialect) {
    CheckValueTable(values);
    const QeTable* table = SingleTable(values, "INSERT: Inputs specify more than one table");
    text += "INSERT INTO ";
    text += qeTableName(table, dialect);
    values.AppendInsert(text, dialect);
}
