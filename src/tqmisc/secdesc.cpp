/*
 * Converts between a tab-separated permission text and Windows security descriptors, and checks
 * access against them. ParseSecurityText turns lines into a CSecInfo, whose sorted entry lists
 * CSecDesc::Change merges with the descriptor's present ACLs; BuildAcl writes the result and
 * CompleteWith fills in a missing owner, group or DACL. ToText goes the other way and writes lines
 * the parser can read. A CSecDesc holds one descriptor in absolute form, with owner, group and
 * ACLs as separate heap blocks that it frees itself. Access masks are kept in NT bits inside and
 * mapped to the server's own bits at the edges.
 */
#include "tqmisc/secdesc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/home.h"
#include "platform/netapi.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqmem.h"

namespace {

constexpr const char* kModule = "secdesc";
// Sizes the buffer in NameOfSid and is also the limit at which FindAccountSid stops growing its
// own.
constexpr DWORD kMaxDomainName = 260;
constexpr DWORD kTrace = ERR_TRACE, kLogTrace = ERR_TRACE_LOG, kEventLogTrace = ERR_ALL;

// Reports of this module carry no status of their own and never end the server.
void Report(DWORD flags, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Report(DWORD flags, int line, const char* format, ...) {
    char text[kErrorPrintfSize];
    va_list args;
    va_start(args, format);
    // A text longer than the buffer is cut, not overrun.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign in an account name is not taken for a
    // format a second time.
    ErrorPrintf(ErrorThreadRecord(), 0, flags, 0, kModule, line, "%s", text);
}

void* Alloc(size_t size, unsigned line) {
    return TQnew(size, kModule, line);
}

// The caller owns the copy and frees it with TQdelete. Null comes back both for a null SID and for
// lack of memory, so a caller that must tell them apart tests the source as well.
PSID CopySidToHeap(PSID sid) {
    if (!sid) return nullptr;
    DWORD len = GetLengthSid(sid);
    PSID copy = Alloc(len, __LINE__);
    if (copy) std::memcpy(copy, sid, len);
    return copy;
}

PACL CopyAclToHeap(PACL acl) {
    if (!acl) return nullptr;
    // Bytes 2 and 3 of an ACL hold its whole size, including room not used by entries, so the copy
    // keeps that room too.
    DWORD len = GetLe16(reinterpret_cast<const BYTE*>(acl) + 2);
    auto* copy = static_cast<PACL>(Alloc(len, __LINE__));
    if (copy) std::memcpy(copy, acl, len);
    return copy;
}

// SID bytes in order, a SID that begins another first.
int CompareSids(const BYTE* a, const BYTE* b) {
    // Only the shared length is compared byte by byte, which keeps memcmp inside the shorter SID;
    // the lengths decide when that part is equal.
    DWORD la = GetLengthSid(const_cast<BYTE*>(a)), lb = GetLengthSid(const_cast<BYTE*>(b));
    int c = std::memcmp(a, b, std::min(la, lb));
    if (c) return c;
    return la < lb ? -1 : (la > lb ? 1 : 0);
}

// The accessors below read an entry by its fixed layout: type at byte 0, flags at 1, size at 2,
// mask at 4 and the SID from byte 8 on. They fit just the entry types that have this layout, and
// check nothing.
const BYTE* AceBytes(const void* ace) {
    return static_cast<const BYTE*>(ace);
}
BYTE AceType(const void* ace) {
    return AceBytes(ace)[0];
}
BYTE AceFlags(const void* ace) {
    return AceBytes(ace)[1];
}
WORD AceSize(const void* ace) {
    return GetLe16(AceBytes(ace) + 2);
}
DWORD AceMask(const void* ace) {
    return GetLe32(AceBytes(ace) + 4);
}
const BYTE* AceSidBytes(const void* ace) {
    return AceBytes(ace) + 8;
}
constexpr BYTE kAuditFlags = SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG;

// Builds an entry on the heap for the caller to free. The size covers the 8 bytes before the SID:
// for S-1-1-0, whose SID takes 12 bytes, it is 8 + 12 = 20.
void* MakeAce(BYTE type, BYTE flags, DWORD mask, PSID sid) {
    DWORD sidLen = GetLengthSid(sid), size = 8 + sidLen;
    auto* ace = static_cast<BYTE*>(Alloc(size, __LINE__));
    if (!ace) return nullptr;
    ace[0] = type;
    ace[1] = flags;
    PutLe16(ace + 2, static_cast<WORD>(size));
    PutLe32(ace + 4, mask);
    std::memcpy(ace + 8, sid, sidLen);
    return ace;
}

// Compares without regard to case, byte by byte, so letters outside the current locale's
// single-byte set must match exactly.
bool Same(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool IsLocalDomain(const char* domain) {
    // The test for an empty string comes before the look at the second character, so a string of
    // one character is read no further than its terminator.
    return !domain || !*domain || Same(domain, ComputerName()) ||
           (domain[0] == '\\' && domain[1] == '\\');
}

// The server holding a domain's user database: its controller, or this
// computer when it has none (the computer is then the only database there is).
std::string DatabaseServer(const std::string& domain) {
    // The empty string stands for this computer; callers turn it into a null server name for the
    // Net calls. A controller that cannot be found gives the same result.
    if (IsLocalDomain(domain.c_str())) return "";
    LPBYTE dc = nullptr;
    std::string server;
    if (NetGetDCName(nullptr, domain.c_str(), &dc) == NERR_Success && dc)
        server = reinterpret_cast<const char*>(dc);
    // The name has been copied into the string by now, so the buffer can go back to the Net API.
    if (dc) NetApiBufferFree(dc);
    return server;
}

struct AccountName {
    std::string name, fullName, domain;
    SID_NAME_USE use = SidTypeUnknown;
};

// Returns false and leaves the output as it was when the SID has no name. A full name is looked up
// for users only, and failing to get one leaves it empty without failing the call.
bool NameOfSid(PSID sid, AccountName* out) {
    if (!sid) return false;
    char name[256], domain[kMaxDomainName + 1];
    DWORD nameLen = sizeof name, domainLen = sizeof domain;
    SID_NAME_USE use;
    if (!LookupAccountSidA(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) return false;
    out->name = name;
    out->domain = domain;
    out->use = use;
    out->fullName.clear();
    if (use == SidTypeUser) {
        LPBYTE buf = nullptr;
        std::string server = DatabaseServer(out->domain);
        if (NetUserGetInfo(server.empty() ? nullptr : server.c_str(), name, 20, &buf) ==
                NERR_Success &&
            buf)
            out->fullName = reinterpret_cast<USER_INFO_20*>(buf)->usri20_full_name;
        if (buf) NetApiBufferFree(buf);
    }
    return true;
}

// Opens the token of the calling RPC client: impersonate, open as the server
// itself, revert. 0, TQ_ERROR_NOT_AUTHENTICATED or TQ_ERROR_ACCESS_DENIED.
DWORD OpenClientToken(HANDLE* token) {
    if (!ImpersonateCallingClient()) return TQ_ERROR_NOT_AUTHENTICATED;
    // The TRUE makes the open check run against the server process, not the impersonated client,
    // who may lack the right to open the token.
    BOOL ok = OpenThreadToken(GetCurrentThreadPseudoHandle(), TOKEN_ALL_ACCESS, TRUE, token);
    // Read before RevertToSelf, which could replace the last error.
    DWORD error = GetLastError();
    RevertToSelf();
    if (!ok) {
        Report(kEventLogTrace, __LINE__, "OpenThreadToken error: %d", static_cast<int>(error));
        return TQ_ERROR_ACCESS_DENIED;
    }
    return 0;
}

// Filled once by InitDefaultDacl and read-only afterwards. It is aligned because it is used in
// place as an ACL structure.
alignas(8) BYTE g_defaultDacl[1024];
std::once_flag g_defaultDaclOnce;

std::vector<BYTE> DefaultGroupSid() {
    std::vector<BYTE> sid;
    ConvertStringSidToSidA("S-1-1-513", &sid);
    return sid;
}

// A new ACL holding the list's entries that are not marked for removal and
// keep some bits under the filter; null (and *status set) on failure.
PACL BuildAcl(const SecAceList& list, bool dacl, DWORD filter, DWORD* status) {
    // Starts with the 8 bytes of the ACL header and adds each entry in the list, even those
    // skipped below, so the room is an upper bound and the additions cannot run out of it.
    DWORD size = 8;
    for (SecAceNode* n = list.First(); n; n = n->next) size += AceSize(n->ace);
    auto* acl = static_cast<PACL>(Alloc(size, __LINE__));
    if (!acl) {
        *status = TQ_ERROR_NO_MEMORY;
        return nullptr;
    }
    InitializeAcl(acl, size, ACL_REVISION);
    for (SecAceNode* n = list.First(); n; n = n->next) {
        // An entry keeps just the bits that the filter lets through: mask 0x3 under filter 0x1 is
        // written as 0x1, and under filter 0x4 it is dropped. If no entry is left, the result is
        // an empty ACL, not a null one, and an empty DACL denies everyone.
        DWORD mask = AceMask(n->ace) & filter;
        if (n->remove || mask == 0) continue;
        PSID sid = const_cast<BYTE*>(AceSidBytes(n->ace));
        // Entries are written in list order, so the denied-first order of a DACL comes from
        // SecAceList::Add. For audit entries the success and failure flags are separate arguments
        // of the call and are therefore taken out of the flags byte.
        BOOL ok;
        if (dacl && AceType(n->ace) == ACCESS_DENIED_ACE_TYPE)
            ok = AddAccessDeniedAceEx(acl, ACL_REVISION, AceFlags(n->ace), mask, sid);
        else if (dacl)
            ok = AddAccessAllowedAceEx(acl, ACL_REVISION, AceFlags(n->ace), mask, sid);
        else
            ok = AddAuditAccessAceEx(acl, ACL_REVISION, AceFlags(n->ace) & ~kAuditFlags, mask, sid,
                                     AceFlags(n->ace) & SUCCESSFUL_ACCESS_ACE_FLAG,
                                     AceFlags(n->ace) & FAILED_ACCESS_ACE_FLAG);
        if (!ok) {
            // The ACL is not handed out yet, so it has to be freed here.
            TQdelete(acl);
            *status = TQ_ERROR_SECURITY_FAILURE;
            return nullptr;
        }
    }
    return acl;
}

// Reads an ACL's entries of the list's kind into it.
DWORD ReadAcl(PACL acl, bool dacl, SecAceList* list) {
    // A null ACL adds nothing. Entries merged onto a null DACL, which lets everyone in, therefore
    // end up as the whole DACL, and accounts not named in it lose their access.
    if (!acl) return 0;
    // The entry count sits at byte 4 of the ACL header.
    DWORD count = GetLe16(reinterpret_cast<const BYTE*>(acl) + 4);
    for (DWORD i = 0; i < count; ++i) {
        LPVOID ace = nullptr;
        if (!GetAce(acl, i, &ace)) {
            Report(kLogTrace, __LINE__, "GetAce error: %d", static_cast<int>(GetLastError()));
            return TQ_ERROR_SECURITY_FAILURE;
        }
        BYTE type = AceType(ace);
        bool fits = dacl ? (type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE)
                         : type == SYSTEM_AUDIT_ACE_TYPE;
        // Entries of another kind stay out of the list, and so out of an ACL built from it later.
        if (!fits) continue;
        // The list copies the entry, so it does not depend on the source ACL afterwards; Change
        // relies on this when it frees the old ACL.
        if (DWORD rc = list->Add(ace, false)) return rc;
    }
    return 0;
}

}  // namespace

// ---- masks ----------------------------------------------------------------
DWORD MapAccessMask(DWORD mask, BOOL toNt) {
    const DWORD server = kSecDeleteBit | kSecChangeSecurityBit | kSecTakeOwnershipBit;
    const DWORD nt = DELETE | WRITE_DAC | WRITE_OWNER;
    if (toNt) {
        // Both sets are cleared first, so an NT bit given directly in a server mask is dropped and
        // these three rights can come only from the server's bits.
        DWORD out = mask & ~(server | nt);
        if (mask & kSecDeleteBit) out |= DELETE;
        if (mask & kSecChangeSecurityBit) out |= WRITE_DAC;
        if (mask & kSecTakeOwnershipBit) out |= WRITE_OWNER;
        return out;
    }
    // In this direction just the server's positions are cleared before they are filled from the NT
    // bits.
    DWORD out = mask & ~server;
    if (mask & DELETE) out |= kSecDeleteBit;
    if (mask & WRITE_DAC) out |= kSecChangeSecurityBit;
    if (mask & WRITE_OWNER) out |= kSecTakeOwnershipBit;
    return out;
}

// ---- entry lists ------------------------------------------------------------
SecAceList::~SecAceList() {
    Clear();
}

// Leaves an empty list that can be used again.
void SecAceList::Clear() {
    for (SecAceNode* n = head_; n;) {
        // The link is read before the node that holds it is freed.
        SecAceNode* next = n->next;
        TQdelete(n->ace);
        TQdelete(n);
        n = next;
    }
    head_ = tail_ = nullptr;
}

// Copies the entry into the list at its sorted place; the caller keeps its own. Entries with
// remove set act at once on those already listed and then stay as markers, which BuildAcl skips
// and Change passes on to the merged list.
DWORD SecAceList::Add(const void* ace, bool remove) {
    const BYTE type = AceType(ace);
    const BYTE* sid = AceSidBytes(ace);
    // Entries are the same when type and SID match, whatever their masks; in a SACL the success
    // and failure flags must match too. Removal markers never count as a match, so they survive
    // later additions and removals.
    auto sameEntry = [&](const SecAceNode* n) {
        return !n->remove && AceType(n->ace) == type &&
               CompareSids(AceSidBytes(n->ace), sid) == 0 &&
               (dacl_ || (AceFlags(n->ace) & kAuditFlags) == (AceFlags(ace) & kAuditFlags));
    };
    // Order key: kind (denied first) in a DACL, then the SID.
    auto compare = [&](const SecAceNode* n) {
        if (dacl_) {
            // NT reads a DACL from the top, so denied entries must stand before allowed ones. An
            // allowed node (1) measured against a denied key (0) gives 1, and the new denied entry
            // is put in front of it.
            int kn = AceType(n->ace) == ACCESS_DENIED_ACE_TYPE ? 0 : 1;
            int k = type == ACCESS_DENIED_ACE_TYPE ? 0 : 1;
            if (kn != k) return kn < k ? -1 : 1;
        }
        return CompareSids(AceSidBytes(n->ace), sid);
    };
    if (remove) {
        // Takes out each matching addition, including one from an earlier line of the same text.
        // The mask plays no part: a removal drops the whole entry, not single bits.
        for (SecAceNode* n = head_; n;) {
            SecAceNode* next = n->next;
            if (sameEntry(n)) {
                (n->prev ? n->prev->next : head_) = n->next;
                (n->next ? n->next->prev : tail_) = n->prev;
                TQdelete(n->ace);
                TQdelete(n);
            }
            n = next;
        }
    } else {
        // Additions are cumulative: an entry with mask 0x1 becomes 0x5 when 0x4 is added for the
        // same account, and the new entry with 0x4 is put in the list as well.
        for (SecAceNode* n = head_; n; n = n->next) {
            if (sameEntry(n))
                PutLe32(static_cast<BYTE*>(n->ace) + 4, AceMask(n->ace) | AceMask(ace));
        }
    }
    // Both blocks are requested before either is checked, so one failure path can clean up for the
    // two.
    auto* node = static_cast<SecAceNode*>(Alloc(sizeof(SecAceNode), __LINE__));
    void* copy = Alloc(AceSize(ace), __LINE__);
    if (!node || !copy) {
        TQdelete(node);
        TQdelete(copy);
        Report(kEventLogTrace, __LINE__, "Error setting security data. No Server memory.");
        return TQ_ERROR_NO_MEMORY;
    }
    std::memcpy(copy, ace, AceSize(ace));
    *node = {copy, nullptr, nullptr, remove};
    // A removal goes before the entries of its key, an addition after them,
    // so a later merge takes out the old entries and keeps the new ones.
    SecAceNode* before = head_;
    while (before && (remove ? compare(before) < 0 : compare(before) <= 0)) before = before->next;
    // Links the node in front of the place found. With no node there it becomes the new tail, and
    // with none before it the new head.
    node->next = before;
    node->prev = before ? before->prev : tail_;
    (node->prev ? node->prev->next : head_) = node;
    (before ? before->prev : tail_) = node;
    return 0;
}

// ---- parsed text ------------------------------------------------------------
CSecInfo::CSecInfo() = default;

// Frees the two SIDs only; the entry lists clear themselves in their own destructors.
CSecInfo::~CSecInfo() {
    TQdelete(owner_);
    TQdelete(group_);
}

// Gives the caller a copy to own. Null means no owner or no memory; Change asks HasOwner first and
// so takes null as lack of memory. CopyGroupSid works the same way.
PSID CSecInfo::CopyOwnerSid() const {
    if (!owner_) return nullptr;
    PSID copy = CopySidToHeap(owner_);
    if (!copy) Report(kEventLogTrace, __LINE__, "Error allocating owner SID");
    return copy;
}

PSID CSecInfo::CopyGroupSid() const {
    if (!group_) return nullptr;
    PSID copy = CopySidToHeap(group_);
    if (!copy) Report(kEventLogTrace, __LINE__, "Error allocating primary group SID");
    return copy;
}

DWORD ParseSecurityText(const char* text, CSecInfo* infoM, CSecInfo* infoI) {
    if (!text) return 0;
    const char* p = text;
    while (*p) {
        const char* end = p;
        while (*end && *end != '\r' && *end != '\n') ++end;
        std::string line(p, end);
        // One line-end character is skipped at a time. A CR LF pair thus yields an empty line
        // between the two, which the next check drops.
        p = *end ? end + 1 : end;
        if (line.empty()) continue;

        // A line with fewer tabs leaves the remaining fields empty, so the checks below need not
        // know how many were given.
        std::string field[7];
        size_t start = 0;
        for (int i = 0; i < 7; ++i) {
            size_t tab = line.find('\t', start);
            field[i] =
                line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        const std::string &name = field[0], &domain = field[2], &scope = field[3], &kind = field[4];
        const std::string &type = field[5], &mask = field[6];
        // Owner lines need a scope as well; a header line has neither M nor I.
        if ((scope != "M" && scope != "I") || kind.empty()) continue;
        CSecInfo* info = scope == "M" ? infoM : infoI;
        // A null info means the caller does not want that scope; its lines are passed over without
        // being checked further.
        if (!info) continue;

        if (kind == "O") {
            // The owner is always the caller; the name in the line is not used.
            PSID sid = GetTokenUserSid(TRUE);
            if (!sid) return TQ_ERROR_NOT_AUTHENTICATED;
            // A second owner line replaces the first, whose SID must be freed. Group lines below
            // behave alike.
            TQdelete(info->owner_);
            info->owner_ = sid;
            continue;
        }
        if (kind == "P") {
            PSID sid;
            // A group line without a name asks for the default group, the same one that
            // CompleteWith uses.
            if (name.empty()) {
                std::vector<BYTE> def = DefaultGroupSid();
                sid = CopySidToHeap(def.data());
                if (!sid) return TQ_ERROR_NO_MEMORY;
            } else {
                SID_NAME_USE use;
                sid = FindAccountSid(name.c_str(), domain.empty() ? nullptr : domain.c_str(), &use);
                if (!sid) return TQ_ERROR_NOT_AUTHENTICATED;
            }
            TQdelete(info->group_);
            info->group_ = sid;
            continue;
        }
        // An unknown kind rejects the text, while a known kind with an empty name, type or mask
        // just skips its line.
        if (kind != "U" && kind != "G" && kind != "L" && kind != "W")
            return TQ_ERROR_INVALID_ARGUMENT;
        if (name.empty() || type.empty() || mask.empty()) continue;

        char* stop = nullptr;
        // Parsed in 64 bits so that a value too large for a DWORD is noticed, not cut: "1ffffffff"
        // is refused. A mask that does not start with a number leaves stop at the beginning and is
        // refused as well.
        unsigned long long value = std::strtoull(mask.c_str(), &stop, 16);
        if (stop == mask.c_str() || value > 0xFFFFFFFFull) return TQ_ERROR_INVALID_ARGUMENT;
        const DWORD bits = static_cast<DWORD>(value);
        const bool remove = bits & kSecRemoveBit;
        // The removal mark is no access right and must not reach the NT mask.
        const DWORD ntMask = MapAccessMask(bits & ~kSecRemoveBit, TRUE);
        // An entry without rights would grant or deny nothing; a removal needs none, because it is
        // matched by type and SID.
        if (ntMask == 0 && !remove) continue;

        SID_NAME_USE use;
        PSID sid = FindAccountSid(name.c_str(), domain.empty() ? nullptr : domain.c_str(), &use);
        if (!sid) return TQ_ERROR_NOT_AUTHENTICATED;
        // The stated kind must agree with what the lookup found. L accepts both groups and aliases
        // because ToText writes L for a group that is not a global one.
        bool fits = (kind == "U" && use == SidTypeUser) || (kind == "G" && use == SidTypeGroup) ||
                    (kind == "L" && (use == SidTypeGroup || use == SidTypeAlias)) ||
                    (kind == "W" && use == SidTypeWellKnownGroup);
        // The type letter picks the list too: A and D go to the DACL, while B (both), F (failure)
        // and S (success) become audit entries in the SACL.
        BYTE aceType, flags = 0;
        if (type == "A")
            aceType = ACCESS_ALLOWED_ACE_TYPE;
        else if (type == "D")
            aceType = ACCESS_DENIED_ACE_TYPE;
        else if (type == "B")
            aceType = SYSTEM_AUDIT_ACE_TYPE, flags = kAuditFlags;
        else if (type == "F")
            aceType = SYSTEM_AUDIT_ACE_TYPE, flags = FAILED_ACCESS_ACE_FLAG;
        else if (type == "S")
            aceType = SYSTEM_AUDIT_ACE_TYPE, flags = SUCCESSFUL_ACCESS_ACE_FLAG;
        else
            fits = false;
        if (!fits) {
            // From the lookup until the entry is built the SID belongs to this function, so each
            // way out frees it.
            TQdelete(sid);
            return TQ_ERROR_INVALID_ARGUMENT;
        }
        void* ace = MakeAce(aceType, flags, ntMask, sid);
        TQdelete(sid);
        if (!ace) {
            Report(kEventLogTrace, __LINE__, "Error setting security data. No Server memory.");
            return TQ_ERROR_NO_MEMORY;
        }
        SecAceList& list = aceType == SYSTEM_AUDIT_ACE_TYPE ? info->sacl_ : info->dacl_;
        DWORD rc = list.Add(ace, remove);
        // Add has made its own copy, so this one is freed whether or not it succeeded.
        TQdelete(ace);
        if (rc) return rc;
    }
    return 0;
}

// ---- accounts and tokens ----------------------------------------------------
PSID FindAccountSid(const char* name, const char* domain, SID_NAME_USE* type) {
    if (!name || !*name) return nullptr;
    // Another domain's accounts would be looked up on its controller; none is
    // reachable, so only the domains this computer knows itself (BUILTIN,
    // NT AUTHORITY, Unix Group, Unix User) answer, by the qualified name.
    std::string lookup =
        IsLocalDomain(domain) ? std::string(name) : std::string(domain) + "\\" + name;
    // Used for the report only; the lookup itself depends on the qualified name.
    const std::string machine = IsLocalDomain(domain) ? ComputerName() : std::string(domain);
    // The second pass is for a name that is also the name of a domain: the lookup then finds the
    // domain, and "SALES" is tried again as "SALES\SALES" to reach the account.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
        std::vector<char> dom(64);
        SID_NAME_USE use = SidTypeUnknown;
        // Repeats the call with larger buffers as long as it reports that one was too small. The
        // sizes are set afresh each time because the call overwrites them with what it needs.
        for (;;) {
            DWORD sidLen = static_cast<DWORD>(sid.size()), domLen = static_cast<DWORD>(dom.size());
            if (LookupAccountNameA(nullptr, lookup.c_str(), sid.data(), &sidLen, dom.data(),
                                   &domLen, &use))
                break;
            DWORD error = GetLastError();
            if (error != ERROR_INSUFFICIENT_BUFFER) {
                Report(kTrace, __LINE__, "LookupAccountName '%s' on machine '%s' failed: %s",
                       lookup.c_str(), machine.c_str(), Win32ErrorText(error).c_str());
                return nullptr;
            }
            // Bounds the growth of the domain buffer, whose wanted size comes from the lookup.
            if (domLen > kMaxDomainName) {
                Report(kEventLogTrace, __LINE__, "Max buffer for domain name exceeded");
                return nullptr;
            }
            // The maximum keeps a buffer that was already large enough from shrinking when only
            // the other one has to grow.
            sid.resize(std::max<size_t>(sid.size(), sidLen));
            dom.resize(std::max<size_t>(dom.size(), domLen));
        }
        if (use == SidTypeDomain && pass == 0) {
            lookup = std::string(name) + "\\" + name;
            continue;
        }
        // Still a domain after the qualified try, so there is no account by this name.
        if (use == SidTypeDomain) return nullptr;
        PSID copy = CopySidToHeap(sid.data());
        if (!copy) {
            Report(kEventLogTrace, __LINE__, "Unable to allocate memory for SID");
            return nullptr;
        }
        if (type) *type = use;
        return copy;
    }
    return nullptr;
}

// With useCallingThread the thread must already carry the token to be read; otherwise the RPC
// client is impersonated for just as long as it takes to open the token. The caller frees the SID;
// null means failure.
PSID GetTokenUserSid(BOOL useCallingThread) {
    if (!useCallingThread && !ImpersonateCallingClient()) {
        Report(kEventLogTrace, __LINE__, "Failed to impersonate client - error: %d",
               static_cast<int>(GetLastError()));
        return nullptr;
    }
    HANDLE token = nullptr;
    BOOL opened = OpenThreadToken(GetCurrentThreadPseudoHandle(), TOKEN_QUERY, TRUE, &token);
    // Kept before the revert, which may change the last error.
    DWORD error = GetLastError();
    if (!useCallingThread) RevertToSelf();
    if (!opened) {
        Report(kEventLogTrace, __LINE__, "OpenThreadToken error: %d", static_cast<int>(error));
        return nullptr;
    }
    // The call writes the structure and, behind it, the SID it points to, so there is room for
    // both. The SID is copied out because it would vanish with this buffer.
    BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD need = 0;
    PSID copy = nullptr;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &need)) {
        copy = CopySidToHeap(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
    } else {
        Report(kEventLogTrace, __LINE__, "GetTokenInformation error: %d",
               static_cast<int>(GetLastError()));
    }
    CloseHandle(token);
    return copy;
}

// Looks for the account's SID among the groups of the token, or of the calling RPC client's token
// if none is given. A failed step also gives 0, so 0 does not prove that the account is no member.
BOOL IsGroupMember(const char* name, const char* domain, HANDLE token) {
    SID_NAME_USE use = SidTypeUnknown;
    PSID sid = FindAccountSid(name, domain, &use);
    if (!sid) return 0;
    if (use != SidTypeUser && use != SidTypeGroup && use != SidTypeAlias &&
        use != SidTypeWellKnownGroup) {
        Report(kEventLogTrace, __LINE__, "Account name '%s' is not a user or group", name);
        TQdelete(sid);
        return 0;
    }
    HANDLE opened = nullptr;
    if (!token) {
        if (OpenClientToken(&opened) != 0) {
            TQdelete(sid);
            return 0;
        }
        token = opened;
    }
    BOOL member = 0;
    DWORD need = 0;
    // The first call only asks for the size and is expected to fail with
    // ERROR_INSUFFICIENT_BUFFER; any other outcome leaves no usable size.
    if (GetTokenInformation(token, TokenGroups, nullptr, 0, &need) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        Report(kEventLogTrace, __LINE__, "GetTokenInformation failed (getting buffer size)");
    } else if (void* buf = Alloc(need, __LINE__); !buf) {
        Report(kEventLogTrace, __LINE__, "Unable to allocate memory for GetTokenInformation");
    } else {
        if (!GetTokenInformation(token, TokenGroups, buf, need, &need)) {
            Report(kEventLogTrace, __LINE__, "GetTokenInformation failed (getting list of groups)");
        } else {
            auto* groups = static_cast<TOKEN_GROUPS*>(buf);
            for (DWORD i = 0; i < groups->GroupCount && !member; ++i)
                member = EqualSid(groups->Groups[i].Sid, sid) ? 1 : 0;
        }
        TQdelete(buf);
    }
    // Closes only a token opened here; one passed in stays with the caller.
    if (opened) CloseHandle(opened);
    TQdelete(sid);
    return member;
}

// Builds a holder of two sample entries for ToText, not a DACL meant for checking access. Their
// order is fixed by ToText, which picks them by index: 0 allows everyone, 1 denies everyone.
DWORD InitDefaultDacl() {
    std::call_once(g_defaultDaclOnce, [] {
        auto* acl = reinterpret_cast<PACL>(g_defaultDacl);
        std::vector<BYTE> world;
        ConvertStringSidToSidA("S-1-1-0", &world);
        InitializeAcl(acl, sizeof g_defaultDacl, ACL_REVISION);
        AddAccessAllowedAce(acl, ACL_REVISION, kSecDefaultDaclMask, world.data());
        AddAccessDeniedAce(acl, ACL_REVISION, kSecDefaultDaclMask, world.data());
    });
    return 0;
}

// The result points to static storage, so it must not be freed or handed to a descriptor that
// frees its ACLs.
PACL GetDefaultDacl() {
    InitDefaultDacl();
    return reinterpret_cast<PACL>(g_defaultDacl);
}

BOOL SidEquals(PSID a, PSID b) {
    // Two nulls are equal, while a null and a SID are not.
    if (!a || !b) return a == b;
    // The lengths are compared first so that memcmp stays inside both SIDs.
    return GetLengthSid(a) == GetLengthSid(b) && std::memcmp(a, b, GetLengthSid(a)) == 0;
}

BOOL AclEquals(PACL a, PACL b) {
    if (!a || !b) return a == b;
    // A single entry for S-1-1-0 makes 8 + 20 = 28 bytes in use, whether the ACL was allocated
    // with 28 bytes or 1024. The comparison then covers the 20 bytes behind the header, which
    // itself holds the allocated size and is left out. The same entries in another order count as
    // different.
    ACL_SIZE_INFORMATION ia{}, ib{};
    if (!GetAclInformation(a, &ia, sizeof ia, AclSizeInformation) ||
        !GetAclInformation(b, &ib, sizeof ib, AclSizeInformation))
        return FALSE;
    // The room left over does not count, only the entries.
    return a->AclRevision == b->AclRevision && ia.AceCount == ib.AceCount &&
           ia.AclBytesInUse == ib.AclBytesInUse &&
           std::memcmp(reinterpret_cast<BYTE*>(a) + 8, reinterpret_cast<BYTE*>(b) + 8,
                       ia.AclBytesInUse - 8) == 0;
}

// ---- the holder -------------------------------------------------------------
CSecDesc::CSecDesc(BOOL own) : own_(own) {}

CSecDesc::~CSecDesc() {
    Free();
}

namespace {
// Frees the parts one by one, so it fits only absolute descriptors whose parts are separate blocks
// from this module's allocator.
void FreeDescriptor(SECURITY_DESCRIPTOR* sd) {
    if (!sd) return;
    TQdelete(sd->Owner);
    TQdelete(sd->Group);
    TQdelete(sd->Dacl);
    TQdelete(sd->Sacl);
    TQdelete(sd);
}
}  // namespace

void CSecDesc::Free() {
    FreeDescriptor(sd_);
    // A null pointer means that there is no descriptor, a state the other methods accept.
    sd_ = nullptr;
}

namespace {
SECURITY_DESCRIPTOR* NewEmptyDescriptor() {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(Alloc(sizeof(SECURITY_DESCRIPTOR), __LINE__));
    // Sets the part pointers to null, which lets FreeDescriptor handle a descriptor that is only
    // partly filled.
    if (sd) InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION);
    return sd;
}
}  // namespace

// Replaces the descriptor by a deep copy of the source in absolute form; a null source just clears
// it. On an error the present descriptor stays as it was.
DWORD CSecDesc::Set(PSECURITY_DESCRIPTOR source) {
    if (!source) {
        Free();
        return 0;
    }
    if (!IsValidSecurityDescriptor(source)) return TQ_ERROR_SECURITY_FAILURE;
    PSID owner = nullptr, group = nullptr;
    // Null stands for a part that the source lacks. Whether an ACL is present is carried over by
    // the control bits, so the present flags read below are not used further.
    PACL dacl = nullptr, sacl = nullptr;
    BOOL defaulted, daclPresent, saclPresent;
    SECURITY_DESCRIPTOR_CONTROL control;
    DWORD revision;
    if (!GetSecurityDescriptorOwner(source, &owner, &defaulted) ||
        !GetSecurityDescriptorGroup(source, &group, &defaulted) ||
        !GetSecurityDescriptorDacl(source, &daclPresent, &dacl, &defaulted) ||
        !GetSecurityDescriptorSacl(source, &saclPresent, &sacl, &defaulted) ||
        !GetSecurityDescriptorControl(source, &control, &revision))
        return TQ_ERROR_SECURITY_FAILURE;
    SECURITY_DESCRIPTOR* sd = NewEmptyDescriptor();
    if (!sd) return TQ_ERROR_NO_MEMORY;
    // The copy holds pointers, not offsets, so it must no longer be marked as self-relative.
    sd->Control = static_cast<WORD>(control & ~SE_SELF_RELATIVE);
    sd->Owner = CopySidToHeap(owner);
    sd->Group = CopySidToHeap(group);
    sd->Dacl = CopyAclToHeap(dacl);
    sd->Sacl = CopyAclToHeap(sacl);
    // A null copy is an error only where the source had something to copy; a null DACL rightly
    // stays null.
    if ((owner && !sd->Owner) || (group && !sd->Group) || (dacl && !sd->Dacl) ||
        (sacl && !sd->Sacl)) {
        FreeDescriptor(sd);
        return TQ_ERROR_NO_MEMORY;
    }
    // The old descriptor goes only after the copy is complete, so a failure loses nothing and the
    // source may even be this object's own descriptor.
    Free();
    sd_ = sd;
    return 0;
}

DWORD CSecDesc::SetSelfRelative(const BYTE* bytes, DWORD length) {
    // Set is not told the length, so the check that all parts lie within the bytes has to come
    // first.
    if (!IsValidRelativeSecurityDescriptor(bytes, length)) return TQ_ERROR_SECURITY_FAILURE;
    return Set(const_cast<BYTE*>(bytes));
}

// Gives the descriptor as one block for the caller to free with TQdelete. Without a descriptor the
// call succeeds with null and length 0.
DWORD CSecDesc::GetSelfRelative(BYTE** bytes, DWORD* length) const {
    *bytes = nullptr;
    *length = 0;
    if (!sd_) return 0;
    DWORD need = 0;
    // Asks for the size only; failing with ERROR_INSUFFICIENT_BUFFER is the expected result.
    MakeSelfRelativeSD(sd_, nullptr, &need);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return TQ_ERROR_SECURITY_FAILURE;
    auto* out = static_cast<BYTE*>(Alloc(need, __LINE__));
    if (!out) return TQ_ERROR_NO_MEMORY;
    if (!MakeSelfRelativeSD(sd_, out, &need)) {
        TQdelete(out);
        return TQ_ERROR_SECURITY_FAILURE;
    }
    *bytes = out;
    *length = need;
    return 0;
}

// Takes over own_ as well, which decides the scope letter in ToText; CopyFrom and CopyWhole leave
// it alone.
CSecDesc& CSecDesc::operator=(const CSecDesc& other) {
    if (this != &other) {
        own_ = other.own_;
        Set(other.sd_);
    }
    return *this;
}

// Takes only the DACL from the other object. Owner and group start out empty and are filled in by
// Complete, so the caller becomes the owner; a SACL is not carried over.
DWORD CSecDesc::CopyFrom(const CSecDesc& other, BOOL useCallingThread) {
    SECURITY_DESCRIPTOR* sd = NewEmptyDescriptor();
    if (!sd) return TQ_ERROR_NO_MEMORY;
    if (other.sd_ && (other.sd_->Control & SE_DACL_PRESENT)) {
        sd->Control |= SE_DACL_PRESENT;
        // A DACL that is present but null is kept that way: the present bit is already set and the
        // pointer stays null.
        if (other.sd_->Dacl) {
            sd->Dacl = CopyAclToHeap(other.sd_->Dacl);
            if (!sd->Dacl) {
                // Nothing else hangs on the new descriptor yet, so freeing the block alone is
                // enough.
                TQdelete(sd);
                return TQ_ERROR_NO_MEMORY;
            }
        }
    }
    Free();
    sd_ = sd;
    return Complete(useCallingThread);
}

// Unlike CopyFrom this keeps the other's owner, group and SACL, and Complete adds only what is
// missing there. Given itself, it merely completes the descriptor.
DWORD CSecDesc::CopyWhole(const CSecDesc& other, BOOL useCallingThread) {
    if (this != &other)
        if (DWORD status = Set(other.sd_)) return status;
    return Complete(useCallingThread);
}

namespace {
PSID TokenUserSid(HANDLE token) {
    BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD need = 0;
    if (!GetTokenInformation(token, TokenUser, buf, sizeof buf, &need)) {
        Report(kEventLogTrace, __LINE__, "GetTokenInformation error: %d",
               static_cast<int>(GetLastError()));
        return nullptr;
    }
    return CopySidToHeap(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
}
}  // namespace

DWORD CSecDesc::Complete(BOOL useCallingThread) {
    return CompleteWith(nullptr, useCallingThread);
}

// Fills in only what is missing and never replaces a part that is set. The owner comes from the
// token if there is one, and otherwise from GetTokenUserSid, where useCallingThread decides whose
// token is read. After an error the parts filled so far remain.
DWORD CSecDesc::CompleteWith(HANDLE token, BOOL useCallingThread) {
    if (!sd_ && !(sd_ = NewEmptyDescriptor())) return TQ_ERROR_NO_MEMORY;
    if (!sd_->Owner) {
        PSID owner = token ? TokenUserSid(token) : GetTokenUserSid(useCallingThread);
        if (!owner) return TQ_ERROR_NOT_AUTHENTICATED;
        sd_->Owner = owner;
    }
    if (!sd_->Group) {
        std::vector<BYTE> def = DefaultGroupSid();
        sd_->Group = CopySidToHeap(def.data());
        if (!sd_->Group) return TQ_ERROR_NOT_AUTHENTICATED;
    }
    if (!(sd_->Control & SE_DACL_PRESENT)) {
        // No DACL becomes a null DACL: all access for everyone.
        sd_->Control |= SE_DACL_PRESENT;
        sd_->Dacl = nullptr;
    }
    return 0;
}

DWORD CSecDesc::SetFromInfo(const CSecInfo& info, DWORD flags, DWORD filter,
                            BOOL useCallingThread) {
    return Change(info, flags, filter, nullptr, useCallingThread);
}

// The FALSE matters only for a null token: the owner is then taken from the RPC client, who is
// impersonated for it.
DWORD CSecDesc::SetFromInfo(const CSecInfo& info, DWORD flags, DWORD filter, HANDLE token) {
    return Change(info, flags, filter, token, FALSE);
}

// Works in a fixed order: ACL flags, drop-all, owner and group, then the entry lists, and at last
// completion. Each step builds on the one before. An error returns at once, and steps already done
// are not undone.
DWORD CSecDesc::Change(const CSecInfo& info, DWORD flags, DWORD filter, HANDLE token,
                       BOOL useCallingThread) {
    bool changed = false;
    auto ensure = [this] { return sd_ || (sd_ = NewEmptyDescriptor()) != nullptr; };
    // Takes ownership of the new ACL and frees the old one. The present bit is set even for a null
    // ACL, since a null DACL that is present is a setting of its own.
    auto setAcl = [](SECURITY_DESCRIPTOR* sd, bool dacl, PACL acl) {
        PACL& slot = dacl ? sd->Dacl : sd->Sacl;
        TQdelete(slot);
        slot = acl;
        sd->Control |= dacl ? SE_DACL_PRESENT : SE_SACL_PRESENT;
    };
    // A bare header without entries. As a DACL it denies everyone, the opposite of a null one.
    auto emptyAcl = [](DWORD* status) -> PACL {
        auto* acl = static_cast<PACL>(Alloc(8, __LINE__));
        if (!acl)
            *status = TQ_ERROR_NO_MEMORY;
        else
            InitializeAcl(acl, 8, ACL_REVISION);
        return acl;
    };
    DWORD status = 0;
    if (flags & (kSecSetNullDacl | kSecSetEmptyDacl | kSecSetNullSacl | kSecSetEmptySacl)) {
        if (!ensure()) return TQ_ERROR_NO_MEMORY;
        if (flags & kSecSetNullDacl) setAcl(sd_, true, nullptr);
        // Runs after the null case, so the empty DACL wins if both flags are given; the SACL flags
        // follow the same order.
        if (flags & kSecSetEmptyDacl) {
            PACL acl = emptyAcl(&status);
            if (!acl) return status;
            setAcl(sd_, true, acl);
        }
        if (flags & kSecSetNullSacl) setAcl(sd_, false, nullptr);
        if (flags & kSecSetEmptySacl) {
            PACL acl = emptyAcl(&status);
            if (!acl) return status;
            setAcl(sd_, false, acl);
        }
        changed = true;
    }
    // Comes after the ACL flags and so discards what they set. With nothing in the info,
    // completion below then makes a new descriptor owned by the caller with a null DACL.
    if (flags & kSecSetDropAll) {
        Free();
        changed = true;
    }
    // Creates a descriptor only when the info has something to put in it; an empty info must not
    // turn "no descriptor" into one.
    if (!sd_ && (info.HasOwner() || info.HasGroup() || info.HasDacl() || info.HasSacl())) {
        if (!ensure()) return TQ_ERROR_NO_MEMORY;
    }
    if (info.HasOwner()) {
        PSID owner = info.CopyOwnerSid();
        if (!owner) return TQ_ERROR_NO_MEMORY;
        TQdelete(sd_->Owner);
        sd_->Owner = owner;
        changed = true;
    }
    if (info.HasGroup()) {
        PSID group = info.CopyGroupSid();
        if (!group) return TQ_ERROR_NO_MEMORY;
        TQdelete(sd_->Group);
        sd_->Group = group;
        changed = true;
    }
    for (bool dacl : {true, false}) {
        const SecAceList& given = dacl ? info.Dacl() : info.Sacl();
        if (given.Empty()) continue;
        SecAceList merged(dacl);
        // Without kSecSetReplace the present entries go in first, and the given ones then change
        // them; with it they are left out and the given entries form the whole ACL.
        if (!(flags & kSecSetReplace)) {
            if ((status = ReadAcl(dacl ? sd_->Dacl : sd_->Sacl, dacl, &merged))) return status;
        }
        // With an allowed entry of mask 0x1 in place, adding 0x4 for the same account raises it to
        // 0x5. If a removal for that account stands in front, the old entry goes and 0x4 alone
        // remains. The sorted order of the given list puts removals first.
        for (SecAceNode* n = given.First(); n; n = n->next) {
            if ((status = merged.Add(n->ace, n->remove))) return status;
        }
        // The filter applies to the merged list, so it cuts entries that were there before as well
        // as the new ones.
        PACL acl = BuildAcl(merged, dacl, filter, &status);
        if (!acl) return status;
        setAcl(sd_, dacl, acl);
        changed = true;
    }
    // Without a change nothing is completed, so the caller's identity is not needed and a missing
    // descriptor stays missing.
    return changed ? CompleteWith(token, useCallingThread) : 0;
}

// Appends lines to the text already in the buffer, so a caller who wants a fresh text must pass
// one that begins with a zero byte. The two counts cover ACL entries, not owner and group lines;
// more entries than written means that the buffer was too small.
DWORD CSecDesc::ToText(char* buffer, DWORD size, DWORD parts, DWORD* entries, DWORD* written,
                       DWORD filter) const {
    DWORD count = 0, done = 0;
    if (entries) *entries = 0;
    if (written) *written = 0;
    if (!buffer || size == 0) return 0;
    size_t len = strnlen(buffer, size);
    // No terminator was found, so the last byte becomes one. The text then fills the buffer and no
    // line can be added.
    if (len == size) {
        buffer[size - 1] = 0;
        len = size - 1;
    }
    bool stopped = false;
    // A line goes in whole or not at all; once one does not fit, nothing after
    // it is written, so the text is always a prefix of the full text.
    auto put = [&](const std::string& line) {
        // The 1 is for the terminator. With size 100 and 60 bytes used, a line of 39 still fits
        // (60 + 39 + 1 = 100) and one of 40 does not.
        if (stopped || len + line.size() + 1 > size) {
            stopped = true;
            return false;
        }
        std::memcpy(buffer + len, line.c_str(), line.size() + 1);
        len += line.size();
        return true;
    };
    const char* scope = own_ ? "M" : "I";
    const std::string computer = ComputerName();
    auto head = [&](PSID sid, const char* kind) {
        AccountName a;
        // The result is not checked: a missing or unknown SID gives a line with empty names, and
        // the two empty fields at the end keep the seven columns.
        NameOfSid(sid, &a);
        put(a.name + "\t" + a.fullName + "\t" + a.domain + "\t" + scope + "\t" + kind + "\t\t\r\n");
    };
    // Stands in when there is no descriptor, so the code below needs no special case and reports
    // an absent DACL.
    SECURITY_DESCRIPTOR empty{};
    InitializeSecurityDescriptor(&empty, SECURITY_DESCRIPTOR_REVISION);
    PSECURITY_DESCRIPTOR sd = sd_ ? static_cast<PSECURITY_DESCRIPTOR>(sd_) : &empty;
    BOOL defaulted = FALSE;
    if (parts & kSecTextOwner) {
        PSID owner = nullptr;
        if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted)) {
            Report(kLogTrace, __LINE__, "GetSecurityDescriptorOwner error: %d",
                   static_cast<int>(GetLastError()));
            return TQ_ERROR_SECURITY_FAILURE;
        }
        head(owner, "O");
    }
    if (parts & kSecTextGroup) {
        PSID group = nullptr;
        if (!GetSecurityDescriptorGroup(sd, &group, &defaulted)) {
            Report(kLogTrace, __LINE__, "GetSecurityDescriptorGroup error: %d",
                   static_cast<int>(GetLastError()));
            return TQ_ERROR_SECURITY_FAILURE;
        }
        head(group, "P");
    }
    auto entryLine = [&](LPVOID ace) {
        AccountName a;
        // An entry whose SID has no name is left out and not counted, since the text can name
        // accounts only by name.
        if (!NameOfSid(const_cast<BYTE*>(AceSidBytes(ace)), &a)) return;
        std::string kind;
        switch (a.use) {
            case SidTypeUser:
                kind = "U";
                break;
            // The lookup type does not tell global from local groups. NetGroupGetInfo knows only
            // global ones, so a group it does not find is written as L.
            case SidTypeGroup: {
                LPBYTE buf = nullptr;
                std::string server = DatabaseServer(a.domain);
                bool global = NetGroupGetInfo(server.empty() ? nullptr : server.c_str(),
                                              a.name.c_str(), 0, &buf) == NERR_Success;
                if (buf) NetApiBufferFree(buf);
                kind = global ? "G" : "L";
                break;
            }
            case SidTypeAlias:
                kind = "L";
                break;
            case SidTypeWellKnownGroup:
                kind = "W";
                break;
            default:
                return;  // no kind fits other accounts
        }
        std::string type;
        switch (AceType(ace)) {
            case ACCESS_ALLOWED_ACE_TYPE:
                type = "A";
                break;
            case ACCESS_DENIED_ACE_TYPE:
                type = "D";
                break;
            case SYSTEM_AUDIT_ACE_TYPE: {
                BYTE f = AceFlags(ace) & kAuditFlags;
                type = f == kAuditFlags ? "B" : (f == SUCCESSFUL_ACCESS_ACE_FLAG ? "S" : "F");
                break;
            }
            case SYSTEM_ALARM_ACE_TYPE:
                type = "L";
                break;
            default:
                return;
        }
        char mask[16];
        // Written as hex with at least four digits, so 0x1f becomes "001f"; the parser reads it
        // back in base 16.
        std::snprintf(mask, sizeof mask, "%04x", MapAccessMask(AceMask(ace), FALSE) & filter);
        // Built-in groups are shown under the computer's name, which the parser takes for the
        // local domain and looks up unqualified.
        std::string domain = Same(a.domain, kBuiltinDomain) ? computer : a.domain;
        // Counted before the attempt to write, so entries that no longer fit still show up in the
        // total.
        ++count;
        if (put(a.name + "\t" + a.fullName + "\t" + domain + "\t" + scope + "\t" + kind + "\t" +
                type + "\t" + mask + "\r\n"))
            ++done;
    };
    auto acl = [&](bool dacl) -> DWORD {
        BOOL present = FALSE;
        PACL list = nullptr;
        BOOL ok = dacl ? GetSecurityDescriptorDacl(sd, &present, &list, &defaulted)
                       : GetSecurityDescriptorSacl(sd, &present, &list, &defaulted);
        if (!ok) {
            Report(
                kLogTrace, __LINE__,
                dacl ? "GetSecurityDesciptorDacl error: %d" : "GetSecurityDesciptorSacl error: %d",
                static_cast<int>(GetLastError()));
            return TQ_ERROR_SECURITY_FAILURE;
        }
        DWORD n = list ? GetLe16(reinterpret_cast<const BYTE*>(list) + 4) : 0;
        if (dacl && (!present || !list || n == 0)) {
            // Stand-ins: no DACL or a null one grants everyone everything, an
            // empty one denies everyone.
            LPVOID ace = nullptr;
            GetAce(GetDefaultDacl(), (!present || !list) ? 0 : 1, &ace);
            entryLine(ace);
            return 0;
        }
        for (DWORD i = 0; i < n; ++i) {
            LPVOID ace = nullptr;
            if (!GetAce(list, i, &ace)) {
                Report(kLogTrace, __LINE__, "GetAce error: %d", static_cast<int>(GetLastError()));
                return TQ_ERROR_SECURITY_FAILURE;
            }
            entryLine(ace);
        }
        return 0;
    };
    DWORD rc = 0;
    if ((parts & kSecTextDacl) && (rc = acl(true))) return rc;
    if ((parts & kSecTextSacl) && (rc = acl(false))) return rc;
    // Set only at the end, so after an error both counts are 0 even if some lines have already
    // reached the buffer.
    if (entries) *entries = count;
    if (written) *written = done;
    return 0;
}

