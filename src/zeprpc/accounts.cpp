#include "zeprpc/accounts.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/home.h"
#include "platform/netapi.h"
#include "platform/rpc.h"
#include "platform/security.h"
#include "tqmisc/root.h"
#include "tqmisc/secdesc.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstatus.h"
#include "tqmisc/uuid.h"
#include "zeprpc/cdoc.h"
#include "zeprpc/init.h"
#include "zeprpc/session.h"

const char* const ZEP_ACCOUNT_HEADER = "Name\tFull Name\tDescription\tType\r\n";
const char* const ZEP_SECURITY_TEXT_HEADER =
    "Name\tFull Name\tDomain\tFocus\tSID Type\tACE Type\tAccess Mask\r\n";

namespace {

constexpr char MODULE[] = "accounts";
constexpr DWORD kTrustAccountFlags = 0x3800;  // inter-domain, workstation and server trusts
constexpr DWORD kTokenUserBytes = 200;
constexpr DWORD kMaximumAllowed = 0x2000000;

// One domain as the procedures see it; the first record is this computer.
struct DomainRecord {
    std::string name;
    std::string users, groups, wellKnown, localGroups;
    LONG userCount = 0, groupCount = 0, wellKnownCount = 0, localGroupCount = 0;
    bool valid = false;
    bool local = false;
};

using DomainTable = std::vector<DomainRecord>;

// The cache: the table exists while the GetNetInfo thread runs.
CriticalSection& CacheLock() {
    static CriticalSection* lock = new CriticalSection(LockKind::NetInfoCache);
    return *lock;
}
DomainTable* g_table = nullptr;  // Requires: CacheLock held

void Report(LONG status, DWORD flags, int line, const char* format, int value) {
    ErrorPrintf(ErrorThreadRecord(), status, flags, 0, MODULE, line, format, value);
}

// A client's text as a report may show it: printable bytes, at most 80.
std::string Shown(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p && out.size() < ZEP_ACCOUNT_NAME_CHARS; ++p)
        out += static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F ? '?' : *p;
    return out;
}

