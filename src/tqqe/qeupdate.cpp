/*
 * Stores, changes and deletes documents together with their dependent rows, and also counts rows
 * and reports database statistics. An insert or update parses its table text first, then takes one
 * connection, runs its statements there and commits last; qeCatch turns an error raised on the way
 * into the returned status. Before the document's own statement is built, WriteDependents moves
 * list columns into their own tables and swaps security descriptors for segment ids. Segments are
 * byte strings shared by content: qePutSegment reuses an equal one or has InsertNewSegment create
 * it, under a process-wide lock that guards the last id given out.
 */
#include "tqqe/qeupdate.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "tqmisc/convert.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstring.h"
#include "tqmisc/uuid.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qesql.h"

namespace {

constexpr const char* MODULE = "qeupdate";

// Does not return, so callers go on without an else branch: the code after a failed check may rely
// on the check having held.
[[noreturn]] void Raise(DWORD status, const char* message, unsigned line) {
    qeRaise(status, message, MODULE, line);
}

// Runs a statement that returns no rows and clears its results.
void Run(CQEConnection* c, const CQString& text, const char* description) {
    // Draining matters because the next statement usually goes to the same connection, which must
    // have no results pending.
    qeExecute(c, text.GetText(), description, FALSE);
    qeDrainResults(c);
}

// Writes unsigned decimal. The largest DWORD, 4294967295, takes 10 characters, so 16 bytes are
// enough.
void AppendNumber(CQString& text, DWORD n) {
    char b[16];
    std::snprintf(b, sizeof b, "%lu", static_cast<unsigned long>(n));
    text += b;
}

// The document's id as the dependent statements name it.
struct DocumentId {
    // True once literal has been filled. WriteDependents checks it before each use, because an
    // empty literal would leave a broken statement.
    bool present = false;
    // Already in the SQL form of the connection's dialect, so it is appended as it stands.
    CQString literal;
};

// The table name goes into the SQL unquoted and unchecked; callers pass constants. The id must be
// present.
void DeleteDependent(CQEConnection* c, const char* table, const DocumentId& id,
                     const char* description) {
    CQString sql("DELETE FROM ");
    sql += table;
    sql += QE_CLAUSE_BREAK;
    sql += "WHERE documentUniqueID=";
    sql += id.literal;
    Run(c, sql, description);
}

// Writes one row per piece between form feeds. "a", FF, "b" gives two rows; "a" followed by a
// final FF also gives two, the second with an empty name, because the loop ends at the piece that
// has no separator after it and not at the end of the text.
void InsertKeywords(CQEConnection* c, const char* cell, const DocumentId& id) {
    QeDialect d = c->Dialect();
    const QeProperty* name = qeFindProperty("keywordName");
    // An empty cell is an empty list (a record without keywords writes one);
    // only pieces between form feeds may be empty keywords.
    if (*cell == '\0') return;
    const char* start = cell;
    for (;;) {
        const char* end = std::strchr(start, QE_LIST_SEPARATOR);
        std::string item(start, end ? static_cast<size_t>(end - start) : std::strlen(start));
        CQString sql("INSERT INTO userKeyword(nameStyle, name, documentUniqueID)");
        sql += QE_CLAUSE_BREAK;
        sql += "VALUES (";
        // nameStyle is a binary column value here: one zero byte, written as a hex literal in the
        // dialect's form.
        BYTE zero = 0;
        qeAppendHex(&zero, 1, sql, false, d);
        sql += ", ";
        qeAppendLiteral(QE_TYPE_TEXT, item.c_str(), sql, d, name);
        sql += ", ";
        sql += id.literal;
        sql += ")";
        Run(c, sql, "Inserting Keywords");
        if (end == nullptr) break;
        start = end + 1;
    }
}

// Unlike InsertKeywords, this loop stops at the end of the text, so an empty cell or a final form
// feed adds no row. An empty piece between two form feeds has no "=" and is refused.
void InsertUserFields(CQEConnection* c, const char* cell, const DocumentId& id,
                      const char* refusal) {
    QeDialect d = c->Dialect();
    const QeProperty* nameProp = qeFindProperty("userFieldName");
    const char* start = cell;
    while (*start != '\0') {
        const char* end = std::strchr(start, QE_LIST_SEPARATOR);
        std::string item(start, end ? static_cast<size_t>(end - start) : std::strlen(start));
        // The first "=" ends the name, so "size=a=b" is stored as name "size" and value "a=b". A
        // piece without one raises after earlier pieces were already inserted; the raise keeps the
        // caller from reaching its Commit.
        size_t eq = item.find('=');
        if (eq == std::string::npos) Raise(QE_INVALID_INPUT, refusal, __LINE__);
        CQString sql("INSERT INTO userField(nameStyle, name, value, documentUniqueID)");
        sql += QE_CLAUSE_BREAK;
        sql += "VALUES (";
        BYTE zero = 0;
        qeAppendHex(&zero, 1, sql, false, d);
        sql += ", ";
        qeAppendLiteral(QE_TYPE_TEXT, item.substr(0, eq).c_str(), sql, d, nameProp);
        sql += ", ";
        qeAppendLiteral(QE_TYPE_TEXT, item.substr(eq + 1).c_str(), sql, d, qePropUserFieldValue);
        sql += ", ";
        sql += id.literal;
        sql += ")";
        Run(c, sql, "Insert UserFields");
        if (end == nullptr) break;
        start = end + 1;
    }
}

void InsertImportSource(CQEConnection* c, const char* path, const DocumentId& id) {
    CQString sql("INSERT INTO importSource(pathname, documentUniqueID)");
    sql += QE_CLAUSE_BREAK;
    sql += "VALUES (";
    qeAppendLiteral(QE_TYPE_TEXT, path, sql, c->Dialect(), qePropImportSourceName);
    sql += ", ";
    sql += id.literal;
    sql += ")";
    Run(c, sql, "Inserting ImportSource");
}

// The id is written from its 16 raw bytes, not from the cell's text, so the text form used by the
// caller does not matter.
void InsertResolution(CQEConnection* c, const Uuid& target, const DocumentId& id) {
    CQString sql("INSERT INTO resolution(resolutionID, documentUniqueID)");
    sql += QE_CLAUSE_BREAK;
    sql += "VALUES (";
    qeAppendHex(target.bytes, 16, sql, false, c->Dialect());
    sql += ", ";
    sql += id.literal;
    sql += ")";
    Run(c, sql, "Inserting ResolutionID");
}

// Decides whether old dependent rows are deleted before the new ones are written, and which word
// the error messages start with.
enum class Change { Insert, Update };

// Takes the dependent columns out of the value table and writes their rows;
// then replaces each descriptor column by its segment id.
void WriteDependents(CQueryTable& values, const DocumentId& id, CQEConnection* c, Change change) {
    // Row 1 is read without a range check, so the caller must have run CheckTwoRows. An index is
    // good only until the next DeleteColumn, which shifts and describes the columns again; that is
    // why each block looks its column up afresh.
    bool update = change == Change::Update;
    const char* noId = update ? "UPDATE: unique ID required in value table"
                              : "INSERT: unique ID required in value table";
    const char* badUser = "Update: Invalid User properties";
    DWORD index;
    if (values.FindDescriptor(&qePropAllKw, index)) {
        if (!id.present) Raise(QE_INVALID_INPUT, noId, __LINE__);
        // An update replaces the whole list instead of merging: with old keywords "a" and "b" and
        // a cell holding "c", only "c" remains. An empty cell therefore clears the list.
        if (update) DeleteDependent(c, "userKeyword", id, "Delete Keywords");
        InsertKeywords(c, values.GetCell(1, index), id);
        // The column has to go once its rows are written, or it would still be in the table from
        // which the document's statement is built.
        values.DeleteColumn(index);
    }
    if (values.FindDescriptor(&qePropAllUser, index)) {
        if (!id.present) Raise(QE_INVALID_INPUT, noId, __LINE__);
        if (update) DeleteDependent(c, "userField", id, "Delete UserFields");
        InsertUserFields(c, values.GetCell(1, index), id, badUser);
        values.DeleteColumn(index);
    }
    if (values.FindDescriptor(qePropOriginalPath, index)) {
        if (!id.present) Raise(QE_INVALID_INPUT, noId, __LINE__);
        if (update) DeleteDependent(c, "importSource", id, "Delete ImportSource");
        const char* path = values.GetCell(1, index);
        // An empty path inserts nothing; on an update the delete above has then simply removed the
        // old source.
        if (*path != '\0') InsertImportSource(c, path, id);
        values.DeleteColumn(index);
    }
    if (values.FindDescriptor(qePropResolutionID, index)) {
        if (!id.present) Raise(QE_INVALID_INPUT, noId, __LINE__);
        if (update) DeleteDependent(c, "resolution", id, "Delete ResolutionID");
        Uuid target;
        // A nil id, or text that is no id, writes no row, so an update carrying one ends with no
        // resolution for the document.
        if (TextToUuid(target, values.GetCell(1, index)) && !target.IsNil())
            InsertResolution(c, target, id);
        values.DeleteColumn(index);
    }
    const char* prefix = update ? "UPDATE" : "INSERT";
    // Handles the document's own descriptor first, then the one for its children. Both follow the
    // same steps: store the bytes as a segment, then put a segment-id column where the descriptor
    // column was.
    for (bool child : {false, true}) {
        const QeProperty* desc = qeFindProperty(child ? "childSecurityDesc" : "securityDescriptor");
        const QeProperty* seg = qeFindProperty(child ? "childSecuritySeg" : "securitySegment");
        if (!values.FindDescriptor(desc, index)) continue;
        // An empty descriptor leaves bytes null; qePutSegment answers 0 for that, and 0 is stored
        // as the id that stands for no segment.
        DWORD length = values.GetValueLength(desc, 1);
        BYTE* bytes = nullptr;
        if (length != 0) {
            bytes = static_cast<BYTE*>(values.GetTypedValue(desc, nullptr, 1));
            if (bytes == nullptr) Raise(TQ_ERROR_NO_MEMORY, prefix, __LINE__);
        }
        // GetTypedValue was given no buffer, so the block belongs to this loop pass. The guard
        // releases it at the end of the pass and also when one of the steps below raises.
        struct Free {
            BYTE* p;
            ~Free() { TQdelete(p); }
        } guard{bytes};
        // Uses the same connection as the document's statement, so a new segment and the reference
        // to it share one commit.
        DWORD segment = qePutSegment(bytes, length, c);
        std::string what = std::string(prefix) + (child ? ": removing child security descriptor"
                                                        : ": removing security descriptor");
        if (!values.DeleteColumn(index)) Raise(TQ_ERROR_SECURITY_FAILURE, what.c_str(), __LINE__);
        what = std::string(prefix) +
               (child ? ": inserting child security segement" : ": inserting security segement");
        // The minimum of 2 rows matters when the descriptor was the only column: deleting it left
        // 0 rows, and the insert must bring back the header row and the value row that
        // SetColumnValue then fills.
        if (!values.InsertColumn(seg, index, 2))
            Raise(TQ_ERROR_SECURITY_FAILURE, what.c_str(), __LINE__);
        what = std::string(prefix) +
               (child ? ": setting child security segment" : ": setting security segment");
        if (!values.SetColumnValue(seg, &segment, false, 0, 1))
            Raise(TQ_ERROR_SECURITY_FAILURE, what.c_str(), __LINE__);
    }
}

// Only property columns of the target table reach the statement.
bool HasPropertyColumns(const CQueryTable& values) {
    for (DWORD i = 0; i < values.GetColumnCount(); ++i)
        if (values.GetColumn(i).kind == QE_KIND_PROPERTY) return true;
    return false;
}

// Row 0 holds the column names and row 1 the values. The GetCell(1, ...) calls here do no range
// check and depend on this one.
void CheckTwoRows(const CQueryTable& values) {
    if (values.GetRowCount() != 2)
        Raise(QE_INVALID_INPUT, "UPDATE: value table must have 2 rows", __LINE__);
}

// Created on first use; C++ runs the initialization of a local static once even when several
// threads arrive together.
CRITICAL_SECTION* SegmentLock() {
    static CRITICAL_SECTION* section = NewLastingCriticalSection();
    return section;
}
// Read and written only while SegmentLock() is held. It is 0 until this process has created a
// segment.
DWORD lastSegmentID = 0;

// Compares the chunks of the pending result with the bytes; restores the
// zeros a server may strip from a chunk that is not the last.
bool ChunksMatch(CQEConnection* c, const BYTE* bytes, DWORD count, BYTE* out) {
    // Either pointer may be null: qeGetSegment passes only out, to fill a buffer, and qePutSegment
    // passes only bytes, to compare. The rows must arrive in sequence order. The result is true
    // only when exactly count bytes were accounted for.
    DBPROCESS* p = c->process;
    DWORD done = 0;
    bool match = true;
    while (qeNextRow(c) == REG_ROW) {
        DWORD len = static_cast<DWORD>(dbdatlen(p, 1));
        const BYTE* data = dbdata(p, 1);
        // done never exceeds count, so the subtraction cannot wrap, and this test keeps the copy
        // and the comparison below inside their buffers. A negative length turns into a huge DWORD
        // and is refused here too.
        if (len > count - done || len > QE_CHUNK_SIZE) {
            match = false;
            break;
        }
        if (out) std::memcpy(out + done, data, len);
        if (bytes && std::memcmp(bytes + done, data, len) != 0) {
            match = false;
            break;
        }
        done += len;
        // A short chunk is taken to have lost trailing zeros. With chunk size S and count S+10, a
        // first chunk of S-3 bytes gives min(3, 13) = 3 zeros, so the next chunk starts at offset
        // S as it should. The last chunk is filled the same way, but no further than count.
        if (len < QE_CHUNK_SIZE && done < count) {
            DWORD zeros = std::min(QE_CHUNK_SIZE - len, count - done);
            for (DWORD i = 0; i < zeros; ++i) {
                // When comparing, the caller's bytes must really be zero at the stripped
                // positions; otherwise the segments differ.
                if (bytes && bytes[done + i] != 0) match = false;
                if (out) out[done + i] = 0;
            }
            done += zeros;
            if (!match) break;
        }
    }
    // A break leaves rows unread. They are cancelled and drained because the next candidate is
    // selected on this same connection.
    if (!c->resultsEnded) qeCancelRows(c);
    qeDrainResults(c);
    // Also catches a segment whose chunks run out early: every byte read may match while done is
    // still below count.
    return match && done == count;
}

// Leaves the result pending for ChunksMatch, which must be called next. The order is essential,
// since chunks are placed one after another by arrival and carry no offset.
void SelectChunks(CQEConnection* c, DWORD id, const char* description) {
    CQString sql("SELECT value FROM segmentChunk WHERE segmentID = ");
    sql += static_cast<long>(static_cast<LONG>(id));
    sql += " ORDER BY sequenceNumber asc";
    qeExecute(c, sql.GetText(), description, FALSE);
}

// Reads one 32-bit number from column 1 of every row; the last one counts.
bool ReadNumber(CQEConnection* c, DWORD& out, const char* bindFailure) {
    // The bound variable is refilled by each qeNextRow, so it must stay alive until the loop ends.
    // Without a row, out keeps the caller's value and the result is false.
    DBINT value = 0;
    qeCheckResult(c, dbbind(c->process, 1, INTBIND, 4, reinterpret_cast<BYTE*>(&value)),
                  bindFailure);
    bool any = false;
    while (qeNextRow(c) == REG_ROW) {
        out = static_cast<DWORD>(value);
        any = true;
    }
    qeDrainResults(c);
    return any;
}

QeDialect DialectOf(CQEConnection* c) {
    return c->Dialect();
}

}  // namespace

