// The Director's list, counts and round-robin pick, and the Merger threads.
#include "hss/director.h"

#include <cstdint>

#include "platform/errors.h"
#include "platform/sync.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

namespace {
constexpr const char* MODULE = "director";
constexpr DWORD kTrace = CROWD_TRACE;
// The largest value a LONG can hold, so the maximum does not limit how many items may be
// announced.
constexpr LONG kSemaphoreMaximum = 0x7FFFFFFF;

// A macro, so that __LINE__ gives the line of the report and not that of a shared helper.
#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

void Trace(const char* text) {
    // The text goes through "%s", so a percent sign in it is not read as a format.
    if (TraceOn(kTrace)) REPORT(0, ERR_TRACE, "%s", text);
}

std::atomic<EngineDirector*> engineDirector{nullptr};
}  // namespace

llist& MergerList() {
    // Never destroyed: its members live until the process ends, and the
    // list's destruction at exit would find them there.
    static llist* list = new llist;
    return *list;
}

// ---- Merger -------------------------------------------------------------------

Merger::Merger(EngineDirector* director, HANDLE semaphore)
    : director_(director), semaphore_(semaphore) {
    MergerList().Append(this);
}

Merger::~Merger() {
    if (GetHandle() != INVALID_HANDLE_VALUE)
        HssFatal(HSM_ERROR_GENERAL, "merger destroyed", MODULE, __LINE__);
    MergerList().Remove(static_cast<root*>(this));
}

DWORD Merger::Main() {
    ErrorSetThreadName(ErrorThreadRecord(), "Merger");
    const HANDLE waits[2] = {semaphore_, StopEvent()};
    // A stop is looked for only between items; an item already in DoWork is carried out to its
    // end.
    while (!StopRequested()) {
        AsyncCrowd* crowd = nullptr;
        void* item = nullptr;
        director_->PickWork(&crowd, &item);
        if (crowd && item) {
            crowd->DoWork(item);
            continue;
        }
        Trace("sleeping");
        // No announcement is lost between the empty pick and this wait: its unit stays in the
        // semaphore and the wait returns at once. Which handle woke the thread does not matter,
        // since the loop tests the stop and picks again.
        WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    }
    return 0;
}

// ---- EngineDirector ---------------------------------------------------------------

EngineDirector::EngineDirector() : LockableRoot(LockKind::Director) {}

EngineDirector::~EngineDirector() {
    for (const auto& m : mergers_)
        if (m->GetHandle() != INVALID_HANDLE_VALUE)
            HssFatal(HSM_ERROR_GENERAL, "director destroyed", MODULE, __LINE__);
    if (crowds_.GetCount() != 0)
        HssFatal(HSM_ERROR_GENERAL, "director destroyed", MODULE, __LINE__);
    // The Mergers go before the semaphore is closed, as each holds a copy of its handle.
    mergers_.clear();
    if (semaphore_) CloseHandle(semaphore_);
}

LONG EngineDirector::Start(DWORD defaultMergers) {
    reprioritizeSeconds_ = Settings::HSM::ReprioritizeInterval.GetNumber();
    minMigrations_ = Settings::HSM::MinMigrations.GetNumber();
    DWORD count = Settings::HSM::MigrationThreads.GetNumber();
    // With the setting and the default both 0, no Merger is started and Start still returns 0.
    if (count == 0) count = defaultMergers;
    semaphore_ = CreateSemaphoreA(nullptr, 0, kSemaphoreMaximum, nullptr);
    if (!semaphore_) {
        const LONG status = static_cast<LONG>(GetLastError());
        REPORT(status, ERR_ALL, "NT Error");
        return status;
    }
    for (DWORD i = 0; i < count; ++i) {
        mergers_.push_back(std::make_unique<Merger>(this, semaphore_));
        // The first failure ends the loop; Mergers started before it keep running, and the failed
        // one stays in the vector and in its count.
        if (DWORD status = mergers_.back()->Start()) return static_cast<LONG>(status);
    }
    return 0;
}

void EngineDirector::KillMergers() {
    for (const auto& m : mergers_) m->Kill();
}

