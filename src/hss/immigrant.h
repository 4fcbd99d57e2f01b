// `Immigrant`: one copy of a document's streams on one volume, and its row in
// the immigrant table. It carries the copy's half of every transaction
// (volume access, the streams' pre-commit and the volume's intent slot, then
// the stream moves, its own row and the slot's release), finds and opens its
// streams, grooms itself and starts the migrations that move it. Owned by its
// `Migrant`; every operation runs under the migrant's document lock, which
// MigrateStart, MigrateComplete and Groom take themselves.
#pragma once

#include <cstddef>
#include <string>

#include "hss/ledger.h"
#include "hss/stream.h"
#include "hss/volume.h"
#include "platform/nttypes.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/root.h"
#include "tqmisc/uquad.h"
#include "tqmisc/uuid.h"

class Account;
class CProp;
class CQString;
class Immigrant;
class Migrant;

constexpr WORD IMMIGRANT_STREAMS = 4;
constexpr WORD IMMIGRANT_NO_LEVEL = 0xFFFF;
// SetShortName: take the volume's next image number.
constexpr DWORD IMMIGRANT_NEW_SHORT_NAME = 0xFFFFFFFFu;
// How long a groom waits for the document's readers/writer lock.
constexpr DWORD IMMIGRANT_GROOM_WAIT_MS = 30000;
constexpr std::size_t IMMIGRANT_BASE_NAME_BYTES = 9;
// The copy's flags, as the volume's ledger moves take them.
constexpr WORD IMMIGRANT_FLAG_DIRTY = COPY_FLAG_DIRTY;
constexpr WORD IMMIGRANT_FLAG_GROOMED = COPY_FLAG_GROOMED;

// The streams a document may have, and the bits callers name them with.
constexpr char STREAM_NAME_IMG[] = "IMG";
constexpr char STREAM_NAME_BVK[] = "BVK";  // the document's property file
constexpr char STREAM_NAME_TNL[] = "TNL";
constexpr char STREAM_NAME_OCR[] = "OCR";
constexpr DWORD STREAM_BIT_IMG = 0x1;
constexpr DWORD STREAM_BIT_BVK = 0x2;
constexpr DWORD STREAM_BIT_TNL = 0x4;
constexpr DWORD STREAM_BIT_OCR = 0x8;
// A stream's name is its file's extension: 1 to 32 letters and digits.
constexpr std::size_t STREAM_NAME_CHARS = STREAM_NAME_BYTES - 1;
bool IsStreamName(const char* text);

// The functions of a migration and the priorities the engine gives them
// (lower is more urgent).
enum MigrationFunction : DWORD {
    MIGRATE_FAULT = 0,   // copy inward to level 0
    MIGRATE_CLEAN = 1,   // copy outward to the next level
    MIGRATE_DELETE = 2,  // remove the copy
};
constexpr DWORD MIGRATE_PRIORITY_RECALL = 512;
constexpr DWORD MIGRATE_PRIORITY_DEADLINE_CLEAN = 520;
constexpr DWORD MIGRATE_PRIORITY_DELETE = 1280;
// A migration's deadline of none.
constexpr ULONGLONG MIGRATE_NO_DEADLINE = 0x7FFFFFFFFFFFFFFFull;

// The row of the immigrant table as the query engine hands it over: 120 bytes
// in the order of IMMIGRANT_ROW_COLUMNS.
constexpr std::size_t IMMIGRANT_ROW_BYTES = 120;
constexpr std::size_t IMMIGRANT_NAME_BYTES = 33;
extern const char IMMIGRANT_ROW_COLUMNS[];

struct ImmigrantRow {
    Uuid id = Uuid::Nil();
    FILETIME tlm = {0, 0};
    FILETIME tla = {0, 0};
    DWORD size = 0;  // the allocated size
    LONG account = 0;
    DWORD shortName = 0;
    DWORD securitySegment = 0;
    BYTE state = 0;  // 1 when groomed
    BYTE dirty = 0;
    BYTE deleteInProgress = 0;
    BYTE readOnly = 0;
    char volumeName[IMMIGRANT_NAME_BYTES] = {};
    char volsetName[IMMIGRANT_NAME_BYTES] = {};
};

