// ctest-lock: port1019
// Folders, queues and queue entries end to end: a real RPC server in this
// process with the storage engine under it, driven by the client library.
// The class checks and sibling names of the objects, the folder procedures
// and their list loop, and the queue procedures with their entry locks
// across two connections.
#include <gtest/gtest.h>

#include "docengine.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/qestatus.h"
#include "tqmisc/tqstatus.h"
#include "tqmisc/uuid.h"
#include "zeprpc/cdoc.h"

namespace {

std::string NewId() {
    Uuid id;
    EXPECT_TRUE(UuidCreate(id));
    char text[UUID_TEXT_LENGTH + 1];
    FormatUuid(id, text);
    return text;
}

std::string Props(const std::string& id, const std::string& parent, int classID,
                  const std::string& name, const std::string& extraHeader = "",
                  const std::string& extraValues = "") {
    return "uniqueID\tparent\tclass\tdocumentName" + extraHeader + "\r" + id + "\t" + parent +
           "\t" + std::to_string(classID) + "\t" + name + extraValues;
}

class Tree : public DocumentServerTest {
  protected:
    void SetUp() override {
        DocumentServerTest::SetUp();
        c_ = Pipe();
    }
    // A new object of the class under the parent; its id.
    std::string Make(int classID, const std::string& parent, const std::string& name,
                     LONG expected = 0) {
        std::string id = NewId();
        LONG s = classID == DOC_CLASS_QUEUE
                     ? c_.client->CreateQueue(c_.session.handle, parent, id,
                                              Props(id, parent, classID, name))
                     : c_.client->CreateFolder(c_.session.handle, parent, id,
                                               Props(id, parent, classID, name));
        EXPECT_EQ(s, expected) << name;
        return id;
    }
    std::string Entry(const std::string& queue, const std::string& document, LONG expected = 0) {
        std::string id = NewId();
        EXPECT_EQ(c_.client->CreateQueueEntry(
                      c_.session.handle, queue, id,
                      Props(id, queue, DOC_CLASS_QUEUE_ENTRY, "", "\tresolutionID\ttargetClass",
                            "\t" + document + "\t2")),
                  expected);
        return id;
    }
    // The parent rows of an object.
    std::string Parents(DocClient& c, const std::string& id, SHORT all, LONG* count,
                        LONG expected = 0) {
        ZepBuffer rows;
        EXPECT_EQ(c.client->GetParentFolders(c.session.handle, id, all, count, &rows), expected);
        return rows.Text();
    }
    DocClient c_;
};

using FolderObjects = Tree;
using FolderProcedures = Tree;
using QueueProcedures = Tree;

TEST_F(FolderObjects, ClassChecksAndSiblingNames) {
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
    EXPECT_EQ(CDoc::OpenObject(&doc, queueId, DOC_CLASS_FOLDER, 0), TQ_ERROR_DOCUMENT_NOT_FOUND);
    EXPECT_EQ(doc, nullptr);
    ASSERT_EQ(CDoc::OpenObject(&doc, queueId, DOC_CLASS_QUEUE, 0), 0);
    EXPECT_EQ(doc->GetClass(), DOC_CLASS_QUEUE);
    delete doc;
    CDoc* folder = CDoc::NewByClass(DOC_CLASS_FOLDER);
    EXPECT_EQ(folder->Open(queueId, DOC_CLASS_QUEUE, 0), TQ_ERROR_FOLDER_NOT_FOUND);
    EXPECT_EQ(folder->GetMigrant(), nullptr);
    delete folder;

    // Moving a folder to where it is rewrites its own name: no conflict.
    EXPECT_EQ(c_.client->MoveDocsFolders(c_.session.handle, a, top, 0), 0);
    // A sibling being deleted holds no name.
    EXPECT_EQ(c_.client->DeleteFolder(c_.session.handle, a, DOC_DELETE_BELOW), 0);
    Make(DOC_CLASS_FOLDER, top, "Work");
}

TEST_F(FolderProcedures, CreateRelationshipAndParents) {
    std::string top = Make(DOC_CLASS_FOLDER, "0", "Top");
    std::string mid = Make(DOC_CLASS_FOLDER, top, "Mid");
    std::string other = Make(DOC_CLASS_FOLDER, top, "Other");
    std::string leaf = Make(DOC_CLASS_FOLDER, mid, "Leaf");
    std::string id = NewId();
    EXPECT_EQ(c_.client->CreateFolder(c_.session.handle, top, id,
                                      Props(id, mid, DOC_CLASS_FOLDER, "Wrong parent")),
              TQ_ERROR_INVALID_ARGUMENT);

    struct Case {
        std::string first, second;
        USHORT relationship;
    } cases[] = {
        {mid, mid, DOC_SAME},       {mid, "0", DOC_UNRELATED}, {"0", mid, DOC_UNRELATED},
        {mid, other, DOC_SIBLINGS}, {top, leaf, DOC_BELOW},    {leaf, top, DOC_ABOVE},
    };
    for (const Case& k : cases) {
        USHORT r = 99;
        EXPECT_EQ(c_.client->GetFolderRelationship(c_.session.handle, k.first, k.second, &r), 0);
        EXPECT_EQ(r, k.relationship) << k.first << " " << k.second;
    }
    USHORT r = 0;
    EXPECT_EQ(c_.client->GetFolderRelationship(c_.session.handle, "junk", mid, &r),
              TQ_ERROR_INVALID_ARGUMENT);

    LONG count = 0;
    EXPECT_EQ(Parents(c_, leaf, 1, &count), "Leaf\t" + mid + "\r\nMid\t" + top + "\r\nTop\t0");
    EXPECT_EQ(count, 3);
    EXPECT_EQ(Parents(c_, leaf, 0, &count), "Leaf\t" + mid);
    EXPECT_EQ(count, 1);
    Parents(c_, "junk", 1, &count, TQ_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(count, 0);
}

TEST_F(FolderProcedures, ListLoopsAndTreeMoves) {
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
    EXPECT_EQ(c_.client->DeleteFolder(c_.session.handle, "", 0), 0);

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
    EXPECT_EQ(Parents(c_, sub, 1, &count), "Sub\t" + top + "\r\nTop\t0");
    EXPECT_EQ(c_.client->DeleteFolder(c_.session.handle, top, DOC_DELETE_BELOW), 0);
    Parents(c_, sub, 1, &count, HSM_ERROR_OCCUPANT_DELETED);
}

TEST_F(QueueProcedures, LockUnlockDeferAndRemove) {
    std::string queue = Make(DOC_CLASS_QUEUE, "0", "Inbox");
    std::string doc1 = Store(c_, Pattern(100));
    std::string doc2 = Store(c_, Pattern(200, 2));
    EXPECT_EQ(c_.client->CreateQueueEntry(c_.session.handle, queue, NewId(),
                                          Props(NewId(), queue, 1, "")),
              TQ_ERROR_INVALID_ARGUMENT);
    Entry(queue, NewId(), HSM_ERROR_NOT_STORED);
    std::string e1 = Entry(queue, doc1);
    std::string e2 = Entry(queue, doc2);

    DocClient other = Pipe();
    ZepBuffer ref, entry;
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
    EXPECT_EQ(other.client->LockNextQueueEntry(other.session.handle, queue, ZepBuffer{}, 1, 0, &ref,
                                               &entry),
              TQ_ERROR_QUEUE_EMPTY);
    EXPECT_EQ(
        other.client->LockNextQueueEntry(other.session.handle, queue,
                                         ZepBuffer::OfText("parent\r\n=0"), 1, 0, &ref, &entry),
        TQ_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(other.client->UnlockQueueEntry(other.session.handle, e2), 0);

    // A defer keeps the caller's lock.
    EXPECT_EQ(c_.client->QueueEntryMove(c_.session.handle, e1, queue), 0);
    EXPECT_EQ(other.client->LockQueueEntry(other.session.handle, e1, 1, 0, &ref),
              HSM_ERROR_ALREADY_WRITING);
    EXPECT_EQ(c_.client->UnlockQueueEntry(c_.session.handle, e1), 0);
    EXPECT_EQ(c_.client->UnlockQueueEntry(c_.session.handle, e1), TQ_ERROR_QUEUE_NOT_LOCKED);
    // An empty destination deletes the entry and ends the lock.
    ASSERT_EQ(c_.client->LockQueueEntry(c_.session.handle, e2, 1, 0, &ref), 0);
    EXPECT_EQ(c_.client->QueueEntryMove(c_.session.handle, e2, ""), 0);
    EXPECT_EQ(c_.client->UnlockQueueEntry(c_.session.handle, e2), TQ_ERROR_QUEUE_NOT_LOCKED);
    ASSERT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 1, 0, &ref, &entry),
        0);
    EXPECT_EQ(entry.Text(), e1);
    // An entry not locked is locked for the call alone: moved to another
    // queue and released again.
    std::string outbox = Make(DOC_CLASS_QUEUE, "0", "Outbox");
    EXPECT_EQ(other.client->QueueEntryMove(other.session.handle, e1, outbox),
              HSM_ERROR_ALREADY_WRITING);
    EXPECT_EQ(c_.client->UnlockQueueEntry(c_.session.handle, e1), 0);
    EXPECT_EQ(other.client->QueueEntryMove(other.session.handle, e1, outbox), 0);
    EXPECT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 1, 0, &ref, &entry),
        TQ_ERROR_QUEUE_EMPTY);
    ASSERT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, outbox, ZepBuffer{}, 1, 0, &ref, &entry),
        0);
    EXPECT_EQ(entry.Text(), e1);
}

