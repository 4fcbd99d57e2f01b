// A configured drive of the storage manager (`Device`): a fixed-disk folder,
// an optical drive, a jukebox (which derives from it) or the drive of an
// outside storage manager. It knows the volume in it, identifies a fresh
// medium, makes new volumes, reports free space and is started at start-up.
// Only CheckScsiAddress takes the drive's lock; the other operations rely on
// their callers (the jukebox's lock, the migrator owning the drive, start-up).
#pragma once

#include <atomic>
#include <vector>

#include "platform/nttypes.h"
#include "platform/registry.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/root.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/uquad.h"

class Cabinet;
class Compartment;
class Migrator;
class Volume;
class VolumeSet;
class llist;

enum DeviceKind : DWORD {
    DEVICE_BACKUP_TARGET = 0,  // a plain drive the backup task writes to
    DEVICE_FIXED_DISK = 1,
    DEVICE_OPTICAL = 2,
    DEVICE_JUKEBOX = 5,
    DEVICE_MULTIVOL = 6,  // an outside storage manager's drive of many volumes
};

constexpr DWORD DEVICE_NAME_SIZE = 33;     // 32 characters and the zero
constexpr DWORD DEVICE_ADDRESS_SIZE = 33;  // "port,target"
constexpr DWORD DEVICE_FOLDER_SIZE = 260;
constexpr DWORD DEVICE_LABEL_SIZE = 33;  // GetFreeSpace's label
constexpr DWORD DEVICE_VERIFY_LABEL_SIZE = 12;
constexpr DWORD DEVICE_FS_NAME_SIZE = 260;

// The configuration word that marks a drive disabled, and the text that
// stands for an empty folder or address.
constexpr char DEVICE_DISABLED_WORD[] = "Disabled";
constexpr char DEVICE_NONE_TEXT[] = "-";

// Trace mask bits of the drive code.
constexpr DWORD DEVICE_TRACE_VOLINFO = 0x400;
constexpr DWORD DEVICE_TRACE_FLUSH = 0x1000;

// Media states of an optical medium, lowest first: what it needs next.
enum MediaState : DWORD {
    MEDIA_NEEDS_HARDWARE_FORMAT = 1,
    MEDIA_NEEDS_PARTITION = 2,
    MEDIA_NEEDS_FILE_SYSTEM = 3,
    MEDIA_NEEDS_LABEL = 4,
    MEDIA_READY = 5,
};
// The label argument of Format and GetMediaState that asks for a label made
// from the medium's serial number ("V_1A2B-3C4D").
inline const char* const DEVICE_LABEL_FROM_SERIAL = reinterpret_cast<const char*>(-1);
// The label made from a serial number: "V_" and the first four digits of
// its "%08X" form, "-" and the last four.
constexpr char DEVICE_SERIAL_LABEL_FORMAT[] = "V_%4.4s-%4.4s";
constexpr DWORD DEVICE_SERIAL_LABEL_SIZE = 12;
// The label made from a serial number into label (DEVICE_SERIAL_LABEL_SIZE).
void MakeSerialLabel(DWORD serial, char* label);

// Media preparation.
constexpr UCHAR FORMAT_UNIT_OPCODE = 0x04;
constexpr UCHAR FORMAT_UNIT_CDB_LENGTH = 6;
constexpr UCHAR FORMAT_UNIT_SENSE_BYTES = 32;
constexpr ULONG FORMAT_UNIT_TIMEOUT_SECONDS = 7200;
constexpr DWORD PARTITION_LAYOUT_ENTRIES = 4;
constexpr ULONGLONG PARTITION_START_BYTES = 16384;
constexpr BYTE PARTITION_FILE_SYSTEM_TYPE = 6;
constexpr DWORD FORMAT_FS_NAME_CHARS = 32;  // of the file-system name on the command line
constexpr char FORMAT_COMMAND_PREFIX[] = "cmd /c echo | format ";
constexpr char FORMAT_CONSOLE_TITLE[] = "Formatting Optical Volume";
// The file systems a format may ask for: the name reaches a command line.
constexpr const char* FORMAT_FILE_SYSTEMS[] = {"FAT", "NTFS"};
// The multi-volume drive's fixed answers.
constexpr char MULTIVOL_LABEL[] = "multifoo";
constexpr char MULTIVOL_VERIFY_LABEL[] = "3pHSMLabel";
constexpr char MULTIVOL_FS_NAME[] = "3pHSM";
constexpr DWORD MULTIVOL_SERIAL = 0x123456;
constexpr DWORD MULTIVOL_CLUSTER = 4096;
constexpr int COMPARTMENT_VOLSETS = 8;

