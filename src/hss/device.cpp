/*
 * Runs the drives of a storage server: it works out which volume a medium holds, registers new
 * volumes, mounts and flushes them, and prepares blank media. On a fixed disk, Start calls
 * getvolinfo, which yields the volume already in the drive, a registered one recognised by the
 * record on the medium, or a new one from ConfigureNewVolume; SetVolume then ties it to the drive
 * and Mount makes it usable. A Device tracks a single volume in volume_, whereas a MultiVol leaves
 * that null and walks the volume sets of its compartment. Services of other modules come in
 * through process-wide atomic pointers that may be null.
 */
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
#include "tqmisc/runconsole.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqqe/qeupdate.h"

// Nonzero lets getvolinfo configure a medium or folder that no request named; with zero, such a
// medium is refused as foreign.
std::atomic<DWORD> AutoFormatFlag{0};
std::atomic<DWORD> StorageStartupLevel{0};

namespace {
constexpr const char* MODULE = "device";
constexpr char DEVICE_PATH_PREFIX[] = "\\\\.\\";
// A setting of this value turns the pause after a flush off. It equals the Win32 INFINITE, so it
// must be filtered out before Sleep, which would otherwise never return.
constexpr DWORD NO_DISMOUNT_DELAY = 0xFFFFFFFFu;

// A macro rather than a function, so that __LINE__ gives the line of the report itself and the
// error lands in the record of the calling thread.
#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// These pointers stay null until another module registers its service, so code that uses one loads
// it once into a local and tests that copy. Nothing here frees what they point to; the registered
// object has to outlive its use.
std::atomic<DefaultAccountHook*> defaultAccountHook{nullptr};
std::atomic<CompartmentServices*> compartmentServices{nullptr};
std::atomic<Migrator*> fixedDiskMigrator{nullptr};
std::atomic<const std::atomic<DWORD>*> recoverModeFlag{nullptr};
std::atomic<int> recoverModeScopes{0};

// Cuts text that is too long and still terminates it, since snprintf never writes more than size
// bytes. The source must not be null; callers substitute an empty string first.
void CopyText(char* to, std::size_t size, const char* from) {
    std::snprintf(to, size, "%s", from);
}

// The root folder of a drive: its name and a backslash.
std::string RootOf(const char* name) {
    return std::string(name) + "\\";
}


// The next string of a multi-string, or null at its end.
const char* NextString(const char* s) {
    // Accepting null lets calls be chained: once one string is missing, all later ones come out as
    // null too. The text has to end in two zero bytes, because the byte behind each terminator is
    // read to see whether another string follows.
    if (s == nullptr || *s == '\0') return nullptr;
    const char* next = s + std::strlen(s) + 1;
    return *next == '\0' ? nullptr : next;
}
}  // namespace

// Pads the serial to eight hex digits and gives the format two pointers, to the first and the
// fifth digit. Serial 0x0012ABCD fills the buffer with 0012ABCD, so the second pointer reads ABCD.
// The first one runs on to the end of all eight digits unless the format itself limits it.
void MakeSerialLabel(DWORD serial, char* label) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(serial));
    std::snprintf(label, DEVICE_SERIAL_LABEL_SIZE, DEVICE_SERIAL_LABEL_FORMAT, digits, digits + 4);
}

void SetDefaultAccountHook(DefaultAccountHook* hook) {
    defaultAccountHook.store(hook);
}

DefaultAccountHook* GetDefaultAccountHook() {
    return defaultAccountHook.load();
}
void SetCompartmentServices(CompartmentServices* services) {
    compartmentServices.store(services);
}
CompartmentServices* GetCompartmentServices() {
    return compartmentServices.load();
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
// Either source is enough: an open RecoverModeScope anywhere in the process, or the registered
// flag. The flag is kept as a pointer and read at each call, so a later change of its value takes
// effect at once.
bool InRecoverMode() {
    if (recoverModeScopes.load() > 0) return true;
    const std::atomic<DWORD>* flag = recoverModeFlag.load();
    return flag != nullptr && flag->load() != 0;
}

// The scopes are counted, so they can nest or overlap between threads, and the mode lasts until
// the last one closes. The count belongs to the process: a scope opened on one thread puts every
// other thread in recover mode as well.
RecoverModeScope::RecoverModeScope() {
    ++recoverModeScopes;
}

RecoverModeScope::~RecoverModeScope() {
    --recoverModeScopes;
}

// Drives live until the process ends, so the list is never destroyed: its
// destructor would find them still in it.
llist& DeviceList() {
    // Built at the first call, so a drive constructed early in the program still finds a list to
    // join.
    static llist* list = new llist;
    return *list;
}

// The configuration is a multi-string of folder, SCSI address and an optional disabled word,
// recognised by position. DEVICE_NONE_TEXT stands in for a folder or address that is not set,
// which keeps the later strings in their places. An empty first string counts as no configuration
// at all. The drive joins the device list last, when its own fields are filled.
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
        REPORT(HSM_ERROR_DEVICE_NOT_FOUND, ERR_ALL, "Drive %s initialized as disabled", name_);
    }
    DeviceList().Append(this);
}

// A drive has to be emptied with SetVolume(nullptr) before it is destroyed; otherwise its volume
// would keep pointing at a drive that is gone, so the process is ended instead.
Device::~Device() {
    if (volume_ != nullptr)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "Destroying with Mounted Volume", MODULE, __LINE__);
    DeviceList().Remove(static_cast<root*>(this));
}

// Lookup by name ignores case, and a null key matches no drive. The key is taken as text and
// compared over at most DEVICE_NAME_SIZE characters.
bool Device::keymatch(rootkey key) {
    return key != nullptr && _strnicmp(name_, static_cast<const char*>(key), DEVICE_NAME_SIZE) == 0;
}

