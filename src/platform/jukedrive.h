// The jukebox emulator, drive half: optical drives with drive letters, SCSI
// addresses and physical drive numbers, and the two-sided cartridges they
// read. A drive is an element of an emulated changer or stands alone; each
// cartridge side is a medium that is raw, unpartitioned, partitioned or
// formatted, with its own tree, geometry, size and usage count. State lives
// under TESSARD_HOME/media/ and every operation holds its lock, so the
// changer host, the server, jukeemu and tests see one reality; a changer's
// lock is always taken before this one. Thread- and process-safe.
//
// A drive letter's folder (drives/X) is a link, switched by rename, to the
// facing side's tree once the drive has spun up and the side is formatted,
// and dangling otherwise. InstallEmulatedDrives puts the drives behind the
// platform's drive calls, the "\\.\X:" and "\\.\PhysicalDrive<n>" devices
// and the command map's format command.
#pragma once

#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/nttypes.h"

enum class JukeMediumState { Raw = 1, Unpartitioned = 2, Partitioned = 3, Formatted = 4 };

// A side's geometry; its size is the product of the four.
struct JukeGeometry {
    ULONGLONG cylinders = 1000;
    DWORD tracksPerCylinder = 64;
    DWORD sectorsPerTrack = 32;
    DWORD bytesPerSector = 512;
    ULONGLONG Bytes() const {
        return cylinders * tracksPerCylinder * sectorsPerTrack * bytesPerSector;
    }
};

// One cartridge side.
struct JukeMedium {
    JukeMediumState state = JukeMediumState::Raw;
    std::string fileSystem;  // "FAT" or "NTFS" once formatted
    std::string label;
    DWORD serial = 0;
    DWORD nextSerial = 0;  // the serial number the next format gives; 0: the counter's
    JukeGeometry geometry;
    // The first partition as the last layout wrote it.
    ULONGLONG partitionOffset = 0;
    ULONGLONG partitionLength = 0;
    BYTE partitionType = 0;
    DWORD layoutSignature = 0;
    DWORD generation = 0;  // raised whenever the side's contents are wiped
};

// How long the emulated mechanics take, in milliseconds of the platform
// clock: a move or exchange, an element initialisation, a drive's spin-up
// after a cartridge arrives, FORMAT UNIT and the file-system format.
struct JukeTiming {
    DWORD move = 0;
    DWORD initialize = 0;
    DWORD spinUp = 0;
    DWORD formatUnit = 0;
    DWORD fileSystem = 0;
};
// "fast" (all 0, the default) or "realistic"; false for another name.
bool JukeTimingProfile(const std::string& name, JukeTiming* out);

// The cluster size of every emulated file system.
constexpr DWORD kJukeClusterBytes = 4096;
// The highest physical drive number (QueryDosDevice answers one digit).
constexpr int kJukeMaxDriveNumber = 9;

struct JukeDrive {
    std::string letter;  // "E:"
    int changer = -1;    // the changer it belongs to; -1 stands alone
    WORD element = 0;    // its data-transfer element in that changer
    UCHAR port = 0, path = 0, target = 0, lun = 0;
    int number = 0;  // \Device\Harddisk<number>, \\.\PhysicalDrive<number>
    std::string cartridge;  // empty: no medium
    int side = 1;           // the side facing the head
    ULONGLONG arrived = 0;  // wall milliseconds when the medium arrived
    JukeTiming timing;
};

// Makes a drive (number left -1 takes the lowest free one). Refused when the
// letter is in use, its folder is a real folder or the registry maps it
// elsewhere, or the numbers are used up. Each returns ERROR_SUCCESS or a
// Win32 error with the reason in *why.
DWORD JukeDriveCreate(JukeDrive drive, std::string* why);
DWORD JukeDriveRemove(const std::string& letter, std::string* why);
// Removes every drive of a changer.
void JukeDriveRemoveChanger(int changer);
DWORD JukeDriveRead(const std::string& letter, JukeDrive* out);
std::vector<JukeDrive> JukeDrives();

// A cartridge side arrives in a drive (its spin-up starts) or leaves it.
// The changer calls these for its drive elements; jukeemu insert and eject
// for stand-alone drives (which refuse a changer's drive). A cartridge not
// known yet is made with two raw sides.
DWORD JukeDriveInsert(const std::string& letter, const std::string& cartridge, int side,
                      std::string* why);
DWORD JukeDriveEject(const std::string& letter, std::string* cartridge, std::string* why);
// For the changer: the same without the stand-alone check.
void JukeDriveLoad(const std::string& letter, const std::string& cartridge, int side);
void JukeDriveUnload(const std::string& letter);

// Cartridges and their sides. Create keeps sides that exist already.
DWORD JukeCartridgeCreate(const std::string& id, int sides, std::string* why);
int JukeCartridgeSides(const std::string& id);
DWORD JukeMediumRead(const std::string& id, int side, JukeMedium* out);
// Replaces the side's state; a change of its state or file system wipes its
// tree, as a real medium would lose its contents.
DWORD JukeMediumWrite(const std::string& id, int side, const JukeMedium& medium,
                      std::string* why);
// The side's tree (a Linux folder).
std::string JukeMediumTree(const std::string& id, int side);

// Every drive with its medium, for people.
std::string JukeDrivesDescribe();

// The device opener InstallEmulatedDrives installs: "PhysicalDrive<n>" of
// an emulated drive; ERROR_FILE_NOT_FOUND for any other name.
HANDLE JukeDeviceOpen(const std::string& name, DWORD access, DWORD share, DWORD disposition,
                      DWORD flags);

// Puts the emulated drives behind the platform's drive calls (SetDriveProvider),
// which the command map's "format" reaches too, the device names
// (SetDeviceOpener) and the path layer's drive roots. Idempotent.
void InstallEmulatedDrives();

// The format command of the command map: format X: [/u] [/Q] [/FS:NAME].
// Formats the facing side of an emulated drive with FAT or NTFS (without
// /FS its own file system, else FAT), wiping it, with a new serial number and
// no label; 0. Any other drive, a side that is not partitioned, or a bad
// argument: 1, and nothing is touched.
DWORD JukeFormatCommand(const std::vector<std::string>& args);
