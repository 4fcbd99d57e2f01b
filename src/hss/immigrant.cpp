/*
 * Keeps the state of one document's copy on one volume and carries changes to it through a
 * transaction. Begin takes access to the volume, Commit claims space, adds up the streams and
 * takes a slot in the volume's record, and PostCommit moves the files, writes the database row and
 * frees the slot; Abort undoes the attempt instead. If a move or the row write of such a change
 * fails, the slot stays held and the next Flush or Begin finishes the work through
 * FinishHeldCommit. The free functions turn a row into its fixed binary form and into the
 * tab-separated tables that the database calls take.
 */
#include "hss/immigrant.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hss/account.h"
#include "hss/mednt.h"
#include "hss/migrant.h"
#include "hss/volset.h"
#include "platform/byteorder.h"
#include "platform/clock.h"
#include "platform/crt.h"
#include "platform/files.h"
#include "tqmisc/convert.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/qestatus.h"
#include "tqmisc/tqstatus.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qesql.h"
#include "tqqe/qeupdate.h"

namespace {
constexpr const char* MODULE = "immigrant";

// Offsets of the 120-byte query row.
constexpr std::size_t ROW_ID = 0;
constexpr std::size_t ROW_TLM = 16;
constexpr std::size_t ROW_TLA = 24;
constexpr std::size_t ROW_SIZE = 32;
constexpr std::size_t ROW_ACCOUNT = 36;
constexpr std::size_t ROW_SHORT_NAME = 40;
constexpr std::size_t ROW_SECURITY = 44;
constexpr std::size_t ROW_STATE = 48;
constexpr std::size_t ROW_DIRTY = 49;
constexpr std::size_t ROW_DIP = 50;
constexpr std::size_t ROW_READ_ONLY = 51;
constexpr std::size_t ROW_VNAME = 52;
constexpr std::size_t ROW_VOLSET = 85;
// Ties the offsets to the name width: 85 - 52 gives the volume name 33 bytes, the volume set name
// takes bytes 85 to 117, and two unused bytes end the row at 120.
static_assert(ROW_VOLSET + IMMIGRANT_NAME_BYTES + 2 == IMMIGRANT_ROW_BYTES);

// The immigrantSize column is a signed 32-bit integer.
constexpr ULONGLONG MAX_ROW_SIZE = 0x7FFFFFFFull;

// Null until SetCopyMigrationHooks stores them. Each pointer is atomic by itself; the three are
// not exchanged as one set.
std::atomic<CopyPassport* (*)(Immigrant*)> passportFactory{nullptr};
std::atomic<void (*)(Immigrant*, DWORD, LONG)> comptrollerDone{nullptr};
std::atomic<LONG (*)(Migrant*, CopyPassport**, DWORD, DWORD*)> passportRestore{nullptr};

// Does not return, so the code after a check can rely on the condition it tested.
[[noreturn]] void Fatal(LONG status, const char* text, unsigned line) {
    HssFatal(status, text, MODULE, line);
}

void Trace(const char* text, unsigned line) {
    if (TraceOn(TRACE_DOCUMENT)) HssTrace(0, text, MODULE, line);
}

ULONGLONG Quad(const FILETIME& t) {
    return FileTimeToQuad(t);
}

// A zero time stands for "none reported", which is how Commit starts its two results; both halves
// must be 0.
bool Zero(const FILETIME& t) {
    return Quad(t) == 0;
}

// Unsigned and signed decimal cells.
void AppendUnsigned(CQString& text, DWORD n) {
    // A DWORD needs 11 bytes at most, ten digits and the terminator.
    char b[16];
    std::snprintf(b, sizeof b, "%lu", static_cast<unsigned long>(n));
    text += b;
}

void AppendSigned(CQString& text, LONG n) {
    // The longest value, -2147483648, needs 12 bytes with its terminator.
    char b[16];
    std::snprintf(b, sizeof b, "%ld", static_cast<long>(n));
    text += b;
}

// "0x" and the 16 digits of the time, most significant first.
void AppendTime(CQString& text, const FILETIME& t) {
    BYTE bytes[8];
    PutLe64(bytes, Quad(t));
    qeAppendHex(bytes, sizeof bytes, text, true, QeDialect::SqlServer);
}

// Tabs and line ends separate the cells and lines of the tables built below, so a name holding one
// would shift the cells after it.
bool HoldsBreak(const char* text) {
    return std::strpbrk(text, "\t\r\n") != nullptr;
}

// The cells after the short name, in the order both tables give them.
void AppendValues(CQString& text, const ImmigrantRow& row) {
    AppendUnsigned(text, row.size);
    text += "\t";
    AppendTime(text, row.tlm);
    text += "\t";
    AppendTime(text, row.tla);
    text += "\t";
    AppendSigned(text, row.state);
    text += "\t";
    AppendSigned(text, row.deleteInProgress);
    text += "\t";
    AppendSigned(text, row.readOnly);
    text += "\t";
    text += row.volsetName;
    text += "\t";
    AppendSigned(text, row.dirty);
    text += "\t";
    AppendUnsigned(text, row.securitySegment);
    text += "\t";
    AppendSigned(text, row.account);
}

// Must name the columns in the order in which AppendValues writes its ten cells. A change in one
// place only would put, say, the state under another column's name.
constexpr char VALUE_COLUMNS[] =
    "immigrantSize\timmigrantTLM\timmigrantTLA\timmigrantState\timmigrantDIP\t"
    "immigrantReadOnly\timmigrantVolset\timmigrantDirty\timmigrantSecuritySeg\t"
    "immigrantAccount\r\n";

// Forces a terminator into the last byte, so a field that arrives full keeps its first 32
// characters and is still a valid string.
void CopyName(char* field, const BYTE* in) {
    std::memcpy(field, in, IMMIGRANT_NAME_BYTES);
    field[IMMIGRANT_NAME_BYTES - 1] = '\0';
}
}  // namespace

