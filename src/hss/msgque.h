// A locked list with a not-empty event (`msgque`): one thread sleeps on the
// event until another posts. Each Migrator receives crowds through one, the
// Comptroller budgets. The manual-reset event is set exactly while the list
// holds an element: every operation that adds or removes runs under the
// list's lock and moves the event with the count. The queue never frees an
// element. Thread-safe.
#pragma once

#include "platform/nttypes.h"
#include "tqmisc/llist.h"
#include "tqmisc/lockrank.h"

class msgque : public llist {
  public:
    // An empty queue whose list lock has the given kind; the event is made
    // not set. A failing event call here or below is a fatal report.
    explicit msgque(LockKind kind);
    // Closes the event; a queue that still holds elements is a fatal report.
    ~msgque() override;

    // Appends at the end; the first element sets the event.
    void Append(root* element) override;
    // At the front, keeping the event as Append does.
    void Prepend(root* element) override;
    // The first element, or null when empty; the last one resets the event.
    root* RemoveHead() override;
    // The node's element, or null; the last one resets the event.
    root* Remove(llistNode* node) override;
    using llist::Remove;
    // The first element whose one-key keymatch is true for key, or null.
    root* RemoveMatch(rootkey key) override;

    // The not-empty event, for the owner to wait on outside any lock.
    HANDLE GetEvent() const { return event_; }

  private:
    // Requires: lock held.
    void Signal(bool set);

    HANDLE event_ = nullptr;
};
