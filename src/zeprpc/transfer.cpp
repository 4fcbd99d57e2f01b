/*
 * Moves document images between client and server over one of three channels: a direct copy to or
 * from a path the client names, a named pipe served by its own thread, or blocks carried by
 * separate calls. A begin procedure hangs one Transfer on the session's context, opens a
 * transaction on the document and picks the channel; the matching end procedure stops the pipe
 * thread, commits or gives up the transaction and frees the Transfer. Calls run under the
 * context's callLock, but the pipe thread works between them without it, so its results are read
 * after it has ended.
 */
#include "zeprpc/transfer.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/fileidentity.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/pipes.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "tessard/tessard.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstring.h"
#include "zeprpc/cdoc.h"
#include "zeprpc/init.h"
#include "zeprpc/session.h"

namespace {

constexpr char MODULE[] = "transfer";
// Milliseconds. It is the pipe's default time-out, which applies to clients that wait for a free
// instance without naming a time of their own; it doesn't limit how long the server waits for a
// connection.
constexpr DWORD kPipeTimeOut = 10000;
// A small stack is enough because the block buffer comes from TQnew and not from the thread's
// stack.
constexpr size_t kPipeStack = 128 * 1024;
// After EndSave asks a save pipe to end, what its client already wrote
// still counts: each further read may take this long to come.
constexpr DWORD kDrainMs = 2000;

bool TraceDocuments() {
    return TraceOn(ZEP_TRACE_DOCUMENTS);
}

void Trace(DWORD flags, LONG status, const char* text) {
    ErrorRecord* r = ErrorThreadRecord();
    ErrorSet(r, status, text, MODULE, __LINE__);
    ErrorReport(r, flags, 0);
}

// The context holds the transfer as an untyped pointer, and the cast back is made here. Null means
// that the session has no transfer under way.
Transfer* TransferOf(UserContext* c) {
    return static_cast<Transfer*>(c->transfer);
}

// Kilobytes as the statistics count them: any part of one counts whole.
DWORD Kilobytes(DWORD bytes) {
    // The sum is made in 64 bits because adding 1023 to a count near the top of a DWORD would wrap
    // to a small number. 0 bytes give 0, 1 and 1024 give 1, and 1025 gives (1025 + 1023) / 1024 =
    // 2.
    return static_cast<DWORD>((static_cast<ULONGLONG>(bytes) + 1023) / 1024);
}

// Books one ended transfer in the group for its channel and direction. The clock is stopped before
// the lock is taken, so waiting for the statistics doesn't lengthen the measured time, and the
// three totals of the group change together under the lock. It reads t->bytes without protection,
// which needs the pipe thread to have ended.
void AddTransferStatistics(Transfer* t) {
    DWORD ms = t->timer.Stop();
    const bool get = t->direction == ZEP_GET;
    StatsGuard g(RpcStatistics.lock);
    StatsTransferGroup& group = t->channel == ZEP_CHANNEL_CLIENT_PATH
                                    ? (get ? RpcStatistics.RedirGet : RpcStatistics.RedirPut)
                                : t->channel == ZEP_CHANNEL_PIPE
                                    ? (get ? RpcStatistics.PipeGet : RpcStatistics.PipePut)
                                    : (get ? RpcStatistics.RpcGet : RpcStatistics.RpcPut);
    group.Cnt++;
    group.KB += Kilobytes(t->bytes);
    group.TotTime += ms;
}

// Counts a pipe server in and moves the peak along under the same lock, so that two servers
// starting together cannot lose the higher value. With 3 running and a peak of 3, the next one
// makes both 4. LowerTransfers must follow once for each call.
void RaiseTransfers() {
    StatsGuard g(RpcStatistics.lock);
    DWORD now = ++RpcStatistics.CurTransfers;
    if (now > RpcStatistics.MaxTransfers) RpcStatistics.MaxTransfers = now;
}

void LowerTransfers() {
    StatsGuard g(RpcStatistics.lock);
    RpcStatistics.CurTransfers--;
}

void TraceFinished(const char* what, const Uuid& id, SHORT commit) {
    if (!TraceDocuments()) return;
    char text[40];
    FormatUuid(id, text);
    ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                "Finished %s document: %s, Commit = %s", what, text, commit ? "TRUE" : "FALSE");
}

// Detaches the transfer from its context and destroys it. The comparison lets a transfer that was
// not yet attached be freed without touching the context. The pipe thread uses both the Transfer
// and its events, so StopPipe must have run first where a thread was started. The document object
// is not freed here: the caller has already handed it to a node or deleted it.
void FreeTransfer(UserContext* c, Transfer* t) {
    if (c && c->transfer == t) c->transfer = nullptr;
    if (t->readyEvent) CloseHandle(t->readyEvent);
    if (t->abortEvent) CloseHandle(t->abortEvent);
    TQdeleteObject(t);
}

// ---- Pipes ----

