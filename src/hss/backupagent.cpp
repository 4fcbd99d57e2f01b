/*
 * Backs up storage volumes to another volume, to a disk path or to tape, and restores them by
 * running the same steps with the copy reversed. SetSpec fixes the kind of target, and DoWork then
 * takes the request row by row: BackupVolume prepares the target, claims both volumes and the
 * drives, calls the virtual ProcessWork and gives everything back. RestoreAgent overrides
 * ProcessWork, and adds a rebuild that formats both sides of a new cartridge and restores onto
 * them. The members source_, target_ and pathDrive_ hold the row in progress, so a row must clear
 * them before the next begins.
 */
#include "hss/backupagent.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "hss/cabinet.h"
#include "hss/crowd.h"
#include "hss/device.h"
#include "hss/driveagents.h"
#include "hss/jukebox.h"
#include "hss/mednt.h"
#include "hss/migrator.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/crt.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr const char* MODULE = "backupagent";

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

constexpr DWORD NOT_READY = 21;  // ERROR_NOT_READY
// What the request's Flag means depends on the target and the agent. Append is tested by equality
// and disk preparation as a bit, so Flag 3 prepares a disk but does not append to a tape.
// Preparation and rebuild share the value 1, which is why restoring_ is checked before a disk is
// formatted.
constexpr LONG FLAG_APPEND = 2;
constexpr LONG FLAG_PREPARE_DISK = 1;
constexpr LONG FLAG_REBUILD = 1;
constexpr size_t TAPE_LABEL_LIMIT = 99;

// A request row may lack either name; that gives nullptr here, and RunRows tells a missing name
// from an unknown volume by testing the names again.
Volume* FindNamed(const char* name, const char* volset) {
    return name && volset ? FindVolume(name, volset) : nullptr;
}

// The bytes the medium in the volume's drive holds and can hold.
LONG MediumBytes(Volume* volume, ULONGLONG* used, ULONGLONG* total) {
    Device* drive = volume->GetDevice();
    if (drive == nullptr) return HSM_ERROR_WRONG_VOLUME;
    char label[DEVICE_LABEL_SIZE] = {};
    uquad totalBytes, freeBytes;
    DWORD cluster = 0, serial = 0;
    // Used space is derived as total minus free, so it includes whatever the file system itself
    // occupies: 650 MB in total with 150 MB free counts as 500 MB used.
    if (LONG status =
            drive->GetFreeSpace(label, &totalBytes, &freeBytes, &cluster, &serial, nullptr))
        return status;
    *total = totalBytes.Quad();
    *used = *total - freeBytes.Quad();
    return 0;
}

// A second drive request of the agent: the backup volume's.
class SecondCrowd {
  public:
    // Blocks without a time limit until the crowd's handle is signalled. A return of 0 says only
    // that the wait ended, not that the mount worked, so MountBackupTarget checks the volume's
    // state afterwards.
    static DWORD Request(SyncCrowd* crowd, Migrator* migrator, Volume* volume) {
        crowd->SetVolume(volume);
        HANDLE running = crowd->RequestDrive(migrator, HSM_AGENT_PRIORITY, TRUE);
        if (running == INVALID_HANDLE_VALUE || running == nullptr)
            return TQ_ERROR_BACKUP_NOT_MOUNTABLE;
        REPORT(0, ERR_TRACE, "Reserve Drive to mount Volume %s for backup", volume->GetName());
        if (WaitForSingleObject(running, INFINITE) == WAIT_FAILED)
            return TQ_ERROR_BACKUP_NOT_MOUNTABLE;
        return 0;
    }
    static void Return(SyncCrowd* crowd) {
        // Only a crowd that is running or stopping has its drive returned, so this may be called
        // after a refused request, or a second time from the destructor.
        DWORD state = crowd->GetState();
        if (state == CROWD_RUNNING || state == CROWD_STOPPING) crowd->ReturnDrive();
        crowd->SetVolume(nullptr);
    }
};
}  // namespace

