/*
 * Checks a volume's life against a fake drive: mounting, access counting, administration, its
 * agent, its space ledger and its database row. The plain fixture mounts VOL001 on "E:" before
 * each of its cases, and the row fixture adds a real database on top. Table cases build a fresh
 * volume per row, which replaces the one in the shared drive, so modes and counters do not leak
 * from row to row, while changes to the drive's own fields must be undone by hand. Broken
 * preconditions end the process, so they are run as death tests that match the reported text.
 */
#include "hss/volume.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "hss/cabinet.h"
#include "hss/volinfo.h"
#include "platform/dblib.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/home.h"
#include "support/fatal_trace.h"
#include "support/qe_database.h"
#include "support/test_home.h"
#include "tqmisc/llist.h"
#include "tqmisc/regkey.h"
#include "tqmisc/settings.h"
#include "tqqe/qeprocess.h"
#include "volset_reports.h"
#include "volume_fixture.h"

namespace {

// Agents and migrators are only compared by address here.
int tokens[4];
Agent* const AgentA = reinterpret_cast<Agent*>(&tokens[0]);
Agent* const AgentB = reinterpret_cast<Agent*>(&tokens[1]);
Migrator* const FixedMigrator = reinterpret_cast<Migrator*>(&tokens[2]);

// VOL001 mounted on E: (state 1), its serial number the drive's.
class VolumeTest : public HomeTest {
  public:
    void SetUp() override {
        // The service name is set before the mount, so whatever the mount looks up under it
        // already finds "Tessard". A failed mount is a fatal failure within SetUp, and googletest
        // then skips the case body.
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        Mount();
    }
    void Mount() { ASSERT_EQ(volume().SetState(VOLUME_STATE_MOUNTED, &on_.drive), 0); }
    MediaNT& volume() { return *on_.volume; }
    void TransactionsOff() {
        ASSERT_EQ(volume().GrabExclusiveAgent(AgentA, nullptr), 0);
        ASSERT_EQ(volume().SetModes(VOLUME_MODE_OFF, 0, VOLUME_WAIT_FOREVER), 0);
    }