// The 120-byte row, field by field (texts get a terminator at their end).
void DecodeImmigrantRow(const BYTE* in, ImmigrantRow* out);
void EncodeImmigrantRow(const ImmigrantRow& row, BYTE* out);
// The value table of a new row, and the criteria and value tables of an
// update of the row of (id, volume name, short name). 12546, nothing
// written, when a name holds a TAB, CR or LF: it would add a cell or a row.
LONG ImmigrantInsertTable(const ImmigrantRow& row, CQString* values);
LONG ImmigrantUpdateTables(const ImmigrantRow& row, CQString* criteria, CQString* values);

// What a copy needs of its migration request (its passport), which the
// passport module implements. Called under the document lock.
class CopyPassport {
  public:
    virtual ~CopyPassport() = default;
    // Adds the function for the copy: 0; 12584 when it is pending already.
    virtual LONG Submit(DWORD function, DWORD priority, Immigrant* copy,
                        const FILETIME& deadline) = 0;
    virtual LONG Start() = 0;
    // The copy goes away: the passport finishes on its own, with the code.
    virtual void Cancel(LONG code) = 0;
    virtual bool IsAnyPending() = 0;
    // Whether a delete of that copy is pending.
    virtual bool IsDeletePending(Immigrant* copy) = 0;
    // The copy leaves its migrant while another thread runs the passport:
    // true when the passport takes the copy over and destroys it when it
    // completes (the caller must not); false when the caller destroys it
    // (and its destructor's Cancel completes the passport).
    virtual bool AdoptRemovedCopy(Immigrant*) { return false; }
};

// The passports and the Comptroller, installed by their modules. Without a
// passport factory a migration cannot start (12545, reported); without a
// Comptroller a completion it should hear of is reported; without a restore
// a document loaded once the migration threads run is refused (12545).
struct CopyMigrationHooks {
    CopyPassport* (*createPassport)(Immigrant* copy) = nullptr;  // null: no memory
    // copy: null when the copy went while its migration ran.
    void (*migrateDone)(Immigrant* copy, DWORD function, LONG result) = nullptr;
    // Rebuilds a loaded document's passports from its passport rows, gives
    // each to its copy (AttachPassport) and lists each passport once in
    // `passports` (room for `capacity`): 0, or the failure. Called under
    // the document lock once the migration threads run.
    LONG(*restorePassports)
    (Migrant* migrant, CopyPassport** passports, DWORD capacity, DWORD* count) = nullptr;
};
void SetCopyMigrationHooks(const CopyMigrationHooks& hooks);
CopyMigrationHooks GetCopyMigrationHooks();

// The kind of database space a transaction of the intent claims.
int SpaceKindOfIntent(DWORD intent);

class Immigrant : public root, public StreamCopy {
  public:
    // A copy of the migrant's document on the volume: short name 0, no
    // streams, flags 0, times 0, charged to the migrant's account.
    Immigrant(Migrant* migrant, Volume* volume);
    // Cancels a passport the copy still owns and destroys its streams. Fatal
    // when modifications or an unwritten row change are left.
    ~Immigrant() override;
    Immigrant(const Immigrant&) = delete;
    Immigrant& operator=(const Immigrant&) = delete;

    // n, or IMMIGRANT_NEW_SHORT_NAME for the volume's next image number.
    LONG SetShortName(DWORD n);

    // One transaction of the copy: Begin, stream opens and closes, Commit,
    // then PostCommit or Abort.
    //
    // Starts access on the volume and, for creates and writes, checks its
    // room (12295). A change that an earlier commit could not finish (its
    // row or a stream move) is finished first, and its failure refuses.
    LONG Begin(DWORD intent);
    // Claims database space (13322), pre-commits the streams and records the
    // intent in a volume slot; the latest times of the streams. A stream or
    // document of 4 GiB or more, or an allocated size beyond what the row
    // holds, is refused (12546). Nothing is held after a failure.
    LONG Commit(DWORD intent, FILETIME* tla, FILETIME* tlm);
    // The modify files replace the data files, the row is written, the
    // claim given back and the slot freed. A failed move or row write keeps
    // the slot and the row's changes until a later Flush finishes them, and
    // is returned; a plain read's row waits for the next flush unreported
    // to the reader.
    LONG PostCommit(DWORD intent, const FILETIME& tla, const FILETIME& tlm);
    // Drops the modify files, gives a commit's claim back and undoes its
    // intent slot and space move when it took one.
    void Abort(DWORD intent);

