// ctest-labels: peer concurrency
// ctest-fixtures: pgcluster
// Whole assimilations of the level-0 volume E: of a running storage manager
// (the real Director, Mergers and fixed-disk Migrator run the work items),
// on SQLite and PostgreSQL: documents on the volume whose references are in
// sync, newer, older or missing, a document the database has never seen,
// stale references with and without their document; a check-only run that
// changes nothing, a writing run that mends the rows, the document rows and
// the volume's space accounting, a run after it that finds everything in
// sync; runs stopped by a full database or a volume that cannot be mounted,
// which delete nothing; a document too large for its sheet; the agent run
// by the bureau on its own thread, and run again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/tqbureau.h"
#include "engine_fixture.h"
#include "hss/assim.h"
#include "hss/crowd.h"
#include "hss/hsmagency.h"
#include "hss/volenum.h"
#include "platform/home.h"
#include "tqmisc/convert.h"
#include "tqmisc/qestatus.h"
#include "tqqe/qeupdate.h"

namespace {

constexpr DWORD kOnVolume = 5;  // documents 1 to 5
constexpr DWORD kStale = 9;     // a reference without its document's files
constexpr DWORD kOrphan = 10;   // a reference without files or document row
constexpr ULONGLONG kHour = 36000000000ull;

class AssimilationRun : public EngineTestBase {
  protected:
    // The volume of E: holds documents 1 to 5, each with a property file
    // that is its sheet; the rows then tell the tale of each (see above).
    // full: the database shows no free room; documents are saved (their
    // claims need nothing) and every reference write is refused.
    bool Prepare(bool full = false) {
        if (!PrepareEngine("assimrun", EngineConfig())) return false;
        // A failing document is reported, not fatal.
        Settings::Debug::AssimCrash.SetText("false");
        if (full) {
            Settings::Database::FreeBytesQuery.SetText("select 0");
            Settings::Database::SpaceLimitValue.SetNumber(0);
            Settings::Database::SpaceCreateDoc.SetNumber(0);
            Settings::Database::SpaceUpdateDoc.SetNumber(0);
            Settings::Database::SpaceCreateImm.SetNumber(1);
            qeDisconnect();
            if (qeConnect(nullptr, nullptr, TRUE) != 0) return false;
        }
        if (!BringUp()) return false;
        for (DWORD n = 1; n <= kOnVolume; ++n)
            if (Store(DocumentId(n), Content(n, 3000 + 100 * n)) != 0) {
                ADD_FAILURE() << "store " << n;
                return false;
            }
        if (!WaitFor([] { return ReadHsmWords().passports == 0; })) {
            ADD_FAILURE() << "passports still run";
            return false;
        }
        // The cache forgets the documents (writing what it holds), so that
        // the rows changed below are what the run meets.
        OCache* cache = GetObjectCache();
        for (DWORD n = 1; n <= kOnVolume; ++n) {
            if (Occupant* o = cache->Acquire(DocumentId(n), OCACHE_FIND)) cache->Remove(o);
            if (cache->Acquire(DocumentId(n), OCACHE_FIND)) {
                ADD_FAILURE() << "document " << n << " stays cached";
                return false;
            }
        }
        for (DWORD n = 1; n <= kOnVolume; ++n) {
            const std::vector<ImmigrantRow> all = Rows(DocumentId(n));
            const ImmigrantRow* row = RowOn(all, e_);
            if (!row) {
                ADD_FAILURE() << "no row on E: for " << n;
                return false;
            }
            rows_[n] = *row;
            CProp sheet = EngineSheet(DocumentId(n));
            sheet.SetDocumentName(("Volume sheet " + std::to_string(n)).c_str());
            EXPECT_EQ(e_->WritePropertyFile(row->shortName, sheet, FALSE), 0);
        }
        // The documents' write times as the volume's walk reads them.
        VolumeEnumerator* walk = nullptr;
        if (e_->OpenEnumerator(&walk, nullptr) != 0) return false;
        for (DWORD n = 1; n <= kOnVolume; ++n) {
            VolumeDocumentInfo info{};
            EXPECT_EQ(walk->GetDocumentInfo(rows_[n].shortName, &info), 0);
            times_[n] = info.tlm;
            allocated_ += info.allocated;
        }
        e_->CloseEnumerator();

        auto rewrite = [&](DWORD n, FILETIME tlm) {
            ImmigrantRow r = rows_[n];
            r.tlm = tlm;
            EXPECT_EQ(Immigrant::WriteRow(r.id, r, FALSE), 0) << n;
        };
        rewrite(1, times_[1]);                                          // in sync
        rewrite(2, QuadToFileTime(FileTimeToQuad(times_[2]) + kHour));  // newer
        rewrite(3, QuadToFileTime(FileTimeToQuad(times_[3]) - kHour));  // older
        for (DWORD n : {4u, 5u})                                        // missing
            EXPECT_EQ(qeDeleteImmigrant(DocumentId(n).bytes, "Primary", e_->GetName(),
                                        static_cast<LONG>(rows_[n].shortName)),
                      0u);
        EXPECT_EQ(qeDeleteDocument(DocumentId(5).bytes), 0u);  // never seen
        for (DWORD n : {kStale, kOrphan}) {
            ImmigrantRow r = rows_[1];
            r.id = DocumentId(n);
            r.shortName = 0x900 + n;
            EXPECT_EQ(Immigrant::WriteRow(r.id, r, TRUE), 0);
        }
        EXPECT_EQ(EngineSheet(DocumentId(kStale)).Store(TRUE), 0u);
        e_->SetAssimState(VOLUME_ASSIM_NEEDED);
        return !HasFailure();
    }

