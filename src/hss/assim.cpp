/*
 * Compares the documents on one volume with the database rows about them and, unless asked only to
 * check, makes the database follow the volume. SetSpec checks the request, acquires the volume and
 * opens the report; DoWork then runs three phases: ScanDatabase loads and sorts the rows'
 * references, crowd items walk the volume one document at a time, and CleanDatabase deals with
 * references no document matched. The items run on other threads: enumerationLock_ guards the walk
 * and its in-flight count, countersLock_ the figures, run status and report lines, and a semaphore
 * hands control back to DoWork. References are deleted only after the walk has reached the
 * volume's end.
 */
#include "hss/assim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "hss/account.h"
#include "hss/crowd.h"
#include "hss/hsmagency.h"
#include "hss/hssinit.h"
#include "hss/immigrant.h"
#include "hss/migrant.h"
#include "hss/ocache.h"
#include "hss/volenum.h"
#include "hss/volrow.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/paths.h"
#include "tqmisc/convert.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/qestatus.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstatus.h"
#include "tqmisc/tqstring.h"
#include "tqqe/cprop.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeschema.h"
#include "tqqe/qesearch.h"
#include "tqqe/qeupdate.h"

namespace {

constexpr char MODULE[] = "assim";

// A macro and not a function, so that __LINE__ names the line that reports.
#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// The largest positive LONG, so that in practice the search is not cut short.
constexpr LONG kRowLimit = 2147483647;

// The report kind of each of Flag bits 8 to 16.
constexpr DWORD kReportBitKinds[ASSIM_REPORT_KINDS] = {2, 1, 3, 4, 6, 5, 7, 8, 0};

// Indexed by report kind, not by flag bit: Flag bit 8 selects kind 2, "unchanged immigrant
// pointer", and bit 16 selects kind 0, the completion line.
constexpr const char* kReportTexts[ASSIM_REPORT_KINDS] = {
    "assimilation complete",         "create immigrant pointer",   "unchanged immigrant pointer",
    "update immigrant pointer",      "delete immigrant pointer",   "create database properties",
    "unchanged database properties", "update database properties", "delete database properties"};

// The one marker every work item is: the items carry no data.
char workMarker;

bool AssimCrash() {
    return Settings::Debug::AssimCrash.GetBool() != 0;
}

// A folder given by a request: an NT path of an existing folder that stays
// on its drive (the path layer refuses ".." and links out of it).
DWORD CheckReportFolder(const std::string& folder) {
    TranslatedPath t;
    if (DWORD e = TranslateNtPath(folder, &t)) return e;
    if (t.kind != NtPathKind::kFile || !t.exists) return ERROR_PATH_NOT_FOUND;
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set and would pass the directory test, so it is ruled
    // out first.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return ERROR_DIRECTORY;
    return 0;
}

// Sorts the references by short name (unsigned); rows that came in order,
// as a volume's documents mostly are numbered as they were written, are
// left as they are.
void SortReferences(AssimReference* first, DWORD count) {
    auto byName = [](const AssimReference& a, const AssimReference& b) {
        return a.shortName < b.shortName;
    };
    // The check is one linear pass, so rows already in order cost no sort. The order itself is
    // required: FindReference searches the array by halves.
    if (!std::is_sorted(first, first + count, byName)) std::sort(first, first + count, byName);
}

}  // namespace

// Writes the two-row table that SetSpec parses: column names, then values. The ReportFile column
// goes into both rows or neither, or the values would no longer stand under their names.
std::string AssimilationRequest(const char* volumeName, const char* volsetName, DWORD flags,
                                const char* reportFolder) {
    std::string text = "VolName\tVolsetName\tFlag";
    if (reportFolder && *reportFolder) text += "\tReportFile";
    text += "\r\n";
    text += std::string(volumeName ? volumeName : "") + "\t" + (volsetName ? volsetName : "") +
            "\t" + std::to_string(flags);
    if (reportFolder && *reportFolder) text += std::string("\t") + reportFolder;
    return text + "\r\n";
}

AssimilationAgent::AssimilationAgent()
    : CrowdAgent(ASSIM_AGENT_TYPE, AGENT_CAN_REMOVE),
      progressInterval_(Settings::HSM::AssimProgInter.GetNumber()),
      priority_(std::min<DWORD>(Settings::HSM::AssimPriority.GetNumber(), CROWD_NO_PRIORITY)) {
    // An interval of 0 would divide nothing: every row counts.
    if (progressInterval_ == 0) progressInterval_ = 1;
    // Only a starting capacity of at least one entry; ScanDatabase asks for further entries as the
    // rows arrive.
    DWORD initial = Settings::HSM::AssimInitAlloc.GetNumber();
    if (!references_.Reserve(initial ? initial : 1))
        HssFatal(TQ_ERROR_NO_MEMORY, "assimilation references", MODULE, __LINE__);
}

// Each of these steps does nothing when a finished run has already done it. The semaphore is
// closed only here, because runs of the same agent share it.
AssimilationAgent::~AssimilationAgent() {
    CloseReport();
    ReleaseHeldVolume();
    DestroyCrowd();
    if (phase2_) CloseHandle(phase2_);
}

void AssimilationAgent::DestroyCrowd() {
    delete crowd_;
    crowd_ = nullptr;
}

// The text is a format with exactly one %s, which receives the agent's name; callers must keep to
// that. With the AssimCrash setting on, the first failure ends the server at the caller's line
// instead of being logged.
void AssimilationAgent::Failure(LONG status, const char* text, unsigned line) {
    if (AssimCrash()) {
        char message[600];
        std::snprintf(message, sizeof message, text, name_.c_str());
        HssFatal(status, message, MODULE, line);
    }
    ErrorPrintf(ErrorThreadRecord(), status, ERR_ALL, 0, MODULE, line, text, name_.c_str());
}

// A null message changes the number alone and leaves the last message standing.
void AssimilationAgent::SetStatus(DWORD status, const char* message) {
    SetNumberProperty("Status", static_cast<LONG>(status), 1);
    if (message) SetProperty("Message", message, 1);
}

void AssimilationAgent::ReleaseHeldVolume() {
    if (!volumeHeld_) return;
    // Cleared before the release, so a release that fails is reported once and not tried again by
    // the next cleanup.
    volumeHeld_ = false;
    if (DWORD status = HsmAgency::ReleaseVolume(*this, volume_, VOLUME_MODE_ON))
        REPORT(static_cast<LONG>(status), ERR_ALL, "%s: cannot release volume", name_.c_str());
}

const AssimReference* AssimilationAgent::GetReference(DWORD i) const {
    return i < references_.GetCount() ? &references_[i] : nullptr;
}