    // A row read at initialization: fatal when it names another short name
    // or volume set.
    LONG LoadRow(const ImmigrantRow& row);
    // Writes the row when changed (or forced), first finishing stream moves
    // and then freeing the intent slot a failed commit left: 0, or the
    // failure (the changes stay for the next flush).
    LONG Flush(BOOL force);
    // Inserts or updates the row: 0 or the engine's status (reported).
    static LONG WriteRow(const Uuid& id, const ImmigrantRow& row, BOOL insert);
    // The row as Flush writes it.
    void FillRow(ImmigrantRow* row);

    Migrant* GetMigrant() const { return migrant_; }
    Volume* GetVolume() override { return volume_; }
    DWORD GetShortName() override { return shortName_; }
    // The index of the volume's set among the account's levels, or
    // IMMIGRANT_NO_LEVEL.
    WORD GetLevel();
    bool IsDirty() const { return (flags_ & IMMIGRANT_FLAG_DIRTY) != 0; }
    bool IsGroomed() const { return (flags_ & IMMIGRANT_FLAG_GROOMED) != 0; }
    WORD GetFlags() const { return flags_; }
    FILETIME GetTLM() const { return tlm_; }
    FILETIME GetTLA() const { return tla_; }
    uquad GetSize() const { return size_; }
    DWORD GetAllocatedSize() const { return allocated_; }
    DWORD GetSecuritySegment() const { return securitySegment_; }
    WORD GetStreamCount() const { return streamCount_; }
    WORD GetModificationCount() const { return modifications_; }
    const char* GetBaseName() const { return baseName_; }
    bool IsRowChanged() const { return rowChanged_ != 0; }
    bool IsRowStored() const { return rowStored_ != 0; }
    // A commit could not finish: its slot waits for the next flush.
    bool HoldsSlot() const { return slotHeld_; }
    // Made by a transaction that has not committed yet: no row, no slot, no
    // time.
    bool IsUnborn() const {
        return !rowStored_ && !slotHeld_ && tlm_.dwLowDateTime == 0 && tlm_.dwHighDateTime == 0;
    }
    // Appends the copy's name below the document folder: its sub-folder
    // (found when not known yet), a backslash and the base name.
    void AppendFileName(std::string* path);
    Account* GetAccount() const { return account_; }
    void SetAccount(Account* account) { account_ = account; }

    // Setters: true when the flag changed (the row is then changed).
    // Clearing dirty is refused for the document's outermost current copy.
    bool SetDirty(BOOL flag);
    bool SetState(BOOL groomed);
    void SetTLM(const FILETIME& time);
    void SetTLA(const FILETIME& time);
    void SetSpace(DWORD allocated);
    void SetSize(const uquad& size);

    bool IsDeletePending();
    // True when (asked and) a delete is pending, the document's copies do
    // not reconcile, or the newest copy's time differs from this one's.
    bool IsStale(BOOL withDelete);
    bool IsCurrent(BOOL allowAssimilation, BOOL report);
    // With strict 0 a copy that needs assimilation may still be newest.
    bool IsNewest(BOOL strict, BOOL traceOnly);
    // Of two copies at one level: the one without a pending delete, else
    // the newer.
    Immigrant* Prefer(Immigrant* other);
    // A copy still being created (time 0), else the later time, else this.
    Immigrant* NewerOf(Immigrant* other);

    // Streams. FindAll lists the data folder (or the modify folder, whose
    // streams are marked modified) and learns the streams found; a file
    // whose extension is no stream name is reported and skipped.
    LONG FindAll(BOOL modify, WORD* count);
    // 12567 when not found without create; 12560 for a fifth; 12546 for a
    // name that is no stream name.
    LONG FindStream(const char* name, BOOL create, WORD* index);
    // name: 33 characters. 12567 for an empty entry.
    LONG GetStreamName(WORD index, char* name);
    // times: in, the expected time last modified (0: any); out, the
    // stream's. A failed open forgets the stream; later ones move up.
    LONG OpenStream(const char* name, DWORD mode, FILETIME* times, std::string* path);
    LONG CloseStream(const char* name, DWORD mode, FILETIME* time);
    // Every data file opened and closed for deletion: the commit deletes them.
    LONG DeleteStreams();
    // The property file (its modify file first) into the sheet.
    LONG ReadPropertySheet(CProp* sheet);
    // A groom transaction of the copy; nothing for a groomed one. Requires:
    // document lock not held (the transaction waits for the document), and
    // the copy kept by the caller while it waits (Migrant::GroomCopy finds
    // a copy that may be deleted meanwhile).
    LONG Groom();
    // The groom's work once its transaction is begun (token: Begin's); it
    // commits or aborts the transaction.
    LONG GroomBegun(FILETIME* token);

