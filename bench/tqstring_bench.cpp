// Building a large text (a property table of 10 000 rows) with CQString
// against std::string.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_main.h"
#include "tqmisc/tqstring.h"

namespace {
// Each benchmark appends the same five pieces a row to a string that starts empty, so growth,
// number formatting and the final release are all timed.
constexpr int ROWS = 10000;

void BM_CQStringBuild(benchmark::State& state) {
    for (auto _ : state) {
        CQString s;
        for (int i = 0; i < ROWS; ++i) {
            s += "DOC";
            s += static_cast<long>(i);
            s += '\t';
            s += "E:\\DOCS\\A\\B\\1F.IMG";
            s += "\r\n";
        }
        benchmark::DoNotOptimize(s.GetText());
    }
}
BENCHMARK(BM_CQStringBuild);

void BM_StdStringBuild(benchmark::State& state) {
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < ROWS; ++i) {
            s += "DOC";
            // The number must become text first, since adding an int to a std::string appends a
            // single character with that code.
            s += std::to_string(i);
            s += '\t';
            s += "E:\\DOCS\\A\\B\\1F.IMG";
            s += "\r\n";
        }
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_StdStringBuild);
}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv, {{"BM_CQStringBuild", "BM_StdStringBuild"}});
}
