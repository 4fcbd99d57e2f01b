#include "platform/handle.h"

#include <mutex>
#include <unordered_map>

#include "platform/errors.h"

namespace {

// Handles are small multiples of four, as NT's are, and never reused while
// the process lives, so a stale handle cannot reach a newer object.
constexpr std::uintptr_t kHandleStep = 4;

struct HandleTable {
    std::mutex lock;
    std::uintptr_t next = kHandleStep;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
    // How many handles name each object; its Close runs when the last goes.
    std::unordered_map<const KernelObject*, std::size_t> handleCounts;
};

// The calling process's pseudo handle, as GetCurrentProcess gives it.
const HANDLE kCurrentProcess = INVALID_HANDLE_VALUE;

// Requires: t.lock held.
HANDLE Enter(HandleTable& t, std::shared_ptr<KernelObject> object) {
    const std::uintptr_t value = t.next;
    t.next += kHandleStep;
    ++t.handleCounts[object.get()];
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

HandleTable& Table() {
    // Never destroyed: handles may still be closed by threads running at exit.
    static HandleTable* table = new HandleTable;
    return *table;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
    HandleTable& t = Table();
    std::lock_guard guard(t.lock);
    return Enter(t, std::move(object));
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    HandleTable& t = Table();
    std::lock_guard guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> object;
    bool last = false;
    {
        HandleTable& t = Table();
        std::lock_guard guard(t.lock);
        auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == t.objects.end()) return InvalidHandle();
        object = std::move(it->second);
        t.objects.erase(it);
        auto count = t.handleCounts.find(object.get());
        last = --count->second == 0;
        if (last) t.handleCounts.erase(count);
    }
    if (last) object->Close();
    return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD, BOOL inherit, DWORD options) {
    if (target) *target = nullptr;
    BOOL result = FALSE;
    DWORD error = ERROR_SUCCESS;
    if (sourceProcess != kCurrentProcess || targetProcess != kCurrentProcess || inherit) {
        error = ERROR_NOT_SUPPORTED;
    } else if (!target || (options & ~(DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) != 0) {
        error = ERROR_INVALID_PARAMETER;
    } else {
        HandleTable& t = Table();
        std::lock_guard guard(t.lock);
        auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(source));
        if (it == t.objects.end()) {
            error = ERROR_INVALID_HANDLE;
        } else {
            *target = Enter(t, it->second);
            result = TRUE;
        }
    }
    // The source goes on every way out once it was asked for, as on NT.
    if ((options & DUPLICATE_CLOSE_SOURCE) && sourceProcess == kCurrentProcess) CloseHandle(source);
    if (!result) SetLastError(error);
    return result;
}

BOOL InvalidHandle() {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