// At most max bytes of text, never ending inside a UTF-8 sequence.
std::string Cut(const char* text, size_t max) {
    std::string s = text ? text : "";
    if (s.size() <= max) return s;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// Builds one list: a row goes in only while the list stays within its limit;
// the first that does not fit ends it.
class RowList {
  public:
    explicit RowList(std::string& text) : text_(text) {}
    // name, full name, description, type; the three texts share 200 bytes.
    bool Add(const char* name, const char* fullName, const char* description, char type) {
        if (full_) return false;
        std::string n = Cut(name, ZEP_ACCOUNT_ROW_LIMIT);
        std::string f = Cut(fullName, ZEP_ACCOUNT_ROW_LIMIT - n.size());
        std::string d = Cut(description, ZEP_ACCOUNT_ROW_LIMIT - n.size() - f.size());
        std::string row = n + "\t" + f + "\t" + d + "\t" + type + "\r\n";
        if (text_.size() + row.size() > ZEP_ACCOUNT_LIST_LIMIT) {
            full_ = true;
            return false;
        }
        text_ += row;
        ++rows_;
        return true;
    }
    LONG rows() const { return rows_; }

  private:
    std::string& text_;
    bool full_ = false;
    LONG rows_ = 0;
};

template <typename T>
struct NetBuffer {
    LPBYTE raw = nullptr;
    ~NetBuffer() {
        if (raw) NetApiBufferFree(raw);
    }
    T* entries() const { return reinterpret_cast<T*>(raw); }
};

void FillRecord(DomainRecord& r, const std::string& name, const std::string& server, PSID everyone,
                bool local) {
    r.name = name;
    r.local = local;
    char account[ZEP_ACCOUNT_NAME_CHARS + 1], domain[ZEP_ACCOUNT_NAME_CHARS + 1];
    DWORD accountLength = sizeof account, domainLength = sizeof domain;
    SID_NAME_USE use;
    if (!LookupAccountSidA(server.c_str(), everyone, account, &accountLength, domain, &domainLength,
                           &use))
        return;
    r.valid = true;
    r.wellKnown = std::string(account) + "\t\t\tW\r\n";
    r.wellKnownCount = 1;

    {
        NetBuffer<USER_INFO_20> users;
        DWORD read = 0, total = 0, resume = 0;
        if (NetUserEnum(server.c_str(), 20, FILTER_NORMAL_ACCOUNT, &users.raw,
                        ZEP_ACCOUNT_ENUM_LENGTH, &read, &total, &resume) == NERR_Success) {
            RowList list(r.users);
            for (DWORD i = 0; i < read; ++i) {
                const USER_INFO_20& u = users.entries()[i];
                if (u.usri20_flags & kTrustAccountFlags) continue;
                if (!list.Add(u.usri20_name, u.usri20_full_name, u.usri20_comment, 'U')) break;
            }
            r.userCount = static_cast<LONG>(read);
        }
    }
    DWORD read = 0, total = 0, resume = 0;
    if (local) {
        NetBuffer<LOCALGROUP_INFO_1> groups;
        if (NetLocalGroupEnum(server.c_str(), 1, &groups.raw, ZEP_ACCOUNT_ENUM_LENGTH, &read,
                              &total, &resume) == NERR_Success) {
            RowList list(r.localGroups);
            for (DWORD i = 0; i < read; ++i) {
                const LOCALGROUP_INFO_1& g = groups.entries()[i];
                if (!list.Add(g.lgrpi1_name, "", g.lgrpi1_comment, 'L')) break;
            }
            r.localGroupCount = static_cast<LONG>(read);
        }
    } else {
        NetBuffer<GROUP_INFO_1> groups;
        if (NetGroupEnum(server.c_str(), 1, &groups.raw, ZEP_ACCOUNT_ENUM_LENGTH, &read, &total,
                         &resume) == NERR_Success) {
            RowList list(r.groups);
            for (DWORD i = 0; i < read; ++i) {
                const GROUP_INFO_1& g = groups.entries()[i];
                if (!list.Add(g.grpi1_name, "", g.grpi1_comment, 'G')) break;
            }
            r.groupCount = static_cast<LONG>(read);
        }
    }
}

// A new table, or null when memory ran out. The computer is the only record:
// the account database answers NetGetDCName with NERR_DCNotFound, so there is
// no domain record and no trusted domain to ask a controller's policy for.
DomainTable* BuildTable() {
    PSID everyone = nullptr;
    if (!AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                  &everyone))
        return nullptr;
    auto* table = new (std::nothrow) DomainTable;
    if (table) {
        try {
            table->resize(1);
            std::string computer = ComputerName().substr(0, ZEP_ACCOUNT_NAME_CHARS);
            FillRecord((*table)[0], computer, "\\\\" + computer, everyone, true);
        } catch (const std::bad_alloc&) {
            delete table;
            table = nullptr;
        }
    }
    FreeSid(everyone);
    return table;
}

void Refresh(bool locked) {
    DomainTable* table = BuildTable();
    if (!table) return;  // the old table stays
    if (locked) {
        delete g_table;
        g_table = table;
        return;
    }
    CriticalSectionGuard g(CacheLock().Section());
    delete g_table;
    g_table = table;
}

// Account and domain names match without regard to case (ASCII).
bool SameName(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A 60000-byte reply block, or null with the report for its kind.
char* ReplyBlock(const char* whatFailed) {
    auto* block = static_cast<char*>(MIDL_user_allocate(ZEP_ACCOUNT_BUFFER));
    if (!block) {
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_ALL, 0, MODULE, __LINE__, "%s", whatFailed);
        return nullptr;
    }
    block[0] = '\0';
    return block;
}

void HandBack(RpcBuffer* buffer, char* block, size_t length) {
    buffer->data = block;
    buffer->length = static_cast<LONG>(length + 1);
}