// Waits for an overlapped operation or the abort event: 0 done (count in
// *n), WAIT_TIMEOUT when it did not come within `ms`, the abort event's
// index 1 when that came first (the operation then cancelled), or the
// operation's error.
DWORD AwaitIo(HANDLE pipe, OVERLAPPED* ov, HANDLE abort, DWORD ms, DWORD* n) {
    HANDLE events[2] = {ov->hEvent, abort};
    // The operation's event comes first because the wait reports the lowest signalled index: an
    // operation that is already complete wins over an abort that arrives at the same time. Without
    // an abort event just the first entry is waited for.
    DWORD w = WaitForMultipleObjects(abort ? 2 : 1, events, FALSE, ms);
    if (w != WAIT_OBJECT_0) {
        CancelIoEx(pipe, ov);
        // Cancelling merely asks for the end. This waits until the operation is really over,
        // because until then the system may still write to the caller's buffer and to the
        // OVERLAPPED, which the caller is about to reuse or release.
        GetOverlappedResult(pipe, ov, n, TRUE);
        return w == WAIT_TIMEOUT ? WAIT_TIMEOUT : 1;
    }
    if (!GetOverlappedResult(pipe, ov, n, TRUE)) return GetLastError();
    return 0;
}

// Makes the transfer's pipe and waits for its caller to connect: the pipe,
// or INVALID_HANDLE_VALUE (never connected: *aborted, else *error).
HANDLE ServePipe(Transfer* t, DWORD direction, bool* aborted, DWORD* error) {
    // A get's client that did not connect before EndGet gets nothing.
    const DWORD drainMs = direction == PIPE_ACCESS_INBOUND ? kDrainMs : 0;
    *aborted = false;
    *error = 0;
    // Every local user may connect; only the caller's uid is served.
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    // One instance means one client at a time. The pipe is overlapped so that each wait on it can
    // also watch the abort event.
    HANDLE pipe = CreateNamedPipeA(t->pipeName.c_str(), direction | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                   ZEP_BLOCK_SIZE, ZEP_BLOCK_SIZE, kPipeTimeOut, &sa);
    if (pipe == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return INVALID_HANDLE_VALUE;
    }
    OVERLAPPED ov{};
    // Manual reset, as overlapped operations need, and reset by hand before each connection
    // attempt.
    ov.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (!ov.hEvent) {
        *error = GetLastError();
        CloseHandle(pipe);
        return INVALID_HANDLE_VALUE;
    }
    // Releases StartPipe, which hands the pipe's name to the client. It comes after the pipe and
    // its event exist, so a client that gets the name finds a pipe to open, and a failure above
    // ends the thread without this signal.
    SetEvent(t->readyEvent);
    for (;;) {
        ResetEvent(ov.hEvent);
        DWORD status = 0;
        // An overlapped connect normally returns FALSE. ERROR_IO_PENDING means that no client is
        // there yet, and ERROR_PIPE_CONNECTED that one came between the creation of the pipe and
        // this call, which counts as a connection. Any other error ends the serving.
        if (!ConnectNamedPipe(pipe, &ov)) {
            DWORD e = GetLastError();
            if (e == ERROR_IO_PENDING) {
                DWORD n = 0;
                HANDLE events[2] = {ov.hEvent, t->abortEvent};
                // A save's client may have connected, written and closed
                // before the connection was taken: what it sent still counts.
                if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0)
                    status = AwaitIo(pipe, &ov, nullptr, drainMs, &n);
                else
                    status = AwaitIo(pipe, &ov, nullptr, INFINITE, &n);
                // The time-out can arise just after the abort event was seen, since the other wait
                // is unlimited. It is an ordinary end without a client, so it is told apart from
                // an error. The abort event stays set, so a further turn of the loop gets the same
                // short grace period.
                if (status == WAIT_TIMEOUT) *aborted = true;
            } else if (e != ERROR_PIPE_CONNECTED) {
                status = e;
            }
        }
        if (*aborted || status != 0) {
            if (!*aborted) *error = status;
            break;
        }
        PipePeer peer{};
        // The peer's user id must equal the one recorded from the RPC call that began the
        // transfer. A peer that cannot be identified is turned away like a stranger.
        if (GetNamedPipePeer(pipe, &peer) && peer.userId == t->caller.uid) {
            CloseHandle(ov.hEvent);
            return pipe;
        }
        // Another user's process: closed unanswered, and the pipe waits on.
        DisconnectNamedPipe(pipe);
    }
    CloseHandle(ov.hEvent);
    CloseHandle(pipe);
    return INVALID_HANDLE_VALUE;
}