// Accepts a drive letter with an optional absolute folder. "D:\backup" gives "D:" and "\backup",
// and plain "D:" gives the folder "\". Relative forms such as "D:backup", UNC paths and forward
// slashes are refused. The outputs are written only on success.
bool SplitBackupPath(const char* path, char* drive, size_t driveSize, char* folder,
                     size_t folderSize) {
    if (path == nullptr) return false;
    const char* colon = std::strchr(path, ':');
    // One drive letter and its colon; the rest empty or a folder below it.
    if (colon == nullptr || colon != path + 1) return false;
    const char letter = path[0];
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return false;
    const char* rest = colon + 1;
    if (*rest != '\0' && *rest != '\\') return false;
    for (const char* p = rest; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '/' || c == ':') return false;
        // Refuses ".." only as a whole path component: "\a\..\b" fails, while "\..name" passes.
        // The tests run left to right and stop at the terminator, so nothing is read beyond the
        // end of the string.
        if (p[0] == '\\' && p[1] == '.' && p[2] == '.' && (p[3] == '\\' || p[3] == '\0'))
            return false;
    }
    std::snprintf(drive, driveSize, "%.2s", path);
    std::snprintf(folder, folderSize, "%s", *rest ? rest : "\\");
    return true;
}

// A label has 1 to 99 characters, each from 0x20 to 0x7E. The cast to unsigned char makes bytes of
// 0x80 and above fail the upper test rather than appear negative.
bool IsTapeLabel(const char* label) {
    if (label == nullptr) return false;
    const size_t length = std::strlen(label);
    if (length == 0 || length > TAPE_LABEL_LIMIT) return false;
    for (const char* p = label; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x7F) return false;
    }
    return true;
}

// ---- Backup ----

BackupAgent::BackupAgent(WORD type) : HsmAgency(type, AGENT_CAN_REMOVE) {}

BackupAgent::~BackupAgent() {
    // The drive goes back before the crowd that asked for it is deleted.
    if (second_ != nullptr) SecondCrowd::Return(second_);
    delete second_;
}

DWORD BackupAgent::SetSpec(const char* request, DWORD& runMode) {
    CriticalSectionGuard hold(LockSection());
    // A request is accepted once, and only before the agent has started. specified_ is set at the
    // very end, so a refused request does not count as the accepted one.
    if (specified_ || GetState() != AGENT_CREATED) return TQ_ERROR_UNAVAILABLE;
    if (request == nullptr) return HSM_AGENT_BAD_REQUEST;
    if (DWORD status = HsmAgency::SetSpec(request, runMode)) return status;
    const LONG target = RequestNumber("Target", 1);
    flag_ = RequestNumber("Flag", 1);
    // The number read above cannot by itself show that Target was missing, so the text is tested
    // as well.
    if (RequestText("Target", 1) == nullptr) return HSM_AGENT_BAD_REQUEST;
    Progress("Target", target);
    switch (target) {
        case 1:
            kind_ = kVolume;
            // Backing up to a volume needs two drives at once: the agent's own crowd serves the
            // source, and this second one serves the target.
            second_ = new (std::nothrow) SyncCrowd(this, nullptr);
            if (second_ == nullptr) return TQ_ERROR_NO_MEMORY;
            break;
        case 2: {
            kind_ = kPath;
            // A path request has exactly one target disk, so more than one row is refused. A bad
            // path fails here, before the agent runs; a missing one is refused later by
            // PrepareBackupPath.
            if (RequestRows() > 1) return HSM_AGENT_BAD_REQUEST;
            char drive[8], folder[260];
            const char* path = RequestText("BackupPath", 1);
            if (path != nullptr &&
                !SplitBackupPath(path, drive, sizeof drive, folder, sizeof folder))
                return TQ_ERROR_BACKUP_DRIVE_NOT_FOUND;
            break;
        }
        case 3:
            kind_ = kTape;
            // The label reaches the tape command as one argument.
            for (DWORD r = 1; r <= RequestRows(); ++r)
                if (const char* label = RequestText("TapeLabel", r); label && !IsTapeLabel(label))
                    return HSM_ERROR_BAD_INPUT;
            break;
        default:
            return HSM_AGENT_BAD_REQUEST;
    }
    specified_ = true;
    return 0;
}

