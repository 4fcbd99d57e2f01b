/*
 * Turns typed client calls into remote procedure calls and their replies back into C++ values. A
 * stub copies its arguments into a Values array, one slot per parameter in wire order, and hands
 * it to Invoke, which marshals it by the procedure table, sends it and unmarshals the reply into
 * the same slots. The stub then copies the results out before Values frees the slots. Invoke also
 * records the transport result in rpc_ and fault_, which the next call overwrites, so they must be
 * read straight after the call they belong to. ZepLogon chains three of these calls to fill a
 * ZepSession.
 */
#include "platform/zepclient.h"

#include <cstring>

#include "platform/random.h"

namespace {

// Copies text into stub memory that Values later frees. Without a size the buffer fits the text
// and its NUL; with one, the buffer has exactly that size and longer text is cut to size - 1
// characters. For "abc" and size 3 the buffer holds "ab" and a NUL.
char* AllocText(const std::string& text, size_t size = 0) {
    size_t n = size ? size : text.size() + 1;
    char* p = static_cast<char*>(NdrUserAllocate(n));
    if (!p) return nullptr;
    // Clearing the whole buffer supplies the terminating NUL and gives the unused tail of a
    // fixed-size buffer a known content.
    std::memset(p, 0, n);
    std::memcpy(p, text.data(), std::min(text.size(), n - 1));
    return p;
}

// Keeps null and empty apart: a null ZepBuffer becomes a null pointer with length 0, while an
// empty one still goes through the allocator.
RpcBuffer AllocBuffer(const ZepBuffer& b) {
    if (b.null) return RpcBuffer{nullptr, 0};
    RpcBuffer out;
    out.data = static_cast<char*>(NdrUserAllocate(b.bytes.size()));
    out.length = static_cast<LONG>(b.bytes.size());
    if (out.data && !b.bytes.empty()) std::memcpy(out.data, b.bytes.data(), b.bytes.size());
    return out;
}

// The reverse of AllocBuffer. The bytes are copied, so the result outlives the Values array; a
// non-null pointer with length 0 gives an empty buffer that is not null.
ZepBuffer TakeBuffer(const RpcBuffer& b) {
    ZepBuffer out;
    out.null = b.data == nullptr;
    if (b.data && b.length > 0) out.bytes.assign(b.data, static_cast<size_t>(b.length));
    return out;
}

// Reads at most limit characters, so a text that fills its buffer without a NUL is not read past
// the end. A null pointer gives an empty string.
std::string TakeText(const char* p, size_t limit) {
    return p ? std::string(p, strnlen(p, limit)) : std::string();
}

// The values of one call, freed however the stub leaves.
class Values {
  public:
    // The table is indexed here, before Invoke makes its range check, so opnum must be a valid
    // procedure number.
    explicit Values(USHORT opnum) : proc_(ZEP_PROCEDURES[opnum]) {}
    // Frees by the procedure's own description, so the opnum given here must be the one passed to
    // Invoke. The slots are given memory from NdrUserAllocate and never a pointer into the
    // caller's data, which would be freed here too.
    ~Values() { ZepFreeValues(proc_, v_); }
    // The index is the parameter's position in the procedure and is not checked.
    ZepValue& operator[](size_t i) { return v_[i]; }
    ZepValue* data() { return v_; }

  private:
    const ZepProcedure& proc_;
    // Sized for the longest parameter list in the table, so one type serves all the procedures.
    ZepValue v_[ZEP_MAX_PARAMS];
};

// Lets a caller pass null for a number it does not want.
void Out(LONG* to, LONG value) {
    if (to) *to = value;
}

}  // namespace

// The NUL is counted in the length: "ab" becomes three bytes, and an empty text becomes one byte,
// not a null buffer.
ZepBuffer ZepBuffer::OfText(const std::string& text) {
    ZepBuffer b;
    b.null = false;
    b.bytes = text;
    b.bytes.push_back('\0');
    return b;
}

// Removes one NUL at most, so bytes that end in two keep the first, and bytes without a NUL come
// back whole.
std::string ZepBuffer::Text() const {
    if (!bytes.empty() && bytes.back() == '\0') return bytes.substr(0, bytes.size() - 1);
    return bytes;
}

