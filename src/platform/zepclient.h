// The client library of the Tessard client interface, for the outside client
// programs (tessctl among them): a connection to a server over TCP (with an
// NTLM logon when asked) or the local pipe, one stub for each of the 38
// procedures, marshalled from the interface's procedure table, and the logon
// steps every client takes. One ZepClient serves one thread at a time; open a
// second one (it joins the first one's association, so it shares the context
// handles) for calls that must run beside another.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/rpcclient.h"
#include "platform/zepif.h"

// The pipe endpoint and TCP port the server listens on.
inline constexpr const char* ZEP_PIPE_ENDPOINT = "\\pipe\\bvkrpc";
inline constexpr const char* ZEP_TCP_PORT = "1019";
// The protocol numbers a client declares (administrative command 2).
constexpr LONG ZEP_PROTOCOL_NP = 1;
constexpr LONG ZEP_PROTOCOL_SPX = 2;
constexpr LONG ZEP_PROTOCOL_TCP = 3;
constexpr SHORT ZEP_ADMIN_SET_USER_NAME = 2;
// The version this library speaks.
constexpr RpcVersion ZEP_CLIENT_VERSION = {2, 3};

// An RpcBuffer on the client side: null, or bytes (texts with their NUL).
struct ZepBuffer {
    bool null = true;
    std::string bytes;
    // A text with its terminating NUL, as the server expects.
    static ZepBuffer OfText(const std::string& text);
    // The bytes without one trailing NUL.
    std::string Text() const;
};

class ZepClient {
  public:
    // "ncacn_np:[\pipe\bvkrpc]" or "ncacn_ip_tcp:HOST[1019]".
    static RPC_STATUS Open(const std::string& stringBinding, const RpcClientOptions& options,
                           std::unique_ptr<ZepClient>* out);

    RpcClientConnection& Connection() { return *conn_; }
    const std::string& ProtocolSequence() const { return protseq_; }
    // The protocol number a client on this connection declares.
    LONG DeclaredProtocol() const;

    // The last call: RPC_S_OK when it reached the server and came back, else
    // the run time's status; the fault status as sent, or 0.
    RPC_STATUS LastRpcStatus() const { return rpc_; }
    ULONG LastFault() const { return fault_; }

    // Any procedure by the table: values in wire order. Returns the
    // procedure's status, or the RPC status when the call failed. The caller
    // frees the values with ZepFreeValues.
    LONG Invoke(USHORT opnum, ZepValue* values);

