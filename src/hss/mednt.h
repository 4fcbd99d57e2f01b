// `MediaNT`: a volume kept on an NT file system, the only volume class of
// which objects are made. It owns the configuration record "\BVTQVOL.CFG"
// with its 22-slot intent log, the image numbers, the document folders, the
// property files and the volume's one enumerator. Every changing operation
// takes the volume's lock; PreCommit waits for a free slot before it does.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "hss/media.h"
#include "hss/volcfg.h"
#include "tqmisc/root.h"

// The flush points of a change, in the order a crash test stops at them:
//   1. Stream::Close: the modify file's data;
//   2. MediaNT::WritePropertyFile: the property file, then its folder entry
//      (a committed one: written as "<HEX>.BVL", flushed, renamed over);
//   3. FlushConfig, a round of record writes that every committer waiting
//      at that moment shares: the document folders that moves named since
//      the last round (step 5), then MODDOCS when a slot was filled since
//      (the modify files' entries), then the new record whole in
//      "BVTQVOL.CFH", flushed;
//   4. FlushConfig: renamed over "BVTQVOL.CFG", the root folder flushed (the
//      intent is durable; a torn write can never leave a mixed record);
//   5. Stream::PostCommit: renamed over the data file; its DOCS\A\B folder
//      is left to the next round, which flushes it before the freed slot;
//   6. MediaNT::Commit: the freed slot flushed (a round) before the slot is
//      reused and before Commit returns;
//   and CreateDocumentFolder (made or found made) / a new record: the parent
//   folder flushed.

// The steps of one record write: a new file at the record's start, the
// write, the flush of its buffers, and the rename over the record.
enum class ConfigWriteStep { Position, Write, Flush, Replace };

// Test seam of the record write: called before each step of each attempt
// (attempts numbered from 0); a non-zero answer fails that step with it.
using ConfigWriteFault = DWORD (*)(ConfigWriteStep step, DWORD attempt);
void SetConfigWriteFault(ConfigWriteFault fault);

// Test seam of the volume's folder flushes (document folders, modify-folder
// property files): a non-zero answer fails that flush with it.
using FolderFlushFault = DWORD (*)(const char* folder);
void SetFolderFlushFault(FolderFlushFault fault);
// FlushFolder of one of the volume's folders, behind that seam.
BOOL FlushVolumeFolder(const std::string& folder);

// The record's changes not yet written, and every change ever counted: a
// caller of FlushConfig knows by the second whether a finished write took
// its changes. Counting is lock-free (ledgers count under their own lock).
class RecordChanges {
  public:
    RecordChanges& operator++() {
        ++counted_;
        ++pending_;
        return *this;
    }
    RecordChanges& operator=(DWORD n) {
        pending_ = n;
        return *this;
    }
    operator DWORD() const { return pending_.load(); }
    DWORD load() const { return pending_.load(); }
    ULONGLONG Counted() const { return counted_.load(); }
    // A write that took n of the pending changes (never below none: a
    // refused mount may have dropped them meanwhile).
    void Written(DWORD n) {
        DWORD now = pending_.load();
        while (!pending_.compare_exchange_weak(now, now > n ? now - n : 0)) {
        }
    }

  private:
    std::atomic<DWORD> pending_{0};
    std::atomic<ULONGLONG> counted_{0};
};

class MediaNT : public Media {
  public:
    MediaNT(const char* name, VolumeSet* volumeSet, const SpaceRecord& space, DWORD lastImageNumber,
            const FILETIME& tlm, BOOL addToList);
    // Fatal when configuration changes were never written.
    ~MediaNT() override;

