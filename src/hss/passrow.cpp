// The passport table: the 240-byte row, the flush rule, the row writers,
// restoring requests from rows, the restarts and the offline summary.
#include <cstdio>
#include <cstring>
#include <new>

#include "hss/migrant.h"
#include "hss/ocache.h"
#include "hss/passport.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/byteorder.h"
#include "platform/clock.h"
#include "platform/crt.h"
#include "tqmisc/convert.h"
#include "tqmisc/dynarray.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/tqstring.h"
#include "tqmisc/vmarray.h"
#include "tqqe/qeschema.h"
#include "tqqe/qesearch.h"
#include "tqqe/qesql.h"
#include "tqqe/qeupdate.h"

namespace {
constexpr const char* MODULE = "passrow";
constexpr ULONGLONG NO_DEADLINE = MIGRATE_NO_DEADLINE;

// Offsets of the row's fields.
constexpr std::size_t ROW_ID = 0;
constexpr std::size_t ROW_DEADLINE = 16;
constexpr std::size_t ROW_FUNCTION = 24;
constexpr std::size_t ROW_PRIORITY = 28;
constexpr std::size_t ROW_SRC_SHORT = 32;
constexpr std::size_t ROW_DST_SHORT = 36;
constexpr std::size_t ROW_STATE = 40;
constexpr std::size_t ROW_SCHED_VNAME = 41;
constexpr std::size_t ROW_SCHED_VOLSET = 74;
constexpr std::size_t ROW_SRC_VNAME = 107;
constexpr std::size_t ROW_SRC_VOLSET = 140;
constexpr std::size_t ROW_DST_VNAME = 173;
constexpr std::size_t ROW_DST_VOLSET = 206;
// The six names of 33 bytes each run from offset 41 without gaps, so the last one ends at 206 + 33
// = 239. One spare byte brings the row to 240, and this fails the build if an offset or a size
// drifts.
static_assert(ROW_DST_VOLSET + PASSPORT_NAME_BYTES + 1 == PASSPORT_ROW_BYTES);

// One fetched row still in its packed form. Wrapping the bytes in a struct lets a dynarray hold
// them by value until DecodePassportRow reads them.
struct RawRow {
    BYTE bytes[PASSPORT_ROW_BYTES];
};

// Does not return, so code after a null or status check that ends here can rely on the check
// having passed.
[[noreturn]] void Fatal(LONG status, const char* text, unsigned line) {
    HssFatal(status, text, MODULE, line);
}

// A macro, so that __LINE__ gives the line of the report itself and not of a shared helper.
#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// The text goes through "%s", so a percent sign in it is not read as a format. The caller passes
// its own line number.
void Trace(DWORD bits, LONG status, const char* text, unsigned line) {
    if (TraceOn(bits))
        ErrorPrintf(ErrorThreadRecord(), status, ERR_TRACE, 0, MODULE, line, "%s", text);
}

// Copies the full 33 bytes and then forces a terminator into the last one. A field filled to its
// end is therefore cut to 32 characters instead of running into the next name.
void CopyName(char* field, const BYTE* in) {
    std::memcpy(field, in, PASSPORT_NAME_BYTES);
    field[PASSPORT_NAME_BYTES - 1] = '\0';
}

// Writes the characters without a terminator, at most 32 of them. The terminator comes from the
// zeros EncodePassportRow lays down first, so the target must be cleared before this call.
void PutName(BYTE* out, const char* name) {
    std::memcpy(out, name, strnlen(name, PASSPORT_NAME_BYTES - 1));
}

// Cuts longer names to 32 characters and stores a null name as an empty one. The field must have
// room for 33 bytes.
void SetName(char* field, const char* name) {
    std::snprintf(field, PASSPORT_NAME_BYTES, "%s", name ? name : "");
}

// In the query tables a TAB ends a cell and CR LF ends a line, and nothing here escapes them. A
// name holding one would push the later cells under the wrong columns, so the builders refuse it
// first.
bool HoldsBreak(const char* text) {
    return std::strpbrk(text, "\t\r\n") != nullptr;
}

bool RowHoldsBreak(const PassportRow& row) {
    for (const char* name : {row.schedVname, row.schedVolset, row.srcVname, row.srcVolset,
                             row.dstVname, row.dstVolset})
        if (HoldsBreak(name)) return true;
    return false;
}

// 24 bytes hold even a 64-bit number: 19 digits, a sign and the terminator. Where long has 32
// bits, an unsigned value above 0x7FFFFFFF is written as a negative number with the same bits.
void AppendNumber(CQString& text, long n) {
    char b[24];
    std::snprintf(b, sizeof b, "%ld", n);
    text += b;
}

// The time goes out as its eight little-endian bytes, the same byte order DecodePassportRow
// expects at the deadline's offset.
void AppendTime(CQString& text, const FILETIME& t) {
    BYTE bytes[8];
    PutLe64(bytes, FileTimeToQuad(t));
    qeAppendHex(bytes, sizeof bytes, text, true, QeDialect::SqlServer);
}

void AppendId(CQString& text, const Uuid& id) {
    qeAppendHex(id.bytes, sizeof id.bytes, text, false, QeDialect::SqlServer);
}

// The cells both the insert and the update write, in their order.
void AppendValues(CQString& text, const PassportRow& row) {
    AppendId(text, row.id);
    text += "\t";
    AppendNumber(text, row.state);
    text += "\t";
    text += row.schedVolset;
    text += "\t";
    text += row.schedVname;
    text += "\t";
    text += row.dstVname;
    text += "\t";
    AppendNumber(text, row.dstShortName);
    text += "\t";
    AppendTime(text, row.deadline);
    text += "\t";
    AppendNumber(text, static_cast<long>(row.priority));
}

// Names the eight cells of AppendValues, and the two must change together because a cell belongs
// to a column by position. The scheduled set comes before the scheduled volume here, the reverse
// of the row layout. The five key columns are absent, so an update cannot alter a row's key.
constexpr char VALUE_COLUMNS[] =
    "passportID\tpassportState\tpassportSchedVolset\tpassportSchedVname\tpassportDstVname\t"
    "passportDstShortName\tpassportDeadline\tpassportPriority";

// The five key cells, in the key columns' order; an insert separates them with a TAB, a
// criteria row with TAB and "=".
void AppendKey(CQString& text, const PassportRow& row, const char* separator) {
    text += row.srcVolset;
    text += separator;
    text += row.srcVname;
    text += separator;
    AppendNumber(text, row.srcShortName);
    text += separator;
    AppendNumber(text, static_cast<long>(row.function));
    text += separator;
    text += row.dstVolset;
}

// Ignores case, so a stored "VOL1" matches a volume now called "vol1".
bool SameName(const char* a, const char* b) {
    return _stricmp(a, b) == 0;
}

// A null volume and a volume outside a set both give an empty string, so callers can write or
// compare the result without a check of their own.
const char* VolsetNameOf(Volume* volume) {
    VolumeSet* set = volume ? volume->GetVolumeSet() : nullptr;
    return set ? set->GetName() : "";
}

// The rows a search selects, all of them, in the order fetched.
LONG FetchRows(const char* criteria, dynarray<RawRow>* rows) {
    CSearchQuery* search = new (std::nothrow) CSearchQuery;
    if (!search) Fatal(HSM_ERROR_NO_MEMORY, "query table", __LINE__);
    CQString output(PASSPORT_ROW_COLUMNS);
    output += "\r\n";
    // A search that fails to begin leaves the lambda early with its status, and the release and
    // delete below still run on that path.
    DWORD status = qeCatch([&]() -> DWORD {
        DWORD begun = search->SearchBegin(criteria, output.GetText(), 0x7FFFFFFF);
        if (begun != 0) return begun;
        while (search->GetNextRow()) {
            // The copy below takes a fixed 240 bytes and the decoder uses fixed offsets, so a row
            // of another size cannot be read and stops the program.
            if (search->Output().GetRowSize() != PASSPORT_ROW_BYTES)
                Fatal(HSM_ERROR_ASSERT_FAILED, "passport row size", __LINE__);
            // Asking for the element just past the end extends the array by one, so a null answer
            // is treated as running out of memory.
            RawRow* at = rows->At(rows->GetCount());
            if (!at) Fatal(HSM_ERROR_NO_MEMORY, "dynarray<qePassport>", __LINE__);
            std::memcpy(at->bytes, search->Output().GetRowBuffer(), PASSPORT_ROW_BYTES);
        }
        return DWORD{0};
    });
    search->ReleaseConnections();
    delete search;
    return static_cast<LONG>(status);
}
}  // namespace

