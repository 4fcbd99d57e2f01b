// ctest-lock: port1019
// ctest-fixtures: pgcluster
// Folders, queues and queue entries end to end: a real RPC server in this
// process with the storage engine under it, driven by the client library.
// The class checks and sibling names of the objects, the folder procedures
// and their list loop, and the queue procedures with their entry locks
// across two connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/dblib.h"
#include "support/program_runner.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/qestatus.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqlog.h"
#include "tqmisc/tqstatus.h"
#include "tqmisc/uuid.h"
#include "tqmisc/vmarray.h"
#include "tqqe/qesql.h"
#include "tree_fixture.h"
#include "zeprpc/cdoc.h"

namespace {

using FolderObjects = Tree;
using FolderProcedures = Tree;
using QueueProcedures = Tree;
using TreeCopies = Tree;
using TreeSecurity = Tree;

// Names are checked per parent and per class: a folder and a queue may both be called Work under
// Top, while a second object of either class with that name is refused. The later part calls CDoc
// directly, which works because the server's engine lives in this process.
TEST_P(FolderObjects, ClassChecksAndSiblingNames) {
    std::string top = Make(DOC_CLASS_FOLDER, "0", "Top");
    std::string a = Make(DOC_CLASS_FOLDER, top, "Work");
    // A queue may share a folder's name; a second folder or queue may not.
    std::string q = Make(DOC_CLASS_QUEUE, top, "Work");
    Make(DOC_CLASS_FOLDER, top, "Work", QE_DUPLICATE_NAME);
    Make(DOC_CLASS_QUEUE, top, "Work", QE_DUPLICATE_NAME);
    Make(DOC_CLASS_FOLDER, top, "", QE_UNNAMED_FOLDER);
    // The same name under another parent is free.
    Make(DOC_CLASS_FOLDER, a, "Work");

    CDoc* doc = nullptr;
    Uuid queueId;
    ASSERT_TRUE(TextToUuid(queueId, q.c_str()));
    // The id exists but belongs to a queue, so opening it as a folder answers as if there were no
    // such document. The pointer stays null, and there is nothing to delete.
    EXPECT_EQ(CDoc::OpenObject(&doc, queueId, DOC_CLASS_FOLDER, 0), TQ_ERROR_DOCUMENT_NOT_FOUND);
    EXPECT_EQ(doc, nullptr);
    ASSERT_EQ(CDoc::OpenObject(&doc, queueId, DOC_CLASS_QUEUE, 0), 0);
    EXPECT_EQ(doc->GetClass(), DOC_CLASS_QUEUE);
    // A successful OpenObject hands the object to the caller, who has to delete it.
    delete doc;
    CDoc* folder = CDoc::NewByClass(DOC_CLASS_FOLDER);
    // The same mismatch from the other side: a folder object asked to open a queue. It must fail
    // without keeping a migrant, and the object itself still has to be deleted.
    EXPECT_EQ(folder->Open(queueId, DOC_CLASS_QUEUE, 0), TQ_ERROR_FOLDER_NOT_FOUND);
    EXPECT_EQ(folder->GetMigrant(), nullptr);
    delete folder;

    // Moving a folder to where it is rewrites its own name: no conflict.
    EXPECT_EQ(c_.client->MoveDocsFolders(c_.session.handle, a, top, 0), 0);
    // A sibling being deleted holds no name.
    EXPECT_EQ(c_.client->DeleteFolder(c_.session.handle, a, DOC_DELETE_BELOW), 0);
    Make(DOC_CLASS_FOLDER, top, "Work");
}

TEST_P(FolderProcedures, CreateRelationshipAndParents) {
    std::string top = Make(DOC_CLASS_FOLDER, "0", "Top");
    std::string mid = Make(DOC_CLASS_FOLDER, top, "Mid");
    std::string other = Make(DOC_CLASS_FOLDER, top, "Other");
    std::string leaf = Make(DOC_CLASS_FOLDER, mid, "Leaf");
    std::string id = NewId();
    // The parent is given twice, as an argument and inside the properties. Here they disagree, top
    // against mid, and the call is refused instead of one of them winning.
    EXPECT_EQ(c_.client->CreateFolder(c_.session.handle, top, id,
                                      Props(id, mid, DOC_CLASS_FOLDER, "Wrong parent")),
              TQ_ERROR_INVALID_ARGUMENT);

    // The answer says where the second folder lies as seen from the first: leaf is below top, and
    // top is above leaf, across the two levels between them. The root "0" counts as unrelated,
    // although each chain of parents ends in it.
    struct Case {
        std::string first, second;
        USHORT relationship;
    } cases[] = {
        {mid, mid, DOC_SAME},       {mid, "0", DOC_UNRELATED}, {"0", mid, DOC_UNRELATED},
        {mid, other, DOC_SIBLINGS}, {top, leaf, DOC_BELOW},    {leaf, top, DOC_ABOVE},
    };
    for (const Case& k : cases) {
        // 99 is none of the expected answers' starting points, so a call that succeeds without
        // writing its result fails the comparison.
        USHORT r = 99;
        EXPECT_EQ(c_.client->GetFolderRelationship(c_.session.handle, k.first, k.second, &r), 0);
        EXPECT_EQ(r, k.relationship) << k.first << " " << k.second;
    }
    USHORT r = 0;
    EXPECT_EQ(c_.client->GetFolderRelationship(c_.session.handle, "junk", mid, &r),
              TQ_ERROR_INVALID_ARGUMENT);

    LONG count = 0;
    // The rows climb from the folder itself to the top, each with a name, a tab and the parent's
    // id. CR LF stands between rows and not after the last, and the root has no row of its own.
    EXPECT_EQ(Parents(c_, leaf, 1, &count), "Leaf\t" + mid + "\r\nMid\t" + top + "\r\nTop\t0");
    EXPECT_EQ(count, 3);
    EXPECT_EQ(Parents(c_, leaf, 0, &count), "Leaf\t" + mid);
    EXPECT_EQ(count, 1);
    // The count still holds 1 from the call before, so the 0 checked next shows that a failure
    // resets it.
    Parents(c_, "junk", 1, &count, TQ_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(count, 0);
}

TEST_P(FolderProcedures, ListLoopsAndTreeMoves) {
    std::string top = Make(DOC_CLASS_FOLDER, "0", "Top");
    std::string sub = Make(DOC_CLASS_FOLDER, top, "Sub");
    std::string full = Make(DOC_CLASS_FOLDER, "0", "Full");
    Make(DOC_CLASS_FOLDER, full, "Child");
    std::string a = Make(DOC_CLASS_FOLDER, "0", "A");
    std::string b = Make(DOC_CLASS_FOLDER, "0", "B");

    // A non-empty folder without the below bit stays whole; the item after
    // it still goes unless the stop bit is set.
    EXPECT_EQ(c_.client->DeleteFolder(c_.session.handle, full + "\t" + a, 0),
              TQ_ERROR_FOLDER_NOT_EMPTY);
    // Newlines separate items as tabs do, and the empty item between them is skipped. With 0x4 the
    // loop ends at the first failure, so b survives, as the relationship check below shows.
    EXPECT_EQ(c_.client->DeleteFolder(c_.session.handle, full + "\n\n" + b, 0x4),
              TQ_ERROR_FOLDER_NOT_EMPTY);
    USHORT r = 0;
    EXPECT_EQ(c_.client->GetFolderRelationship(c_.session.handle, b, top, &r), 0);
    EXPECT_EQ(c_.client->GetFolderRelationship(c_.session.handle, a, top, &r),
              HSM_ERROR_OCCUPANT_DELETED);
    // An item that does not parse is kept as the failure, the loop goes on.
    EXPECT_EQ(c_.client->DeleteFolder(c_.session.handle, "junk\t" + b, 0),
              TQ_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(c_.client->GetFolderRelationship(c_.session.handle, b, top, &r),
              HSM_ERROR_OCCUPANT_DELETED);
    // An empty list has nothing that could fail and is a success.
    EXPECT_EQ(c_.client->DeleteFolder(c_.session.handle, "", 0), 0);

    // The rows run in order on one tree and build on each other: "to the root" takes sub out of
    // top, and "first failure kept" puts it back although the item before it fails. The stop bit
    // of a move is 0x1, while DeleteFolder takes 0x4.
    struct Move {
        const char* what;
        std::string list, destination;
        LONG flags, status;
    } moves[] = {
        {"the root onto itself", "0", "0", 0, TQ_ERROR_MOVE_FOLDER_ITSELF},
        {"the root into a folder", "0", top, 0, TQ_ERROR_MOVE_TO_CHILD},
        {"into a subfolder", top, sub, 0, TQ_ERROR_MOVE_TO_CHILD},
        {"into itself", top, top, 0, TQ_ERROR_MOVE_FOLDER_ITSELF},
        {"a bad destination", sub, "junk", 0, TQ_ERROR_INVALID_ARGUMENT},
        {"to the root", sub, "0", 0, 0},
        {"first failure kept", top + "\t" + sub, top, 0, TQ_ERROR_MOVE_FOLDER_ITSELF},
        {"the stop bit", "junk\t" + sub, "0", 0x1, TQ_ERROR_INVALID_ARGUMENT},
    };
    for (const Move& m : moves)
        EXPECT_EQ(c_.client->MoveDocsFolders(c_.session.handle, m.list, m.destination, m.flags),
                  m.status)
            << m.what;
    LONG count = 0;
    // Shows what the statuses cannot: sub is under top again, so the loop went on after the
    // failure, and the row with the stop bit did not move it to the root afterwards.
    EXPECT_EQ(Parents(c_, sub, 1, &count), "Sub\t" + top + "\r\nTop\t0");
    EXPECT_EQ(c_.client->DeleteFolder(c_.session.handle, top, DOC_DELETE_BELOW), 0);
    // Deleting top with the below bit took sub along, so its own id now answers as deleted.
    Parents(c_, sub, 1, &count, HSM_ERROR_OCCUPANT_DELETED);
}

TEST_P(QueueProcedures, LockUnlockDeferAndRemove) {
    std::string queue = Make(DOC_CLASS_QUEUE, "0", "Inbox");
    std::string doc1 = Store(c_, Pattern(100));
    std::string doc2 = Store(c_, Pattern(200, 2));
    // The two NewId calls give different ids, so the entry's id argument contradicts the one in
    // its properties and the call is refused.
    EXPECT_EQ(c_.client->CreateQueueEntry(c_.session.handle, queue, NewId(),
                                          Props(NewId(), queue, 1, "")),
              TQ_ERROR_INVALID_ARGUMENT);
    // An entry must refer to a stored document; a fresh id without one is refused.
    Entry(queue, NewId(), HSM_ERROR_NOT_STORED);
    std::string e1 = Entry(queue, doc1);
    std::string e2 = Entry(queue, doc2);

    DocClient other = Pipe();
    ZepBuffer ref, entry;
    // The oldest entry is handed out first. The call gives back both the reference, which contains
    // the document's id, and the entry's own id, which the later unlock or move needs.
    ASSERT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 1, 0, &ref, &entry),
        0);
    EXPECT_EQ(entry.Text(), e1);
    EXPECT_NE(ref.Text().find(doc1), std::string::npos);
    // The other connection passes the locked entry over and may not unlock it.
    EXPECT_EQ(other.client->LockQueueEntry(other.session.handle, e1, 1, 0, &ref),
              HSM_ERROR_ALREADY_WRITING);
    EXPECT_EQ(other.client->UnlockQueueEntry(other.session.handle, e1), TQ_ERROR_QUEUE_NOT_LOCKED);
    ASSERT_EQ(other.client->LockNextQueueEntry(other.session.handle, queue, ZepBuffer{}, 1, 0, &ref,
                                               &entry),
              0);
    EXPECT_EQ(entry.Text(), e2);
    // Both entries are locked now, e2 by this very connection. An entry the caller holds is not
    // offered to it again, so the queue looks empty.
    EXPECT_EQ(other.client->LockNextQueueEntry(other.session.handle, queue, ZepBuffer{}, 1, 0, &ref,
                                               &entry),
              TQ_ERROR_QUEUE_EMPTY);
    // A condition that does not parse is reported as a bad argument and not mistaken for an empty
    // queue.
    EXPECT_EQ(
        other.client->LockNextQueueEntry(other.session.handle, queue,
                                         ZepBuffer::OfText("parent\r\n=0"), 1, 0, &ref, &entry),
        TQ_ERROR_INVALID_ARGUMENT);
    // Released so that the first connection can lock e2 further down.
    EXPECT_EQ(other.client->UnlockQueueEntry(other.session.handle, e2), 0);

    // A defer keeps the caller's lock.
    EXPECT_EQ(c_.client->QueueEntryMove(c_.session.handle, e1, queue), 0);
    EXPECT_EQ(other.client->LockQueueEntry(other.session.handle, e1, 1, 0, &ref),
              HSM_ERROR_ALREADY_WRITING);
    EXPECT_EQ(c_.client->UnlockQueueEntry(c_.session.handle, e1), 0);
    // One unlock was enough: moving the entry within its queue kept the lock but added no second
    // one.
    EXPECT_EQ(c_.client->UnlockQueueEntry(c_.session.handle, e1), TQ_ERROR_QUEUE_NOT_LOCKED);
    // An empty destination deletes the entry and ends the lock.
    ASSERT_EQ(c_.client->LockQueueEntry(c_.session.handle, e2, 1, 0, &ref), 0);
    EXPECT_EQ(c_.client->QueueEntryMove(c_.session.handle, e2, ""), 0);
    EXPECT_EQ(c_.client->UnlockQueueEntry(c_.session.handle, e2), TQ_ERROR_QUEUE_NOT_LOCKED);
    // e2 is gone for good: with no lock held on either entry, the search finds e1 alone.
    ASSERT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 1, 0, &ref, &entry),
        0);
    EXPECT_EQ(entry.Text(), e1);
    // An entry not locked is locked for the call alone: moved to another
    // queue and released again.
    std::string outbox = Make(DOC_CLASS_QUEUE, "0", "Outbox");
    // The call needs the entry's lock, and e1 is held by the first connection since the search
    // above, so the move is refused until it lets go.
    EXPECT_EQ(other.client->QueueEntryMove(other.session.handle, e1, outbox),
              HSM_ERROR_ALREADY_WRITING);
    EXPECT_EQ(c_.client->UnlockQueueEntry(c_.session.handle, e1), 0);
    EXPECT_EQ(other.client->QueueEntryMove(other.session.handle, e1, outbox), 0);
    // e2 was deleted and e1 moved away, so nothing is left here. Locking e1 from Outbox next also
    // proves that the moving connection did not keep its temporary lock.
    EXPECT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 1, 0, &ref, &entry),
        TQ_ERROR_QUEUE_EMPTY);
    ASSERT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, outbox, ZepBuffer{}, 1, 0, &ref, &entry),
        0);
    EXPECT_EQ(entry.Text(), e1);
}

