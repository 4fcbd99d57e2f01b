// The drive schedulers (`EngineMigrator`, the Migrator crowds see through
// crowd.h): one per jukebox, scheduling its drives, and one for the fixed
// disks ("FixedDisk"), scheduling the crowds of volumes on fixed disks and
// multi-volume drives. Crowds that want a drive are posted to the queue;
// each pass of the Migrator's thread takes them in, runs a due inventory,
// re-prioritises on its timer or a reschedule message, hands free drives to
// the most urgent ready crowds and asks less urgent running ones to stop.
//
// Only the Migrator's own thread touches its crowd list, its inventory state
// and (through the crowds it starts and dismounts) its drives in use; other
// threads reach it through SendCrowd alone. It holds no lock of its own
// while it waits, mounts, dismounts or inventories; it takes a crowd's lock
// around the stops it asks for.
//
// Where the scheduling mends what would stall:
// - The fixed-disk Migrator has no jukebox to inventory: a crowd whose
//   serial-number check fails is abandoned and stopped by force and its
//   volume taken out of use (Volume::StopUse); its work waits until the
//   volume's agent is resumed, and the other crowds go on.
// - Before an inventory, a jukebox Migrator takes back the drives crowds
//   hold while not running (a ready crowd after a failed mount, a crowd
//   whose dismount failed), so the inventory is not held for ever.
// - A failed inventory is reported ("Inventory Failed") and retried at most
//   once per ReprioritizeInterval; meanwhile that jukebox starts no crowd,
//   its volumes in slots are offline (rows written) until an inventory
//   finds them again, and every other Migrator goes on.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "hss/crowd.h"
#include "hss/msgque.h"
#include "hss/timer.h"
#include "tqmisc/llist.h"
#include "tqmisc/root.h"
#include "tqmisc/thread.h"

class MigrationJukebox;
class Volume;

class EngineMigrator : public Migrator, public Thread, public root {
  public:
    // jukebox: the jukebox whose drives it schedules, or null for the
    // fixed-disk Migrator. Joins the global Migrator list.
    EngineMigrator(MigrationJukebox* jukebox, WORD driveCount);
    // Fatal while its thread runs ("migrator destroyed"); leaves the list.
    ~EngineMigrator() override;

    // On the creating thread: verifies the jukebox ("Jukebox %s did not
    // verify against database" and an inventory due when it fails),
    // reconciles its volumes when no inventory is due and starts the timer
    // at the Director's wait. 0.
    DWORD Init() override;
    // Names the thread, then waits (at most the wait) and runs a pass,
    // until killed.
    DWORD Main() override;

    void SendCrowd(Crowd* crowd) override;
    void CountDriveInUse(LONG change) override;

    // One scheduling pass (Main's step after the wait; tests step it).
    void RunPass();

    WORD GetDriveCount() const { return driveCount_; }
    LONG GetDrivesInUse() const { return drivesInUse_.load(); }
    bool IsInventoryPending() const { return inventoryPending_.load(); }
    DWORD GetWait() const { return wait_; }
    MigrationJukebox* GetJukebox() const { return jukebox_; }
    // The crowds known to the Migrator, most urgent first (its thread only).
    const std::vector<Crowd*>& Crowds() const { return crowds_; }
    // Walks done and crowds asked during them (for tests and benchmarks).
    DWORD GetWalks() const { return walks_.load(); }

  private:
    void Insert(Crowd* crowd);
    void Erase(Crowd* crowd);
    // The crowd list position of the next crowd after `from` that is
    // stopping or is asked to stop; npos when none.
    size_t StopNext(size_t from);
    void ScheduleInventory();
    void ReconcileVolumes(BOOL afterInventory);
    // The volumes whose cabinet device is this Migrator's jukebox.
    std::vector<Volume*> JukeboxVolumes();
    // After a failed inventory: the jukebox's volumes out of use.
    void TakeVolumesOffline();
    void Reprioritize();
    // The inventory's turn of a pass: false when the pass ends here.
    bool RunInventory();
    // Drives held by crowds that are not running, given back first.
    void ReclaimIdleDrives();
    // The drive of a crowd whose release failed, dropped from the count.
    void DropDrive(Crowd* crowd);
    void FixedDiskFailure(Crowd* crowd, LONG status);
    void Trace(const char* text);

    static constexpr size_t npos = static_cast<size_t>(-1);

    msgque queue_;
    root marker_;  // the reschedule message in the queue
    MigrationJukebox* jukebox_;
    std::vector<Crowd*> crowds_;  // the thread's own: ascending priority
    std::unique_ptr<Timer> timer_;
    DWORD wait_ = 0;
    std::atomic<LONG> drivesInUse_{0};
    const WORD driveCount_;
    std::atomic<bool> inventoryPending_{false};
    bool inventoryFailed_ = false;
    DWORD lastInventoryTick_ = 0;
    std::atomic<DWORD> walks_{0};
};

// The global Migrator list, in order of construction.
llist& MigratorList();

// Installs the engine: the Director, Merger and Migrator hooks of the
// storage start-up and shutdown, and the jukebox Migrator hooks. Called
// before hssInit.
void InstallMigrationEngine();
