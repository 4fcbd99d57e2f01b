/*
 * Loads an object's row into a CProp record and answers questions of rights and security text from
 * the descriptors in it. ZepOpenObject comes first, and ZepGrantedRights and ZepAclText then work
 * on the record it filled. ZepFolderListCheck is the same open with a record that is thrown away.
 */
#include "zeprpc/objsec.h"

#include <cstring>

#include "tqmisc/hssstatus.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstatus.h"

const char* const ZEP_SECURITY_TEXT_HEADER =
    "Name\tFull Name\tDomain\tFocus\tSID Type\tACE Type\tAccess Mask\r\n";

namespace {

// The access-mask width of the security text: folders and queues have rights
// for their children, other objects the first five bits alone.
DWORD MaskWidth(const CProp& record) {
    SHORT cls = record.Fields().classID;
    return cls == ZEP_CLASS_FOLDER || cls == ZEP_CLASS_QUEUE ? 0xFF : 0x1F;
}

}  // namespace

DWORD ZepOpenObject(const Uuid& id, DWORD access, HANDLE token, CProp& record) {
    DWORD first = 0;
    // The first four bytes of the id mark the thread's error record, so that reports made from
    // here on can be tied to the object.
    std::memcpy(&first, id.Data(), sizeof first);
    ErrorSetObject(ErrorThreadRecord(), first);
    DWORD status = record.Load(id);
    if (status == HSM_ERROR_DOCUMENT_NOT_FOUND) return HSM_ERROR_NOT_STORED;
    // With access 0 the record is loaded and no right is checked.
    if (status != 0 || access == 0) return status;
    DWORD granted = 0;
    return record.SecurityDescriptor().AccessCheck(access, token, &granted);
}

DWORD ZepGrantedRights(const CProp& record, HANDLE token, DWORD* granted) {
    *granted = 0;
    return record.SecurityDescriptor().AccessCheck(ZEP_RIGHT_MAXIMUM, token, granted);
}

DWORD ZepAclText(const CProp& record, DWORD flags, char* buffer, DWORD size, DWORD* entries,
                 DWORD* lines) {
    *entries = 0;
    *lines = 0;
    const size_t header = std::strlen(ZEP_SECURITY_TEXT_HEADER);
    // The extra byte is for the terminating zero. The header is written before the flags are
    // tested, so a call with neither descriptor flag fails but leaves a valid string.
    if (!buffer || size < header + 1) return TQ_ERROR_INVALID_ARGUMENT;
    std::memcpy(buffer, ZEP_SECURITY_TEXT_HEADER, header + 1);
    if ((flags & (ZEP_ACL_OWN | ZEP_ACL_CHILDREN)) == 0) return TQ_ERROR_INVALID_ARGUMENT;
    const DWORD width = MaskWidth(record);
    // The object's own descriptor comes first, then its children's. The counts are added before
    // the status is tested, so they include what was written before a failure.
    for (const CSecDesc* sd : {&record.SecurityDescriptor(), &record.ChildSecurityDesc()}) {
        DWORD bit = sd == &record.SecurityDescriptor() ? ZEP_ACL_OWN : ZEP_ACL_CHILDREN;
        if ((flags & bit) == 0) continue;
        DWORD e = 0, w = 0;
        DWORD status = sd->ToText(buffer, size, flags, &e, &w, width);
        *entries += e;
        *lines += w;
        if (status != 0) return status;
    }
    return 0;
}

DWORD ZepFolderListCheck(const Uuid& folder, DWORD access) {
    CProp record;
    return ZepOpenObject(folder, access, nullptr, record);
}
