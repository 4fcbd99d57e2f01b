// Drive letters as volumes: drive type, volume information (label, serial
// number, file-system name), labels, free space and the volume device
// "\\.\X:". A letter whose folder (see paths.h) exists is a fixed disk
// formatted "NTFS"; its label and serial number live in a small metadata
// file below TESSARD_HOME/drivemeta, outside the drive's own tree, so a walk
// of the drive never meets it. The metadata belongs to the folder (its path
// and inode): a folder removed and made anew is a new medium with a new
// serial number, and so is a copy or a restore of the drive's folder (cp -a,
// rsync, a backup put back): it lands on a new inode, and a volume recorded
// with the old serial number no longer verifies. Removable and emulated
// drives come from a provider that a device backend installs. Thread- and
// process-safe.
//
// Free space is the file system's (statvfs) unless the Platform key's
// "DriveQuota" subkey holds a quota for the letter (value "X:", REG_DWORD or
// decimal REG_SZ, in bytes): the drive then holds that many bytes, its usage
// is the sizes of the files below its folder rounded up to whole clusters,
// and a write that would grow a file past the quota fails with
// ERROR_DISK_FULL (the quota is read when the file is opened). Such a drive,
// like an emulated medium, keeps its usage as a count (DriveAccount) that the
// file calls change with every write, truncation and deletion, so no call
// walks the drive's tree.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/nttypes.h"

using UINT = unsigned int;

// GetDriveTypeA's answers.
constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

// File-system flags of GetVolumeInformationA.
constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;
constexpr DWORD FILE_PERSISTENT_ACLS = 0x00000008;

// The longest label an NTFS volume keeps.
constexpr std::size_t kNtfsLabelMax = 32;
// The sector size a folder-backed drive reports.
constexpr DWORD kFolderBytesPerSector = 512;

constexpr DWORD FORMAT_REFUSED = 1;

// Disk device-control requests on "\\.\PhysicalDrive<n>": our own
// declarations with NT's codes and record layouts.
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;  // any access
constexpr DWORD IOCTL_DISK_SET_DRIVE_LAYOUT = 0x0007C010;    // read and write access

constexpr DWORD MEDIA_TYPE_REMOVABLE = 11;  // RemovableMedia
constexpr DWORD MEDIA_TYPE_FIXED = 12;      // FixedMedia

struct DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    DWORD MediaType;
    DWORD TracksPerCylinder;
    DWORD SectorsPerTrack;
    DWORD BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);

constexpr BYTE PARTITION_ENTRY_UNUSED = 0x00;
constexpr BYTE PARTITION_HUGE = 0x06;  // a FAT partition of more than 32 MB

struct PARTITION_INFORMATION {
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    DWORD HiddenSectors;
    DWORD PartitionNumber;
    BYTE PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    // Only entries with this flag set are written to the disk.
    BOOLEAN RewritePartition;
};
static_assert(sizeof(PARTITION_INFORMATION) == 32);

// PartitionCount entries follow the header.
struct DRIVE_LAYOUT_INFORMATION {
    DWORD PartitionCount;
    DWORD Signature;
    PARTITION_INFORMATION PartitionEntry[1];
};
constexpr DWORD DriveLayoutSize(DWORD entries) {
    return static_cast<DWORD>(offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) +
                              entries * sizeof(PARTITION_INFORMATION));
}

// What a drive reports about its medium.
struct DriveVolumeInfo {
    std::string label;
    DWORD serial = 0;
    DWORD maxComponentLength = 255;
    DWORD flags = 0;
    std::string fileSystem;
};

struct DriveSpace {
    DWORD bytesPerSector = kFolderBytesPerSector;
    DWORD sectorsPerCluster = 8;
    ULONGLONG total = 0;       // bytes
    ULONGLONG totalFree = 0;   // bytes
    ULONGLONG callerFree = 0;  // bytes the caller may still use
};

// How a bounded medium's usage is kept: the tree counted, the count file,
// the identity of the medium the count belongs to (a count of another
// medium is made again), its size and cluster size.
struct DriveAccountInfo {
    std::string root;
    std::string countPath;
    std::string identity;
    ULONGLONG capacity = 0;
    ULONGLONG cluster = 4096;
};

// One drive letter as a device backend serves it (removable, optical,
// emulated). Each call returns a Win32 error; a drive without a medium, or
// with one that is not ready, answers as NT's drivers do (ERROR_NOT_READY,
// ERROR_UNRECOGNIZED_MEDIA, ...).
class DriveBackend {
  public:
    virtual ~DriveBackend() = default;
    virtual UINT Type() = 0;
    virtual DWORD QueryVolume(DriveVolumeInfo* out) = 0;
    // `label` has passed the common character checks; the backend applies
    // its file system's length rule.
    virtual DWORD SetLabel(const std::string& label) = 0;
    virtual DWORD QuerySpace(DriveSpace* out) = 0;
    // What QueryDosDeviceA answers ("\Device\Harddisk1\Partition1").
    virtual DWORD DosDeviceTarget(std::string* out) = 0;
    // CreateFileA("\\.\X:"): a handle or INVALID_HANDLE_VALUE with the last
    // error set.
    virtual HANDLE Open(DWORD access, DWORD share, DWORD disposition, DWORD flags) = 0;
    // The format command for this drive (args[0] is "X:"): the exit code.
    virtual DWORD Format(const std::vector<std::string>& args);
    // A medium of bounded size whose tree is `root` (the drive's folder with
    // links resolved): how its usage is counted. False for none.
    virtual bool Account(const std::string& root, DriveAccountInfo* out) {
        (void)root;
        (void)out;
        return false;
    }
};