// The calling client's impersonation token, read and reverted at once.
// 12312 when the client cannot be impersonated, 12315 without a token.
LONG ClientToken(HANDLE* token, DWORD tokenFailureFlags) {
    *token = nullptr;
    if (RpcImpersonateClient(nullptr) != RPC_S_OK) return TQ_ERROR_NOT_AUTHENTICATED;
    BOOL opened = OpenThreadToken(GetCurrentThreadPseudoHandle(), TOKEN_QUERY, TRUE, token);
    DWORD error = GetLastError();
    RpcRevertToSelf();
    if (!opened) {
        Report(0, tokenFailureFlags, __LINE__, "OpenThreadToken error: %d",
               static_cast<int>(error));
        *token = nullptr;
        return TQ_ERROR_ACCESS_DENIED;
    }
    return 0;
}

// The domain a client's account belongs to; empty when it cannot be told.
LONG ClientDomain(std::string* domain) {
    HANDLE token = nullptr;
    if (LONG s = ClientToken(&token, ERR_ALL); s != 0) return s;
    alignas(8) BYTE information[kTokenUserBytes];
    DWORD length = 0;
    if (!GetTokenInformation(token, TokenUser, information, sizeof information, &length)) {
        Report(0, ERR_ALL, __LINE__, "GetTokenInformation error: %d",
               static_cast<int>(GetLastError()));
        CloseHandle(token);
        return TQ_ERROR_ACCESS_DENIED;
    }
    char name[ZEP_ACCOUNT_NAME_CHARS + 1], dom[ZEP_ACCOUNT_NAME_CHARS + 1];
    DWORD nameLength = sizeof name, domLength = sizeof dom;
    SID_NAME_USE use;
    auto* user = reinterpret_cast<TOKEN_USER*>(information);
    if (LookupAccountSidA(nullptr, user->User.Sid, name, &nameLength, dom, &domLength, &use))
        *domain = dom;
    CloseHandle(token);
    return 0;
}

// The server to ask about a domain's accounts: this computer for its own
// name or a name starting with two backslashes, else the domain's
// controller; false (after the report) when none is found.
bool AccountServer(const char* domain, std::string* server) {
    std::string computer = ComputerName();
    if (SameName(computer, domain) || std::strncmp(domain, "\\\\", 2) == 0) {
        *server = "\\\\" + computer;
        return true;
    }
    NetBuffer<char> controller;
    if (NetGetDCName(nullptr, domain, &controller.raw) != NERR_Success) {
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_ALL, 0, MODULE, __LINE__,
                    "Error getting Domain Controller for domain %s.", Shown(domain).c_str());
        return false;
    }
    *server = controller.entries();
    return true;
}

// A user row from the account database, unless it is a trust account.
void AddUserRow(const std::string& server, const char* name, RowList& list) {
    NetBuffer<USER_INFO_20> info;
    if (NetUserGetInfo(server.c_str(), name, 20, &info.raw) != NERR_Success) return;
    const USER_INFO_20& u = *info.entries();
    if (u.usri20_flags & kTrustAccountFlags) return;
    list.Add(u.usri20_name, u.usri20_full_name, u.usri20_comment, 'U');
}

// Object ids of a list, separated by TAB or LF.
std::vector<std::string> SplitIds(const char* list) {
    std::vector<std::string> ids;
    std::string current;
    for (const char* p = list ? list : ""; *p; ++p) {
        if (*p == '\t' || *p == '\n') {
            ids.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty() || ids.empty()) ids.push_back(current);
    return ids;
}

class ImpersonationScope {
  public:
    ~ImpersonationScope() {
        if (token_) CloseHandle(token_);
    }
    HANDLE token_ = nullptr;
};

}  // namespace

