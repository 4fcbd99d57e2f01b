// The jukebox as the migration engine sees it (`MigrationJukebox`): what a
// jukebox's Migrator and its crowds ask of it (mounts, drive reservations,
// verification and inventories), and the hooks through which the jukebox
// reaches its Migrator, which the migration engine installs. `Jukebox`
// implements the interface; the engine's own tests implement it with a
// double. Every operation takes the jukebox's lock unless said otherwise;
// none may be called holding a lock ranked after the jukebox's.
#pragma once

#include "hss/device.h"

class MigrationJukebox : public Device {
  public:
    MigrationJukebox(Compartment* compartment, const char* name)
        : Device(DEVICE_JUKEBOX, compartment, name, nullptr) {}

    // Device operations the engine uses, as a jukebox answers them:
    //   Mount (volume, drive or null): brings the volume's cartridge into a
    //     drive (the given one, the one holding it, or a free one it
    //     reserves) and initialises the volume there; 0 (the volume is
    //     mounted, its device the drive, the drive in use), 12574 while an
    //     inventory is needed, or the failure (the drive may then hold the
    //     cartridge). Takes seconds: callers hold no lock of their own.
    //   ReserveVolumeDrive (volume, release): the drive holding a mounted
    //     volume's cartridge becomes free (release) or reserved; 12576 when
    //     the cabinet does not hold the volume on its TOP side.
    //   Holds (volume): whether the jukebox can reach the volume now.
    //   GetCabinet, GetMigrator, GetName.

    // Reserves the next free enabled drive, round robin after the one
    // handed out last; its index, or 0xFFFF when none is free.
    virtual WORD ReserveDrive() = 0;
    // The drive at an index of the drive table, or null.
    virtual Device* GetDrive(WORD index) const = 0;
    // Frees the drive's entry unless a mounted volume is serving in it:
    // true when freed, false for an entry in use.
    virtual bool ReleaseDrive(Device* drive) = 0;
    // Checks the changer's elements against the cabinet without loading
    // anything; 0 when they agree, else a status (12574 for a disagreement)
    // after which the jukebox needs an inventory.
    virtual LONG Verify() = 0;
    // Whether mounts must wait for an inventory. Takes no lock.
    virtual bool NeedsInventory() const = 0;
    // Rebuilds the cabinet from the changer (up to three passes; with
    // dismountFirst the drives give up their volumes first); 0 or the last
    // pass's status. Holds the jukebox's lock for its whole run.
    virtual LONG Inventory(BOOL dismountFirst) = 0;
};

class Migrator;

// How a jukebox reaches its Migrator, installed by the migration engine
// (tests install a recording fake). Until then a jukebox cannot start.
struct MigratorHooks {
    // Makes the jukebox's Migrator for driveCount usable drives; null when
    // memory ran out.
    Migrator* (*create)(MigrationJukebox* jukebox, WORD driveCount) = nullptr;
    // The Migrator's preparation on the creating thread: verifies the
    // jukebox (MigrationJukebox::Verify) and, when that fails, reports "Jukebox
    // %s did not verify against database" and arranges an inventory; 0
    // unless the Migrator cannot run.
    LONG (*prepare)(Migrator* migrator) = nullptr;
    // Migrator::SendCrowd(-1): reschedule, and inventory while the jukebox
    // needs one. Called from any thread holding the jukebox's lock or the
    // cabinets' lock: it queues a message and never waits.
    void (*reschedule)(Migrator* migrator) = nullptr;
};
void SetMigratorHooks(const MigratorHooks& hooks);
MigratorHooks GetMigratorHooks();

// The reschedule message to a migrator through the hook; nothing for a
// null migrator or without a hook.
void RescheduleMigrator(Migrator* migrator);