// Parses the binding string, connects, and keeps the protocol name for DeclaredProtocol. *out is
// set only on success; after a failure it is as the caller left it.
RPC_STATUS ZepClient::Open(const std::string& stringBinding, const RpcClientOptions& options,
                           std::unique_ptr<ZepClient>* out) {
    RPC_BINDING_HANDLE binding = nullptr;
    RPC_STATUS status = RpcBindingFromStringBinding(stringBinding.c_str(), &binding);
    if (status != RPC_S_OK) return status;
    std::unique_ptr<ZepClient> c(new ZepClient);
    status = RpcClientConnection::Open(binding, ZEP_INTERFACE_ID, options, &c->conn_);
    // The protocol name is what stands before the first colon, less an object id and its '@' in
    // front. "ncacn_ip_tcp:HOST[1019]" has its colon at 12 and no '@', so from is 0 and the name
    // is "ncacn_ip_tcp". An '@' after the colon belongs to the address and is ignored.
    size_t colon = stringBinding.find(':');
    size_t at = stringBinding.find('@');
    size_t from = at != std::string::npos && at < colon ? at + 1 : 0;
    c->protseq_ = stringBinding.substr(from, colon - from);
    // Freed before the status is tested, so the binding is released whether or not the connection
    // opened.
    RpcBindingFree(&binding);
    if (status != RPC_S_OK) return status;
    *out = std::move(c);
    return RPC_S_OK;
}

// Any protocol other than the named pipe is declared as TCP; the SPX number is never returned.
LONG ZepClient::DeclaredProtocol() const {
    return protseq_ == "ncacn_np" ? ZEP_PROTOCOL_NP : ZEP_PROTOCOL_TCP;
}

// The one path by which the stubs reach the server. The returned LONG may be the procedure's
// status or an RPC status, and the number alone does not tell which: rpc_ is RPC_S_OK only when
// the procedure itself answered.
LONG ZepClient::Invoke(USHORT opnum, ZepValue* values) {
    // Cleared first, so that a failure or fault of an earlier call is not taken for this one's.
    rpc_ = RPC_S_OK;
    fault_ = 0;
    if (opnum >= ZEP_PROCEDURE_COUNT) return rpc_ = RPC_S_PROCNUM_OUT_OF_RANGE;
    const ZepProcedure& proc = ZEP_PROCEDURES[opnum];
    NdrWriter w;
    ZepWriteRequest(proc, values, w);
    std::vector<uint8_t> reply;
    rpc_ = conn_->Call(opnum, w.data(), &reply, &fault_);
    // No reply was unmarshalled on this path, so the output slots hold nothing from the server.
    if (rpc_ != RPC_S_OK) return rpc_;
    NdrReader r(reply.data(), reply.size());
    LONG status = 0;
    // A reply that does not fit the procedure's description counts as a failed call, although the
    // transport succeeded; LastRpcStatus reports it too.
    if (!ZepReadResponse(proc, values, &status, r)) return rpc_ = RPC_X_BAD_STUB_DATA;
    return status;
}

// reply goes both ways: its content is sent and then replaced by the server's. reply and ctx may
// be null. Slot 0 is not filled, as in the other calls that take no context handle (Reconnect,
// GetServerInfo, GetServerVersion); the arguments start at 1.
LONG ZepClient::Connect(const std::string& serverName, const GUID& clientId, RpcVersion version,
                        ZepBuffer* reply, NdrContextHandle* ctx) {
    Values v(ZEP_CONNECT);
    v[1].text = AllocText(serverName);
    // GUID and version travel by pointer, so each needs its own allocation for Values to free.
    v[2].guid = static_cast<GUID*>(NdrUserAllocate(sizeof(GUID)));
    if (v[2].guid) *v[2].guid = clientId;
    v[3].version = static_cast<RpcVersion*>(NdrUserAllocate(sizeof(RpcVersion)));
    if (v[3].version) *v[3].version = version;
    v[4].buffer = AllocBuffer(reply ? *reply : ZepBuffer{});
    LONG status = Invoke(ZEP_CONNECT, v.data());
    if (reply) *reply = TakeBuffer(v[4].buffer);
    if (ctx) *ctx = v[5].handle;
    return status;
}