DWORD GetNetInfo(LPVOID parameter) {
    auto* start = static_cast<ZepNetInfoStart*>(parameter);
    HANDLE stop = start->stopEvent;
    ErrorSetThreadName(ErrorThreadRecord(), "GetNetInfo");
    {
        CriticalSectionGuard g(CacheLock().Section());
        SetEvent(start->ready);  // start is the start-up's from here on
        auto* first = new (std::nothrow) DomainTable;
        if (!first) {
            DWORD error = ERROR_NOT_ENOUGH_MEMORY;
            ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(error), ERR_ALL, 0, MODULE, __LINE__,
                        "Failed to start thread: %d", static_cast<int>(error));
            SetEvent(stop);
            return error;
        }
        g_table = first;
        Refresh(true);
    }
    for (;;) {
        DWORD period = Settings::Tuning::NetInfoUpdateFrequency.GetNumber();
        if (WaitForSingleObject(stop, period) != WAIT_TIMEOUT) break;
        Refresh(false);
    }
    CriticalSectionGuard g(CacheLock().Section());
    delete g_table;
    g_table = nullptr;
    return 0;
}

void ZepRefreshNetInfo() {
    Refresh(false);
}

LONG ZepListDomains(void* userContext, RpcBuffer* buffer, LONG* count) {
    UserContext* c = CallEntry(userContext);
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    buffer->data = nullptr;
    buffer->length = 0;
    *count = 0;
    LONG status = 0;
    char* block = ReplyBlock("Error getting users and groups. No Server memory.");
    std::string domain;
    bool cached;
    {
        CriticalSectionGuard g(CacheLock().Section());
        cached = g_table != nullptr;
    }
    if (!block) {
        status = TQ_ERROR_NO_MEMORY;
    } else if (!cached) {
        status = TQ_ERROR_SECURITY_FAILURE;
    } else {
        status = ClientDomain(&domain);
    }
    if (status == 0) {
        CriticalSectionGuard g(CacheLock().Section());
        if (!g_table) {
            status = TQ_ERROR_SECURITY_FAILURE;
        } else {
            size_t length = 0;
            auto add = [&](const DomainRecord& r) {
                std::string name = r.local ? "\\\\" + r.name : r.name;
                size_t need = name.size() + (length ? 1 : 0);
                if (length + need + 1 > ZEP_ACCOUNT_BUFFER) return;
                if (length) block[length++] = '\t';
                std::memcpy(block + length, name.data(), name.size());
                length += name.size();
                block[length] = '\0';
                ++*count;
            };
            const DomainRecord* first = nullptr;
            for (const DomainRecord& r : *g_table)
                if (r.valid && SameName(r.name, domain.c_str())) {
                    first = &r;
                    add(r);
                    break;
                }
            for (const DomainRecord& r : *g_table)
                if (r.valid && &r != first) add(r);
            HandBack(buffer, block, length);
            block = nullptr;
        }
    }
    if (block) MIDL_user_free(block);
    if (status != 0) *count = 0;
    CallExit(c);
    return status;
}

LONG ZepGetDomainAccounts(void* userContext, const char* domain, LONG flags, RpcBuffer* buffer,
                          LONG* users, LONG* groups, LONG* localGroups, LONG* wellKnown,
                          LONG* total) {
    UserContext* c = CallEntry(userContext);
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    buffer->data = nullptr;
    buffer->length = 0;
    LONG status = 0;
    char* block = ReplyBlock("Error getting users and groups. No Server memory.");
    if (!block) {
        status = TQ_ERROR_NO_MEMORY;
    } else {
        CriticalSectionGuard g(CacheLock().Section());
        const DomainRecord* record = nullptr;
        if (!g_table) {
            status = TQ_ERROR_SECURITY_FAILURE;
        } else if (!users || !groups || !localGroups || !wellKnown || !total || !domain) {
            status = TQ_ERROR_INVALID_ARGUMENT;
        } else {
            *users = *groups = *localGroups = *wellKnown = *total = 0;
            for (const DomainRecord& r : *g_table)
                if (SameName(r.name, domain)) {
                    record = &r;
                    break;
                }
            if (!record) status = TQ_ERROR_INVALID_ARGUMENT;
        }
        if (record) {
            std::string text = ZEP_ACCOUNT_HEADER;
            struct Part {
                LONG flag;
                const std::string& list;
                LONG count;
                LONG* out;
            } parts[] = {
                {ZEP_ACCOUNTS_WELL_KNOWN, record->wellKnown, record->wellKnownCount, wellKnown},
                {ZEP_ACCOUNTS_USERS, record->users, record->userCount, users},
                {ZEP_ACCOUNTS_GLOBAL_GROUPS, record->groups, record->groupCount, groups},
                {ZEP_ACCOUNTS_LOCAL_GROUPS, record->localGroups, record->localGroupCount,
                 localGroups},
            };
            for (const Part& p : parts) {
                if ((flags & p.flag) == 0) continue;
                *p.out = p.count;
                if (p.list.size() < ZEP_ACCOUNT_BUFFER - text.size()) {
                    text += p.list;
                    *total += p.count;
                }
            }
            std::memcpy(block, text.c_str(), text.size() + 1);
            HandBack(buffer, block, text.size());
            block = nullptr;
        }
    }
    if (block) MIDL_user_free(block);
    CallExit(c);
    return status;
}