// The order of these columns is the order of the ROW_ offsets. Moving, adding or dropping a column
// here means changing the offsets, the decoder and the encoder with it.
const char PASSPORT_ROW_COLUMNS[] =
    "passportID\tpassportDeadline\tpassportFunction\tpassportPriority\tpassportSrcShortName\t"
    "passportDstShortName\tpassportState\tpassportSchedVname\tpassportSchedVolset\t"
    "passportSrcVname\tpassportSrcVolset\tpassportDstVname\tpassportDstVolset";

// Reads by byte offset and not through a struct, since the names start at the odd offset 41 and
// the numbers are little-endian. The input must hold a full 240 bytes.
void DecodePassportRow(const BYTE* in, PassportRow* out) {
    std::memcpy(out->id.bytes, in + ROW_ID, sizeof out->id.bytes);
    out->deadline = QuadToFileTime(GetLe64(in + ROW_DEADLINE));
    out->function = GetLe32(in + ROW_FUNCTION);
    out->priority = GetLe32(in + ROW_PRIORITY);
    out->srcShortName = static_cast<LONG>(GetLe32(in + ROW_SRC_SHORT));
    out->dstShortName = static_cast<LONG>(GetLe32(in + ROW_DST_SHORT));
    // The byte is taken as signed, so 0x80 and above become negative. InitFromRow later tests the
    // state against both ends of its range.
    out->state = static_cast<signed char>(in[ROW_STATE]);
    CopyName(out->schedVname, in + ROW_SCHED_VNAME);
    CopyName(out->schedVolset, in + ROW_SCHED_VOLSET);
    CopyName(out->srcVname, in + ROW_SRC_VNAME);
    CopyName(out->srcVolset, in + ROW_SRC_VOLSET);
    CopyName(out->dstVname, in + ROW_DST_VNAME);
    CopyName(out->dstVolset, in + ROW_DST_VOLSET);
}

