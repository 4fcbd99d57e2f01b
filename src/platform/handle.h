// The process-wide handle table: every kernel-like object the layer hands out
// (events, semaphores, mutexes, threads, processes, files, pipes, devices,
// registry keys) is reached through a HANDLE. Thread-safe: the table has its
// own lock, and an object stays alive while any caller holds a reference.
#pragma once

#include <memory>

#include "platform/errors.h"
#include "platform/nttypes.h"

using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

// Records error as the last error and returns INVALID_HANDLE_VALUE: the
// failure path of a call that opens a handle.
inline HANDLE FailHandle(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// Base of every object behind a handle. Close() runs when the handle is closed
// (before the last reference goes), so a blocked peer can be woken.
class KernelObject {
  public:
    virtual ~KernelObject() = default;
    virtual void Close() {}
};

// Enters an object in the table; never returns null or INVALID_HANDLE_VALUE.
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);

// The object behind a handle, or null (last error ERROR_INVALID_HANDLE).
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

// Records ERROR_INVALID_HANDLE as the last error and returns FALSE.
BOOL InvalidHandle();

// The object behind a handle as a given kind, or null (ERROR_INVALID_HANDLE)
// when the handle is unknown or of another kind.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    auto object = std::dynamic_pointer_cast<T>(LookupHandle(handle));
    if (!object) InvalidHandle();
    return object;
}

// Removes a handle from the table; the object is closed with the last handle
// that names it (its duplicates keep it open and as it was).
BOOL CloseHandle(HANDLE handle);

constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

// A second handle to the object behind `source`, within the calling process:
// both process handles must be the calling process's pseudo handle
// (GetCurrentProcess), else ERROR_NOT_SUPPORTED. Handles carry no access mask
// of their own here, so the duplicate always has the source's access and
// `access` is not consulted; inheritance has no meaning without child handle
// tables and is refused (ERROR_NOT_SUPPORTED). DUPLICATE_CLOSE_SOURCE closes
// the source, also when the duplication fails, as NT does.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD access, BOOL inherit, DWORD options);