DWORD BackupAgent::DoWork() {
    // The lock is held for the whole run, so another thread calling SetSpec waits until the run
    // ends.
    CriticalSectionGuard hold(LockSection());
    return RunRows();
}

DWORD BackupAgent::RunRows() {
    const DWORD rows = RequestRows();
    SetProgressRange(0, static_cast<LONG>(rows));
    DWORD status = 0;
    // Rows are independent: a failed row is reported through Finish and the loop goes on to the
    // next.
    for (DWORD r = 1; r <= rows; ++r) {
        Progress("State", HSM_PROGRESS_WORKING, r);
        const char* volset = RequestText("VolsetName", r);
        const char* name = RequestText("VolName", r);
        EchoRequest("VolsetName", r);
        EchoRequest("VolName", r);
        source_ = FindNamed(name, volset);
        if (volset == nullptr || name == nullptr)
            status = HSM_AGENT_BAD_REQUEST;
        else if (source_ == nullptr)
            status = HSM_ERROR_VOLUME_NOT_FOUND;
        else if (source_->GetState() == VOLUME_STATE_OFFLINE)
            status = TQ_ERROR_VOLUME_OFFLINE;
        else
            status = BackupVolume(r, false);
        Finish(status, r);
        Progress("ProgNumer", static_cast<LONG>(r));
    }
    source_ = nullptr;
    return status;
}

// Carries out one row. sourceInDrive is true only for a rebuild, where the caller already holds
// the drive with the source's medium in it, so no drive is requested for the source.
DWORD BackupAgent::BackupVolume(DWORD row, bool sourceInDrive) {
    DWORD status = 0;
    switch (kind_) {
        case kVolume:
            status = PrepareBackupVolume(row);
            break;
        case kPath:
            status = PrepareBackupPath(row);
            break;
        default:
            status = PrepareTape(row);
            break;
    }
    // A preparation that fails has undone its own claims, so leaving here needs no cleanup.
    if (status != 0) return status;
    if (kind_ == kTape) {
        Progress("TapeLabel", tapeLabel_, row);
    } else {
        EchoRequest("BackupVolName", row);
        EchoRequest("BackupVolsetName", row);
    }
    // These flags record what was really obtained. The steps below run only while status is 0, but
    // the cleanup always runs and gives back just what the flags name.
    bool targetTaken = false, sourceTaken = false, askedDrive = false;
    if (kind_ == kVolume) {
        Progress("State", HSM_PROGRESS_WAITING, row);
        status = MountBackupTarget(&targetTaken);
        Progress("State", HSM_PROGRESS_WORKING, row);
    }
    if (status == 0) {
        status = AcquireVolume(source_, HSM_CANCEL_NONE);
        sourceTaken = status == 0;
    }
    if (status == 0 && !sourceInDrive) {
        askedDrive = true;
        GetCrowd()->SetVolume(source_);
        status = AcquireDrive(source_->GetMigrator(), HSM_AGENT_PRIORITY, TRUE);
        if (status == 0) {
            // Getting a drive does not prove that the right medium is in it, so the source's own
            // state must confirm it before anything is copied.
            const DWORD state = source_->GetState();
            if (state != VOLUME_STATE_MOUNTED && state != VOLUME_STATE_IN_DRIVE)
                status = HSM_ERROR_WRONG_VOLUME;
        }
    }
    // A virtual call: a backup copies source_ to target_, a restore copies target_ to source_.
    if (status == 0) status = ProcessWork(nullptr);
    // Volumes and drives are given back only after ProcessWork has returned. The path target is
    // deleted last, since target_ points to it until then.
    if (sourceTaken) ReleaseVolume(source_);
    if (askedDrive) {
        ReturnDrive();
        GetCrowd()->SetVolume(nullptr);
    }
    if (kind_ == kVolume && second_ != nullptr) SecondCrowd::Return(second_);
    if (targetTaken) ReleaseVolume(target_);
    if (kind_ == kPath) ReleaseBackupPath();
    // The plain Windows status 21 from any step becomes the backup's own "device not ready" status
    // for the caller.
    if (status == NOT_READY) status = TQ_ERROR_BACKUP_DEVICE_NOT_READY;
    target_ = nullptr;
    return status;
}

