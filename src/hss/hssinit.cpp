/*
 * Brings the storage manager up one level at a time and shuts it down again. hssInit compares the
 * wanted level with reachedLevel, runs the missing Level functions in order and records each.
 * Levels hand their results on through shared lists: volume sets and devices from the registry are
 * what the VOLUME rows are placed into, and the devices are then started and mounted. The
 * migration engine is reached only through the hooks, so those must be installed before the level
 * that calls them; a null hook is announced and skipped.
 */
#include "hss/hssinit.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hss/account.h"
#include "hss/budget.h"
#include "hss/cabinet.h"
#include "hss/compart.h"
#include "hss/device.h"
#include "hss/insagent.h"
#include "hss/jukebox.h"
#include "hss/ledger.h"
#include "hss/mednt.h"
#include "hss/migrant.h"
#include "hss/ocache.h"
#include "hss/passport.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/llist.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qeschema.h"
#include "tqqe/qesearch.h"

std::atomic<DWORD> InventoryNeededFlag{0};

namespace {
constexpr const char* MODULE = "hssinit";
// Volume-set and compartment names are enumerated with this buffer.
constexpr DWORD kKeyNameChars = 260;
// The largest LONG, so the row limit does not cut the volume search short.
constexpr LONG kAllRows = 2147483647;

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

std::atomic<LONG> reachedLevel{0};
char defaultAccountName[HSS_ACCOUNT_NAME_SIZE] = {};

// Each hook is atomic by itself, but the set is not: a reader running alongside
// SetStorageEngineHooks could meet old and new hooks mixed. Install them before start-up.
std::atomic<LONG (*)(DWORD)> startDirector{nullptr};
std::atomic<LONG (*)(WORD)> createFixedDiskMigrator{nullptr};
std::atomic<void (*)()> startMigratorThreads{nullptr};
std::atomic<LONG (*)()> startComptroller{nullptr};
std::atomic<LONG (*)(BOOL)> flushCaches{nullptr};
std::atomic<void (*)()> killThreads{nullptr};

// Stores the level in both places that need it, this module's own counter and the level kept
// outside it, so that the two do not drift apart.
void Record(LONG level) {
    reachedLevel = level;
    // Inventories initialise the volumes they find from the mount level on.
    SetStorageStartupLevel(static_cast<DWORD>(level));
}

// A part of the storage manager this server is built without: said in the
// event log and on the console, so nobody takes the step for done.
void NotBuilt(const char* text) {
    // The text goes through "%s" so that a percent sign in it, say from a jukebox's name, is not
    // taken as a format.
    REPORT(0, ERR_ALL, "%s", text);
    std::printf("Storage manager: %s\n", text);
    std::fflush(stdout);
}

// The subkeys of a key under HSM, each opened, handed to `each` with its
// name and closed: 0, the first failure, or the fatal report `none` when the
// key cannot be opened or has no subkey.
template <typename Each>
LONG EachSubkey(RegKey& parent, const char* none, Each each) {
    HKEY handle = parent.Open(false);
    if (handle == nullptr) HssFatal(HSM_ERROR_INCONSISTENT_CONFIGURATION, none, MODULE, __LINE__);
    DWORD count = 0;
    // The keys are enumerated by index, so the callback must not add or delete subkeys of this
    // key: the indexes would shift and a key could be skipped or seen twice.
    for (DWORD i = 0;; ++i) {
        char name[kKeyNameChars] = {};
        // Set anew each round because RegEnumKeyExA overwrites it with the length of the name
        // found. After "ARCHIVE" it would hold 7, too small for the next longer name.
        DWORD chars = sizeof name;
        LONG status = RegEnumKeyExA(handle, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (status == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
        if (status != ERROR_SUCCESS) return status;
        if (LONG failed = each(handle, name)) return failed;
        ++count;
    }
    if (count == 0) HssFatal(HSM_ERROR_INCONSISTENT_CONFIGURATION, none, MODULE, __LINE__);
    return 0;
}

LONG LoadVolumeSets() {
    return EachSubkey(Settings::VolsetsKey, "No Volsets", [](HKEY, const char* name) -> LONG {
        RegKey key(&Settings::VolsetsKey, name);
        // Open yields a handle and no status, so a set that cannot be opened gets this one, which
        // ends the enumeration and level 1.
        if (key.Open(false) == nullptr) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        VolumeSet* set = new (std::nothrow) VolumeSet(name);
        if (set == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "volset", MODULE, __LINE__);
        LONG status = set->ReadRegistry(&key);
        key.Close();
        return status;
    });
}

LONG LoadCompartments() {
    InstallCompartments();
    return EachSubkey(Settings::CompartmentsKey, "No Compartments",
                      [](HKEY parent, const char* name) -> LONG {
                          HKEY key = nullptr;
                          LONG status = RegOpenKeyExA(parent, name, 0, KEY_READ, &key);
                          if (status != ERROR_SUCCESS) return status;
                          Compartment* compartment = new (std::nothrow) Compartment(name);
                          if (compartment == nullptr)
                              HssFatal(HSM_ERROR_NO_MEMORY, "compartment", MODULE, __LINE__);
                          status = compartment->Configure(key);
                          const LONG closed = RegCloseKey(key);
                          // The key is closed whether or not Configure succeeded, and a Configure
                          // failure takes precedence over one from the close.
                          return status != 0 ? status : closed;
                      });
}

LONG LevelRegistry() {
    SetMinDBReads(Settings::HSM::MinDBReads.GetBool() != 0);
    LoadAutoFormatSetting();
    // The documents' own classes go in before anything can load a document:
    // the cache makes migrants, copies reach their passports, and a volume
    // mounted at level 4 replays its intent log through the documents.
    SetMigrantFactory(MakeMigrant);
    InstallPassports();
    // Passports wait in their volumes' INS agents; a replay at level 4 may
    // already submit one.
    InstallInsAgents();
    SetLogReplayFunction(ReplayLoggedIntent);
    CreateObjectCache();
    // Every set loaded keeps a budget with its thresholds.
    InstallBudgets();
    if (LONG status = LoadVolumeSets()) return status;
    if (LONG status = LoadCompartments()) return status;
    // Without the Accounts key the name stays empty. A longer name is cut to fit the buffer: of 40
    // characters the first 32 remain, followed by the zero.
    if (Settings::AccountsKey.Open(false) != nullptr)
        std::snprintf(defaultAccountName, sizeof defaultAccountName, "%s",
                      Settings::Accounts::DefaultAccount.GetText().c_str());
    // The accounts, the default one and "Belvorane" with ID 0; every fault
    // is a fatal report there.
    return LoadAccounts();
}

// The VOLUME row's output columns, looked up once for all the rows.
struct VolumeColumns {
    const QeProperty* name = qeFindProperty("volName");
    const QeProperty* set = qeFindProperty("volSet");
    const QeProperty* cabinetName = qeFindProperty("volCabinetName");
    const QeProperty* location = qeFindProperty("volCabinetLocation");
    const QeProperty* serial = qeFindProperty("volSer");
    const QeProperty* lastShortName = qeFindProperty("volLastShortName");
    const QeProperty* clusterSize = qeFindProperty("volClusterSize");
    const QeProperty* assimState = qeFindProperty("volAssimState");
    const QeProperty* lastWritten = qeFindProperty("volLastWritten");
    const QeProperty* tlm = qeFindProperty("volTLM");
    const QeProperty* ledger = qeFindProperty("volLedger");
};

// One VOLUME row into a volume of its set and, when its row names one, its
// cabinet slot.
LONG PlaceVolume(CSearchQuery& search, const VolumeColumns& c) {
    // Everything starts zeroed, so a column that the search leaves unfilled reads as empty text or
    // 0. The extra byte keeps a text that fills its whole column terminated.
    char name[VOLUME_NAME_BYTES + 1] = {};
    char setName[VOLUME_NAME_BYTES + 1] = {};
    char cabinetName[CABINET_NAME_SIZE + 1] = {};
    char location[CABINET_NAME_SIZE + 1] = {};
    search.GetColumnValue(c.name, name);
    search.GetColumnValue(c.set, setName);
    search.GetColumnValue(c.cabinetName, cabinetName);
    search.GetColumnValue(c.location, location);
    LONG serial = 0;
    LONG lastShortName = 0;
    LONG clusterSize = 0;
    signed char assimState = 0;
    signed char lastWritten = 0;
    ULONGLONG tlm = 0;
    BYTE ledger[64] = {};
    search.GetColumnValue(c.serial, &serial);
    search.GetColumnValue(c.lastShortName, &lastShortName);
    search.GetColumnValue(c.clusterSize, &clusterSize);
    search.GetColumnValue(c.assimState, &assimState);
    search.GetColumnValue(c.lastWritten, &lastWritten);
    search.GetColumnValue(c.tlm, &tlm);
    search.GetColumnValue(c.ledger, ledger);

    // The set must have been loaded by level 1. A row naming an unknown set means that registry
    // and database disagree, which is fatal and not skipped.
    VolumeSet* set = FindVolumeSet(setName);
    if (set == nullptr)
        HssFatal(HSM_ERROR_INCONSISTENT_CONFIGURATION, "volset not found", MODULE, __LINE__);
    MediaNT* volume = new (std::nothrow)
        MediaNT(name, set, SpaceRecordFromBytes(ledger), static_cast<DWORD>(lastShortName),
                FileTimeFromUInt64(tlm), TRUE);
    if (volume == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "volume", MODULE, __LINE__);
    // A refusal ends level 2, because LevelVolumes stops at the first row with a non-zero status.
    // The volume is taken off the list before it is discarded, or the list would keep a dangling
    // pointer.
    if (LONG status = set->AddVolume(volume, lastWritten != 0 ? TRUE : FALSE)) {
        // By the object: a find by the names would take the listed volume
        // whose name the set refused.
        VolumeList().Remove(static_cast<root*>(volume));
        DiscardVolume(volume);
        return status;
    }
    // Passing through unsigned char prevents sign extension: a stored byte 0xFF reads as -1 and
    // becomes 255, not 4294967295.
    volume->SetAssimState(static_cast<DWORD>(static_cast<unsigned char>(assimState)));
    volume->SetSerialNumber(static_cast<DWORD>(serial));
    volume->SetClusterSize(static_cast<DWORD>(clusterSize));
    REPORT(0, ERR_TRACE, "Volume %s pre-configured into volset %s", volume->GetName(),
           set->GetName());
    // A volume without a cabinet keeps its state as it is. LevelDevices later marks as offline
    // every volume whose state is still unknown.
    if (cabinetName[0] == '\0') return 0;

    auto* cabinet = static_cast<Cabinet*>(CabinetList().Find(cabinetName));
    if (cabinet == nullptr) {
        // A configured jukebox that is disabled is never opened and has no
        // cabinet: its volumes are offline until it is enabled, and the
        // other jukeboxes need no inventory for them.
        Device* device = static_cast<Device*>(DeviceList().Find(cabinetName));
        if (device != nullptr && device->GetType() == DEVICE_JUKEBOX && device->IsDisabled()) {
            REPORT(HSM_ERROR_DEVICE_NOT_FOUND, ERR_ALL,
                   "Volume %s is in disabled jukebox %s and is offline", volume->GetName(),
                   cabinetName);
            volume->SetState(VOLUME_STATE_OFFLINE, nullptr);
            return 0;
        }
        REPORT(HSM_ERROR_CARTRIDGE_CONFLICT, ERR_ALL, "Cabinet %s not found", cabinetName);
        // A missing cabinet does not stop start-up. The flag makes LevelDevices pass TRUE to each
        // Start it calls, and the volume's state is left for that level to settle.
        InventoryNeededFlag = 1;
        return 0;
    }
    if (cabinet->Preconfigure(location, volume) != 0)
        REPORT(HSM_ERROR_CARTRIDGE_CONFLICT, ERR_ALL,
               "Cabinet %s has a slot conflict at location %s", cabinetName, location);
    // The volume learns its jukebox in two ways, as its cabinet's device and as the device of its
    // new state; keep both in step.
    Device* jukebox = cabinet->GetJukebox();
    volume->SetCabinetDevice(jukebox);
    volume->SetState(VOLUME_STATE_IN_CABINET, jukebox);
    return 0;
}

LONG LevelVolumes() {
    CSearchQuery search;
    // Keeps a row's failure apart from the search's own. If PlaceVolume returns 5, the loop
    // breaks, the lambda still returns 0, and 5 comes back through this variable. A search failure
    // takes precedence.
    LONG placed = 0;
    const DWORD status = qeCatch([&] {
        if (DWORD begun = search.SearchBegin("", HSS_VOLUME_COLUMNS, kAllRows)) return begun;
        const VolumeColumns columns;
        while (search.GetNextRow())
            if ((placed = PlaceVolume(search, columns)) != 0) break;
        return DWORD{0};
    });
    // Placed after the qeCatch, so the connections are released both when the search fails and
    // when a row stops the loop.
    search.ReleaseConnections();
    return status != 0 ? static_cast<LONG>(status) : placed;
}

// A multi-volume device counts as magnetic, so it is included in the number given to the
// fixed-disk migrator.
bool Magnetic(const Device* d) {
    return d->GetType() == DEVICE_FIXED_DISK || d->GetType() == DEVICE_MULTIVOL;
}

LONG LevelDevices() {
    // Works on a copy of the list, so the counts and the starts below go over the same devices
    // even if the list changes in between.
    const std::vector<Device*> devices = SnapshotOf<Device>(DeviceList());
    WORD magnetic = 0;
    WORD optical = 0;
    for (Device* d : devices) {
        // Disabled devices and jukeboxes add nothing to the counts. Two fixed disks, one
        // multi-volume device and three optical drives give magnetic 3 and optical 3: the director
        // gets 6, the fixed-disk migrator 3.
        if (d->IsDisabled()) continue;
        if (Magnetic(d)) ++magnetic;
        if (d->GetType() == DEVICE_OPTICAL) ++optical;
    }
    if (auto director = startDirector.load())
        director(static_cast<DWORD>(magnetic) + optical);
    else
        NotBuilt("migration is not built into this server: no director and no merger threads");
    // Director and fixed-disk migrator come before any Start. If the migrator fails, the level
    // ends here with no device started.
    if (auto fixedDisk = createFixedDiskMigrator.load()) {
        if (LONG status = fixedDisk(magnetic)) return status;
    } else {
        NotBuilt("migration is not built into this server: no fixed-disk migrator");
    }

    // Read once before the loop, so all jukeboxes are treated alike.
    const bool jukeboxesCanStart = GetMigratorHooks().create != nullptr;
    const BOOL inventory = InventoryNeededFlag.load() != 0 ? TRUE : FALSE;
    for (Device* d : devices) {
        // Only an enabled jukebox is held back for lack of the engine. A disabled one fails this
        // test and goes on to Start like any other device.
        if (d->GetType() == DEVICE_JUKEBOX && !d->IsDisabled() && !jukeboxesCanStart) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "jukebox %s is not started: migration is not built into this server "
                          "(no cartridge inventory, no optical copies)",
                          d->GetName());
            NotBuilt(text);
            continue;
        }
        d->Start(inventory);
    }
    // Must follow the starts: a volume that got a state from level 2 or from a device's Start
    // keeps it, and only those still unknown become offline.
    for (Volume* v : SnapshotOf<Volume>(VolumeList())) {
        if (v->GetState() != VOLUME_STATE_UNKNOWN) continue;
        REPORT(HSM_ERROR_VOLUME_NOT_FOUND, ERR_TRACE_LOG, "Volume %s is offline", v->GetName());
        v->SetState(VOLUME_STATE_OFFLINE, nullptr);
    }
    return 0;
}

// Mounts only the enabled drives of the three kinds listed, leaving jukeboxes out. It returns
// nothing, so a drive that fails to mount does not keep start-up from going on.
void LevelMounted() {
    for (Device* d : SnapshotOf<Device>(DeviceList())) {
        const DWORD kind = d->GetType();
        if (d->IsDisabled()) continue;
        if (kind == DEVICE_FIXED_DISK || kind == DEVICE_OPTICAL || kind == DEVICE_MULTIVOL)
            d->Mount(nullptr);
    }
}

void LevelThreads() {
    // The accounts are checked before the migrator threads start, so the check does not run
    // alongside their work.
    for (Account* a : SnapshotOf<Account>(AccountList())) a->CheckCompartments();
    if (auto start = startMigratorThreads.load())
        start();
    else
        NotBuilt("migration is not built into this server: no migrator threads run");
    // Gives up the rest of the time slice, so that threads just started get a chance to run.
    Sleep(0);
}

LONG LevelComptroller() {
    // The budgets are logged before the comptroller starts. If its start fails, level 6 is not
    // recorded, and the next hssInit that asks for it logs them again.
    for (VolumeSet* s : SnapshotOf<VolumeSet>(VolumeSetList())) s->LogBudget();
    if (auto start = startComptroller.load()) {
        if (LONG status = start()) return status;
    } else {
        NotBuilt(
            "the comptroller is not built into this server: no grooming, no periodic cache "
            "flushes");
    }
    Sleep(0);
    return 0;
}

}  // namespace

