// The engine's dispatcher of background work (`EngineDirector`, the Director
// crowds see through crowd.h) and its pool of `Merger` threads. Running
// asynchronous crowds join the Director's priority list with their waiting
// items; each item announced releases one unit of the work semaphore, on
// which idle Mergers sleep. A Merger picks the next crowd round robin
// (starting again at the most urgent after every Add and Remove), takes one
// item from it and carries it out.
//
// The semaphore may hold units for items already taken (Mergers take work
// without waiting first): a Merger woken for one finds nothing, traces
// "sleeping" and waits again. The work count only serves the consistency
// check of DecRunningCount and the trace lines.
//
// Lock order: a crowd's lock before the Director's (Add, Remove and the
// count changes come under the crowd's); the Director never calls a crowd
// under its own lock (PickWork asks SelectWork after leaving it).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "hss/crowd.h"
#include "tqmisc/llist.h"
#include "tqmisc/root.h"
#include "tqmisc/thread.h"

class EngineDirector;

// One Merger thread: picks and runs items until killed.
class Merger : public Thread, public root {
  public:
    Merger(EngineDirector* director, HANDLE semaphore);
    // Fatal while its thread runs ("merger destroyed"): Mergers end only by
    // Kill, at a shutdown that kills the engine's threads.
    ~Merger() override;
    DWORD Main() override;

  private:
    EngineDirector* director_;
    HANDLE semaphore_;
};

class EngineDirector : public Director, public LockableRoot {
  public:
    EngineDirector();
    // Fatal while a Merger runs or a crowd is listed ("director destroyed").
    ~EngineDirector() override;

    // Reads ReprioritizeInterval, MinMigrations and MigrationThreads (0:
    // defaultMergers), makes the work semaphore and starts the Mergers. A
    // semaphore that cannot be made is reported ("NT Error") and its error
    // returned: the server then runs without Mergers.
    LONG Start(DWORD defaultMergers);

    void Add(AsyncCrowd* crowd, DWORD waiting) override;
    void Remove(AsyncCrowd* crowd, DWORD waiting) override;
    void BumpRunningCount(DWORD count) override;
    void DecRunningCount(DWORD count) override;
    DWORD GetMinMigrations() override { return minMigrations_.load(); }

    // The next crowd round robin and one item of it; both null when no
    // crowd is listed, the item null when the crowd had nothing. Without an
    // item the crowd may be gone already: only its identity is of use.
    void PickWork(AsyncCrowd** crowd, void** item);

    // ReprioritizeInterval x 1000 / 2 and x 1000, in milliseconds.
    DWORD GetReprioritizeWait() const;
    DWORD GetReprioritizeInterval() const;

    DWORD GetMergerCount() const { return static_cast<DWORD>(mergers_.size()); }
    DWORD GetWorkCount() const { return workCount_.load(); }
    DWORD GetCrowdCount() { return crowds_.GetCount(); }
    HANDLE GetSemaphore() const { return semaphore_; }
    // Ends every Merger's thread (the shutdown that kills threads; tests).
    void KillMergers();

  private:
    PriorityQueue crowds_;         // Requires: lock held (walks)
    llistNode* cursor_ = nullptr;  // Requires: lock held
    HANDLE semaphore_ = nullptr;
    std::atomic<DWORD> workCount_{0};  // written under the lock
    std::atomic<DWORD> minMigrations_{0};
    std::atomic<DWORD> reprioritizeSeconds_{0};
    std::vector<std::unique_ptr<Merger>> mergers_;
};

// The Director the storage start-up made, or null.
EngineDirector* GetEngineDirector();
// Level 3's hook: makes the Director, installs it (SetDirector) and starts
// it with this default Merger count; Start's status.
LONG StartEngineDirector(DWORD defaultMergers);
// The shutdown's: every Merger ended (the Director stays).
void KillEngineMergers();
// The global Merger list, in order of construction.
llist& MergerList();