// Finds the target volume and refuses combinations that cannot work: an offline target, the source
// itself, the same serial number, or two volumes that could never be in drives together. On
// failure target_ is null again.
DWORD BackupAgent::PrepareBackupVolume(DWORD row) {
    target_ = FindNamed(RequestText("BackupVolName", row), RequestText("BackupVolsetName", row));
    DWORD status = 0;
    if (target_ == nullptr || target_->GetState() == VOLUME_STATE_OFFLINE || target_ == source_) {
        status = TQ_ERROR_BACKUP_VOLUME_NOT_FOUND;
    } else if (target_->GetSerialNumber() != 0 &&
               target_->GetSerialNumber() == source_->GetSerialNumber()) {
        status = HSM_AGENT_BAD_REQUEST;  // the same medium
    } else if (Migrator* own = rebuildMigrator_ ? rebuildMigrator_ : source_->GetMigrator();
               target_->GetMigrator() == own) {
        // A cartridge being rebuilt holds a drive of its jukebox already.
        auto* migrator = static_cast<EngineMigrator*>(own);
        Device* device = target_->GetCabinetDevice();
        Cabinet* cabinet = device ? device->GetCabinet() : nullptr;
        // Source and target served by the same migrator must be mounted at the same time, so it
        // needs at least two drives; with one, the target could never join the source.
        if (migrator == nullptr || migrator->GetDriveCount() < 2) {
            status = TQ_ERROR_NOT_ENOUGH_DRIVES;
        } else if (cabinet != nullptr) {
            BOOL top = FALSE;
            const WORD slot = cabinet->FindVolume(target_, &top);
            // FindVolume also tells which side the target is on. If the source is the other side
            // of that cartridge, only one of the two can face a drive's head, so the pair is
            // refused.
            if (slot == CABINET_NO_SLOT)
                status = TQ_ERROR_BACKUP_VOLUME_NOT_FOUND;
            else if (cabinet->GetSideVolume(slot, !top) == source_)
                status = HSM_AGENT_BAD_REQUEST;
        }
    }
    if (status != 0) target_ = nullptr;
    return status;
}

// Claims the target volume, then mounts it through the second crowd. *acquired is set as soon as
// the volume is claimed, so the caller releases it even when the mount then fails.
DWORD BackupAgent::MountBackupTarget(bool* acquired) {
    *acquired = false;
    if (DWORD status = AcquireVolume(target_, HSM_CANCEL_NONE)) return status;
    *acquired = true;
    Device* device = target_->GetCabinetDevice();
    // Only volumes with a cabinet device are expected here; one without is treated as a broken
    // assumption and ends in the fatal report.
    if (device == nullptr) HssFatal(HSM_ERROR_ASSERT_FAILED, "not jukebox", MODULE, __LINE__);
    Migrator* migrator = target_->GetMigrator();
    if (migrator == nullptr || SecondCrowd::Request(second_, migrator, target_) != 0)
        return TQ_ERROR_BACKUP_NOT_MOUNTABLE;
    if (target_->GetState() != VOLUME_STATE_MOUNTED) return TQ_ERROR_BACKUP_NOT_MOUNTABLE;
    REPORT(0, ERR_TRACE, "Volume %s is mounted for backup", target_->GetName());
    return 0;
}