// The inverse of DecodePassportRow, using the same offsets.
void EncodePassportRow(const PassportRow& row, BYTE* out) {
    // Clearing first terminates the names, which PutName writes without an ending, and gives the
    // spare last byte a fixed value.
    std::memset(out, 0, PASSPORT_ROW_BYTES);
    std::memcpy(out + ROW_ID, row.id.bytes, sizeof row.id.bytes);
    PutLe64(out + ROW_DEADLINE, FileTimeToQuad(row.deadline));
    PutLe32(out + ROW_FUNCTION, row.function);
    PutLe32(out + ROW_PRIORITY, row.priority);
    PutLe32(out + ROW_SRC_SHORT, static_cast<DWORD>(row.srcShortName));
    PutLe32(out + ROW_DST_SHORT, static_cast<DWORD>(row.dstShortName));
    out[ROW_STATE] = static_cast<BYTE>(row.state);
    PutName(out + ROW_SCHED_VNAME, row.schedVname);
    PutName(out + ROW_SCHED_VOLSET, row.schedVolset);
    PutName(out + ROW_SRC_VNAME, row.srcVname);
    PutName(out + ROW_SRC_VOLSET, row.srcVolset);
    PutName(out + ROW_DST_VNAME, row.dstVname);
    PutName(out + ROW_DST_VOLSET, row.dstVolset);
}

// Builds a two-line table: a line of thirteen column names, then a line with the five key cells
// and the eight value cells in that order. On a refused name *values is left untouched.
LONG PassportInsertTable(const PassportRow& row, CQString* values) {
    if (RowHoldsBreak(row)) return HSM_ERROR_BAD_INPUT;
    CQString text(
        "passportSrcVolset\tpassportSrcVname\tpassportSrcShortName\tpassportFunction\t"
        "passportDstVolset\t");
    text += VALUE_COLUMNS;
    text += "\r\n";
    AppendKey(text, row, "\t");
    text += "\t";
    AppendValues(text, row);
    text += "\r\n";
    *values = text;
    return 0;
}

// Builds two tables: one that selects the row by its five key cells and one with the eight new
// values. For source set A, volume V1, short name 5, function 2 and destination set B the criteria
// line reads =A, =V1, =5, =2, =B, parted by TABs. Neither output is set when a name is refused.
LONG PassportUpdateTables(const PassportRow& row, CQString* criteria, CQString* values) {
    if (RowHoldsBreak(row)) return HSM_ERROR_BAD_INPUT;
    CQString where(
        "passportSrcVolset\tpassportSrcVname\tpassportSrcShortName\tpassportFunction\t"
        "passportDstVolset\r\n=");
    // The header text already ends with the "=" of the first cell, so the separator supplies it
    // just for the four cells that follow.
    AppendKey(where, row, "\t=");
    where += "\r\n";
    CQString text(VALUE_COLUMNS);
    text += "\r\n";
    AppendValues(text, row);
    text += "\r\n";
    *criteria = where;
    *values = text;
    return 0;
}

// Uses four of the five key columns and leaves out the destination set. The row of a function is
// thus found whichever set it was stored under, and the caller need not know that set.
LONG PassportDeleteCriteria(DWORD function, LONG srcShortName, const char* srcVname,
                            const char* srcVolset, CQString* criteria) {
    if (HoldsBreak(srcVname) || HoldsBreak(srcVolset)) return HSM_ERROR_BAD_INPUT;
    CQString where(
        "passportSrcVolset\tpassportSrcVname\tpassportSrcShortName\tpassportFunction\r\n=");
    where += srcVolset;
    where += "\t=";
    where += srcVname;
    where += "\t=";
    AppendNumber(where, srcShortName);
    where += "\t=";
    AppendNumber(where, static_cast<long>(function));
    where += "\r\n";
    *criteria = where;
    return 0;
}

// ---- Writing and deleting rows ----

LONG Passport::WriteRow(const PassportRow& row, BOOL insert) {
    // Returns only on success. A name the table builders refuse ends in the same fatal error as a
    // failed query, so FlushLocked can mark a request as stored without looking at the result.
    DWORD status;
    if (insert) {
        CQString values;
        status = static_cast<DWORD>(PassportInsertTable(row, &values));
        if (status == 0) status = qeInsert(values.GetText());
    } else {
        CQString criteria, values;
        status = static_cast<DWORD>(PassportUpdateTables(row, &criteria, &values));
        if (status == 0) status = qeUpdate(criteria.GetText(), values.GetText());
    }
    if (status != 0) Fatal(static_cast<LONG>(status), "writing passport database", __LINE__);
    return 0;
}