// What both pipe servers hold from their start to every way out: the
// transfer counted, the block buffer, the pipe connected to its caller (or
// why not) and the event of its operations.
struct PipeServing {
    // The count is raised before anything can fail, because the destructor lowers it on every way
    // out. Without a buffer no pipe is made, and both servers therefore test the buffer first: a
    // null buffer means no memory, whatever the pipe fields say.
    PipeServing(Transfer* t, DWORD direction) {
        RaiseTransfers();
        buffer = static_cast<char*>(TQnew(ZEP_BLOCK_SIZE, MODULE, __LINE__));
        if (buffer) pipe = ServePipe(t, direction, &aborted, &error);
        if (pipe != INVALID_HANDLE_VALUE) ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~PipeServing() {
        if (pipe != INVALID_HANDLE_VALUE) {
            // What was written stays readable after the pipe goes, so the
            // end never waits for a client that does not read.
            DisconnectNamedPipe(pipe);
            CloseHandle(pipe);
        }
        if (ov.hEvent) CloseHandle(ov.hEvent);
        TQdelete(buffer);
        LowerTransfers();
    }
    PipeServing(const PipeServing&) = delete;
    PipeServing& operator=(const PipeServing&) = delete;

    char* buffer = nullptr;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    bool aborted = false;
    DWORD error = 0;
    OVERLAPPED ov{};
};

// Sends the whole image to the connected client, block by block, on the pipe thread. A missing
// connection after an abort is a normal end with exit code 0. A failed read is also left in
// t->readError, where EndGetOn finds it after the thread has gone.
DWORD GetPipeServer(Transfer* t) {
    PipeServing serving(t, PIPE_ACCESS_OUTBOUND);
    char* buffer = serving.buffer;
    HANDLE pipe = serving.pipe;
    OVERLAPPED& ov = serving.ov;
    const bool aborted = serving.aborted;
    const DWORD error = serving.error;
    DWORD exitCode = 0;
    if (!buffer) {
        exitCode = TQ_ERROR_NO_MEMORY;
    } else if (pipe == INVALID_HANDLE_VALUE) {
        if (aborted) {
            if (TraceDocuments()) Trace(ERR_TRACE, 0, "Pipe thread terminated without connection");
        } else {
            ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE_LOG, 0, MODULE, __LINE__,
                        "CreateNamedPipe error: %d", static_cast<int>(error));
            exitCode = error;
        }
    } else {
        for (;;) {
            DWORD got = 0;
            if (!t->object->ReadImage(buffer, ZEP_BLOCK_SIZE, &got)) {
                DWORD e = GetLastError();
                ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE_LOG, 0, MODULE, __LINE__,
                            "ReadFile error: %d", static_cast<int>(e));
                // The client's data ends early: EndGet says so.
                t->readError = TQ_ERROR_OPENING_DOCUMENT;
                exitCode = e;
                break;
            }
            // Counts what was read from the image, before the client has taken it.
            t->bytes += got;
            if (got > 0) {
                ResetEvent(ov.hEvent);
                DWORD n = 0, status = 0;
                if (!WritePipe(pipe, buffer, got, &n, &ov)) {
                    DWORD e = GetLastError();
                    // A pending write waits without a time limit, since a slow reader is allowed.
                    // The abort event set by StopPipe is what ends it when the client has stopped
                    // reading.
                    status =
                        e == ERROR_IO_PENDING ? AwaitIo(pipe, &ov, t->abortEvent, INFINITE, &n) : e;
                }
                if (status != 0) {
                    ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE_LOG, 0, MODULE, __LINE__,
                                "WriteFile error: %d",
                                static_cast<int>(status == 1 ? ERROR_OPERATION_ABORTED : status));
                    exitCode = status == 1 ? ERROR_OPERATION_ABORTED : status;
                    break;
                }
            }
            // A short block marks the end of the image. An image of exactly two blocks therefore
            // takes three reads: two full ones and one of 0 bytes, for which nothing is written.
            if (got < ZEP_BLOCK_SIZE) break;
        }
    }
    return exitCode;
}

// Stores what the client writes until the client closes its end. Failures go to t->pipeError, and
// EndSaveOn refuses to commit when it is set, so an incomplete image is not stored as a finished
// one.
DWORD PutPipeServer(Transfer* t) {
    PipeServing serving(t, PIPE_ACCESS_INBOUND);
    char* buffer = serving.buffer;
    HANDLE pipe = serving.pipe;
    OVERLAPPED& ov = serving.ov;
    const bool aborted = serving.aborted;
    const DWORD error = serving.error;
    DWORD exitCode = 0;
    if (!buffer) {
        exitCode = static_cast<DWORD>(-1);
        t->pipeError = TQ_ERROR_NO_MEMORY;
    } else if (pipe == INVALID_HANDLE_VALUE) {
        if (aborted) {
            // No client came even in the grace period after the abort, so there is no image to
            // commit. The exit code stays 0, but the error makes EndSaveOn give the save up.
            t->pipeError = TQ_ERROR_PIPE_NO_DATA;
            if (TraceDocuments())
                Trace(ERR_TRACE, TQ_ERROR_PIPE_NO_DATA,
                      "Pipe thread terminated without connection");
        } else {
            exitCode = static_cast<DWORD>(-1);
            t->pipeError = static_cast<LONG>(error);
            Trace(ERR_ALL, static_cast<LONG>(error), "Named Pipe Put: CreateNamedPipe error");
        }
    } else {
        bool draining = false;
        for (;;) {
            ResetEvent(ov.hEvent);
            DWORD n = 0, status = 0;
            if (!ReadPipe(pipe, buffer, ZEP_BLOCK_SIZE, &n, &ov)) {
                DWORD e = GetLastError();
                if (e == ERROR_IO_PENDING) {
                    // Until the end is asked for, a read may wait for any time. While draining,
                    // the abort event is left out because it stays set and would end each wait at
                    // once; the time limit takes its place.
                    status = AwaitIo(pipe, &ov, draining ? nullptr : t->abortEvent,
                                     draining ? kDrainMs : INFINITE, &n);
                    if (status == 1) {
                        // Asked to end: what the client already sent is read.
                        draining = true;
                        continue;
                    }
                } else {
                    status = e;
                }
            }
            // A broken or disconnected pipe is how a byte pipe shows the end of data: the client
            // closed its end after its last write. This is the regular way out of the loop, with
            // no error set.
            if (status == ERROR_BROKEN_PIPE || status == ERROR_PIPE_NOT_CONNECTED) break;
            if (status != 0) {
                exitCode = static_cast<DWORD>(-1);
                // A client still sending when the save ended left it short.
                t->pipeError =
                    status == WAIT_TIMEOUT ? TQ_ERROR_PIPE_DATA_WAITING : static_cast<LONG>(status);
                Trace(ERR_ALL, t->pipeError, "Named Pipe Put: ReadFile error");
                break;
            }
            // An empty write by the client completes a read with 0 bytes. It is not the end of the
            // data, so reading goes on.
            if (n == 0) continue;
            t->bytes += n;
            DWORD written = 0;
            if (!t->object->WriteImage(buffer, n, &written) || written != n) {
                DWORD e = GetLastError();
                exitCode = static_cast<DWORD>(-1);
                // A short write counts as a full disk whatever the last error says. Other errors
                // are passed on as they are, for example when the write fails although the full
                // count was reported.
                t->pipeError = written != n || e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL
                                   ? TQ_ERROR_SERVER_DISK_FULL
                                   : static_cast<LONG>(e);
                Trace(ERR_ALL, t->pipeError, "Named Pipe Put: WriteFile error");
                break;
            }
        }
    }
    return exitCode;
}

