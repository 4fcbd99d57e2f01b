/*
 * Exercises the linked list and the priority queue built on it: adding, removing, finding,
 * ordering and the checks that end the process. Lists are given pointers to elements that the
 * tests own, and those elements answer the calls for matching and ordering. After most changes
 * Names walks the list in both directions, so a broken link or a wrong count shows up along with a
 * wrong order. Destroying a list that still holds elements is fatal, so a test has to empty its
 * list before it goes out of scope.
 */
#include "tqmisc/llist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fatal_trace.h"
#include "support/test_home.h"

namespace {

// A list element found by name, or by name and set name, and ordered by a
// priority whose keycompare is its key minus the given key.
class Elem : public root {
  public:
    Elem(const char* name, const char* set = "", rootorder priority = 0)
        : name(name), set(set), priority(priority) {}
    // Keys arrive as untyped pointers to C strings and are compared by content, not by address.
    bool keymatch(rootkey key) override { return name == static_cast<const char*>(key); }
    bool keymatch(rootkey key1, rootkey key2) override {
        return name == static_cast<const char*>(key1) && set == static_cast<const char*>(key2);
    }
    rootorder keyget() override { return priority; }
    int keycompare(rootorder key) override {
        // Both values become int before the subtraction, so 3 against 5 gives -2, not a large
        // unsigned number.
        return static_cast<int>(priority) - static_cast<int>(key);
    }
    std::string name, set;
    rootorder priority;
};

// Found only by two keys, as a volume is.
class DualOnly : public root {
  public:
    // The one-key form is left to the base class, where a call is fatal. The consistency test
    // below depends on that.
    bool keymatch(rootkey, rootkey) override { return true; }
};

// The names front to back, checked against the walk back to front.
std::string Names(llist& list) {
    std::string forward, backward;
    for (llistNode* n = list.First(); n; n = n->Next())
        forward += static_cast<Elem*>(n->GetElement(&list))->name;
    // Each name goes in at the front, so the backward walk spells the same string as the forward
    // one when the links agree.
    for (llistNode* n = list.Last(); n; n = n->Prev())
        backward.insert(0, static_cast<Elem*>(n->GetElement(&list))->name);
    EXPECT_EQ(forward, backward) << "links disagree";
    // This works because every element passed here has a one-letter name, so the length of the
    // string is the number of elements.
    EXPECT_EQ(forward.size(), list.GetCount());
    EXPECT_EQ(list.First() == nullptr, list.GetCount() == 0);
    EXPECT_EQ(list.Last() == nullptr, list.GetCount() == 0);
    return forward;
}

// Relies on RemoveHead returning null once nothing is left. The elements themselves are not
// deleted.
void Empty(llist& list) {
    while (list.RemoveHead()) {
    }
}

}  // namespace

TEST(List, AppendPrependAndRemoveHead) {
    Elem a("A"), b("B"), c("C");
    llist list;
    EXPECT_EQ(list.RemoveHead(), nullptr);
    EXPECT_EQ(list.GetCount(), 0u);
    list.Append(&b);
    list.Append(&c);
    list.Prepend(&a);
    EXPECT_EQ(Names(list), "ABC");
    EXPECT_EQ(list.RemoveHead(), &a);
    EXPECT_EQ(Names(list), "BC");
    Empty(list);
    EXPECT_EQ(Names(list), "");
}

TEST(List, EachRemovalForm) {
    Elem a("A", "s1"), b("B", "s1"), c("C", "s2"), stranger("X");
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas capture nothing and get the list and both
        // elements passed in. The casts in them choose between removing by node and removing by
        // element.
        root* (*remove)(llist&, Elem& b, Elem& stranger);
        bool removesB;
    } cases[] = {
        {"node", [](llist& l, Elem& e, Elem&) { return l.Remove(l.FindNode(&e)); }, true},
        {"null node",
         [](llist& l, Elem&, Elem&) { return l.Remove(static_cast<llistNode*>(nullptr)); }, false},
        {"element", [](llist& l, Elem& e, Elem&) { return l.Remove(static_cast<root*>(&e)); },
         true},
        {"element not held",
         [](llist& l, Elem&, Elem& x) { return l.Remove(static_cast<root*>(&x)); }, false},
        {"match", [](llist& l, Elem&, Elem&) { return l.RemoveMatch("B"); }, true},
        {"match of nothing", [](llist& l, Elem&, Elem&) { return l.RemoveMatch("Z"); }, false},
        {"dual match", [](llist& l, Elem&, Elem&) { return l.RemoveMatchDual("B", "s1"); }, true},
        {"dual match, other set",
         [](llist& l, Elem&, Elem&) { return l.RemoveMatchDual("B", "s2"); }, false},
    };
    for (const Case& c0 : cases) {
        SCOPED_TRACE(c0.name);
        // Every case gets a new list with the same three elements, so the list of the case before
        // must have let go of them.
        llist list;
        list.Append(&a);
        list.Append(&b);
        list.Append(&c);
        root* removed = c0.remove(list, b, stranger);
        EXPECT_EQ(removed, c0.removesB ? static_cast<root*>(&b) : nullptr);
        // A removal that finds nothing returns null and leaves the list as it was.
        EXPECT_EQ(Names(list), c0.removesB ? "AC" : "ABC");
        Empty(list);
    }
}

TEST(List, RemovingAtTheEndsMovesFirstAndLast) {
    Elem a("A"), b("B"), c("C");
    llist list;
    list.Append(&a);
    list.Append(&b);
    list.Append(&c);
    list.Remove(static_cast<root*>(&b));
    list.Remove(static_cast<root*>(&a));
    // With the middle and the head gone, the one node left must be both first and last.
    EXPECT_EQ(list.First(), list.Last());
    EXPECT_EQ(list.First()->GetElement(&list), &c);
    list.Remove(static_cast<root*>(&c));
    EXPECT_EQ(Names(list), "");
}

