#include "hss/device.h"

#include <strings.h>
#include <cstdio>
#include <cstring>

#include "hss/hssreport.h"
#include "hss/llist.h"
#include "hss/volume.h"
#include "platform/devices.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/scsi.h"
#include "platform/sync.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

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
    : kind_(kind), compartment_(compartment) {
    CopyText(name_, sizeof name_, name ? name : "");
    const char* folder = configuration;
    if (folder != nullptr && *folder == '\0') folder = nullptr;
    const char* address = NextString(folder);
    const char* flag = NextString(address);
    if (folder != nullptr && std::strcmp(folder, DEVICE_NONE_TEXT) != 0)
        CopyText(folder_, sizeof folder_, folder);
    if (address != nullptr && std::strcmp(address, DEVICE_NONE_TEXT) != 0)
        CopyText(address_, sizeof address_, address);
    if (flag != nullptr && strcasecmp(flag, DEVICE_DISABLED_WORD) == 0) {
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
    return strncasecmp(name_, static_cast<const char*>(key), DEVICE_NAME_SIZE) == 0;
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
    if (!GetVolumeInformationA(root.c_str(), label, label ? DEVICE_VERIFY_LABEL_SIZE : 0,
                               serialNumber, nullptr, nullptr, fsName,
                               fsName ? DEVICE_FS_NAME_SIZE : 0)) {
        LONG error = static_cast<LONG>(GetLastError());
        REPORT(error, ERR_ALL, "NT Error");
        return error;
    }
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

// ---- Not available yet -----------------------------------------------------
// These need the drive calls of the platform and the split volume classes;
// until those are in they fail with a report, never pretending success.

namespace {
LONG NotAvailable(const char* operation, const char* drive, unsigned line) {
    ErrorPrintf(ErrorThreadRecord(), HSM_ERROR_GENERAL, ERR_ALL, 0, MODULE, line,
                "%s of drive %s is not available in this build", operation, drive);
    return HSM_ERROR_GENERAL;
}
}  // namespace

LONG Device::getvolinfo(Volume** out, const char*, const char*) {
    if (volume_ != nullptr) {
        *out = volume_;
        return 0;
    }
    *out = nullptr;
    return NotAvailable("getvolinfo", name_, __LINE__);
}

LONG Device::ConfigureNewVolume(const char*, const char*, uquad, uquad, DWORD, DWORD, Volume** out,
                                BOOL) {
    *out = nullptr;
    return NotAvailable("ConfigureNewVolume", name_, __LINE__);
}

LONG Device::Mount(Volume*, Device*) {
    return NotAvailable("Mount", name_, __LINE__);
}

LONG Device::Start(BOOL) {
    if (disabled_) {
        REPORT(0, ERR_ALL, "Drive %s not started (disabled)", name_);
        return DEVICE_ERROR_DISABLED;
    }
    return NotAvailable("Start", name_, __LINE__);
}

LONG Device::Format(const char* driveName, DWORD, BOOL, const char*, const char*) {
    return NotAvailable("Format", driveName, __LINE__);
}

LONG Device::GetMediaState(const char* driveName, const char*, const char*, DWORD*) {
    return NotAvailable("GetMediaState", driveName, __LINE__);
}

LONG Device::CreatePartition(const char* driveName) {
    return NotAvailable("CreatePartition", driveName, __LINE__);
}

LONG Device::GetPhysicalDriveName(const char* driveName, char*, DWORD) {
    return NotAvailable("GetPhysicalDriveName", driveName, __LINE__);
}
