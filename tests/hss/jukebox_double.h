// For tests of the migration engine: a jukebox (kind 5) with a real cabinet
// of two-sided slots and drive letters of the test home. Each cartridge side
// is a volume folder under the home; a mount moves the cartridge into a
// drive, points the drive letter's folder at the side (a dangling link,
// ERROR_NOT_READY, while the drive is empty) and prepares the volume there
// through the real drive and volume code, which needs the engine database
// the test holds. Moves and spin-ups take time on the platform clock (the
// virtual one in the tests); mounts, releases, Verify and inventories can be
// failed; an inventory rebuilds the cabinet from a scripted slot list.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "hss/cabinet.h"
#include "hss/mednt.h"
#include "hss/migjukebox.h"

class VolumeSet;

// The cabinet cells of a volume's VOLUME row, "NAME LOCATION" (" " when
// both are empty), or "(no row)".
std::string VolumeRowCabinet(const char* volset, const char* volume);

class JukeboxDouble : public MigrationJukebox {
  public:
    // The drives are the letters given ("JK": J: and K:), each its folder
    // under home/drives a dangling link; cartridges live in home/carts.
    JukeboxDouble(const std::string& home, const char* name, WORD slots, const char* letters);
    // Every cartridge goes back to its slot (volumes flushed), then the
    // volumes it made are destroyed.
    ~JukeboxDouble() override;

    // A cartridge in the slot: a volume of the set on each named side (null:
    // blank), each side a folder with its record (the side's serial
    // number) and the volume's row written. The volumes, in the cabinet.
    MediaNT* AddCartridge(WORD slot, const char* topName, const char* botName, VolumeSet* set);
    // The volume made for a side name, or null.
    MediaNT* VolumeNamed(const char* name) const;
    // The Linux folder of a side: the volume's drive folder while mounted.
    std::string SideFolder(WORD slot, bool top) const;

    LONG Mount(Volume* volume, Device* drive = nullptr) override;
    LONG ReserveVolumeDrive(Volume* volume, BOOL release) override;
    Cabinet* GetCabinet() override { return &cabinet_; }
    Migrator* GetMigrator() override { return migrator.load(); }
    bool IsMounted(Volume* volume) override;
    bool Holds(Volume* volume) override;
    WORD ReserveDrive() override;
    Device* GetDrive(WORD index) const override;
    bool ReleaseDrive(Device* drive) override;
    LONG Verify() override;
    bool NeedsInventory() const override { return needsInventory_.load() != 0; }
    LONG Inventory(BOOL dismountFirst) override;

    Cabinet& cabinet() { return cabinet_; }
    WORD DriveCount() const { return static_cast<WORD>(drives_.size()); }
    // Whether the drive entry is reserved or in use.
    bool IsReserved(WORD index);
    // Every cartridge back in its slot, drives free (a test's tidy-up).
    void EmptyDrives();

    // One slot of the scripted inventory: its two sides' volumes (either may
    // be null; none at all leaves the slot empty).
    struct SlotScript {
        WORD slot;
        Volume* top;
        Volume* bot;
    };

    std::atomic<Migrator*> migrator{nullptr};
    // When set before AddCartridge: the volumes join the global volume list
    // (as the start-up's do) until the double goes.
    bool listVolumes = false;
    // Milliseconds on the platform clock per cartridge move and spin-up.
    std::atomic<DWORD> moveMs{0};
    std::atomic<DWORD> spinUpMs{0};
    // The next mount fails with this status once its cartridge is in the
    // drive (the volume in the drive, not prepared); 12614 leaves the drive
    // in use, any other status asks for an inventory.
    std::atomic<LONG> failNextMount{0};
    // While set, releases of a volume's drive fail with it.
    std::atomic<LONG> failRelease{0};
    std::atomic<LONG> verifyStatus{0};
    std::atomic<LONG> inventoryStatus{0};
    std::vector<SlotScript> inventoryScript;
    std::atomic<int> mounts{0};
    std::atomic<int> moves{0};
    std::atomic<int> inventories{0};

  private:
    enum Reservation { kFree, kReserved, kInUse };
    struct Drive {
        std::unique_ptr<Device> device;
        char letter;
        Reservation reservation = kFree;
        WORD slot = CABINET_NO_SLOT;  // the cartridge it holds
        bool top = true;              // the side facing up
    };
    // Requires: lock held (all below).
    WORD IndexOf(Device* device) const;
    WORD ReserveLocked();
    // The drive's cartridge back to its slot: its volume flushed and out.
    void PutBack(WORD index);
    void PointAt(WORD index, const std::string& folder);
    void Wait(DWORD ms);

    std::string home_;
    Cabinet cabinet_;
    std::vector<Drive> drives_;
    WORD lastReserved_;
    std::atomic<DWORD> needsInventory_{0};
    std::vector<std::unique_ptr<MediaNT>> made_;
    std::vector<std::string> madeNames_;
};
