// For tests of INS agents: the passport fixture's volumes and documents
// with the real INS agents as the volumes' agents, their crowds scheduled
// by a scripted fixed-disk Migrator and their passports run by the
// scripted Director's Merger turns. Drain runs both until nothing is left.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crowd_fixture.h"
#include "hss/insagent.h"
#include "passport_fixture.h"
#include "tqmisc/convert.h"
#include "tqmisc/tqstats.h"

inline const FILETIME kNoDeadline = QuadToFileTime(MIGRATE_NO_DEADLINE);

class INSAgentTestBase : public PassportTestBase {
  protected:
    void StartEngine(const char* stem) {
        StartUp(stem);
        if (!volume_) return;  // no such backend in this run: skipped
        migrator_.drives = 4;
        SetFixedDiskMigrator(&migrator_);
        volume_->SetCabinetDevice(&drive_);
        arc1_->SetCabinetDevice(&archiveDrive_);
        InstallInsAgents();
    }
    void TearDown() override {
        StopThreads();
        if (cache_) {
            Drain();
            for (StateVolume* v : mine_) ExpectIdle(v);
            EXPECT_EQ(director_.work, 0);
            EXPECT_EQ(director_.negative, 0);
            EXPECT_EQ(migrator_.drivesInUse, 0);
            held_.clear();
            cache_->Flush(TRUE);
            cache_.reset();
        }
        PassportTestBase::TearDown();
        SetFixedDiskMigrator(nullptr);
    }

    static INSAgent* Agent(Volume* v) { return static_cast<INSAgent*>(v->GetAgent()); }

    // Migrator passes and Merger turns until neither finds anything to do.
    void Drain() {
        for (int rounds = 0; rounds < 10000; ++rounds) {
            bool busy = !migrator_.Pass(nullptr).empty() || migrator_.Queued() != 0;
            while (director_.MergeOne()) busy = true;
            if (!busy && migrator_.Queued() == 0 && director_.Running() == 0) return;
        }
        ADD_FAILURE() << "the engine never became idle";
    }
    void ExpectIdle(Volume* v) {
        INSAgent* a = Agent(v);
        EXPECT_EQ(a->WaitingCount(), 0u) << v->GetName();
        EXPECT_EQ(a->ActiveCount(), 0u) << v->GetName();
        AsyncCrowd* c = a->GetCrowd();
        EXPECT_EQ(c->GetWaiting(), 0u) << v->GetName();
        EXPECT_EQ(c->GetActive(), 0u) << v->GetName();
        EXPECT_EQ(c->GetWriters(), 0u) << v->GetName();
        const DWORD s = c->GetState();
        EXPECT_TRUE(s == CROWD_UNKNOWN || s == CROWD_ABANDONED) << v->GetName() << " " << s;
        EXPECT_EQ(c->GetDrive(), nullptr) << v->GetName();
    }

    // A Migrator thread and `mergers` Merger threads, until StopThreads.
    void StartThreads(int mergers) {
        running_ = true;
        threads_.emplace_back([this] {
            ErrorSetThreadName(ErrorThreadRecord(), "FixedDisk");
            while (running_) {
                migrator_.Pass(nullptr);
                Sleep(1);
            }
        });
        for (int i = 0; i < mergers; ++i)
            threads_.emplace_back([this] {
                ErrorSetThreadName(ErrorThreadRecord(), "Merger");
                while (running_)
                    if (!director_.MergeOne()) Sleep(1);
            });
    }
    void StopThreads() {
        running_ = false;
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    ScriptedMigrator migrator_;
    ScriptedDirector director_;
    std::atomic<bool> running_{false};
    std::vector<std::thread> threads_;
};
