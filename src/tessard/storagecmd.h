// The jukebox and volume commands the server program runs from a console or
// for the administrator pipe, and the master-database queries the pipe
// answers. Each command brings the storage manager up to the level it needs,
// prints its progress to standard output and returns a status. Main thread
// only; the storage manager's threads run beside them.
#pragma once

#include "platform/nttypes.h"

class Jukebox;

// One end of a cartridge move.
struct CartridgeEnd {
    enum Kind { kMailslot, kSlot, kDrive } kind = kMailslot;
    DWORD slot = 0;          // 0-based storage slot (kSlot)
    const char* drive = "";  // "E:" (kDrive)
};

// The enabled jukebox of that name, or with none (null or empty) the only
// enabled one; null after a console line saying why not.
Jukebox* FindJukebox(const char* name);

LONG MoveCartridge(const char* jukebox, const CartridgeEnd& source, const CartridgeEnd& destination,
                   BOOL flip);
// The cartridge holding the volume to the destination, the cabinet and the
// VOLUME rows of both sides following it.
LONG MoveVolume(const char* volume, const CartridgeEnd& destination);
// Imports the mailslot's cartridges: of one jukebox, or with none of every
// enabled one, pass after pass while any imports.
LONG AddCartridge(const char* jukebox, BOOL autoFormat);
// The inventory of one jukebox, or of every one with "$all".
LONG InventoryJukebox(const char* jukebox, BOOL autoFormat);
LONG SecureFrontPanel(const char* jukebox, BOOL lock);
// Backs the volume up onto the medium in the drive (with formatFirst the
// medium is formatted when it cannot be read); the drive is enabled again
// whatever happens.
LONG BackupVolume(const char* volume, const char* drive, BOOL formatFirst);

// The master-database queries. DBExists and GetDbConfig give true when a row
// was found; ListDbDevices and GetDbDeviceInfo fill a reply from +4 and give
// 0, 234 when the devices are more than a reply holds, or a status. A search
// that cannot be started is a fatal report.
bool DBExists(const char* database);
bool GetDbConfig(WORD number, LONG* value);
DWORD ListDbDevices(BYTE* reply, DWORD replySize, DWORD* length);
DWORD GetDbDeviceInfo(LONG low, BYTE* reply);

// The most device numbers one reply of request 3 holds.
constexpr DWORD kMaxDbDevices = (4076 - 8) / 4;
// Bytes of request 4's device record from +4: low, high, name, phyname, one
// spare byte.
constexpr DWORD kDbDeviceInfoBytes = 168;