TEST_P(QueueProcedures, TheFifthEntryLocksInTheSecondRound) {
    std::string queue = Make(DOC_CLASS_QUEUE, "0", "Inbox");
    std::vector<std::string> entries;
    // Each entry gets a document of its own. An entry's lock holds its document's writer flag, so
    // entries sharing one document would block each other between connections.
    for (int i = 0; i < 5; ++i) entries.push_back(Entry(queue, Store(c_, Pattern(100, i + 1))));
    DocClient other = Pipe();
    ZepBuffer ref, entry;
    // The four oldest are held elsewhere, so the search has to pass over all of them before it
    // meets one it can lock.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(other.client->LockQueueEntry(other.session.handle, entries[i], 1, 0, &ref), 0);
    ASSERT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 1, 0, &ref, &entry),
        0);
    EXPECT_EQ(entry.Text(), entries[4]);
    // The fifth is now held by the caller and the other four by the second connection: five
    // entries, none to be had.
    EXPECT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 1, 0, &ref, &entry),
        TQ_ERROR_QUEUE_EMPTY);
}

TEST_P(QueueProcedures, ADeferGoesToTheBackOfItsQueue) {
    std::string queue = Make(DOC_CLASS_QUEUE, "0", "Inbox");
    std::vector<std::string> entries;
    for (int i = 0; i < 3; ++i) entries.push_back(Entry(queue, Store(c_, Pattern(100, i + 1))));
    ZepBuffer ref, entry;
    ASSERT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 1, 0, &ref, &entry),
        0);
    ASSERT_EQ(entry.Text(), entries[0]);
    // Moving an entry to the queue it is already in defers it. The caller holds it at this point,
    // and the lock outlasts the move.
    ASSERT_EQ(c_.client->QueueEntryMove(c_.session.handle, entries[0], queue), 0);
    // Without this unlock the entry would stay hidden from the searches below, and its new place
    // at the end could not be seen.
    ASSERT_EQ(c_.client->UnlockQueueEntry(c_.session.handle, entries[0]), 0);
    // The others first, the deferred one last; the locks stay held.
    for (int i : {1, 2, 0}) {
        ASSERT_EQ(c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 1, 0, &ref,
                                                &entry),
                  0)
            << i;
        EXPECT_EQ(entry.Text(), entries[i]);
    }
}

