// The crowd's state machine, drive use and dismount, and its two kinds.
#include "hss/crowd.h"

#include <thread>

#include "hss/migjukebox.h"
#include "hss/volume.h"
#include "platform/errors.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr const char* MODULE = "crowd";

// A macro rather than a function, so that __LINE__ is the line of the report itself.
#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// Reads the calling thread's last error, so it must be called straight after the API call that
// failed; any call in between could replace the code. The caller passes its own line for the same
// reason.
[[noreturn]] void FatalNtError(const char* text, unsigned line) {
    HssFatal(static_cast<LONG>(GetLastError()), text, MODULE, line);
}

std::atomic<Director*> theDirector{nullptr};

// Leaves every level of the lock this thread holds, and takes them again.
class LockLeft {
  public:
    // The lock can be held several levels deep, and one Unlock would then still keep other threads
    // out. With a count of 2, it is unlocked twice here and locked twice in the destructor.
    explicit LockLeft(LockableRoot* object) : object_(object), held_(object->LockCount()) {
        for (LONG i = 0; i < held_; ++i) object_->Unlock();
    }
    // Takes the lock back to the same depth, so the guards further out still match. Other threads
    // may have changed the crowd meanwhile; values read before the lock was left can be stale.
    ~LockLeft() {
        for (LONG i = 0; i < held_; ++i) object_->Lock();
    }
    // A copy would take the levels back a second time, and the lock would never become free again.
    LockLeft(const LockLeft&) = delete;
    LockLeft& operator=(const LockLeft&) = delete;

  private:
    LockableRoot* object_;
    LONG held_;
};
}  // namespace

void SetDirector(Director* director) {
    theDirector = director;
}

Director* GetDirector() {
    return theDirector.load();
}

// ---- Crowd --------------------------------------------------------------------

Crowd::Crowd(CrowdAgent* source, Volume* volume)
    : LockableRoot(LockKind::Crowd), source_(source), volume_(volume) {
    // Without a volume the migrator stays null until RequestDrive, Reuse or SetMigrator gives one;
    // SendToMigrator is fatal until then.
    if (volume) migrator_ = volume->GetMigrator();
    Trace(CROWD_TRACE, 0, "Crowd constructed", __LINE__);
}

Crowd::~Crowd() {
    // In the other states the crowd's bare pointer may still be in a Migrator's queue or list, so
    // freeing it would leave that pointer dangling.
    const DWORD s = state_.load();
    if (s != CROWD_UNKNOWN && s != CROWD_ABANDONED) Assert("bad destruct state", __LINE__);
    if (drive_.load()) Assert("destroyed with drive", __LINE__);
    if (doneEvent_ && !CloseHandle(doneEvent_))
        REPORT(static_cast<LONG>(GetLastError()), ERR_ALL, "NT Error");
}

// The text goes in as an argument of "%s", so a percent sign in it is not taken as a format.
void Crowd::Trace(DWORD bits, LONG status, const char* text, unsigned line) {
    if (TraceOn(bits))
        ErrorPrintf(ErrorThreadRecord(), status, ERR_TRACE, 0, MODULE, line, "%s", text);
}

void Crowd::Assert(const char* text, unsigned line) {
    HssFatal(HSM_ERROR_ASSERT_FAILED, text, MODULE, line);
}

rootorder Crowd::keyget() {
    return source_->GetPriority(priority_.load());
}

// The sign is that of the key against this crowd, turned round: with an own priority of 20, a key
// of 10 gives 1, a key of 30 gives -1 and a key of 20 gives 0.
int Crowd::keycompare(rootorder key) {
    const rootorder mine = keyget();
    if (key < mine) return 1;
    if (key > mine) return -1;
    return 0;
}

// Made on first need and then kept. It is a manual-reset event, so one SignalDone releases all
// waiters and later waits pass too, until SendToMigrator resets it.
HANDLE Crowd::CreateDoneEvent() {
    if (!doneEvent_) {
        doneEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!doneEvent_) FatalNtError("crowd create event", __LINE__);
    }
    return doneEvent_;
}

