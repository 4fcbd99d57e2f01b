// The agency under its drive agents, with a scripted agent through the
// bureau: the run mode Wait chooses, SetSpec refused while running, the
// names a request may give, a volume taken for administration and given
// back, and drives asked of a jukebox's Migrator, an earlier one given back
// first.
#include "hss/hsmagency.h"

#include <gtest/gtest.h>

#include <functional>

#include "agency_fixture.h"
#include "hss/volume.h"
#include "platform/sync.h"

namespace {

// Tests the agency layer through ScriptAgent, whose body is a function each test supplies. Most
// tests start it through the bureau with a text request, usually with Wait set to 1 so that the
// script has finished when RunAgent returns and its captured results can be read without locking.
// Others make agents on the stack and call HsmAgency directly. Checks inside a script are avoided:
// it records what it saw, and the test compares afterwards.
class HsmAgencyTest : public AgencyFixture {
  protected:
    void SetUp() override {
        AgencyFixture::SetUp();
        AgentBureau::RegisterFactory(AGENT_TYPE_FORMAT, []() -> Agent* { return new ScriptAgent; });
    }
    void TearDown() override {
        ScriptAgent::script = nullptr;
        AgencyFixture::TearDown();
    }
    // Called only by the tests that need a volume; it also sets s1_ and s2_ to the two sides of
    // the cartridge in the first slot.
    Jukebox* OneCartridge() {
        Jukebox* jb = MakeJukebox({"CART1"});
        s1_ = KnownSide("CART1", 1, "C1S1");
        s2_ = KnownSide("CART1", 2, "C1S2");
        Place(jb, s1_, "0,TOP");
        Place(jb, s2_, "0,BOT");
        return jb;
    }
    static ScriptAgent* Script(Agent* a) { return static_cast<ScriptAgent*>(a); }
    Volume* s1_ = nullptr;
    Volume* s2_ = nullptr;
};

TEST_F(HsmAgencyTest, WaitRunsTheTaskOnTheCallersThreadElseOnItsOwn) {
    const DWORD caller = GetCurrentThreadId();
    DWORD ranOn = 0;
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ScriptAgent::script = [&](ScriptAgent& a) -> DWORD {
        ranOn = GetCurrentThreadId();
        // Blocks only when the script has its own thread. With Wait set it runs inside RunAgent,
        // and the event is signalled later by that same thread, so waiting would hang.
        if (a.RequestNumber("Wait", 1) == 0) WaitForSingleObject(go, INFINITE);
        a.SetProgressRange(100, 100);
        return 0;
    };
    Agent* waited = nullptr;
    ASSERT_EQ(RunAgent(AGENT_TYPE_FORMAT, "Wait\tFlag\r\n1\t3\r\n", &waited), 0u);
    EXPECT_EQ(ranOn, caller);
    // State 2 is a finished run; the last two numbers are the range the script set.
    EXPECT_EQ(Progress(waited, {"State", "Status", "ProgNumer", "ProgDenom"}),
              "2\t0\t100\t100\r\n");

    Agent* own = nullptr;
    ASSERT_EQ(RunAgent(AGENT_TYPE_FORMAT, "Flag\r\n3\r\n", &own), 0u);
    // The script is held by the event, so the agent is certain to be busy here.
    EXPECT_TRUE(own->IsBusy()) << "Start returned at once";
    const LONG state = own->GetNumberProperty("State", 1);
    // The new thread may or may not have begun, so both 0 and 1 are right.
    EXPECT_TRUE(state == 0 || state == 1) << state;
    SetEvent(go);
    WaitFinished(own);
    // ranOn still held the caller's thread from the first run, so the second run must have changed
    // it.
    EXPECT_NE(ranOn, caller);
    EXPECT_EQ(own->GetNumberProperty("State", 1), 2);
    CloseHandle(go);
}

TEST_F(HsmAgencyTest, SetSpecOnARunningAgentIs12306AndKeepsTheRequest) {
    DWORD again = 0;
    const char* flagAfter = nullptr;
    ScriptAgent::script = [&](ScriptAgent& a) -> DWORD {
        DWORD mode = 0;
        // Called from inside the script, which is a moment when the agent is certainly running. A
        // request that got through would turn Flag from 3 to 9.
        again = a.SetSpec("Flag\r\n9\r\n", mode);
        flagAfter = a.RequestText("Flag", 1);
        return 0;
    };
    ASSERT_EQ(RunAgent(AGENT_TYPE_FORMAT, "Wait\tFlag\r\n1\t3\r\n"), 0u);
    EXPECT_EQ(again, static_cast<DWORD>(TQ_ERROR_UNAVAILABLE));
    ASSERT_NE(flagAfter, nullptr);
    EXPECT_STREQ(flagAfter, "3");
}

TEST_F(HsmAgencyTest, NamesFromARequestAreRefusedBeforeAnythingRuns) {
    // Length is tested on both sides of the limit: 32 characters pass and 33 do not. Separators
    // and control characters are refused, in later rows as well as the first.
    struct Case {
        const char* request;
        DWORD status;
    } cases[] = {
        {"Wait\tVolName\r\n1\tARCH01\r\n", 0},
        {"Wait\tVolName\r\n1\tARCH\\01\r\n", HSM_ERROR_BAD_INPUT},
        {"Wait\tVolsetName\r\n1\tA/B\r\n", HSM_ERROR_BAD_INPUT},
        {"Wait\tJukeboxName\r\n1\t123456789012345678901234567890123\r\n", HSM_ERROR_BAD_INPUT},
        {"Wait\tJukeboxName\r\n1\t12345678901234567890123456789012\r\n", 0},
        {"Wait\tVolName\r\n1\tA\r\n\tB\x01\r\n", HSM_ERROR_BAD_INPUT},  // a later row
        {"Wait\tSide1LabelName\r\n1\t\x1b[2J\r\n", HSM_ERROR_BAD_INPUT},
    };
    int runs = 0;
    ScriptAgent::script = [&](ScriptAgent&) -> DWORD {
        ++runs;
        return 0;
    };
    int expectedRuns = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(RunAgent(AGENT_TYPE_FORMAT, c.request), c.status) << c.request;
        // Adds 1 for an accepted request, so two of the seven should have run the script. A
        // refused request that ran anyway would raise the other count.
        expectedRuns += c.status == 0;
    }
    EXPECT_EQ(runs, expectedRuns);
}

