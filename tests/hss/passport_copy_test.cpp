// ctest-labels: peer
// ctest-fixtures: pgcluster
// The copy step of a passport against the drive it writes to, on both real
// backends: a Clean onto a drive whose quota is smaller than the document
// (the volume's ledger still has room) fails in the copy, leaves no
// destination copy, files or row, and takes the destination out of use;
// and a Clean with the times check on (TLMCrash) completes, the copy
// keeping the source's times to the tick, while a copy whose time the
// platform moved ends the server with 12569 (and passes with the check
// off).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "passport_fixture.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/registry.h"
#include "support/fatal_trace.h"
#include "tqmisc/convert.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstatus.h"

namespace {

const FILETIME kNone = QuadToFileTime(MIGRATE_NO_DEADLINE);
constexpr char kQuotaKey[] = "SOFTWARE\\Tessard\\Platform\\DriveQuota";

size_t FilesBelow(const std::string& folder) {
    size_t n = 0;
    if (!std::filesystem::exists(folder)) return 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(folder))
        n += e.is_regular_file() ? 1 : 0;
    return n;
}

class PassportCopy : public PassportTestBase {
  protected:
    void SetUp() override { StartUp("passcopy"); }
    void TearDown() override {
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kQuotaKey, 0, KEY_ALL_ACCESS, &key) ==
            ERROR_SUCCESS) {
            RegDeleteValueA(key, "G:");
            RegCloseKey(key);
        }
        Settings::Debug::TLMCrash.SetText("false");
        PassportTestBase::TearDown();
    }
    static Immigrant* Level(Migrant* m, WORD level) { return m->GetImmigrantAtLevel(level); }
    // The archive drive G: holds this many bytes.
    static void Quota(DWORD bytes) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kQuotaKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, "G:", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&bytes),
                                 sizeof bytes),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

TEST_P(PassportCopy, ACopyFailingOnAFullDriveLeavesNoDestinationAndStopsItsUse) {
    const Uuid id = MigrantDocument(21);
    Migrant* m = Created(id, std::string(2u << 20, 'f'), "OnClean");
    Immigrant* source = Level(m, 0);
    const std::string img = FileOf(source, "IMG");
    const size_t before =
        FilesBelow(archiveRoot_ + "/DOCS") + FilesBelow(archiveRoot_ + "/MODDOCS");
    Quota(1u << 20);
    ASSERT_EQ(source->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNone), 0);
    RunAll();
    EXPECT_EQ(Level(m, 1), nullptr) << "no destination copy is left";
    EXPECT_EQ(Level(m, 0), source);
    EXPECT_EQ(m->GetCopyCount(), 1u);
    EXPECT_TRUE(std::filesystem::exists(img));
    ImmigrantRow rows[MIGRANT_COPIES];
    EXPECT_EQ(Rows(id, rows), 1u);
    EXPECT_EQ(FilesBelow(archiveRoot_ + "/DOCS") + FilesBelow(archiveRoot_ + "/MODDOCS"), before)
        << "nothing of the copy stays on the full drive";
    const LONG stopped = arc1_->GetStopUseCode();
    EXPECT_TRUE(stopped == static_cast<LONG>(ERROR_DISK_FULL) ||
                stopped == TQ_ERROR_SERVER_DISK_FULL)
        << stopped;
    EXPECT_EQ(m->GetActiveMigrations(), 0);
    EXPECT_EQ(HsmStatistics.HsmPassports.load(), 0u);
}

TEST_P(PassportCopy, WithTheTimesCheckOnACleanCompletesAndTheCopyKeepsTheSourcesTimes) {
    Settings::Debug::TLMCrash.SetText("true");
    const Uuid id = MigrantDocument(22);
    Migrant* m = Created(id, std::string(70000, 't'), "OnClean");
    Immigrant* source = Level(m, 0);
    ASSERT_EQ(source->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNone), 0);
    RunAll();
    Immigrant* outer = Level(m, 1);
    ASSERT_NE(outer, nullptr);
    for (const char* stream : {"IMG", "BVK"}) {
        struct stat from {
        }, to{};
        ASSERT_EQ(stat(FileOf(source, stream).c_str(), &from), 0) << stream;
        ASSERT_EQ(stat(FileOf(outer, stream).c_str(), &to), 0) << stream;
        EXPECT_EQ(from.st_mtim.tv_sec, to.st_mtim.tv_sec) << stream;
        EXPECT_EQ(from.st_mtim.tv_nsec, to.st_mtim.tv_nsec) << stream;
    }
    EXPECT_EQ(m->GetActiveMigrations(), 0);
}

TEST_P(PassportCopy, ACopyWhoseTimeMovedEndsTheServerOnlyWithTheTimesCheckOn) {
    // The dying child starts the case afresh in a home of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FaultPlan skew;
    skew.call = FaultCall::FileCopyTime;
    skew.target = "G:\\";
    skew.times = FAULT_EVERY_TIME;
    skew.status = 2;
    {
        Settings::Debug::TLMCrash.SetText("false");
        const Uuid id = MigrantDocument(23);
        Migrant* m = Created(id, std::string(50000, 's'), "OnClean");
        ArmedFault armed(skew);
        ASSERT_EQ(Level(m, 0)->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNone), 0);
        RunAll();
        ASSERT_NE(Level(m, 1), nullptr) << "without the check the Clean completes";
        struct stat from {
        }, to{};
        ASSERT_EQ(stat(FileOf(Level(m, 0), "IMG").c_str(), &from), 0);
        ASSERT_EQ(stat(FileOf(Level(m, 1), "IMG").c_str(), &to), 0);
        EXPECT_EQ(to.st_mtim.tv_sec, from.st_mtim.tv_sec + 2) << "the seam moved the time";
    }
    Settings::Debug::TLMCrash.SetText("true");
    const Uuid id = MigrantDocument(24);
    Migrant* m = Created(id, std::string(50000, 'u'), "OnClean");
    ArmedFault armed(skew);
    ASSERT_EQ(Level(m, 0)->MigrateStart(MIGRATE_CLEAN, 1024, FALSE, kNone), 0);
    EXPECT_DEATH((TraceReportsToStderr(), RunAll()),
                 "srcTLM\\(.*\\) != destTLM\\(.*\\) at NT_copy");
}

INSTANTIATE_TEST_SUITE_P(Backends, PassportCopy,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
