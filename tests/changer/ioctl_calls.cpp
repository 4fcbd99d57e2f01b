/*
 * Builds request buffers and sends them through DeviceIoControl, turning the outcome into one
 * result that tests can check.
 */
#include "ioctl_calls.h"

#include <cstring>

#include "platform/errors.h"

IoctlResult SendIoctl(HANDLE h, DWORD code, std::vector<BYTE> input, DWORD outputSize) {
    IoctlResult r;
    r.output.assign(outputSize, 0);
    DWORD returned = 0;
    // Cleared first, so that an error read after a failure is not left from an earlier call.
    SetLastError(0);
    r.ok = DeviceIoControl(h, code, input.empty() ? nullptr : input.data(), DWORD(input.size()),
                           outputSize ? r.output.data() : nullptr, outputSize, &returned, nullptr);
    r.error = r.ok ? 0 : GetLastError();
    r.output.resize(returned);
    return r;
}

std::vector<BYTE> MoveInput(WORD from, WORD to) {
    std::vector<BYTE> in(8, 0);
    // The leading 1 is the transport; the last two bytes stay zero, so the cartridge is not turned
    // over.
    const WORD words[] = {1, from, to};
    std::memcpy(in.data(), words, 6);
    return in;
}

std::vector<BYTE> ElementStatusInput(BYTE type, WORD address) {
    std::vector<BYTE> in(100, 0);
    in[8] = type;
    std::memcpy(&in[16], &address, 2);
    return in;
}
