// The base of every storage volume (`Volume`): identity, state, drive and
// cabinet device, the per-volume INS agent, the exclusive administrative
// agent, the transaction and migration modes, the access counts and the
// VOLUME row; and the global volume list. Operations marked L in the class
// take the volume's re-entrant lock; accessors read without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "hss/ledger.h"
#include "platform/nttypes.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/root.h"
#include "tqmisc/uquad.h"
#include "tqmisc/uuid.h"

class Agent;
class CProp;
class Device;
class Migrator;
class Passport;
class VolumeEnumerator;
class VolumeSet;
class Volume;
class llist;

enum VolumeState : DWORD {
    VOLUME_STATE_UNKNOWN = 0,
    VOLUME_STATE_MOUNTED = 1,   // configuration file open, ready for access
    VOLUME_STATE_IN_DRIVE = 2,  // in a drive but not open
    VOLUME_STATE_IN_CABINET = 3,
    VOLUME_STATE_OFFLINE = 4,
};

enum VolumeAssimState : DWORD {
    VOLUME_ASSIM_NONE = 0,
    VOLUME_ASSIM_NEEDED = 1,
    VOLUME_ASSIM_CHECK = 2,
};

// Transaction and migration modes.
constexpr DWORD VOLUME_MODE_ON = 1;
constexpr DWORD VOLUME_MODE_READ_ONLY = 2;  // never implemented
constexpr DWORD VOLUME_MODE_OFF = 3;

constexpr DWORD VOLUME_FORMAT_NT = 1;
constexpr std::size_t VOLUME_NAME_BYTES = 33;
constexpr std::size_t VOLUME_FS_NAME_BYTES = 8;
constexpr std::size_t VOLUME_LABEL_BYTES = 12;
constexpr DWORD VOLUME_WAIT_FOREVER = 0xFFFFFFFFu;

constexpr DWORD COMMIT_WAIT_MS = 30000;

// What a volume needs of its INS agent, the migration engine's per-volume
// worker. The engine installs the factory; tests install fakes.
class VolumeAgent {
  public:
    virtual ~VolumeAgent() = default;
    // With wait set, returns once the agent's crowd has stopped (null);
    // without, returns an event signalled when it has.
    virtual HANDLE Pause(BOOL wait) = 0;
    virtual void Resume() = 0;
    virtual void CancelAll(LONG status) = 0;
    virtual void SetMigrator(Migrator* migrator) = 0;

    // The passports' side, called under the passport's document lock (which
    // comes before the agent's lock). The agent runs a joined passport on a
    // Merger thread, outside its own lock, by calling its DoNext.
    // The passport waits in the agent (state 5); 0, or the refusal.
    virtual LONG Join(Passport* passport, BOOL writesToQueueVolume) = 0;
    // A passport the agent ran is finished with it: off its active list.
    virtual void Done(Passport* passport, BOOL writesToQueueVolume) = 0;
    // A waiting passport's priority became more urgent.
    virtual void Reorder(Passport* passport) = 0;
    // A waiting passport leaves the agent, its queue and the crowd's count:
    // true; false when a Merger has taken it already (it runs DoNext soon).
    virtual bool Withdraw(Passport* passport) = 0;
    // The volume the agent serves.
    virtual Volume* GetVolume() = 0;
};

// The migration engine's side of a volume: the agent factory (none: the
// volume can have no agent) and the server-wide grooming switch.
struct VolumeAgentHooks {
    VolumeAgent* (*create)(Volume* volume) = nullptr;
    bool (*groomingEnabled)() = nullptr;
};
void SetVolumeAgentHooks(const VolumeAgentHooks& hooks);
// The hooks installed now, so that one side can be replaced alone.
VolumeAgentHooks GetVolumeAgentHooks();

// The volume layer's rule for a volume name, which becomes a VOLUME row
// cell, a record field and, in some sets, a folder name: 1 to 32
// characters, no control character or path separator, not "." or "..".
bool IsPlainVolumeName(const char* name);

