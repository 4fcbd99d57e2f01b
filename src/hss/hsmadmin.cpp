/*
 * Answers administration requests with tab-separated tables and carries out changes to volume
 * sets, front panels and migration. A listing empties the output, writes its header, copies the
 * wanted pointers from a global list and writes one row per object through Row. A change reads its
 * arguments from row 1 of the request table, works on the registry key and then on the live
 * object. Column order is shared between each name array and its row writer, so the two must be
 * changed together.
 */
#include "hss/hsmadmin.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hss/budget.h"
#include "hss/cabinet.h"
#include "hss/compart.h"
#include "hss/comptroller.h"
#include "hss/device.h"
#include "hss/jukebox.h"
#include "hss/ledger.h"
#include "hss/passport.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/crt.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/llist.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstatus.h"
#include "tqmisc/tqstring.h"
#include "tqmisc/uquad.h"
#include "tqmisc/vmarray.h"
#include "tqqe/qetable.h"

namespace {

constexpr char MODULE[] = "hsmadmin";

// A macro, so that __LINE__ is the line of the call.
#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// The 18 names stand in the order in which hsmWriteVolumeRow writes its cells; its empty-side row
// has to fill the same 18.
constexpr const char* kVolumeColumns[] = {
    "VolName",        "VolsetName", "DevName",       "JukeboxName",  "SlotNum",      "Orientation",
    "VolMediaFormat", "VolState",   "VolAssimState", "VolReadOnly",  "VolSerialNum", "VolTlm",
    "MaxAllowed",     "MaxCreates", "Ungroomed",     "GroomedClean", "GroomedDirty", "Free"};
// LastWritten is no time: WriteVolsetRow puts the name of the active volume there.
constexpr const char* kVolsetColumns[] = {
    "VolsetName", "NumVols",    "NewPolicy",   "ModPolicy",    "GroomMode",
    "LimitStart", "LimitEnd",   "DeleteStart", "DeleteEnd",    "GroomEnd",
    "MaxAllowed", "MaxCreates", "Ungroomed",   "GroomedClean", "GroomedDirty",
    "Free",       "BackupOf",   "VolType",     "LastWritten"};
constexpr const char* kJukeboxColumns[] = {"JukeboxName",    "DevName",         "JukeboxDrives",
                                           "JukeboxPort",    "JukeboxID",       "JukeboxSlots",
                                           "JukeboxPickers", "JukeboxNeedsInv", "JukeboxSecureFP",
                                           "JukeboxCanExch", "JukeboxCanFlip"};
// After the two names come three groups of count, best priority and earliest deadline, so the
// functions of a summary record must come in the order faults, cleans, deletes.
constexpr const char* kQueueColumns[] = {
    "VolName",     "VolsetName",   "HsmFaults",  "HSMFaultPri",  "HSMFaultTime", "HsmCleans",
    "HSMCleanPri", "HSMCleanTime", "HsmDeletes", "HSMDeletePri", "HSMDeleteTime"};

// Indexed by the policy number, which starts at 1; entry 0 only fills the place. Policy 2 is
// stored as "WhileRunning".
constexpr const char* kFrontPanelTexts[] = {nullptr, "Never", "WhileRunning", "WhileStopped",
                                            "Always"};

// One row of cells: TAB between them, one CR at the end.
class Row {
  public:
    explicit Row(CQString& out) : out_(out) {}
    // The tab goes in front of every cell but the first, and a null text still takes up its cell:
    // "A", null, "C" gives A, tab, tab, C. Nothing ends the row by itself, so each writer has to
    // call End.
    Row& Cell(const char* text) {
        if (cells_++) out_ += '\t';
        out_ += text ? text : "";
        return *this;
    }
    Row& Number(LONG n) {
        char text[16];
        std::snprintf(text, sizeof text, "%ld", static_cast<long>(n));
        return Cell(text);
    }
    Row& Mega(const uquad& bytes) { return Number(static_cast<LONG>(bytes.ToMega())); }
    Row& Mega(ULONGLONG bytes) { return Mega(uquad::FromQuad(bytes)); }
    Row& Time(const FILETIME& time) {
        // 17 digits and the terminating zero.
        char text[18];
        qeFileTimeToText(time, text);
        return Cell(text);
    }
    Row& Empty(int n) {
        for (int i = 0; i < n; ++i) Cell("");
        return *this;
    }
    void End() { out_ += '\r'; }