TEST_P(QueueProcedures, EntriesPastTheClientsRowCountAreReached) {
    // A client's search brings back at most RowCount rows; the queue's own
    // search goes on past them while the oldest entries are held elsewhere.
    server_.installed().SetNumber("Database", "RowCount", 4);
    std::string queue = Make(DOC_CLASS_QUEUE, "0", "Inbox");
    std::vector<std::string> entries;
    for (int i = 0; i < 7; ++i) entries.push_back(Entry(queue, Store(c_, Pattern(100, i + 1))));
    DocClient other = Pipe();
    ZepBuffer ref, entry;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(other.client->LockQueueEntry(other.session.handle, entries[i], 1, 0, &ref), 0);
    // Entries 5 and 6 are the two left free. With the five held elsewhere they account for all
    // seven, so the search after the loop must find nothing.
    for (int i = 5; i < 7; ++i) {
        ASSERT_EQ(c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 1, 0, &ref,
                                                &entry),
                  0)
            << i;
        EXPECT_EQ(entry.Text(), entries[i]);
    }
    EXPECT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 1, 0, &ref, &entry),
        TQ_ERROR_QUEUE_EMPTY);
}

TEST_P(QueueProcedures, EntriesPastWhatOneReplyHoldsAreReached) {
    // More entries no one can lock than one search reply holds (60000
    // bytes), all of one time, ahead of a free one.
    server_.installed().SetNumber("Database", "RowCount", 65536);
    std::string queue = Make(DOC_CLASS_QUEUE, "0", "Inbox");
    const std::string stuck = Entry(queue, Store(c_, Pattern(100, 1)));
    // Spread over 60000 bytes, 2500 rows would have 24 bytes each, less than the 36 characters of
    // one id.
    CopyRows(GetParam(), stuck, 2500, true);
    DocClient other = Pipe();
    ZepBuffer ref, entry;
    // One lock blocks the whole crowd: the copied rows name the same document, whose writer flag
    // this connection now holds.
    ASSERT_EQ(other.client->LockQueueEntry(other.session.handle, stuck, 1, 0, &ref), 0);
    // Made after the copies and on another document, so it is the one entry that can be locked and
    // it stands behind all the others.
    const std::string free = Entry(queue, Store(c_, Pattern(100, 2)));
    ASSERT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 1, 0, &ref, &entry),
        0);
    EXPECT_EQ(entry.Text(), free);
    // With the free entry taken, the search must run through all the blocked rows and still come
    // to an end.
    EXPECT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 1, 0, &ref, &entry),
        TQ_ERROR_QUEUE_EMPTY);
}