// ctx is read as well as written and must not be null, unlike Connect's.
LONG ZepClient::Disconnect(NdrContextHandle* ctx) {
    Values v(ZEP_DISCONNECT);
    v[0].handle = *ctx;
    LONG status = Invoke(ZEP_DISCONNECT, v.data());
    // The handle is replaced whenever the server answered, even with an error status. If the call
    // itself failed, the caller keeps the handle it had.
    if (rpc_ == RPC_S_OK) *ctx = v[0].handle;
    return status;
}

// Takes the client id in place of a server name and gives back a context handle; ctx may be null.
LONG ZepClient::Reconnect(const GUID& clientId, NdrContextHandle* ctx) {
    Values v(ZEP_RECONNECT);
    v[1].guid = static_cast<GUID*>(NdrUserAllocate(sizeof(GUID)));
    if (v[1].guid) *v[1].guid = clientId;
    LONG status = Invoke(ZEP_RECONNECT, v.data());
    if (ctx) *ctx = v[2].handle;
    return status;
}

LONG ZepClient::GetServerInfo(RpcServerInfo* info) {
    Values v(ZEP_GET_SERVER_INFO);
    LONG status = Invoke(ZEP_GET_SERVER_INFO, v.data());
    // Copied whatever the status, so the caller must check the status before using the content.
    if (info) *info = v[1].info;
    return status;
}

LONG ZepClient::NewDocumentId(const NdrContextHandle& ctx, std::string* id) {
    Values v(ZEP_NEW_DOCUMENT_ID);
    v[0].handle = ctx;
    LONG status = Invoke(ZEP_NEW_DOCUMENT_ID, v.data());
    // The id's buffer has a fixed size, and the limit holds even if the id fills it with no NUL.
    if (id) *id = TakeText(v[1].text, RPC_DOCUMENT_ID_SIZE);
    return status;
}

// The status is the only result. It is computed before Values is destroyed, so returning it
// directly is sound.
LONG ZepClient::CloseDocument(const NdrContextHandle& ctx, const std::string& ref, SHORT mode) {
    Values v(ZEP_CLOSE_DOCUMENT);
    v[0].handle = ctx;
    v[1].text = AllocText(ref);
    v[2].number = mode;
    return Invoke(ZEP_CLOSE_DOCUMENT, v.data());
}

LONG ZepClient::DeleteDocument(const NdrContextHandle& ctx, const std::string& ref) {
    Values v(ZEP_DELETE_DOCUMENT);
    v[0].handle = ctx;
    v[1].text = AllocText(ref);
    return Invoke(ZEP_DELETE_DOCUMENT, v.data());
}

// Starts a read: io receives the handle that ReadBlock and EndGet take. properties and fileName
// are sent as well as received, and each of the four result pointers may be null.
LONG ZepClient::BeginGet(const NdrContextHandle& ctx, const std::string& ref, SHORT openFlags,
                         SHORT waitMode, ZepBuffer* properties, std::string* fileName, LONG* size,
                         NdrContextHandle* io) {
    Values v(ZEP_BEGIN_GET);
    v[0].handle = ctx;
    v[1].text = AllocText(ref);
    v[2].number = openFlags;
    v[3].number = waitMode;
    v[4].buffer = AllocBuffer(properties ? *properties : ZepBuffer{});
    // The name comes back in the same parameter, so the buffer has the full fixed size even for a
    // short or absent name. At most RPC_FILE_NAME_SIZE - 1 characters are sent.
    v[5].text = AllocText(fileName ? *fileName : std::string(), RPC_FILE_NAME_SIZE);
    LONG status = Invoke(ZEP_BEGIN_GET, v.data());
    if (properties) *properties = TakeBuffer(v[4].buffer);
    if (fileName) *fileName = TakeText(v[5].text, RPC_FILE_NAME_SIZE);
    Out(size, v[6].number);
    if (io) *io = v[7].handle;
    return status;
}

LONG ZepClient::ReadBlock(const NdrContextHandle& io, std::vector<uint8_t>* block) {
    Values v(ZEP_READ_BLOCK);
    v[0].handle = io;
    LONG status = Invoke(ZEP_READ_BLOCK, v.data());
    if (block) {
        // Emptied first, so a count of zero or a missing buffer leaves an empty block and not the
        // previous one.
        block->clear();
        // The slot is a char pointer but holds raw data, so the count sets the length; a NUL
        // inside the block is ordinary content.
        if (v[1].text && v[2].number > 0) block->assign(v[1].text, v[1].text + v[2].number);
    }
    return status;
}

