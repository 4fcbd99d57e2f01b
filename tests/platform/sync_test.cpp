// ctest-labels: concurrency
#include "platform/sync.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "platform/errors.h"
#include "platform/process.h"

namespace {

// A zero timeout makes poll report the descriptor's present state without blocking. The answer is
// true only if exactly one descriptor is ready and POLLIN is among its events, so an error or
// hangup alone does not count as signalled.
bool PollsReady(HANDLE event) {
    pollfd p{GetEventPollDescriptor(event), POLLIN, 0};
    EXPECT_GE(p.fd, 0);
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Runs a wait on another thread and keeps its result.
struct AsyncWait {
    // Atomic because a test may look at it while the wait is still running. The plain result below
    // has no such protection and is read only after the join.
    std::atomic<bool> finished{false};
    DWORD result = 0;
    // Declared last on purpose: members are initialised in declaration order, so the flag and the
    // result exist before the new thread can write to them. Moved above them, the thread could
    // store a value that their initialisers then overwrite.
    std::thread thread;
    template <class F>
    explicit AsyncWait(F wait)
        : thread([this, wait] {
              // The lambda writes through this, so the object has to stay where it is until the
              // thread ends. The atomic member already rules out copying and moving it.
              result = wait();
              finished = true;
          }) {}
    // Call it once for each AsyncWait: a second join throws, and destroying a thread that was
    // never joined ends the process. The join also makes the other thread's write to result
    // visible here.
    DWORD Join() {
        thread.join();
        return result;
    }
};

}  // namespace

// Two enters by the owner need two leaves. The hold goes 1, 2, then 1 after the first leave, where
// another thread is still refused, and 0 after the second, where it gets in.
TEST(CriticalSection, ReentrantForItsOwnerOnly) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));  // the owner enters again
    EXPECT_TRUE(CriticalSectionOwned(&cs));

    // Ownership belongs to a thread, so the try has to come from a new one. The thread is joined
    // before got is read, which makes the plain BOOL enough.
    auto otherTries = [&] {
        BOOL got = TRUE;
        std::thread t([&] {
            got = TryEnterCriticalSection(&cs);
            LeaveCriticalSection(&cs);  // when refused, a non-owner's leave frees nothing
        });
        t.join();
        return got;
    };
    EXPECT_FALSE(otherTries());
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(otherTries());  // still held once
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(CriticalSectionOwned(&cs));
    // This time the other thread does get the section, and its own leave gives it back, so nobody
    // holds it when it is deleted.
    EXPECT_TRUE(otherTries());
    DeleteCriticalSection(&cs);
}

// "Held exactly once" is what callers assert before a leave must free it.
TEST(CriticalSection, RecursionCountIsTheOwnersOnly) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EXPECT_EQ(CriticalSectionRecursionCount(&cs), 0);
    EnterCriticalSection(&cs);
    ASSERT_TRUE(TryEnterCriticalSection(&cs));
    EXPECT_EQ(CriticalSectionRecursionCount(&cs), 2);
    // Starts at -1, a value the test does not expect, so the 0 checked below must have been
    // written by the other thread. That thread sees 0 although the owner's count is 2 at that
    // moment.
    LONG seenByOther = -1;
    std::thread([&] { seenByOther = CriticalSectionRecursionCount(&cs); }).join();
    EXPECT_EQ(seenByOther, 0);
    LeaveCriticalSection(&cs);
    EXPECT_EQ(CriticalSectionRecursionCount(&cs), 1);
    LeaveCriticalSection(&cs);
    EXPECT_EQ(CriticalSectionRecursionCount(&cs), 0);
    DeleteCriticalSection(&cs);
}

TEST(Event, ManualAndAutoReset) {
    struct Case {
        const char* name;
        BOOL manual;
        // What a second wait gives after a first one succeeded. A manual event stays set, while an
        // auto-reset event was used up by the first wait.
        DWORD secondWait;
    } cases[] = {{"manual", TRUE, WAIT_OBJECT_0}, {"auto", FALSE, WAIT_TIMEOUT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE e = CreateEventA(nullptr, c.manual, FALSE, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        EXPECT_FALSE(PollsReady(e));
        ASSERT_TRUE(SetEvent(e));
        EXPECT_TRUE(PollsReady(e));  // polling takes nothing
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e, 0), c.secondWait);
        // The descriptor has to follow the event: still readable for the manual one, no longer
        // readable once a wait has taken the auto-reset signal.
        EXPECT_EQ(PollsReady(e), c.secondWait == WAIT_OBJECT_0);
        // Only the manual event is still set here. For the auto-reset one this checks that
        // resetting an event that is already reset changes nothing.
        ResetEvent(e);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        EXPECT_FALSE(PollsReady(e));
        CloseHandle(e);
    }
}

