// The console commands of the entry point (command codes 6 to 19): each
// starts administrator mode as far as it needs, brings the storage manager up
// to its level, runs its body and prints its lines; the status is the exit
// code.
#pragma once

#include "platform/nttypes.h"

DWORD RunConsoleCommand(int code);
