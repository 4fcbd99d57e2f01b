// NT's synchronisation objects and threads: critical sections, events,
// semaphores, mutexes, waits for one, any or all objects, threads with ids and
// names, Sleep. Every timed wait reads the clock of platform/clock.h.
// Thread-safe: waitable objects share one wait lock, so a wait for all takes
// its objects in one step.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/nttypes.h"

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_ABANDONED = WAIT_ABANDONED_0;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD CREATE_SUSPENDED = 0x4;

constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// ---- Critical sections ----------------------------------------------------

// Lock ranks. A section may carry a rank (above 0) and a kind name; each
// thread keeps the ranked sections it holds. Entering a ranked section that
// the thread does not hold yet, while it holds one of the same or a higher
// (inner) rank, is a violation; so is waiting to lock a readers/writer lock
// while holding any ranked section (CheckLockRankBeforeWait). A violation
// writes one line to standard error naming both kinds, both addresses and
// the thread, then aborts, before the thread blocks: a lock order that could
// deadlock fails at once instead of one day. TryEnterCriticalSection records
// its hold without checking, since it cannot block. Unranked sections are
// never checked. Building with TESSARD_LOCK_RANKS=0 leaves all of it out.
#ifndef TESSARD_LOCK_RANKS
#define TESSARD_LOCK_RANKS 1
#endif
constexpr bool kLockRanksChecked = TESSARD_LOCK_RANKS != 0;

// Re-entrant for its owner: the owner may enter again and must leave as often.
struct CRITICAL_SECTION {
    std::recursive_mutex lock;
    std::atomic<DWORD> owner{0};  // thread id, 0 when free
    LONG recursion = 0;           // Requires: owner is the calling thread
#if TESSARD_LOCK_RANKS
    DWORD rank = 0;              // 0: unranked; set before the section is shared
    const char* kind = nullptr;  // a name that lives as long as the process
#endif
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

// Leaves the section unranked.
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
// A thread that does not own the section leaves nothing (NT leaves that
// undefined; here it is a no-op with ERROR_NOT_OWNER as the last error).
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
// Whether the calling thread owns the section (for assertions).
bool CriticalSectionOwned(const CRITICAL_SECTION* section);
// How often the calling thread has entered the section without leaving it;
// 0 when it does not own it. For "held exactly once" assertions: one leave
// frees a section held once.
LONG CriticalSectionRecursionCount(const CRITICAL_SECTION* section);

#if TESSARD_LOCK_RANKS
// Gives an initialised section, before any thread uses it, its rank and kind.
void SetCriticalSectionRank(LPCRITICAL_SECTION section, DWORD rank, const char* kind);
// Called before a thread waits to lock the readers/writer lock `object` of
// the given kind: a violation when the thread holds any ranked section.
void CheckLockRankBeforeWait(const char* kind, const void* object);
// One line per thread that holds ranked sections now: its id, name and each
// section's kind, rank and address (a watchdog's report of a hang).
std::string DescribeHeldLocks();
#else
inline void SetCriticalSectionRank(LPCRITICAL_SECTION, DWORD, const char*) {}
inline void CheckLockRankBeforeWait(const char*, const void*) {}
inline std::string DescribeHeldLocks() {
    return "lock ranks are not built in: no held locks to show\n";
}
#endif

// ---- Waitable objects -----------------------------------------------------

struct Waiter;

// Base of every object a wait can name. A derived kind says when it is
// signaled and what a satisfied wait takes from it; both run with the wait
// lock held. When it becomes signaled it calls SignalWaiters() under that lock.
class WaitableObject : public KernelObject {
  public:
    // Requires: wait lock held.
    virtual bool IsSignaled(DWORD threadId) const = 0;
    // Takes what a satisfied wait consumes (an auto-reset event's state, a
    // semaphore's unit, a mutex's ownership). Returns true when the object
    // was abandoned (a mutex whose owner ended). Requires: wait lock held.
    virtual bool Acquire(DWORD threadId) {
        (void)threadId;
        return false;
    }

    // The lock every waitable object and every wait shares.
    static std::unique_lock<std::mutex> LockWaits();

  protected:
    // Completes the waits this object now lets through, oldest first.
    // Requires: wait lock held.
    void SignalWaiters();

  private:
    friend struct WaitEngine;
    std::vector<Waiter*> waiters_;  // Requires: wait lock held
};

// A one-way "it has ended" signal: not signaled until Complete(), then
// signaled for good. Threads use it; process handles may derive from it.
class CompletionObject : public WaitableObject {
  public:
    bool IsSignaled(DWORD) const override { return complete_; }
    void Complete();
    bool IsComplete() const;

