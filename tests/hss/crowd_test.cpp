/*
 * Takes crowds through their states one call at a time and checks, after each, the state, the
 * drives in use, the posts to the migrator and the reports. A bare crowd with no work of its own
 * covers the base machine; SyncCrowd then adds a caller that waits on a handle, and AsyncCrowd
 * adds work items that start and stop it. The migrator, director, token source and jukebox are
 * doubles that the crowds of a test share, so a crowd must be dismounted, completed and drained
 * before the next one relies on them. Calls that must end the process run in death tests, in a
 * child process, so the crowd in the test itself keeps its state and is used further.
 */
#include "hss/crowd.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crowd_fixture.h"
#include "jukebox_double.h"
#include "support/fatal_trace.h"
#include "support/test_home.h"
#include "tqmisc/llist.h"
#include "tqmisc/settings.h"
#include "volset_reports.h"

namespace {

// A crowd of the base machine alone: RequestStop stops (4), and Post stands
// for the kinds' Unknown-to-New step.
class TableCrowd : public Crowd {
  public:
    using Crowd::Crowd;
    void RequestStop(BOOL) override { Stop(CROWD_STOPPING); }
    BOOL IsWriting() override { return FALSE; }
    // Sets the state before it sends, under one hold of the lock, so a migrator that receives the
    // crowd finds it New. The old state is not checked here, so callers must start from Unknown. A
    // migrator must have been set, or SendToMigrator ends the process.
    void Post() {
        CriticalSectionGuard hold(LockSection());
        state_ = CROWD_NEW;
        SendToMigrator();
    }
};

// Fixture of the base and SyncCrowd tests, and the base of the AsyncCrowd one. It keeps no crowd
// itself; Reach and Finish are the way into a state and back out, and a test that stops halfway
// has to return the drive by hand.
class CrowdTest : public HomeTest {
  protected:
    void SetUp() override {
        reports_ = std::make_unique<ReportCapture>(home_);
        TraceOptions = CROWD_TRACE | CROWD_TRACE_WORK;
        jukebox_ = std::make_unique<JukeboxDouble>(home_.path(), "JB1", 4, "JK");
        jukebox_->migrator = &migrator_;
    }
    // TraceOptions is global to the process, so it is cleared for the tests that follow.
    void TearDown() override { TraceOptions = 0; }

    // A table crowd brought to a state by legal steps.
    void Reach(TableCrowd& c, DWORD state) {
        // Needs a fresh crowd, still Unknown, with its migrator set, since the steps below begin
        // with a post.
        if (state == CROWD_UNKNOWN) return;
        if (state == CROWD_ABANDONED) {
            c.Abandon(FALSE);
            return;
        }
        // From here the states lie on one path and the function leaves at the one asked for.
        // Stopping, for instance, takes Post, Ready, UseDrive, Running and then Stop(4).
        c.Post();
        if (state == CROWD_NEW) return;
        c.Ready();
        if (state == CROWD_READY) return;
        // A failed ASSERT leaves this helper but not the test that called it, which is why the
        // table test checks the state again after Reach.
        ASSERT_EQ(c.UseDrive(jukebox_.get()), 0);
        c.Running();
        if (state == CROWD_RUNNING) return;
        // Hands the wanted state itself to Stop, so besides the states handled above just Stopping
        // and Stopped may be asked for.
        c.Stop(state);
        // The Migrator takes the drive of a Stopped crowd back first.
        if (state == CROWD_STOPPED) c.Dismount(jukebox_.get());
    }
    // Back to idle, the drive returned.
    void Finish(TableCrowd& c) {
        // Each case enters the way down at its own step and falls through the rest. A New crowd
        // goes to Ready first because Stop is illegal from New. Unknown and Abandoned hold no
        // drive and need nothing.
        switch (c.GetState()) {
            case CROWD_NEW:
                c.Ready();
                [[fallthrough]];
            case CROWD_READY:
            case CROWD_RUNNING:
            case CROWD_STOPPING:
                c.Stop(CROWD_STOPPED);
                [[fallthrough]];
            case CROWD_STOPPED:
                // A crowd that Reach left Stopped has given its drive back already. The second
                // Dismount then does no harm: it writes a report and returns 0.
                c.Dismount(jukebox_.get());
                c.Completed();
                break;
            default:
                break;
        }
        // The drained queue holds plain pointers to crowds. Emptying it here keeps the shared
        // migrator from holding one to a crowd that is about to go out of scope.
        migrator_.Drain();
    }

