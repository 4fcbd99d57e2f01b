// The security side of stored objects for the procedures that check or show
// an object's rights: an object (document, folder, queue or queue entry) read
// from its row with both descriptors, the caller's access to it, and its
// security text. The server document objects are not built yet, so nothing
// here opens a migrant: the row is the whole object, and changing an
// object's security is refused plainly. Thread-safe; one call per record.
#pragma once

#include "platform/handle.h"
#include "platform/nttypes.h"
#include "tqmisc/uuid.h"
#include "tqqe/cprop.h"

constexpr SHORT ZEP_CLASS_QUEUE_ENTRY = 2;
constexpr SHORT ZEP_CLASS_FOLDER = 3;
constexpr SHORT ZEP_CLASS_QUEUE = 9;

// Rights of the server's access bits.
constexpr DWORD ZEP_RIGHT_READ = 0x1;
constexpr DWORD ZEP_RIGHT_CHANGE_SECURITY = 0x8;
constexpr DWORD ZEP_RIGHT_LIST = 0x20;
constexpr DWORD ZEP_RIGHT_MAXIMUM = 0x2000000;

// Security text flags: the object's own descriptor, the one its children get.
constexpr DWORD ZEP_ACL_OWN = 0x1;
constexpr DWORD ZEP_ACL_CHILDREN = 0x2;

// The header line of every security text.
extern const char* const ZEP_SECURITY_TEXT_HEADER;

// Reads the object's row into record and checks that the caller (token null:
// the RPC client of this call) holds access (0: nothing asked). 0; 12555 when
// no object of the id is stored; 12315 when the access is not granted (never
// while AuthenticatedAccess is off); a database status.
DWORD ZepOpenObject(const Uuid& id, DWORD access, HANDLE token, CProp& record);
// The rights the caller holds on a read object (every right while security
// is off or the object has no descriptor), in the server's bits.
DWORD ZepGrantedRights(const CProp& record, HANDLE token, DWORD* granted);
// The security text of a read object: the header, then the lines of its own
// descriptor (flags 0x1) and its children's (0x2), each with the parts of
// flags 0x10-0x80, in buffer (size bytes, zero-terminated). entries counts
// the entries that have a line, lines the lines written. 12292 without 0x1
// or 0x2, or when the header does not fit.
DWORD ZepAclText(const CProp& record, DWORD flags, char* buffer, DWORD size, DWORD* entries,
                 DWORD* lines);
// The query engine's folder check for a client search: the list right on
// the folder.
DWORD ZepFolderListCheck(const Uuid& folder, DWORD access);
