/*
 * Provides the NT security calls on a Unix host: SIDs, ACLs and descriptors in NT's byte layout,
 * tokens built from uids and gids, access checks and account lookups. The structures are read and
 * written at fixed offsets, so they are validated before being walked. A token is an unchanging
 * TokenData behind a shared pointer, referred to by handles and by two thread-local slots. A
 * server thread gets its client through SetCallingClientToken, takes it on with
 * ImpersonateCallingClient and drops it with RevertToSelf. AccessCheck joins the two halves,
 * matching the token's SIDs against the descriptor's DACL.
 */
#include "platform/security.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/byteorder.h"
#include "platform/errors.h"
#include "platform/home.h"
#include "platform/registry.h"

namespace {

// ---- byte helpers -----------------------------------------------------------
BYTE* B(void* p) {
    return static_cast<BYTE*>(p);
}
const BYTE* CB(const void* p) {
    return static_cast<const BYTE*>(p);
}

// ---- SIDs as values ---------------------------------------------------------
using Sid = std::vector<BYTE>;

Sid MakeSid(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<DWORD> subs) {
    // Eight bytes of header (revision, count, six of authority), then four per sub-authority.
    // BuiltinSid passes two, so its SID has 16 bytes with 2 in byte 1.
    Sid sid(8 + 4 * subs.size());
    sid[0] = SID_REVISION;
    sid[1] = static_cast<BYTE>(subs.size());
    std::memcpy(&sid[2], authority.Value, 6);
    size_t i = 0;
    // Sub-authorities are little-endian, while the authority bytes before them are copied in the
    // order they stand in the authority structure.
    for (DWORD s : subs) PutLe32(&sid[8 + 4 * i++], s);
    return sid;
}

DWORD SidLen(const void* sid) {
    // Takes the count from byte 1 unchecked, so the SID must have passed SidValid or come from
    // MakeSid.
    return 8 + 4 * CB(sid)[1];
}
bool SidValid(const void* sid) {
    // Looks at the header alone and cannot tell how much memory lies behind the pointer. Code that
    // knows a length, such as AclValidWithin, compares SidLen with it as well.
    return sid && CB(sid)[0] == SID_REVISION && CB(sid)[1] <= SID_MAX_SUB_AUTHORITIES;
}
bool SidEq(const void* a, const void* b) {
    // Lengths are compared first so that memcmp does not run past the shorter SID.
    return SidLen(a) == SidLen(b) && std::memcmp(a, b, SidLen(a)) == 0;
}

bool AuthorityIs(const void* sid, const SID_IDENTIFIER_AUTHORITY& a) {
    return std::memcmp(CB(sid) + 2, a.Value, 6) == 0;
}
DWORD SubAt(const void* sid, int i) {
    return GetLe32(CB(sid) + 8 + 4 * i);
}

Sid WorldSid() {
    return MakeSid(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID});
}
Sid NtSid(DWORD rid) {
    return MakeSid(SECURITY_NT_AUTHORITY, {rid});
}
Sid BuiltinSid(DWORD rid) {
    return MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, rid});
}
Sid UnixUserSid(DWORD uid) {
    // Two sub-authorities, the kind and the id, which FindBySid takes apart again. The kind keeps
    // uid 100 and gid 100 from sharing a SID.
    return MakeSid(SECURITY_UNIX_AUTHORITY, {SECURITY_UNIX_USER_RID, uid});
}
Sid UnixGroupSid(DWORD gid) {
    return MakeSid(SECURITY_UNIX_AUTHORITY, {SECURITY_UNIX_GROUP_RID, gid});
}

// ---- ACL walking ------------------------------------------------------------
// Offset just past the last entry, or 0 when the entries do not fit the ACL.
DWORD AclUsedBytes(const BYTE* acl) {
    // The ACL header has the total size at 2 and the entry count at 4; entries start at 8. An
    // empty ACL therefore gives 8, which leaves 0 free to mean malformed.
    DWORD size = GetLe16(acl + 2), count = GetLe16(acl + 4), off = 8;
    for (DWORD i = 0; i < count; ++i) {
        if (off + 4 > size) return 0;
        DWORD aceSize = GetLe16(acl + off + 2);
        // An entry's size includes its own four-byte header. A size of 0 would otherwise keep the
        // walk on the same entry.
        if (aceSize < 4 || off + aceSize > size) return 0;
        off += aceSize;
    }
    return off;
}

bool KnownAceShape(BYTE type) {
    // Types up to this one are taken to have a mask at 4 and a SID at 8. AclValidWithin checks the
    // SID in these and just the size in others.
    return type <= SYSTEM_ALARM_ACE_TYPE;
}

// An ACL lying within `limit` bytes, with well-formed entries.
bool AclValidWithin(const BYTE* acl, DWORD limit) {
    // Each length is checked before the bytes it covers are read: first the header, then the ACL's
    // size against the limit, then the entries against that size. Callers without a buffer length
    // pass 0xFFFF, the largest value the 16-bit size field holds, which leaves the ACL's own size
    // as the bound.
    if (limit < 8) return false;
    BYTE rev = acl[0];
    if (rev < ACL_REVISION || rev > ACL_REVISION_DS) return false;
    DWORD size = GetLe16(acl + 2);
    if (size < 8 || size > limit || (size & 3) != 0) return false;
    DWORD count = GetLe16(acl + 4), off = 8;
    for (DWORD i = 0; i < count; ++i) {
        if (off + 4 > size) return false;
        const BYTE* ace = acl + off;
        DWORD aceSize = GetLe16(ace + 2);
        if (aceSize < 4 || (aceSize & 3) != 0 || off + aceSize > size) return false;
        if (KnownAceShape(ace[0])) {
            // Eight bytes of entry header and mask plus the eight of a SID without
            // sub-authorities. Below that, the SID's revision and count could not be read.
            if (aceSize < 16) return false;
            const BYTE* sid = ace + 8;
            if (sid[0] != SID_REVISION || sid[1] > SID_MAX_SUB_AUTHORITIES) return false;
            // An entry of 20 bytes has room for a SID of 12, that is, one sub-authority; a count
            // of 2 would need 24 and is refused.
            if (8 + SidLen(sid) > aceSize) return false;
        }
        off += aceSize;
    }
    return true;
}

// Appends one entry with a SID behind the last one; the allow, deny and audit functions end here.
// The checks come before the first write, so a refused call leaves the ACL as it was.
BOOL AddSidAce(PACL acl, DWORD revision, BYTE type, BYTE flags, ACCESS_MASK mask, PSID sid) {
    if (!acl || !AclValidWithin(CB(acl), 0xFFFF)) return Fail(ERROR_INVALID_ACL);
    if (!SidValid(sid)) return Fail(ERROR_INVALID_SID);
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return Fail(ERROR_REVISION_MISMATCH);
    // Bit 0x20 is the one flag refused: 0xDF covers the five low bits and the two audit bits 0x40
    // and 0x80.
    if (flags & ~0xDFu) return Fail(ERROR_INVALID_PARAMETER);
    BYTE* a = B(acl);
    DWORD used = AclUsedBytes(a), aceSize = 8 + SidLen(sid);
    // World's SID has 12 bytes, so its entry takes 20, and an ACL holding just that entry needs
    // 28.
    if (used + aceSize > GetLe16(a + 2)) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    BYTE* ace = a + used;
    ace[0] = type;
    ace[1] = flags;
    PutLe16(ace + 2, static_cast<WORD>(aceSize));
    PutLe32(ace + 4, mask);
    std::memcpy(ace + 8, sid, SidLen(sid));
    PutLe16(a + 4, static_cast<WORD>(GetLe16(a + 4) + 1));
    // The revision is raised to the one asked for but not lowered, since older entries may need
    // the higher one.
    if (a[0] < revision) a[0] = static_cast<BYTE>(revision);
    return TRUE;
}

// ---- descriptors ------------------------------------------------------------
bool IsRelative(const void* sd) {
    // Both layouts keep the control word at offset 2, so this can be asked before the layout is
    // known.
    return GetLe16(CB(sd) + 2) & SE_SELF_RELATIVE;
}

// One view of either descriptor layout. The pointers are borrowed: they last as long as the
// descriptor and, for an absolute one, the separately stored parts.
struct Parts {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    const BYTE* owner = nullptr;
    const BYTE* group = nullptr;
    const BYTE* sacl = nullptr;
    const BYTE* dacl = nullptr;
};

Parts PartsOf(const void* sd) {
    Parts p;
    const BYTE* b = CB(sd);
    p.control = GetLe16(b + 2);
    if (p.control & SE_SELF_RELATIVE) {
        // Offsets count from the start of the descriptor, and 0 means the part is absent. Turning
        // that into null lets later code treat both layouts alike.
        auto at = [b](DWORD off) { return off ? b + off : nullptr; };
        p.owner = at(GetLe32(b + 4));
        p.group = at(GetLe32(b + 8));
        p.sacl = at(GetLe32(b + 12));
        p.dacl = at(GetLe32(b + 16));
    } else {
        const auto* a = static_cast<const SECURITY_DESCRIPTOR*>(sd);
        p.owner = CB(a->Owner);
        p.group = CB(a->Group);
        p.sacl = CB(a->Sacl);
        p.dacl = CB(a->Dacl);
    }
    // A part whose present bit is clear is not there, whatever the pointer.
    if (!(p.control & SE_SACL_PRESENT)) p.sacl = nullptr;
    if (!(p.control & SE_DACL_PRESENT)) p.dacl = nullptr;
    return p;
}