    // The replay of a logged transaction by the volume's recovery, which
    // finds the slot's files and rows as a crash left them.
    // The claim of the intent's kind: 0, or 13322 when refused.
    LONG ClaimForReplay(DWORD intent);
    // The logged slot becomes this transaction's: PostCommit then moves the
    // modify files, writes the row and frees the slot.
    void AdoptLoggedSlot(DWORD intent);
    // The copy's row deleted, so that its next write inserts it afresh.
    LONG DeleteRowForInsert();
    // A replay that failed before its post-commit: the claim given back and
    // the streams it learned forgotten; the files and the slot stay for the
    // next mount.
    void AbandonReplay();
    // The row is gone from the database: nothing of it is left to write.
    void RowDeleted();
    // The bytes of the streams the copy learned, each from its modify file
    // when modified, else from its data file, and the clusters they take.
    LONG SumStreamBytes(uquad* bytes, ULONGLONG* allocated);
    // The copy's passport as the passport module rebuilt it from its rows
    // (the copy owns it from then on). Fatal when the copy has one.
    void AttachPassport(CopyPassport* passport);

    // The copy's passport, made on first use; null without a factory.
    CopyPassport* GetPassport();
    // deadline: MIGRATE_NO_DEADLINE for none. 12584 counts as success; it
    // leaves the Comptroller's notify flag as it was, for no completion of
    // this call will come. armed, when given: a Clean or Delete with notify
    // was newly submitted and its completion will reach the Comptroller
    // (MigrateDone) once.
    LONG MigrateStart(DWORD function, DWORD priority, BOOL notify, const FILETIME& deadline,
                      BOOL* armed = nullptr);
    LONG MigrateComplete(CopyPassport* passport, DWORD function, LONG result);
    bool HasFaultNotify() const { return faultNotify_ != 0; }
    bool HasComptrollerNotify() const { return comptrollerNotify_ != 0; }
    CopyPassport* PassportIfAny() const { return passport_; }

  private:
    struct Entry {
        Stream* stream = nullptr;  // owned
        bool modified = false;
        bool movePending = false;  // a commit's move that failed
        WORD opens = 0;
        DWORD mode = 0;  // of the last open
    };

    // Requires: document lock held (all below).
    const Uuid& DocumentId() const;
    LONG KnowSubFolder();
    void DropEntry(WORD index);
    void GiveBackClaim();
    // Finishes what a commit left: the failed moves, then the row, then the
    // slot. 0 or the first failure.
    LONG FinishHeldCommit();
    LONG RetryMoves();
    void DeleteOwnRow();
    LONG StoreRow();
    void Report(LONG status, DWORD flags, unsigned line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    Migrant* migrant_;
    Volume* volume_;
    CopyPassport* passport_ = nullptr;  // owned
    Account* account_;
    DWORD faultNotify_ = 0;
    DWORD comptrollerNotify_ = 0;
    DWORD shortName_ = 0;
    WORD flags_ = 0;
    DWORD rowChanged_ = 0;
    DWORD rowStored_ = 0;
    uquad size_;
    DWORD allocated_ = 0;
    FILETIME tlm_ = {0, 0};
    FILETIME tla_ = {0, 0};
    DWORD securitySegment_ = 0;
    char baseName_[IMMIGRANT_BASE_NAME_BYTES] = "0";
    std::string subFolder_;
    WORD modifications_ = 0;
    WORD streamCount_ = 0;
    Entry streams_[IMMIGRANT_STREAMS];

    // The transaction's bookkeeping.
    int claimKind_ = 0;       // the database space claimed, 0 for none
    bool slotTaken_ = false;  // Commit recorded the intent in a slot
    bool slotHeld_ = false;   // a commit left its slot for the next flush
    DWORD heldIntent_ = 0;    // the intent of that commit
    uquad committedSize_;     // size and allocated size before Commit
    DWORD committedAllocated_ = 0;
};