// Thread routine of a get. The thread reads the context's name without the callLock, so the
// context must outlive the thread; the end procedures see to that by waiting for it in StopPipe.
DWORD GetPipeThread(LPVOID argument) {
    auto* t = static_cast<Transfer*>(argument);
    ErrorSetThreadName(ErrorThreadRecord(), "%s <%s>", t->context->userName,
                       ProtocolName(t->context));
    return GetPipeServer(t);
}

DWORD PutPipeThread(LPVOID argument) {
    auto* t = static_cast<Transfer*>(argument);
    ErrorSetThreadName(ErrorThreadRecord(), "%s <%s>", t->context->userName,
                       ProtocolName(t->context));
    return PutPipeServer(t);
}

// The pipe's names, from a counter (no two transfers of the process share
// one): "\\.\pipe\" + 8 characters of the service + "\" + hex, and the same
// with the computer's name for the client.
void NamePipe(Transfer* t) {
    static std::atomic<DWORD> next{1};
    char id[16];
    // The counter is written in hex: the 26th transfer gets "1a". A service named "ABCDEFGHIJ"
    // then gives "\\.\pipe\ABCDEFGH\1a". The server opens the local form, and the client is sent
    // the form with the computer's name.
    std::snprintf(id, sizeof id, "%lx", static_cast<unsigned long>(next++));
    std::string service = CommandLine.serviceName.substr(0, 8);
    t->pipeName = "\\\\.\\pipe\\" + service + "\\" + id;
    t->clientPipe = "\\\\" + ComputerName().substr(0, 47) + "\\pipe\\" + service + "\\" + id;
}

// Starts the pipe thread and waits until its pipe waits for the client;
// fileName gets the pipe's name, or stays empty when there is none.
void StartPipe(Transfer* t, char* fileName, bool save) {
    t->readyEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Manual reset, so that once StopPipe sets it, every later wait of the thread sees it too.
    t->abortEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The channel is still blocks here and the file name still empty, so the transfer carries on
    // without a pipe. FreeTransfer closes whichever event was made.
    if (!t->readyEvent || !t->abortEvent) return;
    NamePipe(t);
    t->channel = ZEP_CHANNEL_PIPE;
    t->pipeThread =
        CreateThread(nullptr, kPipeStack, save ? PutPipeThread : GetPipeThread, t, 0, nullptr);
    if (!t->pipeThread) {
        if (save)
            Trace(ERR_ALL, static_cast<LONG>(GetLastError()), "CreateThread failed");
        else
            ErrorPrintf(ErrorThreadRecord(), 0, ERR_ALL, 0, MODULE, __LINE__,
                        "CreateThread error: 0x%04x", static_cast<unsigned>(GetLastError()));
        t->channel = ZEP_CHANNEL_BLOCKS;
    } else {
        std::snprintf(fileName, RPC_FILE_NAME_SIZE, "%s", t->clientPipe.c_str());
        // The ready event comes first, so a thread that became ready and has already ended still
        // counts as started. Index 1 means that the thread ended without offering a pipe: the name
        // is taken back and the transfer falls to blocks. Waiting for the thread as well keeps a
        // failed creation from blocking this call for good.
        HANDLE events[2] = {t->readyEvent, t->pipeThread};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            fileName[0] = '\0';
            WaitForSingleObject(t->pipeThread, INFINITE);
            CloseHandle(t->pipeThread);
            t->pipeThread = nullptr;
            t->channel = ZEP_CHANNEL_BLOCKS;
        }
    }
    // The thread signals this event once, before it waits for its client, so it has no more use
    // for it when the wait above returns.
    CloseHandle(t->readyEvent);
    t->readyEvent = nullptr;
}

// Ends the pipe thread, whatever it is doing.
void StopPipe(Transfer* t) {
    // Makes a repeated call, or one for a transfer without a pipe, do nothing. The error paths of
    // the begin procedures rely on this.
    if (!t->pipeThread) return;
    SetEvent(t->abortEvent);
    WaitForSingleObject(t->pipeThread, INFINITE);
    CloseHandle(t->pipeThread);
    t->pipeThread = nullptr;
}

FileIdentity IdentityOf(const TransferCaller& caller) {
    FileIdentity id;
    id.uid = caller.uid;
    id.gid = caller.gid;
    id.groups = caller.groups;
    return id;
}

