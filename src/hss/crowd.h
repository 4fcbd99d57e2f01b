// Crowds: groups of work that need one drive. A crowd's work is on one
// volume, or, without a volume, needs any free drive of a jukebox. Crowds
// compete for the drives of one Migrator, which keeps them in priority order,
// hands drives to the most urgent ready ones, asks less urgent running ones
// to stop and takes drives back from stopped ones. The work and the crowd's
// priority come from its work source (a CrowdAgent).
//
// `Crowd` is the common base and its state machine; `SyncCrowd` lets one
// drive task wait for a drive on its own thread; `AsyncCrowd` counts the
// background items of a source (an INS agent's passports) and lets Merger
// threads carry them out through the Director while it holds a drive.
//
// The Migrator and the Director that schedule crowds are seen here through
// the abstract classes below, which the migration engine's scheduler
// implements (tests script them).
//
// Lock order: a work source's lock before its crowd's (the INS agent calls
// AddWork, WorkDone and Withdraw under its own), a crowd's before the
// Director's, the Migrator queue's and the jukebox's; nothing takes a crowd's
// lock while it holds a Director, Migrator queue, jukebox or volume lock.
// A volume in particular never calls its crowd under its own lock: the crowd
// verifies a fixed disk's serial number (the volume's lock) under the
// crowd's.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/tqagent.h"
#include "platform/nttypes.h"
#include "tqmisc/root.h"

class AsyncCrowd;
class Crowd;
class Device;
class MigrationJukebox;
class Volume;

enum CrowdState : DWORD {
    CROWD_UNKNOWN = 0,    // idle: no request, no drive, on no Migrator's queue or list
    CROWD_NEW = 1,        // has work; posted to its Migrator
    CROWD_READY = 2,      // in the Migrator's priority list, waiting for a drive
    CROWD_RUNNING = 3,    // holds a drive and works
    CROWD_STOPPING = 4,   // asked to give its drive back; finishing its work on it
    CROWD_STOPPED = 5,    // done with the drive; posted to its Migrator for the dismount
    CROWD_ABANDONED = 6,  // idle and abandoned by its owner, until Reuse
};

constexpr DWORD CROWD_NO_PRIORITY = 4095;
// Trace bits: crowd and Migrator lines; work selection.
constexpr DWORD CROWD_TRACE = 0x400;
constexpr DWORD CROWD_TRACE_WORK = 0x10;

// The message that asks a Migrator to reschedule (reprioritise its crowds)
// instead of posting a crowd.
inline Crowd* CrowdRescheduleMarker() {
    return reinterpret_cast<Crowd*>(~std::uintptr_t{0});
}

// What crowds need of the Migrator that schedules them.
class Migrator {
  public:
    virtual ~Migrator() = default;
    // Posts a crowd, or CrowdRescheduleMarker(), to the Migrator's queue.
    // Called under the crowd's lock (the Migrator queue's lock comes after
    // it); never waits.
    virtual void SendCrowd(Crowd* crowd) = 0;
    // The count of the Migrator's drives that crowds hold, moved by one as a
    // crowd gets a drive (+1) in UseDrive or gives one back (-1) in Dismount,
    // under the crowd's lock on the Migrator's thread.
    virtual void CountDriveInUse(LONG change) = 0;
};

// What asynchronous crowds need of the one Director that hands their items
// to Merger threads. Every call is made under the crowd's lock.
class Director {
  public:
    virtual ~Director() = default;
    // A crowd starts running with this many waiting items: it joins the
    // Director's list and the work count grows by them.
    virtual void Add(AsyncCrowd* crowd, DWORD waiting) = 0;
    // A running crowd stops: it leaves the list, the work count shrinks by
    // its waiting items.
    virtual void Remove(AsyncCrowd* crowd, DWORD waiting) = 0;
    // Items of running crowds arrived (wakes that many Mergers) or were
    // taken or withdrawn.
    virtual void BumpRunningCount(DWORD count) = 0;
    virtual void DecRunningCount(DWORD count) = 0;
    // The items a crowd completes on a drive before it accepts a stop that
    // is not forced, while work waits.
    virtual DWORD GetMinMigrations() = 0;
};
// The Director the engine runs (tests install their own); null until then.
void SetDirector(Director* director);
Director* GetDirector();

