/*
 * Implements Win32-style events, semaphores, mutexes, threads, sleeps and critical sections on
 * pthreads and the C++ library. Sleeps and waits on objects go through one process-wide
 * WaitEngine, whose lock guards object state, parked waits, the name table and the record of mutex
 * owners. A wait first tries to take its objects and otherwise parks a Waiter in each object's
 * list; whoever then changes an object's state under that lock takes the objects for the parked
 * waits it can satisfy, so a woken thread finds its result already set. Deadlines follow the
 * engine's clock, either the monotonic one or a virtual one that callers move. Critical sections
 * stay outside the engine with a lock of their own, and builds with TESSARD_LOCK_RANKS abort on a
 * blocking enter that breaks the rank order.
 */
#include "platform/sync.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/errors.h"

// One thread blocked in a wait. It lives on the waiting thread's stack; a
// signaling thread completes it (takes the objects for it) under the wait
// lock, so a wait for all never holds some of its objects while it blocks.
struct Waiter {
    // The order matters: an object's index here becomes part of the wait result. The pointers own
    // nothing, so the caller has to keep the objects alive until the wait returns.
    std::vector<WaitableObject*> objects;
    bool waitAll = false;
    DWORD threadId = 0;
    bool timed = false;
    // Meaningful only while timed is set. Rebase rewrites it when the clock is switched, so a
    // waiting thread has to read it afresh on each pass.
    ULONGLONG deadline = 0;  // clock milliseconds
    // Set under the engine lock once the objects are taken. The waiting loop tests this and not
    // the wake-up itself, because clock changes and spurious wake-ups also notify the condition.
    bool done = false;
    DWORD result = WAIT_TIMEOUT;
    // One condition per wait, used with the engine lock, so completing one wait does not rouse the
    // others.
    std::condition_variable wake;
};

class MutexObject;

// State shared by all waits of the process. Except for the atomics of the clock, its fields are
// read and written only with the lock held.
struct WaitEngine {
    std::mutex lock;
    std::vector<Waiter*> timed;  // parked waits with a deadline, Sleep included
    // Notified when a timed wait parks, for the two functions that block until enough of them are
    // waiting.
    std::condition_variable timedChanged;
    // One name space for all kinds of object. The weak pointers do not keep an object alive, so an
    // entry may outlive its object and then counts as a free name.
    std::map<std::string, std::weak_ptr<WaitableObject>> named;
    // Mutexes by owner thread, so a thread's end can abandon what it owns
    // even when a signaling thread handed it the ownership.
    std::unordered_map<DWORD, std::vector<std::weak_ptr<MutexObject>>> owned;

    // The clock: read without the lock by every waiter.
    std::atomic<bool> virtualClock{false};
    std::atomic<bool> autoAdvance{false};
    std::atomic<ULONGLONG> virtualNow{0};
    // The virtual tick and the wall time that belong together; wall time is worked out from the
    // distance virtualNow has moved since this tick.
    std::atomic<ULONGLONG> virtualTickBase{0};
    std::atomic<ULONGLONG> virtualWallBase{0};

    static WaitEngine& Get() {
        // Never destroyed: threads may still wait while the process ends.
        static WaitEngine* engine = new WaitEngine;
        return *engine;
    }

    // Requires: lock held.
    static bool TrySatisfy(Waiter& w) {
        if (w.waitAll) {
            // Looks at all objects before taking the first, so a failure leaves every one
            // untouched. The held lock keeps the answers true until the second pass. The objects
            // must be distinct: a semaphore with count 1 listed twice would pass here and then be
            // taken down to -1.
            for (WaitableObject* o : w.objects)
                if (!o->IsSignaled(w.threadId)) return false;
            int abandoned = -1;
            // Acquire stands left of the && so that it runs for each object, even after an
            // abandoned one was found; swapping the operands would leave later objects untaken.
            // Only the lowest abandoned index is reported: for an event followed by two abandoned
            // mutexes the result is WAIT_ABANDONED_0 + 1, and all three are taken.
            for (std::size_t i = 0; i < w.objects.size(); ++i)
                if (w.objects[i]->Acquire(w.threadId) && abandoned < 0)
                    abandoned = static_cast<int>(i);
            w.result = abandoned < 0 ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandoned;
            return true;
        }
        // The lowest signaled index wins and only that object is taken. If object 0 is not
        // signaled and object 1 is an abandoned mutex, the result is WAIT_ABANDONED_0 + 1.
        for (std::size_t i = 0; i < w.objects.size(); ++i) {
            if (!w.objects[i]->IsSignaled(w.threadId)) continue;
            bool abandoned = w.objects[i]->Acquire(w.threadId);
            w.result = static_cast<DWORD>(i) + (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0);
            return true;
        }
        return false;
    }

    // Requires: lock held.
    void Park(Waiter& w) {
        // A wait for any may list the same object twice, which puts the waiter twice into that
        // object's list.
        for (WaitableObject* o : w.objects) o->waiters_.push_back(&w);
        if (w.timed) {
            timed.push_back(&w);
            timedChanged.notify_all();
        }
    }

    // Requires: lock held.
    void Unpark(Waiter& w) {
        // std::erase removes all equal entries, so a waiter that was parked twice on one object
        // leaves no pointer behind. This has to happen before the waiting thread returns, since
        // the Waiter disappears with its stack frame.
        for (WaitableObject* o : w.objects) std::erase(o->waiters_, &w);
        if (w.timed) std::erase(timed, &w);
    }