    std::string Request(DWORD flags, const std::string& volume) const {
        return AssimilationRequest(volume.c_str(), "Primary", flags, nullptr);
    }
    // One run of the agent on this thread: its result.
    DWORD Run(AssimilationAgent& agent, DWORD flags) {
        DWORD mode = 0;
        const DWORD accepted = agent.SetSpec(Request(flags, e_->GetName()).c_str(), mode);
        if (accepted != 0) return accepted;
        return agent.DoWork();
    }
    static std::string Message(AssimilationAgent& a) {
        const char* m = a.Properties().GetValue("Message", 1);
        return m ? m : "";
    }
    // The E: row of a document, or none.
    const ImmigrantRow* RowOnE(DWORD n, ImmigrantRow* out) {
        const std::vector<ImmigrantRow> rows = Rows(DocumentId(n));
        const ImmigrantRow* r = RowOn(rows, e_);
        if (!r) return nullptr;
        *out = *r;
        return out;
    }
    std::string ReportText() const {
        return Slurp(HomePath("log/" + std::string(e_->GetName()) + ".txt"));
    }

    std::map<DWORD, ImmigrantRow> rows_;
    std::map<DWORD, FILETIME> times_;
    ULONGLONG allocated_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Assimilation, AssimilationRun,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

// The report's lines (CR LF ended) after the header.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0, next; (next = text.find("\r\n", at)) != std::string::npos; at = next + 2)
        lines.push_back(text.substr(at, next - at));
    return lines;
}

TEST_P(AssimilationRun, ACheckOnlyRunCountsAndReportsAndChangesNothing) {
    if (!Prepare()) return;
    const std::vector<ImmigrantRow> before = AllRows();
    const DWORD documentCount = CountRows("uniqueID\r\n]0\r\n", "uniqueID");
    SpaceRecord ledger = Counts(e_->GetLedger());
    const LONG assimilates = static_cast<LONG>(HsmStatistics.HsmAssimilates.load());
    Settings::HSM::AssimProgInter.SetNumber(0);  // counts as 1
    Settings::HSM::AssimWork.SetNumber(3);

    AssimilationAgent agent;
    // Check only, update all, reconcile sheets, every report kind, CR LF.
    ASSERT_EQ(Run(agent, 0x1 | 0x2 | 0x8 | 0x20 | 0x80 | 0x1FF00), 0u);
    EXPECT_EQ(Message(agent), "complete");
    const AssimCounters c = agent.GetCounters();
    EXPECT_EQ(c.onVolume, kOnVolume);
    EXPECT_EQ(c.inDatabase, 5u) << "1, 2, 3 and the two stale references";
    EXPECT_EQ(c.inSync, 1u);
    EXPECT_EQ(c.newer, 1u);
    EXPECT_EQ(c.older, 1u);
    EXPECT_EQ(c.missing, 2u);
    EXPECT_EQ(c.deleted, 2u);
    EXPECT_EQ(c.documentsDeleted + c.sheetsReplaced, 0u);
    EXPECT_EQ(static_cast<LONG>(HsmStatistics.HsmAssimilates.load()) - assimilates, 7);
    EXPECT_EQ(agent.GetNumberProperty("immigrantsScanned", 1), 5);
    EXPECT_EQ(agent.GetNumberProperty("immigrantsIncorrect", 1), 4);
    EXPECT_EQ(reports_->Count("Assimilation of " + std::string(e_->GetName()) +
                              " Summary:  5 immigrants on volume   5 immigrant-references in "
                              "database   1 immigrant-references in sync with immigrants   1 "
                              "immigrant-references newer than immigrants   1 "
                              "immigrant-references older than immigrants   2 missing "
                              "immigrant-references   2 immigrant-referencess deleted   0 "
                              "documents deleted (no immigrants)   0 document propery sheets "
                              "replaced in database   "),
              1)
        << "the summary as written, its spellings kept";

    // Each of the three parts of a line on a line of its own.
    const std::vector<std::string> lines = Lines(ReportText());
    ASSERT_EQ(lines.size(), 3u * (1 + 5 + 2 + 1));
    std::multiset<std::string> kinds;
    for (size_t i = 3; i < lines.size(); i += 3) kinds.insert(lines[i]);
    EXPECT_EQ(kinds,
              (std::multiset<std::string>{"unchanged immigrant pointer", "update immigrant pointer",
                                          "update immigrant pointer", "create immigrant pointer",
                                          "create immigrant pointer", "delete immigrant pointer",
                                          "delete immigrant pointer", "assimilation complete"}));
    EXPECT_EQ(lines[lines.size() - 3], "assimilation complete");
    CProp onlyId;
    onlyId.SetUniqueID(DocumentId(kOrphan));
    CQString idOnly;
    onlyId.ToTable(idOnly, PROP_TABLE_VALUES, nullptr);
    CProp stale;
    ASSERT_EQ(stale.Load(DocumentId(kStale)), 0u);
    CQString staleSheet;
    stale.ToTable(staleSheet, PROP_TABLE_VALUES, nullptr);
    std::set<std::string> deleted;
    for (size_t i = 3; i < lines.size(); i += 3)
        if (lines[i] == "delete immigrant pointer") deleted.insert(lines[i + 2]);
    EXPECT_EQ(deleted, (std::set<std::string>{idOnly.GetText(), staleSheet.GetText()}))
        << "a stale reference names its document's sheet, or only its id";

    // Nothing changed: rows, documents, the volume's state and ledger.
    std::vector<ImmigrantRow> after = AllRows();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].shortName, before[i].shortName);
        EXPECT_EQ(FileTimeToQuad(after[i].tlm), FileTimeToQuad(before[i].tlm)) << i;
        EXPECT_EQ(after[i].dirty, before[i].dirty) << i;
    }
    EXPECT_EQ(CountRows("uniqueID\r\n]0\r\n", "uniqueID"), documentCount);
    EXPECT_EQ(e_->GetAssimState(), static_cast<DWORD>(VOLUME_ASSIM_NEEDED));
    EXPECT_TRUE(Counts(e_->GetLedger()) == ledger);
    EXPECT_EQ(e_->GetExclusiveAgent(), nullptr);
    EXPECT_EQ(e_->GetTransactionMode(), VOLUME_MODE_ON);
}

