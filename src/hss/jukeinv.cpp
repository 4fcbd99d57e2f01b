// A jukebox's verification against its cabinet and its inventory: the
// cabinet rebuilt from the changer's elements, every cartridge whose
// volumes are unknown loaded and both sides identified, foreign cartridges
// ejected, and the wait for a drive's medium to spin up (with the
// auto-format of blank media).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hss/cabinet.h"
#include "hss/jukebox.h"
#include "hss/volume.h"
#include "platform/byteorder.h"
#include "platform/crt.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr const char* MODULE = "jukeinv";

// This is a macro and not a function so that __LINE__ gives the line of the reporting call. Status
// and flags are passed on as they come, and the text arguments follow printf rules.
#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// Works on the record ElementStatus has just filled, so its answer is the changer's and not the
// cabinet's. Verify and InventoryPass compare the two.
bool Full(const BYTE* record) {
    return (record[ELEMENT_RECORD_FLAGS] & ELEMENT_FULL) != 0;
}

// The answers of a side that has spun up but is no file system yet: raw,
// unpartitioned, or partitioned without a file system.
bool BlankMedium(LONG error) {
    // Success (0) and ERROR_NOT_READY both fall to the default, so neither a readable file system
    // nor a medium still spinning up counts as blank. WaitDriveReady formats on a true answer, so
    // each code added here widens what auto-format may overwrite.
    switch (static_cast<DWORD>(error)) {
        case ERROR_CRC:
        case ERROR_IO_DEVICE:
        case ERROR_INVALID_FUNCTION:
        case ERROR_INVALID_PARAMETER:
        case ERROR_UNRECOGNIZED_VOLUME:
            return true;
        default:
            return false;
    }
}
}  // namespace