// Prepares a run, first or repeated. The volume is acquired before the flags and the report folder
// are checked, so from that point each refusal has to leave through finish, which gives back the
// report, the volume and the crowd. On success the agent keeps all of them for DoWork.
DWORD AssimilationAgent::SetSpec(const char* request, DWORD& runMode) {
    // A run again (the bureau's re-run) starts from nothing of the last.
    CloseReport();
    // The last run's volume goes back before this run acquires one, which may be the same.
    ReleaseHeldVolume();
    DestroyCrowd();
    references_.Clear();
    {
        CriticalSectionGuard hold(enumerationLock_.Section());
        enumerator_ = nullptr;
        scanEnded_ = reachedEnd_ = phase2Done_ = false;
        inFlight_ = 0;
    }
    {
        CriticalSectionGuard hold(countersLock_.Section());
        counters_ = AssimCounters{};
        space_ = SpaceRecord{};
        runStatus_ = 0;
    }
    reportPath_.clear();
    // True from here until Finish. The phases end the server when it is false, which catches a
    // DoWork that was not preceded by a new SetSpec.
    dominant_ = true;
    runMode = AGENT_RUN_OWN_THREAD;
    PropertyTable table;
    DWORD status = table.Parse(request ? request : "");
    // The single way out: it publishes the outcome and, for a refusal, undoes whatever was
    // acquired so far. Each of those steps copes with having nothing to undo.
    auto finish = [&](DWORD result) {
        SetStatus(result, result ? "failed" : "waiting");
        if (result) {
            CloseReport();
            ReleaseHeldVolume();
            DestroyCrowd();
        }
        return result;
    };
    if (status != 0) return finish(status);

    const char* volumeName = table.GetValue("VolName", 1);
    const char* volsetName = table.GetValue("VolsetName", 1);
    if (!volumeName || !volsetName || !IsRequestName(volumeName) || !IsRequestName(volsetName))
        return finish(ASSIM_BAD_REQUEST);
    volume_ = FindVolume(volumeName, volsetName);
    if (!volume_) return finish(ASSIM_BAD_REQUEST);
    SetProperty("VolsetName", volsetName, 1);
    // The volume's own name is shown, not the request's spelling of it.
    SetProperty("VolName", volume_->GetName(), 1);
    name_ = std::string("Assimilation of ") + volume_->GetName();
    REPORT(0, ERR_ALL, "%s: begining", name_.c_str());

    const DWORD state = volume_->GetState();
    // Both ends of the range are accepted; a volume in a state outside it is refused before
    // anything is acquired.
    if (state < VOLUME_STATE_MOUNTED || state > VOLUME_STATE_IN_CABINET)
        return finish(HSM_ERROR_VOLUME_NOT_AVAILABLE);
    VolumeSet* set = volume_->GetVolumeSet();
    // A volume that belongs to no set passes this test.
    if (set && set->IsBackup()) return finish(HSM_ERROR_BACKUP_ASSIMILATE);
    status = HsmAgency::AcquireVolume(*this, volume_, HSM_CANCEL_NONE, nullptr);
    // This one status is an ordinary answer for the client; any other failure to acquire the
    // volume ends the server.
    if (status == HSM_ERROR_ADMINISTERED) return finish(status);
    if (status != 0)
        HssFatal(static_cast<LONG>(status), "cannot exclusively acquire volume", MODULE, __LINE__);
    // Set only after the acquisition succeeded, so a cleanup releases exactly what was taken.
    volumeHeld_ = true;
    // The crowd takes the volume's Migrator now: a volume in a slot is
    // mounted for phase 2 like any other crowd's.
    crowd_ = new (std::nothrow) AsyncCrowd(this, volume_);
    if (!crowd_) return finish(HSM_ERROR_NO_MEMORY);

    // A Flag that is not a plain decimal number is refused like a bad bit.
    const char* flagText = table.GetValue("Flag", 1);
    ULONGLONG flags = 0;
    if (flagText) {
        char* end = nullptr;
        flags = std::strtoull(flagText, &end, 10);
        // Text such as "12x" leaves end short of the terminator. A number too large for 64 bits
        // comes back as the largest value, so the range test refuses it as well. Without the
        // column the flags stay 0.
        if (*end != '\0' || flags > 0xFFFFFFFFull) return finish(TQ_ERROR_BAD_FLAG);
    }
    flags_ = static_cast<DWORD>(flags);
    if (flags_ & ~ASSIM_VALID_FLAGS) return finish(TQ_ERROR_BAD_FLAG);
    separator_ = (flags_ & ASSIM_CRLF_SEPARATOR) ? "\r\n" : "\t";
    // With Flag 256 only bit 0 of this loop matches, so kinds_[2] becomes 'T' and the eight other
    // kinds 'F'. Every kind is written on each run, so nothing remains from an earlier one.
    for (DWORD bit = 0; bit < ASSIM_REPORT_KINDS; ++bit)
        kinds_[kReportBitKinds[bit]] = (flags_ & (0x100u << bit)) ? 'T' : 'F';
    // A ReportFile value is ignored unless at least one kind of line was asked for.
    if (flags_ & ASSIM_REPORT_BITS) {
        const char* folder = table.GetValue("ReportFile", 1);
        if ((status = OpenReport(folder))) return finish(status);
    }
    return finish(0);
}

// The client gets the same status for every cause; the particular error goes to the log. An absent
// or empty folder means the log folder.
DWORD AssimilationAgent::OpenReport(const char* folder) {
    std::string path;
    if (folder && *folder) {
        if (std::strlen(folder) >= ASSIM_REPORT_PATH_CHARS) {
            REPORT(HSM_ERROR_ASSIMILATION_REPORT, ERR_ALL, "%s: report folder too long",
                   name_.c_str());
            return HSM_ERROR_ASSIMILATION_REPORT;
        }
        path = folder;
        if (DWORD e = CheckReportFolder(path)) {
            ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(e), ERR_ALL, 0, MODULE, __LINE__,
                        "%s: Opening assimilation report file failed", name_.c_str());
            return HSM_ERROR_ASSIMILATION_REPORT;
        }
        if (path.back() != '\\' && path.back() != '/') path += '\\';
    } else {
        // The home's log folder, where the circular log lives.
        path = HomePath("log") + "/";
        // The result is not looked at, since the folder usually exists; if it could not be made,
        // opening the file fails and is reported.
        CreateDirectoryA(HomePath("log").c_str(), nullptr);
    }
    // The volume's name is plain (no separator): the file stays in the folder.
    path += std::string(volume_->GetName()) + ".txt";
    // Measured again because the folder passed its test before the separator, the volume's name
    // and the extension were added.
    if (path.size() >= ASSIM_REPORT_PATH_CHARS) {
        REPORT(HSM_ERROR_ASSIMILATION_REPORT, ERR_ALL, "%s: report path too long", name_.c_str());
        return HSM_ERROR_ASSIMILATION_REPORT;
    }
    // Replaced only when it is a regular file, never through a link.
    report_ = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_REGULAR_FILE_ONLY, nullptr);
    if (report_ == INVALID_HANDLE_VALUE) {
        // Null is this class's mark for "no report", which CloseReport and WriteReport test; the
        // API's failure value would pass for an open file.
        report_ = nullptr;
        ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(GetLastError()), ERR_ALL, 0, MODULE,
                    __LINE__, "%s: Opening assimilation report file failed", name_.c_str());
        return HSM_ERROR_ASSIMILATION_REPORT;
    }
    reportPath_ = path;
    // Three groups of columns: the operation, the volume's sheet and the database's sheet. An
    // empty sheet supplies the names of the last two, and WriteReport fills the same three groups
    // in the same order.
    CQString header("operation");
    header += separator_.c_str();
    CProp empty;
    DWORD status = empty.ToTable(header, PROP_TABLE_HEADER, "volume.");
    header += separator_.c_str();
    if (status == 0) status = empty.ToTable(header, PROP_TABLE_HEADER, "database.");
    header += "\r\n";
    DWORD written = 0;
    if (status != 0 ||
        !WriteFile(report_, header.GetText(), header.GetLength(), &written, nullptr) ||
        written != header.GetLength()) {
        ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(status ? status : GetLastError()),
                    ERR_ALL, 0, MODULE, __LINE__, "%s: writeFile/header", name_.c_str());
        CloseReport();
        return HSM_ERROR_ASSIMILATION_REPORT;
    }
    return 0;
}

