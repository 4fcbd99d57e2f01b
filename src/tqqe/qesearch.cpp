/*
 * Runs document searches: it parses criteria and output tables, executes one SELECT and hands out
 * its rows as raw bytes, as text or into an array. SearchBegin must succeed before rows are read;
 * it takes the connections, executes the statement and binds the result columns to one row buffer,
 * which the next fetch overwrites. Rows then leave through GetNextRow and GetColumnValue or
 * through WriteRows, and the two ways differ in the byte order of times. List and segment cells
 * are fetched row by row on a second connection. The free functions add access checks, row limits
 * and status codes.
 */
#include "tqqe/qesearch.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "platform/errors.h"
#include "tqmisc/secdesc.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqmem.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qesql.h"
#include "tqqe/qeupdate.h"

namespace {

constexpr const char* MODULE = "qesearch";

// Stands in until qeSetFolderCheck installs a check, so a search that needs a folder check before
// then is refused.
DWORD NoFolderCheck(const Uuid&, DWORD) {
    return TQ_ERROR_ACCESS_DENIED;
}
BOOL CallerInGroup(const char* group) {
    return IsGroupMember(group, nullptr, nullptr);
}

// Atomic because one thread may replace a check while searches on other threads load it.
std::atomic<QeFolderCheck> folderCheck{NoFolderCheck};
std::atomic<QeGroupCheck> groupCheck{CallerInGroup};

void Reverse(BYTE* bytes, size_t n) {
    std::reverse(bytes, bytes + n);
}

}  // namespace

// Null restores the refusing default, so the stored pointer is never null and can be called
// without a test.
void qeSetFolderCheck(QeFolderCheck check) {
    folderCheck = check ? check : NoFolderCheck;
}
void qeSetGroupCheck(QeGroupCheck check) {
    groupCheck = check ? check : CallerInGroup;
}

// A null first slot marks a search that holds no connection, which ReleaseConnections tests.
CSearchQuery::CSearchQuery() : slots_{nullptr, nullptr}, headerWritten_(false) {}

CSearchQuery::~CSearchQuery() {
    // An exception leaving a destructor would end the program, so engine errors stop here.
    try {
        ReleaseConnections();
    } catch (const QueryEngineException&) {
        // The commit of a read-only search has nothing to lose.
    }
}

// Exceptions raised inside qeCatch come back as the status, and 0 means that rows can be read. If
// a later step fails, connections already taken stay in the slots until the destructor returns
// them.
DWORD CSearchQuery::SearchBegin(const char* criteria, const char* output, LONG rowLimit) {
    return qeCatch([&]() -> DWORD {
        criteria_.ParseCriteria(criteria);
        output_.ParseOutput(output);
        return Begin(rowLimit, false);
    });
}

// The caller supplies the descriptors, which may lie outside the name table. The limit of 0 is not
// sent: with bound set, Begin leaves the connection's row count alone.
DWORD CSearchQuery::SearchBegin(const char* criteria, const QeProperty* const* criteriaDescriptors,
                                DWORD criteriaCount, const char* output,
                                const QeProperty* const* outputDescriptors, DWORD outputCount) {
    return qeCatch([&]() -> DWORD {
        criteria_.ParseCriteria(criteria, criteriaDescriptors, criteriaCount);
        output_.ParseOutput(output, outputDescriptors, outputCount);
        return Begin(0, true);
    });
}

DWORD CSearchQuery::Begin(LONG rowLimit, bool bound) {
    // List and segment cells run their own queries while the main rows are still pending, and a
    // DB-Library connection handles one result set at a time.
    int count = output_.NeedsSecondConnection() ? 2 : 1;
    qeProcess->GetConnection(slots_, count);
    CQString text;
    // The connection has to be there first, because the statement is written in its dialect.
    qeBuildSearch(criteria_, output_, text, slots_[0]->Dialect(), bound);
    if (!bound) qeSetRowCount(slots_[0], rowLimit);
    qeExecute(slots_[0], text.GetText(), "CSearchQuery::SearchBegin", FALSE);
    // Binding applies to the current result set, so it comes after execution and before the first
    // fetch.
    Bind();
    return 0;
}

