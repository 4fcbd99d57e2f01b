/*
 * Answers the network management calls for users, groups and the workstation from the Unix account
 * databases of this machine. Each call first checks that the server named is this computer, then
 * usually gathers its result as generic rows, which Enumerate limits to the caller's preferred
 * size and Pack lays out in a single heap block. The caller releases that block with
 * NetApiBufferFree. Two built-in local groups, Administrators and Users, are computed and stand
 * beside the Unix groups; global groups and domain controllers are reported as absent. Nothing is
 * cached, so account changes show in the next call.
 */
#include "platform/netapi.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/home.h"

namespace {

// Held for a whole walk, from rewinding the cursor to closing it; otherwise two threads would each
// see only part of the entries. It is not recursive, so code holding it must not call AllUsers or
// AllGroups.
std::mutex g_cursor;  // getpwent/getgrent share one cursor per process

struct User {
    std::string name, gecos;
    DWORD uid, gid;
};
struct Group {
    std::string name;
    DWORD gid;
    std::vector<std::string> members;
};

std::vector<User> AllUsers() {
    std::lock_guard<std::mutex> lock(g_cursor);
    std::vector<User> out;
    std::vector<char> buf(4096);
    setpwent();
    for (;;) {
        passwd pw{}, *res = nullptr;
        int rc = getpwent_r(&pw, buf.data(), buf.size(), &res);
        // ERANGE means the entry's strings did not fit. The buffer grows fourfold from 4096 bytes
        // and the call is repeated, up to 4 MiB; beyond that the walk ends with what it has
        // gathered.
        if (rc == ERANGE && buf.size() < (1u << 22)) {
            buf.resize(buf.size() * 4);
            continue;
        }
        if (rc != 0 || !res) break;
        // The entry's pointers refer to buf, which the next call overwrites, so the texts are
        // copied into strings here.
        out.push_back({pw.pw_name, pw.pw_gecos ? pw.pw_gecos : "", pw.pw_uid, pw.pw_gid});
    }
    endpwent();
    return out;
}

std::vector<Group> AllGroups() {
    std::lock_guard<std::mutex> lock(g_cursor);
    std::vector<Group> out;
    std::vector<char> buf(4096);
    setgrent();
    for (;;) {
        group gr{}, *res = nullptr;
        int rc = getgrent_r(&gr, buf.data(), buf.size(), &res);
        if (rc == ERANGE && buf.size() < (1u << 22)) {
            buf.resize(buf.size() * 4);
            continue;
        }
        if (rc != 0 || !res) break;
        Group g{gr.gr_name, gr.gr_gid, {}};
        // The member list holds only the names recorded in the group entry. Users who have the
        // group as their primary one need not appear, so membership checks must also look at the
        // user's own gid.
        for (char** m = gr.gr_mem; m && *m; ++m) g.members.push_back(*m);
        out.push_back(std::move(g));
    }
    endgrent();
    return out;
}

bool Same(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// An exact match anywhere in the list wins over an earlier one that differs in case: with "bob"
// listed before "Bob", a search for "Bob" finds the second. The fallback pass reads the database
// again. *out is written only on success.
bool FindUser(const std::string& name, User* out) {
    for (auto& u : AllUsers()) {
        if (u.name == name) return *out = u, true;
    }
    for (auto& u : AllUsers()) {
        if (Same(u.name, name)) return *out = u, true;
    }
    return false;
}

bool FindGroup(const std::string& name, Group* out) {
    auto all = AllGroups();
    for (auto& g : all)
        if (g.name == name) return *out = g, true;
    for (auto& g : all)
        if (Same(g.name, name)) return *out = g, true;
    return false;
}

// Null and empty names mean this machine. Leading backslashes are dropped, so "\\HOST" and "HOST"
// compare alike.
bool LocalServer(LPCSTR server) {
    if (!server || !*server) return true;
    while (*server == '\\') ++server;
    return Same(server, ComputerName());
}

std::string FullName(const std::string& gecos) {
    // Without a comma find returns npos and substr takes the whole text. "Full Name,Room 5,123"
    // gives "Full Name" here and "Room 5,123" from Comment.
    return gecos.substr(0, gecos.find(','));
}
std::string Comment(const std::string& gecos) {
    auto comma = gecos.find(',');
    return comma == std::string::npos ? "" : gecos.substr(comma + 1);
}

std::vector<DWORD> GroupsOf(const User& u) {
    int n = 32;
    std::vector<gid_t> gids(n);
    // A negative result means the array was too small, and n then normally holds the size needed.
    // If n did not rise above the current size it is doubled instead, so each retry has more room
    // and the loop cannot repeat with the same array.
    while (getgrouplist(u.name.c_str(), u.gid, gids.data(), &n) < 0) {
        if (n <= static_cast<int>(gids.size())) n = static_cast<int>(gids.size()) * 2;
        gids.resize(n);
    }
    // On success n is the number of groups actually stored, including the primary group passed in,
    // so the unused tail is cut off.
    return std::vector<DWORD>(gids.begin(), gids.begin() + n);
}

bool IsAdministrator(const User& u) {
    if (u.uid == 0) return true;
    std::string admins = AdministratorsGroupName();
    Group g;
    // FindGroup may fall back to a match that ignores case. Comparing the name again rejects that,
    // so a group that merely resembles the configured one grants no administrator standing.
    if (admins.empty() || !FindGroup(admins, &g) || g.name != admins) return false;
    auto gids = GroupsOf(u);
    // Comparing ids rather than member names also covers users whose primary group is the
    // administrators' group.
    return std::find(gids.begin(), gids.end(), g.gid) != gids.end();
}

// One result entry: its texts, numbers and an optional SID, packed into one
// block behind an array of the level's structures.
struct Row {
    std::vector<std::string> texts;
    DWORD n0 = 0, n1 = 0;
    std::vector<BYTE> sid;
};

// Counts the structure, each text with its NUL, and the SID. A 16-byte structure with the texts
// "bob" and "" takes 16 + 4 + 1 = 21 bytes. It must agree with what Pack copies, since Pack sizes
// its block by it.
DWORD RowBytes(const Row& r, size_t structSize) {
    size_t n = structSize + r.sid.size();
    for (const auto& t : r.texts) n += t.size() + 1;
    return static_cast<DWORD>(n);
}

// Writes rows [first, first+count) as T, filled by `fill(T&, const Row&, char** texts, BYTE* sid)`.
template <class T, class F>
LPBYTE Pack(const std::vector<Row>& rows, size_t first, size_t count, F fill) {
    // The structures are counted here for the whole array, so RowBytes is asked for the variable
    // data alone.
    size_t size = sizeof(T) * count;
    for (size_t i = first; i < first + count; ++i) size += RowBytes(rows[i], 0);
    // At least one byte is requested so that an empty result still has a block and null means only
    // a failed allocation. Zeroed memory leaves fields that fill does not set at zero.
    auto* block = static_cast<BYTE*>(std::calloc(1, size ? size : 1));
    if (!block) return nullptr;
    auto* entries = reinterpret_cast<T*>(block);
    // Texts and SIDs start behind the last structure, which leaves the structures a contiguous
    // array that callers can index.
    BYTE* at = block + sizeof(T) * count;
    for (size_t i = 0; i < count; ++i) {
        const Row& r = rows[first + i];
        std::vector<char*> texts;
        for (const auto& t : r.texts) {
            std::memcpy(at, t.c_str(), t.size() + 1);
            texts.push_back(reinterpret_cast<char*>(at));
            at += t.size() + 1;
        }
        BYTE* sid = nullptr;
        if (!r.sid.empty()) {
            std::memcpy(at, r.sid.data(), r.sid.size());
            sid = at;
            at += r.sid.size();
        }
        // The pointers handed to fill lead into the block and stay valid until it is freed, but
        // the texts array itself lasts only for this pass, so fill must copy the pointers out of
        // it.
        fill(entries[i], r, texts.data(), sid);
    }
    return block;
}

// Hands out rows from *resume on, as many as fit prefMaxLen (at least one).
template <class T, class F>
NET_API_STATUS Enumerate(const std::vector<Row>& rows, DWORD prefMaxLen, LPBYTE* buffer,
                         DWORD* entriesRead, DWORD* totalEntries, DWORD* resume, F fill) {
    if (!buffer || !entriesRead || !totalEntries) return ERROR_INVALID_PARAMETER;
    size_t first = resume ? *resume : 0;
    // A resume value past the end, as when accounts vanished between calls, yields an empty,
    // successful result instead of reading outside the rows.
    if (first > rows.size()) first = rows.size();
    size_t count = 0, bytes = 0;
    while (first + count < rows.size()) {
        size_t add = RowBytes(rows[first + count], sizeof(T));
        // The count test lets the first row through whatever its size; without it a small limit
        // would return nothing and a resuming caller would never advance.
        if (count > 0 && prefMaxLen != MAX_PREFERRED_LENGTH && bytes + add > prefMaxLen) break;
        bytes += add;
        ++count;
    }
    *buffer = Pack<T>(rows, first, count, fill);
    if (!*buffer) return ERROR_NOT_ENOUGH_MEMORY;
    *entriesRead = static_cast<DWORD>(count);
    *totalEntries = static_cast<DWORD>(rows.size() - first);
    bool more = first + count < rows.size();
    // The handle is a plain row index, and callers rebuild the rows each time, so it holds only
    // while their order stays the same. Zero after the last row means a further call starts over.
    if (resume) *resume = more ? static_cast<DWORD>(first + count) : 0;
    return more ? ERROR_MORE_DATA : NERR_Success;
}

std::vector<BYTE> SidText(const char* text) {
    std::vector<BYTE> sid;
    ConvertStringSidToSidA(text, &sid);
    return sid;
}
std::vector<BYTE> UserSid(DWORD uid) {
    // The uid becomes the last part of the SID: uid 1000 gives S-1-22-1-1000.
    return SidText(("S-1-22-1-" + std::to_string(uid)).c_str());
}

// The name a SID goes by in "DOMAIN\name" form.
std::string Qualified(const std::vector<BYTE>& sid) {
    char name[256], domain[256];
    // The lengths go in as buffer capacities, so they must be set again before each lookup.
    DWORD nameLen = sizeof name, domainLen = sizeof domain;
    SID_NAME_USE use;
    if (!LookupAccountSidA(nullptr, const_cast<BYTE*>(sid.data()), name, &nameLen, domain,
                           &domainLen, &use))
        return "";
    // With no domain the bare name is returned, without a leading backslash.
    return domain[0] ? std::string(domain) + "\\" + name : name;
}

constexpr const char* kAdministrators = "Administrators";
constexpr const char* kUsers = "Users";
constexpr const char* kAdministratorsComment = "Members can fully administer the computer";
constexpr const char* kUsersComment = "Every user of the computer";

enum class LocalGroup { kNone, kAdministrators, kUsers, kUnix };

// Names match exactly first, so Debian's group "users" stays apart from the
// alias Users; then without regard to case, the aliases first.
LocalGroup ResolveLocalGroup(const std::string& name, Group* unix) {
    if (name == kAdministrators) return LocalGroup::kAdministrators;
    if (name == kUsers) return LocalGroup::kUsers;
    for (const auto& g : AllGroups())
        if (g.name == name) return *unix = g, LocalGroup::kUnix;
    if (Same(name, kAdministrators)) return LocalGroup::kAdministrators;
    if (Same(name, kUsers)) return LocalGroup::kUsers;
    return FindGroup(name, unix) ? LocalGroup::kUnix : LocalGroup::kNone;
}

}  // namespace

NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
    // Matches the calloc in Pack. Texts and SIDs lie inside the same block, so this one call
    // releases them all and they must not be freed singly. Null is accepted.
    std::free(buffer);
    return NERR_Success;
}