// Keeps the order of the ROW_ offsets, because DecodeImmigrantRow finds each value by its fixed
// position and not by its name.
const char IMMIGRANT_ROW_COLUMNS[] =
    "immigrantID\timmigrantTLM\timmigrantTLA\timmigrantSize\timmigrantAccount\t"
    "immigrantShortName\timmigrantSecuritySeg\timmigrantState\timmigrantDirty\t"
    "immigrantDIP\timmigrantReadOnly\timmigrantVname\timmigrantVolset";

// Accepts 1 to STREAM_NAME_CHARS ASCII letters and digits. The ranges are spelled out, so the
// result does not depend on the locale, and dots, blanks and path separators are refused.
bool IsStreamName(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    std::size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        // Reached only when another character follows, so a name of exactly STREAM_NAME_CHARS
        // characters passes and one more fails.
        if (n == STREAM_NAME_CHARS) return false;
        const char c = text[n];
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum) return false;
    }
    return true;
}

// The input must hold the full 120 bytes; no length is passed to check. Numbers are read byte by
// byte as little-endian, so the buffer needs no alignment.
void DecodeImmigrantRow(const BYTE* in, ImmigrantRow* out) {
    std::memcpy(out->id.bytes, in + ROW_ID, sizeof out->id.bytes);
    out->tlm = QuadToFileTime(GetLe64(in + ROW_TLM));
    out->tla = QuadToFileTime(GetLe64(in + ROW_TLA));
    out->size = GetLe32(in + ROW_SIZE);
    out->account = static_cast<LONG>(GetLe32(in + ROW_ACCOUNT));
    out->shortName = GetLe32(in + ROW_SHORT_NAME);
    out->securitySegment = GetLe32(in + ROW_SECURITY);
    out->state = in[ROW_STATE];
    out->dirty = in[ROW_DIRTY];
    out->deleteInProgress = in[ROW_DIP];
    out->readOnly = in[ROW_READ_ONLY];
    CopyName(out->volumeName, in + ROW_VNAME);
    CopyName(out->volsetName, in + ROW_VOLSET);
}

// The inverse of DecodeImmigrantRow. Clearing the buffer first gives the unused tail, and the rest
// of each short name, a fixed value of zero.
void EncodeImmigrantRow(const ImmigrantRow& row, BYTE* out) {
    std::memset(out, 0, IMMIGRANT_ROW_BYTES);
    std::memcpy(out + ROW_ID, row.id.bytes, sizeof row.id.bytes);
    PutLe64(out + ROW_TLM, Quad(row.tlm));
    PutLe64(out + ROW_TLA, Quad(row.tla));
    PutLe32(out + ROW_SIZE, row.size);
    PutLe32(out + ROW_ACCOUNT, static_cast<DWORD>(row.account));
    PutLe32(out + ROW_SHORT_NAME, row.shortName);
    PutLe32(out + ROW_SECURITY, row.securitySegment);
    out[ROW_STATE] = row.state;
    out[ROW_DIRTY] = row.dirty;
    out[ROW_DIP] = row.deleteInProgress;
    out[ROW_READ_ONLY] = row.readOnly;
    // Copies at most 32 characters, so the last byte of the field keeps the zero from the memset
    // as its terminator. A name without a terminator in its array is not read past the field
    // either.
    std::memcpy(out + ROW_VNAME, row.volumeName, strnlen(row.volumeName, IMMIGRANT_NAME_BYTES - 1));
    std::memcpy(out + ROW_VOLSET, row.volsetName,
                strnlen(row.volsetName, IMMIGRANT_NAME_BYTES - 1));
}

// Builds a line of column names and one line of cells. The three key columns come first here, then
// the ten that AppendValues fills. The result is stored only on success, so a refused name leaves
// the caller's string as it was.
LONG ImmigrantInsertTable(const ImmigrantRow& row, CQString* values) {
    if (HoldsBreak(row.volumeName) || HoldsBreak(row.volsetName)) return HSM_ERROR_BAD_INPUT;
    CQString text("immigrantID\timmigrantVname\timmigrantShortName\t");
    text += VALUE_COLUMNS;
    qeAppendHex(row.id.bytes, sizeof row.id.bytes, text, false, QeDialect::SqlServer);
    text += "\t";
    text += row.volumeName;
    text += "\t";
    AppendUnsigned(text, row.shortName);
    text += "\t";
    AppendValues(text, row);
    text += "\r\n";
    *values = text;
    return 0;
}

// Splits the row into a criteria table that finds it and a values table that changes it. The id,
// volume name and short name act as the key and so appear only in the criteria, each cell led by
// its "=" operator.
LONG ImmigrantUpdateTables(const ImmigrantRow& row, CQString* criteria, CQString* values) {
    if (HoldsBreak(row.volumeName) || HoldsBreak(row.volsetName)) return HSM_ERROR_BAD_INPUT;
    CQString where("immigrantID\timmigrantVname\timmigrantShortName\r\n=");
    qeAppendHex(row.id.bytes, sizeof row.id.bytes, where, false, QeDialect::SqlServer);
    where += "\t=";
    where += row.volumeName;
    where += "\t=";
    AppendUnsigned(where, row.shortName);
    where += "\r\n";
    CQString text(VALUE_COLUMNS);
    AppendValues(text, row);
    text += "\r\n";
    *criteria = where;
    *values = text;
    return 0;
}

