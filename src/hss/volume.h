// A storage volume on a file system: its identity and state, its space
// ledger, its configuration record with the 22-slot intent log, its image
// numbers and its document folders. Every changing operation takes the
// volume's lock; PreCommit waits for a free slot before it takes the lock.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "hss/ledger.h"
#include "hss/root.h"
#include "hss/volcfg.h"
#include "platform/nttypes.h"
#include "tqmisc/uuid.h"

class CProp;
class VolumeEnumerator;

enum VolumeState : DWORD {
    VOLUME_STATE_UNKNOWN = 0,
    VOLUME_STATE_MOUNTED = 1,   // configuration file open, ready for access
    VOLUME_STATE_IN_DRIVE = 2,  // in a drive but not open
    VOLUME_STATE_IN_CABINET = 3,
    VOLUME_STATE_OFFLINE = 4,
};

constexpr LONG HSM_ERROR_STREAM_NOT_FOUND = 12567;
constexpr LONG HSM_ERROR_VOLCFG_SHORT = 12571;
constexpr LONG HSM_ERROR_VOLCFG_OPEN = 12576;
constexpr LONG HSM_ERROR_INCONSISTENCY = 12563;
constexpr DWORD COMMIT_WAIT_MS = 30000;

// The flush points of a change, in the order a crash test stops at them:
//   1. Stream::Close: the modify file's data, then the MODDOCS entry;
//   2. Volume::WritePropertyFile: the property file and its folder entry;
//   3. FlushConfig: the new record whole in "BVTQVOL.CFH", flushed;
//   4. FlushConfig: renamed over "BVTQVOL.CFG", the root folder flushed (the
//      intent is durable; a torn write can never leave a mixed record);
//   5. Stream::PostCommit: renamed over the data file, the DOCS\A\B folder
//      flushed, then MODDOCS flushed;
//   6. Volume::Commit: the freed slot flushed before the slot is reused;
//   and CreateDocumentFolder / a new record: the parent folder flushed.

class Volume : public LockableRoot, public LedgerOwner {
  public:
    // The ledger's parent is the set's budget (none in a bare volume).
    Volume(const char* name, const char* volsetName, Ledger* budget);
    ~Volume() override;

    const char* GetName() override { return name_.c_str(); }
    const char* GetVolsetName() const { return volsetName_.c_str(); }
    // One pending configuration change and one unsaved row change.
    void MarkChanged() override;

    // The drive answers of the ledger's free-space correction. The serial
    // number check waits for the drive layer; a mounted root counts as held.
    bool HasDevice() override;
    LONG VerifyVolume() override { return 0; }
    LONG GetFreeSpace(uquad* freeBytes) override;

    DWORD GetState() const { return state_; }
    FILETIME GetTimeLastModified();
    // One more unsaved change of the VOLUME row alone.
    void MarkRowChanged() { ++unsavedRowChanges_; }
    void SetState(DWORD state);
    Ledger* GetLedger() { return &ledger_; }

    // The volume's root on its drive as an NT path ("E:\BVServer", or "E:\"
    // for a whole medium); documents live below it.
    void SetRootPath(const char* path) { rootPath_ = path; }
    const std::string& GetRootPath() const { return rootPath_; }
    // The committed document folder, or the modify folder when modified.
    std::string GetDocsPath(BOOL modified) const;

    // Reads "\BVTQVOL.CFG" below the root. invalid is 1 until the record
    // passed every check. recovery relaxes the name and backup checks.
    LONG ReadConfig(BOOL create, BOOL* invalid, BOOL backupExpected, BOOL recovery = FALSE);
    // Writes the record when changes are pending; time null means now.
    LONG FlushConfig(BOOL close, const FILETIME* time);
    // Fills a slot for the copy's change and moves the ledger. A slot not
    // free within 30 s fails only this transaction, with ERROR_TIMEOUT.
    LONG PreCommit(DWORD intent, const Uuid& id, DWORD shortName, uquad oldBytes, uquad newBytes,
                   DWORD oldAllocated, DWORD newAllocated, FILETIME tlm, FILETIME tla, WORD flags);
    LONG Commit(const Uuid& id);

    DWORD NextImageNumber();
    void SetImageNumber(DWORD n);
    void SetDocumentCount(DWORD n);
    DWORD GetImageNumber();
    // 0 until the drive has told it.
    DWORD GetClusterSize() const { return clusterSize_; }
    void SetClusterSize(DWORD bytes) { clusterSize_ = bytes; }

    // "\A\B" of document n; with create the two folders are made.
    LONG GetDocumentPath(DWORD n, char* out, std::size_t outSize, BOOL create);
    LONG CreateDocumentFolder(const char* relative);

    // "<HEX>.BVK" of document n: in MODDOCS when modified (a read falls back
    // to DOCS), else in the document's folder (made when a write needs it).
    LONG ReadPropertyFile(DWORD n, CProp* record, BOOL modified);
    LONG WritePropertyFile(DWORD n, const CProp& record, BOOL modified);

    // The volume's one walk of its documents; the file pattern defaults
    // to its property files ("*.BVK"). 12545 while one is open.
    LONG OpenEnumerator(VolumeEnumerator** out, const char* spec);
    void CloseEnumerator();

    // A copy of the in-memory record (for reports and tests).
    BOOL GetConfig(VolumeConfig* out);
    DWORD PendingChanges() const { return pendingChanges_.load(); }
    DWORD UnsavedRowChanges() const { return unsavedRowChanges_.load(); }

    // Stand-in until volumes stop use through their set: records the error.
    LONG StopUse(LONG status);
    LONG GetStopUseCode() const { return stopUseCode_.load(); }

  private:
    std::string ConfigPath() const;
    // Requires: lock held.
    void ApplyIntent(DWORD intent, const IntentSlot& slot, WORD flags);

    std::string name_;
    std::string volsetName_;
    std::string rootPath_;
    std::atomic<DWORD> state_{VOLUME_STATE_UNKNOWN};
    std::unique_ptr<VolumeConfig> record_;
    bool configOpen_ = false;
    std::atomic<DWORD> pendingChanges_{0};
    std::atomic<DWORD> unsavedRowChanges_{0};
    HANDLE commitSemaphore_ = nullptr;
    int precommitCountdown_ = 10;
    std::atomic<LONG> stopUseCode_{0};
    std::atomic<DWORD> clusterSize_{0};
    FILETIME tlm_ = {0, 0};
    Ledger ledger_;
    std::unique_ptr<VolumeEnumerator> enumerator_;
};

// The hexadecimal text of a document number (no leading zeros, "0" for 0).
std::string ShortNameToHex(DWORD n);
// The sub-folder numbers A and B that document n lies in.
void DocumentFolderNumbers(DWORD n, DWORD* a, DWORD* b);
