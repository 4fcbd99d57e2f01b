/*
 * Turns the parameters of each procedure into wire bytes and back, driven by a constant table
 * instead of code per procedure. The write functions walk a procedure's parameter list, pick the
 * kinds that travel in their direction and hand each to Write; the read functions do the same with
 * Read, then require that no bytes are left and that array sizes match their counts. Values sit in
 * an array parallel to the parameter list, so index i means the same parameter in both. Blocks
 * made while reading belong to that array, even after a failure, until ZepFreeValues gives them
 * back.
 */
#include "platform/zepif.h"

#include <algorithm>
#include <cstring>

const RPC_SYNTAX_IDENTIFIER ZEP_INTERFACE_ID = {
    {0x906B0CE0, 0xC70B, 0x1067, {0xB3, 0x17, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}}, {1, 0}};

namespace {
using P = ZepParam;
}  // namespace

// Each row stands at the index equal to its opnum, and its parameters are in wire order. The count
// must match the list: unused places in params become Binding, the zero enumerator, and the loops
// stop before them. A BlockIn, BlockOut or RightsInOut must have its count parameter right after
// it, because the codec looks at i + 1.
const ZepProcedure ZEP_PROCEDURES[ZEP_PROCEDURE_COUNT] = {
    {0,
     "Connect",
     true,
     6,
     {P::Binding, P::StringIn, P::GuidIn, P::VersionIn, P::BufferInOut, P::CtxOut}},
    {1, "Disconnect", true, 1, {P::CtxInOut}},
    {2, "Reconnect", true, 3, {P::Binding, P::GuidIn, P::CtxOut}},
    {3, "GetServerInfo", true, 2, {P::Binding, P::ServerInfoOut}},
    {4, "NewDocumentId", true, 2, {P::CtxIn, P::DocIdOut}},
    {5, "CloseDocument", true, 3, {P::CtxIn, P::StringIn, P::ShortIn}},
    {6, "DeleteDocument", true, 2, {P::CtxIn, P::StringIn}},
    {7,
     "BeginGet",
     true,
     8,
     {P::CtxIn, P::StringIn, P::ShortIn, P::ShortIn, P::BufferInOut, P::FileNameInOut, P::LongOut,
      P::IoOut}},
    {8, "ReadBlock", true, 3, {P::IoIn, P::BlockOut, P::LongOut}},
    {9, "EndGet", true, 2, {P::IoInOut, P::ShortIn}},
    {10,
     "BeginSave",
     true,
     8,
     {P::CtxIn, P::StringIn, P::ShortIn, P::ShortIn, P::BufferInOut, P::BufferInOut,
      P::FileNameInOut, P::IoOut}},
    {11, "WriteBlock", true, 3, {P::IoIn, P::BlockIn, P::LongIn}},
    {12, "EndSave", true, 2, {P::IoInOut, P::ShortIn}},
    {13, "GetProperties", true, 4, {P::CtxIn, P::StringIn, P::ShortIn, P::BufferInOut}},
    {14, "GetThumbnail", true, 4, {P::CtxIn, P::StringIn, P::ShortIn, P::BufferInOut}},
    {15,
     "SearchDocuments",
     true,
     5,
     {P::CtxIn, P::StringIn, P::BufferInOut, P::LongOut, P::LongInOut}},
    {16, "Shutdown", false, 1, {P::CtxIn}},
    {17, "AdminCommand", true, 4, {P::CtxIn, P::ShortIn, P::BufferIn, P::BufferOut}},
    {18, "GetServerVersion", true, 2, {P::Binding, P::VersionOut}},
    {19, "CreateFolder", true, 4, {P::CtxIn, P::StringIn, P::StringIn, P::StringIn}},
    {20, "GetFolderRelationship", true, 4, {P::CtxIn, P::StringIn, P::StringIn, P::Enum16Out}},
    {21, "DeleteFolder", true, 3, {P::CtxIn, P::StringIn, P::LongIn}},
    {22, "MoveDocsFolders", true, 4, {P::CtxIn, P::StringIn, P::StringIn, P::LongIn}},
    {23,
     "CopyDocsFolders",
     true,
     5,
     {P::CtxIn, P::StringIn, P::StringIn, P::BufferInOut, P::LongIn}},
    {24,
     "GetDomainAccounts",
     true,
     9,
     {P::CtxIn, P::StringIn, P::LongIn, P::BufferInOut, P::LongOut, P::LongOut, P::LongOut,
      P::LongOut, P::LongOut}},
    {25,
     "GetObjectAcl",
     true,
     6,
     {P::CtxIn, P::StringIn, P::LongIn, P::BufferInOut, P::LongOut, P::LongOut}},
    {26,
     "SetObjectAcls",
     true,
     6,
     {P::CtxIn, P::StringIn, P::LongIn, P::LongIn, P::LongIn, P::BufferIn}},
    {27,
     "GetUserGroups",
     true,
     7,
     {P::CtxIn, P::StringIn, P::StringIn, P::BufferInOut, P::LongOut, P::LongOut, P::LongOut}},
    {28,
     "GetGroupMembers",
     true,
     7,
     {P::CtxIn, P::StringIn, P::StringIn, P::CharIn, P::BufferInOut, P::LongOut, P::LongOut}},
    {29, "GetAccessRights", true, 4, {P::CtxIn, P::StringIn, P::RightsInOut, P::LongIn}},
    {30, "CreateQueue", true, 4, {P::CtxIn, P::StringIn, P::StringIn, P::StringIn}},
    {31, "CreateQueueEntry", true, 4, {P::CtxIn, P::StringIn, P::StringIn, P::StringIn}},
    {32, "QueueEntryMove", true, 3, {P::CtxIn, P::StringIn, P::StringIn}},
    {33, "UnlockQueueEntry", true, 2, {P::CtxIn, P::StringIn}},
    {34,
     "LockNextQueueEntry",
     true,
     7,
     {P::CtxIn, P::StringIn, P::BufferIn, P::ShortIn, P::ShortIn, P::BufferOut, P::BufferOut}},
    {35, "LockQueueEntry", true, 5, {P::CtxIn, P::StringIn, P::ShortIn, P::ShortIn, P::BufferOut}},
    {36,
     "GetParentFolders",
     true,
     5,
     {P::CtxIn, P::StringIn, P::ShortIn, P::LongOut, P::BufferOut}},
    {37, "ListDomains", true, 3, {P::CtxIn, P::BufferInOut, P::LongOut}},
};

