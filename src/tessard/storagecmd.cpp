/*
 * Carries out storage commands: moving, importing and inventorying cartridges, securing a
 * jukebox's front panel, backing up a volume, and querying the Master database. A storage command
 * calls hssInit for the level it needs, turns names into devices and volumes, lets the jukebox do
 * the work and returns a status, 0 for success. MoveVolume builds on MoveCartridge, then brings
 * the cabinet, drive and database records into line with the motion. BackupVolume pairs
 * BackupSteps with a cleanup that follows whatever status the steps return. The queries share
 * MasterSearch, which hands the open search to a callback.
 */
#include "tessard/storagecmd.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "hss/cabinet.h"
#include "hss/device.h"
#include "hss/hssinit.h"
#include "hss/jukebox.h"
#include "hss/ledger.h"
#include "hss/mednt.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/byteorder.h"
#include "platform/crt.h"
#include "tessard/adminsay.h"
#include "tessard/tqadmin.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/tqerror.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qeschema.h"
#include "tqqe/qesearch.h"

namespace {

constexpr char MODULE[] = "tqadmin";
// Marks a move end that has no element in the jukebox. ResolveEnd can return 0 with this address,
// so MoveCartridge tests for it separately.
constexpr WORD kNoElement = 0xFFFF;

// The type test is what makes the downcast valid. A null device gives null, so callers can pass a
// lookup's result straight in.
Jukebox* AsJukebox(Device* device) {
    return device && device->GetType() == DEVICE_JUKEBOX ? static_cast<Jukebox*>(device) : nullptr;
}

Device* FindDrive(const char* name) {
    return static_cast<Device*>(DeviceList().Find(const_cast<char*>(name)));
}

// The first listed volume of that name, in any set.
Volume* FindVolumeByName(const char* name) {
    // Names are compared without regard to case.
    for (Volume* v : SnapshotOf<Volume>(VolumeList()))
        if (_stricmp(v->GetName(), name) == 0) return v;
    return nullptr;
}

// A move end as the jukebox's element address and its text; a drive end
// also gives the drive.
struct Element {
    WORD address = kNoElement;
    char text[64] = {};
    Device* drive = nullptr;
};

// 0, or 12577 after the drive's line.
LONG ResolveEnd(Jukebox* jukebox, const CartridgeEnd& end, bool destination, Element* out) {
    switch (end.kind) {
        case CartridgeEnd::kMailslot:
            out->address = jukebox->GetMailslotElement();
            std::snprintf(out->text, sizeof out->text, "the mailslot");
            return 0;
        case CartridgeEnd::kSlot:
            // Slots count from 0 here, so with 20 slots the last valid one is 19. The range is
            // tested before the cast to WORD, which would otherwise fold a large number onto a
            // valid slot. A slot out of range yields kNoElement, which the caller reports.
            out->address = end.slot < jukebox->GetSlotCount()
                               ? jukebox->SlotElement(static_cast<WORD>(end.slot))
                               : kNoElement;
            // The text counts from 1: slot 0 is shown as cabinet slot 1.
            std::snprintf(out->text, sizeof out->text, "cabinet slot %u",
                          static_cast<unsigned>(end.slot + 1));
            return 0;
        case CartridgeEnd::kDrive: {
            Device* drive = FindDrive(end.drive);
            // The lookup covers the whole device list, jukeboxes included, and a jukebox cannot be
            // the drive end of a move.
            if (drive && drive->GetType() == DEVICE_JUKEBOX) drive = nullptr;
            if (!drive) {
                if (destination)
                    Say("Drive %s not found.\n", end.drive);
                else
                    Say("Drive %s not found in jukebox %s.\n", end.drive, jukebox->GetName());
                return HSM_ERROR_DEVICE_NOT_FOUND;
            }
            if (drive->IsDisabled()) {
                Say("Drive %s in jukebox %s is disabled.\n", end.drive, jukebox->GetName());
                return HSM_ERROR_DEVICE_NOT_FOUND;
            }
            out->drive = drive;
            out->address = jukebox->DriveElementOf(drive);
            std::snprintf(out->text, sizeof out->text, "drive %s", drive->GetName());
            return 0;
        }
    }
    return HSM_ERROR_GENERAL;
}

}  // namespace

