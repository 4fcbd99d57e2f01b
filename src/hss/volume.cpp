/*
 * Keeps what the server knows of one storage volume: its state, drive, modes, access counts, INS
 * agent and VOLUME row, plus a process-wide list of volumes found by name and set. Storage classes
 * supply the record, log and ledger through virtual methods, which the mount and flush paths here
 * call in a fixed order. Changes to row data raise a counter, and WriteRow later stores the row
 * and takes off what it saved. Readers and writers pass through StartAccess and EndAccess, whose
 * counts SetModes waits on when an exclusive agent turns transactions off. The volume's lock
 * guards these decisions but is left before calls into the agent and before long waits.
 */
#include "hss/volume.h"

#include <cstring>
#include <vector>

#include "hss/cabinet.h"
#include "hss/device.h"
#include "hss/volenum.h"
#include "hss/volrow.h"
#include "hss/volset.h"
#include "platform/crt.h"
#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/llist.h"
#include "tqmisc/settings.h"
#include "tqqe/cprop.h"
#include "tqqe/qeupdate.h"

namespace {
constexpr const char* MODULE = "volume";
constexpr DWORD TRACE_ACCESS = 0x2;
constexpr DWORD TRACE_VOLINFO = 0x400;
constexpr std::size_t LOCATION_TEXT_BYTES = 33;

// A macro rather than a function, so that __LINE__ is the line of the report itself. The helpers
// below take the line as an argument for the same reason.
#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

[[noreturn]] void Assert(const char* text, unsigned line) {
    HssFatal(HSM_ERROR_ASSERT_FAILED, text, MODULE, line);
}

[[noreturn]] void FatalNtError(unsigned line) {
    HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, line);
}

// The text goes through "%s", so a percent sign in it is never read as a format.
void Trace(DWORD bit, const char* text, unsigned line) {
    if (TraceOn(bit)) ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, line, "%s", text);
}

// Clears the whole field, then copies at most bytes - 1 characters, so the result is terminated
// whatever the input. "ABCDE" into a 4-byte field becomes "ABC"; a null text leaves the field
// empty.
void CopyCut(char* field, std::size_t bytes, const char* text) {
    std::memset(field, 0, bytes);
    if (text) std::memcpy(field, text, strnlen(text, bytes - 1));
}

// Null means not installed. The users load a hook into a local once, so the pointer they test is
// the one they call.
std::atomic<VolumeAgent* (*)(Volume*)> agentFactory{nullptr};
std::atomic<bool (*)()> groomingEnabled{nullptr};
std::atomic<LogReplayFunction> logReplay{nullptr};
}  // namespace

bool IsPlainVolumeName(const char* name) {
    // A null name gets length 0 and is refused with the empty one. The limit counts the
    // terminator: 32 characters pass, 33 do not.
    std::size_t n = name ? std::strlen(name) : 0;
    if (n == 0 || n >= VOLUME_NAME_BYTES) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (const char* p = name; *p; ++p) {
        // The cast keeps bytes from 0x80 up out of the control range: as a signed char, 0xE4 would
        // be -28 and fail the test against 0x20.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return false;
    }
    return true;
}

void SetLogReplayFunction(LogReplayFunction replay) {
    logReplay = replay;
}

LogReplayFunction GetLogReplayFunction() {
    return logReplay.load();
}

LONG ReadLoggedPropertyFile(Volume* volume, const LoggedIntent& logged, BOOL modified,
                            CProp* sheet) {
    // The sheet is filled before its identity is checked, so after a refusal it holds the other
    // document's fields. Callers may use it only when the result is 0.
    if (LONG status = volume->ReadPropertyFile(logged.shortName, sheet, modified)) return status;
    const Uuid& named = sheet->Fields().uniqueID;
    if (!named.Differs(logged.documentId)) return 0;
    char want[UUID_TEXT_LENGTH + 1], found[UUID_TEXT_LENGTH + 1];
    FormatUuid(logged.documentId, want);
    FormatUuid(named, found);
    REPORT(HSM_ERROR_LOG_RECOVERY, ERR_ALL,
           "Volume %s: the property file of document %s names document %s", volume->GetName(), want,
           found);
    return HSM_ERROR_LOG_RECOVERY;
}