namespace {

// Direction and shape of each kind, in the order of ZepParam.
struct KindInfo {
    // A kind with both in and out set travels in the request and again in the response.
    bool in, out, handle;
};
// Rows are found by the enumerator's number, so a kind inserted in ZepParam needs its row at the
// same place here. Binding has neither direction, which is what keeps it off the wire.
constexpr KindInfo kKinds[] = {
    {false, false, false},  // Binding
    {true, false, true},    // CtxIn
    {true, true, true},     // CtxInOut
    {false, true, true},    // CtxOut
    {true, false, true},    // IoIn
    {true, true, true},     // IoInOut
    {false, true, true},    // IoOut
    {true, false, false},   // StringIn
    {true, false, false},   // GuidIn
    {true, false, false},   // VersionIn
    {false, true, false},   // VersionOut
    {true, false, false},   // BufferIn
    {true, true, false},    // BufferInOut
    {false, true, false},   // BufferOut
    {true, false, false},   // ShortIn
    {true, false, false},   // CharIn
    {true, false, false},   // LongIn
    {false, true, false},   // LongOut
    {true, true, false},    // LongInOut
    {false, true, false},   // Enum16Out
    {false, true, false},   // DocIdOut
    {true, true, false},    // FileNameInOut
    {true, false, false},   // BlockIn
    {false, true, false},   // BlockOut
    {true, true, false},    // RightsInOut
    {false, true, false},   // ServerInfoOut
};
// This checks the number of rows, not their order, and takes ServerInfoOut as the last enumerator;
// a kind added after it must be named here instead.
static_assert(sizeof kKinds / sizeof kKinds[0] == size_t(ZepParam::ServerInfoOut) + 1,
              "one row per parameter kind");

}  // namespace

bool ZepIsIn(ZepParam k) {
    return kKinds[static_cast<size_t>(k)].in;
}

bool ZepIsOut(ZepParam k) {
    return kKinds[static_cast<size_t>(k)].out;
}

// True for user and I/O contexts alike, but not for Binding, which has no wire form.
bool ZepIsHandle(ZepParam k) {
    return kKinds[static_cast<size_t>(k)].handle;
}

