// A jukebox's cartridge operations: mounting a volume with the right side
// facing the drive, reserving and freeing drives, loading, turning and
// putting back cartridges, taking new cartridges in through the mailslot,
// and the moves of the administrative drive agents. Each keeps the drive
// table and the cabinet describing where every cartridge is.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hss/cabinet.h"
#include "hss/jukebox.h"
#include "hss/volume.h"
#include "platform/drivefiles.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr const char* MODULE = "jukeops";

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// The console lines of ImportCartridges go to standard output only.
void Console(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flushed after each line, so that progress shows at once even when standard output is a pipe or a
// file.
void Console(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

// Zero takes the plural as well: "0 volumes", "1 volume", "2 volumes".
const char* Plural(int n) {
    return n == 1 ? "" : "s";
}
}  // namespace

// ---- Drive reservations ---------------------------------------------------

WORD Jukebox::ReserveDrive() {
    // For callers that do not hold the lock yet; code already under it calls ReserveDriveLocked
    // directly.
    CriticalSectionGuard hold(LockSection());
    return ReserveDriveLocked();
}

// Hands drives out in turn, so that the work spreads over them. The caller holds the lock. The
// drive returned may still have a cartridge in it, which LoadCartridge exchanges.
WORD Jukebox::ReserveDriveLocked() {
    for (WORD n = 1; driveCount_ != 0 && n <= driveCount_; ++n) {
        // The search starts behind the drive reserved last and comes to that one at the end. With
        // four drives and lastReservedDrive_ 2 the order is 3, 0, 1, 2.
        const WORD i = static_cast<WORD>((lastReservedDrive_ + n) % driveCount_);
        JukeboxDrive& entry = drives_[i];
        if (entry.device == nullptr || entry.device->IsDisabled() ||
            entry.reservation != JUKEBOX_DRIVE_FREE)
            continue;
        entry.reservation = JUKEBOX_DRIVE_RESERVED;
        lastReservedDrive_ = i;
        return i;
    }
    return JUKEBOX_NONE;
}

bool Jukebox::ReleaseDrive(Device* drive) {
    CriticalSectionGuard hold(LockSection());
    const WORD i = DriveIndex(drive);
    // A drive in use serves a mounted volume and cannot be freed this way. Releasing one that is
    // already free succeeds.
    if (i == JUKEBOX_NONE || drives_[i].reservation == JUKEBOX_DRIVE_IN_USE) return false;
    drives_[i].reservation = JUKEBOX_DRIVE_FREE;
    return true;
}

// Takes no lock, so the answer may be outdated by the time the caller acts on it. Claiming a drive
// needs ReserveDrive, which tests and reserves in one step.
bool Jukebox::IsDriveFree(Device* drive) const {
    const WORD i = DriveIndex(drive);
    return i != JUKEBOX_NONE && drives_[i].reservation == JUKEBOX_DRIVE_FREE;
}

bool Jukebox::Holds(Volume* volume) {
    return cabinet_ != nullptr && cabinet_->HoldsVolume(volume);
}

bool Jukebox::IsMounted(Volume* volume) {
    // The drive table's devices never change once configured: no lock.
    if (volume == nullptr || volume->GetState() != VOLUME_STATE_MOUNTED) return false;
    return DriveIndex(volume->GetDevice()) != JUKEBOX_NONE;
}

// Works only for a volume on its slot's top side, the one a drive reads. The bottom side of a
// loaded cartridge is answered as not found.
LONG Jukebox::ReserveVolumeDrive(Volume* volume, BOOL release) {
    CriticalSectionGuard hold(LockSection());
    WORD slot = CABINET_NO_SLOT;
    Device* holder = nullptr;
    BOOL isTop = FALSE;
    if (cabinet_ == nullptr || cabinet_->FindVolumeSlot(volume, &slot, &holder, &isTop) != 0 ||
        !isTop)
        return HSM_ERROR_VOLUME_NOT_FOUND;
    const WORD drive = DriveIndex(holder);
    // A volume whose cartridge lies in its slot has no drive to change: a
    // release finds nothing held, a reservation nothing to reserve.
    if (drive == JUKEBOX_NONE) return release ? 0 : HSM_ERROR_VOLUME_NOT_FOUND;
    // The new state replaces the old one whatever it was, JUKEBOX_DRIVE_IN_USE included.
    // RemoveCartridge depends on this: it reserves a mounted volume's drive first, as
    // DismountDrive refuses a drive in use.
    drives_[drive].reservation = release ? JUKEBOX_DRIVE_FREE : JUKEBOX_DRIVE_RESERVED;
    return 0;
}

// ---- Volume operations with the lock left -----------------------------------

LONG Jukebox::InitializeUnlocked(Volume* volume, WORD drive, bool verifyOnly) {
    // The entry counts as in use meanwhile, so no other operation takes the
    // drive or turns its cartridge; an inventory waits for the count.
    const DWORD reservation = drives_[drive].reservation;
    drives_[drive].reservation = JUKEBOX_DRIVE_IN_USE;
    // The event stays reset as long as at least one operation runs; Inventory waits on it and then
    // looks at the count again.
    if (volumeOperations_++ == 0) ResetEvent(volumeOperationsDone_);
    // All levels of the lock are given up, because a single one left would block other threads for
    // the whole volume operation. The same number is taken back afterwards, so the caller's guards
    // still match.
    const LONG held = LockCount();
    for (LONG i = 0; i < held; ++i) Unlock();
    const LONG status = verifyOnly ? volume->Verify() : volume->InitializeInDrive(FALSE);
    for (LONG i = 0; i < held; ++i) Lock();
    // Done with the lock held again, so the count and the event change together. The old
    // reservation then returns, and a caller such as Mount decides whether the drive stays in use.
    if (--volumeOperations_ == 0) SetEvent(volumeOperationsDone_);
    drives_[drive].reservation = reservation;
    return status;
}

// ---- Moving cartridges --------------------------------------------------------

void Jukebox::EmptyDrive(WORD drive) {
    // Changes the drive table only. The device's volume and the cabinet's link to the drive are
    // for the caller to clear.
    drives_[drive].slot = JUKEBOX_NONE;
    drives_[drive].reservation = JUKEBOX_DRIVE_FREE;
}

// Writes the rows of both sides after a slot or its sides have changed. A failure is only
// reported, as the cartridge has already moved or the cabinet already changed, and returning an
// error would not undo that.
void Jukebox::WriteSlotRows(WORD slot) {
    Volume* top = nullptr;
    Volume* bot = nullptr;
    cabinet_->GetSlotVolumes(slot, &top, &bot);
    for (Volume* volume : {top, bot})
        if (volume != nullptr)
            if (LONG status = volume->WriteRow(FALSE, FALSE))
                REPORT(status, ERR_ALL, "Volume %s moved; its row could not be written",
                       volume->GetName());
}

void Jukebox::ForgetSlot(WORD slot) {
    Volume* top = nullptr;
    Volume* bot = nullptr;
    // The volumes are fetched before ClearSlot, since afterwards the slot no longer names them.
    cabinet_->GetSlotVolumes(slot, &top, &bot);
    cabinet_->ClearSlot(slot);
    for (Volume* volume : {top, bot}) {
        // A volume in a drive or mounted is left as it is. The others lose their cabinet device,
        // by which IdentifyCartridgeSide later recognises an offline volume coming back.
        if (volume == nullptr || volume->GetState() == VOLUME_STATE_IN_DRIVE ||
            volume->GetState() == VOLUME_STATE_MOUNTED)
            continue;
        volume->SetCabinetDevice(nullptr);
        volume->SetState(VOLUME_STATE_OFFLINE, nullptr);
        if (LONG status = volume->WriteRow(TRUE, FALSE))
            REPORT(status, ERR_ALL, "Volume %s set offline; its row could not be written",
                   volume->GetName());
    }
}

// Takes a cartridge whose intake failed out to the mailslot and removes its traces from the drive
// table, the cabinet and its volumes. Nothing is returned, because the caller already has the
// status that stopped the intake.
void Jukebox::SendBack(WORD drive, WORD slot) {
    // Dismounts only if a volume is still attached; after a PutBack that failed in its move the
    // volume is already gone. The reservation is set first because DismountDrive ends in a fatal
    // error on a drive in use.
    if (drives_[drive].slot == slot && drives_[drive].device->GetVolume() != nullptr) {
        drives_[drive].reservation = JUKEBOX_DRIVE_RESERVED;
        DismountDrive(drive, slot, FALSE);
    }
    // The cartridge is expected in the drive. If it cannot be moved from there, the slot is tried,
    // in case it already lies at home.
    if (MoveMedium(DriveElement(drive), firstMailslot_, FALSE) != 0)
        MoveMedium(SlotElement(slot), firstMailslot_, FALSE);
    drives_[drive].device->SetVolume(nullptr);
    EmptyDrive(drive);
    ForgetSlot(slot);
}

// Writes out the drive's data and undoes the links to volume and slot, but moves nothing. The
// drive's own slot entry is kept, because callers still need to know the cartridge's home; they
// reset it once the cartridge has really moved.
LONG Jukebox::DismountDrive(WORD drive, WORD slot, BOOL release) {
    JukeboxDrive& entry = drives_[drive];
    Device* device = entry.device;
    if (entry.reservation == JUKEBOX_DRIVE_IN_USE)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "drive still in use", MODULE, __LINE__);
    Volume* volume = device->GetVolume();
    if (TraceOn(DEVICE_TRACE_VOLINFO))
        REPORT(0, ERR_TRACE, "Volume %s dismounted from Jukebox drive %s",
               volume ? volume->GetName() : "(foreign)", device->GetName());
    if (volume != nullptr) {
        // One medium that cannot be flushed is taken out of use; the
        // jukebox goes on.
        if (LONG status = volume->DismountFlush()) {
            REPORT(status, ERR_ALL, "flush vol");
            volume->StopUse(status);
        }
        if (LONG status = Flush(device->GetName())) {
            REPORT(HSM_ERROR_JUKEBOX_IN_ERROR, ERR_ALL, "Flush drive");
            REPORT(status, ERR_ALL, "NT Error");
            volume->StopUse(status);
        }
    }
    // A file still open below the drive would go on reading a side that is
    // no longer there: the cartridge stays until it is closed.
    if (const DWORD open = OpenFilesOnDrive(device->GetName())) {
        // Returned before the volume and slot links are undone, so the records still show the
        // cartridge in its drive. The volume has already been flushed by then.
        REPORT(HSM_ERROR_INCONSISTENCY, ERR_ALL,
               "Drive %s still has %u open file%s; its cartridge stays in it", device->GetName(),
               static_cast<unsigned>(open), open == 1 ? "" : "s");
        return HSM_ERROR_INCONSISTENCY;
    }
    device->SetVolume(nullptr);
    // The caller's slot must be the one in the drive table, or the wrong slot would lose its link.
    // Both may be JUKEBOX_NONE, and the range test below then leaves the cabinet alone.
    if (slot != entry.slot) HssFatal(HSM_ERROR_ASSERT_FAILED, "cabslot mismatch", MODULE, __LINE__);
    if (slot < slotCount_) cabinet_->SetSlotDrive(slot, nullptr);
    // With release FALSE the reservation stays, so that the caller can move the cartridge or load
    // another without the drive being taken in between.
    if (release) entry.reservation = JUKEBOX_DRIVE_FREE;
    return 0;
}

