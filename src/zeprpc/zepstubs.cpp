/*
 * Turns each incoming call of the client interface into one manager call and its answer. The run
 * time enters through kStubs; the entry for a procedure number pairs that number's row of
 * ZEP_PROCEDURES with the adapter at the same index of kManagers and hands both to ZepServerStub.
 * That function reads the request into an array of ZepValue, resolves context handles to slots,
 * allocates the out parameters, runs the adapter and marshals the result. The adapters pick array
 * elements by wire position and pass them on as typed arguments. The tables are constant and a
 * call's values live in a StubValues on its own stack.
 */
#include "zeprpc/zepstubs.h"

#include <array>
#include <cstring>
#include <utility>

#include "platform/rpcpdu.h"
#include "tqmisc/tqerror.h"
#include "zeprpc/accounts.h"
#include "zeprpc/admincmd.h"
#include "zeprpc/cfolder.h"
#include "zeprpc/cqueue.h"
#include "zeprpc/docproc.h"
#include "zeprpc/init.h"
#include "zeprpc/search.h"
#include "zeprpc/session.h"
#include "zeprpc/transfer.h"

namespace {

constexpr char MODULE[] = "zepstubs";

// The parameters of one call and the in,out buffers as they came in; every
// block either holds is given back however the stub ends.
class StubValues {
  public:
    explicit StubValues(const ZepProcedure& proc) : proc_(proc) {}
    // A manager may have put a new block in an in,out buffer. If the pointer differs from the
    // recorded one, the old block is freed here and the new one by ZepFreeValues; if it is the
    // same, ZepFreeValues alone frees it, so no block goes twice. The comparison comes first,
    // while v_ still holds the pointers the manager left.
    ~StubValues() {
        for (size_t i = 0; i < proc_.paramCount; ++i)
            if (original_[i] != v_[i].buffer.data) NdrUserFree(original_[i]);
        ZepFreeValues(proc_, v_);
    }
    // A copy would hold the same block pointers and free them a second time.
    StubValues(const StubValues&) = delete;
    StubValues& operator=(const StubValues&) = delete;
    ZepValue* values() { return v_; }
    // Must run after the request is read, when the buffers have their incoming blocks, and before
    // the manager, which may replace them.
    void KeepOriginals() {
        for (size_t i = 0; i < proc_.paramCount; ++i)
            if (proc_.params[i] == ZepParam::BufferInOut) original_[i] = v_[i].buffer.data;
    }

