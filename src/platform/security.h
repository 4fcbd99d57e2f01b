// NT security objects with NT's calls and byte layouts: SIDs, ACLs and their
// entries, security descriptors in absolute and self-relative form (the form
// the database stores and compares byte for byte), access tokens, the calling
// thread's impersonation token, AccessCheck and account lookups over NSS.
// Thread-safe: descriptors and ACLs belong to their caller; tokens never change
// once made; the impersonation token is per thread.
#pragma once

#include <bit>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/nttypes.h"

// The in-memory structures below are NT's own shapes; they equal the byte
// layout only on a little-endian host.
static_assert(std::endian::native == std::endian::little);

using PSID = void*;
using ACCESS_MASK = DWORD;
using SECURITY_INFORMATION = DWORD;
using SECURITY_DESCRIPTOR_CONTROL = WORD;
using PSECURITY_DESCRIPTOR = void*;

// ---- SIDs -----------------------------------------------------------------
// Bytes: revision, sub-authority count, six-byte big-endian authority, then
// the sub-authorities as little-endian 32-bit words.
struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};

constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
constexpr DWORD SECURITY_MAX_SID_SIZE = 8 + 4 * SID_MAX_SUB_AUTHORITIES;

enum SID_NAME_USE : int {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
};

inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
// Unix users S-1-22-1-uid and groups S-1-22-2-gid.
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_UNIX_AUTHORITY = {{0, 0, 0, 0, 0, 22}};
constexpr DWORD SECURITY_WORLD_RID = 0;
constexpr DWORD SECURITY_ANONYMOUS_LOGON_RID = 7;
constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
constexpr DWORD SECURITY_UNIX_USER_RID = 1;
constexpr DWORD SECURITY_UNIX_GROUP_RID = 2;

enum WELL_KNOWN_SID_TYPE : int {
    WinWorldSid = 1,
    WinAnonymousSid = 13,
    WinAuthenticatedUserSid = 17,
    WinLocalSystemSid = 22,
    WinBuiltinAdministratorsSid = 26,
    WinBuiltinUsersSid = 27,
};

DWORD GetSidLengthRequired(UCHAR subAuthorityCount);
BOOL InitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount);
// Allocates a SID (release with FreeSid).
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount,
                              DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6,
                              DWORD s7, PSID* sid);
void* FreeSid(PSID sid);
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);
SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid);
DWORD* GetSidSubAuthority(PSID sid, DWORD index);
UCHAR* GetSidSubAuthorityCount(PSID sid);
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* cbSid);

// "S-1-5-32-544" in both directions (authorities above 2^32 in hexadecimal,
// as NT writes them).
BOOL ConvertSidToStringSidA(PSID sid, std::string* text);
BOOL ConvertStringSidToSidA(const char* text, std::vector<BYTE>* sid);

// ---- ACLs and entries -------------------------------------------------------
// Bytes: revision, zero, size (16 bits), entry count (16 bits), zero (16 bits),
// then the entries, each {type, flags, size (16 bits), mask, SID}.
struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};

// The entries with a mask and one SID share this shape; SidStart is the SID's
// first word.
struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;
using SYSTEM_AUDIT_ACE = ACCESS_ALLOWED_ACE;
using SYSTEM_ALARM_ACE = ACCESS_ALLOWED_ACE;

constexpr BYTE ACL_REVISION = 2;
constexpr BYTE ACL_REVISION_DS = 4;

constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
constexpr BYTE SYSTEM_AUDIT_ACE_TYPE = 2;
constexpr BYTE SYSTEM_ALARM_ACE_TYPE = 3;

constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
constexpr BYTE INHERIT_ONLY_ACE = 0x08;
constexpr BYTE INHERITED_ACE = 0x10;
constexpr BYTE SUCCESSFUL_ACCESS_ACE_FLAG = 0x40;
constexpr BYTE FAILED_ACCESS_ACE_FLAG = 0x80;

constexpr DWORD MAXDWORD = 0xFFFFFFFFu;

enum ACL_INFORMATION_CLASS : int { AclRevisionInformation = 1, AclSizeInformation };
struct ACL_REVISION_INFORMATION {
    DWORD AclRevision;
};
struct ACL_SIZE_INFORMATION {
    DWORD AceCount;
    DWORD AclBytesInUse;
    DWORD AclBytesFree;
};

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
BOOL IsValidAcl(PACL acl);
BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS kind);
// Inserts entries given as their bytes before entry startIndex (MAXDWORD: at
// the end).
BOOL AddAce(PACL acl, DWORD revision, DWORD startIndex, LPVOID aceList, DWORD aceListLength);
BOOL DeleteAce(PACL acl, DWORD index);
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);
BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid);
BOOL AddAuditAccessAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid, BOOL auditSuccess,
                       BOOL auditFailure);
