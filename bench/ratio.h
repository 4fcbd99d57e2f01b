// What the benchmarks that compare a pair print last: each benchmark's mean
// real time per iteration over its rounds (and its last items per second),
// and the ratio of a pair (baseline's time / ours: 1.0 is equal, higher is
// better). One reporter per program run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioCollector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.iterations > 0 && !run.error_occurred) {
                std::string name = run.benchmark_name();
                name = name.substr(0, name.find('/'));
                times_[name].push_back(run.GetAdjustedRealTime());
                auto rate = run.counters.find("items_per_second");
                if (rate != run.counters.end()) rates_[name] = rate->second;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    // In the benchmarks' time unit (nanoseconds unless one was set).
    double Mean(const std::string& name) const {
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) return 0;
        double sum = 0;
        for (double t : it->second) sum += t;
        return sum / static_cast<double>(it->second.size());
    }
    double Rate(const std::string& name) const {
        auto it = rates_.find(name);
        return it == rates_.end() ? 0 : it->second;
    }

  private:
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, double> rates_;
};

// "what: baseline T unit, ours T unit, ratio R"; times are divided by scale.
inline void PrintRatio(const RatioCollector& c, const char* what, const char* baseline,
                       const char* ours, const char* unit = "ns", double scale = 1) {
    const double base = c.Mean(baseline), mine = c.Mean(ours);
    std::printf("%s: %s %.1f %s, %s %.1f %s, ratio %.2f\n", what, baseline, base / scale, unit,
                ours, mine / scale, unit, mine > 0 ? base / mine : 0.0);
}