TEST(List, FindByOneAndTwoKeys) {
    Elem a("VOL1", "SetA"), b("VOL1", "SetB"), c("VOL2", "SetB");
    llist list;
    list.Append(&a);
    list.Append(&b);
    list.Append(&c);
    llistNode* node = nullptr;
    // Two elements have this name, and the one nearer the front is returned.
    EXPECT_EQ(list.Find("VOL1", &node), &a);
    EXPECT_EQ(node, list.First());
    EXPECT_EQ(list.FindDual("VOL1", "SetB", &node), &b);
    EXPECT_EQ(node, list.First()->Next());
    // VOL2 is in the list, but under another set. Both keys have to match the same element.
    EXPECT_EQ(list.FindDual("VOL2", "SetA", &node), nullptr);
    EXPECT_EQ(node, nullptr);
    // Set to a real node first, so the null below proves that a failed search clears it.
    node = list.First();
    EXPECT_EQ(list.Find("VOL3", &node), nullptr);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(list.Find("VOL2"), &c);  // the out node is optional
    Empty(list);
}

class ListFatal : public HomeTest {};

TEST_F(ListFatal, ConsistencyFailuresAreFatal) {
    // In this style the test program is started again for each death test, so the check does not
    // depend on threads already running here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Static, so the lambdas below can use them without capturing and still convert to plain
    // function pointers.
    static Elem a("A");
    static DualOnly dual;
    struct Case {
        const char* text;
        void (*run)();
    } cases[] = {
        {"Destroying non-empty list: Assert Failed",
         [] {
             llist list;
             // The element is left in on purpose: the report comes from the destructor at the end
             // of the block.
             list.Append(&a);
         }},
        {"bad list ele: Assert Failed",
         [] {
             llist one, other;
             one.Append(&a);
             // The node belongs to the first list, so the second must refuse it. The expected text
             // shows that this check comes before the destructor of the non-empty list.
             other.Remove(one.First());
         }},
        {"null list object: Assert Failed",
         [] {
             llist list;
             list.Append(nullptr);
         }},
        {"single keymatch called: General HSM Error",
         [] {
             llist list;
             list.Append(&dual);
             list.Find("A");
         }},
    };
    for (const Case& c : cases) {
        // Reports are turned to standard error inside the child process, before the failing call.
        // The pattern expects a number in parentheses, then the reason, then the crash banner.
        EXPECT_DEATH((TraceReportsToStderr(), c.run()),
                     std::string("\\([0-9]+\\)\n      ") + c.text +
                         "\n\n\\*\\*\\*\\* Tessard Server Crashed")
            << c.text;
    }
}

TEST(PriorityQueue, AscendingAndFirstInFirstOutAmongEquals) {
    Elem five1("a", "", 5), three("b", "", 3), five2("c", "", 5), one("d", "", 1);
    PriorityQueue q;
    for (Elem* e : {&five1, &three, &five2, &one}) q.Insert(e);
    EXPECT_EQ(Names(q), "dbac");  // 1, 3, the first 5, the second 5
    Elem four("e", "", 4), zero("f", "", 0), nine("g", "", 9);
    // These go to places in a filled queue: 4 between 3 and the first 5, 0 at the front and 9 at
    // the end.
    for (Elem* e : {&four, &zero, &nine}) q.Insert(e);
    EXPECT_EQ(Names(q), "fdbeacg");
    Empty(q);
}

TEST(PriorityQueue, InsertAfterAtEachPlace) {
    Elem a("A"), b("B"), c("C"), x("X");
    struct Case {
        const char* name;
        int after;  // index of the node, -1 for none
        const char* expected;
    } cases[] = {{"none", -1, "XABC"}, {"middle", 1, "ABXC"}, {"last", 2, "ABCX"}};
    for (const Case& c0 : cases) {
        PriorityQueue q;
        // All priorities are 0 here, and Append sets the places by hand. InsertAfter goes by the
        // node alone, and a null node means the front.
        for (Elem* e : {&a, &b, &c}) q.Append(e);
        llistNode* node = nullptr;
        if (c0.after >= 0) {
            node = q.First();
            for (int i = 0; i < c0.after; ++i) node = node->Next();
        }
        q.InsertAfter(&x, node);
        EXPECT_EQ(Names(q), c0.expected) << c0.name;
        Empty(q);
    }
}

TEST(PriorityQueue, ReorderAfterKeysChange) {
    Elem a("a", "", 2), b("b", "", 4), c("c", "", 6), d("d", "", 8);
    PriorityQueue q;
    for (Elem* e : {&a, &b, &c, &d}) q.Insert(e);
    d.priority = 1;  // the last drops below the first
    // A null start node puts the whole queue in order.
    q.Reorder(nullptr);
    EXPECT_EQ(Names(q), "dabc");

    a.priority = 7;  // several at once; b and c now tie and keep their order
    b.priority = 6;
    q.Reorder(nullptr);
    // The keys are now d 1, b 6, c 6, a 7.
    EXPECT_EQ(Names(q), "dbca");

    // From a start node, only what follows it is put back in place.
    c.priority = 0;
    d.priority = 9;
    q.Reorder(q.First()->Next()->Next());  // starts at c
    // The node c, with 0, moves to the front. The node d, with 9, stays ahead of b, with 6,
    // because both lie before the start node and are not sorted again.
    EXPECT_EQ(Names(q), "cdba");
    Empty(q);
}