    // Fills a slot for the copy's change and moves the ledger. A slot not
    // free within 30 s fails only this transaction, with ERROR_TIMEOUT.
    LONG PreCommit(DWORD intent, const Uuid& id, DWORD shortName, uquad oldBytes, uquad newBytes,
                   DWORD oldAllocated, DWORD newAllocated, FILETIME tlm, FILETIME tla,
                   WORD flags) override;
    // Preparation of the medium just put in the drive (volprep.cpp): the
    // record read, or with create made for a blank medium, reconciled with
    // what the volume holds from its row, the folders made; state 1. 12576
    // for a medium without a valid record (without create), or for a cut
    // record on a volume whose copies have rows (12614 with create: the
    // record is never prepared afresh over them); 12614 when the record and
    // the row disagree. A refusal writes no record and leaves state 2.
    LONG InitVolume(BOOL create, DWORD serialNumber) override;
    // Replays the used intent slots in slot order through the installed
    // replay function, then empties MODDOCS. A slot whose replay fails (or
    // finds no replay function) is kept with the MODDOCS files of its
    // document for the next mount, and the result is 12570. Every lock
    // level this thread holds on the volume is left during each replay.
    LONG RecoverLog() override;
    // Brings the record and the volume into agreement: backup flag, times
    // (within HSMFileTimeResolution), assimilation state, serial numbers,
    // image numbers and space; in recovery mode the record is the truth and
    // also names the volume and its set. 0, 12589, 12595, 12554, 12586, or
    // 12546 for a recorded name the volume layer does not take.
    LONG ReconcileConfig(DWORD serialNumber, BOOL keepBackupFlag);
    LONG Commit(const Uuid& id) override;
    // The slot is free in memory at once and on disk when it returns 0, as
    // after Commit; a failed record write is returned and stays pending.
    LONG AbortCommit(const Uuid& id, WORD flags) override;
    // Writes the record when changes are pending; time null means now. It
    // returns once every change made before the call is on disk. Callers at
    // one moment share one write: the first becomes the writer and leaves
    // the lock for the write, the others wait for a write that began after
    // their call. A caller that holds the lock already, one that closes or
    // one that gives the time writes under the lock (after any write under
    // way). A failed write ends the process, for every caller it covered.
    LONG FlushConfig(BOOL close, const FILETIME* time) override;
    // The folder's entries are flushed by the next record write, before the
    // record: a move into it is durable before a slot freed after it is.
    void FlushFolderBeforeRecord(const std::string& folder);
    DWORD NextImageNumber() override;
    void SetImageNumber(DWORD n) override;
    void SetDocumentCount(DWORD n) override;
    // "\A\B" of document n; with create the two folders are made.
    LONG GetDocumentPath(DWORD n, char* out, std::size_t outSize, BOOL create) override;
    LONG CreateDocumentFolder(const char* relative) override;
    // "<HEX>.BVK" of document n: in MODDOCS when modified (a read falls back
    // to DOCS), else in the document's folder (made when a write needs it).
    // A committed one is replaced by rename from "<HEX>.BVL".
    LONG ReadPropertyFile(DWORD n, CProp* record, BOOL modified) override;
    LONG WritePropertyFile(DWORD n, const CProp& record, BOOL modified) override;
    // The volume's one walk of its documents; the file pattern defaults to
    // its property files ("*.BVK"). 12545 while one is open.
    LONG OpenEnumerator(VolumeEnumerator** out, const char* pattern) override;
    void CloseEnumerator() override;
    // Reads "\BVTQVOL.CFG" below the root. invalid is 1 until the record
    // passed every check. recovery relaxes the name and backup checks.
    LONG ReadConfig(BOOL create, BOOL* invalid, BOOL backupExpected,
                    BOOL recovery = FALSE) override;
    // The backup, copy, erase and restore commands (volcopy.cpp). Each runs
    // the command text its setting makes through RunCommandInConsole and
    // returns the start failure or the exit code; a setting that is empty
    // (or not a template of its insertions) gives 12580. The copy's volume
    // must be under its exclusive agent's control with both modes off.
    //
    // The tape command of TapeBackup (TapeBackupAppend when appending) for
    // MODDOCS and DOCS, the record copied into DOCS while it runs.
    LONG BackupToTape(const char* tapeLabel, BOOL append) override;
    // The BackupCommand copy of the volume's folder (or `folder` below it) to
    // the target's.
    LONG CopyVolume(Volume* target, const char* folder) override;
    // The console backup onto the target in its drive: the medium prepared,
    // the drive copied, the copy marked a backup with the live label; its
    // lines go to standard output. 12545 for a medium with something else.
    LONG BackupToDrive(Volume* target) override;
    // Prepares the medium of this copy's target (BackupPrepare, up to
    // TryBackupPrepare runs; on a folder drive, whose format is refused, the
    // volume's DOCS and MODDOCS trees and record are removed instead), then
    // writes a fresh record. 12609 for an earlier copy with a broken record.
    LONG EraseVolume(DWORD writeRow) override;
    // Rewrites the record of a copy: the source's record copied over and
    // given this volume's names, serial number and folder; without a
    // source, a fresh record. The row is written, or its changes dropped.
    LONG UpdateCopiedConfig(Volume* source, BOOL writeRow) override;
    // The record saved in DOCS (below `folder`, else the volume's folder)
    // becomes the live one.
    LONG RestoreConfigFromDocs(const char* folder) override;
    // The console commands on volumes (volconsole.cpp); their lines go to
    // standard output. AddSpace makes a hard-disk volume on the drive's
    // medium, or changes the space an existing one may use (megabytes; -1
    // for the medium's size, or for an existing volume the limit it has):
    // the limits are checked before anything is made, and a new volume
    // whose preparation fails is not kept (no list, set or row holds it).
    static LONG AddSpace(const char* drive, const char* volume, const char* volset, LONG maxAllowMB,
                         LONG maxCreateMB);
    // The identity and space of a volume named by its name, its drive's
    // name or the path of its folder (quotes around the name are dropped);
    // with database the copies' sizes summed from their rows, with update
    // the record and row corrected to them.
    static LONG VolumeReport(const char* target, const char* volset, BOOL database, BOOL update,
                             BOOL print);
    // The sizes of the volume's copies from their rows: ungroomed (states 0
    // and 1), groomed with an identical copy (2) and without (3).
    static LONG SumVolumeCopies(const char* name, const char* volset, uquad* ungroomed,
                                uquad* groomedClean, uquad* groomedDirty);
    // Finishes the restore of a volume's folders into path (from a tape: its
    // record is the one saved in DOCS; from a cartridge: a backup set's
    // volume returns to the set it backs up): the record is reconciled in
    // recovery mode, and the row set to check the volume at its next mount.
    static LONG RecoverVolume(const char* path, BOOL fromTape);

