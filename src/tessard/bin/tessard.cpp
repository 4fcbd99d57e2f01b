// The Tessard server program: parses its command line, runs one command and
// ends the process with that command's status.
#include "tessard/tessard.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    ExitProcess(TessardMain(argc, argv));
}
