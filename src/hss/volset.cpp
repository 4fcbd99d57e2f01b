#include "hss/volset.h"

#include <strings.h>

#include "hss/hssreport.h"

namespace {
constexpr const char* MODULE = "volume";

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

ULONGLONG Quad(const FILETIME& t) {
    return static_cast<ULONGLONG>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
}
}  // namespace

DWORD VolumePolicyFromText(const char* text, DWORD fallback) {
    static const struct {
        const char* text;
        DWORD code;
    } policies[] = {{"SingleVol", POLICY_SINGLE_VOL},
                    {"OrigVol", POLICY_ORIG_VOL},
                    {"MostFree", POLICY_MOST_FREE},
                    {"MostConvenient", POLICY_MOST_CONVENIENT}};
    for (const auto& p : policies)
        if (text && strcasecmp(text, p.text) == 0) return p.code;
    return fallback;
}

VolumeSet::VolumeSet(const char* name, DWORD allocNew, DWORD allocMod)
    : name_(name),
      allocNew_(allocNew),
      allocMod_(allocMod),
      budget_(this, LEDGER_OWNER_VOLSET, nullptr) {}

LONG VolumeSet::AddVolume(Volume* volume, BOOL lastWritten) {
    // Under the lock: volumes arrive while the server runs (a medium loaded
    // and configured) and the member list must not move under a choice.
    RootLock hold(this);
    for (Volume* v : volumes_)
        if (strcasecmp(v->GetName(), volume->GetName()) == 0) return HSM_ERROR_VOLUME_IN_USE;
    volumes_.push_back(volume);
    if (lastWritten &&
        (!active_ || Quad(*volume->GetTimeLastModified()) > Quad(*active_->GetTimeLastModified())))
        active_ = volume;
    return 0;
}

bool VolumeSet::IsUsable(Volume* volume, bool newDocument) {
    if (!volume) return false;
    DWORD state = volume->GetState();
    if (state == VOLUME_STATE_OFFLINE || state == VOLUME_STATE_IN_DRIVE ||
        state == VOLUME_STATE_UNKNOWN)
        return false;
    if (volume->GetStopUseCode() != 0) return false;
    if (newDocument && !volume->GetLedger()->CanCreate()) return false;
    return true;
}

Volume* VolumeSet::FindMostFreeVolume(bool mountedOnly, bool newDocument) {
    for (int pass = 0; pass < 2; ++pass) {
        Volume* best = nullptr;
        uquad bestFree;
        for (Volume* v : volumes_) {
            if (!IsUsable(v, newDocument)) continue;
            if (mountedOnly && v->GetState() != VOLUME_STATE_MOUNTED) continue;
            SpaceRecord counts;
            v->GetLedger()->GetCounts(&counts);
            uquad free = counts.deleted;
            if (free < bestFree) continue;
            if (free > bestFree || (best && strcasecmp(v->GetName(), best->GetName()) < 0))
                best = v, bestFree = free;
        }
        if (best || pass == 1 || volumes_.empty()) return best;
        for (Volume* v : volumes_) v->StopUse(0);
        REPORT(0, ERR_ALL, "Retrying all volumes in volset %s", name_.c_str());
    }
    return nullptr;
}

Volume* VolumeSet::ChooseVolume(Volume* previous) {
    RootLock hold(this);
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
    RootLock hold(this);
    for (Volume* v : volumes_)
        if (v->GetStopUseCode() == 0) return true;
    return false;
}

Volume* VolumeSet::GetActiveVolume() {
    RootLock hold(this);
    return active_;
}

std::size_t VolumeSet::VolumeCount() {
    RootLock hold(this);
    return volumes_.size();
}
