// ctest-labels: peer
// ctest-fixtures: pgcluster
// The life of a document's copies on both real backends, with a passport
// stand-in that runs each request when the case says: deletion of the
// document and of the copies on a volume, the recall of a document and its
// one event, the move to another account, the delete transaction's
// failures, the outward clean and the stale copies' deletion a write
// schedules, and a read of a copy that is not groomed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_passport.h"
#include "hss/migrant.h"
#include "migrant_fixture.h"
#include "platform/sync.h"
#include "tqmisc/convert.h"
#include "tqmisc/regkey.h"
#include "tqqe/qeprocess.h"

namespace {

// Both halves must match exactly, with no tolerance, so a time that lost precision on its way
// through the database counts as different.
bool Same(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// Gives every case a document store with two levels: the base's VOL001 at level 0 and VOL101 in
// the set "Archive" as the outer level. Requests for migration stay pending in fake passports
// until a case runs or completes them, so each case can look at the state between request and
// result.
class MigrantLife : public MigrantTestBase {
  protected:
    void SetUp() override {
        // Has to come before StartUp, which passes the flag on when it loads the accounts; set
        // later, it would leave Default without its level 1.
        archive_ = true;
        StartUp("migrant_life");
        // A failed ASSERT or a skip inside StartUp returns only from StartUp, so SetUp has to ask
        // for itself before it goes on with accounts that may not be loaded.
        if (HasFatalFailure() || IsSkipped()) return;
        VolumeSet* archive = FindVolumeSet("Archive");
        ASSERT_NE(archive, nullptr);
        // Kept in the fixture's member because the base's TearDown unlists and deletes whatever
        // outer_ points to.
        outer_ = MakeVolume("VOL101", &outerDrive_, home_ / "drives/G/BVServer", archive);
        ASSERT_EQ(archive->AddVolume(outer_, TRUE), 0);
    }
    void TearDown() override {
        // Cases may leave the being-deleted mark on a volume. It is cleared here first, since the
        // base's TearDown deletes the volumes.
        for (StateVolume* v : {volume_, second_, outer_})
            if (v) v->SetBeingDeleted(FALSE);
        MigrantTestBase::TearDown();
    }

    // Makes and saves a new document, and leaves in the token what the create's commit gave, for a
    // later write to present. A new document answers Initialize with HSM_ERROR_NOT_STORED, which
    // is the expected result here. The checks are EXPECTs because gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    Migrant* Created(const Uuid& id, FILETIME* token, const std::string& img = "image bytes") {
        Migrant* m = Acquire(id);
        CProp sheet = NewSheet(id, "Letter");
        EXPECT_EQ(m->Initialize(&sheet, TRUE), HSM_ERROR_NOT_STORED);
        *token = FILETIME{};
        EXPECT_EQ(Save(m, IntentCreate, token, img, "BVK props"), 0);
        return m;
    }
    // Counts what the database holds, not what the migrant has in memory, so the two can be
    // checked against each other. The count goes in as the array's capacity and comes out as the
    // rows read.
    DWORD Rows(const Uuid& id) {
        ImmigrantRow rows[MIGRANT_COPIES];
        DWORD n = MIGRANT_COPIES;
        EXPECT_EQ(Migrant::ReadImmigrantRows(id, &n, rows), 0);
        return n;
    }
    // A level-1 copy of the document on VOL101 with the time, its row
    // stored, with the streams' files when asked.
    Immigrant* OuterCopy(Migrant* m, const FILETIME& tlm, const char* const* streams = nullptr) {
        // Held until the function returns, so no other thread that takes the migrant's lock sees
        // the copy before its time, files and row are in place.
        CriticalSectionGuard hold(m->LockSection());
        Immigrant* c = nullptr;
        EXPECT_EQ(m->CreateImmigrant(&c, outer_, IMMIGRANT_NEW_SHORT_NAME), 0);
        if (!c) return nullptr;
        c->SetTLM(tlm);
        // The list ends with a null pointer, and a null list makes a copy with a row but no files.
        for (const char* const* s = streams; s && *s; ++s) {
            char folder[24];
            EXPECT_EQ(outer_->GetDocumentPath(c->GetShortName(), folder, sizeof folder, TRUE), 0);
            std::string path = home_ / "drives/G/BVServer/DOCS";
            // The folder comes with its own leading separator, so it is joined to DOCS directly.
            // Its backslashes are turned round below because the test opens the host's path itself
            // and not through the platform's file calls.
            path += folder;
            for (char& ch : path)
                if (ch == '\\') ch = '/';
            std::ofstream(path + "/" + c->GetBaseName() + "." + *s) << "outer " << *s;
        }
        // Comes after SetTLM so that the stored row carries the time the caller asked for.
        EXPECT_EQ(c->Flush(TRUE), 0);
        return c;
    }
    // FILETIME counts units of 100 ns, ten million to the second: 5 seconds add 50,000,000.
    static FILETIME Later(const FILETIME& t, ULONGLONG seconds) {
        return QuadToFileTime(FileTimeToQuad(t) + seconds * 10000000ull);
    }
    // Loads a fresh sheet from the database, so a change made only in the migrant's memory would
    // not show here.
    std::string AccountOfRow(const Uuid& id) {
        CProp row;
        EXPECT_EQ(row.Load(id), 0u);
        return row.GetAccount();
    }

    // As a member it exists before SetUp and is destroyed only after TearDown, so it outlasts the
    // flush of the migrants whose copies may still have passports.
    FakePassports passports_;
};

// DocumentDelete marks the document and submits one request; the files, rows and slot go only when
// the passport runs it. The case checks both sides of that gap, and the answers to repeated
// deletes during and after it.
TEST_P(MigrantLife, DeletingTwiceWithTolerateGivesZeroAndTheRowsGoWithTheLastCopy) {
    const Uuid id = MigrantDocument(0x40);
    FILETIME token{};
    Migrant* m = Created(id, &token);
    Immigrant* copy = m->GetCopy(0);
    FILETIME zero{};
    ASSERT_EQ(m->DocumentDelete(&zero, FALSE), 0);
    FakePassport* p = FakePassports::Of(copy);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->pending.size(), 1u);
    EXPECT_EQ(p->pending[0].function, MIGRATE_DELETE);
    EXPECT_EQ(p->pending[0].priority, MIGRATE_PRIORITY_DELETE);
    EXPECT_EQ(FileTimeToQuad(p->pending[0].deadline), MIGRATE_NO_DEADLINE);

