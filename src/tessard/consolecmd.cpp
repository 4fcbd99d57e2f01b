/*
 * Carries out the storage commands given on the command line. RunConsoleCommand picks the function
 * for a code; it reads its arguments from the shared CommandLine, prints the outcome through Say
 * and returns the storage or Win32 status as a DWORD. Where a command calls both AdminStart and
 * hssInit, AdminStart comes first, and objects are looked up by name only after hssInit. The
 * add-space, recover and assimilate commands check their arguments before AdminStart, so a bad
 * command line ends before anything is started.
 */
#include "tessard/consolecmd.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hss/assim.h"
#include "hss/compart.h"
#include "hss/device.h"
#include "hss/hssinit.h"
#include "hss/jukebox.h"
#include "hss/mednt.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/console.h"
#include "platform/crt.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "tessard/adminsay.h"
#include "tessard/storagecmd.h"
#include "tessard/tessard.h"
#include "tessard/tqadmin.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstats.h"

namespace {

// Returned when a required name is missing, and also when recovery is given no usable -from word.
constexpr DWORD kMissingName = 1;
constexpr int kTestCopies = 5;

// Say passes its arguments straight to printf, where %X needs an unsigned int. A negative status
// prints in two's complement, so -1 shows as FFFFFFFF.
unsigned Hex(LONG status) {
    return static_cast<unsigned>(status);
}

// Converts a parsed end of a move to the form the jukebox calls take. For a drive the result only
// points into `end.name`, so the MoveEnd must outlive it; the callers pass members of CommandLine,
// which does. Any kind other than slot or drive becomes the mailslot.
CartridgeEnd EndOf(const MoveEnd& end) {
    CartridgeEnd out;
    switch (end.kind) {
        case MoveEnd::kSlot:
            out.kind = CartridgeEnd::kSlot;
            out.slot = static_cast<DWORD>(end.slot);
            break;
        case MoveEnd::kDrive:
            out.kind = CartridgeEnd::kDrive;
            out.drive = end.name.c_str();
            break;
        default:
            out.kind = CartridgeEnd::kMailslot;
            break;
    }
    return out;
}

// Lets a callee tell a name that was not given from a real one. The pointer belongs to `text` and
// is good only while that string lives unchanged.
const char* OrNull(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

DWORD VolumeReportCommand() {
    const TessardCommandLine& c = CommandLine;
    AdminStart(FALSE, TRUE);
    BOOL database = FALSE, recover = FALSE;
    const char* option = c.secondArgument;
    // Without hiddenAllowed the second argument is ignored without a message. It may be null, so
    // it is tested before the comparison.
    if (c.hiddenAllowed && option) {
        if (_stricmp(option, "-db") == 0) {
            database = TRUE;
        } else if (_stricmp(option, "-recover") == 0) {
            recover = TRUE;
            // Recovery is passed on twice, as an argument and through the global RecoveryMode,
            // which has to be set before the report runs.
            RecoveryMode = 1;
        }
    }
    const LONG status =
        MediaNT::VolumeReport(c.firstArgument, OrNull(c.volumeSetName), database, recover, 1);
    if (status != 0) Say("\n    Volume Report failed - error %X\n", Hex(status));
    return static_cast<DWORD>(status);
}

// Puts back the cartridge of one drive, or of all drives when the drive name is "all" in any case;
// a drive of that name could therefore not be unloaded alone. Both branches leave their result in
// `status`, which decides the closing line.
DWORD UnloadCommand() {
    const TessardCommandLine& c = CommandLine;
    AdminStart(FALSE, TRUE);
    if (LONG status = hssInit(HSS_LEVEL_MOUNTED)) return static_cast<DWORD>(status);
    Jukebox* jukebox = FindJukebox(c.jukeboxName);
    if (!jukebox) return HSM_ERROR_DEVICE_NOT_FOUND;
    LONG status = 0;
    if (_stricmp(c.driveName.c_str(), "all") == 0) {
        status = jukebox->UnloadAll();
        if (status != 0) Say("\n*** Unloading all cartridges failed - error %X.\n", Hex(status));
    } else {
        const WORD index = jukebox->DriveIndexByName(c.driveName.c_str());
        // 0xFFFF is the index for a name the jukebox does not know, and it must not go on to
        // PutBack.
        if (index == 0xFFFF) {
            Say("\n*** Drive %s is not in jukebox %s.\n", c.driveName.c_str(), jukebox->GetName());
            return HSM_ERROR_DEVICE_NOT_FOUND;
        }
        status = jukebox->PutBack(index, TRUE);
        if (status != 0) Say("\n*** Putting back cartridge failed - error %X.\n", Hex(status));
    }
    if (status == 0) Say("\n*** Unload drive completed successfully.\n");
    return static_cast<DWORD>(status);
}

// Finds the set by name and leaves the listing to the set itself. An unknown name is an error with
// its own status, not an empty listing.
DWORD ListVolumesCommand() {
    const TessardCommandLine& c = CommandLine;
    AdminStart(FALSE, TRUE);
    hssInit(HSS_LEVEL_MOUNTED);
    VolumeSet* set = FindVolumeSet(c.volumeSetName.c_str());
    if (!set) {
        Say("\n    Volset %s not found.", c.volumeSetName.c_str());
        return HSM_ERROR_VOLSET_NOT_FOUND;
    }
    const LONG status = set->ListVolumes();
    if (status != 0) Say("\n    Volset Listing failed - error %X\n", Hex(status));
    return static_cast<DWORD>(status);
}

// Takes back what -addspace wrote for a new drive whose space could not be
// added: its registry entry and its folder, so the next start does not meet
// a drive without a volume.
void ForgetNewDrive(const std::string& compartment, const std::string& drive,
                    const std::string& folder) {
    // Each key is opened under the one before it, so the three must be built in this order:
    // compartment, its Drives key, the value named after the drive.
    RegKey comp(&Settings::CompartmentsKey, compartment.c_str());
    RegKey drives(&comp, "Drives");
    RegValue entry(&drives, drive.c_str(), REG_MULTI_SZ);
    entry.Delete();
    // RemoveDirectoryA removes only an empty folder, so if something was already written into it
    // the folder stays.
    RemoveDirectoryA(folder.c_str());
}

// Changes the space of a volume, or first defines a new drive for it. Drive and volume must both
// exist or both be new; one without the other is refused. A new drive is made in three steps,
// folder, registry entry and Device object, and a failure at a later step takes back the earlier
// ones before the status is returned.
DWORD AddSpaceCommand() {
    TessardCommandLine& c = CommandLine;
    if (c.driveName.empty()) {
        Say("\n*** Drive name required");
        return kMissingName;
    }
    if (c.volumeName.empty()) {
        Say("\n*** Volume name required");
        return kMissingName;
    }
    // The default is written into the shared command line itself. It has to come before the
    // c_str() pointers below are taken, since assigning to the string could leave them dangling.
    if (c.volumeSetName.empty()) c.volumeSetName = "Primary";
    const char* drive = c.driveName.c_str();
    const char* volume = c.volumeName.c_str();
    const char* volset = c.volumeSetName.c_str();
    AdminStart(FALSE, TRUE);
    if (LONG status = hssInit(HSS_LEVEL_MOUNTED)) return static_cast<DWORD>(status);
    Device* device = static_cast<Device*>(DeviceList().Find(const_cast<char*>(drive)));
    Volume* existing = FindVolume(volume, volset);
    if (!device && existing) {
        Say("Drive %s doesn't exist but volume %s does.\n", drive, volume);
        return HSM_ERROR_GENERAL;
    }
    if (device && !existing) {
        Say("Drive %s exists but volume %s doesn't.\n", drive, volume);
        return HSM_ERROR_GENERAL;
    }
    Device* made = nullptr;
    std::string folder;
    if (!device) {
        // Only a new drive is tied to Primary. When drive and volume both exist, any volume set
        // passes.
        if (_stricmp(volset, "Primary") != 0) {
            Say("Drive %s must be added to the Primary compartment.\n", drive);
            return HSM_ERROR_GENERAL;
        }
        Compartment* compartment = FindCompartment(volset);
        // What AddDrive would refuse is refused before anything is written.
        if (!compartment || !PlainSettingsName(drive)) {
            Say("Could not add drive definition to NT Registry.\n");
            return HSM_ERROR_BAD_REGISTRY;
        }
        // Drive "E:" gives the folder "E:\BVSERVER".
        folder = std::string(drive) + "\\BVSERVER";
        if (!CreateDirectoryA(folder.c_str(), nullptr)) {
            const DWORD error = GetLastError();
            Say("Could not create directory %s\n", folder.c_str());
            return error;
        }
        // At this point only the folder exists, so only the folder is taken back. From here on a
        // failure must go through ForgetNewDrive, which removes the entry as well.
        if (!AddDrive(volset, "FixedDisk", drive, "\\BVServer")) {
            RemoveDirectoryA(folder.c_str());
            Say("Could not add drive definition to NT Registry.\n");
            return HSM_ERROR_BAD_REGISTRY;
        }
        // The written \0 and the literal's own terminator together make two zero bytes, the end of
        // a list of strings: one entry, then an empty one that closes the list.
        static const char kConfiguration[] = "\\BVServer\0";
        // The nothrow form returns null instead of throwing, so the folder and the entry can still
        // be taken back.
        made = new (std::nothrow) Device(DEVICE_FIXED_DISK, compartment, drive, kConfiguration);
        if (!made) {
            ForgetNewDrive(volset, drive, folder);
            return HSM_ERROR_NO_MEMORY;
        }
    }
    // The volume is added by the drive's name, not through `made`. That pointer is kept only so
    // that a failure can undo the new drive.
    const LONG status = MediaNT::AddSpace(drive, volume, volset, c.maxAllow, c.maxCreate);
    if (status != 0) {
        Say("\n*** Adding Space failed - error %X\n", Hex(status));
        // `made` is null when the drive was there before, so a failed change to an existing drive
        // leaves its registration and folder alone. After success the new Device is kept, not
        // deleted.
        if (made) {
            delete made;
            ForgetNewDrive(volset, drive, folder);
        }
    } else {
        Say("\n*** Space change completed successfully.\n");
    }
    return static_cast<DWORD>(status);
}

// Both names are checked before BackupVolume runs, the volume first, so with neither given only
// the missing volume is reported. Unlike its neighbours this command makes no AdminStart call of
// its own.
DWORD BackupCommand() {
    const TessardCommandLine& c = CommandLine;
    if (c.volumeName.empty()) {
        Say("\n*** Volume name required");
        return kMissingName;
    }
    if (c.driveName.empty()) {
        Say("\n*** Drive name required");
        return kMissingName;
    }
    const LONG status = BackupVolume(c.volumeName.c_str(), c.driveName.c_str(), c.optionFlag);
    if (status != 0)
        Say("\n*** Volume backup failed - error %X\n", Hex(status));
    else
        Say("\n*** Volume backup completed successfully.\n");
    return static_cast<DWORD>(status);
}

// Serves both the inventory and the add-cartridge command, which share the same switches; `code`
// tells them apart only after the common checks. In both, optionFlag stands for -autoformat.
DWORD JukeboxCommand(int code) {
    const TessardCommandLine& c = CommandLine;
    AdminStart(FALSE, TRUE);
    // The conflict is refused before RecoveryMode is set, so a rejected command leaves the global
    // as it was.
    if (c.recoverSwitch && c.optionFlag) {
        Say("\n*** Can not specify both -autoformat and -recover.\n");
        return HSM_ERROR_INCONSISTENCY;
    }
    if (c.recoverSwitch) RecoveryMode = 1;
    if (code == kCmdInventory) {
        const LONG status = InventoryJukebox(c.jukeboxName, c.optionFlag);
        if (status != 0)
            Say("\n*** Jukebox inventory failed - error %X\n", Hex(status));
        else
            Say("\n*** Jukebox inventory completed successfully.\n");
        return static_cast<DWORD>(status);
    }
    const LONG status = AddCartridge(c.jukeboxName, c.optionFlag);
    // Empty mailslots get a plain sentence instead of a hexadecimal code, but the status is still
    // returned as a failure.
    if (status == HSM_ERROR_MAILSLOT_EMPTY)
        Say("\n*** Add cartridge failed - the mailslot(s) were empty\n");
    else if (status != 0)
        Say("\n*** Add cartridge failed - error %X\n", Hex(status));
    else
        Say("\n*** Add cartridge completed successfully.\n");
    return static_cast<DWORD>(status);
}

DWORD SecureCommand() {
    const TessardCommandLine& c = CommandLine;
    AdminStart(FALSE, TRUE);
    // optionFlag is handed on unchanged. The same field means -autoformat to JukeboxCommand, so
    // its meaning depends on the command being run.
    const LONG status = SecureFrontPanel(c.jukeboxName, c.optionFlag);
    if (status != 0)
        Say("\n*** Jukebox front panel secure failed - error %X\n", Hex(status));
    else
        Say("\n*** Jukebox front panel secure completed successfully.\n");
    return static_cast<DWORD>(status);
}

// Wears a drive: the cartridge of one test slot or the other in (turned
// over), five copies of the test file onto it, the drive flushed, the
// cartridge back; until a key is pressed.
DWORD TestCommand() {
    const TessardCommandLine& c = CommandLine;
    long pass = 1;
    AdminStart(FALSE, FALSE);
    const std::string drive = c.testDrive;
    std::string copies[kTestCopies];
    for (int i = 0; i < kTestCopies; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "copy.%03d", i);
        // With drive "E:" the copies are "E:\copy.000" to "E:\copy.004".
        copies[i] = drive + "\\" + name;
    }
    // "\\.\E:" names the volume itself, not a file on it, so the flush further down covers all
    // five copies with one call.
    const std::string device = "\\\\.\\" + drive;
    CartridgeEnd driveEnd;
    driveEnd.kind = CartridgeEnd::kDrive;
    // Only the pointer is stored; `drive` is a local of the whole function, so it stays good for
    // every pass.
    driveEnd.drive = drive.c_str();
    for (;;) {
        // The key is looked at only here, when the last cartridge is back in its slot, so a key
        // press does not strand one in the drive. A key already waiting at the start ends the test
        // with status 0 before any move. The error returns below give no such promise: they leave
        // the cartridge where it is.
        if (ConsoleKeyWaiting()) return 0;
        Say("%s\n", std::string(79, '-').c_str());
        Say("Pass %ld (Press ENTER to terminate the loop at the next iteration).\n", pass);
        ++pass;
        CartridgeEnd slot;
        slot.kind = CartridgeEnd::kSlot;
        // `pass` was already raised after printing, so the pass shown as 1 has the value 2 here
        // and takes testSlot1, the one shown as 2 takes testSlot2, and so on in turn.
        slot.slot = static_cast<DWORD>(pass % 2 == 0 ? c.testSlot1 : c.testSlot2);
        if (LONG status = MoveCartridge(c.jukeboxName, slot, driveEnd, TRUE))
            return static_cast<DWORD>(status);
        Say("Copying %s %d times...\n", c.testFile, kTestCopies);
        for (const std::string& copy : copies) {
            // FALSE lets CopyFileA overwrite, so copies left by an earlier pass do not stop the
            // test.
            if (!CopyFileA(c.testFile, copy.c_str(), FALSE)) {
                const DWORD error = GetLastError();
                Say("*** CopyFile to %s failed, error %d\n", copy.c_str(), static_cast<int>(error));
                return error;
            }
        }
        HANDLE handle =
            CreateFileA(device.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            Say("*** Failed opening drive %s, error %d\n", device.c_str(), static_cast<int>(error));
            return error;
        }
        if (!FlushFileBuffers(handle)) {
            // The error is read before CloseHandle, which could replace it.
            const DWORD error = GetLastError();
            Say("*** FlushFileBuffers failed, error %d\n", static_cast<int>(error));
            CloseHandle(handle);
            return error;
        }
        // The volume has to be closed before the cartridge is moved out of the drive. A failed
        // close ends the test like any other error.
        if (!CloseHandle(handle)) {
            const DWORD error = GetLastError();
            Say("*** CloseHandle failed, error %d\n", static_cast<int>(error));
            return error;
        }
        // The cartridge returns to the slot it came from, this time with the turn-over argument
        // FALSE; it is turned only on the way in.
        if (LONG status = MoveCartridge(c.jukeboxName, driveEnd, slot, FALSE))
            return static_cast<DWORD>(status);
    }
}

// The first argument decides between two jobs: "database", in any case, rewrites the configuration
// and row of every volume, and anything else is the name of one volume to recover. A volume called
// "database" can therefore not be recovered by name.
DWORD RecoverCommand() {
    const TessardCommandLine& c = CommandLine;
    if (_stricmp(c.firstArgument, "database") != 0) {
        // The source is checked before AdminStart, and only for a single volume; the database form
        // ignores -from.
        const bool tape = _stricmp(c.restoreSource.c_str(), "tape") == 0;
        if (!tape && _stricmp(c.restoreSource.c_str(), "cartridge") != 0) {
            Say("*** '-from tape' or '-from cartridge' required\n");
            return kMissingName;
        }
        AdminStart(FALSE, TRUE);
        const LONG status = MediaNT::RecoverVolume(c.firstArgument, tape ? TRUE : FALSE);
        if (status != 0)
            Say("\n    Volume Recovery failed - error %X\n", Hex(status));
        else
            Say("\n    Volume Recovery completed successfully.\n");
        return static_cast<DWORD>(status);
    }
    AdminStart(FALSE, TRUE);
    if (LONG status = hssInit(HSS_LEVEL_VOLUMES)) {
        Say("*** could not start HSM, error %d\n", static_cast<int>(status));
        return static_cast<DWORD>(status);
    }
    // Every volume is flushed; the first that cannot be is the result.
    LONG first = 0;
    // The loop walks a snapshot, so the list's lock is not held while each volume is written out.
    for (Volume* volume : SnapshotOf<Volume>(VolumeList())) {
        VolumeSet* set = volume->GetVolumeSet();
        // Volumes of a backup set keep their assimilation state; those in another set, or in none,
        // get state 2 before the flush.
        if (!set || !set->IsBackup()) volume->SetAssimState(2);
        LONG status = volume->FlushConfig(FALSE, nullptr);
        const LONG row = volume->WriteRow(FALSE, FALSE);
        // The row is written even when the flush failed, and the flush's error is the one kept.
        // With results 0, 5 and 7 for three volumes the command returns 5, and the third volume
        // has still been handled.
        if (status == 0) status = row;
        if (status != 0 && first == 0) first = status;
    }
    return static_cast<DWORD>(first);
}

// The assimilation of one volume, run to its end on this thread.
DWORD AssimilateCommand() {
    const TessardCommandLine& c = CommandLine;
    // Names that would change the request table's shape are refused.
    for (const std::string* name : {&c.volumeSetName, &c.volumeName}) {
        // Tab separates the fields and carriage return the rows of the request built below, so a
        // name holding one would add a column or a row.
        if (name->find_first_of("\t\r\n") != std::string::npos) {
            Say("*** could not submit assimilation request, error %d\n",
                static_cast<int>(ERROR_INVALID_PARAMETER));
            return ERROR_INVALID_PARAMETER;
        }
    }
    StartStatisticsPipe();
    AdminStart(FALSE, TRUE);
    if (LONG status = hssInit(HSS_LEVEL_THREADS)) {
        Say("*** could not start HSM, error %d\n", static_cast<int>(status));
        return static_cast<DWORD>(status);
    }
    // The request is a heading row and one data row. Set Primary, volume V1 and flags 3 give
    // "VolsetName\tVolName\tFlag\rPrimary\tV1\t3". The order of the values must follow the
    // headings.
    const std::string request = "VolsetName\tVolName\tFlag\r" + c.volumeSetName + "\t" +
                                c.volumeName + "\t" +
                                std::to_string(Settings::HSM::AssimCmdFlags.GetNumber());
    AssimilationAgent agent;
    DWORD runMode = 0;
    DWORD status = agent.SetSpec(request.c_str(), runMode);
    if (status != 0) {
        Say("*** could not submit assimilation request, error %d\n", static_cast<int>(status));
        return status;
    }
    // The agent is started only once it has accepted the request. A refusal and a failed run print
    // different lines, and either way the agent's status is returned.
    status = agent.Start(0);
    if (status != 0)
        Say("*** could not run assimilation request, error %d\n", static_cast<int>(status));
    return status;
}

}  // namespace