LONG Passport::DeleteRow(DWORD function, LONG srcShortName, const char* srcVname,
                         const char* srcVolset) {
    // A failed query is fatal here as in WriteRow, but a name that holds a break is reported and
    // handed back as a status.
    CQString criteria;
    if (LONG bad = PassportDeleteCriteria(function, srcShortName, srcVname, srcVolset, &criteria)) {
        // Only a row read back can name such a volume: no criteria select it.
        REPORT(bad, ERR_ALL, "Passport row of volume %s cannot be deleted: its names hold a break",
               srcVname);
        return bad;
    }
    if (DWORD status = qeDelete(criteria.GetText()))
        Fatal(static_cast<LONG>(status), "deleting passport record", __LINE__);
    return 0;
}

LONG Passport::DeleteRow(const PassportRow& row) {
    return DeleteRow(row.function, row.srcShortName, row.srcVname, row.srcVolset);
}

LONG Passport::DeleteFunctionRow(DWORD function) {
    // The function is used as an index without a check, so it must be below PASSPORT_FUNCTIONS.
    Request& r = requests_[function];
    if (!r.stored) return 0;
    // Forgetting the row makes a later flush treat the request as new and insert it. Left set, the
    // flush would try to update a row that is gone.
    r.stored = 0;
    r.changes = 0;
    r.storedVolset[0] = '\0';
    DeleteRow(function, sourceShortName_, sourceVolume_->GetName(), VolsetNameOf(sourceVolume_));
    return 0;
}

// ---- The flush rule ----

void Passport::FillCommonRow(PassportRow* row) {
    // Sets the fields that are the same for each row of this passport: the document's id and the
    // source copy. FlushLocked builds this once and copies it per function. The source volume must
    // be set, as its name is read without a check.
    row->id = *migrant_->GetUniqueID();
    row->srcShortName = sourceShortName_;
    SetName(row->srcVname, sourceVolume_->GetName());
    SetName(row->srcVolset, VolsetNameOf(sourceVolume_));
}

LONG Passport::Flush() {
    // The document's lock covers the whole flush. FlushLocked does the work for callers that hold
    // the lock already.
    CriticalSectionGuard hold(migrant_->LockSection());
    return FlushLocked();
}

// Works in two passes: the current function's live values are first brought into its request, then
// each request is skipped, inserted or updated. Requires: document lock held.
LONG Passport::FlushLocked() {
    Trace(PASSPORT_TRACE, 0, "passport flushing", __LINE__);
    if (currentFunction_ != PASSPORT_NO_FUNCTION) {
        Request& r = requests_[currentFunction_];
        // A change is counted only where the value differs, so a stored request whose values
        // stayed the same costs no write in the loop below.
        auto bring = [&r](auto& field, auto value) {
            if (field == value) return;
            field = value;
            ++r.changes;
        };
        bring(r.priority, priority_.load());
        bring(r.agent, agent_);
        bring(r.destinationShortName, destinationShortName_);
        bring(r.destinationVolume, destinationVolume_);
        // Without a destination volume the request keeps the set it had. A request may name a set
        // alone, as InitFromRow can restore it, and a null volume must not wipe that out.
        if (destinationVolume_) bring(r.destinationVolset, destinationVolume_->GetVolumeSet());
    }
    PassportRow common;
    FillCommonRow(&common);
    for (DWORD f = 0; f < PASSPORT_FUNCTIONS; ++f) {
        Request& r = requests_[f];
        if (r.state == REQUEST_NONE) continue;
        if (r.stored && r.changes == 0) continue;
        // A request earns a row by having a deadline, by a priority number at or below
        // PASSPORT_PRIORITY_STORED, or by being offline. The test gates the insert alone: once a
        // row exists, its changes are written even if none of the three still holds, so the table
        // does not keep old values.
        const bool keep = FileTimeToQuad(r.deadline) != NO_DEADLINE ||
                          r.priority <= PASSPORT_PRIORITY_STORED || r.state == REQUEST_OFFLINE;
        if (!r.stored && !keep) continue;
        PassportRow row = common;
        row.function = f;
        row.state = static_cast<signed char>(r.state);
        row.priority = r.priority;
        row.deadline = r.deadline;
        row.dstShortName = r.destinationShortName;
        if (r.destinationVolume) {
            if (!r.destinationVolset) Fatal(HSM_ERROR_ASSERT_FAILED, "no volset", __LINE__);
            // The set remembered with the request must still be the set the volume belongs to, or
            // the row would pair a volume with a foreign set.
            if (r.destinationVolume->GetVolumeSet() != r.destinationVolset)
                Fatal(HSM_ERROR_ASSERT_FAILED, "mismatched volsets", __LINE__);
            SetName(row.dstVname, r.destinationVolume->GetName());
        }
        if (r.destinationVolset) SetName(row.dstVolset, r.destinationVolset->GetName());
        if (r.agent) {
            Volume* scheduled = r.agent->GetVolume();
            if (scheduled) {
                SetName(row.schedVname, scheduled->GetName());
                SetName(row.schedVolset, VolsetNameOf(scheduled));
            }
        }
        if (r.stored) {
            // The row is found by the set name it was inserted with.
            SetName(row.dstVolset, r.storedVolset);
        } else {
            // An insert records the set name it writes, because the update criteria include the
            // destination set and must repeat that same name to find the row.
            SetName(r.storedVolset, row.dstVolset);
        }
        // The marks below are set after the write, which comes back only when it succeeded.
        WriteRow(row, !r.stored);
        r.stored = 1;
        r.changes = 0;
    }
    return 0;
}