TEST_F(HsmAgencyTest, CastGivesTheAgencyForKindTwoOnly) {
    ScriptAgent a;
    for (DWORD kind : {0u, 1u, 2u, 3u}) {
        // Starts as a non-null pointer, so the null expected for the other kinds must have been
        // written by Cast.
        void* out = reinterpret_cast<void*>(1);
        DWORD status = a.Cast(kind, out);
        EXPECT_EQ(status, kind == 2 ? 0u : static_cast<DWORD>(HSM_ERROR_GENERAL)) << kind;
        EXPECT_EQ(out, kind == 2 ? static_cast<void*>(&a) : nullptr) << kind;
    }
    EXPECT_EQ(a.Stop(), static_cast<DWORD>(HSM_ERROR_GENERAL)) << "drive agents cannot be stopped";
}

TEST_F(HsmAgencyTest, AVolumeHeldByAnotherAgentIs12596AndReleaseLogsOnce) {
    OneCartridge();
    // These agents are not started; the calls below act for them on the test's own thread.
    ScriptAgent first, second;
    EXPECT_EQ(HsmAgency::AcquireVolume(first, nullptr, 0, nullptr),
              static_cast<DWORD>(HSM_ERROR_GENERAL));
    ASSERT_EQ(HsmAgency::AcquireVolume(first, s1_, HSM_CANCEL_NONE, nullptr), 0u);
    EXPECT_EQ(s1_->GetExclusiveAgent(), &first);
    // While an agent holds the volume both modes are off, and the release below turns them on
    // again.
    EXPECT_EQ(s1_->GetTransactionMode(), VOLUME_MODE_OFF);
    EXPECT_EQ(s1_->GetMigrationMode(), VOLUME_MODE_OFF);
    Agent* holder = nullptr;
    // The refused caller is told who holds the volume through the last argument.
    EXPECT_EQ(HsmAgency::AcquireVolume(second, s1_, HSM_CANCEL_UNLOAD, &holder),
              static_cast<DWORD>(HSM_ERROR_ADMINISTERED));
    EXPECT_EQ(holder, &first);
    EXPECT_EQ(s1_->GetExclusiveAgent(), &first) << "nothing changed";
    // The second agent asked for an unload, but a refused request must not lead to any such
    // report.
    EXPECT_EQ(reports_->Count("Fire INS Agent"), 0);

    // Releasing no volume counts as success, so an agent can release without checking whether it
    // got one.
    EXPECT_EQ(HsmAgency::ReleaseVolume(first, nullptr, 1), 0u);
    EXPECT_EQ(reports_->Count("Agent release volume"), 0) << "no volume, nothing logged";
    EXPECT_EQ(HsmAgency::ReleaseVolume(first, s1_, 1), 0u);
    EXPECT_EQ(reports_->Count("Agent release volume"), 1);
    EXPECT_EQ(s1_->GetExclusiveAgent(), nullptr);
    EXPECT_EQ(s1_->GetTransactionMode(), VOLUME_MODE_ON);
    EXPECT_EQ(s1_->GetMigrationMode(), VOLUME_MODE_ON);
}