void SetVolumeAgentHooks(const VolumeAgentHooks& hooks) {
    agentFactory = hooks.create;
    groomingEnabled = hooks.groomingEnabled;
}

VolumeAgentHooks GetVolumeAgentHooks() {
    VolumeAgentHooks hooks;
    hooks.create = agentFactory.load();
    hooks.groomingEnabled = groomingEnabled.load();
    return hooks;
}

void LoadAutoFormatSetting() {
    AutoFormatFlag = Settings::HSM::AutoFormat.GetBool() ? 1 : 0;
}

llist& VolumeList() {
    // Never destroyed: listed volumes live until the process ends, and a list
    // destroyed while it holds them is a fatal report.
    static llist* list = new llist;
    return *list;
}

// The cast relies on the list holding nothing but Volume objects; the constructor appends itself.
Volume* FindVolume(const char* name, const char* volsetName) {
    return static_cast<Volume*>(VolumeList().FindDual(name, volsetName));
}

Volume::Volume(const char* name, VolumeSet* volumeSet, const FILETIME& tlm, BOOL addToList)
    : LockableRoot(LockKind::Volume), volumeSet_(volumeSet) {
    StoreTimeLastModified(tlm);
    CopyCut(name_, sizeof name_, name);
    // Joined last, once the name and time are stored, so a search of the list does not meet a
    // volume with an empty name.
    if (addToList) VolumeList().Append(this);
}

Volume::~Volume() {
    // Each check stops the process rather than lose something still in use. Flush the row, or call
    // ForgetRowChanges for a volume without one, before destroying it.
    if (unsavedRowChanges_ != 0) Assert("Destroying volume with stale database", __LINE__);
    if (readers_ != 0) Assert("Destroying volume with readers", __LINE__);
    if (writers_ != 0) Assert("Destroying volume with writers", __LINE__);
    if (enumerator_) Assert("Destroying volume with enumerator", __LINE__);
    delete agent_;
    if (idleEvent_ && !CloseHandle(idleEvent_)) FatalNtError(__LINE__);
}

const char* Volume::GetVolsetName() const {
    return volumeSet_ ? volumeSet_->GetName() : "";
}

// The comparison covers 33 bytes, terminator included. A key longer than 32 characters therefore
// does not match a name that was cut to its first 32.
bool Volume::keymatch(rootkey name, rootkey volsetName) {
    if (!name || !volsetName) return false;  // no name matches no volume
    return _strnicmp(static_cast<const char*>(name), name_, VOLUME_NAME_BYTES) == 0 &&
           _strnicmp(static_cast<const char*>(volsetName), GetVolsetName(), VOLUME_NAME_BYTES) == 0;
}

bool Volume::keymatch(rootkey name) {
    if (!name) return false;
    return _strnicmp(static_cast<const char*>(name), name_, VOLUME_NAME_BYTES) == 0;
}

void Volume::MarkChanged() {
    ++unsavedRowChanges_;
}

void Volume::StoreTimeLastModified(const FILETIME& time) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 2 give 0x100000002.
    tlm_ = static_cast<ULONGLONG>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