void EngineDirector::Add(AsyncCrowd* crowd, DWORD waiting) {
    CriticalSectionGuard hold(LockSection());
    Trace("Director Add");
    crowds_.Insert(crowd);
    // Takes the lock a second time, which a critical section allows the thread that owns it.
    BumpRunningCount(waiting);
    // The next pick starts at the head of the queue, so a more urgent newcomer need not wait for
    // the round to end.
    cursor_ = nullptr;
}

void EngineDirector::Remove(AsyncCrowd* crowd, DWORD waiting) {
    CriticalSectionGuard hold(LockSection());
    // Must come before the removal, while the cursor's node is still in the list. A cursor on
    // another crowd keeps its place.
    if (cursor_ && cursor_->GetElement(&crowds_) == crowd) cursor_ = nullptr;
    Trace("Director Remove");
    if (crowds_.RemoveMatch(static_cast<Crowd*>(crowd)) != crowd)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "crowd mismatch", MODULE, __LINE__);
    DecRunningCount(waiting);
}

void EngineDirector::BumpRunningCount(DWORD count) {
    CriticalSectionGuard hold(LockSection());
    // A separate load and store, not one atomic step: the lock keeps two changes from losing one.
    workCount_ = workCount_.load() + count;
    if (TraceOn(kTrace))
        REPORT(0, ERR_TRACE, "Bump Running Count: work %d, total %d", static_cast<int>(count),
               static_cast<int>(workCount_.load()));
    // ReleaseSemaphore refuses a count of 0. Before Start there is no semaphore and only the count
    // rises; Mergers find such work because they pick before they first wait.
    if (count != 0 && semaphore_ &&
        !ReleaseSemaphore(semaphore_, static_cast<LONG>(count), nullptr))
        HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, __LINE__);
}

void EngineDirector::DecRunningCount(DWORD count) {
    CriticalSectionGuard hold(LockSection());
    // The count is unsigned: taking 3 from 2 would wrap to a huge number. Semaphore units are not
    // taken back here.
    if (workCount_.load() < count)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "too few threads", MODULE, __LINE__);
    workCount_ = workCount_.load() - count;
    if (TraceOn(kTrace))
        REPORT(0, ERR_TRACE, "Dec Running Count: work %d, total %d", static_cast<int>(count),
               static_cast<int>(workCount_.load()));
}

void EngineDirector::PickWork(AsyncCrowd** crowd, void** item) {
    *crowd = nullptr;
    *item = nullptr;
    AsyncCrowd* picked;
    {
        CriticalSectionGuard hold(LockSection());
        CriticalSectionGuard list(crowds_.LockSection());
        // With crowds A, B and C and no cursor, successive picks give A, B, C, then A again, as
        // Next is null after the last.
        llistNode* next = cursor_ ? cursor_->Next() : nullptr;
        if (!next) next = crowds_.First();
        if (!next) return;
        cursor_ = next;
        picked = static_cast<AsyncCrowd*>(static_cast<Crowd*>(next->GetElement(&crowds_)));
        if (!picked) HssFatal(HSM_ERROR_ASSERT_FAILED, "null crowd", MODULE, __LINE__);
        ErrorSetObject(ErrorThreadRecord(),
                       static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(picked)));
        // Listed, so not destroyed: its destruction waits for this pick.
        picked->BeginPick();
    }
    *crowd = picked;
    *item = picked->SelectWork();
    // An item taken keeps the crowd (it is active); without one the crowd
    // may go as soon as the pick ends.
    picked->EndPick();
}

DWORD EngineDirector::GetReprioritizeWait() const {
    // Multiplied before halving, so odd seconds keep their half: 5 gives 2500 ms, not 2000.
    return reprioritizeSeconds_.load() * 1000u / 2u;
}

DWORD EngineDirector::GetReprioritizeInterval() const {
    return reprioritizeSeconds_.load() * 1000u;
}

EngineDirector* GetEngineDirector() {
    return engineDirector.load();
}

LONG StartEngineDirector(DWORD defaultMergers) {
    if (engineDirector.load())
        HssFatal(HSM_ERROR_ASSERT_FAILED, "second director", MODULE, __LINE__);
    // Never destroyed: crowds and Mergers keep it for the life of the process.
    auto* director = new EngineDirector();
    engineDirector = director;
    // Installed before Start, and left installed when Start fails.
    SetDirector(director);
    return director->Start(defaultMergers);
}

void KillEngineMergers() {
    if (EngineDirector* director = engineDirector.load()) director->KillMergers();
}
