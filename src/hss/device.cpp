#include "hss/device.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hss/mednt.h"
#include "hss/volcfg.h"
#include "hss/volrow.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/crt.h"
#include "platform/devices.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/scsi.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/llist.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqqe/qeupdate.h"

std::atomic<DWORD> AutoFormatFlag{0};

namespace {
constexpr const char* MODULE = "device";
constexpr char DEVICE_PATH_PREFIX[] = "\\\\.\\";
constexpr DWORD NO_DISMOUNT_DELAY = 0xFFFFFFFFu;

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

std::atomic<DefaultAccountHook*> defaultAccountHook{nullptr};
std::atomic<Migrator*> fixedDiskMigrator{nullptr};
std::atomic<const std::atomic<DWORD>*> recoverModeFlag{nullptr};

void CopyText(char* to, std::size_t size, const char* from) {
    std::snprintf(to, size, "%s", from);
}

// The root folder of a drive: its name and a backslash.
std::string RootOf(const char* name) {
    return std::string(name) + "\\";
}

// A volume name becomes a VOLUME row cell, a record field and, in some
// sets, a folder name: 1 to 32 characters, none of them a control
// character or a path separator, and not "." or "..".
bool IsPlainVolumeName(const char* name) {
    std::size_t n = std::strlen(name);
    if (n == 0 || n >= DEVICE_NAME_SIZE) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return false;
    }
    return true;
}

// A new volume that is not kept: its space leaves its set's budget, which
// its ledger fed, and its row changes go with the row it never keeps. One
// that still counts a configuration change (setting its time of last change
// counts one, and only a written record clears it) would end the process
// in its destructor: it is kept out of every list for the life of the
// process instead, as the ledgers of destroyed volumes are.
void DiscardNewVolume(MediaNT* volume) {
    static llist* unkept = new llist;
    Ledger* ledger = volume->GetLedger();
    SpaceRecord counts;
    ledger->GetCounts(&counts);
    ledger->Subtract(counts, FALSE);
    volume->ForgetRowChanges();
    if (volume->PendingChanges() != 0)
        unkept->Append(volume);
    else
        delete volume;
}

// The next string of a multi-string, or null at its end.
const char* NextString(const char* s) {
    if (s == nullptr || *s == '\0') return nullptr;
    const char* next = s + std::strlen(s) + 1;
    return *next == '\0' ? nullptr : next;
}
}  // namespace

void SetDefaultAccountHook(DefaultAccountHook* hook) {
    defaultAccountHook.store(hook);
}

DefaultAccountHook* GetDefaultAccountHook() {
    return defaultAccountHook.load();
}
void SetFixedDiskMigrator(Migrator* migrator) {
    fixedDiskMigrator.store(migrator);
}
Migrator* GetFixedDiskMigrator() {
    return fixedDiskMigrator.load();
}
void SetRecoverModeFlag(const std::atomic<DWORD>* flag) {
    recoverModeFlag.store(flag);
}
bool InRecoverMode() {
    const std::atomic<DWORD>* flag = recoverModeFlag.load();
    return flag != nullptr && flag->load() != 0;
}

// Drives live until the process ends, so the list is never destroyed: its
// destructor would find them still in it.
llist& DeviceList() {
    static llist* list = new llist;
    return *list;
}

Device::Device(DWORD kind, Compartment* compartment, const char* name, const char* configuration)
    : LockableRoot(kind == DEVICE_JUKEBOX ? LockKind::Jukebox : LockKind::Drive),
      kind_(kind),
      compartment_(compartment) {
    CopyText(name_, sizeof name_, name ? name : "");
    const char* folder = configuration;
    if (folder != nullptr && *folder == '\0') folder = nullptr;
    const char* address = NextString(folder);
    const char* flag = NextString(address);
    if (folder != nullptr && std::strcmp(folder, DEVICE_NONE_TEXT) != 0)
        CopyText(folder_, sizeof folder_, folder);
    if (address != nullptr && std::strcmp(address, DEVICE_NONE_TEXT) != 0)
        CopyText(address_, sizeof address_, address);
    if (flag != nullptr && _stricmp(flag, DEVICE_DISABLED_WORD) == 0) {
        disabled_ = 1;
        REPORT(DEVICE_ERROR_DISABLED, ERR_ALL, "Drive %s initialized as disabled", name_);
    }
    DeviceList().Append(this);
}