// Brings a cartridge into a reserved drive and waits for it to spin up. The slot is the
// cartridge's home even when it comes from the mailslot, so it must have been allocated
// beforehand. The volume on the device is not set here; identification or Mount does that.
LONG Jukebox::LoadCartridge(WORD slot, WORD drive, BOOL invert, BOOL fromMailslot) {
    JukeboxDrive& entry = drives_[drive];
    if (entry.reservation != JUKEBOX_DRIVE_RESERVED)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "drive not reserved", MODULE, __LINE__);
    const WORD source = fromMailslot ? firstMailslot_ : SlotElement(slot);
    const WORD destination = DriveElement(drive);
    if (entry.slot == JUKEBOX_NONE) {
        if (LONG status = MoveMedium(source, destination, invert)) {
            REPORT(status, ERR_ALL, "loading cartridge");
            return status;
        }
    } else {
        const WORD other = entry.slot;
        // The drive's old cartridge goes back to the slot its entry names, so the cabinet must
        // confirm that link first. If it does not, nothing is moved and an inventory has to sort
        // it out.
        if (other >= slotCount_ || cabinet_->GetSlotDrive(other) != entry.device) {
            needsInventory_ = 1;
            REPORT(HSM_ERROR_JUKEBOX_INCONSISTENT, ERR_ALL, "putback");
            return HSM_ERROR_JUKEBOX_INCONSISTENT;
        }
        if (LONG status = DismountDrive(drive, other, FALSE)) return status;
        // The drive's cartridge goes home and the new one takes its place.
        if (LONG status = ExchangeMedium(source, destination, SlotElement(other), invert, FALSE)) {
            REPORT(status, ERR_ALL, "exchanging cartridge");
            return status;
        }
    }
    // Entered before the spin-up wait, because the cartridge is in the drive even if it never
    // becomes ready. ImportCartridges tells from this entry that a failed load did reach the
    // drive.
    entry.slot = slot;
    cabinet_->SetSlotDrive(slot, entry.device);
    return WaitDriveReady(drive);
}

