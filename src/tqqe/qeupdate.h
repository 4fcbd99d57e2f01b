// Changes to the database from query-table text: qeInsert, qeUpdate,
// qeDelete and qeDeleteDocument keep a document's dependent rows (keywords,
// user fields, import source, resolution link) in step with its row and
// store its security descriptors as segments; the segment store itself
// (one segment per distinct content, in chunks of 64 bytes); row counts,
// the database statistics table and two small storage-manager operations.
// Each entry point holds its own pooled connections; thread-safe.
#pragma once

#include "platform/nttypes.h"
#include "tqmisc/qestatus.h"
#include "tqmisc/tqstatus.h"
#include "tqqe/qedblib.h"
#include "tqqe/qetable.h"

constexpr DWORD QE_CHUNK_SIZE = 64;

// Entry points: 0 or a status. A table refused while parsing comes back as
// 13313 like every other raised status.
DWORD qeInsert(const char* values);
DWORD qeUpdate(const char* criteria, const char* values);
DWORD qeDelete(const char* criteria);
DWORD qeDeleteDocument(const BYTE* uniqueID);
// Stores the descriptor as a segment (none for null or empty) and sets the
// document's securitySegment (which 1) or childSecuritySeg (which 0).
DWORD qeSetSecuritySegment(const BYTE* uniqueID, const BYTE* bytes, DWORD length, int which);

// Segments, on connections the caller holds; failures raise. With a null
// buffer a debug-heap block is made (free with TQdelete).
void qeGetSegment(DWORD id, CQEConnection* c, BYTE*& buffer, DWORD& length);
// The id of a segment holding exactly these bytes, made when none exists;
// 0 for no bytes. A segment the process already knows costs no statement;
// else the candidates of that size are read, then their chunks, all on the
// one connection. The two-connection form is for callers holding two; the
// second is not used.
DWORD qePutSegment(const BYTE* bytes, DWORD count, CQEConnection* c);
DWORD qePutSegment(const BYTE* bytes, DWORD count, CQEConnection* c1, CQEConnection* c2);
DWORD InsertNewSegment(const BYTE* bytes, DWORD count, CQString& text, CQEConnection* c);

DWORD qeCountRows(const char* table, LONG* count);
// The two-row statistics table: header, CR LF, values without a row end.
DWORD qeDatabaseStatistics(const char* request, CQString& text);
DWORD qeNewValueTable(const char* text, CValueTable*& table);
DWORD qeDeleteImmigrant(const BYTE* uniqueID, const char* volset, const char* vname,
                        LONG shortName);
