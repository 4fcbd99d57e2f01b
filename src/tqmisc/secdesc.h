// Security descriptors of documents, folders and queues: the holder CSecDesc,
// the parsed security text CSecInfo, the security text in both directions,
// the access check against a client's token, group membership, the mapping of
// the server's access bits to NT rights and the default DACL.
// One thread at a time per holder; the default DACL is built once and only
// read afterwards.
#pragma once

#include "platform/nttypes.h"
#include "platform/security.h"
#include "tqmisc/tqstatus.h"

// Server access bits that differ from NT's.
constexpr DWORD kSecDeleteBit = 0x4;
constexpr DWORD kSecChangeSecurityBit = 0x8;
constexpr DWORD kSecTakeOwnershipBit = 0x10;
// Bit of a mask read from security text that marks an entry to be removed.
constexpr DWORD kSecRemoveBit = 0x80000000u;
// The rights of the default DACL's two entries.
constexpr DWORD kSecDefaultDaclMask = 0x101FFFFF;

// ToText parts.
constexpr DWORD kSecTextOwner = 0x10;
constexpr DWORD kSecTextGroup = 0x20;
constexpr DWORD kSecTextDacl = 0x40;
constexpr DWORD kSecTextSacl = 0x80;

// SetFromInfo flags.
constexpr DWORD kSecSetNullDacl = 0x1;
constexpr DWORD kSecSetEmptyDacl = 0x2;
constexpr DWORD kSecSetNullSacl = 0x4;
constexpr DWORD kSecSetEmptySacl = 0x8;
constexpr DWORD kSecSetDropAll = 0x10;
constexpr DWORD kSecSetReplace = 0x20;

// Toward NT, server bits 0x4, 0x8 and 0x10 become DELETE, WRITE_DAC and
// WRITE_OWNER (those NT bits cleared when the server bits are); back from NT
// the three server bits follow the NT bits, which stay.
DWORD MapAccessMask(DWORD mask, BOOL toNt);

// One entry of a parsed list: an NT access-control entry in a heap block of
// its own. `remove` marks an entry read with kSecRemoveBit.
struct SecAceNode {
    void* ace;
    SecAceNode* prev;
    SecAceNode* next;
    bool remove;
};

// A list of entries kept in the order of its kind: a DACL list holds denied
// entries before allowed ones, each kind ascending by SID bytes (a SID that
// begins another comes first); a SACL list is ordered by SID bytes alone.
// Adding an entry of a SID and type already present ORs its mask into those
// entries and places the new one as well; an entry marked for removal unlinks
// every entry of its SID and type, so no duplicate keeps revoked rights.
class SecAceList {
  public:
    explicit SecAceList(bool dacl) : dacl_(dacl) {}
    ~SecAceList();
    SecAceList(const SecAceList&) = delete;
    SecAceList& operator=(const SecAceList&) = delete;

    // Takes a copy of the entry's bytes; TQ_ERROR_NO_MEMORY when it cannot.
    DWORD Add(const void* ace, bool remove);
    void Clear();
    SecAceNode* First() const { return head_; }
    bool Empty() const { return head_ == nullptr; }

  private:
    bool dacl_;
    SecAceNode* head_ = nullptr;
    SecAceNode* tail_ = nullptr;
};

// The parsed form of security text for one scope.
class CSecInfo {
  public:
    CSecInfo();
    ~CSecInfo();
    CSecInfo(const CSecInfo&) = delete;
    CSecInfo& operator=(const CSecInfo&) = delete;

    BOOL HasOwner() const { return owner_ != nullptr; }
    BOOL HasGroup() const { return group_ != nullptr; }
    BOOL HasDacl() const { return !dacl_.Empty(); }
    BOOL HasSacl() const { return !sacl_.Empty(); }
    // New copies (free with TQdelete); null when none.
    PSID CopyOwnerSid() const;
    PSID CopyGroupSid() const;

