// Control requests as a client of \\.\CHANGERn sends them, for the tests that
// drive a changer through the devices module.
#pragma once

#include <vector>

#include "platform/devices.h"
#include "platform/nttypes.h"

struct IoctlResult {
    BOOL ok;
    DWORD error;
    std::vector<BYTE> output;
};

// One DeviceIoControl; the output is cut to the bytes returned.
IoctlResult SendIoctl(HANDLE h, DWORD code, std::vector<BYTE> input, DWORD outputSize);

// The input of a move of one cartridge between two element addresses.
std::vector<BYTE> MoveInput(WORD from, WORD to);

// The input asking the status of one element of the given type.
std::vector<BYTE> ElementStatusInput(BYTE type, WORD address);