// Checks the drives first and the slots second, because the slot loop relies on the drive and slot
// links the drive loop enters. The first disagreement ends the check. No cartridge is loaded to be
// identified here, but a foreign one found in a drive is moved out to the mailslot.
LONG Jukebox::Verify() {
    CriticalSectionGuard hold(LockSection());
    DWORD returned = 0;
    // Under INIT_ELEM_ALWAYS the command is left out while an inventory is pending, since
    // InventoryPass issues the same command under that policy.
    if (initElemPolicy_ == INIT_ELEM_STARTUP ||
        (initElemPolicy_ == INIT_ELEM_ALWAYS && !NeedsInventory())) {
        if (!ChangerCommand(IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, nullptr, 0, nullptr, 0,
                            &returned, nullptr)) {
            const LONG error = static_cast<LONG>(GetLastError());
            REPORT(error, ERR_ALL, "NT Error");
            return error;
        }
    }
    auto disagree = [this](const char* text) {
        REPORT(0, ERR_ALL, "%s", text);
        return HSM_ERROR_JUKEBOX_INCONSISTENT;
    };
    BYTE record[kElementStatusSize];
    // Counts the drives that cannot be used: no device, a disabled device, or a foreign cartridge
    // that would not come out. With two drives, one without a device and one whose eject fails,
    // the count reaches 2 and the check after the loop is fatal.
    WORD disabled = 0;
    bool hasVolumes = false;
    for (WORD i = 0; i < driveCount_; ++i) {
        Device* device = drives_[i].device;
        if (device == nullptr || device->IsDisabled()) {
            ++disabled;
            continue;
        }
        if (LONG status = ElementStatus(DriveElement(i), record)) return status;
        if (!Full(record)) continue;
        Volume* volume = nullptr;
        // Either a failing call or a null volume makes the cartridge foreign. A successful eject
        // leaves the drive usable, so only a failed one adds to the count.
        if (device->getvolinfo(&volume, nullptr, nullptr) != 0 || volume == nullptr) {
            if (EjectForeign(i) != 0) ++disabled;
            continue;
        }
        WORD slot = CABINET_NO_SLOT;
        Device* holder = nullptr;
        BOOL isTop = FALSE;
        if (cabinet_->FindVolumeSlot(volume, &slot, &holder, &isTop) != 0)
            return disagree("HSM Volume in drive not in cabinet");
        // The side a drive reads is the slot's TOP.
        if (!isTop) cabinet_->FlipSlot(slot);
        if (volume->GetCabinetDevice() != this) return disagree("Volume's mounter doesn't match");
        if (holder != nullptr && holder != device)
            return disagree("Volume already mapped to a drive");
        // The link is entered in both directions, drive to slot and slot to drive, with the volume
        // on the device. The slot loop below tests both directions against each other.
        drives_[i].slot = slot;
        device->SetVolume(volume);
        cabinet_->SetSlotDrive(slot, device);
        hasVolumes = true;
    }
    if (disabled == driveCount_) {
        ErrorPrintf(ErrorThreadRecord(), HSM_ERROR_JUKEBOX_INCONSISTENT, ERR_ALL, 1, MODULE,
                    __LINE__, "All drives in jukebox %s are disabled", name_);
        std::abort();  // a fatal report ends the process; should it come back, end it here
    }
    // The cabinet's entry and the changer's record must fit together. An occupied slot without a
    // drive has to be physically full, one linked to a drive has to be physically empty, and a
    // full slot the cabinet does not know is entered as occupied without volumes.
    for (WORD slot = 0; slot < slotCount_; ++slot) {
        if (LONG status = ElementStatus(SlotElement(slot), record)) return status;
        if (cabinet_->IsSlotOccupied(slot)) {
            Volume* top = nullptr;
            Volume* bot = nullptr;
            cabinet_->GetSlotVolumes(slot, &top, &bot);
            if (top == nullptr && bot == nullptr)
                return disagree("Cartridge without volumes found");
            Device* holder = cabinet_->GetSlotDrive(slot);
            if (holder == nullptr) {
                if (!Full(record)) return disagree("Cartridge missing from cabinet slot");
            } else {
                // The drive the slot names must be in the drive table, and its entry must name
                // this same slot. If slot 3 points to drive 1 while drive 1 holds slot 5, the
                // records contradict each other.
                const WORD drive = DriveIndex(holder);
                if (drive == JUKEBOX_NONE || drives_[drive].slot != slot)
                    return disagree("Mounted cartridge / drive mismatch");
                if (Full(record)) return disagree("Mounted cartridge also in cabinet");
            }
            hasVolumes = true;
        } else if (Full(record)) {
            char shown[8] = {};
            LocationText(slot, shown);
            REPORT(0, ERR_ALL, "Foreign cartridge in jukebox slot %s ignored", shown);
            if (LONG status = cabinet_->SetSlot(slot, nullptr, nullptr)) {
                REPORT(status, ERR_ALL, "filling foreign cartridge slot");
                return status;
            }
        }
    }
    // An empty jukebox passes while auto-format is off. With the flag set it counts as a
    // disagreement.
    if (!hasVolumes && AutoFormatFlag.load() != 0) return disagree("Jukebox has no volumes");
    // Even when everything agreed, a pending inventory turns the answer into
    // HSM_ERROR_JUKEBOX_INCONSISTENT, so 0 means both that the records match and that no inventory
    // is waiting.
    return NeedsInventory() ? HSM_ERROR_JUKEBOX_INCONSISTENT : 0;
}

// Repeats InventoryPass until one succeeds with no further request pending, or until
// JUKEBOX_INVENTORY_PASSES are used up. The status returned is that of the last pass, and a
// registered event is signalled whether the inventory succeeded or not.
LONG Jukebox::Inventory(BOOL dismountFirst) {
    CriticalSectionGuard hold(LockSection());
    // A volume being initialised with the lock left finishes first: the
    // pass takes every drive's volume away.
    while (volumeOperations_ != 0) {
        // The lock can be held several levels deep, and all of them must go: InitializeUnlocked
        // has to take the lock again before it can lower the count. With a depth of 2 there are
        // two unlocks and later two locks. The loop tests the count again because another
        // operation may start before the lock is regained.
        const LONG held = LockCount();
        for (LONG i = 0; i < held; ++i) Unlock();
        WaitForSingleObject(volumeOperationsDone_, INFINITE);
        for (LONG i = 0; i < held; ++i) Lock();
    }
    REPORT(0, ERR_ALL, "Inventorying jukebox %s", name_);
    if (inventoryEvent_ != INVALID_HANDLE_VALUE && !ResetEvent(inventoryEvent_))
        HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, __LINE__);
    LONG status = 0;
    for (DWORD pass = 0; pass < JUKEBOX_INVENTORY_PASSES; ++pass) {
        if (dismountFirst) {
            // Only drives whose table entry and cabinet slot name each other are dismounted; the
            // others are left to the pass, which resets their entries. The dismount writes data
            // out and drops the links, while the cartridge stays in the drive. A failure is
            // reported and does not hold up the pass.
            for (WORD i = 0; i < driveCount_; ++i) {
                Device* device = drives_[i].device;
                const WORD slot = drives_[i].slot;
                if (device == nullptr || device->IsDisabled() || slot == JUKEBOX_NONE ||
                    slot >= slotCount_ || cabinet_->GetSlotDrive(slot) != device)
                    continue;
                if (LONG failed = DismountDrive(i, slot, TRUE))
                    REPORT(failed, ERR_ALL, "Inventory Dismount");
            }
        }
        status = InventoryPass();
        lastInventoryStatus_ = status;
        // A status of 0 is not enough: the cabinet may have asked for another inventory while the
        // pass ran, and that calls for another pass.
        if (status == 0 && !NeedsInventory()) {
            REPORT(0, ERR_ALL, "Inventory of jukebox %s Completed ", name_);
            break;
        }
        REPORT(status, ERR_ALL, "Inventory of jukebox %s Failed ", name_);
        // The pause and the retry message belong between passes, so the last one is followed by
        // neither.
        if (pass + 1 < JUKEBOX_INVENTORY_PASSES) {
            if (retryWindow_ != 0) Sleep(retryWindow_);
            REPORT(0, ERR_ALL, "Retrying Inventory");
        }
    }
    if (inventoryEvent_ != INVALID_HANDLE_VALUE) {
        // The handle is signalled and then forgotten, not closed. Clearing the member is what lets
        // RequestInventory accept the next request.
        if (!SetEvent(inventoryEvent_))
            HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, __LINE__);
        inventoryEvent_ = INVALID_HANDLE_VALUE;
    }
    return status;
}

