#include "hss/volset.h"

#include <algorithm>

#include <atomic>
#include <cstring>
#include <new>

#include "hss/cabinet.h"
#include "hss/device.h"
#include "platform/crt.h"
#include "tqmisc/convert.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/hssstatus.h"
#include "tqqe/qetable.h"

namespace {
constexpr const char* MODULE = "volset";

// A member name as the set compares them: in any case ("C" locale folding,
// as _stricmp).
std::string FoldedName(const char* name) {
    std::string key = name;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}
// The tie-break key of the most free volume: a volume name or a location.
constexpr std::size_t VOLSET_KEY_SIZE = 33;

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

std::atomic<BudgetHook*> budgetHook{nullptr};

bool HasControl(const char* text) {
    for (const char* p = text; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return true;
    return false;
}

// A name that can stand as one registry key below HSM\Volsets.
bool PlainSetName(const char* name) {
    return std::strlen(name) <= VOLSET_NAME_CHARS && !HasControl(name) &&
           !std::strpbrk(name, "\\/%:") && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

// A folder on the volume's own drive: no drive, no climbing out of the drive
// by "..", and no conversion but the one %s that the volume name fills.
bool PlainFolder(const char* folder) {
    if (std::strlen(folder) > VOLSET_CFGDIR_CHARS || HasControl(folder) || std::strchr(folder, ':'))
        return false;
    int names = 0;
    for (const char* p = std::strchr(folder, '%'); p; p = std::strchr(p + 2, '%'))
        if (p[1] != 's' || ++names > 1) return false;
    const char* part = folder;
    while (true) {
        std::size_t n = std::strcspn(part, "\\/");
        if (n == 2 && part[0] == '.' && part[1] == '.') return false;
        if (part[n] == '\0') break;
        part += n + 1;
    }
    return true;
}

std::string Cut(const std::string& text, std::size_t chars) {
    return text.size() > chars ? text.substr(0, chars) : text;
}

// The first row's cell of the column, or null when the table has no such
// column; a table without a value row gives the empty text.
const char* RequestValue(const CTextTable& table, const char* column) {
    DWORD index = 0;
    if (!table.FindColumn(column, index)) return nullptr;
    const char* cell = table.GetRowCount() > 1 ? table.GetCell(1, index) : nullptr;
    return cell ? cell : "";
}

}  // namespace

const RegEnumEntry VolumePolicyTable[] = {{"SingleVol", POLICY_SINGLE_VOL},
                                          {"OrigVol", POLICY_ORIG_VOL},
                                          {"MostFree", POLICY_MOST_FREE},
                                          {"MostConvenient", POLICY_MOST_CONVENIENT},
                                          {nullptr, 0}};

DWORD VolumePolicyFromText(const char* text, DWORD fallback) {
    for (const RegEnumEntry* p = VolumePolicyTable; p->name; ++p)
        if (text && _stricmp(text, p->name) == 0) return p->number;
    return fallback;
}

void SetBudgetHook(BudgetHook* hook) {
    budgetHook.store(hook);
}

BudgetHook* GetBudgetHook() {
    return budgetHook.load();
}

llist& VolumeSetList() {
    // Never destroyed, as the volume and drive lists: sets live until the
    // process ends, and volumes still name them then.
    static llist* list = new llist;
    return *list;
}

VolumeSet* FindVolumeSet(const char* name) {
    if (!name) return nullptr;
    return static_cast<VolumeSet*>(VolumeSetList().Find(name));
}

VolumeSet::VolumeSet(const char* name, DWORD allocNew, DWORD allocMod)
    : LockableRoot(LockKind::VolumeSet),
      allocNew_(allocNew),
      allocMod_(allocMod),
      name_(Cut(name ? name : "", VOLSET_NAME_CHARS)) {
    budgetHook_ = GetBudgetHook();
    budget_ = budgetHook_ ? budgetHook_->CreateBudget(this)
                          : new (std::nothrow) Ledger(this, LEDGER_OWNER_VOLSET, nullptr);
    if (!budget_) HssFatal(HSM_ERROR_NO_MEMORY, "budget", MODULE, __LINE__);
    VolumeSetList().Append(this);
}

VolumeSet::~VolumeSet() {
    VolumeSetList().Remove(static_cast<root*>(this));
    if (!budgetHook_) delete budget_;
}

bool VolumeSet::SetLowLoadGrooming() {
    if (!budgetHook_) return false;
    budgetHook_->SetLowLoadGrooming(budget_);
    return true;
}

bool VolumeSet::keymatch(rootkey key) {
    return key && _strnicmp(name_.c_str(), static_cast<const char*>(key), 33) == 0;
}

DWORD VolumeSet::GetAllocNew() {
    CriticalSectionGuard hold(LockSection());
    return allocNew_;
}

DWORD VolumeSet::GetAllocMod() {
    CriticalSectionGuard hold(LockSection());
    return allocMod_;
}

DWORD VolumeSet::GetVolumeType() {
    CriticalSectionGuard hold(LockSection());
    return volumeType_;
}

void VolumeSet::SetVolumeType(DWORD type) {
    CriticalSectionGuard hold(LockSection());
    if (volumeType_ != VOLSET_TYPE_NONE && volumeType_ != type)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "mixing volume types", MODULE, __LINE__);
    volumeType_ = type;
}

std::string VolumeSet::GetBackupOf() {
    CriticalSectionGuard hold(LockSection());
    return backupOf_;
}

bool VolumeSet::IsBackup() {
    CriticalSectionGuard hold(LockSection());
    return !backupOf_.empty();
}

std::string VolumeSet::GetVolCfgDir() {
    CriticalSectionGuard hold(LockSection());
    return volCfgDir_;
}

bool VolumeSet::IsVolNameInPath() {
    CriticalSectionGuard hold(LockSection());
    return volNameInPath_;
}

LONG VolumeSet::ReadRegistry(RegKey* key) {
    RegValue cfgDirValue(key, "VolCfgDir", REG_SZ, "\\");
    std::string cfgDir = Cut(cfgDirValue.GetText(), VOLSET_CFGDIR_CHARS);
    if (cfgDir.empty()) {
        CriticalSectionGuard hold(LockSection());
        volCfgDir_.clear();
        return HSM_ERROR_GENERAL;
    }
    RegValue nameInPath(key, "VolNameInPath", REG_SZ, static_cast<const char*>(nullptr));
    RegValue backupOf(key, "BackupOf", REG_SZ, "");
    RegValue allocNew(key, "AllocNew", REG_SZ, "MostFree");
    RegValue allocMod(key, "AllocMod", REG_SZ, "OrigVol");
    {
        CriticalSectionGuard hold(LockSection());
        volCfgDir_ = cfgDir;
        volNameInPath_ = nameInPath.GetBool();
        backupOf_ = Cut(backupOf.GetText(), VOLSET_NAME_CHARS);
        allocNew_ = allocNew.GetEnum(VolumePolicyTable);
        allocMod_ = allocMod.GetEnum(VolumePolicyTable);
    }
    if (!budgetHook_) {
        // No budget support in this server yet: the set grooms nothing and
        // warns of nothing. Thresholds an operator configured must not be
        // dropped unseen, so a Budget key is reported to every sink.
        RegKey budgetKey(key, "Budget");
        if (budgetKey.Exists())
            REPORT(HSM_ERROR_GENERAL, ERR_ALL,
                   "Volset %s budget thresholds in its Budget key are not applied: budgets are "
                   "not available",
                   name_.c_str());
        else
            REPORT(0, ERR_TRACE, "Volset %s budget thresholds not read: budgets are not available",
                   name_.c_str());
        return 0;
    }
    if (budgetHook_->ReadSettings(budget_, key) != 0)
        HssFatal(HSM_ERROR_BAD_REGISTRY, "volset budget", MODULE, __LINE__);
    return 0;
}

LONG VolumeSet::ReadProperties(RegKey* key, const CTextTable& table) {
    const char* backupOf = RequestValue(table, "BackupOf");
    const char* cfgDir = RequestValue(table, "VolCfgDir");
    if (!cfgDir) cfgDir = "\\";
    // Both come from an administration request: the backup name becomes a
    // key name and the folder a path (and a format) on every drive.
    if ((backupOf && !PlainSetName(backupOf)) || !PlainFolder(cfgDir)) return HSM_ERROR_BAD_INPUT;
    if (backupOf) {
        RegValue value(key, "BackupOf", REG_SZ, "");
        value.SetText(backupOf);
        if (value.LastWriteError() != ERROR_SUCCESS)
            return static_cast<LONG>(value.LastWriteError());
    }
    RegValue value(key, "VolCfgDir", REG_SZ, "\\");
    value.SetText(cfgDir);
    return static_cast<LONG>(value.LastWriteError());
}

void VolumeSet::LogBudget() {
    SpaceRecord c;
    budget_->GetCounts(&c);
    const double allowed = c.maxAllowed.ToMega();
    const double creates = c.maxCreates.ToMega();
    const double used = (c.ungroomedBoth + c.groomedClean + c.groomedDirty).ToMega();
    const double freeMB = c.deleted.ToMega();
    const double usedShare = allowed == 0 ? 0 : used * 100 / allowed;
    const double freeShare = allowed == 0 ? 0 : freeMB * 100 / allowed;
    REPORT(0, ERR_ALL,
           "Volset %s will allow up to a maximum of %0.1f MB of disk space reserving %0.1f MB for "
           "modifying existing documents.    %0.1f MB (%0.1f%%) currently in use.    %0.1f MB "
           "(%0.1f%%) currently free.",
           name_.c_str(), allowed, allowed - creates, used, usedShare, freeMB, freeShare);
}

LONG VolumeSet::AddVolume(Volume* volume, BOOL lastWritten) {
    // Under the lock: volumes arrive while the server runs (a medium loaded
    // and configured) and the member list must not move under a choice.
    CriticalSectionGuard hold(LockSection());
    DWORD& named = memberNames_[FoldedName(volume->GetName())];
    if (named != 0) return HSM_ERROR_VOLUME_IN_USE;
    ++named;
    volumes_.push_back(volume);
    // Times within the file-time tolerance are equal, and equal keeps the
    // active volume the set already has.
    if (lastWritten && (!active_ || CompareFileTimes(*volume->GetTimeLastModified(),
                                                     *active_->GetTimeLastModified()) > 0))
        active_ = volume;
    return 0;
}

void VolumeSet::MemberRenamed(Volume* volume, const char* oldName) {
    CriticalSectionGuard hold(LockSection());
    if (std::find(volumes_.begin(), volumes_.end(), volume) == volumes_.end()) return;
    ForgetName(oldName);
    ++memberNames_[FoldedName(volume->GetName())];
}

void VolumeSet::ForgetName(const char* name) {
    auto at = memberNames_.find(FoldedName(name));
    if (at == memberNames_.end()) return;
    if (--at->second == 0) memberNames_.erase(at);
}

bool VolumeSet::RemoveMember(Volume* volume) {
    CriticalSectionGuard hold(LockSection());
    for (Volume*& v : volumes_) {
        if (v != volume) continue;
        ForgetName(volume->GetName());
        v = volumes_.back();
        volumes_.pop_back();
        // The caller may destroy it: the set must not keep choosing it.
        if (active_ == volume) active_ = nullptr;
        return true;
    }
    return false;
}

bool VolumeSet::IsUsable(Volume* volume, bool newDocument) {
    if (!volume) return false;
    DWORD state = volume->GetState();
    if (state == VOLUME_STATE_OFFLINE || state == VOLUME_STATE_IN_DRIVE ||
        state == VOLUME_STATE_UNKNOWN)
        return false;
    // An exclusive agent means the volume is being administered.
    if (volume->GetExclusiveAgent() != nullptr) return false;
    if (volume->GetStopUseCode() != 0) return false;
    if (volume->GetAssimState() == VOLUME_ASSIM_NEEDED) return false;
    if (newDocument && !volume->GetLedger()->CanCreate()) return false;
    return true;
}

Volume* VolumeSet::FindMostFreeVolume(bool mountedOnly, bool newDocument) {
    if (volumes_.empty()) return nullptr;
    for (int pass = 0; pass < 2; ++pass) {
        Volume* best = nullptr;
        uquad bestFree;
        char bestKey[VOLSET_KEY_SIZE] = "";
        for (Volume* v : volumes_) {
            if (!IsUsable(v, newDocument)) continue;
            if (mountedOnly && v->GetState() != VOLUME_STATE_MOUNTED) continue;
            uquad free;
            v->GetFreeSpace(&free);
            if (free < bestFree) continue;
            // Equal space goes to the smaller key: a jukebox volume's
            // location text (the slot first, in four digits), else its name.
            char key[VOLSET_KEY_SIZE] = "";
            Device* cabinetDevice = v->GetCabinetDevice();
            Cabinet* cabinet = cabinetDevice ? cabinetDevice->GetCabinet() : nullptr;
            if (cabinet) {
                char location[CABINET_LOCATION_SIZE] = "";
                if (cabinet->GetLocationText(v, location) == 0)
                    std::snprintf(key, sizeof key, "%s", location);
            } else {
                std::snprintf(key, sizeof key, "%s", v->GetName());
            }
            // Nothing is less than the empty key: a volume with no free
            // space never wins.
            if (free > bestFree || _stricmp(key, bestKey) < 0) {
                best = v;
                bestFree = free;
                std::memcpy(bestKey, key, sizeof bestKey);
            }
        }
        if (best || pass == 1) return best;
        for (Volume* v : volumes_) v->StopUse(0);
        REPORT(0, ERR_ALL, "Retrying all volumes in volset %s", name_.c_str());
    }
    return nullptr;
}

Volume* VolumeSet::ChooseVolume(Volume* previous) {
    CriticalSectionGuard hold(LockSection());
    bool newDocument = previous == nullptr;
    DWORD policy = newDocument ? allocNew_ : allocMod_;
    bool switching = active_ == nullptr;
    Volume* candidate = nullptr;
    while (policy != 0) {
        switch (policy) {
            case POLICY_SINGLE_VOL:
                candidate = active_;
                switching = true;
                policy = POLICY_MOST_FREE;
                break;
            case POLICY_ORIG_VOL:
                candidate = previous;
                policy = allocNew_ == POLICY_ORIG_VOL ? POLICY_MOST_FREE : allocNew_;
                break;
            case POLICY_MOST_FREE:
                candidate = FindMostFreeVolume(false, newDocument);
                policy = 0;
                break;
            case POLICY_MOST_CONVENIENT:
                candidate = previous && previous->GetState() == VOLUME_STATE_MOUNTED
                                ? previous
                                : FindMostFreeVolume(true, newDocument);
                policy = POLICY_MOST_FREE;
                break;
            default:
                HssFatal(HSM_ERROR_INCONSISTENCY, "Bad VolPol", MODULE, __LINE__);
        }
        if (IsUsable(candidate, newDocument)) break;
        candidate = nullptr;
    }
    if (switching && candidate != active_) {
        REPORT(0, ERR_ALL, "Volset %s switching volumes", name_.c_str());
        if (active_) active_->MarkRowChanged();
        if (candidate) candidate->MarkRowChanged();
        active_ = candidate;
    }
    if (!candidate)
        REPORT(HSM_ERROR_NO_VOLUME, ERR_ALL, "Volset %s couldn't assign volume", name_.c_str());
    return candidate;
}

bool VolumeSet::AnyVolumeInUse() {
    CriticalSectionGuard hold(LockSection());
    for (Volume* v : volumes_)
        if (v->GetStopUseCode() == 0) return true;
    return false;
}

LONG VolumeSet::MarkOfflineVolumes() {
    // The walk writes rows: it works on a copy of the member list so that
    // choices are not held up by the database.
    std::vector<Volume*> members;
    {
        CriticalSectionGuard hold(LockSection());
        members = volumes_;
    }
    LONG result = 0;
    for (Volume* v : members) {
        Device* cabinetDevice = v->GetCabinetDevice();
        Cabinet* cabinet = cabinetDevice ? cabinetDevice->GetCabinet() : nullptr;
        LONG status = 0;
        if (cabinet) {
            if (cabinet->HasVolume(v)) continue;
            REPORT(0, ERR_ALL, "Volume %s removed from device %s", v->GetName(),
                   cabinetDevice->GetName());
            v->SetCabinetDevice(nullptr);
            v->SetState(VOLUME_STATE_OFFLINE, nullptr);
            status = v->WriteRow(TRUE, FALSE);
        } else {
            DWORD state = v->GetState();
            if (state == VOLUME_STATE_MOUNTED || state == VOLUME_STATE_IN_DRIVE) continue;
            REPORT(HSM_ERROR_VOLUME_NOT_FOUND, ERR_TRACE_LOG, "Volume %s is offline", v->GetName());
            v->SetCabinetDevice(nullptr);
            v->SetState(VOLUME_STATE_OFFLINE, nullptr);
            status = v->WriteRow(FALSE, FALSE);
        }
        if (status != 0 && result == 0) result = status;
    }
    return result;
}

Volume* VolumeSet::GetActiveVolume() {
    CriticalSectionGuard hold(LockSection());
    return active_;
}

Volume* VolumeSet::GetVolume(DWORD i) {
    CriticalSectionGuard hold(LockSection());
    return i < volumes_.size() ? volumes_[i] : nullptr;
}

WORD VolumeSet::GetVolumeCount() {
    CriticalSectionGuard hold(LockSection());
    return static_cast<WORD>(volumes_.size());
}
