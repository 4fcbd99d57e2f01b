/*
 * Two agents that take volumes out of service. One ejects a cartridge to the mail slot and sets
 * the volumes on both its sides offline; the other removes each volume its request names from its
 * volume set, then ejects the cartridge if its other side holds no volume. In both, SetSpec checks
 * the request and keeps what DoWork needs, and DoWork acquires a volume before changing it and
 * reports through Finish. Since a cartridge moves as a whole, both look up the opposite side
 * before moving it.
 */
#include "hss/cabinet.h"
#include "hss/crowd.h"
#include "hss/device.h"
#include "hss/driveagents.h"
#include "hss/jukebox.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr const char* MODULE = "unloadagent";

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// A request row lacking either name gives null, which the callers report as a volume not found.
Volume* FindNamed(const char* name, const char* volset) {
    return name && volset ? FindVolume(name, volset) : nullptr;
}

// The volume out of its jukebox: offline, in no cabinet, its row saying so.
void SetOffline(Volume* volume) {
    volume->SetCabinetDevice(nullptr);
    volume->SetState(VOLUME_STATE_OFFLINE, nullptr);
    // A failed write is reported but undoes nothing: the volume stays offline in memory.
    if (LONG status = volume->WriteRow(TRUE, FALSE))
        REPORT(status, ERR_ALL, "Volume %s set offline; its row could not be written",
               volume->GetName());
}
}  // namespace

// ---- Unload ----

UnloadAgent::UnloadAgent() : HsmAgency(101, AGENT_CAN_REMOVE) {}

DWORD UnloadAgent::SetSpec(const char* request, DWORD& runMode) {
    CriticalSectionGuard hold(LockSection());
    if (DWORD status = HsmAgency::SetSpec(request, runMode)) return status;
    if (!HasRequest()) return HSM_AGENT_BAD_REQUEST;
    const char* name = RequestText("VolName", 1);
    const char* volset = RequestText("VolsetName", 1);
    if (name == nullptr || volset == nullptr) return HSM_ERROR_VOLUME_NOT_FOUND;
    // Shown before the lookup, so a request for an unknown volume still tells which one was asked
    // for.
    Progress("VolsetName", volset);
    Progress("VolName", name);
    volume_ = FindNamed(name, volset);
    otherSide_ = nullptr;
    if (volume_ == nullptr) return HSM_ERROR_VOLUME_NOT_FOUND;
    if (volume_->GetState() == VOLUME_STATE_OFFLINE) return TQ_ERROR_VOLUME_OFFLINE;
    SetProgressRange(0, 100);
    return 0;
}

DWORD UnloadAgent::DoWork() {
    CriticalSectionGuard hold(LockSection());
    Progress("State", HSM_PROGRESS_WORKING);
    DWORD status;
    {
        // The inner block ends this object's life before the result is reported by Finish.
        AutoFormatOff off;
        status = Unload();
    }
    SetProgressRange(100, 100);
    Finish(status);
    return status;
}