void Crowd::SendToMigrator() {
    Migrator* migrator = migrator_.load();
    if (!migrator) Assert("sending to null migrator", __LINE__);
    migrator->SendCrowd(this);
    // Resetting after the post is sound only because the caller holds the lock: Completed needs
    // the same lock before it can set the event. Otherwise a quick Migrator could signal first,
    // the reset would wipe that out, and a waiter would hang.
    if (doneEvent_ && !ResetEvent(doneEvent_)) FatalNtError("crowd reset event", __LINE__);
}

// A crowd whose done event was never created has no one waiting on it, so there is nothing to set.
void Crowd::SignalDone() {
    if (doneEvent_ && !SetEvent(doneEvent_)) FatalNtError("crowd set event", __LINE__);
}

// For a busy crowd this only sets the mark and does not stop it. SelectWork and AllowPreempt
// notice the mark later, and Completed then ends in Abandoned. A caller that waits must not hold
// the crowd's lock, because Completed needs it to signal.
HANDLE Crowd::Abandon(BOOL wait) {
    bool idle = false;
    HANDLE done;
    {
        CriticalSectionGuard hold(LockSection());
        Trace(CROWD_TRACE, 0, "Crowd being abandoned", __LINE__);
        abandoned_ = TRUE;
        done = CreateDoneEvent();
        if (state_ == CROWD_UNKNOWN) {
            state_ = CROWD_ABANDONED;
            // An idle crowd is on no Migrator's queue, so no Completed will come to set the event;
            // it has to be set here.
            SignalDone();
            idle = true;
        } else if (state_ == CROWD_ABANDONED) {
            idle = true;
        }
    }
    if (wait && !idle) WaitAbandoned();
    return done;
}

// Returns at once for a crowd that is not marked. The handle is copied under the lock but waited
// on outside it, so that the Migrator can get in to complete the crowd.
void Crowd::WaitAbandoned() {
    HANDLE done;
    {
        CriticalSectionGuard hold(LockSection());
        if (!abandoned_) return;
        Trace(CROWD_TRACE, 0, "Crowd waiting for abandonment", __LINE__);
        if (!doneEvent_) Assert("no done handle", __LINE__);
        done = doneEvent_;
    }
    // The event lives as long as the crowd; only the destructor closes it.
    if (WaitForSingleObject(done, INFINITE) == WAIT_FAILED) FatalNtError("NT Error", __LINE__);
    Trace(CROWD_TRACE, 0, "Crowd abandon complete", __LINE__);
}

void Crowd::Reuse(Migrator* migrator) {
    WaitAbandoned();
    CriticalSectionGuard hold(LockSection());
    abandoned_ = FALSE;
    // A null migrator keeps the one the crowd already has.
    if (migrator) migrator_ = migrator;
    if (state_ == CROWD_ABANDONED) state_ = CROWD_UNKNOWN;
}