    // Requires: lock held.
    void Signal(WaitableObject& object) {
        // Copied: completing a wait removes it from the object's list. Every
        // waiter stays valid meanwhile, since it needs the lock to return.
        std::vector<Waiter*> waiting = object.waiters_;
        for (Waiter* w : waiting) {
            // TrySatisfy tests the state again for each waiter, because the previous one may have
            // used it up: a semaphore released by 1 completes the first of two waiters and fails
            // for the second. The done test skips a waiter that appears twice in the copy, which
            // would otherwise take an object again.
            if (w->done || !TrySatisfy(*w)) continue;
            Unpark(*w);
            w->done = true;
            w->wake.notify_one();
        }
    }

    ULONGLONG Now() const {
        if (virtualClock.load()) return virtualNow.load();
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
        return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    // Requires: lock held.
    void AdvanceLocked(ULONGLONG ms) {
        virtualNow += ms;
        // Only wakes the timed waits. Each thread compares the new time with its own deadline and
        // unparks itself, so an expired wait can stay in the list until its thread has run.
        for (Waiter* w : timed) w->wake.notify_one();
    }

    // Moves parked deadlines from one clock to the other, keeping what is
    // left of each wait. Requires: lock held.
    void Rebase(ULONGLONG oldNow, ULONGLONG newNow) {
        for (Waiter* w : timed) {
            // With the old clock at 5000 and a deadline of 5300, 300 ms are left, and a new clock
            // at 1000 gives 1300. An overdue wait gets 0 left instead of an unsigned wrap-around,
            // and so expires at once on the new clock.
            ULONGLONG left = w->deadline > oldNow ? w->deadline - oldNow : 0;
            w->deadline = newNow + left;
            w->wake.notify_one();
        }
    }

    DWORD Wait(Waiter& w, DWORD milliseconds);
    void AbandonOwnedBy(DWORD threadId);
};

namespace {

// The kernel's id of the thread, which setpriority also accepts. GetCurrentThreadId caches it to
// save the system call.
DWORD CurrentThreadIdSlow() {
    return static_cast<DWORD>(syscall(SYS_gettid));
}

// 0 means not fetched yet.
thread_local DWORD tCurrentThreadId = 0;
thread_local std::string tThreadName;

// Abandons the mutexes a thread still owns when it ends, however it ends.
struct ThreadEndHook {
    ~ThreadEndHook() { WaitEngine::Get().AbandonOwnedBy(GetCurrentThreadId()); }
};

// The hook is built on a thread's first call and destroyed when that thread ends. It has to be
// armed before the thread can own a mutex, so both Wait and CreateMutexA call this.
void ArmThreadEndHook() {
    thread_local ThreadEndHook hook;
    (void)hook;
}

}  // namespace

// Tries the objects once, then parks and sleeps until another thread completes the wait or the
// deadline passes. A Sleep comes here without objects, so nothing can complete it and only the
// deadline ends it.
DWORD WaitEngine::Wait(Waiter& w, DWORD milliseconds) {
    ArmThreadEndHook();
    w.threadId = GetCurrentThreadId();
    std::unique_lock lk(lock);
    if (!w.objects.empty() && TrySatisfy(w)) return w.result;
    // A zero timeout is a poll: it never parks and never yields the lock.
    if (milliseconds == 0) return WAIT_TIMEOUT;
    w.timed = milliseconds != INFINITE;
    // The clock is read under the same lock that parks the wait. Switching clocks rebases only
    // parked waits, so a deadline computed before locking could belong to the wrong clock.
    if (w.timed) w.deadline = Now() + milliseconds;
    Park(w);
    // done is tested ahead of the deadline, so a wait completed just as its time ran out reports
    // success. Its objects have already been taken, and a timeout here would lose them.
    while (!w.done) {
        if (!w.timed) {
            w.wake.wait(lk);
            continue;
        }
        ULONGLONG now = Now();
        if (now >= w.deadline) break;
        if (!virtualClock.load()) {
            // Real time moves by itself, so the sleep is bounded by what is left. An early
            // wake-up, for example after a clock switch, goes round the loop and computes the
            // remainder again.
            w.wake.wait_for(lk, std::chrono::milliseconds(w.deadline - now));
        } else if (autoAdvance.load()) {
            // Nobody else needs to move the clock: at 1000 with a deadline of 1250 it jumps by
            // 250, and the next pass finds the deadline reached. Other timed waits are woken to
            // check theirs against the new time.
            AdvanceLocked(w.deadline - now);
        } else {
            // Virtual time stands still until someone moves it, so there is no timeout to give.
            // Advancing, switching or changing the clock's mode notifies this condition.
            w.wake.wait(lk);
        }
    }
    if (w.done) return w.result;
    // After a timeout the waiter is still in the lists of its objects, since only Signal unparks a
    // completed one.
    Unpark(w);
    return WAIT_TIMEOUT;
}

// ---- Clock ----------------------------------------------------------------

ULONGLONG ClockNowMs() {
    return WaitEngine::Get().Now();
}

DWORD GetTickCount() {
    // The narrowing keeps the low 32 bits, so the count wraps to 0 after about 49.7 days. Compare
    // ticks by unsigned difference.
    return static_cast<DWORD>(ClockNowMs());
}

namespace {
ULONGLONG RealWallTime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Counts in units of 100 ns: 2 s and 500 ns past the Unix epoch add 20000005.
    return kFileTimeUnixEpoch + static_cast<ULONGLONG>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}
}  // namespace