Device::~Device() {
    if (volume_ != nullptr)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "Destroying with Mounted Volume", MODULE, __LINE__);
    DeviceList().Remove(static_cast<root*>(this));
}

bool Device::keymatch(rootkey key) {
    return key != nullptr && _strnicmp(name_, static_cast<const char*>(key), DEVICE_NAME_SIZE) == 0;
}

void Device::SetFolder(const char* folder) {
    CopyText(folder_, sizeof folder_, folder ? folder : "");
}

DWORD Device::SetDisabled(BOOL flag) {
    DWORD want = flag ? 1 : 0;
    if (disabled_ == want) return 0;
    disabled_ = want;
    return 1;
}

LONG Device::ParseAddress(SHORT* port, SHORT* target) const {
    short p = 0;
    short t = 0;
    if (std::sscanf(address_, " %hd , %hd", &p, &t) != 2) return DEVICE_ERROR_BAD_REGISTRY;
    *port = p;
    *target = t;
    return 0;
}

LONG Device::CheckScsiAddress() {
    RootLock hold(this);
    SHORT port = 0;
    SHORT target = 0;
    if (name_[0] == '\0' || address_[0] == '\0' || ParseAddress(&port, &target) != 0) return 0;
    std::string path = std::string(DEVICE_PATH_PREFIX) + name_;
    HANDLE drive = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (drive == INVALID_HANDLE_VALUE) return static_cast<LONG>(GetLastError());
    SCSI_ADDRESS actual = {};
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(drive, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &actual, sizeof actual,
                              &returned, nullptr);
    LONG error = ok ? 0 : static_cast<LONG>(GetLastError());
    CloseHandle(drive);
    if (error != 0) return error;
    if (actual.PortNumber != port || actual.TargetId != target) {
        REPORT(DEVICE_ERROR_SCSI_MISMATCH, ERR_ALL,
               "Drive %s [port#:%d, targetID:%d] mismatches with its SCSI settings "
               "[port#:%d, targetID:%d]",
               name_, port, target, actual.PortNumber, actual.TargetId);
        return DEVICE_ERROR_SCSI_MISMATCH;
    }
    return 0;
}

LONG Device::Flush(const char* name) {
    std::string path = std::string(DEVICE_PATH_PREFIX) + name;
    if (TraceOn(DEVICE_TRACE_FLUSH)) REPORT(0, ERR_TRACE, "Opening device %s to flush it", name);
    HANDLE drive = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    if (drive == INVALID_HANDLE_VALUE) {
        LONG error = static_cast<LONG>(GetLastError());
        REPORT(error, ERR_ALL, "open drive");
        return error;
    }
    if (TraceOn(DEVICE_TRACE_FLUSH)) REPORT(0, ERR_TRACE, "FlushFileBuffers on %s", name);
    LONG result = 0;
    if (!FlushFileBuffers(drive)) {
        result = static_cast<LONG>(GetLastError());
        REPORT(result, ERR_ALL, "flush drive");
    }
    if (TraceOn(DEVICE_TRACE_FLUSH)) REPORT(0, ERR_TRACE, "Closing device %s", name);
    if (!CloseHandle(drive))
        HssFatal(static_cast<LONG>(GetLastError()), "close drive", MODULE, __LINE__);
    DWORD delay = Settings::HSM::DismountDelay.GetNumber();
    if (delay != NO_DISMOUNT_DELAY) Sleep(delay);
    return result;
}

void Device::SetVolume(Volume* volume) {
    if (volume != nullptr) {
        if (volume_ != nullptr && volume_ != volume)
            HssFatal(HSM_ERROR_ASSERT_FAILED, "hasvol", MODULE, __LINE__);
        volume->SetState(VOLUME_STATE_IN_DRIVE, this);
        volume_ = volume;
        return;
    }
    if (volume_ != nullptr) {
        volume_->SetState(VOLUME_STATE_IN_CABINET, cabinetDevice_);
        volume_ = nullptr;
    }
}