TEST_P(AssimilationRun, AWritingRunMendsTheRowsTheSheetsAndTheSpace) {
    if (!Prepare()) return;
    Settings::HSM::AssimWork.SetNumber(12);
    const LONG reconciles = static_cast<LONG>(HsmStatistics.HsmReconciles.load());
    {
        AssimilationAgent agent;
        // Reconcile sheets, rebuild space, the pointer kinds and the trailer.
        ASSERT_EQ(Run(agent, 0x2 | 0x8 | 0x100 | 0x200 | 0x400 | 0x800 | 0x10000), 0u)
            << Message(agent);
        EXPECT_EQ(Message(agent), "complete");
        const AssimCounters c = agent.GetCounters();
        EXPECT_EQ(c.onVolume, kOnVolume);
        EXPECT_EQ(c.inSync, 1u);
        EXPECT_EQ(c.newer, 1u);
        EXPECT_EQ(c.older, 1u);
        EXPECT_EQ(c.missing, 2u);
        EXPECT_EQ(c.deleted, 2u);
        EXPECT_EQ(c.documentsDeleted, 2u) << "the stale document lost its last copy; the orphan "
                                             "never had a row";
        EXPECT_EQ(c.sheetsReplaced, kOnVolume) << "every volume sheet is newer than its row";
        EXPECT_GE(static_cast<LONG>(HsmStatistics.HsmReconciles.load()) - reconciles, 7);
        EXPECT_EQ(agent.GetSpaceRecord().ungroomedBoth.Quad(), allocated_);
        const std::vector<std::string> lines = Lines(ReportText());
        ASSERT_EQ(lines.size(), 1u + 5 + 2 + 1);
        std::multiset<std::string> kinds;
        for (size_t i = 1; i < lines.size(); ++i)
            kinds.insert(lines[i].substr(0, lines[i].find('\t')));
        EXPECT_EQ(kinds, (std::multiset<std::string>{
                             "unchanged immigrant pointer", "update immigrant pointer",
                             "update immigrant pointer", "create immigrant pointer",
                             "create immigrant pointer", "delete immigrant pointer",
                             "delete immigrant pointer", "assimilation complete"}));
        // The lines' bytes: the kind, TAB, the volume's sheet, TAB, none
        // (a document without a reference) or the database's sheet before
        // the run; the trailer with two empty records.
        auto values = [](const CProp& p) {
            CQString t;
            p.ToTable(t, PROP_TABLE_VALUES, nullptr);
            return std::string(t.GetText(), t.GetLength());
        };
        const std::string none = values(CProp());
        std::set<std::string> all(lines.begin() + 1, lines.end());
        for (DWORD n : {4u, 5u}) {
            CProp onVolume;
            ASSERT_EQ(e_->ReadPropertyFile(rows_[n].shortName, &onVolume, FALSE), 0);
            EXPECT_EQ(all.count("create immigrant pointer\t" + values(onVolume) + "\t" + none), 1u)
                << n;
        }
        EXPECT_EQ(lines.back(), "assimilation complete\t" + none + "\t" + none);
        EXPECT_EQ(
            lines.front(), "operation\t" + [] {
                CQString h;
                CProp().ToTable(h, PROP_TABLE_HEADER, "volume.");
                h += "\t";
                CProp().ToTable(h, PROP_TABLE_HEADER, "database.");
                return std::string(h.GetText(), h.GetLength());
            }());
    }
    // Every document on the volume has its reference, with the file's time.
    for (DWORD n = 1; n <= kOnVolume; ++n) {
        ImmigrantRow r;
        ASSERT_NE(RowOnE(n, &r), nullptr) << n;
        EXPECT_EQ(r.shortName, rows_[n].shortName) << n;
        EXPECT_EQ(CompareFileTimes(r.tlm, times_[n]), 0) << n;
        EXPECT_EQ(r.dirty, 1) << n;
        EXPECT_EQ(r.state, 0) << n;
        CProp sheet;
        ASSERT_EQ(sheet.Load(DocumentId(n)), 0u) << n << ": the document row";
        EXPECT_STREQ(sheet.Fields().documentName, ("Volume sheet " + std::to_string(n)).c_str());
    }
    // The stale references are gone, and the document left without copies.
    for (DWORD n : {kStale, kOrphan}) {
        EXPECT_TRUE(Rows(DocumentId(n)).empty()) << n;
        EXPECT_EQ(DocumentRows(DocumentId(n)), 0u) << n;
    }
    // The volume: assimilated, its documents counted and its space rebuilt.
    EXPECT_EQ(e_->GetAssimState(), static_cast<DWORD>(VOLUME_ASSIM_NONE));
    EXPECT_EQ(Counts(e_->GetLedger()).ungroomedBoth.Quad(), allocated_);
    EXPECT_EQ(e_->GetExclusiveAgent(), nullptr);
    EXPECT_EQ(e_->GetTransactionMode(), VOLUME_MODE_ON);
    EXPECT_EQ(e_->UnsavedRowChanges(), 0u) << "the volume's row was written";

    // Run again: everything is in sync and nothing changes.
    AssimilationAgent again;
    ASSERT_EQ(Run(again, 0x8), 0u);
    const AssimCounters c = again.GetCounters();
    EXPECT_EQ(c.onVolume, kOnVolume);
    EXPECT_EQ(c.inDatabase, kOnVolume);
    EXPECT_EQ(c.inSync, kOnVolume);
    EXPECT_EQ(c.missing + c.deleted + c.newer + c.older, 0u);

    // The volume serves clients again.
    std::string back;
    EXPECT_EQ(Fetch(DocumentId(2), &back), 0);
    EXPECT_EQ(back, Content(2, 3200));
}

