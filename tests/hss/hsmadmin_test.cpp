// ctest-labels: peer
// ctest-fixtures: pgcluster
// The administration tables over fixtures of sets, volumes on a fixed disk
// and in a jukebox's cabinet and empty cartridge sides, compared byte for
// byte; the registry effects of creating and deleting backup sets and their
// rollback; and the waiting-request summary over a real database on both
// backends.
#include "hss/hsmadmin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hss/budget.h"
#include "hss/comptroller.h"
#include "hss/immigrant.h"
#include "hss/passport.h"
#include "support/qe_database.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstatus.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qetable.h"
#include "volset_jukebox.h"
#include "volset_reports.h"
#include "volume_fixture.h"

namespace {

// Checks the administration listings and requests by building small worlds of sets, volumes and
// cabinets and comparing the resulting text with a header constant plus expected rows. HsmAdmin
// works on the global in-memory lists and the registry, while HsmAdminQueues writes passport rows
// to a database and reads them back as a summary. Rows end in a bare carriage return and fields
// are split by tabs, so an empty field still needs its tab. Volumes point to their sets, which is
// why both fixtures keep the sets alive until the volumes are gone.
constexpr char kVolumeHeader[] =
    "VolName\tVolsetName\tDevName\tJukeboxName\tSlotNum\tOrientation\tVolMediaFormat\tVolState\t"
    "VolAssimState\tVolReadOnly\tVolSerialNum\tVolTlm\tMaxAllowed\tMaxCreates\tUngroomed\t"
    "GroomedClean\tGroomedDirty\tFree\r";
// LimitStart to GroomEnd are the five budget thresholds; they stay empty for a set without the
// engine's budget.
constexpr char kVolsetHeader[] =
    "VolsetName\tNumVols\tNewPolicy\tModPolicy\tGroomMode\tLimitStart\tLimitEnd\tDeleteStart\t"
    "DeleteEnd\tGroomEnd\tMaxAllowed\tMaxCreates\tUngroomed\tGroomedClean\tGroomedDirty\tFree\t"
    "BackupOf\tVolType\tLastWritten\r";
// After the two names come three groups of count, priority and time, for faults, cleans and
// deletes.
constexpr char kQueueHeader[] =
    "VolName\tVolsetName\tHsmFaults\tHSMFaultPri\tHSMFaultTime\tHsmCleans\tHSMCleanPri\t"
    "HSMCleanTime\tHsmDeletes\tHSMDeletePri\tHSMDeleteTime\r";
// Fills the twelve columns from VolMediaFormat to Free. With four empty fields, the slot and the
// orientation before it, a row has the header's eighteen columns.
constexpr char kEmptySideTail[] = "\t\t\t\t\t\t\t\t\t\t\t\t\r";

constexpr ULONGLONG MB = 1ull << 20;

FILETIME Time(const char* text) {
    // The text has 17 digits, from the year down to milliseconds. The zero start gives a defined
    // value if it cannot be parsed.
    FILETIME t{};
    EXPECT_TRUE(qeTextToFileTime(text, t)) << text;
    return t;
}

SpaceRecord Space(ULONGLONG allowed, ULONGLONG creates, ULONGLONG ungroomed, ULONGLONG clean,
                  ULONGLONG dirty, ULONGLONG free) {
    SpaceRecord r;
    r.maxAllowed = uquad::FromQuad(allowed);
    r.maxCreates = uquad::FromQuad(creates);
    r.ungroomedBoth = uquad::FromQuad(ungroomed);
    r.groomedClean = uquad::FromQuad(clean);
    r.groomedDirty = uquad::FromQuad(dirty);
    // The ledger's deleted space is what the listings show in the Free column.
    r.deleted = uquad::FromQuad(free);
    return r;
}

// A request table of one value row.
std::unique_ptr<CTextTable> Request(const std::string& text) {
    // Callers dereference the result inside the call's argument, so the table lives until that
    // full expression ends.
    auto t = std::make_unique<CTextTable>();
    t->Parse(text.c_str());
    return t;
}

std::string Text(const CQString* out) {
    return out ? std::string(out->GetText(), out->GetLength()) : std::string();
}

// Sets, volumes and a cabinet the listings walk; everything leaves the
// global lists again at the end.
class HsmAdmin : public HomeTest {
  protected:
    void SetUp() override { SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard"); }
    void TearDown() override {
        // One case installs the budgets, and the hook is global, so it must not reach the next
        // case.
        SetBudgetHook(nullptr);
        for (auto& v : volumes_) {
            // The global list does not own the volumes, so each one has to leave it before it is
            // freed.
            VolumeList().Remove(static_cast<root*>(v.get()));
            // Drives and jukeboxes are locals of the test and already gone here, so a volume is
            // not left in a mounted or cabinet state.
            if (v->GetState() != VOLUME_STATE_OFFLINE) v->SetState(VOLUME_STATE_UNKNOWN, nullptr);
        }
        // Volumes go first because each holds a pointer to its set.
        volumes_.clear();
        sets_.clear();
    }

    // A set that outlives the volumes of the case.
    VolumeSet& Set(const char* name, DWORD allocNew = POLICY_MOST_FREE,
                   DWORD allocMod = POLICY_ORIG_VOL) {
        // The vector holds pointers, so the returned reference stays valid when later sets make it
        // grow. The constructor itself enters the set in the global list.
        sets_.push_back(std::make_unique<VolumeSet>(name, allocNew, allocMod));
        return *sets_.back();
    }

    // A listed volume of the set with this ledger and time.
    MediaNT* Add(const char* name, VolumeSet& set, const SpaceRecord& space, const char* tlm,
                 BOOL lastWritten = FALSE) {
        auto* v = new MediaNT(name, &set, SpaceRecord{}, VOLCFG_NO_IMAGE, Time(tlm), TRUE);
        v->GetLedger()->Add(space, FALSE);
        // Owned before it joins the set, so a failed AddVolume still leaves it to TearDown.
        volumes_.emplace_back(v);
        EXPECT_EQ(set.AddVolume(v, lastWritten), 0);
        return v;
    }

    ReportCapture reports_{home_};
    std::vector<std::unique_ptr<VolumeSet>> sets_;
    // Declared after sets_, so the volumes would also be destroyed first without TearDown.
    std::vector<TestVolumePtr> volumes_;
};

TEST_F(HsmAdmin, AnEmptySetListIsTheHeaderAlone) {
    CQString* out = nullptr;
    // Starts at 7 so that the 0 below must have been written by the call.
    DWORD rows = 7;
    ASSERT_EQ(hsmListVolsets(nullptr, out, &rows), 0);
    EXPECT_EQ(Text(out), kVolsetHeader);
    EXPECT_EQ(rows, 0u);
    // An unknown name is an error even when no set exists, whereas listing without a name succeeds
    // with no rows.
    EXPECT_EQ(hsmListVolsets("Archive", out, &rows), HSM_ERROR_VOLSET_NOT_FOUND);
    EXPECT_EQ(Text(out), kVolsetHeader) << "the text is emptied before the header";
    EXPECT_EQ(hsmListVolumes(nullptr, nullptr, out, &rows), 0);
    EXPECT_EQ(Text(out), kVolumeHeader);
    delete out;
}

TEST_F(HsmAdmin, VolumeSetsListTheirPoliciesBudgetsAndActiveVolume) {
    VolumeSet& archive = Set("Archive", POLICY_MOST_CONVENIENT, POLICY_SINGLE_VOL);
    archive.SetVolumeType(VOLSET_TYPE_HARD_DISK);
    // Allocation policy 9 is not a known one and lists as 0 under NewPolicy.
    Set("Optical", 9, POLICY_ORIG_VOL).SetVolumeType(VOLSET_TYPE_CARTRIDGE);
    Set("Plain");
    // Sizes are listed in megabytes, rounded up: 512 MB + 1 byte becomes 513, and the single clean
    // byte becomes 1.
    Add("VOL001", archive, Space(1024 * MB, 512 * MB + 1, 3 * MB, 1, 0, 2 * MB),
        "20261228010203456");
    // 2^52 bytes are 2^32 megabytes, one more than a 32-bit count holds, so GroomedDirty lists as
    // -1. The TRUE makes this volume the set's last written one, although both have the same time.
    Add("VOL002", archive, Space(1024 * MB, 0, MB, 0, 1ull << 52, 0), "20261228010203456", TRUE);

    // Without the engine's budget view the thresholds are empty.
    CQString* out = nullptr;
    DWORD rows = 0;
    ASSERT_EQ(hsmListVolsets("archive", out, &rows), 0);
    // The set's figures are sums over its two volumes: 1024 + 1024 gives 2048 and 3 + 1 gives 4.
    EXPECT_EQ(Text(out),
              std::string(kVolsetHeader) +
                  "Archive\t2\t4\t1\t0\t\t\t\t\t\t2048\t513\t4\t1\t-1\t2\t\t1\tVOL002\r");
    EXPECT_EQ(rows, 1u);

    // The engine's budgets: thresholds from the set's Budget key, the
    // unset ones as far out as a count goes.
    InstallBudgets();
    // Made after the budgets are installed, so this set gets one; the three earlier sets keep
    // their empty thresholds in the listing below.
    VolumeSet& budgeted = Set("Budgeted");
    RegKey key(&Settings::VolsetsKey, "Budgeted");
    RegKey budgetKey(&key, "Budget");
    // 900 MB is an exact number of megabytes and lists as 900, while the extra byte in LimitEnd
    // below rounds 800 up to 801.
    RegValue(&budgetKey, "LimitStart", REG_SZ).SetText("0,943718400");  // 900 MB
    RegValue(&budgetKey, "LimitEnd", REG_SZ).SetText("0,838860801");    // 800 MB + 1
    RegValue(&budgetKey, "DeleteEnd", REG_SZ).SetText("0,1");
    budgetKey.Close();
    // The cast holds only because the set was made with the engine's budgets installed. The set's
    // own key is passed, not its Budget subkey.
    ASSERT_EQ(static_cast<Budget*>(budgeted.GetBudget())->ReadSettings(&key), 0);
    key.Close();
    ASSERT_EQ(hsmListVolsets(nullptr, out, &rows), 0);
    // Sets come in the order they were made. In the Budgeted row the unset DeleteStart lists as 0
    // and the unset GroomEnd as -1.
    EXPECT_EQ(Text(out), std::string(kVolsetHeader) +
                             "Archive\t2\t4\t1\t0\t\t\t\t\t\t2048\t513\t4\t1\t-1\t2\t\t1\tVOL002\r"
                             "Optical\t0\t0\t2\t0\t\t\t\t\t\t0\t0\t0\t0\t0\t0\t\t2\t\r"
                             "Plain\t0\t3\t2\t0\t\t\t\t\t\t0\t0\t0\t0\t0\t0\t\t0\t\r"
                             "Budgeted\t0\t3\t2\t0\t900\t801\t0\t1\t-1\t0\t0\t0\t0\t0\t0\t\t0\t\r");
    EXPECT_EQ(rows, 4u);
    delete out;
}

TEST_F(HsmAdmin, VolumesListTheirPlaceStateAndLedger) {
    VolumeSet& archive = Set("Archive");
    VolumeSet& optical = Set("Optical");
    FakeDrive disk("E:");
    TestJukebox jukebox("JB1", 4);
    FakeDrive bay("F:");
    // Makes F: a drive of the jukebox, so a volume mounted there lists both the drive and the
    // jukebox.
    bay.SetCabinetDevice(&jukebox);

    MediaNT* fixed =
        Add("VOL001", archive, Space(8 * MB, 8 * MB, MB + 1, 0, 0, 5 * MB), "20261228010203456");
    fixed->SetFileSystem("ntfs");
    // The top bit is set, so the serial number prints as a negative 32-bit value: 0x8000ABCD is
    // -2147439667.
    fixed->SetSerialNumber(0x8000ABCD);
    fixed->SetCabinetDevice(&disk);
    fixed->SetState(VOLUME_STATE_MOUNTED, &disk);
    fixed->SetAssimState(VOLUME_ASSIM_NEEDED);

    MediaNT* top = Add("OPT1", optical, Space(0, 0, 0, 0, 0, 0), "19990101000000000");
    top->SetFileSystem("FAT");
    top->SetCabinetDevice(&jukebox);
    top->SetState(VOLUME_STATE_MOUNTED, &bay);
    MediaNT* bot = Add("OPT2", optical, Space(0, 0, 0, 0, 0, 0), "19990101000000000");
    bot->SetFileSystem("WORM");
    bot->SetCabinetDevice(&jukebox);
    bot->SetState(VOLUME_STATE_IN_CABINET, nullptr);
    bot->SetAssimState(VOLUME_ASSIM_CHECK);
    MediaNT* gone = Add("OPT3", optical, Space(0, 0, 0, 0, 0, 0), "19990101000000000");
    // A file system other than the three used above lists as media format 0.
    gone->SetFileSystem("UDF");
    gone->SetState(VOLUME_STATE_OFFLINE, nullptr);
    gone->ForgetRowChanges();
    // The second argument is the top side and the third the bottom, listed as orientation 0 and 1.
    // Slots count from 0 here but from 1 in the listing, so slot 1 shows as 2.
    ASSERT_EQ(jukebox.cabinet().SetSlot(1, top, nullptr), 0);
    ASSERT_EQ(jukebox.cabinet().SetSlot(2, nullptr, bot), 0);
    // Records that the cartridge of slot 1 is in F:, matching the mounted state of its top side.
    jukebox.cabinet().SetSlotDrive(1, &bay);

    // On a fixed disk the jukebox, slot and orientation are empty. The ungroomed MB + 1 rounds up
    // to 2.
    const std::string vol001 =
        "VOL001\tArchive\tE:\t\t\t\t1\t1\t2\t0\t-2147439667\t20261228010203456\t8\t8\t2\t0\t0\t5\r";
    const std::string opt1 =
        "OPT1\tOptical\tF:\tJB1\t2\t0\t2\t1\t1\t0\t0\t19990101000000000\t0\t0\t0\t0\t0\t0\r";
    // In its cabinet but in no drive: DevName is empty while jukebox, slot 3 and orientation 1 are
    // given.
    const std::string opt2 =
        "OPT2\tOptical\t\tJB1\t3\t1\t3\t3\t3\t0\t0\t19990101000000000\t0\t0\t0\t0\t0\t0\r";
    // An offline volume has no place at all, so the four fields from DevName to Orientation are
    // empty.
    const std::string opt3 =
        "OPT3\tOptical\t\t\t\t\t0\t4\t1\t0\t0\t19990101000000000\t0\t0\t0\t0\t0\t0\r";
    // A null or empty name leaves that filter out, and when both are given a volume must satisfy
    // both.
    struct Case {
        const char* set;
        const char* volume;
        LONG status;
        std::string rows;
        DWORD count;
    } cases[] = {
        {nullptr, nullptr, 0, vol001 + opt1 + opt2 + opt3, 4},
        {"", "", 0, vol001 + opt1 + opt2 + opt3, 4},
        {"optical", "", 0, opt1 + opt2 + opt3, 3},
        {nullptr, "opt2", 0, opt2, 1},
        {"Optical", "OPT1", 0, opt1, 1},
        {"Archive", "OPT1", 0, "", 0},  // a volume of another set: the header only
        {"Nowhere", nullptr, HSM_ERROR_VOLSET_NOT_FOUND, "", 0},
        {nullptr, "VOL404", HSM_ERROR_VOLUME_NOT_FOUND, "", 0},
    };
    CQString* out = nullptr;
    for (const Case& c : cases) {
        // 99 shows that the count is written even when the call fails.
        DWORD rows = 99;
        EXPECT_EQ(hsmListVolumes(c.set, c.volume, out, &rows), c.status)
            << (c.set ? c.set : "-") << "/" << (c.volume ? c.volume : "-");
        // The header is expected in every case, refused ones included.
        EXPECT_EQ(Text(out), kVolumeHeader + c.rows) << (c.volume ? c.volume : "-");
        EXPECT_EQ(rows, c.count);
    }

    // The jukebox's slots: two rows per slot holding a volume on a side.
    ASSERT_EQ(jukebox.cabinet().SetSlot(0, nullptr, nullptr), 0) << "occupied, no volume";
    DWORD rows = 0;
    ASSERT_EQ(hsmListJukeboxVolumes("jb1", out, &rows), 0);
    // Slot 0 is occupied but has no volume and gives nothing. Slots 1 and 2 give a top and a
    // bottom row each, with the side that holds no volume written as slot and orientation alone.
    EXPECT_EQ(Text(out), kVolumeHeader + opt1 + "\t\t\t\t2\t1" + kEmptySideTail + "\t\t\t\t3\t0" +
                             kEmptySideTail + opt2);
    EXPECT_EQ(rows, 4u);
    // E: exists but is not a jukebox, and gets the same status as an unknown name. The cast gives
    // the list one element type.
    for (const char* name : {"E:", "JB9", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(hsmListJukeboxVolumes(name, out, &rows), HSM_ERROR_DEVICE_NOT_FOUND)
            << (name ? name : "none");
        EXPECT_EQ(Text(out), kVolumeHeader);
    }

    // A row on its own: the header only into an empty text; slot 0xFFFF
    // writes nothing.
    CQString one;
    ASSERT_EQ(hsmWriteVolumeRow(one, nullptr, HSM_ADMIN_NO_SLOT, 0), 0);
    EXPECT_EQ(Text(&one), kVolumeHeader);
    // The text is no longer empty, so the header is not repeated; slot index 9 is written as 10.
    ASSERT_EQ(hsmWriteVolumeRow(one, nullptr, 9, 1), 0);
    EXPECT_EQ(Text(&one), std::string(kVolumeHeader) + "\t\t\t\t10\t1" + kEmptySideTail);
    delete out;
    // The cabinet still points to the volumes, so the three slots used are emptied while both
    // exist.
    for (WORD s : {0, 1, 2}) jukebox.cabinet().ClearSlot(s);
}

TEST_F(HsmAdmin, BackupSetsAreCreatedAndDeletedWithTheirKeys) {
    Set("Archive");
    // Looks in the registry rather than in the set list, since the two must change together.
    auto keyExists = [](const char* name) {
        RegKey key(&Settings::VolsetsKey, name);
        return key.Exists() != 0;
    };
    struct Case {
        const char* name;
        std::string request;
        LONG status;
    } refused[] = {
        {"no name", "BackupOf\r\nArchive\r\n", HSM_ERROR_ARGUMENT_MISSING},
        {"empty name", "VolsetName\r\n\r\n", HSM_ERROR_ARGUMENT_MISSING},
        {"no value row", "VolsetName\r\n", HSM_ERROR_ARGUMENT_MISSING},
        {"existing", "VolsetName\r\narchive\r\n", HSM_ERROR_VOLSET_EXISTS},
        {"backup of nothing", "VolsetName\tBackupOf\r\nCopy\tNowhere\r\n",
         HSM_ERROR_VOLSET_NOT_FOUND},
        {"nested key", "VolsetName\r\nCopy\\Inner\r\n", HSM_ERROR_BAD_INPUT},
        {"slash", "VolsetName\r\nCopy/Inner\r\n", HSM_ERROR_BAD_INPUT},
        {"control", "VolsetName\r\nCo\x01py\r\n", HSM_ERROR_BAD_INPUT},
        {"too long", "VolsetName\r\n" + std::string(33, 'C') + "\r\n", HSM_ERROR_BAD_INPUT},
        {"empty folder", "VolsetName\tVolCfgDir\r\nCopy\t\r\n", HSM_ERROR_GENERAL},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(hsmCreateVolset(*Request(c.request)), c.status) << c.name;
        // Looking for Copy also catches a nested name, since creating Copy\Inner would create Copy
        // as its parent key.
        EXPECT_FALSE(keyExists("Copy")) << c.name << ": the key made is taken away";
        EXPECT_EQ(FindVolumeSet("Copy"), nullptr) << c.name;
    }
    CQString* out = nullptr;
    DWORD rows = 0;
    ASSERT_EQ(hsmListVolsets(nullptr, out, &rows), 0);
    EXPECT_EQ(rows, 1u) << Text(out);

    // Column names are matched without regard to case. The %s in the folder is stored as it
    // stands, as the check of GetVolCfgDir shows.
    ASSERT_EQ(hsmCreateVolset(*Request("volsetname\tBACKUPOF\tVolCfgDir\r\nCopy\tArchive\t\\"
                                       "Backup\\%s\r\n")),
              0);
    // The request made this set, so the fixture does not own it yet and it has to be found by
    // name.
    VolumeSet* copy = FindVolumeSet("Copy");
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(keyExists("Copy"));
    EXPECT_EQ(copy->GetBackupOf(), "Archive");
    EXPECT_EQ(copy->GetVolCfgDir(), "\\Backup\\%s");
    ASSERT_EQ(hsmListVolsets("Copy", out, &rows), 0);
    // Without policies in the request the new set lists 3 and 2, the same as a set made with this
    // fixture's defaults.
    EXPECT_EQ(Text(out), std::string(kVolsetHeader) +
                             "Copy\t0\t3\t2\t0\t\t\t\t\t\t0\t0\t0\t0\t0\t0\tArchive\t0\t\r");

    // Deletion: only an empty backup set.
    MediaNT* held = Add("BAK001", *copy, SpaceRecord{}, "20260101000000000");
    // Archive holds no volume, so it is refused purely for not being a backup set, whereas Copy is
    // one and is refused for its volume.
    struct Deletion {
        std::string request;
        LONG status;
    } deletions[] = {
        {"BackupOf\r\nCopy\r\n", HSM_ERROR_ARGUMENT_MISSING},
        {"VolsetName\r\nNowhere\r\n", HSM_ERROR_VOLSET_NOT_FOUND},
        {"VolsetName\r\nArchive\r\n", HSM_ADMIN_NOT_BACKUP_SET},
        {"VolsetName\r\nCopy\r\n", HSM_ERROR_VOLSET_NOT_EMPTY},
    };
    for (const Deletion& d : deletions) EXPECT_EQ(hsmDeleteVolset(*Request(d.request)), d.status);
    EXPECT_NE(FindVolumeSet("Copy"), nullptr);
    EXPECT_TRUE(keyExists("Copy")) << "a set that holds a volume keeps its key";
    // Takes the volume out of the set only; volumes_ still owns it. The deletion after this
    // succeeds because the set is now empty.
    ASSERT_TRUE(copy->RemoveMember(held));
    EXPECT_EQ(hsmDeleteVolset(*Request("VolsetName\r\ncopy\r\n")), 0);
    EXPECT_EQ(FindVolumeSet("Copy"), nullptr);
    EXPECT_FALSE(keyExists("Copy"));
    ASSERT_EQ(hsmListVolsets(nullptr, out, &rows), 0);
    EXPECT_EQ(rows, 1u);
    delete out;
    // From here the fixture owns the set and frees it after the volume that was made for it.
    sets_.emplace_back(copy);  // out of the list; the object stayed for its holders
}

TEST_F(HsmAdmin, MigrationCannotBePausedWithoutARunningComptroller) {
    // No comptroller at all and one that was not started give the same status, whether migration
    // is to be paused or resumed.
    EXPECT_EQ(hsmEnableMigration(FALSE), TQ_ERROR_NOT_INITIALIZED);
    Comptroller stopped;
    SetComptroller(&stopped);
    EXPECT_EQ(hsmEnableMigration(TRUE), TQ_ERROR_NOT_INITIALIZED);
    // The global pointer must not outlive the local object.
    SetComptroller(nullptr);
}

// The waiting requests of the passport table, summarised per volume.
class HsmAdminQueues : public BackendDatabaseTest {
  protected:
    void TearDown() override {
        // The volumes leave the global list and are freed before the base class takes the database
        // down.
        for (auto& v : volumes_) VolumeList().Remove(static_cast<root*>(v.get()));
        volumes_.clear();
        BackendDatabaseTest::TearDown();
    }
    // Declared before volumes_ because the volumes point to it.
    VolumeSet archive_{"Archive"};
    std::vector<TestVolumePtr> volumes_;
};

TEST_P(HsmAdminQueues, EachVolumeWithWaitingRequestsIsOneRow) {
    SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
    // Without a database for this backend the case ends here.
    if (!MakeEngineDatabase("hsmadmin")) return;
    ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
    for (const char* name : {"ARC001", "ARC002"})
        volumes_.emplace_back(
            new MediaNT(name, &archive_, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE));

    CQString* out = nullptr;
    DWORD rows = 5;
    ASSERT_EQ(hsmListRequestQueues(out, &rows), 0);
    EXPECT_EQ(Text(out), kQueueHeader);
    EXPECT_EQ(rows, 0u);

    // These fields are common to all requests; the loop below fills in the rest and reuses the
    // row.
    PassportRow row;
    row.srcShortName = 1;
    row.state = REQUEST_OFFLINE;
    std::strcpy(row.srcVname, "VOL001");
    std::strcpy(row.srcVolset, "Primary");
    std::strcpy(row.schedVolset, "Archive");
    struct Request {
        const char* volume;
        DWORD function, priority;
        const char* deadline;
        BYTE id;
    } requests[] = {
        {"ARC001", MIGRATE_FAULT, 512, "20261228120000000", 1},
        {"ARC001", MIGRATE_FAULT, 300, "20261228130000000", 2},
        {"ARC001", MIGRATE_DELETE, 1280, "20261229000000000", 3},
        {"ARC002", MIGRATE_CLEAN, 700, "20270101000000000", 4},
    };
    for (const Request& r : requests) {
        TextToUuid(row.id, "5a5b5c5d-0000-0000-0000-000000000000");
        // The parsed identifier is the same each time, so its last byte is what makes the four
        // rows distinct.
        row.id.bytes[15] = r.id;
        std::strcpy(row.schedVname, r.volume);
        row.function = r.function;
        row.priority = r.priority;
        row.deadline = Time(r.deadline);
        ASSERT_EQ(Passport::WriteRow(row, TRUE), 0);
    }
    ASSERT_EQ(hsmListRequestQueues(out, &rows), 0);
    // No deadline is the largest FILETIME, which has no calendar text.
    EXPECT_EQ(Text(out), std::string(kQueueHeader) +
                             "ARC001\tArchive\t2\t300\t20261228120000000\t0\t4095\t"
                             "00000000000000000\t1\t1280\t20261229000000000\r"
                             "ARC002\tArchive\t0\t4095\t00000000000000000\t1\t700\t"
                             "20270101000000000\t0\t4095\t00000000000000000\r");
    EXPECT_EQ(rows, 2u);
    delete out;
}

// Both backends must produce the same bytes.
INSTANTIATE_TEST_SUITE_P(HsmAdmin, HsmAdminQueues,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
