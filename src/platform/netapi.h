// The network account calls (users, groups, local groups, memberships,
// domain controllers) over this computer's account database (NSS). There is
// no domain: the computer is the only one, so there are no global groups, no
// domain controller, and Unix groups and the BUILTIN aliases are the local
// groups. Text is UTF-8 in one buffer per result, freed with NetApiBufferFree.
// Thread-safe (enumerations share the process-wide NSS cursor under a lock).
#pragma once

#include "platform/nttypes.h"
#include "platform/security.h"

using NET_API_STATUS = DWORD;

constexpr NET_API_STATUS NERR_Success = 0;
constexpr NET_API_STATUS NERR_InvalidComputer = 2351;
constexpr NET_API_STATUS NERR_GroupNotFound = 2220;
constexpr NET_API_STATUS NERR_UserNotFound = 2221;
constexpr NET_API_STATUS NERR_DCNotFound = 2453;
constexpr NET_API_STATUS NERR_BufTooSmall = 2123;

constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFFu;
constexpr DWORD FILTER_NORMAL_ACCOUNT = 0x0002;
constexpr DWORD UF_SCRIPT = 0x0001;
constexpr DWORD UF_NORMAL_ACCOUNT = 0x0200;
constexpr DWORD LG_INCLUDE_INDIRECT = 0x0001;
constexpr DWORD PLATFORM_ID_NT = 500;

struct USER_INFO_0 {
    LPSTR usri0_name;
};
struct USER_INFO_20 {
    LPSTR usri20_name;
    LPSTR usri20_full_name;  // the GECOS text up to its first comma
    LPSTR usri20_comment;    // the rest of GECOS
    DWORD usri20_flags;
    DWORD usri20_user_id;  // the uid
};
struct GROUP_INFO_0 {
    LPSTR grpi0_name;
};
struct GROUP_INFO_1 {
    LPSTR grpi1_name;
    LPSTR grpi1_comment;
};
struct GROUP_USERS_INFO_0 {
    LPSTR grui0_name;
};
struct LOCALGROUP_INFO_0 {
    LPSTR lgrpi0_name;
};
struct LOCALGROUP_INFO_1 {
    LPSTR lgrpi1_name;
    LPSTR lgrpi1_comment;
};
struct LOCALGROUP_USERS_INFO_0 {
    LPSTR lgrui0_name;
};
struct LOCALGROUP_MEMBERS_INFO_0 {
    PSID lgrmi0_sid;
};
struct LOCALGROUP_MEMBERS_INFO_3 {
    LPSTR lgrmi3_domainandname;
};
struct WKSTA_INFO_100 {
    DWORD wki100_platform_id;
    LPSTR wki100_computername;
    LPSTR wki100_langroup;
    DWORD wki100_ver_major;
    DWORD wki100_ver_minor;
};

// Every call takes a server name: null, empty or this computer (with or
// without leading backslashes); any other gives NERR_InvalidComputer.
NET_API_STATUS NetApiBufferFree(LPVOID buffer);

// Levels 0 and 20. Entries past prefMaxLen bytes give ERROR_MORE_DATA with
// *resumeHandle set to continue from.
NET_API_STATUS NetUserEnum(LPCSTR server, DWORD level, DWORD filter, LPBYTE* buffer,
                           DWORD prefMaxLen, DWORD* entriesRead, DWORD* totalEntries,
                           DWORD* resumeHandle);
NET_API_STATUS NetUserGetInfo(LPCSTR server, LPCSTR user, DWORD level, LPBYTE* buffer);
// Global groups of a user: none on a computer without a domain.
NET_API_STATUS NetUserGetGroups(LPCSTR server, LPCSTR user, DWORD level, LPBYTE* buffer,
                                DWORD prefMaxLen, DWORD* entriesRead, DWORD* totalEntries);
// The local groups holding a user: its Unix groups, then Users and, for an
// administrator, Administrators.
NET_API_STATUS NetUserGetLocalGroups(LPCSTR server, LPCSTR user, DWORD level, DWORD flags,
                                     LPBYTE* buffer, DWORD prefMaxLen, DWORD* entriesRead,
                                     DWORD* totalEntries);

// Global groups: none. NetGroupEnum reads no entries; the others give
// NERR_GroupNotFound.
NET_API_STATUS NetGroupEnum(LPCSTR server, DWORD level, LPBYTE* buffer, DWORD prefMaxLen,
                            DWORD* entriesRead, DWORD* totalEntries, DWORD* resumeHandle);
NET_API_STATUS NetGroupGetInfo(LPCSTR server, LPCSTR group, DWORD level, LPBYTE* buffer);
NET_API_STATUS NetGroupGetUsers(LPCSTR server, LPCSTR group, DWORD level, LPBYTE* buffer,
                                DWORD prefMaxLen, DWORD* entriesRead, DWORD* totalEntries,
                                DWORD* resumeHandle);

// Local groups (levels 0 and 1): Administrators, Users, then the Unix groups.
NET_API_STATUS NetLocalGroupEnum(LPCSTR server, DWORD level, LPBYTE* buffer, DWORD prefMaxLen,
                                 DWORD* entriesRead, DWORD* totalEntries, DWORD* resumeHandle);
NET_API_STATUS NetLocalGroupGetInfo(LPCSTR server, LPCSTR group, DWORD level, LPBYTE* buffer);
// Level 0 (SIDs) or 3 ("DOMAIN\name"): a Unix group's listed members and the
// users whose primary group it is; Administrators: root and the
// administrators' group's members; Users: every user.
NET_API_STATUS NetLocalGroupGetMembers(LPCSTR server, LPCSTR group, DWORD level, LPBYTE* buffer,
                                       DWORD prefMaxLen, DWORD* entriesRead, DWORD* totalEntries,
                                       DWORD* resumeHandle);

// No domain controller exists: NERR_DCNotFound.
NET_API_STATUS NetGetDCName(LPCSTR server, LPCSTR domain, LPBYTE* buffer);
// Level 100: this computer, in the workgroup "WORKGROUP".
NET_API_STATUS NetWkstaGetInfo(LPCSTR server, DWORD level, LPBYTE* buffer);