// One used intent slot of a volume's log, as its replay needs it.
struct LoggedIntent {
    DWORD slot;
    DWORD intent;
    Uuid documentId;
    DWORD shortName;
    FILETIME tla;
    FILETIME tlm;
};

// The migration engine's replay of one logged transaction on a volume: the
// document taken from the object cache, the transaction reapplied (ending in
// the volume's Commit of the document, which frees its slot) and the
// document given back. 0, or the failure. It is called with no lock held,
// takes the document's locks itself and never throws; until the recovery
// ends only the recovering thread, which runs it, may start accesses on
// the volume. Until the engine
// installs one, no used slot can be replayed: each is kept and its volume
// refused.
using LogReplayFunction = LONG (*)(Volume* volume, const LoggedIntent& logged) noexcept;
void SetLogReplayFunction(LogReplayFunction replay);
LogReplayFunction GetLogReplayFunction();

// The property file a replay stores as the document's row: the volume's
// file of the logged document (from MODDOCS when `modified`, else from its
// DOCS folder; ReadPropertyFile). The file comes from the medium, so one
// that names another document than the slot's is refused (12570, reported)
// rather than let overwrite another document's row; a file that cannot be
// read gives its status.
LONG ReadLoggedPropertyFile(Volume* volume, const LoggedIntent& logged, BOOL modified,
                            CProp* sheet);

// Storage start-up reads the AutoFormat setting once into the process-wide
// auto-format flag, which InitializeInDrive and the drives then consult.
void LoadAutoFormatSetting();

class Volume : public LockableRoot, public LedgerOwner {
  public:
    // The name is cut to 32 characters. With addToList the volume joins
    // VolumeList(); whoever destroys a listed volume removes it first.
    Volume(const char* name, VolumeSet* volumeSet, const FILETIME& tlm, BOOL addToList);
    // Fatal when row changes, readers, writers or an enumerator are left.
    ~Volume() override;

    // Both keys are names, compared without regard to case.
    bool keymatch(rootkey name, rootkey volsetName) override;
    bool keymatch(rootkey name) override;

    // The slots of the storage classes below.
    virtual LONG PreCommit(DWORD intent, const Uuid& id, DWORD shortName, uquad oldBytes,
                           uquad newBytes, DWORD oldAllocated, DWORD newAllocated, FILETIME tlm,
                           FILETIME tla, WORD flags) = 0;
    virtual LONG InitVolume(BOOL create, DWORD serialNumber) = 0;
    virtual LONG RecoverLog() = 0;
    virtual LONG Commit(const Uuid& id) = 0;
    // Undoes the pre-commit of the document's slot, its space move included
    // (flags as given to PreCommit), and frees the slot: for a change that
    // fails before any of its files moved.
    virtual LONG AbortCommit(const Uuid& id, WORD flags) = 0;
    virtual LONG FlushConfig(BOOL close, const FILETIME* time) = 0;
    virtual DWORD NextImageNumber() = 0;
    virtual void SetImageNumber(DWORD n) = 0;
    virtual void SetDocumentCount(DWORD n) = 0;
    virtual LONG GetDocumentPath(DWORD n, char* out, std::size_t outSize, BOOL create) = 0;
    virtual LONG CreateDocumentFolder(const char* relative) = 0;
    virtual void SetClusterSize(DWORD bytes) = 0;
    virtual DWORD GetClusterSize() = 0;
    // The ledger's free counter, copied to *out; returns out.
    virtual uquad* GetFreeSpace(uquad* out) = 0;
    virtual Ledger* GetLedger() = 0;
    virtual DWORD GetImageNumber() = 0;
    virtual DWORD GetReserved() = 0;
    virtual LONG ReadPropertyFile(DWORD n, CProp* record, BOOL modified) = 0;
    virtual LONG WritePropertyFile(DWORD n, const CProp& record, BOOL modified) = 0;
    virtual LONG OpenEnumerator(VolumeEnumerator** out, const char* pattern) = 0;
    virtual void CloseEnumerator() = 0;
    virtual LONG ReadConfig(BOOL create, BOOL* invalid, BOOL backupExpected,
                            BOOL recovery = FALSE) = 0;
    virtual LONG BackupToTape(const char* tapeLabel, BOOL append) = 0;
    virtual LONG CopyVolume(Volume* target, const char* folder) = 0;
    virtual LONG BackupToDrive(Volume* target) = 0;
    virtual LONG EraseVolume(DWORD mode) = 0;
    virtual LONG UpdateCopiedConfig(Volume* source, BOOL writeRow) = 0;
    virtual LONG RestoreConfigFromDocs(const char* folder) = 0;
    const char* GetName() override { return name_; }
    // One more unsaved row change. Lock-free: ledgers call it under their
    // own lock, which must never wait for the volume's.
    void MarkChanged() override;
    virtual void SetTimeLastModified(const FILETIME& time);