// Rebuilds the records from nothing: all slots cleared, full slots entered, cartridges in drives
// identified, then those in slots. The caller holds the lock. A failure leaves the records half
// built, which is why the request for an inventory must survive it.
LONG Jukebox::InventoryPass() {
    // The cabinet's own reason for an inventory is answered by this pass;
    // one that arises while it runs stays.
    const DWORD cabinetAsked = cabinet_->TakeNeedsInventory();
    // Hands the cabinet's request back on an early return, since TakeNeedsInventory has already
    // withdrawn it. The jukebox's own needsInventory_ needs no such care because it is cleared
    // only at the end.
    auto fail = [&](LONG status) {
        if (cabinetAsked) cabinet_->SetNeedsInventory();
        return status;
    };
    for (WORD slot = 0; slot < slotCount_; ++slot) cabinet_->ClearSlot(slot);
    // Runs over the whole table of JUKEBOX_DRIVES entries and not just driveCount_. A disabled
    // drive keeps its slot and reservation, so a cartridge stuck in it stays on record there.
    for (WORD i = 0; i < JUKEBOX_DRIVES; ++i) {
        Device* device = drives_[i].device;
        if (device != nullptr && device->IsDisabled()) continue;
        if (device != nullptr) device->SetVolume(nullptr);
        drives_[i].slot = JUKEBOX_NONE;
        drives_[i].reservation = JUKEBOX_DRIVE_FREE;
    }
    DWORD returned = 0;
    if (initElemPolicy_ == INIT_ELEM_INVENTORY || initElemPolicy_ == INIT_ELEM_ALWAYS) {
        if (!ChangerCommand(IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, nullptr, 0, nullptr, 0,
                            &returned, nullptr)) {
            const LONG error = static_cast<LONG>(GetLastError());
            REPORT(error, ERR_ALL, "NT Error");
            return fail(error);
        }
        // The pause falls between the rescan and the first element read, giving the changer time
        // to settle; 0 leaves it out.
        if (changerDelay_ != 0) Sleep(changerDelay_);
    }
    BYTE record[kElementStatusSize];
    // Full slots are entered before the drives are looked at, so that a drive's cartridge is not
    // given a slot in which another one already lies.
    for (WORD slot = 0; slot < slotCount_; ++slot) {
        if (LONG status = ElementStatus(SlotElement(slot), record)) return fail(status);
        if (Full(record))
            if (LONG status = cabinet_->SetSlot(slot, nullptr, nullptr)) return fail(status);
    }
    for (WORD i = 0; i < driveCount_; ++i) {
        Device* device = drives_[i].device;
        if (device == nullptr || device->IsDisabled()) continue;
        if (LONG status = ElementStatus(DriveElement(i), record)) return fail(status);
        // The changer's drive element and the table entry must mean the same physical drive.
        // Otherwise cartridges would be loaded into one drive and read through another.
        if (record[ELEMENT_RECORD_BUS_ADDRESS] != drives_[i].targetId)
            HssFatal(HSM_ERROR_ASSERT_FAILED, "disk address", MODULE, __LINE__);
        if (!Full(record)) continue;
        // The slot it came from when the changer knows it and it is free,
        // else the first free one.
        WORD slot = CABINET_NO_SLOT;
        // The source is an element address and becomes a slot index by subtracting firstSlot_.
        // With firstSlot_ 16 and slotCount_ 20, source 19 gives slot 3, while 15 and 36 lie
        // outside and lead to AllocateSlot. The lower bound is tested first, so the difference is
        // never negative when compared.
        const WORD source = GetLe16(record + ELEMENT_RECORD_SOURCE);
        if ((record[ELEMENT_RECORD_SOURCE_FLAGS] & 0x80) && source >= firstSlot_ &&
            source - firstSlot_ < slotCount_ &&
            !cabinet_->IsSlotOccupied(static_cast<WORD>(source - firstSlot_))) {
            slot = static_cast<WORD>(source - firstSlot_);
            if (LONG status = cabinet_->SetSlot(slot, nullptr, nullptr)) return fail(status);
        } else {
            slot = cabinet_->AllocateSlot();
            if (slot == CABINET_NO_SLOT) return fail(HSM_ERROR_CONFIGURATION_FULL);
        }
        drives_[i].slot = slot;
        cabinet_->SetSlotDrive(slot, device);
        // Keeps the drive from being handed out while identification may leave the lock. It
        // becomes free again after both sides, so the slot loop below can reserve it.
        drives_[i].reservation = JUKEBOX_DRIVE_RESERVED;
        if (LONG status = WaitDriveReady(i)) return fail(status);
        Volume* volume = nullptr;
        // The side facing the drive is entered as the bottom, and the one found after the turn as
        // the top. The cartridge therefore ends with its top facing the drive, which is the rule
        // the cabinet keeps for a loaded cartridge.
        IdentifyCartridgeSide(slot, i, FALSE, TRUE, &volume, nullptr, nullptr);
        if (volume == nullptr) {
            // The result can be ignored: on success the slot and drive entries are gone, and on
            // failure the drive is disabled. Either way the loop goes on with the next drive.
            EjectForeign(i);
            continue;
        }
        if (LONG status = Flip(i)) return fail(status);
        IdentifyCartridgeSide(slot, i, TRUE, TRUE, &volume, nullptr, nullptr);
        if (volume == nullptr) {
            EjectForeign(i);
            continue;
        }
        drives_[i].reservation = JUKEBOX_DRIVE_FREE;
    }
    // One drive identifies every cartridge in a slot; each load exchanges the
    // one before back into its slot.
    WORD drive = JUKEBOX_NONE;
    // Only cartridges with no known side and no drive are loaded; those identified in the drives
    // above are skipped. A side without a volume is accepted here, so such a cartridge keeps its
    // occupied slot instead of being ejected.
    for (WORD slot = 0; slot < slotCount_; ++slot) {
        Volume* top = nullptr;
        Volume* bot = nullptr;
        cabinet_->GetSlotVolumes(slot, &top, &bot);
        if (!cabinet_->IsSlotOccupied(slot) || top != nullptr || bot != nullptr ||
            cabinet_->GetSlotDrive(slot) != nullptr)
            continue;
        if (drive == JUKEBOX_NONE) {
            // Reserved at the first cartridge that needs it and kept for the rest, so a jukebox
            // with nothing to identify ties up no drive. LoadCartridge insists on the reservation.
            drive = ReserveDriveLocked();
            if (drive == JUKEBOX_NONE) {
                HssFatal(HSM_ERROR_JUKEBOX_IN_ERROR, "All jukebox drives are disabled", MODULE,
                         __LINE__);
            }
        }
        if (LONG status = LoadCartridge(slot, drive, FALSE, FALSE)) {
            REPORT(status, ERR_ALL, "loading cartridge");
            return fail(status);
        }
        Volume* volume = nullptr;
        IdentifyCartridgeSide(slot, drive, FALSE, TRUE, &volume, nullptr, nullptr);
        if (LONG status = Flip(drive)) {
            REPORT(status, ERR_ALL, "cartridge flip");
            return fail(status);
        }
        IdentifyCartridgeSide(slot, drive, TRUE, TRUE, &volume, nullptr, nullptr);
    }
    // The last cartridge stays in the drive with its slot still entered; the next load into that
    // drive exchanges it back.
    if (drive != JUKEBOX_NONE) drives_[drive].reservation = JUKEBOX_DRIVE_FREE;
    // Cleared last, so a pass that returned early leaves the jukebox waiting for an inventory.
    needsInventory_ = 0;
    return 0;
}