void SetCopyMigrationHooks(const CopyMigrationHooks& hooks) {
    passportFactory = hooks.createPassport;
    comptrollerDone = hooks.migrateDone;
    passportRestore = hooks.restorePassports;
}

// Loads the hooks one after another, so the result is a copy that later calls of
// SetCopyMigrationHooks do not change.
CopyMigrationHooks GetCopyMigrationHooks() {
    CopyMigrationHooks hooks;
    hooks.createPassport = passportFactory.load();
    hooks.migrateDone = comptrollerDone.load();
    hooks.restorePassports = passportRestore.load();
    return hooks;
}

// Commit and ClaimForReplay both get their kind here, so a replayed change claims the same kind of
// space as the first attempt did.
int SpaceKindOfIntent(DWORD intent) {
    switch (intent) {
        case IntentNone:
            return QE_SPACE_NONE;
        case IntentCreate:
        case IntentCreateClean:
            return QE_SPACE_CREATE_DOC;
        case IntentRead:
            return QE_SPACE_READ_DOC;
        case IntentWrite:
            return QE_SPACE_UPDATE_DOC;
        case IntentDelete:
            return QE_SPACE_DELETE_DOC;
        case IntentGroom:
        case IntentClean:
            return QE_SPACE_CREATE_IMM;
        default:
            // No kind of the engine: claiming it is the engine's fatal report.
            return 10;
    }
}

// A null migrant gives a null account, which GetLevel and FillRow allow for. DocumentId and the
// time comparisons do need a migrant.
Immigrant::Immigrant(Migrant* migrant, Volume* volume)
    : migrant_(migrant), volume_(volume), account_(migrant ? migrant->GetAccount() : nullptr) {}

// Owns the streams and deletes them, but ends the process if work would be lost: open
// modifications or an unwritten row must be settled by PostCommit, Abort or Flush before the
// object goes.
Immigrant::~Immigrant() {
    if (passport_) {
        // The passport finishes itself; the copy it moved is gone.
        passport_->Cancel(HSM_ERROR_MIGRATION_FAILED);
        passport_ = nullptr;
    }
    if (modifications_ != 0) Fatal(HSM_ERROR_ASSERT_FAILED, "destroying non-zero mods", __LINE__);
    if (rowChanged_) Fatal(HSM_ERROR_ASSERT_FAILED, "destroying stale", __LINE__);
    for (WORD i = 0; i < IMMIGRANT_STREAMS; ++i) {
        Entry& e = streams_[i];
        if (e.modified) Fatal(HSM_ERROR_ASSERT_FAILED, "Destroying Modified", __LINE__);
        // Streams fill the array from the front, so one found at or beyond streamCount_ means that
        // the count and the array disagree.
        if (e.stream && i >= streamCount_)
            Fatal(HSM_ERROR_ASSERT_FAILED, "Destroying Count Mismatch", __LINE__);
        delete e.stream;
        e.stream = nullptr;
    }
}