TEST_F(QueueProcedures, TheFifthEntryLocksInTheSecondRound) {
    std::string queue = Make(DOC_CLASS_QUEUE, "0", "Inbox");
    std::vector<std::string> entries;
    for (int i = 0; i < 5; ++i) entries.push_back(Entry(queue, Store(c_, Pattern(100, i + 1))));
    DocClient other = Pipe();
    ZepBuffer ref, entry;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(other.client->LockQueueEntry(other.session.handle, entries[i], 1, 0, &ref), 0);
    ASSERT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 1, 0, &ref, &entry),
        0);
    EXPECT_EQ(entry.Text(), entries[4]);
    EXPECT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 1, 0, &ref, &entry),
        TQ_ERROR_QUEUE_EMPTY);
}

TEST_F(QueueProcedures, EntriesPastTheClientsRowCountAreReached) {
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

TEST_F(QueueProcedures, DeletingADocumentPurgesItsEntries) {
    std::string queue = Make(DOC_CLASS_QUEUE, "0", "Inbox");
    std::string doc = Store(c_, Pattern(100));
    std::string e1 = Entry(queue, doc);
    std::string e2 = Entry(queue, doc);
    ASSERT_EQ(c_.client->DeleteDocument(c_.session.handle, doc), 0);
    ZepBuffer ref, entry;
    EXPECT_EQ(
        c_.client->LockNextQueueEntry(c_.session.handle, queue, ZepBuffer{}, 0, 0, &ref, &entry),
        TQ_ERROR_QUEUE_EMPTY);
    EXPECT_EQ(c_.client->LockQueueEntry(c_.session.handle, e1, 0, 0, &ref),
              HSM_ERROR_OCCUPANT_DELETED);
}

}  // namespace