NET_API_STATUS NetUserEnum(LPCSTR server, DWORD level, DWORD /*filter*/, LPBYTE* buffer,
                           DWORD prefMaxLen, DWORD* entriesRead, DWORD* totalEntries,
                           DWORD* resumeHandle) {
    if (!LocalServer(server)) return NERR_InvalidComputer;
    if (level != 0 && level != 20) return ERROR_INVALID_LEVEL;
    // Every Unix account is a normal account: there are no trust accounts.
    std::vector<Row> rows;
    for (const auto& u : AllUsers())
        rows.push_back({{u.name, FullName(u.gecos), Comment(u.gecos)}, u.uid, 0, {}});
    if (level == 0) {
        // Level 0 returns names only. Dropping the other texts keeps them out of the block and out
        // of the size counted against prefMaxLen, so more rows fit in a call.
        for (auto& r : rows) r.texts.resize(1);
        return Enumerate<USER_INFO_0>(
            rows, prefMaxLen, buffer, entriesRead, totalEntries, resumeHandle,
            [](USER_INFO_0& e, const Row&, char** t, BYTE*) { e.usri0_name = t[0]; });
    }
    return Enumerate<USER_INFO_20>(rows, prefMaxLen, buffer, entriesRead, totalEntries,
                                   resumeHandle,
                                   [](USER_INFO_20& e, const Row& r, char** t, BYTE*) {
                                       e = {t[0], t[1], t[2], UF_SCRIPT | UF_NORMAL_ACCOUNT, r.n0};
                                   });
}