// ---- Segments ----

void qeGetSegment(DWORD id, CQEConnection* c, BYTE*& buffer, DWORD& length) {
    // Id 0 means no segment: length becomes 0 and the buffer is left alone. Otherwise, a non-null
    // buffer must come with its capacity in length, while a null one is replaced by a new block
    // that the caller frees with TQdelete. On success length is the segment's size.
    if (id == 0) {
        length = 0;
        return;
    }
    CQString sql("SELECT size FROM segment WHERE segmentID = ");
    AppendNumber(sql, id);
    qeExecute(c, sql.GetText(), "qeGetSegment: selecting segment size", FALSE);
    DBINT size = 0;
    qeCheckResult(c, dbbind(c->process, 1, INTBIND, 4, reinterpret_cast<BYTE*>(&size)),
                  "qeGetSegment: binding segment size to variable");
    bool found = qeNextRow(c) == REG_ROW;
    // Drained before the check, so that neither the raise nor the chunk query below meets a
    // pending result.
    qeDrainResults(c);
    if (!found) Raise(QE_SEGMENT_NOT_FOUND, "qeGetSegment: Segment not found", __LINE__);
    DWORD n = static_cast<DWORD>(size);
    bool made = false;
    // Checked before anything is copied; length still holds the caller's capacity when this
    // raises.
    if (buffer != nullptr && length < n)
        Raise(TQ_ERROR_NO_MEMORY, "qeGetSegment: buffer not large enough", __LINE__);
    // A segment of size 0 allocates nothing, so a null buffer stays null with length 0.
    if (buffer == nullptr && n > 0) {
        buffer = TQnewArray<BYTE>(n, MODULE, __LINE__);
        if (buffer == nullptr) Raise(TQ_ERROR_NO_MEMORY, "qeGetSegment: allocate buffer", __LINE__);
        made = true;
    }
    length = n;
    if (n == 0) return;
    SelectChunks(c, id, "qeGetSegment: select segmentChunks");
    // With no bytes to compare, a failure here means that the chunks do not add up to the recorded
    // size. A block made here is freed and the pointer set back to null; a caller's own buffer may
    // already be partly overwritten.
    if (!ChunksMatch(c, nullptr, n, buffer)) {
        if (made) {
            TQdelete(buffer);
            buffer = nullptr;
        }
        Raise(QE_SEGMENT_SIZE, "qeGetSegment: Segment size mismatch", __LINE__);
    }
}