DWORD AclLen(const BYTE* acl) {
    return GetLe16(acl + 2);
}

// ---- tokens -----------------------------------------------------------------
struct TokenData {
    // The SIDs serve access checks and token queries; uid, gid and gids hold the same identity in
    // Unix form for GetTokenUnixIdentity. BuildToken fills both, and they must agree.
    Sid user;
    std::vector<std::pair<Sid, DWORD>> groups;  // SID, attributes
    std::vector<LUID_AND_ATTRIBUTES> privileges;
    Sid primaryGroup;
    DWORD uid = 0, gid = 0;
    std::vector<DWORD> gids;
};

// What a token handle refers to. The data is shared, so the thread slots and handles from
// OpenThreadToken go on working after the first handle is closed.
class TokenObject : public KernelObject {
  public:
    explicit TokenObject(std::shared_ptr<const TokenData> d) : data(std::move(d)) {}
    std::shared_ptr<const TokenData> data;
};

// Two slots per thread: the identity it acts under, and the client whose call it serves. They hold
// the data and not a handle, so a handle closed elsewhere does not end an impersonation.
thread_local std::shared_ptr<const TokenData> t_impersonation;
thread_local std::shared_ptr<const TokenData> t_callingClient;

struct PrivilegeName {
    const char* name;
    DWORD luid;
};
// Names with the low half of their LUID; the high half is 0. LookupPrivilegeValueA searches this
// table and BuildToken hands its rows out, so a row added here also goes to administrators.
constexpr PrivilegeName kPrivileges[] = {
    {"SeTakeOwnershipPrivilege", 9}, {"SeSecurityPrivilege", 8},      {"SeBackupPrivilege", 17},
    {"SeRestorePrivilege", 18},      {"SeChangeNotifyPrivilege", 23},
};
// Must equal the SeSecurityPrivilege row above, because AccessCheck looks for the privilege by
// number.
constexpr DWORD kSecurityPrivilege = 8;

std::shared_ptr<const TokenData> TokenOf(HANDLE token) {
    auto obj = LookupHandleAs<TokenObject>(token);
    // Callers answer null with a plain FALSE and set no error of their own.
    return obj ? obj->data : nullptr;
}

bool TokenHasSid(const TokenData& t, const BYTE* sid) {
    if (SidEq(t.user.data(), sid)) return true;
    for (const auto& [g, attrs] : t.groups) {
        // A group that is not enabled counts neither for an allow entry nor for a deny entry.
        if ((attrs & SE_GROUP_ENABLED) && SidEq(g.data(), sid)) return true;
    }
    return false;
}

bool TokenHasPrivilege(const TokenData& t, DWORD luid) {
    for (const auto& p : t.privileges) {
        if (p.Luid.LowPart == luid && p.Luid.HighPart == 0 && (p.Attributes & SE_PRIVILEGE_ENABLED))
            return true;
    }
    return false;
}

// ---- NSS --------------------------------------------------------------------
struct UnixUser {
    std::string name;
    DWORD uid = 0, gid = 0;
};
struct UnixGroup {
    std::string name;
    DWORD gid = 0;
};

// One reentrant passwd or group lookup. The entry's strings live in buf,
// which must outlive their use.
template <typename Key, typename Entry>
bool LookUp(int (*call)(Key, Entry*, char*, size_t, Entry**), Key key, Entry* entry,
            std::vector<char>& buf) {
    Entry* res = nullptr;
    buf.resize(1024);
    for (;;) {
        int rc = call(key, entry, buf.data(), buf.size(), &res);
        // The call returns 0 for a missing entry too, so res tells whether one was found. On
        // ERANGE the buffer grows fourfold from 1024 bytes, and the lookup gives up once a buffer
        // of 16 MiB has failed.
        if (rc != ERANGE) return rc == 0 && res;
        if (buf.size() > (1u << 22)) return false;
        buf.resize(buf.size() * 4);
    }
}

bool UserByUid(DWORD uid, UnixUser* out) {
    passwd pw{};
    std::vector<char> buf;
    if (!LookUp(getpwuid_r, static_cast<uid_t>(uid), &pw, buf)) return false;
    *out = {pw.pw_name, pw.pw_uid, pw.pw_gid};
    return true;
}

bool UserByNameExact(const std::string& name, UnixUser* out) {
    passwd pw{};
    std::vector<char> buf;
    if (!LookUp(getpwnam_r, name.c_str(), &pw, buf)) return false;
    *out = {pw.pw_name, pw.pw_uid, pw.pw_gid};
    return true;
}

