// The reporter of the paired benchmarks: it prints the runs as the console
// reporter does and keeps each benchmark's real time per iteration over its
// rounds, for the ratio lines printed last.
#pragma once

#include <benchmark/benchmark.h>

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
            if (run.iterations > 0) {
                std::string name = run.benchmark_name();
                if (byFamily_) name = name.substr(0, name.find('/'));
                times_[name].push_back(run.GetAdjustedRealTime());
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

  private:
    bool byFamily_;
    std::map<std::string, std::vector<double>> times_;
};
