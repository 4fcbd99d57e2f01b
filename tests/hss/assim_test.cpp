// ctest-labels: peer
// ctest-fixtures: pgcluster
// Volume assimilation on both backends: the request's checks and the
// volume's exclusive holding, the report file (its folder, its header in
// both separators, links and long folders refused), phase 1's sorted
// reference table over immigrant rows, and the plain failure of a run
// without the migration engine (whole runs: assim_run_test.cpp).
#include "hss/assim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hss/hsmadmin.h"
#include "hss/immigrant.h"
#include "hss/volenum.h"
#include "hss/volset.h"
#include "platform/home.h"
#include "platform/paths.h"
#include "support/qe_database.h"
#include "tqmisc/convert.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstatus.h"
#include "tqmisc/tqstring.h"
#include "tqqe/cprop.h"
#include "tqqe/qeprocess.h"
#include "volset_reports.h"
#include "volume_fixture.h"

namespace {

// Drives AssimilationAgent objects directly, on the test's own thread, against a volume held in
// memory and a freshly made engine database. A test writes immigrant rows, builds a request text,
// hands it to SetSpec and then calls ScanDatabase, WriteReport or DoWork; results are read back
// from the agent's properties, the report file and the volume. The tests share one mounted volume,
// which an accepted agent holds until its work ends or it is destroyed, so the scope an agent is
// declared in decides when the next one can be accepted.
Uuid Document(DWORD n) {
    Uuid id;
    TextToUuid(id, "5a5b5c5d-0000-0000-0000-000000000000");
    // Only the low 16 bits of the number reach the id: 907 (0x038B) ends it in 03 8B and
    // 0xFFFFFFF0 in FF F0. Numbers used together must differ in those bits, or their rows would
    // share an id.
    id.bytes[14] = static_cast<BYTE>(n >> 8);
    id.bytes[15] = static_cast<BYTE>(n);
    return id;
}

// An agent that holds volumes only.
class Holder : public Agent {
  public:
    Holder() : Agent(0, 0) {}
    // The overrides do nothing because the agent is never started; the volume needs only an
    // Agent's address to record as its holder.
    DWORD Stop() override { return 0; }
    DWORD DoWork() override { return 0; }
    DWORD SetSpec(const char*, DWORD&) override { return 0; }
};

class Assimilation : public BackendDatabaseTest {
  protected:
    // The flag ready_ is set last, so it stays false when any earlier step gives up. The early
    // return without a database is no test failure by itself, so the test body still runs and each
    // one has to look at ready_ first.
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        reports_ = std::make_unique<ReportCapture>(home_);
        if (!MakeEngineDatabase("assim")) return;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        Settings::Debug::AssimCrash.SetText("false");
        volume_ = Listed("VOL001", archive_);
        volume_->SetState(VOLUME_STATE_MOUNTED, &drive_);
        ready_ = true;
    }
    // The volume list outlives the test, so each volume leaves it and lets go of its drive before
    // it is freed. This happens ahead of the base class's TearDown.
    void TearDown() override {
        for (auto& v : volumes_) {
            VolumeList().Remove(static_cast<root*>(v.get()));
            v->SetState(VOLUME_STATE_UNKNOWN, nullptr);
        }
        volumes_.clear();
        BackendDatabaseTest::TearDown();
    }
    // The fixture owns the volume from before it joins the set, so it is freed even if AddVolume
    // fails; the returned pointer is good until TearDown. The check is an EXPECT because gtest's
    // ASSERT cannot be used in a function that returns a value.
    MediaNT* Listed(const char* name, VolumeSet& set) {
        auto* v = new MediaNT(name, &set, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE);
        volumes_.emplace_back(v);
        EXPECT_EQ(set.AddVolume(v, FALSE), 0);
        return v;
    }
    // Id and time both follow from the short name, so a test can recompute them: 12 gives a low
    // time of 12000. For 0xFFFFFFF0 the product wraps to 0xFFFFC180, which is harmless as the
    // check uses the same unsigned multiplication. A failed write leaves only this helper, not the
    // calling test.
    void Reference(DWORD shortName, const char* volume = "VOL001", const char* set = "Archive") {
        ImmigrantRow row;
        row.id = Document(shortName);
        row.shortName = shortName;
        row.tlm = FILETIME{shortName * 1000u, 0x01D9};
        std::snprintf(row.volumeName, sizeof row.volumeName, "%s", volume);
        std::snprintf(row.volsetName, sizeof row.volsetName, "%s", set);
        ASSERT_EQ(Immigrant::WriteRow(row.id, row, TRUE), 0);
    }
    static std::string Request(DWORD flags, const char* folder = nullptr) {
        return AssimilationRequest("VOL001", "Archive", flags, folder);
    }
    static std::string Message(AssimilationAgent& a) {
        // A missing property gives null, which must not reach the std::string constructor; the
        // empty text then simply fails the comparison.
        const char* m = a.Properties().GetValue("Message", 1);
        return m ? m : "";
    }
    // The expected column names come from the property table itself, so the header checks follow
    // it when properties are added.
    static std::string HeaderNames(const char* prefix) {
        CQString names;
        CProp().ToTable(names, PROP_TABLE_HEADER, prefix);
        return std::string(names.GetText(), names.GetLength());
    }