// Needs the cartridge in the drive with the wanted side facing it. The return value is 0 for a
// foreign side too, so callers must test *out, which is null in that case.
LONG Jukebox::IdentifyCartridgeSide(WORD slot, WORD drive, BOOL top, BOOL mount, Volume** out,
                                    const char* volumeName, const char* volsetName) {
    Device* device = drives_[drive].device;
    Volume* volume = nullptr;
    char shown[8] = {};
    LocationText(slot, shown);
    if (device->getvolinfo(&volume, volumeName, volsetName) != 0) volume = nullptr;
    if (volume != nullptr) {
        // Read before SetCabinetDevice below overwrites it. A volume without a cabinet device is
        // one that ForgetSlot may have set offline.
        const bool wasOffline = volume->GetCabinetDevice() == nullptr;
        if (LONG status = cabinet_->AddVolume(slot, volume, top))
            HssFatal(status, "filling cabinet slot", MODULE, __LINE__);
        REPORT(0, ERR_TRACE, "Volume %s dynamically configured in jukebox %s slot %s,%s",
               volume->GetName(), name_, shown, top ? CABINET_TOP_TEXT : CABINET_BOT_TEXT);
        if (wasOffline) REPORT(0, ERR_ALL, "Offline volume %s reloaded", volume->GetName());
        device->SetVolume(volume);
        volume->SetCabinetDevice(this);
        // A deep inventory initialises the volume, for which the lock is left; otherwise only
        // Flush is called. ConfigureCartridge passes mount as FALSE because it initialises the
        // volume itself and needs the status. A failed mount here is reported, and the side still
        // counts as identified.
        if (mount && StorageStartupLevel.load() >= STARTUP_LEVEL_MOUNTED &&
            Settings::HSM::DeepInventory.GetBool()) {
            if (LONG status = InitializeUnlocked(volume, drive, false))
                REPORT(status, ERR_ALL, "Inventory mount of volume %s in jukebox %s",
                       volume->GetName(), name_);
        } else {
            volume->Flush(FALSE);
        }
    } else {
        REPORT(0, ERR_TRACE, "Foreign volume in jukebox %s slot %s ignored", name_, shown);
    }
    *out = volume;
    return 0;
}

