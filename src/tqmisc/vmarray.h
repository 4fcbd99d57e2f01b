// VmArray: fixed-size elements in one reserved range of virtual memory whose
// pages are committed only as the count grows (the RPC layer's id lists, the
// search-to-array rows). The memory does not come from the debug heap.
// UuidList is a VmArray of 16-byte ids. One thread at a time per array.
#pragma once

#include "platform/nttypes.h"

class VmArray {
  public:
    // maximum <= 0: 256 KB worth of elements. A range that cannot be reserved
    // leaves an array of maximum 0 that refuses every element.
    VmArray(LONG maximum, DWORD elementSize);
    ~VmArray();
    VmArray(const VmArray&) = delete;
    VmArray& operator=(const VmArray&) = delete;

    // 1 when the array now holds n elements, 0 when n is above the maximum or
    // the pages cannot be committed.
    BOOL SetCount(DWORD n);
    // Copies the element (zero bytes for null) to the end; its index, or -1.
    LONG Append(const void* element);
    // The element's address; null when i is negative or not below the count.
    void* At(LONG i) const;
    // Decommits every page; count 0.
    void Clear();
    DWORD GetCapacity() const { return maximum_; }
    DWORD GetCount() const { return count_; }
    DWORD GetCommittedBytes() const { return committed_; }
    const void* GetBase() const { return base_; }

  private:
    DWORD maximum_;
    DWORD elementSize_;
    DWORD count_;
    DWORD reserved_;
    DWORD committed_;
    DWORD pageSize_;
    BYTE* base_;
};

class UuidList : public VmArray {
  public:
    // maximum 0: 16384 ids (256 KB).
    explicit UuidList(LONG maximum = 0) : VmArray(maximum, 16) {}
};