// Two counters run side by side: i is the position in the output, from 0, and result the position
// in the SELECT, from 1. With uniqueID, all.kw, all.user and size, the two lists are skipped, so
// size has i 3 but result 2.
void CSearchQuery::Bind() {
    int result = 1;
    LONG* nulls = output_.GetNullIndicators();
    BYTE* row = output_.GetRowBuffer();
    DBPROCESS* p = slots_[0]->process;
    for (DWORD i = 0; i < output_.GetColumnCount(); ++i) {
        const QeColumn& c = output_.GetColumn(i);
        if (c.kind != QE_KIND_PROPERTY && c.kind != QE_KIND_USER_FIELD) continue;
        WORD type = c.property->type;
        if (type < QE_TYPE_TEXT || type > QE_TYPE_SEGMENT) continue;
        int vartype = type == QE_TYPE_TEXT                             ? NTBSTRINGBIND
                      : type == QE_TYPE_BIT                            ? TINYBIND
                      : type == QE_TYPE_SMALLINT                       ? SMALLBIND
                      : type == QE_TYPE_INT || type == QE_TYPE_SEGMENT ? INTBIND
                                                                       : BINARYBIND;
        // DB-Library keeps this address and writes to it at each fetch, so the row buffer must not
        // move while rows are being read.
        qeCheckResult(slots_[0], dbbind(p, result, vartype, c.property->size, row + c.offset),
                      "binding column to variable");
        // Indicators are stored by output position, not by result number, and -1 marks NULL.
        qeCheckResult(slots_[0], dbnullbind(p, result, reinterpret_cast<DBINT*>(&nulls[i])),
                      "binding nullIndicator to variable");
        ++result;
    }
}

bool CSearchQuery::GetNextRow() {
    STATUS s = qeNextRow(slots_[0]);
    if (s == NO_MORE_ROWS) return false;
    if (s != REG_ROW) {
        qeCheckResult(slots_[0], FAIL, "GetNextRow");
        return false;
    }
    // The bytes are turned in place, once per fetch; a second pass over the same row would undo
    // it. WriteRows fetches without this step, which is why WriteCell reads times with GetBe64.
    BYTE* row = output_.GetRowBuffer();
    for (DWORD i = 0; i < output_.GetColumnCount(); ++i) {
        const QeColumn& c = output_.GetColumn(i);
        if (c.kind != QE_KIND_PROPERTY) continue;
        // Stored most significant byte first, so they compare in order.
        if (c.property->type == QE_TYPE_TIME || c.property->type == QE_TYPE_INT8)
            Reverse(row + c.offset, 8);
    }
    return true;
}

// Null when the output has no unique ID column, and list cells then have no key to query by. The
// pointer refers to the current row, so its bytes change with the next fetch.
const BYTE* CSearchQuery::UniqueID() const {
    const QeColumn* c = output_.GetUniqueIDColumn();
    return c ? output_.GetRowBuffer() + c->offset : nullptr;
}