NET_API_STATUS NetUserGetInfo(LPCSTR server, LPCSTR user, DWORD level, LPBYTE* buffer) {
    if (!LocalServer(server)) return NERR_InvalidComputer;
    if (!user || !buffer) return ERROR_INVALID_PARAMETER;
    if (level != 0 && level != 20) return ERROR_INVALID_LEVEL;
    User u;
    if (!FindUser(user, &u)) return NERR_UserNotFound;
    std::vector<Row> rows = {{{u.name, FullName(u.gecos), Comment(u.gecos)}, u.uid, 0, {}}};
    // Enumerate refuses null count pointers, so these receive values that are then ignored. With
    // one row and no size limit it cannot report more data.
    DWORD read, total;
    if (level == 0) {
        // The row holds the name as stored, which may differ in case from the one asked for.
        rows[0].texts.resize(1);
        return Enumerate<USER_INFO_0>(
            rows, MAX_PREFERRED_LENGTH, buffer, &read, &total, nullptr,
            [](USER_INFO_0& e, const Row&, char** t, BYTE*) { e.usri0_name = t[0]; });
    }
    return Enumerate<USER_INFO_20>(rows, MAX_PREFERRED_LENGTH, buffer, &read, &total, nullptr,
                                   [](USER_INFO_20& e, const Row& r, char** t, BYTE*) {
                                       e = {t[0], t[1], t[2], UF_SCRIPT | UF_NORMAL_ACCOUNT, r.n0};
                                   });
}