    // Cases that build a FreshVolume push this volume out of the drive for good; its destructor
    // copes, as it settles the volume only if the drive still holds it.
    VolumeOnDrive on_;
};

// Reports whose text starts so (a status adds its own text after a colon).
int Starting(const ReportCapture& reports, const std::string& text) {
    int n = 0;
    // rfind with position 0 can only match at the very start, so this is a prefix test that does
    // not search the whole text; the bool adds 0 or 1.
    for (const std::string& t : reports.Texts()) n += t.rfind(text, 0) == 0;
    return n;
}

// A set read from the registry that backs up "Archive".
void MakeBackupSet(VolumeSet* set) {
    // The key is the set's own name below the volume sets key. Both values must be written before
    // ReadRegistry, which takes the set's configuration from them.
    RegKey key(&Settings::VolsetsKey, set->GetName());
    RegValue(&key, "VolCfgDir", REG_SZ).SetText("\\");
    RegValue(&key, "BackupOf", REG_SZ).SetText("Archive");
    ASSERT_EQ(set->ReadRegistry(&key), 0);
    ASSERT_TRUE(set->IsBackup());
}

TEST_F(VolumeTest, AccessFollowsModeStateAndSerialNumber) {
    struct Case {
        const char* name;
        BOOL modify;
        bool transactionsOff;
        bool inDriveOnly;  // state 2, not mounted
        DWORD mediumSerial;
        bool backupSet;
        LONG driveStatus;
        LONG want;
    } cases[] = {
        {"read", FALSE, false, false, 0x1234ABCD, false, 0, 0},
        {"modify", TRUE, false, false, 0x1234ABCD, false, 0, 0},
        {"read while administered", FALSE, true, false, 0x1234ABCD, false, 0, 12596},
        {"modify while administered", TRUE, true, false, 0x1234ABCD, false, 0, 12596},
        {"not mounted yet", FALSE, false, true, 0x1234ABCD, false, 0, 12589},
        {"other medium", TRUE, false, false, 0x99, false, 0, 12589},
        {"other medium of a backup set", TRUE, false, false, 0x99, true, 0, 0},
        {"drive cannot tell", FALSE, false, false, 0x1234ABCD, false, ERROR_NOT_READY,
         ERROR_NOT_READY},
    };
    for (const Case& c : cases) {
        // Declared before the fresh volume, so it is destroyed after the volume that points to it.
        VolumeSet set(c.backupSet ? "Backup" : "Primary");
        if (c.backupSet) {
            MakeBackupSet(&set);
        }
        FakeDrive& drive = on_.drive;
        // The fresh volume records the drive's current serial number, which must therefore be the
        // standard 0x1234ABCD at this point in each round.
        FreshVolume fresh(drive, set);
        MediaNT& v = *fresh.volume;
        if (!c.inDriveOnly) {
            ASSERT_EQ(v.SetState(VOLUME_STATE_MOUNTED, &drive), 0);
        }
        if (c.transactionsOff) {
            // SetModes is fatal unless an exclusive agent is held, so the agent is grabbed first.
            ASSERT_EQ(v.GrabExclusiveAgent(AgentA, nullptr), 0);
            ASSERT_EQ(v.SetModes(VOLUME_MODE_OFF, 0, VOLUME_WAIT_FOREVER), 0);
        }
        // Changed only after the mount: the volume keeps 0x1234ABCD as its recorded number while
        // the drive now answers 0x99, as if the medium had been swapped under it. StartAccess
        // refuses that mismatch, except for a volume of a backup set.
        drive.serialNumber = c.mediumSerial;
        drive.status = c.driveStatus;
        EXPECT_EQ(v.StartAccess(c.modify), c.want) << c.name;
        // A refused access must leave no count behind, otherwise the volume could not be
        // destroyed: with a reader still counted its destructor is fatal.
        EXPECT_EQ(v.GetReaders() + v.GetWriters(), c.want == 0 ? 1u : 0u) << c.name;
        // The end must be of the same kind as the start, since readers and writers are counted
        // apart and ending a kind not started is fatal.
        if (c.want == 0) v.EndAccess(c.modify);
        // Undone for the next round. A leftover 0x99 would be recorded by the next fresh volume as
        // its own number, and a leftover status would make the next drive calls fail.
        drive.serialNumber = 0x1234ABCD;
        drive.status = 0;
    }
}

TEST_F(VolumeTest, TheDrivesTextsAreCutToTheirFields) {
    // The mount in SetUp saw the earlier texts, so these show up only if they are fetched again
    // later. The fake drive copies the file system name uncut, so cutting it is the volume's work:
    // 10 characters go in and 7 are kept.
    on_.drive.fileSystem = "LONGFSNAME";
    on_.drive.mediumLabel = "ARCHIVE-2026-12";  // the drive gives 11 characters
    ASSERT_EQ(volume().StartAccess(FALSE), 0);
    volume().EndAccess(FALSE);
    EXPECT_STREQ(volume().GetFileSystem(), "LONGFSN");
    EXPECT_STREQ(volume().GetLabel(), "ARCHIVE-202");
    EXPECT_EQ(volume().GetReadOnly(), 0u);
    EXPECT_EQ(volume().GetFormat(), VOLUME_FORMAT_NT);
    // The number is shown as its high and low 16 bits in hexadecimal, so 0x1234ABCD becomes
    // "1234-ABCD".
    EXPECT_EQ(volume().GetSerialText(), "1234-ABCD");
}

TEST_F(VolumeTest, OneExclusiveAgentAtATime) {
    // Starts as a non-null value so that the null expected below proves that a successful grab
    // writes the previous holder.
    Agent* previous = AgentB;
    EXPECT_EQ(volume().GrabExclusiveAgent(AgentA, &previous), 0);
    EXPECT_EQ(previous, nullptr);
    // A refused grab still tells who holds the volume and leaves that holder in place.
    EXPECT_EQ(volume().GrabExclusiveAgent(AgentB, &previous), HSM_ERROR_ADMINISTERED);
    EXPECT_EQ(previous, AgentA);
    EXPECT_EQ(volume().GetExclusiveAgent(), AgentA);
    volume().ResignExclusiveAgent(AgentA);
    EXPECT_EQ(volume().GrabExclusiveAgent(AgentB, nullptr), 0);
    EXPECT_EQ(volume().GetExclusiveAgent(), AgentB);
}

TEST_F(VolumeTest, StopUseReportsOnceAndPointsToTheSet) {
    ReportCapture reports(home_);
    ASSERT_EQ(on_.set.AddVolume(&volume(), FALSE), 0);
    // A second volume is needed because the answer depends on the rest of the set: while another
    // usable volume remains the caller is told to retry, otherwise it gets the original error.
    TestVolumePtr other = MakeTestVolume("VOL002", &on_.set);
    ASSERT_EQ(on_.set.AddVolume(other.get(), FALSE), 0);
    const std::string text = "Stopping use of volume VOL001";
    auto inEventLog = [&] {
        std::string log = reports.EventLog();
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };

    // Code 0 means the volume is usable: it reports nothing, and further down it clears an earlier
    // stop.
    EXPECT_EQ(volume().StopUse(0), 0);
    EXPECT_EQ(Starting(reports, text), 0);
    EXPECT_EQ(volume().StopUse(ERROR_NOT_READY), HSM_ERROR_RETRYABLE);
    EXPECT_EQ(volume().StopUse(ERROR_NOT_READY), HSM_ERROR_RETRYABLE);
    EXPECT_EQ(Starting(reports, text), 2);
    EXPECT_EQ(inEventLog(), 1);  // the second time as a trace only
    EXPECT_EQ(volume().GetStopUseCode(), static_cast<LONG>(ERROR_NOT_READY));
    // The last usable volume of the set gives its own code back.
    EXPECT_EQ(other->StopUse(ERROR_CRC), static_cast<LONG>(ERROR_CRC));
    // VOL001 is usable again, so the same error on VOL002, which came back as itself a moment ago,
    // now becomes the retryable one.
    EXPECT_EQ(volume().StopUse(0), 0);
    EXPECT_EQ(volume().GetStopUseCode(), 0);
    EXPECT_EQ(other->StopUse(ERROR_CRC), HSM_ERROR_RETRYABLE);
}

TEST_F(VolumeTest, VerifyByState) {
    on_.drive.serialNumber = 0x99;
    EXPECT_EQ(volume().Verify(), HSM_ERROR_WRONG_VOLUME);
    on_.drive.serialNumber = volume().GetSerialNumber();
    EXPECT_EQ(volume().Verify(), 0);
    // The serial numbers match again by now, so the refusal that follows comes from the volume's
    // state alone.
    on_.drive.SetVolume(nullptr);  // back in its cabinet, state 3
    EXPECT_EQ(volume().Verify(), HSM_ERROR_WRONG_VOLUME);
}

// A volume put in a drive is measured when it records no serial number and
// may be formatted; the drive's failures and the record's (here: no folder
// for it on the medium) are handed on, the volume left in its drive.
TEST_F(VolumeTest, InitializeInDriveMeasuresABlankMediumAndHandsOnFailures) {
    // The fixture makes no "BVServer" folder in the home, so even a successful initialization
    // stops at writing the record. This code therefore means that all steps before the record went
    // through.
    const LONG noFolder = static_cast<LONG>(ERROR_PATH_NOT_FOUND);
    struct Case {
        const char* name;
        DWORD recordedSerial;
        BOOL force;
        LONG driveStatus;
        LONG want;
    } cases[] = {
        {"blank medium, forced", 0, TRUE, 0, noFolder},
        {"blank medium, drive fails", 0, TRUE, ERROR_NOT_READY, HSM_ERROR_IO_FAILURE},
        {"known medium", 0x1234ABCD, FALSE, 0, noFolder},
        {"known medium, drive fails", 0x1234ABCD, FALSE, ERROR_NOT_READY, ERROR_NOT_READY},
    };
    for (const Case& c : cases) {
        // A fresh volume is in the drive but not mounted, which InitializeInDrive requires; on a
        // mounted volume it is fatal.
        FreshVolume fresh(on_.drive, on_.set);
        MediaNT& v = *fresh.volume;
        // Replaces the number that the fresh volume took from the drive. Zero stands for no
        // recorded number and is what makes the medium count as blank.
        v.SetSerialNumber(c.recordedSerial);
        on_.drive.status = c.driveStatus;
        // The same drive failure comes back in two ways: as a general I/O failure when it breaks
        // the measuring of a blank medium, and as the drive's own code when a known medium is
        // checked.
        EXPECT_EQ(v.InitializeInDrive(c.force), c.want) << c.name;
        on_.drive.status = 0;
        EXPECT_STREQ(v.GetName(), "VOL001") << c.name;
        EXPECT_EQ(v.GetState(), static_cast<DWORD>(VOLUME_STATE_IN_DRIVE)) << c.name;
        if (c.recordedSerial == 0 && c.driveStatus == 0) {
            // Measured from the drive: the label goes to the label field.
            EXPECT_STREQ(v.GetLabel(), "ARCHIVE01") << c.name;
            EXPECT_EQ(v.GetClusterSize(), 4096u) << c.name;
            EXPECT_EQ(v.GetSerialNumber(), 0x1234ABCDu) << c.name;
        }
    }
}

TEST_F(VolumeTest, AgentIsMadeThroughTheHookAndPausedByTheRules) {
    struct Case {
        const char* name;
        bool offline;
        bool migrationsOff;
        bool grooming;
        bool withSwitch;
        bool paused;
    } cases[] = {
        {"usable", false, false, true, true, false},
        {"offline", true, false, true, true, true},
        {"migrations off", false, true, true, true, true},
        {"grooming off", false, false, false, true, true},
        {"no grooming switch installed", false, false, true, false, true},
    };
    for (const Case& c : cases) {
        // Installed before the volume asks for its agent and, being declared first, removed only
        // after the fresh volume is destroyed. Without the switch the grooming callback stays
        // empty, and the last row shows that this counts as grooming off.
        AgentHooks hooks(c.grooming, c.withSwitch);
        FreshVolume fresh(on_.drive, on_.set);
        MediaNT& v = *fresh.volume;
        if (c.offline) {
            // The volume has to leave the drive first, because going offline while in a drive is
            // fatal.
            on_.drive.SetVolume(nullptr);
            v.SetState(VOLUME_STATE_OFFLINE, nullptr);
        }
        if (c.migrationsOff) {
            ASSERT_EQ(v.GrabExclusiveAgent(AgentA, nullptr), 0);
            // No agent has been made yet, so there is no crowd to wait for. The pause has to be
            // made up for when GetAgent creates the agent.
            ASSERT_EQ(v.SetModes(0, VOLUME_MODE_OFF, VOLUME_WAIT_FOREVER), 0);
        }
        VolumeAgent* agent = v.GetAgent();
        ASSERT_NE(agent, nullptr) << c.name;
        EXPECT_EQ(agent, AgentHooks::last) << c.name;
        EXPECT_EQ(v.GetAgent(), agent) << c.name;  // made once
        // A pause at creation is the waiting kind and happens exactly once, although GetAgent was
        // called twice.
        EXPECT_EQ(AgentHooks::last->pausedWaiting, c.paused ? 1 : 0) << c.name;
    }
}

TEST_F(VolumeTest, NoAgentWithoutTheMigrationEngine) {
    ReportCapture reports(home_);
    EXPECT_EQ(volume().GetAgent(), nullptr);
    EXPECT_EQ(Starting(reports, "Volume VOL001 has no INS agent"), 1);
    // Having no agent is no error for a resume: there is nothing to do and it returns 0.
    EXPECT_EQ(volume().ResumeAgent(), 0);
}

TEST_F(VolumeTest, TheAgentFollowsCabinetModesAndCancels) {
    AgentHooks hooks;
    SetFixedDiskMigrator(FixedMigrator);
    FakeAgent* agent = static_cast<FakeAgent*>(volume().GetAgent());
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(volume().GetMigrator(), nullptr);
    // The agent already exists here, so the migrator has to be passed on to it and not just be
    // picked up when an agent is made.
    volume().SetCabinetDevice(&on_.drive);
    EXPECT_EQ(agent->migrator, FixedMigrator);
    EXPECT_EQ(volume().GetMigrator(), FixedMigrator);

    ASSERT_EQ(volume().GrabExclusiveAgent(AgentA, nullptr), 0);
    // SetModes waits without limit on the handle that the agent's Pause hands out, so an
    // unsignalled event would hang this single thread. The event is a manual-reset one and stays
    // signalled.
    SetEvent(agent->stopped);  // its crowd has stopped already
    ASSERT_EQ(volume().SetModes(0, VOLUME_MODE_OFF, VOLUME_WAIT_FOREVER), 0);
    EXPECT_EQ(agent->pausedNoWait, 1);
    // Allowed only because migrations are off now; cancelling while they are on is fatal.
    ASSERT_EQ(volume().CancelPassports(12345), 0);
    EXPECT_EQ(agent->cancelled, 12345);
    ASSERT_EQ(volume().SetModes(0, VOLUME_MODE_ON, VOLUME_WAIT_FOREVER), 0);
    // Switching migrations on resumes the agent once by itself; the explicit ResumeAgent below
    // adds the second.
    EXPECT_EQ(agent->resumes, 1);
    ASSERT_EQ(volume().ResumeAgent(), 0);
    EXPECT_EQ(agent->resumes, 2);
    volume().SetCabinetDevice(nullptr);
}

TEST_F(VolumeTest, TimeAndAssimilationChangesAreCounted) {
    // ReadConfig creates the new record in this folder, and the fixture's destructor flushes the
    // pending change there as well.
    std::filesystem::create_directories(HomePath("drives/E/BVServer"));
    BOOL invalid;
    ASSERT_EQ(volume().ReadConfig(TRUE, &invalid, FALSE), 0);  // a new, empty record
    FILETIME t{0x1000, 0x01D9};
    volume().SetTimeLastModified(t);
    volume().SetAssimState(VOLUME_ASSIM_CHECK);
    volume().SetSerialNumber(7);  // no row change
    EXPECT_EQ(volume().GetTimeLastModified()->dwLowDateTime, 0x1000u);
    EXPECT_EQ(volume().GetAssimState(), static_cast<DWORD>(VOLUME_ASSIM_CHECK));
    // The time and the assimilation state count one row change each and the serial number none,
    // which makes 2. The deleter forgets them, as this volume has no row.
    EXPECT_EQ(volume().UnsavedRowChanges(), 2u);
    EXPECT_EQ(volume().PendingChanges(), 1u);  // the record's stamp too
}

TEST_F(VolumeTest, AutoFormatIsReadOnceFromTheSettings) {
    struct Case {
        const char* text;
        DWORD flag;
    } cases[] = {{"Enabled", 1}, {"Disabled", 0}, {"yes", 1}, {"nonsense", 0}};
    for (const Case& c : cases) {
        // Each text is turned into the flag only by LoadAutoFormatSetting; a text it does not know
        // gives 0, the same as "Disabled".
        Settings::HSM::AutoFormat.SetText(c.text);
        LoadAutoFormatSetting();
        EXPECT_EQ(AutoFormatFlag.load(), c.flag) << c.text;
    }
    Settings::HSM::AutoFormat.SetText("Enabled");
    AutoFormatFlag = 0;
    on_.drive.SetVolume(nullptr);
    {
        // The setting alone changes nothing: a blank medium is not measured
        // without force.
        FreshVolume fresh(on_.drive, on_.set);
        fresh.volume->SetSerialNumber(0);
        EXPECT_EQ(fresh.volume->InitializeInDrive(FALSE), static_cast<LONG>(ERROR_PATH_NOT_FOUND));
        // Both runs end with the same missing folder error, so the cluster size is what tells them
        // apart: 0 if the medium was not measured, the drive's 4096 if it was.
        EXPECT_EQ(fresh.volume->GetClusterSize(), 0u);
        EXPECT_EQ(fresh.volume->GetSerialNumber(), 0u);
    }
    // With the flag on, a blank medium is measured without force.
    LoadAutoFormatSetting();
    FreshVolume fresh(on_.drive, on_.set);
    fresh.volume->SetSerialNumber(0);
    EXPECT_EQ(fresh.volume->InitializeInDrive(FALSE), static_cast<LONG>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(fresh.volume->GetClusterSize(), 4096u);
    // The flag is global to the process, so it is put back for the cases that run after this one.
    AutoFormatFlag = 0;
}

TEST(VolumeList, FindsByNameAndSetWithoutRegardToCase) {
    TestHome home;
    VolumeSet archive("Archive"), other("Other");
    // The last argument enters the volume in the global list. MakeTestVolume passes FALSE, which
    // is why VOL002 is not found below.
    TestVolumePtr a(new MediaNT("VOL001", &archive, SpaceRecord{}, VOLCFG_NO_IMAGE, {}, TRUE));
    TestVolumePtr b(new MediaNT("VOL001", &other, SpaceRecord{}, VOLCFG_NO_IMAGE, {}, TRUE));
    TestVolumePtr unlisted = MakeTestVolume("VOL002", &archive);
    EXPECT_EQ(FindVolume("vol001", "ARCHIVE"), a.get());
    EXPECT_EQ(FindVolume("VOL001", "other"), b.get());
    EXPECT_EQ(FindVolume("VOL002", "Archive"), nullptr);
    EXPECT_EQ(FindVolume(nullptr, "Archive"), nullptr);
    EXPECT_EQ(FindVolume("VOL001", nullptr), nullptr);
    // Without a set name the search gives the first of the two volumes called VOL001.
    EXPECT_EQ(VolumeList().Find("VOL001"), a.get());
    // A name is compared over its 33 characters, cut as it was stored.
    TestVolumePtr longName(
        new MediaNT(std::string(40, 'L').c_str(), &archive, {}, VOLCFG_NO_IMAGE, {}, FALSE));
    // Of the 40 letters 32 are kept, and the terminating zero fills the 33rd place.
    EXPECT_STREQ(longName->GetName(), std::string(32, 'L').c_str());
    // Listed volumes are taken out by hand before their pointers delete them. The count of 0
    // afterwards also shows that the two unlisted volumes, still alive here, never entered the
    // list.
    EXPECT_EQ(VolumeList().Remove(static_cast<root*>(a.get())), a.get());
    EXPECT_EQ(VolumeList().Remove(static_cast<root*>(b.get())), b.get());
    EXPECT_EQ(VolumeList().GetCount(), 0u);
}

TEST(MediaLedger, TheSetsBudgetCountsTheVolumeAndTheLedgerOutlivesIt) {
    TestHome home;
    VolumeSet set("Archive");
    SpaceRecord space;
    space.deleted = space.maxAllowed = space.maxCreates = uquad::FromQuad(5000);
    // These 300 bytes must reach the set's budget through the ledger's parent link, yet they do
    // not lower the free space, which stays at 5000.
    space.ungroomedBoth = uquad::FromQuad(300);
    Ledger* ledger;
    {
        TestVolumePtr v = MakeTestVolume("VOL001", &set, space);
        // The pointer is kept beyond the block on purpose: the volume is destroyed at its end, and
        // both the ledger and the budget are read after that.
        ledger = v->GetLedger();
        uquad free;
        EXPECT_EQ(v->GetFreeSpace(&free)->Quad(), 5000u);
        EXPECT_EQ(ledger->Parent(), set.GetBudget());
        EXPECT_EQ(v->GetReserved(), 0u);
    }
    SpaceRecord budget;
    set.GetBudget()->GetCounts(&budget);
    EXPECT_EQ(budget.ungroomedBoth.Quad(), 300u);
    SpaceRecord kept;
    ledger->GetCounts(&kept);
    EXPECT_TRUE(kept == space);
}

TEST_F(VolumeTest, ConsistencyFailuresAreFatal) {
    struct Case {
        const char* name;
        std::function<void(VolumeTest&)> run;
        const char* report;
    } cases[] = {
        {"mount without a drive",
         [](VolumeTest& t) {
             // Steps back from mounted to in the drive, so that the next call is a new mount, this
             // time with no drive given.
             t.volume().SetState(VOLUME_STATE_IN_DRIVE, &t.on_.drive);
             t.volume().SetState(VOLUME_STATE_MOUNTED, nullptr);
         },
         "null mount"},
        {"mount on a second drive",
         [](VolumeTest& t) {
             FakeDrive f("F:");
             t.volume().SetState(VOLUME_STATE_MOUNTED, &f);
         },
         "already mounted"},
        {"offline in a drive",
         [](VolumeTest& t) { t.volume().SetState(VOLUME_STATE_OFFLINE, &t.on_.drive); },
         "offline with mounter/cabinet"},
        {"end a write never started", [](VolumeTest& t) { t.volume().EndAccess(TRUE); },
         "not writing access"},
        {"end a read never started", [](VolumeTest& t) { t.volume().EndAccess(FALSE); },
         "not reading access"},
        {"resign without holding",
         [](VolumeTest& t) {
             t.volume().GrabExclusiveAgent(AgentA, nullptr);
             t.volume().ResignExclusiveAgent(AgentB);
         },
         "resigning agent not exclusive"},
        {"modes without the agent",
         [](VolumeTest& t) { t.volume().SetModes(VOLUME_MODE_OFF, 0, VOLUME_WAIT_FOREVER); },
         "no exclusive agent"},
        {"read-only mode",
         [](VolumeTest& t) {
             // Without the agent the call would already die with "no exclusive agent" and the mode
             // would not be reached.
             t.volume().GrabExclusiveAgent(AgentA, nullptr);
             t.volume().SetModes(VOLUME_MODE_READ_ONLY, 0, VOLUME_WAIT_FOREVER);
         },
         "only readable options unimplemented"},
        {"limited wait",
         [](VolumeTest& t) {
             t.volume().GrabExclusiveAgent(AgentA, nullptr);
             t.volume().SetModes(VOLUME_MODE_OFF, 0, 5000);
         },
         "unimplemented waitTime"},
        {"cancel while migrating",
         [](VolumeTest& t) {
             t.volume().GrabExclusiveAgent(AgentA, nullptr);
             t.volume().CancelPassports(1);
         },
         "still migrating"},
        {"serial check out of the drive",
         [](VolumeTest& t) {
             t.on_.drive.SetVolume(nullptr);
             t.volume().VerifySerialNumber(nullptr);
         },
         "vol not mounted"},
        {"initialise a mounted volume", [](VolumeTest& t) { t.volume().InitializeInDrive(TRUE); },
         "just mounted but not in drive"},
        {"destroy with a reader",
         [](VolumeTest& t) {
             t.volume().StartAccess(FALSE);
             t.on_.volume.reset();
         },
         "Destroying volume with readers"},
        {"destroy with a row change",
         [](VolumeTest& t) {
             t.volume().MarkRowChanged();
             // Released and deleted directly, because the pointer's deleter forgets row changes
             // first and would hide the very state under test. Record changes are not forgotten by
             // it, so the next row can use reset.
             delete t.on_.volume.release();
         },
         "Destroying volume with stale database"},
        {"destroy with a record change",
         [](VolumeTest& t) {
             t.volume().MarkChanged();
             t.on_.volume.reset();
         },
         "Destroying volume with stale log file"},
        {"destroy with an enumerator",
         [](VolumeTest& t) {
             VolumeEnumerator* e;
             t.volume().OpenEnumerator(&e, nullptr);
             t.on_.volume.reset();
         },
         "Destroying volume with enumerator"},
    };
    // Each body runs in a child process, so the fixture's volume is untouched for the next row.
    // Reports are switched to stderr inside the child, since that is where EXPECT_DEATH looks for
    // the text.
    for (const Case& c : cases)
        EXPECT_DEATH((TraceReportsToStderr(), c.run(*this)), c.report) << c.name;
}

// VOLUME rows in a real SQLite database made with the engine's schema, read
// back through the volume information records.
class VolumeRowTest : public VolumeTest {
  protected:
    void SetUp() override {
        VolumeTest::SetUp();
        OpenServiceInstance("TessardTest");
        std::string error;
        ASSERT_EQ(UseEmbeddedEngineDatabase("qe", &error), ERROR_SUCCESS) << error;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
    }
    void TearDown() override {
        // googletest calls TearDown even when SetUp failed, and then the engine process may not
        // exist.
        if (qeProcess) {
            qeDisconnect();
            delete qeProcess;
        }
    }
    std::vector<VolInfo> Rows() {
        std::vector<VolInfo> r(8);
        DWORD total = 0, returned = 0;
        // EXPECT is used since googletest's ASSERT macros work only in functions returning void.
        // The vector starts with room for 8 records and is then cut to the number returned.
        EXPECT_EQ(VolumeSet::QueryVolumeInfo(nullptr, nullptr, r.data(), 8, &total, &returned), 0);
        r.resize(returned);
        return r;
    }
};

TEST_F(VolumeRowTest, RowIsWrittenWhenChangedOrForced) {
    // The first argument forces the write; the second is TRUE to insert the row and FALSE to
    // update one that exists.
    EXPECT_EQ(volume().WriteRow(FALSE, TRUE), 0);  // nothing changed: nothing written
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(volume().WriteRow(TRUE, TRUE), 0);
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Rows()[0].serialNumber, 0x1234ABCDu);

    volume().SetSerialNumber(0x5555);  // counts no change: the update waits
    EXPECT_EQ(volume().WriteRow(FALSE, FALSE), 0);
    EXPECT_EQ(Rows()[0].serialNumber, 0x1234ABCDu);
    volume().MarkRowChanged();
    // Adding the volume as the active one of its set is what the row's active cell shows as 1
    // below.
    ASSERT_EQ(on_.set.AddVolume(&volume(), TRUE), 0);
    EXPECT_EQ(volume().WriteRow(FALSE, FALSE), 0);
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Rows()[0].serialNumber, 0x5555u);
    EXPECT_EQ(Rows()[0].active, 1);
    EXPECT_EQ(volume().UnsavedRowChanges(), 0u);
}