// Formats the message here and hands it on through "%s", so a percent sign inside a stream or
// volume name is not read as a format a second time. Longer text is cut to the buffer.
void Immigrant::Report(LONG status, DWORD flags, unsigned line, const char* format, ...) {
    char text[kErrorPrintfSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ErrorPrintf(ErrorThreadRecord(), status, flags, 0, MODULE, static_cast<int>(line), "%s", text);
}

const Uuid& Immigrant::DocumentId() const {
    return *migrant_->GetUniqueID();
}

// IMMIGRANT_NEW_SHORT_NAME draws the next number from the volume; another value is taken as it is.
// The base file name is derived from the number at once, and the folder is forgotten because it
// belongs to the old number.
LONG Immigrant::SetShortName(DWORD n) {
    shortName_ = n == IMMIGRANT_NEW_SHORT_NAME ? volume_->NextImageNumber() : n;
    std::snprintf(baseName_, sizeof baseName_, "%s", ShortNameToHex(shortName_).c_str());
    subFolder_.clear();
    return 0;
}

// Looks the folder up once and keeps it until SetShortName clears it. A failure leaves it empty,
// so the next call asks the volume again.
LONG Immigrant::KnowSubFolder() {
    if (!subFolder_.empty()) return 0;
    char folder[24];
    if (LONG status = volume_->GetDocumentPath(shortName_, folder, sizeof folder, TRUE))
        return status;
    subFolder_ = folder;
    return 0;
}

// Adds folder, backslash and base name to what the path already holds; the caller supplies the
// part before. Begin has normally filled the folder through KnowSubFolder by then.
void Immigrant::AppendFileName(std::string* path) {
    if (subFolder_.empty()) {
        char folder[24];
        volume_->GetDocumentPath(shortName_, folder, sizeof folder, FALSE);
        subFolder_ = folder;
    }
    *path += subFolder_;
    *path += "\\";
    *path += baseName_;
}

// Translates the account's "no level" value into this class's own, so callers test for
// IMMIGRANT_NO_LEVEL alone, with or without an account.
WORD Immigrant::GetLevel() {
    if (!account_) return IMMIGRANT_NO_LEVEL;
    WORD level = account_->LevelOfVolset(volume_->GetVolumeSet());
    return level == ACCOUNT_NO_LEVEL ? IMMIGRANT_NO_LEVEL : level;
}

// Returns true only if the flag really changed. PostCommit depends on this, since a reported
// change must be covered by a slot.
bool Immigrant::SetDirty(BOOL flag) {
    if (static_cast<bool>(flag) == IsDirty()) return false;
    // The outermost current copy holds what no copy further out holds.
    if (!flag && migrant_->GetOuterImmigrant(TRUE, nullptr) == this) return false;
    // The exclusive-or can only move the flag to the wanted value, because the first test has
    // shown that it differs.
    flags_ ^= IMMIGRANT_FLAG_DIRTY;
    rowChanged_ = 1;
    return true;
}

// Follows the same rule as SetDirty: asking for the present state changes nothing, returns false
// and leaves the row unmarked.
bool Immigrant::SetState(BOOL groomed) {
    if (static_cast<bool>(groomed) == IsGroomed()) return false;
    flags_ ^= IMMIGRANT_FLAG_GROOMED;
    rowChanged_ = 1;
    return true;
}

void Immigrant::SetTLM(const FILETIME& time) {
    tlm_ = time;
    rowChanged_ = 1;
}

void Immigrant::SetTLA(const FILETIME& time) {
    tla_ = time;
    rowChanged_ = 1;
}

// This is the size the row stores; the exact byte count kept by SetSize does not go into the row.
void Immigrant::SetSpace(DWORD allocated) {
    allocated_ = allocated;
    rowChanged_ = 1;
}

void Immigrant::SetSize(const uquad& size) {
    size_ = size;
    rowChanged_ = 1;
}

bool Immigrant::IsDeletePending() {
    return passport_ && passport_->IsDeletePending(this);
}

// Leans towards stale: any nonzero status from Reconcile gives true, and so does a time that
// differs in either direction. A pending delete counts only when withDelete is set.
bool Immigrant::IsStale(BOOL withDelete) {
    if (withDelete && IsDeletePending()) return true;
    FILETIME newest;
    if (migrant_->Reconcile(&newest, TRUE, nullptr) != 0) return true;
    return CompareFileTimes(newest, tlm_) != 0;
}

// With allowAssimilation set, HSM_ERROR_MUST_ASSIMILATE is tolerated and the times still decide.
// IsStale makes no such exception, so with that status and equal times both can return true;
// neither is the plain opposite of the other.
bool Immigrant::IsCurrent(BOOL allowAssimilation, BOOL report) {
    FILETIME newest;
    LONG status = migrant_->Reconcile(&newest, report, nullptr);
    if (status != 0 && !(status == HSM_ERROR_MUST_ASSIMILATE && allowAssimilation)) return false;
    return CompareFileTimes(newest, tlm_) == 0;
}

// The test of IsCurrent with both switches reversed: IsNewest(FALSE, TRUE) asks the same as
// IsCurrent(TRUE, FALSE).
bool Immigrant::IsNewest(BOOL strict, BOOL traceOnly) {
    FILETIME newest;
    LONG status = migrant_->Reconcile(&newest, !traceOnly, nullptr);
    if (status != 0 && !(status == HSM_ERROR_MUST_ASSIMILATE && !strict)) return false;
    return CompareFileTimes(newest, tlm_) == 0;
}

// A zero modification time wins over a set one, and a tie goes to this copy. With times 500 and
// 600 the second is returned, with 500 and 500 this one, and with 500 and 0 the other.
Immigrant* Immigrant::NewerOf(Immigrant* other) {
    if (!other || Zero(tlm_)) return this;
    if (Zero(other->tlm_)) return other;
    return CompareFileTimes(other->tlm_, tlm_) > 0 ? other : this;
}

// A copy without a pending delete beats one that has it, whatever their times; only when both
// agree on that does NewerOf choose.
Immigrant* Immigrant::Prefer(Immigrant* other) {
    if (!other) return this;
    const bool mine = IsDeletePending();
    if (mine != other->IsDeletePending()) return mine ? other : this;
    return NewerOf(other);
}

// Does nothing when no claim is held, so a refused Commit may release the claim and a following
// Abort can call this again without releasing it twice.
void Immigrant::GiveBackClaim() {
    if (claimKind_ == 0) return;
    qeReleaseSpace(claimKind_);
    claimKind_ = 0;
}

// Expects that the last change was committed or aborted, and ends the process if a stream is still
// modified. When a step after StartAccess fails, Begin calls Abort itself, so a caller that gets
// an error has no access to give back.
LONG Immigrant::Begin(DWORD intent) {
    if (modifications_ > 0) Fatal(HSM_ERROR_ALREADY_WRITING, "has mods", __LINE__);
    for (const Entry& e : streams_)
        if (e.modified) Fatal(HSM_ERROR_ALREADY_WRITING, "mod stream", __LINE__);
    if (intent < IntentCreate || intent > IntentCreateClean)
        Fatal(HSM_ERROR_BAD_INPUT, "bad intent", __LINE__);
    // A new change waits until the last one is whole: its slot still names
    // the modify files and its row is not written yet.
    if (slotHeld_)
        if (LONG status = FinishHeldCommit()) return status;
    const bool reader = IntentIsShared(intent);
    if (LONG status = volume_->StartAccess(!reader)) return status;
    slotTaken_ = false;
    claimKind_ = 0;
    LONG status = 0;
    if (intent == IntentCreate || intent == IntentWrite || intent == IntentCreateClean) {
        // One snapshot under the ledger's lock: other copies' commits
        // change the counts meanwhile.
        SpaceRecord counts;
        volume_->GetLedger()->GetCounts(&counts);
        // Reaching the limit already refuses: with maxAllowed at 100 and the two counts adding up
        // to 100, there is no room for one more. A delete or groom is not tested, so it can still
        // start on a full volume.
        if (counts.ungroomedBoth + counts.groomedClean >= counts.maxAllowed)
            status = TQ_ERROR_SERVER_DISK_FULL;
    }
    if (status == 0) status = KnowSubFolder();
    // A read of an ungroomed copy takes no slot in Commit, and it is the one case that skips this
    // flush.
    if (status == 0 && !(intent == IntentRead && !IsGroomed()))
        status = volume_->FlushConfig(FALSE, nullptr);
    if (status != 0) Abort(intent);
    return status;
}

// Runs between Begin and PostCommit. After a nonzero result the caller must call Abort, because
// the volume access from Begin is still held. The two times return the latest that the streams
// reported, or zero if there were none, and are meant to be passed to PostCommit.
LONG Immigrant::Commit(DWORD intent, FILETIME* tla, FILETIME* tlm) {
    *tla = *tlm = FILETIME{0, 0};
    const DWORD cluster = volume_->GetClusterSize();
    const int kind = SpaceKindOfIntent(intent);
    if (!qeClaimSpace(kind)) return QE_DATABASE_FULL;
    claimKind_ = kind;
    // A failed search is only traced; the commit goes on with the streams in the list.
    if (LONG status = FindAll(FALSE, nullptr); status != 0 && TraceOn(TRACE_DOCUMENT))
        Report(status, ERR_TRACE, __LINE__, "commit docs findall");
    if (LONG status = FindAll(TRUE, nullptr); status != 0 && TraceOn(TRACE_DOCUMENT))
        Report(status, ERR_TRACE, __LINE__, "commit moddocs findall");

    // Gives bytes rounded up to whole clusters, not a number of clusters. With 4096-byte clusters,
    // 5000 bytes become (5000 + 4095) / 4096 = 2 clusters, so 8192; zero stays zero. A cluster
    // size of 0 leaves the byte count unrounded.
    auto clusters = [cluster](const uquad& bytes) -> ULONGLONG {
        const ULONGLONG n = bytes.Quad();
        return cluster ? (n + cluster - 1) / cluster * cluster : n;
    };
    // A refusal here changes nothing: no slot is taken yet.
    auto refuse = [&](LONG status) {
        GiveBackClaim();
        return status;
    };
    uquad oldBytes, newBytes;
    ULONGLONG oldClusters = 0, newClusters = 0;
    for (WORD i = 0; i < streamCount_; ++i) {
        uquad before, after;
        FILETIME a, m;
        if (LONG status = streams_[i].stream->PreCommit(&before, &after, &a, &m)) {
            Report(status, ERR_ALL, __LINE__, "stream precommit");
            return refuse(status);
        }
        // The row and the sheet count sizes in 32 bits: a bigger stream is
        // refused here, never a reason to end the server.
        if (before.High() != 0 || after.High() != 0) {
            Report(HSM_ERROR_BAD_INPUT, ERR_ALL, __LINE__,
                   "Stream %s of document copy %s on volume %s is 4 GiB or more",
                   streams_[i].stream->GetName(), baseName_, volume_->GetName());
            return refuse(HSM_ERROR_BAD_INPUT);
        }
        oldBytes += before;
        newBytes += after;
        // Each stream is rounded by itself, as each is a file of its own: two of 5000 bytes add
        // 10000 to the bytes but 16384 to the space.
        oldClusters += clusters(before);
        newClusters += clusters(after);
        if (CompareFileTime(&a, tla) > 0) *tla = a;
        if (CompareFileTime(&m, tlm) > 0) *tlm = m;
    }
    // Streams that each passed the test above can still be too large together. These limits keep
    // the DWORD casts below from cutting a value, and the new space has the tighter one because it
    // becomes the row's size.
    if (newBytes.High() != 0 || newClusters > MAX_ROW_SIZE || oldClusters > 0xFFFFFFFFull) {
        Report(HSM_ERROR_BAD_INPUT, ERR_ALL, __LINE__,
               "Document copy %s on volume %s is too large to store", baseName_,
               volume_->GetName());
        return refuse(HSM_ERROR_BAD_INPUT);
    }
    // Such a read leaves the groomed state alone and needs no slot; its claim waits for PostCommit
    // or Abort. A groomed copy whose streams report a time goes on, because PostCommit will clear
    // its groomed flag and that must be covered by a slot.
    if (intent == IntentRead && (!IsGroomed() || (Zero(*tla) && Zero(*tlm)))) return 0;
    const bool creating =
        intent == IntentCreate || intent == IntentWrite || intent == IntentCreateClean;
    if (creating && newClusters == 0) {
        // The volume counts no empty document: refused, not its fatal check.
        Report(HSM_ERROR_BAD_INPUT, ERR_ALL, __LINE__, "Document copy %s has no data", baseName_);
        return refuse(HSM_ERROR_BAD_INPUT);
    }
    // A write that had to make a new copy allocates its space as a create
    // does; a replay of the slot treats it as one too.
    const DWORD volumeIntent = intent == IntentWrite && IsUnborn() ? IntentCreate : intent;
    // The flags passed are those from before the change, as PostCommit alters them only later.
    LONG status = volume_->PreCommit(volumeIntent, DocumentId(), shortName_, oldBytes, newBytes,
                                     static_cast<DWORD>(oldClusters),
                                     static_cast<DWORD>(newClusters), *tlm, *tla, flags_);
    if (status != 0) return refuse(status);
    // From here the slot has to be ended by PostCommit or Abort. That is why a failed flush below
    // returns directly and does not go through refuse.
    slotTaken_ = true;
    heldIntent_ = intent;
    if ((status = volume_->FlushConfig(FALSE, nullptr)) != 0) return status;
    committedSize_ = size_;
    committedAllocated_ = allocated_;
    size_ = newBytes;
    allocated_ = static_cast<DWORD>(newClusters);
    return 0;
}

// Ends the transaction even when it returns a failure: claim and access are given back and a slot
// is either freed or held, so no Abort may follow. The result is the first failed stream move or,
// for a change with a slot, the failed row write.
LONG Immigrant::PostCommit(DWORD intent, const FILETIME& tla, const FILETIME& tlm) {
    LONG failure = 0;
    for (WORD i = 0; i < streamCount_; ++i) {
        Entry& e = streams_[i];
        if (!e.modified) continue;
        if (LONG status = e.stream->PostCommit(intent)) {
            Report(HSM_ERROR_GENERAL, ERR_ALL, __LINE__, "stream postcommit");
            // The modify file stays; the slot keeps naming it until a flush
            // (or the volume's recovery) moves it.
            e.movePending = true;
            if (failure == 0) failure = status;
        }
        // Cleared after a failed move too. From then on movePending carries the remaining work,
        // and the count can still reach zero for the check below.
        e.modified = false;
        --modifications_;
    }
    if (modifications_ > 0) Fatal(HSM_ERROR_ASSERT_FAILED, "Mods after postcommit", __LINE__);

    const bool slot = slotTaken_;
    bool stateChanged = true;
    // Has to agree with IntentIsShared, which chose the kind of access in Begin, because EndAccess
    // is told the kind at the end.
    bool writer = true;
    switch (intent) {
        case IntentRead:
            writer = false;
            stateChanged = false;
            // Reading a groomed copy makes it ungroomed only if a stream reported a time, the same
            // condition under which Commit took a slot for a read.
            if (IsGroomed() && (!Zero(tla) || !Zero(tlm))) {
                stateChanged = SetState(FALSE);
            } else if (IsGroomed()) {
                // The streams reported no time: the read is stamped now, in
                // the file times' own (UTC) form, so the copies' access
                // times stay comparable.
                FILETIME now;
                GetSystemTimeAsFileTime(&now);
                SetTLA(now);
            }
            if (!Zero(tla)) SetTLA(tla);
            break;
        case IntentDelete:
            // A file left undeleted keeps the row until the delete is
            // finished (the held slot's flush).
            if (failure == 0) DeleteOwnRow();
            // After DeleteOwnRow neither flag is set, so the flush below is skipped and cannot
            // insert the deleted row again.
            stateChanged = false;
            break;
        case IntentGroom:
            writer = false;
            stateChanged = SetState(TRUE);
            break;
        case IntentClean:
            writer = false;
            // SetDirty refuses for the outermost current copy, so the flag may stay set here, and
            // then no state change is recorded.
            stateChanged = SetDirty(FALSE);
            break;
        case IntentCreate:
        case IntentWrite:
        case IntentCreateClean:
            tla_ = tla;
            tlm_ = tlm;
            rowChanged_ = 1;
            // The result can be dropped because rowChanged_ is already set: the row is written
            // below even if neither flag changes.
            SetState(FALSE);
            stateChanged = SetDirty(intent != IntentCreateClean);
            break;
        default:
            Fatal(HSM_ERROR_BAD_INPUT, "PostCommit", __LINE__);
    }
    // A change of the groomed or dirty flag without a slot would leave a recovery no trace of it,
    // so this ends the process.
    if (stateChanged && !slot) Fatal(HSM_ERROR_ASSERT_FAILED, "uncommited state change", __LINE__);
    // A row that names moves the volume has not made stays unwritten.
    if (failure == 0 && (rowChanged_ || stateChanged)) {
        if (LONG status = Flush(TRUE)) {
            Report(status, ERR_ALL, __LINE__, "img flush");
            // A plain read changed only its access time: the next flush
            // writes it, and the reader is not told.
            if (slot) failure = status;
        }
    }
    GiveBackClaim();
    if (slot) {
        slotTaken_ = false;
        // The slot is freed only after the row is written. In the other order, a stop between the
        // two would lose the one sign that the change was unfinished.
        if (failure == 0) {
            if (volume_->Commit(DocumentId()) != 0)
                Report(HSM_ERROR_GENERAL, ERR_ALL, __LINE__, "volume clear");
        } else {
            // Kept until a flush writes the row: the slot alone tells a
            // recovery of the volume that this change is not finished.
            slotHeld_ = true;
            heldIntent_ = intent;
        }
    }
    volume_->EndAccess(writer);
    return failure;
}

// Works at any stage after StartAccess: before Commit, after a refusal or with the slot taken.
// Volume access is ended last, because closing and aborting streams still works on the volume's
// files.
void Immigrant::Abort(DWORD intent) {
    Trace("Immigrant Transaction Aborted", __LINE__);
    if (intent < IntentCreate || intent > IntentCreateClean)
        Fatal(HSM_ERROR_BAD_INPUT, "abort", __LINE__);
    bool keepFiles = false;
    if (slotTaken_) {
        // Freed (on disk) before the modify files go: a recovery must never
        // find the slot without the files it names. When the record could
        // not be written the files stay, so a replay of a slot still on
        // disk rolls the whole change forward; the next flush frees it.
        if (LONG status = volume_->AbortCommit(DocumentId(), flags_)) {
            Report(status, ERR_ALL, __LINE__, "abort volume slot");
            keepFiles = true;
        }
        slotTaken_ = false;
        size_ = committedSize_;
        allocated_ = committedAllocated_;
    }
    GiveBackClaim();
    if (IntentIsShared(intent)) {
        // The opens of the copy's streams are not kept by transaction: while
        // another shared transaction (a reader, a Clean's source) still
        // holds the document, the open streams may be its own, so only the
        // last shared transaction closes what is left open.
        if (migrant_->GetSynch().GetSharedCount() <= 1)
            for (Entry& e : streams_)
                while (e.opens > 0) {
                    e.stream->Close(STREAM_MODE_READ, nullptr);
                    --e.opens;
                }
        volume_->EndAccess(FALSE);
        return;
    }
    // Only intents that are not shared get here, so the opens left on these streams belong to this
    // transaction and can all be closed.
    for (WORD i = 0; i < streamCount_; ++i) {
        Entry& e = streams_[i];
        // A client that ends without closing leaves its streams open.
        while (e.opens > 0) {
            e.stream->Close(e.mode, nullptr);
            --e.opens;
        }
        if (!e.modified) continue;
        // With keepFiles set, the stream is told to leave its modify file for a possible replay. A
        // failure is reported, and the stream no longer counts as modified either way.
        if (LONG status = e.stream->Abort(e.mode, keepFiles))
            Report(status, ERR_ALL, __LINE__, "stream abort");
        e.modified = false;
        --modifications_;
    }
    if (modifications_ > 0) Fatal(HSM_ERROR_ASSERT_FAILED, "Mods after abort", __LINE__);
    volume_->EndAccess(TRUE);
}

// The caller must have set the short name first, and the row must belong to this volume set
// (compared without regard to case); a mismatch ends the process. The row's account, delete and
// read-only cells are not taken over, since FillRow produces them afresh.
LONG Immigrant::LoadRow(const ImmigrantRow& row) {
    if (row.shortName != shortName_) Fatal(HSM_ERROR_ASSERT_FAILED, "shortName mismatch", __LINE__);
    if (_stricmp(row.volsetName, volume_->GetVolsetName()) != 0)
        Fatal(HSM_ERROR_ASSERT_FAILED, "volset mismatch", __LINE__);
    allocated_ = row.size;
    tlm_ = row.tlm;
    tla_ = row.tla;
    // Starts from zero, so flags set before the load do not survive it.
    flags_ = 0;
    if (row.state) flags_ |= IMMIGRANT_FLAG_GROOMED;
    if (row.dirty) flags_ |= IMMIGRANT_FLAG_DIRTY;
    securitySegment_ = row.securitySegment;
    // From now on StoreRow updates this row and does not insert a second one.
    rowStored_ = 1;
    return 0;
}

// Builds the row from the present state each time. The delete mark comes from the document as a
// whole, not from this copy, and a copy without an account writes 0.
void Immigrant::FillRow(ImmigrantRow* row) {
    row->id = DocumentId();
    std::snprintf(row->volumeName, sizeof row->volumeName, "%s", volume_->GetName());
    std::snprintf(row->volsetName, sizeof row->volsetName, "%s", volume_->GetVolsetName());
    row->shortName = shortName_;
    row->size = allocated_;
    row->tlm = tlm_;
    row->tla = tla_;
    row->state = IsGroomed() ? 1 : 0;
    row->dirty = IsDirty() ? 1 : 0;
    row->deleteInProgress = migrant_->IsDeleteInProgress() ? 1 : 0;
    row->readOnly = 0;
    row->account = account_ ? account_->GetID() : 0;
    row->securitySegment = securitySegment_;
}

// The id passed in replaces the one in the row, on a copy, so the caller's row stays unchanged. A
// name with a tab or line end fails while the table is built, before the database is called.
LONG Immigrant::WriteRow(const Uuid& id, const ImmigrantRow& row, BOOL insert) {
    ImmigrantRow keyed = row;
    keyed.id = id;
    DWORD status;
    if (insert) {
        CQString values;
        status = static_cast<DWORD>(ImmigrantInsertTable(keyed, &values));
        if (status == 0) status = qeInsert(values.GetText());
    } else {
        CQString criteria, values;
        status = static_cast<DWORD>(ImmigrantUpdateTables(keyed, &criteria, &values));
        if (status == 0) status = qeUpdate(criteria.GetText(), values.GetText());
    }
    if (status != 0)
        ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(status), ERR_ALL, 0, MODULE, __LINE__,
                    "immigrant database flush");
    return static_cast<LONG>(status);
}