TEST_P(QueueProcedures, DeletingADocumentPurgesItsEntries) {
    std::string queue = Make(DOC_CLASS_QUEUE, "0", "Inbox");
    std::string doc = Store(c_, Pattern(100));
    std::string e1 = Entry(queue, doc);
    std::string e2 = Entry(queue, doc);
    // Nothing is removed from the queue by hand: deleting the document has to take both of its
    // entries along.
    ASSERT_EQ(c_.client->DeleteDocument(c_.session.handle, doc), 0);
    ZepBuffer ref, entry;
    EXPECT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 0, 0, &ref, &entry),
        TQ_ERROR_QUEUE_EMPTY);
    // The entry's own id answers as deleted, not as unknown, so the purge deleted the entry itself
    // and did not just hide it from the search.
    EXPECT_EQ(c_.client->LockQueueEntry(c_.session.handle, e1, 0, 0, &ref),
              HSM_ERROR_OCCUPANT_DELETED);
}

TEST_P(QueueProcedures, APurgeWhoseDeletesKeepFailingEnds) {
    std::string queue = Make(DOC_CLASS_QUEUE, "0", "Inbox");
    std::string doc = Store(c_, Pattern(100));
    std::string e1 = Entry(queue, doc);
    // Rows that name the document as entries do but are of another class:
    // opened as entries they fail, search after search. More than a batch.
    CopyRows(GetParam(), e1, 30, false);
    // Runs before the insert below, whose inner select picks rows of class 2: once changed to
    // class 1, the copies are no longer among its sources.
    RawSql("UPDATE document SET class = 1 WHERE documentName LIKE 'C%'");
    RawSql(
        "INSERT INTO resolution (documentUniqueID, resolutionID) SELECT d.uniqueID, "
        "r.resolutionID FROM document d, resolution r WHERE d.documentName LIKE 'C%' AND "
        "r.documentUniqueID IN (SELECT uniqueID FROM document WHERE class = 2)");
    // The delete of the document succeeds even though 30 of the rows that name it cannot be
    // purged. The purge must give up on them instead of finding the same rows again without end.
    ASSERT_EQ(c_.client->DeleteDocument(c_.session.handle, doc), 0);
    ZepBuffer ref;
    EXPECT_EQ(c_.client->LockQueueEntry(c_.session.handle, e1, 0, 0, &ref),
              HSM_ERROR_OCCUPANT_DELETED);
    // The real entry was purged, as the lock above showed, while the 30 rows that failed are still
    // in the queue and are counted in one log message.
    EXPECT_EQ(Children(queue).size(), 30u);
    EXPECT_NE(
        Slurp(TqLogPath()).find("30 queue entries of a deleted document could not be deleted"),
        std::string::npos);
}