FILETIME Volume::LoadTimeLastModified() const {
    // One load supplies both halves; two loads could pair the high part of one time with the low
    // part of another.
    ULONGLONG t = tlm_.load();
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// Counts a row change, unlike StoreTimeLastModified, which the constructor uses so that a new
// volume starts with nothing unsaved.
void Volume::SetTimeLastModified(const FILETIME& time) {
    StoreTimeLastModified(time);
    MarkRowChanged();
}

void Volume::SetAssimState(DWORD state) {
    // The value is stored before the change is counted. The other way round, WriteRow could count
    // the change, read the old state and then take the change off as saved.
    assimState_ = state;
    MarkRowChanged();
}

std::string Volume::GetSerialText() const {
    return SerialText(serialNumber_);
}

// The field has 12 bytes, so 11 characters of the label are kept.
void Volume::SetLabel(const char* label) {
    CopyCut(label_, sizeof label_, label);
}

void Volume::SetFileSystem(const char* name) {
    CopyCut(fileSystem_, sizeof fileSystem_, name);
}

// Makes the agent on first use. It is left running only if the volume is not offline, its
// migration mode is on and the grooming switch answers true; failing any one of these, it is
// paused before other threads can get it.
VolumeAgent* Volume::GetAgent() {
    // The agent is made and paused with the volume's lock left: a volume
    // never calls into its agent's crowd under its own lock.
    {
        CriticalSectionGuard hold(LockSection());
        if (agent_) return agent_;
    }
    auto create = agentFactory.load();
    if (!create) {
        REPORT(HSM_ERROR_GENERAL, ERR_ALL,
               "Volume %s has no INS agent: no migration engine is installed", name_);
        return nullptr;
    }
    VolumeAgent* made = create(this);
    if (!made) HssFatal(HSM_ERROR_NO_MEMORY, "Agent", MODULE, __LINE__);
    auto grooming = groomingEnabled.load();
    // Without the accounts' switch, grooming counts as off: pausing is safe.
    if (!grooming)
        REPORT(HSM_ERROR_GENERAL, ERR_ALL, "No grooming switch installed; INS agent of %s paused",
               name_);
    // A new agent's crowd is idle: the pause returns at once.
    if (state_ == VOLUME_STATE_OFFLINE || migrationMode_ != VOLUME_MODE_ON || !grooming ||
        !grooming())
        made->Pause(TRUE);
    // Two threads can both have found no agent and each made one. The first to take the lock here
    // installs its own; the second drops its own and returns the installed one.
    VolumeAgent* lost = nullptr;
    VolumeAgent* agent;
    {
        CriticalSectionGuard hold(LockSection());
        if (agent_) {
            lost = made;  // another thread made one first
        } else {
            agent_ = made;
        }
        agent = agent_;
    }
    // Deleted after the lock is left, as the agent is otherwise called. When this thread's agent
    // was installed, the pointer is null and nothing happens.
    delete lost;
    return agent;
}

// Mounting again on the same drive is accepted. The drive is replaced on every call, so a state
// set with a null drive also detaches the volume from its drive.
LONG Volume::SetState(DWORD state, Device* drive) {
    CriticalSectionGuard hold(LockSection());
    if (state == VOLUME_STATE_MOUNTED) {
        if (state_ == VOLUME_STATE_MOUNTED && drive_ != drive) Assert("already mounted", __LINE__);
        if (!drive) Assert("null mount", __LINE__);
    }
    if (state == VOLUME_STATE_OFFLINE) {
        if (drive) Assert("offline with mounter/cabinet", __LINE__);
        // An offline volume is in no cabinet. The row carries the cabinet's name and location, so
        // it has to be written again.
        cabinetDevice_ = nullptr;
        MarkRowChanged();
    }
    state_ = state;
    drive_ = drive;
    return 0;
}

void Volume::SetCabinetDevice(Device* device) {
    // The volume's lock guards only the agent here. Drives and cabinets may
    // call this holding their own locks; the volume never takes theirs while
    // it holds its own (rows read the cabinet before taking it).
    if (!cabinetDevice_ && device) {
        // An agent that already exists is given the migrator when the volume goes from no cabinet
        // device to having one.
        CriticalSectionGuard hold(LockSection());
        if (agent_) agent_->SetMigrator(device->GetMigrator());
    }
    cabinetDevice_ = device;
}

Migrator* Volume::GetMigrator() {
    // Copied once, so that another thread clearing the field between the test and the call cannot
    // lead to a null call.
    Device* cabinet = cabinetDevice_;
    return cabinet ? cabinet->GetMigrator() : nullptr;
}

// The calls below take the same lock again, which works because it is re-entrant.
LONG Volume::Verify() {
    CriticalSectionGuard hold(LockSection());
    switch (state_) {
        case VOLUME_STATE_MOUNTED:
            return VerifySerialNumber(nullptr);
        case VOLUME_STATE_IN_DRIVE:
            return InitializeInDrive(FALSE);
        default:
            return HSM_ERROR_WRONG_VOLUME;
    }
}

LONG Volume::VerifySerialNumber(DWORD* out) {
    CriticalSectionGuard hold(LockSection());
    if (state_ != VOLUME_STATE_MOUNTED && state_ != VOLUME_STATE_IN_DRIVE)
        Assert("vol not mounted", __LINE__);
    Device* drive = drive_;
    if (!drive) Assert("no device", __LINE__);
    // Read into locals: the recorded serial number is what it is compared with.
    DWORD serial = 0;
    char fsName[DEVICE_FS_NAME_SIZE] = {};
    char label[DEVICE_VERIFY_LABEL_SIZE] = {};
    if (LONG status = drive->VerifyVolume(this, &serial, fsName, label)) {
        REPORT(HSM_ERROR_WRONG_VOLUME, ERR_ALL, "Unable to get volume info for %s", name_);
        return status;
    }
    // The label and file system are refreshed from the medium before the serial number is
    // compared, so they describe what is in the drive even when the comparison fails.
    SetFileSystem(fsName);
    SetLabel(label);
    // A caller that asks for the number gets it without any comparison; InitializeInDrive uses
    // this to pass the medium's number on to InitVolume.
    if (out) {
        *out = serial;
        return 0;
    }
    if (serial != serialNumber_) {
        // In a backup set a different number is reported with status 0 and accepted; in any other
        // case it refuses the volume.
        bool backup = volumeSet_ && volumeSet_->IsBackup();
        REPORT(backup ? 0 : HSM_ERROR_WRONG_VOLUME, ERR_ALL,
               "Volume serial number for volume %s didn't verify (expected %X, actual %X)", name_,
               static_cast<unsigned>(serialNumber_.load()), static_cast<unsigned>(serial));
        if (!backup) return HSM_ERROR_WRONG_VOLUME;
    }
    return 0;
}

LONG Volume::InitializeInDrive(BOOL force) {
    CriticalSectionGuard hold(LockSection());
    if (state_ != VOLUME_STATE_IN_DRIVE) Assert("just mounted but not in drive", __LINE__);
    Device* drive = drive_;
    BOOL format = AutoFormatFlag != 0 || force;
    DWORD serial = 0;
    // Only a volume with no recorded number (0), and with formatting allowed by the flag or by
    // force, takes its number, label and cluster size from the medium. With a recorded number, or
    // without leave to format, the number is only read.
    if (serialNumber_ == 0 && format) {
        Trace(TRACE_VOLINFO, "initializing volume info", __LINE__);
        char label[DEVICE_LABEL_SIZE] = {};
        char fsName[DEVICE_FS_NAME_SIZE] = {};
        uquad total, free;
        DWORD cluster = 0;
        if (LONG status = drive->GetFreeSpace(label, &total, &free, &cluster, &serial, fsName)) {
            REPORT(status, ERR_ALL, "Unable to get volume information for volume %s", name_);
            return HSM_ERROR_IO_FAILURE;
        }
        // The label is the medium's, not the volume's name: renaming the
        // volume would part it from its row and its record.
        SetLabel(label);
        SetFileSystem(fsName);
        SetClusterSize(cluster);
        SetSerialNumber(serial);
    } else if (LONG status = VerifySerialNumber(&serial)) {
        return status;
    }
    // InitVolume comes before RecoverLog, and a refusal here returns with neither the record
    // flushed nor the row written.
    if (LONG status = InitVolume(format, serial)) return status;
    if (LONG status = RecoverLog()) {
        // Kept slots wait for the next mount with their MODDOCS files: the
        // record is written with them and closed, so the volume is out of use
        // (state 2) until a mount replays them.
        FlushConfig(TRUE, nullptr);
        WriteRow(FALSE, FALSE);
        return status;
    }
    FlushConfig(FALSE, nullptr);
    WriteRow(FALSE, FALSE);
    return 0;
}

// The flush runs before the volume's lock is taken, so WriteRow can ask the cabinet and the set
// for their parts without this thread holding it.
LONG Volume::DismountFlush() {
    Flush(TRUE);
    CriticalSectionGuard hold(LockSection());
    if (enumerator_) enumerator_->Close();
    return 0;
}

LONG Volume::Flush(BOOL close) {
    FlushConfig(close, nullptr);
    WriteRow(FALSE, FALSE);
    return 0;
}

// With nothing counted and no force, returns 0 without touching the database. Insert chooses a new
// row; otherwise the row is found by volume name and set name and updated.
LONG Volume::WriteRow(BOOL force, BOOL insert) {
    // The cabinet's and the set's parts first, without the volume's lock:
    // both take locks of their own that are never held while waiting for it.
    VolumeRow row;
    Device* cabinetDevice = cabinetDevice_;
    if (Cabinet* cabinet = cabinetDevice ? cabinetDevice->GetCabinet() : nullptr) {
        char location[LOCATION_TEXT_BYTES] = {};
        if (cabinet->GetLocationText(this, location) == 0) {
            row.cabinetName = cabinet->GetName();
            row.cabinetLocation = location;
        }
    }
    row.lastWritten = volumeSet_ && volumeSet_->GetActiveVolume() == this;

    CriticalSectionGuard hold(LockSection());
    // The count is taken before the ledger, time and state are read, and only that many are
    // subtracted after the write. If 3 were counted and 2 more arrive during the write, 2 remain
    // and the next flush writes again.
    DWORD changes = unsavedRowChanges_;
    if (changes == 0 && !force) return 0;
    GetLedger()->GetCounts(&row.ledger);
    row.tlm = LoadTimeLastModified();
    row.lastShortName = GetImageNumber();
    row.clusterSize = GetClusterSize();
    row.serial = serialNumber_;
    row.name = name_;
    row.volset = GetVolsetName();
    row.assimState = assimState_;
    std::string values;
    if (LONG status = VolumeRowValues(row, &values)) {
        REPORT(status, ERR_ALL, "VOLUME row of volume %s holds a cell break", name_);
        return status;
    }
    LONG status;
    if (insert) {
        status = static_cast<LONG>(qeInsert(values.c_str()));
    } else {
        std::string criteria;
        if ((status = VolumeRowCriteria(name_, GetVolsetName(), &criteria)) == 0)
            status = static_cast<LONG>(qeUpdate(criteria.c_str(), values.c_str()));
    }
    // A failed write keeps the changes counted, so the next flush retries
    // instead of leaving the row behind the volume for good.
    if (status == 0) unsavedRowChanges_ -= changes;
    return status;
}

// The exchange stores the new code and yields the old one in a single step. Repeating the same
// code is only traced, so a volume refused many times does not fill the error report.
LONG Volume::StopUse(LONG code) {
    LONG previous = stopUseCode_.exchange(code);
    if (code == 0) return 0;
    REPORT(code, previous == code ? ERR_TRACE : ERR_ALL, "Stopping use of volume %s", name_);
    if (volumeSet_ && volumeSet_->AnyVolumeInUse()) return HSM_ERROR_RETRYABLE;
    return code;
}

LONG Volume::StartAccess(BOOL modify) {
    CriticalSectionGuard hold(LockSection());
    Trace(TRACE_ACCESS, modify ? "Starting modify access" : "Starting read access", __LINE__);
    DWORD mode = transactionMode_;
    // Modifying needs mode 1, while reading is refused only in mode 3. In mode 2 a read would pass
    // and a modification would get HSM_ERROR_ADMINISTERED.
    if (modify ? mode != VOLUME_MODE_ON : mode == VOLUME_MODE_OFF) return HSM_ERROR_ADMINISTERED;
    // While the log is replayed only the replay's own accesses are let in:
    // the mount may still fail and close the record under any other.
    if (state_ != VOLUME_STATE_MOUNTED ||
        (recoveringThread_ != 0 && recoveringThread_ != GetCurrentThreadId())) {
        REPORT(HSM_ERROR_WRONG_VOLUME, ERR_ALL, "volume mount incomplete");
        return HSM_ERROR_WRONG_VOLUME;
    }
    // The medium is checked for every access, before it is counted, so a refused access needs no
    // EndAccess.
    if (LONG status = VerifySerialNumber(nullptr)) {
        REPORT(status, ERR_ALL, "volume mount didn't verify");
        return status;
    }
    // The event is manual-reset and stays signalled once set. It has to be cleared before the
    // first access is counted, or a waiter would pass while that access is open.
    if (idleEvent_ && readers_ + writers_ == 0 && !ResetEvent(idleEvent_)) FatalNtError(__LINE__);
    ++(modify ? writers_ : readers_);
    return 0;
}

void Volume::EndAccess(BOOL modify) {
    CriticalSectionGuard hold(LockSection());
    std::atomic<DWORD>& count = modify ? writers_ : readers_;
    // The count is unsigned: taking one from 0 would give 0xFFFFFFFF, and the volume would never
    // look idle again.
    if (count == 0) Assert(modify ? "not writing access" : "not reading access", __LINE__);
    Trace(TRACE_ACCESS, modify ? "Ending modify access" : "Ending read access", __LINE__);
    --count;
    // Signalled only when both counts are zero: with 1 reader and 1 writer, the first to end
    // leaves the event alone and the second sets it.
    if (idleEvent_ && readers_ + writers_ == 0 && !SetEvent(idleEvent_)) FatalNtError(__LINE__);
}

// There is no nesting: the holder itself is refused on a second grab. On success *previous is set
// to null.
LONG Volume::GrabExclusiveAgent(Agent* agent, Agent** previous) {
    CriticalSectionGuard hold(LockSection());
    Agent* holder = exclusiveAgent_;
    if (previous) *previous = holder;
    if (holder) return HSM_ERROR_ADMINISTERED;
    Trace(TRACE_VOLINFO, "Exclusive agent grabbed", __LINE__);
    exclusiveAgent_ = agent;
    return 0;
}

void Volume::ResignExclusiveAgent(Agent* agent) {
    CriticalSectionGuard hold(LockSection());
    if (agent != exclusiveAgent_) Assert("resigning agent not exclusive", __LINE__);
    exclusiveAgent_ = nullptr;
}

// Changes the modes under the lock, then calls the agent and waits without it. A mode given as 0
// passes the checks and stays as it was, so one of the two can be changed alone.
LONG Volume::SetModes(DWORD transactionMode, DWORD migrationMode, DWORD waitTime) {
    std::vector<HANDLE> waits;
    VolumeAgent* resume = nullptr;
    VolumeAgent* pause = nullptr;
    {
        CriticalSectionGuard hold(LockSection());
        if (!exclusiveAgent_) Assert("no exclusive agent", __LINE__);
        if (transactionMode == VOLUME_MODE_READ_ONLY || migrationMode == VOLUME_MODE_READ_ONLY)
            Assert("only readable options unimplemented", __LINE__);
        if (waitTime != VOLUME_WAIT_FOREVER) Assert("unimplemented waitTime", __LINE__);
        if (transactionMode == VOLUME_MODE_ON) {
            Trace(TRACE_VOLINFO, "enabling transaction system", __LINE__);
            // With transactions on, nobody waits for idleness; the event is made anew when a later
            // call turns them off with accesses open.
            if (idleEvent_ && !CloseHandle(idleEvent_)) FatalNtError(__LINE__);
            idleEvent_ = nullptr;
            transactionMode_ = VOLUME_MODE_ON;
        }
        if (migrationMode == VOLUME_MODE_ON) {
            Trace(TRACE_VOLINFO, "enabling migration system", __LINE__);
            migrationMode_ = VOLUME_MODE_ON;
            if (agent_ && state_ != VOLUME_STATE_OFFLINE) resume = agent_;
        }
        bool busy = readers_ + writers_ != 0;
        if (transactionMode == VOLUME_MODE_OFF && transactionMode_ != VOLUME_MODE_OFF) {
            Trace(TRACE_VOLINFO, "disabling transaction system", __LINE__);
            // From here StartAccess refuses new accesses, so the counts can only fall and the wait
            // below can end. An idle volume adds no handle and needs no wait.
            transactionMode_ = VOLUME_MODE_OFF;
            if (busy) {
                // Created unsignalled, under the lock that EndAccess takes, so the last access
                // cannot end unnoticed between the busy test and the creation.
                if (!idleEvent_ && !(idleEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr)))
                    FatalNtError(__LINE__);
                waits.push_back(idleEvent_);
            }
        }
        if (migrationMode == VOLUME_MODE_OFF && migrationMode_ != VOLUME_MODE_OFF) {
            Trace(TRACE_VOLINFO, "disabling migration system", __LINE__);
            migrationMode_ = VOLUME_MODE_OFF;
            // Null when no agent was ever made; then there is no crowd to wait for.
            pause = agent_;
        }
    }
    // The agent is called with the lock left: its crowd's abandonment ends
    // only once passports running on this volume have ended their accesses,
    // which take the lock; the last EndAccess needs it to signal the idle
    // event.
    if (resume) resume->Resume();
    // Pause(FALSE) returns at once with an event, so the crowd's stop and the end of the open
    // accesses are awaited together below.
    if (pause)
        if (HANDLE stopped = pause->Pause(FALSE)) waits.push_back(stopped);
    if (!waits.empty() && WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(),
                                                 TRUE, VOLUME_WAIT_FOREVER) == WAIT_FAILED)
        FatalNtError(__LINE__);
    return 0;
}

