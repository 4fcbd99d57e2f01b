// ctest-labels: concurrency
// ctest-fixtures: pgcluster
// The migration engine under stress on both backends, with the lock ranks
// checked: the storage manager started by hssInit on two fixed-disk levels
// (E: Primary, F: Secondary) with a cache of one document, two passports at
// most, the Migrator's re-prioritisation every second, one item per drive
// before a stop, a level-0 deadline (every save schedules a Clean) and
// thresholds that keep Limit and space-needed grooming going. Sixteen client
// threads work on a few hot documents (create, rewrite, read, delete,
// account change, recall), an administrative thread pauses and resumes
// grooming, takes F: out of migration and back, and fails copies into F: as
// a full drive would, for a seeded number of operations (TESSARD_STRESS_OPS
// raises it). A watchdog fails the case with every thread's held locks and
// the agents', crowds' and Migrators' states when nothing moves. At
// quiescence nothing is left in flight and every document not deleted reads
// back as last written.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "crowd_fixture.h"
#include "engine_fixture.h"
#include "hss/budget.h"
#include "hss/comptroller.h"
#include "hss/crowd.h"
#include "hss/device.h"
#include "hss/director.h"
#include "hss/insagent.h"
#include "hss/migrator.h"
#include "platform/faults.h"

namespace {

constexpr DWORD kHot = 6;
constexpr int kClients = 16;
constexpr size_t kBytes = 12000;

// The documents' versions: the first eight bytes of a version's content
// name it, so a read tells which version it saw.
std::string Versioned(DWORD n, DWORD version) {
    std::string s = EngineContent(n, kBytes, static_cast<int>(version));
    std::snprintf(s.data(), 9, "%08X", version);
    return s;
}
DWORD VersionOf(const std::string& s) {
    return s.size() < 8 ? 0xFFFFFFFFu
                        : static_cast<DWORD>(std::strtoul(s.substr(0, 8).c_str(), nullptr, 16));
}

class MigrationStress : public EngineTestBase {
  protected:
    struct Document {
        std::mutex writes;  // a client's save or delete and its record
        DWORD version = 0;  // the last committed, 0: none stored
        bool stored = false;
        DWORD next = 1;
    };

    // The volumes' agents, taken off their list before any is asked: an
    // agent's lock comes before the list's.
    static std::vector<INSAgent*> Agents() {
        std::vector<INSAgent*> agents;
        llist& list = InsAgentList();
        CriticalSectionGuard hold(list.LockSection());
        for (llistNode* n = list.First(); n; n = n->Next())
            agents.push_back(
                static_cast<INSAgent*>(static_cast<CrowdAgent*>(n->GetElement(&list))));
        return agents;
    }

    // The engine's states, for the watchdog's report.
    static std::string States() {
        std::ostringstream out;
        for (INSAgent* a : Agents()) {
            {
                AsyncCrowd* c = a->GetCrowd();
                out << "agent " << a->GetVolume()->GetName() << " waiting " << a->WaitingCount()
                    << " active " << a->ActiveCount() << " crowd state " << c->GetState()
                    << " crowd waiting " << c->GetWaiting() << " active " << c->GetActive() << "\n";
            }
        }
        {
            llist& migrators = MigratorList();
            CriticalSectionGuard hold(migrators.LockSection());
            for (llistNode* n = migrators.First(); n; n = n->Next()) {
                auto* m = static_cast<EngineMigrator*>(n->GetElement(&migrators));
                out << "migrator drives in use " << m->GetDrivesInUse() << " walks "
                    << m->GetWalks() << "\n";
            }
        }
        if (auto* d = dynamic_cast<EngineDirector*>(GetDirector()))
            out << "director work " << d->GetWorkCount() << " crowds " << d->GetCrowdCount()
                << "\n";
        if (Comptroller* c = GetComptroller())
            out << "comptroller issued " << c->GetIssued() << " done " << c->GetDone() << " wake "
                << c->GetWakeThreshold() << "\n";
        const HsmWords w = ReadHsmWords();
        out << "HsmPassports " << w.passports << " cleans " << w.cleans << " faults " << w.faults
            << " deletes " << w.deletes << "\n";
        return out.str();
    }