// The list cell of the current row, read on the second connection.
void CSearchQuery::ListText(WORD kind, CQString& cell) {
    const BYTE* id = UniqueID();
    if (id == nullptr) return;
    // Begin opens the second connection only if the output says it needs one, so that answer must
    // cover the list kinds handled here.
    CQEConnection* c = slots_[1];
    QeDialect dialect = c->Dialect();
    CQString sql;
    const char* description;
    switch (kind) {
        case QE_KIND_ALL_KW:
            sql = "SELECT name FROM userKeyword WHERE documentUniqueID = ";
            description = "Selecting Keywords";
            break;
        case QE_KIND_ALL_USER:
            sql = "SELECT name, value FROM userField where documentUniqueID=";
            description = "Selecting User Fields";
            break;
        case QE_KIND_IMPORT_LIST:
            sql = "SELECT pathname FROM importSource WHERE documentUniqueID = ";
            description = "Selecting Import Source";
            break;
        default:
            sql = "SELECT resolutionID FROM resolution WHERE documentUniqueID = ";
            description = "Selecting Resolution ID";
    }
    qeAppendHex(id, 16, sql, false, dialect);
    qeExecute(c, sql.GetText(), description, FALSE);
    // The binding widths below, 37, 17, 25 and 256, are the sizes of the matching rows in
    // qeProperties and must change with them; first has to hold the widest.
    char first[256], second[25];
    BYTE target[16] = {};
    DBPROCESS* p = c->process;
    if (kind == QE_KIND_ALL_KW) {
        qeCheckResult(c, dbbind(p, 1, NTBSTRINGBIND, 37, reinterpret_cast<BYTE*>(first)),
                      "binding Keyword column to variable");
    } else if (kind == QE_KIND_ALL_USER) {
        qeCheckResult(c, dbbind(p, 1, NTBSTRINGBIND, 17, reinterpret_cast<BYTE*>(first)),
                      "binding User Field Name to variable");
        qeCheckResult(c, dbbind(p, 2, NTBSTRINGBIND, 25, reinterpret_cast<BYTE*>(second)),
                      "binding User Field Value to variable");
    } else if (kind == QE_KIND_IMPORT_LIST) {
        qeCheckResult(c, dbbind(p, 1, NTBSTRINGBIND, 256, reinterpret_cast<BYTE*>(first)),
                      "binding Import Source column to variable");
    } else {
        qeCheckResult(c, dbbind(p, 1, BINARYBIND, 16, target),
                      "binding Resolution ID column to variable");
    }
    bool any = false;
    // Keywords and user fields add an item per row, while import sources and resolutions keep just
    // the first. The loop still reads on, so that the connection is free for the next cell's
    // query.
    while (qeNextRow(c) == REG_ROW) {
        if (kind == QE_KIND_ALL_KW) {
            qeAppendListItem(cell, first);
        } else if (kind == QE_KIND_ALL_USER) {
            qeAppendUserFieldItem(cell, first, second);
        } else if (!any) {
            if (kind == QE_KIND_IMPORT_LIST)
                cell += first;
            else {
                Uuid u;
                std::memcpy(u.Data(), target, 16);
                AppendUuidText(u, cell, FALSE);
            }
        }
        any = true;
    }
    // A document without a resolution shows 0. The other kinds leave the cell empty, which
    // GetColumnValue reports as false.
    if (!any && kind == QE_KIND_RESOLUTION_LIST) cell += "0";
}

// For a caller whose own buffer holds at least property->size bytes; the length found is not
// passed back.
bool CSearchQuery::GetColumnValue(const QeProperty* property, void* buffer) {
    DWORD length = property ? property->size : 0;
    void* b = buffer;
    return GetColumnValue(property, b, length);
}