    LONG Connect(const std::string& serverName, const GUID& clientId, RpcVersion version,
                 ZepBuffer* reply, NdrContextHandle* ctx);
    LONG Disconnect(NdrContextHandle* ctx);
    LONG Reconnect(const GUID& clientId, NdrContextHandle* ctx);
    LONG GetServerInfo(RpcServerInfo* info);
    LONG NewDocumentId(const NdrContextHandle& ctx, std::string* id);
    LONG CloseDocument(const NdrContextHandle& ctx, const std::string& ref, SHORT mode);
    LONG DeleteDocument(const NdrContextHandle& ctx, const std::string& ref);
    LONG BeginGet(const NdrContextHandle& ctx, const std::string& ref, SHORT openFlags,
                  SHORT waitMode, ZepBuffer* properties, std::string* fileName, LONG* size,
                  NdrContextHandle* io);
    // The block's size is the count.
    LONG ReadBlock(const NdrContextHandle& io, std::vector<uint8_t>* block);
    LONG EndGet(NdrContextHandle* io, SHORT commit);
    LONG BeginSave(const NdrContextHandle& ctx, const std::string& ref, SHORT saveMode,
                   SHORT withData, ZepBuffer* properties, ZepBuffer* thumbnail,
                   std::string* fileName, NdrContextHandle* io);
    LONG WriteBlock(const NdrContextHandle& io, const std::vector<uint8_t>& block);
    LONG EndSave(NdrContextHandle* io, SHORT commit);
    LONG GetProperties(const NdrContextHandle& ctx, const std::string& ref, SHORT waitMode,
                       ZepBuffer* properties);
    LONG GetThumbnail(const NdrContextHandle& ctx, const std::string& ref, SHORT waitMode,
                      ZepBuffer* thumbnail);
    LONG SearchDocuments(const NdrContextHandle& ctx, const std::string& query, ZepBuffer* result,
                         LONG* found, LONG* maxRows);
    // Shutdown has no status: the RPC status of the call.
    RPC_STATUS Shutdown(const NdrContextHandle& ctx);
    LONG AdminCommand(const NdrContextHandle& ctx, SHORT code, const ZepBuffer& request,
                      ZepBuffer* reply);
    LONG GetServerVersion(RpcVersion* version);
    LONG CreateFolder(const NdrContextHandle& ctx, const std::string& parentId,
                      const std::string& objectId, const std::string& properties);
    LONG GetFolderRelationship(const NdrContextHandle& ctx, const std::string& firstId,
                               const std::string& secondId, USHORT* relationship);
    LONG DeleteFolder(const NdrContextHandle& ctx, const std::string& idList, LONG flags);
    LONG MoveDocsFolders(const NdrContextHandle& ctx, const std::string& idList,
                         const std::string& destinationId, LONG flags);
    LONG CopyDocsFolders(const NdrContextHandle& ctx, const std::string& idList,
                         const std::string& destinationId, ZepBuffer* newIds, LONG flags);
    // counts: users, groups, local groups, well-known, total.
    LONG GetDomainAccounts(const NdrContextHandle& ctx, const std::string& domain, LONG flags,
                           ZepBuffer* accounts, LONG counts[5]);
    LONG GetObjectAcl(const NdrContextHandle& ctx, const std::string& objectId, LONG flags,
                      ZepBuffer* securityText, LONG* entryCount, LONG* sum);
    LONG SetObjectAcls(const NdrContextHandle& ctx, const std::string& idList, LONG flags,
                       LONG objectChangeFlags, LONG childrenChangeFlags,
                       const ZepBuffer& securityText);
    LONG GetUserGroups(const NdrContextHandle& ctx, const std::string& domain,
                       const std::string& user, ZepBuffer* groups, LONG* globalGroupTotal,
                       LONG* localGroupTotal, LONG* rowCount);
    LONG GetGroupMembers(const NdrContextHandle& ctx, const std::string& domain,
                         const std::string& group, char kind, ZepBuffer* members, LONG* memberTotal,
                         LONG* rowCount);
    // rights goes out and comes back with as many elements.
    LONG GetAccessRights(const NdrContextHandle& ctx, const std::string& idList,
                         std::vector<LONG>* rights);
    LONG CreateQueue(const NdrContextHandle& ctx, const std::string& parentId,
                     const std::string& queueId, const std::string& properties);
    LONG CreateQueueEntry(const NdrContextHandle& ctx, const std::string& queueId,
                          const std::string& entryId, const std::string& properties);
    LONG QueueEntryMove(const NdrContextHandle& ctx, const std::string& entryId,
                        const std::string& destinationQueueId);
    LONG UnlockQueueEntry(const NdrContextHandle& ctx, const std::string& entryId);
    LONG LockNextQueueEntry(const NdrContextHandle& ctx, const std::string& queueId,
                            const ZepBuffer& criteria, SHORT lockMode, SHORT availabilityMode,
                            ZepBuffer* documentRef, ZepBuffer* entryId);
    LONG LockQueueEntry(const NdrContextHandle& ctx, const std::string& entryId, SHORT lockMode,
                        SHORT availabilityMode, ZepBuffer* documentRef);
    LONG GetParentFolders(const NdrContextHandle& ctx, const std::string& objectId, SHORT allLevels,
                          LONG* count, ZepBuffer* parents);
    LONG ListDomains(const NdrContextHandle& ctx, ZepBuffer* domains, LONG* count);

  private:
    ZepClient() = default;
    // A document's property set or thumbnail: the two calls marshal alike.
    LONG GetDocumentPart(USHORT opnum, const NdrContextHandle& ctx, const std::string& ref,
                         SHORT waitMode, ZepBuffer* part);
    std::unique_ptr<RpcClientConnection> conn_;
    std::string protseq_;
    RPC_STATUS rpc_ = RPC_S_OK;
    ULONG fault_ = 0;
};

// One logged-on session: the handle, the client id it was made with, the
// server's name and the prefix of its document references.
struct ZepSession {
    NdrContextHandle handle;
    GUID clientId{};
    std::string serverName;  // "\\COMPUTER\SERVICE"
    std::string referencePrefix;
};

// The logon every client makes: GetServerInfo for the server's name, Connect
// with a fresh client id, then the protocol declared with administrative
// command 2 (the name is shown by an unauthenticated session only). Returns
// Connect's status (or the first failure).
LONG ZepLogon(ZepClient& client, RpcVersion version, const std::string& declaredName,
              ZepSession* session);

// A fresh random GUID for a client id.
GUID ZepNewClientId();