NET_API_STATUS NetUserGetGroups(LPCSTR server, LPCSTR user, DWORD level, LPBYTE* buffer,
                                DWORD prefMaxLen, DWORD* entriesRead, DWORD* totalEntries) {
    if (!LocalServer(server)) return NERR_InvalidComputer;
    if (level != 0) return ERROR_INVALID_LEVEL;
    User u;
    if (!user || !FindUser(user, &u)) return NERR_UserNotFound;
    // There are no global groups, so an existing user gets success with zero entries and a block
    // that still has to be freed.
    return Enumerate<GROUP_USERS_INFO_0>({}, prefMaxLen, buffer, entriesRead, totalEntries, nullptr,
                                         [](GROUP_USERS_INFO_0&, const Row&, char**, BYTE*) {});
}

NET_API_STATUS NetUserGetLocalGroups(LPCSTR server, LPCSTR user, DWORD level, DWORD /*flags*/,
                                     LPBYTE* buffer, DWORD prefMaxLen, DWORD* entriesRead,
                                     DWORD* totalEntries) {
    if (!LocalServer(server)) return NERR_InvalidComputer;
    if (level != 0) return ERROR_INVALID_LEVEL;
    User u;
    if (!user || !FindUser(user, &u)) return NERR_UserNotFound;
    std::vector<Row> rows;
    auto groups = AllGroups();
    for (DWORD gid : GroupsOf(u)) {
        // A gid without a group entry has no name to report and is left out. Where several entries
        // share a gid, the first one listed supplies the name.
        for (const auto& g : groups)
            if (g.gid == gid) {
                rows.push_back({{g.name}, 0, 0, {}});
                break;
            }
    }
    // Each user belongs to the alias Users, so a user found here always has at least this row. The
    // call has no resume handle: a caller told of more data must ask again with a larger
    // prefMaxLen.
    rows.push_back({{kUsers}, 0, 0, {}});
    if (IsAdministrator(u)) rows.push_back({{kAdministrators}, 0, 0, {}});
    return Enumerate<LOCALGROUP_USERS_INFO_0>(
        rows, prefMaxLen, buffer, entriesRead, totalEntries, nullptr,
        [](LOCALGROUP_USERS_INFO_0& e, const Row&, char** t, BYTE*) { e.lgrui0_name = t[0]; });
}