// Ends what BeginGet started. commit is passed on as given.
LONG ZepClient::EndGet(NdrContextHandle* io, SHORT commit) {
    Values v(ZEP_END_GET);
    v[0].handle = *io;
    v[1].number = commit;
    LONG status = Invoke(ZEP_END_GET, v.data());
    // As in Disconnect, the caller's handle changes only when the server answered.
    if (rpc_ == RPC_S_OK) *io = v[0].handle;
    return status;
}

// Starts a save: io receives the handle for WriteBlock and EndSave. The properties, thumbnail and
// file name go both ways, so the caller's objects are overwritten with what comes back; pass null
// to send a null buffer, or an empty name, and drop the result.
LONG ZepClient::BeginSave(const NdrContextHandle& ctx, const std::string& ref, SHORT saveMode,
                          SHORT withData, ZepBuffer* properties, ZepBuffer* thumbnail,
                          std::string* fileName, NdrContextHandle* io) {
    Values v(ZEP_BEGIN_SAVE);
    v[0].handle = ctx;
    v[1].text = AllocText(ref);
    v[2].number = saveMode;
    v[3].number = withData;
    v[4].buffer = AllocBuffer(properties ? *properties : ZepBuffer{});
    v[5].buffer = AllocBuffer(thumbnail ? *thumbnail : ZepBuffer{});
    v[6].text = AllocText(fileName ? *fileName : std::string(), RPC_FILE_NAME_SIZE);
    LONG status = Invoke(ZEP_BEGIN_SAVE, v.data());
    if (properties) *properties = TakeBuffer(v[4].buffer);
    if (thumbnail) *thumbnail = TakeBuffer(v[5].buffer);
    if (fileName) *fileName = TakeText(v[6].text, RPC_FILE_NAME_SIZE);
    if (io) *io = v[7].handle;
    return status;
}

// Sends one block at most. Bytes beyond RPC_TRANSFER_BLOCK_SIZE are left out and the status does
// not tell, so the caller must split longer data itself.
LONG ZepClient::WriteBlock(const NdrContextHandle& io, const std::vector<uint8_t>& block) {
    Values v(ZEP_WRITE_BLOCK);
    v[0].handle = io;
    size_t n = std::min<size_t>(block.size(), RPC_TRANSFER_BLOCK_SIZE);
    // The buffer has the full block size even for a short last block; the count in slot 2 says how
    // many of its bytes are data.
    v[1].text = static_cast<char*>(NdrUserAllocate(RPC_TRANSFER_BLOCK_SIZE));
    if (v[1].text && n) std::memcpy(v[1].text, block.data(), n);
    v[2].number = static_cast<LONG>(n);
    return Invoke(ZEP_WRITE_BLOCK, v.data());
}

LONG ZepClient::EndSave(NdrContextHandle* io, SHORT commit) {
    Values v(ZEP_END_SAVE);
    v[0].handle = *io;
    v[1].number = commit;
    LONG status = Invoke(ZEP_END_SAVE, v.data());
    // The handle is kept when the call failed, so the caller still has it to pass on.
    if (rpc_ == RPC_S_OK) *io = v[0].handle;
    return status;
}

// opnum picks the part and must name a procedure with this five-value shape: handle, reference,
// wait mode, and a buffer that goes both ways. It is used for Values and Invoke alike, so
// marshalling and freeing agree.
LONG ZepClient::GetDocumentPart(USHORT opnum, const NdrContextHandle& ctx, const std::string& ref,
                                SHORT waitMode, ZepBuffer* part) {
    Values v(opnum);
    v[0].handle = ctx;
    v[1].text = AllocText(ref);
    v[2].number = waitMode;
    v[3].buffer = AllocBuffer(part ? *part : ZepBuffer{});
    LONG status = Invoke(opnum, v.data());
    if (part) *part = TakeBuffer(v[3].buffer);
    return status;
}

LONG ZepClient::GetProperties(const NdrContextHandle& ctx, const std::string& ref, SHORT waitMode,
                              ZepBuffer* properties) {
    return GetDocumentPart(ZEP_GET_PROPERTIES, ctx, ref, waitMode, properties);
}

LONG ZepClient::GetThumbnail(const NdrContextHandle& ctx, const std::string& ref, SHORT waitMode,
                             ZepBuffer* thumbnail) {
    return GetDocumentPart(ZEP_GET_THUMBNAIL, ctx, ref, waitMode, thumbnail);
}