    const SecAceList& Dacl() const { return dacl_; }
    const SecAceList& Sacl() const { return sacl_; }

  private:
    friend DWORD ParseSecurityText(const char* text, CSecInfo* infoM, CSecInfo* infoI);
    PSID owner_ = nullptr;
    PSID group_ = nullptr;
    SecAceList dacl_{true};
    SecAceList sacl_{false};
};

// Fills infoM from lines of scope M and infoI from lines of scope I; 0 or the
// first error.
DWORD ParseSecurityText(const char* text, CSecInfo* infoM, CSecInfo* infoI);

class CSecDesc {
  public:
    explicit CSecDesc(BOOL own);
    ~CSecDesc();
    CSecDesc(const CSecDesc&) = delete;
    CSecDesc& operator=(const CSecDesc& other);

    BOOL IsOwn() const { return own_; }
    PSECURITY_DESCRIPTOR GetDescriptor() const { return sd_; }
    // Copies any valid descriptor (absolute or self-relative; null frees).
    DWORD Set(PSECURITY_DESCRIPTOR sd);
    // Copies self-relative bytes read from outside (a stored segment, a
    // client), checking first that every part lies within the length.
    DWORD SetSelfRelative(const BYTE* bytes, DWORD length);
    // A new self-relative copy (free with TQdelete); null and 0 without one.
    DWORD GetSelfRelative(BYTE** bytes, DWORD* length) const;
    // A copy of the other's DACL alone, then Complete.
    DWORD CopyFrom(const CSecDesc& other, BOOL useCallingThread);
    // A copy of the whole descriptor (owner, group, DACL and SACL), then
    // Complete; a holder copied onto itself keeps its bytes.
    DWORD CopyWhole(const CSecDesc& other, BOOL useCallingThread);
    // Fills in a missing owner (the client's token user), group (S-1-1-513)
    // and DACL (a null DACL).
    DWORD Complete(BOOL useCallingThread);
    DWORD SetFromInfo(const CSecInfo& info, DWORD flags, DWORD filter, BOOL useCallingThread);
    // The same for callers holding the client's token: a missing owner becomes
    // that token's user (a null token: the impersonated RPC client).
    DWORD SetFromInfo(const CSecInfo& info, DWORD flags, DWORD filter, HANDLE token);
    // Appends the lines of `parts` to the text in buffer (size bytes, kept
    // zero-terminated). entries counts every entry that has a line, written
    // those written; the first line that does not fit ends the writing.
    DWORD ToText(char* buffer, DWORD size, DWORD parts, DWORD* entries, DWORD* written,
                 DWORD filter) const;
    // token null: the calling RPC client's.
    DWORD AccessCheck(DWORD desired, HANDLE token, DWORD* granted) const;
    BOOL Equals(const CSecDesc& other) const;

  private:
    void Free();
    DWORD Change(const CSecInfo& info, DWORD flags, DWORD filter, HANDLE token,
                 BOOL useCallingThread);
    DWORD CompleteWith(HANDLE token, BOOL useCallingThread);
    SECURITY_DESCRIPTOR* sd_ = nullptr;
    BOOL own_;
};

// 1 when the token (null: the calling RPC client's) holds the account's SID
// among its groups.
BOOL IsGroupMember(const char* name, const char* domain, HANDLE token);
// The account's SID (free with TQdelete) and type, or null.
PSID FindAccountSid(const char* name, const char* domain, SID_NAME_USE* type);
// A copy of the token user's SID (free with TQdelete) of the calling thread,
// or of the impersonated RPC client unless useCallingThread; null on failure.
PSID GetTokenUserSid(BOOL useCallingThread);
// Builds the default DACL (once); 0.
DWORD InitDefaultDacl();
PACL GetDefaultDacl();
BOOL SidEquals(PSID a, PSID b);
BOOL AclEquals(PACL a, PACL b);