NET_API_STATUS NetGroupEnum(LPCSTR server, DWORD level, LPBYTE* buffer, DWORD prefMaxLen,
                            DWORD* entriesRead, DWORD* totalEntries, DWORD* resumeHandle) {
    if (!LocalServer(server)) return NERR_InvalidComputer;
    if (level != 0 && level != 1) return ERROR_INVALID_LEVEL;
    // Both levels can share one structure type because the row list is empty and no entry is ever
    // laid out.
    return Enumerate<GROUP_INFO_1>({}, prefMaxLen, buffer, entriesRead, totalEntries, resumeHandle,
                                   [](GROUP_INFO_1&, const Row&, char**, BYTE*) {});
}

NET_API_STATUS NetGroupGetInfo(LPCSTR server, LPCSTR /*group*/, DWORD /*level*/, LPBYTE* buffer) {
    if (!LocalServer(server)) return NERR_InvalidComputer;
    // Clearing the pointer lets a caller pass it to NetApiBufferFree even after this error.
    if (buffer) *buffer = nullptr;
    return NERR_GroupNotFound;
}

NET_API_STATUS NetGroupGetUsers(LPCSTR server, LPCSTR /*group*/, DWORD /*level*/, LPBYTE* buffer,
                                DWORD /*prefMaxLen*/, DWORD* entriesRead, DWORD* totalEntries,
                                DWORD* /*resumeHandle*/) {
    if (!LocalServer(server)) return NERR_InvalidComputer;
    if (buffer) *buffer = nullptr;
    if (entriesRead) *entriesRead = 0;
    if (totalEntries) *totalEntries = 0;
    return NERR_GroupNotFound;
}

NET_API_STATUS NetLocalGroupEnum(LPCSTR server, DWORD level, LPBYTE* buffer, DWORD prefMaxLen,
                                 DWORD* entriesRead, DWORD* totalEntries, DWORD* resumeHandle) {
    if (!LocalServer(server)) return NERR_InvalidComputer;
    if (level != 0 && level != 1) return ERROR_INVALID_LEVEL;
    // The aliases always take indexes 0 and 1, ahead of the Unix groups, so they come first in a
    // resumed enumeration as well.
    std::vector<Row> rows = {{{kAdministrators, kAdministratorsComment}, 0, 0, {}},
                             {{kUsers, kUsersComment}, 0, 0, {}}};
    // Unix groups have no comment, but the empty text is still needed: level 1 reads t[1] for each
    // row.
    for (const auto& g : AllGroups()) rows.push_back({{g.name, ""}, 0, 0, {}});
    if (level == 0) {
        for (auto& r : rows) r.texts.resize(1);
        return Enumerate<LOCALGROUP_INFO_0>(
            rows, prefMaxLen, buffer, entriesRead, totalEntries, resumeHandle,
            [](LOCALGROUP_INFO_0& e, const Row&, char** t, BYTE*) { e.lgrpi0_name = t[0]; });
    }
    return Enumerate<LOCALGROUP_INFO_1>(rows, prefMaxLen, buffer, entriesRead, totalEntries,
                                        resumeHandle,
                                        [](LOCALGROUP_INFO_1& e, const Row&, char** t, BYTE*) {
                                            e = {t[0], t[1]};
                                        });
}

NET_API_STATUS NetLocalGroupGetInfo(LPCSTR server, LPCSTR name, DWORD level, LPBYTE* buffer) {
    if (!LocalServer(server)) return NERR_InvalidComputer;
    if (!name || !buffer) return ERROR_INVALID_PARAMETER;
    if (level != 0 && level != 1) return ERROR_INVALID_LEVEL;
    Row row;
    Group g;
    if (Same(name, kAdministrators))
        row.texts = {kAdministrators, kAdministratorsComment};
    else if (Same(name, kUsers))
        row.texts = {kUsers, kUsersComment};
    else if (FindGroup(name, &g))
        row.texts = {g.name, ""};
    else
        return NERR_GroupNotFound;
    DWORD read, total;
    if (level == 0) {
        // As in the enumeration, level 0 carries the name alone; t[1] does not exist after this,
        // and its fill function reads only t[0].
        row.texts.resize(1);
        return Enumerate<LOCALGROUP_INFO_0>(
            {row}, MAX_PREFERRED_LENGTH, buffer, &read, &total, nullptr,
            [](LOCALGROUP_INFO_0& e, const Row&, char** t, BYTE*) { e.lgrpi0_name = t[0]; });
    }
    return Enumerate<LOCALGROUP_INFO_1>({row}, MAX_PREFERRED_LENGTH, buffer, &read, &total, nullptr,
                                        [](LOCALGROUP_INFO_1& e, const Row&, char** t, BYTE*) {
                                            e = {t[0], t[1]};
                                        });
}

