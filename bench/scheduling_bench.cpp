// The cost of each scheduling decision of the migration engine: a Merger's
// turn (EngineDirector::PickWork with the crowd's SelectWork) and a
// Migrator pass with a re-prioritisation due (EngineMigrator::RunPass after a
// reschedule marker: every crowd asked, each asking its every request),
// with 10^4 requests queued over 100 volumes' crowds and 4 drives, against
// the same with 10^2 queued. The real Director, Migrator and asynchronous
// crowds run on this thread alone (no Merger threads): a round is one pass
// and then a Merger's turn per drive; each item picked is run and queued
// again untimed, so the load stays put. Each request source stands for a
// volume's INS agent: its waiting requests in priority order, every one
// looked at when it is re-prioritised. Each decision is timed alone on the
// wall clock. The last line is "decision p99-us P max-us M mean-us A growth
// G" (at 10^4; G is the mean at 10^4 over the mean at 10^2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/bench_main.h"
#include "bench/scheduling_world.h"
#include "hss/cabinet.h"
#include "hss/crowd.h"
#include "hss/director.h"
#include "hss/migjukebox.h"
#include "hss/migrator.h"
#include "platform/environment.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

namespace {

using namespace scheduling_world;

struct Samples {
    std::vector<double> us;
    double Mean() const {
        double sum = 0;
        for (double v : us) sum += v;
        return us.empty() ? 0 : sum / static_cast<double>(us.size());
    }
    double Quantile(double q) {
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        return us[std::min(us.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(us.size())))];
    }
};
Samples samples[2];  // 10^2, 10^4

EngineDirector* director = nullptr;

// One load of `queued` requests over the volumes, run the state's rounds.
void RunLoad(benchmark::State& state, int queued, Samples* out) {
    // A range-for over the state, one round a step (end() starts the
    // timing: it is asked once).
    auto it = state.begin();
    const auto end = state.end();
    const long walks = RunDecisions(
        director, queued, [&] { return it != end && (++it, true); }, &out->us);
    if (walks < state.iterations()) BenchFail("scheduling_bench: a pass did not re-prioritise");
    state.SetItemsProcessed(state.iterations() * (1 + kDrives));
}

void BM_Decisions100(benchmark::State& state) {
    RunLoad(state, 100, &samples[0]);
}
void BM_Decisions10000(benchmark::State& state) {
    RunLoad(state, 10000, &samples[1]);
}

BENCHMARK(BM_Decisions100)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_Decisions10000)->UseRealTime()->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
    char line[160] = {};
    const int rc = RunBenchmarks(
        argc, argv, {},
        [] {
            SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
            ErrorSetThreadName(ErrorThreadRecord(), "Bench");
            Settings::HSM::MigrationThreads.SetNumber(0);
            Settings::HSM::ReprioritizeInterval.SetNumber(30);
            director = new EngineDirector();
            SetDirector(director);
            // No Mergers: this thread takes their turns.
            if (director->Start(0) != 0) BenchFail("scheduling_bench: the Director's Start");
        },
        [&] {
            const double small = samples[0].Mean(), large = samples[1].Mean();
            std::printf("decisions at 10^2: p99 %.1f us, mean %.1f us (%zu decisions)\n",
                        samples[0].Quantile(0.99), small, samples[0].us.size());
            const double p99 = samples[1].Quantile(0.99);
            const double max = samples[1].us.empty() ? 0 : samples[1].us.back();
            std::snprintf(line, sizeof line,
                          "decision p99-us %.1f max-us %.1f mean-us %.1f growth %.2f", p99, max,
                          large, small > 0 ? large / small : 0.0);
        });
    if (rc == 0 && line[0]) std::printf("%s\n", line);
    return rc;
}