void GetSystemTimeAsFileTime(FILETIME* fileTime) {
    WaitEngine& e = WaitEngine::Get();
    ULONGLONG wall;
    if (e.virtualClock.load()) {
        // The wall time moves only as far as the virtual ticks do: installed at tick 1000 and now
        // at 1250, it is the starting wall time plus 250 ms.
        wall = e.virtualWallBase.load() +
               (e.virtualNow.load() - e.virtualTickBase.load()) * kFileTimeTicksPerMs;
    } else {
        wall = RealWallTime();
    }
    *fileTime = FileTimeFromUInt64(wall);
}

void InstallVirtualClock(ULONGLONG startTickMs, ULONGLONG startWall, bool autoAdvance) {
    WaitEngine& e = WaitEngine::Get();
    std::lock_guard guard(e.lock);
    // Read before any field changes, because Rebase needs the time on the clock being left. That
    // may itself be a virtual clock, when one is installed over another.
    ULONGLONG oldNow = e.Now();
    e.virtualNow = startTickMs;
    e.virtualTickBase = startTickMs;
    // A start of 0 means the current real wall time.
    e.virtualWallBase = startWall ? startWall : RealWallTime();
    e.autoAdvance = autoAdvance;
    // Set after the values it switches to, since Now reads them without the lock and must not find
    // a first virtual clock half filled in.
    e.virtualClock = true;
    e.Rebase(oldNow, startTickMs);
}

void RemoveVirtualClock() {
    WaitEngine& e = WaitEngine::Get();
    std::lock_guard guard(e.lock);
    if (!e.virtualClock.load()) return;
    ULONGLONG oldNow = e.Now();
    // Cleared before the second call of Now, which then reads the monotonic clock as the new base
    // for the parked waits.
    e.virtualClock = false;
    e.autoAdvance = false;
    e.Rebase(oldNow, e.Now());
}

bool VirtualClockInstalled() {
    return WaitEngine::Get().virtualClock.load();
}

void SetVirtualClockAutoAdvance(bool on) {
    WaitEngine& e = WaitEngine::Get();
    std::lock_guard guard(e.lock);
    e.autoAdvance = on;
    // Threads parked while the clock stood still have to look again: with the mode now on, they
    // move the clock to their own deadline instead of sleeping.
    for (Waiter* w : e.timed) w->wake.notify_one();
}

BOOL AdvanceVirtualClock(ULONGLONG ms) {
    WaitEngine& e = WaitEngine::Get();
    std::lock_guard guard(e.lock);
    if (!e.virtualClock.load()) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    e.AdvanceLocked(ms);
    return TRUE;
}