LONG Device::GetFreeSpace(char* label, uquad* totalBytes, uquad* freeBytes, DWORD* clusterSize,
                          DWORD* serialNumber, char* fsName) {
    std::string root = RootOf(name_);
    if (!GetVolumeInformationA(root.c_str(), label, label ? DEVICE_LABEL_SIZE : 0, serialNumber,
                               nullptr, nullptr, fsName, fsName ? DEVICE_FS_NAME_SIZE : 0)) {
        LONG error = static_cast<LONG>(GetLastError());
        REPORT(error, ERR_TRACE_LOG, "NT Error");
        return error;
    }
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    DWORD freeClusters = 0;
    DWORD totalClusters = 0;
    if (!GetDiskFreeSpaceA(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                           &totalClusters)) {
        LONG error = static_cast<LONG>(GetLastError());
        REPORT(error, ERR_TRACE_LOG, "NT Error");
        return error;
    }
    DWORD cluster = sectorsPerCluster * bytesPerSector;
    *clusterSize = cluster;
    *totalBytes = uquad::FromQuad(static_cast<ULONGLONG>(totalClusters) * cluster);
    *freeBytes = uquad::FromQuad(static_cast<ULONGLONG>(freeClusters) * cluster);
    return 0;
}

LONG Device::VerifyVolume(Volume* volume, DWORD* serialNumber, char* fsName, char* label) {
    if (volume != volume_)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "mounted volume mismatch", MODULE, __LINE__);
    std::string root = RootOf(name_);
    // Ask with room for any label the medium may carry, then cut it to the
    // volume's field: a label too long for the field must not fail access.
    char full[DEVICE_LABEL_SIZE] = {};
    if (!GetVolumeInformationA(root.c_str(), label ? full : nullptr, label ? sizeof full : 0,
                               serialNumber, nullptr, nullptr, fsName,
                               fsName ? DEVICE_FS_NAME_SIZE : 0)) {
        LONG error = static_cast<LONG>(GetLastError());
        REPORT(error, ERR_ALL, "NT Error");
        return error;
    }
    if (label != nullptr) CopyText(label, DEVICE_VERIFY_LABEL_SIZE, full);
    return 0;
}

LONG Device::ReserveVolumeDrive(Volume*, BOOL) {
    HssFatal(HSM_ERROR_GENERAL, "unsupported function", MODULE, __LINE__);
}

Cabinet* Device::GetCabinet() {
    return nullptr;
}

Migrator* Device::GetMigrator() {
    // A standalone optical drive is its own cabinet device: it has none.
    if (cabinetDevice_ != nullptr && cabinetDevice_ != this) return cabinetDevice_->GetMigrator();
    if (kind_ == DEVICE_FIXED_DISK) return GetFixedDiskMigrator();
    return nullptr;
}

bool Device::IsMounted(Volume* volume) {
    return volume == volume_;
}
bool Device::Holds(Volume* volume) {
    return volume == volume_;
}

LONG Device::getvolinfo(Volume** out, const char* volumeName, const char* volsetName) {
    if (volume_ != nullptr) {
        *out = volume_;
        return 0;
    }
    *out = nullptr;
    char label[DEVICE_LABEL_SIZE] = {};
    uquad total;
    uquad free;
    DWORD cluster = 0;
    DWORD serial = 0;
    if (LONG status = GetFreeSpace(label, &total, &free, &cluster, &serial, nullptr)) {
        if (TraceOn(DEVICE_TRACE_VOLINFO)) REPORT(status, ERR_TRACE, "getvolinfo");
        return status;
    }
    char recordedName[VOLCFG_NAME_BYTES] = {};
    char recordedSet[VOLCFG_NAME_BYTES] = {};
    LONG read = MediaNT::ReadConfigFromDrive(this, recordedName, recordedSet, volsetName);
    bool named = volumeName != nullptr && volsetName != nullptr;
    if (read == 0) {
        if (named && _stricmp(volumeName, recordedName) != 0) return DEVICE_ERROR_NAME_MISMATCH;
        if (Volume* known = FindVolume(recordedName, recordedSet)) {
            if (known->GetSerialNumber() != serial && !InRecoverMode()) {
                VolumeSet* set = known->GetVolumeSet();
                bool backup = set != nullptr && set->IsBackup();
                REPORT(backup ? 0 : DEVICE_ERROR_VOLCFG_INVALID, ERR_ALL,
                       "Volume %s has mismatched volume serial number (expected %X, actual %X)",
                       known->GetName(), static_cast<unsigned>(known->GetSerialNumber()),
                       static_cast<unsigned>(serial));
                if (!backup) return DEVICE_ERROR_VOLCFG_INVALID;
            }
            REPORT(0, ERR_TRACE, "Volume %s found in drive %s", known->GetName(), name_);
            *out = known;
            return 0;
        }
    } else if (read == DEVICE_ERROR_VOLCFG_INVALID) {
        REPORT(DEVICE_ERROR_VOLCFG_INVALID, ERR_ALL, "Volume %s has an invalid volume config file",
               recordedName[0] ? recordedName : name_);
        return DEVICE_ERROR_VOLCFG_INVALID;
    }
    if (AutoFormatFlag.load() == 0 && !named) {
        if (TraceOn(DEVICE_TRACE_VOLINFO))
            REPORT(DEVICE_ERROR_VOLUME_NOT_FOUND, ERR_TRACE, "foreign volume");
        return DEVICE_ERROR_VOLUME_NOT_FOUND;
    }
    const char* newName = read == 0 ? recordedName : "";
    const char* newSet = read == 0 ? recordedSet : "";
    if (volumeName != nullptr) {
        if (volsetName == nullptr)
            HssFatal(HSM_ERROR_ASSERT_FAILED, "missing volset name", MODULE, __LINE__);
        newName = volumeName;
        newSet = volsetName;
    }
    // A blank medium with no name asked for has nothing to be called.
    if (*newName == '\0') {
        REPORT(DEVICE_ERROR_VOLUME_NOT_FOUND, ERR_ALL,
               "Drive %s holds no volume and no volume name was given", name_);
        return DEVICE_ERROR_VOLUME_NOT_FOUND;
    }
    if (Volume* existing = FindVolume(newName, newSet)) {
        REPORT(0, ERR_TRACE, "Volume Already Configured");
        *out = existing;
        return 0;
    }
    return ConfigureNewVolume(newName, *newSet ? newSet : nullptr, free, total, serial, cluster,
                              out, TRUE);
}