void AssimilationAgent::CloseReport() {
    if (report_) CloseHandle(report_);
    report_ = nullptr;
}

// Returns 0 even when the write fails, because a broken report does not stop the assimilation. A
// null sheet is written as an empty one, so the columns after it keep their places.
DWORD AssimilationAgent::WriteReport(DWORD kind, const CProp* first, const CProp* second) {
    if (!dominant_) HssFatal(HSM_ERROR_GENERAL, "dominate agent", MODULE, __LINE__);
    // Lines of several work items go one whole line at a time.
    CriticalSectionGuard hold(countersLock_.Section());
    // Tested under the lock, because a failing write in another item may switch the kind off.
    if (kind >= ASSIM_REPORT_KINDS || kinds_[kind] != 'T' || !report_) return 0;
    CProp empty;
    CQString line(kReportTexts[kind]);
    line += separator_.c_str();
    DWORD status = (first ? *first : empty).ToTable(line, PROP_TABLE_VALUES, nullptr);
    line += separator_.c_str();
    if (status == 0) status = (second ? *second : empty).ToTable(line, PROP_TABLE_VALUES, nullptr);
    line += "\r\n";
    DWORD written = 0;
    if (status != 0 || !WriteFile(report_, line.GetText(), line.GetLength(), &written, nullptr) ||
        written != line.GetLength()) {
        // Silences this kind alone, so a full disk gives one log entry per kind and not one per
        // document.
        kinds_[kind] = 'F';
        ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(status ? status : GetLastError()),
                    ERR_ALL, 0, MODULE, __LINE__, "%s: writeFile", name_.c_str());
    }
    return 0;
}

// Phase 1: fills the reference array with one entry per database row of this volume, nothing
// matched yet. It runs before any work item is queued, so the array needs no lock.
DWORD AssimilationAgent::ScanDatabase() {
    if (!dominant_) HssFatal(HSM_ERROR_GENERAL, "dominate agent", MODULE, __LINE__);
    // Both names select the rows: a volume of the same name in another set
    // keeps its references.
    std::string criteria;
    if (LONG refused = CopyRowCriteria(volume_->GetName(), volume_->GetVolsetName(), &criteria))
        return static_cast<DWORD>(refused);
    const QeProperty* shortNameProperty = qeFindProperty("immigrantShortName");
    const QeProperty* idProperty = qeFindProperty("immigrantID");
    const QeProperty* tlmProperty = qeFindProperty("immigrantTLM");
    CSearchQuery search;
    DWORD rows = 0;
    bool unreadable = false;
    const DWORD status = qeCatch([&]() -> DWORD {
        DWORD begun = search.SearchBegin(
            criteria.c_str(), "immigrantShortName\timmigrantID\timmigrantTLM\r\n", kRowLimit);
        if (begun != 0) return begun;
        // The three columns' places in the bound row, found once: a row is
        // then three copies (a NULL reads as zero, as GetColumnValue gives it).
        COutputTable& out = search.Output();
        DWORD at[3] = {};
        const QeProperty* wanted[3] = {shortNameProperty, idProperty, tlmProperty};
        for (int k = 0; k < 3; ++k)
            if (!wanted[k] || !out.FindDescriptor(wanted[k], at[k])) {
                // Only noted here; the fatal report waits until the search has given back its
                // connections.
                unreadable = true;
                search.CancelResults();
                return DWORD{0};
            }
        while (search.GetNextRow()) {
            AssimReference* entry = references_.At(rows);
            if (!entry) HssFatal(TQ_ERROR_NO_MEMORY, "assimilation references", MODULE, __LINE__);
            const BYTE* row = out.GetRowBuffer();
            const LONG* nulls = out.GetNullIndicators();
            LONG shortName = 0;
            void* fields[3] = {&shortName, &entry->id, &entry->tlm};
            const size_t sizes[3] = {sizeof shortName, sizeof entry->id, sizeof entry->tlm};
            for (int k = 0; k < 3; ++k) {
                if (nulls[at[k]] == -1)
                    std::memset(fields[k], 0, sizes[k]);
                else
                    std::memcpy(fields[k], row + out.GetColumn(at[k]).offset, sizes[k]);
            }
            // The column is signed but short names are compared unsigned: a stored -1 becomes
            // 4294967295 and sorts last.
            entry->shortName = static_cast<DWORD>(shortName);
            entry->matched = 0;
            // With an interval of 100 the progress is published at rows 0, 100, 200 and so on; the
            // exact total follows after the loop.
            if (rows % progressInterval_ == 0) {
                SetNumberProperty("dbPointersScanned", static_cast<LONG>(rows), 1);
                SetNumberProperty("ProgNumer", static_cast<LONG>(rows), 1);
            }
            ++rows;
        }
        return DWORD{0};
    });
    search.ReleaseConnections();
    if (unreadable) HssFatal(HSM_ERROR_GENERAL, "get immigrant columns failed", MODULE, __LINE__);
    if (status != 0) {
        Failure(static_cast<LONG>(status), "%s: retrieving immigrants from database", __LINE__);
        SetStatus(status, "failed");
        return status;
    }
    SortReferences(references_.Data(), rows);
    {
        CriticalSectionGuard hold(countersLock_.Section());
        counters_.inDatabase = rows;
    }
    SetNumberProperty("dbPointersScanned", static_cast<LONG>(rows), 1);
    return 0;
}

// Searches the half-open range from low to high. With short names 10, 20, 30, a search for 25
// looks at 20 and moves low to 2, looks at 30 and moves high to 2, and ends with null. The items
// call it without a lock, as phase 2 neither moves nor adds entries.
const AssimReference* AssimilationAgent::FindReference(DWORD shortName) const {
    DWORD low = 0, high = references_.GetCount();
    while (low < high) {
        const DWORD mid = low + (high - low) / 2;
        const AssimReference& r = references_[mid];
        if (r.shortName == shortName) return &r;
        if (r.shortName < shortName)
            low = mid + 1;
        else
            high = mid;
    }
    return nullptr;
}

// The copy is made under the lock, so its figures all belong to the same moment.
AssimCounters AssimilationAgent::GetCounters() {
    CriticalSectionGuard hold(countersLock_.Section());
    return counters_;
}

SpaceRecord AssimilationAgent::GetSpaceRecord() {
    CriticalSectionGuard hold(countersLock_.Section());
    return space_;
}

AssimReference* AssimilationAgent::FindReferenceEntry(DWORD shortName) {
    // Shares the search above; the cast is allowed because the array itself is not const.
    return const_cast<AssimReference*>(FindReference(shortName));
}

// The first failure becomes the run's result, while the Status property shows the latest one. A
// status of 0 is ignored.
void AssimilationAgent::NoteFailure(DWORD status) {
    if (status == 0) return;
    {
        CriticalSectionGuard hold(countersLock_.Section());
        if (runStatus_ == 0) runStatus_ = status;
    }
    SetNumberProperty("Status", static_cast<LONG>(status), 1);
}