// Moves the cartridge to the mailslot, and only after that changes the records. If the move fails,
// the cartridge still blocks the drive, so the drive is disabled and the status returned for
// Verify to count.
LONG Jukebox::EjectForeign(WORD drive) {
    Device* device = drives_[drive].device;
    const LONG status = MoveMedium(DriveElement(drive), firstMailslot_, FALSE);
    if (status != 0) {
        REPORT(status, ERR_ALL, "Unable to eject foreign cartridge - drive %s disabled",
               device->GetName());
        device->SetDisabled(TRUE);
        drives_[drive].reservation = JUKEBOX_DRIVE_RESERVED;
        return status;
    }
    REPORT(HSM_ERROR_JUKEBOX_INCONSISTENT, ERR_ALL, "Foreign cartridge ejected from drive %s",
           device->GetName());
    device->SetVolume(nullptr);
    // The slot entered for the cartridge goes with it, and so does a side
    // identified before the foreign one.
    const WORD slot = drives_[drive].slot;
    // The slot number is read before the entry is reset, as ForgetSlot needs it. In Verify the
    // drive may have no slot entered yet, and then there is nothing to forget.
    drives_[drive].reservation = JUKEBOX_DRIVE_FREE;
    drives_[drive].slot = JUKEBOX_NONE;
    if (slot != JUKEBOX_NONE && slot < slotCount_) ForgetSlot(slot);
    return 0;
}

