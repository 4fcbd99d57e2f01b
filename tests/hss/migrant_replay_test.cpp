// ctest-labels: peer
// ctest-fixtures: pgcluster
// The migration engine's replay of a volume's intent log on both real
// backends: commits that died after their intents were recorded (a
// rewrite, a create and a copy's delete) are replayed in slot order at the
// next mount, from a fresh object cache as a restarted server has it; a
// replay that fails through the fault seam keeps its slot and its MODDOCS
// files, and the mount after finishes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hss/migrant.h"
#include "migrant_fixture.h"
#include "tqmisc/convert.h"

namespace {

class LogRecoveryReplay : public MigrantTestBase {
  protected:
    void SetUp() override { StartUp("replay"); }
    void TearDown() override {
        SetLogReplayFunction(nullptr);
        MigrantTestBase::TearDown();
    }

    std::string Hex(DWORD shortName) { return ShortNameToHex(shortName); }
    std::string DocsFolder(DWORD shortName) {
        char folder[24];
        EXPECT_EQ(volume_->GetDocumentPath(shortName, folder, sizeof folder, TRUE), 0);
        std::string path = root_ + "/DOCS" + folder;
        for (char& c : path)
            if (c == '\\') c = '/';
        return path;
    }
    // A commit of the document that stopped once its intent was on disk:
    // the modify files (the property file naming `named`) and the slot.
    // The logged time is the newest file's, as a commit takes it.
    ULONGLONG Crashed(DWORD intent, const Uuid& id, DWORD shortName, const std::string& img,
                      const Uuid& named, const char* name) {
        ULONGLONG tlm = 0;
        const std::string moddocs = root_ + "/MODDOCS/" + Hex(shortName);
        uquad newBytes = uquad::FromQuad(0);
        if (intent != IntentDelete) {
            std::ofstream(moddocs + ".IMG", std::ios::binary) << img;
            CProp sheet = NewSheet(named, name);
            DWORD written = 0;
            EXPECT_EQ(
                sheet.WriteFile((moddocs + ".BVK").c_str(), &written, PROP_TABLE_BOTH, nullptr),
                0u);
            newBytes = uquad::FromQuad(img.size() + written);
            for (const char* ext : {".IMG", ".BVK"}) {
                WIN32_FIND_DATAA found;
                HANDLE find = FindFirstFileA(
                    ("E:\\BVServer\\MODDOCS\\" + Hex(shortName) + ext).c_str(), &found);
                EXPECT_NE(find, INVALID_HANDLE_VALUE);
                if (find == INVALID_HANDLE_VALUE) continue;
                FindClose(find);
                tlm = std::max(tlm, FileTimeToQuad(found.ftLastWriteTime));
            }
        }
        if (tlm == 0) {
            FILETIME now;
            GetSystemTimeAsFileTime(&now);
            tlm = FileTimeToQuad(now);
        }
        const DWORD allocated = intent == IntentDelete ? 0 : 2 * 4096;
        const DWORD before = intent == IntentCreate ? 0 : 2 * 4096;
        EXPECT_EQ(volume_->PreCommit(intent, id, shortName, uquad::FromQuad(before ? 20 : 0),
                                     newBytes, before, allocated, FileTimeFromUInt64(tlm),
                                     FileTimeFromUInt64(tlm), COPY_FLAG_DIRTY),
                  0);
        EXPECT_EQ(volume_->FlushConfig(FALSE, nullptr), 0);
        return tlm;
    }
    // The server stops: every document leaves the cache.
    void Restart() {
        held_.clear();
        cache_->Flush(TRUE);
        cache_.reset();
        cache_ = std::make_unique<OCache>(8, 0);
    }
    LONG Mount() {
        calls.clear();
        SetLogReplayFunction([](Volume* v, const LoggedIntent& logged) noexcept -> LONG {
            calls.push_back(logged.shortName);
            return ReplayLoggedIntent(v, logged);
        });
        return volume_->RecoverLog();
    }
    DWORD Rows(const Uuid& id, ImmigrantRow* rows = nullptr) {
        ImmigrantRow mine[MIGRANT_COPIES];
        DWORD n = MIGRANT_COPIES;
        EXPECT_EQ(Migrant::ReadImmigrantRows(id, &n, rows ? rows : mine), 0);
        return n;
    }
    std::string ReadBack(const Uuid& id) {
        Migrant* m = Acquire(id);
        EXPECT_EQ(m->Initialize(nullptr, TRUE), 0);
        std::string bytes;
        EXPECT_EQ(Read(m, "IMG", &bytes), 0);
        return bytes;
    }

