#include "hss/mednt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "fatal_trace.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/home.h"
#include "support/test_home.h"
#include "tqmisc/cprop.h"
#include "tqqe/tqstring.h"
#include "volume_fixture.h"

namespace {

namespace fs = std::filesystem;

uquad Q(ULONGLONG v) {
    return uquad::FromQuad(v);
}
FILETIME T(ULONGLONG v) {
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

Uuid Id(BYTE first) {
    Uuid u;
    for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<BYTE>(first + i);
    return u;
}

// A hard-disk volume "E:\BVServer" whose record names VOL001 in Archive.
class VolumeTest : public HomeTest {
  public:
    void SetUp() override {
        root_ = HomePath("drives/E/BVServer");
        fs::create_directories(root_ + "/DOCS");
        fs::create_directories(root_ + "/MODDOCS");
    }

    VolumeConfig Record() {
        VolumeConfig r;
        SetVolumeConfigText(r.volumeName, sizeof r.volumeName, "VOL001");
        SetVolumeConfigText(r.volsetName, sizeof r.volsetName, "Archive");
        SetVolumeConfigText(r.rootFolder, sizeof r.rootFolder, "\\BVServer");
        r.stamp = r.stampCopy = 0x01D9000000000000ull;
        r.space.deleted = Q(1ull << 30);
        r.space.maxCreates = r.space.maxAllowed = Q(1ull << 30);
        return r;
    }

    void WriteRecord(const VolumeConfig& r) { WriteBytes(Encoded(r)); }

    static std::vector<BYTE> Encoded(const VolumeConfig& r) {
        std::vector<BYTE> bytes(VOLCFG_BYTES);
        EncodeVolumeConfig(r, bytes.data());
        return bytes;
    }

    void WriteBytes(const std::vector<BYTE>& bytes) {
        std::ofstream(root_ + "/BVTQVOL.CFG", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    VolumeConfig OnDisk() {
        std::ifstream in(root_ + "/BVTQVOL.CFG", std::ios::binary);
        std::vector<BYTE> bytes(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(bytes.size(), VOLCFG_BYTES);
        bytes.resize(VOLCFG_BYTES);
        VolumeConfig r;
        DecodeVolumeConfig(bytes.data(), &r);
        return r;
    }

    // Reads the record, loads its space and mounts the volume.
    void Mount() {
        WriteRecord(Record());
        BOOL invalid = TRUE;
        ASSERT_EQ(volume_.ReadConfig(FALSE, &invalid, FALSE), 0);
        ASSERT_FALSE(invalid);
        VolumeConfig r;
        ASSERT_TRUE(volume_.GetConfig(&r));
        volume_.GetLedger()->Add(r.space, FALSE);
        volume_.SetState(VOLUME_STATE_MOUNTED, &on_.drive);
    }

    LONG Pre(DWORD intent, BYTE id, DWORD oldAllocated, DWORD newAllocated, WORD flags = 0) {
        return volume_.PreCommit(intent, Id(id), id, Q(oldAllocated), Q(newAllocated), oldAllocated,
                                 newAllocated, T(0x01D9000000000100ull), T(0x01D9000000000200ull),
                                 flags);
    }

    std::string root_;
    VolumeOnDrive on_;
    MediaNT& volume_ = *on_.volume;
};

TEST_F(VolumeTest, ReadConfigRefusesWhatIsNotThisVolumesRecord) {
    using Field = void (*)(VolumeConfig&);
    using Bytes = void (*)(std::vector<BYTE>&);
    struct Case {
        const char* name;
        Field field;
        Bytes bytes;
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
        FreshVolume fresh(on_.drive, on_.set);
        MediaNT& v = *fresh.volume;
        BOOL invalid = 2;
        EXPECT_EQ(v.ReadConfig(FALSE, &invalid, c.backupExpected, c.recovery), c.status) << c.name;
        EXPECT_EQ(invalid, c.invalid) << c.name;
        EXPECT_FALSE(fs::exists(root_ + "/BVTQVOL.CFH")) << c.name;
    }
}

TEST_F(VolumeTest, MissingRecordIsCreatedOnlyWhenAsked) {
    BOOL invalid = FALSE;
    EXPECT_EQ(volume_.ReadConfig(FALSE, &invalid, FALSE), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(invalid);
    EXPECT_FALSE(fs::exists(root_ + "/BVTQVOL.CFG"));
    EXPECT_EQ(volume_.ReadConfig(TRUE, &invalid, FALSE), 0);
    EXPECT_TRUE(invalid);
    EXPECT_EQ(fs::file_size(root_ + "/BVTQVOL.CFG"), 0u);
}

TEST_F(VolumeTest, IntentIsOnDiskAfterFlushAndFreedByCommit) {
    Mount();
    ASSERT_EQ(Pre(IntentCreate, 0x40, 0, 8192), 0);
    FILETIME stamp = T(0x01D9123456789ABCull);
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
    EXPECT_EQ(disk.space.deleted.Quad(), (1ull << 30) - 8192);
    EXPECT_EQ(volume_.PendingChanges(), 0u);

    ASSERT_EQ(volume_.Commit(Id(0x40)), 0);
    disk = OnDisk();
    EXPECT_EQ(disk.openIntents, 0u);
    EXPECT_EQ(disk.slots[0], IntentSlot{});
    EXPECT_FALSE(fs::exists(root_ + "/BVTQVOL.CFH"));

    ASSERT_EQ(volume_.FlushConfig(TRUE, nullptr), 0);
    EXPECT_EQ(volume_.GetState(), static_cast<DWORD>(VOLUME_STATE_IN_DRIVE));
}

TEST_F(VolumeTest, IntentsMoveTheLedgerAndDocumentCount) {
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
        {"write an ungroomed copy",
         IntentWrite,
         4096,
         8192,
         0,
         {Q(4096), Q(4096), Q(0), Q((1ull << 30) - 8192), Q(1ull << 30), Q(1ull << 30)},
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
        v.GetLedger()->Add(r.space, FALSE);
        v.SetState(VOLUME_STATE_MOUNTED, &on_.drive);
        ASSERT_EQ(v.PreCommit(c.intent, Id(1), 1, Q(c.oldAllocated), Q(c.newAllocated),
                              c.oldAllocated, c.newAllocated, T(1), T(2), c.flags),
                  0)
            << c.name;
        SpaceRecord got;
        v.GetLedger()->GetCounts(&got);
        EXPECT_TRUE(got == c.want) << c.name;
        VolumeConfig mem;
        v.GetConfig(&mem);
        EXPECT_EQ(mem.documentCount, c.documents) << c.name;
        EXPECT_EQ(v.PendingChanges(), 1u) << c.name;
    }
}

TEST_F(VolumeTest, BrokenCommitsAreFatal) {
    struct Case {
        const char* name;
        std::function<void(VolumeTest&)> run;
        const char* report;
    } cases[] = {
        {"create shrinking", [](VolumeTest& t) { t.Pre(IntentCreate, 1, 8192, 4096); },
         "allocating less"},
        {"delete keeping size", [](VolumeTest& t) { t.Pre(IntentDelete, 1, 4096, 4096); },
         "nonzero delete"},
        {"write to nothing", [](VolumeTest& t) { t.Pre(IntentWrite, 1, 4096, 0); }, "zero size"},
        {"unknown intent", [](VolumeTest& t) { t.Pre(9, 1, 4096, 4096); }, "intent"},
        {"zero tlm",
         [](VolumeTest& t) {
             t.volume_.PreCommit(IntentCreate, Id(1), 1, Q(0), Q(1), 0, 1, T(0), T(1), 0);
         },
         "zero tlm"},
        {"commit without precommit", [](VolumeTest& t) { t.volume_.Commit(Id(7)); }, "commit recs"},
    };
    Mount();
    for (const Case& c : cases)
        EXPECT_DEATH((TraceReportsToStderr(), c.run(*this)), c.report) << c.name;
}

TEST_F(VolumeTest, CommitFreesTheFirstSlotOfTheDocument) {
    Mount();
    ASSERT_EQ(Pre(IntentCreate, 1, 0, 4096), 0);
    ASSERT_EQ(Pre(IntentCreate, 2, 0, 4096), 0);
    ASSERT_EQ(Pre(IntentWrite, 1, 4096, 8192), 0);
    ASSERT_EQ(volume_.Commit(Id(1)), 0);
    VolumeConfig disk = OnDisk();
    EXPECT_EQ(disk.slots[0].intent, static_cast<DWORD>(IntentNone));
    EXPECT_EQ(disk.slots[1].intent, static_cast<DWORD>(IntentCreate));
    EXPECT_EQ(disk.slots[2].intent, static_cast<DWORD>(IntentWrite));
    EXPECT_EQ(disk.openIntents, 2u);
}

// ctest runs each case in its own process, so the virtual clock is this
// case's alone; the 23rd writer is seen parked in its timed wait.
TEST_F(VolumeTest, TwentyThirdPreCommitWaitsForAFreeSlot) {
    ScopedVirtualClock clock;
    Mount();
    for (int i = 0; i < 22; ++i)
        ASSERT_EQ(Pre(IntentCreate, static_cast<BYTE>(i * 16), 0, 4096), 0) << i;
    std::atomic<LONG> status{-1};
    std::thread late([&] { status = Pre(IntentCreate, 0xF1, 0, 4096); });
    WaitForTimedWaiters(1);
    EXPECT_EQ(status.load(), -1);
    ASSERT_EQ(volume_.Commit(Id(5 * 16)), 0);
    late.join();
    EXPECT_EQ(status.load(), 0);
    VolumeConfig r;
    volume_.GetConfig(&r);
    EXPECT_EQ(r.openIntents, 22u);
    EXPECT_EQ(0, std::memcmp(r.slots[5].documentId, Id(0xF1).bytes, 16));

    std::thread timedOut([&] { status = Pre(IntentCreate, 0xE1, 0, 4096); });
    WaitForTimedWaiters(1);
    AdvanceVirtualClock(COMMIT_WAIT_MS);
    timedOut.join();
    EXPECT_EQ(status.load(), static_cast<LONG>(ERROR_TIMEOUT));
    volume_.GetConfig(&r);
    EXPECT_EQ(r.openIntents, 22u);
}

TEST_F(VolumeTest, ImageNumbersRunFromZeroToTheLastBeforeAllOnes) {
    Mount();
    EXPECT_EQ(volume_.NextImageNumber(), 0u);
    EXPECT_EQ(volume_.NextImageNumber(), 1u);
    volume_.SetImageNumber(0xFFFFFFFDu);
    EXPECT_EQ(volume_.NextImageNumber(), 0xFFFFFFFEu);
    EXPECT_DEATH((TraceReportsToStderr(), volume_.NextImageNumber()), "imguid wrapped");
    EXPECT_DEATH((TraceReportsToStderr(), volume_.SetImageNumber(0xFFFFFFFFu)), "imguid wrapped");
    ASSERT_EQ(volume_.FlushConfig(FALSE, nullptr), 0);
    EXPECT_EQ(OnDisk().lastImageNumber, 0xFFFFFFFEu);
}

TEST_F(VolumeTest, DocumentNumbersChooseTheirFolders) {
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
        char path[20];
        EXPECT_EQ(volume_.GetDocumentPath(c.n, path, sizeof path, TRUE), 0) << c.n;
        EXPECT_STREQ(path, c.folder) << c.n;
        EXPECT_EQ(ShortNameToHex(c.n), c.hex) << c.n;
        std::string linux = c.folder;
        for (char& ch : linux)
            if (ch == '\\') ch = '/';
        EXPECT_TRUE(fs::is_directory(root_ + "/DOCS" + linux)) << c.n;
    }
}

TEST_F(VolumeTest, AFolderThatCannotBeMadeStopsUse) {
    Mount();
    fs::remove_all(root_ + "/DOCS");
    char path[20];
    LONG status = volume_.GetDocumentPath(0x25, path, sizeof path, TRUE);
    EXPECT_EQ(status, static_cast<LONG>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(volume_.GetStopUseCode(), status);
}

TEST_F(VolumeTest, PropertyFilesRoundTripAndFallBackToTheDocumentFolder) {
    Mount();
    CProp written;
    written.SetUniqueID(Id(0x30));
    written.SetDocumentName("Invoice 7");
    written.SetAllKw("paid");
    written.SetPageCount(3);
    ASSERT_EQ(volume_.WritePropertyFile(0x25, written, FALSE), 0);

    CQString table;
    ASSERT_EQ(written.ToTable(table, PROP_TABLE_BOTH, nullptr), 0u);
    std::ifstream in(root_ + "/DOCS/3/4/25.BVK", std::ios::binary);
    std::string file(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(file, std::string(table.GetText(), table.GetLength()));
    EXPECT_NE(file.find('\r'), std::string::npos);
    EXPECT_NE(file.back(), '\n');

    struct Case {
        const char* name;
        DWORD n;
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
    ASSERT_EQ(volume_.WritePropertyFile(0x25, newer, TRUE), 0);
    CProp read;
    ASSERT_EQ(volume_.ReadPropertyFile(0x25, &read, TRUE), 0);
    EXPECT_STREQ(read.Fields().documentName, "Invoice 8");
    ASSERT_EQ(volume_.ReadPropertyFile(0x25, &read, FALSE), 0);
    EXPECT_STREQ(read.Fields().documentName, "Invoice 7");
}

}  // namespace