// Closing the original or any duplicate of an event leaves the others
// usable and as signalled as they were, for both kinds of reset.
TEST(Event, DuplicatesOutliveEachOtherWithTheirState) {
    struct Case {
        BOOL manual;
        int close;  // 0: the original first, else that duplicate first
    } cases[] = {{TRUE, 0}, {TRUE, 1}, {FALSE, 0}, {FALSE, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manual ? "manual" : "auto");
        SCOPED_TRACE(c.close);
        HANDLE handles[3] = {CreateEventA(nullptr, c.manual, FALSE, nullptr), nullptr, nullptr};
        ASSERT_NE(handles[0], nullptr);
        for (int i = 1; i < 3; ++i)
            ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), handles[0], GetCurrentProcess(),
                                        &handles[i], 0, FALSE, DUPLICATE_SAME_ACCESS));
        // The signal is set through the last duplicate. In the case that closes handle 2, the very
        // handle used for setting goes away next, so the state must belong to the shared event and
        // not to the handle.
        ASSERT_TRUE(SetEvent(handles[2]));
        ASSERT_TRUE(CloseHandle(handles[c.close]));
        // Picks the two handles that were not closed, wrapping round the array. With close = 2, a
        // is handles[0] and b is handles[1]; with close = 0 they are handles[1] and handles[2].
        const HANDLE a = handles[(c.close + 1) % 3];
        const HANDLE b = handles[(c.close + 2) % 3];
        // Still signalled after the close, through either remaining handle.
        EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
        // The wait through a has already taken the one signal of an auto-reset event, so b finds
        // nothing. A manual event still answers.
        EXPECT_EQ(WaitForSingleObject(b, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        // One object: a reset or a set through one is seen through the other.
        ASSERT_TRUE(ResetEvent(a));
        EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
        ASSERT_TRUE(SetEvent(a));
        ASSERT_TRUE(CloseHandle(a));
        EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(SetEvent(b));
        EXPECT_TRUE(CloseHandle(b));
        // b was the last handle, so its value no longer names an event and the call has to fail.
        EXPECT_FALSE(SetEvent(b));
    }
}

TEST(Event, PulseReleasesParkedWaitersAndLeavesItReset) {
    struct Case {
        const char* name;
        BOOL manual;
        int released;
    } cases[] = {{"manual", TRUE, 2}, {"auto", FALSE, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVirtualClock clock;
        HANDLE e = CreateEventA(nullptr, c.manual, FALSE, nullptr);
        ASSERT_TRUE(PulseEvent(e));  // nobody waits: nothing happens
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);

        AsyncWait a([&] { return WaitForSingleObject(e, 60000); });
        AsyncWait b([&] { return WaitForSingleObject(e, 60000); });
        // A pulse reaches only threads that are already waiting. Without this line it could come
        // before a or b has parked, and the number released would depend on thread timing.
        WaitForTimedWaiters(2);
        ASSERT_TRUE(PulseEvent(e));
        // The pulse must not leave a signal behind, not even in the auto-reset case, where one of
        // the two waiters was left unreleased.
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        EXPECT_FALSE(PollsReady(e));
        AdvanceVirtualClock(60000);  // whoever was not released times out
        // Both joins have to run whatever the first returns, and adding the comparisons sees to
        // that where a short-circuiting operator would not. The auto-reset case gives 1 + 0 or 0 +
        // 1, since which waiter is released is left open.
        int released = (a.Join() == WAIT_OBJECT_0) + (b.Join() == WAIT_OBJECT_0);
        EXPECT_EQ(released, c.released);
        CloseHandle(e);
    }
}