// Turns the cartridge within its drive. Afterwards the device has no volume, so the caller must
// identify the new side or set the volume. The cabinet's top and bottom are not swapped here;
// Mount does that itself with FlipSlot.
LONG Jukebox::Flip(WORD drive) {
    JukeboxDrive& entry = drives_[drive];
    const WORD slot = entry.slot;
    if (LONG status = DismountDrive(drive, slot, FALSE)) return status;
    const WORD element = DriveElement(drive);
    // Source and destination are the same element, so only the invert flag has an effect.
    const LONG status = MoveMedium(element, element, TRUE);
    if (status != 0) {
        REPORT(status, ERR_ALL, "flipping volume");
        needsInventory_ = 1;
    }
    // The link DismountDrive removed is restored even when the turn failed, since the cartridge is
    // taken to be still in the drive.
    if (slot < slotCount_) cabinet_->SetSlotDrive(slot, entry.device);
    // The result is not returned; a timeout shows in needsInventory_, which WaitDriveReady sets.
    // The status given back is that of the move alone.
    WaitDriveReady(drive);
    return status;
}

// Returns a drive's cartridge to the slot it came from. A drive without a slot entered counts as
// done and keeps its reservation, whatever release says.
LONG Jukebox::PutBack(WORD drive, BOOL release) {
    CriticalSectionGuard hold(LockSection());
    if (drive >= driveCount_) return HSM_ERROR_JUKEBOX_INCONSISTENT;
    JukeboxDrive& entry = drives_[drive];
    const WORD slot = entry.slot;
    if (slot == JUKEBOX_NONE) return 0;
    if (slot >= slotCount_ || cabinet_->GetSlotDrive(slot) != entry.device)
        HssFatal(HSM_ERROR_INCONSISTENCY, "putback platter", MODULE, __LINE__);
    // A file still open on the drive stops the operation here, before anything is moved.
    if (LONG status = DismountDrive(drive, slot, release)) return status;
    if (LONG status = MoveMedium(DriveElement(drive), SlotElement(slot), FALSE)) return status;
    // Reset only after the move has succeeded; after a failure the entry still tells where the
    // cartridge belongs.
    entry.slot = JUKEBOX_NONE;
    return 0;
}

