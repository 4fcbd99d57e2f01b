// The Tessard server program: parses its command line, runs one command and
// ends the process with that command's status. It lives with the client
// interface, the highest layer it is made of, so it can put the interface's
// start-up and stop into the service core's run loop.
#include "tessard/tessard.h"
#include "platform/jukedrive.h"
#include "platform/process.h"
#include "tessard/runloop.h"
#include "zeprpc/init.h"

int main(int argc, char** argv) {
    // The optical drives of this machine are the jukebox emulator's: no
    // other device backend serves drive letters yet.
    InstallEmulatedDrives();
    ServerParts& parts = RunLoopParts();
    parts.rpcStartThread = RPCSTARTUP;
    parts.stopListening = ZepStopListening;
    ExitProcess(TessardMain(argc, argv));
}
