// The storage manager's start-up and shutdown (`hssInit`, `hssShutdown`).
// Start-up comes in levels, each run once per process and in order: 1 the
// configuration from the registry (object cache, volume sets, compartments
// with their drives and jukeboxes, accounts), 2 one volume per VOLUME row in
// its set and cabinet slot, 3 the migration engine's director and fixed-disk
// migrator and every drive started, 4 the drives mounted, 5 the migrator
// threads, 6 the comptroller. The service asks for 255 (all of them); the
// console commands ask for the level they need. Neither call takes a lock:
// the service core calls them from one thread at a time.
#pragma once

#include <atomic>

#include "platform/nttypes.h"

enum StorageStartupLevels : LONG {
    HSS_LEVEL_REGISTRY = 1,
    HSS_LEVEL_VOLUMES = 2,
    HSS_LEVEL_DEVICES = 3,
    HSS_LEVEL_MOUNTED = 4,
    HSS_LEVEL_THREADS = 5,
    HSS_LEVEL_COMPTROLLER = 6,
    HSS_LEVEL_ALL = 255,
};

// The memory estimate of one cached document, which sizes the object cache.
constexpr DWORD HSS_BYTES_PER_OCCUPANT = 3426;
constexpr DWORD HSS_ACCOUNT_NAME_SIZE = 33;  // 32 characters and the zero
// The output columns of the VOLUME search of level 2.
constexpr char HSS_VOLUME_COLUMNS[] =
    "volLedger\tvolTLM\tvolLastShortName\tvolClusterSize\tvolSer\tvolName\tvolSet\t"
    "volCabinetName\tvolCabinetLocation\tvolAssimState\tvolLastWritten";

// Brings the storage manager up to the level (1 to 6; above 6: every level,
// recorded as 255); levels reached already are skipped. Level 1 runs at the
// first call whatever is asked, so 0 or less runs it alone. 0, or the first
// failing status (the recorded level is then the last level completed).
// Configuration faults are fatal reports.
LONG hssInit(LONG level);
// The final flush (a failure is returned at once and nothing else is done),
// then every enabled jukebox's shutdown (front-panel policy); with kill the
// engine's threads are ended. 0 or the flush's status.
LONG hssShutdown(BOOL kill);

// The highest level reached: 0 before the first call, then 1 to 6 or 255.
LONG GetStorageLevel();

// The inventory-needed flag: set at level 2 when a volume row names a
// cabinet that does not exist (the console inventory of every jukebox sets
// it too), and handed to every drive's Start at level 3.
extern std::atomic<DWORD> InventoryNeededFlag;

// The DefaultAccount name as level 1 read it (32 characters at most); the
// account of documents that name none.
const char* GetDefaultAccountName();

// What start-up and shutdown call of the migration engine: its director and
// mergers, the fixed-disk migrator, every migrator's thread, the comptroller
// and its flushes. The engine installs them; a hook left null is a part not
// built into this server, and the level says so and goes on without it (a
// jukebox then stays unstarted: its Start needs the engine's migrator
// hooks, SetMigratorHooks in migjukebox.h).
struct StorageEngineHooks {
    // Level 3: makes the director and initialises it with this default
    // number of merger threads (the MigrationThreads setting overrides it);
    // the director starts the mergers. Its status is not looked at.
    LONG (*startDirector)(DWORD defaultMergers) = nullptr;
    // Level 3: makes the fixed-disk migrator for the count of magnetic
    // drives, initialises it and installs it (SetFixedDiskMigrator); 0 or
    // the initialisation's status, which start-up returns.
    LONG (*createFixedDiskMigrator)(WORD magneticDrives) = nullptr;
    // Level 5: starts the thread of every migrator of the engine's list.
    void (*startMigratorThreads)() = nullptr;
    // Level 6: makes the comptroller and starts its thread; 0 or the
    // thread start's status, which start-up returns.
    LONG (*startComptroller)() = nullptr;
    // Shutdown: Comptroller::FlushCaches, null while no comptroller exists
    // (the object cache is then flushed directly).
    LONG (*flushCaches)(BOOL final) = nullptr;
    // Shutdown with kill: ends the comptroller's thread, then every
    // migrator's, then every merger's.
    void (*killThreads)() = nullptr;
};
void SetStorageEngineHooks(const StorageEngineHooks& hooks);
StorageEngineHooks GetStorageEngineHooks();