// Moves the clock just far enough for the earliest parked deadline. At 1000 with deadlines of 1500
// and 1200 it advances by 200. Fails with ERROR_INVALID_FUNCTION when no virtual clock is
// installed and with ERROR_NOT_FOUND when no timed wait is parked.
BOOL AdvanceVirtualClockToNextDeadline() {
    WaitEngine& e = WaitEngine::Get();
    std::lock_guard guard(e.lock);
    if (!e.virtualClock.load() || e.timed.empty()) {
        SetLastError(e.virtualClock.load() ? ERROR_NOT_FOUND : ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    ULONGLONG next = e.timed.front()->deadline;
    for (Waiter* w : e.timed) next = std::min(next, w->deadline);
    ULONGLONG now = e.virtualNow.load();
    // A deadline that has already passed gives a step of 0, which still wakes the waits so that
    // they can leave.
    e.AdvanceLocked(next > now ? next - now : 0);
    return TRUE;
}

// Lets a caller be sure that other threads have reached their timed waits before it moves the
// clock. It also counts waits that have expired but whose threads have not yet run to unpark
// themselves.
void WaitForTimedWaiters(std::size_t count) {
    WaitEngine& e = WaitEngine::Get();
    std::unique_lock lk(e.lock);
    e.timedChanged.wait(lk, [&] { return e.timed.size() >= count; });
}

void WaitForPendingTimedWaiters(std::size_t count) {
    WaitEngine& e = WaitEngine::Get();
    std::unique_lock lk(e.lock);
    // Leaves out expired waits still in the list, so after an advance it does not mistake the
    // previous round of sleepers for a new one.
    e.timedChanged.wait(lk, [&] {
        const ULONGLONG now = e.Now();
        return static_cast<std::size_t>(std::count_if(
                   e.timed.begin(), e.timed.end(), [&](Waiter* w) { return w->deadline > now; })) >=
               count;
    });
}

// ---- Waitable objects -----------------------------------------------------

std::unique_lock<std::mutex> WaitableObject::LockWaits() {
    // The lock is a plain std::mutex and not recursive: code that already holds it must not call
    // this again, nor anything else that locks the engine.
    return std::unique_lock(WaitEngine::Get().lock);
}

void WaitableObject::SignalWaiters() {
    // The caller must hold the wait lock and must have changed the object's state first, since
    // parked waits are tested against that state.
    WaitEngine::Get().Signal(*this);
}

void CompletionObject::Complete() {
    // Takes the wait lock itself, so callers must not hold it.
    auto lk = LockWaits();
    complete_ = true;
    SignalWaiters();
}

bool CompletionObject::IsComplete() const {
    auto lk = LockWaits();
    return complete_;
}

namespace {

DWORD WaitOn(const HANDLE* handles, DWORD count, BOOL waitAll, DWORD milliseconds) {
    // Checked before anything is looked up, so a bad call touches no object.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<WaitableObject>> held;  // alive for the wait
    Waiter w;
    w.waitAll = waitAll != FALSE;
    for (DWORD i = 0; i < count; ++i) {
        auto object = LookupHandleAs<WaitableObject>(handles[i]);
        // Nothing has been taken at this point, so giving up needs no undoing.
        if (!object) return WAIT_FAILED;
        // Taking one object twice in one step has no meaning.
        if (w.waitAll &&
            std::find(w.objects.begin(), w.objects.end(), object.get()) != w.objects.end()) {
            // The search compares objects and not handle values, so two different handles to one
            // object are refused too.
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        w.objects.push_back(object.get());
        held.push_back(std::move(object));
    }
    return WaitEngine::Get().Wait(w, milliseconds);
}

}  // namespace

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitOn(&handle, 1, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    return WaitOn(handles, count, waitAll, milliseconds);
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        // A zero sleep gives up the processor once and never reaches the engine or its clock.
        sched_yield();
        return;
    }
    Waiter w;
    WaitEngine::Get().Wait(w, milliseconds);
}

// ---- Named objects ----------------------------------------------------------

namespace {

// Finds or makes a named object of kind T under the wait lock. make() runs
// only when the name is free; an unnamed object is always new.
template <class T, class Make>
HANDLE CreateNamed(LPCSTR name, Make make) {
    WaitEngine& e = WaitEngine::Get();
    std::shared_ptr<T> object;
    bool existed = false;
    {
        std::lock_guard guard(e.lock);
        if (name != nullptr && *name != '\0') {
            auto it = e.named.find(name);
            if (it != e.named.end()) {
                // Locking the weak pointer both tests that the object still lives and keeps it
                // alive until a handle is registered. A dead entry falls through and is
                // overwritten below.
                if (auto found = it->second.lock()) {
                    object = std::dynamic_pointer_cast<T>(found);
                    // The name is taken by another kind of object; names are shared by events,
                    // semaphores and mutexes.
                    if (!object) {
                        SetLastError(ERROR_INVALID_HANDLE);
                        return nullptr;
                    }
                    existed = true;
                }
            }
            if (!object) {
                object = make();
                e.named[name] = object;
            }
        } else {
            object = make();
        }
    }
    HANDLE h = RegisterHandle(object);
    // Set last, so that callers can tell a new object from an existing one although both give a
    // handle.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

template <class T>
HANDLE OpenNamed(LPCSTR name) {
    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    WaitEngine& e = WaitEngine::Get();
    std::shared_ptr<T> object;
    {
        std::lock_guard guard(e.lock);
        auto it = e.named.find(name);
        std::shared_ptr<WaitableObject> found;
        if (it != e.named.end()) found = it->second.lock();
        // An unknown name and one whose object has died are reported alike.
        if (!found) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        object = std::dynamic_pointer_cast<T>(found);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    return RegisterHandle(object);
}

}  // namespace

// ---- Events ---------------------------------------------------------------

class EventObject : public WaitableObject {
  public:
    EventObject(bool manual, bool signaled) : manual_(manual), signaled_(signaled) {}
    ~EventObject() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool IsSignaled(DWORD) const override { return signaled_; }
    bool Acquire(DWORD) override {
        // An auto-reset event is used up by the one wait that takes it; a manual one stays
        // signaled for all. The result is always false because an event cannot be abandoned.
        if (!manual_) Set(false);
        return false;
    }

    // Requires: wait lock held.
    void Set(bool signaled) {
        signaled_ = signaled;
        // Done before the waiters are signaled: a waiter of an auto-reset event calls Set(false)
        // from within SignalWaiters, and that nested call has to clear the descriptor after this
        // one has raised it.
        SyncDescriptor();
        if (signaled_) SignalWaiters();
    }
    void Pulse() {
        // Let through the waits parked now, then leave the event reset; the
        // descriptor never shows the passing state.
        signaled_ = true;
        // A manual event lets through every parked wait that its other objects allow, an
        // auto-reset one a single wait, whose Acquire resets it for the rest.
        SignalWaiters();
        signaled_ = false;
        SyncDescriptor();
    }
    // Gives a descriptor that polls as readable while the event is signaled. The event owns it and
    // closes it in its destructor. Requires: wait lock held.
    int Descriptor() {
        if (fd_ < 0) {
            fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (fd_ < 0) {
                SetLastErrorFromErrno();
                return -1;
            }
            fdSet_ = false;
            // The counter starts at 0, so an event that is already signaled has to raise it now.
            SyncDescriptor();
        }
        return fd_;
    }

  private:
    // Requires: wait lock held.
    void SyncDescriptor() {
        // Acting only on a change keeps the counter at 0 or 1. Writing 1 makes it readable, and
        // one read takes it back to 0.
        if (fd_ < 0 || fdSet_ == signaled_) return;
        std::uint64_t value = 1;
        ssize_t n =
            signaled_ ? ::write(fd_, &value, sizeof value) : ::read(fd_, &value, sizeof value);
        // If the call fails, fdSet_ keeps the old state and the next sync tries again.
        if (n == static_cast<ssize_t>(sizeof value)) fdSet_ = signaled_;
    }

    const bool manual_;
    bool signaled_;       // Requires: wait lock held
    int fd_ = -1;         // made on first request
    bool fdSet_ = false;  // whether the descriptor's counter is non-zero
};

HANDLE CreateEventA(const SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, LPCSTR name) {
    return CreateNamed<EventObject>(name, [&] {
        return std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE);
    });
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
    return OpenNamed<EventObject>(name);
}

namespace {
template <class Op>
BOOL OnEvent(HANDLE event, Op op) {
    // The shared pointer is taken before the lock and so released after it, which means an event
    // whose last reference this is gets destroyed with the lock free.
    auto e = LookupHandleAs<EventObject>(event);
    if (!e) return FALSE;
    auto lk = WaitableObject::LockWaits();
    op(*e);
    return TRUE;
}
}  // namespace

BOOL SetEvent(HANDLE event) {
    return OnEvent(event, [](EventObject& e) { e.Set(true); });
}
BOOL ResetEvent(HANDLE event) {
    return OnEvent(event, [](EventObject& e) { e.Set(false); });
}
BOOL PulseEvent(HANDLE event) {
    return OnEvent(event, [](EventObject& e) { e.Pulse(); });
}

int GetEventPollDescriptor(HANDLE event) {
    auto e = LookupHandleAs<EventObject>(event);
    if (!e) return -1;
    auto lk = WaitableObject::LockWaits();
    return e->Descriptor();
}

// ---- Semaphores ---------------------------------------------------------------

class SemaphoreObject : public WaitableObject {
  public:
    SemaphoreObject(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}
    bool IsSignaled(DWORD) const override { return count_ > 0; }
    bool Acquire(DWORD) override {
        // Relies on IsSignaled having been true under the same lock; otherwise the count would
        // fall below 0.
        --count_;
        return false;
    }
    // Requires: wait lock held.
    BOOL Release(LONG n, LONG* previous) {
        // Written as a subtraction so that a large n cannot overflow count_ + n. With 3 of 5 in
        // use as the count, releasing 3 fails because only 2 fit, and neither the count nor
        // *previous changes.
        if (n > maximum_ - count_) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return FALSE;
        }
        if (previous) *previous = count_;
        count_ += n;
        SignalWaiters();
        return TRUE;
    }

  private:
    LONG count_;  // Requires: wait lock held
    const LONG maximum_;
};

HANDLE CreateSemaphoreA(const SECURITY_ATTRIBUTES*, LONG initialCount, LONG maximumCount,
                        LPCSTR name) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateNamed<SemaphoreObject>(
        name, [&] { return std::make_shared<SemaphoreObject>(initialCount, maximumCount); });
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
    if (releaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto s = LookupHandleAs<SemaphoreObject>(semaphore);
    if (!s) return FALSE;
    auto lk = WaitableObject::LockWaits();
    return s->Release(releaseCount, previousCount);
}

// ---- Mutexes --------------------------------------------------------------

class MutexObject : public WaitableObject, public std::enable_shared_from_this<MutexObject> {
  public:
    // The owner may take it again, hence its own id counts as signaled. Thread id 0 stands for no
    // owner.
    bool IsSignaled(DWORD threadId) const override { return owner_ == 0 || owner_ == threadId; }
    bool Acquire(DWORD threadId) override {
        if (owner_ == threadId) {
            ++recursion_;
            return false;
        }
        owner_ = threadId;
        recursion_ = 1;
        // Recorded for the thread that will own the mutex, which may be a parked one while the
        // signaling thread runs this code.
        WaitEngine::Get().owned[threadId].push_back(weak_from_this());
        // The abandoned state is reported once, to the first new owner, and then cleared.
        bool abandoned = abandoned_;
        abandoned_ = false;
        return abandoned;
    }
    // Requires: wait lock held.
    BOOL Release(DWORD threadId) {
        if (owner_ != threadId) {
            SetLastError(ERROR_NOT_OWNER);
            return FALSE;
        }
        // Each Acquire needs its own Release: taken twice, the first release only lowers the count
        // from 2 to 1 and wakes nobody.
        if (--recursion_ > 0) return TRUE;
        Free(threadId);
        // Comes after Free, as a waiter may become the owner inside this call.
        SignalWaiters();
        return TRUE;
    }
    // Requires: wait lock held.
    void Abandon(DWORD threadId) {
        // The owner may have changed since the list was made, so the id is checked again. The list
        // entry itself has already been removed by AbandonOwnedBy, which is why Free is not
        // called.
        if (owner_ != threadId) return;
        owner_ = 0;
        recursion_ = 0;
        abandoned_ = true;
        SignalWaiters();
    }

  private:
    void Free(DWORD threadId) {
        owner_ = 0;
        auto& list = WaitEngine::Get().owned[threadId];
        // Also drops entries of mutexes that have since been destroyed while still recorded as
        // owned.
        std::erase_if(list, [this](const std::weak_ptr<MutexObject>& m) {
            auto p = m.lock();
            return !p || p.get() == this;
        });
        if (list.empty()) WaitEngine::Get().owned.erase(threadId);
    }

    DWORD owner_ = 0;  // Requires: wait lock held (all three)
    LONG recursion_ = 0;
    bool abandoned_ = false;
};

void WaitEngine::AbandonOwnedBy(DWORD threadId) {
    std::lock_guard guard(lock);
    auto it = owned.find(threadId);
    if (it == owned.end()) return;
    // Moved out and erased before the loop, because Abandon can hand a mutex to a waiter, whose
    // Acquire inserts into owned and could invalidate the iterator.
    std::vector<std::weak_ptr<MutexObject>> list = std::move(it->second);
    owned.erase(it);
    for (auto& m : list)
        if (auto p = m.lock()) p->Abandon(threadId);
}

HANDLE CreateMutexA(const SECURITY_ATTRIBUTES*, BOOL initialOwner, LPCSTR name) {
    // Ownership can begin here without a Wait, so the hook has to be armed here as well.
    ArmThreadEndHook();
    // Stays null when the name already had an object, since make() does not run then. That is how
    // a new mutex is told from an existing one.
    std::shared_ptr<MutexObject> made;
    HANDLE h =
        CreateNamed<MutexObject>(name, [&] { return made = std::make_shared<MutexObject>(); });
    // Only a new mutex is owned at once, as NT does.
    if (h && made && initialOwner) {
        auto lk = WaitableObject::LockWaits();
        made->Acquire(GetCurrentThreadId());
    }
    return h;
}

BOOL ReleaseMutex(HANDLE mutex) {
    auto m = LookupHandleAs<MutexObject>(mutex);
    if (!m) return FALSE;
    auto lk = WaitableObject::LockWaits();
    return m->Release(GetCurrentThreadId());
}

// ---- Critical sections --------------------------------------------------------

#if TESSARD_LOCK_RANKS
namespace {

// The ranked sections the thread holds, in the order it took them. A chain
// of checked enters has rising ranks, so it is no longer than the table of
// kinds; try-enters may add a few out of order.
constexpr int kMaxHeldRanked = 64;
struct HeldRanked {
    const CRITICAL_SECTION* sections[kMaxHeldRanked];
    int count;
    bool listed;  // in the registry of DescribeHeldLocks
};
// Plain data, zero at thread start: reaching it costs no initialisation check.
thread_local HeldRanked tHeld;

// Every thread that has held a ranked section, for a watchdog's report of
// a hang: its holds are read with relaxed atomic loads while the thread
// may change them (a report of a stalled system, not a snapshot).
struct HeldEntry {
    DWORD threadId;
    std::string name;
    HeldRanked* held;
};
// Kept on the heap and never destroyed, so threads that end while the process exits can still use
// it.
std::mutex& HeldRegistryLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::vector<HeldEntry>& HeldRegistry() {
    static std::vector<HeldEntry>* entries = new std::vector<HeldEntry>;
    return *entries;
}
// Takes the thread's entry out of the registry when the thread ends, since the entry points into
// thread-local storage that ends with it.
struct HeldUnlister {
    ~HeldUnlister() {
        std::lock_guard hold(HeldRegistryLock());
        auto& entries = HeldRegistry();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->held == &tHeld) {
                entries.erase(it);
                break;
            }
    }
};
// Runs once per thread, at its first ranked hold. The name is copied, so reports show the one the
// thread had at that moment.
void ListHeld() {
    thread_local HeldUnlister unlister;
    (void)unlister;
    std::lock_guard hold(HeldRegistryLock());
    HeldRegistry().push_back(HeldEntry{GetCurrentThreadId(), GetThreadName(), &tHeld});
    tHeld.listed = true;
}

[[noreturn]] void RankAbort(const char* line) {
    // One write, so the line is whole however many threads fail at once.
    ssize_t ignored = ::write(STDERR_FILENO, line, std::strlen(line));
    (void)ignored;
    std::abort();
}

// Built for the failure messages from the calling thread's id and its full name.
std::string ThreadLabel() {
    char text[96];
    std::snprintf(text, sizeof text, "thread %lu (%s)",
                  static_cast<unsigned long>(GetCurrentThreadId()), GetThreadName().c_str());
    return text;
}

[[noreturn]] void RankViolation(const char* action, const char* kind, const char* rankText,
                                const void* object, const CRITICAL_SECTION* held) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "lock rank violation: %s %s \"%s\"%s at %p while holding \"%s\" (rank %lu) at "
                  "%p\n",
                  ThreadLabel().c_str(), action, kind ? kind : "?", rankText, object,
                  held->kind ? held->kind : "?", static_cast<unsigned long>(held->rank),
                  static_cast<const void*>(held));
    RankAbort(line);
}