    struct Case {
        BOOL tolerate;
        LONG status;
    } again[] = {{FALSE, HSM_ERROR_OCCUPANT_DELETED}, {TRUE, 0}};
    for (const Case& c : again) {
        // Passed by address, so it is cleared before each call: every delete then starts from a
        // zero token, whatever the one before left in it.
        zero = FILETIME{};
        EXPECT_EQ(m->DocumentDelete(&zero, c.tolerate), c.status) << c.tolerate;
    }
    EXPECT_EQ(p->pending.size(), 1u) << "one delete, asked for twice";
    CProp marked;
    ASSERT_EQ(marked.Load(id), 0u);
    // The mark is in the stored document row, which outlives the request's submission and goes
    // only with the last copy.
    EXPECT_EQ(marked.Fields().deleteInProgress, 1u);
    FILETIME read{};
    // Refused although the copy's files have not been deleted yet: the delete counts for readers
    // from the moment it is asked for.
    EXPECT_EQ(m->Begin(IntentRead, &read, nullptr, 0), HSM_ERROR_OCCUPANT_DELETED);

    ASSERT_EQ(FakePassports::RunDeletes(), 0);
    EXPECT_EQ(m->GetCopyCount(), 0u);
    EXPECT_EQ(Rows(id), 0u);
    CProp row;
    EXPECT_EQ(row.Load(id), static_cast<DWORD>(HSM_ERROR_DOCUMENT_NOT_FOUND));
    EXPECT_EQ(FilesIn("DOCS"), 0u);
    EXPECT_EQ(FilesIn("MODDOCS"), 0u);
    EXPECT_EQ(UsedSlotsOnDisk(), 0u);
    zero = FILETIME{};
    EXPECT_EQ(m->DocumentDelete(&zero, TRUE), 0) << "and once more after it is gone";
}