// maxRows goes both ways: the caller's limit is sent (0 when the pointer is null) and the server's
// value replaces it. Set it again before reusing the variable for another search.
LONG ZepClient::SearchDocuments(const NdrContextHandle& ctx, const std::string& query,
                                ZepBuffer* result, LONG* found, LONG* maxRows) {
    Values v(ZEP_SEARCH_DOCUMENTS);
    v[0].handle = ctx;
    v[1].text = AllocText(query);
    v[2].buffer = AllocBuffer(result ? *result : ZepBuffer{});
    v[4].number = maxRows ? *maxRows : 0;
    LONG status = Invoke(ZEP_SEARCH_DOCUMENTS, v.data());
    if (result) *result = TakeBuffer(v[2].buffer);
    Out(found, v[3].number);
    Out(maxRows, v[4].number);
    return status;
}

RPC_STATUS ZepClient::Shutdown(const NdrContextHandle& ctx) {
    Values v(ZEP_SHUTDOWN);
    v[0].handle = ctx;
    // Invoke's return value is dropped because this procedure has no status of its own; rpc_ tells
    // whether the call came back.
    Invoke(ZEP_SHUTDOWN, v.data());
    return rpc_;
}

// Unlike Connect's, this reply is output only: what it held before is not sent. A null request is
// passed as a null pointer.
LONG ZepClient::AdminCommand(const NdrContextHandle& ctx, SHORT code, const ZepBuffer& request,
                             ZepBuffer* reply) {
    Values v(ZEP_ADMIN_COMMAND);
    v[0].handle = ctx;
    v[1].number = code;
    v[2].buffer = AllocBuffer(request);
    LONG status = Invoke(ZEP_ADMIN_COMMAND, v.data());
    if (reply) *reply = TakeBuffer(v[3].buffer);
    return status;
}

LONG ZepClient::GetServerVersion(RpcVersion* version) {
    Values v(ZEP_GET_SERVER_VERSION);
    LONG status = Invoke(ZEP_GET_SERVER_VERSION, v.data());
    if (version) *version = v[1].versionValue;
    return status;
}

namespace {
// CreateFolder, CreateQueue and CreateQueueEntry share one layout.
LONG ThreeStrings(ZepClient& c, USHORT opnum, const NdrContextHandle& ctx, const std::string& a,
                  const std::string& b, const std::string& d) {
    // A free function that works through the public Invoke, so the caller's client still records
    // the RPC status. The strings fill slots 1 to 3 in argument order; swapping two of them would
    // compile and send the wrong ids.
    Values v(opnum);
    v[0].handle = ctx;
    v[1].text = AllocText(a);
    v[2].text = AllocText(b);
    v[3].text = AllocText(d);
    return c.Invoke(opnum, v.data());
}
}  // namespace

LONG ZepClient::CreateFolder(const NdrContextHandle& ctx, const std::string& parentId,
                             const std::string& objectId, const std::string& properties) {
    return ThreeStrings(*this, ZEP_CREATE_FOLDER, ctx, parentId, objectId, properties);
}

LONG ZepClient::GetFolderRelationship(const NdrContextHandle& ctx, const std::string& firstId,
                                      const std::string& secondId, USHORT* relationship) {
    Values v(ZEP_GET_FOLDER_RELATIONSHIP);
    v[0].handle = ctx;
    v[1].text = AllocText(firstId);
    v[2].text = AllocText(secondId);
    LONG status = Invoke(ZEP_GET_FOLDER_RELATIONSHIP, v.data());
    // The slot holds a LONG; the relationship is its low 16 bits.
    if (relationship) *relationship = static_cast<USHORT>(v[3].number);
    return status;
}

// The id list is sent as one string, just as the caller wrote it; its form is not checked here.
LONG ZepClient::DeleteFolder(const NdrContextHandle& ctx, const std::string& idList, LONG flags) {
    Values v(ZEP_DELETE_FOLDER);
    v[0].handle = ctx;
    v[1].text = AllocText(idList);
    v[2].number = flags;
    return Invoke(ZEP_DELETE_FOLDER, v.data());
}