// On entry length is the room in buffer, on success the length of the value. A null buffer asks
// for memory to be allocated, which then belongs to the caller.
bool CSearchQuery::GetColumnValue(const QeProperty* property, void*& buffer, DWORD& length) {
    DWORD index = 0;
    if (property == nullptr || !output_.FindDescriptor(property, index)) {
        // List columns are found by kind: their descriptors are not unique.
        index = output_.GetColumnCount();
        // Compares addresses and runs to the end, so the last matching column wins.
        for (DWORD i = 0; i < output_.GetColumnCount(); ++i)
            if (output_.GetColumn(i).property == property) index = i;
        if (index == output_.GetColumnCount()) return false;
    }
    const QeColumn& c = output_.GetColumn(index);
    const BYTE* row = output_.GetRowBuffer() + c.offset;
    bool isNull = output_.GetNullIndicators()[index] == -1;
    if (c.kind == QE_KIND_PROPERTY) {
        WORD type = c.property->type;
        if (type == QE_TYPE_SEGMENT) {
            // A NULL id reads segment 0: nothing, length 0.
            DWORD id = 0;
            if (!isNull) std::memcpy(&id, row, 4);
            BYTE* bytes = static_cast<BYTE*>(buffer);
            // The row holds only the segment's id; its contents are read on the second connection,
            // and buffer and length take the result.
            qeGetSegment(id, slots_[1], bytes, length);
            buffer = bytes;
            return true;
        }
        // The room is compared with the full bound size however short the stored text is: a
        // documentName needs 33 bytes.
        if (buffer != nullptr && length < c.property->size) return false;
        if (buffer == nullptr) buffer = TQnew(c.property->size + 1u, MODULE, __LINE__);
        length = c.property->size;
        // Zeroed first, so NULL comes back as an empty text or as zeros, with true; the caller
        // cannot tell it from a stored zero.
        std::memset(buffer, 0, c.property->size);
        if (type == QE_TYPE_TEXT) {
            if (!isNull)
                std::strcpy(static_cast<char*>(buffer), reinterpret_cast<const char*>(row));
            length = static_cast<DWORD>(std::strlen(static_cast<char*>(buffer)));
        } else if (!isNull) {
            std::memcpy(buffer, row, c.property->size);
        }
        return true;
    }
    if (c.kind == QE_KIND_ALL_USER || c.kind == QE_KIND_ALL_KW || c.kind == QE_KIND_IMPORT_LIST ||
        c.kind == QE_KIND_RESOLUTION_LIST) {
        if (UniqueID() == nullptr) return false;
        CQString cell;
        ListText(c.kind, cell);
        if (cell.GetLength() == 0) return false;
        // The terminating zero needs a byte that the reported length leaves out: a list of 5
        // characters needs room for 6 and returns 5.
        if (buffer != nullptr && length < cell.GetLength() + 1) return false;
        if (buffer == nullptr) buffer = TQnew(cell.GetLength() + 1u, MODULE, __LINE__);
        std::memcpy(buffer, cell.GetText(), cell.GetLength() + 1);
        length = cell.GetLength();
        return true;
    }
    return false;
}

// NULL is written by type: nothing for text, 0 for numbers, the nil id for a uuid and 0x00 for
// binary data. Times must still be in stored byte order, so this must not follow GetNextRow on the
// same row.
void CSearchQuery::WriteCell(const QeColumn& c, CQString& text) {
    if (c.kind == QE_KIND_ALL_KW || c.kind == QE_KIND_ALL_USER || c.kind == QE_KIND_IMPORT_LIST ||
        c.kind == QE_KIND_RESOLUTION_LIST) {
        CQString cell;
        ListText(c.kind, cell);
        text += cell;
        return;
    }
    if (c.kind != QE_KIND_PROPERTY && c.kind != QE_KIND_USER_FIELD) return;
    const BYTE* v = output_.GetRowBuffer() + c.offset;
    // The index must be the column's position in the output, since Bind stores the indicators by
    // that position.
    bool isNull = output_.GetNullIndicators()[c.index] == -1;
    char number[32];
    switch (c.property->type) {
        case QE_TYPE_TEXT:
            if (!isNull) text += reinterpret_cast<const char*>(v);
            break;
        case QE_TYPE_BIT:
            std::snprintf(number, sizeof number, "%u", isNull ? 0u : v[0]);
            text += number;
            break;
        case QE_TYPE_SMALLINT: {
            WORD w = 0;
            // Copied and not cast, because the offset in the row need not suit a WORD's alignment.
            // The number prints as unsigned, so a stored -1 shows as 65535.
            if (!isNull) std::memcpy(&w, v, 2);
            std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(w));
            text += number;
            break;
        }
        case QE_TYPE_INT: {
            DWORD d = 0;
            if (!isNull) std::memcpy(&d, v, 4);
            std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(d));
            text += number;
            break;
        }
        case QE_TYPE_UUID: {
            Uuid u = Uuid::Nil();
            if (!isNull) std::memcpy(u.Data(), v, 16);
            AppendUuidText(u, text, FALSE);
            break;
        }
        case QE_TYPE_TIME: {
            if (isNull) {
                text += QE_NULL_TIME_TEXT;
                break;
            }
            // Rows written as text keep times as fetched: most significant
            // byte first.
            const ULONGLONG t = GetBe64(v);
            // Holds 17 characters and the terminating zero; RowWidth counts the same 17 for a
            // time.
            char digits[18];
            qeFileTimeToText(FileTimeFromUInt64(t), digits);
            text += digits;
            break;
        }
        case QE_TYPE_BINARY:
            if (isNull)
                text += "0x00";
            else
                qeAppendHex(v, c.property->size, text, false);
            break;
        case QE_TYPE_SEGMENT: {
            DWORD id = 0;
            if (!isNull) std::memcpy(&id, v, 4);
            // Starts null so that qeGetSegment provides the memory, which is released below once
            // its hex text is written. A NULL id is asked for as segment 0.
            BYTE* bytes = nullptr;
            DWORD length = 0;
            qeGetSegment(id, slots_[1], bytes, length);
            qeAppendHex(bytes, length, text, false);
            TQdelete(bytes);
            break;
        }
        default:
            break;
    }
}