// Claims the drive named by the path and builds a temporary volume object on it as target_.
// ReleaseBackupPath undoes both, and is called here when the second part fails.
DWORD BackupAgent::PrepareBackupPath(DWORD row) {
    const char* path = RequestText("BackupPath", row);
    const char* name = RequestText("BackupVolName", row);
    const char* setName = RequestText("BackupVolsetName", row);
    if (path == nullptr || name == nullptr || setName == nullptr) return HSM_AGENT_BAD_REQUEST;
    auto* set = static_cast<VolumeSet*>(VolumeSetList().Find(setName));
    if (set == nullptr) return TQ_ERROR_BACKUP_VOLSET_NOT_FOUND;
    char drive[8], folder[260];
    if (!SplitBackupPath(path, drive, sizeof drive, folder, sizeof folder))
        return TQ_ERROR_BACKUP_DRIVE_NOT_FOUND;
    Progress("BackupPath", path, 1);
    const std::string root = std::string(drive) + "\\";
    // The drive must be of the one type the settings allow for backups, so a path on another kind
    // of drive is refused before its device is looked up.
    if (GetDriveTypeA(root.c_str()) != Settings::HSM::ExtBackupDrive.GetNumber())
        return HSM_AGENT_BACKUP_DRIVE;
    {
        // Found and claimed in one step: a second backup to the drive
        // meanwhile finds it in use.
        CriticalSectionGuard hold(DeviceList().LockSection());
        auto* device = static_cast<Device*>(DeviceList().Find(drive));
        // A drive any compartment lists may hold a storage volume, enabled
        // or not: the erase before the copy would destroy it.
        if (device != nullptr &&
            (device->GetType() != DEVICE_BACKUP_TARGET || device->GetCompartment() != nullptr))
            return HSM_AGENT_BACKUP_DRIVE;
        // The in-use mark is the claim that outlasts the list lock. The lock ends with this block,
        // so the slow work of reading or formatting the disk does not hold up other users of the
        // list.
        if (device != nullptr && device->IsInUse()) return HSM_AGENT_DRIVE_IN_USE;
        if (device == nullptr) {
            // Kept in the drive list for later backups: other threads walk
            // snapshots of the list without holding its entries.
            std::string configuration = folder;
            // The configuration is a list of strings ended by an extra null: the folder, a null,
            // the "none" text, then two nulls. The nulls are appended by count because a string
            // literal would stop at the first.
            configuration.append(1, '\0').append(DEVICE_NONE_TEXT).append(2, '\0');
            device = new (std::nothrow)
                Device(DEVICE_BACKUP_TARGET, nullptr, drive, configuration.c_str());
            if (device == nullptr) return TQ_ERROR_NO_MEMORY;
        } else {
            device->SetFolder(folder);
        }
        device->SetInUse(TRUE);
        pathDrive_ = device;
    }
    DWORD status = PreparePathVolume(name, set);
    if (status != 0) ReleaseBackupPath();
    return status;
}

// Reads the disk in pathDrive_, formats it if that is allowed and needed, and puts a MediaNT
// object on it to stand for the backup copy.
DWORD BackupAgent::PreparePathVolume(const char* name, VolumeSet* set) {
    char label[DEVICE_LABEL_SIZE] = {};
    uquad total, free;
    DWORD cluster = 0, serial = 0;
    LONG status = pathDrive_->GetFreeSpace(label, &total, &free, &cluster, &serial, nullptr);
    // With no disk ready there is nothing to format, so this status is handled before the
    // preparation below, which is meant for a disk that is present but unreadable.
    if (status == static_cast<LONG>(NOT_READY)) return TQ_ERROR_BACKUP_DEVICE_NOT_READY;
    // A restore reads the disk it names and never prepares it.
    if (status != 0 && !restoring_ && (flag_ & FLAG_PREPARE_DISK) != 0) {
        // Formatting is tried only after the free space could not be read. The second reading is
        // needed because the size, cluster and serial values used below come from it.
        status = Device::Format(pathDrive_->GetName(), MEDIA_NEEDS_LABEL, TRUE, "FAT",
                                DEVICE_LABEL_FROM_SERIAL);
        if (status == 0)
            status = pathDrive_->GetFreeSpace(label, &total, &free, &cluster, &serial, nullptr);
    }
    if (status != 0) return static_cast<DWORD>(status);
    SpaceRecord space;
    // The copy starts with the source's space counts, image number and modification time, but
    // takes its serial number and cluster size from the disk it is on.
    source_->GetLedger()->GetCounts(&space);
    auto* copy = new (std::nothrow) MediaNT(name, set, space, source_->GetImageNumber(),
                                            *source_->GetTimeLastModified(), FALSE);
    if (copy == nullptr) return TQ_ERROR_NO_MEMORY;
    copy->SetSerialNumber(serial);
    copy->SetClusterSize(cluster);
    pathDrive_->SetVolume(copy);
    // Set before the claim, so that if AcquireVolume fails, ReleaseBackupPath still finds the
    // object and deletes it. pathTaken_ stays false then, and no release is made for a claim that
    // was not obtained.
    target_ = copy;
    if (DWORD taken = AcquireVolume(copy, HSM_CANCEL_NONE)) return taken;
    pathTaken_ = true;
    return 0;
}

