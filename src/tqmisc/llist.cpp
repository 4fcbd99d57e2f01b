/*
 * Keeps elements in a doubly linked chain of separately allocated nodes and builds a key-ordered
 * queue on top of it. Additions meet in NewNode and LinkAfter, and removals in Remove for a node,
 * so links, ends and count change together under the list lock. Searches hand back the node along
 * with the element, which lets the matching removals unlink without a second walk. The queue finds
 * its place by walking backward, then inserts through the same base operations.
 */
#include "tqmisc/llist.h"

#include "tqmisc/hssreport.h"
#include "tqmisc/tqmem.h"

namespace {
constexpr char kModule[] = "llist";
}

root* llistNode::GetElement(const llist* list) const {
    if (list != nullptr && owner_ != list)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "bad list ele", kModule, __LINE__);
    if (element_ == nullptr)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "null list object", kModule, __LINE__);
    return element_;
}

// The count and the two ends are checked separately, so a disagreement between them is reported
// too, before the lock is deleted.
llist::~llist() {
    if (count_.load() != 0)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "Destroying non-empty list", kModule, __LINE__);
    if (first_ != nullptr || last_ != nullptr)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "Destroying non-NULL list", kModule, __LINE__);
    DeleteCriticalSection(&lock_);
}

// The line is the caller's, so a report points at the operation that asked for the node.
llistNode* llist::NewNode(root* element, unsigned line) {
    if (element == nullptr) HssFatal(HSM_ERROR_ASSERT_FAILED, "null list object", kModule, line);
    llistNode* node = TQnewObject<llistNode>(kModule, line, element, this);
    if (node == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "list node", kModule, line);
    return node;
}

void llist::LinkAfter(llistNode* node, llistNode* after) {
    // Read before any link changes. In an empty list both neighbours are null, so the node becomes
    // first and last at once.
    llistNode* next = after ? after->next_ : first_;
    node->prev_ = after;
    node->next_ = next;
    if (after)
        after->next_ = node;
    else
        first_ = node;
    if (next)
        next->prev_ = node;
    else
        last_ = node;
    ++count_;
}

void llist::Append(root* element) {
    CriticalSectionGuard guard(LockSection());
    LinkAfter(NewNode(element, __LINE__), last_);
}

void llist::Prepend(root* element) {
    CriticalSectionGuard guard(LockSection());
    LinkAfter(NewNode(element, __LINE__), nullptr);
}

root* llist::RemoveHead() {
    CriticalSectionGuard guard(LockSection());
    return first_ ? Remove(first_) : nullptr;
}

root* llist::Remove(llistNode* node) {
    CriticalSectionGuard guard(LockSection());
    if (node == nullptr) return nullptr;
    // Checks ownership before any link is touched, since a foreign node at an end of its own list
    // would overwrite this list's ends. The element is also read here because the node is freed
    // below.
    root* element = node->GetElement(this);
    if (node->prev_)
        node->prev_->next_ = node->next_;
    else
        first_ = node->next_;
    if (node->next_)
        node->next_->prev_ = node->prev_;
    else
        last_ = node->prev_;
    --count_;
    TQdeleteObject(node);
    return element;
}

root* llist::Remove(root* element) {
    CriticalSectionGuard guard(LockSection());
    llistNode* node = FindNode(element);
    // A llistNode is itself a root, but its exact pointer type selects the node overload, so this
    // does not call itself again.
    return node ? Remove(node) : nullptr;
}

root* llist::FindDual(rootkey key1, rootkey key2, llistNode** out) {
    CriticalSectionGuard guard(LockSection());
    for (llistNode* n = first_; n; n = n->next_) {
        root* element = n->GetElement(this);
        if (element->keymatch(key1, key2)) {
            if (out) *out = n;
            return element;
        }
    }
    if (out) *out = nullptr;
    return nullptr;
}

root* llist::Find(rootkey key, llistNode** out) {
    CriticalSectionGuard guard(LockSection());
    for (llistNode* n = first_; n; n = n->next_) {
        root* element = n->GetElement(this);
        if (element->keymatch(key)) {
            if (out) *out = n;
            return element;
        }
    }
    if (out) *out = nullptr;
    return nullptr;
}

llistNode* llist::FindNode(root* element) {
    CriticalSectionGuard guard(LockSection());
    for (llistNode* n = first_; n; n = n->next_)
        if (n->element_ == element) return n;
    return nullptr;
}

root* llist::RemoveMatchDual(rootkey key1, rootkey key2) {
    CriticalSectionGuard guard(LockSection());
    llistNode* node = nullptr;
    // The lock is held from search to removal, so no other thread can free the found node in
    // between.
    return FindDual(key1, key2, &node) ? Remove(node) : nullptr;
}

root* llist::RemoveMatch(rootkey key) {
    CriticalSectionGuard guard(LockSection());
    llistNode* node = nullptr;
    return Find(key, &node) ? Remove(node) : nullptr;
}

llistNode* PriorityQueue::FindInsertPoint(root* element, llistNode* start) {
    rootorder key = element->keyget();
    // Stopping at an equal key puts a newcomer behind its equals: with keys 1, 3, 3, 5, a new 3
    // passes the 5 and lands after the second 3.
    for (llistNode* n = start ? start : Last(); n; n = n->Prev())
        if (n->GetElement(this)->keycompare(key) <= 0) return n;
    return nullptr;
}

void PriorityQueue::InsertAfter(root* element, llistNode* node) {
    if (node == nullptr) {
        Prepend(element);
    } else if (node == Last()) {
        Append(element);
    } else {
        // The node must be ours before anything is linked to it.
        node->GetElement(this);
        LinkAfter(NewNode(element, __LINE__), node);
    }
}

void PriorityQueue::Insert(root* element) {
    CriticalSectionGuard guard(LockSection());
    InsertAfter(element, FindInsertPoint(element, Last()));
}

void PriorityQueue::Reorder(llistNode* start) {
    llistNode* n = start ? start : First();
    while (n != nullptr) {
        // Saved now because Remove frees n when the element moves.
        llistNode* next = n->Next();
        llistNode* prev = n->Prev();
        // The first node has nothing before it to move behind.
        if (prev != nullptr) {
            root* element = n->GetElement(this);
            // The search starts at the predecessor, so elements only move toward the front; one
            // whose key grew gets its place as smaller ones pass it. Keys 1, 5, 2, 4 become 1, 2,
            // 5, 4 and then 1, 2, 4, 5. Nodes before start must already be in order.
            llistNode* point = FindInsertPoint(element, prev);
            if (point != prev) {
                if (Remove(n) != element)
                    HssFatal(HSM_ERROR_ASSERT_FAILED, "dequeue mismatch", kModule, __LINE__);
                // The element gets a new node here, so a node pointer kept from before the call
                // may no longer be valid.
                InsertAfter(element, point);
            }
        }
        n = next;
    }
}