// The client-path copy, which only a caller the file system knows gets.
DWORD CopyClientPath(Transfer* t, const char* path, bool save, ULONGLONG* copied) {
    *copied = 0;
    // The copy is made under the client's own user and groups, so both the caller's identity and
    // the system's support for taking it on are needed. The refusal is not final: ChooseChannel
    // falls back to another channel.
    if (!t->caller.known || !FileIdentityOffered()) return ERROR_ACCESS_DENIED;
    if (DWORD e = CheckClientPath(path)) return e;
    HANDLE file = t->object->ImageFile();
    return save ? CopyFromClientPath(path, IdentityOf(t->caller), file, copied)
                : CopyToClientPath(file, path, IdentityOf(t->caller), copied);
}

// The channel choice of both directions.
LONG ChooseChannel(UserContext* c, Transfer* t, char* fileName, DWORD size, bool save) {
    // fileName is read and written. On entry it holds a client path, one of two forcing words or
    // nothing; on return it holds the pipe's name or is empty, and a path that was used stays in
    // place. Forcing a pipe merely skips the path copy, so blocks still serve when no pipe can be
    // made.
    const bool forcePipe = std::strcmp(fileName, ZEP_FORCE_PIPE) == 0;
    const bool forceRpc = std::strcmp(fileName, ZEP_FORCE_RPC) == 0;
    if (LONG s = t->object->OpenImageFile()) return s;
    bool copyFailed = false;
    if (!forcePipe && !forceRpc && fileName[0]) {
        ULONGLONG copied = 0;
        DWORD e = CopyClientPath(t, fileName, save, &copied);
        if (e == ERROR_SUCCESS) {
            t->channel = ZEP_CHANNEL_CLIENT_PATH;
            // A get knows the size beforehand, while a save learns it from the copy.
            t->bytes = save ? static_cast<DWORD>(copied) : size;
            return 0;
        }
        if (TraceDocuments())
            ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                        "Client path %s not used: %d", fileName, static_cast<int>(e));
        copyFailed = true;
        // Whatever the failed copy moved is undone.
        HANDLE file = t->object->ImageFile();
        // The failed copy may have moved the file position and, for a save, left part of an image.
        // Without the rewind a get would start in the middle; without the cut, old bytes could
        // remain behind a shorter image.
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        if (save) SetEndOfFile(file);
    }
    fileName[0] = '\0';
    t->channel = ZEP_CHANNEL_BLOCKS;
    // A pipe needs a known caller because ServePipe admits a peer by comparing user ids.
    if (c->namedPipe && !forceRpc && t->caller.known) StartPipe(t, fileName, save);
    // This code reports that the named path was not used, while the transfer itself goes on by
    // pipe or blocks. Both begin procedures treat it as a success that is passed on to the client.
    return copyFailed ? TQ_ERROR_TEMP_NOT_SHARED : 0;
}

// Ends a get under the callLock held by its caller. With a commit, the document stays open in the
// session's list in the requested mode; otherwise it is deleted, or, when it belongs to a locked
// queue entry, left to its node with mode 0.
LONG EndGetOn(UserContext* c, SHORT commit) {
    Transfer* t = TransferOf(c);
    if (!t || t->direction != ZEP_GET) return TQ_ERROR_INVALID_ARGUMENT;
    SetWorkingObject(t->objectId);
    // Must come first: the pipe thread reads through t->object and changes t->bytes and
    // t->readError. A client that is still reading is cut off here.
    StopPipe(t);
    t->object->CloseImageStream();
    LONG status = t->object->EndTransaction(commit ? TRUE : FALSE);
    const bool fromEntry = t->node && t->node->lockedEntry;
    if (!commit || status != 0) {
        if (fromEntry)
            t->node->mode = 0;
        else if (!t->node)
            DeleteDoc(t->object);
    } else {
        if (t->node) {
            t->node->mode = t->mode;
        } else if (!AddOpenObject(c, t->objectId, t->mode, t->object)) {
            DeleteDoc(t->object);
            status = TQ_ERROR_NO_MEMORY;
        }
        if (status == 0) {
            c->lastObjectId = t->objectId;
            c->lastObjectMode = t->mode;
        }
    }
    // A read that failed is the transfer's outcome, never a success.
    if (status == 0 && t->readError != 0) status = t->readError;
    if (status == 0) AddTransferStatistics(t);
    TraceFinished("getting", t->objectId, commit);
    FreeTransfer(c, t);
    return status;
}

// Ends a save under the callLock held by its caller. A transfer error counts like a missing
// commit: a new document is deleted, and a kept one has its transaction given up and the writer
// level taken by ZepBeginSave returned.
LONG EndSaveOn(UserContext* c, SHORT commit) {
    Transfer* t = TransferOf(c);
    if (!t || t->direction != ZEP_SAVE) return TQ_ERROR_INVALID_ARGUMENT;
    SetWorkingObject(t->objectId);
    // For a save this also lets the thread take in what the client has already sent, so the call
    // can last as long as data keeps arriving. Afterwards t->pipeError is final and can decide
    // about the commit.
    StopPipe(t);
    LONG status = t->object->CloseImageStream();
    if (!commit || t->pipeError != 0) {
        if (!t->node) {
            DeleteDoc(t->object);
        } else {
            // The change is given up; the document stays open as it was.
            status = t->object->EndTransaction(FALSE);
            t->object->Lock(FALSE);
            if (t->node->lockedEntry) t->node->mode = 0;
        }
        if (t->pipeError != 0) status = t->pipeError;
    } else {
        LONG ended = t->object->EndTransaction(TRUE);
        if (ended != 0) {
            // Nothing was stored: a new document goes, a kept one stays.
            if (!t->node)
                DeleteDoc(t->object);
            else
                t->object->Lock(FALSE);
            FreeTransfer(c, t);
            return ended;
        }
        if (t->node) {
            t->node->mode = 2;
            // The writer level that ZepBeginSave took is kept after a commit, and this count
            // records it so that a later close knows how many levels it may give back.
            ++t->node->transferWriters;
        } else if (!AddOpenObject(c, t->objectId, 2, t->object)) {
            DeleteDoc(t->object);
            status = TQ_ERROR_NO_MEMORY;
        }
        // When memory ran out for the node, the document has still been stored by the commit
        // above, so it counts. It is not open in the session, however, so the last object is left
        // unchanged below.
        if (status == 0 || status == TQ_ERROR_NO_MEMORY) SessionStatistics.TotDocs++;
        if (status != TQ_ERROR_NO_MEMORY) {
            c->lastObjectId = t->objectId;
            c->lastObjectMode = 2;
        }
    }
    if (status == 0) AddTransferStatistics(t);
    TraceFinished("saving", t->objectId, commit);
    FreeTransfer(c, t);
    return status;
}