TEST_P(TreeCopies, CopiesKeepTheBytesAndFollowTheClassRule) {
    const std::string top = Make(DOC_CLASS_FOLDER, "0", "Top");
    const std::string sub = Make(DOC_CLASS_FOLDER, top, "Sub");
    const std::string d1 = StoreIn(top, Pattern(70000, 1));
    const std::string d2 = StoreIn(top, Pattern(100, 2));
    const std::string d3 = StoreIn(sub, Pattern(200, 3));
    const std::string dest = Make(DOC_CLASS_FOLDER, "0", "Dest");

    // Three documents: three new ids, each copy with its source's bytes.
    ZepBuffer ids;
    // The list mixes a tab and a newline as separators and takes documents from two folders. The
    // ids come back in the order of the list, which the comparison by index below relies on.
    ASSERT_EQ(
        c_.client->CopyDocsFolders(c_.session.handle, d1 + "\t" + d2 + "\n" + d3, dest, &ids, 0),
        0);
    const std::vector<std::string> copies = Split(ids.Text());
    ASSERT_EQ(copies.size(), 3u) << ids.Text();
    const std::string sources[] = {d1, d2, d3};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(copies[i], sources[i]);
        EXPECT_EQ(Fetch(c_, copies[i]), Fetch(c_, sources[i])) << i;
    }
    EXPECT_EQ(Children(dest).size(), 3u);

    // Without the below bit: the folder and its direct documents.
    const std::string shallow = Make(DOC_CLASS_FOLDER, "0", "Shallow");
    ASSERT_EQ(c_.client->CopyDocsFolders(c_.session.handle, top, shallow, &ids, 0), 0);
    // One id for the one item listed: what is copied inside a folder is not reported. With a
    // single id the text has no separator and can be used as an id directly.
    ASSERT_EQ(Split(ids.Text()).size(), 1u);
    EXPECT_EQ(Children(ids.Text()).size(), 2u);
    // With it: the whole tree; a folder of that name is there already.
    EXPECT_EQ(c_.client->CopyDocsFolders(c_.session.handle, top, shallow, &ids, 0x1),
              QE_DUPLICATE_NAME);
    const std::string deep = Make(DOC_CLASS_FOLDER, "0", "Deep");
    ASSERT_EQ(c_.client->CopyDocsFolders(c_.session.handle, top, deep, &ids, 0x1), 0);
    const std::vector<std::string> below = Children(ids.Text());
    ASSERT_EQ(below.size(), 3u);
    size_t grandchildren = 0;
    // The three children are copies of d1, d2 and Sub. Documents have no children, so the sum of 1
    // is the copy of d3 inside Sub.
    for (const std::string& child : below) grandchildren += Children(child).size();
    EXPECT_EQ(grandchildren, 1u);

    // copied is the number of ids returned, which may be above zero beside a failure: with d1, top
    // and d2 going into top, the folder fails and both documents are copied. Here 0x4 is the stop
    // bit; 0x1 is taken by the below bit.
    struct Case {
        const char* what;
        std::string list, destination;
        LONG flags, status;
        size_t copied;
    } cases[] = {
        {"a folder into its own parent", top, "0", 0, QE_DUPLICATE_NAME, 0},
        {"a document into its own folder", d1, top, 0, 0, 1},
        {"a folder into itself", top, top, 0, TQ_ERROR_MOVE_FOLDER_ITSELF, 0},
        {"a folder into its subfolder", top, sub, 0, TQ_ERROR_MOVE_TO_CHILD, 0},
        {"the root onto itself", "0", "0", 0, TQ_ERROR_MOVE_FOLDER_ITSELF, 0},
        {"the root into a folder", "0", dest, 0, TQ_ERROR_MOVE_TO_CHILD, 0},
        {"a bad destination", d1, "junk", 0, TQ_ERROR_INVALID_ARGUMENT, 0},
        {"ids before a failure come back", d1 + "\t" + top + "\t" + d2, top, 0,
         TQ_ERROR_MOVE_FOLDER_ITSELF, 2},
        {"the stop bit", "junk\t" + d1, top, 0x4, TQ_ERROR_INVALID_ARGUMENT, 0},
        {"no such object", NewId() + "\t" + d2, dest, 0, HSM_ERROR_NOT_STORED, 1},
    };
    for (const Case& k : cases) {
        // A new buffer per row, so that ids of an earlier case cannot be counted.
        ZepBuffer out;
        EXPECT_EQ(
            c_.client->CopyDocsFolders(c_.session.handle, k.list, k.destination, &out, k.flags),
            k.status)
            << k.what;
        EXPECT_EQ(Split(out.Text()).size(), k.copied) << k.what;
    }
}

