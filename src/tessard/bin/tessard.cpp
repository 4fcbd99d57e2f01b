// The Tessard server program: parses its command line, runs one command and
// ends the process with that command's status. The client interface's
// start-up and stop go into the run loop here, above the service core.
#include "tessard/tessard.h"
#include "platform/process.h"
#include "tessard/runloop.h"
#include "zeprpc/init.h"

int main(int argc, char** argv) {
    ServerParts& parts = RunLoopParts();
    parts.rpcStartThread = RPCSTARTUP;
    parts.stopListening = ZepStopListening;
    ExitProcess(TessardMain(argc, argv));
}