TEST_P(AssimilationRun, AFullDatabaseStopsTheScanAndDeletesNothing) {
    if (!Prepare(true)) return;
    Settings::HSM::AssimWork.SetNumber(2);
    const std::vector<ImmigrantRow> before = AllRows();
    AssimilationAgent agent;
    EXPECT_EQ(Run(agent, 0x2 | 0x8), static_cast<DWORD>(QE_DATABASE_FULL));
    EXPECT_EQ(Message(agent), "failed");
    EXPECT_EQ(agent.GetNumberProperty("Status", 1), static_cast<LONG>(QE_DATABASE_FULL));
    EXPECT_GE(reports_->Count("Assimilation of " + std::string(e_->GetName()) +
                              ": The Tessard Server's database is full"),
              1)
        << "13322 with the agent's name";
    EXPECT_EQ(agent.GetCounters().deleted, 0u) << "no phase 3 after a stopped scan";
    EXPECT_EQ(AllRows().size(), before.size());
    ImmigrantRow r;
    EXPECT_NE(RowOnE(kStale, &r), nullptr) << "its document may lie beyond the stop";
    EXPECT_EQ(e_->GetAssimState(), static_cast<DWORD>(VOLUME_ASSIM_NEEDED));
    EXPECT_EQ(e_->GetExclusiveAgent(), nullptr);
}

