#include "hss/assim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "hss/hsmagency.h"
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
#include "tqqe/qeschema.h"
#include "tqqe/qesearch.h"

namespace {

constexpr char MODULE[] = "assim";

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

constexpr LONG kRowLimit = 2147483647;

// The report kind of each of Flag bits 8 to 16.
constexpr DWORD kReportBitKinds[ASSIM_REPORT_KINDS] = {2, 1, 3, 4, 6, 5, 7, 8, 0};

constexpr const char* kReportTexts[ASSIM_REPORT_KINDS] = {
    "assimilation complete",         "create immigrant pointer",   "unchanged immigrant pointer",
    "update immigrant pointer",      "delete immigrant pointer",   "create database properties",
    "unchanged database properties", "update database properties", "delete database properties"};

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
    if (!std::is_sorted(first, first + count, byName)) std::sort(first, first + count, byName);
}

}  // namespace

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
      progressInterval_(Settings::HSM::AssimProgInter.GetNumber()) {
    // An interval of 0 would divide nothing: every row counts.
    if (progressInterval_ == 0) progressInterval_ = 1;
    DWORD initial = Settings::HSM::AssimInitAlloc.GetNumber();
    if (!references_.Reserve(initial ? initial : 1))
        HssFatal(TQ_ERROR_NO_MEMORY, "assimilation references", MODULE, __LINE__);
}

AssimilationAgent::~AssimilationAgent() {
    CloseReport();
    ReleaseHeldVolume();
}

void AssimilationAgent::Failure(LONG status, const char* text, unsigned line) {
    if (AssimCrash()) {
        char message[600];
        std::snprintf(message, sizeof message, text, name_.c_str());
        HssFatal(status, message, MODULE, line);
    }
    ErrorPrintf(ErrorThreadRecord(), status, ERR_ALL, 0, MODULE, line, text, name_.c_str());
}

void AssimilationAgent::SetStatus(DWORD status, const char* message) {
    SetNumberProperty("Status", static_cast<LONG>(status), 1);
    if (message) SetProperty("Message", message, 1);
}

void AssimilationAgent::ReleaseHeldVolume() {
    if (!volumeHeld_) return;
    volumeHeld_ = false;
    if (DWORD status = HsmAgency::ReleaseVolume(*this, volume_, VOLUME_MODE_ON))
        REPORT(static_cast<LONG>(status), ERR_ALL, "%s: cannot release volume", name_.c_str());
}

const AssimReference* AssimilationAgent::GetReference(DWORD i) const {
    return i < references_.GetCount() ? &references_[i] : nullptr;
}