// ---- Restoring requests from rows ----

LONG Passport::InitFromRow(const PassportRow& row, Immigrant* copy) {
    // The checks fall in two groups. A row that disagrees with the copy it was matched to is
    // fatal, while an unknown volume or set or a value out of range returns an error. No member is
    // changed until the checks have passed, so a refused row leaves an existing passport as it
    // was.
    Volume* volume = copy->GetVolume();
    if (row.id.Differs(*migrant_->GetUniqueID()))
        Fatal(HSM_ERROR_ASSERT_FAILED, "passport uid mismatch", __LINE__);
    if (copy_ && copy_ != copy)
        Fatal(HSM_ERROR_ASSERT_FAILED, "passport immigrant mismatch", __LINE__);
    if (row.srcShortName != static_cast<LONG>(copy->GetShortName()))
        Fatal(HSM_ERROR_ASSERT_FAILED, "passport shortname mismatch", __LINE__);
    if (sourceVolume_ && sourceVolume_ != volume)
        Fatal(HSM_ERROR_ASSERT_FAILED, "passport volume mismatch", __LINE__);
    if (!SameName(volume->GetName(), row.srcVname))
        Fatal(HSM_ERROR_ASSERT_FAILED, "passport volname mismatch", __LINE__);
    if (!SameName(VolsetNameOf(volume), row.srcVolset))
        Fatal(HSM_ERROR_ASSERT_FAILED, "passport volset name mismatch", __LINE__);
    // Must come before IsPending and requests_ use the number as an index, since it comes straight
    // from the table.
    if (row.function >= PASSPORT_FUNCTIONS) {
        REPORT(HSM_ERROR_BAD_INPUT, ERR_ALL, "passport function");
        return HSM_ERROR_BAD_INPUT;
    }
    const DWORD f = row.function;
    // The request in memory may have moved on since its row was written, so it is not overwritten.
    if (IsPending(f)) {
        Trace(PASSPORT_TRACE, 0, "passport func already inited", __LINE__);
        return HSM_ERROR_ALREADY_MIGRATING;
    }
    if (row.state < static_cast<int>(REQUEST_SUBMITTED) ||
        row.state > static_cast<int>(REQUEST_ABORTED)) {
        REPORT(HSM_ERROR_BAD_INPUT, ERR_ALL, "passport state %d", row.state);
        return HSM_ERROR_BAD_INPUT;
    }
    VolumeAgent* agent = nullptr;
    // The scheduled volume and its set come as a pair: both filled or both empty. Either one alone
    // is fatal.
    if (row.schedVname[0]) {
        if (!row.schedVolset[0]) Fatal(HSM_ERROR_ASSERT_FAILED, "no sched volset", __LINE__);
        Volume* scheduled = FindVolume(row.schedVname, row.schedVolset);
        if (!scheduled) {
            REPORT(HSM_ERROR_VOLUME_NOT_FOUND, ERR_ALL, "passport agent");
            return HSM_ERROR_VOLUME_NOT_FOUND;
        }
        agent = scheduled->GetAgent();
    } else if (row.schedVolset[0]) {
        Fatal(HSM_ERROR_ASSERT_FAILED, "only a sched volset", __LINE__);
    }
    VolumeSet* destinationSet = nullptr;
    // A set alone is a valid destination, with the volume left open. A volume without a set is
    // fatal.
    if (row.dstVolset[0]) {
        destinationSet = FindVolumeSet(row.dstVolset);
        if (!destinationSet) {
            REPORT(HSM_ERROR_VOLSET_NOT_FOUND, ERR_ALL, "passport destination");
            return HSM_ERROR_VOLSET_NOT_FOUND;
        }
    } else if (row.dstVname[0]) {
        Fatal(HSM_ERROR_ASSERT_FAILED, "has dest volume", __LINE__);
    }
    Volume* destination = nullptr;
    if (row.dstVname[0]) {
        if (!destinationSet) Fatal(HSM_ERROR_ASSERT_FAILED, "no dest volset", __LINE__);
        destination = FindVolume(row.dstVname, row.dstVolset);
        if (!destination) {
            REPORT(HSM_ERROR_VOLUME_NOT_FOUND, ERR_ALL, "passport destination");
            return HSM_ERROR_VOLUME_NOT_FOUND;
        }
        if (destination->GetVolumeSet() != destinationSet)
            Fatal(HSM_ERROR_ASSERT_FAILED, "mismatched volsets", __LINE__);
    }
    // From here on nothing can fail, so the passport takes over the row as a whole.
    copy_ = copy;
    sourceVolume_ = volume;
    // The passport keeps the lowest number among its requests: rows with priorities 5, 3 and 4
    // leave it at 3 if it started higher.
    if (row.priority < priority_.load()) priority_ = row.priority;
    Request& r = requests_[f];
    r = Request{};
    r.state = static_cast<DWORD>(row.state);
    r.priority = row.priority;
    r.deadline = row.deadline;
    // A short name has meaning only on a particular volume, so it is dropped when the row names
    // none.
    r.destinationShortName = destination ? row.dstShortName : PASSPORT_NO_SHORT_NAME;
    r.destinationVolume = destination;
    r.destinationVolset = destinationSet;
    r.agent = agent;
    // The row is in the table already. With no changes counted, the next flush passes over this
    // request instead of inserting a second row.
    r.stored = 1;
    r.changes = 0;
    // Keeps the set name as the row spells it, for the criteria of later updates.
    SetName(r.storedVolset, row.dstVolset);
    return 0;
}