class Crowd : public LockableRoot {
  public:
    // source: the work source (not owned); volume: the volume the work is
    // on, or null for work that any free drive of a jukebox will do. The
    // migrator is the volume's, none without a volume.
    Crowd(CrowdAgent* source, Volume* volume);
    // Fatal unless Unknown or Abandoned without a drive.
    ~Crowd() override;

    using root::keymatch;
    // The key is the crowd itself.
    bool keymatch(rootkey key) override { return key == this; }
    // The source's priority given the stored one; lists keep crowds in
    // ascending priority, equal ones in order of arrival.
    rootorder keyget() override;
    int keycompare(rootorder key) override;

    // Marks the crowd abandoned; an idle one becomes Abandoned at once. With
    // wait, returns once a busy crowd has been dismounted and completed.
    // The done event, which the crowd keeps.
    HANDLE Abandon(BOOL wait);
    // When marked abandoned, waits (outside the lock) for the done event.
    void WaitAbandoned();
    // WaitAbandoned, then the mark cleared, the migrator taken when given
    // and Abandoned made Unknown.
    virtual void Reuse(Migrator* migrator);

    // Requires: lock held (these three).
    HANDLE CreateDoneEvent();
    void SendToMigrator();
    void SignalDone();

    // Obtains the crowd's drive, for the Migrator of a Ready crowd: the
    // Migrator's jukebox (mounts with the crowd's lock left) or null for the
    // fixed-disk Migrator (verifies the serial number). The source's answer
    // to MountDone; 12545 (reported) without a volume when no drive is idle.
    LONG UseDrive(MigrationJukebox* jukebox);
    // Gives the drive back, for the Migrator of a Stopped crowd: 0, or a
    // failed release of a cartridge's drive (reported; the crowd keeps it).
    LONG Dismount(MigrationJukebox* jukebox);

    // New or Stopped becomes Ready.
    virtual void Ready();
    // Ready becomes Running; the crowd must hold a drive.
    virtual void Running();
    virtual void RequestStop(BOOL force) = 0;
    // Ready, Running or Stopping becomes Stopping (4) or Stopped (5, posted
    // to the Migrator).
    virtual void Stop(DWORD newState);
    // Stopped becomes Unknown (or Abandoned when marked), priority 4095,
    // done event set; 0. The kinds answer 1 once finished with the Migrator.
    virtual DWORD Completed();
    virtual BOOL IsWriting() = 0;

    DWORD GetState() const { return state_.load(); }
    BOOL IsAbandoned() const { return abandoned_.load(); }
    // Without a volume always; with one, when its cabinet device holds it,
    // or, in no cabinet, when it is mounted.
    bool IsRunnable();
    // Asks the source for the priority and stores it: 1 when it changed.
    DWORD Reprioritize();
    void SetMigrator(Migrator* migrator) { migrator_ = migrator; }
    Migrator* GetMigrator() const { return migrator_.load(); }
    Volume* GetVolume() const { return volume_.load(); }
    // The drive the crowd holds, or null; drive tasks read it.
    Device* GetDrive() const { return drive_.load(); }
    DWORD GetPriority() const { return priority_.load(); }
    CrowdAgent* GetSource() const { return source_; }

  protected:
    void Trace(DWORD bits, LONG status, const char* text, unsigned line);
    [[noreturn]] void Assert(const char* text, unsigned line);

