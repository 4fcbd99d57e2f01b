/*
 * Decides, for each platform call that asks, whether an armed plan makes it fail or wait.
 * FaultStrikes matches the call against the plans in arming order, updates their counters and may
 * block on the condition variable until another thread releases or disarms the plan. One mutex
 * guards the list, and an atomic count of armed plans lets calls skip it when nothing is armed.
 * Disarming one plan only marks it, so its counters can still be read; DisarmAllFaults empties the
 * list.
 */
#include "platform/faults.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct Plan {
    DWORD id;
    FaultPlan plan;
    bool armed = true;
    DWORD matches = 0;
    DWORD fired = 0;
    DWORD held = 0;         // calls waiting in a holding plan
    bool released = false;  // a holding plan lets its calls go on
};

std::mutex plansLock;
std::condition_variable plansChanged;  // a plan released or disarmed
std::vector<Plan> plans;               // Requires: plansLock (armed and disarmed, until all are)
DWORD nextId = 1;                      // Requires: plansLock
// The armed plans: the calls' fast test, read without the lock.
std::atomic<unsigned> armedCount{0};

// The cast matters: isalnum is undefined for the negative values a plain char can hold.
bool IdentifierChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool Matches(const FaultPlan& plan, const char* subject) {
    switch (plan.call) {
        case FaultCall::DatabaseStatement:
            return StatementNamesTable(subject, plan.target);
        case FaultCall::FileCreate:
        case FaultCall::FileRename:
        case FaultCall::FileDelete:
        case FaultCall::FolderCreate:
        case FaultCall::FolderFlush:
        case FaultCall::FileCopy:
        case FaultCall::FileCopyTime:
            return PathIsBelow(subject, plan.target);
    }
    return false;
}

// Requires plansLock. The pointer is good only while the lock is held, since arming a plan may
// move the vector's elements and DisarmAllFaults destroys them.
Plan* Find(DWORD id) {
    for (Plan& p : plans)
        if (p.id == id) return &p;
    return nullptr;
}

}  // namespace

// Trailing slashes of the folder are dropped first, and the path must then go on with a slash.
// Folder "D:\Data\" is compared as 7 characters: "d:/data/x.txt" has a slash at index 7 and
// matches, "D:\Database" has a "b" there and does not, and neither does "D:\Data" itself.
bool PathIsBelow(const char* path, const std::string& folder) {
    if (path == nullptr || folder.empty()) return false;
    auto same = [](char a, char b) {
        if (a == '/') a = '\\';
        if (b == '/') b = '\\';
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    };
    std::size_t length = folder.size();
    while (length > 0 && (folder[length - 1] == '\\' || folder[length - 1] == '/')) --length;
    std::size_t i = 0;
    for (; i < length; ++i)
        if (path[i] == '\0' || !same(path[i], folder[i])) return false;
    return path[i] == '\\' || path[i] == '/';
}

// Splits the statement into runs of letters, digits and underscores and compares each whole run.
// Brackets and double quotes merely separate runs, so [Orders] matches "Orders", while OrdersOld,
// a single run of 9 characters against 6, does not.
bool StatementNamesTable(const char* statement, const std::string& table) {
    if (statement == nullptr || table.empty()) return false;
    const std::size_t length = table.size();
    for (const char* at = statement; *at != '\0';) {
        if (*at == '\'') {
            // A literal ends at a lone quote; two quotes are one inside it.
            for (++at; *at != '\0'; ++at) {
                if (*at != '\'') continue;
                if (at[1] != '\'') break;
                ++at;
            }
            // Steps over the closing quote; a literal that is never closed has already reached the
            // end of the text, which must not be passed.
            if (*at != '\0') ++at;
            continue;
        }
        if (!IdentifierChar(*at)) {
            ++at;
            continue;
        }
        const char* start = at;
        while (IdentifierChar(*at)) ++at;
        if (static_cast<std::size_t>(at - start) == length &&
            strncasecmp(start, table.c_str(), length) == 0)
            return true;
    }
    return false;
}