// With a name, returns the enabled jukebox of that name. Without one, it settles on an enabled
// jukebox only if the choice is clear, and otherwise returns null. Callers turn null into
// HSM_ERROR_DEVICE_NOT_FOUND.
Jukebox* FindJukebox(const char* name) {
    const bool named = name && *name;
    Jukebox* found = nullptr;
    bool disabled = false;
    bool any = false;
    for (Device* device : SnapshotOf<Device>(DeviceList())) {
        Jukebox* jukebox = AsJukebox(device);
        if (!jukebox) continue;
        any = true;
        if (named) {
            if (_strnicmp(jukebox->GetName(), name, DEVICE_NAME_SIZE) != 0) continue;
            if (!jukebox->IsDisabled()) return jukebox;
            // Only remembered, not returned at once: a later enabled jukebox of the same name
            // still wins, and if none follows the message can say disabled instead of not found.
            disabled = true;
            continue;
        }
        if (found) {
            Say("Multiple jukeboxes are defined, please supply -jukebox switch.\n");
            return nullptr;
        }
        if (!jukebox->IsDisabled()) found = jukebox;
    }
    if (named) {
        Say(disabled ? "Jukebox %s is disabled.\n" : "Jukebox %s not found.\n", name);
        return nullptr;
    }
    // Said only when the list held no jukebox at all, which is why any is tracked apart from
    // found.
    if (!found && !any) Say("No jukebox device found.\n");
    return found;
}

// Moves the medium only and leaves the cabinet, drive and database records alone; MoveVolume
// updates those. Both ends are resolved before the jukebox is told to move, so a bad name or slot
// stops the command with nothing in motion.
LONG MoveCartridge(const char* name, const CartridgeEnd& source, const CartridgeEnd& destination,
                   BOOL flip) {
    if (hssInit(HSS_LEVEL_REGISTRY) != 0) Say("HSM Initialization failed.\n");
    Jukebox* jukebox = FindJukebox(name);
    if (!jukebox) return HSM_ERROR_DEVICE_NOT_FOUND;
    Element from, to;
    if (LONG status = ResolveEnd(jukebox, source, false, &from)) return status;
    if (from.address == kNoElement) {
        Say("Invalid source for jukebox %s.\n", jukebox->GetName());
        return HSM_ERROR_INVALID_SLOT;
    }
    if (LONG status = ResolveEnd(jukebox, destination, true, &to)) return status;
    if (to.address == kNoElement) {
        Say("Invalid destination for jukebox %s.\n", jukebox->GetName());
        return HSM_ERROR_INVALID_SLOT;
    }
    Say("Moving cartridge in jukebox %s\n", jukebox->GetName());
    Say(" from %s to %s\n", from.text, to.text);
    if (flip) Say(" with a flip\n");
    LONG status = jukebox->MoveMedium(from.address, to.address, flip);
    if (status == 0 && to.drive) {
        Say("Waiting for %s to become ready.\n", to.text);
        // Only a drive destination has to spin up. The wait runs under the jukebox's lock, held to
        // the end of this block, and its status replaces the move's, so a drive that never gets
        // ready counts as a failed movement.
        const WORD index = jukebox->DriveIndex(to.drive);
        CriticalSectionGuard hold(jukebox->LockSection());
        status = jukebox->WaitDriveReady(index);
        if (status != 0) Say("Drive did not spin up.\n");
    }
    if (status != 0)
        Say("Movement failed with error 0x%x.\n", static_cast<unsigned>(status));
    else
        Say("Movement completed successfully.\n");
    return status;
}