LONG ZepClient::MoveDocsFolders(const NdrContextHandle& ctx, const std::string& idList,
                                const std::string& destinationId, LONG flags) {
    Values v(ZEP_MOVE_DOCS_FOLDERS);
    v[0].handle = ctx;
    v[1].text = AllocText(idList);
    v[2].text = AllocText(destinationId);
    v[3].number = flags;
    return Invoke(ZEP_MOVE_DOCS_FOLDERS, v.data());
}

// newIds is sent and then overwritten with the server's answer. Its slot lies before the flags,
// though wire order and argument order agree here.
LONG ZepClient::CopyDocsFolders(const NdrContextHandle& ctx, const std::string& idList,
                                const std::string& destinationId, ZepBuffer* newIds, LONG flags) {
    Values v(ZEP_COPY_DOCS_FOLDERS);
    v[0].handle = ctx;
    v[1].text = AllocText(idList);
    v[2].text = AllocText(destinationId);
    v[3].buffer = AllocBuffer(newIds ? *newIds : ZepBuffer{});
    v[4].number = flags;
    LONG status = Invoke(ZEP_COPY_DOCS_FOLDERS, v.data());
    if (newIds) *newIds = TakeBuffer(v[3].buffer);
    return status;
}

LONG ZepClient::GetDomainAccounts(const NdrContextHandle& ctx, const std::string& domain,
                                  LONG flags, ZepBuffer* accounts, LONG counts[5]) {
    Values v(ZEP_GET_DOMAIN_ACCOUNTS);
    v[0].handle = ctx;
    v[1].text = AllocText(domain);
    v[2].number = flags;
    v[3].buffer = AllocBuffer(accounts ? *accounts : ZepBuffer{});
    LONG status = Invoke(ZEP_GET_DOMAIN_ACCOUNTS, v.data());
    if (accounts) *accounts = TakeBuffer(v[3].buffer);
    // The five totals lie in slots 4 to 8, so counts[0] comes from slot 4 and counts[4] from slot
    // 8. A non-null counts must have room for five.
    if (counts)
        for (int i = 0; i < 5; ++i) counts[i] = v[4 + i].number;
    return status;
}

// The text buffer goes both ways, while the entry count and sum only come back; each of the three
// pointers may be null.
LONG ZepClient::GetObjectAcl(const NdrContextHandle& ctx, const std::string& objectId, LONG flags,
                             ZepBuffer* securityText, LONG* entryCount, LONG* sum) {
    Values v(ZEP_GET_OBJECT_ACL);
    v[0].handle = ctx;
    v[1].text = AllocText(objectId);
    v[2].number = flags;
    v[3].buffer = AllocBuffer(securityText ? *securityText : ZepBuffer{});
    LONG status = Invoke(ZEP_GET_OBJECT_ACL, v.data());
    if (securityText) *securityText = TakeBuffer(v[3].buffer);
    Out(entryCount, v[4].number);
    Out(sum, v[5].number);
    return status;
}

// The two change flags are separate parameters next to each other and of the same type, so their
// order in slots 3 and 4 matters. The security text is input only.
LONG ZepClient::SetObjectAcls(const NdrContextHandle& ctx, const std::string& idList, LONG flags,
                              LONG objectChangeFlags, LONG childrenChangeFlags,
                              const ZepBuffer& securityText) {
    Values v(ZEP_SET_OBJECT_ACLS);
    v[0].handle = ctx;
    v[1].text = AllocText(idList);
    v[2].number = flags;
    v[3].number = objectChangeFlags;
    v[4].number = childrenChangeFlags;
    v[5].buffer = AllocBuffer(securityText);
    return Invoke(ZEP_SET_OBJECT_ACLS, v.data());
}

// The three numbers are read from slots 4 to 6 in the order of the arguments, and any of their
// pointers may be null.
LONG ZepClient::GetUserGroups(const NdrContextHandle& ctx, const std::string& domain,
                              const std::string& user, ZepBuffer* groups, LONG* globalGroupTotal,
                              LONG* localGroupTotal, LONG* rowCount) {
    Values v(ZEP_GET_USER_GROUPS);
    v[0].handle = ctx;
    v[1].text = AllocText(domain);
    v[2].text = AllocText(user);
    v[3].buffer = AllocBuffer(groups ? *groups : ZepBuffer{});
    LONG status = Invoke(ZEP_GET_USER_GROUPS, v.data());
    if (groups) *groups = TakeBuffer(v[3].buffer);
    Out(globalGroupTotal, v[4].number);
    Out(localGroupTotal, v[5].number);
    Out(rowCount, v[6].number);
    return status;
}

