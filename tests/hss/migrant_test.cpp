// ctest-labels: peer
// ctest-fixtures: pgcluster
// Migrants on both real backends: a client's create, read and rewrite of a
// document through its migrant on a fixed-disk volume, the copies loaded
// again from their rows, the copy choice and counts, the limits, and each
// failure of a commit through the fault seam.
#include "hss/migrant.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "migrant_fixture.h"
#include "tqmisc/convert.h"
#include "tqmisc/qestatus.h"
#include "tqmisc/tqstatus.h"

namespace {

// FILETIME has no equality operator, so both halves are compared; a difference of a single tick
// makes two times unequal.
bool Same(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// The helpers check with EXPECT, so a failure inside them is recorded but doesn't stop the test
// that called them.
class MigrantTest : public MigrantTestBase {
  protected:
    void SetUp() override { StartUp("migrant"); }

    // A new document saved with IMG and BVK: its migrant, held.
    Migrant* Created(const Uuid& id, FILETIME* token, const std::string& img = "image bytes") {
        // HSM_ERROR_NOT_STORED is the normal answer for a document that has no rows yet. The
        // migrant is usable after it, and the create that follows relies on that.
        Migrant* m = Acquire(id);
        CProp sheet = NewSheet(id, "Letter");
        EXPECT_EQ(m->Initialize(&sheet, TRUE), HSM_ERROR_NOT_STORED);
        *token = FILETIME{};
        // A create starts from a zero token. The commit fills it with the new copy's time, and the
        // caller must hand that same token to its next write.
        EXPECT_EQ(Save(m, IntentCreate, token, img, "BVK props"), 0);
        return m;
    }
    // The count goes in as the capacity of the array and comes back as the number of rows read, so
    // `rows` must have room for MIGRANT_COPIES entries.
    DWORD Rows(const Uuid& id, ImmigrantRow* rows) {
        DWORD n = MIGRANT_COPIES;
        EXPECT_EQ(Migrant::ReadImmigrantRows(id, &n, rows), 0);
        return n;
    }
};

TEST_P(MigrantTest, AClientCreatesReadsAndRewritesADocumentThroughItsMigrant) {
    const Uuid id = MigrantDocument(1);
    FILETIME token{};
    Migrant* m = Created(id, &token);
    ASSERT_EQ(m->GetCopyCount(), 1u);
    Immigrant* copy = m->GetCopy(0);
    const std::string hex = copy->GetBaseName();
    char folder[24];
    ASSERT_EQ(volume_->GetDocumentPath(copy->GetShortName(), folder, sizeof folder, FALSE), 0);
    std::string docs = root_ + "/DOCS" + folder;
    // The volume gives its folder with backslashes, while the test looks at the files through a
    // path with forward slashes.
    for (char& c : docs)
        if (c == '\\') c = '/';
    EXPECT_TRUE(std::filesystem::exists(docs + "/" + hex + ".IMG")) << docs;
    EXPECT_TRUE(std::filesystem::exists(docs + "/" + hex + ".BVK"));
    // A finished commit leaves nothing pending: the streams have moved from MODDOCS to DOCS, and
    // the intent slot is free both in memory and in the log on disk.
    EXPECT_EQ(FilesIn("MODDOCS"), 0u);
    EXPECT_EQ(UsedSlots(), 0u);
    EXPECT_EQ(UsedSlotsOnDisk(), 0u);

    // The document row has the newest stream time and the copy's size; the
    // token carries that time.
    CProp row;
    ASSERT_EQ(row.Load(id), 0u);
    EXPECT_EQ(CompareFileTimes(row.Fields().dateMostRecentUpdate, copy->GetTLM()), 0);
    EXPECT_TRUE(Same(token, copy->GetTLM()));
    // The document row counts real bytes: "image bytes" is 11 and "BVK props" is 9, so 20.
    EXPECT_EQ(row.Fields().size, 11u + 9u);

    ImmigrantRow rows[MIGRANT_COPIES];
    ASSERT_EQ(Rows(id, rows), 1u);
    EXPECT_EQ(rows[0].shortName, copy->GetShortName());
    // The copy row counts allocated space instead. Each stream is rounded up to a whole 4096-byte
    // cluster, so the same 20 bytes are recorded as 8192.
    EXPECT_EQ(rows[0].size, 2u * 4096u) << "two streams of one cluster each";
    EXPECT_TRUE(Same(rows[0].tlm, copy->GetTLM()));
    EXPECT_EQ(rows[0].state, 0);
    EXPECT_EQ(rows[0].dirty, 1);
    EXPECT_EQ(rows[0].deleteInProgress, 0);
    EXPECT_EQ(rows[0].readOnly, 0);
    EXPECT_EQ(rows[0].account, 1);
    EXPECT_STREQ(rows[0].volumeName, "VOL001");
    EXPECT_STREQ(rows[0].volsetName, "Primary");

    std::string bytes;
    ASSERT_EQ(Read(m, "IMG", &bytes), 0);
    EXPECT_EQ(bytes, "image bytes");
    EXPECT_EQ(UsedSlots(), 0u) << "a read of a copy not groomed takes no slot";

    // A rewrite with the token; the old token is refused after it.
    const FILETIME first = token;
    // The pause gives the rewritten files a later time than the first ones. Without it the two
    // tokens could be equal, and the old one could not be told from the new.
    Sleep(50);
    ASSERT_EQ(Save(m, IntentWrite, &token, "second image", "BVK two"), 0);
    EXPECT_FALSE(Same(token, first));
    // Begin takes the token by pointer, so a copy is passed and `first` stays as it was.
    FILETIME old = first;
    EXPECT_EQ(m->Begin(IntentWrite, &old, nullptr, 0), HSM_ERROR_TLM_MISMATCH);
    FILETIME none{};
    // A create is refused once the document has a copy, even with the zero token a new document
    // would use.
    EXPECT_EQ(m->Begin(IntentCreate, &none, nullptr, 0), HSM_ERROR_ALREADY_STORED);
    // A refused Begin must give back its hold on the document itself, because no Commit follows to
    // do it.
    EXPECT_EQ(m->GetSynch().GetSharedCount(), 0);
    EXPECT_EQ(m->GetCopyCount(), 1u);

    // Loaded again from the rows by a migrant of its own, the same bytes.
    Drop(m);
    // With the cache empty, the next Acquire has to build a new migrant, so the bytes read below
    // come from the rows and the files and not from leftover state.
    ASSERT_EQ(cache_->CachedCount(), 0u) << "the migrant left the cache";
    Migrant* again = Acquire(id);
    ASSERT_EQ(again->Initialize(nullptr, TRUE), 0);
    ASSERT_EQ(again->GetCopyCount(), 1u);
    ASSERT_EQ(Read(again, "IMG", &bytes), 0);
    EXPECT_EQ(bytes, "second image");
    // A default sheet for the stored document loads it all the same.
    Drop(again);
    Migrant* third = Acquire(id);
    CProp sheet = NewSheet(id, "Letter");
    EXPECT_EQ(third->Initialize(&sheet, TRUE), 0);
    // Initializing a loaded migrant again succeeds and must not add its copies a second time; the
    // count below stays at 1.
    EXPECT_EQ(third->Initialize(&sheet, TRUE), 0);
    EXPECT_EQ(third->GetCopyCount(), 1u);
}

TEST_P(MigrantTest, TheCopysVolumeStateDecidesBetweenReadingAndRefusing) {
    const Uuid id = MigrantDocument(2);
    FILETIME token{};
    Migrant* m = Created(id, &token);
    // Each case gives the volume's state, what a read's Begin returns in it, and which one of the
    // three counts the single copy falls into.
    struct Case {
        DWORD state;
        LONG begin;
        DWORD online, nearline, offline;
    } cases[] = {
        {VOLUME_STATE_MOUNTED, 0, 1, 0, 0},
        {VOLUME_STATE_IN_DRIVE, HSM_ERROR_COMPONENT_NOT_ONLINE, 0, 1, 0},
        {VOLUME_STATE_IN_CABINET, HSM_ERROR_COMPONENT_NOT_ONLINE, 0, 1, 0},
        {VOLUME_STATE_OFFLINE, HSM_ERROR_COMPONENT_NOT_ONLINE, 0, 0, 1},
    };
    for (const Case& c : cases) {
        volume_->ForceState(c.state);
        // The counts start at 9, a value no case expects, so one that CountCopies left unwritten
        // would show.
        DWORD on = 9, near = 9, off = 9;
        ASSERT_EQ(m->CountCopies(&on, &near, &off, nullptr), 0);
        EXPECT_EQ(on, c.online) << c.state;
        EXPECT_EQ(near, c.nearline) << c.state;
        EXPECT_EQ(off, c.offline) << c.state;
        FILETIME t{};
        LONG s = m->Begin(IntentRead, &t, nullptr, 0);
        EXPECT_EQ(s, c.begin) << c.state;
        // Only a Begin that succeeded is paired with a Commit. Either way the shared count must be
        // back at zero before the next state is tried.
        if (s == 0) {
            EXPECT_EQ(m->Commit(IntentRead, &t, nullptr), 0);
        }
        EXPECT_EQ(m->GetSynch().GetSharedCount(), 0);
    }
    volume_->ForceState(VOLUME_STATE_MOUNTED);
    // The null-terminated list asks for IMG, which the copy has, and OCR, which it lacks. One
    // missing stream is enough to leave the copy out, although its volume is mounted again.
    const char* names[] = {"IMG", "OCR", nullptr};
    DWORD on = 9, near = 9, off = 9;
    ASSERT_EQ(m->CountCopies(&on, &near, &off, names), 0);
    EXPECT_EQ(on, 0u) << "a level-0 copy without a named stream is not counted";

    FILETIME t{};
    Migrant* empty = Acquire(MigrantDocument(3));
    CProp sheet = NewSheet(MigrantDocument(3), "Empty");
    EXPECT_EQ(empty->Initialize(&sheet, TRUE), HSM_ERROR_NOT_STORED);
    // A document without copies answers that it is not stored, which differs from the answer for a
    // copy that exists on a volume out of reach.
    EXPECT_EQ(empty->Begin(IntentRead, &t, nullptr, 0), HSM_ERROR_NOT_STORED);
}

TEST_P(MigrantTest, AWriteWhoseCopyIsOfflineGoesToANewCopyAndLeavesTheOldOneStale) {
    const Uuid id = MigrantDocument(4);
    FILETIME token{};
    Migrant* m = Created(id, &token, "old");
    Immigrant* old = m->GetCopy(0);
    // The second volume joins the set only after the create, so the first copy is sure to be on
    // VOL001.
    second_ = MakeVolume("VOL002", &secondDrive_, home_ / "drives/F/BVServer");
    ASSERT_EQ(set_->AddVolume(second_, FALSE), 0);
    volume_->ForceState(VOLUME_STATE_OFFLINE);
    // The new copy needs a later time than the old one, since the test goes on to expect the old
    // copy to be stale and the new one not.
    Sleep(50);
    ASSERT_EQ(Save(m, IntentWrite, &token, "new", "BVK new"), 0);
    ASSERT_EQ(m->GetCopyCount(), 2u);
    Immigrant* fresh = m->GetImmigrantAtLevel(0);
    ASSERT_NE(fresh, old);
    EXPECT_EQ(fresh->GetVolume(), second_);
    EXPECT_TRUE(old->IsStale(FALSE));
    EXPECT_FALSE(fresh->IsStale(FALSE));
    std::string bytes;
    // VOL001 is still offline here, so the read has to be served by the new copy.
    ASSERT_EQ(Read(m, "IMG", &bytes), 0);
    EXPECT_EQ(bytes, "new");
    volume_->ForceState(VOLUME_STATE_MOUNTED);
}

TEST_P(MigrantTest, SevenRowsAreRefusedAndARowOfAnUnknownVolumeIsSkipped) {
    const Uuid id = MigrantDocument(5);
    CProp sheet = NewSheet(id, "Many");
    ASSERT_EQ(sheet.Store(TRUE), 0u);
    ImmigrantRow row;
    row.id = id;
    std::snprintf(row.volsetName, sizeof row.volsetName, "Primary");
    // The rows get short names 100 to 106. Only the first names a volume of the set; the others
    // name GONE1 to GONE6.
    for (DWORD i = 0; i < 7; ++i) {
        row.shortName = 100 + i;
        std::snprintf(row.volumeName, sizeof row.volumeName, i == 0 ? "VOL001" : "GONE%lu",
                      static_cast<unsigned long>(i));
        ASSERT_EQ(Immigrant::WriteRow(id, row, TRUE), 0);
        // With two rows written, loading succeeds with the one usable copy. The migrant is dropped
        // afterwards so that the last Acquire reads the rows afresh.
        if (i == 1) {
            Migrant* m = Acquire(id);
            EXPECT_EQ(m->Initialize(nullptr, TRUE), 0);
            EXPECT_EQ(m->GetCopyCount(), 1u) << "the row of GONE1 is skipped";
            EXPECT_EQ(m->GetCopy(0)->GetShortName(), 100u);
            Drop(m);
        }
    }
    Migrant* m = Acquire(id);
    // The limit applies to the rows, not to the usable copies: six of the seven would be skipped,
    // yet the load is refused.
    EXPECT_EQ(m->Initialize(nullptr, TRUE), QE_TOO_MANY_IMMIGRANTS);
}

TEST_P(MigrantTest, AFullVolumeRefusesAWriteAndLeavesNoAccessCounted) {
    const Uuid id = MigrantDocument(6);
    FILETIME token{};
    Migrant* m = Created(id, &token);
    // The volume is filled only in its ledger, with no data written to disk. The same record is
    // subtracted at the end to restore the counts.
    SpaceRecord fill;
    fill.ungroomedBoth = uquad::FromQuad(1ull << 30);
    volume_->GetLedger()->Add(fill, FALSE);
    EXPECT_EQ(m->Begin(IntentWrite, &token, nullptr, 0), TQ_ERROR_SERVER_DISK_FULL);
    EXPECT_EQ(volume_->GetWriters(), 0u);
    EXPECT_EQ(volume_->GetReaders(), 0u);
    // The refused Begin must also let go of the document, or the next writer would wait for an
    // owner that never commits.
    EXPECT_EQ(m->GetSynch().GetOwner(), "");
    volume_->GetLedger()->Subtract(fill, FALSE);
}

// Each failure of a commit, injected at the seam. Before any file moved the
// change is given up whole; after, the slot and the row's changes wait for
// the copy's next flush, which finishes them.
TEST_P(MigrantTest, ACommitFailureBeforeTheMovesGivesTheChangeUpAndOneAfterWaitsForTheFlush) {
    // The document row is written before the streams move and the copy row after, so the two
    // database faults land on opposite sides of the point where a change can still be given up.
    struct Case {
        const char* name;
        FaultPlan plan;
        bool moved;  // the failure comes after the streams moved
    } cases[] = {
        {"document row", {FaultCall::DatabaseStatement, "document", 1, 1, 1205}, false},
        {"copy row", {FaultCall::DatabaseStatement, "immigrant", 1, 1, 1205}, true},
        {"stream move",
         {FaultCall::FileRename, "E:\\BVServer\\DOCS", 1, 1, ERROR_ACCESS_DENIED},
         true},
    };
    // Each case uses its own document, 10 to 12, so what one leaves behind can't affect the next.
    BYTE n = 10;
    for (const Case& c : cases) {
        const Uuid id = MigrantDocument(n++);
        Migrant* m = Acquire(id);
        CProp sheet = NewSheet(id, "Faulty");
        ASSERT_EQ(m->Initialize(&sheet, TRUE), HSM_ERROR_NOT_STORED);
        SpaceRecord before;
        volume_->GetLedger()->GetCounts(&before);
        FILETIME token{};
        LONG status;
        {
            // The fault is armed for this block only; the retry and the flush below run without
            // it.
            ArmedFault fault(c.plan);
            status = Save(m, IntentCreate, &token, "bytes", "props");
            EXPECT_EQ(fault.Fired(), 1u) << c.name;
        }
        EXPECT_NE(status, 0) << c.name << ": the failure is returned";
        ImmigrantRow rows[MIGRANT_COPIES];
        if (!c.moved) {
            EXPECT_EQ(m->GetCopyCount(), 0u) << c.name;
            EXPECT_EQ(UsedSlots(), 0u) << c.name;
            EXPECT_EQ(UsedSlotsOnDisk(), 0u) << c.name;
            EXPECT_EQ(FilesIn("MODDOCS"), 0u) << c.name;
            SpaceRecord after;
            volume_->GetLedger()->GetCounts(&after);
            // The space charged for the failed create must be returned, or repeated failures would
            // slowly fill the ledger.
            EXPECT_EQ(after.ungroomedBoth, before.ungroomedBoth) << c.name;
            EXPECT_EQ(after.deleted, before.deleted) << c.name;
            CProp row;
            EXPECT_EQ(row.Load(id), static_cast<DWORD>(HSM_ERROR_DOCUMENT_NOT_FOUND)) << c.name;
            // Nothing is left in the way of a retry.
            token = FILETIME{};
            EXPECT_EQ(Save(m, IntentCreate, &token, "bytes", "props"), 0) << c.name;
            EXPECT_EQ(Rows(id, rows), 1u) << c.name;
            continue;
        }
        EXPECT_EQ(m->GetCopyCount(), 1u) << c.name;
        EXPECT_EQ(UsedSlotsOnDisk(), 1u) << c.name << ": the slot tells a recovery";
        EXPECT_TRUE(m->GetCopy(0)->HoldsSlot()) << c.name;
        FILETIME again{};
        // Although the save returned an error, the document counts as stored from here on, so the
        // client can't create it again.
        EXPECT_EQ(m->Begin(IntentCreate, &again, nullptr, 0), HSM_ERROR_ALREADY_STORED) << c.name;
        // The flush completes what the commit left: it frees the slot, empties MODDOCS and leaves
        // exactly one copy row.
        ASSERT_EQ(m->Flush(), 0) << c.name;
        EXPECT_FALSE(m->GetCopy(0)->HoldsSlot()) << c.name;
        EXPECT_EQ(UsedSlots(), 0u) << c.name;
        EXPECT_EQ(UsedSlotsOnDisk(), 0u) << c.name;
        EXPECT_EQ(FilesIn("MODDOCS"), 0u) << c.name;
        ASSERT_EQ(Rows(id, rows), 1u) << c.name;
        std::string bytes;
        ASSERT_EQ(Read(m, "IMG", &bytes), 0) << c.name;
        EXPECT_EQ(bytes, "bytes") << c.name;
    }
}

TEST_P(MigrantTest, AStreamOfFourGiBIsRefusedAndNothingChanges) {
    const Uuid id = MigrantDocument(20);
    Migrant* m = Acquire(id);
    CProp sheet = NewSheet(id, "Huge");
    ASSERT_EQ(m->Initialize(&sheet, TRUE), HSM_ERROR_NOT_STORED);
    FILETIME token{};
    ASSERT_EQ(m->Begin(IntentCreate, &token, nullptr, 0), 0);
    FILETIME t{};
    std::string path;
    ASSERT_EQ(m->OpenStream("IMG", STREAM_MODE_CREATE, &t, &path, 0), 0);
    const std::string hex = m->GetCopy(0)->GetBaseName();
    // The file grows to 4,294,967,296 bytes, one more than a 32-bit size can hold, while it is
    // still in MODDOCS.
    std::filesystem::resize_file(root_ + "/MODDOCS/" + hex + ".IMG", 1ull << 32);
    // Closing the stream accepts the size; it is the commit that refuses it.
    ASSERT_EQ(m->CloseStream("IMG", STREAM_MODE_CREATE, &t, 0), 0);
    SpaceRecord before;
    // Taken after Begin and before Commit, so the comparison below covers only what the refused
    // commit does to the ledger.
    volume_->GetLedger()->GetCounts(&before);
    EXPECT_EQ(m->Commit(IntentCreate, &token, nullptr), HSM_ERROR_BAD_INPUT);
    EXPECT_EQ(m->GetCopyCount(), 0u);
    EXPECT_EQ(UsedSlots(), 0u);
    EXPECT_EQ(FilesIn("MODDOCS"), 0u);
    EXPECT_EQ(FilesIn("DOCS"), 0u);
    SpaceRecord after;
    volume_->GetLedger()->GetCounts(&after);
    EXPECT_EQ(after.ungroomedBoth, before.ungroomedBoth);
    CProp row;
    EXPECT_EQ(row.Load(id), static_cast<DWORD>(HSM_ERROR_DOCUMENT_NOT_FOUND));
    EXPECT_EQ(m->GetSynch().GetOwner(), "");
}

// Each test runs once per backend, so its expectations must hold for both SQLite and PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Backends, MigrantTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