std::string Lower(std::string s) {
    // Without the cast, a char above 0x7F could reach tolower as a negative value, which is
    // undefined.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// NT names ignore case; Unix names are nearly always lower-case.
bool UserByName(const std::string& name, UnixUser* out) {
    // The exact spelling wins, and the second lookup is skipped when lowering changes nothing. So
    // "Root" finds root, but "bob" does not find an account spelled Bob.
    return UserByNameExact(name, out) || (Lower(name) != name && UserByNameExact(Lower(name), out));
}

bool GroupByGid(DWORD gid, UnixGroup* out) {
    group gr{};
    std::vector<char> buf;
    if (!LookUp(getgrgid_r, static_cast<gid_t>(gid), &gr, buf)) return false;
    *out = {gr.gr_name, gr.gr_gid};
    return true;
}

bool GroupByNameExact(const std::string& name, UnixGroup* out) {
    group gr{};
    std::vector<char> buf;
    if (!LookUp(getgrnam_r, name.c_str(), &gr, buf)) return false;
    *out = {gr.gr_name, gr.gr_gid};
    return true;
}

bool GroupByName(const std::string& name, UnixGroup* out) {
    return GroupByNameExact(name, out) ||
           (Lower(name) != name && GroupByNameExact(Lower(name), out));
}

std::vector<DWORD> GroupList(const std::string& user, DWORD gid) {
    int n = 32;
    std::vector<gid_t> gids(n);
    while (getgrouplist(user.c_str(), gid, gids.data(), &n) < 0) {
        // On a short array getgrouplist puts the count it needs in n. Should n not exceed the
        // present size, doubling keeps the loop from repeating the same call.
        if (n <= static_cast<int>(gids.size())) n = static_cast<int>(gids.size()) * 2;
        gids.resize(n);
    }
    // After success n is the number of groups stored, which may be less than the array holds.
    return std::vector<DWORD>(gids.begin(), gids.begin() + n);
}

constexpr const char* kPlatformKey = "SOFTWARE\\Tessard\\Platform";
constexpr const char* kDefaultAdministratorsGroup = "tessard-admins";

bool AdminGroupGid(DWORD* gid) {
    UnixGroup g;
    // The setting is read at each call, so a change counts for tokens built afterwards while
    // existing ones stay as they are. The group is looked up by its exact spelling, without the
    // lower-case retry of GroupByName.
    std::string name = AdministratorsGroupName();
    if (name.empty() || !GroupByNameExact(name, &g)) return false;
    *gid = g.gid;
    return true;
}

std::shared_ptr<const TokenData> BuildToken(DWORD uid, DWORD gid, std::vector<DWORD> gids) {
    auto t = std::make_shared<TokenData>();
    t->uid = uid;
    t->gid = gid;
    // The primary group joins the list if it is missing, so the tests below need not look at gid
    // apart: gid 100 with groups 4 and 27 becomes 100, 4, 27.
    if (std::find(gids.begin(), gids.end(), gid) == gids.end()) gids.insert(gids.begin(), gid);
    t->gids = gids;
    t->user = UnixUserSid(uid);
    t->primaryGroup = UnixGroupSid(gid);
    const DWORD on = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    for (DWORD g : gids) t->groups.push_back({UnixGroupSid(g), on});
    // These three groups go into each token whatever its Unix groups, so entries for them in an
    // ACL apply to tokens built here.
    t->groups.push_back({WorldSid(), on});
    t->groups.push_back({NtSid(SECURITY_AUTHENTICATED_USER_RID), on});
    t->groups.push_back({BuiltinSid(DOMAIN_ALIAS_RID_USERS), on});
    DWORD adminGid = 0;
    // For uid 0 the group is not looked up, so root stays an administrator even when the group is
    // unset or unknown. Others qualify through their primary or a supplementary group.
    bool admin = uid == 0 || (AdminGroupGid(&adminGid) &&
                              std::find(gids.begin(), gids.end(), adminGid) != gids.end());
    if (admin) t->groups.push_back({BuiltinSid(DOMAIN_ALIAS_RID_ADMINS), on | SE_GROUP_OWNER});
    for (const auto& p : kPrivileges) {
        bool notify = std::strcmp(p.name, SE_CHANGE_NOTIFY_NAME) == 0;
        // Change-notify goes to each token; the other rows need an administrator.
        if (!admin && !notify) continue;
        // NT holds these disabled until asked for; this server has no
        // AdjustTokenPrivileges caller, so they are held enabled.
        t->privileges.push_back(
            {{p.luid, 0}, SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT});
    }
    return t;
}

HANDLE NewTokenHandle(std::shared_ptr<const TokenData> data) {
    // Makes a further handle on data that may already be shared; the data is not copied.
    return RegisterHandle(std::make_shared<TokenObject>(std::move(data)));
}

// ---- account table ----------------------------------------------------------
struct Account {
    Sid sid;
    std::string name;
    std::string domain;
    SID_NAME_USE use = SidTypeInvalid;
};

struct FixedAccount {
    const char* name;
    const char* domain;
    SID_NAME_USE use;
    // Builds a fresh SID at each call, so the rows hold a function and no vector.
    Sid (*sid)();
};
// FindByName and FindBySid both try this table before the Unix databases, so a Unix account with
// one of these names cannot take its place.
const FixedAccount kFixed[] = {
    {"Everyone", "", SidTypeWellKnownGroup, [] { return WorldSid(); }},
    {"SYSTEM", kNtAuthorityDomain, SidTypeWellKnownGroup,
     [] { return NtSid(SECURITY_LOCAL_SYSTEM_RID); }},
    {"Authenticated Users", kNtAuthorityDomain, SidTypeWellKnownGroup,
     [] { return NtSid(SECURITY_AUTHENTICATED_USER_RID); }},
    {"ANONYMOUS LOGON", kNtAuthorityDomain, SidTypeWellKnownGroup,
     [] { return NtSid(SECURITY_ANONYMOUS_LOGON_RID); }},
    {"Administrators", kBuiltinDomain, SidTypeAlias,
     [] { return BuiltinSid(DOMAIN_ALIAS_RID_ADMINS); }},
    {"Users", kBuiltinDomain, SidTypeAlias, [] { return BuiltinSid(DOMAIN_ALIAS_RID_USERS); }},
};

bool Same(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool LocalSystem(LPCSTR systemName) {
    // No name means this machine. Otherwise leading backslashes are dropped, so the host name
    // matches with or without them, in upper or lower case.
    if (!systemName || !*systemName) return true;
    const char* s = systemName;
    while (*s == '\\') ++s;
    return Same(s, ComputerName());
}

bool NamesFixedAccount(const std::string& name) {
    for (const auto& f : kFixed)
        if (Same(name, f.name)) return true;
    return false;
}

// A bare name finds the fixed accounts first, then users, then groups; an
// account that a bare name would not reach is named in a domain of its own.
Account UnixUserAccount(const UnixUser& u) {
    // A Unix user called "users" would lose a bare lookup to the fixed Users alias. Naming it in
    // the Unix user domain gives a pair that FindByName resolves back to the same SID.
    std::string domain = NamesFixedAccount(u.name) ? kUnixUserDomain : ComputerName();
    return {UnixUserSid(u.uid), u.name, domain, SidTypeUser};
}

Account UnixGroupAccount(const UnixGroup& g) {
    UnixUser clash;
    // FindByName tries users before groups, so a user of the same name hides a group as well. With
    // a user and a group both called www, the user is shown under the computer name and the group
    // under the Unix group domain.
    bool hidden = NamesFixedAccount(g.name) || UserByName(g.name, &clash);
    return {UnixGroupSid(g.gid), g.name, hidden ? kUnixGroupDomain : ComputerName(), SidTypeAlias};
}

bool FindByName(const std::string& qualified, Account* out) {
    std::string domain, name = qualified;
    bool hasDomain = false;
    // The split is at the first backslash. A leading one gives an empty domain that still counts
    // as given, so it matches fixed accounts without a domain, such as Everyone.
    if (auto slash = qualified.find('\\'); slash != std::string::npos) {
        hasDomain = true;
        domain = qualified.substr(0, slash);
        name = qualified.substr(slash + 1);
    }
    if (name.empty()) return false;
    const std::string computer = ComputerName();
    for (const auto& f : kFixed) {
        // A bare name matches a fixed account in whichever domain it has; a qualified name must
        // have the right domain too.
        if (Same(name, f.name) && (!hasDomain || Same(domain, f.domain))) {
            *out = {f.sid(), f.name, f.domain, f.use};
            return true;
        }
    }
    if (!hasDomain) {
        // A bare domain name names the domain itself.
        if (Same(name, kBuiltinDomain)) {
            *out = {MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID}), kBuiltinDomain,
                    kBuiltinDomain, SidTypeDomain};
            return true;
        }
        // The bare authority, an eight-byte SID without sub-authorities, stands for the domain.
        // The computer's own name is treated the same way below.
        if (Same(name, kNtAuthorityDomain)) {
            *out = {MakeSid(SECURITY_NT_AUTHORITY, {}), kNtAuthorityDomain, kNtAuthorityDomain,
                    SidTypeDomain};
            return true;
        }
        if (Same(name, computer)) {
            *out = {MakeSid(SECURITY_UNIX_AUTHORITY, {}), computer, computer, SidTypeDomain};
            return true;
        }
    }
    UnixUser u;
    UnixGroup g;
    // Bare names and names under this computer search users, then groups, and stop here; the two
    // Unix domains below must be named to be searched.
    if (!hasDomain || Same(domain, computer)) {
        if (UserByName(name, &u)) {
            *out = UnixUserAccount(u);
            return true;
        }
        if (GroupByName(name, &g)) {
            *out = UnixGroupAccount(g);
            return true;
        }
        return false;
    }
    if (Same(domain, kUnixUserDomain) && UserByName(name, &u)) {
        *out = UnixUserAccount(u);
        // UnixUserAccount names ordinary users under the computer, so the domain the caller asked
        // in is put back.
        out->domain = kUnixUserDomain;
        return true;
    }
    if (Same(domain, kUnixGroupDomain) && GroupByName(name, &g)) {
        *out = UnixGroupAccount(g);
        out->domain = kUnixGroupDomain;
        return true;
    }
    return false;
}

bool FindBySid(const BYTE* sid, Account* out) {
    for (const auto& f : kFixed) {
        Sid s = f.sid();
        if (SidEq(s.data(), sid)) {
            *out = {s, f.name, f.domain, f.use};
            return true;
        }
    }
    // The count must be 2 before both sub-authorities are read. An id without an entry in the
    // databases gives false, which the callers report as ERROR_NONE_MAPPED.
    if (AuthorityIs(sid, SECURITY_UNIX_AUTHORITY) && sid[1] == 2) {
        DWORD kind = SubAt(sid, 0), id = SubAt(sid, 1);
        UnixUser u;
        UnixGroup g;
        if (kind == SECURITY_UNIX_USER_RID && UserByUid(id, &u)) {
            *out = UnixUserAccount(u);
            return true;
        }
        if (kind == SECURITY_UNIX_GROUP_RID && GroupByGid(id, &g)) {
            *out = UnixGroupAccount(g);
            return true;
        }
    }
    return false;
}

