/*
 * Fills a CProp record from a StoredObject and stores it, adding long texts and an access list on
 * request; ids can be made from plain numbers.
 */
#include "stored_objects.h"

#include <cstdio>
#include <vector>

#include "platform/security.h"
#include "tqmisc/secdesc.h"
#include "tqqe/cprop.h"

std::string StoredObjectId(unsigned n) {
    char text[40];
    // Padding to twelve hex digits keeps the id at 36 characters, and distinct numbers give
    // distinct ids: 26 ends in 00000000001A.
    std::snprintf(text, sizeof text, "5E000000-0000-0000-0000-%012X", n);
    return text;
}

DWORD StoreObject(const StoredObject& o) {
    CProp record;
    Uuid id, parent;
    // An id or parent that does not parse returns 0xFFFFFFFF before anything is stored.
    if (!TextToUuid(id, o.id.c_str()) || !TextToUuid(parent, o.parent.c_str()))
        return static_cast<DWORD>(-1);
    record.SetUniqueID(id);
    record.SetParent(parent);
    record.SetClass(o.classID);
    record.SetDocumentName(o.name.c_str());
    if (o.wide) {
        record.SetDescription(std::string(40, 'd').c_str());
        record.SetFormat(std::string(32, 'f').c_str());
        record.SetCreatedBy(std::string(24, 'c').c_str());
        record.SetMostRecentUpdateBy(std::string(24, 'u').c_str());
    }
    // Zero rights skip this block, so no descriptor is set here.
    if (o.everyoneRights) {
        std::vector<BYTE> everyone, other;
        ConvertStringSidToSidA("S-1-1-0", &everyone);
        ConvertStringSidToSidA("S-1-5-21-11-22-33-1001", &other);
        // A plain byte array guarantees no alignment, which the ACL laid over it needs.
        alignas(8) BYTE aclBytes[256];
        auto* acl = reinterpret_cast<PACL>(aclBytes);
        InitializeAcl(acl, sizeof aclBytes, ACL_REVISION);
        AddAccessAllowedAce(acl, ACL_REVISION, MapAccessMask(o.everyoneRights, TRUE),
                            everyone.data());
        SECURITY_DESCRIPTOR sd;
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        // Owner and group are a second SID, so what Everyone gets comes from the single entry
        // above, not from ownership.
        SetSecurityDescriptorOwner(&sd, other.data(), FALSE);
        SetSecurityDescriptorGroup(&sd, other.data(), FALSE);
        SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
        // The descriptor holds only pointers to the list and SIDs, so Set must run while these
        // locals live.
        if (DWORD s = record.SecurityDescriptor().Set(&sd); s != 0) return s;
    }
    return record.Store(TRUE);
}
