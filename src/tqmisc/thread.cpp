/*
 * Runs an object's Main on a thread of its own and ends that thread by request. Start passes a
 * heap-allocated Launch to StartRoutine, which frees it and calls Main; Kill raises the stop flag
 * and the event, then waits for the exit. Flag and event live in a reference-counted Control, so
 * the last holder closes the event.
 */
#include "tqmisc/thread.h"

#include "platform/errors.h"
#include "tqmisc/hssreport.h"

namespace {
constexpr char kModule[] = "thread";
}

// What the new thread is handed: the object to run and its own hold on the
// shared control, which stays valid after Main returns.
struct Thread::Launch {
    // Not owned: the object has to live at least until Main returns.
    Thread* object;
    std::shared_ptr<Control> control;
};

Thread::Control::~Control() {
    if (stopEvent) CloseHandle(stopEvent);
}

Thread::Thread() : control_(std::make_shared<Control>()) {
    control_->stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (control_->stopEvent == nullptr) HssFatal(GetLastError(), "NT Error", kModule, __LINE__);
}

Thread::~Thread() {
    HssTrace(HSM_ERROR_GENERAL, "thread destroyed", kModule, __LINE__);
}

DWORD Thread::Start() {
    if (handle_ != INVALID_HANDLE_VALUE)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "thread started twice", kModule, __LINE__);
    // StartRoutine takes ownership of this block; only when no thread was created is it deleted
    // here.
    auto* launch = new Launch{this, control_};
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, &Thread::StartRoutine, launch, 0, &id);
    if (h == nullptr) {
        DWORD error = GetLastError();
        delete launch;
        HssFatal(error, "NT Error", kModule, __LINE__);
    }
    handle_ = h;
    id_ = id;
    return 0;
}

DWORD Thread::StartRoutine(LPVOID parameter) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(parameter));
    std::shared_ptr<Control> control = launch->control;
    // Once a stop was requested, Main's own result is dropped and HSM_ERROR_GENERAL becomes the
    // exit code.
    DWORD result = launch->object->Main();
    // The object may be gone by now: only the control is read from here on.
    if (control->stop.load()) return HSM_ERROR_GENERAL;
    if (result != 0) HssTrace(result, "thread main returned", kModule, __LINE__);
    return result;
}

DWORD Thread::Kill() {
    if (handle_ == INVALID_HANDLE_VALUE) return 0;
    HssTrace(HSM_ERROR_GENERAL, "thread stop requested", kModule, __LINE__);
    // The flag goes up before the event, so a thread woken by the event already sees
    // StopRequested() as true.
    control_->stop = true;
    if (!SetEvent(control_->stopEvent)) HssFatal(GetLastError(), "NT Error", kModule, __LINE__);
    HANDLE h = handle_;
    // Forgetting the handle before the wait makes a later Kill return 0 at once instead of closing
    // it twice.
    handle_ = INVALID_HANDLE_VALUE;
    id_ = static_cast<DWORD>(-1);
    // A thread waiting for its own handle would never wake, so it closes the handle and exits
    // here.
    if (GetThreadId(h) == GetCurrentThreadId()) {
        CloseHandle(h);
        ExitThread(HSM_ERROR_GENERAL);
    }
    if (WaitForSingleObject(h, INFINITE) == WAIT_FAILED)
        HssFatal(GetLastError(), "NT Error", kModule, __LINE__);
    if (!CloseHandle(h)) HssFatal(GetLastError(), "NT Error", kModule, __LINE__);
    return 0;
}