// Ends the walk: items that finish from now on get no successor, and phase 2 drains. NoteFailure
// takes countersLock_ while enumerationLock_ is held here, so code that holds countersLock_ must
// not go on to take enumerationLock_.
void AssimilationAgent::DatabaseFull() {
    CriticalSectionGuard hold(enumerationLock_.Section());
    REPORT(QE_DATABASE_FULL, ERR_ALL, "%s", name_.c_str());
    scanEnded_ = true;
    NoteFailure(QE_DATABASE_FULL);
    SetStatus(QE_DATABASE_FULL, "failed");
}

bool AssimilationAgent::IsScanDone() {
    CriticalSectionGuard hold(enumerationLock_.Section());
    return scanEnded_;
}

// The item does not say which document it is for. ProcessWork picks the next one when it runs, so
// the order in which the crowd serves its items does not matter.
void* AssimilationAgent::SelectWork() {
    return &workMarker;
}

// For an item that was queued but never ran. The crowd is told it is done with the same writing
// flag AddWork was given; inFlight_ is left alone, because by then DoWork no longer waits on it.
DWORD AssimilationAgent::CancelWork(void*) {
    if (crowd_) crowd_->WorkDone((flags_ & ASSIM_REBUILD_SPACE) ? TRUE : FALSE);
    return 0;
}

// When the mount fails the queued items do not run, so inFlight_ would never reach zero and DoWork
// would wait for ever. This method therefore ends phase 2 in their place.
DWORD AssimilationAgent::MountDone(void* drive, DWORD status) {
    const DWORD result = CrowdAgent::MountDone(drive, status);
    if (result == 0) return 0;
    bool release = false;
    {
        CriticalSectionGuard hold(enumerationLock_.Section());
        scanEnded_ = true;
        // Whoever sets phase2Done_ first releases the semaphore. Its maximum count is 1, so a
        // second release in the same run could fail, and that is fatal.
        if (!phase2Done_) phase2Done_ = release = true;
    }
    REPORT(static_cast<LONG>(result), ERR_ALL, "%s: the volume cannot be mounted", name_.c_str());
    NoteFailure(result);
    // The crowd's abandonment, which DoWork waits for, takes the items
    // still waiting.
    if (release && !ReleaseSemaphore(phase2_, 1, nullptr))
        HssFatal(static_cast<LONG>(GetLastError()), "not done", MODULE, __LINE__);
    return result;
}

// One item handles one document. The next short name is taken under the lock, because the items
// share one enumerator, but the document is processed outside it, which lets several items work at
// once.
DWORD AssimilationAgent::ProcessWork(void*) {
    if (!dominant_) HssFatal(HSM_ERROR_GENERAL, "dominate agent", MODULE, __LINE__);
    DWORD n = 0;
    LONG next = 0;
    bool ended = false;
    {
        CriticalSectionGuard hold(enumerationLock_.Section());
        if (scanEnded_) {
            ended = true;
        } else {
            // Opened by the first item that gets here and not by DoWork, because the crowd has the
            // volume mounted only once its items run.
            if (!enumerator_) {
                if (LONG opened = volume_->OpenEnumerator(&enumerator_, nullptr)) {
                    enumerator_ = nullptr;
                    // Ends the walk for the other items too, so each of them does not try and fail
                    // to open the volume again.
                    scanEnded_ = true;
                    next = opened;
                }
            }
            if (enumerator_) {
                next = enumerator_->ZEPFindNext(&n);
                if (next == HSM_ERROR_STREAM_NOT_FOUND) {
                    scanEnded_ = true;
                    reachedEnd_ = true;
                }
            }
        }
    }
    DWORD status = 0;
    bool successor = false;
    if (!ended && next == HSM_ERROR_STREAM_NOT_FOUND) {
        // The end of the volume: the last item in flight ends phase 2.
    } else if (!ended && next != 0) {
        Failure(next, enumerator_ ? "%s: ZEPFindNext failed" : "%s: cannot enumerate volume",
                __LINE__);
        status = static_cast<DWORD>(next);
    } else if (!ended) {
        // A document that fails gets no successor, so this item's chain stops while the others
        // carry on. With a single item, one failing document therefore ends the walk early.
        status = ProcessDocument(n);
        successor = status == 0;
    }
    // DatabaseFull has already recorded its own status.
    if (status != 0 && status != QE_DATABASE_FULL) NoteFailure(status);
    EndItem(successor);
    return status;
}

// Passes the item's place on or gives it up. A successor takes over this item's share of
// inFlight_, so the count stays as it is; otherwise it drops by one. With two items, the one that
// meets the end lowers it to 1, and the other, finding the scan ended, lowers it to 0 and closes
// phase 2.
void AssimilationAgent::EndItem(bool successor) {
    const BOOL writing = (flags_ & ASSIM_REBUILD_SPACE) ? TRUE : FALSE;
    bool add = false, last = false, atEnd = false;
    {
        CriticalSectionGuard hold(enumerationLock_.Section());
        if (successor && !scanEnded_) {
            add = true;
        } else if (--inFlight_ == 0 && !phase2Done_) {
            // Nothing more will run: a scan stopped early ends here too.
            phase2Done_ = true;
            scanEnded_ = true;
            last = true;
            atEnd = reachedEnd_;
        }
    }
    if (last) {
        // A document that failed is not assimilated: the volume keeps its
        // state and its record until a run meets every document whole.
        if (atEnd) {
            // From here on atEnd means that the end was reached and no item recorded a failure;
            // only then does EndOfVolume run.
            CriticalSectionGuard hold(countersLock_.Section());
            atEnd = runStatus_ == 0;
        }
        // The scan's last figures, whatever the interval.
        const AssimCounters c = GetCounters();
        SetNumberProperty("immigrantsScanned", static_cast<LONG>(c.onVolume), 1);
        SetNumberProperty("immigrantsIncorrect", static_cast<LONG>(c.onVolume - c.inSync), 1);
        SetNumberProperty("ProgNumer", static_cast<LONG>(c.onVolume), 1);
    }
    // Queued before this item reports itself done, so the crowd does not run out of work between
    // two documents.
    if (add) crowd_->AddWork(priority_, writing);
    // The volume is still mounted for the crowd: the item is active.
    if (atEnd) EndOfVolume();
    // The flag has to be the one AddWork was given for this item.
    crowd_->WorkDone(writing);
    // DoWork may go on (and destroy the crowd) from here: nothing of the
    // crowd is used after the release.
    if (last && !ReleaseSemaphore(phase2_, 1, nullptr))
        HssFatal(static_cast<LONG>(GetLastError()), "not done", MODULE, __LINE__);
}