DWORD qePutSegment(const BYTE* bytes, DWORD count, CQEConnection* c) {
    // Empty content is never stored: it gets id 0, which qeGetSegment reads back as length 0.
    if (bytes == nullptr || count == 0) return 0;
    DWORD id = 0;
    // The cheapest answer comes first: a segment already known to the process needs no query.
    // After that the database is searched, and only then is a new segment made.
    if (qeProcess->FindSegment(bytes, count, &id)) return id;
    // The candidates are read whole first, so their chunks can be read on
    // the same connection: a store is one connection and one transaction.
    CQString sql("SELECT segmentID FROM segment WHERE size = ");
    AppendNumber(sql, count);
    qeExecute(c, sql.GetText(), "qePutSegment: selecting potentially matching segments", FALSE);
    DBINT candidate = 0;
    qeCheckResult(c, dbbind(c->process, 1, INTBIND, 4, reinterpret_cast<BYTE*>(&candidate)),
                  "qePutSegment: binding SegmentId to variable");
    std::vector<DWORD> candidates;
    while (qeNextRow(c) == REG_ROW) candidates.push_back(static_cast<DWORD>(candidate));
    qeDrainResults(c);
    // Equal size only makes a candidate; the content decides. If segments 3 and 9 have the right
    // size and only 9 has the same bytes, 3 is rejected, 9 is returned and nothing is inserted.
    for (DWORD k : candidates) {
        SelectChunks(c, k, "qePutSegment: selecting potentially matching chunks");
        if (ChunksMatch(c, bytes, count, nullptr)) {
            id = k;
            break;
        }
    }
    if (id == 0) {
        CQString text;
        id = InsertNewSegment(bytes, count, text, c);
    }
    // Noted on the connection and not in qeProcess, because the callers here commit later and a
    // new segment's rows could still be rolled back.
    c->segments.emplace_back(std::string(reinterpret_cast<const char*>(bytes), count), id);
    return id;
}