// One row of a loaded document restored into its copy's passport. On
// success *passport is the passport and *made tells whether it is new (the
// caller gives it its cache reference). A row that names nothing known is
// reported and deleted. Requires: document lock held.
LONG RestorePassportRow(Migrant* migrant, const PassportRow& row, Passport** passport, bool* made) {
    *passport = nullptr;
    *made = false;
    // A volume that is being deleted counts as unknown, so its rows are cleared away and no new
    // work is attached to it.
    Volume* volume = FindVolume(row.srcVname, row.srcVolset);
    LONG status = 0;
    Immigrant* copy = nullptr;
    if (!volume || volume->IsBeingDeleted()) {
        status = HSM_ERROR_VOLUME_NOT_FOUND;
        REPORT(status, ERR_ALL, "passport source volume");
    } else if (!(copy =
                     migrant->FindImmigrant(static_cast<DWORD>(row.srcShortName), volume, FALSE))) {
        status = HSM_ERROR_NOT_STORED;
        REPORT(status, ERR_ALL, "passport find immigrant");
    } else {
        auto* p = static_cast<Passport*>(copy->PassportIfAny());
        const bool fresh = p == nullptr;
        if (fresh) {
            p = new (std::nothrow) Passport(copy);
            if (!p) Fatal(HSM_ERROR_NO_MEMORY, "passport", __LINE__);
        }
        status = p->InitFromRow(row, copy);
        // The row belongs to a request that is alive in memory, so this path returns before the
        // delete at the end. *passport stays null, which tells the caller there is nothing to
        // start or list.
        if (status == HSM_ERROR_ALREADY_MIGRATING && !fresh) {
            // Restored already, by the document's load.
            return status;
        }
        if (status != 0) {
            REPORT(status, ERR_ALL, "passport db init");
            // A new passport has not been attached yet, so it is freed here. One that was there
            // before still belongs to its copy.
            if (fresh) delete p;
        } else {
            // Attached only after the row was accepted, so the copy does not end up with an empty
            // passport.
            if (fresh) copy->AttachPassport(p);
            // Counted per restored request, not per passport: a copy with two stored requests adds
            // two.
            migrant->IncMigrations();
            *passport = p;
            *made = fresh;
            return 0;
        }
    }
    // Reached by each failure above except the one for a request already restored. Removing the
    // row keeps the next restart from failing on it again.
    Passport::DeleteRow(row);
    return status;
}

// Selects by the document's id, so the rows of its various copies come back together. The capacity
// of the array is the limit on the rows read, so the caller must size it beforehand.
LONG Passport::ReadDocumentRows(Migrant* migrant, VmArray* rows) {
    CQString criteria("passportID\r\n=");
    AppendId(criteria, *migrant->GetUniqueID());
    criteria += "\r\n";
    CQString output(PASSPORT_ROW_COLUMNS);
    output += "\r\n";
    CSearchQuery search;
    const DWORD status =
        qeSearchToArray(criteria, output, search, *rows, static_cast<LONG>(rows->GetCapacity()));
    search.ReleaseConnections();
    return static_cast<LONG>(status);
}