// The held section of the highest rank, or null when none is held.
const CRITICAL_SECTION* InnermostHeld() {
    const CRITICAL_SECTION* inner = nullptr;
    // Compares ranks instead of taking the last entry, because a try-enter may have added a lower
    // rank on top: after 30 and then 10, the answer is still 30.
    for (int i = 0; i < tHeld.count; ++i)
        if (!inner || tHeld.sections[i]->rank > inner->rank) inner = tHeld.sections[i];
    return inner;
}

// Before a first enter of a ranked section.
void CheckRankOrder(const CRITICAL_SECTION* section) {
    const CRITICAL_SECTION* inner = InnermostHeld();
    // Ranks must rise strictly. While 10 and 30 are held, entering 40 passes, but 20 or another
    // section of rank 30 aborts.
    if (!inner || inner->rank < section->rank) return;
    char rankText[32];
    std::snprintf(rankText, sizeof rankText, " (rank %lu)",
                  static_cast<unsigned long>(section->rank));
    RankViolation("enters", section->kind, rankText, section, inner);
}

void RecordHeld(const CRITICAL_SECTION* section) {
    // Stops before the fixed array would overflow. The number in the message is written out and
    // has to change together with kMaxHeldRanked.
    if (tHeld.count == kMaxHeldRanked) {
        RankAbort(
            ("lock rank: " + ThreadLabel() + " holds more than 64 ranked sections\n").c_str());
    }
    if (!tHeld.listed) ListHeld();
    std::atomic_ref<const CRITICAL_SECTION*>(tHeld.sections[tHeld.count])
        .store(section, std::memory_order_relaxed);
    std::atomic_ref<int>(tHeld.count).store(tHeld.count + 1, std::memory_order_relaxed);
}