// On a volume marked as being deleted, DestroyImmigrantsOnVolume drops the rows itself and submits
// nothing to a passport. The document row stays as long as one copy is left and goes with the last
// one, which the case shows by removing the two volumes in turn.
TEST_P(MigrantLife, CopiesOnAVolumeBeingDeletedLoseTheirRowsAtOnce) {
    const Uuid id = MigrantDocument(0x41);
    second_ = MakeVolume("VOL002", &secondDrive_, home_ / "drives/F/BVServer");
    ASSERT_EQ(set_->AddVolume(second_, FALSE), 0);
    FILETIME token{};
    Migrant* m = Created(id, &token, "old");
    // A write while the first volume is away makes a second copy.
    volume_->ForceState(VOLUME_STATE_OFFLINE);
    // Separates the times of the two copies by more than the resolution set in the fixture, so the
    // second save is plainly the newer version.
    Sleep(50);
    // Presents the token left by the create. With VOL001 offline the new version lands on VOL002,
    // and the old copy stays behind, stale, on the first volume.
    ASSERT_EQ(Save(m, IntentWrite, &token, "new", "BVK new"), 0);
    volume_->ForceState(VOLUME_STATE_MOUNTED);
    ASSERT_EQ(m->GetCopyCount(), 2u);
    ASSERT_EQ(Rows(id), 2u);

    volume_->SetBeingDeleted(TRUE);
    EXPECT_EQ(m->DestroyImmigrantsOnVolume(volume_), 0);
    EXPECT_EQ(m->GetCopyCount(), 1u);
    EXPECT_EQ(Rows(id), 1u);
    EXPECT_EQ(m->GetImmigrantAtLevel(0)->GetVolume(), second_);
    CProp row;
    EXPECT_EQ(row.Load(id), 0u) << "the document stays with its other copy";
    EXPECT_EQ(m->DestroyImmigrantsOnVolume(volume_), 0) << "none left there";

    second_->SetBeingDeleted(TRUE);
    EXPECT_EQ(m->DestroyImmigrantsOnVolume(second_), 0);
    EXPECT_EQ(m->GetCopyCount(), 0u);
    EXPECT_EQ(Rows(id), 0u);
    EXPECT_EQ(row.Load(id), static_cast<DWORD>(HSM_ERROR_DOCUMENT_NOT_FOUND));
    EXPECT_EQ(FakePassports::Submitted(MIGRATE_DELETE), 0u) << "no migration for rows";
}

// The outer copy has the same time as the level-0 copy, so it is a valid source for a recall. TRUE
// asks for the recall even though the level-0 copy is online; the later call with FALSE is content
// with the online copy.
TEST_P(MigrantLife, TwoClientsFaultingOneDocumentShareOneEventAndOneFault) {
    const Uuid id = MigrantDocument(0x42);
    FILETIME token{};
    Migrant* m = Created(id, &token);
    Immigrant* outer = OuterCopy(m, m->GetCopy(0)->GetTLM());
    ASSERT_NE(outer, nullptr);
    outer_->ForceState(VOLUME_STATE_IN_DRIVE);

    HANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(m->Fault(&first, TRUE), 0);
    ASSERT_EQ(m->Fault(&second, TRUE), 0) << "already migrating counts as success";
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The handle values differ but stand for one event. Each caller owns its handle, and closing
    // the first below must leave the second usable.
    EXPECT_NE(first, second);
    ASSERT_EQ(FakePassports::made().size(), 1u);
    FakePassport* p = FakePassports::Of(outer);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->pending.size(), 1u) << "one fault";
    EXPECT_EQ(p->pending[0].function, MIGRATE_FAULT);
    EXPECT_EQ(p->pending[0].priority, MIGRATE_PRIORITY_RECALL);
    EXPECT_TRUE(outer->HasFaultNotify());
    // A timeout of 0 only polls: the event must stay unsignalled while the recall is pending.
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);

    // A failed recall wakes the waiters too. The event says only that the recall is over;
    // GetFaultResult tells how it ended.
    ASSERT_EQ(p->CompleteFault(HSM_ERROR_MIGRATION_FAILED), 0);
    EXPECT_EQ(m->GetFaultResult(), HSM_ERROR_MIGRATION_FAILED);
    // The migrant closed its own handle; each waiter's stays signalled.
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(outer->PassportIfAny(), nullptr);

    // A copy online is the recall done at once, on a new event.
    HANDLE online = nullptr;
    ASSERT_EQ(m->Fault(&online, FALSE), 0);
    EXPECT_EQ(WaitForSingleObject(online, 0), WAIT_OBJECT_0);
    EXPECT_EQ(m->GetFaultResult(), 0);
    EXPECT_TRUE(CloseHandle(online));
    // The two calls with TRUE each submitted a fault, though the passport kept one pending. The
    // call answered by the online copy added none.
    EXPECT_EQ(FakePassports::Submitted(MIGRATE_FAULT), 2u);

    // Without a waiter no event is made; a level-0 copy out of reach has
    // nothing to recall from.
    EXPECT_EQ(m->Fault(nullptr, TRUE), 0);
    EXPECT_EQ(FakePassports::Submitted(MIGRATE_FAULT), 3u);
    EXPECT_FALSE(FakePassports::Of(outer)->Copy()->HasFaultNotify());
    ASSERT_EQ(FakePassports::Of(outer)->CompleteFault(0), 0);
    outer_->ForceState(VOLUME_STATE_OFFLINE);
    // Now neither copy can serve: the level-0 copy is not mounted and the outer one is offline.
    // The call fails and leaves the handle null, so the caller has nothing to close.
    volume_->ForceState(VOLUME_STATE_IN_DRIVE);
    HANDLE none = nullptr;
    EXPECT_EQ(m->Fault(&none, FALSE), HSM_ERROR_COMPONENT_NOT_ONLINE);
    EXPECT_EQ(none, nullptr);
    volume_->ForceState(VOLUME_STATE_MOUNTED);
    outer_->ForceState(VOLUME_STATE_MOUNTED);
}

