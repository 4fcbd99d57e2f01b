// The locked, doubly linked list of `root` elements that holds every global
// object list of the storage manager and the work queues built on it, and
// `PriorityQueue`, kept ascending by its elements' keys. A list frees its
// nodes, never its elements. Every virtual operation takes the list lock for
// its whole run; the walks (First, Last, Next, Prev, GetElement) do not, so a
// caller that walks a list holds Lock() itself. The lock is re-entrant.
#pragma once

#include <atomic>
#include <vector>

#include "tqmisc/root.h"

class llist;

class llistNode : public root {
  public:
    llistNode* Next() const { return next_; }
    llistNode* Prev() const { return prev_; }
    // The node's element. With a list given, a node of another list is a
    // fatal report; a node without an element always is.
    root* GetElement(const llist* list = nullptr) const;

    void SetNext(llistNode* next) { next_ = next; }
    void SetPrev(llistNode* prev) { prev_ = prev; }

    // Made and freed by the owning list only.
    llistNode(root* element, llist* owner) : element_(element), owner_(owner) {}

  private:
    friend class llist;

    llistNode* next_ = nullptr;
    llistNode* prev_ = nullptr;
    root* element_;
    llist* owner_;
};

class llist : public root {
  public:
    // Global object lists take the plain list kind; a list whose lock nests
    // elsewhere (a queue, the bureau's agents) names its own.
    explicit llist(LockKind kind = LockKind::List) {
        InitializeCriticalSection(&lock_);
        RankCriticalSection(&lock_, kind);
    }
    // Destroying a list that still holds nodes is a fatal report.
    ~llist() override;
    llist(const llist&) = delete;
    llist& operator=(const llist&) = delete;

    // A null element is a fatal report, as is a node the heap cannot give.
    virtual void Append(root* element);
    virtual void Prepend(root* element);
    // The first element, its node freed; null when the list is empty.
    virtual root* RemoveHead();
    // The node's element, the node unlinked and freed; null for a null node.
    virtual root* Remove(llistNode* node);
    // The first element whose two-key (one-key) keymatch is true, and its node
    // in *node when asked; null (and *node null) when none matches.
    virtual root* FindDual(rootkey key1, rootkey key2, llistNode** node = nullptr);
    virtual root* Find(rootkey key, llistNode** node = nullptr);
    // The node holding this very element, or null.
    virtual llistNode* FindNode(root* element);
    virtual root* RemoveMatchDual(rootkey key1, rootkey key2);
    virtual root* RemoveMatch(rootkey key);
    // Removes the node holding this very element; the element, or null when
    // the list does not hold it.
    root* Remove(root* element);

    void Lock() { EnterCriticalSection(&lock_); }
    void Unlock() { LeaveCriticalSection(&lock_); }
    // The list lock, for a CriticalSectionGuard.
    LPCRITICAL_SECTION LockSection() { return &lock_; }
    llistNode* First() const { return first_; }
    llistNode* Last() const { return last_; }
    DWORD GetCount() const { return count_.load(); }

  protected:
    // A new node of this list; its links are the caller's to set.
    // Requires: lock held.
    llistNode* NewNode(root* element, unsigned line);
    // Links a new node after `after` (at the front when null).
    // Requires: lock held.
    void LinkAfter(llistNode* node, llistNode* after);

  private:
    CRITICAL_SECTION lock_;
    llistNode* first_ = nullptr;  // Requires: lock held (both ends)
    llistNode* last_ = nullptr;
    std::atomic<DWORD> count_{0};
};

// Ascending by keycompare; equal keys keep their order of arrival.
// FindInsertPoint, InsertAfter and Reorder take no lock of their own: the
// caller holds Lock() (Insert takes it).
class PriorityQueue : public llist {
  public:
    // Walking back from start (the last node when null), the first node whose
    // element's keycompare with the element's keyget is 0 or less; null when
    // the element belongs at the front.
    virtual llistNode* FindInsertPoint(root* element, llistNode* start);
    // After the node; at the front when it is null.
    virtual void InsertAfter(root* element, llistNode* node);
    virtual void Insert(root* element);
    // Restores the order after keys have changed, from start (the first node
    // when null) forward.
    virtual void Reorder(llistNode* start);
};

// The list's elements at this moment, in order, read under its lock, for a
// caller that calls into them with the lock left (their own locks may come
// before the list's).
template <typename T>
std::vector<T*> SnapshotOf(llist& list) {
    std::vector<T*> items;
    CriticalSectionGuard hold(list.LockSection());
    for (llistNode* node = list.First(); node; node = node->Next())
        items.push_back(static_cast<T*>(node->GetElement(&list)));
    return items;
}