// The second connection is not used; lookup and insert both run on the first.
DWORD qePutSegment(const BYTE* bytes, DWORD count, CQEConnection* c1, CQEConnection*) {
    return qePutSegment(bytes, count, c1);
}

// The lock is held across the server calls too, since lastSegmentID is read near the start and set
// at the end. text is a work buffer that is overwritten by each statement.
DWORD InsertNewSegment(const BYTE* bytes, DWORD count, CQString& text, CQEConnection* c) {
    CriticalSectionGuard lock(SegmentLock());
    // The highest id in the database is read for every new segment, so ids
    // stay unique across restarts, reconnects and other processes; the
    // process's own last id keeps rolled-back ids from coming back.
    // Inside a transaction, creators in other processes wait here until it
    // ends, so two never read the same highest id: PostgreSQL by a lock of
    // the transaction, SQLite by taking the write lock before the read.
    if (dbintransaction(c->process)) {
        text = c->Dialect() == QeDialect::Postgres ? "SELECT pg_advisory_xact_lock(1936026983)"
                                                   : "UPDATE segment SET size = size WHERE 1 = 0";
        Run(c, text, "InsertNewSegment: locking segment ids");
    }
    DWORD highest = 0;
    text = "SELECT MAX(segmentID) FROM segment";
    qeExecute(c, text.GetText(), "InsertNewSegment: selecting maximum segmentID", FALSE);
    ReadNumber(c, highest, "InsertNewSegment: binding SegmentId to variable");
    // If the database's highest id is 41 but this process already gave out 44 in a transaction
    // that was rolled back, the new id is 45. Adding 1 to values that start at 0 also keeps id 0
    // free for "no segment".
    DWORD id = std::max(highest, lastSegmentID) + 1;
    // The segment row goes first: its unique key refuses an id another
    // process took meanwhile before any chunk is written under it.
    text = "INSERT INTO segment (segmentID, size) VALUES (";
    AppendNumber(text, id);
    text += ", ";
    AppendNumber(text, count);
    text += ")";
    Run(c, text, "InsertNewSegment: inserting a new segment");
    // Cuts the bytes into pieces numbered from 0. With chunk size S, a count of 2S+5 gives chunks
    // 0 and 1 of S bytes and chunk 2 of 5. ChunksMatch relies on each chunk but the last being
    // stored at full size.
    for (DWORD seq = 0, at = 0; at < count; ++seq, at += QE_CHUNK_SIZE) {
        text = "INSERT INTO segmentChunk (segmentID, sequenceNumber, value) VALUES (";
        AppendNumber(text, id);
        text += ", ";
        AppendNumber(text, seq);
        text += ", ";
        qeAppendHex(bytes + at, std::min(QE_CHUNK_SIZE, count - at), text, false, DialectOf(c));
        text += ")";
        Run(c, text, "InsertNewSegment: inserting a new chunk");
    }
    lastSegmentID = id;
    return id;
}

