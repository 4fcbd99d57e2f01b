// The Migrator's passes: the queue drained, inventories, re-prioritisation
// and the scheduling walk; and the engine's installation.
#include "hss/migrator.h"

#include <algorithm>
#include <cstdint>

#include "hss/cabinet.h"
#include "hss/device.h"
#include "hss/director.h"
#include "hss/hssinit.h"
#include "hss/migjukebox.h"
#include "hss/passport.h"
#include "hss/volume.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr const char* MODULE = "migrator";

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

void SetObject(const void* object) {
    ErrorSetObject(ErrorThreadRecord(),
                   static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(object)));
}

DWORD DirectorWait() {
    if (EngineDirector* director = GetEngineDirector()) return director->GetReprioritizeWait();
    return Settings::HSM::ReprioritizeInterval.GetNumber() * 1000u / 2u;
}

const char* NameOf(MigrationJukebox* jukebox) {
    return jukebox ? jukebox->GetName() : "FixedDisk";
}
}  // namespace

llist& MigratorList() {
    // Never destroyed: its members live until the process ends, and the
    // list's destruction at exit would find them there.
    static llist* list = new llist;
    return *list;
}

EngineMigrator::EngineMigrator(MigrationJukebox* jukebox, WORD driveCount)
    : queue_(LockKind::MigratorQueue), jukebox_(jukebox), driveCount_(driveCount) {
    MigratorList().Append(this);
}

EngineMigrator::~EngineMigrator() {
    if (GetHandle() != INVALID_HANDLE_VALUE)
        HssFatal(HSM_ERROR_GENERAL, "migrator destroyed", MODULE, __LINE__);
    while (queue_.RemoveHead()) {
    }
    MigratorList().Remove(static_cast<root*>(this));
}

void EngineMigrator::Trace(const char* text) {
    if (TraceOn(CROWD_TRACE)) REPORT(0, ERR_TRACE, "%s", text);
}

DWORD EngineMigrator::Init() {
    if (jukebox_) {
        if (LONG status = jukebox_->Verify()) {
            REPORT(status, ERR_ALL, "Jukebox %s did not verify against database",
                   jukebox_->GetName());
            inventoryPending_ = true;
        }
    }
    if (!inventoryPending_) ReconcileVolumes(FALSE);
    wait_ = DirectorWait();
    timer_ = std::make_unique<Timer>(wait_ ? wait_ : 1, FALSE);
    return 0;
}

DWORD EngineMigrator::Main() {
    ErrorSetThreadName(ErrorThreadRecord(), "%s", NameOf(jukebox_));
    const HANDLE waits[2] = {queue_.GetEvent(), StopEvent()};
    while (!StopRequested()) {
        WaitForMultipleObjects(2, waits, FALSE, wait_);
        if (StopRequested()) break;
        RunPass();
    }
    return 0;
}

void EngineMigrator::SendCrowd(Crowd* crowd) {
    SetObject(crowd);
    Trace("Sending Crowd");
    if (crowd == CrowdRescheduleMarker()) {
        // One marker waiting is enough: a second adds nothing to the pass.
        CriticalSectionGuard hold(queue_.LockSection());
        if (!queue_.FindNode(&marker_)) queue_.Append(&marker_);
        return;
    }
    queue_.Append(crowd);
}

void EngineMigrator::CountDriveInUse(LONG change) {
    drivesInUse_ += change;
}

void EngineMigrator::Insert(Crowd* crowd) {
    // After every crowd of the same or a more urgent priority.
    const DWORD key = crowd->GetPriority();
    auto at = std::upper_bound(crowds_.begin(), crowds_.end(), key,
                               [](DWORD k, Crowd* c) { return k < c->GetPriority(); });
    crowds_.insert(at, crowd);
}

void EngineMigrator::Erase(Crowd* crowd) {
    crowds_.erase(std::remove(crowds_.begin(), crowds_.end(), crowd), crowds_.end());
}