    // Declared before the jukebox, which keeps its address, so that it is destroyed after it.
    ScriptedMigrator migrator_;
    ScriptedDirector director_;
    TokenSource source_;
    std::unique_ptr<ReportCapture> reports_;
    std::unique_ptr<JukeboxDouble> jukebox_;
};

// One call on a crowd for each value. The digit is the number given to Stop: 4 is Stopping, 5 is
// Stopped, and 7 is none that Stop accepts.
enum class Op { Post, Abandon, Reuse, Ready, Running, Stop4, Stop5, Stop7, Completed };

// One row of the transition table: the state to reach, the call to make there and its outcome. A
// text marks the row as a fatal one, and its "to" is then not looked at; those rows carry 0.
struct Change {
    DWORD from;
    Op op;
    DWORD to;          // the state after a legal change
    const char* text;  // the fatal report of an illegal one, else null
};

// Turns a row's operation into the call, so that the legal branch and the death test run the same
// code.
void Apply(TableCrowd& c, Op op) {
    switch (op) {
        case Op::Post:
            c.Post();
            break;
        case Op::Abandon:
            c.Abandon(FALSE);
            break;
        case Op::Reuse:
            // No migrator is passed, which is enough for the table: the row checks the return to
            // Unknown and sends nothing afterwards.
            c.Reuse(nullptr);
            break;
        case Op::Ready:
            c.Ready();
            break;
        case Op::Running:
            c.Running();
            break;
        case Op::Stop4:
            c.Stop(CROWD_STOPPING);
            break;
        case Op::Stop5:
            c.Stop(CROWD_STOPPED);
            break;
        case Op::Stop7:
            c.Stop(7);
            break;
        case Op::Completed:
            c.Completed();
            break;
    }
}

// Running is missing from the legal rows because it needs a drive, which Apply does not fetch.
// Reach takes that step instead, and the row that calls Running on a Ready crowd shows the check
// for the missing drive.
TEST_F(CrowdTest, TransitionTableAllowsItsChangesAndEndsEveryOther) {
    // To trace one row: {RUNNING, Stop5, STOPPED} is reached by Post, Ready, UseDrive and Running,
    // then Stop(5) must leave state 5, and Finish dismounts and completes the crowd.
    const Change table[] = {
        {CROWD_UNKNOWN, Op::Post, CROWD_NEW, nullptr},
        {CROWD_UNKNOWN, Op::Abandon, CROWD_ABANDONED, nullptr},
        {CROWD_ABANDONED, Op::Reuse, CROWD_UNKNOWN, nullptr},
        {CROWD_NEW, Op::Ready, CROWD_READY, nullptr},
        {CROWD_STOPPED, Op::Ready, CROWD_READY, nullptr},
        {CROWD_READY, Op::Stop4, CROWD_STOPPING, nullptr},
        {CROWD_RUNNING, Op::Stop4, CROWD_STOPPING, nullptr},
        {CROWD_STOPPING, Op::Stop4, CROWD_STOPPING, nullptr},
        {CROWD_READY, Op::Stop5, CROWD_STOPPED, nullptr},
        {CROWD_RUNNING, Op::Stop5, CROWD_STOPPED, nullptr},
        {CROWD_STOPPING, Op::Stop5, CROWD_STOPPED, nullptr},
        {CROWD_STOPPED, Op::Completed, CROWD_UNKNOWN, nullptr},
        {CROWD_UNKNOWN, Op::Ready, 0, "into ready"},
        {CROWD_READY, Op::Ready, 0, "into ready"},
        {CROWD_RUNNING, Op::Ready, 0, "into ready"},
        {CROWD_STOPPING, Op::Ready, 0, "into ready"},
        {CROWD_ABANDONED, Op::Ready, 0, "into ready"},
        {CROWD_NEW, Op::Running, 0, "into running"},
        {CROWD_RUNNING, Op::Running, 0, "into running"},
        {CROWD_STOPPED, Op::Running, 0, "into running"},
        {CROWD_READY, Op::Running, 0, "run hasn't drive"},
        {CROWD_UNKNOWN, Op::Stop4, 0, "into stopping"},
        {CROWD_NEW, Op::Stop5, 0, "into stopping"},
        {CROWD_STOPPED, Op::Stop5, 0, "into stopping"},
        {CROWD_ABANDONED, Op::Stop4, 0, "into stopping"},
        {CROWD_RUNNING, Op::Stop7, 0, "stop new state: Bad input"},
        {CROWD_UNKNOWN, Op::Completed, 0, "into done"},
        {CROWD_NEW, Op::Completed, 0, "into done"},
        {CROWD_READY, Op::Completed, 0, "into done"},
        {CROWD_RUNNING, Op::Completed, 0, "into done"},
        {CROWD_STOPPING, Op::Completed, 0, "into done"},
        {CROWD_ABANDONED, Op::Completed, 0, "into done"},
    };
    for (const Change& c : table) {
        SCOPED_TRACE(::testing::Message() << "from " << c.from << " op " << static_cast<int>(c.op));
        // Each row gets its own crowd, so no mark or priority passes from one row to the next.
        TableCrowd crowd(&source_, nullptr);
        crowd.SetMigrator(&migrator_);
        Reach(crowd, c.from);
        // Stops the test if the starting state was missed; the result of the row would mean
        // nothing then.
        ASSERT_EQ(crowd.GetState(), c.from);
        if (c.text) {
            // The fatal report is sent to stderr first, because that is where the death test looks
            // for the text. The change happens in the child, so this crowd is still in the row's
            // starting state when Finish takes it down.
            EXPECT_DEATH((TraceReportsToStderr(), Apply(crowd, c.op)), c.text);
        } else {
            Apply(crowd, c.op);
            EXPECT_EQ(crowd.GetState(), c.to);
        }
        // Needed after both branches: the jukebox has two drives, so rows that kept theirs would
        // soon leave Reach without one.
        Finish(crowd);
    }
    // Marked abandoned, Completed gives Abandoned.
    TableCrowd crowd(&source_, nullptr);
    crowd.SetMigrator(&migrator_);
    Reach(crowd, CROWD_RUNNING);
    // A crowd that holds a drive is marked and not ended on the spot. The mark takes effect in
    // Completed, after the stop and the dismount.
    crowd.Abandon(FALSE);
    crowd.Stop(CROWD_STOPPED);
    crowd.Dismount(jukebox_.get());
    // The base crowd returns 0 here although it ends Abandoned, unlike SyncCrowd, whose Completed
    // returns 1 for an abandoned crowd.
    EXPECT_EQ(crowd.Completed(), 0u);
    EXPECT_EQ(crowd.GetState(), CROWD_ABANDONED);
    EXPECT_EQ(migrator_.drivesInUse, 0);
}

TEST_F(CrowdTest, AbandonOfAnIdleCrowdIsAtOnceAndReuseBringsItBack) {
    TableCrowd crowd(&source_, nullptr);
    // An Unknown crowd holds no drive and has no work under way, so there is nothing to wait for
    // and the returned handle is signalled from the start.
    HANDLE done = crowd.Abandon(FALSE);
    EXPECT_EQ(crowd.GetState(), CROWD_ABANDONED);
    EXPECT_TRUE(crowd.IsAbandoned());
    // With a timeout of 0 the wait merely asks whether the event is set.
    EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0) << "already signalled";
    crowd.Reuse(&migrator_);
    EXPECT_EQ(crowd.GetState(), CROWD_UNKNOWN);
    EXPECT_FALSE(crowd.IsAbandoned());
    EXPECT_EQ(crowd.GetMigrator(), &migrator_);
    // Never abandoned: only the migrator changes.
    ScriptedMigrator other;
    // Reuse is legal on a crowd that is not abandoned. The state stays Unknown and the new
    // migrator replaces the old one.
    crowd.Reuse(&other);
    EXPECT_EQ(crowd.GetState(), CROWD_UNKNOWN);
    EXPECT_EQ(crowd.GetMigrator(), &other);
}

