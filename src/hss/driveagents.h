// The drive agents that move cartridges and volumes in and out of use:
// the load agent (type 100) takes a cartridge from a jukebox's mailslot,
// prepares and files it; the unload agent (101) ejects a volume's cartridge
// to the mailslot and leaves both its volumes offline; the delete-volumes
// agent (102) deletes volumes from their sets and clears them from their
// jukeboxes; the format agent (103) prepares a mailslot cartridge and puts
// it back; the inventory agent (105) has jukeboxes inventoried and waits for
// all of them. Every one holds its lock for its whole task and gives back
// what it took (the drive, the volumes, a loaded cartridge) on every way out.
#pragma once

#include "hss/hsmagency.h"

class Jukebox;
class VolumeSet;

// A jukebox of the drive list by name; null when there is none of that name
// or the device named so is not a jukebox.
Jukebox* FindJukeboxDevice(const char* name);

// Saves the process-wide auto-format flag and switches it off while a task
// moves cartridges; the saved value comes back when the scope ends.
class AutoFormatOff {
  public:
    AutoFormatOff();
    ~AutoFormatOff();
    AutoFormatOff(const AutoFormatOff&) = delete;
    AutoFormatOff& operator=(const AutoFormatOff&) = delete;

  private:
    DWORD saved_;
};

class LoadAgent : public HsmAgency {
  public:
    LoadAgent();
    DWORD DoWork() override;

  private:
    DWORD Load();
    DWORD CheckReplacementNames();
    DWORD LoadCartridge(Device* drive, WORD slot, bool* probe);
    DWORD LoadNamed(Device* drive, WORD slot);
    // One side, the one facing the drive's head; name in and out.
    DWORD PrepareSide(Device* drive, const char* label, char* name);
    DWORD PrepareReplacementVolume(Device* drive, const char* name);

    Volume* side1_ = nullptr;
    Volume* side2_ = nullptr;
    Jukebox* jukebox_ = nullptr;
    LONG target_ = 0;
    LONG flag_ = 0;
    const char* fileSystem_ = "FAT";
    char volset_[33] = {};
};

class UnloadAgent : public HsmAgency {
  public:
    UnloadAgent();
    // The agency's SetSpec, then the volume named and found (12324, 12576,
    // 12344 for an offline one).
    DWORD SetSpec(const char* request, DWORD& runMode) override;
    DWORD DoWork() override;
    // The unload's drive request stays at its priority when re-ranked.
    DWORD GetPriority(DWORD) override { return HSM_UNLOAD_PRIORITY; }

  private:
    DWORD Unload();

    Volume* volume_ = nullptr;
    Volume* otherSide_ = nullptr;
};

class DeleteVolumesAgent : public HsmAgency {
  public:
    DeleteVolumesAgent();
    // Flag 0 or absent is refused (12306); 1 keeps the documents.
    DWORD SetSpec(const char* request, DWORD& runMode) override;
    DWORD DoWork() override;
    // The cartridge of a deleted volume: out to the mailslot when its other
    // side is empty, else only the deleted side cleared.
    DWORD RemoveFromJukebox(Jukebox* jukebox, Volume* volume);

  private:
    BOOL deleteDocuments_ = FALSE;
};

class FormatAgent : public HsmAgency {
  public:
    FormatAgent();
    DWORD DoWork() override;

  private:
    DWORD Format();
};

class InventoryAgent : public CrowdAgent {
  public:
    InventoryAgent();
    ~InventoryAgent() override;
    // Once only (12306 afterwards); without a text every jukebox.
    DWORD SetSpec(const char* request, DWORD& runMode) override;
    DWORD DoWork() override;
    void* SelectWork() override { return nullptr; }
    DWORD ProcessWork(void*) override { return 0; }
    DWORD CancelWork(void*) override { return 0; }

  private:
    DWORD Inventory();

    PropertyTable* request_ = nullptr;  // owned
    bool specified_ = false;
};