// Records on the volume that it is assimilated, which a check-only run must not do. A failing
// Verify becomes the run's status and leaves the ledger untouched.
void AssimilationAgent::EndOfVolume() {
    if (flags_ & ASSIM_CHECK_ONLY) return;
    volume_->SetAssimState(VOLUME_ASSIM_NONE);
    volume_->SetTimeLastModified(FILETIME{0, 0});
    if (LONG verified = volume_->Verify()) {
        Failure(verified, "%s: unable to fully mount volume", __LINE__);
        NoteFailure(static_cast<DWORD>(verified));
        return;
    }
    if (flags_ & ASSIM_REBUILD_SPACE) {
        DWORD highest = 0;
        {
            CriticalSectionGuard hold(enumerationLock_.Section());
            if (enumerator_) highest = enumerator_->HighestShortName();
        }
        Ledger* ledger = volume_->GetLedger();
        SpaceRecord now;
        // Read first because the scan measures only part of the record: the deleted space and both
        // maxima are carried over from the ledger's present counts.
        ledger->GetCounts(&now);
        SpaceRecord target;
        DWORD documents = 0;
        {
            CriticalSectionGuard hold(countersLock_.Section());
            documents = counters_.onVolume;
            // The groomed sums are reset to zero, since ProcessDocument counted each document's
            // space under ungroomedBoth.
            space_.groomedClean = uquad();
            space_.groomedDirty = uquad();
            space_.deleted = now.deleted;
            space_.maxCreates = now.maxCreates;
            space_.maxAllowed = now.maxAllowed;
            target = space_;
        }
        volume_->SetDocumentCount(documents);
        volume_->SetImageNumber(highest);
        // Works from a copy made under the lock, so the ledger is not called while countersLock_
        // is held.
        ledger->Reconcile(target, FALSE);
        ledger->CorrectFreeSpace();
    }
    // The volume's record and row keep what the run found.
    volume_->Flush(FALSE);
}

// Sorts one document into a class and decides how much work it needs. The modification times are
// compared: a negative order means the database's reference is older than the files, a positive
// one that it is newer.
DWORD AssimilationAgent::ProcessDocument(DWORD n) {
    VolumeDocumentInfo info{};
    if (LONG read = enumerator_->GetDocumentInfo(n, &info)) {
        Failure(read, "%s: reading the document's files failed", __LINE__);
        return static_cast<DWORD>(read);
    }
    AssimReference* ref = FindReferenceEntry(n);
    // Order is also 0 when there is no reference at all, so the tests below look at ref first.
    const int order = ref ? CompareFileTimes(ref->tlm, info.tlm) : 0;
    {
        // The reference is marked as matched before the property sheet is read, so a document
        // whose sheet turns out unreadable still keeps its row in phase 3.
        CriticalSectionGuard hold(countersLock_.Section());
        ++counters_.onVolume;
        if (!ref)
            ++counters_.missing;
        else if (order == 0)
            ++counters_.inSync;
        else if (order < 0)
            ++counters_.older;
        else
            ++counters_.newer;
        // Each short name is handed to one item only.
        if (ref) ref->matched = 1;
        // Added for documents in sync as well, because a rebuilt space record has to cover
        // everything on the volume.
        space_.ungroomedBoth += uquad::FromQuad(info.allocated);
        HsmStatistics.HsmAssimilates.fetch_add(1);
        if (counters_.onVolume == 1) SetProperty("Message", "scanningVolume", 1);
        if (counters_.onVolume % progressInterval_ == 0) {
            // Incorrect means not in sync: with 10 documents seen and 7 in sync it shows 3, the
            // missing, older and newer ones together.
            SetNumberProperty("immigrantsScanned", static_cast<LONG>(counters_.onVolume), 1);
            SetNumberProperty("immigrantsIncorrect",
                              static_cast<LONG>(counters_.onVolume - counters_.inSync), 1);
            SetNumberProperty("ProgNumer", static_cast<LONG>(counters_.onVolume), 1);
        }
    }
    const bool readAll = (flags_ & (ASSIM_UPDATE_ALL | ASSIM_RECONCILE_SHEETS)) != 0;
    // The usual quick way out: a reference with the same time needs no sheet read, unless a flag
    // asks for all rows to be updated or the sheets to be reconciled.
    if (ref && order == 0 && !readAll) return 0;
    if (flags_ & ASSIM_CHECK_ONLY) return CheckDocument(n, ref, order);
    return WriteDocument(n, ref, order, info);
}

// A check only reads: the database's sheet straight from its row, so that
// no migrant is loaded (which would restart its passports) and no copy is
// made or changed (which the cache would write when it drops the migrant).
DWORD AssimilationAgent::CheckDocument(DWORD n, AssimReference* ref, int order) {
    CProp sheet;
    if (LONG read = volume_->ReadPropertyFile(n, &sheet, FALSE)) {
        Failure(read, "%s: reading property sheet from volume", __LINE__);
        return static_cast<DWORD>(read);
    }
    if (!ref) {
        WriteReport(ASSIM_REPORT_CREATE_POINTER, &sheet, nullptr);
        return 0;
    }
    CProp stored;
    // The document is looked up by the id in the volume's sheet. Without a row for it the report's
    // database columns stay empty.
    const bool inDatabase = stored.Load(sheet.Fields().uniqueID) == 0;
    WriteReport(order == 0 ? ASSIM_REPORT_UNCHANGED_POINTER : ASSIM_REPORT_UPDATE_POINTER, &sheet,
                inDatabase ? &stored : nullptr);
    return 0;
}