TEST_F(VolumeRowTest, AFailedWriteKeepsTheChanges) {
    // A cell break in the set's name would shift the row's cells.
    VolumeSet broken("Arch\tive");
    FreshVolume fresh(on_.drive, broken);
    fresh.volume->MarkRowChanged();
    EXPECT_EQ(fresh.volume->WriteRow(FALSE, TRUE), 12546);
    // The change stays counted after the failure, so a later unforced write would still try to
    // save it.
    EXPECT_EQ(fresh.volume->UnsavedRowChanges(), 1u);
    EXPECT_TRUE(Rows().empty());
}

// A flush writes the record and then the row, both with the same time last
// modified; a dismount flush also closes the configuration record and the
// enumerator's walk, which stays attached to the volume.
TEST_F(VolumeRowTest, FlushesWriteTheRecordAndTheRowWithOneTime) {
    std::filesystem::create_directories(HomePath("drives/E/BVServer/DOCS"));
    BOOL invalid;
    ASSERT_EQ(volume().ReadConfig(TRUE, &invalid, FALSE), 0);
    ASSERT_EQ(volume().WriteRow(TRUE, TRUE), 0);
    // Gives the flush something to write, so the record gets a new stamp.
    volume().MarkChanged();
    ASSERT_EQ(volume().Flush(FALSE), 0);
    VolumeConfig record;
    ASSERT_TRUE(volume().GetConfig(&record));
    EXPECT_NE(record.stamp, 0u);
    ASSERT_EQ(Rows().size(), 1u);
    FILETIME rowTime = Rows()[0].timeLastModified;
    // The row keeps the time as two 32-bit halves and the record as one 64-bit number, so the
    // halves are joined first: 0x01D9 and 0x1000 would give 0x000001D900001000.
    EXPECT_EQ((ULONGLONG{rowTime.dwHighDateTime} << 32) | rowTime.dwLowDateTime, record.stamp);
    EXPECT_EQ(volume().UnsavedRowChanges(), 0u);
    EXPECT_EQ(volume().PendingChanges(), 0u);
    EXPECT_EQ(volume().GetState(), static_cast<DWORD>(VOLUME_STATE_MOUNTED));

    VolumeEnumerator* walk = nullptr;
    ASSERT_EQ(volume().OpenEnumerator(&walk, nullptr), 0);
    volume().MarkChanged();
    ASSERT_EQ(volume().DismountFlush(), 0);
    // The flush undoes the mount but leaves the medium where it is, so the volume is in the drive
    // and not out of it.
    EXPECT_EQ(volume().GetState(), static_cast<DWORD>(VOLUME_STATE_IN_DRIVE));
    EXPECT_EQ(volume().UnsavedRowChanges(), 0u);
    VolumeEnumerator* again = nullptr;
    EXPECT_EQ(volume().OpenEnumerator(&again, nullptr), HSM_ERROR_GENERAL);  // still attached
    // Needed before the fixture goes: destroying a volume with an enumerator attached is fatal.
    volume().CloseEnumerator();
}