// Looks up device, cabinet and slot anew, because the agent's lock was free between SetSpec and
// DoWork and the volume may have moved.
DWORD UnloadAgent::Unload() {
    if (volume_ == nullptr) return HSM_ERROR_VOLUME_NOT_FOUND;
    Device* device = volume_->GetCabinetDevice();
    Cabinet* cabinet = device ? device->GetCabinet() : nullptr;
    if (cabinet == nullptr || device->GetType() != DEVICE_JUKEBOX)
        return HSM_ERROR_VOLUME_NOT_FOUND;
    auto* jukebox = static_cast<Jukebox*>(device);
    BOOL top = FALSE;
    const WORD slot = cabinet->FindVolume(volume_, &top);
    if (slot == CABINET_NO_SLOT) return HSM_ERROR_VOLUME_NOT_FOUND;
    // Tested before anything is acquired, so a full mail slot ends the call with nothing to give
    // back.
    if (jukebox->IsElementFull(jukebox->GetMailslotElement())) return HSM_ERROR_MAILSLOT_FULL;
    // Passing !top asks for the opposite side: a volume found with top TRUE looks up FALSE. Null
    // means that side has no volume to acquire or set offline.
    otherSide_ = cabinet->GetSideVolume(slot, !top);

    // Holds only what was really acquired. If the second side fails, the loop at the end releases
    // the first alone.
    Volume* acquired[2] = {};
    DWORD status = AcquireVolume(volume_, HSM_CANCEL_UNLOAD);
    if (status == 0) {
        acquired[0] = volume_;
        if (otherSide_ != nullptr) {
            status = AcquireVolume(otherSide_, HSM_CANCEL_UNLOAD);
            if (status == 0) acquired[1] = otherSide_;
        }
    }
    bool inDrive = false;
    if (status == 0) {
        // The crowd must know the volume before the drive is requested: the checks below expect it
        // to be in a drive once AcquireDrive succeeds.
        GetCrowd()->SetVolume(volume_);
        status = AcquireDrive(jukebox->GetMigrator(), HSM_UNLOAD_PRIORITY, TRUE);
        if (status == 0) {
            if (GetDrive() == nullptr)
                HssFatal(HSM_ERROR_ASSERT_FAILED, "unload agent dose not get drive.", MODULE,
                         __LINE__);
            const DWORD state = volume_->GetState();
            if (state != VOLUME_STATE_MOUNTED && state != VOLUME_STATE_IN_DRIVE)
                HssFatal(HSM_ERROR_ASSERT_FAILED, "Ejecting volume not in drive.", MODULE,
                         __LINE__);
            inDrive = true;
        }
    }
    if (inDrive) {
        Device* drive = GetDrive();
        LONG moved = 0;
        if (drive->GetVolume() == volume_) {
            // The cabinet's slot of the cartridge is the one it came from.
            BOOL isTop = FALSE;
            WORD home = cabinet->FindVolume(volume_, &isTop);
            moved = jukebox->RemoveCartridge(drive, home, CARTRIDGE_TO_MAILSLOT, FALSE);
        }
        // Both volumes go offline only after the move succeeded; a failed move leaves their states
        // alone and its error becomes the result.
        if (moved == 0) {
            SetOffline(volume_);
            Progress("Side1VolName", volume_->GetName());
            Progress("Side1LabelName", volume_->GetLabel());
            if (otherSide_ != nullptr) {
                SetOffline(otherSide_);
                Progress("Side2VolName", otherSide_->GetName());
                Progress("Side2LabelName", otherSide_->GetLabel());
            }
        } else {
            status = static_cast<DWORD>(moved);
        }
        // The crowd's volume left the jukebox: the drive goes back as a
        // plain drive of it.
        GetCrowd()->SetVolume(nullptr);
    }
    // Failures after the acquire step come through here too, so volumes, drive and crowd are given
    // back on success and error alike.
    for (Volume* v : acquired)
        if (v != nullptr) ReleaseVolume(v);
    ReturnDrive();
    GetCrowd()->SetVolume(nullptr);
    return status;
}

// ---- Delete volumes ----

DeleteVolumesAgent::DeleteVolumesAgent() : HsmAgency(102, AGENT_CAN_REMOVE) {}

// Flag 0 is refused. Flag 1 makes deleteDocuments_ false and any other value makes it true;
// RemoveVolume receives it for every row.
DWORD DeleteVolumesAgent::SetSpec(const char* request, DWORD& runMode) {
    CriticalSectionGuard hold(LockSection());
    if (DWORD status = HsmAgency::SetSpec(request, runMode)) return status;
    if (!HasRequest()) return HSM_AGENT_BAD_REQUEST;
    const LONG flag = RequestNumber("Flag", 1);
    if (flag == 0) return TQ_ERROR_UNAVAILABLE;
    deleteDocuments_ = flag != 1;
    return 0;
}