namespace {

// The count that sizes a block or the rights array: the next parameter's.
LONG CountAfter(const ZepValue* values, size_t i) {
    // There is no bounds check, so a sized kind must never be the last parameter of a row.
    return values[i + 1].number;
}

uint32_t BlockBytes(LONG count) {
    // Keeps the count within the block the text pointer holds: -5 gives 0, and 70000 gives 60000.
    // The count parameter itself is written unclamped, so the reader's CountsAgree refuses such a
    // message.
    return static_cast<uint32_t>(std::clamp<LONG>(count, 0, RPC_TRANSFER_BLOCK_SIZE));
}

// Allocates the whole blockSize, copies count bytes and zeroes the rest, so a fixed array holds no
// stale memory. count must not exceed blockSize, and from may be null when count is 0. Returns
// null when the allocation fails.
char* CopyBlock(const uint8_t* from, uint32_t count, uint32_t blockSize) {
    char* p = static_cast<char*>(NdrUserAllocate(blockSize));
    if (!p) return nullptr;
    if (count) std::memcpy(p, from, count);
    std::memset(p + count, 0, blockSize - count);
    return p;
}

std::string_view Text(const char* p, size_t limit) {
    // Stops at the NUL or at limit, whichever comes first, so an array without a terminator is not
    // read past its end.
    return p ? std::string_view(p, strnlen(p, limit)) : std::string_view();
}

// The value of one parameter travelling in the given direction.
void Write(ZepParam k, const ZepValue* values, size_t i, NdrWriter& w) {
    const ZepValue& v = values[i];
    switch (k) {
        case P::Binding:
            break;
        case P::CtxIn:
        case P::CtxInOut:
        case P::CtxOut:
        case P::IoIn:
        case P::IoInOut:
        case P::IoOut:
            w.ContextHandle(v.handle);
            break;
        case P::StringIn:
            w.String(Text(v.text, SIZE_MAX));
            break;
        case P::GuidIn:
            // This form has no mark for an absent value, so a null pointer still has to send a
            // full GUID to keep the following parameters in place.
            w.Guid(v.guid ? *v.guid : GUID{});
            break;
        case P::VersionIn:
            NdrWriteVersion(w, v.version ? *v.version : RpcVersion{});
            break;
        case P::VersionOut:
            NdrWriteVersion(w, v.versionValue);
            break;
        case P::BufferIn:
        case P::BufferInOut:
        case P::BufferOut:
            NdrWriteBuffer(w, v.buffer);
            break;
        case P::ShortIn:
            // The value is narrowed from LONG, so only the low 16 bits travel: 65537 arrives as 1.
            w.I16(static_cast<int16_t>(v.number));
            break;
        case P::CharIn:
            w.U8(static_cast<uint8_t>(v.number));
            break;
        case P::LongIn:
        case P::LongOut:
        case P::LongInOut:
            w.I32(v.number);
            break;
        case P::Enum16Out:
            w.U16(static_cast<uint16_t>(v.number));
            break;
        case P::DocIdOut:
            // The limit is one less than the array, leaving room for the NUL: at most 37
            // characters of a 38-byte id.
            w.FixedString(Text(v.text, RPC_DOCUMENT_ID_SIZE - 1), RPC_DOCUMENT_ID_SIZE);
            break;
        case P::FileNameInOut:
            w.FixedString(Text(v.text, RPC_FILE_NAME_SIZE - 1), RPC_FILE_NAME_SIZE);
            break;
        case P::BlockIn:
        case P::BlockOut: {
            uint32_t n = BlockBytes(CountAfter(values, i));
            // A varying array starts with its offset, here 0, then the number of bytes that
            // follow.
            w.U32(0);
            w.U32(n);
            if (n) w.Bytes(v.text, n);
            break;
        }
        case P::RightsInOut: {
            // A negative count is sent as an empty array. With a count of 3 this writes the size
            // and three longs, 16 bytes; if longs is null, the elements are zeros, so the size
            // still holds.
            uint32_t n = static_cast<uint32_t>(std::max<LONG>(CountAfter(values, i), 0));
            w.U32(n);
            for (uint32_t e = 0; e < n; ++e) w.I32(v.longs ? v.longs[e] : 0);
            break;
        }
        case P::ServerInfoOut:
            NdrWriteServerInfo(w, v.info);
            break;
    }
}

bool Read(ZepParam k, ZepValue* values, size_t i, NdrReader& r) {
    // A false return can leave this value partly filled; any block already stored in it stays for
    // ZepFreeValues.
    ZepValue& v = values[i];
    switch (k) {
        case P::Binding:
            return true;
        case P::CtxIn:
        case P::CtxInOut:
        case P::CtxOut:
        case P::IoIn:
        case P::IoInOut:
        case P::IoOut:
            v.handle = r.ContextHandle();
            break;
        case P::StringIn: {
            uint32_t n = 0;
            const uint8_t* p = r.ViewString(&n);
            if (!p) return false;
            // The block is exactly n bytes with no padding, so the terminator has to be among the
            // bytes viewed.
            v.text = CopyBlock(p, n, n);
            break;
        }
        case P::GuidIn:
            v.guid = static_cast<GUID*>(NdrUserAllocate(sizeof(GUID)));
            if (!v.guid) return false;
            *v.guid = r.Guid();
            break;
        case P::VersionIn:
            v.version = static_cast<RpcVersion*>(NdrUserAllocate(sizeof(RpcVersion)));
            if (!v.version) return false;
            *v.version = NdrReadVersion(r);
            break;
        case P::VersionOut:
            v.versionValue = NdrReadVersion(r);
            // The pointer leads into this same ZepValue, so the value must stay where it is while
            // version is in use.
            v.version = &v.versionValue;
            break;
        case P::BufferIn:
        case P::BufferInOut:
        case P::BufferOut:
            v.buffer = NdrReadBuffer(r);
            break;
        case P::ShortIn:
            v.number = r.I16();
            break;
        case P::CharIn:
            // Read unsigned, unlike the short above: a CharIn written as -1 comes back as 255.
            v.number = r.U8();
            break;
        case P::LongIn:
        case P::LongOut:
        case P::LongInOut:
            v.number = r.I32();
            break;
        case P::Enum16Out:
            v.number = r.U16();
            break;
        case P::DocIdOut:
        case P::FileNameInOut: {
            uint32_t size = k == P::DocIdOut ? RPC_DOCUMENT_ID_SIZE : RPC_FILE_NAME_SIZE;
            uint32_t n = 0;
            const uint8_t* p = r.ViewFixedString(size, &n);
            if (!p) return false;
            // Takes the full array size instead of n, so a longer file name can later be put in
            // the same block.
            v.text = CopyBlock(p, n, size);
            break;
        }
        case P::BlockIn:
        case P::BlockOut: {
            uint32_t n = 0;
            const uint8_t* p = r.ViewVaryingBytes(RPC_TRANSFER_BLOCK_SIZE, &n);
            if (!p) return false;
            // Always a full transfer block, however few bytes came, with the rest zeroed.
            v.text = CopyBlock(p, n, RPC_TRANSFER_BLOCK_SIZE);
            // Held here until the count after it is read and compared.
            v.number = static_cast<LONG>(n);
            break;
        }
        case P::RightsInOut: {
            uint32_t n = r.U32();
            // The size is checked against the bytes left before anything is allocated. Dividing
            // avoids overflow: 0x40000001 times 4 would wrap to 4 in 32 bits and pass. With 12
            // bytes left, 3 elements are accepted and 4 refused.
            if (!r.ok() || r.remaining() / 4 < n) return false;
            v.longs = static_cast<LONG*>(NdrUserAllocate(size_t(n) * sizeof(LONG)));
            if (!v.longs) return false;
            for (uint32_t e = 0; e < n; ++e) v.longs[e] = r.I32();
            // Kept for CountsAgree, since the count parameter comes later on the wire.
            v.number = static_cast<LONG>(n);
            break;
        }
        case P::ServerInfoOut:
            v.info = NdrReadServerInfo(r);
            break;
    }
    // One check here covers the plain reads above, which do not test the reader themselves.
    if (!r.ok()) return false;
    // The kinds listed get their text from CopyBlock, whose failed allocation shows only as a null
    // pointer.
    return (k != P::StringIn && k != P::DocIdOut && k != P::FileNameInOut && k != P::BlockIn &&
            k != P::BlockOut) ||
           v.text != nullptr;
}

// A block's byte count and the rights array's size must equal the count
// parameter that follows them.
bool CountsAgree(const ZepProcedure& proc, const ZepValue* values, bool in) {
    for (size_t i = 0; i + 1 < proc.paramCount; ++i) {
        ZepParam k = proc.params[i];
        // Only a block that travelled in this direction has a fresh count to compare. Rights go
        // both ways, but their LongIn is not in the response, so the returned size is held against
        // the count the caller sent: 5 asked and 4 returned fails.
        bool sized = k == P::RightsInOut || (in ? k == P::BlockIn : k == P::BlockOut);
        if (sized && values[i].number != values[i + 1].number) return false;
    }
    return true;
}

}  // namespace