// Chooses insert or update by rowStored_, which must therefore match what the database holds.
LONG Immigrant::StoreRow() {
    ImmigrantRow row;
    FillRow(&row);
    // Stored and clean only once the database has the row: a failed insert
    // stays an insert, and its changes stay for the next flush.
    if (LONG status = WriteRow(DocumentId(), row, !rowStored_)) return status;
    rowStored_ = 1;
    rowChanged_ = 0;
    return 0;
}

// A held commit goes first, even without force or a changed row, because finishing it writes or
// deletes the row as well. Otherwise an unchanged row is written only with force.
LONG Immigrant::Flush(BOOL force) {
    if (slotHeld_) return FinishHeldCommit();
    if (!rowChanged_ && !force) return 0;
    return StoreRow();
}

// Stops at the first move that fails again. Moves already made have lost their mark, so the next
// call goes on from the failed one and repeats none.
LONG Immigrant::RetryMoves() {
    for (WORD i = 0; i < streamCount_; ++i) {
        Entry& e = streams_[i];
        if (!e.movePending) continue;
        // Uses the intent saved with the slot, since the transaction that started the move has
        // ended.
        if (LONG status = e.stream->PostCommit(heldIntent_)) return status;
        e.movePending = false;
    }
    return 0;
}

// A row that was never stored needs no database call. A failed delete is only reported, and the
// copy counts as unstored afterwards in either case.
void Immigrant::DeleteOwnRow() {
    rowChanged_ = 0;
    if (rowStored_) {
        ImmigrantRow row;
        FillRow(&row);
        DWORD status = qeDeleteImmigrant(DocumentId().bytes, row.volsetName, row.volumeName,
                                         static_cast<LONG>(shortName_));
        if (status) Report(static_cast<LONG>(status), ERR_ALL, __LINE__, "post img delete");
    }
    rowStored_ = 0;
}