// The drive is found in one of three ways: reserved from the jukebox when there is no volume, by
// mounting the volume's cartridge, or by verifying a fixed disk. The source hears the outcome
// through MountDone, and its answer, not the mount status, is returned.
LONG Crowd::UseDrive(MigrationJukebox* jukebox) {
    CriticalSectionGuard hold(LockSection());
    Trace(CROWD_TRACE, 0, "Crowd using drive", __LINE__);
    if (drive_.load()) Assert("use has drive", __LINE__);
    Volume* volume = volume_.load();
    LONG status = 0;
    Device* drive = nullptr;
    if (!volume) {
        // 0xFFFF stands for no drive, whether none could be reserved or no jukebox was given.
        const WORD index = jukebox ? jukebox->ReserveDrive() : 0xFFFF;
        drive = index == 0xFFFF ? nullptr : jukebox->GetDrive(index);
        if (!drive) {
            // The Migrator counts its drives before it asks; a jukebox whose
            // drives all went elsewhere meanwhile gives none, and the crowd
            // waits Ready for the next one.
            REPORT(HSM_ERROR_GENERAL, ERR_ALL, "No idle drive in jukebox %s for a crowd",
                   jukebox ? jukebox->GetName() : "(none)");
            // Leaves before MountDone and before the drive is counted, so neither the source nor
            // the Migrator's count is touched.
            return HSM_ERROR_GENERAL;
        }
    } else {
        if (jukebox) {
            if (volume->GetCabinetDevice() != jukebox) Assert("mounter mismatch", __LINE__);
            // The lock is left only for this block, so it is held again, at its old depth, when
            // the drive is recorded below.
            LockLeft left(this);  // cartridge moves take seconds
            status = jukebox->Mount(volume, nullptr);
        } else {
            // A fixed disk's volume whose record was closed (a copy written
            // onto it, a replay left for the next mount) is opened again, as
            // a jukebox's Mount does for a volume it finds in a drive.
            if (volume->GetState() == VOLUME_STATE_IN_DRIVE) {
                LockLeft left(this);  // the replay takes document locks
                status = volume->Verify();
            } else {
                status = volume->VerifySerialNumber(nullptr);
            }
        }
        drive = volume->GetDevice();
        // A volume whose device is the jukebox itself sits in no drive, so the crowd has none to
        // hold.
        if (drive == jukebox) drive = nullptr;
    }
    // Decided by the drive and not by the status: a volume that fails its check can still be in a
    // drive, which the crowd then holds and Dismount must give back. Each count up here is matched
    // by one down there.
    if (drive) {
        drive_ = drive;
        if (Migrator* migrator = migrator_.load()) migrator->CountDriveInUse(1);
    }
    if (status != 0) Trace(CROWD_TRACE, status, "crowd mounting/verifying crowd", __LINE__);
    return static_cast<LONG>(source_->MountDone(drive, static_cast<DWORD>(status)));
}

LONG Crowd::Dismount(MigrationJukebox* jukebox) {
    CriticalSectionGuard hold(LockSection());
    Trace(CROWD_TRACE, 0, "Crowd Dismount", __LINE__);
    Device* drive = drive_.load();
    // A crowd stopped while still Ready is posted to its Migrator too, but never got a drive, so
    // this is a normal case and not an error.
    if (!drive) {
        Trace(CROWD_TRACE, 0, "dismount without drive", __LINE__);
        return 0;
    }
    Volume* volume = volume_.load();
    if (!volume) {
        // Without a volume the drive was reserved by UseDrive and must go back to the same
        // jukebox; failure is fatal. A fixed disk's volume matches neither branch, as it has
        // nothing to release but the count.
        if (!jukebox || !jukebox->ReleaseDrive(drive))
            HssFatal(HSM_ERROR_INCONSISTENCY, "release drive", MODULE, __LINE__);
    } else if (jukebox) {
        if (volume->GetCabinetDevice() != jukebox) Assert("dismounter mimsatch", __LINE__);
        if (LONG status = jukebox->ReserveVolumeDrive(volume, TRUE)) {
            REPORT(status, ERR_ALL, "dismounting crowd");
            // Returns before the count and drive_ change, so the crowd still holds its drive and a
            // later Dismount can try again.
            return status;
        }
    }
    if (Migrator* migrator = migrator_.load()) migrator->CountDriveInUse(-1);
    drive_ = nullptr;
    return 0;
}

void Crowd::Ready() {
    CriticalSectionGuard hold(LockSection());
    Trace(CROWD_TRACE, 0, "Crowd Ready", __LINE__);
    // Stopped is accepted because a Completed that answers 0 leaves the crowd Stopped with work
    // still to do; it then queues for a drive again.
    if (state_ != CROWD_STOPPED && state_ != CROWD_NEW) Assert("into ready", __LINE__);
    state_ = CROWD_READY;
}