    static inline std::vector<DWORD> calls;
};

TEST_P(LogRecoveryReplay, ThreeDeadCommitsAreReplayedInSlotOrderAndAFailureWaitsForTheNextMount) {
    // A: stored, then rewritten; C: stored, then its copy deleted; B: a new
    // document never stored.
    const Uuid a = MigrantDocument(0x61), b = MigrantDocument(0x62), c = MigrantDocument(0x63);
    DWORD nameA = 0, nameC = 0;
    for (auto [id, name] : {std::pair{a, &nameA}, std::pair{c, &nameC}}) {
        Migrant* m = Acquire(id);
        CProp sheet = NewSheet(id, "Stored");
        ASSERT_EQ(m->Initialize(&sheet, TRUE), HSM_ERROR_NOT_STORED);
        FILETIME token{};
        ASSERT_EQ(Save(m, IntentCreate, &token, "version 1", "BVK"), 0);
        *name = m->GetCopy(0)->GetShortName();
    }
    const DWORD nameB = nameC + 1;
    const ULONGLONG tlm = Crashed(IntentWrite, a, nameA, "version 2", a, "Rewritten");
    Sleep(20);
    const ULONGLONG tlmB = Crashed(IntentCreate, b, nameB, "new document", b, "Created");
    {
        Migrant* m = Acquire(c);
        ASSERT_EQ(m->Initialize(nullptr, TRUE), 0);
        FILETIME token{};
        // No passports here: the mark is set, the delete migration cannot
        // start, and the copy's delete transaction is the crashed one.
        ASSERT_EQ(m->DocumentDelete(&token, FALSE), 0);
    }
    Crashed(IntentDelete, c, nameC, "", c, "");
    ASSERT_EQ(UsedSlotsOnDisk(), 3u);
    Restart();

    // One of B's moves fails: its slot and the file not moved wait.
    {
        char folder[24];
        ASSERT_EQ(volume_->GetDocumentPath(nameB, folder, sizeof folder, TRUE), 0);
        ArmedFault fault({FaultCall::FileRename, std::string("E:\\BVServer\\DOCS") + folder, 1, 1,
                          ERROR_ACCESS_DENIED});
        ASSERT_EQ(Mount(), HSM_ERROR_LOG_RECOVERY);
        EXPECT_EQ(fault.Fired(), 1u);
    }
    volume_->StopUse(0);
    EXPECT_EQ(calls, (std::vector<DWORD>{nameA, nameB, nameC}));
    EXPECT_EQ(UsedSlotsOnDisk(), 1u);
    EXPECT_EQ(FilesIn("MODDOCS"), 1u);
    for (auto& e : std::filesystem::directory_iterator(root_ + "/MODDOCS"))
        EXPECT_EQ(e.path().stem().string(), Hex(nameB));
    EXPECT_EQ(ReadBack(a), "version 2");
    CProp row;
    ASSERT_EQ(row.Load(a), 0u);
    EXPECT_EQ(CompareFileTimes(row.Fields().dateMostRecentUpdate, FileTimeFromUInt64(tlm)), 0);
    EXPECT_STREQ(row.Fields().documentName, "Rewritten");
    EXPECT_EQ(Rows(c), 0u);
    EXPECT_EQ(row.Load(c), static_cast<DWORD>(HSM_ERROR_DOCUMENT_NOT_FOUND));
    EXPECT_FALSE(std::filesystem::exists(DocsFolder(nameC) + "/" + Hex(nameC) + ".IMG"));

    Restart();
    ASSERT_EQ(Mount(), 0);
    EXPECT_EQ(calls, (std::vector<DWORD>{nameB}));
    EXPECT_EQ(UsedSlotsOnDisk(), 0u);
    EXPECT_EQ(FilesIn("MODDOCS"), 0u);
    EXPECT_EQ(ReadBack(b), "new document");
    ImmigrantRow rows[MIGRANT_COPIES];
    ASSERT_EQ(Rows(b, rows), 1u) << "the create's copy row is inserted";
    EXPECT_EQ(rows[0].shortName, nameB);
    EXPECT_EQ(CompareFileTimes(rows[0].tlm, FileTimeFromUInt64(tlmB)), 0);
    ASSERT_EQ(row.Load(b), 0u);
    EXPECT_STREQ(row.Fields().documentName, "Created");
    EXPECT_EQ(row.Fields().size,
              static_cast<DWORD>(
                  std::filesystem::file_size(DocsFolder(nameB) + "/" + Hex(nameB) + ".IMG") +
                  std::filesystem::file_size(DocsFolder(nameB) + "/" + Hex(nameB) + ".BVK")));
    Restart();
    ASSERT_EQ(Mount(), 0);
    EXPECT_TRUE(calls.empty());
}

TEST_P(LogRecoveryReplay, APropertyFileNamingAnotherDocumentOrNoStreamsFailTheReplay) {
    const Uuid a = MigrantDocument(0x64), other = MigrantDocument(0x65);
    Crashed(IntentCreate, a, 0x300, "stray", other, "Other");
    Restart();
    EXPECT_EQ(Mount(), HSM_ERROR_LOG_RECOVERY);
    EXPECT_EQ(UsedSlotsOnDisk(), 1u);
    CProp row;
    EXPECT_EQ(row.Load(other), static_cast<DWORD>(HSM_ERROR_DOCUMENT_NOT_FOUND));
    EXPECT_EQ(row.Load(a), static_cast<DWORD>(HSM_ERROR_DOCUMENT_NOT_FOUND));
    EXPECT_EQ(Rows(a), 0u);
    EXPECT_EQ(FilesIn("MODDOCS"), 2u);

    // With its files gone the slot names no stream at all.
    std::filesystem::remove_all(root_ + "/MODDOCS");
    std::filesystem::create_directories(root_ + "/MODDOCS");
    Restart();
    EXPECT_EQ(Mount(), HSM_ERROR_LOG_RECOVERY);
    EXPECT_EQ(UsedSlotsOnDisk(), 1u);
    EXPECT_EQ(Rows(a), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, LogRecoveryReplay,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
