// ctest-labels: peer
// ctest-fixtures: pgcluster
// The migration engine end to end on SQLite and PostgreSQL: the storage
// manager started by hssInit with level 0 on E: ("Primary") and level 1 on
// F: ("Secondary"), both drives with quotas, the real Director, Mergers,
// fixed-disk Migrator, INS agents and Comptroller; checked at the files
// (cmp, stat), the rows, the ledgers, the statistics pipe (tqpipe) and the
// log.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "engine_fixture.h"
#include "hss/comptroller.h"
#include "hss/immigrant.h"
#include "platform/environment.h"
#include "support/program_runner.h"
#include "tqmisc/convert.h"

namespace {

class MigrationEndToEnd : public EngineTestBase {};

INSTANTIATE_TEST_SUITE_P(Backends, MigrationEndToEnd,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

// Waits until the document's row on the volume satisfies the test.
bool WaitRow(const Uuid& id, Volume* v, const std::function<bool(const ImmigrantRow*)>& test,
             int seconds = 30) {
    return WaitFor(
        [&] {
            const std::vector<ImmigrantRow> rows = Rows(id);
            return test(RowOn(rows, v));
        },
        seconds);
}

TEST_P(MigrationEndToEnd, DeadlineCleanCopiesToSecondaryWithTheSameBytesAndTimes) {
    EngineConfig config;
    config.level0Values += "\"GroomDeadline\"=dword:00000001\r\n";
    if (!StartEngine("e2edeadline", config)) return;
    const Uuid id = DocumentId(1);
    const std::string img = Content(1, 20000);
    ASSERT_EQ(Store(id, img), 0);
    ASSERT_TRUE(WaitRow(id, f_, [](const ImmigrantRow* r) { return r != nullptr; }))
        << "no copy reached F:";
    ASSERT_TRUE(WaitRow(id, e_, [](const ImmigrantRow* r) { return r && r->dirty == 0; }));
    const std::vector<ImmigrantRow> rows = Rows(id);
    const ImmigrantRow* onE = RowOn(rows, e_);
    const ImmigrantRow* onF = RowOn(rows, f_);
    ASSERT_TRUE(onE && onF);
    EXPECT_EQ(onF->dirty, 1);
    for (const char* stream : {"IMG", "BVK"}) {
        const std::string a = FileOf(*onE, stream);
        const std::string b = FileOf(*onF, stream);
        ASSERT_FALSE(a.empty() || b.empty()) << stream;
        EXPECT_TRUE(SameFile(a, b)) << stream;
        EXPECT_EQ(MtimeNs(a), MtimeNs(b)) << stream;
    }
    EXPECT_TRUE(WaitFor([] { return ReadHsmWords().cleans >= 1; }));
    EXPECT_TRUE(WaitFor([] { return ReadHsmWords().passports == 0; }));
    std::string back;
    ASSERT_EQ(Fetch(id, &back), 0);
    EXPECT_EQ(back, img);
}

constexpr DWORD kDocuments = 12;
constexpr size_t kBytes = 16000;

EngineConfig LimitConfig() {
    EngineConfig c;
    // Limit grooming past 100000 bytes not groomed, until none is left.
    c.primaryBudget = "\"LimitStart\"=\"0,100000\"\r\n\"LimitEnd\"=\"0,0\"\r\n";
    c.hsmValues = "\"MaxPassports\"=dword:00000004\r\n";
    c.tuningValues = "\"OCacheFlushInterval\"=dword:00000001\r\n";
    return c;
}

TEST_P(MigrationEndToEnd, LimitGroomingCleansEveryCopyToSecondaryWithinMaxPassports) {
    if (!StartEngine("e2elimit", LimitConfig())) return;
    std::vector<Uuid> ids;
    // Grooming paused while the documents go in, then resumed: the
    // Comptroller's next pass finds the threshold passed.
    ASSERT_EQ(GetComptroller()->EnableGrooming(FALSE), 0);
    for (DWORD n = 0; n < kDocuments; ++n) {
        ids.push_back(DocumentId(n));
        ASSERT_EQ(Store(ids.back(), Content(n, kBytes)), 0) << n;
    }
    EXPECT_EQ(ReadHsmWords().groomState & 1, 0u) << "grooming disabled";
    ASSERT_EQ(GetComptroller()->EnableGrooming(TRUE), 0);
    // The peer's view while the grooming runs: never more passports than
    // MaxPassports.
    DWORD most = 0;
    bool issuing = false;
    const bool done = WaitFor([&] {
        const HsmWords w = ReadHsmWords();
        most = std::max(most, w.passports);
        issuing = issuing || (w.groomState & 2) != 0;
        for (const Uuid& id : ids) {
            const std::vector<ImmigrantRow> rows = Rows(id);
            const ImmigrantRow* e = RowOn(rows, e_);
            if (!e || e->state != 1 || e->dirty != 0 || !RowOn(rows, f_)) return false;
        }
        return w.passports == 0;
    });
    ASSERT_TRUE(done) << "grooming did not clean every document";
    const HsmWords w = ReadHsmWords();
    ASSERT_TRUE(w.ok);
    EXPECT_LE(w.maxPassports, 4u);
    EXPECT_LE(most, 4u);
    EXPECT_GE(w.cleans, kDocuments);
    EXPECT_EQ(w.groomState & 1, 1u) << "grooming enabled";
    for (DWORD n = 0; n < kDocuments; ++n) {
        const std::vector<ImmigrantRow> rows = Rows(ids[n]);
        const ImmigrantRow* e = RowOn(rows, e_);
        const ImmigrantRow* f = RowOn(rows, f_);
        ASSERT_TRUE(e && f) << n;
        EXPECT_EQ(f->dirty, 1) << n;
        EXPECT_EQ(f->state, 0) << n;
        for (const char* stream : {"IMG", "BVK"}) {
            const std::string a = FileOf(*e, stream);
            const std::string b = FileOf(*f, stream);
            ASSERT_FALSE(a.empty() || b.empty()) << n << stream;
            EXPECT_TRUE(SameFile(a, b)) << n << stream;
            EXPECT_EQ(MtimeNs(a), MtimeNs(b)) << n << stream;
        }
    }
    // The ledgers: everything on E: groomed and clean, F:'s copies dirty.
    const SpaceRecord budget = Counts(primary_->GetBudget());
    EXPECT_EQ(budget.ungroomedBoth.Quad(), 0u);
    EXPECT_EQ(budget.groomedDirty.Quad(), 0u);
    EXPECT_GT(budget.groomedClean.Quad(), kDocuments * kBytes);
    EXPECT_EQ(Counts(primary_->GetBudget()), Counts(e_->GetLedger()));
    EXPECT_EQ(PassportRowsIn("=1") + PassportRowsIn("=2"), 0u);
    EXPECT_EQ(reports_->Count("Limit Grooming initiated for budget Primary"), 1);
    EXPECT_EQ(RowsMatchFiles(), "");
}

TEST_P(MigrationEndToEnd, SpaceNeededGroomsLevelZeroAwayThenARecallAndADeleteFinishTheLife) {
    EngineConfig config = LimitConfig();
    // A 2 MB drive: below 1 MB free grooming starts and deletes groomed
    // clean copies until 1.5 MB are free.
    config.primaryQuota = 2000000;
    config.primaryBudget = "\"DeleteStart\"=\"0,1000000\"\r\n\"DeleteEnd\"=\"0,1500000\"\r\n";
    config.level0Values += "\"DuplicateDelete\"=\"SpaceNeeded\"\r\n";
    if (!StartEngine("e2espace", config)) return;
    constexpr DWORD kMany = 14;
    constexpr size_t kLarge = 90000;
    std::vector<Uuid> ids;
    ASSERT_EQ(GetComptroller()->EnableGrooming(FALSE), 0);
    for (DWORD n = 0; n < kMany; ++n) {
        ids.push_back(DocumentId(100 + n));
        ASSERT_EQ(Store(ids.back(), Content(n, kLarge)), 0) << n;
    }
    ASSERT_EQ(GetComptroller()->EnableGrooming(TRUE), 0);
    Ledger* ledger = e_->GetLedger();
    ASSERT_TRUE(WaitFor([&] {
        return Counts(ledger).deleted.Quad() >= 1500000 && ReadHsmWords().passports == 0 &&
               reports_->Count("Limit Grooming has balanced the space in volset Primary.") == 1;
    })) << "free "
        << Counts(ledger).deleted.Quad() << " budget "
        << Counts(primary_->GetBudget()).deleted.Quad() << " ungroomed "
        << Counts(ledger).ungroomedBoth.Quad() << " dirty " << Counts(ledger).groomedDirty.Quad()
        << " clean " << Counts(ledger).groomedClean.Quad();
    // The Comptroller paces the notifying Cleans and Deletes it issues; a
    // Clean whose account keeps no duplicate also leaves its follow-up Delete
    // passport alive for a while after the Clean was counted done, so the live
    // count may reach twice MaxPassports, never more.
    EXPECT_LE(ReadHsmWords().maxPassports, 2 * 4u);
    // Grooming stopped once enough was free: some documents lost their E:
    // copy with its files and live on F: alone; none was lost.
    std::vector<DWORD> nearline;
    for (DWORD n = 0; n < kMany; ++n) {
        const std::vector<ImmigrantRow> rows = Rows(ids[n]);
        const ImmigrantRow* e = RowOn(rows, e_);
        if (!e) {
            ASSERT_NE(RowOn(rows, f_), nullptr) << n;
            nearline.push_back(n);
        } else if (e->dirty == 0) {
            EXPECT_NE(RowOn(rows, f_), nullptr) << n << " clean without a copy on F:";
        }
    }
    EXPECT_EQ(reports_->Count("Limit Grooming initiated for budget Primary"), 1);
    ASSERT_FALSE(nearline.empty());
    EXPECT_EQ(RowsMatchFiles(), "");
    EXPECT_EQ(Counts(primary_->GetBudget()), Counts(ledger));

    // A read finds the document nearline; two recalls at once share one
    // passport and one event; then it reads the same bytes from E:.
    const DWORD n = nearline.front();
    std::string back;
    EXPECT_EQ(Fetch(ids[n], &back), HSM_ERROR_COMPONENT_NOT_ONLINE);
    {
        Held m(ids[n]);
        ASSERT_EQ(m->Initialize(nullptr, FALSE), 0);
        DWORD online = 9, nearlines = 0, offline = 9;
        ASSERT_EQ(m->CountCopies(&online, &nearlines, &offline, nullptr), 0);
        EXPECT_EQ(online, 0u);
        EXPECT_EQ(nearlines, 1u);
        EXPECT_EQ(offline, 0u);
    }
    const DWORD faultsBefore = ReadHsmWords().faults;
    HANDLE events[2] = {nullptr, nullptr};
    LONG results[2] = {-1, -1};
    {
        Held m(ids[n]);
        ASSERT_EQ(m->Initialize(nullptr, FALSE), 0);
        std::thread other([&] { results[1] = m->Fault(&events[1], FALSE); });
        results[0] = m->Fault(&events[0], FALSE);
        other.join();
        ASSERT_EQ(results[0], 0);
        ASSERT_EQ(results[1], 0);
        for (HANDLE h : events) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
            CloseHandle(h);
        }
        EXPECT_EQ(m->GetFaultResult(), 0);
    }
    EXPECT_TRUE(WaitFor([&] { return ReadHsmWords().passports == 0; }));
    EXPECT_EQ(ReadHsmWords().faults, faultsBefore + 1) << "one recall for both";
    ASSERT_EQ(Fetch(ids[n], &back), 0);
    EXPECT_EQ(back, Content(n, kLarge));
    const std::vector<ImmigrantRow> recalled = Rows(ids[n]);
    ASSERT_NE(RowOn(recalled, e_), nullptr);
    EXPECT_TRUE(SameFile(FileOf(*RowOn(recalled, e_), "IMG"), FileOf(*RowOn(recalled, f_), "IMG")));

    // A delete removes every copy, row and file.
    const size_t filesBefore = FilesOn("E") + FilesOn("F");
    {
        Held m(ids[n]);
        ASSERT_EQ(m->Initialize(nullptr, FALSE), 0);
        FILETIME zero{};
        ASSERT_EQ(m->DocumentDelete(&zero, FALSE), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return Rows(ids[n]).empty() && DocumentRows(ids[n]) == 0; }));
    EXPECT_TRUE(WaitFor([&] { return FilesOn("E") + FilesOn("F") == filesBefore - 4; }));
    EXPECT_EQ(RowsMatchFiles(), "");
    EXPECT_EQ(PassportRowsIn("=1") + PassportRowsIn("=2"), 0u);
    EXPECT_EQ(Counts(primary_->GetBudget()), Counts(ledger));
}