void Device::SetFolder(const char* folder) {
    CopyText(folder_, sizeof folder_, folder ? folder : "");
}

// Returns 1 only when the state really changes, so a caller can tell whether there is anything to
// record. Any nonzero flag is reduced to 1 first; without that, 2 would look different from a
// stored 1.
DWORD Device::SetDisabled(BOOL flag) {
    DWORD want = flag ? 1 : 0;
    if (disabled_ == want) return 0;
    disabled_ = want;
    return 1;
}

// Reads a port and a target separated by a comma, with blanks allowed around either: "2 , 5" gives
// port 2 and target 5. With fewer than two numbers, as in "2", it returns HSM_ERROR_BAD_REGISTRY
// and leaves both outputs untouched.
LONG Device::ParseAddress(SHORT* port, SHORT* target) const {
    short p = 0;
    short t = 0;
    if (std::sscanf(address_, " %hd , %hd", &p, &t) != 2) return HSM_ERROR_BAD_REGISTRY;
    *port = p;
    *target = t;
    return 0;
}

// Compares the configured address with the one the disk driver reports. A drive with no name, no
// address or an address that cannot be parsed has nothing to compare and counts as a match. The
// drive's lock is held throughout, so the result belongs to one state of its fields.
LONG Device::CheckScsiAddress() {
    CriticalSectionGuard hold(LockSection());
    SHORT port = 0;
    SHORT target = 0;
    if (name_[0] == '\0' || address_[0] == '\0' || ParseAddress(&port, &target) != 0) return 0;
    std::string path = std::string(DEVICE_PATH_PREFIX) + name_;
    // An access mask of 0 is enough to query the device and asks for no right to read or write the
    // medium.
    HANDLE drive = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (drive == INVALID_HANDLE_VALUE) return static_cast<LONG>(GetLastError());
    SCSI_ADDRESS actual = {};
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(drive, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &actual, sizeof actual,
                              &returned, nullptr);
    // The error is fetched before CloseHandle, which could replace the thread's last error with
    // its own.
    LONG error = ok ? 0 : static_cast<LONG>(GetLastError());
    CloseHandle(drive);
    if (error != 0) return error;
    if (actual.PortNumber != port || actual.TargetId != target) {
        REPORT(HSM_ERROR_INCONSISTENCY, ERR_ALL,
               "Drive %s [port#:%d, targetID:%d] mismatches with its SCSI settings "
               "[port#:%d, targetID:%d]",
               name_, port, target, actual.PortNumber, actual.TargetId);
        return HSM_ERROR_INCONSISTENCY;
    }
    return 0;
}

// Forces the system's buffered writes for the drive out to the medium. It works from the name
// alone and touches no Device fields. A failed flush is kept in result while the handle is still
// closed and the delay still observed, so the caller gets the error only after the full sequence.
LONG Device::Flush(const char* name) {
    std::string path = std::string(DEVICE_PATH_PREFIX) + name;
    if (TraceOn(DEVICE_TRACE_FLUSH)) REPORT(0, ERR_TRACE, "Opening device %s to flush it", name);
    // FlushFileBuffers needs a handle with write access, although nothing is written through it
    // here.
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

// Keeps both sides of the link in step: the volume's state and device, and the drive's volume_.
// Setting the volume that is already there is allowed, but a different one is fatal until the
// drive has been emptied. Null takes the volume out and sends it back to the cabinet device; on an
// empty drive it does nothing.
void Device::SetVolume(Volume* volume) {
    if (volume != nullptr) {
        if (volume_ != nullptr && volume_ != volume)
            HssFatal(HSM_ERROR_ASSERT_FAILED, "hasvol", MODULE, __LINE__);
        volume->SetState(VOLUME_STATE_IN_DRIVE, this);
        volume_ = volume;
        return;
    }
    if (volume_ != nullptr) {
        // The state has to change first, because volume_ is the only way from here to the volume.
        volume_->SetState(VOLUME_STATE_IN_CABINET, cabinetDevice_);
        volume_ = nullptr;
    }
}

// The label and file system buffers may be null; when given, they must hold DEVICE_LABEL_SIZE and
// DEVICE_FS_NAME_SIZE characters. The byte counts and cluster size are required and are written
// only when both system calls succeed.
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
    // The cluster size fits in 32 bits, but the totals do not have to, so the cluster counts are
    // widened before they are multiplied. With 8 sectors of 512 bytes a cluster is 4096 bytes, and
    // 2,000,000 clusters make 8,192,000,000 bytes, beyond a DWORD.
    DWORD cluster = sectorsPerCluster * bytesPerSector;
    *clusterSize = cluster;
    *totalBytes = uquad::FromQuad(static_cast<ULONGLONG>(totalClusters) * cluster);
    *freeBytes = uquad::FromQuad(static_cast<ULONGLONG>(freeClusters) * cluster);
    return 0;
}

// Only the pointer is checked against the drive, and a mismatch is fatal. Serial number, file
// system and label are merely read from the medium; judging them is left to the caller, who may
// pass null for the ones not needed.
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

// No return statement follows because HssFatal does not come back; other functions here rely on
// that as well.
LONG Device::ReserveVolumeDrive(Volume*, BOOL) {
    HssFatal(HSM_ERROR_GENERAL, "unsupported function", MODULE, __LINE__);
}

Cabinet* Device::GetCabinet() {
    return nullptr;
}