TEST_P(TreeSecurity, FlagsChooseTheObjectsChanged) {
    // 0x2 selects the folder itself, 0x1 the folders below it and 0x4 documents. 0x4 alone reaches
    // the direct documents; those in subfolders need 0x1 as well, so 0x5 changes everything but
    // the top folder and 0x7 the top folder too.
    struct Case {
        LONG flags;
        bool top, sub, direct, deeper;
    } cases[] = {
        {0x2, true, false, false, false}, {0x4, false, false, true, false},
        {0x1, false, true, false, false}, {0x5, false, true, true, true},
        {0x7, true, true, true, true},
    };
    int n = 0;
    for (const Case& k : cases) {
        // A fresh tree for each row, because an earlier change would blur the comparison. The
        // number in the name is needed since siblings under the root may not share one.
        const std::string top = Make(DOC_CLASS_FOLDER, "0", "Top" + std::to_string(++n));
        const std::string sub = Make(DOC_CLASS_FOLDER, top, "Sub");
        const std::string direct = StoreIn(top, Pattern(10));
        const std::string deeper = StoreIn(sub, Pattern(10));
        const std::string objects[] = {top, sub, direct, deeper};
        std::string before[4];
        for (int i = 0; i < 4; ++i) before[i] = Acl(objects[i]);
        ASSERT_EQ(SetAcl(c_, top, k.flags, kReplace, EveryoneMay("3")), 0) << k.flags;
        const bool expected[] = {k.top, k.sub, k.direct, k.deeper};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Acl(objects[i]) != before[i], expected[i])
                << "flags " << k.flags << ", object " << i << ": " << Acl(objects[i]);
    }
}