// Works from any stage of the preparation: target_ and pathDrive_ may each be null. The volume is
// released and taken off the drive before it is deleted, so the device, which stays in the list,
// keeps no pointer to it.
void BackupAgent::ReleaseBackupPath() {
    if (auto* copy = static_cast<MediaNT*>(target_); copy != nullptr) {
        if (pathTaken_) ReleaseVolume(copy);
        pathDrive_->SetVolume(nullptr);
        // The copy has no row, and a record left unwritten stays so.
        copy->ForgetRowChanges();
        copy->DropConfigChanges();
        delete copy;
        target_ = nullptr;
    }
    pathTaken_ = false;
    // Ends the claim, after which a later backup may take the drive and find the same Device in
    // the list.
    if (pathDrive_ != nullptr) pathDrive_->SetInUse(FALSE);
    pathDrive_ = nullptr;
}

DWORD BackupAgent::PrepareTape(DWORD row) {
    const char* label = RequestText("TapeLabel", row);
    if (label != nullptr) {
        std::snprintf(tapeLabel_, sizeof tapeLabel_, "%s", label);
    } else {
        // Without a label in the request, one is built from the names: volume V1 in set S1 gives
        // "V1 [S1]". It is checked like a given one, since names may hold characters a label may
        // not.
        std::snprintf(tapeLabel_, sizeof tapeLabel_, "%s [%s]", source_->GetName(),
                      source_->GetVolsetName());
    }
    if (!IsTapeLabel(tapeLabel_)) return HSM_ERROR_BAD_INPUT;
    // The rows of one request share a tape, so from the second row on the data is appended
    // whatever Flag said; otherwise each row would overwrite the one before.
    if (row > 1) flag_ = FLAG_APPEND;
    return 0;
}

DWORD BackupAgent::ProcessWork(void*) {
    // A source that cannot be flushed ends the row before anything on the target is erased.
    if (LONG status = source_->Flush(FALSE)) return static_cast<DWORD>(status);
    DWORD status = CopyVolume(source_, target_, kind_ == kVolume ? 1 : 0);
    // Runs whether or not the copy succeeded, and its result does not change the row's status.
    source_->InitVolume(FALSE, source_->GetSerialNumber());
    return status;
}

// Copies in the direction given by its arguments; a restore passes the backup as from. Tape needs
// no target volume and is handled first.
DWORD BackupAgent::CopyVolume(Volume* from, Volume* to, DWORD mode) {
    if (kind_ == kTape)
        return static_cast<DWORD>(from->BackupToTape(tapeLabel_, flag_ == FLAG_APPEND));
    if (to == nullptr) return HSM_ERROR_GENERAL;
    ULONGLONG used = 0, total = 0, toUsed = 0, capacity = 0;
    if (LONG status = MediumBytes(to, &toUsed, &capacity)) return static_cast<DWORD>(status);
    if (LONG status = MediumBytes(from, &used, &total)) return static_cast<DWORD>(status);
    // Compares with the target's whole capacity, not its free space, because the target is erased
    // next: 500 MB fits a 650 MB medium that now holds 600 MB. The test comes before the erase, so
    // a target that is too small keeps its contents.
    if (used > capacity) return TQ_ERROR_VOLUME_SPACE;
    if (LONG status = to->EraseVolume(mode)) return static_cast<DWORD>(status);
    if (LONG status = from->CopyVolume(to, "\\DOCS")) return static_cast<DWORD>(status);
    if (LONG status = from->CopyVolume(to, "\\MODDOCS")) return static_cast<DWORD>(status);
    // The configuration record is updated last, so this step is reached only when both document
    // trees were copied completely.
    return static_cast<DWORD>(to->UpdateCopiedConfig(from, mode));
}