// Creates a transfer without attaching it to the context; each begin procedure does that when it
// is ready. The clock starts here, so the measured time covers opening the document as well as
// moving the data.
Transfer* NewTransfer(UserContext* c, SHORT direction, SHORT mode) {
    auto* t = TQnewObject<Transfer>(MODULE, __LINE__);
    if (!t) return nullptr;
    t->direction = direction;
    t->mode = mode;
    t->context = c;
    t->timer.Start(STOPWATCH_MILLISECONDS);
    return t;
}

}  // namespace

// When the transport cannot name the caller, known is false and the transfer is left with blocks,
// since both the path copy and the pipe depend on the identity.
TransferCaller ZepCallerIdentity(RPC_BINDING_HANDLE binding) {
    TransferCaller caller;
    caller.known =
        RpcInqClientUnixIdentity(binding, &caller.uid, &caller.gid, &caller.groups) == RPC_S_OK;
    return caller;
}

// Gives up whatever transfer the context has, as an end without commit. It does no call entry of
// its own, so the caller must keep other calls off the context, and it returns 0 when there is
// nothing to end.
LONG ZepEndTransfer(UserContext* c) {
    Transfer* t = TransferOf(c);
    if (!t) return 0;
    return t->direction == ZEP_GET ? EndGetOn(c, 0) : EndSaveOn(c, 0);
}

// Opens a document for reading or writing, returns its properties and, unless just these were
// asked for, starts moving its image. On success the transfer stays on the context until
// ZepEndGet; on failure everything done so far is undone here.
LONG ZepBeginGet(RPC_BINDING_HANDLE binding, void* handle, const char* documentRef, SHORT openFlags,
                 SHORT waitMode, RpcBuffer* properties, char* fileName, LONG* size, void** io) {
    CallScope scope(handle);
    UserContext* c = scope.context();
    properties->data = nullptr;
    properties->length = 0;
    *io = nullptr;
    *size = 0;
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    if (LONG s = RunningCheck(c, TRUE)) return s;
    const bool propertiesOnly = (openFlags & ZEP_OPEN_PROPERTIES_ONLY) != 0;
    // The low byte of the flags is the mode, where 2 means writing. The flag for properties alone
    // is tested separately.
    const SHORT mode = static_cast<SHORT>(openFlags & 0xFF);
    if (mode == 2)
        DocumentStatistics.OpenWrite++;
    else
        DocumentStatistics.OpenRead++;
    // A context carries one transfer at a time; a second one would overwrite the pointer and lose
    // the first.
    if (c->transfer) return TQ_ERROR_CLIENT_ENDED;
    c->lastObjectMode = 0;
    Transfer* t = NewTransfer(c, ZEP_GET, mode);
    if (!t) return TQ_ERROR_NO_MEMORY;
    t->caller = ZepCallerIdentity(binding);
    LONG status = 0;
    bool begun = false;
    DocBuffer reply;
    if (!TextToUuid(t->objectId, documentRef)) status = TQ_ERROR_INVALID_ARGUMENT;
    if (status == 0) {
        OpenObjectNode* node = FindOpenObject(c, t->objectId);
        // A document that belongs to a locked queue entry is used through its node and is not
        // opened again. For any other document a new object is opened, even if the session already
        // has it open.
        if (node && node->lockedEntry) {
            t->node = node;
            t->object = node->document;
        } else {
            status =
                CDoc::OpenObject(&t->object, t->objectId, 0,
                                 mode == 2 ? DOC_RIGHT_READ | DOC_RIGHT_WRITE : DOC_RIGHT_READ);
            SetWorkingObject(t->objectId);
            if (status == 0)
                status = t->object->GetAvailability(
                    static_cast<DWORD>(waitMode), c->abortEvent,
                    propertiesOnly ? DOC_STREAM_BVK : DOC_STREAM_IMG | DOC_STREAM_BVK);
            if (status == 0 && mode == 2) status = t->object->Lock(TRUE);
        }
    }
    if (status == 0) {
        status = t->object->BeginTransaction(DOC_TRANSACTION_READ);
        begun = status == 0;
    }
    if (status == 0) status = t->object->GetProperties(&reply);
    if (status == 0) {
        c->transfer = t;
        if (propertiesOnly) {
            if (TraceDocuments())
                ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                            "Getting document properties: %s", documentRef);
        } else {
            status = t->object->OpenImageStream(STREAM_MODE_READ);
            if (status == 0) {
                *size = static_cast<LONG>(t->object->GetImageSize());
                if (TraceDocuments())
                    ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                                "Getting document: %s", documentRef);
                status = ChooseChannel(c, t, fileName, static_cast<DWORD>(*size), false);
            }
        }
    }
    // The code for an unused client path still means a running transfer, so it takes the success
    // path. The reply's memory now belongs to the output buffer, and the io handle carries the
    // same value as the session handle, which is how later calls find the context.
    if (status == 0 || status == TQ_ERROR_TEMP_NOT_SHARED) {
        RpcStatistics.CntOpenDocs++;
        properties->data = reply.data;
        properties->length = reply.length;
        *io = handle;
        return status;
    }
    // The order matters: the thread must stop before its stream closes, and the transaction must
    // end before the object is deleted. A document taken from a node stays with that node.
    StopPipe(t);
    if (t->object) t->object->CloseImageStream();
    if (begun) t->object->EndTransaction(FALSE);
    if (!t->node) DeleteDoc(t->object);
    FreeTransfer(c, t);
    MIDL_user_free(reply.data);
    *size = 0;
    if (status != HSM_ERROR_NEARLINE && status != HSM_ERROR_OFFLINE)
        Trace(status == HSM_ERROR_ALREADY_WRITING ? ERR_TRACE : ERR_ALL, status,
              "Error Getting document");
    return status;
}