void Crowd::Running() {
    CriticalSectionGuard hold(LockSection());
    Trace(CROWD_TRACE, 0, "Crowd Running", __LINE__);
    if (state_ != CROWD_READY) Assert("into running", __LINE__);
    // UseDrive must have succeeded first, since it is what sets the drive.
    if (!drive_.load()) Assert("run hasn't drive", __LINE__);
    state_ = CROWD_RUNNING;
}

void Crowd::Stop(DWORD newState) {
    CriticalSectionGuard hold(LockSection());
    const DWORD s = state_;
    // Ready is allowed because a crowd can lose its last item before it gets a drive, and Stopping
    // because it becomes Stopped once its work ends.
    if (s != CROWD_RUNNING && s != CROWD_STOPPING && s != CROWD_READY)
        Assert("into stopping", __LINE__);
    if (newState == CROWD_STOPPED) {
        Trace(CROWD_TRACE, 0, "Crowd Stop becoming Stopped", __LINE__);
        state_ = CROWD_STOPPED;
        // Posted after the state is set, so the Migrator finds the crowd Stopped. Becoming
        // Stopping posts nothing, as the drive is still in use.
        SendToMigrator();
    } else if (newState == CROWD_STOPPING) {
        Trace(CROWD_TRACE, 0, "Crowd Stop becoming Stopping", __LINE__);
        state_ = CROWD_STOPPING;
    } else {
        HssFatal(HSM_ERROR_BAD_INPUT, "stop new state", MODULE, __LINE__);
    }
}

// The end of one round with the Migrator. The mark is looked at only now, so a crowd abandoned
// while busy becomes Abandoned here. The event is set last, when state and priority are already
// those of an idle crowd.
DWORD Crowd::Completed() {
    CriticalSectionGuard hold(LockSection());
    Trace(CROWD_TRACE, 0, "Crowd Completed", __LINE__);
    if (state_ != CROWD_STOPPED) Assert("into done", __LINE__);
    state_ = abandoned_ ? CROWD_ABANDONED : CROWD_UNKNOWN;
    priority_ = CROWD_NO_PRIORITY;
    SignalDone();
    return 0;
}

bool Crowd::IsRunnable() {
    // Loaded once, since no lock is held and SetVolume could clear the field between the test and
    // the use.
    Volume* volume = volume_.load();
    if (!volume) return true;
    if (Device* cabinet = volume->GetCabinetDevice()) return cabinet->Holds(volume);
    return volume->GetState() == VOLUME_STATE_MOUNTED;
}

// If 4095 is stored and the source answers 100, this returns 1; if it answers 100 again next time,
// 0. The Migrator can tell from this whether the order of its crowds has changed.
DWORD Crowd::Reprioritize() {
    const DWORD old = priority_.load();
    const DWORD now = source_->Reprioritize(old);
    priority_ = now;
    return now != old ? 1 : 0;
}

// ---- SyncCrowd --------------------------------------------------------------

SyncCrowd::SyncCrowd(CrowdAgent* source, Volume* volume) : Crowd(source, volume) {}

SyncCrowd::~SyncCrowd() {
    if (drive_.load()) Assert("has drive", __LINE__);
    if (runningEvent_ && !CloseHandle(runningEvent_))
        REPORT(static_cast<LONG>(GetLastError()), ERR_ALL, "NT Error");
}

void SyncCrowd::SetVolume(Volume* volume) {
    CriticalSectionGuard hold(LockSection());
    Trace(CROWD_TRACE, 0, "Crowd setting volume", __LINE__);
    // Only a new volume needs an idle crowd; clearing it is accepted in any state. The migrator
    // does not follow the volume here, because RequestDrive brings its own.
    if (volume) {
        if (state_ != CROWD_UNKNOWN) Assert("not Unknown", __LINE__);
        if (runningEvent_) Assert("has running handle", __LINE__);
    }
    volume_ = volume;
}