// Brings the cached document, its copy on this volume and the copy's row to what the files say,
// then reconciles the property sheet if asked. Once the migrant is acquired, each return has to
// hand it back with Return or Remove, and each return after the claim has to release the claimed
// space.
DWORD AssimilationAgent::WriteDocument(DWORD n, AssimReference* ref, int order,
                                       const VolumeDocumentInfo& info) {
    CProp sheet;
    if (LONG read = volume_->ReadPropertyFile(n, &sheet, FALSE)) {
        Failure(read, "%s: reading property sheet from volume", __LINE__);
        return static_cast<DWORD>(read);
    }
    const Uuid id = sheet.Fields().uniqueID;
    if (id.IsNil()) {
        // A property file without its document's id names no document.
        Failure(HSM_ERROR_GENERAL, "%s: reading property sheet from volume", __LINE__);
        return HSM_ERROR_GENERAL;
    }
    OCache* cache = GetObjectCache();
    if (!cache) HssFatal(HSM_ERROR_ASSERT_FAILED, "no object cache", MODULE, __LINE__);
    auto* migrant = static_cast<Migrant*>(cache->Acquire(id, OCACHE_MIGRANT));
    if (!migrant) HssFatal(HSM_ERROR_NO_MEMORY, "acquire failed", MODULE, __LINE__);

    bool inDatabase = true;
    // Without a sheet the document is loaded from the database. One that has a row but no copies
    // is accepted, because the copy is made below; one without a row is set up from the volume's
    // sheet instead, and inDatabase remembers that its row must be inserted.
    LONG init = migrant->Initialize(nullptr, FALSE);
    if (init == HSM_ERROR_NOT_STORED) {
        init = 0;
    } else if (init == HSM_ERROR_DOCUMENT_NOT_FOUND) {
        inDatabase = false;
        init = migrant->Initialize(&sheet, FALSE);
        if (init == HSM_ERROR_NOT_STORED) init = 0;
        if (init != 0) {
            Failure(init, "%s: cannot initialize migrant from property sheet", __LINE__);
            init = 0;
        }
    } else if (init != 0) {
        Failure(init, "%s: cannot initialize migrant", __LINE__);
        cache->Return(migrant);
        return static_cast<DWORD>(init);
    }

    if (!ref)
        WriteReport(ASSIM_REPORT_CREATE_POINTER, &sheet, nullptr);
    else
        WriteReport(order == 0 ? ASSIM_REPORT_UNCHANGED_POINTER : ASSIM_REPORT_UPDATE_POINTER,
                    &sheet, &migrant->GetPropSheet());

    // The row's claim comes before the copy changes: a refusal leaves the
    // copy as it was, so the cache has nothing of this run to write.
    const bool rewrite = (flags_ & ASSIM_UPDATE_ALL) || !ref || order != 0;
    if (!qeClaimSpace(QE_SPACE_CREATE_IMM)) {
        cache->Remove(migrant);
        DatabaseFull();
        return QE_DATABASE_FULL;
    }
    Immigrant* copy = nullptr;
    DWORD status = 0;
    // Held from finding the copy until its row is flushed, so other users of the document do not
    // see it half changed.
    migrant->Lock();
    copy = migrant->FindImmigrant(n, volume_, FALSE);
    if (!copy) {
        LONG made = migrant->CreateImmigrant(&copy, volume_, n);
        if (made == HSM_ERROR_ALREADY_STORED) made = 0;
        if (made != 0) {
            migrant->Unlock();
            qeReleaseSpace(QE_SPACE_CREATE_IMM);
            Failure(made, "%s: create immigrant failed", __LINE__);
            cache->Remove(migrant);
            return static_cast<DWORD>(made);
        }
    }
    copy->SetSpace(info.allocated);
    copy->SetSize(info.size);
    copy->SetTLM(info.tlm);
    // Filled in on the sheet and not only on the copy, so that a sheet stored later names the same
    // account.
    if (!*sheet.GetAccount()) sheet.SetAccount(GetDefaultAccountName());
    copy->SetAccount(FindAccountByName(sheet.GetAccount()));
    // Takes the latest of the copy's own access time and the two file times, so it does not go
    // back: with 10 on the copy and 12 and 11 on the files it becomes 12.
    FILETIME tla = copy->GetTLA();
    for (const FILETIME& t : {info.tlm, info.secondTime})
        if (FileTimeToQuad(t) > FileTimeToQuad(tla)) tla = t;
    copy->SetTLA(tla);
    copy->SetDirty(TRUE);
    copy->SetState(FALSE);
    // A document in sync gets here only for one of the read-all flags. When only the sheets are
    // reconciled, its row is written only if the values set above changed it.
    if (rewrite || copy->IsRowChanged()) {
        // Stray rows of a document the database does not know go first; the
        // copy's row is then inserted afresh.
        if (!inDatabase && copy->IsRowStored()) {
            if (LONG deleted = copy->DeleteRowForInsert())
                Failure(deleted, "%s: deleting preexisting immigrants", __LINE__);
        } else if (!inDatabase) {
            if (DWORD deleted = qeDeleteImmigrant(id.bytes, volume_->GetVolsetName(),
                                                  volume_->GetName(), static_cast<LONG>(n)))
                Failure(static_cast<LONG>(deleted), "%s: deleting preexisting immigrants",
                        __LINE__);
        }
        if (LONG flushed = copy->Flush(TRUE)) {
            Failure(flushed, "%s: flush to db", __LINE__);
            status = static_cast<DWORD>(flushed);
        }
    }
    migrant->Unlock();
    qeReleaseSpace(QE_SPACE_CREATE_IMM);

    if (status == 0 && (flags_ & ASSIM_RECONCILE_SHEETS)) {
        const ULONGLONG size = info.size.Quad();
        // The sheet takes a 32-bit size, so a document of 4294967296 bytes or more is reported as
        // a failure and not stored with a cut size.
        if (size > 0xFFFFFFFFull) {
            Failure(HSM_ERROR_GENERAL, "%s: immigrant size too large", __LINE__);
            status = HSM_ERROR_GENERAL;
        } else if (sheet.SetSize(static_cast<DWORD>(size)) != 0) {
            Failure(HSM_ERROR_GENERAL, "%s: setting size for reconciliation", __LINE__);
            status = HSM_ERROR_GENERAL;
        } else {
            if (!*sheet.GetAccount() && migrant->GetAccount())
                sheet.SetAccount(migrant->GetAccount()->GetName());
            // Size and time come from the files, so the stored sheet agrees with the copy even
            // where the volume's sheet did not.
            if (sheet.SetDateMostRecentUpdate(info.tlm.dwLowDateTime, info.tlm.dwHighDateTime)) {
                Failure(HSM_ERROR_GENERAL, "%s: setting tlm for reconciliation", __LINE__);
                status = HSM_ERROR_GENERAL;
            }
        }
        if (status == 0) {
            bool stored = false;
            const DWORD reconciled =
                ReconcileDocument(id, copy, &sheet, inDatabase ? FALSE : TRUE, TRUE,
                                  (flags_ & ASSIM_FORCE_SHEETS) ? TRUE : FALSE, volume_, &stored);
            if (stored) {
                CriticalSectionGuard hold(countersLock_.Section());
                ++counters_.sheetsReplaced;
            }
            // The walk is stopped here as well, since later documents would meet the same full
            // database.
            if (reconciled == QE_DATABASE_FULL) {
                cache->Remove(migrant);
                DatabaseFull();
                return QE_DATABASE_FULL;
            }
            if (reconciled != 0) {
                Failure(static_cast<LONG>(reconciled), "%s: reconcile failed", __LINE__);
                status = reconciled;
            }
        }
    }
    if (LONG removed = cache->Remove(migrant)) {
        Failure(removed, "%s: cannot remove migrant", __LINE__);
        // An earlier failure is the more useful result and is not overwritten.
        if (status == 0) status = static_cast<DWORD>(removed);
    }
    return status;
}

// Phase 3, on the agent's own thread after the items are gone. A row that cannot be deleted is
// only reported and the loop goes on; a failing reconciliation or a full database ends it.
DWORD AssimilationAgent::CleanDatabase() {
    if (!dominant_) HssFatal(HSM_ERROR_GENERAL, "dominate agent", MODULE, __LINE__);
    for (DWORD i = 0; i < references_.GetCount(); ++i) {
        if (references_[i].matched) continue;
        if (DWORD status = CleanReference(i)) return status;
    }
    return 0;
}