LONG ZepGetUserGroups(void* userContext, const char* domain, const char* user, RpcBuffer* buffer,
                      LONG* globalTotal, LONG* localTotal, LONG* rows) {
    UserContext* c = CallEntry(userContext);
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    buffer->data = nullptr;
    buffer->length = 0;
    *globalTotal = *localTotal = *rows = 0;
    LONG status = 0;
    std::string server;
    NetBuffer<USER_INFO_0> exists;
    if (AccountServer(domain, &server) &&
        NetUserGetInfo(server.c_str(), user, 0, &exists.raw) == NERR_Success) {
        char* block = ReplyBlock("Error getting user groups. No Server memory.");
        if (!block) {
            status = TQ_ERROR_NO_MEMORY;
        } else {
            std::string text = ZEP_ACCOUNT_HEADER;
            RowList list(text);
            DWORD read = 0, count = 0;
            NetBuffer<GROUP_USERS_INFO_0> global;
            if (NetUserGetGroups(server.c_str(), user, 0, &global.raw, ZEP_ACCOUNT_ENUM_LENGTH,
                                 &read, &count) == NERR_Success) {
                for (DWORD i = 0; i < read; ++i) {
                    const char* name = global.entries()[i].grui0_name;
                    NetBuffer<GROUP_INFO_1> info;
                    const char* comment = "";
                    if (NetGroupGetInfo(server.c_str(), name, 1, &info.raw) == NERR_Success)
                        comment = info.entries()->grpi1_comment;
                    list.Add(name, "", comment, 'G');
                }
                *globalTotal = static_cast<LONG>(count);
            }
            NetBuffer<LOCALGROUP_USERS_INFO_0> local;
            if (NetUserGetLocalGroups(server.c_str(), user, 0, 0, &local.raw,
                                      ZEP_ACCOUNT_ENUM_LENGTH, &read, &count) == NERR_Success) {
                for (DWORD i = 0; i < read; ++i) {
                    const char* name = local.entries()[i].lgrui0_name;
                    NetBuffer<LOCALGROUP_INFO_1> info;
                    const char* comment = "";
                    if (NetLocalGroupGetInfo(server.c_str(), name, 1, &info.raw) == NERR_Success)
                        comment = info.entries()->lgrpi1_comment;
                    list.Add(name, "", comment, 'L');
                }
                *localTotal = static_cast<LONG>(count);
            }
            *rows = list.rows();
            std::memcpy(block, text.c_str(), text.size() + 1);
            HandBack(buffer, block, text.size());
        }
    }
    CallExit(c);
    return status;
}