HANDLE SyncCrowd::RequestDrive(Migrator* migrator, DWORD priority, BOOL writing) {
    CriticalSectionGuard hold(LockSection());
    Trace(CROWD_TRACE, 0, "Drive Assigned", __LINE__);
    if (state_ != CROWD_UNKNOWN) Assert("not Unknown", __LINE__);
    if (!migrator) Assert("no migrator", __LINE__);
    if (runningEvent_) return INVALID_HANDLE_VALUE;
    // Manual reset, so once Running has set it the event stays set until AllowPreempt resets it.
    runningEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!runningEvent_) FatalNtError("drive crowd create event", __LINE__);
    // ReturnDrive waits on this event, so it must exist before the first post. SendToMigrator
    // below also resets it if an earlier round left it set.
    CreateDoneEvent();
    state_ = CROWD_NEW;
    migrator_ = migrator;
    priority_ = priority;
    writing_ = writing;
    // Posted last, with migrator, priority and writing flag already stored, because keyget reads
    // the priority without taking the lock.
    SendToMigrator();
    return runningEvent_;
}

void SyncCrowd::Running() {
    CriticalSectionGuard hold(LockSection());
    // The base checks the state and the drive first; the task is woken only after that, so it
    // finds the drive in place.
    Crowd::Running();
    if (!runningEvent_) Assert("invalid running handle", __LINE__);
    if (!SetEvent(runningEvent_)) FatalNtError("NT Error", __LINE__);
}

// Closing the running event is what tells Completed that the task is finished and not just
// preempted. The wait is outside the lock, since the Migrator needs it for Dismount and Completed,
// and for the same reason the caller must not hold it.
void SyncCrowd::ReturnDrive() {
    HANDLE done;
    {
        CriticalSectionGuard hold(LockSection());
        Trace(CROWD_TRACE, 0, "Drive Returned", __LINE__);
        if (!runningEvent_) Assert("no running handle in return", __LINE__);
        if (!doneEvent_) Assert("no done handle in return", __LINE__);
        if (state_ != CROWD_RUNNING && state_ != CROWD_STOPPING)
            Assert("into return drive", __LINE__);
        if (!CloseHandle(runningEvent_)) FatalNtError("NT Error", __LINE__);
        runningEvent_ = nullptr;
        // Also resets the done event, so the wait below cannot pass on a signal left from before.
        Stop(CROWD_STOPPED);
        done = doneEvent_;
    }
    if (WaitForSingleObject(done, INFINITE) == WAIT_FAILED) FatalNtError("NT Error", __LINE__);
}

HANDLE SyncCrowd::AllowPreempt() {
    CriticalSectionGuard hold(LockSection());
    Trace(CROWD_TRACE, 0, "Drive Returned", __LINE__);
    if (state_ != CROWD_RUNNING && state_ != CROWD_STOPPING) Assert("into allow preempt", __LINE__);
    // Nothing is given up in this case: the crowd still holds its drive, and the task has to
    // return it with ReturnDrive.
    if (abandoned_) return nullptr;
    if (state_ == CROWD_STOPPING) {
        // The event is still set from the last Running; if it were not reset, the task would go on
        // at once without a drive. It stays open, so Completed answers 0 and the crowd can become
        // Ready again.
        if (!ResetEvent(runningEvent_)) FatalNtError("drive crowd preempt", __LINE__);
        state_ = CROWD_STOPPED;
        SendToMigrator();
        return runningEvent_;
    }
    return INVALID_HANDLE_VALUE;
}

// Only marks the crowd. The task works on until it calls AllowPreempt or ReturnDrive.
void SyncCrowd::RequestStop(BOOL) {
    Stop(CROWD_STOPPING);
}

// An open running event means the task still wants a drive, so the crowd stays Stopped and 0 is
// returned. Abandonment ends the round even then.
DWORD SyncCrowd::Completed() {
    CriticalSectionGuard hold(LockSection());
    if (!runningEvent_ || abandoned_) {
        Crowd::Completed();
        return 1;
    }
    Trace(CROWD_TRACE, 0, "Sync crowd undone", __LINE__);
    return 0;
}