// ---- Insert, update and delete ----

DWORD qeDelete(const char* criteria) {
    // The criteria are parsed before a connection is taken, so refused text costs none. Unlike
    // qeDeleteDocument, this issues no deletes for the dependent tables.
    return qeCatch([&]() -> DWORD {
        CCriteriaTable table;
        table.ParseCriteria(criteria);
        QeConnectionGuard conn(1);
        CQString sql;
        qeBuildDelete(table, sql, conn[0]->Dialect());
        Run(conn[0], sql, "DELETE query");
        conn.Commit();
        return 0;
    });
}

DWORD qeDeleteDocument(const BYTE* uniqueID) {
    if (uniqueID == nullptr) return TQ_ERROR_INVALID_ARGUMENT;
    return qeCatch([&]() -> DWORD {
        QeConnectionGuard conn(1);
        CQEConnection* c = conn[0];
        DocumentId id;
        id.present = true;
        // The id is needed in two forms: here as an SQL literal in the connection's dialect, and
        // below as the text of a criteria cell.
        qeAppendHex(uniqueID, 16, id.literal, false, c->Dialect());
        DeleteDependent(c, "userField", id, "Delete UserFields");
        DeleteDependent(c, "userKeyword", id, "Delete Keywords");
        DeleteDependent(c, "importSource", id, "Delete ImportSource");
        DeleteDependent(c, "resolution", id, "Delete ResolutionID");
        // A criteria table of one column: the header row, then a cell made of the operator "=" and
        // the id. Cell text uses the SqlServer hex form whatever the connection's dialect;
        // qeBuildDelete then writes the SQL for the real one.
        CQString text("uniqueID\r\n=");
        qeAppendHex(uniqueID, 16, text, false, QeDialect::SqlServer);
        text += "\r\n";
        CCriteriaTable table;
        table.ParseCriteria(text.GetText());
        CQString sql;
        qeBuildDelete(table, sql, c->Dialect());
        Run(c, sql, "DELETE query");
        conn.Commit();
        return 0;
    });
}