// What drives need of the accounts, which are not part of this layer: the
// default account, and the volume set it stores into in a compartment. Until
// the accounts install one, a new volume needs its set named.
class DefaultAccountHook {
  public:
    virtual ~DefaultAccountHook() = default;
    virtual bool DefaultAccountExists() = 0;
    // Null when the default account has no set in that compartment.
    virtual VolumeSet* DefaultVolumeSet(Compartment* compartment) = 0;
};
void SetDefaultAccountHook(DefaultAccountHook* hook);
DefaultAccountHook* GetDefaultAccountHook();

// What drives and jukeboxes ask of the compartment that made them.
// Compartments are not part of this layer yet: until they install
// themselves here, the calls that need them say so and fail.
class Jukebox;
class CompartmentServices {
  public:
    virtual ~CompartmentServices() = default;
    // The compartment's volume set number i (0 to 7); null past the last.
    virtual VolumeSet* VolumeSetAt(Compartment* compartment, int i) = 0;
    // Creates the drives configured under the jukebox's key, attaching each
    // (Jukebox::AttachDrive); 0 or a status.
    virtual LONG CreateJukeboxDrives(Compartment* compartment, Jukebox* jukebox, HKEY key) = 0;
};
void SetCompartmentServices(CompartmentServices* services);
CompartmentServices* GetCompartmentServices();

// The fixed-disk migrator the migration engine creates at start-up; none
// until it is installed.
void SetFixedDiskMigrator(Migrator* migrator);
Migrator* GetFixedDiskMigrator();

// The service core's recover-mode flag: while non-zero, a known volume whose
// medium shows another serial number is accepted silently. Without a flag
// installed the process is not in recover mode.
void SetRecoverModeFlag(const std::atomic<DWORD>* flag);
bool InRecoverMode();
// Holds the process in recover mode for its life, whatever the installed
// flag says: a console command that reads a restored medium. Scopes nest.
class RecoverModeScope {
  public:
    RecoverModeScope();
    ~RecoverModeScope();
    RecoverModeScope(const RecoverModeScope&) = delete;
    RecoverModeScope& operator=(const RecoverModeScope&) = delete;
};

// The process-wide auto-format flag: when set, foreign or blank media are
// made into new volumes. Start-up reads it from the registry; inventories
// set it for their time.
extern std::atomic<DWORD> AutoFormatFlag;

// The highest storage start-up level reached, recorded by the storage
// start-up as it brings the levels up (tests set it): an inventory
// initialises the volumes it finds only from level 4 (mounts) on.
extern std::atomic<DWORD> StorageStartupLevel;
constexpr DWORD STARTUP_LEVEL_MOUNTED = 4;

class Device : public LockableRoot {
  public:
    // configuration: the drive's multi-string (folder, address, optionally
    // "Disabled"), or null. A disabled drive is reported.
    Device(DWORD kind, Compartment* compartment, const char* name, const char* configuration);
    // A drive that still holds a volume is a fatal report.
    ~Device() override;

    using LockableRoot::keymatch;
    // The name, any case, over at most 33 characters.
    bool keymatch(rootkey key) override;

    // With a volume: it is now in this drive (state 2); a drive that already
    // holds another one is a fatal report. With null: the drive's volume goes
    // back to its cabinet device (state 3) and the drive is empty.
    virtual void SetVolume(Volume* volume);
    // The volume on the medium in the drive, found or made. volumeName and
    // volsetName name the one wanted, or are null.
    virtual LONG getvolinfo(Volume** out, const char* volumeName, const char* volsetName);
    // Makes the medium a new volume of the named set (null: the default
    // account's set for the compartment); the volume is handed out outside
    // the drive again. Names that are not plain give 12546, a named set that
    // does not exist 12586, no set name without a default-account hook 12545.
    // A volume whose initialisation in the drive failed is not kept: it
    // leaves its set and the volume list, its row is deleted, and the
    // failure is returned.
    virtual LONG ConfigureNewVolume(const char* name, const char* volsetName, uquad freeBytes,
                                    uquad totalBytes, DWORD serialNumber, DWORD clusterSize,
                                    Volume** out, BOOL force);
    // The medium's label (33 characters), sizes, cluster size, serial number
    // and file-system name (260 characters; null for none).
    virtual LONG GetFreeSpace(char* label, uquad* totalBytes, uquad* freeBytes, DWORD* clusterSize,
                              DWORD* serialNumber, char* fsName);
    // The drive's own volume's medium: serial number, file-system name (260
    // characters) and label, cut to 12 characters with the zero; either text
    // may be null.
    virtual LONG VerifyVolume(Volume* volume, DWORD* serialNumber, char* fsName, char* label);
    // Initialises the drive's volume in it (fixed disks and optical drives;
    // a multi-volume drive placed its volumes at start and answers 0). drive
    // is the jukebox's choice of drive; a single drive ignores it.
    virtual LONG Mount(Volume* volume, Device* drive = nullptr);
    // Only jukeboxes reserve drives: a fatal report for a single drive.
    virtual LONG ReserveVolumeDrive(Volume* volume, BOOL release);
    // forceInventory is for jukeboxes. A disabled drive returns 12577.
    virtual LONG Start(BOOL forceInventory);
    virtual Cabinet* GetCabinet();
    virtual Migrator* GetMigrator();
    virtual bool IsMounted(Volume* volume);
    virtual bool Holds(Volume* volume);