// Finds where the volume's cartridge is now, moves it, then updates the records in a fixed order:
// cabinet or drive first, database rows last. A failure on the way returns at once and leaves the
// later records as they were.
LONG MoveVolume(const char* name, const CartridgeEnd& destination) {
    AdminStart(FALSE, TRUE);
    if (LONG status = hssInit(HSS_LEVEL_MOUNTED)) {
        Say("HSM Initialization failed.\n");
        return status;
    }
    Volume* volume = FindVolumeByName(name);
    if (!volume) {
        Say("Volume %s not found.\n", name);
        return HSM_ERROR_VOLUME_NOT_FOUND;
    }
    Jukebox* jukebox = AsJukebox(volume->GetCabinetDevice());
    if (!jukebox) {
        Say("Volume %s is not mountable.\n", name);
        return HSM_ERROR_GENERAL;
    }
    Cabinet* cabinet = jukebox->GetCabinet();
    if (!cabinet) {
        Say("Jukebox cabinet %s not found.\n", jukebox->GetName());
        return HSM_ERROR_GENERAL;
    }
    WORD slot = 0;
    Device* holder = nullptr;
    BOOL top = TRUE;
    if (cabinet->FindVolumeSlot(volume, &slot, &holder, &top) != 0) {
        Say("Volume %s is offline.\n", name);
        return HSM_ERROR_VOLUME_NOT_FOUND;
    }
    CartridgeEnd source;
    // A holder means the cartridge sits in a drive, so the move starts there. The slot number is
    // still used further down for the cabinet's entry.
    if (holder) {
        source.kind = CartridgeEnd::kDrive;
        source.drive = holder->GetName();
    } else {
        source.kind = CartridgeEnd::kSlot;
        source.slot = slot;
    }
    // The wanted volume must end up on top. If it is the lower side, top is FALSE and the
    // cartridge is turned over on the way.
    const BOOL flip = top ? FALSE : TRUE;
    // No record has been touched yet, so a failed move leaves them all as they were.
    if (LONG status = MoveCartridge(jukebox->GetName(), source, destination, flip)) return status;
    // After a flip the volume is on the top side and the other one below.
    Volume* other = cabinet->GetSideVolume(slot, top ? FALSE : TRUE);
    // The other side had to be looked up before this, while top still described the cabinet's
    // entry; after the flip the sides have changed places.
    if (flip) cabinet->FlipSlot(slot);
    const char* otherName = other ? other->GetName() : "(none)";
    if (destination.kind != CartridgeEnd::kDrive) {
        // Both sides travel together, so the whole slot is cleared. For the mailslot that is the
        // end of it; for another slot the pair is entered there, after the clearing, with the
        // moved volume first.
        cabinet->ClearSlot(slot);
        Say("Volumes %s and %s removed from\n  jukebox %s cabinet slot %d.\n", volume->GetName(),
            otherName, jukebox->GetName(), static_cast<int>(slot));
        if (destination.kind == CartridgeEnd::kSlot) {
            const WORD to = static_cast<WORD>(destination.slot);
            if (LONG status = cabinet->SetSlot(to, volume, other)) return status;
            Say("Volumes %s and %s placed into\n  jukebox %s cabinet slot %d.\n", volume->GetName(),
                otherName, jukebox->GetName(), static_cast<int>(to));
        }
    } else {
        // For a drive destination the cabinet slot keeps its entry; what changes is which drive
        // holds the volume. The old drive lets go before the new one takes it.
        if (holder) holder->SetVolume(nullptr);
        Device* drive = FindDrive(destination.drive);
        if (!drive) {
            Say("Device %s not found.\n", destination.drive);
            return HSM_ERROR_DEVICE_NOT_FOUND;
        }
        if (drive->GetVolume()) drive->SetVolume(nullptr);
        drive->SetVolume(volume);
        DWORD serial = 0;
        // Checks that the medium now in the drive is the volume the records name. A mismatch
        // returns before the rows are written, so the database keeps the former location.
        if (volume->VerifySerialNumber(&serial) != 0) {
            Say("Volume %s was not mounted correctly.\n", volume->GetName());
            return HSM_ERROR_WRONG_VOLUME;
        }
    }
    if (LONG status = volume->WriteRow(TRUE, FALSE)) {
        Say("Unable to update selected volume location in database.\n");
        return status;
    }
    // The cartridge carries this side along, so its location changed too. It is null when the
    // cabinet knows no volume on that side.
    if (other) {
        if (LONG status = other->WriteRow(TRUE, FALSE)) {
            Say("Unable to update other volume location in database.\n");
            return status;
        }
    }
    return 0;
}

