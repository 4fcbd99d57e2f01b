/*
 * Encodes and decodes the interface's structures on top of NdrWriter and NdrReader, and routes the
 * memory of decoded buffers through a replaceable allocator pair. Readers return an empty value
 * when the data is broken and leave the failure recorded in the reader, which the caller has to
 * check.
 */
#include "platform/ndrtypes.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
// Null in either pointer selects the C heap for that operation, so both must be set as a matching
// pair. A block allocated before a change would be released by the new free routine.
std::atomic<NdrAllocateRoutine> g_allocate{nullptr};
std::atomic<NdrFreeRoutine> g_free{nullptr};
}  // namespace

void NdrSetUserMemory(NdrAllocateRoutine allocate, NdrFreeRoutine free) {
    g_allocate = allocate;
    g_free = free;
}

void* NdrUserAllocate(size_t size) {
    NdrAllocateRoutine allocate = g_allocate;
    // A zero-sized request still yields a block, so null always means failure.
    if (size == 0) size = 1;
    return allocate ? allocate(size) : std::malloc(size);
}

void NdrUserFree(void* block) {
    if (!block) return;
    NdrFreeRoutine free = g_free;
    if (free)
        free(block);
    else
        std::free(block);
}

void NdrWriteVersion(NdrWriter& w, const RpcVersion& v) {
    w.I16(v.major);
    w.I16(v.minor);
}

RpcVersion NdrReadVersion(NdrReader& r) {
    RpcVersion v;
    v.major = r.I16();
    v.minor = r.I16();
    return v;
}

void NdrWriteBuffer(NdrWriter& w, const RpcBuffer& b) {
    // A negative length is sent as a null pointer, since it cannot be an array count; the length
    // field itself still carries it.
    bool present = b.data != nullptr && b.length >= 0;
    w.U32(present ? w.NextReferent() : 0);
    w.I32(b.length);
    if (present) w.ConformantBytes(b.data, static_cast<uint32_t>(b.length));
}

RpcBuffer NdrReadBuffer(NdrReader& r) {
    RpcBuffer b;
    uint32_t referent = r.U32();
    b.length = r.I32();
    // A null pointer keeps its transmitted length, so the caller must test data before relying on
    // length.
    if (!r.ok() || referent == 0) return RpcBuffer{nullptr, r.ok() ? b.length : 0};
    if (b.length < 0) {
        r.Fail();
        return RpcBuffer{};
    }
    // The count is checked against what is left before anything is allocated,
    // so a forged length cannot make the server reserve gigabytes.
    uint32_t count = static_cast<uint32_t>(b.length);
    r.Align(4);
    // The 4 is the array's own count, which precedes its bytes: a length of 5 needs at least 9
    // bytes left.
    if (r.remaining() < 4 + size_t(count)) {
        r.Fail();
        return RpcBuffer{};
    }
    const uint8_t* bytes = r.ViewConformantBytes(count);
    if (!bytes) return RpcBuffer{};
    // A present but empty buffer still gets a block here, which keeps it distinct from a null one.
    b.data = static_cast<char*>(NdrUserAllocate(count));
    if (!b.data) {
        r.Fail();
        return RpcBuffer{};
    }
    if (count) std::memcpy(b.data, bytes, count);
    return b;
}

void NdrFreeBuffer(RpcBuffer& b) {
    NdrUserFree(b.data);
    // Clearing the fields makes a second call on the same buffer harmless.
    b.data = nullptr;
    b.length = 0;
}

void NdrWriteServerInfo(NdrWriter& w, const RpcServerInfo& info) {
    // The structure aligns as its widest member, the 16-bit flag, does. The two names fill 160
    // bytes, so the flag follows without padding.
    w.Align(2);
    w.Bytes(info.uncName, sizeof info.uncName);
    w.Bytes(info.displayName, sizeof info.displayName);
    w.I16(info.flag);
}

RpcServerInfo NdrReadServerInfo(NdrReader& r) {
    RpcServerInfo info;
    r.Align(2);
    r.Bytes(info.uncName, sizeof info.uncName);
    r.Bytes(info.displayName, sizeof info.displayName);
    info.flag = r.I16();
    if (!r.ok()) return RpcServerInfo{};
    return info;
}

void NdrWriteLongArray(NdrWriter& w, const std::vector<LONG>& values) {
    w.U32(static_cast<uint32_t>(values.size()));
    for (LONG v : values) w.I32(v);
}

std::vector<LONG> NdrReadLongArray(NdrReader& r, uint32_t maxCount) {
    uint32_t count = r.U32();
    // Dividing what is left avoids the overflow that count * 4 could meet: 10 remaining bytes
    // allow 2 values. The test precedes the allocation, so the vector is never larger than the
    // data can fill.
    if (!r.ok() || count > maxCount || r.remaining() / 4 < count) {
        r.Fail();
        return {};
    }
    std::vector<LONG> values(count);
    for (auto& v : values) v = r.I32();
    return values;
}