// Returns 0 and the granted rights in server bits, or an error with granted left unchanged. A null
// token means the calling RPC client.
DWORD CSecDesc::AccessCheck(DWORD desired, HANDLE token, DWORD* granted) const {
    // With the setting off, or without a descriptor, there is nothing to check against and all
    // rights are granted.
    if (!Settings::Permissions::AuthenticatedAccess.GetBool() || !sd_) {
        *granted = 0xFFFFFFFFu;
        return 0;
    }
    HANDLE opened = nullptr;
    if (!token) {
        if (DWORD rc = OpenClientToken(&opened)) return rc;
        token = opened;
    }
    // The four generic rights all map to the same full set, so a generic right in an entry stands
    // for all of it.
    static constexpr GENERIC_MAPPING kMapping = {0x1FFFFF, 0x1FFFFF, 0x1FFFFF, 0x1FFFFF};
    PRIVILEGE_SET privileges{};
    DWORD privilegesLength = sizeof privileges, bits = 0;
    BOOL status = FALSE;
    DWORD rc;
    // The leading colons pick the platform's function over this method. Its return value only says
    // whether the check could run; the decision is in status. Both a failed call and a refusal end
    // as access denied.
    if (!::AccessCheck(sd_, token, MapAccessMask(desired, TRUE), &kMapping, &privileges,
                       &privilegesLength, &bits, &status)) {
        Report(kLogTrace, __LINE__, "AccessCheck error: %d", static_cast<int>(GetLastError()));
        rc = TQ_ERROR_ACCESS_DENIED;
    } else if (!status) {
        rc = TQ_ERROR_ACCESS_DENIED;
    } else {
        *granted = MapAccessMask(bits, FALSE);
        rc = 0;
    }
    // A token passed in by the caller is not closed.
    if (opened) CloseHandle(opened);
    return rc;
}

// Two objects without a descriptor are equal. Comparing the control bits tells a null DACL that is
// present from one that is absent; own_ is not compared.
BOOL CSecDesc::Equals(const CSecDesc& other) const {
    if (sd_ == other.sd_) return 1;
    if (!sd_ || !other.sd_) return 0;
    return sd_->Revision == other.sd_->Revision && sd_->Control == other.sd_->Control &&
           SidEquals(sd_->Owner, other.sd_->Owner) && SidEquals(sd_->Group, other.sd_->Group) &&
           AclEquals(sd_->Dacl, other.sd_->Dacl) && AclEquals(sd_->Sacl, other.sd_->Sacl);
}