// The text one row takes at most: each cell at its widest (list and
// segment cells at a usual width), a TAB between cells and CR LF after.
DWORD CSearchQuery::RowWidth() const {
    // Begins with the CR LF, and the loop adds one TAB per column. An output of uniqueID and
    // documentName gives 2 + 37 + 34 = 73.
    DWORD width = 2;
    for (DWORD i = 0; i < output_.GetColumnCount(); ++i) {
        const QeColumn& c = output_.GetColumn(i);
        width += 1;
        if (c.kind != QE_KIND_PROPERTY && c.kind != QE_KIND_USER_FIELD) {
            width += QE_LIST_CELL_WIDTH;
            continue;
        }
        switch (c.property->type) {
            case QE_TYPE_TEXT:
                width += c.property->size;
                break;
            case QE_TYPE_UUID:
                width += 36;
                break;
            case QE_TYPE_TIME:
                width += 17;
                break;
            case QE_TYPE_BINARY:
                // The 0x and two digits a byte: a 64-byte ledger takes 130.
                width += 2 + 2u * c.property->size;
                break;
            case QE_TYPE_SEGMENT:
                width += 2 + 2 * QE_LIST_CELL_WIDTH;
                break;
            default:
                // Ten digits hold the largest unsigned 32-bit number, 4294967295.
                width += 10;
        }
    }
    return width;
}