LONG Jukebox::UnloadAll() {
    CriticalSectionGuard hold(LockSection());
    BYTE record[kElementStatusSize];
    // The changer is asked which drives are full, and the drive table then supplies the home slot.
    // The first failure ends the loop, leaving drives already unloaded empty and later ones
    // untouched.
    for (WORD i = 0; i < driveCount_; ++i) {
        Device* device = drives_[i].device;
        if (device == nullptr || device->IsDisabled()) continue;
        if (LONG status = ElementStatus(DriveElement(i), record)) return status;
        if (record[ELEMENT_RECORD_FLAGS] & ELEMENT_FULL)
            if (LONG status = PutBack(i, TRUE)) return status;
    }
    return 0;
}

// ---- Mounting -------------------------------------------------------------------

LONG Jukebox::Mount(Volume* volume, Device* given) {
    CriticalSectionGuard hold(LockSection());
    // While an inventory is pending the records may not tell where a cartridge lies or which side
    // is up, so no move is based on them.
    if (NeedsInventory()) {
        REPORT(HSM_ERROR_JUKEBOX_INCONSISTENT, ERR_ALL,
               "Mount of volume %s refused: jukebox %s waits for an inventory", volume->GetName(),
               name_);
        return HSM_ERROR_JUKEBOX_INCONSISTENT;
    }
    if (disabled_ || cabinet_ == nullptr) return HSM_ERROR_JUKEBOX_INCONSISTENT;
    WORD slot = CABINET_NO_SLOT;
    Device* holderDevice = nullptr;
    BOOL isTop = FALSE;
    if (cabinet_->FindVolumeSlot(volume, &slot, &holderDevice, &isTop) != 0)
        return HSM_ERROR_VOLUME_NOT_FOUND;
    WORD chosen = JUKEBOX_NONE;
    if (given != nullptr) {
        chosen = DriveIndex(given);
        if (chosen == JUKEBOX_NONE) return HSM_ERROR_DEVICE_NOT_FOUND;
        // A caller that names a drive must have reserved it; without a name, Mount chooses one
        // itself.
        if (drives_[chosen].reservation != JUKEBOX_DRIVE_RESERVED)
            HssFatal(HSM_ERROR_ASSERT_FAILED, "mount unreserved", MODULE, __LINE__);
        // Another cartridge in the named drive goes home first. If the wanted one is already in
        // it, it stays for a check or a turn.
        if (drives_[chosen].slot != JUKEBOX_NONE && drives_[chosen].slot != slot)
            if (LONG status = PutBack(chosen, FALSE)) return status;
        holderDevice = cabinet_->GetSlotDrive(slot);
    }
    const WORD holder = DriveIndex(holderDevice);
    // True when the cartridge is already in an acceptable drive with the right side facing it.
    // With the cartridge in drive 1, top up, it holds if no drive or drive 1 was named, but not if
    // drive 0 was.
    const bool onlyVerify =
        holder != JUKEBOX_NONE && isTop && (chosen == JUKEBOX_NONE || chosen == holder);
    // A cartridge serving its other side cannot be turned: found before the
    // cabinet's sides are swapped, so a refusal changes no record.
    if (holder != JUKEBOX_NONE && !onlyVerify &&
        drives_[holder].reservation == JUKEBOX_DRIVE_IN_USE)
        return HSM_ERROR_WRONG_VOLUME;
    // A drive already holding the cartridge is preferred, since turning it there needs no
    // exchange. A new one is reserved only if the cartridge lies in its slot.
    if (chosen == JUKEBOX_NONE) chosen = holder != JUKEBOX_NONE ? holder : ReserveDriveLocked();
    if (chosen == JUKEBOX_NONE)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "no unreserved drives", MODULE, __LINE__);
    if (!isTop) {
        // The cabinet is swapped before the cartridge moves. isTop keeps its old value, and from
        // here on it tells the moves below whether to invert.
        cabinet_->FlipSlot(slot);
        // The other side's row follows now: the mounted one is written by
        // its initialisation, this one by nothing else.
        WriteSlotRows(slot);
    }
    Device* device = drives_[chosen].device;
    if (!onlyVerify) {
        // Same drive but not merely a check means the wrong side is facing it, so it is turned in
        // place.
        if (holder == chosen) {
            if (LONG status = Flip(chosen)) return status;
        } else if (holder == JUKEBOX_NONE) {
            if (LONG status = LoadCartridge(slot, chosen, !isTop, FALSE)) return status;
        } else {
            // The cartridge sits in a drive other than the named one and goes straight across,
            // turned on the way if needed. The old drive's entry is emptied only after the move.
            if (LONG status = DismountDrive(holder, slot, FALSE)) return status;
            if (LONG status = MoveMedium(DriveElement(holder), DriveElement(chosen), !isTop))
                return status;
            drives_[holder].slot = JUKEBOX_NONE;
            cabinet_->SetSlotDrive(slot, device);
            drives_[chosen].slot = slot;
            // A spin-up failure does not end the mount here: the jukebox is flagged, and the
            // initialisation that follows decides the result.
            if (WaitDriveReady(chosen) != 0) {
                needsInventory_ = 1;
                REPORT(HSM_ERROR_JUKEBOX_INCONSISTENT, ERR_ALL, "mount vol");
            }
        }
    }
    LONG result = 0;
    if (onlyVerify) {
        // Nothing moved, so Verify checks the volume without initialising it again.
        result = InitializeUnlocked(volume, chosen, true);
    } else {
        device->SetVolume(volume);
        cabinet_->SetSlotDrive(slot, device);
        REPORT(0, ERR_TRACE, "Volume %s mounted on jukebox drive %s", volume->GetName(),
               device->GetName());
        result = InitializeUnlocked(volume, chosen, false);
    }
    if (result != 0 && result != HSM_ERROR_NOT_RECONCILED) {
        // The records may have the sides the wrong way round.
        REPORT(result, ERR_ALL, "Flipping for volume %s mismount", volume->GetName());
        // One retry with the other side. Flip takes the volume off the device, so it is set again
        // before the second initialisation, whose result then stands.
        if (LONG status = Flip(chosen)) return status;
        device->SetVolume(volume);
        result = InitializeUnlocked(volume, chosen, false);
    }
    if (result == 0) {
        // The drive is now tied to the mounted volume: ReserveDriveLocked passes it over,
        // ReleaseDrive refuses it and DismountDrive treats it as a fatal error. A volume that is
        // not reconciled counts as mounted too, though its status is still returned.
        drives_[chosen].reservation = JUKEBOX_DRIVE_IN_USE;
    } else if (result == HSM_ERROR_NOT_RECONCILED) {
        drives_[chosen].reservation = JUKEBOX_DRIVE_IN_USE;
        REPORT(result, ERR_ALL, "Volume %s mount warning", volume->GetName());
    } else {
        REPORT(result, ERR_ALL, "Volume %s unmountable - forcing jukebox inventory",
               volume->GetName());
        // Both sides have been tried and neither would initialise, so the records are no longer
        // relied on. Further mounts are refused until an inventory has run.
        needsInventory_ = 1;
    }
    return result;
}