BOOL AddAuditAccessAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid,
                         BOOL auditSuccess, BOOL auditFailure);
// The SID inside an entry of one of the shapes above.
PSID AceSid(LPVOID ace);

// ---- Security descriptors ---------------------------------------------------
// Absolute form: this structure with pointers to separate parts. Self-relative
// form: a 20-byte header {revision, zero, control, offsets of owner, group,
// SACL and DACL (0 = none)} followed by the parts (SACL, DACL, owner, group).
struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
};

constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);
constexpr DWORD SECURITY_DESCRIPTOR_RELATIVE_LENGTH = 20;

constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_GROUP_DEFAULTED = 0x0002;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PRESENT = 0x0010;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_DEFAULTED = 0x0020;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERIT_REQ = 0x0100;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_AUTO_INHERIT_REQ = 0x0200;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERITED = 0x0400;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_AUTO_INHERITED = 0x0800;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PROTECTED = 0x1000;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PROTECTED = 0x2000;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
// Either form; a self-relative one must lie wholly within its stated parts.
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd);
// Checks a self-relative descriptor of known size from outside (a database
// row, a client): every offset and part within the bytes.
BOOL IsValidRelativeSecurityDescriptor(const void* bytes, DWORD length);
// The bytes a self-relative copy needs (the whole size for a self-relative
// descriptor).
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL* control,
                                  DWORD* revision);
// Sets or clears the protected, auto-inherit and request bits.
BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits);
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, BOOL* defaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, BOOL* defaulted);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL* present, PACL* dacl, BOOL* defaulted);
BOOL GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, BOOL* present, PACL* sacl, BOOL* defaulted);
// The setters take an absolute descriptor and keep the caller's pointers.
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted);
BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted);
BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL sacl, BOOL defaulted);
// Absolute (or self-relative) to self-relative; a short buffer gives
// ERROR_INSUFFICIENT_BUFFER and the size needed.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR relative,
                        DWORD* bufferLength);
BOOL MakeAbsoluteSD(PSECURITY_DESCRIPTOR relative, PSECURITY_DESCRIPTOR absolute,
                    DWORD* absoluteSize, PACL dacl, DWORD* daclSize, PACL sacl, DWORD* saclSize,
                    PSID owner, DWORD* ownerSize, PSID group, DWORD* groupSize);

// ---- Tokens and impersonation -----------------------------------------------
struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};
struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};
struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
};
struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
struct TOKEN_OWNER {
    PSID Owner;
};
struct TOKEN_PRIMARY_GROUP {
    PSID PrimaryGroup;
};
struct PRIVILEGE_SET {
    DWORD PrivilegeCount;
    DWORD Control;
    LUID_AND_ATTRIBUTES Privilege[1];
};

enum TOKEN_INFORMATION_CLASS : int {
    TokenUser = 1,
    TokenGroups,
    TokenPrivileges,
    TokenOwner,
    TokenPrimaryGroup,
};

constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x01FF;

constexpr DWORD SE_GROUP_MANDATORY = 0x1;
constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x2;
constexpr DWORD SE_GROUP_ENABLED = 0x4;
constexpr DWORD SE_GROUP_OWNER = 0x8;
constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x1;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;

inline constexpr const char* SE_SECURITY_NAME = "SeSecurityPrivilege";
inline constexpr const char* SE_TAKE_OWNERSHIP_NAME = "SeTakeOwnershipPrivilege";
inline constexpr const char* SE_BACKUP_NAME = "SeBackupPrivilege";
inline constexpr const char* SE_RESTORE_NAME = "SeRestorePrivilege";
inline constexpr const char* SE_CHANGE_NOTIFY_NAME = "SeChangeNotifyPrivilege";

// Builds the token of a Unix user from the account database: user S-1-22-1-uid,
// groups S-1-22-2-gid of the primary and supplementary groups, Everyone,
// Authenticated Users, BUILTIN\Users, and BUILTIN\Administrators for uid 0 and
// members of the administrators' group (who also hold the security, backup,
// restore and take-ownership privileges). ERROR_NO_SUCH_USER when the uid has
// no account. Close the handle with CloseHandle.
BOOL CreateTokenForUid(DWORD uid, HANDLE* token);
// The same from kernel-verified credentials (a socket peer's uid, primary gid
// and supplementary groups); the uid need not have an account.
BOOL CreateTokenForCredentials(DWORD uid, DWORD gid, const std::vector<DWORD>& groups,
                               HANDLE* token);
// The Unix identity a token was made from (for file access as the client).
BOOL GetTokenUnixIdentity(HANDLE token, DWORD* uid, DWORD* gid, std::vector<DWORD>* groups);

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information,
                         DWORD length, DWORD* returnLength);
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember);
BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, LUID* luid);