// Guards against a priority that outlives its work: a crowd used again must not start with the
// urgency of its last run.
TEST_F(CrowdTest, CompletedResetsThePriorityWithAndWithoutTheMark) {
    for (bool mark : {false, true}) {
        TableCrowd crowd(&source_, nullptr);
        crowd.SetMigrator(&migrator_);
        // Reprioritize takes this number from the source and returns 1 if it changed the crowd's
        // priority, 0 if not. The second round has a new crowd without a priority, so 17 counts as
        // a change again.
        source_.reprioritized = 17;
        EXPECT_EQ(crowd.Reprioritize(), 1u);
        EXPECT_EQ(crowd.Reprioritize(), 0u) << "unchanged";
        EXPECT_EQ(crowd.GetPriority(), 17u);
        Reach(crowd, CROWD_READY);
        if (mark) crowd.Abandon(FALSE);
        crowd.Stop(CROWD_STOPPED);
        crowd.Dismount(jukebox_.get());
        crowd.Completed();
        EXPECT_EQ(crowd.GetState(), mark ? CROWD_ABANDONED : CROWD_UNKNOWN);
        EXPECT_EQ(crowd.GetPriority(), CROWD_NO_PRIORITY);
        migrator_.Drain();
    }
}

TEST_F(CrowdTest, StopFromReadyPostsTheCrowdWithoutADrive) {
    TableCrowd crowd(&source_, nullptr);
    crowd.SetMigrator(&migrator_);
    Reach(crowd, CROWD_READY);
    // Removes the post made on the way to Ready, so that the next Drain shows just what the stop
    // sent.
    migrator_.Drain();
    crowd.Stop(CROWD_STOPPED);
    EXPECT_EQ(migrator_.Drain(), std::vector<Crowd*>{&crowd});
    // Stopped from Ready, the crowd has had no drive. Dismount treats that as something to report
    // and not as a failure, so the migrator can handle a Stopped crowd in one way.
    EXPECT_EQ(crowd.Dismount(jukebox_.get()), 0);
    EXPECT_EQ(reports_->Count("dismount without drive"), 1);
    crowd.Completed();
}

