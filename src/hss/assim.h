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
// The console runs SetSpec and DoWork on its own thread. Built: the
// request, the report file, phase 1, and for a check-only request (Flag
// 0x1) phases 2 and 3 run on the agent's own thread over a mounted volume,
// counting and reporting without changing anything. Not built: writing,
// correcting and deleting references and reconciling property sheets, and
// the work items on the merger threads; such a run changes nothing and
// fails, and the bureau does not offer type 106. SetSpec and DoWork run on
// one thread.
#pragma once

#include <atomic>
#include <string>

#include "agent/tqagent.h"
#include "platform/nttypes.h"
#include "tqmisc/dynarray.h"
#include "tqmisc/uuid.h"

class CProp;
class Volume;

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
    // administration and opens the report file; run mode 1. On failure the
    // volume is given back and Message is "failed".
    DWORD SetSpec(const char* request, DWORD& runMode) override;
    // Phase 1; with check only (Flag 0x1) then the volume's documents and
    // the stale references counted and reported on this thread, the trailer
    // and the summary. A run that would change the database is not built:
    // it changes nothing and fails. The volume is given back.
    DWORD DoWork() override;

    // Phase 2's work items are not built: none is handed out.
    void* SelectWork() override { return nullptr; }
    DWORD ProcessWork(void*) override { return HSM_ERROR_GENERAL; }
    DWORD CancelWork(void*) override { return 0; }

    // Phase 1: the volume's references into the table, sorted by short name.
    DWORD ScanDatabase();
    // One report line of the kind (none: an empty record), when its bit
    // asked for it; a failed write stops that kind. 0.
    DWORD WriteReport(DWORD kind, const CProp* first, const CProp* second);
    // The reference of a short name, or none (binary search).
    const AssimReference* FindReference(DWORD shortName) const;

    AssimCounters GetCounters() const { return counters_; }
    const char* GetAgentName() const { return name_.c_str(); }
    // The report file's NT path, empty when none was opened.
    const std::string& GetReportPath() const { return reportPath_; }
    DWORD GetReferenceCount() const { return references_.GetCount(); }
    DWORD GetReferenceCapacity() const { return references_.GetCapacity(); }
    const AssimReference* GetReference(DWORD i) const;
    DWORD GetFlags() const { return flags_; }
    const std::string& GetSeparator() const { return separator_; }

  private:
    // Check-only phases 2 and 3 on the agent's thread, the volume mounted.
    DWORD CheckVolume();
    AssimReference* FindReferenceEntry(DWORD shortName);
    DWORD OpenReport(const char* folder);
    void CloseReport();
    void ReleaseHeldVolume();
    // A report that ends the process while AssimCrash is yes.
    void Failure(LONG status, const char* text, unsigned line);
    void SetStatus(DWORD status, const char* message);
    DWORD Finish(DWORD status);

    Volume* volume_ = nullptr;
    dynarray<AssimReference> references_;
    std::string name_;
    DWORD flags_ = 0;
    std::atomic<bool> dominant_{false};
    bool volumeHeld_ = false;
    std::string separator_ = "\t";
    AssimCounters counters_{};
    DWORD progressInterval_;
    char kinds_[ASSIM_REPORT_KINDS + 1] = "FFFFFFFFF";
    HANDLE report_ = nullptr;
    std::string reportPath_;
};

// The request text of one assimilation (the console's): VolName,
// VolsetName, Flag and, when given, ReportFile.
std::string AssimilationRequest(const char* volumeName, const char* volsetName, DWORD flags,
                                const char* reportFolder);