// Rows count from 1. A volume not found or not acquired fails its own row and the loop goes on,
// but a failed removal or eject stops it. The result is that of the last row handled: with three
// rows and only the second unknown, row 3 still runs and its status is returned.
DWORD DeleteVolumesAgent::DoWork() {
    CriticalSectionGuard hold(LockSection());
    const DWORD rows = RequestRows();
    SetProgressRange(0, static_cast<LONG>(rows));
    DWORD status = 0;
    for (DWORD r = 1; r <= rows; ++r) {
        const char* volset = RequestText("VolsetName", r);
        const char* name = RequestText("VolName", r);
        EchoRequest("VolsetName", r);
        EchoRequest("VolName", r);
        Progress("State", HSM_PROGRESS_WORKING, r);
        Volume* volume = FindNamed(name, volset);
        status = volume == nullptr ? HSM_ERROR_VOLUME_NOT_FOUND
                                   : AcquireVolume(volume, HSM_CANCEL_DELETE);
        if (status != 0) {
            Finish(status, r);
            Progress("ProgNumer", static_cast<LONG>(r));
            continue;
        }
        VolumeSet* set = volume->GetVolumeSet();
        Device* device = volume->GetCabinetDevice();
        if (volume->IsBeingDeleted())
            HssFatal(HSM_ERROR_ASSERT_FAILED, "volume has been deleting.", MODULE, __LINE__);
        // Marked before the agent's lock is left below, so the mark already stands while
        // RemoveVolume runs.
        volume->SetBeingDeleted(TRUE);
        {
            // The documents' locks rank before the agent's.
            LockLeft left(this);
            status = static_cast<DWORD>(set->RemoveVolume(volume->GetName(), deleteDocuments_));
        }
        // A volume that stays in its set must be usable again, so its mark and its hold are both
        // taken back.
        if (status != 0) {
            volume->SetBeingDeleted(FALSE);
            ReleaseVolume(volume);
        } else if (device != nullptr && device->GetType() == DEVICE_JUKEBOX &&
                   device->GetCabinet() != nullptr && volume->GetState() != VOLUME_STATE_OFFLINE) {
            status = RemoveFromJukebox(static_cast<Jukebox*>(device), volume);
        }
        // Reported before the break, so the failing row shows its error while ProgNumer stays at
        // the row before.
        Finish(status, r);
        if (status != 0) break;
        Progress("ProgNumer", static_cast<LONG>(r));
    }
    return status;
}

// The cartridge leaves the jukebox only when its other side has no volume. Otherwise it stays,
// going back to its slot if it was in a drive, and just the deleted side is taken from the
// cabinet.
DWORD DeleteVolumesAgent::RemoveFromJukebox(Jukebox* jukebox, Volume* volume) {
    AutoFormatOff off;
    Cabinet* cabinet = jukebox->GetCabinet();
    BOOL top = FALSE;
    WORD slot = cabinet->FindVolume(volume, &top);
    // In no slot there is nothing to move, and the deletion still counts as a success.
    if (slot == CABINET_NO_SLOT) return 0;
    Volume* other = cabinet->GetSideVolume(slot, !top);
    const DWORD state = volume->GetState();
    LONG status = 0;
    if (state == VOLUME_STATE_MOUNTED || state == VOLUME_STATE_IN_DRIVE) {
        Device* drive = volume->GetDevice();
        if (drive == nullptr || drive->GetVolume() != volume)
            HssFatal(HSM_ERROR_ASSERT_FAILED, "mismount volume", MODULE, __LINE__);
        // Back to its slot turned so that the remaining side is on top.
        status = other == nullptr
                     ? jukebox->RemoveCartridge(drive, slot, CARTRIDGE_TO_MAILSLOT, FALSE)
                     : jukebox->RemoveCartridge(drive, slot, CARTRIDGE_TO_SLOT, !top);
        if (status == 0) jukebox->ReleaseDrive(drive);
    } else if (other == nullptr) {
        WORD s = slot;
        status = jukebox->MoveCartridge(CARTRIDGE_EJECT_SLOT, nullptr, &s);
    }
    // Also reached by a two-volume cartridge resting in its slot: neither branch above ran, status
    // is still 0, and only the cabinet's entry for this side goes.
    if (status == 0 && other != nullptr) {
        // The side may have changed with a turn: look again.
        BOOL isTop = FALSE;
        WORD now = cabinet->FindVolume(volume, &isTop);
        if (now != CABINET_NO_SLOT) cabinet->RemoveSide(now, isTop);
    }
    // After a failed move the volume keeps its device and state. Unlike SetOffline this writes no
    // row, as the volume has just been removed from its set.
    if (status == 0) {
        volume->SetCabinetDevice(nullptr);
        if (volume->GetState() != VOLUME_STATE_OFFLINE)
            volume->SetState(VOLUME_STATE_OFFLINE, nullptr);
    }
    return static_cast<DWORD>(status);
}