LONG Passport::DisperseRows(Migrant* migrant, const VmArray& rows, Passport** list, DWORD capacity,
                            DWORD* count) {
    // RestorePassportRow requires this lock, and holding it across the loop restores the rows as
    // one step for others who take it.
    CriticalSectionGuard hold(migrant->LockSection());
    *count = 0;
    for (DWORD i = 0; i < rows.GetCount(); ++i) {
        Trace(PASSPORT_TRACE_RESTART, 0, "immigrant passport found", __LINE__);
        PassportRow row;
        DecodePassportRow(static_cast<const BYTE*>(rows.At(static_cast<LONG>(i))), &row);
        // A row with another id is skipped and not deleted, as it may be a valid row of its own
        // document.
        if (row.id.Differs(*migrant->GetUniqueID())) {
            REPORT(HSM_ERROR_BAD_INPUT, ERR_ALL, "passport of another document");
            continue;
        }
        Passport* p = nullptr;
        bool made = false;
        if (RestorePassportRow(migrant, row, &p, &made) != 0) continue;
        // Listed once, however many of its requests were stored.
        bool listed = false;
        // Several rows can lead to one passport, one for each function. With three rows for the
        // same copy, the first adds the passport and the other two find it here.
        for (DWORD k = 0; k < *count; ++k) listed = listed || list[k] == p;
        if (listed) continue;
        if (*count == capacity) Fatal(HSM_ERROR_ASSERT_FAILED, "passport list", __LINE__);
        list[(*count)++] = p;
    }
    return 0;
}

// The copies' hook: the document's rows restored into passports, each
// listed once; the caller gives each a cache reference and starts it.
LONG RestoreDocumentPassports(Migrant* migrant, CopyPassport** passports, DWORD capacity,
                              DWORD* count) {
    *count = 0;
    // A copy has at most one request per function, so this many rows is enough for capacity
    // copies.
    VmArray rows(static_cast<LONG>(capacity * PASSPORT_FUNCTIONS), PASSPORT_ROW_BYTES);
    if (LONG status = Passport::ReadDocumentRows(migrant, &rows)) return status;
    Passport* list[MIGRANT_COPIES] = {};
    // The local list has MIGRANT_COPIES places, so a larger capacity from the caller must not
    // raise the limit.
    const DWORD room = capacity < MIGRANT_COPIES ? capacity : MIGRANT_COPIES;
    DWORD n = 0;
    Passport::DisperseRows(migrant, rows, list, room, &n);
    // Copied one by one because each Passport pointer is converted to its base type; the array
    // itself cannot be passed as an array of base pointers.
    for (DWORD i = 0; i < n; ++i) passports[i] = list[i];
    *count = n;
    return 0;
}

// ---- Restarts ----

LONG Passport::RestartRows(const char* criteria) {
    auto* rows = new (std::nothrow) dynarray<RawRow>;
    if (!rows) Fatal(HSM_ERROR_NO_MEMORY, "dynarray<qePassport>", __LINE__);
    // The rows are read to the end before the first is handled, since the loop below may delete
    // rows from the same table. If the read fails, the loop is not entered and the status is
    // returned.
    LONG status = FetchRows(criteria, rows);
    OCache* cache = GetObjectCache();
    if (!cache) Fatal(HSM_ERROR_ASSERT_FAILED, "no object cache", __LINE__);
    // Runs from the last row to the first. The test happens before the decrement, so three rows
    // give 2, 1, 0 and the unsigned index is not used after passing zero.
    for (DWORD i = rows->GetCount(); status == 0 && i-- > 0;) {
        PassportRow row;
        DecodePassportRow((*rows)[i].bytes, &row);
        // Tags this thread's error reports with the first four bytes of the document's id. The tag
        // is cleared after the loop so that later reports do not carry it.
        ErrorSetObject(ErrorThreadRecord(), GetLe32(row.id.bytes));
        Trace(PASSPORT_TRACE, 0, "Restarting a passport", __LINE__);
        // This takes a reference for the duration of the loop body, and both ways out of the body
        // give it back.
        auto* migrant = static_cast<Migrant*>(cache->Acquire(row.id, OCACHE_MIGRANT));
        if (!migrant) Fatal(HSM_ERROR_NO_MEMORY, "migrant", __LINE__);
        LONG s = migrant->Initialize(nullptr, TRUE);
        if (s != 0) {
            Trace(PASSPORT_TRACE, s, "Restarting passport (initialize)", __LINE__);
            DeleteRow(row);
            // The document that failed to initialize is invalidated while the reference is still
            // held, then returned.
            cache->Invalidate(migrant);
            cache->Return(migrant);
            continue;
        }
        // A document loaded before its passports could be restored (by a
        // volume's log replay at mount) has its row taken up here.
        Passport* p = nullptr;
        bool made = false;
        {
            CriticalSectionGuard hold(migrant->LockSection());
            // A new passport gets a cache reference of its own, which keeps the document in place
            // after the loop returns its reference. A passport that was there already has had its
            // own.
            if (RestorePassportRow(migrant, row, &p, &made) == 0 && made) cache->AddRef(migrant);
        }
        // Called after the block has released the document's lock. It is null when the row was
        // refused or its request was already running.
        if (p) p->Start();
        cache->Return(migrant);
    }
    ErrorSetObject(ErrorThreadRecord(), 0);
    delete rows;
    return status;
}

