/*
 * Turns Linux failures into the error codes NT callers expect and keeps the latest one for each
 * thread. After a failed call, SetLastErrorFromErrno looks errno up in errno_table and stores the
 * result where GetLastError reads it back on the same thread. Socket errors have a table of their
 * own, reached through WsaFromErrno, which only translates and stores nothing. Win32ErrorText goes
 * from a code to its English sentence, with one table for Win32, RPC and socket codes. The tables
 * are constant and last_error is per thread, so no lock is needed.
 */
#include "platform/errors.h"

#include <cerrno>

#include "platform/rpc.h"

namespace {

// Each thread starts with ERROR_SUCCESS and has its own value, so a failure on one thread cannot
// overwrite the code another is about to read. Success does not clear it by itself:
// SetEnvironmentVariableA, for one, returns TRUE and leaves an older code standing. Callers
// therefore look at a call's own result first and at this value second.
thread_local DWORD last_error = ERROR_SUCCESS;

// A row of either errno table. In socket_errno_table the win32 field holds a WSA code. Lookups
// scan from the top and stop at the first match, so a second row for the same err would never be
// reached. On Linux EAGAIN and EWOULDBLOCK are one number, so a single row serves both names.
// Several errnos may share a code (ENOSPC, EDQUOT and EFBIG all become ERROR_DISK_FULL), so the
// mapping cannot be reversed to recover the errno.
struct ErrnoMapping {
    int err;
    DWORD win32;
};

// One table: the only place a Linux error becomes a Win32 one.
constexpr ErrnoMapping errno_table[] = {
    {0, ERROR_SUCCESS},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_WRITE_PROTECT},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EISDIR, ERROR_ACCESS_DENIED},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EBADF, ERROR_INVALID_HANDLE},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EFBIG, ERROR_DISK_FULL},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ELOOP, ERROR_BAD_PATHNAME},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EBUSY, ERROR_BUSY},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EWOULDBLOCK, ERROR_LOCK_VIOLATION},
    {EIO, ERROR_IO_DEVICE},
    {ENXIO, ERROR_DEVICE_NOT_CONNECTED},
    {ENODEV, ERROR_DEVICE_NOT_CONNECTED},
    {ENOMEDIUM, ERROR_NO_MEDIA_IN_DRIVE},
    {EMEDIUMTYPE, ERROR_UNRECOGNIZED_MEDIA},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED},
    {ECONNRESET, ERROR_NETNAME_DELETED},
    {ECONNABORTED, ERROR_CONNECTION_ABORTED},
    {ENOTCONN, ERROR_PIPE_NOT_CONNECTED},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {EINTR, ERROR_OPERATION_ABORTED},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ESPIPE, ERROR_SEEK},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
    {E2BIG, ERROR_BAD_ARGUMENTS},
    {ESRCH, ERROR_NOT_FOUND},
};