// Keeps the order of PostCommit: files, then row, then slot. An error in the first two returns
// with slotHeld_ still set, so the next Flush or Begin tries again.
LONG Immigrant::FinishHeldCommit() {
    if (LONG status = RetryMoves()) return status;
    if (heldIntent_ == IntentDelete)
        DeleteOwnRow();
    else if (LONG status = StoreRow())
        return status;
    // Files and row are settled at this point, so a failure to free the slot below is reported but
    // not tried again.
    slotHeld_ = false;
    // A recovery of the volume may have finished the change meanwhile.
    if (volume_->GetFormat() == VOLUME_FORMAT_NT) {
        // The cast to MediaNT holds only because the format was tested first. If the record no
        // longer has a slot for this document, there is nothing left to free.
        VolumeConfig record;
        if (!static_cast<MediaNT*>(volume_)->GetConfig(&record) ||
            FindIntentSlot(record, DocumentId().bytes) < 0)
            return 0;
    }
    if (volume_->Commit(DocumentId()) != 0)
        Report(HSM_ERROR_GENERAL, ERR_ALL, __LINE__, "volume clear");
    return 0;
}

// Takes the claim that Commit would have taken; PostCommit, Abort or AbandonReplay gives it back.
LONG Immigrant::ClaimForReplay(DWORD intent) {
    const int kind = SpaceKindOfIntent(intent);
    if (!qeClaimSpace(kind)) return QE_DATABASE_FULL;
    claimKind_ = kind;
    return 0;
}