// The three crowds are Ready before the first asks, so the order of the UseDrive calls alone
// decides who gets which of the two drives.
TEST_F(CrowdTest, ACrowdWithoutAVolumeGetsTheNextIdleDriveOrNone) {
    TableCrowd a(&source_, nullptr), b(&source_, nullptr), c(&source_, nullptr);
    for (TableCrowd* t : {&a, &b, &c}) {
        t->SetMigrator(&migrator_);
        Reach(*t, CROWD_READY);
    }
    EXPECT_EQ(a.UseDrive(jukebox_.get()), 0);
    EXPECT_EQ(b.UseDrive(jukebox_.get()), 0);
    EXPECT_EQ(a.GetDrive(), jukebox_->GetDrive(0));
    EXPECT_EQ(b.GetDrive(), jukebox_->GetDrive(1));
    EXPECT_EQ(migrator_.drivesInUse, 2);
    // The source is told once for each drive obtained; the refused request below leaves this count
    // and the drive count as they are.
    EXPECT_EQ(source_.mountDones, 2);
    // Both drives reserved: none for the third, which stays Ready.
    EXPECT_EQ(c.UseDrive(jukebox_.get()), HSM_ERROR_GENERAL);
    EXPECT_EQ(c.GetDrive(), nullptr);
    EXPECT_EQ(c.GetState(), CROWD_READY);
    EXPECT_EQ(migrator_.drivesInUse, 2);
    EXPECT_EQ(reports_->Count("No idle drive in jukebox JB1 for a crowd: General HSM Error"), 1);
    Finish(a);
    EXPECT_FALSE(jukebox_->IsReserved(0)) << "released";
    // The refused crowd stayed Ready, so it can ask again without a new post. It gets drive 0, the
    // one that the first crowd released, while drive 1 is still taken.
    EXPECT_EQ(c.UseDrive(jukebox_.get()), 0);
    EXPECT_EQ(c.GetDrive(), jukebox_->GetDrive(0));
    Finish(b);
    Finish(c);
    EXPECT_EQ(migrator_.drivesInUse, 0);
    // A crowd that holds a drive asks for none.
    TableCrowd d(&source_, nullptr);
    d.SetMigrator(&migrator_);
    Reach(d, CROWD_RUNNING);
    // The crowd got its drive on the way to Running, so a second request is a fatal error and not
    // a second drive.
    EXPECT_DEATH((TraceReportsToStderr(), d.UseDrive(jukebox_.get())), "use has drive");
    Finish(d);
}

// A lower number is more urgent. Inserted as 20, 10, 20, 20, the crowds must come out as 10 first
// and then the three equals in the order of their arrival, so that none is overtaken by a later
// one of its own priority.
TEST_F(CrowdTest, ListsKeepCrowdsByPriorityAfterTheirEquals) {
    TokenSource s10, s20a, s20b, s20c;
    s10.best = 10;
    s20a.best = s20b.best = s20c.best = 20;
    TableCrowd c10(&s10, nullptr), a(&s20a, nullptr), b(&s20b, nullptr), c(&s20c, nullptr);
    PriorityQueue list;
    for (Crowd* x : {static_cast<Crowd*>(&a), static_cast<Crowd*>(&c10), static_cast<Crowd*>(&b)})
        list.Insert(x);
    list.Insert(&c);
    std::vector<root*> order;
    for (llistNode* n = list.First(); n; n = n->Next()) order.push_back(n->GetElement());
    EXPECT_EQ(order, (std::vector<root*>{&c10, &a, &b, &c}));
    // A match means the same crowd and not the same priority: the other one has 20 as well and
    // does not match.
    EXPECT_TRUE(c.keymatch(&c));
    EXPECT_FALSE(c.keymatch(&a));
    // RemoveHead gives null on an empty list, which ends the loop.
    while (list.RemoveHead()) {
    }
}