// ---- The mailslot ------------------------------------------------------------------

LONG Jukebox::ImportCartridges(BOOL autoFormat) {
    CriticalSectionGuard hold(LockSection());
    // The flag is shared, and WaitDriveReady reads it during the loads and turns below. The old
    // value is kept, and each way out of this method puts it back.
    const DWORD previous = AutoFormatFlag.exchange(autoFormat ? 1 : 0);
    int cartridges = 0;
    int volumes = 0;
    LONG status = 0;
    WORD loaded = JUKEBOX_NONE;  // the drive holding a cartridge not yet home
    WORD slot = CABINET_NO_SLOT;
    BYTE record[kElementStatusSize];
    for (;;) {
        // The mailslot is looked at first: a load from an empty one would
        // fail and mark the jukebox for an inventory after every intake.
        if (!IsElementFull(firstMailslot_)) {
            // An empty mailslot is an error only at the first look. After at least one cartridge
            // it is the normal end, with status still 0.
            if (cartridges == 0) {
                AutoFormatFlag = previous;
                return HSM_ERROR_MAILSLOT_EMPTY;
            }
            break;
        }
        slot = cabinet_->AllocateSlot();
        if (slot == CABINET_NO_SLOT) {
            AutoFormatFlag = previous;
            return HSM_ERROR_CONFIGURATION_FULL;
        }
        const WORD drive = ReserveDriveLocked();
        if (drive == JUKEBOX_NONE) {
            // The slot was allocated for a cartridge that will not be loaded now, so it is given
            // back.
            cabinet_->ClearSlot(slot);
            Console("All drives are busy in jukebox %s.\n", name_);
            status = HSM_ERROR_CONFIGURATION_FULL;
            break;
        }
        status = LoadCartridge(slot, drive, FALSE, TRUE);
        if (status != 0) {
            // A cartridge that reached the drive (and did not spin up) goes
            // back; otherwise the mailslot tells whether there was one.
            if (ElementStatus(DriveElement(drive), record) == 0 &&
                (record[ELEMENT_RECORD_FLAGS] & ELEMENT_FULL) && drives_[drive].slot == slot) {
                Console("Cartridge load failed - error 0x%X.\n", static_cast<unsigned>(status));
                // Marks the cartridge for SendBack after the loop. The drive's slot entry proves
                // it is the new one and not an older cartridge left in the drive.
                loaded = drive;
                break;
            }
            // The cartridge did not reach the drive, so the reservation and the slot are both
            // given back before the mailslot is looked at again.
            EmptyDrive(drive);
            cabinet_->ClearSlot(slot);
            if (!IsElementFull(firstMailslot_)) {
                if (cartridges == 0) {
                    AutoFormatFlag = previous;
                    return HSM_ERROR_MAILSLOT_EMPTY;
                }
                // The mailslot was emptied between the look and the load. After earlier successes
                // that is the end of the intake and not a fault.
                status = 0;
                break;
            }
            Console("Cartridge load failed - error 0x%X.\n", static_cast<unsigned>(status));
            break;
        }
        loaded = drive;
        ++cartridges;
        // One side identified and counted; false (status set) for a side
        // that is no usable volume.
        auto takeSide = [&](BOOL top) {
            // Shares slot, drive, status and the counter with the loop. IdentifyCartridgeSide
            // returns 0 for a foreign side as well, so the volume pointer decides.
            Volume* volume = nullptr;
            IdentifyCartridgeSide(slot, drive, top, TRUE, &volume, nullptr, nullptr);
            if (volume == nullptr) {
                Console("Cartridge side is an unuseable volume. Check NT Event Log.\n");
                status = HSM_ERROR_WRONG_VOLUME;
                return false;
            }
            Console("Volume %s added to the Tessard Service.\n", volume->GetName());
            ++volumes;
            return true;
        };
        // Bottom first and top after the turn, the same order as in InventoryPass, so the
        // cartridge ends with its top facing the drive.
        if (!takeSide(FALSE)) break;
        if ((status = Flip(drive)) != 0) {
            Console("Cartridge flip failed - error 0x%X.\n", static_cast<unsigned>(status));
            break;
        }
        if (!takeSide(TRUE)) break;
        drives_[drive].reservation = JUKEBOX_DRIVE_FREE;
        if ((status = PutBack(drive, TRUE)) != 0) {
            Console("Cartridge dismount failed - error 0x%X.\n", static_cast<unsigned>(status));
            break;
        }
        // The cartridge is home, so a failure with the next one must not send this one back.
        loaded = JUKEBOX_NONE;
    }
    // Nothing of a cartridge sent back stays behind: not its slot, not its
    // drive entry, not a side already identified.
    if (loaded != JUKEBOX_NONE) SendBack(loaded, slot);
    // Two volumes from one cartridge read "Inhaled 2 volumes on 1 cartridge".
    Console("Inhaled %d volume%s on %d cartridge%s successfully into jukebox %s.\n", volumes,
            Plural(volumes), cartridges, Plural(cartridges), name_);
    AutoFormatFlag = previous;
    return status;
}