LONG GetStorageLevel() {
    return reachedLevel.load();
}

// Points to a buffer that lives as long as the process, so callers need not copy or free it. It is
// empty until level 1 has read the name.
const char* GetDefaultAccountName() {
    return defaultAccountName;
}

// Replaces the whole set: a member left null clears the hook installed before. To change a single
// hook, start from GetStorageEngineHooks and pass the altered set back.
void SetStorageEngineHooks(const StorageEngineHooks& hooks) {
    startDirector = hooks.startDirector;
    createFixedDiskMigrator = hooks.createFixedDiskMigrator;
    startMigratorThreads = hooks.startMigratorThreads;
    startComptroller = hooks.startComptroller;
    flushCaches = hooks.flushCaches;
    killThreads = hooks.killThreads;
}

StorageEngineHooks GetStorageEngineHooks() {
    StorageEngineHooks hooks;
    hooks.startDirector = startDirector.load();
    hooks.createFixedDiskMigrator = createFixedDiskMigrator.load();
    hooks.startMigratorThreads = startMigratorThreads.load();
    hooks.startComptroller = startComptroller.load();
    hooks.flushCaches = flushCaches.load();
    hooks.killThreads = killThreads.load();
    return hooks;
}

LONG hssInit(LONG level) {
    // The wanted level is not tested here, since all other levels build on this one. A first
    // hssInit(2) runs levels 1 and 2; a later hssInit(255) then runs 3 to 6 and records 255.
    if (reachedLevel.load() < HSS_LEVEL_REGISTRY) {
        if (LONG status = LevelRegistry()) return status;
        Record(HSS_LEVEL_REGISTRY);
    }
    if (level >= HSS_LEVEL_VOLUMES && reachedLevel.load() < HSS_LEVEL_VOLUMES) {
        // Returning before Record leaves the level unreached, so the next call runs it again from
        // its beginning.
        if (LONG status = LevelVolumes()) return status;
        Record(HSS_LEVEL_VOLUMES);
    }
    if (level >= HSS_LEVEL_DEVICES && reachedLevel.load() < HSS_LEVEL_DEVICES) {
        if (LONG status = LevelDevices()) return status;
        Record(HSS_LEVEL_DEVICES);
    }
    if (level >= HSS_LEVEL_MOUNTED && reachedLevel.load() < HSS_LEVEL_MOUNTED) {
        // Recorded first: inventories that the mounts start initialise the
        // volumes they find.
        Record(HSS_LEVEL_MOUNTED);
        LevelMounted();
    }
    if (level >= HSS_LEVEL_THREADS && reachedLevel.load() < HSS_LEVEL_THREADS) {
        LevelThreads();
        Record(HSS_LEVEL_THREADS);
    }
    if (level >= HSS_LEVEL_COMPTROLLER && reachedLevel.load() < HSS_LEVEL_COMPTROLLER) {
        if (LONG status = LevelComptroller()) return status;
        Record(HSS_LEVEL_COMPTROLLER);
    }
    // No work belongs to this value: it only records that everything was asked for. hssInit(6)
    // runs the same levels but leaves 6 on record.
    if (level > HSS_LEVEL_COMPTROLLER && reachedLevel.load() < HSS_LEVEL_ALL) Record(HSS_LEVEL_ALL);
    return 0;
}