// Migration must already be off and an exclusive agent in place, as after SetModes; anything else
// is fatal.
LONG Volume::CancelPassports(LONG status) {
    VolumeAgent* agent;
    {
        CriticalSectionGuard hold(LockSection());
        if (!exclusiveAgent_) Assert("no exclusive agent", __LINE__);
        if (migrationMode_ != VOLUME_MODE_OFF) Assert("still migrating", __LINE__);
        agent = agent_;
    }
    // Outside the lock: a passport joining or re-submitted holds its
    // document lock and takes this one in GetAgent, and the cancel takes
    // the waiting passports' document locks.
    if (agent) agent->CancelAll(status);
    return 0;
}

// Resumes an existing agent without looking at the migration mode or the volume's state, which
// SetModes does consider, and never creates one.
LONG Volume::ResumeAgent() {
    VolumeAgent* agent;
    {
        CriticalSectionGuard hold(LockSection());
        agent = agent_;
    }
    if (agent) agent->Resume();
    return 0;
}

// Takes no volume lock, and asks the drive only whether it can verify the volume: the serial
// number it returns is not compared with the recorded one.
LONG Volume::VerifyInDrive() {
    Device* drive = drive_;
    if (!drive) return HSM_ERROR_WRONG_VOLUME;
    DWORD serial = 0;
    return drive->VerifyVolume(this, &serial, nullptr, nullptr);
}

// The result is reset before the drive is looked at, so a caller does not keep an old figure when
// there is no drive. The drive's other answers are discarded.
LONG Volume::DriveFreeSpace(uquad* freeBytes) {
    *freeBytes = uquad();
    Device* drive = drive_;
    if (!drive) return HSM_ERROR_WRONG_VOLUME;
    char label[DEVICE_LABEL_SIZE] = {};
    uquad total;
    DWORD cluster = 0, serial = 0;
    return drive->GetFreeSpace(label, &total, freeBytes, &cluster, &serial, nullptr);
}