// An online copy answers the waiters of a recall but does not withdraw it: the passport stays with
// the outer copy until the request completes. That completion must cope with an event that was
// already signalled, and still detach the passport.
TEST_P(MigrantLife, ARecallThatCompletesAfterItsCopyCameOnlineAnswersNobodyTwice) {
    const Uuid id = MigrantDocument(0x43);
    FILETIME token{};
    Migrant* m = Created(id, &token);
    Immigrant* outer = OuterCopy(m, m->GetCopy(0)->GetTLM());
    ASSERT_NE(outer, nullptr);
    outer_->ForceState(VOLUME_STATE_IN_DRIVE);

    // A recall from the outer copy is on its way ...
    HANDLE first = nullptr;
    ASSERT_EQ(m->Fault(&first, TRUE), 0);
    FakePassport* p = FakePassports::Of(outer);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(outer->HasFaultNotify());
    // ... when a second reader finds the level-0 copy online: both waiters
    // are answered at once.
    HANDLE second = nullptr;
    ASSERT_EQ(m->Fault(&second, FALSE), 0);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(m->GetFaultResult(), 0);
    // The recall's completion then finds no one left to answer.
    ASSERT_EQ(p->CompleteFault(0), 0);
    EXPECT_EQ(m->GetFaultResult(), 0);
    EXPECT_EQ(outer->PassportIfAny(), nullptr);
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    outer_->ForceState(VOLUME_STATE_MOUNTED);
}

TEST_P(MigrantLife, AnAccountChangeNeedsAKnownAccountAndACurrentLevelZeroCopy) {
    const Uuid id = MigrantDocument(0x43);
    FILETIME token{};
    Migrant* m = Created(id, &token);
    const FILETIME tlm = m->GetCopy(0)->GetTLM();
    // None of these cases may change anything: the document's own account is accepted as it is, an
    // unknown or null name is refused, and so is a move while the level-0 copy is older than
    // another.
    struct Case {
        const char* account;
        bool outerNewer;  // a level-1 copy newer than the level-0 one
        LONG status;
    } cases[] = {
        {"Default", false, 0},
        {"Nobody", false, HSM_ERROR_ACCOUNT_NOT_FOUND},
        {nullptr, false, HSM_ERROR_ACCOUNT_NOT_FOUND},
        {"Belvorane", true, HSM_ERROR_COMPONENT_NOT_ONLINE},
    };
    for (const Case& c : cases) {
        Immigrant* outer = c.outerNewer ? OuterCopy(m, Later(tlm, 5)) : nullptr;
        // Taken after the outer copy is made, so it is 1 for the first three cases and 2 for the
        // last.
        const DWORD copies = m->GetCopyCount();
        EXPECT_EQ(m->AccountChange(c.account), c.status) << (c.account ? c.account : "null");
        EXPECT_EQ(m->GetCopyCount(), copies) << "nothing destroyed";
        EXPECT_EQ(Rows(id), copies);
        EXPECT_EQ(FakePassports::Submitted(MIGRATE_DELETE), 0u);
        EXPECT_STREQ(m->GetAccount()->GetName(), "Default");
        EXPECT_EQ(AccountOfRow(id), "Default");
        if (outer) {
            // Removes the newer copy again, so that the move below starts from a level-0 copy that
            // is current.
            ASSERT_EQ(m->DeleteImmigrantRow(outer, outer_), 0);
        }
    }

    // With the level-0 copy current the other copies go and the document
    // row names the new account.
    const char* streams[] = {"IMG", "BVK", nullptr};
    // An equal time is enough for the level-0 copy to count as current; only a newer outer copy
    // blocks the move.
    Immigrant* outer = OuterCopy(m, tlm, streams);
    ASSERT_EQ(m->AccountChange("Belvorane"), 0);
    EXPECT_STREQ(m->GetAccount()->GetName(), "Belvorane");
    EXPECT_EQ(AccountOfRow(id), "Belvorane");
    // The account changes at once, while the outer copy's files and row wait for its passport to
    // run the delete.
    ASSERT_EQ(FakePassports::Submitted(MIGRATE_DELETE), 1u);
    EXPECT_TRUE(FakePassports::Of(outer)->Pending(MIGRATE_DELETE));
    ASSERT_EQ(FakePassports::RunDeletes(), 0);
    EXPECT_EQ(m->GetCopyCount(), 1u);
    EXPECT_EQ(Rows(id), 1u);
    std::string bytes;
    ASSERT_EQ(Read(m, "IMG", &bytes), 0);
    EXPECT_EQ(bytes, "image bytes");
    EXPECT_EQ(UsedSlotsOnDisk(), 0u);
}