LONG hssShutdown(BOOL kill) {
    // The final flush: the comptroller's once it exists, else the object
    // cache's own. A failure leaves everything else as it is.
    LONG status = 0;
    // With neither a hook nor a cache there is nothing to flush; the status stays 0 and the
    // shutdown goes on.
    if (auto flush = flushCaches.load())
        status = flush(TRUE);
    else if (OCache* cache = GetObjectCache())
        status = cache->Flush(TRUE);
    if (status != 0) return status;

    for (Device* d : SnapshotOf<Device>(DeviceList())) {
        // The cast gives null for devices that are not jukeboxes, which are passed over.
        auto* jukebox = dynamic_cast<Jukebox*>(d);
        if (jukebox == nullptr || jukebox->IsDisabled()) continue;
        // A failing jukebox is reported and the loop goes on, so the others still get their
        // shutdown. The result of hssShutdown stays 0.
        if (LONG failed = jukebox->Shutdown()) {
            ErrorRecord* record = ErrorThreadRecord();
            ErrorSet(record, failed, "device shutdown", MODULE, __LINE__);
            ErrorReport(record, ERR_TRACE, 0);
        }
    }
    // Comes last, so the flush and the jukebox shutdowns run before the engine's threads are
    // ended. Without kill those threads are left running.
    if (kill) {
        if (auto end = killThreads.load()) end();
    }
    return 0;
}
