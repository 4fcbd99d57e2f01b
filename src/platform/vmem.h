// Virtual memory: reserve a range without access, commit and decommit pages
// inside it, release it, as NT's VirtualAlloc and VirtualFree do. Callers keep
// their own bookkeeping; the calls themselves are thread-safe.
#pragma once

#include <cstddef>

#include "platform/nttypes.h"

constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_RESERVE = 0x2000;
constexpr DWORD MEM_DECOMMIT = 0x4000;
constexpr DWORD MEM_RELEASE = 0x8000;

constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READWRITE = 0x04;

// MEM_RESERVE with address null reserves a new range; MEM_COMMIT commits
// pages of an existing reservation (whole pages around [address, address +
// size)). Null on failure, with the last error set.
void* VirtualAlloc(void* address, size_t size, DWORD allocationType, DWORD protect);
// MEM_DECOMMIT gives the pages back and makes them inaccessible; MEM_RELEASE
// (size 0) frees a whole reservation made by VirtualAlloc.
BOOL VirtualFree(void* address, size_t size, DWORD freeType);
// The system's page size in bytes.
DWORD GetPageSize();
// Bytes of [address, address + size) that are resident in memory now.
size_t GetResidentBytes(const void* address, size_t size);