// ---- AsyncCrowd ---------------------------------------------------------------

AsyncCrowd::AsyncCrowd(CrowdAgent* source, Volume* volume) : Crowd(source, volume) {
    Director* director = GetDirector();
    // A first value only: Running passes it to the source, which may answer with another.
    minimumBeforeStop_ =
        director ? director->GetMinMigrations() : Settings::HSM::MinMigrations.GetNumber();
    if (!migrator_.load()) Trace(CROWD_TRACE, 0, "async crowd without migrator", __LINE__);
}

AsyncCrowd::~AsyncCrowd() {
    // A pick in progress ends at once: the crowd is off the Director's list
    // and answers it with nothing.
    while (picks_.load() != 0) std::this_thread::yield();
    if (waiting_ != 0) Assert("still waiting", __LINE__);
    if (active_ != 0) Assert("still active", __LINE__);
    if (writers_ != 0) Assert("still writing", __LINE__);
}

// Takes the caller's line, so that the fatal message points to the place that needed the Director.
Director* AsyncCrowd::TheDirector(unsigned line) {
    Director* director = GetDirector();
    if (!director) Assert("no Director", line);
    return director;
}

// Lower numbers are more urgent: with a stored priority of 200, an item of 50 asks for a
// reschedule and one of 300 does not. The stored priority does not change here, but when
// Reprioritize asks the source.
void AsyncCrowd::RescheduleIfMoreUrgent(DWORD priority) {
    Migrator* migrator = migrator_.load();
    if (!migrator) Assert("no migrator", __LINE__);
    if (priority_.load() > priority) migrator->SendCrowd(CrowdRescheduleMarker());
}

// The item is counted in whatever state the crowd is, but only an Unknown crowd is posted, so it
// is never queued twice. Items that join a Stopping or Stopped crowd make Completed answer 0,
// which brings another round.
void AsyncCrowd::AddWork(DWORD priority, BOOL writing) {
    CriticalSectionGuard hold(LockSection());
    ++waiting_;
    if (writing) ++writers_;
    switch (state_.load()) {
        case CROWD_UNKNOWN:
            Trace(CROWD_TRACE, 0, "Work item joined Unknown crowd", __LINE__);
            state_ = CROWD_NEW;
            SendToMigrator();
            break;
        case CROWD_NEW:
            Trace(CROWD_TRACE, 0, "Work item joined New crowd", __LINE__);
            break;
        case CROWD_READY:
            Trace(CROWD_TRACE, 0, "Work item joined Ready crowd", __LINE__);
            RescheduleIfMoreUrgent(priority);
            break;
        case CROWD_RUNNING:
            Trace(CROWD_TRACE, 0, "Work item joined Running crowd", __LINE__);
            // The Director's count must follow waiting_ while the crowd runs. Started with 3
            // items, one joining makes 4, two taken leave 2, and Remove then takes off those 2.
            // Outside Running the crowd is not on the Director's list, so the other cases leave it
            // alone.
            TheDirector(__LINE__)->BumpRunningCount(1);
            RescheduleIfMoreUrgent(priority);
            break;
        case CROWD_STOPPING:
            Trace(CROWD_TRACE, 0, "Work item joined Stopping crowd", __LINE__);
            break;
        case CROWD_STOPPED:
            Trace(CROWD_TRACE, 0, "Work item joined Stopped crowd", __LINE__);
            break;
        case CROWD_ABANDONED:
            Trace(CROWD_TRACE, 0, "Work item joined Abandoned crowd", __LINE__);
            break;
        default:
            HssFatal(HSM_ERROR_BAD_INPUT, "crowd state", MODULE, __LINE__);
    }
}

void AsyncCrowd::Running() {
    CriticalSectionGuard hold(LockSection());
    Crowd::Running();
    if (active_ != 0) Assert("already active", __LINE__);
    doneSinceStart_ = 0;
    minimumBeforeStop_ = source_->GetMinMigrations(minimumBeforeStop_.load());
    // Must come before the RequestStop below, which takes the crowd off the Director's list again.
    TheDirector(__LINE__)->Add(this, waiting_.load());
    // Every item may have been withdrawn while the crowd waited for its
    // drive: with nothing to do it gives the drive back at once.
    if (waiting_ == 0) RequestStop(FALSE);
}