    const char* GetName() const { return name_; }
    DWORD GetType() const { return kind_; }
    Compartment* GetCompartment() const { return compartment_; }
    Volume* GetVolume() const { return volume_; }
    const char* GetAddress() const { return address_; }
    const char* GetFolder() const { return folder_; }
    void SetFolder(const char* folder);
    Device* GetCabinetDevice() const { return cabinetDevice_; }
    void SetCabinetDevice(Device* device) { cabinetDevice_ = device; }
    bool IsDisabled() const { return disabled_ != 0; }
    // 1 when the flag changed, 0 when it already had that value.
    DWORD SetDisabled(BOOL flag);
    bool IsInUse() const { return inUse_ != 0; }
    void SetInUse(BOOL flag) { inUse_ = flag ? 1 : 0; }

    // The address as port and target id ("2 , 5"); 12580 unless both read.
    LONG ParseAddress(SHORT* port, SHORT* target) const;
    // Compares the configured address with the one the port driver reports
    // for the drive; 12563 (reported) on a mismatch, 0 when none is set.
    LONG CheckScsiAddress();

    // Flushes the buffers of drive `name` ("E:") and pauses for the
    // DismountDelay setting.
    static LONG Flush(const char* name);

    // Brings the medium in drive driveName ("E:") from its media state up
    // to highestStep (1 to 5): hardware format, partition (with the flag),
    // file system (FAT or NTFS, else 12292; none: stop), label (null: stop;
    // DEVICE_LABEL_FROM_SERIAL: made from the serial number). 0 or a status.
    static LONG Format(const char* driveName, DWORD highestStep, BOOL partition, const char* fsName,
                       const char* label);
    // The medium's state (MediaState); a failure to read the volume
    // information that no state explains is returned.
    static LONG GetMediaState(const char* driveName, const char* fsName, const char* label,
                              DWORD* state);
    // Writes a layout of one partition over the whole medium.
    static LONG CreatePartition(const char* driveName);
    // "\\.\PhysicalDrive<n>" of the drive's first partition; 12578 when the
    // system names another kind of device or partition.
    static LONG GetPhysicalDriveName(const char* driveName, char* path, DWORD size);

  protected:
    // A new volume into the drive while ConfigureNewVolume initialises it,
    // and out again (a multi-volume drive keeps its volumes in state 2).
    virtual void TakeNewVolume(Volume* volume) { SetVolume(volume); }
    virtual void ReleaseNewVolume(Volume* volume);

    DWORD kind_;
    Compartment* compartment_;
    Volume* volume_ = nullptr;
    Device* cabinetDevice_ = nullptr;
    char name_[DEVICE_NAME_SIZE] = {};
    char address_[DEVICE_ADDRESS_SIZE] = {};
    char folder_[DEVICE_FOLDER_SIZE] = {};
    DWORD inUse_ = 0;
    DWORD disabled_ = 0;
};

// The drive of an outside hierarchical storage manager (kind 6): every
// volume is a folder on it, all of them in the drive at once. Its answers
// about the medium are fixed; it places its volumes at Start.
class MultiVol : public Device {
  public:
    MultiVol(Compartment* compartment, const char* name, const char* configuration);
    ~MultiVol() override;

    // A multi-volume drive holds no single volume: a fatal report.
    void SetVolume(Volume* volume) override;
    // Configures each volume folder it finds (the given name, if any, is
    // the one wanted); 0 when all are in place.
    LONG getvolinfo(Volume** out, const char* volumeName, const char* volsetName) override;
    LONG GetFreeSpace(char* label, uquad* totalBytes, uquad* freeBytes, DWORD* clusterSize,
                      DWORD* serialNumber, char* fsName) override;
    LONG VerifyVolume(Volume* volume, DWORD* serialNumber, char* fsName, char* label) override;
    // Configures the folders, then puts every volume of the compartment's
    // sets in the drive (state 2).
    LONG Start(BOOL forceInventory) override;
    // Prepares the volume in the drive (state 2), or with none every one of
    // them; a volume already mounted is left as it is. The first failure,
    // each reported; the others are mounted all the same.
    LONG Mount(Volume* volume, Device* drive = nullptr) override;

  protected:
    void TakeNewVolume(Volume* volume) override;
    void ReleaseNewVolume(Volume* volume) override;

  private:
    // The volumes of the compartment's sets, set by set.
    std::vector<Volume*> CompartmentVolumes();
};

// Every drive, found by name (Find with the name as key).
llist& DeviceList();
