// The client library's end of a per-transfer pipe: the channel a BeginGet or
// BeginSave reply names in its file name when the server moves the image
// through a pipe of its own ("\\COMPUTER\pipe\Tessard\1a2b"). A get pipe is
// read to its end, which is the end of the data; a save pipe is written and
// closed, which ends the data for the server. Either way EndGet or EndSave
// then gives the transfer's status. Each call is one thread's.
#pragma once

#include <functional>
#include <string>

#include "platform/handle.h"
#include "platform/nttypes.h"

// The size of the blocks a transfer moves, on every channel.
constexpr DWORD ZEP_TRANSFER_BLOCK = 60000;

// The channel a Begin call chose, told from the file name the client sent and
// the one it got back: its own path unchanged (the server copied to or from
// it), a pipe name, or nothing (RPC blocks). Anything else is kUnknown.
enum class ZepChannel { kClientPath, kPipe, kBlocks, kUnknown };
ZepChannel ZepChannelOf(const std::string& sent, const std::string& returned);

// Reads a get pipe to its end, handing each block as it comes to `sink`,
// which returns false to stop early (then ERROR_OPERATION_ABORTED). The bytes
// that came go to *bytes. ERROR_SUCCESS, or the Win32 error of the open (a
// name of another computer is ERROR_BAD_NETPATH) or of a read.
DWORD ZepPipeReceive(const std::string& pipeName,
                     const std::function<bool(const BYTE* data, DWORD size)>& sink,
                     ULONGLONG* bytes);

// Writes what `source` gives into a save pipe, one block at a time, and
// closes it. `source` fills up to `size` bytes and sets *got, 0 at the end,
// returning 0 or a Win32 error that ends the send with it. The bytes written
// go to *bytes. A server that stopped reading gives ERROR_NO_DATA.
DWORD ZepPipeSend(const std::string& pipeName,
                  const std::function<DWORD(BYTE* buffer, DWORD size, DWORD* got)>& source,
                  ULONGLONG* bytes);

// The same with an open file: a get pipe's data written to it from its
// pointer on, a save pipe's read from it from its pointer to its end.
DWORD ZepPipeReceiveToFile(const std::string& pipeName, HANDLE file, ULONGLONG* bytes);
DWORD ZepPipeSendFile(const std::string& pipeName, HANDLE file, ULONGLONG* bytes);