LONG Passport::RestartActive() {
    Trace(PASSPORT_TRACE, 0, "Restarting active passports", __LINE__);
    // Two criteria lines are alternatives: the rows fetched are those in state 2 or state 1.
    LONG status = RestartRows("passportState\r\n=2\r\n=1\r\n");
    if (status != 0) REPORT(status, ERR_ALL, "restarting active pasports");
    return status;
}

LONG Passport::ReadOfflinePassports(Volume* volume) {
    Trace(PASSPORT_TRACE, 0, "Reading offline passports", __LINE__);
    const char* name = volume->GetName();
    const char* set = VolsetNameOf(volume);
    // The criteria are put together by hand here, so the names need the same test the table
    // builders make.
    if (HoldsBreak(name) || HoldsBreak(set)) return HSM_ERROR_BAD_INPUT;
    // Cells on one line must hold together: state 3 and this scheduled volume and this set.
    CQString criteria("passportState\tpassportSchedVname\tpassportSchedVolset\r\n=3\t=");
    criteria += name;
    criteria += "\t=";
    criteria += set;
    criteria += "\r\n";
    LONG status = RestartRows(criteria.GetText());
    if (status != 0) REPORT(status, ERR_ALL, "restarting offline pasports");
    return status;
}

// Reads at most as many rows as the array has room for, so the caller sizes it from a count of the
// table.
LONG Passport::ReadOfflineRows(VmArray* rows) {
    CQString criteria("passportState\r\n=3\r\n");
    CQString output(PASSPORT_ROW_COLUMNS);
    output += "\r\n";
    CSearchQuery search;
    const DWORD status =
        qeSearchToArray(criteria, output, search, *rows, static_cast<LONG>(rows->GetCapacity()));
    search.ReleaseConnections();
    return static_cast<LONG>(status);
}

// Groups the offline rows by scheduled volume, one record each, with a count, lowest priority
// number and earliest deadline per function. Records already in the caller's array are added to,
// not reset.
LONG Passport::SummarizeOfflineRequests(VmArray* summary) {
    LONG total = 0;
    if (DWORD status = qeCountRows("passport", &total)) return static_cast<LONG>(status);
    // The count covers the whole table, so it is an upper bound for the offline rows. At least one
    // place is asked for, so that an empty table is not mistaken for a failed allocation on the
    // next line.
    VmArray rows(total > 0 ? total : 1, PASSPORT_ROW_BYTES);
    if (rows.GetCapacity() == 0) Fatal(HSM_ERROR_NO_MEMORY, "offline passports", __LINE__);
    if (LONG status = ReadOfflineRows(&rows)) {
        REPORT(status, ERR_ALL, "Reading offline volume requests");
        return status;
    }
    for (DWORD i = 0; i < rows.GetCount(); ++i) {
        PassportRow row;
        DecodePassportRow(static_cast<const BYTE*>(rows.At(static_cast<LONG>(i))), &row);
        OfflineRequestSummary* record = nullptr;
        for (DWORD k = 0; k < summary->GetCount() && !record; ++k) {
            auto* s = static_cast<OfflineRequestSummary*>(summary->At(static_cast<LONG>(k)));
            if (SameName(s->volume->GetName(), row.schedVname) &&
                SameName(VolsetNameOf(s->volume), row.schedVolset))
                record = s;
        }
        if (!record) {
            Volume* volume = FindVolume(row.schedVname, row.schedVolset);
            if (!volume) {
                REPORT(HSM_ERROR_VOLUME_NOT_FOUND, ERR_ALL, "offline passport");
                // A row scheduled on a volume that is no longer known is removed, and the summary
                // goes on with the next one.
                DeleteRow(row);
                continue;
            }
            OfflineRequestSummary fresh{};
            fresh.volume = volume;
            // Starts each function at "no priority" and "no deadline", so that the comparisons
            // below work for the first row without a special case.
            for (auto& f : fresh.functions) {
                f.bestPriority = PASSPORT_NO_PRIORITY;
                f.earliestDeadline = QuadToFileTime(NO_DEADLINE);
            }
            const LONG at = summary->Append(&fresh);
            if (at < 0) Fatal(HSM_ERROR_NO_MEMORY, "offline summary", __LINE__);
            // The counts must go into the array's element and not the local one, so the pointer is
            // fetched again after the append.
            record = static_cast<OfflineRequestSummary*>(summary->At(at));
        }
        // Guards the index into the record's functions, as the number comes straight from the
        // table.
        if (row.function >= PASSPORT_FUNCTIONS) {
            REPORT(HSM_ERROR_BAD_INPUT, ERR_ALL, "offline passport");
            DeleteRow(row);
            continue;
        }
        auto& f = record->functions[row.function];
        ++f.count;
        // Rows with priorities 4, 2 and 7 for one function leave a count of 3 and a best priority
        // of 2.
        if (row.priority < f.bestPriority) f.bestPriority = row.priority;
        if (CompareFileTime(&row.deadline, &f.earliestDeadline) < 0)
            f.earliestDeadline = row.deadline;
    }
    return 0;
}
