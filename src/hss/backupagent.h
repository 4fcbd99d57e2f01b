// The backup and restore agents. The backup agent (type 107) copies each
// listed volume (its DOCS and MODDOCS folders and its record) to a backup
// target: another volume of the storage manager mounted in a second drive
// (Target 1), a disk named by a drive path (Target 2), or the tape of the
// tape backup command (Target 3). The restore agent (type 110) copies each
// listed volume back from its backup in place. A failed row does not stop
// the others.
#pragma once

#include "hss/hsmagency.h"

class Device;
class Jukebox;
class Migrator;
class SyncCrowd;
class Volume;
class VolumeSet;

// The drive text of a backup path ("E:" of "E:" or "E:\SAVE": everything up
// to and including the first colon, one drive letter) and its folder (a
// single backslash when none); false for any other path.
bool SplitBackupPath(const char* path, char* drive, size_t driveSize, char* folder,
                     size_t folderSize);

// Whether a tape label may reach the tape command: printable, 1 to 99
// characters (GNU tar's volume-label limit).
bool IsTapeLabel(const char* label);

class BackupAgent : public HsmAgency {
  public:
    explicit BackupAgent(WORD type = 107);
    // Gives back and deletes the second crowd.
    ~BackupAgent() override;
    // Once per agent (12306 after a run); Target 1, 2 or 3 (12324).
    DWORD SetSpec(const char* request, DWORD& runMode) override;
    DWORD DoWork() override;
    // The row's copy, its source in a drive: the backup's.
    DWORD ProcessWork(void* status) override;

  protected:
    enum TargetKind { kVolume = 0, kPath = 1, kTape = 2 };
    DWORD RunRows();
    // One row: its target prepared, both volumes taken and mounted, the
    // copy or restore, and everything given back.
    DWORD BackupVolume(DWORD row, bool sourceInDrive);
    DWORD PrepareBackupVolume(DWORD row);
    DWORD MountBackupTarget(bool* acquired);
    // The backup disk's drive claimed and a transient volume of the named
    // set put in it and taken; on failure nothing is left claimed.
    DWORD PrepareBackupPath(DWORD row);
    DWORD PreparePathVolume(const char* name, VolumeSet* set);
    // The transient volume out of its drive and deleted, the drive free.
    void ReleaseBackupPath();
    DWORD PrepareTape(DWORD row);
    // mode 1 writes the to-volume's row after the copy.
    DWORD CopyVolume(Volume* from, Volume* to, DWORD mode);

    SyncCrowd* second_ = nullptr;  // owned
    char tapeLabel_[260] = {};
    LONG flag_ = 0;
    Volume* source_ = nullptr;
    Volume* target_ = nullptr;  // Target 2: the transient volume, owned
    DWORD kind_ = kVolume;
    Device* pathDrive_ = nullptr;  // the backup disk's drive while claimed
    bool pathTaken_ = false;       // the transient volume taken by the agent
    bool specified_ = false;
    bool restoring_ = false;
    Migrator* rebuildMigrator_ = nullptr;  // the jukebox of a cartridge being rebuilt
};

class RestoreAgent : public BackupAgent {
  public:
    RestoreAgent();
    DWORD DoWork() override;
    // The row's volume overwritten in place from its backup.
    DWORD ProcessWork(void* status) override;

  private:
    // A blank mailslot cartridge loaded, each side formatted and given its
    // offline volume's backup, then filed as those volumes.
    DWORD Rebuild(WORD* slot, bool* loaded);
    DWORD RebuildSide(Device* drive, DWORD row);
    Jukebox* jukebox_ = nullptr;
};
