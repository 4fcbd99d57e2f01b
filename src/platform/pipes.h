// Named pipes: "\\.\pipe\NAME" is a Unix socket at TESSARD_HOME/pipe/name
// (lower-case), SOCK_SEQPACKET for message-type pipes and SOCK_STREAM for
// byte-type ones. A server creates instances (one socket shared by the
// instances of a name in this process) and connects each to one client;
// clients open, read, write and transact. Socket mode bits stand for the DACL:
// a null DACL opens the pipe to every local user, anything else to the
// owner alone; servers that admit more check the peer's identity. Handles are
// never inherited by child processes. A handle made with FILE_FLAG_OVERLAPPED
// has its connects, reads and writes pend (ERROR_IO_PENDING) until they can
// finish, each then filling its OVERLAPPED and setting its event, so a thread
// can wait on one beside other events; CancelIoEx ends them. Thread-safe: one
// thread may read while another writes the same handle.
#pragma once

#include <string>

#include "platform/files.h"
#include "platform/handle.h"
#include "platform/nttypes.h"

// Open modes of CreateNamedPipeA (with FILE_FLAG_WRITE_THROUGH and
// FILE_FLAG_OVERLAPPED of the files module, which are accepted).
constexpr DWORD PIPE_ACCESS_INBOUND = 0x1;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
static_assert((FILE_FLAG_FIRST_PIPE_INSTANCE &
               (FILE_FLAG_REGULAR_FILE_ONLY | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED |
                PIPE_ACCESS_DUPLEX)) == 0,
              "the first-instance flag shares a bit with another open mode");

// Pipe modes.
constexpr DWORD PIPE_TYPE_BYTE = 0x0;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x4;
constexpr DWORD PIPE_READMODE_BYTE = 0x0;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
constexpr DWORD PIPE_WAIT = 0x0;
constexpr DWORD PIPE_NOWAIT = 0x1;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

// Creates one server instance of a pipe. The first instance of a name fixes
// its type and instance limit; a name whose socket another live process
// serves is refused (ERROR_ACCESS_DENIED), while a socket left by a process
// that ended is replaced. Too many instances give ERROR_PIPE_BUSY.
// PIPE_NOWAIT is refused (ERROR_NOT_SUPPORTED). INVALID_HANDLE_VALUE on
// failure.
HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                        SECURITY_ATTRIBUTES* security);

// Waits for a client on a server instance. TRUE when one connected; FALSE
// with ERROR_PIPE_CONNECTED when one is connected already. On an overlapped
// handle the OVERLAPPED (its hEvent a manual-reset event) is required: the
// call gives ERROR_IO_PENDING and sets the event when a client came, or
// FALSE with ERROR_PIPE_CONNECTED (the event set too) when one was already
// waiting. On any other handle it blocks and an OVERLAPPED only learns the
// outcome.
BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped);

// The outcome of an overlapped operation on a pipe handle; with wait, blocks
// until it is known, else ERROR_IO_INCOMPLETE while it is under way.
BOOL GetOverlappedResult(HANDLE pipe, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);

// Ends the handle's pending operations, that of one OVERLAPPED or all of
// them (null, which ends the handle's flushes too): each completes with
// ERROR_OPERATION_ABORTED (a write's count says how much went) before this
// returns. ERROR_NOT_FOUND when none pends. Closing a handle does the same;
// operations of other handles never pend.
BOOL CancelIoEx(HANDLE handle, OVERLAPPED* overlapped);

// Drops the instance's client (its reads then see the pipe ended once they
// have read what was written before) so the instance can be connected
// again; what pends on the instance ends with ERROR_PIPE_NOT_CONNECTED. A
// server that admits only some peers drops the others so, unanswered.
BOOL DisconnectNamedPipe(HANDLE pipe);

// TRUE when a server serves the pipe (ERROR_FILE_NOT_FOUND when none does).
// Connections queue at the socket, so a served pipe is never busy to a client.
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeOut);

// Opens a client end, as CreateFileA does for a pipe name ("\\.\pipe\NAME",
// or this computer's name in any case for the dot; NAME may hold folders):
// access GENERIC_READ and/or GENERIC_WRITE, flags FILE_FLAG_OVERLAPPED for an
// overlapped handle. Byte read mode until SetNamedPipeHandleState says
// otherwise. ERROR_FILE_NOT_FOUND when no server serves the name.
HANDLE OpenNamedPipeA(LPCSTR name, DWORD access, DWORD flags);

// Sets the read mode (PIPE_READMODE_MESSAGE only on message-type pipes); the
// collection arguments must be null.
BOOL SetNamedPipeHandleState(HANDLE pipe, DWORD* mode, DWORD* maxCollectionCount,
                             DWORD* collectDataTimeout);

// Reads and writes on a pipe handle (ReadFile/WriteFile route here for pipe
// handles). In message read mode a message longer than the buffer fills it
// and fails with ERROR_MORE_DATA; the rest comes with the next reads. A read
// whose peer has gone fails with ERROR_BROKEN_PIPE, a write with ERROR_NO_DATA;
// on an instance without a client, ERROR_PIPE_LISTENING (never connected) or
// ERROR_PIPE_NOT_CONNECTED. On an overlapped handle the OVERLAPPED is
// required: TRUE when the operation finished at once, else ERROR_IO_PENDING
// until the data came or went (a byte-mode write pends until all of it is
// in the pipe); reads, and writes, complete in the order they began. On any
// other handle they finish before they return, an OVERLAPPED only learning
// the outcome.
BOOL ReadPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped);
BOOL WritePipe(HANDLE pipe, const void* buffer, DWORD size, DWORD* written, OVERLAPPED* overlapped);
// Waits until the peer has read everything written (or has gone: TRUE). It
// blocks even on an overlapped handle, as on NT, and ends FALSE with
// ERROR_OPERATION_ABORTED when another thread cancels the handle's I/O
// (CancelIoEx with a null OVERLAPPED) or closes it, and with
// ERROR_PIPE_NOT_CONNECTED when the server disconnects the client.
BOOL FlushPipe(HANDLE pipe);

// Writes one message and reads the reply on a handle in message read mode.
BOOL TransactNamedPipe(HANDLE pipe, const void* in, DWORD inSize, void* out, DWORD outSize,
                       DWORD* read, OVERLAPPED* overlapped);

// Opens a message pipe, writes one message, reads one reply and closes. A
// longer reply fills the buffer and fails with ERROR_MORE_DATA.
BOOL CallNamedPipeA(LPCSTR name, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* read, DWORD timeOut);

// The identity of the process at the other end, from the kernel.
struct PipePeer {
    DWORD processId;
    DWORD userId;
    DWORD groupId;
};
BOOL GetNamedPipePeer(HANDLE pipe, PipePeer* peer);
// Whether the peer is root or runs as this process's own account.
bool PipePeerIsRootOrSelf(const PipePeer& peer);
BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* processId);

// Makes the calling thread act as the connected client (a token built from
// the peer's kernel credentials) until RevertToSelf.
BOOL ImpersonateNamedPipeClient(HANDLE pipe);

// The socket path a pipe name stands for, or "" (ERROR_INVALID_NAME) when the
// name is not a local pipe name.
std::string NamedPipeSocketPath(const std::string& name);