// With a name, makes one import call on that jukebox. Without one, it goes round the enabled
// jukeboxes until a whole pass imports nothing.
LONG AddCartridge(const char* name, BOOL autoFormat) {
    hssInit(HSS_LEVEL_VOLUMES);
    if (name && *name) {
        Jukebox* jukebox = FindJukebox(name);
        return jukebox ? jukebox->ImportCartridges(autoFormat) : HSM_ERROR_DEVICE_NOT_FOUND;
    }
    bool anyJukebox = false;
    bool anyImported = false;
    LONG last = HSM_ERROR_DEVICE_NOT_FOUND;
    // If the first of two jukeboxes imports and the second has an empty mailslot, again is set and
    // a second pass follows; when both are then empty the loop ends and the result is 0. An empty
    // mailslot is not an error here, but another nonzero status ends the command at once.
    for (bool again = true; again;) {
        again = false;
        for (Device* device : SnapshotOf<Device>(DeviceList())) {
            Jukebox* jukebox = AsJukebox(device);
            if (!jukebox || jukebox->IsDisabled()) continue;
            anyJukebox = true;
            last = jukebox->ImportCartridges(autoFormat);
            if (last != 0 && last != HSM_ERROR_MAILSLOT_EMPTY) return last;
            if (last == 0) anyImported = again = true;
        }
    }
    if (!anyJukebox) return HSM_ERROR_DEVICE_NOT_FOUND;
    // If nothing was imported in any pass, last holds the empty-mailslot status, so the caller can
    // tell that from success.
    return anyImported ? 0 : last;
}

LONG InventoryJukebox(const char* name, BOOL autoFormat) {
    if (LONG status = hssInit(HSS_LEVEL_VOLUMES)) {
        Say("HSM Initialization failed.\n");
        return status;
    }
    Jukebox* jukebox = FindJukebox(name);
    // The name is looked up first, so $all means every jukebox only when FindJukebox returns none
    // by that name.
    const bool all = name && _stricmp(name, "$all") == 0;
    if (!jukebox && !all) return HSM_ERROR_DEVICE_NOT_FOUND;
    // The flag is shared, so the command's choice is swapped in for the inventory and the old
    // value put back below, before the first return that follows.
    const DWORD kept = AutoFormatFlag.exchange(autoFormat ? 1 : 0);
    LONG status = 0;
    if (jukebox) {
        status = jukebox->Inventory(TRUE);
    } else {
        // With no single jukebox to ask, the work is left to initialization: the flag has to be up
        // before hssInit goes on to the mounted level, and that call's status stands for the
        // inventory's.
        InventoryNeededFlag = 1;
        status = hssInit(HSS_LEVEL_MOUNTED);
    }
    AutoFormatFlag = kept;
    if (status != 0) return status;
    // Reached only after an inventory that returned 0. A set that fails is reported and the loop
    // goes on to the next.
    for (VolumeSet* set : SnapshotOf<VolumeSet>(VolumeSetList())) {
        status = set->MarkOfflineVolumes();
        if (status != 0) Say("Error marking offline volumes.\n");
    }
    return status;
}

LONG SecureFrontPanel(const char* name, BOOL lock) {
    hssInit(HSS_LEVEL_REGISTRY);
    Jukebox* jukebox = FindJukebox(name);
    return jukebox ? jukebox->SecureFrontPanel(lock) : HSM_ERROR_DEVICE_NOT_FOUND;
}

