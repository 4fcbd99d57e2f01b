// The readers/writer lock of a document (`synch`), held by its occupant from
// the open to the close of a transaction: several readers or one writer.
// Readers take precedence: while any reader holds it a new reader enters at
// once and a writer waits for the last one to leave. It is two semaphores of
// maximum 1, so a shared hold taken by one thread may be ended by another
// reader. Not re-entrant. Thread-safe; it holds no lock between calls.
#pragma once

#include <atomic>
#include <string>

#include "platform/nttypes.h"
#include "tqmisc/root.h"

// The owner's thread name keeps at most this many characters.
constexpr std::size_t SYNCH_OWNER_CHARS = 31;
// The trace bit of the lock and unlock lines.
constexpr DWORD SYNCH_TRACE = 0x1;

class synch : public root {
  public:
    // Both semaphores created, the exclusive one first; a failure is fatal.
    synch();
    // Destroying a held lock is a fatal report ("still owned", "still shared").
    ~synch() override;
    synch(const synch&) = delete;
    synch& operator=(const synch&) = delete;

    // The time-out: 0 or INFINITE waits without limit (migrations, deletion
    // and the log replay pass 0: a replay must never fail because a client
    // holds the document); any other value bounds the whole wait in
    // milliseconds, after which the call returns ERROR_TIMEOUT holding
    // nothing. Otherwise 0, or the system error of a failed wait (reported).
    // A thread that holds any ranked critical section must not call them.
    LONG ExclusiveLock(DWORD timeout);
    LONG SharedLock(DWORD timeout);
    // Clears the owner and frees the lock; it does not check who calls.
    LONG ExclusiveUnlock();
    // The last reader out frees the lock for all. 0, or the system error of
    // a failed wait.
    LONG SharedUnlock();

    // For consistency checks and tests: the readers in, and the name of the
    // thread that took the lock (for a shared hold, its first reader's);
    // empty while it is free.
    WORD GetSharedCount() const { return shared_.load(); }
    std::string GetOwner() const;

  private:
    struct Deadline;
    LONG Take(HANDLE semaphore, const Deadline& deadline, unsigned line);
    LONG LockExclusive(const Deadline& deadline);
    void Give(HANDLE semaphore, unsigned line);

    HANDLE exclusive_ = nullptr;  // the writer's, or all the readers' together
    HANDLE count_ = nullptr;      // guards shared_
    std::atomic<WORD> shared_{0};
    char owner_[SYNCH_OWNER_CHARS + 1] = {};  // Requires: exclusive semaphore held to change
};