    // One pending configuration change, then the Media form.
    void MarkChanged() override;
    void SetTimeLastModified(const FILETIME& time) override;

    // Reads the record of the medium in drive without a volume: the
    // recorded names go to volName and volsetName (33 characters each).
    // wantedVolset names the set (none: the one the default account gives
    // the drive's compartment). 0, 12591, or the system error.
    static LONG ReadConfigFromDrive(Device* drive, char* volName, char* volsetName,
                                    const char* wantedVolset);

    // The volume's folder without the drive name ("\" or "\BVServer"); with
    // no drive it may hold the whole path.
    void SetRootFolder(const char* folder);
    const char* GetRootFolder() const { return rootFolder_; }
    // The drive's name and the root folder: the NT path of the volume.
    std::string GetRootPath() const;
    // The committed document folder, or the modify folder when modified.
    std::string GetDocsPath(BOOL modified) const;

    // A copy of the in-memory record (for reports and tests).
    BOOL GetConfig(VolumeConfig* out);
    // The record's backup flag and document count (FALSE and 0 without one).
    // Lock-free: callers may hold a volume set's lock, which the volume's
    // lock is taken before.
    BOOL IsBackupCopy() const { return backupCopy_.load(); }
    DWORD GetDocumentCount() const { return documentCount_.load(); }
    DWORD PendingChanges() const { return pendingConfigChanges_.load(); }
    // For a volume object thrown away without its record (the transient
    // volume of a backup disk after a failed copy): nothing is pending.
    void DropConfigChanges() { pendingConfigChanges_ = 0; }
    // The counts the commit semaphore holds now, for consistency checks:
    // taken one by one without waiting and given back.
    DWORD FreeCommitCounts();