// A jukebox whose cabinet holds VOL002 in slot 3 bottom, and a slot 1
// cartridge of others.
class FakeJukebox : public Device {
  public:
    FakeJukebox() : Device(DEVICE_JUKEBOX, nullptr, "JB1", nullptr), cabinet_("JB1", this) {
        cabinet_.SetSlotCount(8);
    }
    // The row's cabinet cells depend on this answer; the plain device in the case below has no
    // cabinet to give.
    Cabinet* GetCabinet() override { return &cabinet_; }
    Cabinet cabinet_;
};

TEST_F(VolumeRowTest, CabinetCellsNameTheSlotOnlyWhereTheCabinetHoldsTheVolume) {
    FakeJukebox jukebox;
    Device plainDrive(DEVICE_OPTICAL, nullptr, "G:", nullptr);
    TestVolumePtr elsewhere = MakeTestVolume("OTHER", &on_.set);
    struct Case {
        const char* name;
        Device* cabinetDevice;
        bool inSlot;
        const char* cabinet;
        const char* location;
    } cases[] = {
        {"no cabinet device", nullptr, false, "", ""},
        {"a device without a cabinet", &plainDrive, false, "", ""},
        {"held in slot 3 bottom", &jukebox, true, "JB1", "0003,BOT"},
        {"a cabinet that does not hold it", &jukebox, false, "", ""},
    };
    bool inserted = false;
    for (const Case& c : cases) {
        // Empties the slot left by the round before. The last row relies on it: the jukebox is
        // still the cabinet device, but it no longer holds the volume, so both cells must be
        // empty.
        jukebox.cabinet_.ClearSlot(3);
        if (c.inSlot) {
            // The first volume is the top side and the second the bottom one, hence "0003,BOT"
            // with the slot padded to four digits.
            ASSERT_EQ(jukebox.cabinet_.SetSlot(3, elsewhere.get(), &volume()), 0);
        }
        volume().SetCabinetDevice(c.cabinetDevice);
        // Only the first round inserts; the later ones update that row, so the count stays at 1.
        EXPECT_EQ(volume().WriteRow(TRUE, !inserted), 0) << c.name;
        inserted = true;
        std::vector<VolInfo> rows = Rows();
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_STREQ(rows[0].cabinetDeviceName, c.cabinet) << c.name;
        EXPECT_STREQ(rows[0].cabinetLocation, c.location) << c.name;
    }
    // The jukebox is local while the volume lives on in the fixture, so both links between them
    // are cut before the jukebox is destroyed.
    jukebox.cabinet_.ClearSlot(3);
    volume().SetCabinetDevice(nullptr);
}

}  // namespace
