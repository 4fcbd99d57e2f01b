// For tests of the Director and the Migrators: the real EngineDirector
// installed for the crowds, token sources and their asynchronous crowds
// without a volume (each takes any idle drive of the jukebox double).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "crowd_fixture.h"
#include "hss/director.h"
#include "hss/migrator.h"
#include "jukebox_double.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "volset_reports.h"

class EngineTest : public HomeTest {
  protected:
    void SetUp() override {
        reports_ = std::make_unique<ReportCapture>(home_);
        // Threads that name themselves read the mask from the registry.
        Settings::Debug::TraceOptions.SetNumber(CROWD_TRACE);
        TraceOptions = CROWD_TRACE;
        Settings::HSM::MigrationThreads.SetNumber(0);
        director_ = std::make_unique<EngineDirector>();
        SetDirector(director_.get());
    }
    void TearDown() override {
        director_->KillMergers();
        TraceOptions = 0;
    }
    // A jukebox of `drives` drives (letters from J on).
    void MakeJukebox(WORD drives) {
        static const char letters[] = "JKLMNOPQ";
        jukebox_ = std::make_unique<JukeboxDouble>(home_.path(), "JB1", 10,
                                                   std::string(letters, drives).c_str());
    }

    struct Work {
        TokenSource source;
        std::unique_ptr<AsyncCrowd> crowd;
    };
    // A crowd with `items` items of the priority, posted to the migrator;
    // with a volume, a crowd of its work, posted to the volume's Migrator.
    Work* AddCrowd(Migrator* migrator, DWORD priority, int items, Volume* volume = nullptr) {
        auto w = std::make_unique<Work>();
        w->crowd = std::make_unique<AsyncCrowd>(&w->source, volume);
        if (migrator) w->crowd->SetMigrator(migrator);
        w->source.crowd = w->crowd.get();
        w->source.best = priority;
        w->source.reprioritized = priority;
        for (int i = 0; i < items; ++i) w->source.Add(w->crowd.get(), priority);
        work_.push_back(std::move(w));
        return work_.back().get();
    }
    // Runs every item a Merger would pick until none is left.
    int MergeAll() {
        int n = 0;
        for (;;) {
            AsyncCrowd* c = nullptr;
            void* item = nullptr;
            director_->PickWork(&c, &item);
            if (!c) return n;
            if (!item) {
                if (director_->GetCrowdCount() == 0) return n;
                continue;
            }
            c->DoWork(item);
            ++n;
        }
    }

    std::unique_ptr<ReportCapture> reports_;
    std::unique_ptr<EngineDirector> director_;
    std::unique_ptr<JukeboxDouble> jukebox_;
    std::vector<std::unique_ptr<Work>> work_;
};