DWORD AssimilationAgent::SetSpec(const char* request, DWORD& runMode) {
    dominant_ = true;
    runMode = AGENT_RUN_OWN_THREAD;
    PropertyTable table;
    DWORD status = table.Parse(request ? request : "");
    auto finish = [&](DWORD result) {
        SetStatus(result, result ? "failed" : "waiting");
        if (result) {
            CloseReport();
            ReleaseHeldVolume();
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
    SetProperty("VolName", volume_->GetName(), 1);
    name_ = std::string("Assimilation of ") + volume_->GetName();
    REPORT(0, ERR_ALL, "%s: begining", name_.c_str());

    const DWORD state = volume_->GetState();
    if (state < VOLUME_STATE_MOUNTED || state > VOLUME_STATE_IN_CABINET)
        return finish(HSM_ERROR_VOLUME_NOT_AVAILABLE);
    VolumeSet* set = volume_->GetVolumeSet();
    if (set && set->IsBackup()) return finish(HSM_ERROR_BACKUP_ASSIMILATE);
    status = HsmAgency::AcquireVolume(*this, volume_, HSM_CANCEL_NONE, nullptr);
    if (status == HSM_ERROR_ADMINISTERED) return finish(status);
    if (status != 0)
        HssFatal(static_cast<LONG>(status), "cannot exclusively acquire volume", MODULE, __LINE__);
    volumeHeld_ = true;

    // A Flag that is not a plain decimal number is refused like a bad bit.
    const char* flagText = table.GetValue("Flag", 1);
    ULONGLONG flags = 0;
    if (flagText) {
        char* end = nullptr;
        flags = std::strtoull(flagText, &end, 10);
        if (*end != '\0' || flags > 0xFFFFFFFFull) return finish(TQ_ERROR_BAD_FLAG);
    }
    flags_ = static_cast<DWORD>(flags);
    if (flags_ & ~ASSIM_VALID_FLAGS) return finish(TQ_ERROR_BAD_FLAG);
    separator_ = (flags_ & ASSIM_CRLF_SEPARATOR) ? "\r\n" : "\t";
    for (DWORD bit = 0; bit < ASSIM_REPORT_KINDS; ++bit)
        kinds_[kReportBitKinds[bit]] = (flags_ & (0x100u << bit)) ? 'T' : 'F';
    if (flags_ & ASSIM_REPORT_BITS) {
        const char* folder = table.GetValue("ReportFile", 1);
        if ((status = OpenReport(folder))) return finish(status);
    }
    return finish(0);
}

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
        CreateDirectoryA(HomePath("log").c_str(), nullptr);
    }
    // The volume's name is plain (no separator): the file stays in the folder.
    path += std::string(volume_->GetName()) + ".txt";
    if (path.size() >= ASSIM_REPORT_PATH_CHARS) {
        REPORT(HSM_ERROR_ASSIMILATION_REPORT, ERR_ALL, "%s: report path too long", name_.c_str());
        return HSM_ERROR_ASSIMILATION_REPORT;
    }
    // Replaced only when it is a regular file, never through a link.
    report_ = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_REGULAR_FILE_ONLY, nullptr);
    if (report_ == INVALID_HANDLE_VALUE) {
        report_ = nullptr;
        ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(GetLastError()), ERR_ALL, 0, MODULE,
                    __LINE__, "%s: Opening assimilation report file failed", name_.c_str());
        return HSM_ERROR_ASSIMILATION_REPORT;
    }
    reportPath_ = path;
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

DWORD AssimilationAgent::WriteReport(DWORD kind, const CProp* first, const CProp* second) {
    if (!dominant_) HssFatal(HSM_ERROR_GENERAL, "dominate agent", MODULE, __LINE__);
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
        kinds_[kind] = 'F';
        ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(status ? status : GetLastError()),
                    ERR_ALL, 0, MODULE, __LINE__, "%s: writeFile", name_.c_str());
    }
    return 0;
}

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
            entry->shortName = static_cast<DWORD>(shortName);
            entry->matched = 0;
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
    counters_.inDatabase = rows;
    SetNumberProperty("dbPointersScanned", static_cast<LONG>(rows), 1);
    return 0;
}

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

DWORD AssimilationAgent::Finish(DWORD status) {
    CloseReport();
    ReleaseHeldVolume();
    dominant_ = false;
    SetStatus(status, status ? "failed" : "complete");
    return status;
}