// Changes the document's row and its dependent rows under one commit. The WHERE clause comes from
// the criteria, while the dependent rows go by the unique ID, which may come from either table.
DWORD qeUpdate(const char* criteria, const char* values) {
    return qeCatch([&]() -> DWORD {
        CValueTable v;
        CCriteriaTable k;
        v.ParseValues(values);
        k.ParseCriteria(criteria);
        CheckTwoRows(v);
        QeConnectionGuard conn(1);
        CQEConnection* c = conn[0];
        QeDialect d = c->Dialect();
        DocumentId id;
        DWORD index;
        // An id among the values takes precedence. It only names the document for the dependent
        // rows, so its column is removed and does not become part of the SET clause.
        if (v.FindDescriptor(qePropUniqueID, index)) {
            qeAppendLiteral(QE_TYPE_UUID, v.GetCell(1, index), id.literal, d, qePropUniqueID);
            id.present = true;
            v.DeleteColumn(index);
        } else if (k.FindDescriptor(qePropUniqueID, index) && k.GetRowCount() > 1) {
            const char* cell = k.GetCell(1, index);
            // A criteria cell is an operator followed by the value, so "=X" yields "X". An empty
            // cell is not stepped over, as that would pass its terminator.
            if (*cell != '\0') ++cell;  // the operator
            qeAppendLiteral(QE_TYPE_UUID, cell, id.literal, d, qePropUniqueID);
            id.present = true;
        }
        // Must run before HasPropertyColumns and qeBuildUpdate, which look at the columns it
        // leaves. It raises when a dependent list is given but neither table supplied an id.
        WriteDependents(v, id, c, Change::Update);
        // Nothing left to set (only dependent columns were given): no UPDATE.
        if (HasPropertyColumns(v)) {
            CQString sql;
            qeBuildUpdate(v, k, sql, d);
            Run(c, sql, "Update Query");
        }
        conn.Commit();
        return 0;
    });
}