  private:
    const ZepProcedure& proc_;
    ZepValue v_[ZEP_MAX_PARAMS];
    // Null until KeepOriginals runs, and null afterwards for every parameter that is not
    // BufferInOut.
    char* original_[ZEP_MAX_PARAMS] = {};
};

// Picks the routine the run time calls when a client is lost with the handle still open. Any kind
// outside the three Io ones falls to the user context's routine, so ask only for context handle
// kinds, as ZepServerStub does.
RpcRundownRoutine RundownOf(ZepParam k) {
    return k == ZepParam::IoIn || k == ZepParam::IoInOut || k == ZepParam::IoOut
               ? IoContextRundown
               : UserContextRundown;
}

// Element 0 is not passed on; the binding comes from the call object instead. The last argument is
// the slot itself, where the manager leaves the new connection's handle value.
LONG Connect(RpcServerCall& call, ZepValue* v) {
    return ZepConnect(call.binding(), v[1].text, v[2].guid, v[3].version, &v[4].buffer, v[5].slot);
}
// Passes the slot and not its value, so the manager can change what the slot holds.
LONG Disconnect(RpcServerCall&, ZepValue* v) {
    return ZepDisconnect(v[0].slot);
}
LONG Reconnect(RpcServerCall& call, ZepValue* v) {
    return ZepReconnect(call.binding(), v[1].guid, v[2].slot);
}
LONG GetServerInfo(RpcServerCall& call, ZepValue* v) {
    return ZepGetServerInfo(call.binding(), &v[1].info);
}
// Dereferencing the slot gives the manager the handle's value only: it can use the connection but
// cannot replace it.
LONG NewDocumentId(RpcServerCall&, ZepValue* v) {
    return ZepNewDocumentId(*v[0].slot, v[1].text);
}
// ZepValue keeps integers as LONG; the cast narrows to the SHORT the manager takes.
LONG CloseDocument(RpcServerCall&, ZepValue* v) {
    return ZepCloseDocument(*v[0].slot, v[1].text, static_cast<SHORT>(v[2].number));
}
LONG DeleteDocument(RpcServerCall&, ZepValue* v) {
    return ZepDeleteDocument(*v[0].slot, v[1].text);
}
// Two contexts are in play: element 0 gives the value of the connection's handle, element 7 the
// slot that receives the transfer's new I/O context.
LONG BeginGet(RpcServerCall& call, ZepValue* v) {
    return ZepBeginGet(call.binding(), *v[0].slot, v[1].text, static_cast<SHORT>(v[2].number),
                       static_cast<SHORT>(v[3].number), &v[4].buffer, v[5].text, &v[6].number,
                       v[7].slot);
}
// The count goes by address because the manager reports through it; WriteBlock passes its count by
// value.
LONG ReadBlock(RpcServerCall&, ZepValue* v) {
    return ZepReadBlock(*v[0].slot, v[1].text, &v[2].number);
}
// Unlike ReadBlock, this takes the I/O slot itself, so ending the transfer can also empty the
// slot.
LONG EndGet(RpcServerCall&, ZepValue* v) {
    return ZepEndGet(v[0].slot, static_cast<SHORT>(v[1].number));
}
LONG BeginSave(RpcServerCall& call, ZepValue* v) {
    return ZepBeginSave(call.binding(), *v[0].slot, v[1].text, static_cast<SHORT>(v[2].number),
                        static_cast<SHORT>(v[3].number), &v[4].buffer, &v[5].buffer, v[6].text,
                        v[7].slot);
}
LONG WriteBlock(RpcServerCall&, ZepValue* v) {
    return ZepWriteBlock(*v[0].slot, v[1].text, v[2].number);
}
LONG EndSave(RpcServerCall&, ZepValue* v) {
    return ZepEndSave(v[0].slot, static_cast<SHORT>(v[1].number));
}
LONG GetProperties(RpcServerCall&, ZepValue* v) {
    return ZepGetProperties(*v[0].slot, v[1].text, static_cast<SHORT>(v[2].number), &v[3].buffer);
}
LONG GetThumbnail(RpcServerCall&, ZepValue* v) {
    return ZepGetThumbnail(*v[0].slot, v[1].text, static_cast<SHORT>(v[2].number), &v[3].buffer);
}
// Answers 0 in every case; nothing about the outcome of the shutdown reaches the client in the
// status.
LONG Shutdown(RpcServerCall&, ZepValue* v) {
    ZepShutdown(*v[0].slot);
    return 0;
}
LONG AdminCommand(RpcServerCall&, ZepValue* v) {
    return ZepAdminCommand(*v[0].slot, static_cast<SHORT>(v[1].number), &v[2].buffer, &v[3].buffer);
}
LONG SearchDocuments(RpcServerCall&, ZepValue* v) {
    return ZepSearchDocuments(*v[0].slot, v[1].text, &v[2].buffer, &v[3].number, &v[4].number);
}
LONG GetDomainAccounts(RpcServerCall&, ZepValue* v) {
    return ZepGetDomainAccounts(*v[0].slot, v[1].text, v[2].number, &v[3].buffer, &v[4].number,
                                &v[5].number, &v[6].number, &v[7].number, &v[8].number);
}
LONG GetObjectAcl(RpcServerCall&, ZepValue* v) {
    return ZepGetObjectAcl(*v[0].slot, v[1].text, v[2].number, &v[3].buffer, &v[4].number,
                           &v[5].number);
}
LONG SetObjectAcls(RpcServerCall&, ZepValue* v) {
    return ZepSetObjectAcls(*v[0].slot, v[1].text, v[2].number, v[3].number, v[4].number,
                            &v[5].buffer);
}
LONG GetUserGroups(RpcServerCall&, ZepValue* v) {
    return ZepGetUserGroups(*v[0].slot, v[1].text, v[2].text, &v[3].buffer, &v[4].number,
                            &v[5].number, &v[6].number);
}
LONG GetGroupMembers(RpcServerCall&, ZepValue* v) {
    return ZepGetGroupMembers(*v[0].slot, v[1].text, v[2].text, static_cast<char>(v[3].number),
                              &v[4].buffer, &v[5].number, &v[6].number);
}
LONG GetAccessRights(RpcServerCall&, ZepValue* v) {
    return ZepGetAccessRights(*v[0].slot, v[1].text, v[2].longs, v[3].number);
}
LONG ListDomains(RpcServerCall&, ZepValue* v) {
    return ZepListDomains(*v[0].slot, &v[1].buffer, &v[2].number);
}
LONG GetServerVersion(RpcServerCall& call, ZepValue* v) {
    return ZepGetServerVersion(call.binding(), v[1].version);
}
LONG CreateFolder(RpcServerCall&, ZepValue* v) {
    return ZepCreateFolder(*v[0].slot, v[1].text, v[2].text, v[3].text);
}
LONG GetFolderRelationship(RpcServerCall&, ZepValue* v) {
    return ZepGetFolderRelationship(*v[0].slot, v[1].text, v[2].text, &v[3].number);
}
LONG DeleteFolder(RpcServerCall&, ZepValue* v) {
    return ZepDeleteFolder(*v[0].slot, v[1].text, v[2].number);
}
LONG MoveDocsFolders(RpcServerCall&, ZepValue* v) {
    return ZepMoveDocsFolders(*v[0].slot, v[1].text, v[2].text, v[3].number);
}
LONG CopyDocsFolders(RpcServerCall&, ZepValue* v) {
    return ZepCopyDocsFolders(*v[0].slot, v[1].text, v[2].text, &v[3].buffer, v[4].number);
}
LONG GetParentFolders(RpcServerCall&, ZepValue* v) {
    return ZepGetParentFolders(*v[0].slot, v[1].text, static_cast<SHORT>(v[2].number), &v[3].number,
                               &v[4].buffer);
}
LONG CreateQueue(RpcServerCall&, ZepValue* v) {
    return ZepCreateQueue(*v[0].slot, v[1].text, v[2].text, v[3].text);
}
LONG CreateQueueEntry(RpcServerCall&, ZepValue* v) {
    return ZepCreateQueueEntry(*v[0].slot, v[1].text, v[2].text, v[3].text);
}
LONG QueueEntryMove(RpcServerCall&, ZepValue* v) {
    return ZepQueueEntryMove(*v[0].slot, v[1].text, v[2].text);
}
LONG UnlockQueueEntry(RpcServerCall&, ZepValue* v) {
    return ZepUnlockQueueEntry(*v[0].slot, v[1].text);
}
LONG LockNextQueueEntry(RpcServerCall&, ZepValue* v) {
    return ZepLockNextQueueEntry(*v[0].slot, v[1].text, &v[2].buffer,
                                 static_cast<SHORT>(v[3].number), static_cast<SHORT>(v[4].number),
                                 &v[5].buffer, &v[6].buffer);
}
LONG LockQueueEntry(RpcServerCall&, ZepValue* v) {
    return ZepLockQueueEntry(*v[0].slot, v[1].text, static_cast<SHORT>(v[2].number),
                             static_cast<SHORT>(v[3].number), &v[4].buffer);
}

// The position is the procedure number, so the order must follow ZEP_PROCEDURES and not the order
// of the adapters above: index 7 is BeginGet, index 15 is SearchDocuments. All entries have one
// type, so a swapped pair compiles and sends calls to the wrong manager, and a list that is too
// short compiles with null pointers at its end.
constexpr ZepManager kManagers[ZEP_PROCEDURE_COUNT] = {
    Connect,
    Disconnect,
    Reconnect,
    GetServerInfo,
    NewDocumentId,
    CloseDocument,
    DeleteDocument,
    BeginGet,
    ReadBlock,
    EndGet,
    BeginSave,
    WriteBlock,
    EndSave,
    GetProperties,
    GetThumbnail,
    SearchDocuments,
    Shutdown,
    AdminCommand,
    GetServerVersion,
    CreateFolder,
    GetFolderRelationship,
    DeleteFolder,
    MoveDocsFolders,
    CopyDocsFolders,
    GetDomainAccounts,
    GetObjectAcl,
    SetObjectAcls,
    GetUserGroups,
    GetGroupMembers,
    GetAccessRights,
    CreateQueue,
    CreateQueueEntry,
    QueueEntryMove,
    UnlockQueueEntry,
    LockNextQueueEntry,
    LockQueueEntry,
    GetParentFolders,
    ListDomains,
};

// A stub routine receives only the call, not its procedure number, so the number is fixed as a
// template argument and each procedure gets a function of its own.
template <USHORT Op>
ULONG Stub(RpcServerCall& call) {
    return ZepServerStub(call, ZEP_PROCEDURES[Op], kManagers[Op]);
}

// Expands the index pack in order: indexes 0, 1, 2 give Stub<0>, Stub<1>, Stub<2>, so entry n
// serves procedure n.
template <size_t... Op>
constexpr std::array<RpcStubRoutine, sizeof...(Op)> StubTable(std::index_sequence<Op...>) {
    return {Stub<static_cast<USHORT>(Op)>...};
}

constexpr std::array<RpcStubRoutine, ZEP_PROCEDURE_COUNT> kStubs =
    StubTable(std::make_index_sequence<ZEP_PROCEDURE_COUNT>());

}  // namespace