void EngineMigrator::RunPass() {
    bool reschedule = false;
    // 1. What was posted.
    while (root* entry = queue_.RemoveHead()) {
        if (entry == &marker_) {
            Trace("Crowd Reschedule");
            reschedule = true;
            continue;
        }
        Crowd* crowd = static_cast<Crowd*>(static_cast<LockableRoot*>(entry));
        SetObject(crowd);
        switch (crowd->GetState()) {
            case CROWD_NEW:
                Trace("New Crowd");
                crowd->Reprioritize();
                Insert(crowd);
                crowd->Ready();
                break;
            case CROWD_STOPPED:
                Trace("Stopped/Dismount Crowd");
                if (LONG status = crowd->Dismount(jukebox_)) {
                    REPORT(status, ERR_ALL, "disusing drive");
                    ScheduleInventory();
                    // The inventory that follows brings every cartridge
                    // back; the crowd is done with the drive now.
                    DropDrive(crowd);
                }
                Erase(crowd);
                if (crowd->Completed() == 0) {
                    Insert(crowd);
                    crowd->Ready();
                }
                break;
            default:
                HssFatal(HSM_ERROR_INCONSISTENCY, "crowd state", MODULE, __LINE__);
        }
    }
    // 2. The inventory.
    if (jukebox_ && !inventoryPending_ && jukebox_->NeedsInventory()) ScheduleInventory();
    if (inventoryPending_ && !RunInventory()) return;
    // 3. Priorities.
    if (timer_ && timer_->Check()) reschedule = true;
    if (reschedule) Reprioritize();
    if (drivesInUse_.load() > static_cast<LONG>(driveCount_))
        HssFatal(HSM_ERROR_ASSERT_FAILED, "too many crowds", MODULE, __LINE__);
    // 4. The first drive-count crowds get or keep drives.
    const size_t limit = std::min(crowds_.size(), static_cast<size_t>(driveCount_));
    size_t i = 0;
    while (i < limit && i < crowds_.size()) {
        Crowd* crowd = crowds_[i];
        SetObject(crowd);
        if (crowd->GetState() != CROWD_READY) {
            ++i;
            continue;
        }
        if (crowd->IsAbandoned()) {
            crowd->RequestStop(TRUE);
            ++i;
            continue;
        }
        if (drivesInUse_.load() < static_cast<LONG>(driveCount_)) {
            if (!crowd->IsRunnable()) {
                Trace("Crowd Unrunable");
                ++i;
                continue;
            }
            const LONG status = crowd->UseDrive(jukebox_);
            if (status == 0) {
                crowd->Running();
            } else if (status == HSM_ERROR_NOT_RECONCILED) {
                crowd->RequestStop(TRUE);
            } else if (!jukebox_) {
                FixedDiskFailure(crowd, status);
            } else {
                ScheduleInventory();
            }
            if (inventoryPending_) return;
            ++i;
            continue;
        }
        const size_t stopped = StopNext(i);
        if (stopped == npos) return;
        i = stopped + 1;
    }
}

void EngineMigrator::FixedDiskFailure(Crowd* crowd, LONG status) {
    // No jukebox to inventory: the crowd is set aside until its volume's
    // agent is resumed, and the volume is no longer used meanwhile.
    crowd->Abandon(FALSE);
    if (crowd->GetState() == CROWD_READY) crowd->RequestStop(TRUE);
    if (Volume* volume = crowd->GetVolume()) volume->StopUse(status);
}

size_t EngineMigrator::StopNext(size_t from) {
    for (size_t j = from + 1; j < crowds_.size(); ++j) {
        Crowd* crowd = crowds_[j];
        SetObject(crowd);
        CriticalSectionGuard hold(crowd->LockSection());
        const DWORD state = crowd->GetState();
        if (state == CROWD_STOPPING) {
            Trace("StopNext:Stopping");
            return j;
        }
        if (state == CROWD_RUNNING) {
            Trace("StopNext:Running");
            crowd->RequestStop(FALSE);
            return j;
        }
    }
    REPORT(0, ERR_TRACE_LOG, "StopNext:not found");
    return npos;
}

void EngineMigrator::ScheduleInventory() {
    if (!jukebox_) return;
    if (!inventoryPending_) {
        REPORT(0, ERR_ALL, "Inventory scheduled for jukebox %s", jukebox_->GetName());
        inventoryPending_ = true;
    }
    for (Crowd* crowd : crowds_) {
        CriticalSectionGuard hold(crowd->LockSection());
        if (crowd->GetState() == CROWD_RUNNING) crowd->RequestStop(TRUE);
    }
}

void EngineMigrator::DropDrive(Crowd* crowd) {
    // Without a jukebox the crowd forgets its drive and the count goes down;
    // a crowd without a volume cannot fail its release.
    if (crowd->GetDrive() && crowd->GetVolume()) crowd->Dismount(nullptr);
}

void EngineMigrator::ReclaimIdleDrives() {
    for (Crowd* crowd : crowds_) {
        // Stopped crowds give theirs back as their messages are taken in.
        if (crowd->GetState() != CROWD_READY || !crowd->GetDrive()) continue;
        SetObject(crowd);
        if (LONG status = crowd->Dismount(jukebox_)) {
            REPORT(status, ERR_ALL, "disusing drive");
            DropDrive(crowd);
        }
    }
}

bool EngineMigrator::RunInventory() {
    ReclaimIdleDrives();
    if (drivesInUse_.load() != 0) return false;
    if (inventoryFailed_ && GetTickCount() - lastInventoryTick_ < wait_ * 2u) return false;
    if (LONG status = jukebox_->Inventory(TRUE)) {
        REPORT(status, ERR_ALL, "Inventory Failed for jukebox %s", jukebox_->GetName());
        inventoryFailed_ = true;
        lastInventoryTick_ = GetTickCount();
        TakeVolumesOffline();
        return false;
    }
    inventoryFailed_ = false;
    ReconcileVolumes(TRUE);
    inventoryPending_ = false;
    return true;
}