TEST_P(TreeSecurity, RightsAskedAndWriterFlagsMet) {
    const std::string top = Make(DOC_CLASS_FOLDER, "0", "Top");
    const std::string doc = StoreIn(top, Pattern(10));
    // Everyone may read; the caller owns the folder, which lets it change
    // the DACL but not take ownership.
    ASSERT_EQ(SetAcl(c_, top, 0x2, kReplace, EveryoneMay("1")), 0);
    // Each text asks for different rights: the DACL, an owner that is already the caller, and a
    // primary group. Only the last is beyond what the caller may do, so it alone is refused.
    struct Case {
        const char* what;
        std::string text;
        LONG status;
    } cases[] = {
        {"the DACL alone", EveryoneMay("1"), 0},
        {"the owner it has", "me\t\t\tM\tO\t\t\r\n" + EveryoneMay("1"), 0},
        {"another primary group", "Everyone\t\t\tM\tP\t\t\r\n", TQ_ERROR_ACCESS_DENIED},
    };
    for (const Case& k : cases)
        EXPECT_EQ(SetAcl(c_, top, 0x2, kReplace, k.text), k.status) << k.what;

    // Another connection's entry lock holds the document's writer flag:
    // the walk stops there.
    const std::string queue = Make(DOC_CLASS_QUEUE, "0", "Inbox");
    const std::string entry = Entry(queue, doc);
    DocClient other = Pipe();
    ZepBuffer ref;
    ASSERT_EQ(other.client->LockQueueEntry(other.session.handle, entry, 1, 0, &ref), 0);
    // 0x6 is the folder and its direct documents, so the walk reaches the document whose writer
    // flag the other connection holds. The cases above used 0x2 and did not touch it.
    EXPECT_EQ(SetAcl(c_, top, 0x6, kReplace, EveryoneMay("3")), HSM_ERROR_ALREADY_WRITING);
    EXPECT_EQ(SetAcl(c_, "junk\t" + top, 0x2, kReplace, EveryoneMay("3")),
              TQ_ERROR_INVALID_ARGUMENT);
    // The root can be named in a list but has no descriptor to set, and that failure is returned
    // although the item before it is valid.
    EXPECT_EQ(SetAcl(c_, top + "\t0", 0x2, kReplace, EveryoneMay("3")),
              TQ_ERROR_DESCRIPTOR_NOT_SETTABLE);
}

TEST_P(QueueProcedures, ClosingAnEntrysDocumentKeepsTheLocksWriterLevel) {
    const std::string queue = Make(DOC_CLASS_QUEUE, "0", "Inbox");
    const std::string doc = Store(c_, Pattern(100));
    const std::string entry = Entry(queue, doc);
    DocClient other = Pipe();
    ZepBuffer ref;
    ASSERT_EQ(c_.client->LockQueueEntry(c_.session.handle, entry, 1, 0, &ref), 0);
    // Probes whether the writer flag is free by opening the document for writing from the other
    // connection. On success it ends without commit, so the probe does not keep the flag itself.
    // Any refusal other than HSM_ERROR_ALREADY_WRITING fails the test.
    auto otherMayWrite = [&] {
        std::string fileName = "ForceRPC";
        LONG size = 0;
        NdrContextHandle io{};
        LONG s =
            other.client->BeginGet(other.session.handle, doc, 2, 0, nullptr, &fileName, &size, &io);
        if (s == 0) {
            EXPECT_EQ(other.client->EndGet(&io, 0), 0);
            return true;
        }
        EXPECT_EQ(s, HSM_ERROR_ALREADY_WRITING);
        return false;
    };
    // A read for change through the node took no level: closing it in
    // mode 2 gives none back.
    std::string fileName = "ForceRPC";
    LONG size = 0;
    NdrContextHandle io{};
    // The caller may open for writing although the flag is taken, because it is the caller's own
    // entry lock that holds it.
    ASSERT_EQ(c_.client->BeginGet(c_.session.handle, doc, 2, 0, nullptr, &fileName, &size, &io), 0);
    ASSERT_EQ(c_.client->EndGet(&io, 1), 0);
    EXPECT_EQ(c_.client->CloseDocument(c_.session.handle, doc, 2), 0);
    EXPECT_FALSE(otherMayWrite());
    // A save took one and its close ends that one alone.
    ZepBuffer props = ZepBuffer::OfText("documentName\rRevised"), thumb;
    fileName = "ForceRPC";
    // No earlier get was kept open for this save: the entry lock alone entitles the caller to
    // change the document.
    ASSERT_EQ(c_.client->BeginSave(c_.session.handle, doc, 1, 1, &props, &thumb, &fileName, &io),
              0);
    ASSERT_EQ(c_.client->WriteBlock(io, std::vector<uint8_t>(50, 'x')), 0);
    ASSERT_EQ(c_.client->EndSave(&io, 1), 0);
    EXPECT_EQ(c_.client->CloseDocument(c_.session.handle, doc, 2), 0);
    EXPECT_FALSE(otherMayWrite());
    // There is no level left but the lock's own, and a surplus close must be refused instead of
    // giving that one back.
    EXPECT_EQ(c_.client->CloseDocument(c_.session.handle, doc, 2), HSM_ERROR_NOT_OWNER);
    EXPECT_FALSE(otherMayWrite());
    // Only the unlock frees the document: the probe that failed after each close succeeds now.
    ASSERT_EQ(c_.client->UnlockQueueEntry(c_.session.handle, entry), 0);
    EXPECT_TRUE(otherMayWrite());
}