TEST_P(MigrantLife, ADeleteThatDidNotHappenIsReturnedAndTheCopyStaysWhole) {
    const Uuid id = MigrantDocument(0x44);
    FILETIME token{};
    Migrant* m = Created(id, &token);
    FILETIME zero{};
    ASSERT_EQ(m->DocumentDelete(&zero, FALSE), 0);
    FakePassport* p = FakePassports::Of(m->GetCopy(0));
    ASSERT_NE(p, nullptr);
    // The first file's delete fails: the other goes, and the row and the
    // slot wait until the delete is finished.
    {
        // Lives only in this block, so the second RunDelete below meets no armed fault.
        ArmedFault fault({FaultCall::FileDelete, "E:\\BVServer\\DOCS", 1, 1, ERROR_ACCESS_DENIED});
        EXPECT_NE(p->RunDelete(), 0);
        EXPECT_EQ(fault.Fired(), 1u);
    }
    ASSERT_EQ(m->GetCopyCount(), 1u);
    EXPECT_EQ(Rows(id), 1u);
    // The document has two files, IMG and BVK. The failure on one does not stop the delete of the
    // other, so one is left.
    EXPECT_EQ(FilesIn("DOCS"), 1u);
    EXPECT_EQ(UsedSlotsOnDisk(), 1u);
    EXPECT_TRUE(m->GetCopy(0)->HoldsSlot());
    // The request stays pending after the failure, and so the same passport can run it again and
    // finish.
    EXPECT_TRUE(p->Pending(MIGRATE_DELETE));
    volume_->StopUse(0);
    ASSERT_EQ(p->RunDelete(), 0);
    EXPECT_EQ(m->GetCopyCount(), 0u);
    EXPECT_EQ(Rows(id), 0u);
    EXPECT_EQ(FilesIn("DOCS"), 0u);
    EXPECT_EQ(UsedSlotsOnDisk(), 0u);
    CProp row;
    EXPECT_EQ(row.Load(id), static_cast<DWORD>(HSM_ERROR_DOCUMENT_NOT_FOUND));
}

// The passport module's restore once the migration threads run: each
// passport given to its copy, listed once.
struct RestoredPassports {
    // Changes only the restore hook and keeps the others as they were. The hook goes in before the
    // start-up level is raised, because at that level a document cannot be loaded without it.
    RestoredPassports() {
        CopyMigrationHooks hooks = GetCopyMigrationHooks();
        hooks.restorePassports = [](Migrant* m, CopyPassport** list, DWORD capacity,
                                    DWORD* count) -> LONG {
            *count = 0;
            ++calls;
            for (DWORD i = 0; i < MIGRANT_COPIES && *count < capacity; ++i) {
                Immigrant* copy = m->GetCopy(i);
                if (!copy) continue;
                // The list made() owns the passport; the copy and the caller's list get plain
                // pointers.
                FakePassports::made().push_back(std::make_unique<FakePassport>(copy));
                FakePassport* p = FakePassports::made().back().get();
                p->pending.push_back({MIGRATE_CLEAN, 256, QuadToFileTime(MIGRATE_NO_DEADLINE)});
                copy->AttachPassport(p);
                list[(*count)++] = p;
            }
            return 0;
        };
        SetCopyMigrationHooks(hooks);
        SetStorageStartupLevel(5);
    }
    // Undoes the constructor in reverse, so the raised level never stands without its hook. As a
    // destructor it also runs when an ASSERT leaves the case early.
    ~RestoredPassports() {
        SetStorageStartupLevel(0);
        CopyMigrationHooks hooks = GetCopyMigrationHooks();
        hooks.restorePassports = nullptr;
        SetCopyMigrationHooks(hooks);
    }
    // Static because the hook captures nothing. The count carries over from one object to the
    // next, so the case sets it to 0 first.
    static inline int calls = 0;
};