LONG ZepClient::GetGroupMembers(const NdrContextHandle& ctx, const std::string& domain,
                                const std::string& group, char kind, ZepBuffer* members,
                                LONG* memberTotal, LONG* rowCount) {
    Values v(ZEP_GET_GROUP_MEMBERS);
    v[0].handle = ctx;
    v[1].text = AllocText(domain);
    v[2].text = AllocText(group);
    // Going through unsigned char keeps a character above 127 positive where char is signed: 0xE9
    // is stored as 233, not -23.
    v[3].number = static_cast<unsigned char>(kind);
    v[4].buffer = AllocBuffer(members ? *members : ZepBuffer{});
    LONG status = Invoke(ZEP_GET_GROUP_MEMBERS, v.data());
    if (members) *members = TakeBuffer(v[4].buffer);
    Out(memberTotal, v[5].number);
    Out(rowCount, v[6].number);
    return status;
}

LONG ZepClient::GetAccessRights(const NdrContextHandle& ctx, const std::string& idList,
                                std::vector<LONG>* rights) {
    Values v(ZEP_GET_ACCESS_RIGHTS);
    v[0].handle = ctx;
    v[1].text = AllocText(idList);
    // The element count is fixed before the call and used for the allocation, the count sent and
    // the copy back, so the vector keeps its size. A null rights sends a count of 0.
    size_t n = rights ? rights->size() : 0;
    v[2].longs = static_cast<LONG*>(NdrUserAllocate(n * sizeof(LONG)));
    if (v[2].longs && n) std::memcpy(v[2].longs, rights->data(), n * sizeof(LONG));
    v[3].number = static_cast<LONG>(n);
    LONG status = Invoke(ZEP_GET_ACCESS_RIGHTS, v.data());
    // Copied back only after a completed call, so a transport failure leaves the caller's values
    // alone. An error status from the server does not prevent the copy.
    if (rights && rpc_ == RPC_S_OK && v[2].longs) rights->assign(v[2].longs, v[2].longs + n);
    return status;
}

LONG ZepClient::CreateQueue(const NdrContextHandle& ctx, const std::string& parentId,
                            const std::string& queueId, const std::string& properties) {
    return ThreeStrings(*this, ZEP_CREATE_QUEUE, ctx, parentId, queueId, properties);
}

LONG ZepClient::CreateQueueEntry(const NdrContextHandle& ctx, const std::string& queueId,
                                 const std::string& entryId, const std::string& properties) {
    return ThreeStrings(*this, ZEP_CREATE_QUEUE_ENTRY, ctx, queueId, entryId, properties);
}

// Carries no flags or buffers; the ids go out in the order entry, then destination queue.
LONG ZepClient::QueueEntryMove(const NdrContextHandle& ctx, const std::string& entryId,
                               const std::string& destinationQueueId) {
    Values v(ZEP_QUEUE_ENTRY_MOVE);
    v[0].handle = ctx;
    v[1].text = AllocText(entryId);
    v[2].text = AllocText(destinationQueueId);
    return Invoke(ZEP_QUEUE_ENTRY_MOVE, v.data());
}

LONG ZepClient::UnlockQueueEntry(const NdrContextHandle& ctx, const std::string& entryId) {
    Values v(ZEP_UNLOCK_QUEUE_ENTRY);
    v[0].handle = ctx;
    v[1].text = AllocText(entryId);
    return Invoke(ZEP_UNLOCK_QUEUE_ENTRY, v.data());
}

// Finds its entry from the queue and the criteria, so it returns both the document reference and
// the entry id. Both are output only: their earlier content is not sent and is replaced, possibly
// by a null buffer.
LONG ZepClient::LockNextQueueEntry(const NdrContextHandle& ctx, const std::string& queueId,
                                   const ZepBuffer& criteria, SHORT lockMode,
                                   SHORT availabilityMode, ZepBuffer* documentRef,
                                   ZepBuffer* entryId) {
    Values v(ZEP_LOCK_NEXT_QUEUE_ENTRY);
    v[0].handle = ctx;
    v[1].text = AllocText(queueId);
    v[2].buffer = AllocBuffer(criteria);
    v[3].number = lockMode;
    v[4].number = availabilityMode;
    LONG status = Invoke(ZEP_LOCK_NEXT_QUEUE_ENTRY, v.data());
    if (documentRef) *documentRef = TakeBuffer(v[5].buffer);
    if (entryId) *entryId = TakeBuffer(v[6].buffer);
    return status;
}