    bool ready_ = false;
    std::unique_ptr<ReportCapture> reports_;
    // Declared ahead of volumes_, as is the drive, so both are destroyed after any volume that
    // still refers to them.
    VolumeSet archive_{"Archive"};
    FakeDrive drive_;
    std::vector<TestVolumePtr> volumes_;
    // Not an owner: it points at the first entry of volumes_.
    MediaNT* volume_ = nullptr;
};

TEST_P(Assimilation, RequestsAreCheckedAndTheVolumeHeldOrGivenBack) {
    if (!ready_) return;
    CTextTable backup;
    backup.Parse("VolsetName\tBackupOf\r\nBackups\tArchive\r\n");
    ASSERT_EQ(hsmCreateVolset(backup), 0);
    MediaNT* copy = Listed("BAK001", *FindVolumeSet("Backups"));
    // Mounted like VOL001, so its refusal below comes from the set being a backup and not from the
    // volume's state.
    copy->SetState(VOLUME_STATE_MOUNTED, &drive_);
    MediaNT* offline = Listed("VOL002", archive_);
    offline->SetState(VOLUME_STATE_OFFLINE, nullptr);
    offline->ForgetRowChanges();
    // Each case spoils one thing in a request that would otherwise pass. "Another set" names a
    // volume and a set that both exist but do not belong together; the long folder is 3 + 509 =
    // 512 characters.
    struct Case {
        const char* name;
        std::string request;
        DWORD status;
    } cases[] = {
        {"no volume name", "VolsetName\r\nArchive\r\n", ASSIM_BAD_REQUEST},
        {"no set name", "VolName\r\nVOL001\r\n", ASSIM_BAD_REQUEST},
        {"another set", AssimilationRequest("VOL001", "Backups", 0, nullptr), ASSIM_BAD_REQUEST},
        {"no such volume", AssimilationRequest("VOL404", "Archive", 0, nullptr), ASSIM_BAD_REQUEST},
        {"a name with a TAB cell", "VolName\tVolsetName\r\nVOL\x01\tArchive\r\n",
         ASSIM_BAD_REQUEST},
        {"offline", AssimilationRequest("VOL002", "Archive", 0, nullptr),
         HSM_ERROR_VOLUME_NOT_AVAILABLE},
        {"a backup volume", AssimilationRequest("BAK001", "Backups", 0, nullptr),
         HSM_ERROR_BACKUP_ASSIMILATE},
        {"bit 4", Request(0x10), TQ_ERROR_BAD_FLAG},
        {"bit 17", Request(0x20000), TQ_ERROR_BAD_FLAG},
        {"bit 31", Request(0x80000000u), TQ_ERROR_BAD_FLAG},
        {"not a number", "VolName\tVolsetName\tFlag\r\nVOL001\tArchive\t2x\r\n", TQ_ERROR_BAD_FLAG},
        {"a folder that does not exist", Request(0x10000, "C:\\nowhere"),
         HSM_ERROR_ASSIMILATION_REPORT},
        {"a folder of 512 characters", Request(0x10000, ("C:\\" + std::string(509, 'r')).c_str()),
         HSM_ERROR_ASSIMILATION_REPORT},
        {"a folder off its drive", Request(0x10000, "C:\\..\\.."), HSM_ERROR_ASSIMILATION_REPORT},
    };
    for (const Case& c : cases) {
        AssimilationAgent agent;
        DWORD mode = 0;
        EXPECT_EQ(agent.SetSpec(c.request.c_str(), mode), c.status) << c.name;
        // The run mode is expected even for a refused request, so a caller cannot take a changed
        // mode as a sign of success.
        EXPECT_EQ(mode, AGENT_RUN_OWN_THREAD) << c.name;
        EXPECT_EQ(Message(agent), "failed") << c.name;
        EXPECT_EQ(agent.GetNumberProperty("Status", 1), static_cast<LONG>(c.status)) << c.name;
        // The agent is still alive here, so SetSpec itself must undo a hold it took before
        // failing; the destructor has had no chance to.
        EXPECT_EQ(volume_->GetExclusiveAgent(), nullptr) << c.name << ": given back";
        EXPECT_EQ(copy->GetExclusiveAgent(), nullptr) << c.name;
        EXPECT_EQ(volume_->GetTransactionMode(), VOLUME_MODE_ON) << c.name;
    }

    // Held by another agent: 12596, the holder keeps it.
    Holder holder;
    ASSERT_EQ(volume_->GrabExclusiveAgent(&holder, nullptr), 0);
    {
        AssimilationAgent agent;
        DWORD mode = 0;
        EXPECT_EQ(agent.SetSpec(Request(0).c_str(), mode), HSM_ERROR_ADMINISTERED);
        EXPECT_EQ(volume_->GetExclusiveAgent(), &holder);
    }
    // Without this the next request would be refused as well, and the volume would keep a pointer
    // to a local object.
    volume_->ResignExclusiveAgent(&holder);

    // Accepted: the volume is the agent's, its transactions stopped, until
    // the agent gives it back.
    {
        AssimilationAgent agent;
        DWORD mode = 0;
        // The flags add up to 0x6E, and none of them asks for a report file.
        ASSERT_EQ(agent.SetSpec(Request(0x2 | 0x4 | 0x8 | 0x20 | 0x40).c_str(), mode), 0u);
        EXPECT_EQ(Message(agent), "waiting");
        EXPECT_STREQ(agent.GetAgentName(), "Assimilation of VOL001");
        EXPECT_EQ(volume_->GetExclusiveAgent(), &agent);
        EXPECT_EQ(volume_->GetTransactionMode(), VOLUME_MODE_OFF);
        EXPECT_EQ(agent.GetReportPath(), "") << "no report bits: no file";
        EXPECT_STREQ(agent.Properties().GetValue("VolName", 1), "VOL001");
        EXPECT_STREQ(agent.Properties().GetValue("VolsetName", 1), "Archive");
    }
    // DoWork was never called, so it is the agent's destructor that released the volume and turned
    // its transactions back on.
    EXPECT_EQ(volume_->GetExclusiveAgent(), nullptr);
    EXPECT_EQ(volume_->GetTransactionMode(), VOLUME_MODE_ON);
}