// Returns 1 when the result set is exhausted and 0 when it stopped early; the remaining rows are
// then cancelled and a later call cannot fetch them.
int CSearchQuery::WriteRows(CQString& text, LONG count, LONG& rows) {
    // The whole text is made in one buffer: room for the rows asked for (or
    // for the text limit) is made once, not cell by cell.
    {
        const ULONGLONG width = RowWidth();
        // Computed in 64 bits, so a large count times the width does not overflow. The extra width
        // makes room for the header: width 73 and count 10 give 11 * 73 = 803 before the cap. The
        // cap itself leaves space for the row that carries the text over the limit.
        const ULONGLONG asked = count < 0 ? QE_SEARCH_TEXT_LIMIT / width + 1 : count;
        const ULONGLONG room =
            std::min<ULONGLONG>((asked + 1) * width, QE_SEARCH_TEXT_LIMIT + width);
        text.Reserve(static_cast<DWORD>(text.GetLength() + room + 1));
    }
    // The flag belongs to the search and not to the call, so the header is written only once.
    if (!headerWritten_) {
        bool first = true;
        for (DWORD i = 0; i < output_.GetColumnCount(); ++i) {
            if (output_.GetColumn(i).kind == QE_KIND_UNKNOWN) continue;
            if (!first) text += "\t";
            first = false;
            text += output_.GetCell(0, i);
        }
        text += "\r\n";
        headerWritten_ = true;
    }
    // A count of -1 has no limit.
    DWORD limit = static_cast<DWORD>(count);
    for (DWORD i = 0;;) {
        STATUS s = qeNextRow(slots_[0]);
        if (s == NO_MORE_ROWS) {
            rows = static_cast<LONG>(i);
            return 1;
        }
        if (s != REG_ROW) qeCheckResult(slots_[0], FAIL, "GetNextRow");
        ++i;
        // Tested after the fetch and before the write. With count 10, an eleventh row makes i 11
        // and proves that more exist; it is not written, though rows reports 11. A count of -1 has
        // become 4294967295 here. The text limit is checked between rows, so the row that crosses
        // it is still written whole.
        if (i > limit || text.GetLength() > QE_SEARCH_TEXT_LIMIT) {
            qeCancelRows(slots_[0]);
            rows = static_cast<LONG>(i);
            return 0;
        }
        for (DWORD col = 0; col < output_.GetColumnCount(); ++col) {
            if (col != 0) text += "\t";
            WriteCell(output_.GetColumn(col), text);
        }
        text += "\r\n";
    }
}

// Drops unread rows so that the connection can take another statement; empty slots and results
// already read to the end are skipped.
void CSearchQuery::CancelResults() {
    for (CQEConnection* c : slots_)
        if (c && !c->resultsEnded) qeCancelRows(c);
}

void CSearchQuery::ReleaseConnections() {
    // There is nothing to give back if no connection was taken, and nowhere to give it once the
    // process object is gone.
    if (slots_[0] == nullptr || qeProcess == nullptr) return;
    CancelResults();
    qeProcess->ReleaseConnection(slots_, slots_[1] ? 2 : 1, TRUE);
}

DWORD qeRunSearch(const char* criteria, const char* output, LONG count, LONG* rows, LONG* end,
                  CQString& text) {
    CSearchQuery search;
    // Asks for one row more than wanted, 101 for 100, so that WriteRows can tell whether the
    // result goes on; 0 stands for no limit.
    DWORD status = search.SearchBegin(criteria, output, count == -1 ? 0 : count + 1);
    if (status == 0) {
        // SearchBegin guards itself, but WriteRows can raise and needs a guard here. The text is
        // emptied only now, so it keeps its old content if the search could not begin.
        status = qeCatch([&]() -> DWORD {
            text.Empty();
            LONG written = 0;
            *end = search.WriteRows(text, count, written);
            *rows = written;
            return 0;
        });
    }
    // The outputs are defined on failure too: no rows, and the end flag set as for an exhausted
    // result.
    if (status != 0) {
        *rows = 0;
        *end = 1;
    }
    return status;
}