  private:
    CQString& out_;
    int cells_ = 0;
};

template <size_t N>
void WriteHeader(CQString& out, const char* const (&columns)[N]) {
    Row row(out);
    for (const char* c : columns) row.Cell(c);
    row.End();
}

// The caller's text, or a new one; emptied.
LONG PrepareOutput(CQString*& out, DWORD* rows) {
    if (rows) *rows = 0;
    if (!out) {
        out = new (std::nothrow) CQString();
        if (!out) return TQ_ERROR_NO_MEMORY;
    }
    out->Empty();
    return 0;
}

bool HasText(const char* text) {
    return text && *text;
}

// The cell of row 1 in the column of that name (any case); null when the
// table has no such column or no value row.
const char* RequestCell(const CTextTable& table, const char* column) {
    DWORD index = 0;
    if (!table.FindColumn(column, index) || table.GetRowCount() < 2) return nullptr;
    return table.GetCell(1, index);
}

// A set name that can stand as one registry key and one table cell.
bool PlainSetName(const char* name) {
    const size_t n = std::strlen(name);
    if (n == 0 || n > VOLSET_NAME_CHARS) return false;
    for (const char* p = name; *p; ++p) {
        // Compared as unsigned, since a signed char would make a byte such as 0xE4 negative and
        // the test below 0x20 would refuse it.
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return false;
    }
    // The two names are refused whole; a dot inside a longer name is allowed.
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

DWORD MediaFormatCode(const char* fs) {
    if (!fs) return 0;
    if (_stricmp(fs, "NTFS") == 0) return 1;
    if (_stricmp(fs, "FAT") == 0) return 2;
    if (_stricmp(fs, "WORM") == 0) return 3;
    return 0;
}

// Values outside the known range become 0, so a reader of the table never meets a code it has no
// meaning for.
DWORD PolicyCode(DWORD policy) {
    return policy >= POLICY_SINGLE_VOL && policy <= POLICY_MOST_CONVENIENT ? policy : 0;
}

// Always six cells, so the columns that follow keep their places. The last one, under Free, is
// taken from the deleted count.
void WriteLedgerCells(Row& row, Ledger* ledger) {
    if (!ledger) {
        row.Empty(6);
        return;
    }
    SpaceRecord r{};
    ledger->GetCounts(&r);
    row.Mega(r.maxAllowed).Mega(r.maxCreates).Mega(r.ungroomedBoth).Mega(r.groomedClean);
    row.Mega(r.groomedDirty).Mega(r.deleted);
}

void WriteVolsetRow(CQString& out, VolumeSet* set) {
    Row row(out);
    row.Cell(set->GetName()).Number(set->GetVolumeCount());
    row.Number(static_cast<LONG>(PolicyCode(set->GetAllocNew())));
    row.Number(static_cast<LONG>(PolicyCode(set->GetAllocMod())));
    Ledger* budget = set->GetBudget();
    // The cast gives null both for a plain ledger and for no ledger at all. Either way mode 0 and
    // five empty cells stand in for the six threshold cells.
    if (auto* b = dynamic_cast<Budget*>(budget)) {
        const DWORD mode = b->GetGroomingMode();
        // Only a single mode passes; a combination such as 3 is written as 0.
        row.Number(mode == 1 || mode == 2 || mode == 4 || mode == 8 ? static_cast<LONG>(mode) : 0);
        const BudgetThresholds t = b->GetThresholds();
        row.Mega(t.limitStart).Mega(t.limitEnd).Mega(t.deleteStart).Mega(t.deleteEnd);
        row.Mega(t.groomEnd);
    } else {
        // A plain ledger (no migration engine) applies no thresholds.
        row.Number(0).Empty(5);
    }
    WriteLedgerCells(row, budget);
    row.Cell(set->GetBackupOf().c_str());
    const DWORD type = set->GetVolumeType();
    row.Number(type == VOLSET_TYPE_HARD_DISK ? 1 : type == VOLSET_TYPE_CARTRIDGE ? 2 : 0);
    Volume* active = set->GetActiveVolume();
    row.Cell(active ? active->GetName() : "");
    row.End();
}

void WriteJukeboxRow(CQString& out, Jukebox* jukebox) {
    Row row(out);
    row.Cell(jukebox->GetName()).Cell(jukebox->GetChangerName());
    row.Number(jukebox->GetDriveCount());
    SHORT port = 0, target = 0;
    // An address that cannot be parsed leaves port and ID empty, since 0 would read as a real
    // address.
    if (jukebox->ParseAddress(&port, &target) == 0)
        row.Number(port).Number(target);
    else
        row.Empty(2);
    row.Number(jukebox->GetSlotCount()).Number(jukebox->GetTransportCount());
    row.Number(jukebox->NeedsInventory() ? 1 : 0);
    const DWORD policy = jukebox->GetFrontPanelPolicy();
    row.Number(policy >= FRONT_PANEL_NEVER && policy <= FRONT_PANEL_ALWAYS
                   ? static_cast<LONG>(policy)
                   : 0);
    row.Number(jukebox->CanExchange() ? 1 : 0).Number(jukebox->CanFlip() ? 1 : 0);
    row.End();
}

Device* FindDevice(const char* name) {
    return static_cast<Device*>(DeviceList().Find(name));
}

}  // namespace

LONG hsmWriteVolumeRow(CQString& out, Volume* volume, WORD slot, WORD side) {
    if (out.GetLength() == 0) WriteHeader(out, kVolumeColumns);
    // For slot 4 and side 1 the row is four empty cells, "5", "1" and twelve empty cells: the
    // table counts slots from 1.
    if (!volume) {
        if (slot == HSM_ADMIN_NO_SLOT) return 0;
        Row row(out);
        row.Empty(4).Number(static_cast<LONG>(slot) + 1).Number(side ? 1 : 0).Empty(12);
        row.End();
        return 0;
    }
    // The cabinet is read before the volume's lock is taken, as every row
    // writer does: cabinets call into volumes under their own lock.
    Device* holder = volume->GetCabinetDevice();
    Cabinet* cabinet = holder ? holder->GetCabinet() : nullptr;
    BOOL top = TRUE;
    const WORD at = cabinet ? cabinet->FindVolume(volume, &top) : CABINET_NO_SLOT;
    CriticalSectionGuard hold(volume->LockSection());
    Row row(out);
    row.Cell(volume->GetName()).Cell(volume->GetVolsetName());
    Device* drive = volume->GetDevice();
    // A drive is named only when it is not the jukebox itself, which has its own column next to
    // this one.
    row.Cell(drive && (!cabinet || drive != cabinet->GetJukebox()) ? drive->GetName() : "");
    row.Cell(cabinet ? cabinet->GetName() : "");
    // A volume found in no slot gets two empty cells; slot 0 on the top side is written as "1" and
    // "0".
    if (at == CABINET_NO_SLOT)
        row.Empty(2);
    else
        row.Number(static_cast<LONG>(at) + 1).Number(top ? 0 : 1);
    row.Number(static_cast<LONG>(MediaFormatCode(volume->GetFileSystem())));
    const DWORD state = volume->GetState();
    row.Number(state >= VOLUME_STATE_MOUNTED && state <= VOLUME_STATE_OFFLINE
                   ? static_cast<LONG>(state)
                   : 0);
    const DWORD assim = volume->GetAssimState();
    // Shifted by one, so that 0 is left to mean unknown: a stored 0 is written as 1. VolState
    // above is written unshifted.
    row.Number(assim <= VOLUME_ASSIM_CHECK ? static_cast<LONG>(assim) + 1 : 0);
    row.Number(static_cast<LONG>(volume->GetReadOnly()));
    row.Number(static_cast<LONG>(volume->GetSerialNumber()));
    row.Time(*volume->GetTimeLastModified());
    WriteLedgerCells(row, volume->GetLedger());
    row.End();
    return 0;
}

// An unknown name returns its error with the header already in the output.
LONG hsmListVolsets(const char* name, CQString*& out, DWORD* rows) {
    if (LONG status = PrepareOutput(out, rows)) return status;
    WriteHeader(*out, kVolsetColumns);
    std::vector<VolumeSet*> sets;
    if (name) {
        VolumeSet* set = FindVolumeSet(name);
        if (!set) return HSM_ERROR_VOLSET_NOT_FOUND;
        sets.push_back(set);
    } else {
        sets = SnapshotOf<VolumeSet>(VolumeSetList());
    }
    for (VolumeSet* set : sets) {
        WriteVolsetRow(*out, set);
        if (rows) ++*rows;
    }
    return 0;
}

LONG hsmListVolumes(const char* volsetName, const char* volumeName, CQString*& out, DWORD* rows) {
    if (!HasText(volsetName)) volsetName = nullptr;
    if (!HasText(volumeName)) volumeName = nullptr;
    if (LONG status = PrepareOutput(out, rows)) return status;
    WriteHeader(*out, kVolumeColumns);
    VolumeSet* set = nullptr;
    if (volsetName && !(set = FindVolumeSet(volsetName))) return HSM_ERROR_VOLSET_NOT_FOUND;
    // Rows are written with the list's lock left: volume locks rank before it.
    std::vector<Volume*> volumes = SnapshotOf<Volume>(VolumeList());
    size_t start = 0;
    if (volumeName) {
        while (start < volumes.size() && _stricmp(volumes[start]->GetName(), volumeName) != 0)
            ++start;
        if (start == volumes.size()) return HSM_ERROR_VOLUME_NOT_FOUND;
    }
    // The bound ends the scan early: at one row for a named volume, or as soon as the set's volume
    // count is reached. With both names given, the volume name decides.
    const size_t bound = volumeName ? 1 : set ? set->GetVolumeCount() : volumes.size();
    size_t written = 0;
    for (size_t i = start; i < volumes.size() && written < bound; ++i) {
        Volume* v = volumes[i];
        if (volumeName && _stricmp(v->GetName(), volumeName) != 0) continue;
        // When the named volume belongs to another set it is skipped here and no later one matches
        // the name, so the result is the header and status 0.
        if (set && v->GetVolumeSet() != set) continue;
        if (LONG status = hsmWriteVolumeRow(*out, v, 0, 0)) return status;
        ++written;
        if (rows) ++*rows;
    }
    return 0;
}

LONG hsmListJukeboxes(const char* name, CQString*& out, DWORD* rows) {
    if (LONG status = PrepareOutput(out, rows)) return status;
    WriteHeader(*out, kJukeboxColumns);
    std::vector<Device*> devices;
    // A named device that is no jukebox passes this lookup and is dropped in the loop below, which
    // leaves the header and status 0.
    if (name) {
        Device* d = FindDevice(name);
        if (!d) return HSM_ERROR_DEVICE_NOT_FOUND;
        devices.push_back(d);
    } else {
        devices = SnapshotOf<Device>(DeviceList());
        // Every entry counts against the bound, jukebox or not.
        if (devices.size() > HSM_ADMIN_JUKEBOX_SCAN) devices.resize(HSM_ADMIN_JUKEBOX_SCAN);
    }
    for (Device* d : devices) {
        if (d->GetType() != DEVICE_JUKEBOX) continue;
        auto* jukebox = dynamic_cast<Jukebox*>(d);
        if (!jukebox) continue;
        WriteJukeboxRow(*out, jukebox);
        if (rows) ++*rows;
    }
    return 0;
}

LONG hsmListJukeboxVolumes(const char* name, CQString*& out, DWORD* rows) {
    if (LONG status = PrepareOutput(out, rows)) return status;
    WriteHeader(*out, kVolumeColumns);
    Device* d = name ? FindDevice(name) : nullptr;
    Cabinet* cabinet = d && d->GetType() == DEVICE_JUKEBOX ? d->GetCabinet() : nullptr;
    if (!cabinet) return HSM_ERROR_DEVICE_NOT_FOUND;
    const WORD slots = cabinet->GetSlotCount();
    for (WORD i = 0; i < slots; ++i) {
        Volume* top = nullptr;
        Volume* bot = nullptr;
        // The cabinet is locked only to read the pair. The row writer looks the cabinet up again
        // and takes the volume's lock, so a volume moved in between shows its new place, not slot
        // i.
        cabinet->Lock();
        cabinet->GetSlotVolumes(i, &top, &bot);
        cabinet->Unlock();
        if (!top && !bot) continue;
        // A slot with one volume still gives two rows; the null side becomes an empty-side row for
        // slot i. Slots empty on both sides were skipped above.
        if (LONG status = hsmWriteVolumeRow(*out, top, i, 0)) return status;
        if (LONG status = hsmWriteVolumeRow(*out, bot, i, 1)) return status;
        if (rows) *rows += 2;
    }
    return 0;
}

LONG hsmListRequestQueues(CQString*& out, DWORD* rows) {
    if (LONG status = PrepareOutput(out, rows)) return status;
    WriteHeader(*out, kQueueColumns);
    auto* summary = new (std::nothrow)
        VmArray(static_cast<LONG>(HSM_ADMIN_QUEUE_RECORDS), sizeof(OfflineRequestSummary));
    // An array without capacity counts as out of memory, the same as no object at all.
    if (!summary || summary->GetCapacity() == 0) {
        delete summary;
        return TQ_ERROR_NO_MEMORY;
    }
    LONG status = Passport::SummarizeOfflineRequests(summary);
    // status is tested in the loop, so a failed summary leaves only the header and still reaches
    // the delete below.
    for (DWORD i = 0; status == 0 && i < summary->GetCount(); ++i) {
        const auto* s =
            static_cast<const OfflineRequestSummary*>(summary->At(static_cast<LONG>(i)));
        Row row(*out);
        row.Cell(s->volume->GetName()).Cell(s->volume->GetVolsetName());
        for (const auto& f : s->functions) {
            row.Number(static_cast<LONG>(f.count)).Number(static_cast<LONG>(f.bestPriority));
            row.Time(f.earliestDeadline);
        }
        row.End();
        if (rows) ++*rows;
    }
    delete summary;
    return status;
}

// The name, its form, an existing set and the BackupOf set are checked before anything is made, so
// those refusals have nothing to undo.
LONG hsmCreateVolset(const CTextTable& request) {
    const char* name = RequestCell(request, "VolsetName");
    if (!HasText(name)) return HSM_ERROR_ARGUMENT_MISSING;
    if (!PlainSetName(name)) return HSM_ERROR_BAD_INPUT;
    if (FindVolumeSet(name)) return HSM_ERROR_VOLSET_EXISTS;
    const char* backupOf = RequestCell(request, "BackupOf");
    if (HasText(backupOf) && !FindVolumeSet(backupOf)) return HSM_ERROR_VOLSET_NOT_FOUND;

    const std::string keyName(name);
    auto* key = new (std::nothrow) RegKey(&Settings::VolsetsKey, keyName.c_str());
    if (!key) return TQ_ERROR_NO_MEMORY;
    // A key left from before stays when the request fails: only what this
    // request made is taken away again.
    const bool existed = key->Exists() != 0;
    if (!existed) key->Close();
    if (key->Open(true) == nullptr) {
        delete key;
        return HSM_ERROR_BAD_REGISTRY;
    }
    LONG status = 0;
    auto* set = new (std::nothrow) VolumeSet(keyName.c_str());
    if (!set) {
        status = TQ_ERROR_NO_MEMORY;
    } else {
        // ReadRegistry runs only once ReadProperties has accepted the request; either failure
        // leads to the same clean-up.
        status = set->ReadProperties(key, request);
        if (status == 0) status = set->ReadRegistry(key);
    }
    // On success the pointer is simply dropped, because the set lives on in the global list.
    if (status != 0) {
        if (!existed) key->Delete();
        delete set;  // leaves the global list
    }
    key->Close();
    delete key;
    return status;
}

// Only a backup set without volumes gets past these checks, and neither registry nor list is
// touched before they are done.
LONG hsmDeleteVolset(const CTextTable& request) {
    const char* name = RequestCell(request, "VolsetName");
    if (!HasText(name)) return HSM_ERROR_ARGUMENT_MISSING;
    VolumeSet* set = FindVolumeSet(name);
    if (!set) return HSM_ERROR_VOLSET_NOT_FOUND;
    if (!set->IsBackup()) return HSM_ADMIN_NOT_BACKUP_SET;
    if (set->GetVolumeCount() != 0) return HSM_ERROR_VOLSET_NOT_EMPTY;
    // Taken from the set, not from the request, so the key and the list entry are addressed by the
    // set's own spelling.
    const std::string keyName(set->GetName());
    auto* key = new (std::nothrow) RegKey(&Settings::VolsetsKey, keyName.c_str());
    if (!key) return TQ_ERROR_NO_MEMORY;
    key->Delete();
    delete key;
    // Out of the list only: an agent or a listing that found the set a
    // moment ago may still hold its address, so the object stays.
    VolumeSetList().RemoveMatch(keyName.c_str());
    return 0;
}

// The order is registry, recorded policy, device. A failed write stops before the jukebox is
// touched, while a failure of the device is returned with the new policy already stored and
// recorded.
LONG hsmSetSecureFrontPanel(const CTextTable& request) {
    const char* name = RequestCell(request, "JukeboxName");
    if (!HasText(name)) return HSM_ERROR_ARGUMENT_MISSING;
    Device* d = FindDevice(name);
    if (!d) return HSM_ERROR_DEVICE_NOT_FOUND;
    auto* jukebox = d->GetType() == DEVICE_JUKEBOX ? dynamic_cast<Jukebox*>(d) : nullptr;
    if (!jukebox) return HSM_ERROR_JUKEBOX_UNSUPPORTED;
    const char* text = RequestCell(request, "JukeboxSecureFP");
    char* end = nullptr;
    const long policy = HasText(text) ? std::strtol(text, &end, 10) : 0;
    // The missing text is tested first because end is still null then. "3" passes, "3x" stops at
    // the x and is refused, and "0" and "5" fall outside the range.
    if (!HasText(text) || *end != '\0' || policy < FRONT_PANEL_NEVER || policy > FRONT_PANEL_ALWAYS)
        return HSM_ERROR_ARGUMENT_MISSING;
    Compartment* compartment = jukebox->GetCompartment();
    if (!compartment) {
        REPORT(HSM_ERROR_GENERAL, ERR_ALL, "Jukebox %s belongs to no compartment", name);
        return HSM_ERROR_GENERAL;
    }
    // The jukebox's key lies under its compartment's key, hence the need for a compartment above.
    const std::string path = std::string(compartment->GetName()) + "\\" + jukebox->GetName();
    auto* key = new (std::nothrow) RegKey(&Settings::CompartmentsKey, path.c_str());
    // A null key gives a null value, so the one test below covers both allocations, and deleting a
    // null key does nothing.
    auto* value = key ? new (std::nothrow) RegValue(key, "SecureFrontPanel", REG_SZ) : nullptr;
    if (!value) {
        delete key;
        return TQ_ERROR_NO_MEMORY;
    }
    value->SetText(kFrontPanelTexts[policy]);
    // Read before the delete, since the result of the write is kept in the value object. The value
    // goes before the key it was built on.
    const DWORD written = value->LastWriteError();
    delete value;
    key->Close();
    delete key;
    if (written != ERROR_SUCCESS) {
        // Nothing changed: the policy would not survive a restart.
        REPORT(static_cast<LONG>(written), ERR_ALL, "Writing SecureFrontPanel of jukebox %s",
               jukebox->GetName());
        return HSM_ERROR_BAD_REGISTRY;
    }
    // The listing and the shutdown follow the new policy from now on.
    jukebox->SetFrontPanelPolicy(static_cast<DWORD>(policy));
    return jukebox->SetFrontPanel(static_cast<DWORD>(policy));
}

// Any nonzero argument is passed on as TRUE, and the Comptroller's own status is returned.
LONG hsmEnableMigration(BOOL enable) {
    Comptroller* comptroller = GetComptroller();
    if (!comptroller) return TQ_ERROR_NOT_INITIALIZED;
    return comptroller->EnableGrooming(enable ? TRUE : FALSE);
}