TEST_P(MigrantLife, ALoadedDocumentRestartsItsPassportsOnceTheMigrationThreadsRun) {
    const Uuid id = MigrantDocument(0x45);
    FILETIME token{};
    Created(id, &token);
    // Returns the migrant to the cache before the flush, so that the next Acquire makes a new one
    // that must load the document from the database.
    held_.clear();
    cache_->Flush(TRUE);
    {
        // Without the passport module the document cannot be loaded then.
        SetStorageStartupLevel(5);
        Migrant* m = Acquire(id);
        EXPECT_EQ(m->Initialize(nullptr, TRUE), HSM_ERROR_GENERAL);
        SetStorageStartupLevel(0);
        held_.clear();
        cache_->Flush(TRUE);
    }
    RestoredPassports restored;
    RestoredPassports::calls = 0;
    Migrant* m = Acquire(id);
    ASSERT_EQ(m->Initialize(nullptr, TRUE), 0);
    EXPECT_EQ(RestoredPassports::calls, 1);
    ASSERT_EQ(m->GetCopyCount(), 1u);
    Immigrant* copy = m->GetCopy(0);
    FakePassport* p = FakePassports::Of(copy);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(copy->PassportIfAny(), p);
    EXPECT_EQ(p->starts, 1);
    // One reference is the case's from Acquire, the other the passport's. MigrateComplete gives
    // the second back, which takes the count from 2 to 1.
    EXPECT_EQ(m->GetReferenceCount(), 2u) << "the passport's own reference";
    EXPECT_EQ(m->Initialize(nullptr, TRUE), 0);
    EXPECT_EQ(RestoredPassports::calls, 1) << "restored once";
    p->Drop(MIGRATE_CLEAN);
    ASSERT_EQ(copy->MigrateComplete(p, MIGRATE_CLEAN, 0), 0);
    EXPECT_EQ(m->GetReferenceCount(), 1u);
}

// Default's level settings, written before start-up loads the accounts.
struct LevelSettings {
    DWORD deadlineMinutes;        // level 0's GroomDeadline, 0 for none
    const char* duplicateDelete;  // level 1's
};

class MigrantLifeSchedule : public MigrantLife {
  protected:
    // Has to run before MigrantLife::SetUp, which loads the accounts from these keys. The service
    // name is set here as well because StartUp sets it only after the keys are written. A deadline
    // of 0 leaves the value unwritten.
    void Configure(const LevelSettings& settings) {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        RegKey key(&Settings::AccountsKey, "Default");
        RegKey level0(&key, "Level0");
        RegKey level1(&key, "Level1");
        if (settings.deadlineMinutes)
            RegValue(&level0, "GroomDeadline", REG_DWORD, 0).SetNumber(settings.deadlineMinutes);
        RegValue(&level1, "DuplicateDelete", REG_SZ).SetText(settings.duplicateDelete);
    }
    // A write through SetWriting of a document with a level-1 copy that has
    // the streams: the passports made meanwhile.
    std::vector<FakePassport*> WriteWithOuterCopy(BYTE n, const char* const* outerStreams,
                                                  Migrant** migrant, Immigrant** outer,
                                                  FILETIME* now) {
        const Uuid id = MigrantDocument(n);
        FILETIME token{};
        Migrant* m = Created(id, &token);
        *migrant = m;
        *outer = OuterCopy(m, m->GetCopy(0)->GetTLM(), outerStreams);
        // Marks where the new passports begin: those from this index on were made by the write.
        // The pointers returned still belong to made().
        const size_t before = FakePassports::made().size();
        GetSystemTimeAsFileTime(now);
        EXPECT_EQ(m->SetWriting(1), 0);
        // Puts the write's time after that of the outer copy, which was given the create's time,
        // so the write makes the outer copy stale.
        Sleep(20);
        EXPECT_EQ(Save(m, IntentWrite, &token, "newer", "BVK newer"), 0);
        EXPECT_TRUE(m->IsCleanPending());
        // The passports are gathered only after writing is switched off, so whatever this call
        // schedules for the pending clean is included.
        EXPECT_EQ(m->SetWriting(0), 0);
        std::vector<FakePassport*> made;
        for (size_t i = before; i < FakePassports::made().size(); ++i)
            made.push_back(FakePassports::made()[i].get());
        return made;
    }
};