// The calling thread ((HANDLE)-2, the value NT's GetCurrentThread gives): the
// only thread whose token the layer opens.
HANDLE GetCurrentThreadPseudoHandle();
// The calling thread's impersonation token; ERROR_NO_TOKEN (1008) when the
// thread impersonates no one. openAsSelf changes nothing here: the server
// always may read the tokens it was handed.
BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, HANDLE* token);
// Sets (or with a null token, clears) the calling thread's impersonation token.
// thread must be null or the calling thread's pseudo handle. Whoever
// authenticated the caller (the RPC run time) sets it; the thread keeps its own
// reference, so the handle may be closed afterwards.
BOOL SetThreadToken(HANDLE* thread, HANDLE token);
BOOL ImpersonateLoggedOnUser(HANDLE token);
// Clears the calling thread's impersonation token (the calling client, if
// any, stays set).
BOOL RevertToSelf();

// The client of the call the calling thread is serving. The RPC run time sets
// it from the call's authenticated identity when it dispatches a call and
// clears it (null) when the call ends; ImpersonateCallingClient then makes it
// the thread's impersonation token, and RevertToSelf ends that. Outside a call
// ImpersonateCallingClient fails with RPC_S_NO_CALL_ACTIVE, as NT's
// RpcImpersonateClient does.
BOOL SetCallingClientToken(HANDLE token);
BOOL ImpersonateCallingClient();
// The account name of the impersonated client, else of the process's user.
BOOL GetUserNameA(LPSTR buffer, DWORD* length);

struct GENERIC_MAPPING {
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
};
void MapGenericMask(DWORD* accessMask, const GENERIC_MAPPING* mapping);

// NT's access check: generic bits mapped (in the request and in the entries),
// a missing or null DACL grants everything, the owner is always granted
// READ_CONTROL and WRITE_DAC, entries are walked in order (inherit-only ones
// skipped, a denial stops the bits it names), MAXIMUM_ALLOWED gathers every bit
// the DACL allows, ACCESS_SYSTEM_SECURITY needs the security privilege. TRUE
// when the check ran: *accessStatus then says whether access was granted (on
// refusal the last error is ERROR_ACCESS_DENIED or ERROR_PRIVILEGE_NOT_HELD).
BOOL AccessCheck(PSECURITY_DESCRIPTOR sd, HANDLE clientToken, DWORD desiredAccess,
                 const GENERIC_MAPPING* mapping, PRIVILEGE_SET* privileges, DWORD* privilegesLength,
                 DWORD* grantedAccess, BOOL* accessStatus);

// ---- Accounts ---------------------------------------------------------------
// Accounts of this computer: well-known groups (Everyone; NT AUTHORITY\SYSTEM,
// Authenticated Users, ANONYMOUS LOGON), BUILTIN aliases (Administrators,
// Users), Unix users (users) and Unix groups (aliases), both in the computer
// name's domain. A bare name (or one in the computer's domain) finds, in this
// order, a well-known or BUILTIN account, a user, a group. An account that
// such a name would not reach (the group "users" beside BUILTIN\Users, a group
// sharing a user's name) is named in the domain "Unix Group" (or for a user
// "Unix User"), which lookups by SID give for it and which finds only groups
// (users). Names compare without regard to case. systemName null, empty, or
// this computer (with or without leading backslashes); any other gives
// ERROR_BAD_NETPATH (no other machine is reachable).
inline constexpr const char* kBuiltinDomain = "BUILTIN";
inline constexpr const char* kNtAuthorityDomain = "NT AUTHORITY";
inline constexpr const char* kUnixGroupDomain = "Unix Group";
inline constexpr const char* kUnixUserDomain = "Unix User";

// Short buffers give ERROR_INSUFFICIENT_BUFFER with the sizes needed (the
// domain's including its terminating zero); on success *domainLength is the
// domain's length without it. Unknown names give ERROR_NONE_MAPPED.
BOOL LookupAccountNameA(LPCSTR systemName, LPCSTR accountName, PSID sid, DWORD* sidLength,
                        LPSTR domain, DWORD* domainLength, SID_NAME_USE* use);
BOOL LookupAccountSidA(LPCSTR systemName, PSID sid, LPSTR name, DWORD* nameLength, LPSTR domain,
                       DWORD* domainLength, SID_NAME_USE* use);

// The Unix group whose members are BUILTIN\Administrators (with uid 0): the
// value AdministratorsGroup of HKLM\SOFTWARE\Tessard\Platform, default
// "tessard-admins"; empty, or a group that does not exist, leaves uid 0 alone.
std::string AdministratorsGroupName();
