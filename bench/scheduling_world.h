// The scheduling decisions of the migration engine, for benchmarks: the
// real Director, Migrator and asynchronous crowds on the calling thread
// alone (no Merger threads), with request sources that stand for the
// volumes' INS agents (each its waiting requests in priority order, every
// one looked at when it is re-prioritised) and a changer of four drives
// that any crowd may take. A round is one Migrator pass with a
// re-prioritisation due (a reschedule marker: every crowd asked, each
// asking its every request) and then a Merger's turn per drive
// (EngineDirector::PickWork with the crowd's SelectWork); each item picked
// is run and queued again untimed, so the load stays put.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bench/bench_main.h"
#include "hss/cabinet.h"
#include "hss/crowd.h"
#include "hss/director.h"
#include "hss/migjukebox.h"
#include "hss/migrator.h"

namespace scheduling_world {

constexpr int kVolumes = 100;
constexpr WORD kDrives = 4;
constexpr DWORD kPriority = 1024;  // Cleans: past the aging range

// The waiting requests of one volume, most urgent last.
class Requests : public CrowdAgent {
  public:
    Requests() : CrowdAgent(1999, 0, LockKind::InsAgent) {}
    DWORD DoWork() override { return 0; }
    DWORD SetSpec(const char*, DWORD&) override { return 0; }
    // Asked under the Director's and the Migrator's list locks, which rank
    // after the agent's: the best priority is kept apart, as the INS agent
    // keeps it.
    DWORD GetPriority(DWORD stored) override {
        const DWORD best = best_.load();
        return best == CROWD_NO_PRIORITY ? stored : best;
    }
    // Each request is aged as a passport's AgeTick ages it (down to 0, only
    // at 520 or less); the order is kept.
    DWORD Reprioritize(DWORD stored) override {
        CriticalSectionGuard hold(LockSection());
        bool changed = false;
        for (DWORD& p : waiting_)
            if (p != 0 && p <= 520) {
                --p;
                changed = true;
            }
        if (changed) std::sort(waiting_.begin(), waiting_.end(), std::greater<DWORD>());
        Best();
        return waiting_.empty() ? stored : waiting_.back();
    }
    void Add(DWORD priority) {
        CriticalSectionGuard hold(LockSection());
        waiting_.insert(
            std::upper_bound(waiting_.begin(), waiting_.end(), priority, std::greater<DWORD>()),
            priority);
        crowd->AddWork(priority, FALSE);
    }
    void* SelectWork() override {
        CriticalSectionGuard hold(LockSection());
        if (waiting_.empty()) return nullptr;
        waiting_.pop_back();
        Best();
        return reinterpret_cast<void*>(std::uintptr_t{1});
    }
    DWORD ProcessWork(void*) override {
        crowd->WorkDone(FALSE);
        return 0;
    }
    DWORD CancelWork(void*) override { return 0; }

    std::unique_ptr<AsyncCrowd> crowd;

  private:
    // Requires: lock held.
    void Best() { best_ = waiting_.empty() ? CROWD_NO_PRIORITY : waiting_.back(); }
    std::vector<DWORD> waiting_;
    std::atomic<DWORD> best_{CROWD_NO_PRIORITY};
};

// Four drives that any crowd may take; nothing to mount or inventory.
class Changer : public MigrationJukebox {
  public:
    Changer() : MigrationJukebox(nullptr, "JB1"), cabinet_("JB1", this) {
        cabinet_.SetSlotCount(10);
        const char* letters[] = {"J:", "K:", "L:", "M:"};
        for (const char* l : letters) {
            drives_.push_back(
                {std::make_unique<Device>(DEVICE_OPTICAL, nullptr, l, nullptr), false});
            drives_.back().device->SetCabinetDevice(this);
        }
    }
    Cabinet* GetCabinet() override { return &cabinet_; }
    WORD ReserveDrive() override {
        CriticalSectionGuard hold(LockSection());
        for (WORD n = 1; n <= drives_.size(); ++n) {
            const WORD i = static_cast<WORD>((last_ + n) % drives_.size());
            if (drives_[i].reserved) continue;
            drives_[i].reserved = true;
            last_ = i;
            return i;
        }
        return 0xFFFF;
    }
    Device* GetDrive(WORD index) const override {
        return index < drives_.size() ? drives_[index].device.get() : nullptr;
    }
    bool ReleaseDrive(Device* drive) override {
        CriticalSectionGuard hold(LockSection());
        for (Drive& d : drives_)
            if (d.device.get() == drive) d.reserved = false;
        return true;
    }
    LONG Verify() override { return 0; }
    bool NeedsInventory() const override { return false; }
    LONG Inventory(BOOL) override { return 0; }

  private:
    struct Drive {
        std::unique_ptr<Device> device;
        bool reserved;
    };
    Cabinet cabinet_;
    std::vector<Drive> drives_;
    WORD last_ = 0;
};

// `queued` requests over the volumes' crowds; while round() is true one
// round runs, each decision timed alone on the wall clock into `us`. The
// Director is the installed one, started without Mergers. The Migrator's
// re-prioritising walks are returned; everything is run down before the
// crowds go (a crowd left is a failed run).
inline long RunDecisions(EngineDirector* director, int queued, const std::function<bool()>& round,
                         std::vector<double>* us) {
    Changer changer;
    EngineMigrator migrator(&changer, kDrives);
    if (migrator.Init() != 0) BenchFail("scheduling: the Migrator's Init");
    std::vector<std::unique_ptr<Requests>> sources;
    for (int v = 0; v < kVolumes; ++v) {
        auto s = std::make_unique<Requests>();
        s->crowd = std::make_unique<AsyncCrowd>(s.get(), nullptr);
        s->crowd->SetMigrator(&migrator);
        sources.push_back(std::move(s));
    }
    for (int i = 0; i < queued; ++i)
        sources[static_cast<std::size_t>(i % kVolumes)]->Add(kPriority);
    migrator.RunPass();  // every crowd taken in; the first four get the drives
    using Clock = std::chrono::steady_clock;
    auto micros = [](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count();
    };
    while (round()) {
        migrator.SendCrowd(CrowdRescheduleMarker());
        auto t0 = Clock::now();
        migrator.RunPass();
        us->push_back(micros(Clock::now() - t0));
        for (WORD turn = 0; turn < kDrives; ++turn) {
            AsyncCrowd* crowd = nullptr;
            void* item = nullptr;
            t0 = Clock::now();
            director->PickWork(&crowd, &item);
            us->push_back(micros(Clock::now() - t0));
            if (!crowd || !item) continue;
            // Queued again before it is run, as a new request would join.
            static_cast<Requests*>(crowd->GetSource())->Add(kPriority);
            crowd->DoWork(item);
        }
    }
    const long walks = static_cast<long>(migrator.GetWalks());
    for (int round = 0; round < 100000; ++round) {
        AsyncCrowd* crowd = nullptr;
        void* item = nullptr;
        director->PickWork(&crowd, &item);
        if (crowd && item) crowd->DoWork(item);
        migrator.RunPass();
        bool idle = director->GetCrowdCount() == 0 && migrator.GetDrivesInUse() == 0;
        for (auto& s : sources) idle = idle && s->crowd->GetState() == CROWD_UNKNOWN;
        if (idle) break;
    }
    for (auto& s : sources)
        if (s->crowd->GetState() != CROWD_UNKNOWN) BenchFail("scheduling: a crowd stayed");
    return walks;
}

}  // namespace scheduling_world