class MigrantLifeDeadline : public MigrantLifeSchedule {
  protected:
    void SetUp() override {
        // "Never" keeps the stale copy's deletion out of the picture, so the clean is the only
        // request the case can expect.
        Configure({5, "Never"});
        MigrantLife::SetUp();
    }
};

class MigrantLifeStale : public MigrantLifeSchedule {
  protected:
    void SetUp() override {
        // With no deadline at level 0 no clean is submitted, so an outer copy that is kept leaves
        // no passport at all.
        Configure({0, "WhenStale"});
        MigrantLife::SetUp();
    }
};

TEST_P(MigrantLifeDeadline, ALevelZeroWriteSubmitsACleanWithTheLevelsDeadline) {
    Migrant* m = nullptr;
    Immigrant* outer = nullptr;
    FILETIME now{};
    const char* streams[] = {"IMG", nullptr};
    std::vector<FakePassport*> made = WriteWithOuterCopy(0x50, streams, &m, &outer, &now);
    ASSERT_EQ(made.size(), 1u);
    FakePassport* p = made[0];
    ASSERT_EQ(p->submitted.size(), 1u);
    EXPECT_EQ(p->submitted[0].function, MIGRATE_CLEAN);
    EXPECT_EQ(p->submitted[0].priority, MIGRATE_PRIORITY_DEADLINE_CLEAN);
    // The clean belongs to the level-0 copy just written, the source of the new version, and not
    // to the stale copy.
    EXPECT_EQ(p->Copy(), m->GetImmigrantAtLevel(0));
    // The level's deadline goes as its count of seconds: it makes the Clean
    // worth storing and never aborts it.
    EXPECT_EQ(FileTimeToQuad(p->submitted[0].deadline), 5 * 60ull);
    EXPECT_TRUE(outer->PassportIfAny() == nullptr) << "the stale copy waits for the clean";
    // The clean is given up: its reference goes back.
    Immigrant* copy = p->Copy();
    p->Drop(MIGRATE_CLEAN);
    ASSERT_EQ(copy->MigrateComplete(p, MIGRATE_CLEAN, 0), 0);
    ASSERT_EQ(m->DeleteImmigrantRow(outer, outer_), 0);
}

// The write leaves IMG and BVK at level 0. An outer copy with just those two holds nothing more
// and is deleted; one with TNL has a stream found nowhere else, so deleting it would lose data and
// it must stay.
TEST_P(MigrantLifeStale, AWriteDeletesAStaleOuterCopyOnlyWhenItHoldsNothingMore) {
    struct Case {
        const char* name;
        const char* outerStreams[3];
        bool deleted;
    } cases[] = {
        {"the same streams", {"IMG", "BVK", nullptr}, true},
        {"a thumbnail of its own", {"IMG", "TNL", nullptr}, false},
    };
    BYTE n = 0x51;
    for (const Case& c : cases) {
        Migrant* m = nullptr;
        Immigrant* outer = nullptr;
        FILETIME now{};
        std::vector<FakePassport*> made = WriteWithOuterCopy(n++, c.outerStreams, &m, &outer, &now);
        if (!c.deleted) {
            EXPECT_TRUE(made.empty()) << c.name;
            ASSERT_EQ(m->DeleteImmigrantRow(outer, outer_), 0);
            continue;
        }
        // Guards made[0]: an ASSERT ends the case here, where an EXPECT would go on to index an
        // empty vector.
        ASSERT_EQ(made.size(), 1u) << c.name;
        FakePassport* p = made[0];
        ASSERT_EQ(p->submitted.size(), 1u) << c.name;
        EXPECT_EQ(p->submitted[0].function, MIGRATE_DELETE) << c.name;
        EXPECT_EQ(p->submitted[0].priority, MIGRATE_PRIORITY_DELETE) << c.name;
        EXPECT_EQ(FileTimeToQuad(p->submitted[0].deadline), MIGRATE_NO_DEADLINE) << c.name;
        EXPECT_EQ(p->Copy(), outer) << c.name;
        ASSERT_EQ(p->RunDelete(), 0) << c.name;
        EXPECT_EQ(m->GetCopyCount(), 1u) << c.name;
    }
}