void EngineMigrator::Reprioritize() {
    // Each crowd is asked once; the changed ones go back in walk order,
    // which is the order a walk restarting after each change would give.
    ++walks_;
    std::vector<Crowd*> changed;
    for (Crowd* crowd : crowds_) {
        SetObject(crowd);
        if (crowd->Reprioritize()) changed.push_back(crowd);
    }
    if (changed.empty()) return;
    Trace("Crowd RePrioiritized");
    for (Crowd* crowd : changed) Erase(crowd);
    for (Crowd* crowd : changed) Insert(crowd);
}

std::vector<Volume*> EngineMigrator::JukeboxVolumes() {
    std::vector<Volume*> volumes;
    llist& list = VolumeList();
    CriticalSectionGuard hold(list.LockSection());
    for (llistNode* n = list.First(); n; n = n->Next()) {
        auto* v = static_cast<Volume*>(n->GetElement(&list));
        if (v->GetCabinetDevice() == jukebox_) volumes.push_back(v);
    }
    return volumes;
}

void EngineMigrator::TakeVolumesOffline() {
    // A cabinet that could not be rebuilt says nothing sure about where a
    // cartridge is: the volumes in its slots are offline (rows written), so
    // requests for them wait as for any shelved cartridge, until an
    // inventory finds them again. One still in a drive stays there: no
    // mount can reach it while the inventory is pending.
    for (Volume* v : JukeboxVolumes()) {
        const DWORD state = v->GetState();
        if (state == VOLUME_STATE_MOUNTED || state == VOLUME_STATE_IN_DRIVE) continue;
        REPORT(0, ERR_ALL, "Volume %s offline until jukebox %s is inventoried", v->GetName(),
               jukebox_->GetName());
        v->SetState(VOLUME_STATE_OFFLINE, nullptr);
        v->WriteRow(TRUE, FALSE);
    }
}

void EngineMigrator::ReconcileVolumes(BOOL afterInventory) {
    if (!jukebox_) return;
    const std::vector<Volume*> volumes = JukeboxVolumes();
    if (volumes.empty()) return;
    Cabinet* cabinet = jukebox_->GetCabinet();
    if (!cabinet) HssFatal(HSM_ERROR_ASSERT_FAILED, "no cabinet", MODULE, __LINE__);
    // Every volume gone from the cabinet is offline before any request is
    // restarted: a restarted request may choose its destination in the set,
    // and must not choose a volume this walk is about to take away.
    std::vector<Volume*> held;
    for (Volume* v : volumes) {
        if (cabinet->HasVolume(v)) {
            held.push_back(v);
            continue;
        }
        REPORT(0, ERR_ALL, "Volume %s removed from device %s", v->GetName(), cabinet->GetName());
        v->SetCabinetDevice(nullptr);
        v->SetState(VOLUME_STATE_OFFLINE, nullptr);
        v->WriteRow(TRUE, FALSE);
    }
    if (!afterInventory) return;
    for (Volume* v : held)
        if (LONG status = Passport::ReadOfflinePassports(v))
            REPORT(status, ERR_ALL, "Unable to restart offline requests for volume %s",
                   v->GetName());
}

// ---- Installation ---------------------------------------------------------------

namespace {
Migrator* CreateJukeboxMigrator(MigrationJukebox* jukebox, WORD driveCount) {
    // Never destroyed: the jukebox keeps it for the life of the process.
    return new EngineMigrator(jukebox, driveCount);
}

LONG PrepareMigrator(Migrator* migrator) {
    return static_cast<LONG>(static_cast<EngineMigrator*>(migrator)->Init());
}

void Reschedule(Migrator* migrator) {
    migrator->SendCrowd(CrowdRescheduleMarker());
}

LONG CreateFixedDiskMigrator(WORD magneticDrives) {
    auto* migrator = new EngineMigrator(nullptr, magneticDrives);
    SetFixedDiskMigrator(migrator);
    return static_cast<LONG>(migrator->Init());
}

std::vector<EngineMigrator*> AllMigrators() {
    std::vector<EngineMigrator*> out;
    llist& list = MigratorList();
    CriticalSectionGuard hold(list.LockSection());
    for (llistNode* n = list.First(); n; n = n->Next())
        out.push_back(static_cast<EngineMigrator*>(n->GetElement(&list)));
    return out;
}

void StartMigratorThreads() {
    for (EngineMigrator* m : AllMigrators()) m->Start();
}

void KillEngineThreads() {
    for (EngineMigrator* m : AllMigrators()) m->Kill();
    KillEngineMergers();
}
}  // namespace

void InstallMigrationEngine() {
    StorageEngineHooks hooks = GetStorageEngineHooks();
    hooks.startDirector = StartEngineDirector;
    hooks.createFixedDiskMigrator = CreateFixedDiskMigrator;
    hooks.startMigratorThreads = StartMigratorThreads;
    hooks.killThreads = KillEngineThreads;
    SetStorageEngineHooks(hooks);
    SetMigratorHooks(MigratorHooks{CreateJukeboxMigrator, PrepareMigrator, Reschedule});
}