// Returns 0 with the label filled in, ERROR_NOT_READY when the time ran out, or the first other
// error at once. The buffer must hold DEVICE_LABEL_SIZE bytes.
LONG Jukebox::PollDriveReady(WORD drive, char* label) {
    const std::string root = std::string(drives_[drive].device->GetName()) + "\\";
    // The sleep is skipped before the first try. A limit of 60000 ms polled at 500 ms would give
    // 120 tries with 119 sleeps between them.
    const DWORD attempts = JUKEBOX_SPIN_UP_MS / JUKEBOX_SPIN_UP_POLL_MS;
    LONG error = 0;
    for (DWORD attempt = 0; attempt < attempts; ++attempt) {
        if (attempt != 0) Sleep(JUKEBOX_SPIN_UP_POLL_MS);
        if (GetVolumeInformationA(root.c_str(), label, DEVICE_LABEL_SIZE, nullptr, nullptr, nullptr,
                                  nullptr, 0))
            return 0;
        error = static_cast<LONG>(GetLastError());
        // Only a medium still spinning up answers "not ready"; any other
        // answer is a medium that has come up (a blank one answers so).
        if (static_cast<DWORD>(error) != ERROR_NOT_READY) return error;
    }
    return error;
}

// Turns the poll's answer into a status: only a spin-up timeout or a failed format is an error. An
// unreadable or blank side without auto-format gives 0, and it is left to identification to find
// that it holds no volume.
LONG Jukebox::WaitDriveReady(WORD drive) {
    Device* device = drives_[drive].device;
    char label[DEVICE_LABEL_SIZE] = {};
    const LONG answer = PollDriveReady(drive, label);
    LONG status = 0;
    if (static_cast<DWORD>(answer) == ERROR_NOT_READY) {
        REPORT(answer, ERR_ALL, "NT Error");
        REPORT(HSM_ERROR_JUKEBOX_IN_ERROR, ERR_ALL, "spin up timeout");
        status = HSM_ERROR_JUKEBOX_IN_ERROR;
    } else if (answer == 0 && label[0] == '\0') {
        if (TraceOn(DEVICE_TRACE_VOLINFO))
            REPORT(HSM_ERROR_JUKEBOX_IN_ERROR, ERR_TRACE, "volume label missing");
    }
    // Auto-format makes volumes of blank media only: a side that answers as
    // a file system may hold documents and is never formatted again.
    if (status == 0 && AutoFormatFlag.load() != 0) {
        if (BlankMedium(answer)) {
            // Reached only for the errors BlankMedium accepts, never after a successful read of
            // the volume information.
            status =
                Format(device->GetName(), MEDIA_NEEDS_LABEL, TRUE, "FAT", DEVICE_LABEL_FROM_SERIAL);
            if (status != 0) {
                REPORT(status, ERR_ALL, "NT Error");
                REPORT(HSM_ERROR_JUKEBOX_IN_ERROR, ERR_ALL, "media format");
            }
        } else if (answer == 0) {
            DWORD serial = 0;
            char fsName[DEVICE_FS_NAME_SIZE] = {};
            char made[DEVICE_SERIAL_LABEL_SIZE] = {};
            const std::string root = std::string(device->GetName()) + "\\";
            // The second query fetches the file system and serial number, for the report alone. A
            // FAT medium with no label, or with the label MakeSerialLabel derives from its serial,
            // passes silently; an NTFS one or another label is reported and left alone.
            if (GetVolumeInformationA(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, fsName,
                                      sizeof fsName)) {
                MakeSerialLabel(serial, made);
                if (_stricmp(fsName, "FAT") != 0 || (label[0] && _stricmp(label, made) != 0))
                    REPORT(0, ERR_ALL,
                           "Drive %s holds a %s medium labelled \"%s\": auto-format leaves it "
                           "as it is",
                           device->GetName(), fsName, label);
            }
        } else {
            REPORT(answer, ERR_ALL, "Drive %s: the medium cannot be read; auto-format leaves it",
                   device->GetName());
        }
    }
    // Callers such as Flip do not pass this status on, so the flag is what carries the failure
    // further.
    if (status != 0) needsInventory_ = 1;
    return status;
}

LONG Jukebox::RequestInventory(HANDLE event) {
    CriticalSectionGuard hold(LockSection());
    // One event can wait at a time; a second request is refused until Inventory has signalled and
    // dropped the first.
    if (inventoryEvent_ != INVALID_HANDLE_VALUE) return HSM_ERROR_GENERAL;
    if (migrator_ == nullptr) HssFatal(HSM_ERROR_ASSERT_FAILED, "no migrator", MODULE, __LINE__);
    inventoryEvent_ = event;
    needsInventory_ = 1;
    // The inventory does not run here: the migrator is only rescheduled, and the caller learns of
    // the end through the event.
    RescheduleMigrator(migrator_);
    return 0;
}