NET_API_STATUS NetLocalGroupGetMembers(LPCSTR server, LPCSTR name, DWORD level, LPBYTE* buffer,
                                       DWORD prefMaxLen, DWORD* entriesRead, DWORD* totalEntries,
                                       DWORD* resumeHandle) {
    if (!LocalServer(server)) return NERR_InvalidComputer;
    if (!name) return ERROR_INVALID_PARAMETER;
    if (level != 0 && level != 3) return ERROR_INVALID_LEVEL;
    auto users = AllUsers();
    std::vector<DWORD> uids;
    auto add = [&](DWORD uid) {
        // A user can qualify twice, by being listed in the group and by having it as primary
        // group, or through two accounts sharing a uid. Keeping each uid once prevents repeated
        // members.
        if (std::find(uids.begin(), uids.end(), uid) == uids.end()) uids.push_back(uid);
    };
    Group g;
    LocalGroup kind = ResolveLocalGroup(name, &g);
    if (kind == LocalGroup::kAdministrators) {
        // IsAdministrator reads the group database afresh for each user other than uid 0, so this
        // branch costs far more than the others on a machine with many accounts.
        for (const auto& u : users)
            if (IsAdministrator(u)) add(u.uid);
    } else if (kind == LocalGroup::kUsers) {
        for (const auto& u : users) add(u.uid);
    } else if (kind == LocalGroup::kUnix) {
        // Listed members come first, in the group's order, then those who have it as primary
        // group. A listed name without an account has no uid and is passed over.
        for (const auto& m : g.members)
            for (const auto& u : users)
                if (u.name == m) add(u.uid);
        for (const auto& u : users)
            if (u.gid == g.gid) add(u.uid);
    } else {
        return NERR_GroupNotFound;
    }
    std::vector<Row> rows;
    for (DWORD uid : uids) {
        Row r;
        r.sid = UserSid(uid);
        if (level == 3) {
            r.texts = {Qualified(r.sid)};
            // Level 3 returns only the name, so the SID is dropped once it has been looked up;
            // otherwise it would take space in the block and count against prefMaxLen.
            r.sid.clear();
        }
        rows.push_back(std::move(r));
    }
    if (level == 0)
        return Enumerate<LOCALGROUP_MEMBERS_INFO_0>(rows, prefMaxLen, buffer, entriesRead,
                                                    totalEntries, resumeHandle,
                                                    [](LOCALGROUP_MEMBERS_INFO_0& e, const Row&,
                                                       char**, BYTE* sid) { e.lgrmi0_sid = sid; });
    return Enumerate<LOCALGROUP_MEMBERS_INFO_3>(
        rows, prefMaxLen, buffer, entriesRead, totalEntries, resumeHandle,
        [](LOCALGROUP_MEMBERS_INFO_3& e, const Row&, char** t, BYTE*) {
            e.lgrmi3_domainandname = t[0];
        });
}

NET_API_STATUS NetGetDCName(LPCSTR server, LPCSTR /*domain*/, LPBYTE* buffer) {
    if (!LocalServer(server)) return NERR_InvalidComputer;
    if (buffer) *buffer = nullptr;
    return NERR_DCNotFound;
}

NET_API_STATUS NetWkstaGetInfo(LPCSTR server, DWORD level, LPBYTE* buffer) {
    if (!LocalServer(server)) return NERR_InvalidComputer;
    // This is the one level supported; its single row carries the computer name and a fixed
    // workgroup name.
    if (level != 100) return ERROR_INVALID_LEVEL;
    std::vector<Row> rows = {{{ComputerName(), "WORKGROUP"}, 0, 0, {}}};
    DWORD read, total;
    return Enumerate<WKSTA_INFO_100>(rows, MAX_PREFERRED_LENGTH, buffer, &read, &total, nullptr,
                                     [](WKSTA_INFO_100& e, const Row&, char** t, BYTE*) {
                                         e = {PLATFORM_ID_NT, t[0], t[1], 4, 0};
                                     });
}