// A volume whose drive cannot be had (the fixed disk holds another medium)
// ends the run failed at once, with nothing deleted.
TEST_P(AssimilationRun, AVolumeThatCannotBeMountedEndsTheRunFailed) {
    if (!Prepare()) return;
    const std::vector<ImmigrantRow> before = AllRows();
    const DWORD serial = e_->GetSerialNumber();
    AssimilationAgent agent;
    DWORD mode = 0;
    ASSERT_EQ(agent.SetSpec(Request(0x2 | 0x8, e_->GetName()).c_str(), mode), 0u);
    e_->SetSerialNumber(serial ^ 0x1);
    const DWORD status = agent.DoWork();
    e_->SetSerialNumber(serial);
    EXPECT_NE(status, 0u);
    EXPECT_EQ(Message(agent), "failed");
    EXPECT_EQ(agent.GetCounters().onVolume, 0u);
    EXPECT_EQ(agent.GetCounters().deleted, 0u);
    EXPECT_EQ(AllRows().size(), before.size());
    EXPECT_EQ(e_->GetExclusiveAgent(), nullptr);
    EXPECT_EQ(e_->GetAssimState(), static_cast<DWORD>(VOLUME_ASSIM_NEEDED));
}

// A document of 4 GiB on the volume (a sparse stream file) cannot give its
// size to a property sheet: that document fails, the others are done, and
// the run ends failed.
TEST_P(AssimilationRun, ADocumentOfFourGigabytesFailsItsReconciliation) {
    if (!Prepare()) return;
    const std::string img = FileOf(rows_[4], "IMG");
    ASSERT_FALSE(img.empty());
    const std::string big = img.substr(0, img.size() - 3) + "OCR";
    std::ofstream(big).put('x');
    std::filesystem::resize_file(big, 4ull << 30);
    AssimilationAgent agent;
    EXPECT_EQ(Run(agent, 0x2), static_cast<DWORD>(HSM_ERROR_GENERAL));
    EXPECT_EQ(Message(agent), "failed");
    EXPECT_EQ(reports_->Count("Assimilation of " + std::string(e_->GetName()) +
                              ": immigrant size too large: General HSM Error"),
              1);
    const AssimCounters c = agent.GetCounters();
    EXPECT_EQ(c.onVolume, kOnVolume);
    EXPECT_EQ(c.sheetsReplaced, kOnVolume - 1);
    ImmigrantRow r;
    ASSERT_NE(RowOnE(4, &r), nullptr) << "its reference is written before the sheet";
    EXPECT_EQ(e_->GetAssimState(), static_cast<DWORD>(VOLUME_ASSIM_NEEDED))
        << "a volume with a failed document is not assimilated";
    std::filesystem::remove(big);
}