    // L. The INS agent, made (and paused, when the volume does not migrate)
    // on first use with the lock left; null (reported) while the migration
    // engine has installed no factory.
    VolumeAgent* GetAgent();
    // L. Fatal: state 1 without a drive or with another one already;
    // state 4 with a drive.
    LONG SetState(DWORD state, Device* drive);
    void SetCabinetDevice(Device* device);
    // L. State 1: the serial check; state 2: InitializeInDrive(0); else 12589.
    LONG Verify();
    // L. For a volume just put in a drive (state 2): InitVolume, RecoverLog,
    // then the record and the row written; state 1, or the refusal with the
    // volume left in state 2. The log's replays take document locks, which
    // come before the volume's: the caller holds no ranked lock but this
    // volume's (no jukebox, drive or crowd lock), or the rank checker stops
    // the first replay.
    LONG InitializeInDrive(BOOL force);
    // L. With out: the medium's serial number is read into it. Without: it
    // must match the recorded one (12589), except in a backup set.
    LONG VerifySerialNumber(DWORD* out);
    LONG DismountFlush();
    LONG Flush(BOOL close);
    // L. The VOLUME row, when changed or forced; the engine's status (the
    // changes stay counted when the write failed).
    LONG WriteRow(BOOL force, BOOL insert);
    // 0 makes the volume usable again; else 12587 when the set has another
    // usable volume, or the code.
    LONG StopUse(LONG code);
    // L. 12596 while administered, 12589 unless mounted and verified (and,
    // while the log is replayed, on any thread but the replay's).
    LONG StartAccess(BOOL modify);
    void EndAccess(BOOL modify);
    // L. 0, or 12596 with the holder in *previous.
    LONG GrabExclusiveAgent(Agent* agent, Agent** previous);
    void ResignExclusiveAgent(Agent* agent);
    // L, left before the agent is called and before waiting. Only the
    // exclusive agent's holder; waits without limit for the open accesses
    // and the agent's crowd. CancelPassports and ResumeAgent, too, call the
    // agent after leaving the lock.
    LONG SetModes(DWORD transactionMode, DWORD migrationMode, DWORD waitTime);
    LONG CancelPassports(LONG status);
    LONG ResumeAgent();
    void MarkRowChanged() { ++unsavedRowChanges_; }
    // A transient volume that has no row forgets its row changes.
    void ForgetRowChanges() { unsavedRowChanges_ = 0; }