void ZepWriteRequest(const ZepProcedure& proc, const ZepValue* values, NdrWriter& w) {
    for (size_t i = 0; i < proc.paramCount; ++i)
        if (ZepIsIn(proc.params[i])) Write(proc.params[i], values, i, w);
}

void ZepWriteResponse(const ZepProcedure& proc, const ZepValue* values, LONG status, NdrWriter& w) {
    for (size_t i = 0; i < proc.paramCount; ++i)
        if (ZepIsOut(proc.params[i])) Write(proc.params[i], values, i, w);
    // The status follows the out parameters. Shutdown has neither, so its response is empty.
    if (proc.returnsStatus) w.I32(status);
}

bool ZepReadRequest(const ZepProcedure& proc, ZepValue* values, NdrReader& r) {
    for (size_t i = 0; i < proc.paramCount; ++i)
        if (ZepIsIn(proc.params[i]) && !Read(proc.params[i], values, i, r)) return false;
    // Counts are compared only after the whole list is read, because each count follows the array
    // it sizes. Leftover bytes also refuse the request.
    return r.ok() && r.AtEnd() && CountsAgree(proc, values, true);
}

bool ZepReadResponse(const ZepProcedure& proc, ZepValue* values, LONG* status, NdrReader& r) {
    for (size_t i = 0; i < proc.paramCount; ++i) {
        ZepParam k = proc.params[i];
        if (!ZepIsOut(k)) continue;
        // What an in,out parameter carried out is replaced by what comes back.
        if (k == P::RightsInOut) {
            // Released first because Read overwrites the pointer, and the old block would then be
            // lost.
            NdrUserFree(values[i].longs);
            // Read can fail before it stores a new pointer; without the null, ZepFreeValues would
            // free the same block again.
            values[i].longs = nullptr;
        } else if (k == P::FileNameInOut) {
            NdrUserFree(values[i].text);
            values[i].text = nullptr;
        } else if (k == P::BufferInOut) {
            NdrFreeBuffer(values[i].buffer);
        }
        if (!Read(k, values, i, r)) return false;
    }
    // Read before the checks below, so a response that ends before its status is refused too.
    LONG s = proc.returnsStatus ? r.I32() : 0;
    if (!r.ok() || !r.AtEnd() || !CountsAgree(proc, values, false)) return false;
    // Set only once the whole response is accepted; on false the caller's variable is unchanged.
    // status may be null.
    if (status) *status = s;
    return true;
}