void ForgetHeld(const CRITICAL_SECTION* section) {
    // Usually the last one taken: search from the end.
    for (int i = tHeld.count - 1; i >= 0; --i) {
        if (tHeld.sections[i] != section) continue;
        // Closes the gap and keeps the order: removing b from a, b, c moves c to index 1 and
        // leaves a count of 2. A section that is not listed changes nothing.
        for (int j = i + 1; j < tHeld.count; ++j)
            std::atomic_ref<const CRITICAL_SECTION*>(tHeld.sections[j - 1])
                .store(tHeld.sections[j], std::memory_order_relaxed);
        std::atomic_ref<int>(tHeld.count).store(tHeld.count - 1, std::memory_order_relaxed);
        return;
    }
}

}  // namespace

// Call after InitializeCriticalSection, which clears both fields, and while nobody holds the
// section: a rank set to 0 during a hold would make the leave skip ForgetHeld. Only the pointer to
// kind is kept, so the text has to outlive the section. Rank 0 means neither checked nor recorded.
void SetCriticalSectionRank(LPCRITICAL_SECTION section, DWORD rank, const char* kind) {
    section->rank = rank;
    section->kind = kind;
}

std::string DescribeHeldLocks() {
    std::string out;
    std::lock_guard hold(HeldRegistryLock());
    for (const HeldEntry& e : HeldRegistry()) {
        const int count = std::atomic_ref<int>(e.held->count).load(std::memory_order_relaxed);
        if (count <= 0) continue;
        char line[160];
        std::snprintf(line, sizeof line, "thread %lu (%s) holds",
                      static_cast<unsigned long>(e.threadId), e.name.c_str());
        out += line;
        for (int i = 0; i < count && i < kMaxHeldRanked; ++i) {
            const CRITICAL_SECTION* c =
                std::atomic_ref<const CRITICAL_SECTION*>(e.held->sections[i])
                    .load(std::memory_order_relaxed);
            // The holder may be changing its slots during this read, so an empty one is skipped.
            if (!c) continue;
            std::snprintf(line, sizeof line, " \"%s\" (rank %lu) at %p", c->kind ? c->kind : "?",
                          static_cast<unsigned long>(c->rank), static_cast<const void*>(c));
            out += line;
        }
        out += "\n";
    }
    return out;
}