TEST_F(CrowdTest, SendingWithoutAMigratorEndsTheProcess) {
    TableCrowd crowd(&source_, nullptr);
    // The crowd was given no migrator, so the post fails in SendToMigrator, after the state was
    // set.
    EXPECT_DEATH((TraceReportsToStderr(), crowd.Post()), "sending to null migrator");
}

// ---- SyncCrowd -------------------------------------------------------------

TEST_F(CrowdTest, SyncCrowdRequestsOnceAndIsUndoneAfterAPreemption) {
    SyncCrowd crowd(&source_, nullptr);
    // RequestDrive sets the migrator and the priority and posts the crowd in one call. The handle
    // it returns is the caller's means to wait for the drive: set when the crowd runs, reset when
    // it gives the drive up.
    HANDLE running = crowd.RequestDrive(&migrator_, 300, FALSE);
    ASSERT_NE(running, INVALID_HANDLE_VALUE);
    EXPECT_EQ(crowd.GetState(), CROWD_NEW);
    EXPECT_EQ(crowd.GetPriority(), 300u);
    EXPECT_FALSE(crowd.IsWriting());
    EXPECT_EQ(migrator_.Drain(), std::vector<Crowd*>{&crowd});
    // A request is legal from Unknown alone, and this crowd is New.
    EXPECT_DEATH((TraceReportsToStderr(), crowd.RequestDrive(&migrator_, 1, TRUE)), "not Unknown");
    crowd.Ready();
    ASSERT_EQ(crowd.UseDrive(jukebox_.get()), 0);
    crowd.Running();
    EXPECT_EQ(WaitForSingleObject(running, 0), WAIT_OBJECT_0);
    // AllowPreempt has three answers: INVALID_HANDLE_VALUE to carry on, the running handle to wait
    // on until a drive comes back, and null once the crowd is abandoned.
    EXPECT_EQ(crowd.AllowPreempt(), INVALID_HANDLE_VALUE) << "no stop asked: go on";
    crowd.RequestStop(FALSE);
    EXPECT_EQ(crowd.GetState(), CROWD_STOPPING);
    EXPECT_EQ(crowd.AllowPreempt(), running) << "gives the drive up for now";
    EXPECT_EQ(WaitForSingleObject(running, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(crowd.GetState(), CROWD_STOPPED);
    EXPECT_EQ(crowd.Dismount(jukebox_.get()), 0);
    // The request is still open, so Completed returns 0 and leaves the crowd Stopped instead of
    // Unknown. From there it can be made Ready again, with the same handle.
    EXPECT_EQ(crowd.Completed(), 0u);
    EXPECT_EQ(reports_->Count("Sync crowd undone"), 1);
    EXPECT_EQ(crowd.GetState(), CROWD_STOPPED);
    crowd.Ready();
    ASSERT_EQ(crowd.UseDrive(jukebox_.get()), 0);
    crowd.Running();
    EXPECT_EQ(WaitForSingleObject(running, 0), WAIT_OBJECT_0);
    // Abandoned while it works: AllowPreempt says so.
    crowd.Abandon(FALSE);
    // An abandoned crowd is not stopped by this call, so the Stop and the Dismount below still
    // have to follow.
    EXPECT_EQ(crowd.AllowPreempt(), nullptr);
    crowd.Stop(CROWD_STOPPED);
    crowd.Dismount(jukebox_.get());
    EXPECT_EQ(crowd.Completed(), 1u) << "abandoned";
    EXPECT_EQ(crowd.GetState(), CROWD_ABANDONED);
    crowd.Reuse(nullptr);
    // The request of before is still open: a new one changes nothing.
    EXPECT_EQ(crowd.RequestDrive(&migrator_, 5, TRUE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(crowd.GetState(), CROWD_UNKNOWN);
    EXPECT_EQ(crowd.GetPriority(), CROWD_NO_PRIORITY);
    // The pointer merely has to be other than null; the check on the open request ends the
    // process.
    EXPECT_DEATH((TraceReportsToStderr(), crowd.SetVolume(reinterpret_cast<Volume*>(&migrator_))),
                 "has running handle");
    crowd.SetVolume(nullptr);  // none may always be set
    EXPECT_EQ(migrator_.drivesInUse, 0);
}

TEST_F(CrowdTest, SyncCrowdChecksEndTheProcess) {
    SyncCrowd crowd(&source_, nullptr);
    EXPECT_DEATH((TraceReportsToStderr(), crowd.RequestDrive(nullptr, 1, TRUE)), "no migrator");
    EXPECT_DEATH((TraceReportsToStderr(), crowd.ReturnDrive()), "no running handle in return");
    // The crowd is New from here on, with a request open. ReturnDrive and AllowPreempt now pass
    // the check for a handle and fail on the state.
    crowd.RequestDrive(&migrator_, 1, TRUE);
    EXPECT_DEATH((TraceReportsToStderr(), crowd.ReturnDrive()), "into return drive");
    EXPECT_DEATH((TraceReportsToStderr(), crowd.AllowPreempt()), "into allow preempt");
    crowd.Ready();
    crowd.Stop(CROWD_STOPPED);
    crowd.Dismount(jukebox_.get());
    EXPECT_EQ(crowd.Completed(), 0u) << "the request is open";
    crowd.Abandon(FALSE);
    // The first Completed left the crowd Stopped, the one state from which it may be called. With
    // the mark set in between, the second call ends it although the request is open.
    EXPECT_EQ(crowd.Completed(), 1u);
}

// ---- AsyncCrowd -------------------------------------------------------------

class AsyncCrowdTest : public CrowdTest {
  protected:
    // The base comes first because the crowd is built on its doubles. The source gets the crowd's
    // address as well, since finished items are reported back through it.
    void SetUp() override {
        CrowdTest::SetUp();
        crowd_ = std::make_unique<AsyncCrowd>(&source_, nullptr);
        crowd_->SetMigrator(&migrator_);
        source_.crowd = crowd_.get();
    }
    // The counts must balance after every test: no work left with the director, no count below
    // zero, no drive in use. A test therefore has to bring its crowd back to idle, also after its
    // death tests.
    void TearDown() override {
        EXPECT_EQ(director_.work, 0);
        EXPECT_EQ(director_.negative, 0);
        EXPECT_EQ(migrator_.drivesInUse, 0);
        CrowdTest::TearDown();
    }
    // New, Ready, a drive, Running.
    void Start() {
        // A single pass carries the New crowd through Ready and the drive to Running.
        migrator_.Pass(jukebox_.get());
        ASSERT_EQ(crowd_->GetState(), CROWD_RUNNING);
    }
    // A member of the derived fixture, so it is destroyed before the doubles it points to.
    std::unique_ptr<AsyncCrowd> crowd_;
};

TEST_F(AsyncCrowdTest, OneItemRunsStopsTheCrowdAndEndsItUnknown) {
    // Keeps an item active after DoWork until the test calls Finish, which makes the time between
    // selection and completion visible.
    source_.holdWork = true;
    source_.Add(crowd_.get(), 512);
    EXPECT_EQ(crowd_->GetState(), CROWD_NEW);
    EXPECT_EQ(reports_->Count("Work item joined Unknown crowd"), 1);
    Start();
    EXPECT_EQ(director_.work, 1);
    // Stopping means that nothing waits any more while an item is still active; Stopped follows
    // when that item is done. Here the one item causes both changes.
    void* item = crowd_->SelectWork();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(crowd_->GetState(), CROWD_STOPPING) << "its last item stops it";
    EXPECT_EQ(reports_->Count("Crowd Stopping (idle)"), 1);
    EXPECT_EQ(crowd_->SelectWork(), nullptr);
    EXPECT_EQ(crowd_->DoWork(item), 0u);
    source_.Finish(item);
    EXPECT_EQ(crowd_->GetState(), CROWD_STOPPED);
    EXPECT_EQ(crowd_->GetDoneSinceStart(), 1u);
    // Takes a Stopped crowd the rest of the way, through Dismount and Completed.
    migrator_.Pass(jukebox_.get());
    EXPECT_EQ(crowd_->GetState(), CROWD_UNKNOWN);
    EXPECT_EQ(crowd_->GetDrive(), nullptr);
}

TEST_F(AsyncCrowdTest, AnItemArrivingWhileItStopsMakesItRunAgain) {
    source_.holdWork = true;
    source_.Add(crowd_.get(), 512, TRUE);
    Start();
    EXPECT_TRUE(crowd_->IsWriting());
    void* item = crowd_->SelectWork();
    // The new item is counted but does not call off the stop. The crowd still gives its drive
    // back, and what waits is looked at again in Completed.
    source_.Add(crowd_.get(), 600);
    EXPECT_EQ(reports_->Count("Work item joined Stopping crowd"), 1);
    source_.Finish(item);
    EXPECT_FALSE(crowd_->IsWriting());
    EXPECT_EQ(crowd_->GetState(), CROWD_STOPPED);
    migrator_.Pass(jukebox_.get());
    EXPECT_EQ(reports_->Count("Async crowd undone"), 1);
    // One pass does it all: dismount, Completed finding an item and undoing the end, Ready, a new
    // drive, Running. The count of done items starts again at 0 with the new run.
    EXPECT_EQ(crowd_->GetState(), CROWD_RUNNING) << "Ready again, then a drive";
    EXPECT_EQ(crowd_->GetDoneSinceStart(), 0u);
    item = crowd_->SelectWork();
    source_.Finish(item);
    migrator_.Pass(jukebox_.get());
    EXPECT_EQ(crowd_->GetState(), CROWD_UNKNOWN);
}

TEST_F(AsyncCrowdTest, AStopIsRefusedUntilTheMinimumIsDoneUnlessForced) {
    // With a minimum of 4 and six items, the stop after three merges is refused (3 is below 4) and
    // the one after the fourth is granted. Two items are left for the next run.
    director_.minimum = 4;
    for (int i = 0; i < 6; ++i) source_.Add(crowd_.get(), 512);
    Start();
    EXPECT_EQ(crowd_->GetMinimumBeforeStop(), 4u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(director_.MergeOne());
    crowd_->RequestStop(FALSE);
    EXPECT_EQ(crowd_->GetState(), CROWD_RUNNING);
    EXPECT_EQ(reports_->Count("Crowd Stop Refused"), 1);
    ASSERT_TRUE(director_.MergeOne());
    crowd_->RequestStop(FALSE);
    // No item is active between merges, so the crowd goes straight to Stopped without staying in
    // Stopping.
    EXPECT_EQ(crowd_->GetState(), CROWD_STOPPED);
    EXPECT_EQ(reports_->Count("Crowd Stopping (busy)"), 1);
    migrator_.Pass(jukebox_.get());
    EXPECT_EQ(crowd_->GetState(), CROWD_RUNNING) << "two still wait";
    EXPECT_EQ(crowd_->GetDoneSinceStart(), 0u);
    // The new run has done nothing, 0 of 4, so an unforced stop would be refused; forced, it goes
    // through.
    crowd_->RequestStop(TRUE);
    EXPECT_EQ(crowd_->GetState(), CROWD_STOPPED) << "forced: never refused";
    migrator_.Pass(jukebox_.get());
    while (director_.MergeOne()) {
    }
    migrator_.Pass(jukebox_.get());
    EXPECT_EQ(crowd_->GetState(), CROWD_UNKNOWN);
    EXPECT_EQ(crowd_->GetWaiting(), 0u);
}

TEST_F(AsyncCrowdTest, AMoreUrgentItemReschedulesAReadyCrowd) {
    source_.Add(crowd_.get(), 700);
    crowd_->Ready();
    migrator_.Drain();
    // Gives the Ready crowd priority 512 to compare with. An item of 512 is equal and leaves its
    // place alone; one of 100 is lower, so more urgent, and causes the one reschedule.
    source_.reprioritized = 512;
    crowd_->Reprioritize();
    source_.Add(crowd_.get(), 512);
    EXPECT_EQ(migrator_.reschedules, 0) << "not more urgent";
    source_.Add(crowd_.get(), 100);
    EXPECT_EQ(migrator_.reschedules, 1);
    EXPECT_EQ(reports_->Count("Work item joined Ready crowd"), 2);
    EXPECT_EQ(crowd_->GetWaiting(), 3u);
    // Running, a new item wakes a Merger.
    ASSERT_EQ(crowd_->UseDrive(jukebox_.get()), 0);
    crowd_->Running();
    // Running hands the three items that gathered while the crowd was Ready to the director at
    // once. Afterwards each new item is passed on as it comes, whatever its priority.
    EXPECT_EQ(director_.work, 3);
    source_.Add(crowd_.get(), 900);
    EXPECT_EQ(director_.work, 4);
    while (director_.MergeOne()) {
    }
    migrator_.Pass(jukebox_.get());
    EXPECT_EQ(crowd_->GetState(), CROWD_UNKNOWN);
}

TEST_F(AsyncCrowdTest, CancelWaitingCancelsEveryWaitingItem) {
    // The first of the three writes, so IsWriting is true until that item is cancelled.
    for (int i = 0; i < 3; ++i) source_.Add(crowd_.get(), 512, i == 0);
    crowd_->Abandon(FALSE);
    migrator_.Pass(jukebox_.get());  // Ready, abandoned: stopped by force
    migrator_.Pass(jukebox_.get());  // dismounted, completed
    ASSERT_EQ(crowd_->GetState(), CROWD_ABANDONED);
    // Legal on an abandoned crowd only. Each waiting item is selected from the source and
    // cancelled there, so both counts must reach 3.
    crowd_->CancelWaiting(TRUE);
    EXPECT_EQ(source_.selects, 3);
    EXPECT_EQ(source_.cancels, 3);
    EXPECT_EQ(crowd_->GetWaiting(), 0u);
    EXPECT_FALSE(crowd_->IsWriting());
    crowd_->Reuse(nullptr);
    EXPECT_EQ(crowd_->GetState(), CROWD_UNKNOWN) << "nothing waits: stays idle";
}

TEST_F(AsyncCrowdTest, ReuseOfAnAbandonedCrowdWithWorkPostsItAgain) {
    source_.Add(crowd_.get(), 512);
    crowd_->Abandon(FALSE);
    migrator_.Pass(jukebox_.get());
    migrator_.Pass(jukebox_.get());
    ASSERT_EQ(crowd_->GetState(), CROWD_ABANDONED);
    // An Abandoned crowd takes new items but does not post itself for them. Together with the item
    // left from before, two wait for the Reuse.
    source_.Add(crowd_.get(), 512);
    EXPECT_EQ(reports_->Count("Work item joined Abandoned crowd"), 1);
    // With null the crowd keeps the migrator it has, or the post that follows from the waiting
    // work would end the process.
    crowd_->Reuse(nullptr);
    EXPECT_EQ(crowd_->GetState(), CROWD_NEW);
    Start();
    while (director_.MergeOne()) {
    }
    migrator_.Pass(jukebox_.get());
    EXPECT_EQ(crowd_->GetState(), CROWD_UNKNOWN);
    EXPECT_EQ(source_.processed, 2);
}

TEST_F(AsyncCrowdTest, WithdrawnItemsLeaveTheCountsAndAnEmptyCrowdStops) {
    source_.Add(crowd_.get(), 512, TRUE);
    source_.Add(crowd_.get(), 512);
    Start();
    EXPECT_EQ(director_.work, 2);
    // The source hands these two out no more: it withdrew them.
    ASSERT_NE(source_.SelectWork(), nullptr);
    ASSERT_NE(source_.SelectWork(), nullptr);
    crowd_->Withdraw(TRUE);
    EXPECT_EQ(crowd_->GetWaiting(), 1u);
    EXPECT_EQ(director_.work, 1);
    EXPECT_FALSE(crowd_->IsWriting());
    crowd_->Withdraw(FALSE);
    EXPECT_EQ(crowd_->GetState(), CROWD_STOPPED) << "nothing left: the drive goes back";
    EXPECT_EQ(director_.MergeOne(), false);
    migrator_.Pass(jukebox_.get());
    EXPECT_EQ(crowd_->GetState(), CROWD_UNKNOWN);
    // Ready, and all withdrawn: stopped before it gets a drive.
    source_.Add(crowd_.get(), 512);
    // Without a free drive the pass leaves the crowd Ready, the state this second half needs.
    migrator_.drives = 0;
    migrator_.Pass(jukebox_.get());
    ASSERT_EQ(crowd_->GetState(), CROWD_READY);
    ASSERT_NE(source_.SelectWork(), nullptr);
    crowd_->Withdraw(FALSE);
    EXPECT_EQ(crowd_->GetState(), CROWD_STOPPED);
    migrator_.Pass(jukebox_.get());
    EXPECT_EQ(crowd_->GetState(), CROWD_UNKNOWN);
    EXPECT_EQ(jukebox_->mounts, 0);
}

TEST_F(AsyncCrowdTest, ConsistencyChecksEndTheProcess) {
    EXPECT_DEATH((TraceReportsToStderr(), crowd_->WorkDone(FALSE)), "into work done");
    EXPECT_DEATH((TraceReportsToStderr(), crowd_->CancelWaiting(TRUE)), "cancel but not abandoned");
    source_.Add(crowd_.get(), 512);
    Start();
    EXPECT_DEATH((TraceReportsToStderr(), crowd_->DoWork(nullptr)),
                 "bad working conditions \\(inactive\\)");
    EXPECT_DEATH((TraceReportsToStderr(), crowd_->WorkDone(TRUE)), "done and no active requests");
    // The source lost the item it counted.
    ASSERT_NE(source_.SelectWork(), nullptr);
    // The crowd counts one waiting item and the source has none to give, a contradiction that must
    // not be passed over.
    EXPECT_DEATH((TraceReportsToStderr(), crowd_->SelectWork()), "no work to do");
    // The death tests changed nothing here, so the lost item is still counted. Withdrawing it
    // stops the crowd and balances the counts for TearDown.
    crowd_->Withdraw(FALSE);
    migrator_.Pass(jukebox_.get());
    EXPECT_EQ(crowd_->GetState(), CROWD_UNKNOWN);
}

}  // namespace