// The cabinet is asked first, so a drive inside one shares its migrator whatever its own kind. The
// test against this is what stops a drive that is its own cabinet device from calling itself
// without end.
Migrator* Device::GetMigrator() {
    // A standalone optical drive is its own cabinet device: it has none.
    if (cabinetDevice_ != nullptr && cabinetDevice_ != this) return cabinetDevice_->GetMigrator();
    // Multi-volume drives are scheduled with the fixed disks.
    if (kind_ == DEVICE_FIXED_DISK || kind_ == DEVICE_MULTIVOL) return GetFixedDiskMigrator();
    return nullptr;
}

// Null compares equal on an empty drive, so a null argument asks whether the drive holds nothing.
bool Device::IsMounted(Volume* volume) {
    return volume == volume_;
}
bool Device::Holds(Volume* volume) {
    return volume == volume_;
}

// Identifies the medium, from the cheapest answer to the most far-reaching: the volume already in
// the drive, a registered one found by the recorded names, and last a newly configured one. A
// return of 0 comes with a non-null *out, which Start depends on. The volume is not placed in the
// drive here; the caller does that with SetVolume.
LONG Device::getvolinfo(Volume** out, const char* volumeName, const char* volsetName) {
    // A drive that has its volume answers without reading the medium and without comparing it with
    // the names asked for.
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
    // A request counts as named only with both names present, and only then is the recorded name
    // held against it.
    bool named = volumeName != nullptr && volsetName != nullptr;
    if (read == 0) {
        if (named && _stricmp(volumeName, recordedName) != 0) return HSM_ERROR_NAME_MISMATCH;
        if (Volume* known = FindVolume(recordedName, recordedSet)) {
            // The same names with another serial number suggest a copy or a reformatted medium.
            // That is refused, except in recover mode or when the volume belongs to a backup set;
            // for a backup set the difference is still reported, but with status 0.
            if (known->GetSerialNumber() != serial && !InRecoverMode()) {
                VolumeSet* set = known->GetVolumeSet();
                bool backup = set != nullptr && set->IsBackup();
                REPORT(backup ? 0 : HSM_ERROR_VOLCFG_INVALID, ERR_ALL,
                       "Volume %s has mismatched volume serial number (expected %X, actual %X)",
                       known->GetName(), static_cast<unsigned>(known->GetSerialNumber()),
                       static_cast<unsigned>(serial));
                if (!backup) return HSM_ERROR_VOLCFG_INVALID;
            }
            REPORT(0, ERR_TRACE, "Volume %s found in drive %s", known->GetName(), name_);
            *out = known;
            return 0;
        }
    } else if (read == HSM_ERROR_VOLCFG_INVALID) {
        // Only a record that was found invalid stops the search. Any other read error is treated
        // like a medium without a record and goes on to the checks below.
        REPORT(HSM_ERROR_VOLCFG_INVALID, ERR_ALL, "Volume %s has an invalid volume config file",
               recordedName[0] ? recordedName : name_);
        return HSM_ERROR_VOLCFG_INVALID;
    }
    // This also covers a medium whose record was readable but names no registered volume. Unless
    // automatic formatting is on, such a medium is taken only when a request gives both names.
    if (AutoFormatFlag.load() == 0 && !named) {
        if (TraceOn(DEVICE_TRACE_VOLINFO))
            REPORT(HSM_ERROR_VOLUME_NOT_FOUND, ERR_TRACE, "foreign volume");
        return HSM_ERROR_VOLUME_NOT_FOUND;
    }
    // Recorded names count only after a successful read, since the buffers cannot be relied on
    // otherwise. A requested name takes precedence over them.
    const char* newName = read == 0 ? recordedName : "";
    const char* newSet = read == 0 ? recordedSet : "";
    if (volumeName != nullptr) {
        if (volsetName == nullptr)
            HssFatal(HSM_ERROR_ASSERT_FAILED, "missing volset name", MODULE, __LINE__);
        newName = volumeName;
        newSet = volsetName;
    }
    // A medium that records no names, with none asked for, is named by its
    // label, or by its serial number when a volume of that name exists
    // already: a foreign medium must not pass for a registered volume, and
    // a registered volume is never renamed.
    char derived[DEVICE_LABEL_SIZE] = {};
    // With label DATA and no volume of that name, the new volume becomes DATA. If DATA is taken or
    // the label is empty, the name is built from the serial number, and if that is taken too the
    // medium is refused.
    if (*newName == '\0') {
        if (label[0] && VolumeList().Find(label) == nullptr) {
            CopyText(derived, sizeof derived, label);
        } else {
            MakeSerialLabel(serial, derived);
            if (VolumeList().Find(derived) != nullptr) {
                REPORT(HSM_ERROR_VOLUME_NOT_FOUND, ERR_ALL,
                       "Drive %s: a volume named %s exists already; the medium is not taken", name_,
                       derived);
                return HSM_ERROR_VOLUME_NOT_FOUND;
            }
        }
        newName = derived;
    } else if (Volume* existing = FindVolume(newName, newSet)) {
        // The name is registered already, so that volume is returned and nothing is created or
        // written to the medium.
        REPORT(0, ERR_TRACE, "Volume Already Configured");
        *out = existing;
        return 0;
    }
    // An empty set name is passed as null, which makes ConfigureNewVolume ask the default account
    // for a set.
    return ConfigureNewVolume(newName, *newSet ? newSet : nullptr, free, total, serial, cluster,
                              out, TRUE);
}