// Keeps a bare pointer into kStubs, which has static storage and so stays valid for the life of
// the program. The extern declaration in the header gives this const object external linkage.
const RPC_SERVER_INTERFACE ZEP_SERVER_INTERFACE = {ZEP_INTERFACE_ID, ZEP_PROCEDURE_COUNT,
                                                   kStubs.data()};

// Failures travel on two levels. A nonzero return is a fault, possible only before the manager
// runs, and then no response is written. Once the manager has run the return is 0, and its status,
// good or bad, goes inside the response with the out parameters.
ULONG ZepServerStub(RpcServerCall& call, const ZepProcedure& proc, ZepManager manager) {
    StubValues held(proc);
    ZepValue* v = held.values();
    // The holder already exists here, so blocks read before a malformed request was noticed are
    // still given back.
    if (!ZepReadRequest(proc, v, call.in())) return NCA_S_FAULT_NDR;
    held.KeepOriginals();
    // A handle the run time does not hold is refused before any manager.
    for (size_t i = 0; i < proc.paramCount; ++i) {
        ZepParam k = proc.params[i];
        if (k == ZepParam::CtxIn || k == ZepParam::IoIn || k == ZepParam::CtxInOut ||
            k == ZepParam::IoInOut) {
            // Tells the run time whether the handle also travels back in the response.
            bool inOut = k == ZepParam::CtxInOut || k == ZepParam::IoInOut;
            v[i].slot = call.ContextIn(v[i].handle, inOut);
            if (!v[i].slot) return NCA_S_FAULT_CONTEXT_MISMATCH;
        } else if (k == ZepParam::CtxOut || k == ZepParam::IoOut) {
            // An out handle has no incoming value to look up, so it gets a new slot for the
            // manager to fill.
            v[i].slot = call.ContextNew();
        }
    }
    // Out memory must exist before the manager runs, because the adapters pass pointers straight
    // to it. Coming after the handle checks, it costs nothing for a call with a bad handle.
    if (!ZepAllocateOut(proc, v)) return NCA_S_FAULT_REMOTE_NO_MEMORY;
    LONG status = manager(call, v);
    // Slot values are final only after the manager returns, and the response needs the wire
    // handles, so this loop stands between the two. It runs for a failing status as well. Handles
    // that are only in are left out, as nothing goes back for them.
    for (size_t i = 0; i < proc.paramCount; ++i) {
        ZepParam k = proc.params[i];
        if (k == ZepParam::CtxInOut || k == ZepParam::IoInOut || k == ZepParam::CtxOut ||
            k == ZepParam::IoOut)
            v[i].handle = call.ContextOut(v[i].slot, RundownOf(k));
    }
    // Must come before the return, which destroys the holder and frees the buffers being
    // marshalled.
    ZepWriteResponse(proc, v, status, call.out());
    return 0;
}