  private:
    std::string ConfigPath() const;
    // Requires: lock held. The commit semaphore made, or its count brought
    // to the free slots of the record just read (a mount can read a record
    // whose used slots differ from the ones the volume last held).
    void SyncCommitSemaphore();
    // Requires: lock held. Whether any copy row names this volume; a failed
    // search is returned.
    LONG HasCopyRows(bool* any);
    // Requires: lock held. A mount refused: the record image is not written,
    // the record is closed (state 2) and the row's changes are written.
    LONG RefuseMount(LONG status);
    // Requires: lock held. Recovery mode: the record's names become the
    // volume's (12546 for one the volume layer does not take, 12586 for a set
    // that does not exist).
    LONG TakeRecordedNames();
    // Requires: lock held. A record of this volume with nothing in it yet:
    // the current revision, no image number, the names, folder and serial.
    void NewRecord(BOOL backup);
    // Requires: lock held, and this thread the round's writer. One record
    // write: the folders and MODDOCS as needed, then the record.
    struct RecordRound;
    void TakeRound(RecordRound* round, const FILETIME* time);
    void WriteRound(RecordRound* round);
    // Requires: lock held. Copies the record's flag and count for the accessors.
    void MirrorRecord();
    // Requires: lock held.
    void ApplyIntent(DWORD intent, const IntentSlot& slot, WORD flags);
    // Requires: lock held. The exact reverse of ApplyIntent.
    void UndoIntent(const IntentSlot& slot, WORD flags);
    // The erase of a volume on a folder drive: its trees and record removed.
    LONG EraseFolderVolume();

    RecordChanges pendingConfigChanges_;
    std::atomic<BOOL> backupCopy_{FALSE};
    std::atomic<DWORD> documentCount_{0};
    HANDLE commitSemaphore_ = nullptr;
    // The state of the shared record writes, under flushLock_: a write under
    // way, the changes the last finished one took, and the event its end sets.
    CriticalSection flushLock_{LockKind::VolumeRecordFlush};
    bool writing_ = false;
    ULONGLONG changesDurable_ = 0;  // the changes counted when the last write began
    HANDLE roundDone_ = nullptr;
    // Requires: lock held. The next round's folders, and whether a slot was
    // filled since the last round (MODDOCS is flushed first then).
    std::vector<std::string> foldersToFlush_;
    bool slotFilled_ = false;
    // The counts of the semaphore that used slots of the record hold.
    DWORD slotsHeld_ = 0;      // Requires: lock held
    bool configOpen_ = false;  // the record is replaced by rename: no handle kept
    std::unique_ptr<VolumeConfig> record_;
    char rootFolder_[VOLCFG_ROOT_BYTES] = {};
};

// Appends the volume's folder on drive to path: the drive's own folder when
// it has one, else the set's configuration folder, whose one "%s" becomes
// the volume's name when the set puts names in the path. Only that "%s" is
// replaced: the folder is text from the registry, never a format.
void AppendVolumeFolder(std::string* path, Device* drive, VolumeSet* set, const char* volumeName);

// The storage manager's start-up to a level, which the console commands on
// volumes need first (2: the volumes known; 4: the drives started and their
// volumes mounted); 0 or the failure. The server's start-up installs it;
// until it does, those commands fail plainly.
constexpr DWORD STORAGE_LEVEL_VOLUMES = 2;
constexpr DWORD STORAGE_LEVEL_DRIVES = 4;
using StorageStartFunction = LONG (*)(DWORD level);
void SetStorageStartFunction(StorageStartFunction start);

// A volume that is not kept (a new one that failed, a console command's
// temporary one): its space leaves its set's budget, which its ledger fed,
// and its row changes are dropped; it is freed.
void DiscardVolume(MediaNT* volume);
// A new volume that is not kept after all: out of its set, the volume list
// and drive (a multi-volume drive's volume goes to state 0), its VOLUME row
// deleted when it had one, then discarded. A later look at its medium finds
// nothing configured, and a retry starts clean.
void ForgetNewVolume(MediaNT* volume, Device* drive, BOOL hadRow);

// The hexadecimal text of a document number (no leading zeros, "0" for 0).
std::string ShortNameToHex(DWORD n);
// The sub-folder numbers A and B that document n lies in.
void DocumentFolderNumbers(DWORD n, DWORD* a, DWORD* b);
