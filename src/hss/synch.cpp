#include "hss/synch.h"

#include <cstring>

#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/lockrank.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr const char* MODULE = "synch";

void Trace(const char* text, unsigned line) {
    if (TraceOn(SYNCH_TRACE)) HssTrace(0, text, MODULE, line);
}

[[noreturn]] void FatalNtError(unsigned line) {
    HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, line);
}

}  // namespace

// Where a bounded wait must end: a time-out counts for the whole call, the
// count semaphore and the exclusive one together.
struct synch::Deadline {
    explicit Deadline(DWORD timeout)
        : bounded(timeout != 0 && timeout != INFINITE), start(GetTickCount()), limit(timeout) {}
    static Deadline Unbounded() { return Deadline(INFINITE); }
    // What is left of the wait, for WaitForSingleObject.
    DWORD Remaining() const {
        if (!bounded) return INFINITE;
        const DWORD spent = GetTickCount() - start;
        return spent >= limit ? 0 : limit - spent;
    }
    bool bounded;
    DWORD start;
    DWORD limit;
};

synch::synch() {
    exclusive_ = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    if (!exclusive_) FatalNtError(__LINE__);
    count_ = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    if (!count_) FatalNtError(__LINE__);
}

synch::~synch() {
    if (owner_[0] != '\0') HssFatal(HSM_ERROR_ASSERT_FAILED, "still owned", MODULE, __LINE__);
    if (shared_.load() != 0) HssFatal(HSM_ERROR_ASSERT_FAILED, "still shared", MODULE, __LINE__);
    if (!CloseHandle(exclusive_) || !CloseHandle(count_)) FatalNtError(__LINE__);
}

std::string synch::GetOwner() const {
    return owner_;
}

LONG synch::Take(HANDLE semaphore, const Deadline& deadline, unsigned line) {
    switch (WaitForSingleObject(semaphore, deadline.Remaining())) {
        case WAIT_OBJECT_0:
            return 0;
        case WAIT_TIMEOUT:
            return static_cast<LONG>(ERROR_TIMEOUT);
        default: {
            // A failed wait is the caller's to handle, not the end of the server.
            const LONG error = static_cast<LONG>(GetLastError());
            ErrorRecord* record = ErrorThreadRecord();
            ErrorSet(record, error, "NT Error", MODULE, static_cast<int>(line));
            ErrorReport(record, ERR_TRACE_LOG, 0);
            return error;
        }
    }
}

void synch::Give(HANDLE semaphore, unsigned line) {
    if (!ReleaseSemaphore(semaphore, 1, nullptr)) FatalNtError(line);
}

LONG synch::ExclusiveLock(DWORD timeout) {
    CheckLockRankBeforeWait(LockKindName(LockKind::DocumentReadersWriter), this);
    return LockExclusive(Deadline(timeout));
}

// The first reader comes here too, on behalf of all readers.
LONG synch::LockExclusive(const Deadline& deadline) {
    Trace("Exclusive synch Lock", __LINE__);
    if (LONG status = Take(exclusive_, deadline, __LINE__)) return status;
    if (owner_[0] != '\0') HssFatal(HSM_ERROR_ASSERT_FAILED, "Already Owned", MODULE, __LINE__);
    const char* name = ErrorThreadRecord()->threadName;
    const std::size_t length = strnlen(name, SYNCH_OWNER_CHARS);
    std::memcpy(owner_, name, length);
    owner_[length] = '\0';
    return 0;
}

LONG synch::SharedLock(DWORD timeout) {
    Trace("Shared synch Lock", __LINE__);
    CheckLockRankBeforeWait(LockKindName(LockKind::DocumentReadersWriter), this);
    const Deadline deadline(timeout);
    if (LONG status = Take(count_, deadline, __LINE__)) return status;
    // Every way out gives the count semaphore back.
    struct GiveBack {
        synch* lock;
        ~GiveBack() { lock->Give(lock->count_, __LINE__); }
    } giveBack{this};
    // The first reader takes the exclusive semaphore for all of them, still
    // holding the count semaphore: later readers wait behind it.
    if (++shared_ != 1) return 0;
    const LONG status = LockExclusive(deadline);
    // A first reader that got nothing gives its count back: it holds nothing.
    if (status != 0) --shared_;
    return status;
}

LONG synch::ExclusiveUnlock() {
    Trace("Exclusive synch Unlock", __LINE__);
    owner_[0] = '\0';
    Give(exclusive_, __LINE__);
    return 0;
}

LONG synch::SharedUnlock() {
    Trace("Shared synch Unlock", __LINE__);
    if (LONG status = Take(count_, Deadline::Unbounded(), __LINE__)) return status;
    struct GiveBack {
        synch* lock;
        ~GiveBack() { lock->Give(lock->count_, __LINE__); }
    } giveBack{this};
    // A count of 0 would wrap and leave the lock taken for good.
    if (shared_.load() == 0) HssFatal(HSM_ERROR_ASSERT_FAILED, "not shared", MODULE, __LINE__);
    if (--shared_ == 0) ExclusiveUnlock();
    return 0;
}