// Works in two steps: under the lock one waiting item is turned into an active one, then the item
// is fetched from the source with the lock left, as the source's lock comes first in the lock
// order. The source must therefore have an item for each one counted.
void* AsyncCrowd::SelectWork() {
    bool due = false;
    {
        CriticalSectionGuard hold(LockSection());
        Trace(CROWD_TRACE_WORK, 0, "Crowd selecting work", __LINE__);
        if (state_ != CROWD_RUNNING) {
            Trace(CROWD_TRACE_WORK, static_cast<LONG>(state_.load()), "Crowd select while stopping",
                  __LINE__);
        } else if (abandoned_) {
            Trace(CROWD_TRACE_WORK, 0, "Crowd abondoning", __LINE__);
            // Forced, so the minimum number of items cannot keep an abandoned crowd on its drive.
            RequestStop(TRUE);
        } else if (waiting_ == 0) {
            Trace(CROWD_TRACE_WORK, 0, "Crowd select with nothing waiting", __LINE__);
        } else {
            // Counted as active before RequestStop is called: with the last item taken, active_ is
            // 1 and the crowd becomes Stopping. With 0 it would be Stopped and lose its drive
            // before the item was worked on.
            ++active_;
            --waiting_;
            TheDirector(__LINE__)->DecRunningCount(1);
            if (waiting_ == 0) RequestStop(FALSE);
            due = true;
        }
    }
    if (!due) return nullptr;
    void* item = source_->SelectWork();
    if (!item) Assert("no work to do", __LINE__);
    return item;
}

// Runs without the lock, which is possible because an active item keeps the crowd from becoming
// Stopped, and so keeps its drive. The count is not lowered here; WorkDone does that.
DWORD AsyncCrowd::DoWork(void* item) {
    Trace(CROWD_TRACE_WORK, 0, "Crowd doing work", __LINE__);
    const DWORD s = state_.load();
    if (s != CROWD_RUNNING && s != CROWD_STOPPING)
        Assert("bad working conditions (state)", __LINE__);
    if (active_.load() == 0) Assert("bad working conditions (inactive)", __LINE__);
    return source_->ProcessWork(item);
}

void AsyncCrowd::WorkDone(BOOL writing) {
    CriticalSectionGuard hold(LockSection());
    Trace(CROWD_TRACE, 0, "Crowd Work Done", __LINE__);
    const DWORD s = state_;
    if (s != CROWD_RUNNING && s != CROWD_STOPPING && s != CROWD_ABANDONED)
        Assert("into work done", __LINE__);
    // In an Abandoned crowd the item was cancelled, not picked, so it was never counted as active;
    // only its write count is taken back.
    if (s != CROWD_ABANDONED) {
        if (active_ == 0) Assert("done and no active requests", __LINE__);
        --active_;
        ++doneSinceStart_;
    }
    if (writing) {
        if (writers_ == 0) Assert("done and no write requests", __LINE__);
        --writers_;
    }
    // With three items active in a Stopping crowd, the third call posts it as Stopped. A Running
    // crowd with nothing active goes on running.
    if (state_ == CROWD_STOPPING && active_ == 0) Stop(CROWD_STOPPED);
}

void AsyncCrowd::Withdraw(BOOL writing) {
    CriticalSectionGuard hold(LockSection());
    Trace(CROWD_TRACE, 0, "Crowd work withdrawn", __LINE__);
    if (waiting_ == 0) Assert("withdrawn and not waiting", __LINE__);
    --waiting_;
    if (writing) {
        if (writers_ == 0) Assert("withdrawn and no write requests", __LINE__);
        --writers_;
    }
    const DWORD s = state_;
    // Only a Running crowd's items are in the Director's count. This comes before RequestStop,
    // which removes just the items still waiting.
    if (s == CROWD_RUNNING) TheDirector(__LINE__)->DecRunningCount(1);
    // A crowd left with nothing to do does not keep (or wait for) a drive.
    if (waiting_ == 0 && (s == CROWD_RUNNING || s == CROWD_READY)) RequestStop(FALSE);
}

