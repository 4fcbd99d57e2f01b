// Administrator mode: the setup program starts the server program with the
// service name and -I; the server then serves "\\.\PIPE\zepAdmin", carrying
// out one numbered request of fixed layout at a time on the main thread and
// answering each with one reply, until Exit. AdminStart is also the common
// start of the one-shot console commands.
//
// The pipe serves root and the server's own account only: the peer's kernel
// identity is checked before anything is read. Every text field is read
// within its field and must end there; the SQL password of requests 5 and 12
// is never shown and the request is zeroed once carried out.
#pragma once

#include <cstddef>

#include "platform/nttypes.h"

constexpr char kAdminPipeName[] = "\\\\.\\PIPE\\zepAdmin";
constexpr DWORD kAdminRequestBytes = 2052;
constexpr DWORD kAdminReplyBytes = 4076;
constexpr DWORD kAdminFailureTextChars = 2044;

// Request codes.
enum AdminRequestCode : DWORD {
    kAdminPing = 0,
    kAdminExit = 1,
    kAdminDbExists = 2,
    kAdminListDbDevices = 3,
    kAdminGetDbDeviceInfo = 4,
    kAdminInstallService = 5,
    kAdminAccount = 6,
    kAdminAddVolSet = 7,
    kAdminAddDrive = 8,
    kAdminAddFixedVolume = 9,
    kAdminMoveCartridge = 10,
    kAdminAddCartridge = 11,
    kAdminConnectDatabase = 12,
    kAdminSecureFrontPanel = 13,
    kAdminInventoryJukebox = 14,
    kAdminEnumServers = 15,
    kAdminSetSqlServer = 16,
    kAdminFindJukes = 18,
    kAdminGetVolInfo = 19,
};

// Prints the banner, binds the settings to the service, names the thread
// "ADMIN" and reports the start with the command line; with connectDatabase
// connects the query engine (a failure is fatal). With pipeMode it then
// serves the pipe and ends the process with AdminPipeServer's status; without
// it returns.
void AdminStart(BOOL pipeMode, BOOL connectDatabase);

// Serves the pipe until Exit: 0, or the Win32 error of a failed read or of a
// pipe that could not be made.
DWORD AdminPipeServer();

// Carries out one request of `size` bytes (at most kAdminRequestBytes) and
// fills `reply` (kAdminReplyBytes, zero-filled to the reply's length);
// returns the reply's length. *exit is set by Exit. The request is zeroed
// before this returns.
DWORD AdminCarryOut(BYTE* request, DWORD size, BYTE* reply, bool* exit);

// The failure text of a status: the server's string-table text for 12288 to
// 13567 when it has one, else the system's text, else "%ld (0x%x)".
void AdminFailureText(DWORD status, char* text, size_t size);
