// The server's running counters: seven static statistics blocks of 32-bit
// words, each with its own lock, and the local statistics pipe that serves
// blocks 1 to 6 as raw bytes. Fields are atomic, so a single counter may be
// changed without the lock; an update of several fields together (a count and
// its peak, a timed group) takes the block's lock. Usable before main.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/nttypes.h"
#include "tqmisc/stopwatch.h"

using StatsWord = std::atomic<DWORD>;

// The lock of one block. Not re-entrant; constant-initialised so counting
// works in static constructors and destructors. Its sections are a few stores
// long, and the heap takes it on every call from every thread, so it spins
// briefly before it sleeps: a sleeping lock alone costs the heap a system call
// per contended call.
class StatsLock {
  public:
    constexpr StatsLock() = default;
    void Enter() {
        if (TryEnter()) return;
        EnterSlow();
    }
    void Leave() {
        if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
    }

  private:
    static constexpr int kFree = 0, kHeld = 1, kContended = 2;
    bool TryEnter() {
        int expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void EnterSlow();

    std::atomic<int> state_{kFree};
};

class StatsGuard {
  public:
    explicit StatsGuard(StatsLock& lock) : lock_(lock) { lock_.Enter(); }
    ~StatsGuard() { lock_.Leave(); }
    StatsGuard(const StatsGuard&) = delete;
    StatsGuard& operator=(const StatsGuard&) = delete;

  private:
    StatsLock& lock_;
};

// {count, total time, minimum time, maximum time}, updated by StatsAddSample.
struct StatsTimedGroup {
    StatsWord Cnt{0}, TotTime{0}, MinTime{0}, MaxTime{0};
};

// {count, kilobytes, total time} of a transfer direction.
struct StatsTransferGroup {
    StatsWord Cnt{0}, KB{0}, TotTime{0};
};

// Block 1: the debug heap (times in microseconds).
struct MemoryStatisticsBlock {
    StatsTimedGroup Malloc;
    StatsWord Unused16[4]{};
    StatsTimedGroup Free;
    StatsWord TotAllocBytes{0};
    StatsWord Unused52{0};
    StatsWord TotFreedBytes{0};
    StatsWord CurBytes{0};
    StatsWord MaxBytes{0};
    StatsLock lock;
};

// Block 2: the client RPC layer (times in milliseconds).
struct RpcStatisticsBlock {
    StatsTransferGroup RedirPut, PipePut, RpcPut, RedirGet, PipeGet, RpcGet;
    StatsWord TotConn{0}, CurConn{0}, MaxConn{0}, CurTransfers{0}, MaxTransfers{0};
    StatsWord BadDisconn{0}, CntDisconn{0}, CntOpenDocs{0};
    StatsLock lock;
};

// Block 3: the query engine (times in milliseconds).
struct SqlStatisticsBlock {
    StatsWord SqlCommands{0}, SqlCurConn{0}, SqlMaxConn{0}, SqlDeadlocks{0}, SqlRetries{0};
    StatsTimedGroup SqlCmd;
    StatsLock lock;
};

// Block 4: the object cache.
struct CacheStatisticsBlock {
    StatsWord CacheAcquires{0}, CacheHits{0}, CacheReturns{0};
    StatsLock lock;
};

// Block 5: document calls of the client RPC layer.
struct DocumentStatisticsBlock {
    StatsWord Search{0}, OpenRead{0}, OpenWrite{0}, GetProps{0}, GetThumb{0};
    StatsWord Save{0}, SaveAs{0}, Close{0}, Delete{0};
    StatsLock lock;
};

// Block 6: the migration engine and the jukeboxes.
struct HsmStatisticsBlock {
    StatsWord HsmCleans{0}, HsmFaults{0}, HsmDeletes{0}, HsmRobotMoves{0};
    StatsWord HsmPassports{0}, HsmMaxPassports{0}, HsmAssimilates{0}, HsmReconciles{0};
    StatsWord HSMGroomState{0};  // bit 0 grooming enabled, bit 1 passports issued
    StatsLock lock;
};

// Block 7: sessions (not served by the pipe).
struct SessionStatisticsBlock {
    StatsWord TotDocs{0}, CurOpenRead{0}, CurOpenWrite{0}, Reserved{0}, ServiceStatus{0};
    StatsLock lock;
};

extern MemoryStatisticsBlock MemoryStatistics;
extern RpcStatisticsBlock RpcStatistics;
extern SqlStatisticsBlock SqlStatistics;
extern CacheStatisticsBlock CacheStatistics;
extern DocumentStatisticsBlock DocumentStatistics;
extern HsmStatisticsBlock HsmStatistics;
extern SessionStatisticsBlock SessionStatistics;

// Block numbers as the pipe and the administrative command know them.
constexpr int STATS_MEMORY = 1;
constexpr int STATS_RPC = 2;
constexpr int STATS_SQL = 3;
constexpr int STATS_CACHE = 4;
constexpr int STATS_DOCUMENT = 5;
constexpr int STATS_HSM = 6;
constexpr int STATS_SESSION = 7;
constexpr int STATS_BLOCK_COUNT = 7;

// Adds one sample: count + 1, total + the stopwatch's elapsed time, minimum
// and maximum kept (the first sample sets the minimum).
// Requires: the lock of the group's block held.
void StatsAddSample(const Stopwatch& stopwatch, StatsTimedGroup& group);
// The same for a time already in the group's unit.
void StatsAddSample(DWORD sample, StatsTimedGroup& group);

// One word of a block in byte order: its reporting name (null for the unnamed
// words) and where it lives.
struct StatsField {
    const char* name;
    StatsWord* word;
};

// The words of block n (1 to 7) in their byte order; count 0 for another n.
const StatsField* StatsBlockFields(int block, size_t* count);
// The lock of block n, or null.
StatsLock* StatsBlockLock(int block);
// Copies block n under its lock as little-endian words into out (room for
// size bytes). Returns the block's byte count, 0 for an unknown block or a
// short buffer.
size_t StatsCopyBlock(int block, BYTE* out, size_t size);

// The statistics pipe "\\.\PIPE\bvtqCtrl".
extern const char* const STATS_PIPE_NAME;
// The reply buffer: status and the largest block.
constexpr DWORD STATS_PIPE_OUT_BUFFER = 1028;
constexpr DWORD STATS_PIPE_IN_BUFFER = 2;

// Sets every field of block 2 to 0 and starts the pipe thread. Called once at
// start-up. Returns FALSE when the thread cannot be started.
BOOL StartStatisticsPipe();
// Serves the pipe for the life of the process; returns only when the pipe
// cannot be created (the server then runs without it).
DWORD StatsPipeThread(void* unused);