// Marks a slot already in the volume's record as this copy's own, without calling PreCommit, so
// that PostCommit or Abort ends it as if Commit had taken it.
void Immigrant::AdoptLoggedSlot(DWORD intent) {
    slotTaken_ = true;
    heldIntent_ = intent;
}

// Removes the database row so that the next Flush inserts a new one: rowStored_ selects the
// insert, and rowChanged_ makes even an unforced Flush write. On failure both keep their values.
LONG Immigrant::DeleteRowForInsert() {
    ImmigrantRow row;
    FillRow(&row);
    if (DWORD status = qeDeleteImmigrant(DocumentId().bytes, row.volsetName, row.volumeName,
                                         static_cast<LONG>(shortName_)))
        return static_cast<LONG>(status);
    rowStored_ = 0;
    rowChanged_ = 1;
    return 0;
}

// Drops the claim, the streams and the slot marks from memory only. It does not call the volume,
// so the slot in the volume's record stays for a later attempt.
void Immigrant::AbandonReplay() {
    GiveBackClaim();
    for (WORD i = 0; i < streamCount_; ++i) {
        Entry& e = streams_[i];
        while (e.opens > 0) {
            e.stream->Close(e.mode, nullptr);
            --e.opens;
        }
        delete e.stream;
        // Clears the modified and movePending marks along with the pointer, so the entry can be
        // used again and the deleted stream is not deleted twice.
        e = Entry{};
    }
    streamCount_ = 0;
    modifications_ = 0;
    slotTaken_ = false;
    slotHeld_ = false;
}