namespace {

// What BackupVolume undoes whatever way it ends.
struct BackupState {
    Device* drive = nullptr;  // the target drive
    // True only if this command disabled the drive, so that the cleanup never enables one that was
    // already disabled.
    bool disabledHere = false;
    bool madeDrive = false;
    // Set once the mount has succeeded, together with jukebox; null tells the cleanup there is
    // nothing to release.
    Volume* mounted = nullptr;  // the volume mounted in its jukebox here
    Jukebox* jukebox = nullptr;
    MediaNT* backup = nullptr;
};

// Does the backup and notes in s each thing that must be undone. It can therefore return from the
// middle at any step and leave the undoing to BackupVolume.
LONG BackupSteps(const char* name, const char* driveName, BOOL formatFirst, BackupState& s) {
    AdminStart(FALSE, TRUE);
    if (LONG status = hssInit(HSS_LEVEL_REGISTRY)) {
        Say("HSM Initialization (registry) failed.\n");
        return status;
    }
    // The target drive is looked up and disabled at the registry level, before the mounted level
    // is initialized, so it is already out of use when volumes start to be mounted.
    s.drive = FindDrive(driveName);
    if (s.drive) {
        if (s.drive->SetDisabled(TRUE) == 0) {
            Say("Jukebox drive %s is already disabled.\n", driveName);
            // The drive was disabled before this command, so it is dropped from the state, and
            // with disabledHere still false the cleanup leaves it as it was.
            s.drive = nullptr;
            return HSM_ERROR_JUKEBOX_UNSUPPORTED;
        }
        s.disabledHere = true;
    }
    if (hssInit(HSS_LEVEL_MOUNTED) != 0) Say("HSM Initialization (mounting) failed.\n");
    Volume* volume = FindVolumeByName(name);
    if (!volume) {
        Say("Volume %s was not found.\n", name);
        return HSM_ERROR_VOLUME_NOT_FOUND;
    }
    Jukebox* jukebox = AsJukebox(volume->GetCabinetDevice());
    if (!jukebox || jukebox->IsDisabled()) {
        Say("Volume %s is not mountable.\n", name);
        return HSM_ERROR_VOLUME_NOT_FOUND;
    }
    Cabinet* cabinet = jukebox->GetCabinet();
    if (!cabinet) {
        Say("Jukebox %s has no cabinet.\n", jukebox->GetName());
        return HSM_ERROR_VOLUME_NOT_FOUND;
    }
    // A target that is not a listed device gets a temporary Device, owned by the state and deleted
    // in the cleanup. The nothrow form matters: an exception would skip that cleanup.
    if (!s.drive) {
        s.drive = new (std::nothrow) Device(DEVICE_OPTICAL, nullptr, driveName, nullptr);
        if (!s.drive) return HSM_ERROR_NO_MEMORY;
        s.madeDrive = true;
    }
    char label[DEVICE_LABEL_SIZE] = {};
    uquad total, free;
    DWORD cluster = 0, serial = 0;
    LONG status = s.drive->GetFreeSpace(label, &total, &free, &cluster, &serial, nullptr);
    if (status != 0) {
        Say("Drive %s could not be accessed - NT error 0X%X.\n", driveName,
            static_cast<unsigned>(status));
        // Despite its name, formatFirst counts only when the medium cannot be read; a readable one
        // is not formatted here.
        if (!formatFirst) return status;
        status = Device::Format(driveName, MEDIA_NEEDS_LABEL, TRUE, "FAT", nullptr);
        if (status != 0) {
            Say("Drive %s could not be formatted - NT error 0X%X.\n", driveName,
                static_cast<unsigned>(status));
            return status;
        }
        // The comparison and the backup volume need what the new medium is.
        status = s.drive->GetFreeSpace(label, &total, &free, &cluster, &serial, nullptr);
        if (status != 0) {
            Say("Drive %s could not be accessed - NT error 0X%X.\n", driveName,
                static_cast<unsigned>(status));
            return status;
        }
    }
    // Equal serial numbers mean the target holds the very volume to be copied. The test stands
    // before the backup object is made and before anything is mounted.
    if (serial == volume->GetSerialNumber()) {
        Say("Backup drive %s contains same volume %s being backed up.\n", driveName, name);
        return HSM_ERROR_INCONSISTENCY;
    }
    SpaceRecord space{};
    volume->GetLedger()->GetCounts(&space);
    // The backup object takes its name, set, space counts, image number and time from the source
    // volume, but its serial number and cluster size, set just below, from the medium in the
    // target drive.
    s.backup =
        new (std::nothrow) MediaNT(volume->GetName(), volume->GetVolumeSet(), space,
                                   volume->GetImageNumber(), *volume->GetTimeLastModified(), FALSE);
    if (!s.backup) return HSM_ERROR_NO_MEMORY;
    s.backup->SetSerialNumber(serial);
    s.backup->SetClusterSize(cluster);
    s.drive->SetVolume(s.backup);

    // A failed mount may mean the cabinet's records are out of date, so an inventory is taken and
    // the mount tried once more. A second failure is final.
    status = jukebox->Mount(volume);
    if (status != 0) {
        Say("Mounting volume %s failed - error 0X%X.\n", name, static_cast<unsigned>(status));
        Say("Performing an inventory...\n");
        if ((status = jukebox->Inventory(TRUE)) != 0) {
            Say("Inventory failed - error 0X%X.\n", static_cast<unsigned>(status));
            return status;
        }
        if ((status = jukebox->Mount(volume)) != 0) {
            Say("Mounting volume %s failed - error 0X%X.\n", name, static_cast<unsigned>(status));
            return status;
        }
    }
    s.mounted = volume;
    s.jukebox = jukebox;
    WORD slot = 0;
    Device* holder = nullptr;
    BOOL top = TRUE;
    // Asked only now, since mounting or the inventory may have changed where the cartridge is. The
    // rows of both sides are then written, because they share that cartridge.
    if ((status = cabinet->FindVolumeSlot(volume, &slot, &holder, &top)) != 0) {
        Say("Unable to find specified volume's location in cabinet.\n");
        return status;
    }
    if ((status = volume->WriteRow(TRUE, FALSE)) != 0) {
        Say("Unable to update selected volume location in database.\n");
        return status;
    }
    if (Volume* other = cabinet->GetSideVolume(slot, top ? FALSE : TRUE)) {
        if ((status = other->WriteRow(TRUE, FALSE)) != 0) {
            Say("Unable to update opposite volume location in database.\n");
            return status;
        }
    }
    if ((status = volume->BackupToDrive(s.backup)) != 0)
        Say("Backup of volume %s failed - error 0X%X.\n", name, static_cast<unsigned>(status));
    return status;
}

}  // namespace

