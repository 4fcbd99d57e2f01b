// The reporter of the paired benchmarks: it prints the runs as the console
// reporter does and keeps each benchmark's real time per iteration over its
// rounds (and its last items per second), for the ratio lines printed last.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RoundCollector : public benchmark::ConsoleReporter {
  public:
    // By family, a run is kept under its name up to the first '/' (without
    // its arguments and suffixes); else under its whole name.
    explicit RoundCollector(bool byFamily = false) : byFamily_(byFamily) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.iterations > 0 && !run.error_occurred) {
                std::string name = run.benchmark_name();
                if (byFamily_) name = name.substr(0, name.find('/'));
                times_[name].push_back(run.GetAdjustedRealTime());
                auto rate = run.counters.find("items_per_second");
                if (rate != run.counters.end()) rates_[name] = rate->second;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    // The mean time of the name's runs, 0 when none ran.
    double Mean(const std::string& name) const {
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) return 0;
        double sum = 0;
        for (double t : it->second) sum += t;
        return sum / static_cast<double>(it->second.size());
    }

    // The items per second of the name's last run, 0 when it counts none.
    double Rate(const std::string& name) const {
        auto it = rates_.find(name);
        return it == rates_.end() ? 0 : it->second;
    }

  private:
    bool byFamily_;
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, double> rates_;
};

// "what: baseline T unit, ours T unit, ratio R" (baseline's time / ours:
// 1.0 is equal, higher is better); times are divided by scale.
inline void PrintRatio(const RoundCollector& c, const char* what, const char* baseline,
                       const char* ours, const char* unit = "ns", double scale = 1) {
    const double base = c.Mean(baseline), mine = c.Mean(ours);
    std::printf("%s: %s %.1f %s, %s %.1f %s, ratio %.2f\n", what, baseline, base / scale, unit,
                ours, mine / scale, unit, mine > 0 ? base / mine : 0.0);
}