// ---- Restore ----

RestoreAgent::RestoreAgent() : BackupAgent(110) {
    // Keeps PreparePathVolume from formatting the disk that holds the backup, even when Flag has
    // the preparation bit.
    restoring_ = true;
}

DWORD RestoreAgent::DoWork() {
    CriticalSectionGuard hold(LockSection());
    // Flag 1 asks for a rebuild of a whole cartridge; other values restore onto volumes that can
    // still be mounted, by the same row loop as a backup.
    if (flag_ != FLAG_REBUILD) return RunRows();
    jukebox_ = nullptr;
    WORD slot = JUKEBOX_NONE;
    bool loaded = false;
    DWORD status = Rebuild(&slot, &loaded);
    if (loaded) {
        // A cartridge loaded but not filed goes back out, and must do so before ReturnDrive, while
        // the agent still has the drive. A failure here is only reported, so the rebuild's own
        // status survives.
        WORD back = slot;
        if (LONG moved = jukebox_->MoveCartridge(CARTRIDGE_EJECT_DRIVE, GetDrive(), &back))
            REPORT(moved, ERR_ALL, "Restore agent: cartridge not returned to the mailslot");
    }
    ReturnDrive();
    GetCrowd()->SetVolume(nullptr);
    source_ = nullptr;
    rebuildMigrator_ = nullptr;
    Progress("Status", static_cast<LONG>(status));
    return status;
}

// Restores both sides of a lost cartridge onto a new one from the mailslot. It needs exactly two
// rows, one for each side, and both volumes offline. *loaded tells the caller whether a cartridge
// is still in the drive and has to be ejected.
DWORD RestoreAgent::Rebuild(WORD* slot, bool* loaded) {
    const char* volset = RequestText("VolsetName", 1);
    const char* name1 = RequestText("VolName", 1);
    const char* name2 = RequestText("VolName", 2);
    jukebox_ = FindJukeboxDevice(RequestText("JukeboxName", 1));
    if (RequestRows() != 2 || volset == nullptr || name1 == nullptr || name2 == nullptr ||
        jukebox_ == nullptr)
        return HSM_AGENT_BAD_REQUEST;
    Volume* sides[2] = {FindVolume(name1, volset), FindVolume(name2, volset)};
    if (sides[0] == nullptr || sides[1] == nullptr) return HSM_ERROR_VOLUME_NOT_FOUND;
    if (sides[0] == sides[1]) return HSM_AGENT_BAD_REQUEST;
    for (Volume* v : sides)
        if (v->GetState() != VOLUME_STATE_OFFLINE) return HSM_AGENT_VOLUME_KNOWN;

    Progress("State", HSM_PROGRESS_WAITING);
    // The sides are offline and have no place in the jukebox yet, so PrepareBackupVolume uses this
    // migrator in place of the source's to decide whether two drives are needed.
    rebuildMigrator_ = jukebox_->GetMigrator();
    DWORD status = AcquireDrive(rebuildMigrator_, HSM_AGENT_PRIORITY, TRUE);
    if (status != 0) return status;
    Device* drive = GetDrive();
    if (LONG moved = jukebox_->MoveCartridge(CARTRIDGE_LOAD_FROM_MAILSLOT, drive, slot))
        return static_cast<DWORD>(moved);
    *loaded = true;
    Progress("State", HSM_PROGRESS_WORKING);
    for (DWORD row = 1; row <= 2; ++row) {
        source_ = sides[row - 1];
        Progress("VolsetName", volset, row);
        EchoRequest("VolName", row);
        status = RebuildSide(drive, row);
        Finish(status, row);
        if (status != 0) return status;
        if (row == 1) {
            // The move takes a slot it may change, so a copy is passed and *slot stays as loading
            // set it for the filing below.
            WORD s = *slot;
            if (LONG turned = jukebox_->MoveCartridge(CARTRIDGE_TURN_OVER, drive, &s))
                return static_cast<DWORD>(turned);
        }
    }
    // Both sides carry their volumes' records again: identified and filed.
    Volume* top = nullptr;
    Volume* bottom = nullptr;
    if (LONG filed =
            jukebox_->ConfigureCartridge(drive, *slot, nullptr, nullptr, nullptr, &top, &bottom))
        return static_cast<DWORD>(filed);
    *loaded = false;
    return 0;
}