// Creates and registers a volume in a fixed order: check the names, find the set, add the volume
// to it, fill in its fields, write its database row, and last write its record on the medium. Each
// failure undoes what was done up to that point or ends the process. *out stays null unless
// everything succeeded.
LONG Device::ConfigureNewVolume(const char* name, const char* volsetName, uquad freeBytes,
                                uquad totalBytes, DWORD serialNumber, DWORD clusterSize,
                                Volume** out, BOOL force) {
    *out = nullptr;
    // The names come from a request or from the medium itself.
    if (!IsPlainVolumeName(name) ||
        (volsetName != nullptr && *volsetName != '\0' && !IsPlainVolumeName(volsetName))) {
        REPORT(HSM_ERROR_BAD_INPUT, ERR_ALL,
               "Drive %s: a new volume needs plain volume and volume set names", name_);
        return HSM_ERROR_BAD_INPUT;
    }
    // A registered hook must have a default account even when the set is named. With no hook at
    // all, a volume can still be configured as long as the request names its set.
    DefaultAccountHook* accounts = defaultAccountHook.load();
    if (accounts != nullptr && !accounts->DefaultAccountExists())
        HssFatal(HSM_ERROR_ASSERT_FAILED, "No Default Account", MODULE, __LINE__);
    VolumeSet* set = nullptr;
    if (volsetName != nullptr && *volsetName != '\0') {
        // A name from a request or a medium: a set that is not there is the
        // caller's mistake, not a reason to end the server.
        set = FindVolumeSet(volsetName);
        if (set == nullptr) {
            REPORT(HSM_ERROR_VOLSET_NOT_FOUND, ERR_ALL,
                   "Volume %s not configured: volume set %s not found", name, volsetName);
            return HSM_ERROR_VOLSET_NOT_FOUND;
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
    // Free space is capped at the total, so the record never starts with more than the medium's
    // size: 300 free of 200 total is entered as 200.
    space.deleted = freeBytes < totalBytes ? freeBytes : totalBytes;
    space.maxCreates = totalBytes;
    space.maxAllowed = totalBytes;
    FILETIME never = {0, 0};
    MediaNT* volume = new (std::nothrow) MediaNT(name, set, space, VOLCFG_NO_IMAGE, never, TRUE);
    if (volume == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "volume", MODULE, __LINE__);
    if (LONG status = set->AddVolume(volume, FALSE)) {
        ForgetNewVolume(volume, nullptr, FALSE);  // it never had a row
        return status;
    }
    // The volume lives in its folder on the drive, where its record is read.
    std::string folder;
    AppendVolumeFolder(&folder, this, set, name);
    volume->SetRootFolder(folder.empty() ? "\\" : folder.c_str());
    volume->SetCabinetDevice(cabinetDevice_);
    volume->SetSerialNumber(serialNumber);
    volume->SetClusterSize(clusterSize);
    TakeNewVolume(volume);
    volume->SetTimeLastModified(never);
    // The row goes to the database before the medium is touched. A failure from here on must
    // therefore remove the row too, which is why the later ForgetNewVolume call differs from the
    // earlier one.
    if (volume->WriteRow(TRUE, TRUE) != 0)
        HssFatal(HSM_ERROR_STALE_DATABASE, "newvol flush", MODULE, __LINE__);
    REPORT(0, ERR_TRACE, "Volume %s dynamically configured into volset %s", name, set->GetName());
    REPORT(0, ERR_ALL, "Volume %s formatted and added to Tessard Server", name);
    LONG result = volume->InitializeInDrive(force);
    if (result == 0) {
        // Afterwards an ordinary drive is empty again, so whoever wants the new volume in it has
        // to call SetVolume, as Start does. *out is filled only after this.
        ReleaseNewVolume(volume);
        *out = volume;
        return 0;
    }
    REPORT(0, ERR_ALL, "Error creating configuration file for volume %s", name);
    ForgetNewVolume(volume, this, TRUE);
    return result;
}

void Device::ReleaseNewVolume(Volume* volume) {
    // It leaves the drive as a dismounted volume does: its record written
    // and closed.
    volume->DismountFlush();
    SetVolume(nullptr);
}

// Mounts what is already in the drive; it does not bring a volume in. Null means whatever volume
// is there, and naming a different one is fatal. An empty drive counts as success. If the volume
// cannot be initialized, it still stays in volume_ and the status goes to the caller.
LONG Device::Mount(Volume* volume, Device*) {
    // A drive of this kind that is no MultiVol has no volumes of its own.
    if (kind_ == DEVICE_MULTIVOL) return 0;
    if (kind_ != DEVICE_FIXED_DISK && kind_ != DEVICE_OPTICAL)
        HssFatal(HSM_ERROR_BAD_INPUT, "mount vol", MODULE, __LINE__);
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

// Only a fixed disk finds its volume here, because its medium is always present; an optical drive
// starts empty. A disabled drive is turned away before anything is read from it.
LONG Device::Start(BOOL) {
    if (disabled_) {
        REPORT(0, ERR_ALL, "Drive %s not started (disabled)", name_);
        return HSM_ERROR_DEVICE_NOT_FOUND;
    }
    switch (kind_) {
        case DEVICE_FIXED_DISK: {
            Volume* volume = nullptr;
            // A fixed disk whose volume cannot be determined ends the process rather than leaving
            // the server running without it.
            if (getvolinfo(&volume, nullptr, nullptr) != 0)
                HssFatal(HSM_ERROR_IO_FAILURE, "get fixed vol", MODULE, __LINE__);
            SetVolume(volume);
            // A fixed disk serves as the cabinet device of its own volume, since there is no other
            // place the volume could go.
            volume->SetCabinetDevice(this);
            return 0;
        }
        case DEVICE_OPTICAL:
        case DEVICE_MULTIVOL:
            return 0;
        default:
            HssFatal(HSM_ERROR_BAD_INPUT, "start drive", MODULE, __LINE__);
    }
}

// ---- Media preparation ---------------------------------------------------

LONG Device::GetPhysicalDriveName(const char* driveName, char* path, DWORD size) {
    char target[MAX_PATH] = {};
    if (QueryDosDeviceA(driveName, target, sizeof target) == 0) {
        LONG error = static_cast<LONG>(GetLastError());
        REPORT(error, ERR_ALL, "NT Error");
        return error;
    }
    int disk = -1;
    int partition = -1;
    // One digit is read for the disk, so Harddisk12 fails at the 2, where a backslash is expected,
    // and is refused rather than mistaken for disk 1.
    if (std::sscanf(target, "\\Device\\Harddisk%1d\\Partition%1d", &disk, &partition) != 2) {
        REPORT(HSM_ERROR_WIN32, ERR_ALL, "bad dos device string");
        return HSM_ERROR_WIN32;
    }
    // The callers go on to format or repartition the entire disk, so a letter for a later
    // partition is refused.
    if (partition != 1) {
        REPORT(HSM_ERROR_WIN32, ERR_ALL, "not partition 1");
        return HSM_ERROR_WIN32;
    }
    std::snprintf(path, size, "\\\\.\\PhysicalDrive%d", disk);
    return 0;
}

// Reports the earliest preparation step the medium still needs. A null fsName or label sets no
// requirement for it. Failures that say something about the medium become a state and return 0;
// any other error is returned as it is, with *state left alone.
LONG Device::GetMediaState(const char* driveName, const char* fsName, const char* label,
                           DWORD* state) {
    std::string root = RootOf(driveName);
    char medium[DEVICE_LABEL_SIZE] = {};
    char fileSystem[DEVICE_FS_NAME_SIZE] = {};
    DWORD serial = 0;
    if (!GetVolumeInformationA(root.c_str(), medium, sizeof medium, &serial, nullptr, nullptr,
                               fileSystem, sizeof fileSystem)) {
        DWORD error = GetLastError();
        // Read errors point to a medium that needs a low-level format, a rejected request to a
        // missing partition, and an unrecognized volume to a missing file system.
        switch (error) {
            case ERROR_CRC:
            case ERROR_IO_DEVICE:
                *state = MEDIA_NEEDS_HARDWARE_FORMAT;
                return 0;
            case ERROR_INVALID_FUNCTION:
            case ERROR_INVALID_PARAMETER:
                *state = MEDIA_NEEDS_PARTITION;
                return 0;
            case ERROR_UNRECOGNIZED_VOLUME:
                *state = MEDIA_NEEDS_FILE_SYSTEM;
                return 0;
            default:
                return static_cast<LONG>(error);
        }
    }
    // The file system comes before the label because formatting replaces the label anyway.
    // DEVICE_LABEL_FROM_SERIAL is recognised by its address, not its text, so the caller must pass
    // that very constant; with it the medium is reported as needing a label at best, never as
    // ready.
    if (fsName != nullptr && _stricmp(fileSystem, fsName) != 0)
        *state = MEDIA_NEEDS_FILE_SYSTEM;
    else if (label == DEVICE_LABEL_FROM_SERIAL ||
             (label != nullptr && _stricmp(label, medium) != 0))
        *state = MEDIA_NEEDS_LABEL;
    else
        *state = MEDIA_READY;
    return 0;
}

namespace {

// Sends FORMAT UNIT without a parameter list to the disk: no data moves, so
// the request has no data phase.
LONG HardwareFormat(const char* driveName) {
    char path[MAX_PATH] = {};
    if (LONG status = Device::GetPhysicalDriveName(driveName, path, sizeof path)) return status;
    HANDLE disk =
        CreateFileA(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (disk == INVALID_HANDLE_VALUE) {
        LONG error = static_cast<LONG>(GetLastError());
        REPORT(error, ERR_ALL, "NT Error");
        return error;
    }
    // The sense bytes lie directly behind the request.
    BYTE buffer[sizeof(SCSI_PASS_THROUGH) + FORMAT_UNIT_SENSE_BYTES] = {};
    SCSI_PASS_THROUGH request = {};
    request.Length = sizeof request;
    request.CdbLength = FORMAT_UNIT_CDB_LENGTH;
    request.SenseInfoLength = FORMAT_UNIT_SENSE_BYTES;
    request.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
    request.DataTransferLength = 0;
    request.TimeOutValue = FORMAT_UNIT_TIMEOUT_SECONDS;
    // The offset counts from the start of the request, so this value puts the sense bytes directly
    // after the structure in the shared buffer.
    request.SenseInfoOffset = sizeof request;
    request.Cdb[0] = FORMAT_UNIT_OPCODE;
    // The request is filled in as a proper structure and copied, because the byte buffer need not
    // be aligned for one. The answer is copied back the same way.
    std::memcpy(buffer, &request, sizeof request);
    DWORD returned = 0;
    LONG result = 0;
    if (!DeviceIoControl(disk, IOCTL_SCSI_PASS_THROUGH, buffer, sizeof buffer, buffer,
                         sizeof buffer, &returned, nullptr)) {
        result = static_cast<LONG>(GetLastError());
        REPORT(result, ERR_ALL, "NT Error");
    } else {
        // The request reaching the drive is not the command succeeding: a
        // drive that refuses it answers with its status and sense.
        std::memcpy(&request, buffer, sizeof request);
        if (request.ScsiStatus != SCSISTAT_GOOD) {
            // In fixed-format sense data the key is the low half of byte 2, so 0x25 is shown as
            // 05; bytes 12 and 13 hold the code and its qualifier.
            const BYTE* sense = buffer + sizeof request;
            result = static_cast<LONG>(ERROR_IO_DEVICE);
            REPORT(result, ERR_ALL,
                   "Hardware format of drive %s failed (SCSI status %02X, sense key %02X, sense "
                   "code %02X, sense qualifier %02X)",
                   driveName, request.ScsiStatus, sense[2] & 0x0F, sense[12], sense[13]);
        }
    }
    if (!CloseHandle(disk))
        HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, __LINE__);
    return result;
}

// The file systems a format may name: the name reaches a command line.
bool KnownFileSystem(const char* name) {
    for (const char* known : FORMAT_FILE_SYSTEMS)
        if (_stricmp(name, known) == 0) return true;
    return false;
}

}  // namespace

// Replaces the disk's partition table with one partition that runs from PARTITION_START_BYTES to
// the end. It changes the layout only; the file system is made by a later step of Format.
LONG Device::CreatePartition(const char* driveName) {
    char path[MAX_PATH] = {};
    if (LONG status = GetPhysicalDriveName(driveName, path, sizeof path)) return status;
    // Setting a layout needs write access to the disk as well.
    HANDLE disk =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (disk == INVALID_HANDLE_VALUE) {
        LONG error = static_cast<LONG>(GetLastError());
        REPORT(error, ERR_ALL, "NT Error");
        return error;
    }
    LONG result = 0;
    DISK_GEOMETRY geometry = {};
    DWORD returned = 0;
    if (!DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                         sizeof geometry, &returned, nullptr)) {
        result = static_cast<LONG>(GetLastError());
        REPORT(result, ERR_ALL, "NT Error");
    } else {
        // In 64 bits: media of 4 GB and more are common.
        const ULONGLONG size = static_cast<ULONGLONG>(geometry.Cylinders.QuadPart) *
                               geometry.TracksPerCylinder * geometry.SectorsPerTrack *
                               geometry.BytesPerSector;
        // The table is built in a byte array because its entries follow a header of variable
        // length. The header is copied without any entry, then the first entry goes directly
        // behind it. The remaining entries stay zero and so are not flagged for rewriting.
        BYTE layout[DriveLayoutSize(PARTITION_LAYOUT_ENTRIES)] = {};
        DRIVE_LAYOUT_INFORMATION header = {};
        header.PartitionCount = PARTITION_LAYOUT_ENTRIES;
        header.Signature = GetTickCount();
        std::memcpy(layout, &header, DriveLayoutSize(0));
        PARTITION_INFORMATION first = {};
        first.StartingOffset.QuadPart = static_cast<LONGLONG>(PARTITION_START_BYTES);
        // The sizes are unsigned, so a disk no larger than the start offset would wrap round to a
        // huge length; it gets a length of 0 instead.
        first.PartitionLength.QuadPart =
            size > PARTITION_START_BYTES ? static_cast<LONGLONG>(size - PARTITION_START_BYTES) : 0;
        // The sectors in front of the partition, with a guard against dividing by a sector size of
        // 0.
        first.HiddenSectors =
            geometry.BytesPerSector
                ? static_cast<DWORD>(PARTITION_START_BYTES / geometry.BytesPerSector)
                : 0;
        first.PartitionNumber = 1;
        first.PartitionType = PARTITION_FILE_SYSTEM_TYPE;
        first.BootIndicator = FALSE;
        first.RecognizedPartition = TRUE;
        // The disk driver writes only the entries flagged for rewriting.
        first.RewritePartition = TRUE;
        std::memcpy(layout + DriveLayoutSize(0), &first, sizeof first);
        if (!DeviceIoControl(disk, IOCTL_DISK_SET_DRIVE_LAYOUT, layout, sizeof layout, nullptr, 0,
                             &returned, nullptr)) {
            result = static_cast<LONG>(GetLastError());
            REPORT(result, ERR_ALL, "NT Error");
        }
    }
    CloseHandle(disk);
    return result;
}

// Brings a medium to the wanted state by entering a chain of steps at the right place and falling
// through the rest: hardware format, partition, file system, label. Leaving out a later step, with
// partition false or fsName or label null, ends the chain there with success.
LONG Device::Format(const char* driveName, DWORD highestStep, BOOL partition, const char* fsName,
                    const char* label) {
    DWORD state = 0;
    if (LONG status = GetMediaState(driveName, fsName, label, &state)) return status;
    // The smaller value is the earlier step, so highestStep can force more work than the medium
    // needs but never less. A ready medium with highestStep MEDIA_NEEDS_FILE_SYSTEM is formatted
    // again, while one that needs partitioning still starts there.
    DWORD first = state < highestStep ? state : highestStep;
    if (first < MEDIA_NEEDS_HARDWARE_FORMAT || first > MEDIA_READY)
        HssFatal(HSM_ERROR_BAD_INPUT, "format media", MODULE, __LINE__);
    switch (first) {
        case MEDIA_NEEDS_HARDWARE_FORMAT:
            REPORT(0, ERR_ALL, "Hardware Formatting volume in drive %s", driveName);
            if (LONG status = HardwareFormat(driveName)) return status;
            [[fallthrough]];
        case MEDIA_NEEDS_PARTITION:
            if (!partition) return 0;
            REPORT(0, ERR_ALL, "Partitioning volume in drive %s", driveName);
            if (LONG status = CreatePartition(driveName)) {
                REPORT(status, ERR_ALL, "creating partition");
                return status;
            }
            [[fallthrough]];
        case MEDIA_NEEDS_FILE_SYSTEM: {
            if (fsName == nullptr) return 0;
            // The name becomes part of a command line below, so anything outside the known list is
            // stopped before the command is built.
            if (!KnownFileSystem(fsName)) {
                REPORT(TQ_ERROR_INVALID_ARGUMENT, ERR_ALL,
                       "Drive %s: file system %.32s is neither FAT nor NTFS", driveName, fsName);
                return TQ_ERROR_INVALID_ARGUMENT;
            }
            REPORT(0, ERR_ALL, "File system Formatting volume in drive %s", driveName);
            std::string command = std::string(FORMAT_COMMAND_PREFIX) + driveName +
                                  " /u /FS:" + std::string(fsName).substr(0, FORMAT_FS_NAME_CHARS);
            std::printf("%s\n", command.c_str());
            DWORD exitCode = 0;
            // Failing to launch the command at all is fatal, while a command that ran and failed
            // is an ordinary error. In that case its exit code is returned as the status, so a
            // nonzero result of Format is not necessarily a Windows error number.
            if (LONG status =
                    RunCommandInConsole(command.c_str(), FORMAT_CONSOLE_TITLE, &exitCode)) {
                std::printf("Error 0x%X launching DOS shell", static_cast<unsigned>(status));
                std::fflush(stdout);
                HssFatal(status, "NT Error", MODULE, __LINE__);
            }
            std::printf("\nFormat complete - status %d", static_cast<int>(exitCode));
            std::fflush(stdout);
            if (exitCode != 0) return static_cast<LONG>(exitCode);
            [[fallthrough]];
        }
        case MEDIA_NEEDS_LABEL: {
            if (label == nullptr) return 0;
            std::string root = RootOf(driveName);
            char made[DEVICE_SERIAL_LABEL_SIZE] = {};
            // The serial number is read at this point because formatting gives the medium a new
            // one; a label made earlier would carry the old number.
            if (label == DEVICE_LABEL_FROM_SERIAL) {
                DWORD serial = 0;
                if (!GetVolumeInformationA(root.c_str(), nullptr, 0, &serial, nullptr, nullptr,
                                           nullptr, 0))
                    HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, __LINE__);
                MakeSerialLabel(serial, made);
                label = made;
            }
            REPORT(0, ERR_ALL, "Setting label of volume in drive %s to %s", driveName, label);
            if (!SetVolumeLabelA(root.c_str(), label)) {
                LONG error = static_cast<LONG>(GetLastError());
                REPORT(error, ERR_ALL, "NT Error");
                return error;
            }
            [[fallthrough]];
        }
        default:
            return 0;
    }
}

// ---- Multi-volume drive -----------------------------------------------------

MultiVol::MultiVol(Compartment* compartment, const char* name, const char* configuration)
    : Device(DEVICE_MULTIVOL, compartment, name, configuration) {}

MultiVol::~MultiVol() = default;

// A drive with many volumes has no single current one. volume_ therefore stays null, and code for
// this kind must ask each volume for its device instead.
void MultiVol::SetVolume(Volume*) {
    HssFatal(HSM_ERROR_GENERAL, "MultiVol SetVolume", MODULE, __LINE__);
}

// Every volume of the drive stays in it: a new one is in state 2 from the
// moment it is configured, as the ones placed at Start.
void MultiVol::TakeNewVolume(Volume* volume) {
    volume->SetState(VOLUME_STATE_IN_DRIVE, this);
}
// Left empty so that a new volume stays mounted. The base version would dismount it and then call
// SetVolume, which is fatal for this kind of drive.
void MultiVol::ReleaseNewVolume(Volume*) {}

// Answers with fixed values and asks the system nothing, so it cannot fail. Total and free space
// are both the largest 64-bit number, which keeps the drive from ever looking full.
LONG MultiVol::GetFreeSpace(char* label, uquad* totalBytes, uquad* freeBytes, DWORD* clusterSize,
                            DWORD* serialNumber, char* fsName) {
    if (label) CopyText(label, DEVICE_LABEL_SIZE, MULTIVOL_LABEL);
    *totalBytes = uquad::FromQuad(~0ull);
    *freeBytes = uquad::FromQuad(~0ull);
    *clusterSize = MULTIVOL_CLUSTER;
    *serialNumber = MULTIVOL_SERIAL;
    if (fsName) CopyText(fsName, DEVICE_FS_NAME_SIZE, MULTIVOL_FS_NAME);
    return 0;
}

// Membership takes the place of the base class's pointer check: the volume's set must be among
// those of this drive's compartment. With no services registered or no set on the volume, nothing
// can match and the call is fatal. The serial number returned is the volume's own record, not one
// read from a medium.
LONG MultiVol::VerifyVolume(Volume* volume, DWORD* serialNumber, char* fsName, char* label) {
    CompartmentServices* services = compartmentServices.load();
    VolumeSet* set = volume->GetVolumeSet();
    bool ours = false;
    for (int i = 0; services != nullptr && set != nullptr && i < COMPARTMENT_VOLSETS; ++i) {
        VolumeSet* mine = services->VolumeSetAt(compartment_, i);
        // The sets of a compartment are numbered without gaps, so the first null ends them.
        if (mine == nullptr) break;
        ours = ours || mine == set;
    }
    if (!ours) HssFatal(HSM_ERROR_ASSERT_FAILED, "3pHSM mount verify", MODULE, __LINE__);
    *serialNumber = volume->GetSerialNumber();
    if (fsName) CopyText(fsName, DEVICE_FS_NAME_SIZE, MULTIVOL_FS_NAME);
    if (label) CopyText(label, DEVICE_VERIFY_LABEL_SIZE, MULTIVOL_VERIFY_LABEL);
    return 0;
}

// Configures a volume for each folder of the set that has none yet. Unlike the base version it
// leaves *out null even on success; callers find the volumes through the compartment's sets. A
// volumeName only permits the scan when automatic formatting is off, and does not narrow it to
// that folder.
LONG MultiVol::getvolinfo(Volume** out, const char* volumeName, const char* volsetName) {
    *out = nullptr;
    if (AutoFormatFlag.load() == 0 && volumeName == nullptr) {
        REPORT(HSM_ERROR_VOLUME_NOT_FOUND, ERR_TRACE, "get multi-vol volume");
        return 0;
    }
    const uquad all = uquad::FromQuad(~0ull);
    VolumeSet* set = nullptr;
    // A set name is accepted only together with a volume name. Without a set name the default
    // account picks the set, as it does for a single new volume.
    if (volsetName != nullptr) {
        set = volumeName != nullptr ? FindVolumeSet(volsetName) : nullptr;
        if (set == nullptr) return HSM_ERROR_GENERAL;
    } else if (DefaultAccountHook* accounts = defaultAccountHook.load()) {
        set = accounts->DefaultVolumeSet(compartment_);
    }
    if (set == nullptr) {
        REPORT(HSM_ERROR_GENERAL, ERR_ALL,
               "Drive %s: no volume set named and no default account to choose one", name_);
        return HSM_ERROR_GENERAL;
    }
    std::string pattern = name_;
    AppendVolumeFolder(&pattern, this, set, "");
    // The separator is added only when missing: D: with nothing appended becomes D:\* and a path
    // that already ends in a backslash gets just the asterisk.
    if (pattern.empty() || pattern.back() != '\\') pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        LONG error = static_cast<LONG>(GetLastError());
        REPORT(error, ERR_TRACE_LOG, "NT Error");
        return error;
    }
    // The scan can be left by several returns, and the destructor closes the search handle on each
    // of them.
    struct Closer {
        HANDLE h;
        ~Closer() {
            if (!FindClose(h))
                HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, __LINE__);
        }
    } closer{find};
    for (;;) {
        // Files are passed over, and so is every folder whose name starts with a dot, which
        // includes the entries for the folder itself and its parent.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && entry.cFileName[0] != '.') {
            // Folders registered earlier are skipped, so repeating the scan adds only the new
            // ones.
            if (FindVolume(entry.cFileName, set->GetName()) != nullptr) {
                REPORT(HSM_ERROR_INCONSISTENCY, ERR_TRACE, "Volume Already Configured");
            } else {
                Volume* made = nullptr;
                // The first folder that cannot be configured ends the scan with its status;
                // volumes made before it remain registered.
                if (LONG status =
                        ConfigureNewVolume(entry.cFileName, set->GetName(), all, all,
                                           MULTIVOL_SERIAL, MULTIVOL_CLUSTER, &made, TRUE))
                    return status;
            }
        }
        if (!FindNextFileA(find, &entry)) {
            LONG error = static_cast<LONG>(GetLastError());
            // Running out of entries is the normal end of the scan, and any other error means that
            // it was cut short.
            if (error == static_cast<LONG>(ERROR_NO_MORE_FILES)) return 0;
            REPORT(error, ERR_TRACE_LOG, "NT Error");
            return error;
        }
    }
}