// Stricter than an enter: holding any ranked section while about to block is a violation, whatever
// its rank, since nothing is compared.
void CheckLockRankBeforeWait(const char* kind, const void* object) {
    if (const CRITICAL_SECTION* inner = InnermostHeld())
        RankViolation("waits for", kind, "", object, inner);
}
#endif

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    section->owner = 0;
    section->recursion = 0;
#if TESSARD_LOCK_RANKS
    section->rank = 0;
    section->kind = nullptr;
#endif
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
#if TESSARD_LOCK_RANKS
    // A re-entry cannot block, so only a first enter is checked; the owner
    // field shows the calling thread only while it holds the section.
    const bool ranked = section->rank != 0;
    if (ranked && section->owner.load(std::memory_order_relaxed) != GetCurrentThreadId())
        CheckRankOrder(section);
#endif
    section->lock.lock();
    // recursion is a plain count guarded by the section's lock, so it is touched only after
    // locking. Only the step from 0 records the owner and the rank.
    if (section->recursion++ == 0) {
        section->owner = GetCurrentThreadId();
#if TESSARD_LOCK_RANKS
        if (ranked) RecordHeld(section);
#endif
    }
}

// Does not check the rank order, because a try that cannot block cannot join a deadlock. The hold
// is still recorded, so later blocking enters are checked against it.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    if (!section->lock.try_lock()) return FALSE;
    if (section->recursion++ == 0) {
        section->owner = GetCurrentThreadId();
#if TESSARD_LOCK_RANKS
        if (section->rank != 0) RecordHeld(section);
#endif
    }
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    // A thread that is not the owner must neither lower the count nor unlock, so it gets an error
    // and the section stays as it was.
    if (section->owner.load() != GetCurrentThreadId()) {
        SetLastError(ERROR_NOT_OWNER);
        return;
    }
    if (--section->recursion == 0) {
        // Cleared while the lock is still held; after the unlock it could wipe out the id of the
        // next owner.
        section->owner = 0;
#if TESSARD_LOCK_RANKS
        if (section->rank != 0) ForgetHeld(section);
#endif
    }
    section->lock.unlock();
}

void DeleteCriticalSection(LPCRITICAL_SECTION) {}

bool CriticalSectionOwned(const CRITICAL_SECTION* section) {
    return section->owner.load() == GetCurrentThreadId();
}

LONG CriticalSectionRecursionCount(const CRITICAL_SECTION* section) {
    // The count is read only by the owner, as another thread could be changing it. Everyone else
    // gets 0.
    return CriticalSectionOwned(section) ? section->recursion : 0;
}

// ---- Threads --------------------------------------------------------------

namespace {

constexpr std::size_t kMinimumStack = 256 * 1024;
constexpr std::size_t kDefaultStack = 1024 * 1024;

// Set by ExitThread before the stack unwinds.
thread_local bool tExiting = false;
thread_local DWORD tExitCode = 0;

}  // namespace

