// The debug heap: every heap block of the server's own objects, buffers and
// texts is taken here. Each block records the source module and line that took
// it and whether it was taken as `new` or as `malloc`, carries guard bytes and
// a trailer, sits in one list of live blocks and is timed into
// MemoryStatistics with the machine's cheapest counter. Thread-safe: the
// list and the counters share one lock, taken once per call (a free takes
// it once more only to set a new shortest or longest time).
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/nttypes.h"

// The kind of a block: how it was taken, and so how it must be given back.
constexpr int TQMEM_KIND_MALLOC = 0;
constexpr int TQMEM_KIND_NEW = 1;

// Command bits of TQdump (the top four bits of the trace options).
constexpr DWORD TQMEM_DUMP_UNMARKED = 0x80000000;  // list blocks not marked
constexpr DWORD TQMEM_DUMP_MARK = 0x40000000;      // mark every block looked at
constexpr DWORD TQMEM_DUMP_UNMARK = 0x20000000;    // unmark every block looked at
constexpr DWORD TQMEM_DUMP_ALL = 0x10000000;       // list every block
constexpr DWORD TQMEM_DUMP_BITS = 0xF0000000;

// Takes a block of `size` bytes of kind TQMEM_KIND_NEW or TQMEM_KIND_MALLOC.
// Returns the data address (filled 0xEC), or null when the C heap has no block
// or the size cannot be represented.
void* TQalloc(size_t size, int kind, const char* module, unsigned line);

// count * size bytes as a `malloc` block, zero-filled. Null when the product
// overflows.
void* TQcalloc(size_t count, size_t size, const char* module, unsigned line);

// A `new` block: the form used for objects and buffers.
void* TQnew(size_t size, const char* module, unsigned line);
void* TQnew(size_t count, size_t size, const char* module, unsigned line);
void* TQnew(size_t size);
void* TQnew(size_t count, size_t size);

// Gives a block back; kind 1 for a delete, 0 for a free. Null is ignored.
// A block of the other kind, or a damaged one, is a fatal report.
void TQfree(void* data, int kind);
void TQdelete(void* data);

// Not provided: a call is a fatal report.
[[noreturn]] void* TQrealloc(void* data, size_t size);

// Checks one live block (by its data address); fatal on damage.
void TQcheckBlock(const void* data);
// Checks every live block.
void TQcheckAll();
// The dump command: TQMEM_DUMP_* bits; output goes to standard output.
void TQdump(DWORD commandBits);
// The live blocks taken by a source module (compared by text), for checks
// that a piece of code gave back what it took.
size_t TQcountLive(const char* module);

// Typed helpers over TQnew/TQdelete for objects of the server.
template <class T, class... Args>
T* TQnewObject(const char* module, unsigned line, Args&&... args) {
    void* p = TQnew(sizeof(T), module, line);
    if (p == nullptr) return nullptr;
    try {
        return ::new (p) T(std::forward<Args>(args)...);
    } catch (...) {
        TQdelete(p);
        throw;
    }
}

template <class T>
void TQdeleteObject(T* object) {
    if (object == nullptr) return;
    object->~T();
    TQdelete(const_cast<void*>(static_cast<const volatile void*>(object)));
}

// A buffer of `count` elements of a trivial type, value-initialised; give it
// back with TQdelete.
template <class T>
T* TQnewArray(size_t count, const char* module, unsigned line) {
    static_assert(std::is_trivially_destructible_v<T> &&
                  std::is_trivially_default_constructible_v<T>);
    void* p = TQnew(count, sizeof(T), module, line);
    if (p == nullptr) return nullptr;
    T* array = static_cast<T*>(p);
    for (size_t i = 0; i < count; ++i) ::new (array + i) T();
    return array;
}

// Deleter for std::unique_ptr of objects taken with TQnewObject.
struct TQObjectDeleter {
    template <class T>
    void operator()(T* object) const {
        TQdeleteObject(object);
    }
};