DWORD qeSearchDocuments(const char* criteria, const char* output, LONG asked, LONG* rows, LONG* end,
                        CQString& text, BOOL checkAllFolders, BOOL rowCountCaps) {
    // The criteria table is parsed here, before the search's own guard: a
    // malformed table raises, and the status must come back to the caller.
    return qeCatch([&]() -> DWORD {
        CCriteriaTable table;
        bool have = criteria && *criteria;
        if (have) {
            table.ParseCriteria(criteria);
            // The row count includes the header, so a table without data rows is treated as no
            // criteria at all.
            have = table.GetRowCount() > 1;
        }
        std::vector<std::string> lines;  // header, then the data rows
        bool hasParent = false, hasDeleted = false;
        DWORD parentColumn = 0, deletedColumn = 0;
        if (have) {
            if (table.GetRowCount() > QE_CRITERIA_ROW_LIMIT) return QE_TOO_MANY_CRITERIA;
            hasParent = table.FindDescriptor(qeFindProperty("parent"), parentColumn);
            hasDeleted = table.FindDescriptor(qeFindProperty("deleteInProgress"), deletedColumn);
            for (DWORD r = 0; r < table.GetRowCount(); ++r) {
                std::string line;
                for (DWORD col = 0; col < table.GetColumnCount(); ++col) {
                    if (col) line += "\t";
                    line += table.GetCell(r, col);
                }
                lines.push_back(line);
            }
        } else {
            // An empty header and one empty data row give the filter added below something to
            // extend.
            lines = {"", ""};
        }
        if (hasParent && Settings::Permissions::AuthenticatedAccess.GetBool()) {
            // Rows are alternatives: each one that names a folder must pass, or
            // a second row would read a folder the caller may not list.
            for (DWORD r = 1; r < table.GetRowCount(); ++r) {
                // The leading equals sign and blanks are stripped from the copy being tested, so
                // =X and X name the same folder; the criteria lines keep the cell as given.
                const char* cell = table.GetCell(r, parentColumn);
                while (*cell == '=' || *cell == ' ' || *cell == '\t') ++cell;
                // An operator, a range or a wildcard could match folders that were not checked, so
                // the parent must be one exact value.
                if (*cell == 0 || std::strchr("<>![]*", *cell)) return QE_INVALID_INPUT;
                if (std::strcmp(cell, "0") == 0) continue;
                Uuid folder;
                if (!TextToUuid(folder, cell)) return QE_INVALID_INPUT;
                // Nonzero means refused, and a single refused row fails the whole search.
                if (folderCheck.load()(folder, QE_FOLDER_LIST_ACCESS) != 0)
                    return TQ_ERROR_ACCESS_DENIED;
            }
        }
        if (!hasParent || !hasDeleted) {
            // Without a parent the search is not confined to a folder, so when checkAllFolders is
            // set the caller must belong to the configured group.
            if (checkAllFolders && !hasParent &&
                !groupCheck.load()(Settings::Permissions::SearchAllGroup.GetText().c_str()))
                return QE_SEARCH_ALL_REFUSED;
            if (!hasDeleted) {
                // Keeps documents under deletion out unless the caller names that property. The
                // test goes on every data row because rows are alternatives: a column parent with
                // the row =X gains a column deleteInProgress with =0.
                lines[0] += "\tdeleteInProgress";
                for (size_t i = 1; i < lines.size(); ++i) lines[i] += "\t=0";
            }
        }
        std::string rebuilt = lines[0];
        for (size_t i = 1; i < lines.size(); ++i) rebuilt += "\r\n" + lines[i];
        LONG limit = static_cast<LONG>(Settings::Database::RowCount.GetNumber());
        // With a setting of 500, asking for 20 gives 20 and asking for 2000 gives 500, or 2000
        // when rowCountCaps is false. A negative number takes the setting.
        if (asked >= 0 && (asked < limit || !rowCountCaps)) limit = asked;
        return qeRunSearch(rebuilt.c_str(), output, limit, rows, end, text);
    });
}

// The array's elements must be laid out like the output's row buffer. The search belongs to the
// caller and keeps its connections after the return.
DWORD qeSearchToArray(const CQString& criteria, const CQString& output, CSearchQuery& search,
                      VmArray& array, LONG count) {
    LONG room = static_cast<LONG>(array.GetCapacity() - array.GetCount());
    // Limited to the free elements: capacity 10 with 7 used and a count of 5 gives 3.
    LONG n = std::min(count, room);
    DWORD status = search.SearchBegin(criteria.GetText(), output.GetText(), n);
    if (status != 0) return status;
    return qeCatch([&]() -> DWORD {
        // The remaining room is tested before the fetch, so no row is read that has no place in
        // the array.
        while (n > 0 && search.GetNextRow()) {
            --n;
            if (array.Append(search.Output().GetRowBuffer()) < 0) return TQ_ERROR_NO_MEMORY;
        }
        return 0;
    });
}
