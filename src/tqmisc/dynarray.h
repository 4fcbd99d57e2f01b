// `dynarray`: a growable array of plain records (database rows, unique ids),
// filled in order. Access at index i first grows the block when i is at or
// beyond the capacity, in one step: to capacity * 3 / 2 once that is above
// 10, else to 10 elements, copying the used ones; then the count rises to
// i + 1 when that is larger. Memory comes from the debug heap under the
// source "dynarray". Not thread-safe.
#pragma once

#include <cstring>
#include <type_traits>

#include "platform/nttypes.h"
#include "tqmisc/tqmem.h"

template <typename T>
class dynarray {
    static_assert(std::is_trivially_copyable_v<T>, "dynarray holds plain records");

  public:
    dynarray() = default;
    ~dynarray() { TQdelete(block_); }
    dynarray(const dynarray&) = delete;
    dynarray& operator=(const dynarray&) = delete;

    // The element at i, made room for; null when the block could not grow
    // (the array is as it was).
    T* At(DWORD i) {
        if (i >= capacity_) {
            const ULONGLONG grown = capacity_ * 3ull > 21 ? capacity_ * 3ull / 2 : 10;
            const ULONGLONG wanted = grown > i ? grown : i + 1ull;
            if (wanted > 0x7FFFFFFFull / sizeof(T)) return nullptr;
            auto* block = static_cast<T*>(
                TQnew(static_cast<size_t>(wanted) * sizeof(T), "dynarray", __LINE__));
            if (!block) return nullptr;
            if (count_) std::memcpy(block, block_, count_ * sizeof(T));
            TQdelete(block_);
            block_ = block;
            capacity_ = static_cast<DWORD>(wanted);
        }
        if (i + 1 > count_) count_ = i + 1;
        return &block_[i];
    }
    // A first block of n elements (the array must be empty); false when it
    // cannot be had.
    bool Reserve(DWORD n) {
        if (count_ || block_ || n == 0 || n > 0x7FFFFFFFu / sizeof(T)) return false;
        block_ = static_cast<T*>(TQnew(static_cast<size_t>(n) * sizeof(T), "dynarray", __LINE__));
        if (block_) capacity_ = n;
        return block_ != nullptr;
    }
    // Empty again; the block stays for the next fill.
    void Clear() { count_ = 0; }
    T& operator[](DWORD i) { return block_[i]; }
    const T& operator[](DWORD i) const { return block_[i]; }
    T* Data() { return block_; }
    DWORD GetCount() const { return count_; }
    DWORD GetCapacity() const { return capacity_; }

  private:
    DWORD capacity_ = 0;
    DWORD count_ = 0;
    T* block_ = nullptr;
};