// ---- The drive agents' operations ---------------------------------------------------

LONG Jukebox::ConfigureCartridge(Device* drive, WORD slot, const char* volsetName,
                                 const char* topName, const char* botName, Volume** topOut,
                                 Volume** botOut) {
    CriticalSectionGuard hold(LockSection());
    *topOut = nullptr;
    *botOut = nullptr;
    // The cartridge must already be in this drive; nothing is loaded here. The bottom is
    // identified and initialised, then the cartridge is turned and the same is done for the top.
    const WORD i = DriveIndex(drive);
    if (i == JUKEBOX_NONE) return HSM_ERROR_JUKEBOX_INCONSISTENT;
    // A failure leaves the cartridge in the drive: the agent that loaded it
    // takes it out to the mailslot.
    IdentifyCartridgeSide(slot, i, FALSE, FALSE, botOut, botName, volsetName);
    if (*botOut == nullptr) return HSM_ERROR_WRONG_VOLUME;
    LONG status = InitializeUnlocked(*botOut, i, false);
    // Not reconciled is accepted as configured, here and for the top side. After a later failure
    // *botOut stays set, so a caller must go by the status and not by the pointers.
    if (status != 0 && status != HSM_ERROR_NOT_RECONCILED) return status;
    if ((status = Flip(i)) != 0) return status;
    IdentifyCartridgeSide(slot, i, TRUE, FALSE, topOut, topName, volsetName);
    if (*topOut == nullptr) return HSM_ERROR_WRONG_VOLUME;
    status = InitializeUnlocked(*topOut, i, false);
    return status == HSM_ERROR_NOT_RECONCILED ? 0 : status;
}

