// For tests of crowds: a work source whose items are tokens, and a Migrator
// and a Director that the test scripts. The Migrator queues what crowds
// post and, on a pass the test runs, schedules them onto the jukebox's (or
// the fixed disks') drives as the engine's Migrator does; the Director
// keeps the running crowds and their work count, and a Merger's turn takes
// one item of a running crowd. Their locks have the ranks of the real ones.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <vector>

#include "hss/crowd.h"
#include "hss/migjukebox.h"
#include "tqmisc/root.h"

// A work source of token items. Each item it runs is finished at once
// (WorkDone) unless `holdWork`, which leaves it to the test (Finish).
class TokenSource : public CrowdAgent {
  public:
    TokenSource() : CrowdAgent(1999, 0, LockKind::InsAgent) {}
    DWORD DoWork() override { return 0; }
    DWORD SetSpec(const char*, DWORD&) override { return 0; }
    DWORD GetPriority(DWORD stored) override { return best == CROWD_NO_PRIORITY ? stored : best; }
    DWORD Reprioritize(DWORD) override { return reprioritized; }
    DWORD GetMinMigrations(DWORD current) override { return minimum ? minimum : current; }
    DWORD MountDone(void* drive, DWORD status) override {
        ++mountDones;
        lastMountDrive = drive;
        return CrowdAgent::MountDone(drive, status);
    }
    // A new item, as an INS agent joins a passport: under the source's lock.
    void Add(AsyncCrowd* crowd, DWORD priority, BOOL writing = FALSE) {
        CriticalSectionGuard hold(LockSection());
        items_.push_back(writing);
        crowd->AddWork(priority, writing);
    }
    void* SelectWork() override {
        CriticalSectionGuard hold(LockSection());
        ++selects;
        if (items_.empty()) return nullptr;
        BOOL writing = items_.front();
        items_.pop_front();
        return reinterpret_cast<void*>(static_cast<std::uintptr_t>(writing ? 2 : 1));
    }
    DWORD ProcessWork(void* item) override {
        if (during) during();
        ++processed;
        if (!holdWork) Finish(item);
        return 0;
    }
    void Finish(void* item) {
        CriticalSectionGuard hold(LockSection());
        crowd->WorkDone(reinterpret_cast<std::uintptr_t>(item) == 2);
    }
    DWORD CancelWork(void*) override {
        ++cancels;
        return 0;
    }

    AsyncCrowd* crowd = nullptr;
    DWORD best = CROWD_NO_PRIORITY;
    DWORD reprioritized = CROWD_NO_PRIORITY;
    DWORD minimum = 0;
    bool holdWork = false;
    std::function<void()> during;  // run as each item is processed
    std::atomic<int> selects{0}, processed{0}, cancels{0}, mountDones{0};
    void* lastMountDrive = nullptr;

  private:
    std::deque<BOOL> items_;
};

class ScriptedMigrator : public Migrator {
  public:
    void SendCrowd(Crowd* crowd) override {
        CriticalSectionGuard hold(queueLock_.Section());
        if (crowd == CrowdRescheduleMarker())
            ++reschedules;
        else
            queue_.push_back(crowd);
        ++sends;
    }
    void CountDriveInUse(LONG change) override { drivesInUse += change; }

    // What waits in the queue, taken out.
    std::vector<Crowd*> Drain() {
        CriticalSectionGuard hold(queueLock_.Section());
        std::vector<Crowd*> out(queue_.begin(), queue_.end());
        queue_.clear();
        return out;
    }
    size_t Queued() {
        CriticalSectionGuard hold(queueLock_.Section());
        return queue_.size();
    }

    // One scheduling pass: posted crowds are taken in (New made Ready;
    // Stopped dismounted and completed, or made Ready again), then Ready
    // crowds get free drives (abandoned ones are stopped by force instead).
    // The mount statuses of the pass.
    std::vector<LONG> Pass(MigrationJukebox* jukebox) {
        std::vector<LONG> statuses;
        for (Crowd* c : Drain()) {
            if (c->GetState() == CROWD_NEW) {
                c->Ready();
                ready_.push_back(c);
            } else if (c->GetState() == CROWD_STOPPED) {
                ready_.erase(std::remove(ready_.begin(), ready_.end(), c), ready_.end());
                if (LONG s = c->Dismount(jukebox)) {
                    statuses.push_back(s);
                    continue;
                }
                if (c->Completed() == 0) {
                    c->Ready();
                    ready_.push_back(c);
                }
            }
        }
        for (Crowd* c : std::vector<Crowd*>(ready_)) {
            if (c->GetState() != CROWD_READY) continue;
            if (c->IsAbandoned()) {
                c->RequestStop(TRUE);
                continue;
            }
            if (drivesInUse >= drives) break;
            LONG s = c->UseDrive(jukebox);
            statuses.push_back(s);
            if (s == 0) {
                ready_.erase(std::remove(ready_.begin(), ready_.end(), c), ready_.end());
                c->Running();
            } else if (c->IsAbandoned()) {
                c->RequestStop(TRUE);
            }
        }
        return statuses;
    }

    LONG drives = 1;
    std::atomic<LONG> drivesInUse{0};
    std::atomic<int> sends{0}, reschedules{0};

  private:
    struct Lock {
        Lock() : section(LockKind::MigratorQueue) {}
        LPCRITICAL_SECTION Section() { return section.Section(); }
        CriticalSection section;
    };
    Lock queueLock_;
    std::deque<Crowd*> queue_;
    std::vector<Crowd*> ready_;  // the Migrator thread's own
};

class ScriptedDirector : public Director {
  public:
    ScriptedDirector() { SetDirector(this); }
    ~ScriptedDirector() override { SetDirector(nullptr); }
    void Add(AsyncCrowd* crowd, DWORD waiting) override {
        CriticalSectionGuard hold(lock_.Section());
        crowds_.push_back(crowd);
        work += static_cast<LONG>(waiting);
        ++adds;
    }
    void Remove(AsyncCrowd* crowd, DWORD waiting) override {
        CriticalSectionGuard hold(lock_.Section());
        crowds_.erase(std::remove(crowds_.begin(), crowds_.end(), crowd), crowds_.end());
        work -= static_cast<LONG>(waiting);
        ++removes;
    }
    void BumpRunningCount(DWORD n) override { work += static_cast<LONG>(n); }
    void DecRunningCount(DWORD n) override {
        work -= static_cast<LONG>(n);
        if (work < 0) ++negative;
    }
    DWORD GetMinMigrations() override { return minimum; }

    // A Merger's turn: the first running crowd's next item, run. False when
    // no crowd had one.
    bool MergeOne() {
        std::vector<AsyncCrowd*> running;
        {
            CriticalSectionGuard hold(lock_.Section());
            running = crowds_;
        }
        for (AsyncCrowd* c : running) {
            if (void* item = c->SelectWork()) {
                c->DoWork(item);
                return true;
            }
        }
        return false;
    }
    size_t Running() {
        CriticalSectionGuard hold(lock_.Section());
        return crowds_.size();
    }

    DWORD minimum = 4;
    std::atomic<LONG> work{0};
    std::atomic<int> adds{0}, removes{0}, negative{0};

  private:
    struct Lock {
        Lock() : section(LockKind::Director) {}
        LPCRITICAL_SECTION Section() { return section.Section(); }
        CriticalSection section;
    };
    Lock lock_;
    std::vector<AsyncCrowd*> crowds_;
};