    DWORD GetFormat() const { return format_; }
    DWORD GetState() const { return state_.load(); }
    DWORD GetAssimState() const { return assimState_.load(); }
    void SetAssimState(DWORD state);
    VolumeSet* GetVolumeSet() const { return volumeSet_; }
    Device* GetDevice() const { return drive_.load(); }
    Device* GetCabinetDevice() const { return cabinetDevice_.load(); }
    Agent* GetExclusiveAgent() const { return exclusiveAgent_.load(); }
    DWORD GetMigrationMode() const { return migrationMode_.load(); }
    DWORD GetTransactionMode() const { return transactionMode_.load(); }
    LONG GetStopUseCode() const { return stopUseCode_.load(); }
    DWORD GetSerialNumber() const { return serialNumber_.load(); }
    void SetSerialNumber(DWORD serial) { serialNumber_ = serial; }
    // The serial number as "%X-%X", its high and low 16 bits.
    std::string GetSerialText() const;
    // The time as read at the call, held by value: flushes and row updates
    // store it while sets read it under their own lock. It dereferences like
    // a pointer (`*v->GetTimeLastModified()`), valid for the full expression.
    class TimeValue {
      public:
        explicit TimeValue(const FILETIME& time) : time_(time) {}
        const FILETIME& operator*() const { return time_; }
        const FILETIME* operator->() const { return &time_; }

      private:
        FILETIME time_;
    };
    TimeValue GetTimeLastModified() const { return TimeValue(LoadTimeLastModified()); }
    BOOL IsBeingDeleted() const { return beingDeleted_.load(); }
    void SetBeingDeleted(BOOL flag) { beingDeleted_ = flag; }
    // None without a cabinet device, else that device's.
    Migrator* GetMigrator();
    const char* GetLabel() const { return label_; }
    const char* GetFileSystem() const { return fileSystem_; }
    void SetLabel(const char* label);
    void SetFileSystem(const char* name);
    DWORD GetReadOnly() const { return readOnly_; }
    DWORD GetReaders() const { return readers_.load(); }
    DWORD GetWriters() const { return writers_.load(); }
    DWORD UnsavedRowChanges() const { return unsavedRowChanges_.load(); }
    const char* GetVolsetName() const;

    // LedgerOwner: the drive's answers for the free-space correction.
    bool HasDrive() override { return GetDevice() != nullptr; }
    LONG VerifyInDrive() override;
    LONG DriveFreeSpace(uquad* freeBytes) override;

  protected:
    DWORD format_ = 0;
    std::atomic<DWORD> state_{VOLUME_STATE_UNKNOWN};
    std::atomic<DWORD> assimState_{VOLUME_ASSIM_NONE};
    VolumeSet* volumeSet_;
    std::atomic<Device*> drive_{nullptr};
    std::atomic<Device*> cabinetDevice_{nullptr};
    VolumeAgent* agent_ = nullptr;  // owned
    std::atomic<Agent*> exclusiveAgent_{nullptr};
    std::atomic<DWORD> migrationMode_{VOLUME_MODE_ON};
    std::atomic<DWORD> transactionMode_{VOLUME_MODE_ON};
    std::atomic<DWORD> readers_{0};
    std::atomic<DWORD> writers_{0};
    HANDLE idleEvent_ = nullptr;  // Requires: lock held
    // The thread replaying the volume's log, or 0; only its accesses start.
    DWORD recoveringThread_ = 0;  // Requires: lock held
    std::atomic<DWORD> serialNumber_{0};
    // One 64-bit count, so no reader ever sees half of a new time.
    std::atomic<ULONGLONG> tlm_{0};
    void StoreTimeLastModified(const FILETIME& time);
    FILETIME LoadTimeLastModified() const;
    std::atomic<DWORD> unsavedRowChanges_{0};
    std::atomic<LONG> stopUseCode_{0};
    std::atomic<BOOL> beingDeleted_{FALSE};
    VolumeEnumerator* enumerator_ = nullptr;  // owned by the storage class
    char fileSystem_[VOLUME_FS_NAME_BYTES] = {};
    char label_[VOLUME_LABEL_BYTES] = {};
    char name_[VOLUME_NAME_BYTES] = {};
    DWORD readOnly_ = 0;
};

// Every listed volume; found with the two-key find (name, set name).
llist& VolumeList();
// The listed volume of that name and set, or null.
Volume* FindVolume(const char* name, const char* volsetName);