// Ends in one of three ways: refused, Stopping while items are active, or Stopped at once. A Ready
// crowd is not yet on the Director's list, so it skips both the refusal and the Remove.
void AsyncCrowd::RequestStop(BOOL force) {
    CriticalSectionGuard hold(LockSection());
    const DWORD s = state_;
    if (s != CROWD_RUNNING && s != CROWD_STOPPING && s != CROWD_READY)
        Assert("into stopping", __LINE__);
    if (s == CROWD_STOPPING) {
        Trace(CROWD_TRACE, 0, "Stop and crowd already stopping", __LINE__);
        return;
    }
    if (s == CROWD_READY) {
        Trace(CROWD_TRACE, 0, "Ready crowd Stopped", __LINE__);
        if (active_ != 0) Assert("ready but active", __LINE__);
    } else {
        // With a minimum of 10, 4 items done and 6 waiting, the stop is refused; after 10 done it
        // is accepted. When nothing waits, or with force, the minimum does not count.
        if (waiting_ != 0 && doneSinceStart_ < minimumBeforeStop_ && !force) {
            Trace(CROWD_TRACE, 0, "Crowd Stop Refused", __LINE__);
            return;
        }
        Trace(CROWD_TRACE, 0, waiting_ != 0 ? "Crowd Stopping (busy)" : "Crowd Stopping (idle)",
              __LINE__);
        // From here on the Director offers the crowd to no more Mergers; items still waiting stay
        // counted in waiting_ for the next round.
        TheDirector(__LINE__)->Remove(this, waiting_.load());
    }
    Stop(active_ == 0 ? CROWD_STOPPED : CROWD_STOPPING);
}

// Items still waiting after the stop keep the crowd Stopped and give 0, so it can become Ready for
// another drive. An abandoned crowd is finished regardless, and its items are left to
// CancelWaiting or Reuse.
DWORD AsyncCrowd::Completed() {
    CriticalSectionGuard hold(LockSection());
    if (active_ != 0) Assert("done still active", __LINE__);
    if (waiting_ == 0 || abandoned_) {
        Crowd::Completed();
        return 1;
    }
    Trace(CROWD_TRACE, 0, "Async crowd undone", __LINE__);
    return 0;
}

void AsyncCrowd::CancelWaiting(BOOL cancel) {
    WaitAbandoned();
    if (!cancel) return;
    // Each item is taken from the source and cancelled with the crowd's lock
    // left: the source takes its own lock, which comes before the crowd's.
    for (;;) {
        {
            CriticalSectionGuard hold(LockSection());
            if (state_ != CROWD_ABANDONED) Assert("cancel but not abandoned", __LINE__);
            if (waiting_ == 0) {
                // No item is counted any more, so none writes.
                if (active_ == 0) writers_ = 0;
                return;
            }
            // Each pass takes one off the count and one item from the source, so the two stay in
            // step even if more items join during the loop.
            --waiting_;
        }
        void* item = source_->SelectWork();
        if (!item) Assert("no work to cancel", __LINE__);
        source_->CancelWork(item);
    }
}

void AsyncCrowd::Reuse(Migrator* migrator) {
    Crowd::Reuse(migrator);
    CriticalSectionGuard hold(LockSection());
    // Items that joined while the crowd was abandoned were counted but not posted, so they start
    // their round here. The lock was free since the base call: an AddWork in that gap has already
    // made the crowd New, and the state test then prevents a second post.
    if (waiting_ != 0 && state_ == CROWD_UNKNOWN) {
        state_ = CROWD_NEW;
        SendToMigrator();
    }
}