// tessctl in processes of its own builds a tree, copies into it, works a
// queue and changes security.
TEST_P(TreeCopies, TessctlWorksTheTreeAndItsQueues) {
    // Runs a command that must succeed and returns its first output line, where tessctl prints
    // ids. EXPECT lets the lambda return a value even when the command fails.
    auto run = [](const std::vector<std::string>& args) {
        ProgramResult r = RunProgram("tessctl", args);
        EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
        return r.out.substr(0, r.out.find('\n'));
    };
    const std::string top = run({"mkfolder", "0", "Top"});
    const std::string sub = run({"mkfolder", top, "Sub"});
    ASSERT_EQ(top.size(), 36u);
    EXPECT_EQ(run({"relation", top, sub}), "3");
    const std::string doc = StoreIn(top, Pattern(1000));
    // The same document listed twice gives two copies with ids of their own. On the command line
    // the items are separated by a comma.
    const std::vector<std::string> copies = Split(run({"copy", doc + "," + doc, sub}));
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(Fetch(c_, copies[1]), Pattern(1000));
    // Calls RunProgram directly, because run would cut the answer at the first newline and lose
    // the rows above the document.
    EXPECT_EQ(RunProgram("tessctl", {"parents", copies[0], "all"}).out,
              "Letter\t" + sub + "\r\nSub\t" + top + "\r\nTop\t0\n");

    const std::string queue = run({"mkqueue", "0", "Inbox"});
    const std::string entry = run({"enqueue", queue, doc});
    const std::string locked = run({"lock-next", queue, ""});
    EXPECT_EQ(locked.substr(locked.size() - entry.size()), entry)
        << "the reference, then the entry";
    // The one entry was taken by the process before this, so a second process finds nothing to
    // lock and has to fail with the status number in its error text.
    ProgramResult empty = RunProgram("tessctl", {"lock-next", queue});
    EXPECT_NE(empty.exitCode, 0);
    EXPECT_NE(empty.err.find("12337"), std::string::npos) << empty.err;

    const std::string before = Acl(copies[0]);
    // Flags 5 are 1 and 4, the folders below and the documents, so the change reaches a copy
    // inside Sub. The doubled backslashes pass a literal \t and \n to the program in place of real
    // control characters.
    run({"set-acl", top, "5", "32", "0", "Everyone\\t\\t\\tM\\tW\\tA\\tFD\\n"});
    EXPECT_NE(Acl(copies[0]), before) << "the documents below the folders below";
    run({"rmfolder", top, "1"});
    // The delete with 1 took the subfolder along, so asking for its parents must fail.
    EXPECT_NE(RunProgram("tessctl", {"parents", sub}).exitCode, 0);
}

// The five suite names are aliases of one fixture, but the macro TEST_P registers tests under the
// name as written, so each alias needs its own instantiation.
ZEP_ON_BOTH_BACKENDS(FolderObjects);
ZEP_ON_BOTH_BACKENDS(FolderProcedures);
ZEP_ON_BOTH_BACKENDS(QueueProcedures);
ZEP_ON_BOTH_BACKENDS(TreeCopies);
ZEP_ON_BOTH_BACKENDS(TreeSecurity);

}  // namespace