LONG ZepGetGroupMembers(void* userContext, const char* domain, const char* group, char kind,
                        RpcBuffer* buffer, LONG* total, LONG* rows) {
    UserContext* c = CallEntry(userContext);
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    buffer->data = nullptr;
    buffer->length = 0;
    *total = *rows = 0;
    LONG status = 0;
    std::string server;
    NetBuffer<BYTE> exists;
    if (!AccountServer(domain, &server)) {
        status = TQ_ERROR_INVALID_ARGUMENT;
    } else if (kind == 'G') {
        if (NetGroupGetInfo(server.c_str(), group, 0, &exists.raw) != NERR_Success)
            status = TQ_ERROR_INVALID_ARGUMENT;
    } else if (kind == 'L') {
        if (NetLocalGroupGetInfo(server.c_str(), group, 0, &exists.raw) != NERR_Success)
            status = TQ_ERROR_INVALID_ARGUMENT;
    } else {
        status = TQ_ERROR_INVALID_ARGUMENT;
    }
    char* block = nullptr;
    if (status == 0 && !(block = ReplyBlock("Error getting group users. No Server memory.")))
        status = TQ_ERROR_NO_MEMORY;
    if (status == 0) {
        std::string text = ZEP_ACCOUNT_HEADER;
        RowList list(text);
        DWORD read = 0, count = 0, resume = 0;
        if (kind == 'L') {
            NetBuffer<LOCALGROUP_MEMBERS_INFO_0> members;
            if (NetLocalGroupGetMembers(server.c_str(), group, 0, &members.raw,
                                        ZEP_ACCOUNT_ENUM_LENGTH, &read, &count,
                                        &resume) == NERR_Success) {
                for (DWORD i = 0; i < read; ++i) {
                    char name[ZEP_ACCOUNT_NAME_CHARS + 1], dom[ZEP_ACCOUNT_NAME_CHARS + 1];
                    DWORD nameLength = sizeof name, domLength = sizeof dom;
                    SID_NAME_USE use;
                    if (LookupAccountSidA(server.c_str(), members.entries()[i].lgrmi0_sid, name,
                                          &nameLength, dom, &domLength, &use))
                        AddUserRow(server, name, list);
                }
                *total = static_cast<LONG>(count);
            }
        } else {
            NetBuffer<GROUP_USERS_INFO_0> members;
            if (NetGroupGetUsers(server.c_str(), group, 0, &members.raw, ZEP_ACCOUNT_ENUM_LENGTH,
                                 &read, &count, &resume) == NERR_Success) {
                for (DWORD i = 0; i < read; ++i)
                    AddUserRow(server, members.entries()[i].grui0_name, list);
                *total = static_cast<LONG>(count);
            }
        }
        *rows = list.rows();
        std::memcpy(block, text.c_str(), text.size() + 1);
        HandBack(buffer, block, text.size());
    }
    CallExit(c);
    return status;
}

LONG ZepGetObjectAcl(void* userContext, const char* objectId, LONG flags, RpcBuffer* buffer,
                     LONG* entries, LONG* sum) {
    UserContext* c = CallEntry(userContext);
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    buffer->data = nullptr;
    buffer->length = 0;
    *entries = *sum = 0;
    LONG status = RunningCheck(c, TRUE);
    char* block = nullptr;
    Uuid id;
    if (status == 0 && !(block = static_cast<char*>(MIDL_user_allocate(ZEP_ACCOUNT_BUFFER))))
        status = TQ_ERROR_NO_MEMORY;
    if (status == 0 && !TextToUuid(id, objectId)) status = TQ_ERROR_INVALID_ARGUMENT;
    if (status == 0) {
        if (id.IsNil()) {
            std::strcpy(block, ZEP_SECURITY_TEXT_HEADER);
        } else {
            // Whoever may change an object's security may see it.
            CDoc* doc = nullptr;
            status = CDoc::OpenObject(&doc, id, 0, DOC_RIGHT_READ);
            if (status == TQ_ERROR_ACCESS_DENIED)
                status = CDoc::OpenObject(&doc, id, 0, DOC_RIGHT_CHANGE_PERMISSIONS);
            DWORD lines = 0, counted = 0;
            if (status == 0)
                status = doc->GetAclText(block, ZEP_ACCOUNT_BUFFER, static_cast<DWORD>(flags),
                                         &lines, &counted);
            DeleteDoc(doc);
            // The entry count is the entries that have a line, the sum the
            // lines written.
            *entries = static_cast<LONG>(counted);
            *sum = static_cast<LONG>(lines);
        }
    }
    if (status == 0) {
        HandBack(buffer, block, std::strlen(block));
    } else {
        MIDL_user_free(block);
        *entries = *sum = 0;
    }
    CallExit(c);
    return status;
}