// For a row that was removed by other means. With both flags clear, an unforced Flush does not
// insert it again and the destructor does not find it unwritten.
void Immigrant::RowDeleted() {
    rowStored_ = 0;
    rowChanged_ = 0;
}

// Measures the files on disk and rounds each to whole clusters as Commit does. If a file is not
// found the system error is returned, and the sums then cover only the streams before it.
LONG Immigrant::SumStreamBytes(uquad* bytes, ULONGLONG* allocated) {
    *bytes = uquad();
    *allocated = 0;
    const ULONGLONG cluster = volume_->GetClusterSize();
    for (WORD i = 0; i < streamCount_; ++i) {
        const Entry& e = streams_[i];
        WIN32_FIND_DATAA info;
        // Reads the size from the directory entry without opening the file. A modified stream is
        // measured by its modify file.
        HANDLE find = FindFirstFileA(e.stream->BuildPath(e.modified ? TRUE : FALSE).c_str(), &info);
        if (find == INVALID_HANDLE_VALUE) return static_cast<LONG>(GetLastError());
        FindClose(find);
        const ULONGLONG n = (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        *bytes += uquad::FromQuad(n);
        *allocated += cluster ? (n + cluster - 1) / cluster * cluster : n;
    }
    return 0;
}

// A copy takes part in one migration at a time. The destructor cancels a passport that is still
// attached.
void Immigrant::AttachPassport(CopyPassport* passport) {
    if (passport_) Fatal(HSM_ERROR_ASSERT_FAILED, "passport exists", __LINE__);
    passport_ = passport;
}
