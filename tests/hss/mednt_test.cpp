/*
 * Exercises a disk volume object against a real folder: reading and checking the volume record,
 * keeping intents in it, counting space, choosing document folders, storing property files and
 * handling failed writes. Tests share the fixture's volume_, on_ and root_, and those that work on
 * a mounted volume call Mount() first; tables of named cases run the same steps with c.name in the
 * message. A change goes through PreCommit, FlushConfig and Commit, in that order, and is checked
 * both in the object's counters and in the record read back by OnDisk(). Fatal paths run as death
 * tests, so what they change is lost with the child process. Fault hooks are set through free
 * functions and outlive the object under test, so a test that sets one also removes it.
 */
#include "hss/mednt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "hss/stream.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/home.h"
#include "support/fatal_trace.h"
#include "support/test_home.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"
#include "tqqe/cprop.h"
#include "volume_fixture.h"

namespace {

namespace fs = std::filesystem;

uquad Q(ULONGLONG v) {
    return uquad::FromQuad(v);
}
// Splits the value in the order FILETIME declares its halves, low first: T(0x01D9000000000100) has
// the low half 0x00000100 and the high half 0x01D90000.
FILETIME T(ULONGLONG v) {
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// The sixteen bytes count up from first, wrapping past 0xFF, so Id(0x40) is 40, 41 and so on to
// 4F. Ids with different first bytes differ in every position.
Uuid Id(BYTE first) {
    Uuid u;
    for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<BYTE>(first + i);
    return u;
}

// A hard-disk volume "E:\BVServer" whose record names VOL001 in Archive.
class MediaNTTest : public VolumeFolderTest {
  public:
    // Uses each allocated size as the exact size too, and the id byte as the document number. Both
    // times are nonzero because a zero first time is fatal. It has to be public: the lambdas of a
    // derived test class call it through a MediaNTTest reference, which protected access would
    // refuse.
    LONG Pre(DWORD intent, BYTE id, DWORD oldAllocated, DWORD newAllocated, WORD flags = 0) {
        return volume_.PreCommit(intent, Id(id), id, Q(oldAllocated), Q(newAllocated), oldAllocated,
                                 newAllocated, T(0x01D9000000000100ull), T(0x01D9000000000200ull),
                                 flags);
    }
};

// Status and the invalid flag are separate answers. An empty or cut file gives status 0 with
// invalid TRUE, while a full record with wrong content gives HSM_ERROR_VOLCFG_INVALID and TRUE.
// The volume name is compared without regard to case, and a foreign set name is accepted only in
// recovery.
TEST_F(MediaNTTest, ReadConfigRefusesWhatIsNotThisVolumesRecord) {
    using Field = void (*)(VolumeConfig&);
    using Bytes = void (*)(std::vector<BYTE>&);
    struct Case {
        const char* name;
        // Changes the record before it is encoded, which gives a well-formed file with the wrong
        // content; bytes changes the encoded file afterwards, which gives a damaged one. A null
        // pointer leaves that stage alone.
        Field field;
        Bytes bytes;
        // A backup flag that differs from backupExpected is refused in both directions: a backup
        // copy where none was expected, and a plain record where one was.
        BOOL backupExpected, recovery;
        LONG status;
        BOOL invalid;
    } cases[] = {
        {"good record", nullptr, nullptr, FALSE, FALSE, 0, FALSE},
        {"empty file", nullptr, [](std::vector<BYTE>& b) { b.clear(); }, FALSE, FALSE, 0, TRUE},
        {"cut file", nullptr, [](std::vector<BYTE>& b) { b.resize(2011); }, FALSE, FALSE, 0, TRUE},
        {"torn write", nullptr, [](std::vector<BYTE>& b) { b[2004] ^= 1; }, FALSE, FALSE,
         HSM_ERROR_VOLCFG_INVALID, TRUE},
        {"bad revision", nullptr, [](std::vector<BYTE>& b) { b[3] = '2'; }, FALSE, FALSE,
         HSM_ERROR_VOLCFG_INVALID, TRUE},
        {"other volume's name", [](VolumeConfig& r) { std::strcpy(r.volumeName, "VOL002"); },
         nullptr, FALSE, FALSE, HSM_ERROR_VOLCFG_INVALID, TRUE},
        {"name in other case", [](VolumeConfig& r) { std::strcpy(r.volumeName, "vol001"); },
         nullptr, FALSE, FALSE, 0, FALSE},
        {"other set", [](VolumeConfig& r) { std::strcpy(r.volsetName, "X"); }, nullptr, FALSE,
         FALSE, HSM_ERROR_VOLCFG_INVALID, TRUE},
        {"other set in recovery", [](VolumeConfig& r) { std::strcpy(r.volsetName, "X"); }, nullptr,
         FALSE, TRUE, 0, FALSE},
        {"unexpected backup", [](VolumeConfig& r) { r.flags = VOLCFG_FLAG_BACKUP; }, nullptr, FALSE,
         FALSE, HSM_ERROR_VOLCFG_INVALID, TRUE},
        {"expected backup", [](VolumeConfig& r) { r.flags = VOLCFG_FLAG_BACKUP; }, nullptr, TRUE,
         FALSE, 0, FALSE},
        {"backup missing", nullptr, nullptr, TRUE, FALSE, HSM_ERROR_VOLCFG_INVALID, TRUE},
    };
    for (const Case& c : cases) {
        VolumeConfig r = Record();
        if (c.field) c.field(r);
        std::vector<BYTE> bytes = Encoded(r);
        if (c.bytes) c.bytes(bytes);
        WriteBytes(bytes);
        // A new object for each case, so nothing read from the previous file can decide this one.
        FreshVolume fresh(on_.drive, on_.set);
        MediaNT& v = *fresh.volume;
        // 2 is neither FALSE nor TRUE, so a ReadConfig that left the flag unset would fail the
        // check whatever the case expects.
        BOOL invalid = 2;
        EXPECT_EQ(v.ReadConfig(FALSE, &invalid, c.backupExpected, c.recovery), c.status) << c.name;
        EXPECT_EQ(invalid, c.invalid) << c.name;
        // BVTQVOL.CFH is the file a record write makes for the new record, so finding it would
        // mean that a mere read had started a write.
        EXPECT_FALSE(fs::exists(root_ + "/BVTQVOL.CFH")) << c.name;
    }
}

// The first argument decides whether a missing record may be made. With FALSE the call fails and
// leaves the folder as it was; with TRUE it succeeds but still reports invalid, as the new file
// holds no record yet.
TEST_F(MediaNTTest, MissingRecordIsCreatedOnlyWhenAsked) {
    BOOL invalid = FALSE;
    EXPECT_EQ(volume_.ReadConfig(FALSE, &invalid, FALSE), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(invalid);
    EXPECT_FALSE(fs::exists(root_ + "/BVTQVOL.CFG"));
    EXPECT_EQ(volume_.ReadConfig(TRUE, &invalid, FALSE), 0);
    EXPECT_TRUE(invalid);
    // The new file has no bytes, so a later read of it meets the same case as the empty file in
    // the table above.
    EXPECT_EQ(fs::file_size(root_ + "/BVTQVOL.CFG"), 0u);
}

TEST_F(MediaNTTest, IntentIsOnDiskAfterFlushAndFreedByCommit) {
    Mount();
    ASSERT_EQ(Pre(IntentCreate, 0x40, 0, 8192), 0);
    FILETIME stamp = T(0x01D9123456789ABCull);
    // The stamp passed here is stored in the record, and the flush sets the count of pending
    // changes back to 0.
    ASSERT_EQ(volume_.FlushConfig(FALSE, &stamp), 0);
    VolumeConfig disk = OnDisk();
    EXPECT_EQ(CheckVolumeConfig(disk), VolumeConfigFault::None);
    EXPECT_EQ(disk.stamp, 0x01D9123456789ABCull);
    EXPECT_EQ(disk.openIntents, 1u);
    EXPECT_EQ(disk.documentCount, 1u);
    EXPECT_EQ(disk.slots[0].intent, static_cast<DWORD>(IntentCreate));
    EXPECT_EQ(0, std::memcmp(disk.slots[0].documentId, Id(0x40).bytes, 16));
    EXPECT_EQ(disk.slots[0].newAllocated, 8192u);
    EXPECT_EQ(disk.space.ungroomedBoth.Quad(), 8192u);
    // The create takes its allocation from the free counter at PreCommit: 1073741824 - 8192 =
    // 1073733632 bytes, already on disk before the document is committed.
    EXPECT_EQ(disk.space.deleted.Quad(), (1ull << 30) - 8192);
    EXPECT_EQ(volume_.PendingChanges(), 0u);

    ASSERT_EQ(volume_.Commit(Id(0x40)), 0);
    // No flush stands between Commit and this read, so Commit must have written the record itself.
    // It clears the whole slot, not just its intent.
    disk = OnDisk();
    EXPECT_EQ(disk.openIntents, 0u);
    EXPECT_EQ(disk.slots[0], IntentSlot{});
    EXPECT_FALSE(fs::exists(root_ + "/BVTQVOL.CFH"));

    // With TRUE the flush also takes the volume out of the mounted state, leaving it at
    // VOLUME_STATE_IN_DRIVE.
    ASSERT_EQ(volume_.FlushConfig(TRUE, nullptr), 0);
    EXPECT_EQ(volume_.GetState(), static_cast<DWORD>(VOLUME_STATE_IN_DRIVE));
}

// The counters move at PreCommit; no Commit is called here. Create, for example, raises ungroomed
// from 4096 to 8192, lowers free from 1 GB - 8192 to 1 GB - 12288 and makes 3 documents of 2.
// Delete takes ungroomed to 0, gives 4096 back to free and leaves 1 document. Reading a groomed
// copy only moves its 4096 from groomed clean to ungroomed.
TEST_F(MediaNTTest, IntentsMoveTheLedgerAndDocumentCount) {
    struct Case {
        const char* name;
        DWORD intent;
        DWORD oldAllocated, newAllocated;
        WORD flags;
        SpaceRecord want;  // from 4096 ungroomed, 4096 groomed clean, 1 GB - 8192 free
        DWORD documents;   // from 2
    } cases[] = {
        {"create",
         IntentCreate,
         0,
         4096,
         0,
         {Q(8192), Q(4096), Q(0), Q((1ull << 30) - 12288), Q(1ull << 30), Q(1ull << 30)},
         3},
        {"grow by create clean",
         IntentCreateClean,
         4096,
         8192,
         0,
         {Q(8192), Q(4096), Q(0), Q((1ull << 30) - 12288), Q(1ull << 30), Q(1ull << 30)},
         2},
        {"read a groomed copy",
         IntentRead,
         4096,
         4096,
         COPY_FLAG_GROOMED,
         {Q(8192), Q(0), Q(0), Q((1ull << 30) - 8192), Q(1ull << 30), Q(1ull << 30)},
         2},
        {"write an ungroomed copy that grows",
         IntentWrite,
         4096,
         8192,
         0,
         {Q(8192), Q(4096), Q(0), Q((1ull << 30) - 8192), Q(1ull << 30), Q(1ull << 30)},
         2},
        {"delete",
         IntentDelete,
         4096,
         0,
         0,
         {Q(0), Q(4096), Q(0), Q((1ull << 30) - 4096), Q(1ull << 30), Q(1ull << 30)},
         1},
        {"groom dirty",
         IntentGroom,
         4096,
         4096,
         COPY_FLAG_DIRTY,
         {Q(0), Q(4096), Q(4096), Q((1ull << 30) - 8192), Q(1ull << 30), Q(1ull << 30)},
         2},
        {"clean an ungroomed dirty copy",
         IntentClean,
         4096,
         4096,
         COPY_FLAG_DIRTY,
         {Q(4096), Q(4096), Q(0), Q((1ull << 30) - 8192), Q(1ull << 30), Q(1ull << 30)},
         2},
    };
    for (const Case& c : cases) {
        FreshVolume fresh(on_.drive, on_.set);
        MediaNT& v = *fresh.volume;
        VolumeConfig r = Record();
        r.documentCount = 2;
        r.space.ungroomedBoth = Q(4096);
        r.space.groomedClean = Q(4096);
        r.space.deleted = Q((1ull << 30) - 8192);
        WriteRecord(r);
        BOOL invalid;
        ASSERT_EQ(v.ReadConfig(FALSE, &invalid, FALSE), 0) << c.name;
        // The ledger gets the record's counts by hand, so that it starts from the figures in r and
        // can be compared with want as totals rather than as differences.
        v.GetLedger()->Add(r.space, FALSE);
        v.SetState(VOLUME_STATE_MOUNTED, &on_.drive);
        ASSERT_EQ(v.PreCommit(c.intent, Id(1), 1, Q(c.oldAllocated), Q(c.newAllocated),
                              c.oldAllocated, c.newAllocated, T(1), T(2), c.flags),
                  0)
            << c.name;
        SpaceRecord got;
        v.GetLedger()->GetCounts(&got);
        EXPECT_TRUE(got == c.want) << c.name;
        EXPECT_EQ(v.GetDocumentCount(), c.documents) << c.name;
        // One PreCommit counts as one pending change until a flush writes it.
        EXPECT_EQ(v.PendingChanges(), 1u) << c.name;
    }
}

// Each of these calls breaks a rule that PreCommit or Commit holds its caller to. They end the
// process rather than return a status, so a caller cannot go on with wrong counters.
TEST_F(MediaNTTest, BrokenCommitsAreFatal) {
    struct Case {
        const char* name;
        std::function<void(MediaNTTest&)> run;
        // Matched by gtest as a regular expression found anywhere in the child's stderr, so a
        // fragment of the report is enough.
        const char* report;
    } cases[] = {
        {"create shrinking", [](MediaNTTest& t) { t.Pre(IntentCreate, 1, 8192, 4096); },
         "allocating less"},
        {"delete keeping size", [](MediaNTTest& t) { t.Pre(IntentDelete, 1, 4096, 4096); },
         "nonzero delete"},
        {"write to nothing", [](MediaNTTest& t) { t.Pre(IntentWrite, 1, 4096, 0); }, "zero size"},
        {"unknown intent", [](MediaNTTest& t) { t.Pre(9, 1, 4096, 4096); }, "intent"},
        {"zero tlm",
         [](MediaNTTest& t) {
             // Calls PreCommit directly because Pre always passes nonzero times. The first of the
             // two times is the tlm; the second is nonzero here, so only the first can cause the
             // report.
             t.volume_.PreCommit(IntentCreate, Id(1), 1, Q(0), Q(1), 0, 1, T(0), T(1), 0);
         },
         "zero tlm"},
        {"commit without precommit", [](MediaNTTest& t) { t.volume_.Commit(Id(7)); },
         "commit recs"},
    };
    Mount();
    // TraceReportsToStderr runs within the death statement, so it redirects reports only in the
    // child. The extra parentheses keep the comma operator from splitting the macro's arguments.
    // One Mount() serves all cases, since no child changes the parent's volume.
    for (const Case& c : cases)
        EXPECT_DEATH((TraceReportsToStderr(), c.run(*this)), c.report) << c.name;
}

// Document 1 has two open intents, the create in slot 0 and the write in slot 2. One Commit frees
// only the earlier one, so the document needs a Commit for each PreCommit. The slots behind it
// keep their places.
TEST_F(MediaNTTest, CommitFreesTheFirstSlotOfTheDocument) {
    Mount();
    ASSERT_EQ(Pre(IntentCreate, 1, 0, 4096), 0);
    ASSERT_EQ(Pre(IntentCreate, 2, 0, 4096), 0);
    ASSERT_EQ(Pre(IntentWrite, 1, 4096, 8192), 0);
    // The two other intents were never flushed, yet they are found on disk below: Commit writes
    // the whole record, not just the freed slot.
    ASSERT_EQ(volume_.Commit(Id(1)), 0);
    VolumeConfig disk = OnDisk();
    EXPECT_EQ(disk.slots[0].intent, static_cast<DWORD>(IntentNone));
    EXPECT_EQ(disk.slots[1].intent, static_cast<DWORD>(IntentCreate));
    EXPECT_EQ(disk.slots[2].intent, static_cast<DWORD>(IntentWrite));
    EXPECT_EQ(disk.openIntents, 2u);
}

TEST_F(MediaNTTest, ImageNumbersRunFromZeroToTheLastBeforeAllOnes) {
    Mount();
    EXPECT_EQ(volume_.NextImageNumber(), 0u);
    EXPECT_EQ(volume_.NextImageNumber(), 1u);
    // Sets the last number used, not the next one, so 0xFFFFFFFD makes the following call return
    // 0xFFFFFFFE. That is the highest number handed out; 0xFFFFFFFF is fatal both as a next number
    // and as a value to set.
    volume_.SetImageNumber(0xFFFFFFFDu);
    EXPECT_EQ(volume_.NextImageNumber(), 0xFFFFFFFEu);
    EXPECT_DEATH((TraceReportsToStderr(), volume_.NextImageNumber()), "imguid wrapped");
    EXPECT_DEATH((TraceReportsToStderr(), volume_.SetImageNumber(0xFFFFFFFFu)), "imguid wrapped");
    // Both fatal calls happened in child processes, so the last number here is still 0xFFFFFFFE.
    ASSERT_EQ(volume_.FlushConfig(FALSE, nullptr), 0);
    EXPECT_EQ(OnDisk().lastImageNumber, 0xFFFFFFFEu);
}

// The folders are picked by single bits of the number, not by whole digits. 0x25 has bits 0, 2 and
// 5: the first two make folder 3 and the last makes folder 4 below it. The seven bits of 0x12495
// all go to the first folder, giving 7F. Bit 6 goes to neither, so 0x40 shares \0\0 with 0, and
// 0xFFFFFFFF lands where 0x3FFFF does.
TEST_F(MediaNTTest, DocumentNumbersChooseTheirFolders) {
    struct Case {
        DWORD n;
        const char* folder;
        const char* hex;
    } cases[] = {
        {0, "\\0\\0", "0"},
        {1, "\\1\\0", "1"},
        {2, "\\0\\1", "2"},
        {0x40, "\\0\\0", "40"},
        {0x25, "\\3\\4", "25"},
        {0x3FFFF, "\\7F\\7F", "3FFFF"},
        {0xFFFFFFFF, "\\7F\\7F", "FFFFFFFF"},
        {0x12495, "\\7F\\0", "12495"},
    };
    Mount();
    for (const Case& c : cases) {
        // The longest folder text, \7F\7F, needs seven bytes with its terminator.
        char path[20];
        // With TRUE the call also makes both folder levels under DOCS, which is_directory confirms
        // below.
        EXPECT_EQ(volume_.GetDocumentPath(c.n, path, sizeof path, TRUE), 0) << c.n;
        EXPECT_STREQ(path, c.folder) << c.n;
        // The hexadecimal form has capital letters and no leading zeros. It is the stem of the
        // document's file names, as in 25.BVK.
        EXPECT_EQ(ShortNameToHex(c.n), c.hex) << c.n;
        std::string linux = c.folder;
        for (char& ch : linux)
            if (ch == '\\') ch = '/';
        EXPECT_TRUE(fs::is_directory(root_ + "/DOCS" + linux)) << c.n;
    }
}

TEST_F(MediaNTTest, AFolderThatCannotBeMadeStopsUse) {
    Mount();
    // With DOCS itself gone, the first level has no parent to be made in. The call does not
    // rebuild DOCS; it returns the error and keeps the same code as the reason the volume is out
    // of use.
    fs::remove_all(root_ + "/DOCS");
    char path[20];
    LONG status = volume_.GetDocumentPath(0x25, path, sizeof path, TRUE);
    EXPECT_EQ(status, static_cast<LONG>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(volume_.GetStopUseCode(), status);
}

TEST_F(MediaNTTest, PropertyFilesRoundTripAndFallBackToTheDocumentFolder) {
    Mount();
    CProp written;
    written.SetUniqueID(Id(0x30));
    written.SetDocumentName("Invoice 7");
    written.SetAllKw("paid");
    written.SetPageCount(3);
    // FALSE writes to the document folder, which for 0x25 is DOCS\3\4; TRUE would write to the
    // modify folder instead.
    ASSERT_EQ(volume_.WritePropertyFile(0x25, written, FALSE), 0);

    CQString table;
    ASSERT_EQ(written.ToTable(table, PROP_TABLE_BOTH, nullptr), 0u);
    std::ifstream in(root_ + "/DOCS/3/4/25.BVK", std::ios::binary);
    std::string file(std::istreambuf_iterator<char>(in), {});
    // The file holds exactly the text ToTable gives with PROP_TABLE_BOTH, with nothing added
    // before or after. It is read in binary mode so that the carriage returns and the missing
    // final newline can be checked.
    EXPECT_EQ(file, std::string(table.GetText(), table.GetLength()));
    EXPECT_NE(file.find('\r'), std::string::npos);
    EXPECT_NE(file.back(), '\n');

    struct Case {
        const char* name;
        DWORD n;
        // TRUE looks in the modify folder first and then in the document folder, so 0x25 is found
        // although no modified file exists yet. A number missing in both places gives
        // HSM_ERROR_STREAM_NOT_FOUND.
        BOOL modified;
        LONG status;
    } cases[] = {
        {"document folder", 0x25, FALSE, 0},
        {"modify folder falls back", 0x25, TRUE, 0},
        {"missing", 0x26, FALSE, HSM_ERROR_STREAM_NOT_FOUND},
        {"missing in both", 0x26, TRUE, HSM_ERROR_STREAM_NOT_FOUND},
    };
    for (const Case& c : cases) {
        CProp read;
        EXPECT_EQ(volume_.ReadPropertyFile(c.n, &read, c.modified), c.status) << c.name;
        if (c.status == 0) {
            EXPECT_STREQ(read.Fields().documentName, "Invoice 7") << c.name;
            EXPECT_STREQ(read.GetAllKw(), "paid") << c.name;
            EXPECT_EQ(read.Fields().pageCount, 3u) << c.name;
        }
    }

    CProp newer;
    newer.SetUniqueID(Id(0x30));
    newer.SetDocumentName("Invoice 8");
    // From here the two folders hold different versions of the same document: a read with TRUE
    // sees the newer one, a read with FALSE still sees the committed one.
    ASSERT_EQ(volume_.WritePropertyFile(0x25, newer, TRUE), 0);
    CProp read;
    ASSERT_EQ(volume_.ReadPropertyFile(0x25, &read, TRUE), 0);
    EXPECT_STREQ(read.Fields().documentName, "Invoice 8");
    // The same object is read into twice, so this also shows that the second read replaces the
    // name left by the first.
    ASSERT_EQ(volume_.ReadPropertyFile(0x25, &read, FALSE), 0);
    EXPECT_STREQ(read.Fields().documentName, "Invoice 7");
}

// The record write meets ERROR_MEDIA_CHANGED: with MediaChangedRetries 3 it
// is tried up to four times, 100 ms apart on the clock; one failure more, or
// any failure with no retries allowed, ends the process.
TEST_F(MediaNTTest, MediaChangedWritesAreRetriedAsConfigured) {
    // Static, because the hook below is a lambda without captures and can reach them only that
    // way.
    static int failuresLeft, attempts;
    SetConfigWriteFault([](ConfigWriteStep step, DWORD attempt) -> DWORD {
        // Other steps of the record write pass, so only the write itself fails and is counted. A
        // returned error code stands in for the result of the step.
        if (step != ConfigWriteStep::Write) return ERROR_SUCCESS;
        // The attempt number starts again from 0 with each flush, which is why attempts is reset
        // for every case.
        EXPECT_EQ(attempt, static_cast<DWORD>(attempts));
        ++attempts;
        return failuresLeft-- > 0 ? ERROR_MEDIA_CHANGED : ERROR_SUCCESS;
    });
    // Waits between tries advance this clock instead of taking real time, so the delay can be
    // measured exactly.
    ScopedVirtualClock clock(/*autoAdvance=*/true);
    Mount();
    struct Case {
        const char* name;
        DWORD retries;
        int failures;
        bool survives;
    } cases[] = {
        {"no failure", 0, 0, true},
        {"three retries used", 3, 3, true},
        {"one failure more than retries", 3, 4, false},
        {"no retries", 0, 1, false},
    };
    for (const Case& c : cases) {
        Settings::Debug::MediaChangedRetries.SetNumber(c.retries);
        failuresLeft = c.failures;
        attempts = 0;
        volume_.MarkChanged();
        // The stamp differs with the number of failures, so finding it on disk proves that this
        // case's write got there and not an earlier one.
        FILETIME stamp = T(0x01D9000000000000ull + c.failures);
        if (!c.survives) {
            EXPECT_DEATH((TraceReportsToStderr(), volume_.FlushConfig(FALSE, &stamp)), "NT Error")
                << c.name;
            failuresLeft = 0;  // the failures were the dead child's
            // The parent never flushed, so its change is still pending. Writing it now keeps it
            // out of the next case.
            volume_.FlushConfig(FALSE, nullptr);
            continue;
        }
        ULONGLONG before = ClockNowMs();
        EXPECT_EQ(volume_.FlushConfig(FALSE, &stamp), 0) << c.name;
        // Three failures mean four tries and 3 x 100 = 300 ms of waiting; the wait comes between
        // tries, so a write that succeeds at once takes no time.
        EXPECT_EQ(attempts, c.failures + 1) << c.name;
        EXPECT_EQ(ClockNowMs() - before, 100u * c.failures) << c.name;
        EXPECT_EQ(OnDisk().stamp, 0x01D9000000000000ull + c.failures) << c.name;
        EXPECT_EQ(volume_.PendingChanges(), 0u) << c.name;
    }
    SetConfigWriteFault(nullptr);
}

// Each step of the record write that fails is reported with its own text,
// naming the drive, before the fatal "NT Error"; the seek's trace comes first.
TEST_F(MediaNTTest, ARecordWriteFailureIsReportedWithTheTextOfItsStep) {
    static ConfigWriteStep failing;
    struct Case {
        ConfigWriteStep step;
        const char* report;
    } cases[] = {
        {ConfigWriteStep::Position,
         "Unable to position the config file for volume VOL001: Error %d from WIN/NT call"},
        {ConfigWriteStep::Write, "Unable to write config file for volume VOL001 in device E:: "},
        {ConfigWriteStep::Flush,
         "Unable to flush buffers of config file for volume VOL001 in device E:: "},
        {ConfigWriteStep::Replace, "Unable to write config file for volume VOL001 in device E:: "},
    };
    Mount();
    // Fails the one step named by failing, on every attempt, and lets the others pass. The
    // variable is static because this lambda has no captures.
    SetConfigWriteFault([](ConfigWriteStep step, DWORD) -> DWORD {
        return step == failing ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    });
    for (const Case& c : cases) {
        failing = c.step;
        // The flush itself runs only in the child, so the parent's record stays changed from case
        // to case and is written once, after the hook is gone.
        volume_.MarkChanged();
        EXPECT_DEATH(
            {
                TraceReportsToStderr();
                TraceOptions = 0x2000;
                volume_.FlushConfig(FALSE, nullptr);
            },
            std::string("Seek volcfg file to beginning.*") + c.report + ".*NT Error")
            << c.report;
    }
    SetConfigWriteFault(nullptr);
    volume_.FlushConfig(FALSE, nullptr);
    // A real failure: the new record's file cannot be made.
    fs::create_directory(root_ + "/BVTQVOL.CFH");
    // A folder now stands at the name of the new record's file, so that file cannot be opened.
    // This counts as a failure of the positioning step, hence its text in the report.
    volume_.MarkChanged();
    EXPECT_DEATH((TraceReportsToStderr(), volume_.FlushConfig(FALSE, nullptr)),
                 "Unable to position the config file for volume VOL001.*NT Error");
    fs::remove(root_ + "/BVTQVOL.CFH");
    // The failed flush ended only the child. Once the folder is gone, the same volume object
    // writes its pending change.
    EXPECT_EQ(volume_.FlushConfig(FALSE, nullptr), 0);
}

// The set name passed in selects a set that must exist; it need not match the record, so a medium
// of set Other is read and named. A backup copy is refused but still gives its names, while a
// missing, cut or differently marked record leaves both empty.
TEST_F(MediaNTTest, ReadConfigFromDriveNamesTheVolumeOfAMedium) {
    using Field = void (*)(VolumeConfig&);
    using Bytes = void (*)(std::vector<BYTE>&);
    struct Case {
        const char* name;
        bool file;
        Field field;
        Bytes bytes;
        LONG status;
        const char* volume;
        const char* volset;
    } cases[] = {
        {"record of this set", true, nullptr, nullptr, 0, "VOL001", "Archive"},
        {"record of another set", true, [](VolumeConfig& r) { std::strcpy(r.volsetName, "Other"); },
         nullptr, 0, "VOL001", "Other"},
        {"no record", false, nullptr, nullptr, ERROR_FILE_NOT_FOUND, "", ""},
        {"cut record", true, nullptr, [](std::vector<BYTE>& b) { b.resize(100); },
         HSM_ERROR_VOLCFG_INVALID, "", ""},
        {"other revision", true, nullptr, [](std::vector<BYTE>& b) { b[0] = '9'; },
         HSM_ERROR_VOLCFG_INVALID, "", ""},
        {"backup copy", true, [](VolumeConfig& r) { r.flags = VOLCFG_FLAG_BACKUP; }, nullptr,
         HSM_ERROR_VOLCFG_INVALID, "VOL001", "Archive"},
    };
    for (const Case& c : cases) {
        // Removes the file left by the case before, without which the case with no record would
        // find one.
        fs::remove(root_ + "/BVTQVOL.CFG");
        if (c.file) {
            VolumeConfig r = Record();
            if (c.field) c.field(r);
            std::vector<BYTE> bytes = Encoded(r);
            if (c.bytes) c.bytes(bytes);
            WriteBytes(bytes);
        }
        // Cleared first, so that the string comparisons are valid and see empty names if the call
        // writes nothing.
        char volName[VOLCFG_NAME_BYTES] = {};
        char volsetName[VOLCFG_NAME_BYTES] = {};
        EXPECT_EQ(MediaNT::ReadConfigFromDrive(&on_.drive, volName, volsetName, "Archive"),
                  c.status)
            << c.name;
        EXPECT_STREQ(volName, c.volume) << c.name;
        EXPECT_STREQ(volsetName, c.volset) << c.name;
    }
    char volName[VOLCFG_NAME_BYTES], volsetName[VOLCFG_NAME_BYTES];
    EXPECT_EQ(MediaNT::ReadConfigFromDrive(&on_.drive, volName, volsetName, "Nowhere"),
              HSM_ERROR_VOLSET_NOT_FOUND);
    // The last case of the table left a backup copy on the drive, which would be refused, so a
    // plain record is put back first.
    WriteRecord(Record());
    // No accounts installed: the drive's own folder needs no set.
    EXPECT_EQ(MediaNT::ReadConfigFromDrive(&on_.drive, volName, volsetName, nullptr), 0);
}

// The drive's own folder wins over the set's; a drive folder of "-" means it has none. With
// VolNameInPath set to yes, the first %s in the set's folder becomes the volume name. Any later %s
// and other conversions stay as they are, so the folder is not used as a format string: \%s\%s
// gives \VOL001\%s.
TEST_F(MediaNTTest, TheVolumeFolderComesFromTheDriveOrTheSet) {
    struct Case {
        const char* name;
        const char* driveFolder;
        const char* cfgDir;
        const char* nameInPath;
        const char* want;
    } cases[] = {
        {"the drive's own folder", "\\BVServer", "\\Vols\\%s", "yes", "E:\\BVServer"},
        {"the set's folder", "-", "\\Vols", "no", "E:\\Vols"},
        {"the volume's name in it", "-", "\\Vols\\%s", "yes", "E:\\Vols\\VOL001"},
        {"a name is put in once", "-", "\\%s\\%s", "yes", "E:\\VOL001\\%s"},
        {"other conversions stay text", "-", "\\%d\\%s%n", "yes", "E:\\%d\\VOL001%n"},
        {"no name without the switch", "-", "\\Vols\\%s", "no", "E:\\Vols\\%s"},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Each case has a set name and registry key of its own, so no value from one case is read
        // by the next.
        std::string setName = "Set" + std::to_string(i++);
        RegKey key(&Settings::VolsetsKey, setName.c_str());
        RegValue(&key, "VolCfgDir", REG_SZ).SetText(c.cfgDir);
        RegValue(&key, "VolNameInPath", REG_SZ).SetText(c.nameInPath);
        VolumeSet set(setName.c_str());
        ASSERT_EQ(set.ReadRegistry(&key), 0) << c.name;
        // Builds a list of two strings, each ended by a NUL, with c_str() supplying the NUL that
        // ends the list. The NULs are added as single characters because a literal would be cut at
        // the first one.
        std::string config = std::string(c.driveFolder) + '\0' + "-" + '\0';
        Device drive(DEVICE_FIXED_DISK, nullptr, "E:", config.c_str());
        // AppendVolumeFolder only adds to the path, so the drive letter has to be there already.
        std::string path = "E:";
        AppendVolumeFolder(&path, &drive, &set, "VOL001");
        EXPECT_EQ(path, c.want) << c.name;
    }
}

// Every tenth pre-commit caps the free counter by what the drive has left;
// a drive that no longer answers for the volume ends the process.
TEST_F(MediaNTTest, TheTenthPreCommitAsksTheDriveForItsFreeSpace) {
    Mount();
    // Far less than the 1 GB the ledger believes is free, so it is plain to see when the drive's
    // figure takes over.
    on_.drive.freeBytes = Q(1 << 20);
    int verifies = on_.drive.verifies;
    // Steps of 16 give ids 00, 10 and so on to 80, and the tenth uses A0, so each intent belongs
    // to a different document.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(Pre(IntentCreate, static_cast<BYTE>(16 * i), 0, 4096), 0);
    EXPECT_EQ(volume_.GetLedger()->Deleted()->Quad(), (1ull << 30) - 9 * 4096);
    EXPECT_EQ(on_.drive.verifies, verifies);
    ASSERT_EQ(Pre(IntentCreate, 0xA0, 0, 4096), 0);
    EXPECT_EQ(on_.drive.verifies, verifies + 1);
    // The counter is capped before this pre-commit's own space is taken: 1048576 - 4096 = 1044480.
    // The drive was asked once, and the set's budget receives the same correction.
    EXPECT_EQ(volume_.GetLedger()->Deleted()->Quad(), (1u << 20) - 4096u);
    SpaceRecord budget;
    on_.set.GetBudget()->GetCounts(&budget);
    EXPECT_EQ(budget.deleted.Quad(), (1u << 20) - 4096u);

    // These are pre-commits 11 to 19 and do not ask the drive. The twentieth does, and by then the
    // drive answers ERROR_NOT_READY.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(Pre(IntentCreate, static_cast<BYTE>(i + 1), 0, 4096), 0);
    on_.drive.status = ERROR_NOT_READY;
    EXPECT_DEATH((TraceReportsToStderr(), Pre(IntentCreate, 0xB0, 0, 4096)), "volume mismounted");
    // The parent outlives the death test, so the drive is made to answer again before the fixture
    // is taken down.
    on_.drive.status = 0;
}

// A new or cut record that is flushed before preparation fills it is still
// one this volume's next read accepts: current revision, no image number yet,
// the volume's names and the backup flag the read expected.
TEST_F(MediaNTTest, AShortRecordFlushesAsOneTheNextReadAccepts) {
    struct Case {
        const char* name;
        std::vector<BYTE> bytes;
        BOOL backup;
    } cases[] = {
        {"empty file", {}, FALSE},
        {"cut file", std::vector<BYTE>(100, 0x5A), FALSE},
        {"empty backup copy", {}, TRUE},
    };
    for (const Case& c : cases) {
        WriteBytes(c.bytes);
        {
            // The inner block ends this volume before another is made on the same drive, so the
            // reader can know only what the flush put on disk.
            FreshVolume writer(on_.drive, on_.set);
            // Starts as the opposite of what is expected, as does the reader's flag below, so each
            // read has to set it.
            BOOL invalid = FALSE;
            ASSERT_EQ(writer.volume->ReadConfig(FALSE, &invalid, c.backup), 0) << c.name;
            EXPECT_TRUE(invalid) << c.name;
            writer.volume->MarkChanged();
            FILETIME stamp = T(0x01D9000000000777ull);
            ASSERT_EQ(writer.volume->FlushConfig(FALSE, &stamp), 0) << c.name;
        }
        VolumeConfig disk = OnDisk();
        EXPECT_EQ(std::memcmp(disk.revision, VOLCFG_REVISION, 4), 0) << c.name;
        EXPECT_EQ(disk.lastImageNumber, VOLCFG_NO_IMAGE) << c.name;
        // The flush takes the folder and the serial number from the drive, since the short file
        // had neither.
        EXPECT_STREQ(disk.rootFolder, "\\BVServer") << c.name;
        EXPECT_EQ(disk.serialNumber, on_.drive.serialNumber) << c.name;

        FreshVolume reader(on_.drive, on_.set);
        BOOL invalid = TRUE;
        EXPECT_EQ(reader.volume->ReadConfig(FALSE, &invalid, c.backup), 0) << c.name;
        EXPECT_FALSE(invalid) << c.name;
        EXPECT_EQ(reader.volume->IsBackupCopy(), c.backup) << c.name;
        EXPECT_EQ(reader.volume->GetDocumentCount(), 0u) << c.name;
    }
}

// Rewriting a committed property file replaces it by rename: the old file
// (seen here through a second link) is never cut or rewritten in place, and
// no temporary file is left, also over one a crash left behind.
TEST_F(MediaNTTest, ACommittedPropertyFileIsReplacedNotRewritten) {
    Mount();
    CProp first;
    first.SetUniqueID(Id(0x30));
    first.SetDocumentName("Invoice 7");
    ASSERT_EQ(volume_.WritePropertyFile(0x25, first, FALSE), 0);
    std::string file = root_ + "/DOCS/3/4/25.BVK";
    std::ifstream before(file, std::ios::binary);
    std::string oldText(std::istreambuf_iterator<char>(before), {});
    // A hard link is a second name for the same file. Writing in place would change the text seen
    // through it, while a rename over 25.BVK moves only that name and leaves the link with the old
    // text.
    fs::create_hard_link(file, root_ + "/old-link");
    // The temporary stream is closed at the end of the statement, so the stale file is complete
    // before the next write meets it.
    std::ofstream(root_ + "/DOCS/3/4/25.BVL") << "left by a crash";

    CProp second;
    second.SetUniqueID(Id(0x30));
    second.SetDocumentName("Invoice 8");
    ASSERT_EQ(volume_.WritePropertyFile(0x25, second, FALSE), 0);
    std::ifstream link(root_ + "/old-link", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(link), {}), oldText);
    CProp read;
    ASSERT_EQ(volume_.ReadPropertyFile(0x25, &read, FALSE), 0);
    EXPECT_STREQ(read.Fields().documentName, "Invoice 8");
    EXPECT_FALSE(fs::exists(root_ + "/DOCS/3/4/25.BVL"));
}

// Records the folders whose entries are flushed, answering each with
// `failWith`, until stopped or the end of the case.
struct FolderFlushes {
    FolderFlushes() {
        // The lambda has no captures, so what it records and answers must be static. Folders are
        // noted even when the answer is a failure.
        SetFolderFlushFault([](const char* folder) -> DWORD {
            flushed.push_back(folder);
            return failWith;
        });
    }
    ~FolderFlushes() { Stop(); }
    // A copy would remove the hook in its destructor while the first object still relied on it.
    FolderFlushes(const FolderFlushes&) = delete;
    FolderFlushes& operator=(const FolderFlushes&) = delete;
    void Stop() { SetFolderFlushFault(nullptr); }

    // Both values are shared by all objects and outlive them, so each case clears the list and
    // sets the answer before the call it checks.
    static inline std::vector<std::string> flushed;
    static inline DWORD failWith = 0;
};

// Whoever finds a document folder made, not only its maker, flushes the
// folder's entry in its parent before going on; a failed flush takes the
// volume out of use.
TEST_F(MediaNTTest, AFoundDocumentFolderIsFlushedInItsParentToo) {
    FolderFlushes flushes;
    struct Case {
        const char* name;
        bool exists;
        DWORD fault;
        LONG status;
    } cases[] = {
        {"made here", false, 0, 0},
        {"found made", true, 0, 0},
        {"found made, flush fails", true, ERROR_IO_DEVICE, static_cast<LONG>(ERROR_IO_DEVICE)},
    };
    Mount();
    for (const Case& c : cases) {
        fs::remove_all(root_ + "/DOCS/3");
        if (c.exists) fs::create_directories(root_ + "/DOCS/3");
        flushes.flushed.clear();
        flushes.failWith = c.fault;
        // Clears the reason code, so that the value compared below comes from this case alone.
        volume_.StopUse(0);
        EXPECT_EQ(volume_.CreateDocumentFolder("\\3"), c.status) << c.name;
        // A folder's entry lives in its parent, so DOCS is the folder flushed, not the new one. It
        // is flushed exactly once, whether folder 3 was made or found.
        EXPECT_EQ(flushes.flushed, std::vector<std::string>{"E:\\BVServer\\DOCS"}) << c.name;
        EXPECT_EQ(volume_.GetStopUseCode(), c.status) << c.name;
        // A failed flush does not take the folder back; only the volume is put out of use.
        EXPECT_TRUE(fs::is_directory(root_ + "/DOCS/3")) << c.name;
    }
    flushes.Stop();
    volume_.StopUse(0);
}

// A property file written to the modify folder is flushed with its folder
// entry before the write reports success; a failed flush is the write's
// failure, never success.
TEST_F(MediaNTTest, AModifiedPropertyFileIsFlushedWithItsFolder) {
    FolderFlushes flushes;
    struct Case {
        const char* name;
        DWORD fault;
        LONG status;
    } cases[] = {
        {"flushed", 0, 0},
        {"flush fails", ERROR_IO_DEVICE, static_cast<LONG>(ERROR_IO_DEVICE)},
    };
    Mount();
    CProp record;
    record.SetUniqueID(Id(0x30));
    record.SetDocumentName("Invoice 9");
    for (const Case& c : cases) {
        flushes.flushed.clear();
        flushes.failWith = c.fault;
        EXPECT_EQ(volume_.WritePropertyFile(0x25, record, TRUE), c.status) << c.name;
        // One flush, of MODDOCS, happens in both cases. The second case writes over the file of
        // the first, so replacing an existing file needs the flush as much as making one.
        EXPECT_EQ(flushes.flushed, std::vector<std::string>{"E:\\BVServer\\MODDOCS"}) << c.name;
    }
}

// One new document through every step on a real folder: the stream's
// modify file, the intent on disk, the move, the freed slot; then a second
// volume object reads the record from disk and the data back.
TEST_F(MediaNTTest, ADocumentWrittenAndCommittedIsReadBackByANewVolume) {
    Mount();
    // The first number of a new volume is 0, so the document ends up as DOCS\0\0\0.IMG.
    DWORD n = volume_.NextImageNumber();
    char folder[20];
    ASSERT_EQ(volume_.GetDocumentPath(n, folder, sizeof folder, TRUE), 0);
    TestCopy copy(&volume_, n);
    Stream s(&copy, "IMG");
    std::string path;
    ASSERT_EQ(s.Open(STREAM_MODE_CREATE, nullptr, &path), 0);
    std::string data(5000, 'x');
    // Open has already made the file and returned its path, hence OPEN_EXISTING. The data goes in
    // through a handle of the test's own, opened with shared access and closed before the stream
    // is.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
    CloseHandle(h);
    ASSERT_EQ(s.Close(STREAM_MODE_CREATE, nullptr), 0);
    uquad oldSize, newSize;
    FILETIME tla, tlm;
    // The stream returns the tla before the tlm, while the volume's PreCommit takes the tlm first.
    // Both are FILETIME, so swapping them would compile without complaint.
    ASSERT_EQ(s.PreCommit(&oldSize, &newSize, &tla, &tlm), 0);
    EXPECT_EQ(newSize.Quad(), 5000u);
    // The exact size, 5000, and the allocated size, 8192, are passed separately. The ledger is
    // charged with the allocated one, as the counters read back below show.
    ASSERT_EQ(volume_.PreCommit(IntentCreate, Id(0x50), n, oldSize, newSize, 0, 8192, tlm, tla, 0),
              0);
    // The intent must be on disk before PostCommit moves the file. If the process stopped between
    // the two, the record would still name the document and its intent. Commit comes after the
    // move, as it frees that slot.
    ASSERT_EQ(volume_.FlushConfig(FALSE, nullptr), 0);
    EXPECT_EQ(OnDisk().slots[0].intent, static_cast<DWORD>(IntentCreate));
    ASSERT_EQ(s.PostCommit(IntentCreate), 0);
    ASSERT_EQ(volume_.Commit(Id(0x50)), 0);
    ASSERT_EQ(volume_.FlushConfig(TRUE, nullptr), 0);
    // Detaches the first volume object from the drive, because a second one is about to use the
    // same drive.
    on_.drive.SetVolume(nullptr);

    FreshVolume again(on_.drive, on_.set);
    MediaNT& v = *again.volume;
    BOOL invalid = TRUE;
    ASSERT_EQ(v.ReadConfig(FALSE, &invalid, FALSE), 0);
    ASSERT_FALSE(invalid);
    VolumeConfig r;
    ASSERT_TRUE(v.GetConfig(&r));
    EXPECT_EQ(r.openIntents, 0u);
    EXPECT_EQ(r.slots[0], IntentSlot{});
    EXPECT_EQ(r.documentCount, 1u);
    EXPECT_EQ(r.lastImageNumber, n);
    EXPECT_EQ(r.space.ungroomedBoth.Quad(), 8192u);
    EXPECT_EQ(r.space.deleted.Quad(), (1ull << 30) - 8192);
    v.SetState(VOLUME_STATE_MOUNTED, &on_.drive);
    TestCopy copyAgain(&v, n);
    Stream reader(&copyAgain, "IMG");
    // Open takes the expected time by pointer, so it gets a copy and tlm itself stays as the
    // stream reported it.
    FILETIME expected = tlm;
    ASSERT_EQ(reader.Open(STREAM_MODE_READ, &expected, &path), 0);
    EXPECT_EQ(reader.GetNewSize().Quad(), 5000u);
    ASSERT_EQ(reader.Close(STREAM_MODE_READ, nullptr), 0);
    std::ifstream in(root_ + "/DOCS/0/0/0.IMG", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);
    // The commit moved the file rather than copying it, so nothing is left in the modify folder.
    EXPECT_TRUE(fs::is_empty(root_ + "/MODDOCS"));
}

}  // namespace