TEST_P(Assimilation, TheReportFileLiesInItsFolderWithItsHeader) {
    if (!ready_) return;
    const std::string volumeNames = HeaderNames("volume.");
    const std::string databaseNames = HeaderNames("database.");
    // Searching backwards from position 0 is a prefix test. It stops an empty header from making
    // the comparisons below meaningless.
    ASSERT_EQ(volumeNames.rfind("volume.", 0), 0u) << volumeNames;
    const std::string tab = "operation\t" + volumeNames + "\t" + databaseNames + "\r\n";
    // Only the separators between the three parts change; the column names inside each part stay
    // as the property table wrote them.
    const std::string crlf = "operation\r\n" + volumeNames + "\r\n" + databaseNames + "\r\n";
    std::string drive;
    // Gives the host folder behind C:, so that "C:\\reports" in a request and drive + "/reports"
    // here are the same place.
    ASSERT_EQ(DriveFolder('C', &drive), 0u);
    std::filesystem::create_directories(drive + "/reports");
    struct Case {
        const char* name;
        DWORD flags;
        const char* folder;
        std::string path;  // Linux path of the file
        std::string bytes;
    } cases[] = {
        {"the log folder", 0x1000, nullptr, HomePath("log/VOL001.txt"), tab},
        {"a folder", 0x10000, "C:\\reports", drive + "/reports/VOL001.txt", tab},
        {"a folder with its backslash", 0x800 | 0x80, "C:\\reports\\",
         drive + "/reports/VOL001.txt", crlf},
    };
    for (const Case& c : cases) {
        // The temporary stream closes at the end of the statement, so the old text is on disk
        // before the agent opens the file. The exact comparison below then shows that it was
        // replaced and not appended to.
        std::ofstream(c.path) << "an older report that is replaced";
        AssimilationAgent agent;
        DWORD mode = 0;
        ASSERT_EQ(agent.SetSpec(Request(c.flags, c.folder).c_str(), mode), 0u) << c.name;
        EXPECT_FALSE(agent.GetReportPath().empty()) << c.name;
        // Read while the agent is still alive, so the header must have reached the file by the
        // time SetSpec returns.
        EXPECT_EQ(Slurp(c.path), c.bytes) << c.name;
    }

    // The trailer: its text and two empty records' values.
    {
        AssimilationAgent agent;
        DWORD mode = 0;
        ASSERT_EQ(agent.SetSpec(Request(0x10000 | 0x200).c_str(), mode), 0u);
        // The flags leave this kind out. The call still returns 0 and writes nothing, so callers
        // need not test the flags first.
        ASSERT_EQ(agent.WriteReport(ASSIM_REPORT_UPDATE_POINTER, nullptr, nullptr), 0u);
        CProp sheet;
        sheet.SetDocumentName("First scan");
        ASSERT_EQ(agent.WriteReport(ASSIM_REPORT_CREATE_POINTER, &sheet, nullptr), 0u);
        ASSERT_EQ(agent.WriteReport(ASSIM_REPORT_COMPLETE, nullptr, nullptr), 0u);
        CQString empty, named;
        // A null record is written as the values of an empty CProp, which keeps the number of
        // columns the same on every line.
        CProp().ToTable(empty, PROP_TABLE_VALUES, nullptr);
        sheet.ToTable(named, PROP_TABLE_VALUES, nullptr);
        const std::string e(empty.GetText(), empty.GetLength());
        const std::string n(named.GetText(), named.GetLength());
        EXPECT_EQ(Slurp(HomePath("log/VOL001.txt")), tab + "create immigrant pointer\t" + n + "\t" +
                                                         e + "\r\n" + "assimilation complete\t" +
                                                         e + "\t" + e + "\r\n")
            << "kind 3 was not asked for";
    }

    // A link where the report would go is never written through.
    const std::string target = drive + "/reports/precious";
    std::ofstream(target) << "keep";
    // The cases above left a report here, and create_symlink throws when the path already exists.
    std::filesystem::remove(drive + "/reports/VOL001.txt");
    std::filesystem::create_symlink(target, drive + "/reports/VOL001.txt");
    AssimilationAgent agent;
    DWORD mode = 0;
    EXPECT_EQ(agent.SetSpec(Request(0x10000, "C:\\reports").c_str(), mode),
              HSM_ERROR_ASSIMILATION_REPORT);
    EXPECT_EQ(Slurp(target), "keep");
    EXPECT_EQ(volume_->GetExclusiveAgent(), nullptr);
}

