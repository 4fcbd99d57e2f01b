/*
 * Keeps an array in one reserved address range and commits pages behind the count. The constructor
 * only reserves; SetCount is the one place that commits, and Append goes through it. As base_
 * stays fixed, growth never moves an element, and addresses from At hold until Clear or
 * destruction.
 */
#include "tqmisc/vmarray.h"

#include <cstring>

#include "platform/errors.h"
#include "platform/vmem.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr DWORD DEFAULT_RESERVATION = 0x40000;
}

VmArray::VmArray(LONG maximum, DWORD elementSize)
    : maximum_(0),
      elementSize_(elementSize == 0 ? 1 : elementSize),
      count_(0),
      reserved_(0),
      committed_(0),
      pageSize_(GetPageSize()),
      base_(nullptr) {
    DWORD max;
    if (maximum > 0) {
        max = static_cast<DWORD>(maximum);
        // Limits the count so that the byte size fits 32 bits: with 16-byte elements at most
        // 0x0FFFFFFF of them.
        if (max > 0xFFFFFFFFu / elementSize_) max = 0xFFFFFFFFu / elementSize_;
    } else {
        max = DEFAULT_RESERVATION / elementSize_;
    }
    DWORD bytes = maximum > 0 ? max * elementSize_ : DEFAULT_RESERVATION;
    if (bytes == 0) return;
    base_ = static_cast<BYTE*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS));
    if (base_ == nullptr) {
        ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(GetLastError()), ERR_TRACE, 0, "convert",
                    __LINE__, "VmArray: cannot reserve %u bytes", bytes);
        return;
    }
    maximum_ = max;
    reserved_ = bytes;
}

VmArray::~VmArray() {
    Clear();
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
}

BOOL VmArray::SetCount(DWORD n) {
    if (n > maximum_) return FALSE;
    // Multiplied in 64 bits and rounded up to pages: with 4096-byte pages, 257 elements of 16
    // bytes need 4112 bytes and commit 8192. A smaller count keeps its pages and their old
    // contents.
    ULONGLONG needed = static_cast<ULONGLONG>(n) * elementSize_;
    if (committed_ < needed) {
        // Whole pages, as the system commits them, never past the reservation.
        ULONGLONG upTo = (needed + pageSize_ - 1) / pageSize_ * pageSize_;
        ULONGLONG limit =
            (static_cast<ULONGLONG>(reserved_) + pageSize_ - 1) / pageSize_ * pageSize_;
        if (upTo > limit) upTo = limit;
        // Commits only the part not yet committed. On failure the count and the committed size
        // keep their old values.
        if (VirtualAlloc(base_ + committed_, static_cast<size_t>(upTo - committed_), MEM_COMMIT,
                         PAGE_READWRITE) == nullptr)
            return FALSE;
        committed_ = static_cast<DWORD>(upTo);
    }
    count_ = n;
    return TRUE;
}

LONG VmArray::Append(const void* element) {
    DWORD index = count_;
    if (index >= 0x7FFFFFFFu || !SetCount(index + 1)) return -1;
    BYTE* slot = base_ + static_cast<size_t>(index) * elementSize_;
    if (element != nullptr) {
        std::memcpy(slot, element, elementSize_);
    } else {
        // Needed because a slot given up by an earlier, smaller SetCount may still hold old bytes.
        std::memset(slot, 0, elementSize_);
    }
    return static_cast<LONG>(index);
}

void* VmArray::At(LONG i) const {
    if (i < 0 || static_cast<DWORD>(i) >= count_) return nullptr;
    return base_ + static_cast<size_t>(i) * elementSize_;
}

void VmArray::Clear() {
    // The reservation stays, so the array can grow again at the same address.
    if (committed_ != 0) VirtualFree(base_, committed_, MEM_DECOMMIT);
    committed_ = 0;
    count_ = 0;
}
