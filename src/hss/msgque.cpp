/*
 * Ties the list's count to the event by changing both in one hold of the list lock. RemoveHead and
 * RemoveMatch enter that lock again through Remove, so it must admit the same thread twice, as a
 * critical section does.
 */
#include "hss/msgque.h"

#include "platform/sync.h"
#include "tqmisc/hssreport.h"

namespace {
constexpr const char* MODULE = "msgque";

[[noreturn]] void FatalNtError(unsigned line) {
    HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, line);
}
}  // namespace

msgque::msgque(LockKind kind) : llist(kind) {
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event_) FatalNtError(__LINE__);
}

msgque::~msgque() {
    if (!CloseHandle(event_)) FatalNtError(__LINE__);
}

void msgque::Signal(bool set) {
    if (!(set ? SetEvent(event_) : ResetEvent(event_))) FatalNtError(__LINE__);
}

void msgque::Append(root* element) {
    CriticalSectionGuard hold(LockSection());
    llist::Append(element);
    // Just the step from 0 to 1 needs the call; at 2 or more the event is already set.
    if (GetCount() == 1) Signal(true);
}

void msgque::Prepend(root* element) {
    CriticalSectionGuard hold(LockSection());
    llist::Prepend(element);
    if (GetCount() == 1) Signal(true);
}

// Both removals below go through Remove(node), where the event follows.
root* msgque::RemoveHead() {
    CriticalSectionGuard hold(LockSection());
    return First() ? msgque::Remove(First()) : nullptr;
}

root* msgque::Remove(llistNode* node) {
    CriticalSectionGuard hold(LockSection());
    root* element = llist::Remove(node);
    // A null result removed nothing, so the event stays as it is.
    if (element && GetCount() == 0) Signal(false);
    return element;
}

root* msgque::RemoveMatch(rootkey key) {
    CriticalSectionGuard hold(LockSection());
    llistNode* node = nullptr;
    return Find(key, &node) ? msgque::Remove(node) : nullptr;
}
