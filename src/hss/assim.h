// Volume assimilation (`AssimilationAgent`, task-agent type 106): reconciles
// what one volume holds with what the database says it holds. Phase 1 reads
// every immigrant row naming the volume into a sorted 32-byte reference
// table; phase 2 enumerates the volume's documents, one per work item on the
// merger threads of an asynchronous crowd, and creates or corrects their
// references (and, on request, their property sheets); phase 3 deletes the
// references phase 2 did not meet. It counts what it found, writes an
// optional report file and logs a summary.
//
// Request: a property table of one row with VolName, VolsetName (required),
// Flag (decimal, missing = 0) and ReportFile (a folder for the report,
// optional). Flag bits: 0x1 check only (nothing written or deleted), 0x2
// reconcile property sheets, 0x4 accepted, 0x8 rebuild space, 0x20 update
// every reference, 0x40 store sheets even when equal, 0x80 CR LF report
// separator, 0x100 to 0x10000 the report kinds 2, 1, 3, 4, 6, 5, 7, 8, 0;
// 0x10 and bits 17 to 31 are refused (12326).
//
// SetSpec and DoWork run on one thread (the agent's own or the console's).
// Phase 2's work items run on the Merger threads through the agent's
// asynchronous crowd, which competes for the volume's drive like any other:
// a volume in a cabinet slot is mounted for the run. It needs the migration
// engine (the Director and the volume's Migrator); without it a run fails
// plainly (12545). A check-only run reads the database and the volume and
// changes neither: no copy is made or touched in memory, no migrant is
// loaded. Phase 3 runs only when phase 2 met the end of the volume: a scan
// stopped early (database full, failing documents with AssimCrash off)
// deletes no reference and ends the run failed.
//
// Locks: the enumeration lock (the enumerator, the scan's end and the
// items in flight) and the counters lock (the counters, the space record
// and the progress properties), ranked AssimEnumeration and AssimCounters;
// neither is held while a document is worked on.
#pragma once

#include <atomic>
#include <string>

#include "hss/ledger.h"
#include "tqmisc/root.h"

#include "agent/tqagent.h"
#include "platform/nttypes.h"
#include "tqmisc/dynarray.h"
#include "tqmisc/uuid.h"

class AsyncCrowd;
class CProp;
class Immigrant;
class Volume;
class VolumeEnumerator;
struct VolumeDocumentInfo;

constexpr WORD ASSIM_AGENT_TYPE = 106;

// Statuses of the request that the string table gives no text.
constexpr DWORD ASSIM_BAD_REQUEST = 12325;  // names missing or no such volume

// Flag bits.
constexpr DWORD ASSIM_CHECK_ONLY = 0x1;
constexpr DWORD ASSIM_RECONCILE_SHEETS = 0x2;
constexpr DWORD ASSIM_ACCEPTED = 0x4;
constexpr DWORD ASSIM_REBUILD_SPACE = 0x8;
constexpr DWORD ASSIM_INVALID_BIT = 0x10;
constexpr DWORD ASSIM_UPDATE_ALL = 0x20;
constexpr DWORD ASSIM_FORCE_SHEETS = 0x40;
constexpr DWORD ASSIM_CRLF_SEPARATOR = 0x80;
constexpr DWORD ASSIM_REPORT_BITS = 0x1FF00;
constexpr DWORD ASSIM_VALID_FLAGS = 0x1FFEF;

// Report line kinds.
enum AssimReportKind : DWORD {
    ASSIM_REPORT_COMPLETE = 0,
    ASSIM_REPORT_CREATE_POINTER = 1,
    ASSIM_REPORT_UNCHANGED_POINTER = 2,
    ASSIM_REPORT_UPDATE_POINTER = 3,
    ASSIM_REPORT_DELETE_POINTER = 4,
    ASSIM_REPORT_KINDS = 9,
};

// A ReportFile folder of this many characters or more is refused (12599).
constexpr size_t ASSIM_REPORT_PATH_CHARS = 512;

// One reference of phase 1: 32 bytes.
struct AssimReference {
    DWORD shortName;
    Uuid id;
    FILETIME tlm;
    DWORD matched;
};
static_assert(sizeof(AssimReference) == 32);

// The nine counters, in the summary's order of their fields.
struct AssimCounters {
    DWORD inSync, newer, older, missing, deleted, inDatabase, onVolume, documentsDeleted,
        sheetsReplaced;
};

class AssimilationAgent : public CrowdAgent {
  public:
    AssimilationAgent();
    ~AssimilationAgent() override;

    // Reads and checks the request, takes the volume for exclusive
    // administration, makes the crowd and opens the report file; run mode
    // 1. On failure the volume is given back and Message is "failed".
    DWORD SetSpec(const char* request, DWORD& runMode) override;
    // Phase 1, phase 2 on the Merger threads (waits for its end), phase 3,
    // the trailer and the summary; the volume is given back. 0, or the
    // first failure (Message "failed").
    DWORD DoWork() override;