DWORD AssimilationAgent::CheckVolume() {
    if (volume_->GetState() != VOLUME_STATE_MOUNTED) {
        // The crowd that would ask a Migrator for the mount is not built.
        REPORT(HSM_ERROR_VOLUME_NOT_AVAILABLE, ERR_ALL,
               "%s: the volume must be mounted for a check-only assimilation", name_.c_str());
        return HSM_ERROR_VOLUME_NOT_AVAILABLE;
    }
    VolumeEnumerator* enumerator = nullptr;
    if (LONG opened = volume_->OpenEnumerator(&enumerator, nullptr)) {
        Failure(opened, "%s: cannot enumerate volume", __LINE__);
        return static_cast<DWORD>(opened);
    }
    const bool readAll = (flags_ & (ASSIM_UPDATE_ALL | ASSIM_RECONCILE_SHEETS)) != 0;
    DWORD result = 0;
    for (;;) {
        DWORD n = 0;
        const LONG next = enumerator->ZEPFindNext(&n);
        if (next == HSM_ERROR_STREAM_NOT_FOUND) break;
        if (next != 0) {
            Failure(next, "%s: ZEPFindNext failed", __LINE__);
            result = static_cast<DWORD>(next);
            break;
        }
        VolumeDocumentInfo info{};
        if (LONG read = enumerator->GetDocumentInfo(n, &info)) {
            Failure(read, "%s: reading the document's files failed", __LINE__);
            continue;
        }
        AssimReference* ref = FindReferenceEntry(n);
        const int order = ref ? CompareFileTimes(ref->tlm, info.tlm) : 0;
        ++counters_.onVolume;
        if (!ref)
            ++counters_.missing;
        else if (order == 0)
            ++counters_.inSync;
        else if (order < 0)
            ++counters_.older;
        else
            ++counters_.newer;
        if (ref) ref->matched = 1;
        HsmStatistics.HsmAssimilates.fetch_add(1);
        if (counters_.onVolume == 1) SetProperty("Message", "scanningVolume", 1);
        if (counters_.onVolume % progressInterval_ == 0) {
            SetNumberProperty("immigrantsScanned", static_cast<LONG>(counters_.onVolume), 1);
            SetNumberProperty("immigrantsIncorrect",
                              static_cast<LONG>(counters_.onVolume - counters_.inSync), 1);
            SetNumberProperty("ProgNumer", static_cast<LONG>(counters_.onVolume), 1);
        }
        if (ref && order == 0 && !readAll) continue;
        CProp sheet;
        if (LONG read = volume_->ReadPropertyFile(n, &sheet, FALSE)) {
            Failure(read, "%s: reading property sheet from volume", __LINE__);
            continue;
        }
        if (!ref) {
            WriteReport(ASSIM_REPORT_CREATE_POINTER, &sheet, nullptr);
            continue;
        }
        CProp stored;
        const bool inDatabase = stored.Load(sheet.Fields().uniqueID) == 0;
        WriteReport(order == 0 ? ASSIM_REPORT_UNCHANGED_POINTER : ASSIM_REPORT_UPDATE_POINTER,
                    &sheet, inDatabase ? &stored : nullptr);
    }
    volume_->CloseEnumerator();
    if (result != 0) return result;

    SetProperty("Message", "cleaningDB", 1);
    for (DWORD i = 0; i < references_.GetCount(); ++i) {
        const AssimReference& r = references_[i];
        if (r.matched) continue;
        ++counters_.deleted;
        HsmStatistics.HsmAssimilates.fetch_add(1);
        CProp sheet;
        if (sheet.Load(r.id) != 0) {
            sheet = CProp();
            sheet.SetUniqueID(r.id);
        }
        WriteReport(ASSIM_REPORT_DELETE_POINTER, nullptr, &sheet);
    }
    return 0;
}

AssimReference* AssimilationAgent::FindReferenceEntry(DWORD shortName) {
    return const_cast<AssimReference*>(FindReference(shortName));
}

DWORD AssimilationAgent::DoWork() {
    if (!dominant_) HssFatal(HSM_ERROR_GENERAL, "dominate agent", MODULE, __LINE__);
    SetProperty("Message", "scanningDB", 1);
    if (DWORD status = ScanDatabase()) {
        Failure(static_cast<LONG>(status), "%s: phase1 failed", __LINE__);
        return Finish(status);
    }
    if (!(flags_ & ASSIM_CHECK_ONLY)) {
        // Creating, correcting and deleting references is not built: a run
        // that would change the database changes nothing and fails.
        REPORT(HSM_ERROR_GENERAL, ERR_ALL,
               "%s: this server can only check a volume (Flag 0x1); %u references read, nothing "
               "changed",
               name_.c_str(), counters_.inDatabase);
        return Finish(HSM_ERROR_GENERAL);
    }
    SetProperty("Message", "waitingForVolume", 1);
    if (DWORD status = CheckVolume()) return Finish(status);
    WriteReport(ASSIM_REPORT_COMPLETE, nullptr, nullptr);
    const AssimCounters& c = counters_;
    REPORT(0, ERR_ALL,
           "%s Summary:  %d immigrants on volume   %d immigrant-references in database   %d "
           "immigrant-references in sync with immigrants   %d immigrant-references newer than "
           "immigrants   %d immigrant-references older than immigrants   %d missing "
           "immigrant-references   %d immigrant-referencess deleted   %d documents deleted (no "
           "immigrants)   %d document propery sheets replaced in database   ",
           name_.c_str(), c.onVolume, c.inDatabase, c.inSync, c.newer, c.older, c.missing,
           c.deleted, c.documentsDeleted, c.sheetsReplaced);
    return Finish(0);
}
