// The domain account cache and the access procedures of the client
// interface: the GetNetInfo thread keeps a table of the domains this server
// can see, each with its users and groups as finished text, and procedures
// 24 to 29 and 37 read it, ask the account database, or read and check the
// security of stored objects. Account rows are "name\tfull name\t
// description\ttype\r\n" (U user, G global group, L local group, W
// well-known group) after the header "Name\tFull Name\tDescription\tType\r\n".
// Text is passed through as the account database gives it (UTF-8).
// Thread-safe: the cache under its lock, replaced whole at each refresh.
#pragma once

#include "platform/handle.h"
#include "platform/ndrtypes.h"
#include "platform/nttypes.h"

constexpr DWORD ZEP_ACCOUNT_BUFFER = 60000;        // every text reply's block
constexpr DWORD ZEP_ACCOUNT_LIST_LIMIT = 59999;    // bytes of one cached list
constexpr DWORD ZEP_ACCOUNT_ROW_LIMIT = 200;       // bytes of one row's fields
constexpr DWORD ZEP_ACCOUNT_ENUM_LENGTH = 120000;  // one enumeration's preferred length
constexpr size_t ZEP_ACCOUNT_NAME_CHARS = 80;

// GetDomainAccounts flags.
constexpr LONG ZEP_ACCOUNTS_USERS = 0x1;
constexpr LONG ZEP_ACCOUNTS_GLOBAL_GROUPS = 0x2;
constexpr LONG ZEP_ACCOUNTS_LOCAL_GROUPS = 0x4;
constexpr LONG ZEP_ACCOUNTS_WELL_KNOWN = 0x8;

constexpr LONG ZEP_NO_RIGHTS_CHECKED = 0xFFFF;

extern const char* const ZEP_ACCOUNT_HEADER;
// The header line of every security text.
extern const char* const ZEP_SECURITY_TEXT_HEADER;

// The GetNetInfo thread; its argument is the RPC stop event. ready (set
// once the thread holds the cache's lock for the first refresh) lets the
// start-up listen only then, so early calls wait for the first table.
struct ZepNetInfoStart {
    HANDLE stopEvent;
    HANDLE ready;
};
DWORD GetNetInfo(LPVOID start);
// One refresh now, as the thread's period would run it.
void ZepRefreshNetInfo();

LONG ZepListDomains(void* userContext, RpcBuffer* buffer, LONG* count);
LONG ZepGetDomainAccounts(void* userContext, const char* domain, LONG flags, RpcBuffer* buffer,
                          LONG* users, LONG* groups, LONG* localGroups, LONG* wellKnown,
                          LONG* total);
LONG ZepGetUserGroups(void* userContext, const char* domain, const char* user, RpcBuffer* buffer,
                      LONG* globalTotal, LONG* localTotal, LONG* rows);
LONG ZepGetGroupMembers(void* userContext, const char* domain, const char* group, char kind,
                        RpcBuffer* buffer, LONG* total, LONG* rows);
LONG ZepGetObjectAcl(void* userContext, const char* objectId, LONG flags, RpcBuffer* buffer,
                     LONG* entries, LONG* sum);
LONG ZepSetObjectAcls(void* userContext, const char* idList, LONG flags, LONG objectChange,
                      LONG childrenChange, const RpcBuffer* securityText);
LONG ZepGetAccessRights(void* userContext, const char* idList, LONG* rights, LONG count);