// Copies text into a caller's buffer of *length characters; NT's short-buffer
// rule: the size needed, with its zero, goes back in *length.
bool FitText(const std::string& text, LPSTR buffer, DWORD* length) {
    if (!length) return false;
    // On success *length is left untouched, so the caller sets it; a missing length pointer fails
    // without writing.
    if (!buffer || *length < text.size() + 1) {
        *length = static_cast<DWORD>(text.size() + 1);
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

// ---- SIDs -----------------------------------------------------------------
DWORD GetSidLengthRequired(UCHAR subAuthorityCount) {
    return 8 + 4 * DWORD{subAuthorityCount};
}

BOOL InitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount) {
    // The buffer must hold GetSidLengthRequired(count) bytes, which cannot be checked here.
    // Sub-authorities start at zero, to be filled in through GetSidSubAuthority.
    if (!sid || !authority || subAuthorityCount > SID_MAX_SUB_AUTHORITIES)
        return Fail(ERROR_INVALID_PARAMETER);
    B(sid)[0] = SID_REVISION;
    B(sid)[1] = subAuthorityCount;
    std::memcpy(B(sid) + 2, authority->Value, 6);
    std::memset(B(sid) + 8, 0, 4 * subAuthorityCount);
    return TRUE;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount,
                              DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6,
                              DWORD s7, PSID* sid) {
    // The limit is 8 and not SID_MAX_SUB_AUTHORITIES because the parameters carry just eight
    // values.
    if (!sid || !authority || subAuthorityCount > 8) return Fail(ERROR_INVALID_PARAMETER);
    // The memory comes from malloc and passes to the caller, who returns it through FreeSid.
    void* p = std::malloc(GetSidLengthRequired(subAuthorityCount));
    if (!p) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    InitializeSid(p, authority, subAuthorityCount);
    const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    for (BYTE i = 0; i < subAuthorityCount; ++i) PutLe32(B(p) + 8 + 4 * i, subs[i]);
    *sid = p;
    return TRUE;
}

void* FreeSid(PSID sid) {
    std::free(sid);
    // Returning null lets a caller write sid = FreeSid(sid). A null SID is accepted, as free
    // accepts it.
    return nullptr;
}

BOOL IsValidSid(PSID sid) {
    return SidValid(sid) ? TRUE : Fail(ERROR_INVALID_SID);
}
DWORD GetLengthSid(PSID sid) {
    // Zero is the sole sign of an invalid SID here; the last error is not set.
    return SidValid(sid) ? SidLen(sid) : 0;
}

BOOL EqualSid(PSID a, PSID b) {
    if (!SidValid(a) || !SidValid(b)) return Fail(ERROR_INVALID_SID);
    // FALSE means either unequal or invalid. Clearing the last error lets the caller tell the two
    // apart.
    SetLastError(ERROR_SUCCESS);
    return SidEq(a, b) ? TRUE : FALSE;
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
    if (!SidValid(source)) return Fail(ERROR_INVALID_SID);
    if (!destination || destinationLength < SidLen(source)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // memmove allows the destination to overlap the source.
    std::memmove(destination, source, SidLen(source));
    return TRUE;
}

SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid) {
    return reinterpret_cast<SID_IDENTIFIER_AUTHORITY*>(B(sid) + 2);
}
DWORD* GetSidSubAuthority(PSID sid, DWORD index) {
    // Points into the SID itself, so a write changes it. The value is in host order, which matches
    // the stored form on a little-endian machine. The caller keeps the index below the count.
    return reinterpret_cast<DWORD*>(B(sid) + 8 + 4 * index);
}
UCHAR* GetSidSubAuthorityCount(PSID sid) {
    return B(sid) + 1;
}

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID /*domainSid*/, PSID sid, DWORD* cbSid) {
    Sid s;
    // The domain SID is ignored, since the types served here do not depend on a domain; others are
    // refused.
    switch (type) {
        case WinWorldSid:
            s = WorldSid();
            break;
        case WinAnonymousSid:
            s = NtSid(SECURITY_ANONYMOUS_LOGON_RID);
            break;
        case WinAuthenticatedUserSid:
            s = NtSid(SECURITY_AUTHENTICATED_USER_RID);
            break;
        case WinLocalSystemSid:
            s = NtSid(SECURITY_LOCAL_SYSTEM_RID);
            break;
        case WinBuiltinAdministratorsSid:
            s = BuiltinSid(DOMAIN_ALIAS_RID_ADMINS);
            break;
        case WinBuiltinUsersSid:
            s = BuiltinSid(DOMAIN_ALIAS_RID_USERS);
            break;
        default:
            return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!cbSid) return Fail(ERROR_INVALID_PARAMETER);
    // A null buffer works as a size query. World needs 12 bytes and Administrators 16, and *cbSid
    // gets the length on success as well.
    if (!sid || *cbSid < s.size()) {
        *cbSid = static_cast<DWORD>(s.size());
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(sid, s.data(), s.size());
    *cbSid = static_cast<DWORD>(s.size());
    return TRUE;
}

BOOL ConvertSidToStringSidA(PSID sid, std::string* text) {
    if (!SidValid(sid) || !text) return Fail(ERROR_INVALID_SID);
    const BYTE* a = CB(sid) + 2;
    std::string out = "S-1-";
    char buf[32];
    // The authority is a 48-bit big-endian number. With its top two bytes zero the rest fits a
    // DWORD and prints in decimal, as in S-1-5-32-544 for Administrators; otherwise the six bytes
    // print in hexadecimal.
    if (a[0] == 0 && a[1] == 0) {
        DWORD v = GetBe32(a + 2);
        std::snprintf(buf, sizeof buf, "%u", v);
    } else {
        std::snprintf(buf, sizeof buf, "0x%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4],
                      a[5]);
    }
    out += buf;
    for (int i = 0; i < CB(sid)[1]; ++i) {
        std::snprintf(buf, sizeof buf, "-%u", SubAt(sid, i));
        out += buf;
    }
    *text = out;
    return TRUE;
}

BOOL ConvertStringSidToSidA(const char* text, std::vector<BYTE>* sid) {
    if (!text || !sid) return Fail(ERROR_INVALID_PARAMETER);
    // Reads a decimal or 0x number and leaves p on the first character that does not belong to it,
    // for the caller to judge.
    auto number = [](const char*& p, ULONGLONG max, ULONGLONG* v) {
        int base = 10;
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            p += 2;
        }
        // At least one digit is required, so a bare 0x and an empty field, as in S-1--5, are
        // refused.
        if (!std::isxdigit(static_cast<unsigned char>(*p)) ||
            (base == 10 && !std::isdigit(static_cast<unsigned char>(*p))))
            return false;
        ULONGLONG acc = 0;
        for (;; ++p) {
            int d;
            unsigned char c = static_cast<unsigned char>(*p);
            if (std::isdigit(c))
                d = c - '0';
            else if (base == 16 && std::isxdigit(c))
                d = std::tolower(c) - 'a' + 10;
            else
                break;
            acc = acc * base + d;
            // Testing after each digit keeps the sum from overflowing: the largest max has 48
            // bits, and one more hexadecimal digit makes at most 52.
            if (acc > max) return false;
        }
        *v = acc;
        return true;
    };
    const char* p = text;
    if ((p[0] != 'S' && p[0] != 's') || p[1] != '-') return Fail(ERROR_INVALID_SID);
    p += 2;
    ULONGLONG rev, auth;
    // The dash behind the revision is required and consumed here. The one before each
    // sub-authority is consumed in the loop, so a SID may end right after its authority.
    if (!number(p, 255, &rev) || rev != SID_REVISION || *p++ != '-') return Fail(ERROR_INVALID_SID);
    if (!number(p, 0xFFFFFFFFFFFFull, &auth)) return Fail(ERROR_INVALID_SID);
    std::vector<DWORD> subs;
    while (*p == '-') {
        ++p;
        ULONGLONG v;
        // The count is tested before the push, so one sub-authority more than the limit fails the
        // whole text.
        if (!number(p, 0xFFFFFFFFull, &v) || subs.size() == SID_MAX_SUB_AUTHORITIES)
            return Fail(ERROR_INVALID_SID);
        subs.push_back(static_cast<DWORD>(v));
    }
    // Text left behind the last number, as in S-1-5-32x, makes the SID invalid.
    if (*p) return Fail(ERROR_INVALID_SID);
    Sid out(8 + 4 * subs.size());
    out[0] = SID_REVISION;
    out[1] = static_cast<BYTE>(subs.size());
    // Most significant byte first: an authority of 5 puts 5 in out[7] and zero in the five bytes
    // before it.
    for (int i = 0; i < 6; ++i) out[2 + i] = static_cast<BYTE>(auth >> (8 * (5 - i)));
    for (size_t i = 0; i < subs.size(); ++i) PutLe32(&out[8 + 4 * i], subs[i]);
    *sid = std::move(out);
    return TRUE;
}

// ---- ACLs -------------------------------------------------------------------
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
    if (!acl) return Fail(ERROR_INVALID_PARAMETER);
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return Fail(ERROR_REVISION_MISMATCH);
    if (length < 8) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (length > 0xFFFF) return Fail(ERROR_INVALID_PARAMETER);
    BYTE* a = B(acl);
    a[0] = static_cast<BYTE>(revision);
    a[1] = 0;
    // AclValidWithin demands a size that is a multiple of four, so it is rounded down: 30 becomes
    // 28, and the last two bytes go unused.
    PutLe16(a + 2, static_cast<WORD>(length & ~3u));
    PutLe16(a + 4, 0);
    PutLe16(a + 6, 0);
    return TRUE;
}

BOOL IsValidAcl(PACL acl) {
    return acl && AclValidWithin(CB(acl), 0xFFFF) ? TRUE : Fail(ERROR_INVALID_ACL);
}

BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS kind) {
    if (!acl || !AclValidWithin(CB(acl), 0xFFFF)) return Fail(ERROR_INVALID_ACL);
    if (kind == AclRevisionInformation) {
        if (length < sizeof(ACL_REVISION_INFORMATION)) return Fail(ERROR_INSUFFICIENT_BUFFER);
        static_cast<ACL_REVISION_INFORMATION*>(information)->AclRevision = CB(acl)[0];
        return TRUE;
    }
    if (kind == AclSizeInformation) {
        if (length < sizeof(ACL_SIZE_INFORMATION)) return Fail(ERROR_INSUFFICIENT_BUFFER);
        auto* info = static_cast<ACL_SIZE_INFORMATION*>(information);
        // The ACL has passed validation, so this cannot be the 0 that marks a malformed one, and
        // the subtraction below cannot go under zero.
        DWORD used = AclUsedBytes(CB(acl));
        info->AceCount = GetLe16(CB(acl) + 4);
        info->AclBytesInUse = used;
        info->AclBytesFree = AclLen(CB(acl)) - used;
        return TRUE;
    }
    return Fail(ERROR_INVALID_PARAMETER);
}