DWORD ArmFault(const FaultPlan& plan) {
    std::lock_guard<std::mutex> hold(plansLock);
    // The counter is not reset by DisarmAllFaults, so an id left from before it does not name a
    // plan armed later.
    const DWORD id = nextId++;
    plans.push_back({id, plan});
    armedCount.fetch_add(1);
    return id;
}

void DisarmFault(DWORD id) {
    std::lock_guard<std::mutex> hold(plansLock);
    Plan* p = Find(id);
    // A second disarm must not lower armedCount again: the count is unsigned and would wrap or
    // hide other armed plans. This happens when a plan is disarmed by hand and then again by
    // ArmedFault's destructor.
    if (p == nullptr || !p->armed) return;
    p->armed = false;
    armedCount.fetch_sub(1);
    plansChanged.notify_all();
}

void DisarmAllFaults() {
    std::lock_guard<std::mutex> hold(plansLock);
    // Held calls find their plan gone and go on.
    plans.clear();
    armedCount.store(0);
    plansChanged.notify_all();
}

DWORD FaultsHeld(DWORD id) {
    std::lock_guard<std::mutex> hold(plansLock);
    const Plan* p = Find(id);
    return p ? p->held : 0;
}

void ReleaseFault(DWORD id) {
    std::lock_guard<std::mutex> hold(plansLock);
    // The flag stays set, so later calls that this plan strikes do not wait either.
    if (Plan* p = Find(id)) p->released = true;
    plansChanged.notify_all();
}

DWORD FaultMatches(DWORD id) {
    std::lock_guard<std::mutex> hold(plansLock);
    const Plan* p = Find(id);
    return p ? p->matches : 0;
}

DWORD FaultsFired(DWORD id) {
    std::lock_guard<std::mutex> hold(plansLock);
    const Plan* p = Find(id);
    return p ? p->fired : 0;
}

bool FaultStrikes(FaultCall call, const char* subject, LONG* status) {
    if (armedCount.load(std::memory_order_acquire) == 0) return false;
    std::unique_lock<std::mutex> hold(plansLock);
    bool strikes = false;
    DWORD holder = 0;
    for (Plan& p : plans) {
        if (!p.armed || p.plan.call != call || !Matches(p.plan, subject)) continue;
        ++p.matches;
        const DWORD nth = p.plan.nth;
        // With nth 3 and times 2, matches 3 and 4 are due (differences 0 and 1) and match 5 is
        // not. Testing matches >= nth first keeps the unsigned subtraction from wrapping.
        const bool due = nth != 0 && p.matches >= nth &&
                         (p.plan.times == FAULT_EVERY_TIME || p.matches - nth < p.plan.times);
        if (!due) continue;
        ++p.fired;
        // Only the first due plan sets the status and decides whether to hold. Later due plans
        // still count as fired, but their hold is ignored.
        if (!strikes && p.plan.hold) holder = p.id;
        if (!strikes && status) *status = p.plan.status;
        strikes = true;
    }
    // Without a hold, a due plan strikes even when its status is 0; after a hold, 0 means the call
    // goes on.
    if (holder == 0) return strikes;
    // Plans may be added meanwhile: the holder is found again by its id.
    Find(holder)->held++;
    // Waiting gives up plansLock, which lets other threads arm, release or disarm plans and read
    // the held count.
    plansChanged.wait(hold, [&] {
        const Plan* p = Find(holder);
        return p == nullptr || !p->armed || p->released;
    });
    // After DisarmAllFaults the plan is gone and the call goes on. After ReleaseFault or
    // DisarmFault it is still listed, so a nonzero status makes the call fail.
    Plan* p = Find(holder);
    if (p) p->held--;
    return p != nullptr && p->plan.status != 0;
}