// The two codes for inventory and add cartridge share one function and pass their code along. A
// code with no case here falls out of the switch and gives ERROR_INVALID_FUNCTION.
DWORD RunConsoleCommand(int code) {
    const TessardCommandLine& c = CommandLine;
    switch (code) {
        case kCmdVolumeReport:
            return VolumeReportCommand();
        case kCmdMoveCartridge:
            AdminStart(FALSE, FALSE);
            // This command prints no closing line here; its outcome shows only in the returned
            // status.
            return static_cast<DWORD>(MoveCartridge(c.jukeboxName, EndOf(c.moveSource),
                                                    EndOf(c.moveDestination), c.flipFlag));
        case kCmdMoveVolume: {
            // The source of a volume move is a volume name, so only moveSource.name is used and
            // the kind of that end is not looked at.
            const LONG status = MoveVolume(c.moveSource.name.c_str(), EndOf(c.moveDestination));
            if (status != 0)
                Say("\n*** Volume move failed - error %X\n", Hex(status));
            else
                Say("\n*** Volume move completed successfully.\n");
            return static_cast<DWORD>(status);
        }
        case kCmdUnload:
            return UnloadCommand();
        case kCmdListVolumes:
            return ListVolumesCommand();
        case kCmdAddSpace:
            return AddSpaceCommand();
        case kCmdBackup:
            return BackupCommand();
        case kCmdListJukebox:
            Say("\n*** NOT IMPLEMENTED YET ***\n");
            return 0;
        case kCmdInventory:
        case kCmdAddCartridge:
            return JukeboxCommand(code);
        case kCmdSecure:
            return SecureCommand();
        case kCmdTest:
            return TestCommand();
        case kCmdAssimilate:
            return AssimilateCommand();
        case kCmdRecover:
            return RecoverCommand();
    }
    return ERROR_INVALID_FUNCTION;
}