// Consulted for every drive call: the backend serving `letter` (upper case),
// or null when the letter is a plain folder or unknown.
using DriveProvider = std::function<std::shared_ptr<DriveBackend>(char letter)>;
void SetDriveProvider(DriveProvider provider);

// Roots are "X:\", "X:" or null (the current drive). A longer path is not a
// root: DRIVE_NO_ROOT_DIR, ERROR_DIR_NOT_ROOT.
UINT GetDriveTypeA(LPCSTR root);

// Short label or file-system buffers fail with ERROR_BAD_LENGTH; an unknown
// drive with ERROR_PATH_NOT_FOUND. Any out pointer may be null.
BOOL GetVolumeInformationA(LPCSTR root, LPSTR label, DWORD labelSize, DWORD* serial,
                           DWORD* maxComponentLength, DWORD* flags, LPSTR fileSystem,
                           DWORD fileSystemSize);

// A null or empty label removes it. Control characters and any of
// * ? / \ | < > " : give ERROR_INVALID_NAME; more than the file system keeps
// (32 for NTFS) ERROR_LABEL_TOO_LONG. The metadata is replaced atomically.
BOOL SetVolumeLabelA(LPCSTR root, LPCSTR label);

// Test seam: while error is not ERROR_SUCCESS, every flush of the metadata
// folder fails with it, so a label or serial number write reports it.
void FailDriveMetadataSync(DWORD error);

// Any folder of a drive; a drive's quota bounds the answer.
BOOL GetDiskFreeSpaceExA(LPCSTR directory, ULARGE_INTEGER* free_to_caller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* total_free);
// Any folder of a drive; cluster counts larger than 32 bits are capped.
BOOL GetDiskFreeSpaceA(LPCSTR root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                       DWORD* freeClusters, DWORD* totalClusters);

// `name` is "X:" (a drive letter) or null for every letter in use. The
// answer is one or more zero-terminated strings and a closing zero; returns
// the characters stored, or 0 with ERROR_INSUFFICIENT_BUFFER when it does not
// fit, ERROR_FILE_NOT_FOUND for an unknown name. A folder-backed letter
// answers "\??\" and its Linux folder, as a substituted drive does on NT.
DWORD QueryDosDeviceA(LPCSTR name, LPSTR target, DWORD size);

// The command map's `format X: [switches]`: the drive's backend formats its
// medium (the exit code is its answer); a fixed folder drive, and every
// drive whose backend formats nothing, is refused with exit code
// FORMAT_REFUSED, and nothing is touched.
DWORD FormatCommand(const std::vector<std::string>& args);

// --- for the files module ---

// The "\\.\X:" open: a fixed drive's handle reads and writes nothing
// (ERROR_INVALID_FUNCTION: a folder has no sectors), and FlushFileBuffers on
// it, which needs write access as on NT, commits the whole file system
// holding the folder (syncfs). Device-control requests answer
// ERROR_INVALID_FUNCTION. ERROR_FILE_NOT_FOUND when the letter is unknown.
HANDLE DriveCreateFile(char letter, DWORD access, DWORD share, DWORD disposition, DWORD flags);

// The quota of a drive letter in bytes, or 0 for none.
ULONGLONG DriveQuotaBytes(char letter);
// The sizes of the files below a folder, each rounded up to `cluster` bytes:
// the walk that makes a missing usage count.
ULONGLONG DriveUsageBytes(const std::string& root, ULONGLONG cluster);

// The usage count of one bounded medium: the bytes its files take in whole
// clusters, kept in its count file. Every change runs under the count's lock,
// held against this process's threads and every other process, so a check
// of the room left and the write that uses it are one step. A count that is
// missing, or belongs to another medium, is made by one walk of the tree.
class DriveAccount {
  public:
    explicit DriveAccount(const DriveAccountInfo& info);
    ~DriveAccount();
    DriveAccount(const DriveAccount&) = delete;
    DriveAccount& operator=(const DriveAccount&) = delete;

    ULONGLONG Capacity() const { return capacity_.load(); }
    ULONGLONG Round(ULONGLONG bytes) const;
    // The bytes in use; 0 when the count cannot be read or made.
    ULONGLONG Used();
    // Runs `change` holding the lock: it gets the bytes in use, does its
    // work, and sets *delta to what the medium gained (negative: freed).
    // Returns what `change` returns; the count is stored whatever it is.
    DWORD Update(const std::function<DWORD(ULONGLONG used, LONGLONG* delta)>& change);

  private:
    friend std::shared_ptr<DriveAccount> DriveAccountOf(char letter, const std::string& root);
    // Requires: lock_ held.
    void Reopen();
    // Requires: lock_ held, and the file lock.
    DWORD Load(ULONGLONG* used);
    DWORD Store(ULONGLONG used);

    DriveAccountInfo info_;
    std::atomic<ULONGLONG> capacity_;  // a quota may change between opens
    std::mutex lock_;
    int fd_ = -1;
};

// The account of the drive whose folder (links resolved) is `root`, or null
// for a drive without a bound. One object per count file in a process.
std::shared_ptr<DriveAccount> DriveAccountOf(char letter, const std::string& root);