    void Client(unsigned seed, int ops) {
        std::mt19937 random(seed);
        for (int i = 0; i < ops && !failed_.load(); ++i) {
            const DWORD n = random() % kHot;
            Document& d = docs_[n];
            const Uuid id = EngineDocumentId(1000 + n);
            switch (random() % 8) {
                case 0:
                case 1: {  // a create or a rewrite
                    std::lock_guard hold(d.writes);
                    const DWORD v = d.next++;
                    const LONG s = EngineStore(id, Versioned(n, v), d.stored);
                    // A refused save (the copy nearline, the document being
                    // deleted, a full drive) keeps the version before it.
                    if (s == 0) {
                        d.version = v;
                        d.stored = true;
                    } else if (s == HSM_ERROR_COMPONENT_NOT_ONLINE) {
                        Recall(id);
                    }
                    ++refused_[s == 0 ? 0 : 1];
                    break;
                }
                case 2: {  // a delete
                    std::lock_guard hold(d.writes);
                    if (!d.stored) break;
                    EngineHeld m(id);
                    if (m->Initialize(nullptr, FALSE) != 0) break;
                    FILETIME zero{};
                    const LONG s = m->DocumentDelete(&zero, FALSE);
                    if (s == 0)
                        d.stored = false;
                    else if (s != HSM_ERROR_ALREADY_WRITING)
                        Fail("delete " + std::to_string(n) + " status " + std::to_string(s));
                    break;
                }
                case 3: {  // an account change
                    EngineHeld m(id);
                    if (m->Initialize(nullptr, FALSE) != 0) break;
                    m->AccountChange(random() % 2 ? "Default" : "Belvorane");
                    break;
                }
                case 4:
                    Recall(id);
                    break;
                default: {  // a read
                    std::string bytes;
                    const LONG s = Fetch(id, &bytes);
                    if (s == 0) {
                        const DWORD v = VersionOf(bytes);
                        if (bytes != Versioned(n, v))
                            Fail("read " + std::to_string(n) + " got torn or foreign bytes");
                    } else if (s == HSM_ERROR_COMPONENT_NOT_ONLINE) {
                        Recall(id);
                    }
                    break;
                }
            }
            ++progress_;
        }
    }
    // A recall with its event, as a client waiting in mode 1.
    void Recall(const Uuid& id) {
        EngineHeld m(id);
        if (m->Initialize(nullptr, FALSE) != 0) return;
        HANDLE done = nullptr;
        if (m->Fault(&done, FALSE) != 0 || !done) return;
        if (WaitForSingleObject(done, 60000) != WAIT_OBJECT_0) Fail("a recall never ended");
        CloseHandle(done);
    }
    void Fail(const std::string& what) {
        std::lock_guard hold(failLock_);
        if (failure_.empty()) failure_ = what;
        failed_ = true;
    }

