// The storage-slot table of one jukebox (`Cabinet`): per slot whether it is
// in use, the volume on each side of its cartridge and the drive holding the
// cartridge while it is out. Jukeboxes, inventories and drive agents use it.
// All cabinets share one re-entrant lock: the slot operations take it; the
// plain accessors and Preconfigure do not (their callers hold the jukebox's
// lock, or run in the single-threaded start-up).
#pragma once

#include <atomic>

#include "platform/nttypes.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/root.h"

class Device;
class Volume;
class llist;

// The slot index that names no slot.
constexpr WORD CABINET_NO_SLOT = 0xFFFF;
// A location text: five digits at most, a comma, "TOP" or "BOT", the zero.
constexpr DWORD CABINET_LOCATION_SIZE = 10;
constexpr DWORD CABINET_NAME_SIZE = 33;

constexpr char CABINET_TOP_TEXT[] = "TOP";  // side 1, faces the drive as it lies
constexpr char CABINET_BOT_TEXT[] = "BOT";  // side 2

struct CabinetSlot {
    DWORD occupied;  // a cartridge belongs to the slot, in it or in a drive
    Device* drive;   // the drive holding the cartridge; null while it lies here
    Volume* top;
    Volume* bot;
};

class Cabinet : public root {
  public:
    // jukebox: the kind-5 drive owning the cabinet (not owned).
    Cabinet(const char* name, Device* jukebox);
    // A cabinet missing from the global list is a fatal report.
    ~Cabinet() override;
    Cabinet(const Cabinet&) = delete;
    Cabinet& operator=(const Cabinet&) = delete;

    using root::keymatch;
    // The name, any case, over at most 33 characters.
    bool keymatch(rootkey key) override;
    virtual void Lock();
    virtual void Unlock();
    // The jukebox is enabled, a slot holds the volume and the drive holding
    // its cartridge, if any, is enabled.
    virtual bool HasVolume(Volume* volume);

    // n empty slots; out of memory is a fatal report.
    void SetSlotCount(WORD n);
    WORD GetSlotCount() const { return slotCount_; }
    const char* GetName() const { return name_; }
    Device* GetJukebox() const { return jukebox_; }

    // The first free slot, now occupied and empty; CABINET_NO_SLOT when full.
    WORD AllocateSlot();
    // Fills a free slot with a cartridge's volumes (either may be null);
    // 12592 for a slot out of range or in any way in use.
    LONG SetSlot(WORD slot, Volume* top, Volume* bot);
    // Empties the slot; CABINET_NO_SLOT when out of range, else 0. The
    // volumes' own record of where they are is the caller's to change.
    WORD ClearSlot(WORD slot);
    // Clears one side; the slot is freed when the other side is empty.
    // CABINET_NO_SLOT when out of range, else 0.
    WORD RemoveSide(WORD slot, BOOL top);
    // The first slot holding the volume, and its side in *isTop (unchanged
    // when not found); CABINET_NO_SLOT when the cabinet does not hold it.
    WORD FindVolume(Volume* volume, BOOL* isTop);
    // The slot, its holding drive and the side; 12576 when not held.
    LONG FindVolumeSlot(Volume* volume, WORD* slot, Device** drive, BOOL* isTop);
    // Swaps the slot's two volumes after its cartridge was turned over.
    void FlipSlot(WORD slot);
    // "%04d,%s" of the volume's slot and side into buffer (at least
    // CABINET_LOCATION_SIZE); 12576 with the buffer unchanged when not held.
    LONG GetLocationText(Volume* volume, char* buffer);
    // The slot index and "TOP" or "BOT"; 12576 when not held.
    LONG GetLocation(Volume* volume, WORD* slot, const char** sideText);

    // Accessors without the lock; slot indexes must be below the count.
    Volume* GetSideVolume(WORD slot, BOOL top) const;
    bool IsSlotOccupied(WORD slot) const;
    Device* GetSlotDrive(WORD slot) const;
    void SetSlotDrive(WORD slot, Device* drive);
    // Both null when the slot is not occupied.
    void GetSlotVolumes(WORD slot, Volume** top, Volume** bot) const;
    bool NeedsInventory() const { return needsInventory_.load() != 0; }
    void SetNeedsInventory() { needsInventory_ = 1; }
    // The flag, cleared: a complete inventory pass answers it.
    DWORD TakeNeedsInventory() { return needsInventory_.exchange(0); }

    // Places a volume at start-up from its row's location text ("%hd,%s",
    // TOP or BOT in any case): 0; 12592 (reported) for a text it cannot
    // honour, 12545 for a side named twice, both marking the cabinet for an
    // inventory. Takes no lock: the start-up that loads volumes is single-
    // threaded.
    LONG Preconfigure(const char* locationText, Volume* volume);
    // An inventory found the volume on this side of the slot. A volume
    // another jukebox's cabinet holds is taken out of that one first (which
    // reschedules that jukebox's migrator for an inventory); 0, 12549 when
    // the side holds another volume, or the other cabinet's status.
    LONG AddVolume(WORD slot, Volume* volume, BOOL top);
    // Takes the volume's cartridge out of this cabinet, handing back the
    // volume on its other side in *otherSide (may be null), marks the
    // cabinet for an inventory and reschedules the jukebox's migrator; 0 or
    // 12576. A cartridge out of its slot is a fatal report.
    LONG RemoveVolume(Volume* volume, Volume** otherSide);
    // Whether the jukebox can reach the volume now: not while the cabinet
    // needs an inventory; a BOT volume whose cartridge is in a drive only
    // while that drive is not reserved (it must be turned over). The
    // jukebox's answer to Device::Holds.
    bool HoldsVolume(Volume* volume);

  private:
    // Requires: lock held.
    WORD FindVolumeLocked(Volume* volume, BOOL* isTop) const;
    // The slot's number as people see it; CABINET_NO_SLOT when the jukebox
    // refuses the index.
    WORD SlotText(WORD slot, char* text) const;

    WORD slotCount_ = 0;
    std::atomic<DWORD> needsInventory_{0};
    Device* jukebox_;
    CabinetSlot* slots_ = nullptr;
    char name_[CABINET_NAME_SIZE] = {};
};

// Every cabinet, found by name.
llist& CabinetList();
