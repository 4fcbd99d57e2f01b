/*
 * Maps NT's reserve, commit, decommit and release onto mmap, mprotect, madvise and munmap. A
 * reservation's rounded length is kept in a map under its base address, because release is given
 * only the address. That map is the one piece of shared state, and a mutex guards it. Commit and
 * decommit work on whole pages and never consult the map, so keeping their range inside a live
 * reservation is up to the caller.
 */
#include "platform/vmem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/errors.h"

namespace {
// munmap needs the length of a reservation; NT remembers it for us.
std::mutex reservationsLock;
// Call with reservationsLock held. The map is never destroyed, so it stays usable while other
// statics are torn down at exit.
std::unordered_map<std::uintptr_t, size_t>& Reservations() {
    static auto* map = new std::unordered_map<std::uintptr_t, size_t>;
    return *map;
}

std::uintptr_t PageDown(std::uintptr_t a) {
    return a & ~static_cast<std::uintptr_t>(GetPageSize() - 1);
}
// With 4096-byte pages, 1 gives 4096 and 4096 stays 4096.
std::uintptr_t PageUp(std::uintptr_t a) {
    return PageDown(a + GetPageSize() - 1);
}
}  // namespace

DWORD GetPageSize() {
    static const DWORD size = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
    return size;
}

void* VirtualAlloc(void* address, size_t size, DWORD allocationType, DWORD protect) {
    if (size == 0 || (protect != PAGE_NOACCESS && protect != PAGE_READWRITE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int prot = protect == PAGE_READWRITE ? PROT_READ | PROT_WRITE : PROT_NONE;
    // Tests the bit, so MEM_RESERVE | MEM_COMMIT also lands here; access depends on `protect`
    // alone.
    if (address == nullptr && (allocationType & MEM_RESERVE) != 0) {
        size_t length = PageUp(size);
        // MAP_NORESERVE: a reservation takes no swap until pages are committed.
        void* p = mmap(nullptr, length, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            SetLastErrorFromErrno();
            return nullptr;
        }
        std::lock_guard<std::mutex> guard(reservationsLock);
        Reservations()[reinterpret_cast<std::uintptr_t>(p)] = length;
        return p;
    }
    if (address != nullptr && allocationType == MEM_COMMIT) {
        std::uintptr_t start = PageDown(reinterpret_cast<std::uintptr_t>(address));
        // Rounds the end of the range, not the size: with 4096-byte pages, 0x1000 bytes at 0x12345
        // cover 0x12000 to 0x14000, two pages.
        std::uintptr_t end = PageUp(reinterpret_cast<std::uintptr_t>(address) + size);
        if (mprotect(reinterpret_cast<void*>(start), end - start, prot) != 0) {
            SetLastErrorFromErrno();
            return nullptr;
        }
        return address;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

BOOL VirtualFree(void* address, size_t size, DWORD freeType) {
    if (address == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (freeType == MEM_RELEASE) {
        size_t length;
        {
            std::lock_guard<std::mutex> guard(reservationsLock);
            auto it = Reservations().find(reinterpret_cast<std::uintptr_t>(address));
            // Only the exact base address returned by the reservation matches, and a part cannot
            // be released.
            if (size != 0 || it == Reservations().end()) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            length = it->second;
            // Forgotten before munmap: afterwards another thread's mmap could get the same
            // address, and a late erase would drop its entry.
            Reservations().erase(it);
        }
        if (munmap(address, length) != 0) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        return TRUE;
    }
    if (freeType == MEM_DECOMMIT && size != 0) {
        // Rounds outwards, so data of neighbours sharing the first or last page is lost too.
        std::uintptr_t start = PageDown(reinterpret_cast<std::uintptr_t>(address));
        std::uintptr_t end = PageUp(reinterpret_cast<std::uintptr_t>(address) + size);
        void* p = reinterpret_cast<void*>(start);
        // Dropping the pages first means a later commit sees zeros again.
        if (madvise(p, end - start, MADV_DONTNEED) != 0 ||
            mprotect(p, end - start, PROT_NONE) != 0) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// Counts whole pages, so the result can exceed `size`; a failed query gives 0.
size_t GetResidentBytes(const void* address, size_t size) {
    std::uintptr_t start = PageDown(reinterpret_cast<std::uintptr_t>(address));
    std::uintptr_t end = PageUp(reinterpret_cast<std::uintptr_t>(address) + size);
    size_t pages = (end - start) / GetPageSize();
    std::vector<unsigned char> vec(pages);
    if (pages == 0 || mincore(reinterpret_cast<void*>(start), end - start, vec.data()) != 0)
        return 0;
    size_t resident = 0;
    for (unsigned char v : vec)
        if (v & 1) resident += GetPageSize();
    return resident;
}
