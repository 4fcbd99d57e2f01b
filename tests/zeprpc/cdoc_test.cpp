// ctest-lock: port1019
// ctest-fixtures: pgcluster
// The server document object on the storage engine: the writer flag's
// count, the transaction conflict table and its nesting, opening and
// creating by id, and relationships at the root.
#include "zeprpc/cdoc.h"
#include "zeprpc/cfolder.h"

#include <gtest/gtest.h>

#include "docengine.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/tqstatus.h"

namespace {

class CDocTest : public DocumentServerBackendTest {
  protected:
    void SetUp() override {
        DocumentServerBackendTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The object calls here come from no RPC client.
        server_.installed().Set("Permissions", "AuthenticatedAccess", "Off");
    }
    // A stored document made through the client interface.
    Uuid Stored() {
        DocClient c = Pipe();
        Uuid id;
        EXPECT_TRUE(TextToUuid(id, Store(c, "bytes").c_str()));
        return id;
    }
};

TEST_P(CDocTest, TransactionConflictTable) {
    const Uuid id = Stored();
    // requested type, open type, refused
    const struct {
        DWORD requested, open;
        bool refused;
    } cases[] = {
        {1, 2, true},  {1, 4, true}, {2, 4, true},  {3, 2, true},  {3, 4, true},
        {4, 2, true},  {4, 3, true}, {2, 3, false}, {3, 3, false}, {2, 2, false},
        {4, 4, false}, {0, 0, true}, {5, 0, true},
    };
    for (const auto& k : cases) {
        CDoc* doc = nullptr;
        ASSERT_EQ(CDoc::OpenObject(&doc, id, 0, 0), 0);
        if (k.open) {
            ASSERT_EQ(doc->BeginTransaction(k.open), 0) << k.open;
        }
        EXPECT_EQ(doc->BeginTransaction(k.requested), k.refused ? HSM_ERROR_GENERAL : 0)
            << k.requested << " in " << k.open;
        if (!k.refused) {
            // A nested one runs as part of the open one, which a single end leaves open.
            EXPECT_EQ(doc->GetTransactionType(), k.open);
            EXPECT_EQ(doc->EndTransaction(FALSE), 0);
            EXPECT_EQ(doc->GetTransactionType(), k.open);
        }
        delete doc;
    }
}

TEST_P(CDocTest, TheWriterFlagIsCountedAndNeverWaits) {
    const Uuid id = Stored();
    CDoc* a = nullptr;
    CDoc* b = nullptr;
    ASSERT_EQ(CDoc::OpenObject(&a, id, 0, 0), 0);
    ASSERT_EQ(CDoc::OpenObject(&b, id, 0, 0), 0);
    EXPECT_EQ(a->Lock(FALSE), HSM_ERROR_NOT_WRITING) << "a release nobody took";
    EXPECT_EQ(a->GetWriterCount(), 0);
    EXPECT_EQ(a->Lock(TRUE), 0);
    EXPECT_EQ(a->Lock(TRUE), 0);
    EXPECT_EQ(b->Lock(TRUE), HSM_ERROR_ALREADY_WRITING);
    EXPECT_EQ(a->Lock(FALSE), 0);
    EXPECT_EQ(b->Lock(TRUE), HSM_ERROR_ALREADY_WRITING);
    EXPECT_EQ(a->Lock(FALSE), 0);
    EXPECT_EQ(b->Lock(TRUE), 0);
    // Closing releases whatever is held.
    delete b;
    EXPECT_EQ(a->Lock(TRUE), 0);
    delete a;
    EXPECT_EQ(DocFolderCheck(id, 0x20), 0u);
}

TEST_P(CDocTest, OpenAndCreateByIdAndRelationshipsAtTheRoot) {
    const Uuid first = Stored();
    const Uuid second = Stored();
    CDoc* doc = nullptr;
    Uuid missing;
    TextToUuid(missing, "5a5b5c5d-0000-0000-0000-0000000000ff");
    EXPECT_EQ(CDoc::OpenObject(&doc, missing, 0, 0), HSM_ERROR_NOT_STORED);
    EXPECT_EQ(doc, nullptr);
    EXPECT_EQ(CDoc::OpenObject(&doc, first, 9, 0), TQ_ERROR_DOCUMENT_NOT_FOUND);
    ASSERT_EQ(CDoc::OpenObject(&doc, first, 1, 0), 0);
    DWORD relationship = 0;
    EXPECT_EQ(doc->GetRelationship(first, &relationship), 0);
    EXPECT_EQ(relationship, DOC_SAME);
    EXPECT_EQ(doc->GetRelationship(second, &relationship), 0);
    EXPECT_EQ(relationship, DOC_SIBLINGS);
    EXPECT_EQ(doc->GetRelationship(Uuid::Nil(), &relationship), 0);
    EXPECT_EQ(relationship, DOC_UNRELATED);
    EXPECT_EQ(doc->PutProperties(&doc->GetPropSheet()), HSM_ERROR_NOT_WRITING);
    delete doc;

    CProp record;
    record.SetUniqueID(first);
    record.SetClass(1);
    Uuid id = first;
    EXPECT_EQ(CDoc::CreateObject(&doc, &id, &record, FALSE), HSM_ERROR_ALREADY_STORED);
    Uuid other = second;
    EXPECT_EQ(CDoc::CreateObject(&doc, &other, &record, FALSE), TQ_ERROR_INVALID_ARGUMENT);
    record.SetParent(first);
    EXPECT_EQ(CDoc::CreateObject(&doc, &id, &record, FALSE), TQ_ERROR_INVALID_ARGUMENT);
    // A folder is an object of its own class.
    CProp folder;
    Uuid fresh;
    TextToUuid(fresh, "5a5b5c5d-0000-0000-0000-0000000000fe");
    folder.SetClass(DOC_CLASS_FOLDER);
    folder.SetUniqueID(fresh);
    ASSERT_EQ(CDoc::CreateObject(&doc, &fresh, &folder, FALSE), 0);
    EXPECT_NE(dynamic_cast<CFolder*>(doc), nullptr);
    delete doc;
    doc = nullptr;
    // Create fills in a nil id (CreateObject refuses one: it equals the
    // nil parent).
    CProp letter;
    letter.SetClass(1);
    Uuid none = Uuid::Nil();
    letter.SetUniqueID(none);
    EXPECT_EQ(CDoc::CreateObject(&doc, &none, &letter, FALSE), TQ_ERROR_INVALID_ARGUMENT);
    doc = CDoc::NewByClass(1);
    ASSERT_EQ(doc->Create(&none, &letter, FALSE), 0);
    EXPECT_FALSE(none.IsNil());
    EXPECT_TRUE(UuidEquals(*doc->GetUniqueID(), none));
    delete doc;
}

ZEP_ON_BOTH_BACKENDS(CDocTest);

}  // namespace