TEST_F(HsmAgencyTest, AcquireDriveMountsTheCrowdsVolumeAndGivesAnEarlierDriveBackFirst) {
    Jukebox* jb = OneCartridge();
    EngineMigrator* migrator = Run(jb);
    ASSERT_NE(migrator, nullptr);
    struct Seen {
        // A status of 1 and a null drive make the checks fail if the script did not get as far as
        // filling them in.
        DWORD status = 1;
        Device* drive = nullptr;
        DWORD state = 0;
        LONG inUse = 0;
    } first, second, none;
    DWORD noMigrator = 0;
    ScriptAgent::script = [&](ScriptAgent& a) -> DWORD {
        // Without a Migrator the request is refused, and the agent can still ask properly
        // afterwards.
        noMigrator = a.AcquireDrive(nullptr, HSM_AGENT_PRIORITY, TRUE);
        a.GetCrowd()->SetVolume(s1_);
        first.status = a.AcquireDrive(jb->GetMigrator(), HSM_AGENT_PRIORITY, TRUE);
        first.drive = a.GetDrive();
        first.state = s1_->GetState();
        first.inUse = migrator->GetDrivesInUse();
        // Asked again without giving the drive back.
        second.status = a.AcquireDrive(jb->GetMigrator(), HSM_AGENT_PRIORITY, TRUE);
        second.drive = a.GetDrive();
        second.state = s1_->GetState();
        // Two requests and one return would leave 2 here if the earlier drive were kept.
        second.inUse = migrator->GetDrivesInUse();
        a.ReturnDrive();
        // After ReturnDrive the agent must no longer name a drive.
        none.drive = a.GetDrive();
        a.GetCrowd()->SetVolume(nullptr);
        return 0;
    };
    // Wait runs the script to its end on this thread, so the recorded values are complete below.
    ASSERT_EQ(RunAgent(AGENT_TYPE_FORMAT, "Wait\r\n1\r\n"), 0u);
    EXPECT_EQ(noMigrator, static_cast<DWORD>(HSM_ERROR_GENERAL));
    EXPECT_EQ(first.status, 0u) << AllReports();
    ASSERT_NE(first.drive, nullptr);
    EXPECT_EQ(first.state, static_cast<DWORD>(VOLUME_STATE_MOUNTED));
    EXPECT_EQ(first.inUse, 1);
    EXPECT_EQ(second.status, 0u);
    EXPECT_NE(second.drive, nullptr);
    EXPECT_EQ(second.state, static_cast<DWORD>(VOLUME_STATE_MOUNTED));
    EXPECT_EQ(second.inUse, 1) << "the first drive went back before the second request";
    EXPECT_EQ(none.drive, nullptr);
    // The single ReturnDrive was enough to bring the count back to 0 after two requests.
    EXPECT_EQ(migrator->GetDrivesInUse(), 0);
}

}  // namespace