DWORD qeInsert(const char* values) {
    return qeCatch([&]() -> DWORD {
        CValueTable v;
        v.ParseValues(values);
        CheckTwoRows(v);
        QeConnectionGuard conn(1);
        CQEConnection* c = conn[0];
        DocumentId id;
        DWORD index;
        // Here the unique ID column stays in the table, unlike in qeUpdate, because the new row
        // needs it as a value.
        if (v.FindDescriptor(qePropUniqueID, index)) {
            qeAppendLiteral(QE_TYPE_UUID, v.GetCell(1, index), id.literal, c->Dialect(),
                            qePropUniqueID);
            id.present = true;
        }
        // Runs before qeBuildInsert so that the INSERT names only the document's own columns, with
        // segment ids in place of the descriptors.
        WriteDependents(v, id, c, Change::Insert);
        CQString sql;
        qeBuildInsert(v, sql, c->Dialect());
        Run(c, sql, "INSERT query");
        conn.Commit();
        return 0;
    });
}

// Null or empty bytes are valid and set the column to 0, which removes the reference. Success does
// not tell whether a document with this id exists, since the number of updated rows is not looked
// at.
DWORD qeSetSecuritySegment(const BYTE* uniqueID, const BYTE* bytes, DWORD length, int which) {
    if (uniqueID == nullptr) return TQ_ERROR_INVALID_ARGUMENT;
    return qeCatch([&]() -> DWORD {
        QeConnectionGuard conn(1);
        DWORD segment = qePutSegment(bytes, length, conn[0]);
        CQString sql("UPDATE document");
        sql += QE_CLAUSE_BREAK;
        sql += "SET ";
        // Nonzero selects the document's own segment, 0 the one for its children.
        sql += which ? "securitySegment" : "childSecuritySeg";
        sql += "=";
        AppendNumber(sql, segment);
        sql += QE_CLAUSE_BREAK;
        sql += "WHERE uniqueID=";
        qeAppendHex(uniqueID, 16, sql, false, conn[0]->Dialect());
        sql += "\r\n";
        Run(conn[0], sql, "Update Security Segment Query");
        conn.Commit();
        return 0;
    });
}

// ---- Counts, statistics and small operations ----

DWORD qeCountRows(const char* table, LONG* count) {
    if (table == nullptr || count == nullptr) return TQ_ERROR_INVALID_ARGUMENT;
    *count = 0;
    // Only the schema's own tables are counted: the name reaches the SQL.
    const QeTable* known = nullptr;
    // The statement is later built from the matched schema entry and not from the caller's text. A
    // system table fails the bit test, so asking for one ends in QE_INVALID_INPUT like an unknown
    // name.
    for (const QeTable& t : qeTables)
        if (qeNamesEqual(t.name, table) &&
            (t.bit & (QE_BIT_SYSDATABASES | QE_BIT_SYSDEVICES | QE_BIT_SYSCURCONFIGS)) == 0)
            known = &t;
    if (known == nullptr) return QE_INVALID_INPUT;
    // The status is kept instead of returned at once, so the trace line below is written for
    // failures as well.
    DWORD status = qeCatch([&]() -> DWORD {
        QeConnectionGuard conn(1);
        CQString sql("SELECT count(*) FROM ");
        sql += qeTableName(known, conn[0]->Dialect());
        qeExecute(conn[0], sql.GetText(), "Obtaining Count", FALSE);
        DWORD n = 0;
        ReadNumber(conn[0], n, "Obtaining Count");
        *count = static_cast<LONG>(n);
        conn.Commit();
        return 0;
    });
    ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__, "%s count: %ld", table,
                static_cast<long>(*count));
    return status;
}