LONG ZepSetObjectAcls(void* userContext, const char* idList, LONG flags, LONG objectChange,
                      LONG childrenChange, const RpcBuffer* securityText) {
    UserContext* c = CallEntry(userContext);
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    LONG status = RunningCheck(c, TRUE);
    if (status == 0 && !Settings::Permissions::AuthenticatedAccess.GetBool())
        status = TQ_ERROR_SECURITY_OFF;
    ImpersonationScope scope;
    CSecInfo own, children;
    if (status == 0 && RpcImpersonateClient(nullptr) != RPC_S_OK)
        status = TQ_ERROR_NOT_AUTHENTICATED;
    if (status == 0) {
        std::string text;
        if (securityText && securityText->data && securityText->length > 0)
            text.assign(securityText->data,
                        strnlen(securityText->data, static_cast<size_t>(securityText->length)));
        status = static_cast<LONG>(ParseSecurityText(text.c_str(), &own, &children));
    }
    if (status == 0 &&
        !OpenThreadToken(GetCurrentThreadPseudoHandle(), TOKEN_QUERY, TRUE, &scope.token_)) {
        Report(0, ERR_TRACE_LOG, __LINE__, "OpenThreadToken error: %d",
               static_cast<int>(GetLastError()));
        scope.token_ = nullptr;
        status = TQ_ERROR_ACCESS_DENIED;
    }
    if (status == 0) {
        for (const std::string& text : SplitIds(idList)) {
            if (c->aborted.load()) break;
            Uuid id;
            if (!TextToUuid(id, text.c_str())) {
                status = TQ_ERROR_INVALID_ARGUMENT;
                break;
            }
            if (id.IsNil()) {
                status = TQ_ERROR_DESCRIPTOR_NOT_SETTABLE;
                break;
            }
            // The walk checks the rights it needs on each object it changes.
            CDoc* doc = nullptr;
            status = CDoc::OpenObject(&doc, id, 0, 0);
            if (status == 0)
                status = doc->SetAclText(
                    own, children, static_cast<DWORD>(flags), static_cast<DWORD>(objectChange),
                    static_cast<DWORD>(childrenChange), scope.token_, &c->aborted, TRUE);
            DeleteDoc(doc);
            if (status != 0) break;
        }
    }
    RevertToSelf();
    CallExit(c);
    return status;
}

LONG ZepGetAccessRights(void* userContext, const char* idList, LONG* rights, LONG count) {
    UserContext* c = CallEntry(userContext);
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    LONG status = RunningCheck(c, TRUE);
    const bool security = Settings::Permissions::AuthenticatedAccess.GetBool();
    ImpersonationScope scope;
    if (status == 0 && security) status = ClientToken(&scope.token_, ERR_TRACE_LOG);
    if (status == 0) {
        LONG next = 0;
        for (const std::string& text : SplitIds(idList)) {
            if (next >= count || !rights) break;
            Uuid id;
            if (!TextToUuid(id, text.c_str())) {
                status = TQ_ERROR_INVALID_ARGUMENT;
                break;
            }
            DWORD granted = ZEP_NO_RIGHTS_CHECKED;
            if (security && !id.IsNil()) {
                CDoc* doc = nullptr;
                status = CDoc::OpenObject(&doc, id, 0, 0);
                if (status == 0) status = doc->AccessCheck(kMaximumAllowed, scope.token_, &granted);
                DeleteDoc(doc);
                if (status != 0) break;
            }
            rights[next++] = static_cast<LONG>(granted & 0xFFFF);
        }
    }
    CallExit(c);
    return status;
}