// Socket calls report Windows Sockets errors instead.
constexpr ErrnoMapping socket_errno_table[] = {
    {0, ERROR_SUCCESS},
    {EINTR, WSAEINTR},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EBADF, WSAENOTSOCK},
    {ENOTSOCK, WSAENOTSOCK},
    {EMSGSIZE, WSAEMSGSIZE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

// Pairs a code with its sentence. The text points at a string literal, which lives as long as the
// program, so the table needs no allocation and no cleanup.
struct ErrorText {
    DWORD error;
    const char* text;
};

// Win32, RPC and WSA codes share this one table because they all travel as a DWORD through the
// same last error. The order of the rows matters only if two names have the same number: the upper
// row then wins. Both fallback codes of the errno lookups, ERROR_GEN_FAILURE and WSAENETDOWN, have
// a row, and so does every code in socket_errno_table. Not every result of errno_table does:
// ERROR_SEEK, which ESPIPE becomes, has none, so its text is empty.
constexpr ErrorText error_texts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_BAD_PIPE, "The pipe state is invalid."},
    {ERROR_PIPE_BUSY, "All pipe instances are busy."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_PIPE_NOT_CONNECTED, "No process is on the other end of the pipe."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_PIPE_CONNECTED, "There is a process on other end of the pipe."},
    {ERROR_PIPE_LISTENING, "Waiting for a process to open the other end of the pipe."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_BADKEY, "The configuration registry key is invalid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_REGISTRY_IO_FAILED, "An I/O operation initiated by the registry failed unrecoverably."},
    {ERROR_KEY_DELETED,
     "Illegal operation attempted on a registry key that has been marked for "
     "deletion."},
    {ERROR_DEPENDENT_SERVICES_RUNNING,
     "A stop control has been sent to a service that other running services are dependent on."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DISABLED,
     "The service cannot be started, either because it is disabled or because it has no enabled "
     "devices associated with it."},
    {ERROR_CIRCULAR_DEPENDENCY, "Circular service dependency was specified."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "The service process could not connect to the "
     "service controller."},
    {ERROR_SERVICE_DOES_NOT_EXIST,
     "The specified service does not exist as an installed "
     "service."},
    {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
    {ERROR_SERVICE_DEPENDENCY_FAIL, "The dependency service or group failed to start."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_DUPLICATE_SERVICE_NAME,
     "The name is already in use as either a service name or a service display name."},
    {ERROR_NO_MEDIA_IN_DRIVE, "No media in drive."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_CONNECTION_REFUSED, "The remote computer refused the network connection."},
    {ERROR_UNRECOGNIZED_MEDIA, "The disk media is not recognized. It may not be formatted."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND,
     "The specified resource type cannot be found in the image file."},
    {ERROR_UNRECOGNIZED_VOLUME, "The volume does not contain a recognized file system."},
    {ERROR_LOGON_FAILURE, "Logon failure: unknown user name or bad password."},
    {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
    // The RPC run time's statuses.
    {RPC_S_INVALID_STRING_BINDING, "The string binding is invalid."},
    {RPC_S_WRONG_KIND_OF_BINDING, "The binding handle is not the correct type."},
    {RPC_S_INVALID_BINDING, "The binding handle is invalid."},
    {RPC_S_PROTSEQ_NOT_SUPPORTED, "The RPC protocol sequence is not supported."},
    {RPC_S_INVALID_RPC_PROTSEQ, "The RPC protocol sequence is invalid."},
    {RPC_S_INVALID_ENDPOINT_FORMAT, "The endpoint format is invalid."},
    {RPC_S_INVALID_NET_ADDR, "The network address is invalid."},
    {RPC_S_ALREADY_REGISTERED,
     "The object universal unique identifier (UUID) has already been registered."},
    {RPC_S_ALREADY_LISTENING, "The RPC server is already listening."},
    {RPC_S_NO_PROTSEQS_REGISTERED, "No protocol sequences have been registered."},
    {RPC_S_NOT_LISTENING, "The RPC server is not listening."},
    {RPC_S_UNKNOWN_IF, "The interface is unknown."},
    {RPC_S_NO_BINDINGS, "There are no bindings."},
    {RPC_S_CANT_CREATE_ENDPOINT, "The endpoint cannot be created."},
    {RPC_S_OUT_OF_RESOURCES, "Not enough resources are available to complete this operation."},
    {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
    {RPC_S_SERVER_TOO_BUSY, "The RPC server is too busy to complete this operation."},
    {RPC_S_NO_CALL_ACTIVE, "There is no remote procedure call active in this thread."},
    {RPC_S_CALL_FAILED, "The remote procedure call failed."},
    {RPC_S_CALL_FAILED_DNE, "The remote procedure call failed and did not execute."},
    {RPC_S_PROTOCOL_ERROR, "A remote procedure call (RPC) protocol error occurred."},
    {RPC_S_UNSUPPORTED_TRANS_SYN, "The transfer syntax is not supported by the RPC server."},
    {RPC_S_INVALID_NAME_SYNTAX, "The name syntax is invalid."},
    {RPC_S_DUPLICATE_ENDPOINT, "The endpoint is a duplicate."},
    {RPC_S_MAX_CALLS_TOO_SMALL, "The maximum number of calls is too small."},
    {RPC_S_PROCNUM_OUT_OF_RANGE, "The procedure number is out of range."},
    {RPC_S_UNKNOWN_AUTHN_SERVICE, "The authentication service is unknown."},
    {RPC_S_NOTHING_TO_EXPORT, "There is nothing to export."},
    {RPC_S_ENTRY_NOT_FOUND, "The entry is not found."},
    {RPC_S_NO_CONTEXT_AVAILABLE, "No security context is available to allow impersonation."},
    {RPC_S_INTERNAL_ERROR, "An internal error occurred in a remote procedure call (RPC)."},
    {RPC_X_BAD_STUB_DATA, "The stub received bad data."},
    {WSAEINTR, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {WSAEACCES,
     "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {WSAEFAULT,
     "The system detected an invalid pointer address in attempting to use a pointer "
     "argument in a call."},
    {WSAEINVAL, "An invalid argument was supplied."},
    {WSAEMFILE, "Too many open sockets."},
    {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately."},
    {WSAENOTSOCK, "An operation was attempted on something that is not a socket."},
    {WSAEMSGSIZE,
     "A message sent on a datagram socket was larger than the internal message "
     "buffer or some other network limit, or the buffer used to receive a datagram "
     "into was smaller than the datagram itself."},
    {WSAENOPROTOOPT,
     "An unknown, invalid, or unsupported option or level was specified in a "
     "getsockopt or setsockopt call."},
    {WSAEPROTONOSUPPORT,
     "The requested protocol has not been configured into the system, or no "
     "implementation for it exists."},
    {WSAESOCKTNOSUPPORT,
     "The support for the specified socket type does not exist in this address family."},
    {WSAEOPNOTSUPP, "The attempted operation is not supported for the type of object referenced."},
    {WSAEAFNOSUPPORT, "An address incompatible with the requested protocol was used."},
    {WSAEADDRINUSE,
     "Only one usage of each socket address (protocol/network address/port) is "
     "normally permitted."},
    {WSAEADDRNOTAVAIL, "The requested address is not valid in its context."},
    {WSAENETDOWN, "A socket operation encountered a dead network."},
    {WSAENETUNREACH, "A socket operation was attempted to an unreachable network."},
    {WSAENOBUFS,
     "An operation on a socket could not be performed because the system lacked "
     "sufficient buffer space or because a queue was full."},
    {WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."},
};

}  // namespace

// Stores any value unchecked, so WSA and RPC codes fit as well as Win32 ones, and ERROR_SUCCESS
// wipes an old failure. A function that fails should set its code after its cleanup, since a
// cleanup call that sets an error of its own would replace it.
void SetLastError(DWORD error) {
    last_error = error;
}

// Reading does not reset the value: repeated calls give the same code until this thread stores
// another. It must run on the thread where the failure happened, because a different thread would
// get its own value. Code that hands work to another thread has to carry the error across itself.
DWORD GetLastError() {
    return last_error;
}

// Expects a positive errno value. EDQUOT, for example, passes the rows above its own and returns
// ERROR_DISK_FULL, and 0 matches the first row and returns ERROR_SUCCESS. A value without a row,
// such as EFAULT or a negated errno like -EIO, ends as ERROR_GEN_FAILURE, so an unknown failure is
// never taken for success. Neither errno nor the last error changes, which lets a caller translate
// a code it saved earlier and decide later whether to store it.
DWORD Win32FromErrno(int err) {
    for (const auto& m : errno_table) {
        if (m.err == err) return m.win32;
    }
    return ERROR_GEN_FAILURE;
}

// The same errno can mean something else here than in Win32FromErrno: EBADF becomes WSAENOTSOCK
// instead of ERROR_INVALID_HANDLE, and EAGAIN becomes WSAEWOULDBLOCK instead of
// ERROR_LOCK_VIOLATION. Callers must pick the function by the kind of call that failed, since the
// number alone does not tell. An errno without a row gives WSAENETDOWN, so that code may stand for
// an unlisted error as well as for ENETDOWN. The result is only returned; a caller that wants
// GetLastError to report it has to pass it to SetLastError.
DWORD WsaFromErrno(int err) {
    for (const auto& m : socket_errno_table) {
        if (m.err == err) return m.win32;
    }
    return WSAENETDOWN;
}

// Must run straight after the failed call, because any library call in between may change errno.
// SetEnvironmentVariableA calls it while still holding its lock, before anything else runs. If
// errno is 0, ERROR_SUCCESS is stored and the failure looks like a success, so it fits only calls
// that report through errno, not those that return the error number. The code is also returned, so
// a function with a DWORD result can record and return it in one statement. It uses the general
// table, never the socket one.
DWORD SetLastErrorFromErrno() {
    DWORD e = Win32FromErrno(errno);
    SetLastError(e);
    return e;
}

// Returns a copy of the sentence, with its full stop and without a line break, so it can go
// straight into a message. ERROR_ACCESS_DENIED, for example, gives "Access is denied." A code
// without a row gives an empty string; no row has an empty text, so empty means unknown, and
// callers should then show the number. The last error is neither read nor changed.
std::string Win32ErrorText(DWORD error) {
    for (const auto& t : error_texts) {
        if (t.error == error) return t.text;
    }
    return {};
}