    Document docs_[kHot];
    std::atomic<unsigned long> progress_{0};
    std::atomic<unsigned long> refused_[2] = {0, 0};
    std::atomic<bool> failed_{false};
    std::mutex failLock_;
    std::string failure_;
};

INSTANTIATE_TEST_SUITE_P(Backends, MigrationStress,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

EngineConfig StressConfig() {
    EngineConfig c;
    c.primaryQuota = 1500000;
    c.level0Values += "\"GroomDeadline\"=dword:00000001\r\n\"DuplicateDelete\"=\"SpaceNeeded\"\r\n";
    c.primaryBudget =
        "\"LimitStart\"=\"0,40000\"\r\n\"LimitEnd\"=\"0,0\"\r\n"
        "\"DeleteStart\"=\"0,1400000\"\r\n\"DeleteEnd\"=\"0,1450000\"\r\n";
    c.hsmValues =
        "\"MaxPassports\"=dword:00000002\r\n\"ReprioritizeInterval\"=dword:00000001\r\n"
        "\"MinMigrations\"=dword:00000001\r\n";
    c.tuningValues =
        "\"OCacheMemKB\"=dword:00000001\r\n\"OCacheBuckets\"=dword:00000001\r\n"
        "\"OCacheFlushInterval\"=dword:00000001\r\n";
    return c;
}

TEST_P(MigrationStress, SixteenClientsGroomingAndFaultsSettleWithNothingInFlight) {
    if (!StartEngine("stress", StressConfig())) return;
    const char* more = std::getenv("TESSARD_STRESS_OPS");
    const int ops = more ? std::atoi(more) : 40;
    const unsigned seed = 20261228;

    std::atomic<bool> running{true};
    TokenSource administrator;
    std::thread admin([&] {
        ErrorSetThreadName(ErrorThreadRecord(), "Admin");
        std::mt19937 random(seed ^ 0xA5A5u);
        while (running.load()) {
            Sleep(20 + random() % 40);
            if (random() % 3 == 0) {
                // A full drive: the next copies into F: fail.
                FaultPlan plan;
                plan.call = FaultCall::FileCopy;
                plan.target = "F:\\";
                plan.times = 1 + random() % 2;
                plan.status = ERROR_DISK_FULL;
                ArmFault(plan);
            }
            if (random() % 3 == 0) {
                // An administrator takes F: out of migration for a moment.
                if (f_->GrabExclusiveAgent(&administrator, nullptr) == 0) {
                    f_->SetModes(VOLUME_MODE_ON, VOLUME_MODE_OFF, VOLUME_WAIT_FOREVER);
                    Sleep(random() % 10);
                    f_->SetModes(VOLUME_MODE_ON, VOLUME_MODE_ON, VOLUME_WAIT_FOREVER);
                    f_->ResignExclusiveAgent(&administrator);
                }
            }
            GetComptroller()->EnableGrooming(FALSE);
            Sleep(random() % 20);
            GetComptroller()->EnableGrooming(TRUE);
        }
    });
    std::thread watchdog([&] {
        unsigned long last = 0;
        DWORD lastCleans = 0;
        int still = 0;
        while (running.load()) {
            Sleep(1000);
            const unsigned long now = progress_.load();
            const DWORD cleans = HsmStatistics.HsmCleans;
            still = now == last && cleans == lastCleans ? still + 1 : 0;
            last = now;
            lastCleans = cleans;
            if (still == 20) {
                std::fprintf(stderr, "watchdog: no progress for 20 s\n%s%s",
                             DescribeHeldLocks().c_str(), States().c_str());
                Fail("the watchdog saw no progress");
                running = false;
            }
        }
    });
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([this, c, seed, ops] {
            ErrorSetThreadName(ErrorThreadRecord(), "Client");
            Client(seed + static_cast<unsigned>(c), ops);
        });
    for (auto& t : clients) t.join();
    running = false;
    admin.join();
    watchdog.join();
    DisarmAllFaults();
    ASSERT_FALSE(failed_.load()) << failure_ << "\n" << States();

    // Quiescence: grooming disabled (the Comptroller issues no more), every
    // agent drained.
    ASSERT_EQ(GetComptroller()->EnableGrooming(FALSE), 0);
    auto* director = dynamic_cast<EngineDirector*>(GetDirector());
    ASSERT_NE(director, nullptr);
    const bool quiet = WaitFor(
        [&] {
            if (ReadHsmWords().passports != 0 || director->GetWorkCount() != 0) return false;
            for (INSAgent* a : Agents()) {
                // Disabled grooming paused the agents: their idle crowds are
                // abandoned until the resume.
                const DWORD state = a->GetCrowd()->GetState();
                if (a->WaitingCount() || a->ActiveCount() ||
                    (state != CROWD_UNKNOWN && state != CROWD_ABANDONED))
                    return false;
            }
            return true;
        },
        60);
    ASSERT_TRUE(quiet) << States();
    EXPECT_EQ(GetComptroller()->GetIssued(), 0u);
    EXPECT_EQ(GetComptroller()->GetDone(), 0u);
    {
        llist& migrators = MigratorList();
        CriticalSectionGuard hold(migrators.LockSection());
        for (llistNode* n = migrators.First(); n; n = n->Next())
            EXPECT_EQ(static_cast<EngineMigrator*>(n->GetElement(&migrators))->GetDrivesInUse(), 0);
    }
    EXPECT_EQ(PassportRowsIn("=1") + PassportRowsIn("=2"), 0u);
    EXPECT_EQ(RowsMatchFiles(), "");
    // Each budget is the sum of its volumes' ledgers (one volume a set).
    EXPECT_EQ(Counts(primary_->GetBudget()), Counts(e_->GetLedger()));
    EXPECT_EQ(Counts(secondary_->GetBudget()), Counts(f_->GetLedger()));
    ASSERT_EQ(GetComptroller()->EnableGrooming(TRUE), 0);
    for (DWORD n = 0; n < kHot; ++n) {
        const Uuid id = EngineDocumentId(1000 + n);
        std::string bytes;
        LONG s = Fetch(id, &bytes);
        if (s == HSM_ERROR_COMPONENT_NOT_ONLINE) {
            Recall(id);
            s = Fetch(id, &bytes);
        }
        if (!docs_[n].stored) {
            EXPECT_NE(s, 0) << n << " deleted but still read";
            continue;
        }
        ASSERT_EQ(s, 0) << n;
        EXPECT_EQ(VersionOf(bytes), docs_[n].version) << n;
        EXPECT_EQ(bytes, Versioned(n, docs_[n].version)) << n;
    }
}

}  // namespace