// Gives zeroed blocks to the kinds that arrive with nothing in the request. FileNameInOut needs
// none here, since ZepReadRequest already gives it a full-size block. On failure, the blocks taken
// so far stay for ZepFreeValues.
bool ZepAllocateOut(const ZepProcedure& proc, ZepValue* values) {
    for (size_t i = 0; i < proc.paramCount; ++i) {
        ZepValue& v = values[i];
        switch (proc.params[i]) {
            case P::DocIdOut:
                v.text = CopyBlock(nullptr, 0, RPC_DOCUMENT_ID_SIZE);
                if (!v.text) return false;
                break;
            case P::BlockOut:
                v.text = CopyBlock(nullptr, 0, RPC_TRANSFER_BLOCK_SIZE);
                if (!v.text) return false;
                break;
            case P::VersionOut:
                v.version = &v.versionValue;
                break;
            default:
                break;
        }
    }
    return true;
}

// Goes through the pointer fields whatever the parameter's kind, so it also serves values left
// half filled by a failed read.
void ZepFreeValues(const ZepProcedure& proc, ZepValue* values) {
    for (size_t i = 0; i < proc.paramCount; ++i) {
        ZepValue& v = values[i];
        NdrUserFree(v.text);
        NdrUserFree(v.guid);
        // An out version lives inside the ZepValue and did not come from the allocator, so it must
        // not be handed to NdrUserFree.
        if (v.version != &v.versionValue) NdrUserFree(v.version);
        NdrFreeBuffer(v.buffer);
        NdrUserFree(v.longs);
        // Cleared so that no pointer to a returned block is left behind; number and handle keep
        // their values.
        v.text = nullptr;
        v.guid = nullptr;
        v.version = nullptr;
        v.longs = nullptr;
    }
}