TEST_P(MigrantLife, AReadOfACopyNotGroomedWritesNoRecordFreesNoSlotAndStoresItsAccessTime) {
    const Uuid id = MigrantDocument(0x58);
    FILETIME token{};
    Migrant* m = Created(id, &token);
    Immigrant* copy = m->GetCopy(0);
    ASSERT_FALSE(copy->IsGroomed());
    char folder[24];
    ASSERT_EQ(volume_->GetDocumentPath(copy->GetShortName(), folder, sizeof folder, FALSE), 0);
    std::string img = root_ + "/DOCS" + folder + "/" + copy->GetBaseName() + ".IMG";
    for (char& ch : img)
        if (ch == '\\') ch = '/';
    // The file's access time is put an hour past its write time, where no
    // atime policy moves it on a read, and past the copy's own.
    struct stat st;
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    // The first entry is the access time, the second the write time. Both start from the file's
    // write time and only the first moves on by 3600 seconds, so the file does not look modified.
    timespec times[2] = {st.st_mtim, st.st_mtim};
    times[0].tv_sec += 3600;
    ASSERT_EQ(utimensat(AT_FDCWD, img.c_str(), times, 0), 0);

    // Reads the volume's whole record file, so the states before and after the read are compared
    // byte for byte.
    auto record = [&] {
        std::ifstream in(root_ + "/BVTQVOL.CFG", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string before = record();
    const FILETIME tlaBefore = copy->GetTLA();
    std::string bytes;
    ASSERT_EQ(Read(m, "IMG", &bytes), 0);
    EXPECT_EQ(bytes, "image bytes");
    EXPECT_EQ(record(), before) << "no record write";
    EXPECT_EQ(UsedSlots(), 0u);
    EXPECT_FALSE(copy->HoldsSlot());
    EXPECT_GT(FileTimeToQuad(copy->GetTLA()), FileTimeToQuad(tlaBefore));
    ImmigrantRow rows[MIGRANT_COPIES];
    DWORD count = MIGRANT_COPIES;
    ASSERT_EQ(Migrant::ReadImmigrantRows(id, &count, rows), 0);
    ASSERT_EQ(count, 1u);
    // The row must match the copy in memory exactly: the read stores the new access time itself
    // and does not leave it for a later write.
    EXPECT_TRUE(Same(rows[0].tla, copy->GetTLA())) << "the access time is stored";
    EXPECT_TRUE(Same(rows[0].tlm, copy->GetTLM()));
}

TEST_P(MigrantLife, ARefusedStreamPreCommitLeavesTheClaimedSpaceWhereItWas) {
    const Uuid id = MigrantDocument(0x59);
    Migrant* m = Acquire(id);
    CProp sheet = NewSheet(id, "Huge");
    ASSERT_EQ(m->Initialize(&sheet, TRUE), HSM_ERROR_NOT_STORED);
    FILETIME token{};
    ASSERT_EQ(m->Begin(IntentCreate, &token, nullptr, 0), 0);
    FILETIME t{};
    std::string path;
    ASSERT_EQ(m->OpenStream("IMG", STREAM_MODE_CREATE, &t, &path, 0), 0);
    // 2 to the power of 32 is 4,294,967,296 bytes, one more than a DWORD can hold, so the low 32
    // bits of the size are all zero. Resizing the file gives it that length without writing the
    // data.
    std::filesystem::resize_file(root_ + "/MODDOCS/" + m->GetCopy(0)->GetBaseName() + ".IMG",
                                 1ull << 32);
    ASSERT_EQ(m->CloseStream("IMG", STREAM_MODE_CREATE, &t, 0), 0);
    // Taken after the stream is closed and right before Commit, so the comparison shows the effect
    // of the refused commit alone.
    const double claimed = qeProcess->ClaimedSpace();
    EXPECT_EQ(m->Commit(IntentCreate, &token, nullptr), HSM_ERROR_BAD_INPUT);
    EXPECT_EQ(qeProcess->ClaimedSpace(), claimed);
    // The case calls no Abort: the refused commit must itself leave no slot in use.
    EXPECT_EQ(UsedSlots(), 0u);
}

// gtest does not pass an instantiation on to derived fixtures, so each suite with cases of its own
// needs one. MigrantLifeSchedule has no cases and needs none.
INSTANTIATE_TEST_SUITE_P(Backends, MigrantLife,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, MigrantLifeDeadline,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, MigrantLifeStale,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
