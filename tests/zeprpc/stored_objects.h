// Stored objects for the client-interface tests: document-table rows made
// through the query engine of this process, each with the descriptor that
// grants Everyone the server rights a case asks for (owner and group an
// account no caller is, so ownership grants nothing).
#pragma once

#include <string>

#include "platform/nttypes.h"
#include "tqmisc/uuid.h"

struct StoredObject {
    std::string id;  // the 8-4-4-4-12 text
    std::string parent = "0";
    SHORT classID = 5;
    std::string name;
    // Server rights Everyone is granted; 0: no descriptor at all.
    DWORD everyoneRights = 0;
    // Text columns filled to their widths (description 40, format 32,
    // createdBy and mostRecentUpdateBy 24), for rows of a known length.
    bool wide = false;
};

// The n-th test id, "5E000000-0000-0000-0000-<n as 12 hex digits>".
std::string StoredObjectId(unsigned n);
// Stores the row (insert); 0 or the engine's status.
DWORD StoreObject(const StoredObject& object);