// Returns the next block of the image. A full block gives 0 and a shorter one the last-block
// status, so an image that fills its blocks exactly ends with an extra call that returns 0 bytes.
LONG ZepReadBlock(void* io, char* block, LONG* count) {
    *count = 0;
    CallScope scope(io);
    UserContext* c = scope.context();
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    Transfer* t = TransferOf(c);
    // Blocks are the channel of a transfer that chose them; reading the
    // image beside a pipe thread would split the data between the two.
    if (!t || t->direction != ZEP_GET || t->channel != ZEP_CHANNEL_BLOCKS ||
        t->object->ImageFile() == INVALID_HANDLE_VALUE)
        return TQ_ERROR_INVALID_ARGUMENT;
    DWORD got = 0;
    if (!t->object->ReadImage(block, ZEP_BLOCK_SIZE, &got)) {
        // A failed read is no end of data.
        t->readError = TQ_ERROR_OPENING_DOCUMENT;
        return TQ_ERROR_OPENING_DOCUMENT;
    }
    *count = static_cast<LONG>(got);
    t->bytes += got;
    return got == ZEP_BLOCK_SIZE ? 0 : TQ_STATUS_LAST_BLOCK;
}

// Null in *io tells the RPC runtime that the context handle is closed. It is set after the checks,
// so a refused call leaves the handle as it was.
LONG ZepEndGet(void** io, SHORT commit) {
    CallScope scope(*io);
    UserContext* c = scope.context();
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    if (!c->transfer || TransferOf(c)->direction != ZEP_GET) return TQ_ERROR_INVALID_ARGUMENT;
    *io = nullptr;
    return EndGetOn(c, commit);
}

