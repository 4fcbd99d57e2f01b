// The server program's entry point: the command line (service and event-source
// names, one command code and its arguments), the usage text, and the
// dispatch of each command code to its body. The parse runs once on the main
// thread before anything else; its values are then only read, except the
// exit and recovery-mode flags.
#pragma once

#include <atomic>
#include <string>

#include "platform/nttypes.h"

// Command codes.
enum TessardCommand : int {
    kCmdRefused = 0,
    kCmdListServices = 1,
    kCmdInstall = 2,
    kCmdUninstall = 3,
    kCmdRunServer = 4,
    kCmdAdminPipe = 5,
    kCmdVolumeReport = 6,
    kCmdMoveCartridge = 7,
    kCmdMoveVolume = 8,
    kCmdUnload = 9,
    kCmdListVolumes = 10,
    kCmdAddSpace = 11,
    kCmdBackup = 12,
    kCmdListJukebox = 13,
    kCmdInventory = 14,
    kCmdAddCartridge = 15,
    kCmdSecure = 16,
    kCmdTest = 17,
    kCmdAssimilate = 18,
    kCmdRecover = 19,
};

// One place in a jukebox named by -move.
struct MoveEnd {
    enum Kind { kNone, kMailslot, kSlot, kDrive, kVolume } kind = kNone;
    int slot = 0;      // 0-based storage slot (kSlot)
    std::string name;  // "E:" (kDrive) or a volume name (kVolume)
};

constexpr size_t kCmdNameChars = 33;  // drive, volume and volume-set names are cut to this

struct TessardCommandLine {
    std::string serviceName;
    std::string eventSourceName;
    int command = kCmdRunServer;
    const char* firstArgument = nullptr;   // -i drive, -volreport target, -recover target
    const char* secondArgument = nullptr;  // -i folder, -volreport option
    std::string folder;                    // -i folder when only a drive is given
    std::string executablePath;
    const char* jukeboxName = nullptr;
    std::string driveName;
    std::string volumeName;
    std::string volumeSetName;
    std::string restoreSource;
    LONG maxAllow = -1;
    LONG maxCreate = -1;
    DWORD optionFlag = 0;
    DWORD flipFlag = 0;
    MoveEnd moveSource;
    MoveEnd moveDestination;
    DWORD recoverSwitch = 0;
    BOOL hiddenAllowed = FALSE;
    const char* testDrive = nullptr;
    int testSlot1 = 65535;
    int testSlot2 = 65535;
    const char* testFile = nullptr;
    DWORD serviceMode = 1;
};

extern TessardCommandLine CommandLine;
// Set by the server run loop when the service ran and stopped.
extern std::atomic<DWORD> ServiceExitFlag;
// While set, volume code accepts a backup copy or a time-last-modified or
// serial-number mismatch instead of refusing the volume.
extern std::atomic<DWORD> RecoveryMode;

// Fills CommandLine; prints its own messages. Returns the command code, 0
// when the command line was refused.
int ParseCommandLine(int argc, char** argv);
void PrintUsage(const char* executable_path);

// Parses and runs one command; returns the process's exit status.
DWORD TessardMain(int argc, char** argv);
