// NDR codecs of the client interface's wire types: RpcVersion, RpcBuffer,
// RpcServerInfo, the fixed-size strings, the transfer block and the rights
// array, plus the stub-memory hook through which every buffer handed to or
// taken from a manager is allocated. Codecs are reentrant; the hook is set
// once at start-up, before any call runs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/ndr.h"

// Fixed array sizes of the interface.
constexpr uint32_t RPC_DOCUMENT_ID_SIZE = 38;
constexpr uint32_t RPC_FILE_NAME_SIZE = 260;
constexpr uint32_t RPC_TRANSFER_BLOCK_SIZE = 60000;
constexpr size_t RPC_NAME_FIELD_SIZE = 80;

struct RpcVersion {
    SHORT major = 0;
    SHORT minor = 0;
};

// data is null or a block of length bytes from NdrUserAllocate.
struct RpcBuffer {
    char* data = nullptr;
    LONG length = 0;
};

struct RpcServerInfo {
    char uncName[RPC_NAME_FIELD_SIZE] = {};
    char displayName[RPC_NAME_FIELD_SIZE] = {};
    SHORT flag = 0;
};

// The stub allocator and its free routine. The server installs its own
// (MIDL_user_allocate and MIDL_user_free); the default is the C heap.
using NdrAllocateRoutine = void* (*)(size_t size);
using NdrFreeRoutine = void (*)(void* block);
void NdrSetUserMemory(NdrAllocateRoutine allocate, NdrFreeRoutine free);
void* NdrUserAllocate(size_t size);
void NdrUserFree(void* block);

void NdrWriteVersion(NdrWriter& w, const RpcVersion& v);
RpcVersion NdrReadVersion(NdrReader& r);

// The structure and, right after it, its deferred data. A null data pointer
// travels as referent 0.
void NdrWriteBuffer(NdrWriter& w, const RpcBuffer& b);
// Allocates data through the stub allocator; the caller frees it with
// NdrFreeBuffer. A failed allocation fails the reader.
RpcBuffer NdrReadBuffer(NdrReader& r);
void NdrFreeBuffer(RpcBuffer& b);

void NdrWriteServerInfo(NdrWriter& w, const RpcServerInfo& info);
RpcServerInfo NdrReadServerInfo(NdrReader& r);

// The rights array: [size_is(count)] long*, max_count then count longs.
void NdrWriteLongArray(NdrWriter& w, const std::vector<LONG>& values);
std::vector<LONG> NdrReadLongArray(NdrReader& r, uint32_t maxCount);