  private:
    bool complete_ = false;  // Requires: wait lock held
};

// The NT wait results: WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT,
// or WAIT_FAILED with the last error set (a bad handle, a bad count, the same
// object twice in a wait for all). A wait for all takes every object at once
// or none. Waiting on a mutex the caller owns enters it again.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Waits on the clock alone; Sleep(0) gives up the rest of the time slice.
void Sleep(DWORD milliseconds);

// ---- Events, semaphores, mutexes --------------------------------------------

// A named object is found again by its name within this process (exact case);
// creating one that exists returns the existing object with last error
// ERROR_ALREADY_EXISTS; a name held by another kind gives ERROR_INVALID_HANDLE.
HANDLE CreateEventA(const SECURITY_ATTRIBUTES* security, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
HANDLE OpenEventA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Releases the threads waiting now (all of them, or one for an auto-reset
// event) and leaves the event reset.
BOOL PulseEvent(HANDLE event);

// A descriptor that polls readable (POLLIN) while the event is set, for
// waiting on an event beside sockets. Polling takes nothing: after an
// auto-reset event polls ready, claim it with WaitForSingleObject(event, 0),
// which may find another thread took it first. The descriptor belongs to the
// event; -1 with the last error set on failure.
int GetEventPollDescriptor(HANDLE event);

HANDLE CreateSemaphoreA(const SECURITY_ATTRIBUTES* security, LONG initialCount, LONG maximumCount,
                        LPCSTR name);
// ERROR_TOO_MANY_POSTS, with the count unchanged, when the release would pass
// the maximum.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);

HANDLE CreateMutexA(const SECURITY_ATTRIBUTES* security, BOOL initialOwner, LPCSTR name);
// ERROR_NOT_OWNER unless the calling thread owns the mutex. A mutex whose
// owner thread ends is abandoned: the next wait that takes it returns
// WAIT_ABANDONED_0 + i and owns it.
BOOL ReleaseMutex(HANDLE mutex);

// ---- Threads ---------------------------------------------------------------

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

// The handle is signaled when the thread ends; the thread runs on when the
// handle is closed. Stack size 0 is NT's default (1 MB); a size below the
// layer's floor (256 KB) is raised to it. Flags: 0 or CREATE_SUSPENDED (runs on ResumeThread).
HANDLE CreateThread(const SECURITY_ATTRIBUTES* security, std::size_t stackSize,
                    LPTHREAD_START_ROUTINE startAddress, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId);
// Returns the previous suspend count (1 for a suspended thread, else 0).
DWORD ResumeThread(HANDLE thread);
// STILL_ACTIVE while the thread runs, then what its routine returned.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// The thread's id, as GetCurrentThreadId gives it inside the thread.
DWORD GetThreadId(HANDLE thread);
// Ends the calling thread with an exit code, unwinding its stack (scope
// guards run). On a thread not made by CreateThread it ends the thread all
// the same.
[[noreturn]] void ExitThread(DWORD exitCode);
// Best effort: a priority the process may not take is left as it is.
BOOL SetThreadPriority(HANDLE thread, int priority);

// The kernel's id of the calling thread: unique among living threads of the
// host, and what trace lines print.
DWORD GetCurrentThreadId();

// The calling thread's name (empty until set). Longer names are kept whole
// here; the host's tools see the first 15 characters.
void SetThreadName(const std::string& name);
std::string GetThreadName();

// ---- Scoped guard ---------------------------------------------------------

// A new initialised section that is never deleted: the lock of a process-wide
// table that threads still running at exit may take.
inline LPCRITICAL_SECTION NewLastingCriticalSection() {
    auto* section = new CRITICAL_SECTION;
    InitializeCriticalSection(section);
    return section;
}

// Holds a critical section for a scope: entered when made, left on every way
// out (the query engine's exception included), or once before that by
// Leave(). The one lock guard of the system; the section's rank and kind are
// the section's own.
class CriticalSectionGuard {
  public:
    explicit CriticalSectionGuard(LPCRITICAL_SECTION section) : section_(section) {
        EnterCriticalSection(section_);
    }
    ~CriticalSectionGuard() { Leave(); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

    // Leaves the section now (a wait that must not hold it); later calls and
    // the end of the scope leave nothing more.
    void Leave() {
        if (section_ != nullptr) LeaveCriticalSection(section_);
        section_ = nullptr;
    }

  private:
    LPCRITICAL_SECTION section_;
};