DWORD AssimilationAgent::CleanReference(DWORD index) {
    const AssimReference r = references_[index];
    {
        CriticalSectionGuard hold(countersLock_.Section());
        // Counted in a check-only run too, where the figure says how many references a real run
        // would delete.
        ++counters_.deleted;
    }
    HsmStatistics.HsmAssimilates.fetch_add(1);
    CProp fallback;
    // Stands in for the document's sheet in the report when the database has none, so the line
    // still carries the id.
    fallback.SetUniqueID(r.id);
    if (flags_ & ASSIM_CHECK_ONLY) {
        // The database's sheet from its row; nothing is loaded or changed.
        CProp sheet;
        const bool found = sheet.Load(r.id) == 0;
        WriteReport(ASSIM_REPORT_DELETE_POINTER, nullptr, found ? &sheet : &fallback);
        return 0;
    }
    OCache* cache = GetObjectCache();
    if (!cache) HssFatal(HSM_ERROR_ASSERT_FAILED, "no object cache", MODULE, __LINE__);
    auto* migrant = static_cast<Migrant*>(cache->Acquire(r.id, OCACHE_MIGRANT));
    if (!migrant) HssFatal(HSM_ERROR_NO_MEMORY, "acquire failed", MODULE, __LINE__);
    LONG init = migrant->Initialize(nullptr, FALSE);
    const CProp* sheet = &fallback;
    if (init == 0 || init == HSM_ERROR_NOT_STORED)
        sheet = &migrant->GetPropSheet();
    else if (init != HSM_ERROR_DOCUMENT_NOT_FOUND)
        Failure(init, "%s: cannot initialize migrant", __LINE__);
    WriteReport(ASSIM_REPORT_DELETE_POINTER, nullptr, sheet);

    if (Immigrant* copy = migrant->FindImmigrant(r.shortName, volume_, FALSE)) {
        // The other copy is looked up and marked before this one's row is deleted, since the
        // search starts from the copy that is going away.
        if (Immigrant* outer = migrant->GetOuterImmigrant(TRUE, copy)) {
            migrant->Lock();
            const bool dirtied = outer->SetDirty(TRUE);
            LONG flushed = dirtied ? outer->Flush(TRUE) : 0;
            migrant->Unlock();
            if (flushed != 0) Failure(flushed, "%s: cannot dirty outer immigrant", __LINE__);
            Volume* other = outer->GetVolume();
            // Tested first so that a volume is reported and written once, however many of its
            // documents lead here.
            if (dirtied && other->GetAssimState() != VOLUME_ASSIM_NEEDED) {
                REPORT(HSM_ERROR_MUST_ASSIMILATE, ERR_ALL,
                       "volume %s must be assimilated to get the correct property sheet",
                       other->GetName());
                other->SetAssimState(VOLUME_ASSIM_NEEDED);
                other->WriteRow(FALSE, FALSE);
            }
        }
        if (LONG deleted = migrant->DeleteImmigrantRow(copy, volume_))
            Failure(deleted, "%s: cannot delete immigrant", __LINE__);
    } else if (DWORD deleted =
                   qeDeleteImmigrant(r.id.bytes, volume_->GetVolsetName(), volume_->GetName(),
                                     static_cast<LONG>(r.shortName))) {
        // No copy holds the reference (a row without its document's row
        // loads none): the row goes by its own columns.
        Failure(static_cast<LONG>(deleted), "%s: cannot find immigrant", __LINE__);
    }
    // Given back before ReconcileDocument acquires the same document again.
    cache->Return(migrant);

    // Without this flag a document that has just lost its last copy keeps its own row.
    if (!(flags_ & ASSIM_RECONCILE_SHEETS)) return 0;
    bool stored = false;
    const DWORD reconciled =
        ReconcileDocument(r.id, nullptr, nullptr, TRUE, TRUE,
                          (flags_ & ASSIM_FORCE_SHEETS) ? TRUE : FALSE, volume_, &stored);
    // A success here despite the code: it says the document had no copies left and its row was
    // removed.
    if (reconciled == HSM_ERROR_DOCUMENT_NOT_FOUND) {
        CriticalSectionGuard hold(countersLock_.Section());
        ++counters_.documentsDeleted;
        return 0;
    }
    if (reconciled == QE_DATABASE_FULL) {
        DatabaseFull();
        return QE_DATABASE_FULL;
    }
    if (reconciled != 0) {
        Failure(static_cast<LONG>(reconciled), "%s: reconciling during phase 3", __LINE__);
        SetStatus(reconciled, "failed");
        return reconciled;
    }
    return 0;
}

namespace {

// The newest copy of the document: 0, 12595 when a copy lies on a volume
// that needs assimilation (other than the one being assimilated, whose need
// the run mends), 12555 without copies.
LONG NewestCopy(Migrant* migrant, Volume* assimilated, Immigrant** gold) {
    *gold = nullptr;
    Immigrant* newest = nullptr;
    for (DWORD i = 0; i < MIGRANT_COPIES; ++i) {
        Immigrant* c = migrant->GetCopy(i);
        // The copy slots may have gaps, so an empty one is passed over and does not end the
        // search.
        if (!c) continue;
        Volume* v = c->GetVolume();
        // One such copy settles the matter at once, because its recorded time cannot be relied on;
        // gold then stays null.
        if (v != assimilated && v->GetAssimState() == VOLUME_ASSIM_NEEDED)
            return HSM_ERROR_MUST_ASSIMILATE;
        newest = newest ? newest->NewerOf(c) : c;
    }
    if (!newest) return HSM_ERROR_NOT_STORED;
    *gold = newest;
    return 0;
}

// Without update the need is only reported and the volume keeps its state.
void MarkForAssimilation(Volume* volume, BOOL update) {
    REPORT(HSM_ERROR_MUST_ASSIMILATE, ERR_ALL,
           "volume %s must be assimilated to get the correct property sheet", volume->GetName());
    if (!update) return;
    volume->SetAssimState(VOLUME_ASSIM_NEEDED);
    volume->WriteRow(FALSE, FALSE);
}

// Has three outcomes: a document without copies is deleted, a volume sheet belonging to the newest
// copy replaces the database's, and a newest copy on another volume may get that volume marked for
// assimilation. The caller holds the migrant's lock.
DWORD Reconcile(Migrant* migrant, Immigrant* copy, const CProp* volumeSheet, BOOL insert,
                BOOL update, BOOL force, Volume* assimilated, bool* stored) {
    const LONG init = migrant->Initialize(nullptr, FALSE);
    if (init == HSM_ERROR_NOT_STORED) {
        // A caller that passes a copy has just made or found it, so a document without copies
        // contradicts it.
        if (copy) HssFatal(HSM_ERROR_ASSERT_FAILED, "missing occupant", MODULE, __LINE__);
        if (update) {
            if (!qeClaimSpace(QE_SPACE_DELETE_DOC)) return QE_DATABASE_FULL;
            const DWORD deleted = qeDeleteDocument(migrant->GetUniqueID()->bytes);
            qeReleaseSpace(QE_SPACE_DELETE_DOC);
            if (deleted != 0) return deleted;
            // The cached sheet is of a row that is gone.
            GetObjectCache()->Invalidate(migrant);
        }
        // Returned whether or not the row was really deleted; without update the call only states
        // the finding.
        return HSM_ERROR_DOCUMENT_NOT_FOUND;
    }
    if (init != 0) return static_cast<DWORD>(init);
    Immigrant* gold = nullptr;
    const LONG newest = NewestCopy(migrant, assimilated, &gold);
    // Only a copy as recent as the newest one may supply the sheet. If this copy has time 100 and
    // another 120, the volume's sheet is out of date and the code goes on to the newest copy's
    // volume. The result is tested before gold is used, as gold is null for any other result.
    if (copy && volumeSheet && newest == 0 &&
        CompareFileTimes(gold->GetTLM(), copy->GetTLM()) == 0) {
        // A sheet equal to the database's is stored again only when forced.
        if (!update || (!force && migrant->GetPropSheet().Compare(*volumeSheet))) return 0;
        if (!qeClaimSpace(QE_SPACE_UPDATE_DOC)) return QE_DATABASE_FULL;
        CProp sheet;
        DWORD status = sheet.CopyFrom(*volumeSheet);
        if (status == 0) status = sheet.Store(insert);
        qeReleaseSpace(QE_SPACE_UPDATE_DOC);
        if (status != 0) return status;
        // The cached document keeps the sheet the database now holds.
        migrant->GetPropSheet().CopyFrom(sheet);
        *stored = true;
        return 0;
    }
    // Neither case allows a verdict on the sheet, so the database is left as it is.
    if (newest == HSM_ERROR_MUST_ASSIMILATE || newest == HSM_ERROR_NOT_STORED) return 0;
    if (newest != 0) return static_cast<DWORD>(newest);
    Volume* goldVolume = gold->GetVolume();
    // The newest copy lies elsewhere. Its volume is marked when the database's sheet equals the
    // one of this older copy, or when there is nothing to compare; a sheet that differs is left
    // alone.
    if (goldVolume != assimilated && goldVolume->GetAssimState() != VOLUME_ASSIM_NEEDED &&
        (!copy || !volumeSheet || migrant->GetPropSheet().Compare(*volumeSheet)))
        MarkForAssimilation(goldVolume, update);
    return 0;
}

}  // namespace

