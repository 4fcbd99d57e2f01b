// The INS agent (`INSAgent`): the queue of migration requests of one
// volume. Every passport that must read or write a volume that is not at
// hand waits in that volume's agent. The agent owns the volume's
// AsyncCrowd: as soon as a passport waits, the crowd asks the volume's
// Migrator for a drive; once it runs, Merger threads take the waiting
// passports most urgent first and run each through its state machine. The
// agent has no thread of its own and is never a task of the agent bureau.
//
// Lock order: a passport's document lock, then the agent's lock, then the
// crowd's. The crowd calls SelectWork after leaving its own lock and
// ProcessWork holds neither. CancelAll takes each waiting passport's
// document lock with the agent's lock left, so a cancel never meets a join
// or a submit the other way round.
#pragma once

#include <atomic>

#include "agent/tqagent.h"
#include "hss/volume.h"
#include "tqmisc/llist.h"

class AsyncCrowd;
class Passport;

constexpr WORD INS_AGENT_TYPE = 2000;
// Trace bits: queue lines; Done, CancelAll, Pause and Resume.
constexpr DWORD INS_TRACE = 0x400;
constexpr DWORD INS_TRACE_CONTROL = 0x10;

class INSAgent : public CrowdAgent, public VolumeAgent {
  public:
    // Fatal without a volume. Joins the global INS-agent list.
    explicit INSAgent(Volume* volume);
    // Fatal while passports wait or are active; leaves the list.
    ~INSAgent() override;

    // Never run as a task: DoWork and SetSpec answer 0 and do nothing.
    DWORD DoWork() override { return 0; }
    DWORD SetSpec(const char*, DWORD&) override { return 0; }

    // CrowdAgent: the best waiting priority; aging of the waiting passports;
    // the Director's MinMigrations; the mount's outcome; the next waiting
    // passport for a Merger; a passport run; a waiting passport cancelled.
    DWORD GetPriority(DWORD stored) override;
    DWORD Reprioritize(DWORD stored) override;
    DWORD GetMinMigrations(DWORD current) override;
    DWORD MountDone(void* drive, DWORD status) override;
    void* SelectWork() override;
    DWORD ProcessWork(void* item) override;
    DWORD CancelWork(void* item) override;

    // VolumeAgent.
    LONG Join(Passport* passport, BOOL writesToQueueVolume) override;
    void Done(Passport* passport, BOOL writesToQueueVolume) override;
    void Reorder(Passport* passport) override;
    bool Withdraw(Passport* passport) override;
    Volume* GetVolume() override { return volume_; }
    // Waits for the crowd's abandonment (which Pause began), then cancels
    // every waiting passport with the code; they stay waiting.
    void CancelAll(LONG status) override;
    // Abandons the crowd: no passport is taken until Resume. With wait,
    // returns once it has stopped (null); without, its done event.
    HANDLE Pause(BOOL wait) override;
    // Clears the cancel code; with grooming enabled, reuses the crowd (once
    // its abandonment is complete), which asks for a drive when passports
    // wait.
    void Resume() override;
    void SetMigrator(Migrator* migrator) override;

    AsyncCrowd* GetCrowd() const { return crowd_; }
    DWORD GetBestPriority() const { return bestPriority_.load(); }
    LONG GetCancelCode() const { return cancelCode_.load(); }
    DWORD WaitingCount();
    DWORD ActiveCount();
    // The waiting passports in order, at most max of them, into out; the
    // number written.
    DWORD WaitingPassports(Passport** out, DWORD max);

  private:
    // Requires: lock held.
    void RecomputeBest();
    void Trace(DWORD bits, LONG status, const char* text, unsigned line);

    AsyncCrowd* crowd_;  // owned
    Volume* volume_;
    std::atomic<DWORD> bestPriority_{4095};
    PriorityQueue waiting_;
    llist active_;
    std::atomic<LONG> cancelCode_{0};
};

// Every INS agent, from its construction to its destruction.
llist& InsAgentList();

// Installs the INS agent as the volumes' agent factory (the grooming switch
// installed stays).
void InstallInsAgents();