    std::atomic<DWORD> state_{CROWD_UNKNOWN};  // written under the lock
    CrowdAgent* source_;
    std::atomic<Migrator*> migrator_{nullptr};
    std::atomic<Volume*> volume_;
    std::atomic<Device*> drive_{nullptr};  // written under the lock
    std::atomic<DWORD> priority_{CROWD_NO_PRIORITY};
    std::atomic<BOOL> abandoned_{FALSE};
    HANDLE doneEvent_ = nullptr;  // Requires: lock held
};

// One drive task's crowd: it asks for a drive, blocks until the Migrator
// gives it one, works on its own thread and returns the drive.
class SyncCrowd : public Crowd {
  public:
    SyncCrowd(CrowdAgent* source, Volume* volume);
    // Fatal while it holds a drive.
    ~SyncCrowd() override;

    // A volume only while Unknown without an open request; null any time.
    void SetVolume(Volume* volume);
    // The running event to wait on (set once the drive is held), or
    // INVALID_HANDLE_VALUE while a request is open (nothing changes).
    HANDLE RequestDrive(Migrator* migrator, DWORD priority, BOOL writing);
    // Gives the drive back and waits until the Migrator has taken it; the
    // crowd is Unknown again on return.
    void ReturnDrive();
    // For a holder asked to stop: the running event to wait on when it gave
    // the drive up for now, INVALID_HANDLE_VALUE to go on working, null when
    // abandoned.
    HANDLE AllowPreempt();

    void Running() override;
    void RequestStop(BOOL force) override;
    DWORD Completed() override;
    BOOL IsWriting() override { return writing_.load(); }

  private:
    HANDLE runningEvent_ = nullptr;  // Requires: lock held
    std::atomic<BOOL> writing_{TRUE};
};

// The counted background items of one work source on one volume.
class AsyncCrowd : public Crowd {
  public:
    AsyncCrowd(CrowdAgent* source, Volume* volume);
    // Fatal while items wait, are active or write.
    ~AsyncCrowd() override;

    // A new item of this priority (0 to 4095).
    void AddWork(DWORD priority, BOOL writing);
    // The next item for a Merger, or null.
    void* SelectWork();
    // Runs an item through the source (no lock held); its status.
    DWORD DoWork(void* item);
    // An item the source finished.
    void WorkDone(BOOL writing);
    // A waiting item left the source before any Merger took it: it is no
    // longer counted (a crowd that has nothing left stops).
    void Withdraw(BOOL writing);
    // Waits for the abandonment; with cancel, the source cancels every
    // waiting item, taken from it with no crowd lock held.
    void CancelWaiting(BOOL cancel);

    void Reuse(Migrator* migrator) override;
    void Running() override;
    void RequestStop(BOOL force) override;
    DWORD Completed() override;
    BOOL IsWriting() override { return writers_.load() > 0; }

    DWORD GetWaiting() const { return waiting_.load(); }
    DWORD GetActive() const { return active_.load(); }
    DWORD GetDoneSinceStart() const { return doneSinceStart_.load(); }
    DWORD GetWriters() const { return writers_.load(); }
    DWORD GetMinimumBeforeStop() const { return minimumBeforeStop_.load(); }

    // A Merger's pick of this crowd: begun by the Director under its own
    // lock while the crowd is on its list, ended once SelectWork returned.
    // The destructor waits for the picks in progress, so a crowd stopped
    // and completed meanwhile is not freed under a Merger that still asks.
    void BeginPick() { ++picks_; }
    void EndPick() { --picks_; }
    LONG GetPicks() const { return picks_.load(); }

  private:
    // Requires: lock held.
    void RescheduleIfMoreUrgent(DWORD priority);
    Director* TheDirector(unsigned line);

    std::atomic<DWORD> minimumBeforeStop_;
    std::atomic<DWORD> waiting_{0};
    std::atomic<DWORD> active_{0};
    std::atomic<DWORD> doneSinceStart_{0};
    std::atomic<DWORD> writers_{0};
    std::atomic<LONG> picks_{0};
};
