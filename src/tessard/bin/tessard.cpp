// The Tessard server program: parses its command line, runs one command and
// ends the process with that command's status.
#include "platform/jukedrive.h"
#include "platform/process.h"
#include "tessard/tessard.h"

int main(int argc, char** argv) {
    // The optical drives of this machine are the jukebox emulator's: no
    // other device backend serves drive letters yet.
    InstallEmulatedDrives();
    ExitProcess(TessardMain(argc, argv));
}
