// SQL text from query tables: literals, conditions and the statements the
// engine runs, written for one dialect from the same typed model (SQL
// Server's exact text, or the same statement for SQLite or PostgreSQL).
// Names come only from the schema; every value from outside is checked
// against its column and quoted here, so client input cannot reach a
// database error. Refusals raise 13313 (too many user fields 13320).
// Pure functions over the caller's tables; thread-safe.
#pragma once

#include "platform/nttypes.h"
#include "tqqe/qeschema.h"

class CQString;
class CQueryTable;
class COutputTable;

// "\n" and six spaces: the separator before every clause.
constexpr const char* QE_CLAUSE_BREAK = "\n      ";
constexpr DWORD QE_MAX_USER_FIELDS = 16;

// 0x and two upper-case digits per byte (from the last byte with reverse);
// zero bytes append nothing.
void qeAppendHex(const BYTE* bytes, DWORD count, CQString& text, bool reverse,
                 QeDialect dialect = QeDialect::SqlServer);
// The literal of a value text of the given type. With a property, the value
// must also fit its column (text width, number range, binary size).
void qeAppendLiteral(WORD type, const char* value, CQString& text,
                     QeDialect dialect = QeDialect::SqlServer,
                     const QeProperty* property = nullptr);
// prefix (may be null), column, the operator's text and the literal.
void qeAppendCondition(const char* prefix, const char* column, char op, const char* value,
                       WORD type, CQString& text, QeDialect dialect = QeDialect::SqlServer,
                       const QeProperty* property = nullptr);
// The join conditions between the tables of `tables` (table bits only),
// each after " AND "; refused when the tables cannot be joined.
void qeAppendJoins(DWORD tables, CQString& text, QeDialect dialect = QeDialect::SqlServer);

// The whole SELECT of a search: select list, FROM, WHERE, the user-field
// and keyword conditions, the joins and ORDER BY. Numbers the user fields
// of both tables. `bound` is the form for tables loaded with descriptor
// arrays: no user fields or keywords, and the joins whenever columns are
// qualified.
void qeBuildSearch(CQueryTable& criteria, COutputTable& output, CQString& text,
                   QeDialect dialect = QeDialect::SqlServer, bool bound = false);
// DELETE, UPDATE and INSERT on the first table of the statement order that
// the criteria (delete) or the values (update, insert) involve.
void qeBuildDelete(const CQueryTable& criteria, CQString& text,
                   QeDialect dialect = QeDialect::SqlServer);
void qeBuildUpdate(const CQueryTable& values, const CQueryTable& criteria, CQString& text,
                   QeDialect dialect = QeDialect::SqlServer);
void qeBuildInsert(const CQueryTable& values, CQString& text,
                   QeDialect dialect = QeDialect::SqlServer);