// The caller already names the entry, so only the document reference comes back, and it is output
// only.
LONG ZepClient::LockQueueEntry(const NdrContextHandle& ctx, const std::string& entryId,
                               SHORT lockMode, SHORT availabilityMode, ZepBuffer* documentRef) {
    Values v(ZEP_LOCK_QUEUE_ENTRY);
    v[0].handle = ctx;
    v[1].text = AllocText(entryId);
    v[2].number = lockMode;
    v[3].number = availabilityMode;
    LONG status = Invoke(ZEP_LOCK_QUEUE_ENTRY, v.data());
    if (documentRef) *documentRef = TakeBuffer(v[4].buffer);
    return status;
}

// On the wire the count comes before the buffer, in slots 3 and 4. parents is output only, unlike
// the buffer of ListDomains.
LONG ZepClient::GetParentFolders(const NdrContextHandle& ctx, const std::string& objectId,
                                 SHORT allLevels, LONG* count, ZepBuffer* parents) {
    Values v(ZEP_GET_PARENT_FOLDERS);
    v[0].handle = ctx;
    v[1].text = AllocText(objectId);
    v[2].number = allLevels;
    LONG status = Invoke(ZEP_GET_PARENT_FOLDERS, v.data());
    Out(count, v[3].number);
    if (parents) *parents = TakeBuffer(v[4].buffer);
    return status;
}

// domains goes both ways in slot 1, directly after the handle, since this call has no text
// argument.
LONG ZepClient::ListDomains(const NdrContextHandle& ctx, ZepBuffer* domains, LONG* count) {
    Values v(ZEP_LIST_DOMAINS);
    v[0].handle = ctx;
    v[1].buffer = AllocBuffer(domains ? *domains : ZepBuffer{});
    LONG status = Invoke(ZEP_LIST_DOMAINS, v.data());
    if (domains) *domains = TakeBuffer(v[1].buffer);
    Out(count, v[2].number);
    return status;
}

GUID ZepNewClientId() {
    GUID g{};
    RtlGenRandom(&g, sizeof g);
    // Keeps the low 12 random bits and sets the top four to the version: 0xABCD becomes 0x4BCD.
    g.Data3 = static_cast<USHORT>((g.Data3 & 0x0FFF) | 0x4000);  // version 4
    // Sets the top two bits to binary 10, the standard GUID variant, and keeps the other six: 0x12
    // becomes 0x92.
    g.Data4[0] = static_cast<BYTE>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

LONG ZepLogon(ZepClient& client, RpcVersion version, const std::string& declaredName,
              ZepSession* session) {
    RpcServerInfo info;
    LONG status = client.GetServerInfo(&info);
    if (status != 0) return status;
    // The name is a fixed array, so its length is bounded by the array and not by a NUL. Connect
    // needs this name, which is why GetServerInfo has to come first.
    session->serverName.assign(info.uncName, strnlen(info.uncName, sizeof info.uncName));
    session->clientId = ZepNewClientId();
    ZepBuffer reply;
    status =
        client.Connect(session->serverName, session->clientId, version, &reply, &session->handle);
    // The server name and client id are already stored in the session here, so a filled session is
    // no sign of success; the status is.
    if (status != 0) return status;
    session->referencePrefix = reply.Text();
    // Name, tab and protocol number: "anna" over TCP gives "anna", a tab and "3", and OfText adds
    // the NUL.
    std::string request = declaredName + "\t" + std::to_string(client.DeclaredProtocol());
    ZepBuffer ignored;
    // The protocol is taken whatever the answer; an authenticated session
    // keeps the name it logged on with.
    client.AdminCommand(session->handle, ZEP_ADMIN_SET_USER_NAME, ZepBuffer::OfText(request),
                        &ignored);
    // A refusal by the server still counts as a logon, but a failed call is returned. By then the
    // session holds the handle from Connect, so the caller has a context even though the result is
    // not 0.
    return client.LastRpcStatus() == RPC_S_OK ? 0 : client.LastRpcStatus();
}