// The state behind a thread handle. start_ guards the start-up handshake, while the exit code
// falls under the wait lock; waits on the handle end when Complete runs.
class ThreadObject : public CompletionObject {
  public:
    ThreadObject(LPTHREAD_START_ROUTINE routine, LPVOID parameter, bool suspended)
        : routine_(routine), parameter_(parameter), suspended_(suspended) {}

    static void* Run(void* arg) {
        // Takes over the reference that CreateThread put on the heap, so the object lives as long
        // as the thread runs even if all handles are closed.
        std::shared_ptr<ThreadObject> self(
            std::move(*static_cast<std::shared_ptr<ThreadObject>*>(arg)));
        delete static_cast<std::shared_ptr<ThreadObject>*>(arg);
        {
            std::unique_lock lk(self->start_);
            self->id_ = GetCurrentThreadId();
            // The id is published before the suspended wait, so CreateThread can return for a
            // thread that has not been resumed yet.
            self->started_.notify_all();
            self->started_.wait(lk, [&] { return !self->suspended_; });
        }
        // Marks the end on every way out, ExitThread's unwinding included.
        struct End {
            ThreadObject* t;
            DWORD code = 0;
            ~End() {
                {
                    auto lk = LockWaits();
                    // The code is stored before Complete, so a thread woken by the end reads the
                    // final value and not STILL_ACTIVE. After ExitThread(7) it is 7, although code
                    // is still 0. The inner block frees the wait lock, which Complete takes again.
                    t->exitCode_ = tExiting ? tExitCode : code;
                }
                t->Complete();
            }
        } end{self.get()};
        end.code = self->routine_(self->parameter_);
        return nullptr;
    }

    void WaitStarted() {
        std::unique_lock lk(start_);
        started_.wait(lk, [&] { return id_ != 0; });
    }
    DWORD Resume() {
        std::lock_guard guard(start_);
        // The return value is the earlier suspend count, here only 0 or 1; a second resume gives 0
        // and has no effect.
        DWORD previous = suspended_ ? 1 : 0;
        suspended_ = false;
        started_.notify_all();
        return previous;
    }
    DWORD Id() {
        std::lock_guard guard(start_);
        return id_;
    }
    DWORD ExitCode() {
        auto lk = LockWaits();
        return exitCode_;
    }

  private:
    LPTHREAD_START_ROUTINE routine_;
    LPVOID parameter_;
    std::mutex start_;
    std::condition_variable started_;
    bool suspended_;                 // Requires: start_ held
    DWORD id_ = 0;                   // Requires: start_ held
    DWORD exitCode_ = STILL_ACTIVE;  // Requires: wait lock held
};

HANDLE CreateThread(const SECURITY_ATTRIBUTES*, std::size_t stackSize,
                    LPTHREAD_START_ROUTINE startAddress, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId) {
    if (startAddress == nullptr || (creationFlags & ~CREATE_SUSPENDED) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread = std::make_shared<ThreadObject>(startAddress, parameter,
                                                 (creationFlags & CREATE_SUSPENDED) != 0);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A size of 0 selects the default; smaller requests are raised, so 64 KiB becomes 256 KiB.
    pthread_attr_setstacksize(&attr,
                              stackSize == 0 ? kDefaultStack : std::max(stackSize, kMinimumStack));
    auto* arg = new std::shared_ptr<ThreadObject>(thread);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, &ThreadObject::Run, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread exists to take the reference over, so it is freed here.
        delete arg;
        SetLastError(Win32FromErrno(rc));
        return nullptr;
    }
    // Waits until the new thread has stored its id, so Id() is never 0 once the handle is out.
    thread->WaitStarted();
    if (threadId) *threadId = thread->Id();
    return RegisterHandle(thread);
}

DWORD ResumeThread(HANDLE thread) {
    auto t = LookupHandleAs<ThreadObject>(thread);
    if (!t) return static_cast<DWORD>(-1);
    return t->Resume();
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto t = LookupHandleAs<ThreadObject>(thread);
    if (!t) return FALSE;
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = t->ExitCode();
    return TRUE;
}

DWORD GetThreadId(HANDLE thread) {
    auto t = LookupHandleAs<ThreadObject>(thread);
    return t ? t->Id() : 0;
}

void ExitThread(DWORD exitCode) {
    tExiting = true;
    tExitCode = exitCode;
    // Unwinds the stack, which runs the End guard in ThreadObject::Run; the thread's end hook
    // follows and abandons its mutexes.
    pthread_exit(nullptr);
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    auto t = LookupHandleAs<ThreadObject>(thread);
    if (!t) return FALSE;
    // Only raising is tried: a lowered nice value could not be taken back
    // without privilege. Refusal leaves the thread as it is.
    if (priority > 0) {
        // A higher priority becomes a lower nice value, so 2 gives -2, and the limit of -20 caps
        // larger ones.
        int nice = std::max(-20, -priority);
        setpriority(PRIO_PROCESS, static_cast<id_t>(t->Id()), nice);
    }
    return TRUE;
}

DWORD GetCurrentThreadId() {
    if (tCurrentThreadId == 0) tCurrentThreadId = CurrentThreadIdSlow();
    return tCurrentThreadId;
}

void SetThreadName(const std::string& name) {
    tThreadName = name;
    // Linux allows 15 characters plus the terminator and refuses longer names, so the system gets
    // a shortened copy while tThreadName keeps the whole name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string GetThreadName() {
    return tThreadName;
}