// Formats the side now in the drive, lends it to the volume and restores the row onto it. Keeps
// the volume's known file system and label, or uses FAT and a label from the serial number when
// they are empty.
DWORD RestoreAgent::RebuildSide(Device* drive, DWORD row) {
    const char* fileSystem = *source_->GetFileSystem() ? source_->GetFileSystem() : "FAT";
    const char* label = *source_->GetLabel() ? source_->GetLabel() : DEVICE_LABEL_FROM_SERIAL;
    if (LONG status = Device::Format(drive->GetName(), MEDIA_NEEDS_LABEL, TRUE, fileSystem, label))
        return static_cast<DWORD>(status);
    // The volume takes the new medium's identity: the copy's record carries
    // it, and so does the volume if no preparation command formats again.
    char mediumLabel[DEVICE_LABEL_SIZE] = {};
    uquad total, free;
    DWORD cluster = 0, serial = 0;
    if (LONG status = drive->GetFreeSpace(mediumLabel, &total, &free, &cluster, &serial, nullptr))
        return static_cast<DWORD>(status);
    // Saved before they are replaced, because a failed restore must leave the volume with the
    // identity it had.
    const DWORD oldSerial = source_->GetSerialNumber();
    const DWORD oldCluster = source_->GetClusterSize();
    source_->SetSerialNumber(serial);
    source_->SetClusterSize(cluster);
    // The copy reaches the medium through the volume's device, so the volume is attached to the
    // drive only for the restore. It goes back to offline either way, and ConfigureCartridge
    // identifies it once both sides are done.
    drive->SetVolume(source_);
    const DWORD status = BackupVolume(row, true);
    drive->SetVolume(nullptr);
    source_->SetState(VOLUME_STATE_OFFLINE, nullptr);
    if (status != 0) {
        // Still the lost medium's volume, as its row says.
        source_->SetSerialNumber(oldSerial);
        source_->SetClusterSize(oldCluster);
    }
    return status;
}

DWORD RestoreAgent::ProcessWork(void*) {
    DWORD status = 0;
    if (kind_ == kTape) {
        status = static_cast<DWORD>(source_->RestoreConfigFromDocs(nullptr));
    } else {
        if (kind_ == kPath) {
            // The disk must hold the backup the request names.
            char recorded[VOLCFG_NAME_BYTES] = {}, recordedSet[VOLCFG_NAME_BYTES] = {};
            if (LONG read = MediaNT::ReadConfigFromDrive(pathDrive_, recorded, recordedSet,
                                                         target_->GetVolsetName()))
                return static_cast<DWORD>(read);
            // The name recorded on the disk must match the one requested, ignoring case. This is
            // checked before CopyVolume erases the volume being restored, so a wrong disk costs
            // nothing.
            if (_stricmp(recorded, target_->GetName()) != 0) return HSM_ERROR_BACKUP_INVALID;
        }
        // The volume's modification time is saved and put back after the copy, whether or not it
        // succeeded, so the time from the backup does not replace it.
        const FILETIME kept = *source_->GetTimeLastModified();
        status = CopyVolume(target_, source_, 1);
        source_->SetTimeLastModified(kept);
    }
    if (status != 0) return status;
    // Restored documents are only as recent as the backup, while the database may have moved on,
    // so the volume is marked for an assimilation check.
    source_->SetAssimState(VOLUME_ASSIM_CHECK);
    if (source_->InitVolume(FALSE, source_->GetSerialNumber()) != 0) return 0;
    return static_cast<DWORD>(source_->Flush(FALSE));
}