// Appends a header row and one value row to text. The request argument is ignored. A failed count
// returns before anything is appended.
DWORD qeDatabaseStatistics(const char* /*request*/, CQString& text) {
    LONG counts[6] = {};
    const char* tables[6] = {"document",  "userField", "userKeyword",
                             "immigrant", "segment",   "passport"};
    for (int i = 0; i < 6; ++i) {
        // Each count takes its own connection and commit, so the six figures are not one snapshot
        // of the database.
        DWORD s = qeCountRows(tables[i], &counts[i]);
        if (s != 0) return s;
    }
    double total = 0, data = 0, log = 0, mixed = 0, reserved = 0, reservedPct = 0, freeBytes = 0,
           freePct = 0;
    // All eight figures are asked for, but mixed, reserved and reservedPct do not appear in the
    // output.
    qeMeasureSpace(&total, &data, &log, &mixed, &reserved, &reservedPct, &freeBytes, &freePct);
    LONG sql[5];
    {
        // The block limits the lock to copying the five counters; the formatting below works on
        // the copies.
        StatsGuard guard(SqlStatistics.lock);
        sql[0] = static_cast<LONG>(SqlStatistics.SqlCommands.load());
        sql[1] = static_cast<LONG>(SqlStatistics.SqlCurConn.load());
        sql[2] = static_cast<LONG>(SqlStatistics.SqlMaxConn.load());
        sql[3] = static_cast<LONG>(SqlStatistics.SqlDeadlocks.load());
        sql[4] = static_cast<LONG>(SqlStatistics.SqlRetries.load());
    }
    // The order of these 18 names must match the values written below: name, connection limit, 5
    // SQL counters, 4 sizes, the free percentage and 6 row counts. A column added here needs its
    // value at the same place.
    text +=
        "dbName\tdbMaxConnection\tSqlCommands\tSqlCurConn\tSqlMaxConn\tSqlDeadlocks\t"
        "SqlRetries\tdbTotalMbytes\tdbDataMbytes\tdbLogMbytes\tdbFreeMbytes\tdbFreePct\t"
        "dbDocumentCount\tdbUserFieldCount\tdbUserKeywordCount\tdbImmigrantCount\t"
        "dbSegmentCount\tdbStoredPassportCount\r\n";
    std::string name = Settings::Database::Name.GetText();
    char b[64];
    text += name.c_str();
    std::snprintf(b, sizeof b, "\t%lu",
                  static_cast<unsigned long>(Settings::Database::ConnectionCount.GetNumber()));
    text += b;
    for (LONG v : sql) {
        std::snprintf(b, sizeof b, "\t%ld", static_cast<long>(v));
        text += b;
    }
    // Sizes are cut to whole units, so 7.9 becomes 7, whereas the percentage below is rounded, so
    // 12.5 becomes 13.
    for (double v : {total, data, log, freeBytes}) {
        std::snprintf(b, sizeof b, "\t%lu", static_cast<unsigned long>(v / QE_MB));
        text += b;
    }
    std::snprintf(b, sizeof b, "\t%ld", static_cast<long>(std::lround(freePct)));
    text += b;
    for (LONG v : counts) {
        std::snprintf(b, sizeof b, "\t%ld", static_cast<long>(v));
        text += b;
    }
    return 0;
}

// table is null after any failure. On success the caller owns the object, which was made with
// TQnewObject and so goes back through TQdeleteObject.
DWORD qeNewValueTable(const char* text, CValueTable*& table) {
    table = nullptr;
    CValueTable* t = TQnewObject<CValueTable>(MODULE, __LINE__);
    if (t == nullptr) return TQ_ERROR_NO_MEMORY;
    DWORD status = qeCatch([&]() -> DWORD {
        t->ParseValues(text);
        return 0;
    });
    // A refused text still leaves the object allocated; it is freed here because the caller never
    // sees it.
    if (status != 0) {
        TQdeleteObject(t);
        return status;
    }
    table = t;
    return 0;
}

DWORD qeDeleteImmigrant(const BYTE* uniqueID, const char* volset, const char* vname,
                        LONG shortName) {
    if (uniqueID == nullptr || volset == nullptr || vname == nullptr)
        return TQ_ERROR_INVALID_ARGUMENT;
    // The names become cells: a TAB, CR or LF would add a cell or a row.
    for (const char* s : {volset, vname})
        if (std::strpbrk(s, "\t\r\n") != nullptr) return QE_INVALID_INPUT;
    // Builds a criteria table with one data row, each cell starting with the operator "=". For
    // volset "A", vname "B" and short name 7, the cells after the id are "=A", "=B" and "=7".
    CQString text("immigrantID\timmigrantVolset\timmigrantVname\timmigrantShortName\r\n=");
    qeAppendHex(uniqueID, 16, text, false, QeDialect::SqlServer);
    text += "\t=";
    text += volset;
    text += "\t=";
    text += vname;
    char b[24];
    // The longest case is -2147483648: 11 characters plus TAB, "=", CR, LF and the terminator make
    // 16, within the 24 bytes.
    std::snprintf(b, sizeof b, "\t=%ld\r\n", static_cast<long>(shortName));
    text += b;
    return qeDelete(text.GetText());
}