LONG Device::ConfigureNewVolume(const char* name, const char* volsetName, uquad freeBytes,
                                uquad totalBytes, DWORD serialNumber, DWORD clusterSize,
                                Volume** out, BOOL force) {
    *out = nullptr;
    // The names come from a request or from the medium itself.
    if (!IsPlainVolumeName(name) ||
        (volsetName != nullptr && *volsetName != '\0' && !IsPlainVolumeName(volsetName))) {
        REPORT(DEVICE_ERROR_BAD_REQUEST, ERR_ALL,
               "Drive %s: a new volume needs plain volume and volume set names", name_);
        return DEVICE_ERROR_BAD_REQUEST;
    }
    DefaultAccountHook* accounts = defaultAccountHook.load();
    if (accounts != nullptr && !accounts->DefaultAccountExists())
        HssFatal(HSM_ERROR_ASSERT_FAILED, "No Default Account", MODULE, __LINE__);
    VolumeSet* set = nullptr;
    if (volsetName != nullptr && *volsetName != '\0') {
        // A name from a request or a medium: a set that is not there is the
        // caller's mistake, not a reason to end the server.
        set = FindVolumeSet(volsetName);
        if (set == nullptr) {
            REPORT(DEVICE_ERROR_VOLSET_NOT_FOUND, ERR_ALL,
                   "Volume %s not configured: volume set %s not found", name, volsetName);
            return DEVICE_ERROR_VOLSET_NOT_FOUND;
        }
    } else {
        if (accounts == nullptr) {
            REPORT(HSM_ERROR_GENERAL, ERR_ALL,
                   "Volume %s not configured: no volume set named and no default account to "
                   "choose one",
                   name);
            return HSM_ERROR_GENERAL;
        }
        set = accounts->DefaultVolumeSet(compartment_);
        if (set == nullptr)
            HssFatal(HSM_ERROR_ASSERT_FAILED, "Inconsistent Account", MODULE, __LINE__);
    }

    SpaceRecord space{};
    space.deleted = freeBytes < totalBytes ? freeBytes : totalBytes;
    space.maxCreates = totalBytes;
    space.maxAllowed = totalBytes;
    FILETIME never = {0, 0};
    MediaNT* volume = new (std::nothrow) MediaNT(name, set, space, VOLCFG_NO_IMAGE, never, TRUE);
    if (volume == nullptr) HssFatal(HSS_STATUS_NO_MEMORY, "volume", MODULE, __LINE__);
    if (LONG status = set->AddVolume(volume, FALSE)) {
        VolumeList().Remove(static_cast<root*>(volume));
        DiscardNewVolume(volume);  // it never had a row
        return status;
    }
    // The volume lives in the drive's own folder, where its record is read.
    volume->SetRootFolder(folder_[0] ? folder_ : "\\");
    volume->SetCabinetDevice(cabinetDevice_);
    volume->SetSerialNumber(serialNumber);
    volume->SetClusterSize(clusterSize);
    SetVolume(volume);
    volume->SetTimeLastModified(never);
    if (volume->WriteRow(TRUE, TRUE) != 0)
        HssFatal(DEVICE_ERROR_ROW_FLUSH, "newvol flush", MODULE, __LINE__);
    REPORT(0, ERR_TRACE, "Volume %s dynamically configured into volset %s", name, set->GetName());
    REPORT(0, ERR_ALL, "Volume %s formatted and added to Tessard Server", name);
    LONG result = volume->InitializeInDrive(force);
    if (result == 0) {
        SetVolume(nullptr);
        *out = volume;
        return 0;
    }
    REPORT(0, ERR_ALL, "Error creating configuration file for volume %s", name);
    // A volume without its record is not kept: a later look at this medium
    // must not find it configured. It leaves its set while still in the
    // drive, where no choice takes it.
    set->RemoveMember(volume);
    VolumeList().Remove(static_cast<root*>(volume));
    SetVolume(nullptr);
    std::string criteria;
    LONG deleted = VolumeRowCriteria(volume->GetName(), volume->GetVolsetName(), &criteria);
    if (deleted == 0) deleted = static_cast<LONG>(qeDelete(criteria.c_str()));
    if (deleted != 0)
        REPORT(deleted, ERR_ALL, "delete volume from VOLUME table on new volume %s", name);
    DiscardNewVolume(volume);
    return result;
}

