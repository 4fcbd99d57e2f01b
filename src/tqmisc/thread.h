// Base of the storage manager's own threads (comptroller, migrators, mergers)
// and of the task agents: Start runs the virtual Main on a new thread. Kill
// asks the thread to stop and waits for it: a thread cannot be ended from
// outside without its clean-up, so Main honours StopRequested() (or waits on
// StopEvent()) and returns. Start and Kill are called by the owner, one
// thread at a time; StopRequested may be read by any thread.
#pragma once

#include <atomic>
#include <memory>

#include "platform/sync.h"
#include "tqmisc/hssstatus.h"

// A killed thread ends with the exit code HSM_ERROR_GENERAL.
class Thread {
  public:
    Thread();
    // Leaves a running thread running and its handle open.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The thread body; its result is the thread's exit code.
    virtual DWORD Main() = 0;
    // Preparation the owner calls before Start; 0 when ready.
    virtual DWORD Init() { return 0; }

    // Creates the thread on StartRoutine and keeps its handle and id;
    // returns 0. A failure, or a second Start, is a fatal report.
    DWORD Start();
    // Asks the thread to stop, waits for it without limit and closes its
    // handle; returns 0. A thread never started has nothing to stop. Called
    // by the thread itself, it ends the thread at once (scope guards run).
    DWORD Kill();

    bool StopRequested() const { return control_->stop.load(); }
    // A manual-reset event set by Kill, to wait on beside the thread's work.
    HANDLE StopEvent() const { return control_->stopEvent; }

    HANDLE GetHandle() const { return handle_; }
    DWORD GetId() const { return id_; }

  protected:
    static DWORD StartRoutine(LPVOID parameter);

  private:
    // Shared with the running thread, which may outlive this object.
    struct Control {
        std::atomic<bool> stop{false};
        HANDLE stopEvent = nullptr;
        ~Control();
    };
    struct Launch;

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD id_ = static_cast<DWORD>(-1);
    std::shared_ptr<Control> control_;
};