// Carries out one move for a drive agent. *slot is the cartridge's slot on entry for the two
// ejects and the turn; a load fills it in, and an eject sets it to JUKEBOX_NONE. Failures are
// returned without flagging an inventory.
LONG Jukebox::MoveCartridge(DWORD operation, Device* drive, WORD* slot) {
    CriticalSectionGuard hold(LockSection());
    WORD index = JUKEBOX_NONE;
    if (drive != nullptr) {
        index = DriveIndex(drive);
        if (index == JUKEBOX_NONE) return HSM_ERROR_JUKEBOX_INCONSISTENT;
        if (drives_[index].reservation != JUKEBOX_DRIVE_RESERVED) return HSM_ERROR_GENERAL;
        // These two operations take the present side away from the drive, so its data is written
        // out first. This happens even if no volume is attached, in which case DismountDrive is
        // not called below.
        if (operation == CARTRIDGE_EJECT_DRIVE || operation == CARTRIDGE_TURN_OVER)
            if (LONG status = Flush(drive->GetName())) return status;
    }
    auto needDrive = [&] {
        if (index == JUKEBOX_NONE)
            HssFatal(HSM_ERROR_ASSERT_FAILED, "Inconsistent call", MODULE, __LINE__);
    };
    // The records change only once the move happened.
    switch (operation) {
        case CARTRIDGE_LOAD_FROM_MAILSLOT: {
            needDrive();
            // An empty mailslot is no changer fault: answered before any move,
            // so the jukebox does not wait for an inventory it does not need.
            if (!IsElementFull(firstMailslot_)) return HSM_ERROR_MAILSLOT_EMPTY;
            // Allocated before the old cartridge is put away, so a full cabinet is reported while
            // nothing has moved yet.
            const WORD fresh = cabinet_->AllocateSlot();
            if (fresh == CABINET_NO_SLOT) return HSM_ERROR_CONFIGURATION_FULL;
            JukeboxDrive& entry = drives_[index];
            BYTE record[kElementStatusSize];
            LONG status = ElementStatus(DriveElement(index), record);
            // The drive may still hold an earlier cartridge. It goes home first, which is possible
            // only if its slot is known.
            if (status == 0 && (record[ELEMENT_RECORD_FLAGS] & ELEMENT_FULL)) {
                if (entry.slot == JUKEBOX_NONE || entry.slot >= slotCount_) {
                    REPORT(HSM_ERROR_INCONSISTENCY, ERR_ALL, "don't know where is slot");
                    status = HSM_ERROR_INCONSISTENCY;
                } else if ((status = DismountDrive(index, entry.slot, FALSE)) == 0) {
                    status = MoveMedium(DriveElement(index), SlotElement(entry.slot), FALSE);
                    if (status != 0)
                        REPORT(status, ERR_ALL, "move platter back to its slot");
                    else
                        entry.slot = JUKEBOX_NONE;
                }
            }
            if (status == 0) {
                status = MoveMedium(firstMailslot_, DriveElement(index), FALSE);
                // A failed load with the mailslot now empty means the cartridge was removed
                // meanwhile, and is answered as such instead of as a changer error.
                if (status != 0 && !IsElementFull(firstMailslot_))
                    status = HSM_ERROR_MAILSLOT_EMPTY;
            }
            if (status != 0) {
                // Only the new slot is given back. An earlier cartridge that has already gone home
                // stays there.
                cabinet_->ClearSlot(fresh);
                return status;
            }
            entry.slot = fresh;
            cabinet_->SetSlotDrive(fresh, entry.device);
            *slot = fresh;
            char label[DEVICE_LABEL_SIZE];
            // Waits for the medium but ignores the answer. Unlike WaitDriveReady it neither
            // formats a blank side nor asks for an inventory.
            PollDriveReady(index, label);
            return 0;
        }
        case CARTRIDGE_EJECT_DRIVE: {
            needDrive();
            JukeboxDrive& entry = drives_[index];
            if (entry.slot != *slot)
                HssFatal(HSM_ERROR_ASSERT_FAILED, "Inconsistent call", MODULE, __LINE__);
            // Asked before the dismount, so a full mailslot leaves the drive and its volume as
            // they were.
            if (IsElementFull(firstMailslot_)) return HSM_ERROR_MAILSLOT_FULL;
            if (entry.device->GetVolume() != nullptr)
                if (LONG status = DismountDrive(index, entry.slot, FALSE)) return status;
            if (LONG status = MoveMedium(DriveElement(index), firstMailslot_, FALSE)) return status;
            // The cartridge has left the jukebox, so its slot entry goes as well as the drive's.
            if (*slot < slotCount_) cabinet_->ClearSlot(*slot);
            entry.slot = JUKEBOX_NONE;
            *slot = JUKEBOX_NONE;
            return 0;
        }
        case CARTRIDGE_TURN_OVER: {
            needDrive();
            JukeboxDrive& entry = drives_[index];
            if (entry.slot != *slot)
                HssFatal(HSM_ERROR_ASSERT_FAILED, "Inconsistent call", MODULE, __LINE__);
            if (entry.device->GetVolume() != nullptr)
                if (LONG status = DismountDrive(index, entry.slot, FALSE)) return status;
            const WORD element = DriveElement(index);
            if (LONG status = MoveMedium(element, element, TRUE)) return status;
            // Restores the link DismountDrive removed, as the cartridge is still in the same
            // drive. The cabinet's sides are not swapped here.
            if (entry.slot < slotCount_) cabinet_->SetSlotDrive(entry.slot, entry.device);
            char label[DEVICE_LABEL_SIZE];
            PollDriveReady(index, label);
            return 0;
        }
        case CARTRIDGE_EJECT_SLOT: {
            // Needs no drive: the cartridge goes directly from its slot to the mailslot. The range
            // is checked first because *slot becomes an element address and a cabinet index.
            if (*slot >= slotCount_) return HSM_ERROR_CARTRIDGE_CONFLICT;
            if (IsElementFull(firstMailslot_)) return HSM_ERROR_MAILSLOT_FULL;
            if (LONG status = MoveMedium(SlotElement(*slot), firstMailslot_, FALSE)) return status;
            cabinet_->ClearSlot(*slot);
            *slot = JUKEBOX_NONE;
            return 0;
        }
        default:
            HssFatal(HSM_ERROR_ASSERT_FAILED, "bad move operation code", MODULE, __LINE__);
    }
}