BOOL AddAce(PACL acl, DWORD revision, DWORD startIndex, LPVOID aceList, DWORD aceListLength) {
    if (!acl || !AclValidWithin(CB(acl), 0xFFFF)) return Fail(ERROR_INVALID_ACL);
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return Fail(ERROR_REVISION_MISMATCH);
    // Count and check the entries given.
    DWORD n = 0, off = 0;
    // The list must be a run of whole entries whose sizes are multiples of four and add up to
    // exactly aceListLength. This pass ends before the ACL is touched.
    while (off < aceListLength) {
        if (off + 4 > aceListLength) return Fail(ERROR_INVALID_PARAMETER);
        DWORD size = GetLe16(CB(aceList) + off + 2);
        if (size < 4 || (size & 3) || off + size > aceListLength)
            return Fail(ERROR_INVALID_PARAMETER);
        off += size;
        ++n;
    }
    BYTE* a = B(acl);
    DWORD used = AclUsedBytes(a), count = GetLe16(a + 4);
    if (used + aceListLength > AclLen(a)) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    if (count + n > 0xFFFF) return Fail(ERROR_INVALID_PARAMETER);
    DWORD at = 8;
    // An index at or past the count runs to the end of the entries, so the new ones are appended.
    for (DWORD i = 0; i < count && i < startIndex; ++i) at += GetLe16(a + at + 2);
    // The tail moves up first to open the gap, and its old and new places may overlap. With 68
    // bytes used, at 28 and a list of 20, bytes 28 to 67 move to 48 to 87.
    std::memmove(a + at + aceListLength, a + at, used - at);
    std::memcpy(a + at, aceList, aceListLength);
    PutLe16(a + 4, static_cast<WORD>(count + n));
    if (a[0] < revision) a[0] = static_cast<BYTE>(revision);
    return TRUE;
}

BOOL DeleteAce(PACL acl, DWORD index) {
    if (!acl || !AclValidWithin(CB(acl), 0xFFFF)) return Fail(ERROR_INVALID_ACL);
    BYTE* a = B(acl);
    DWORD count = GetLe16(a + 4);
    if (index >= count) return Fail(ERROR_INVALID_PARAMETER);
    DWORD used = AclUsedBytes(a), at = 8;
    for (DWORD i = 0; i < index; ++i) at += GetLe16(a + at + 2);
    DWORD size = GetLe16(a + at + 2);
    // With entries of 20, 24 and 28 bytes, 80 are used. Deleting index 1 moves the 28 bytes at 52
    // down to 28, and the clearing below covers 56 to 79.
    std::memmove(a + at, a + at + size, used - at - size);
    std::memset(a + used - size, 0, size);
    PutLe16(a + 4, static_cast<WORD>(count - 1));
    return TRUE;
}

BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
    if (!acl || !ace || !AclValidWithin(CB(acl), 0xFFFF)) return Fail(ERROR_INVALID_ACL);
    BYTE* a = B(acl);
    if (index >= GetLe16(a + 4)) return Fail(ERROR_INVALID_PARAMETER);
    // The result points into the ACL and is no copy. A later AddAce or DeleteAce on the same ACL
    // can move other bytes under it.
    DWORD at = 8;
    for (DWORD i = 0; i < index; ++i) at += GetLe16(a + at + 2);
    *ace = a + at;
    return TRUE;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
    return AddSidAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
    return AddSidAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, static_cast<BYTE>(flags), mask, sid);
}
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
    return AddSidAce(acl, revision, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}
BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
    return AddSidAce(acl, revision, ACCESS_DENIED_ACE_TYPE, static_cast<BYTE>(flags), mask, sid);
}
BOOL AddAuditAccessAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid, BOOL auditSuccess,
                       BOOL auditFailure) {
    return AddAuditAccessAceEx(acl, revision, 0, mask, sid, auditSuccess, auditFailure);
}
BOOL AddAuditAccessAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid,
                         BOOL auditSuccess, BOOL auditFailure) {
    // The low five bits are the inheritance flags. Audit bits passed in flags are dropped, so the
    // two booleans alone decide them.
    DWORD f = flags & 0x1F;
    if (auditSuccess) f |= SUCCESSFUL_ACCESS_ACE_FLAG;
    if (auditFailure) f |= FAILED_ACCESS_ACE_FLAG;
    return AddSidAce(acl, revision, SYSTEM_AUDIT_ACE_TYPE, static_cast<BYTE>(f), mask, sid);
}

PSID AceSid(LPVOID ace) {
    // Four bytes of entry header and four of mask come before the SID. This holds for the types
    // KnownAceShape accepts, so check the type first.
    return B(ace) + 8;
}

