// VolumeSet::RemoveVolume: a volume's documents lose their copies there (or
// are deleted), its row goes and it leaves the set and the volume list.
//
// The walk over the documents runs without the set's lock: each document
// is changed under its own lock, and a writer or passport holding a
// document lock may be waiting for the set's lock to choose a volume, so
// holding the set's lock across the walk could deadlock with it. The volume
// is already out of every choice meanwhile (its exclusive agent and its
// being-deleted mark); only taking the member out holds the set's lock.
#include <cstring>

#include "hss/account.h"
#include "hss/migrant.h"
#include "hss/ocache.h"
#include "hss/passport.h"
#include "hss/volrow.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstring.h"
#include "tqmisc/uuid.h"
#include "tqmisc/vmarray.h"
#include "tqqe/qesearch.h"
#include "tqqe/qesql.h"
#include "tqqe/qeupdate.h"

namespace {
constexpr const char* MODULE = "volremove";

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// One document's copies on the volume gone, or the document itself.
LONG RemoveDocument(const Uuid& id, Volume* volume, BOOL deleteDocuments) {
    OCache* cache = GetObjectCache();
    Occupant* occupant = cache ? cache->Acquire(id, OCACHE_MIGRANT) : nullptr;
    if (occupant == nullptr) {
        REPORT(HSM_ERROR_NO_MEMORY, ERR_ALL, "acquire migrant in removing volume");
        return TQ_ERROR_NO_MEMORY;
    }
    auto* migrant = static_cast<Migrant*>(occupant);
    LONG status = migrant->Initialize(nullptr, TRUE);
    if (status == HSM_ERROR_NOT_STORED) {
        // No copy left anywhere: nothing of it on this volume either.
        status = 0;
    } else if (status != 0) {
        REPORT(status, ERR_ALL, "init migrant in removing volume");
    } else {
        Account* account = migrant->GetAccount();
        if (deleteDocuments && account != nullptr && account->GetID() != 0) {
            FILETIME token = {0, 0};
            status = migrant->DocumentDelete(&token, TRUE);
            if (status != 0) REPORT(status, ERR_ALL, "can't destroy a document in deleting volume");
        } else {
            status = migrant->DestroyImmigrantsOnVolume(volume);
            if (status != 0) REPORT(status, ERR_ALL, "can't destroy a document on removed volume");
        }
    }
    cache->Return(occupant);
    return status;
}
}  // namespace

LONG VolumeSet::RemoveVolume(const char* name, BOOL deleteDocuments) {
    if (name == nullptr || *name == '\0')
        HssFatal(HSM_ERROR_ASSERT_FAILED, "bad input argument for volume name", MODULE, __LINE__);
    Volume* volume = nullptr;
    {
        CriticalSectionGuard hold(LockSection());
        for (Volume* v : volumes_)
            if (v->keymatch(const_cast<char*>(name))) volume = v;
    }
    if (volume == nullptr) return 0;
    const std::string volumeName = volume->GetName();

    UuidList ids;
    Uuid cursor = {};
    CQString output("immigrantID\r\nA\r\n");
    for (;;) {
        ids.Clear();
        CQString criteria("immigrantVname\timmigrantVolset\timmigrantID\r\n=");
        criteria += volumeName.c_str();
        criteria += "\t=";
        criteria += name_.c_str();
        criteria += "\t>";
        qeAppendHex(cursor.bytes, sizeof cursor.bytes, criteria, false);
        criteria += "\r\n";
        CSearchQuery search;
        DWORD found =
            qeSearchToArray(criteria, output, search, ids, static_cast<LONG>(ids.GetCapacity()));
        search.ReleaseConnections();
        if (found != 0) {
            REPORT(static_cast<LONG>(found), ERR_ALL, "Build UUID list in removing volume");
            return static_cast<LONG>(found);
        }
        const DWORD count = ids.GetCount();
        if (count == 0) break;
        const auto* base = static_cast<const BYTE*>(ids.GetBase());
        for (DWORD i = 0; i < count; ++i) {
            Uuid id;
            std::memcpy(id.bytes, base + 16u * i, 16);
            if (LONG status = RemoveDocument(id, volume, deleteDocuments)) return status;
        }
        std::memcpy(cursor.bytes, base + 16u * (count - 1), 16);
    }

    std::string criteria;
    if (LONG status = VolumeRowCriteria(volumeName, name_, &criteria)) return status;
    if (DWORD status = qeDelete(criteria.c_str())) {
        REPORT(static_cast<LONG>(status), ERR_ALL,
               "delete volume from VOLUME table on removed volume");
        return static_cast<LONG>(status);
    }
    RemoveMember(volume);
    VolumeList().Remove(static_cast<root*>(volume));
    if (LONG status = Passport::ReadOfflinePassports(volume))
        REPORT(status, ERR_ALL, "Unable to restart offline requests for volume %s",
               volumeName.c_str());
    return 0;
}