LONG Device::Mount(Volume* volume, Device*) {
    // The outside manager's drive placed all its volumes when it started.
    if (kind_ == DEVICE_MULTIVOL) return 0;
    if (kind_ != DEVICE_FIXED_DISK && kind_ != DEVICE_OPTICAL)
        HssFatal(DEVICE_ERROR_BAD_REQUEST, "mount vol", MODULE, __LINE__);
    if (volume != nullptr && volume != volume_)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "mount wrong volume", MODULE, __LINE__);
    if (volume_ == nullptr) {
        REPORT(0, ERR_TRACE, "Drive %s doesn't contain a volume.", name_);
        return 0;
    }
    LONG status = volume_->InitializeInDrive(FALSE);
    if (status != 0)
        REPORT(status, ERR_ALL, "Error mounting volume %s on device %s", volume_->GetName(), name_);
    return status;
}

LONG Device::Start(BOOL) {
    if (disabled_) {
        REPORT(0, ERR_ALL, "Drive %s not started (disabled)", name_);
        return DEVICE_ERROR_DISABLED;
    }
    switch (kind_) {
        case DEVICE_FIXED_DISK: {
            Volume* volume = nullptr;
            if (getvolinfo(&volume, nullptr, nullptr) != 0)
                HssFatal(DEVICE_ERROR_IO_FAILURE, "get fixed vol", MODULE, __LINE__);
            SetVolume(volume);
            volume->SetCabinetDevice(this);
            return 0;
        }
        case DEVICE_OPTICAL:
        case DEVICE_MULTIVOL:
            return 0;
        default:
            HssFatal(DEVICE_ERROR_BAD_REQUEST, "start drive", MODULE, __LINE__);
    }
}

// ---- Not built yet --------------------------------------------------------
// Preparing optical media comes with the jukeboxes: these fail with a
// report, never pretending success.

namespace {
LONG NotBuilt(const char* operation, const char* drive, unsigned line) {
    ErrorPrintf(ErrorThreadRecord(), HSM_ERROR_GENERAL, ERR_ALL, 0, MODULE, line,
                "%s of drive %s is not available in this build", operation, drive);
    return HSM_ERROR_GENERAL;
}
}  // namespace

LONG Device::Format(const char* driveName, DWORD, BOOL, const char*, const char*) {
    return NotBuilt("Format", driveName, __LINE__);
}

LONG Device::GetMediaState(const char* driveName, const char*, const char*, DWORD*) {
    return NotBuilt("GetMediaState", driveName, __LINE__);
}

LONG Device::CreatePartition(const char* driveName) {
    return NotBuilt("CreatePartition", driveName, __LINE__);
}

LONG Device::GetPhysicalDriveName(const char* driveName, char*, DWORD) {
    return NotBuilt("GetPhysicalDriveName", driveName, __LINE__);
}