TEST_P(MigrationEndToEnd, AProcessKilledWhileGroomingConvergesAfterItsRestart) {
    EngineConfig config = LimitConfig();
    config.hsmValues = "\"MaxPassports\"=dword:00000002\r\n";
    if (!PrepareEngine("e2ekill", config)) return;
    constexpr DWORD kStored = 10;
    // The third copy into F: and every later one wait in the seam until the
    // process is killed: two Cleans done, the rest groomed and in flight.
    ChildOptions options;
    options.pipeOut = true;
    options.errFile = home_ / "child.log";
    ChildProcess child({ProgramPath("e2eengine"), "groom", std::to_string(kStored), "20000", "3"},
                       options);
    char line[64] = {};
    ASSERT_TRUE(child.Out() && std::fgets(line, sizeof line, child.Out()))
        << Slurp(home_ / "child.log");
    ASSERT_EQ(std::string(line), "stored\n") << Slurp(home_ / "child.log");
    ASSERT_TRUE(std::fgets(line, sizeof line, child.Out())) << Slurp(home_ / "child.log");
    ASSERT_EQ(std::string(line), "held\n");
    child.Stop(SIGKILL);

    // What the killed process left: copies groomed but still dirty, and a
    // deletion in progress.
    DWORD groomedDirty = 0;
    for (const ImmigrantRow& r : AllRows()) groomedDirty += r.state == 1 && r.dirty == 1;
    EXPECT_GT(groomedDirty, 0u);
    const Uuid deleted = DocumentId(kStored - 1);
    EXPECT_EQ(DocumentRows(deleted), 1u);

    ASSERT_TRUE(BringUp());
    const bool converged = WaitFor([&] {
        if (!Rows(deleted).empty() || DocumentRows(deleted) != 0) return false;
        for (DWORD n = 0; n + 1 < kStored; ++n) {
            const std::vector<ImmigrantRow> rows = Rows(DocumentId(n));
            const ImmigrantRow* e = RowOn(rows, e_);
            if (!e || e->dirty != 0 || !RowOn(rows, f_)) return false;
        }
        return ReadHsmWords().passports == 0;
    });
    ASSERT_TRUE(converged);
    EXPECT_EQ(PassportRowsIn("=1") + PassportRowsIn("=2"), 0u);
    EXPECT_EQ(RowsMatchFiles(), "");
    for (DWORD n = 0; n + 1 < kStored; ++n) {
        std::string back;
        ASSERT_EQ(Fetch(DocumentId(n), &back), 0) << n;
        EXPECT_EQ(back, Content(n, 20000)) << n;
    }
    const std::string moddocs = home_ / "drives/F/BVServer/MODDOCS";
    if (std::filesystem::exists(moddocs)) {
        EXPECT_TRUE(std::filesystem::is_empty(moddocs)) << "modify files left on F:";
    }
    EXPECT_EQ(Counts(primary_->GetBudget()), Counts(e_->GetLedger()));
}

}  // namespace