// Runs the steps, then undoes what the state records. The first error wins: a failed release or
// enabling becomes the result only if the backup itself returned 0.
LONG BackupVolume(const char* name, const char* driveName, BOOL formatFirst) {
    BackupState s;
    LONG status = BackupSteps(name, driveName, formatFirst, s);
    if (s.mounted) {
        if (LONG released = s.jukebox->ReserveVolumeDrive(s.mounted, TRUE)) {
            Say("Dismounting volume %s failed - error 0X%X.\n", name,
                static_cast<unsigned>(released));
            if (status == 0) status = released;
        }
    }
    if (s.backup) {
        // The drive must let go of the backup object before it is deleted, or it would keep a
        // dangling pointer. The comparison leaves the drive alone if it holds something else, as
        // when the object was made but not yet attached.
        if (s.drive && s.drive->GetVolume() == s.backup) s.drive->SetVolume(nullptr);
        s.backup->FlushConfig(TRUE, nullptr);
        delete s.backup;
    }
    if (s.disabledHere && s.drive) {
        s.drive->SetDisabled(FALSE);
        if (s.drive->IsDisabled()) {
            Say("Jukebox drive %s could not be enabled.\n", driveName);
            if (status == 0) status = HSM_ERROR_GENERAL;
        }
    }
    // Last of all, since the detaching above still uses the drive. A listed drive belongs to the
    // device list and is not deleted.
    if (s.madeDrive) delete s.drive;
    return status;
}

// ---- Master-database queries -----------------------------------------------

namespace {

// Runs the search; a search that cannot be started is a fatal report.
template <typename Rows>
void MasterSearch(const char* criteria, const QeProperty* const* criteriaColumns, DWORD nCriteria,
                  const char* output, const QeProperty* const* outputColumns, DWORD nOutput,
                  const char* fatal, Rows rows) {
    // A nonzero status from SearchBegin or from rows ends in the fatal report below. A callback
    // must therefore return 0 for outcomes the caller can handle and pass those out through
    // captured variables, as ListDbDevices does with tooMany.
    const DWORD status = qeCatch([&]() -> DWORD {
        CSearchQuery search;
        if (DWORD s = search.SearchBegin(criteria, criteriaColumns, nCriteria, output,
                                         outputColumns, nOutput))
            return s;
        DWORD s = rows(search);
        search.ReleaseConnections();
        return s;
    });
    if (status != 0) {
        ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(status), ERR_ALL, 1, MODULE, __LINE__,
                    "%s", fatal);
    }
}

// A column missing from the schema gets the same kind of fatal report as a failed search, naming
// the column.
const QeProperty* Column(const char* name) {
    const QeProperty* p = qeFindProperty(name);
    if (!p)
        ErrorPrintf(ErrorThreadRecord(), HSM_ERROR_GENERAL, ERR_ALL, 1, MODULE, __LINE__,
                    "no column %s", name);
    return p;
}

}  // namespace

bool DBExists(const char* database) {
    // The criteria text has a first line with one x per column and a second with the conditions in
    // the same order, both split by tabs. For a database named sales the second line is =sales.
    std::string criteria = std::string("x\r\n=") + database;
    const QeProperty* columns[] = {&qePropSysdatabasesName};
    bool found = false;
    MasterSearch(criteria.c_str(), columns, 1, "x", columns, 1,
                 "cannot find database in Master database", [&](CSearchQuery& search) -> DWORD {
                     found = search.GetNextRow();
                     return 0;
                 });
    return found;
}

