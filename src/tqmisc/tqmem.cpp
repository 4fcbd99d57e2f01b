// Debug heap; for now it forwards to the C heap so callers can build on it.
#include "tqmisc/tqmem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void* TQalloc(size_t size, int /*kind*/, const char* /*module*/, unsigned /*line*/) {
    return std::malloc(size == 0 ? 1 : size);
}

void* TQcalloc(size_t count, size_t size, const char* /*module*/, unsigned /*line*/) {
    return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

void* TQnew(size_t size, const char* module, unsigned line) {
    return TQalloc(size, TQMEM_KIND_NEW, module, line);
}

void* TQnew(size_t count, size_t size, const char* module, unsigned line) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return TQalloc(count * size, TQMEM_KIND_NEW, module, line);
}

void* TQnew(size_t size) {
    return TQnew(size, "Unknown", 0);
}
void* TQnew(size_t count, size_t size) {
    return TQnew(count, size, "Unknown", 0);
}

void TQfree(void* data, int /*kind*/) {
    std::free(data);
}
void TQdelete(void* data) {
    TQfree(data, TQMEM_KIND_NEW);
}

void* TQrealloc(void*, size_t) {
    std::fputs("TQrealloc is not yet implemented\n", stderr);
    std::abort();
}

void TQcheckBlock(const void*) {}
void TQcheckAll() {}
void TQdump(DWORD) {}