// Starts a save of a new document or a change to one the session holds for writing. With data, the
// transfer stays on the context until ZepEndSave; without data, the property or thumbnail change
// is committed within this call and *io stays null.
LONG ZepBeginSave(RPC_BINDING_HANDLE binding, void* handle, const char* documentRef, SHORT saveMode,
                  SHORT withData, RpcBuffer* properties, RpcBuffer* thumbnail, char* fileName,
                  void** io) {
    CallScope scope(handle);
    UserContext* c = scope.context();
    *io = nullptr;
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    if (saveMode == ZEP_SAVE_NEW)
        DocumentStatistics.SaveAs++;
    else
        DocumentStatistics.Save++;
    if (LONG s = RunningCheck(c, TRUE)) return s;
    if (c->transfer) return TQ_ERROR_INVALID_ARGUMENT;
    c->lastObjectMode = 0;
    Transfer* t = NewTransfer(c, ZEP_SAVE, saveMode);
    if (!t) return TQ_ERROR_NO_MEMORY;
    t->caller = ZepCallerIdentity(binding);
    LONG status = 0;
    bool begun = false;
    DWORD type = DOC_TRANSACTION_MODIFY;
    CProp* record = nullptr;
    // Texts from the wire are bounded by their length, whatever they hold.
    auto text = [](const RpcBuffer* b) {
        return std::string(b->data, b->data ? static_cast<size_t>(b->length) : 0);
    };
    const std::string propertyText = text(properties);
    if (!TextToUuid(t->objectId, documentRef)) status = TQ_ERROR_INVALID_ARGUMENT;
    if (status == 0) SetWorkingObject(t->objectId);
    if (status == 0 && properties->data) {
        record = TQnewObject<CProp>(MODULE, __LINE__);
        if (!record) status = TQ_ERROR_NO_MEMORY;
    }
    if (status == 0 && saveMode == ZEP_SAVE_NEW) {
        type = DOC_TRANSACTION_NEW;
        // A new document needs both an image and a property table.
        if (!withData || !record) status = TQ_ERROR_INVALID_ARGUMENT;
        if (status == 0)
            status = static_cast<LONG>(record->FromTable(propertyText.c_str(), FALSE, TRUE));
        if (status == 0) {
            // A table without its own id names the document by its reference.
            if (record->Fields().uniqueID.IsNil()) record->SetUniqueID(t->objectId);
            record->SetDeleteInProgress(0);
            status = CDoc::CreateObject(&t->object, &t->objectId, record, FALSE);
        }
        if (status == 0) status = t->object->Lock(TRUE);
        if (status == 0) RpcStatistics.CntOpenDocs++;
    } else if (status == 0) {
        // A change needs a document that this session has open and that already has a writer. The
        // extra level taken here belongs to the save itself: EndSaveOn keeps it after a commit and
        // returns it otherwise.
        OpenObjectNode* node = FindOpenObject(c, t->objectId);
        if (!node || !node->document)
            status = HSM_ERROR_NOT_OWNER;
        else if (node->document->GetWriterCount() <= 0)
            status = HSM_ERROR_NOT_WRITING;
        else
            status = node->document->Lock(TRUE);
        if (status == 0) {
            t->node = node;
            t->object = node->document;
        }
        if (status == 0 && record) {
            CDoc* doc = t->object;
            Migrant* m = doc->GetMigrant();
            // Holds the property sheet still while it is copied and while the fields are restored
            // from the reference. The table is laid over a full copy, so properties it doesn't
            // name keep their present values.
            CriticalSectionGuard hold(m->LockSection());
            const CProp& current = doc->GetPropSheet();
            status = static_cast<LONG>(record->CopyFrom(current));
            // A change names properties only: the id, the place in the tree
            // and the security change through their own procedures.
            if (status == 0)
                status = static_cast<LONG>(record->FromTable(propertyText.c_str(), TRUE, FALSE));
            if (status == 0) {
                record->SetUniqueID(current.Fields().uniqueID);
                record->SetParent(current.Fields().parent);
                record->SetClass(current.Fields().classID);
                record->SetDeleteInProgress(current.Fields().deleteInProgress);
            }
        }
        // The level was taken above, but the property table was refused, so it goes back before
        // the common error path.
        if (status != 0 && t->object) {
            t->object->Lock(FALSE);
        }
    }
    if (status == 0) {
        t->object->GetMigrant();
        status = t->object->BeginTransaction(type);
        begun = status == 0;
    }
    if (status == 0 && record) status = t->object->PutProperties(record);
    if (status == 0 && thumbnail->data && thumbnail->length > 0)
        status = t->object->PutThumbnail(thumbnail->data, static_cast<DWORD>(thumbnail->length));
    if (status == 0 && withData) {
        status = t->object->OpenImageStream(type);
        if (status == 0) {
            // Attached before the channel is chosen; on failure FreeTransfer takes it off the
            // context again.
            c->transfer = t;
            status = ChooseChannel(c, t, fileName, 0, true);
        }
        if (status == 0 || status == TQ_ERROR_TEMP_NOT_SHARED) *io = handle;
    } else if (status == 0) {
        // Nothing more will come from the client, so the change ends here. Clearing begun keeps
        // the error path from ending the transaction twice.
        status = t->object->EndTransaction(TRUE);
        begun = false;
        if (status == 0) {
            if (t->node) t->object->Lock(FALSE);
            FreeTransfer(c, t);
            t = nullptr;
        }
    }
    TQdeleteObject(record);
    if (status == 0 || status == TQ_ERROR_TEMP_NOT_SHARED) {
        if (TraceDocuments()) Trace(ERR_TRACE, 0, "Saving document");
        return status;
    }
    if (t) {
        StopPipe(t);
        if (t->object) t->object->CloseImageStream();
        if (begun) t->object->EndTransaction(FALSE);
        if (!t->node)
            DeleteDoc(t->object);
        else if (t->object && type == DOC_TRANSACTION_MODIFY && begun)
            t->object->Lock(FALSE);
        FreeTransfer(c, t);
    }
    *io = nullptr;
    Trace(ERR_ALL, status, "Error Saving document");
    return status;
}

// Takes one block of a save. A count of 0 is accepted and changes nothing; a negative count or one
// above the block size is refused before any data is written.
LONG ZepWriteBlock(void* io, const char* block, LONG count) {
    CallScope scope(io);
    UserContext* c = scope.context();
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    Transfer* t = TransferOf(c);
    if (!t || t->direction != ZEP_SAVE || t->channel != ZEP_CHANNEL_BLOCKS || count < 0 ||
        static_cast<DWORD>(count) > ZEP_BLOCK_SIZE ||
        t->object->ImageFile() == INVALID_HANDLE_VALUE)
        return TQ_ERROR_INVALID_ARGUMENT;
    SetWorkingObject(t->objectId);
    DWORD written = 0;
    // The number of bytes written decides the outcome: any shortfall is reported as a full disk.
    t->object->WriteImage(block, static_cast<DWORD>(count), &written);
    t->bytes += written;
    if (written < static_cast<DWORD>(count)) {
        // The save cannot commit what never reached the disk.
        t->pipeError = TQ_ERROR_SERVER_DISK_FULL;
        Trace(ERR_ALL, TQ_ERROR_SERVER_DISK_FULL, "Server disk is full");
        return TQ_ERROR_SERVER_DISK_FULL;
    }
    return 0;
}

// The direction is checked so that a get cannot be ended as a save. As in ZepEndGet, the handle is
// cleared once the call is accepted, whatever the save's outcome.
LONG ZepEndSave(void** io, SHORT commit) {
    CallScope scope(*io);
    UserContext* c = scope.context();
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    if (!c->transfer || TransferOf(c)->direction != ZEP_SAVE) return TQ_ERROR_INVALID_ARGUMENT;
    *io = nullptr;
    return EndSaveOn(c, commit);
}