// Holds the migrant and its lock for the whole decision and gives both up in reverse order. The
// stored flag becomes true only when a sheet was written to the database, which a result of 0
// alone does not tell.
DWORD ReconcileDocument(const Uuid& id, Immigrant* copy, const CProp* volumeSheet, BOOL insert,
                        BOOL update, BOOL force, Volume* assimilated, bool* stored) {
    *stored = false;
    OCache* cache = GetObjectCache();
    if (!cache) HssFatal(HSM_ERROR_ASSERT_FAILED, "no object cache", MODULE, __LINE__);
    auto* migrant = static_cast<Migrant*>(cache->Acquire(id, OCACHE_MIGRANT));
    if (!migrant) HssFatal(HSM_ERROR_NO_MEMORY, "couldn't acquire migrant", MODULE, __LINE__);
    migrant->Lock();
    HsmStatistics.HsmReconciles.fetch_add(1);
    const DWORD result =
        Reconcile(migrant, copy, volumeSheet, insert, update, force, assimilated, stored);
    migrant->Unlock();
    cache->Return(migrant);
    return result;
}

// The status is published last, so a client that reads "complete" or "failed" finds the report
// closed and the volume already released.
DWORD AssimilationAgent::Finish(DWORD status) {
    CloseReport();
    ReleaseHeldVolume();
    DestroyCrowd();
    dominant_ = false;
    SetStatus(status, status ? "failed" : "complete");
    return status;
}

// Runs the phases in order on the agent's own thread and leaves through Finish whatever the
// outcome. Phase 2 is the only one it does not carry out itself: it starts the items and sleeps
// until the last of them, or a failed mount, releases the semaphore.
DWORD AssimilationAgent::DoWork() {
    if (!dominant_) HssFatal(HSM_ERROR_GENERAL, "dominate agent", MODULE, __LINE__);
    ErrorSetThreadName(ErrorThreadRecord(), "%s", name_.c_str());
    ErrorSetObject(ErrorThreadRecord(), volume_->GetSerialNumber());
    // Starts at 0 and holds at most 1. The wait below takes the run's single release, so a
    // repeated run finds it at 0 again.
    if (!phase2_) phase2_ = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    if (!phase2_)
        HssFatal(static_cast<LONG>(GetLastError()), "creating Phase2 semaphore", MODULE, __LINE__);

    SetProperty("Message", "scanningDB", 1);
    if (DWORD status = ScanDatabase()) {
        Failure(static_cast<LONG>(status), "%s: phase1 failed", __LINE__);
        return Finish(status);
    }
    // The items run on the Merger threads once the volume's Migrator gives
    // the crowd a drive: without the migration engine nothing would.
    if (!GetDirector() || !crowd_ || !crowd_->GetMigrator()) {
        REPORT(HSM_ERROR_GENERAL, ERR_ALL,
               "%s: the migration engine does not run, so no drive serves the volume",
               name_.c_str());
        return Finish(HSM_ERROR_GENERAL);
    }
    SetProperty("Message", "waitingForVolume", 1);
    // At least one item, or nothing would ever end phase 2.
    const DWORD items = std::max<DWORD>(1, Settings::HSM::AssimWork.GetNumber());
    {
        CriticalSectionGuard hold(enumerationLock_.Section());
        // Set before the first item is queued, because an item may finish while the loop below is
        // still adding others and the count would reach zero too early.
        inFlight_ = items;
    }
    const BOOL writing = (flags_ & ASSIM_REBUILD_SPACE) ? TRUE : FALSE;
    // The number of items is the number of documents worked on at once: each item queues its own
    // successor, so with 4 items at most 4 documents are in progress.
    for (DWORD i = 0; i < items; ++i) crowd_->AddWork(priority_, writing);
    if (WaitForSingleObject(phase2_, INFINITE) != WAIT_OBJECT_0)
        HssFatal(static_cast<LONG>(GetLastError()), "waiting for phase2 to complete", MODULE,
                 __LINE__);
    // Items still waiting after a failed mount are taken back here. That can call CancelWork,
    // which uses crowd_, so the crowd is destroyed only afterwards.
    crowd_->Abandon(TRUE);
    crowd_->CancelWaiting(TRUE);
    DestroyCrowd();
    bool reachedEnd = false;
    {
        CriticalSectionGuard hold(enumerationLock_.Section());
        // Closed once the crowd is gone, when no item can still be reading from it.
        if (enumerator_) volume_->CloseEnumerator();
        enumerator_ = nullptr;
        reachedEnd = reachedEnd_;
    }
    DWORD runStatus = 0;
    {
        CriticalSectionGuard hold(countersLock_.Section());
        runStatus = runStatus_;
    }
    // A scan that stopped before the end of the volume did not meet every
    // document: its unmatched references are not known to be stale.
    if (!reachedEnd) {
        REPORT(static_cast<LONG>(runStatus), ERR_ALL,
               "%s: the volume's scan stopped early; no reference is deleted", name_.c_str());
        // A walk that stopped early without a recorded status must not end as a success, so it
        // gets the general error.
        return Finish(runStatus ? runStatus : HSM_ERROR_GENERAL);
    }
    SetProperty("Message", "cleaningDB", 1);
    if (DWORD status = CleanDatabase()) {
        Failure(static_cast<LONG>(status), "%s: phase3 failed", __LINE__);
        return Finish(status);
    }
    // Written only when all three phases went through, so a report without this line belongs to a
    // run that did not.
    WriteReport(ASSIM_REPORT_COMPLETE, nullptr, nullptr);
    const AssimCounters c = GetCounters();
    REPORT(0, ERR_ALL,
           "%s Summary:  %d immigrants on volume   %d immigrant-references in database   %d "
           "immigrant-references in sync with immigrants   %d immigrant-references newer than "
           "immigrants   %d immigrant-references older than immigrants   %d missing "
           "immigrant-references   %d immigrant-referencess deleted   %d documents deleted (no "
           "immigrants)   %d document propery sheets replaced in database   ",
           name_.c_str(), c.onVolume, c.inDatabase, c.inSync, c.newer, c.older, c.missing,
           c.deleted, c.documentsDeleted, c.sheetsReplaced);
    {
        // Documents that failed do not keep phase 3 or the summary from running, but the run still
        // ends with the first failure as its status.
        CriticalSectionGuard hold(countersLock_.Section());
        runStatus = runStatus_;
    }
    return Finish(runStatus);
}
