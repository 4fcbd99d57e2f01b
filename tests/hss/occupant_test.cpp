// ctest-labels: peer
// ctest-fixtures: pgcluster
// Occupants of stored documents on both real backends: the time token of
// their transactions, the delete mark, loading and defaulting the sheet,
// the account, and deleting the rows. Each case has its own database with
// the engine's schema and the two accounts start-up loads.
#include "hss/occupant.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "account_fixture.h"
#include "hss/account.h"
#include "hss/ocache.h"
#include "platform/faults.h"
#include "support/qe_database.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"
#include "tqqe/cprop.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeupdate.h"
#include "volset_reports.h"

namespace {

Uuid Document(BYTE last) {
    Uuid id;
    TextToUuid(id, "0a0b0c0d-0000-0000-0000-000000000000");
    id.bytes[15] = last;
    return id;
}

// A time of day on 1 January 2024, whole seconds as the rows keep them.
FILETIME At(DWORD second) {
    const ULONGLONG t = 133485408000000000ull + ULONGLONG{second} * 10000000;
    return {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

bool Same(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

class OccupantTest : public BackendDatabaseTest {
  protected:
    void SetUp() override {
        OpenServiceInstance("Tessard");
        reports_ = std::make_unique<ReportCapture>(home_);
        if (!MakeEngineDatabase("occupant")) return;
        Settings::Database::UseTransactions.SetText("yes");
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        accounts_ = std::make_unique<LoadedAccounts>();
        cache_ = std::make_unique<OCache>(4, 4);
    }
    void TearDown() override {
        DisarmAllFaults();
        TraceOptions = 0;
        cache_.reset();
        accounts_.reset();
        BackendDatabaseTest::TearDown();
    }

    // Stores a document row as a client's save would.
    void Store(const Uuid& id, const char* name, FILETIME tlm, const char* account = "Default",
               const char* keywords = nullptr) {
        CProp sheet;
        sheet.SetUniqueID(id);
        sheet.SetDocumentName(name);
        sheet.SetClass(1);
        sheet.SetAccount(account);
        sheet.SetDateMostRecentUpdate(tlm.dwLowDateTime, tlm.dwHighDateTime);
        if (keywords) sheet.SetAllKw(keywords);
        ASSERT_EQ(sheet.Store(TRUE), 0u);
    }
    // The document's row as the database holds it now.
    CProp Row(const Uuid& id, DWORD* status = nullptr) {
        CProp row;
        const DWORD s = row.Load(id);
        if (status) *status = s;
        return row;
    }
    long Rows(const char* table) {
        LONG n = -1;
        EXPECT_EQ(qeCountRows(table, &n), 0u) << table;
        return n;
    }
    Occupant* Acquire(const Uuid& id) { return cache_->Acquire(id, OCACHE_OCCUPANT); }
    // A stored document, acquired and initialized as its first user would.
    Occupant* Loaded(const Uuid& id, const char* name, FILETIME tlm) {
        Store(id, name, tlm);
        Occupant* o = Acquire(id);
        EXPECT_EQ(o->Initialize(nullptr), 0);
        return o;
    }

    std::unique_ptr<ReportCapture> reports_;
    std::unique_ptr<LoadedAccounts> accounts_;
    std::unique_ptr<OCache> cache_;
};

}  // namespace

TEST_P(OccupantTest, TheTokenIsFilledMatchedAndRefusedOnceAnApplyMovedTheTime) {
    const Uuid id = Document(1);
    Occupant* o = Loaded(id, "Letter", At(100));
    EXPECT_EQ(o->GetAccount(), GetDefaultAccount());

    FILETIME token{};
    ASSERT_EQ(o->Open(IntentRead, &token, 0), 0);
    EXPECT_TRUE(Same(token, At(100)));
    ASSERT_EQ(o->Close(IntentRead, &token), 0);

    // A write with the token it was given: the pending sheet moves the time.
    ASSERT_EQ(o->Open(IntentWrite, &token, 30000), 0);
    CProp changed;
    changed.SetUniqueID(id);
    changed.SetDateMostRecentUpdate(At(200).dwLowDateTime, At(200).dwHighDateTime);
    changed.SetDocumentName("Letter, signed");
    ASSERT_EQ(o->ModifyPropSheet(changed), 0);
    ASSERT_EQ(o->Apply(FALSE), 0);
    EXPECT_TRUE(o->HasPendingPropSheet());
    ASSERT_EQ(o->Close(IntentWrite, &token), 0);
    EXPECT_FALSE(o->HasPendingPropSheet()) << "an exclusive close drops the pending sheet";
    EXPECT_TRUE(Same(token, At(200))) << "the closer holds the new time";
    EXPECT_STREQ(Row(id).Fields().documentName, "Letter, signed");

    // The old time is refused, the lock is given back, and the token learns
    // the new time.
    FILETIME old = At(100);
    EXPECT_EQ(o->Open(IntentRead, &old, 0), HSM_ERROR_TLM_MISMATCH);
    EXPECT_TRUE(Same(old, At(200)));
    EXPECT_EQ(o->GetSynch().GetSharedCount(), 0);
    EXPECT_EQ(o->GetSynch().GetOwner(), "");
    EXPECT_EQ(o->Open(IntentWrite, &old, 0), 0);

    // A shared close leaves a pending sheet alone.
    ASSERT_EQ(o->ModifyPropSheet(changed), 0);
    ASSERT_EQ(o->Close(IntentWrite, &old), 0);
    ASSERT_EQ(o->Open(IntentGroom, &old, 0), 0);
    ASSERT_EQ(o->ModifyPropSheet(changed), 0);
    ASSERT_EQ(o->Close(IntentGroom, &old), 0);
    EXPECT_TRUE(o->HasPendingPropSheet());
    cache_->Return(o);
}

TEST_P(OccupantTest, ADocumentBeingDeletedOpensOnlyForADelete) {
    const Uuid id = Document(2);
    Occupant* o = Loaded(id, "Doomed", At(5));
    ASSERT_EQ(o->MarkDeleteInProgress(), 0);
    EXPECT_EQ(Row(id).Fields().deleteInProgress, 1u);
    EXPECT_TRUE(o->IsDeleteInProgress());
    for (DWORD intent :
         {IntentCreate, IntentRead, IntentWrite, IntentGroom, IntentClean, IntentCreateClean}) {
        FILETIME token{};
        EXPECT_EQ(o->Open(intent, &token, 0), HSM_ERROR_OCCUPANT_DELETED) << intent;
        EXPECT_EQ(o->GetSynch().GetOwner(), "") << "no lock was taken for " << intent;
    }
    FILETIME token{};
    ASSERT_EQ(o->Open(IntentDelete, &token, 0), 0);
    ASSERT_EQ(o->Close(IntentDelete, &token), 0);
    EXPECT_EQ(o->MarkDeleteInProgress(), HSM_ERROR_OCCUPANT_DELETED);
    EXPECT_EQ(o->Initialize(nullptr), HSM_ERROR_OCCUPANT_DELETED);
    cache_->Return(o);
}

TEST_P(OccupantTest, ARefusedDeleteMarkLeavesTheDocumentOpenable) {
    const Uuid id = Document(3);
    Occupant* o = Loaded(id, "Kept", At(9));
    {
        ArmedFault deadlock({FaultCall::DatabaseStatement, "document", 1, 1, 1205});
        EXPECT_NE(o->MarkDeleteInProgress(), 0);
        EXPECT_EQ(deadlock.Fired(), 1u);
    }
    EXPECT_FALSE(o->IsDeleteInProgress());
    EXPECT_EQ(Row(id).Fields().deleteInProgress, 0u);
    FILETIME token{};
    ASSERT_EQ(o->Open(IntentRead, &token, 0), 0);
    ASSERT_EQ(o->Close(IntentRead, &token), 0);
    // The delete can be tried again.
    EXPECT_EQ(o->MarkDeleteInProgress(), 0);
    EXPECT_EQ(Row(id).Fields().deleteInProgress, 1u);
    cache_->Return(o);
}

TEST_P(OccupantTest, InitializeLoadsDefaultsOrRefusesBySheetAndRow) {
    CProp fresh;
    fresh.SetDocumentName("New");
    fresh.SetDateMostRecentUpdate(At(77).dwLowDateTime, At(77).dwHighDateTime);
    fresh.SetAccount("Belvorane");

    // No row, no sheet: nothing is done.
    Occupant* missing = Acquire(Document(4));
    EXPECT_EQ(missing->Initialize(nullptr), HSM_ERROR_DOCUMENT_NOT_FOUND);
    EXPECT_FALSE(missing->IsInitialized());
    EXPECT_EQ(missing->GetAccount(), nullptr);
    // No row with a sheet: a new document, its time 0.
    ASSERT_EQ(missing->Initialize(&fresh), 0);
    EXPECT_TRUE(missing->IsInitialized());
    FILETIME tlm{1, 1};
    missing->GetTLM(&tlm);
    EXPECT_TRUE(Same(tlm, {0, 0}));
    EXPECT_STREQ(missing->GetPropSheet().Fields().documentName, "New");
    EXPECT_EQ(missing->GetPropSheet().Fields().uniqueID.Differs(Document(4)), false);
    EXPECT_EQ(missing->GetAccount(), FindAccountByName("Belvorane"));
    cache_->Return(missing);

    // A sheet for a stored document: 12558, and the stored sheet.
    Store(Document(5), "Stored", At(34));
    Occupant* stored = Acquire(Document(5));
    EXPECT_EQ(stored->Initialize(&fresh), HSM_ERROR_OCCUPANT_EXISTS);
    EXPECT_TRUE(stored->IsInitialized());
    EXPECT_STREQ(stored->GetPropSheet().Fields().documentName, "Stored");
    stored->GetTLM(&tlm);
    EXPECT_TRUE(Same(tlm, At(34)));
    // Once initialized it is not loaded again.
    EXPECT_EQ(stored->Initialize(nullptr), 0);
    cache_->Return(stored);
}

TEST_P(OccupantTest, AnUnknownAccountBindsTheDefault) {
    TraceOptions = TRACE_DOCUMENT;
    Store(Document(6), "Orphan", At(1), "Nobody");
    Occupant* o = Acquire(Document(6));
    ASSERT_EQ(o->Initialize(nullptr), 0);
    EXPECT_EQ(o->GetAccount(), GetDefaultAccount());
    EXPECT_STREQ(o->GetAccount()->GetName(), "Default");
    EXPECT_EQ(reports_->Count("defaulted: Account is Invalid"), 1);
    cache_->Return(o);
}

TEST_P(OccupantTest, DeletingTheRowsRemovesThemAndInvalidates) {
    const Uuid id = Document(7);
    Store(id, "Gone", At(2), "Default", "alpha\fbeta");
    ASSERT_EQ(Rows("userKeyword"), 2);
    Occupant* o = Acquire(id);
    ASSERT_EQ(o->Initialize(nullptr), 0);
    ASSERT_EQ(o->MarkDeleteInProgress(), 0);
    FILETIME token{};
    ASSERT_EQ(o->Open(IntentDelete, &token, 0), 0);
    EXPECT_EQ(o->DeleteDocumentRows(), 0);
    EXPECT_TRUE(o->IsInvalidated());
    ASSERT_EQ(o->Close(IntentDelete, &token), 0);
    EXPECT_EQ(Rows("document"), 0);
    EXPECT_EQ(Rows("userKeyword"), 0);
    cache_->Return(o);
    EXPECT_EQ(cache_->CachedCount(), 0u);
    // The next user meets a document that is not there.
    Occupant* next = Acquire(id);
    EXPECT_EQ(next->Initialize(nullptr), HSM_ERROR_DOCUMENT_NOT_FOUND);
    cache_->Return(next);
}

INSTANTIATE_TEST_SUITE_P(Backends, OccupantTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

TEST(OccupantFlags, TheWritingFlagIsSetAndClearedOnce) {
    Occupant o(Uuid::Nil());
    EXPECT_FALSE(o.IsWriting());
    EXPECT_EQ(o.SetWriting(1), 0);
    EXPECT_EQ(o.SetWriting(1), HSM_ERROR_ALREADY_WRITING);
    EXPECT_TRUE(o.IsWriting());
    EXPECT_EQ(o.SetWriting(0), 0);
    EXPECT_EQ(o.SetWriting(0), HSM_ERROR_NOT_WRITING);
    EXPECT_FALSE(o.IsWriting());
}