// ---- descriptors ------------------------------------------------------------
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
    if (!sd) return Fail(ERROR_INVALID_PARAMETER);
    if (revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_REVISION_MISMATCH);
    // The buffer must hold a whole SECURITY_DESCRIPTOR. The four part setters need this call
    // first, because Absolute checks the revision.
    auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
    *d = SECURITY_DESCRIPTOR{};
    d->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL IsValidRelativeSecurityDescriptor(const void* bytes, DWORD length) {
    const BYTE* b = CB(bytes);
    // Control and offsets are read below, so the full header must be there first. Unlike
    // IsValidSecurityDescriptor, this check knows where the bytes end and can hold the offsets to
    // it.
    if (!b || length < SECURITY_DESCRIPTOR_RELATIVE_LENGTH)
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    WORD control = GetLe16(b + 2);
    if (b[0] != SECURITY_DESCRIPTOR_REVISION || !(control & SE_SELF_RELATIVE))
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    auto sidOk = [&](DWORD off) {
        if (!off) return true;
        // A part must start behind the header and have eight bytes left, the least a SID takes,
        // before its count is read. Testing off > length first keeps length - off from wrapping.
        if (off < SECURITY_DESCRIPTOR_RELATIVE_LENGTH || off > length || length - off < 8)
            return false;
        return SidValid(b + off) && SidLen(b + off) <= length - off;
    };
    auto aclOk = [&](DWORD off, bool present) {
        // An ACL whose present bit is clear is not checked, in line with PartsOf, which drops it.
        if (!off || !present) return true;
        if (off < SECURITY_DESCRIPTOR_RELATIVE_LENGTH || off > length) return false;
        return AclValidWithin(b + off, length - off);
    };
    if (!sidOk(GetLe32(b + 4)) || !sidOk(GetLe32(b + 8)) ||
        !aclOk(GetLe32(b + 12), control & SE_SACL_PRESENT) ||
        !aclOk(GetLe32(b + 16), control & SE_DACL_PRESENT))
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
    if (!sd || CB(sd)[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_INVALID_SECURITY_DESCR);
    Parts p = PartsOf(sd);
    // Missing parts are valid here; AccessCheck is stricter and insists on an owner and a group.
    if ((p.owner && !SidValid(p.owner)) || (p.group && !SidValid(p.group)) ||
        (p.sacl && !AclValidWithin(p.sacl, 0xFFFF)) || (p.dacl && !AclValidWithin(p.dacl, 0xFFFF)))
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    return TRUE;
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
    if (!sd) return 0;
    Parts p = PartsOf(sd);
    if (p.control & SE_SELF_RELATIVE) {
        // The extent of the parts, wherever they lie.
        DWORD end = SECURITY_DESCRIPTOR_RELATIVE_LENGTH;
        const BYTE* b = CB(sd);
        auto reach = [&](const BYTE* part, DWORD len) {
            // A 12-byte SID at offset 60 moves the end to 72. Taking the maximum makes the order
            // of the parts and gaps between them irrelevant.
            if (part) end = std::max<DWORD>(end, static_cast<DWORD>(part - b) + len);
        };
        reach(p.owner, p.owner ? SidLen(p.owner) : 0);
        reach(p.group, p.group ? SidLen(p.group) : 0);
        reach(p.sacl, p.sacl ? AclLen(p.sacl) : 0);
        reach(p.dacl, p.dacl ? AclLen(p.dacl) : 0);
        return end;
    }
    // An absolute descriptor is measured by the space it would take in self-relative form.
    // MakeSelfRelativeSD packs exactly this many bytes, so the two must count the same parts.
    DWORD len = SECURITY_DESCRIPTOR_RELATIVE_LENGTH;
    if (p.sacl) len += AclLen(p.sacl);
    if (p.dacl) len += AclLen(p.dacl);
    if (p.owner) len += SidLen(p.owner);
    if (p.group) len += SidLen(p.group);
    return len;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL* control,
                                  DWORD* revision) {
    if (!sd || !control || !revision) return Fail(ERROR_INVALID_PARAMETER);
    *control = GetLe16(CB(sd) + 2);
    *revision = CB(sd)[0];
    return TRUE;
}

BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits) {
    constexpr SECURITY_DESCRIPTOR_CONTROL settable =
        SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED |
        SE_SACL_AUTO_INHERITED | SE_DACL_PROTECTED | SE_SACL_PROTECTED;
    // The mask names the bits to change and bits gives their new values. A bit outside the mask is
    // refused, and so is a mask that reaches beyond the settable flags, such as SE_DACL_PRESENT.
    if (!sd || (mask & ~settable) || (bits & ~mask)) return Fail(ERROR_INVALID_PARAMETER);
    WORD c = GetLe16(CB(sd) + 2);
    // With SE_DACL_PROTECTED as the mask and 0 as bits, that flag is cleared and the others stay.
    // This works in either layout, as the control word sits at the same offset.
    PutLe16(B(sd) + 2, static_cast<WORD>((c & ~mask) | bits));
    return TRUE;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, BOOL* defaulted) {
    if (!sd || !owner || !defaulted) return Fail(ERROR_INVALID_PARAMETER);
    // The pointer handed out leads into the descriptor's own parts. Without an owner it is null
    // and the call still succeeds, so the caller must test it.
    Parts p = PartsOf(sd);
    *owner = const_cast<BYTE*>(p.owner);
    *defaulted = (p.control & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, BOOL* defaulted) {
    if (!sd || !group || !defaulted) return Fail(ERROR_INVALID_PARAMETER);
    Parts p = PartsOf(sd);
    *group = const_cast<BYTE*>(p.group);
    *defaulted = (p.control & SE_GROUP_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL* present, PACL* dacl,
                               BOOL* defaulted) {
    if (!sd || !present || !dacl || !defaulted) return Fail(ERROR_INVALID_PARAMETER);
    // A null *dacl can mean a null DACL or none; *present tells which.
    Parts p = PartsOf(sd);
    *present = (p.control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *dacl = reinterpret_cast<PACL>(const_cast<BYTE*>(p.dacl));
    *defaulted = (p.control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

BOOL GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, BOOL* present, PACL* sacl,
                               BOOL* defaulted) {
    if (!sd || !present || !sacl || !defaulted) return Fail(ERROR_INVALID_PARAMETER);
    Parts p = PartsOf(sd);
    *present = (p.control & SE_SACL_PRESENT) ? TRUE : FALSE;
    *sacl = reinterpret_cast<PACL>(const_cast<BYTE*>(p.sacl));
    *defaulted = (p.control & SE_SACL_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

namespace {
// Gate for the four setters below, which store pointers and so cannot work on a self-relative
// descriptor. It sets the last error itself, and the setters just return FALSE.
SECURITY_DESCRIPTOR* Absolute(PSECURITY_DESCRIPTOR sd) {
    if (!sd || CB(sd)[0] != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    if (IsRelative(sd)) {
        SetLastError(ERROR_BAD_DESCRIPTOR_FORMAT);
        return nullptr;
    }
    return static_cast<SECURITY_DESCRIPTOR*>(sd);
}
void SetBit(WORD& control, WORD bit, bool on) {
    control = static_cast<WORD>(on ? (control | bit) : (control & ~bit));
}
}  // namespace

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted) {
    auto* d = Absolute(sd);
    if (!d) return FALSE;
    // Stores the pointer and not the SID, so the caller must keep the SID in place as long as the
    // descriptor is used.
    d->Owner = owner;
    SetBit(d->Control, SE_OWNER_DEFAULTED, defaulted);
    return TRUE;
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted) {
    auto* d = Absolute(sd);
    if (!d) return FALSE;
    d->Group = group;
    SetBit(d->Control, SE_GROUP_DEFAULTED, defaulted);
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted) {
    auto* d = Absolute(sd);
    if (!d) return FALSE;
    SetBit(d->Control, SE_DACL_PRESENT, present);
    // A present but null DACL lets AccessCheck grant what is asked. A DACL without entries does
    // the opposite: it leaves the owner READ_CONTROL and WRITE_DAC and others nothing.
    d->Dacl = present ? dacl : nullptr;
    // The defaulted flag describes a DACL, so it is cleared when none is present.
    SetBit(d->Control, SE_DACL_DEFAULTED, present && defaulted);
    return TRUE;
}

BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL sacl, BOOL defaulted) {
    auto* d = Absolute(sd);
    if (!d) return FALSE;
    SetBit(d->Control, SE_SACL_PRESENT, present);
    d->Sacl = present ? sacl : nullptr;
    SetBit(d->Control, SE_SACL_DEFAULTED, present && defaulted);
    return TRUE;
}

BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR relative,
                        DWORD* bufferLength) {
    if (!bufferLength) return Fail(ERROR_INVALID_PARAMETER);
    if (!IsValidSecurityDescriptor(absolute)) return FALSE;
    DWORD need = GetSecurityDescriptorLength(absolute);
    // A descriptor already in self-relative form is copied as it stands, and memmove lets the two
    // buffers overlap.
    if (IsRelative(absolute)) {
        if (!relative || *bufferLength < need) {
            *bufferLength = need;
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memmove(relative, absolute, need);
        return TRUE;
    }
    if (!relative || *bufferLength < need) {
        *bufferLength = need;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    Parts p = PartsOf(absolute);
    BYTE* out = B(relative);
    // Clearing first leaves offset 0, meaning absent, for the parts put skips. A null DACL thus
    // keeps its present bit with offset 0 and reads back as a null DACL.
    std::memset(out, 0, need);
    out[0] = SECURITY_DESCRIPTOR_REVISION;
    PutLe16(out + 2, static_cast<WORD>(p.control | SE_SELF_RELATIVE));
    // NT's order of the parts: SACL, DACL, owner, group.
    DWORD at = SECURITY_DESCRIPTOR_RELATIVE_LENGTH;
    // The field number picks the offset slot at 4 + 4 * field: owner 0, group 1, SACL 2, DACL 3.
    // The slots keep this order although the parts are laid out in another.
    auto put = [&](const BYTE* part, DWORD len, int field) {
        if (!part) return;
        std::memcpy(out + at, part, len);
        PutLe32(out + 4 + 4 * field, at);
        at += len;
    };
    // With no SACL, a DACL of 28 bytes and an owner and group of 12 each, the parts land at 20, 48
    // and 60, and the total is 72.
    put(p.sacl, p.sacl ? AclLen(p.sacl) : 0, 2);
    put(p.dacl, p.dacl ? AclLen(p.dacl) : 0, 3);
    put(p.owner, p.owner ? SidLen(p.owner) : 0, 0);
    put(p.group, p.group ? SidLen(p.group) : 0, 1);
    *bufferLength = need;
    return TRUE;
}

BOOL MakeAbsoluteSD(PSECURITY_DESCRIPTOR relative, PSECURITY_DESCRIPTOR absolute,
                    DWORD* absoluteSize, PACL dacl, DWORD* daclSize, PACL sacl, DWORD* saclSize,
                    PSID owner, DWORD* ownerSize, PSID group, DWORD* groupSize) {
    if (!absoluteSize || !daclSize || !saclSize || !ownerSize || !groupSize)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!IsValidSecurityDescriptor(relative)) return FALSE;
    if (!IsRelative(relative)) return Fail(ERROR_BAD_DESCRIPTOR_FORMAT);
    Parts p = PartsOf(relative);
    // An absent part needs 0 bytes, and its buffer may then be null.
    DWORD needDacl = p.dacl ? AclLen(p.dacl) : 0, needSacl = p.sacl ? AclLen(p.sacl) : 0;
    DWORD needOwner = p.owner ? SidLen(p.owner) : 0, needGroup = p.group ? SidLen(p.group) : 0;
    bool shortBuf = (*absoluteSize < SECURITY_DESCRIPTOR_MIN_LENGTH || !absolute) ||
                    (*daclSize < needDacl || (needDacl && !dacl)) ||
                    (*saclSize < needSacl || (needSacl && !sacl)) ||
                    (*ownerSize < needOwner || (needOwner && !owner)) ||
                    (*groupSize < needGroup || (needGroup && !group));
    // The five sizes are reported together, so one retry with larger buffers is enough. Nothing
    // has been written to the buffers yet.
    if (shortBuf) {
        *absoluteSize = SECURITY_DESCRIPTOR_MIN_LENGTH;
        *daclSize = needDacl;
        *saclSize = needSacl;
        *ownerSize = needOwner;
        *groupSize = needGroup;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    auto* d = static_cast<SECURITY_DESCRIPTOR*>(absolute);
    *d = SECURITY_DESCRIPTOR{};
    d->Revision = SECURITY_DESCRIPTOR_REVISION;
    // The flag has to go with the change of layout, or PartsOf would read the pointers as offsets.
    d->Control = static_cast<WORD>(p.control & ~SE_SELF_RELATIVE);
    // The parts are copied into the caller's buffers and the descriptor points at those copies.
    // The source may go away afterwards, but these buffers must stay.
    if (p.dacl) std::memcpy(dacl, p.dacl, needDacl), d->Dacl = dacl;
    if (p.sacl) std::memcpy(sacl, p.sacl, needSacl), d->Sacl = sacl;
    if (p.owner) std::memcpy(owner, p.owner, needOwner), d->Owner = owner;
    if (p.group) std::memcpy(group, p.group, needGroup), d->Group = group;
    *absoluteSize = SECURITY_DESCRIPTOR_MIN_LENGTH;
    *daclSize = needDacl;
    *saclSize = needSacl;
    *ownerSize = needOwner;
    *groupSize = needGroup;
    return TRUE;
}

// ---- tokens -----------------------------------------------------------------
BOOL CreateTokenForUid(DWORD uid, HANDLE* token) {
    if (!token) return Fail(ERROR_INVALID_PARAMETER);
    UnixUser u;
    // Name, primary group and memberships come from the user database, so a uid without an entry
    // gets no token this way.
    if (!UserByUid(uid, &u)) return Fail(ERROR_NO_SUCH_USER);
    *token = NewTokenHandle(BuildToken(uid, u.gid, GroupList(u.name, u.gid)));
    return TRUE;
}

BOOL CreateTokenForCredentials(DWORD uid, DWORD gid, const std::vector<DWORD>& groups,
                               HANDLE* token) {
    // The ids are taken as given without asking for a user entry, so a uid without an account gets
    // a token too. GetUserNameA under such a token ends in ERROR_NONE_MAPPED.
    if (!token) return Fail(ERROR_INVALID_PARAMETER);
    *token = NewTokenHandle(BuildToken(uid, gid, groups));
    return TRUE;
}

BOOL GetTokenUnixIdentity(HANDLE token, DWORD* uid, DWORD* gid, std::vector<DWORD>* groups) {
    auto t = TokenOf(token);
    if (!t) return FALSE;
    // Null result pointers are skipped, so a caller can ask for just the part it wants.
    if (uid) *uid = t->uid;
    if (gid) *gid = t->gid;
    if (groups) *groups = t->gids;
    return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information,
                         DWORD length, DWORD* returnLength) {
    auto t = TokenOf(token);
    if (!t) return FALSE;
    if (!returnLength) return Fail(ERROR_INVALID_PARAMETER);
    // Reports the size needed whether or not the buffer is large enough. A caller can ask once
    // with no buffer, allocate, and ask again.
    auto fits = [&](DWORD need) {
        *returnLength = need;
        if (!information || length < need) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return false;
        }
        return true;
    };
    BYTE* out = B(information);
    switch (kind) {
        case TokenUser:
        case TokenOwner:
        case TokenPrimaryGroup: {
            // The token keeps no owner of its own, so TokenOwner answers with the user's SID.
            const Sid& s = kind == TokenPrimaryGroup ? t->primaryGroup : t->user;
            DWORD head = kind == TokenUser ? sizeof(TOKEN_USER) : sizeof(PSID);
            if (!fits(head + static_cast<DWORD>(s.size()))) return FALSE;
            // The SID goes behind the structure in the same buffer, and the structure points at
            // it. The result therefore cannot be copied bytewise to another address and used
            // there.
            std::memcpy(out + head, s.data(), s.size());
            if (kind == TokenUser) {
                *static_cast<TOKEN_USER*>(information) = {{out + head, 0}};
            } else {
                // TOKEN_OWNER and TOKEN_PRIMARY_GROUP both consist of a single SID pointer, so one
                // write serves both.
                PSID p = out + head;
                std::memcpy(out, &p, sizeof p);
            }
            return TRUE;
        }
        case TokenGroups: {
            DWORD n = static_cast<DWORD>(t->groups.size());
            // The layout is the count, n entries, then the SIDs one after another. head is where
            // the SIDs begin, and at steps through them as the entries are filled.
            DWORD head = offsetof(TOKEN_GROUPS, Groups) + n * sizeof(SID_AND_ATTRIBUTES);
            DWORD need = head;
            for (const auto& g : t->groups) need += static_cast<DWORD>(g.first.size());
            if (!fits(need)) return FALSE;
            auto* tg = static_cast<TOKEN_GROUPS*>(information);
            tg->GroupCount = n;
            auto* entries =
                reinterpret_cast<SID_AND_ATTRIBUTES*>(out + offsetof(TOKEN_GROUPS, Groups));
            DWORD at = head;
            for (DWORD i = 0; i < n; ++i) {
                std::memcpy(out + at, t->groups[i].first.data(), t->groups[i].first.size());
                entries[i] = {out + at, t->groups[i].second};
                at += static_cast<DWORD>(t->groups[i].first.size());
            }
            return TRUE;
        }
        case TokenPrivileges: {
            DWORD n = static_cast<DWORD>(t->privileges.size());
            DWORD need = offsetof(TOKEN_PRIVILEGES, Privileges) + n * sizeof(LUID_AND_ATTRIBUTES);
            if (!fits(need)) return FALSE;
            auto* tp = static_cast<TOKEN_PRIVILEGES*>(information);
            tp->PrivilegeCount = n;
            auto* entries = reinterpret_cast<LUID_AND_ATTRIBUTES*>(
                out + offsetof(TOKEN_PRIVILEGES, Privileges));
            for (DWORD i = 0; i < n; ++i) entries[i] = t->privileges[i];
            return TRUE;
        }
    }
    return Fail(ERROR_INVALID_PARAMETER);
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember) {
    if (!isMember) return Fail(ERROR_INVALID_PARAMETER);
    if (!SidValid(sid)) return Fail(ERROR_INVALID_SID);
    // A null token means the identity the thread impersonates. There is no fallback to the
    // process, so a thread that impersonates nobody gets ERROR_NO_TOKEN.
    std::shared_ptr<const TokenData> t = token ? TokenOf(token) : t_impersonation;
    if (!t) return token ? FALSE : Fail(ERROR_NO_TOKEN);
    *isMember = TokenHasSid(*t, CB(sid)) ? TRUE : FALSE;
    return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, LUID* luid) {
    // The name of another machine is refused, since the table below speaks for this one alone.
    if (!LocalSystem(systemName)) return Fail(ERROR_BAD_NETPATH);
    if (!name || !luid) return Fail(ERROR_INVALID_PARAMETER);
    for (const auto& p : kPrivileges) {
        if (strcasecmp(p.name, name) == 0) {
            *luid = {p.luid, 0};
            return TRUE;
        }
    }
    return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

namespace {
// NT's value for "the calling thread".
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(~std::uintptr_t{1});
}  // namespace

HANDLE GetCurrentThreadPseudoHandle() {
    // Has the value -2 when read as a signed number. OpenThreadToken and SetThreadToken compare
    // against it and look up no thread by it.
    return kCurrentThread;
}

BOOL OpenThreadToken(HANDLE thread, DWORD /*desiredAccess*/, BOOL /*openAsSelf*/, HANDLE* token) {
    if (!token) return Fail(ERROR_INVALID_PARAMETER);
    // The token slot is thread-local, so a thread can reach its own and no other; another thread's
    // handle could not be served.
    if (thread != kCurrentThread) return Fail(ERROR_INVALID_HANDLE);
    if (!t_impersonation) return Fail(ERROR_NO_TOKEN);
    *token = NewTokenHandle(t_impersonation);
    return TRUE;
}

BOOL SetThreadToken(HANDLE* thread, HANDLE token) {
    if (thread && *thread != kCurrentThread) return Fail(ERROR_INVALID_HANDLE);
    // A null token ends the impersonation, the same as RevertToSelf.
    if (!token) {
        t_impersonation.reset();
        return TRUE;
    }
    auto t = TokenOf(token);
    // The handle is resolved before the slot changes, so a bad one leaves the current
    // impersonation in force.
    if (!t) return FALSE;
    t_impersonation = std::move(t);
    return TRUE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token) {
    // SetThreadToken would take null as an order to stop impersonating, so it is refused here
    // first.
    if (!token) return InvalidHandle();
    return SetThreadToken(nullptr, token);
}

BOOL RevertToSelf() {
    t_impersonation.reset();
    return TRUE;
}

BOOL SetCallingClientToken(HANDLE token) {
    if (!token) {
        // Clearing the client also ends the impersonation, so the next call served on this thread
        // does not start under the last caller's identity.
        t_callingClient.reset();
        t_impersonation.reset();
        return TRUE;
    }
    auto t = TokenOf(token);
    if (!t) return FALSE;
    // This records the client without acting as it; the thread's identity changes in
    // ImpersonateCallingClient.
    t_callingClient = std::move(t);
    return TRUE;
}

BOOL ImpersonateCallingClient() {
    if (!t_callingClient) return Fail(RPC_S_NO_CALL_ACTIVE);
    // Copied and not moved, so after RevertToSelf the same client can be impersonated again during
    // the call.
    t_impersonation = t_callingClient;
    return TRUE;
}

BOOL GetUserNameA(LPSTR buffer, DWORD* length) {
    if (!length) return Fail(ERROR_INVALID_PARAMETER);
    std::string name;
    Account a;
    // While impersonating, the name is the client's; otherwise it belongs to the effective uid of
    // the process.
    if (t_impersonation) {
        if (!FindBySid(t_impersonation->user.data(), &a)) return Fail(ERROR_NONE_MAPPED);
        name = a.name;
    } else {
        UnixUser u;
        if (!UserByUid(static_cast<DWORD>(geteuid()), &u)) return Fail(ERROR_NONE_MAPPED);
        name = u.name;
    }
    // Here the length counts the terminating zero on success too, unlike in LookupAccountNameA and
    // LookupAccountSidA.
    if (!FitText(name, buffer, length)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    *length = static_cast<DWORD>(name.size() + 1);
    return TRUE;
}

void MapGenericMask(DWORD* accessMask, const GENERIC_MAPPING* mapping) {
    if (!accessMask || !mapping) return;
    DWORD m = *accessMask;
    // A generic bit adds the rights the mapping gives for it, and the four generic bits are then
    // cleared. With GenericRead 0x1, a mask of GENERIC_READ and 0x2 becomes 0x3.
    if (m & GENERIC_READ) m |= mapping->GenericRead;
    if (m & GENERIC_WRITE) m |= mapping->GenericWrite;
    if (m & GENERIC_EXECUTE) m |= mapping->GenericExecute;
    if (m & GENERIC_ALL) m |= mapping->GenericAll;
    *accessMask = m & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

BOOL AccessCheck(PSECURITY_DESCRIPTOR sd, HANDLE clientToken, DWORD desiredAccess,
                 const GENERIC_MAPPING* mapping, PRIVILEGE_SET* privileges, DWORD* privilegesLength,
                 DWORD* grantedAccess, BOOL* accessStatus) {
    if (!mapping || !grantedAccess || !accessStatus) return Fail(ERROR_INVALID_PARAMETER);
    auto t = TokenOf(clientToken);
    if (!t) return FALSE;
    if (!IsValidSecurityDescriptor(sd)) return FALSE;
    Parts p = PartsOf(sd);
    if (!p.owner || !p.group) return Fail(ERROR_INVALID_SECURITY_DESCR);
    // The privilege set is optional. When its length is given, it starts out empty and is filled
    // below if a privilege was used.
    if (privilegesLength) {
        if (*privilegesLength < sizeof(PRIVILEGE_SET) || !privileges) {
            *privilegesLength = sizeof(PRIVILEGE_SET);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        privileges->PrivilegeCount = 0;
        privileges->Control = 0;
    }
    // The return value says that the check could be made, and *accessStatus holds the verdict. A
    // refusal therefore returns TRUE, with its reason in the last error.
    auto deny = [&](DWORD error) {
        *grantedAccess = 0;
        *accessStatus = FALSE;
        SetLastError(error);
        return TRUE;
    };
    auto grant = [&](DWORD bits) {
        *grantedAccess = bits;
        *accessStatus = TRUE;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    };

    DWORD desired = desiredAccess;
    MapGenericMask(&desired, mapping);
    // MAXIMUM_ALLOWED is a way of asking and not a right, so it is taken out before the bits are
    // compared with entries. Bits asked along with it must still be granted.
    const bool wantMax = desired & MAXIMUM_ALLOWED;
    desired &= ~MAXIMUM_ALLOWED;
    DWORD granted = 0;

    // This right depends on the privilege and not on the DACL, so it is settled first and removed
    // from desired. Without the privilege the whole request fails.
    if (desired & ACCESS_SYSTEM_SECURITY) {
        if (!TokenHasPrivilege(*t, kSecurityPrivilege)) return deny(ERROR_PRIVILEGE_NOT_HELD);
        granted |= ACCESS_SYSTEM_SECURITY;
        desired &= ~ACCESS_SYSTEM_SECURITY;
        if (privileges && privilegesLength) {
            privileges->PrivilegeCount = 1;
            privileges->Privilege[0] = {{kSecurityPrivilege, 0}, SE_PRIVILEGE_ENABLED};
        }
    }
    // A request for that right alone is decided without the DACL. A request for nothing is denied.
    if (!wantMax && desired == 0) {
        return granted ? grant(granted) : deny(ERROR_ACCESS_DENIED);
    }
    if (!p.dacl) {
        // No DACL, or a null one: everything.
        return grant(granted | desired | (wantMax ? mapping->GenericAll : 0));
    }
    // The owner may always read and change the DACL.
    DWORD ownerBits = TokenHasSid(*t, p.owner) ? (READ_CONTROL | WRITE_DAC) : 0;

    const BYTE* acl = p.dacl;
    DWORD count = GetLe16(acl + 4), off = 8;
    if (wantMax) {
        DWORD allowed = ownerBits, denied = 0;
        // The step uses the size of the entry at the old offset, so a continue inside the loop
        // still moves on to the next entry.
        for (DWORD i = 0; i < count; ++i, off += GetLe16(acl + off + 2)) {
            const BYTE* ace = acl + off;
            // Inherit-only entries are meant for child objects, and types above deny, such as
            // audit, take no part in the decision.
            if ((ace[1] & INHERIT_ONLY_ACE) || ace[0] > ACCESS_DENIED_ACE_TYPE) continue;
            if (!TokenHasSid(*t, ace + 8)) continue;
            DWORD mask = GetLe32(ace + 4);
            MapGenericMask(&mask, mapping);
            // The first entry to name a bit decides it. Deny 0x2 followed by allow 0x3 yields 0x1;
            // in the reverse order it yields 0x3.
            if (ace[0] == ACCESS_ALLOWED_ACE_TYPE)
                allowed |= mask & ~denied;
            else
                denied |= mask & ~allowed;
        }
        // Fails when a bit asked for by name is missing, and also when nothing at all could be
        // granted.
        if ((desired & ~allowed) || (allowed | granted) == 0) return deny(ERROR_ACCESS_DENIED);
        return grant(allowed | granted);
    }
    // The owner's bits are removed up front, so a deny entry cannot take READ_CONTROL or WRITE_DAC
    // from the owner.
    DWORD remaining = desired & ~ownerBits;
    // The walk ends once nothing remains, so order matters here too. For a request of 0x3, allow
    // 0x3 before deny 0x1 grants it, while the reverse order denies it.
    for (DWORD i = 0; i < count && remaining; ++i, off += GetLe16(acl + off + 2)) {
        const BYTE* ace = acl + off;
        if ((ace[1] & INHERIT_ONLY_ACE) || ace[0] > ACCESS_DENIED_ACE_TYPE) continue;
        if (!TokenHasSid(*t, ace + 8)) continue;
        DWORD mask = GetLe32(ace + 4);
        MapGenericMask(&mask, mapping);
        if (ace[0] == ACCESS_ALLOWED_ACE_TYPE)
            remaining &= ~mask;
        else if (mask & remaining)
            return deny(ERROR_ACCESS_DENIED);
    }
    // Bits that no entry has allowed are denied, so an ACL need not end with a deny entry.
    if (remaining) return deny(ERROR_ACCESS_DENIED);
    return grant(granted | desired);
}

// ---- accounts ---------------------------------------------------------------
BOOL LookupAccountNameA(LPCSTR systemName, LPCSTR accountName, PSID sid, DWORD* sidLength,
                        LPSTR domain, DWORD* domainLength, SID_NAME_USE* use) {
    if (!accountName || !sidLength || !domainLength || !use) return Fail(ERROR_INVALID_PARAMETER);
    if (!LocalSystem(systemName)) return Fail(ERROR_BAD_NETPATH);
    Account a;
    if (!FindByName(accountName, &a)) return Fail(ERROR_NONE_MAPPED);
    // Both buffers are judged before either is written, so one failed call reports both sizes and
    // leaves the buffers unchanged.
    bool sidFits = sid && *sidLength >= a.sid.size();
    bool domainFits = domain && *domainLength >= a.domain.size() + 1;
    if (!sidFits || !domainFits) {
        *sidLength = static_cast<DWORD>(a.sid.size());
        *domainLength = static_cast<DWORD>(a.domain.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(sid, a.sid.data(), a.sid.size());
    // The zero is copied, but the length reported on success leaves it out. For a domain of four
    // letters a short buffer asks for 5, and success returns 4.
    std::memcpy(domain, a.domain.c_str(), a.domain.size() + 1);
    *sidLength = static_cast<DWORD>(a.sid.size());
    *domainLength = static_cast<DWORD>(a.domain.size());
    *use = a.use;
    return TRUE;
}

BOOL LookupAccountSidA(LPCSTR systemName, PSID sid, LPSTR name, DWORD* nameLength, LPSTR domain,
                       DWORD* domainLength, SID_NAME_USE* use) {
    if (!nameLength || !domainLength || !use) return Fail(ERROR_INVALID_PARAMETER);
    if (!SidValid(sid)) return Fail(ERROR_INVALID_SID);
    if (!LocalSystem(systemName)) return Fail(ERROR_BAD_NETPATH);
    Account a;
    // A well-formed SID can still be unknown here, for instance one from another machine's domain
    // or a uid since removed.
    if (!FindBySid(CB(sid), &a)) return Fail(ERROR_NONE_MAPPED);
    bool nameFits = name && *nameLength >= a.name.size() + 1;
    bool domainFits = domain && *domainLength >= a.domain.size() + 1;
    if (!nameFits || !domainFits) {
        *nameLength = static_cast<DWORD>(a.name.size() + 1);
        *domainLength = static_cast<DWORD>(a.domain.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(name, a.name.c_str(), a.name.size() + 1);
    std::memcpy(domain, a.domain.c_str(), a.domain.size() + 1);
    *nameLength = static_cast<DWORD>(a.name.size());
    *domainLength = static_cast<DWORD>(a.domain.size());
    *use = a.use;
    return TRUE;
}

std::string AdministratorsGroupName() {
    std::string name = kDefaultAdministratorsGroup;
    HKEY key = nullptr;
    // Without the key the default group name applies, so the setting is optional.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPlatformKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return name;
    char value[256];
    // One byte is held back for the zero written at value[size], as a registry string may be
    // stored without one. A value that does not fit fails the query, and the default stays.
    DWORD type = 0, size = sizeof value - 1;
    if (RegQueryValueExA(key, "AdministratorsGroup", nullptr, &type, reinterpret_cast<BYTE*>(value),
                         &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        value[size] = 0;
        name = value;  // empty: no group, uid 0 alone
    }
    RegCloseKey(key);
    return name;
}