// Writes value only when a row is found; otherwise it returns false and the caller's value stays
// as it was.
bool GetDbConfig(WORD number, LONG* value) {
    char criteria[32];
    std::snprintf(criteria, sizeof criteria, "x\r\n=%u", static_cast<unsigned>(number));
    const QeProperty* in[] = {&qePropSCCconfig};
    const QeProperty* out[] = {&qePropSCCvalue};
    bool found = false;
    MasterSearch(criteria, in, 1, "x", out, 1, "cannot find database configuration",
                 [&](CSearchQuery& search) -> DWORD {
                     found = search.GetNextRow();
                     if (found) search.GetColumnValue(&qePropSCCvalue, value);
                     return 0;
                 });
    return found;
}

// Fills the reply with the count at offset 4 and the low values from offset 8, four bytes each;
// the first four bytes are not written here. On ERROR_MORE_DATA neither the count nor length is
// set.
DWORD ListDbDevices(BYTE* reply, DWORD replySize, DWORD* length) {
    // replySize must be at least 8, as the unsigned subtraction would wrap below that. A reply of
    // 20 bytes holds (20 - 8) / 4 = 3 devices.
    const DWORD most = (replySize - 8) / 4;
    const QeProperty* in[] = {Column("DVFcntrltype")};
    const QeProperty* out[] = {Column("DVFlow"), Column("DFVhigh")};
    DWORD count = 0;
    bool tooMany = false;
    MasterSearch("x\r\n=0", in, 1, "x\tx", out, 2, "cannot get device list from Master database",
                 [&](CSearchQuery& search) -> DWORD {
                     while (search.GetNextRow()) {
                         // Tested before the write, so exactly most devices still succeed and only
                         // one more row makes it too many.
                         if (count == most) {
                             tooMany = true;
                             break;
                         }
                         LONG low = 0;
                         search.GetColumnValue(out[0], &low);
                         PutLe32(reply + 8 + 4 * count, static_cast<DWORD>(low));
                         ++count;
                     }
                     return 0;
                 });
    if (tooMany) return ERROR_MORE_DATA;
    PutLe32(reply + 4, count);
    *length = 8 + 4 * count;
    return 0;
}

// The fields follow each other from offset 4: low at 4, high at 8, the name's 31 bytes at 12 and
// the physical name's 128 at 43, ending before 171.
DWORD GetDbDeviceInfo(LONG low, BYTE* reply) {
    char criteria[48];
    std::snprintf(criteria, sizeof criteria, "x\tx\r\n=0\t=%ld", static_cast<long>(low));
    const QeProperty* in[] = {Column("DVFcntrltype"), Column("DVFlow")};
    const QeProperty* out[] = {Column("DVFlow"), Column("DFVhigh"), Column("DVFname"),
                               Column("DVFphyname")};
    // Cleared beforehand, because a search without a matching row also returns 0 and the caller
    // then sees zeros in these fields.
    std::memset(reply + 4, 0, kDbDeviceInfoBytes);
    MasterSearch(criteria, in, 2, "x\tx\tx\tx", out, 4,
                 "cannot get device info from Master database", [&](CSearchQuery& search) -> DWORD {
                     if (!search.GetNextRow()) return 0;
                     LONG value = 0;
                     search.GetColumnValue(out[0], &value);
                     PutLe32(reply + 4, static_cast<DWORD>(value));
                     // Reset so that a column that leaves value untouched gives 0 and not a repeat
                     // of the low value.
                     value = 0;
                     search.GetColumnValue(out[1], &value);
                     PutLe32(reply + 8, static_cast<DWORD>(value));
                     char name[31] = {};
                     char phyname[128] = {};
                     search.GetColumnValue(out[2], name);
                     search.GetColumnValue(out[3], phyname);
                     // Both arrays are copied whole, so the forced nulls guarantee terminated text
                     // in the reply: at most 30 and 127 characters.
                     name[30] = '\0';
                     phyname[127] = '\0';
                     std::memcpy(reply + 12, name, sizeof name);
                     std::memcpy(reply + 43, phyname, sizeof phyname);
                     return 0;
                 });
    return 0;
}