// Collects the volumes of the compartment's sets, each list read up to its first null. The result
// is a separate list of pointers, so changing the volumes' states does not disturb a loop over it.
// It is empty when no services are registered.
std::vector<Volume*> MultiVol::CompartmentVolumes() {
    std::vector<Volume*> volumes;
    CompartmentServices* services = compartmentServices.load();
    for (int i = 0; services != nullptr && i < COMPARTMENT_VOLSETS; ++i) {
        VolumeSet* set = services->VolumeSetAt(compartment_, i);
        if (set == nullptr) break;
        for (DWORD v = 0;; ++v) {
            Volume* volume = set->GetVolume(v);
            if (volume == nullptr) break;
            volumes.push_back(volume);
        }
    }
    return volumes;
}

LONG MultiVol::Start(BOOL) {
    if (disabled_) {
        REPORT(0, ERR_ALL, "Drive %s not started (disabled)", name_);
        return HSM_ERROR_DEVICE_NOT_FOUND;
    }
    Volume* none = nullptr;
    // The scan has to come first, so that volumes it creates are in their sets when the list below
    // is taken. The pointer stays null and serves only to satisfy the call.
    if (LONG status = getvolinfo(&none, nullptr, nullptr)) return status;
    for (Volume* volume : CompartmentVolumes()) {
        // One configured just now is mounted already.
        if (volume->GetState() == VOLUME_STATE_MOUNTED && volume->GetDevice() == this) continue;
        volume->SetState(VOLUME_STATE_IN_DRIVE, this);
        REPORT(0, ERR_TRACE, "Volume %s mounted in 3pHSM %s", volume->GetName(), name_);
    }
    return 0;
}

// Null mounts all volumes of the compartment, otherwise just the one given, which must already be
// placed in this drive or the process ends.
LONG MultiVol::Mount(Volume* volume, Device*) {
    if (volume != nullptr && volume->GetDevice() != this)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "mount wrong volume", MODULE, __LINE__);
    std::vector<Volume*> volumes;
    if (volume != nullptr)
        volumes.push_back(volume);
    else
        volumes = CompartmentVolumes();
    // Each volume is prepared on its own: one that fails stays out of use
    // (state 2) and the others are mounted all the same.
    LONG first = 0;
    for (Volume* v : volumes) {
        // Volumes in another device or no longer waiting in state 2 are passed over, so a second
        // call prepares only those that are left.
        if (v->GetDevice() != this || v->GetState() != VOLUME_STATE_IN_DRIVE) continue;
        LONG status = v->InitializeInDrive(FALSE);
        if (status == 0) continue;
        REPORT(status, ERR_ALL, "Error mounting volume %s on device %s", v->GetName(), name_);
        // The first failure is what the caller sees, and later ones are only reported: if the
        // second volume fails with 5 and the third with 7, the result is 5.
        if (first == 0) first = status;
    }
    return first;
}