TEST_P(Assimilation, PhaseOneSortsTheVolumesReferences) {
    if (!ready_) return;
    // A small first allocation forces the table to grow several times. From 10 on each step adds
    // half, rounded down: 15, 22, 33. The 25 names no longer fit in 22, so growth ends at 33.
    Settings::HSM::AssimInitAlloc.SetNumber(4);
    Settings::HSM::AssimProgInter.SetNumber(0);
    VolumeSet other("Other");
    // Deliberately out of order, with gaps such as 4 and one value with its top bit set.
    const DWORD names[] = {907, 3,  0xFFFFFFF0u, 12, 5,  77, 1,  2,  640, 41, 42, 43, 8,
                           9,   10, 11,          13, 14, 15, 16, 17, 18,  19, 20, 21};
    for (DWORD n : names) Reference(n);
    Reference(500, "VOL002");
    Reference(501, "VOL001", "Other");  // a volume of the same name elsewhere

    AssimilationAgent agent;
    DWORD mode = 0;
    ASSERT_EQ(agent.SetSpec(Request(0x2).c_str(), mode), 0u);
    EXPECT_EQ(agent.GetReferenceCapacity(), 4u);
    ASSERT_EQ(agent.ScanDatabase(), 0u);
    // An ASSERT, because the loops below index the table by this count. It also shows that rows
    // 500 and 501 were left out.
    ASSERT_EQ(agent.GetReferenceCount(), std::size(names));
    EXPECT_EQ(agent.GetReferenceCapacity(), 33u) << "4, 10, 15, 22, 33";
    EXPECT_EQ(agent.GetCounters().inDatabase, std::size(names));
    EXPECT_EQ(agent.GetNumberProperty("dbPointersScanned", 1), static_cast<LONG>(std::size(names)));
    // Strictly less, so a short name entered twice would fail as well as one out of order.
    for (DWORD i = 1; i < agent.GetReferenceCount(); ++i)
        EXPECT_LT(agent.GetReference(i - 1)->shortName, agent.GetReference(i)->shortName);
    // Compared as signed, this value would be -16 and come first.
    EXPECT_EQ(agent.GetReference(agent.GetReferenceCount() - 1)->shortName, 0xFFFFFFF0u)
        << "short names compare unsigned";
    for (DWORD n : names) {
        const AssimReference* r = agent.FindReference(n);
        ASSERT_NE(r, nullptr) << n;
        const Uuid id = Document(n);
        EXPECT_EQ(std::memcmp(&r->id, &id, sizeof(Uuid)), 0) << n;
        EXPECT_EQ(r->tlm.dwLowDateTime, n * 1000u);
        EXPECT_EQ(r->matched, 0u);
    }
    EXPECT_EQ(agent.FindReference(500), nullptr);
    EXPECT_EQ(agent.FindReference(501), nullptr);
    // 4 falls between the entries 3 and 5, so the search has to miss in the middle of the table
    // and not just beyond its ends.
    EXPECT_EQ(agent.FindReference(4), nullptr);

    // One assimilation of a volume at a time.
    AssimilationAgent run;
    ASSERT_EQ(run.SetSpec(Request(0x2).c_str(), mode), HSM_ERROR_ADMINISTERED)
        << "the first agent still holds the volume";
}