// Type 106 through the agent bureau, as the administrative command starts
// it: created, specified, run on its own thread, listed and removed.
TEST_P(AssimilationRun, TheBureauRunsAnAssimilationOnItsOwnThread) {
    if (!Prepare()) return;
    hsmRegisterAgents();
    AgentBureau& bureau = TheAgentBureau();
    Agent* agent = nullptr;
    ASSERT_EQ(bureau.Create(AGENT_TYPE_ASSIMILATION, agent, "tester"), 0u);
    DWORD mode = 0;
    ASSERT_EQ(agent->SetSpec(Request(0x8 | 0x2, e_->GetName()).c_str(), mode), 0u);
    EXPECT_EQ(mode, AGENT_RUN_OWN_THREAD);
    ASSERT_EQ(agent->Start(mode), 0u);
    EXPECT_TRUE(WaitFor([&] { return agent->IsFinished(); }));
    EXPECT_EQ(agent->GetState(), AGENT_DONE);
    EXPECT_STREQ(agent->Properties().GetValue("Message", 1), "complete");
    char id[40];
    FormatUuid(agent->GetAgentID(), id);
    const std::string named = std::string("AgentID\r\n") + id + "\r\n";
    char* reply = nullptr;
    DWORD size = 0;
    ASSERT_EQ(bureau.Control(AGENT_CONTROL_QUERY, named.c_str(), reply, size), 0u);
    const std::string table(reply, size);
    TQdelete(reply);
    EXPECT_NE(table.find("complete"), std::string::npos) << table;
    EXPECT_NE(table.find("immigrantsScanned"), std::string::npos) << table;
    // Run again, as a re-run does: nothing of the first run is left over.
    ASSERT_EQ(agent->SetSpec(Request(0x8, e_->GetName()).c_str(), mode), 0u);
    ASSERT_EQ(agent->Start(mode), 0u);
    EXPECT_TRUE(WaitFor([&] { return agent->IsFinished(); }));
    auto* again = dynamic_cast<AssimilationAgent*>(agent);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetCounters().inDatabase, kOnVolume) << "the stale references went";
    EXPECT_EQ(again->GetCounters().inSync, kOnVolume);
    EXPECT_EQ(again->GetReferenceCount(), kOnVolume);
    agent->Release();
    reply = nullptr;
    EXPECT_EQ(bureau.Control(AGENT_CONTROL_REMOVE, named.c_str(), reply, size), 0u);
    if (reply) TQdelete(reply);
    ImmigrantRow r;
    EXPECT_NE(RowOnE(5, &r), nullptr) << "the run wrote the missing reference";
    EXPECT_EQ(e_->GetExclusiveAgent(), nullptr);

    // A request the agent refuses leaves nothing in the bureau.
    Agent* refused = nullptr;
    ASSERT_EQ(bureau.Create(AGENT_TYPE_ASSIMILATION, refused, "tester"), 0u);
    EXPECT_EQ(refused->SetSpec(Request(0x10, e_->GetName()).c_str(), mode),
              static_cast<DWORD>(TQ_ERROR_BAD_FLAG));
    bureau.Discard(refused);
    refused->Release();
    EXPECT_EQ(e_->GetExclusiveAgent(), nullptr);
}

}  // namespace
