/*
 * Moves one transfer's data through a named pipe in blocks of at most ZEP_TRANSFER_BLOCK bytes.
 * The two block loops know nothing of files: a callback takes or supplies each block, and the file
 * variants are those loops with a callback over WriteFile or ReadFile. Both loops zero the byte
 * count first, open the pipe through one helper that checks the name, and close it once on the way
 * out.
 */
#include "platform/zeppipe.h"

#include <strings.h>

#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/pipes.h"

namespace {

// "\\HOST\pipe\..." with something after the pipe folder.
bool IsPipeName(const std::string& name) {
    if (name.size() < 3 || name[0] != '\\' || name[1] != '\\') return false;
    const size_t host = name.find('\\', 2);
    if (host == std::string::npos || host == 2) return false;
    const size_t pipe = name.find('\\', host + 1);
    // For "\\HOST\pipe\x" `host` is 6 and `pipe` is 11, so the four characters from 7 are
    // compared, without regard to case, and index 12 must still lie inside the name.
    return pipe != std::string::npos && pipe + 1 < name.size() &&
           strcasecmp(name.substr(host + 1, pipe - host - 1).c_str(), "pipe") == 0;
}

// Opens a transfer pipe; the handle or INVALID_HANDLE_VALUE with the error.
HANDLE OpenTransferPipe(const std::string& pipeName, DWORD access, DWORD* error) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    if (!IsPipeName(pipeName)) {
        *error = ERROR_INVALID_NAME;
    } else if ((pipe = OpenNamedPipeA(pipeName.c_str(), access, 0)) == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
    } else {
        *error = ERROR_SUCCESS;
    }
    return pipe;
}

}  // namespace

// The order of the tests matters: an empty reply means blocks even when the client sent an empty
// name too, and a pipe name counts as a pipe even when it equals what was sent. The path
// comparison is exact, so a change of case alone gives kUnknown.
ZepChannel ZepChannelOf(const std::string& sent, const std::string& returned) {
    if (returned.empty()) return ZepChannel::kBlocks;
    if (IsPipeName(returned)) return ZepChannel::kPipe;
    if (returned == sent) return ZepChannel::kClientPath;
    return ZepChannel::kUnknown;
}

DWORD ZepPipeReceive(const std::string& pipeName,
                     const std::function<bool(const BYTE* data, DWORD size)>& sink,
                     ULONGLONG* bytes) {
    *bytes = 0;
    DWORD error;
    HANDLE pipe = OpenTransferPipe(pipeName, GENERIC_READ, &error);
    if (pipe == INVALID_HANDLE_VALUE) return error;
    std::vector<BYTE> block(ZEP_TRANSFER_BLOCK);
    for (;;) {
        DWORD n = 0;
        if (!ReadPipe(pipe, block.data(), ZEP_TRANSFER_BLOCK, &n, nullptr)) {
            // The server ends the pipe once everything is sent.
            error = GetLastError() == ERROR_BROKEN_PIPE ? ERROR_SUCCESS : GetLastError();
            break;
        }
        *bytes += n;
        // A read of zero bytes is not the end and is not handed on. A block the sink refuses has
        // already been counted in *bytes.
        if (n > 0 && !sink(block.data(), n)) {
            error = ERROR_OPERATION_ABORTED;
            break;
        }
    }
    CloseHandle(pipe);
    return error;
}

DWORD ZepPipeSend(const std::string& pipeName,
                  const std::function<DWORD(BYTE* buffer, DWORD size, DWORD* got)>& source,
                  ULONGLONG* bytes) {
    *bytes = 0;
    DWORD error;
    HANDLE pipe = OpenTransferPipe(pipeName, GENERIC_WRITE, &error);
    if (pipe == INVALID_HANDLE_VALUE) return error;
    std::vector<BYTE> block(ZEP_TRANSFER_BLOCK);
    for (;;) {
        DWORD got = 0;
        // At the normal end `error` holds the ERROR_SUCCESS the source just returned, so this one
        // assignment sets the result for both ways out.
        if ((error = source(block.data(), ZEP_TRANSFER_BLOCK, &got)) != ERROR_SUCCESS || got == 0)
            break;
        DWORD n = 0;
        if (!WritePipe(pipe, block.data(), got, &n, nullptr)) {
            error = GetLastError();
            break;
        }
        *bytes += n;
    }
    // Closing is the end of the data: what was written still reaches the server.
    CloseHandle(pipe);
    return error;
}

DWORD ZepPipeReceiveToFile(const std::string& pipeName, HANDLE file, ULONGLONG* bytes) {
    DWORD error = ERROR_SUCCESS;
    const DWORD received = ZepPipeReceive(
        pipeName,
        [&](const BYTE* data, DWORD size) {
            DWORD n = 0;
            if (WriteFile(file, data, size, &n, nullptr) && n == size) return true;
            error = n == size ? GetLastError() : ERROR_DISK_FULL;
            return false;
        },
        bytes);
    // A refused block makes ZepPipeReceive return only ERROR_OPERATION_ABORTED, so the error kept
    // by the sink goes first.
    return error != ERROR_SUCCESS ? error : received;
}

DWORD ZepPipeSendFile(const std::string& pipeName, HANDLE file, ULONGLONG* bytes) {
    return ZepPipeSend(
        pipeName,
        [file](BYTE* buffer, DWORD size, DWORD* got) {
            // At the end of the file ReadFile succeeds with zero bytes, which is the *got of 0
            // that ends the send.
            return ReadFile(file, buffer, size, got, nullptr) ? ERROR_SUCCESS : GetLastError();
        },
        bytes);
}