TEST_P(Assimilation, ARunEndsFailedAndGivesTheVolumeBack) {
    if (!ready_) return;
    for (DWORD n : {1u, 2u, 3u}) Reference(n);
    AssimilationAgent agent;
    DWORD mode = 0;
    ASSERT_EQ(agent.SetSpec(Request(0x2).c_str(), mode), 0u);
    EXPECT_EQ(agent.DoWork(), static_cast<DWORD>(HSM_ERROR_GENERAL));
    EXPECT_EQ(Message(agent), "failed");
    EXPECT_EQ(agent.GetNumberProperty("Status", 1), HSM_ERROR_GENERAL);
    // All three rows were counted, so the run got through the database scan before it failed.
    EXPECT_EQ(agent.GetCounters().inDatabase, 3u);
    // The agent still exists, so DoWork gave the volume back itself on its failure path.
    EXPECT_EQ(volume_->GetExclusiveAgent(), nullptr);
    EXPECT_EQ(volume_->GetTransactionMode(), VOLUME_MODE_ON);
    AssimilationAgent again;
    EXPECT_EQ(again.SetSpec(Request(0x2).c_str(), mode), 0u) << "the volume is free again";
}

// A volume in its slot is accepted (the crowd would mount it); without the
// migration engine no drive serves it, and the run fails plainly.
TEST_P(Assimilation, ACheckOfAVolumeInItsSlotNeedsTheMigrationEngine) {
    if (!ready_) return;
    // In its slot the volume has no drive, yet SetSpec takes it, unlike the offline volume in the
    // first test; the failure comes only from DoWork.
    volume_->SetState(VOLUME_STATE_IN_CABINET, nullptr);
    AssimilationAgent agent;
    DWORD mode = 0;
    ASSERT_EQ(agent.SetSpec(Request(0x1).c_str(), mode), 0u);
    EXPECT_EQ(agent.DoWork(), static_cast<DWORD>(HSM_ERROR_GENERAL));
    EXPECT_EQ(Message(agent), "failed");
    EXPECT_EQ(volume_->GetExclusiveAgent(), nullptr);
}

// Runs every test of the fixture once on each backend, with BackendName supplying the suffix that
// tells them apart.
INSTANTIATE_TEST_SUITE_P(Assimilation, Assimilation,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