TEST(Event, NamedEventsAreSharedWithinTheProcess) {
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "TessardTestEvent");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Asks for an auto-reset event that starts set, the opposite of the existing one in both
    // respects. The call still succeeds and hands out the existing event, and only the last error
    // tells the difference.
    HANDLE b = CreateEventA(nullptr, FALSE, TRUE, "TessardTestEvent");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);  // the existing state holds
    SetEvent(a);
    HANDLE c = OpenEventA(0, FALSE, "TessardTestEvent");
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // manual, as first made

    // Events and semaphores share one set of names, so a name held by an event cannot be used for
    // a semaphore. The failure is an invalid handle, not "already exists".
    EXPECT_EQ(CreateSemaphoreA(nullptr, 0, 1, "TessardTestEvent"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenEventA(0, FALSE, "TessardNoSuchEvent"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(c);
}

TEST(Wait, AnyReturnsTheLowestSignaledIndex) {
    HANDLE h[3];
    for (HANDLE& e : h) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_TIMEOUT);
    // Set in the order 2, 1 so that the result shows whether the index or the time of setting
    // decides. The first wait must answer 1 and take only that event, which leaves 2 for the next
    // wait.
    SetEvent(h[2]);
    SetEvent(h[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_TIMEOUT);
    for (HANDLE e : h) CloseHandle(e);
}

TEST(Wait, AllTakesEveryObjectAtOnceOrNone) {
    ScopedVirtualClock clock;
    HANDLE h[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr),
                   CreateSemaphoreA(nullptr, 0, 5, nullptr)};
    AsyncWait all([&] { return WaitForMultipleObjects(2, h, TRUE, 90000); });
    // Makes sure the wait for all is parked before the event is set, so the checks below look at a
    // waiter that has seen one object signalled and the other not.
    WaitForTimedWaiters(1);
    SetEvent(h[0]);
    // The waiter cannot take the event alone: it stays set for others.
    EXPECT_TRUE(PollsReady(h[0]));
    EXPECT_FALSE(all.finished);
    // Completes the set, so the waiter takes the event and the one semaphore unit together. The
    // clock is never advanced here, which means the wait can end only by being satisfied.
    ASSERT_TRUE(ReleaseSemaphore(h[1], 1, nullptr));
    EXPECT_EQ(all.Join(), WAIT_OBJECT_0);
    EXPECT_FALSE(PollsReady(h[0]));
    EXPECT_EQ(WaitForSingleObject(h[1], 0), WAIT_TIMEOUT);
    for (HANDLE e : h) CloseHandle(e);
}

TEST(Wait, TimesOutOnTheVirtualClockOnly) {
    ScopedVirtualClock clock;
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD start = GetTickCount();
    AsyncWait w([&] { return WaitForSingleObject(e, 90000); });
    WaitForTimedWaiters(1);
    // One millisecond short of the 90000 the wait asked for. The waiter must not give up here, and
    // the single millisecond added below must be enough to end it.
    AdvanceVirtualClock(89999);
    WaitForTimedWaiters(1);  // woken, found itself early, parked again
    EXPECT_FALSE(w.finished);
    AdvanceVirtualClock(1);
    EXPECT_EQ(w.Join(), WAIT_TIMEOUT);
    // The subtraction is unsigned, so the difference comes out right even if the tick count wraps
    // between the two readings.
    EXPECT_EQ(GetTickCount() - start, 90000u);

    AsyncWait later([&] { return WaitForSingleObject(e, 90000); });
    WaitForTimedWaiters(1);
    // Jumps straight to the time at which the parked wait ends, so the test need not know how much
    // is left. The result says whether there was such a wait to jump to.
    ASSERT_TRUE(AdvanceVirtualClockToNextDeadline());
    EXPECT_EQ(later.Join(), WAIT_TIMEOUT);
    EXPECT_FALSE(AdvanceVirtualClockToNextDeadline());  // nobody left waiting
    CloseHandle(e);
}

TEST(Wait, AutoAdvanceRunsARetryWindowAtOnce) {
    ScopedVirtualClock clock(/*autoAdvance=*/true);
    DWORD start = GetTickCount();
    FILETIME before, after;
    GetSystemTimeAsFileTime(&before);
    int tries = 0;
    // A typical retry loop: the passes start at 0, 5000 and so on up to 85000, which makes 90000 /
    // 5000 = 18. At 90000 the comparison fails and the loop ends.
    while (GetTickCount() - start < 90000) {
        ++tries;
        Sleep(5000);
    }
    GetSystemTimeAsFileTime(&after);
    EXPECT_EQ(tries, 18);
    // The system time has to move along with the tick count. FILETIME counts units of 100 ns,
    // hence the conversion from milliseconds.
    EXPECT_EQ(FileTimeToUInt64(after) - FileTimeToUInt64(before), 90000 * kFileTimeTicksPerMs);
}

TEST(Wait, BadRequestsFail) {
    // Set from the start, so a wait that was accepted would succeed at once. That way WAIT_FAILED
    // can come only from the checks on the request.
    HANDLE e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    HANDLE same[2] = {e, e};
    // The signalled event comes first, and a wait for any could be satisfied by it alone. The
    // failure shows that the closed handle behind it is still noticed.
    HANDLE withClosed[2] = {e, closed};
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many) h = e;
    struct Case {
        const char* name;
        DWORD count;
        const HANDLE* handles;
        BOOL all;
        DWORD error;
    } cases[] = {
        {"no objects", 0, same, FALSE, ERROR_INVALID_PARAMETER},
        {"too many objects", MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
        {"closed handle", 2, withClosed, FALSE, ERROR_INVALID_HANDLE},
        {"one object twice in a wait for all", 2, same, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Clears what an earlier case left, since several cases expect the same error and an old
        // value could pass for a new one.
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    EXPECT_EQ(WaitForMultipleObjects(2, same, FALSE, 0), WAIT_OBJECT_0);  // fine for any
    CloseHandle(e);
}

TEST(Semaphore, RefusesToPassItsMaximum) {
    HANDLE s = CreateSemaphoreA(nullptr, 1, 2, nullptr);
    ASSERT_NE(s, nullptr);
    LONG previous = -1;
    // Raises the count from 1 to its maximum of 2. The value handed back is the count before the
    // release.
    ASSERT_TRUE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(previous, 1);
    previous = -1;
    // One more would make 3 of 2. A refused release leaves both the count and the caller's
    // variable alone, which is why previous was put back to -1.
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(previous, -1);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    // The wait above brought the count to 1, and 1 + 2 is over the maximum. The release is refused
    // as a whole instead of filling up to 2, as the next two waits show: one passes and the other
    // times out.
    EXPECT_FALSE(ReleaseSemaphore(s, 2, nullptr));  // would make 3
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(s);

    struct Case {
        // In turn: a maximum of zero, a negative start, and a start above the maximum.
        LONG initial, maximum;
    } bad[] = {{0, 0}, {-1, 3}, {4, 3}};
    for (const Case& c : bad) {
        EXPECT_EQ(CreateSemaphoreA(nullptr, c.initial, c.maximum, nullptr), nullptr)
            << c.initial << "/" << c.maximum;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(Semaphore, ReleaseWakesAsManyWaitersAsUnits) {
    ScopedVirtualClock clock;
    HANDLE s = CreateSemaphoreA(nullptr, 0, 10, nullptr);
    AsyncWait a([&] { return WaitForSingleObject(s, 1000); });
    AsyncWait b([&] { return WaitForSingleObject(s, 1000); });
    AsyncWait c([&] { return WaitForSingleObject(s, 1000); });
    // All three must be parked before the release, so that the two units are shared out among
    // waiting threads.
    WaitForTimedWaiters(3);
    ReleaseSemaphore(s, 2, nullptr);
    // Ends the wait of whichever thread got no unit. Without it that thread would stay parked, and
    // its join would not return.
    AdvanceVirtualClock(1000);
    int passed =
        (a.Join() == WAIT_OBJECT_0) + (b.Join() == WAIT_OBJECT_0) + (c.Join() == WAIT_OBJECT_0);
    EXPECT_EQ(passed, 2);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    CloseHandle(s);
}

TEST(Mutex, OwnershipIsRecursiveAndPerThread) {
    // Created already owned by this thread, so the wait below is a second hold. Two releases free
    // the mutex and a third is refused.
    HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // the owner again
    DWORD otherWait = 0, otherRelease = 0;
    BOOL released = TRUE;
    std::thread([&] {
        otherWait = WaitForSingleObject(m, 0);
        released = ReleaseMutex(m);
        // The last error is kept per thread, so it has to be fetched on the thread whose release
        // failed.
        otherRelease = GetLastError();
    }).join();
    EXPECT_EQ(otherWait, WAIT_TIMEOUT);
    EXPECT_FALSE(released);
    EXPECT_EQ(otherRelease, ERROR_NOT_OWNER);

    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    std::thread([&] { otherWait = WaitForSingleObject(m, 0); }).join();
    EXPECT_EQ(otherWait, WAIT_OBJECT_0);  // and that thread ended holding it
    CloseHandle(m);
}

TEST(Mutex, AbandonedWhenItsOwnerEnds) {
    // The event is never set, so a wait for any can end only through the mutex at index 1. That
    // gives WAIT_ABANDONED_0 + 1.
    HANDLE h[2] = {CreateEventA(nullptr, TRUE, FALSE, nullptr),
                   CreateMutexA(nullptr, FALSE, nullptr)};
    std::thread([&] { ASSERT_EQ(WaitForSingleObject(h[1], 0), WAIT_OBJECT_0); }).join();
    EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 0), WAIT_ABANDONED_0 + 1);
    // The abandoning is reported once; the caller owns the mutex now.
    EXPECT_EQ(WaitForSingleObject(h[1], 0), WAIT_OBJECT_0);
    // The abandoned wait and the plain one after it each count as a hold, so it takes two releases
    // to free the mutex, and the third must fail.
    EXPECT_TRUE(ReleaseMutex(h[1]));
    EXPECT_TRUE(ReleaseMutex(h[1]));
    EXPECT_FALSE(ReleaseMutex(h[1]));

    // A waiter parked when the owner ends is handed the abandoned mutex.
    ScopedVirtualClock clock;
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE owned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Takes the mutex, says so through owned, and stays alive until gate is set. It then returns
    // without releasing, which is what abandons the mutex.
    std::thread owner([&] {
        WaitForSingleObject(h[1], INFINITE);
        SetEvent(owned);
        WaitForSingleObject(gate, INFINITE);
    });
    // The order matters: the owner must hold the mutex before the second thread asks for it, and
    // that thread must be parked before the gate opens. Otherwise it might get the mutex in some
    // other way than by being handed it.
    WaitForSingleObject(owned, INFINITE);
    AsyncWait parked([&] { return WaitForSingleObject(h[1], 60000); });
    WaitForTimedWaiters(1);
    SetEvent(gate);
    owner.join();
    EXPECT_EQ(parked.Join(), WAIT_ABANDONED_0);
    for (HANDLE x : {h[0], h[1], gate, owned}) CloseHandle(x);
}

namespace {
// Passed by address to the thread functions below. It has to outlive the thread, and the tests
// read what the thread wrote only after a wait on the thread's handle has succeeded.
struct ThreadProbe {
    explicit ThreadProbe(HANDLE g) : go(g) {}
    HANDLE go;
    DWORD seenId = 0;
    std::string name;
    // Used by ExitingMain only; ProbeMain never touches it, so it may stay null there.
    std::atomic<bool>* unwound = nullptr;
};

DWORD ProbeMain(LPVOID p) {
    auto* probe = static_cast<ThreadProbe*>(p);
    probe->seenId = GetCurrentThreadId();
    // At 27 characters this is longer than the 15 that Linux keeps as a thread's name, so reading
    // it back whole shows that no such cut is made.
    SetThreadName("migrator 1 with a long name");
    probe->name = GetThreadName();
    WaitForSingleObject(probe->go, INFINITE);
    return 42;
}

DWORD ExitingMain(LPVOID p) {
    auto* probe = static_cast<ThreadProbe*>(p);
    struct Guard {
        std::atomic<bool>* flag;
        // Runs only if the stack is unwound, so the flag tells whether ExitThread lets destructors
        // run before the thread ends.
        ~Guard() { *flag = true; }
    } guard{probe->unwound};
    ExitThread(7);
}
}  // namespace

TEST(Thread, HandleIsSignaledWithTheExitCode) {
    ThreadProbe probe(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 16384, ProbeMain, &probe, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(t), id);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    // The gate is still closed, so the thread cannot have finished, and the exit code reads as the
    // "still running" value.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    SetEvent(probe.go);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signaled
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(probe.seenId, id);
    EXPECT_EQ(probe.name, "migrator 1 with a long name");
    EXPECT_EQ(GetThreadName(), "");  // names are per thread
    CloseHandle(t);
    CloseHandle(probe.go);
}

TEST(Thread, SuspendedUntilResumed) {
    // The gate is open from the start, so nothing but the suspension can hold the thread back. An
    // id of 0 before the resume shows that its function has not begun.
    ThreadProbe probe(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    HANDLE t = CreateThread(nullptr, 0, ProbeMain, &probe, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    EXPECT_EQ(probe.seenId, 0u);
    // The result is the suspend count before the call: 1 for a thread created suspended, and 0
    // below for one that is no longer suspended.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ResumeThread(t), 0u);
    EXPECT_EQ(probe.seenId, GetThreadId(t));
    CloseHandle(t);
    CloseHandle(probe.go);
}

TEST(Thread, ExitThreadUnwindsAndSetsTheCode) {
    std::atomic<bool> unwound{false};
    ThreadProbe probe(nullptr);
    probe.unwound = &unwound;
    HANDLE t = CreateThread(nullptr, 0, ExitingMain, &probe, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(unwound);
    CloseHandle(t);
}

TEST(Thread, ClosingTheHandleLeavesTheThreadRunning) {
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            // Gives the close below a chance to come while the thread is still running. The test
            // holds in either order.
            Sleep(1);
            SetEvent(static_cast<HANDLE>(p));
            return 0;
        },
        done, 0, nullptr);
    ASSERT_TRUE(CloseHandle(t));
    EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
    CloseHandle(done);
}