    // A work item carries no data: a fixed marker.
    void* SelectWork() override;
    // The volume's next document (a Merger thread).
    DWORD ProcessWork(void* item) override;
    // A waiting item cancelled: counted finished with the crowd.
    DWORD CancelWork(void* item) override;
    // A mount of the volume that failed ends phase 2 at once: the items
    // would wait for a drive that may never come, and the run ends failed
    // without deleting anything.
    DWORD MountDone(void* drive, DWORD status) override;

    // Phase 1: the volume's references into the table, sorted by short name.
    DWORD ScanDatabase();
    // Phase 3: every reference phase 2 did not meet, cleaned.
    DWORD CleanDatabase();
    // One unmatched reference: its row deleted (unless check only), its
    // document's outer copy made dirty, its sheet reconciled.
    DWORD CleanReference(DWORD index);
    // One report line of the kind (none: an empty record), when its bit
    // asked for it; a failed write stops that kind. 0.
    DWORD WriteReport(DWORD kind, const CProp* first, const CProp* second);
    // A refused database claim: 13322 reported, the scan ended, Status
    // 13322, Message "failed".
    void DatabaseFull();
    bool IsScanDone();
    // The reference of a short name, or none (binary search).
    const AssimReference* FindReference(DWORD shortName) const;

    AssimCounters GetCounters();
    const char* GetAgentName() const { return name_.c_str(); }
    // The report file's NT path, empty when none was opened.
    const std::string& GetReportPath() const { return reportPath_; }
    DWORD GetReferenceCount() const { return references_.GetCount(); }
    DWORD GetReferenceCapacity() const { return references_.GetCapacity(); }
    const AssimReference* GetReference(DWORD i) const;
    DWORD GetFlags() const { return flags_; }
    const std::string& GetSeparator() const { return separator_; }
    AsyncCrowd* GetCrowd() const { return crowd_; }
    // The space record phase 2 built (ungroomed: the documents' space).
    SpaceRecord GetSpaceRecord();

  private:
    // The parts of ProcessWork.
    DWORD ProcessDocument(DWORD n);
    DWORD CheckDocument(DWORD n, AssimReference* ref, int order);
    DWORD WriteDocument(DWORD n, AssimReference* ref, int order, const VolumeDocumentInfo& info);
    // An item ends: with a successor while the scan goes on and it did not
    // fail; the last item in flight of an ended scan ends phase 2 (the
    // end-of-volume step when the scan met the end) and wakes DoWork.
    void EndItem(bool successor);
    void EndOfVolume();
    AssimReference* FindReferenceEntry(DWORD shortName);
    DWORD OpenReport(const char* folder);
    void CloseReport();
    void ReleaseHeldVolume();
    void DestroyCrowd();
    // A report that ends the process while AssimCrash is yes.
    void Failure(LONG status, const char* text, unsigned line);
    void SetStatus(DWORD status, const char* message);
    // The first failure of the run.
    void NoteFailure(DWORD status);
    DWORD Finish(DWORD status);

    Volume* volume_ = nullptr;
    dynarray<AssimReference> references_;
    std::string name_;
    DWORD flags_ = 0;
    std::atomic<bool> dominant_{false};
    bool volumeHeld_ = false;
    std::string separator_ = "\t";
    DWORD progressInterval_;
    DWORD priority_;
    char kinds_[ASSIM_REPORT_KINDS + 1] = "FFFFFFFFF";
    HANDLE report_ = nullptr;
    std::string reportPath_;
    AsyncCrowd* crowd_ = nullptr;  // owned
    HANDLE phase2_ = nullptr;      // released once phase 2 has ended

    CriticalSection enumerationLock_{LockKind::AssimEnumeration};
    // Requires: enumerationLock_ (these five).
    VolumeEnumerator* enumerator_ = nullptr;
    bool scanEnded_ = false;
    bool reachedEnd_ = false;
    DWORD inFlight_ = 0;
    bool phase2Done_ = false;

    CriticalSection countersLock_{LockKind::AssimCounters};
    AssimCounters counters_{};  // Requires: countersLock_ (and the two below)
    SpaceRecord space_{};
    DWORD runStatus_ = 0;
};

// Reconciles the property sheet of a document with the database: stores
// the volume's sheet (a new row with insert) when the copy is the newest
// and the sheets differ (or force), deletes a document left without copies
// (12566), and marks the volume of the newest copy for assimilation when
// the database's sheet cannot be trusted. assimilated: the volume being
// assimilated, whose own need of assimilation is what the run mends. Only
// with update are rows written. *stored: the volume sheet was stored.
// 0, 12566, 13322 (a refused claim) or the failure.
DWORD ReconcileDocument(const Uuid& id, Immigrant* copy, const CProp* volumeSheet, BOOL insert,
                        BOOL update, BOOL force, Volume* assimilated, bool* stored);

// The request text of one assimilation (the console's): VolName,
// VolsetName, Flag and, when given, ReportFile.
std::string AssimilationRequest(const char* volumeName, const char* volsetName, DWORD flags,
                                const char* reportFolder);