// Dismounts the volume in a drive and, if asked, moves its cartridge to the mailslot or a slot,
// turned over when invert is set. The destination is checked before anything is written out or
// moved.
LONG Jukebox::RemoveCartridge(Device* drive, WORD slot, DWORD destination, BOOL invert) {
    CriticalSectionGuard hold(LockSection());
    const WORD index = DriveIndex(drive);
    if (index == JUKEBOX_NONE) return HSM_ERROR_JUKEBOX_INCONSISTENT;
    Volume* volume = drive->GetVolume();
    if (volume == nullptr) return HSM_ERROR_VOLUME_NOT_FOUND;
    WORD element = JUKEBOX_NONE;
    switch (destination) {
        case CARTRIDGE_STAYS:
            break;
        case CARTRIDGE_TO_MAILSLOT:
            if (IsElementFull(firstMailslot_)) return HSM_ERROR_MAILSLOT_FULL;
            element = firstMailslot_;
            break;
        case CARTRIDGE_TO_SLOT:
            // The changer decides whether the slot is empty. The cartridge's own home slot passes
            // while the cartridge is in the drive, which allows it to be put back there.
            if (slot >= slotCount_ || IsElementFull(SlotElement(slot)))
                return HSM_ERROR_CARTRIDGE_CONFLICT;
            element = SlotElement(slot);
            break;
        default:
            return HSM_ERROR_GENERAL;
    }
    // Turns a drive in use into a reserved one, without which DismountDrive would be fatal. It
    // also confirms that the cabinet has this volume on its top side.
    if (LONG status = ReserveVolumeDrive(volume, FALSE)) return status;
    JukeboxDrive& entry = drives_[index];
    const WORD home = entry.slot;
    if (LONG status = DismountDrive(index, home, FALSE)) return status;
    // For CARTRIDGE_STAYS the work ends with the dismount. The cartridge remains in the drive,
    // whose entry still names its home slot and stays reserved.
    if (element == JUKEBOX_NONE) return 0;
    if (LONG status = MoveMedium(DriveElement(index), element, invert)) return status;
    entry.slot = JUKEBOX_NONE;
    // Without a valid home slot the cabinet has no entry to move or clear.
    if (home >= slotCount_) return 0;
    if (destination == CARTRIDGE_TO_MAILSLOT) {
        cabinet_->ClearSlot(home);
    } else if (slot != home) {
        // The cartridge's volumes move with it to the slot it now lies in.
        Volume* top = nullptr;
        Volume* bot = nullptr;
        // Both sides are fetched before the old slot is cleared, as the new slot's entry is made
        // from them.
        cabinet_->GetSlotVolumes(home, &top, &bot);
        cabinet_->ClearSlot(home);
        // Sides change places when the cartridge was turned on the way: top A and bottom B become
        // top B and bottom A in the new slot. The rows are then written for both.
        cabinet_->SetSlot(slot, invert ? bot : top, invert ? top : bot);
        WriteSlotRows(slot);
    } else if (invert) {
        // Back in its own slot but turned, so only the sides are swapped; an unturned return
        // changes nothing in the cabinet's sides.
        cabinet_->FlipSlot(slot);
        WriteSlotRows(slot);
    }
    return 0;
}
