// The object cache: acquire and return of a held document against a
// mutex-guarded std::unordered_map of the same objects with a count, at 1000
// and 100000 documents held (held documents are not bounded by the LRU, so
// lookups must not grow with them); the resident bytes of an unreferenced
// cached document against the 3426 the sizing counts; and the latency of an
// acquire while the periodic flush writes document rows (embedded SQLite),
// each under its document's lock while the cache lock is free. The ratios
// (the map's time / the cache's: higher is better) come last.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_main.h"
#include "hss/account.h"
#include "hss/ocache.h"
#include "platform/byteorder.h"
#include "platform/dblib.h"
#include "platform/process.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"
#include "tqqe/cprop.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeschema.h"

namespace {

constexpr std::size_t kLookups = 4096;  // a random walk over the held documents

Uuid Id(std::uint64_t n) {
    // Random-looking ids, as documents have: the bucket function sees all
    // four words change.
    std::uint64_t a = n * 0x9E3779B97F4A7C15ull + 1, b = (n + 7) * 0xC2B2AE3D27D4EB4Full;
    Uuid id;
    PutLe64(id.bytes, a);
    PutLe64(id.bytes + 8, b);
    return id;
}

std::vector<std::size_t> Walk(std::size_t documents) {
    std::mt19937_64 random(documents);
    std::vector<std::size_t> walk(kLookups);
    for (std::size_t& i : walk) i = random() % documents;
    return walk;
}

// The cache with `documents` documents acquired and held.
struct CacheHeld {
    explicit CacheHeld(std::size_t documents) : cache(32, 154), walk(Walk(documents)) {
        for (std::size_t i = 0; i < documents; ++i) {
            ids.push_back(Id(i));
            cache.Acquire(ids.back(), OCACHE_OCCUPANT);
        }
    }
    OCache cache;
    std::vector<Uuid> ids;
    std::vector<std::size_t> walk;
};

struct UuidHash {
    std::size_t operator()(const Uuid& id) const {
        return std::hash<std::uint64_t>()(GetLe64(id.bytes) ^ (GetLe64(id.bytes + 8) * 31));
    }
};
struct UuidEqual {
    bool operator()(const Uuid& a, const Uuid& b) const { return UuidEquals(a, b) != 0; }
};

// The baseline: the same objects in a locked map with a count.
struct MapHeld {
    struct Entry {
        std::unique_ptr<Occupant> object;
        DWORD count = 0;
    };
    explicit MapHeld(std::size_t documents) : walk(Walk(documents)) {
        for (std::size_t i = 0; i < documents; ++i) {
            ids.push_back(Id(i));
            Entry& e = map[ids.back()];
            e.object = std::make_unique<Occupant>(ids.back());
            e.count = 1;
        }
    }
    Occupant* Acquire(const Uuid& id) {
        std::lock_guard<std::mutex> hold(lock);
        auto it = map.find(id);
        if (it == map.end()) return nullptr;
        ++it->second.count;
        return it->second.object.get();
    }
    void Return(const Uuid& id) {
        std::lock_guard<std::mutex> hold(lock);
        --map.find(id)->second.count;
    }
    std::mutex lock;
    std::unordered_map<Uuid, Entry, UuidHash, UuidEqual> map;
    std::vector<Uuid> ids;
    std::vector<std::size_t> walk;
};

template <class Held>
Held& Fixture(std::size_t documents) {
    static std::map<std::size_t, std::unique_ptr<Held>> made;
    auto& held = made[documents];
    if (!held) held = std::make_unique<Held>(documents);
    return *held;
}

void BM_CacheAcquireReturn(benchmark::State& state) {
    CacheHeld& f = Fixture<CacheHeld>(static_cast<std::size_t>(state.range(0)));
    std::size_t at = 0;
    for (auto _ : state) {
        const Uuid& id = f.ids[f.walk[at++ % kLookups]];
        Occupant* o = f.cache.Acquire(id, OCACHE_FIND);
        benchmark::DoNotOptimize(o);
        f.cache.Return(o);
    }
}

void BM_MapAcquireReturn(benchmark::State& state) {
    MapHeld& f = Fixture<MapHeld>(static_cast<std::size_t>(state.range(0)));
    std::size_t at = 0;
    for (auto _ : state) {
        const Uuid& id = f.ids[f.walk[at++ % kLookups]];
        benchmark::DoNotOptimize(f.Acquire(id));
        f.Return(id);
    }
}

// An occupant whose flush writes its document row, as a migrant's writes
// its changed copy rows.
class RowWriter : public Occupant {
  public:
    using Occupant::Occupant;
    LONG Flush() override { return static_cast<LONG>(GetPropSheet().Store(FALSE)); }
};

// The 154 documents of the default budget on the LRU, each flush writing
// their rows, and one document held by the timed acquirer.
struct FlushFixture {
    FlushFixture() : cache(32, 154) {
        for (std::uint64_t i = 0; i <= 154; ++i) {
            const Uuid id = Id(1000000 + i);
            CProp row;
            row.SetUniqueID(id);
            row.SetDocumentName("Flushed");
            if (row.Store(TRUE) != 0) std::fprintf(stderr, "benchmark: row not stored\n");
            auto* o = new RowWriter(id);
            o->GetPropSheet().SetDocumentName("Flushed");
            // A cached document whose flush writes a row each time.
            Insert(o);
            if (i == 154) held = o;
        }
        for (Occupant* o : listed)
            if (o != held) cache.Return(o);
    }
    void Insert(RowWriter* o) {
        // Made as mode 2 would make it.
        factoryObject = o;
        SetMigrantFactory([](const Uuid&) -> Occupant* { return factoryObject; });
        listed.push_back(cache.Acquire(*o->GetUniqueID(), OCACHE_MIGRANT));
        SetMigrantFactory(nullptr);
    }
    static inline RowWriter* factoryObject = nullptr;
    OCache cache;
    std::vector<Occupant*> listed;
    Occupant* held = nullptr;
};

// Acquire and return of a held document, 50 us apart, with the flush of
// the LRU running every 100 ms on another thread (1) or not (0): mean, 99th
// percentile and worst latency, and what one flush costs.
void BM_AcquireWhileFlushing(benchmark::State& state) {
    static FlushFixture f;
    const bool flushing = state.range(0) != 0;
    std::atomic<bool> stop{false};
    std::atomic<long> flushes{0};
    std::atomic<double> flushSeconds{0};
    std::thread flusher;
    if (flushing)
        flusher = std::thread([&] {
            ErrorSetThreadName(ErrorThreadRecord(), "Comptroller");
            while (!stop.load()) {
                const auto start = std::chrono::steady_clock::now();
                f.cache.Flush(FALSE);
                const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                flushSeconds = flushSeconds.load() + took.count();
                ++flushes;
                // Periodic, as the Comptroller's timer runs it: a flush
                // back to back would keep the (unfair) cache lock for good.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Occupant* o = f.cache.Acquire(*f.held->GetUniqueID(), OCACHE_FIND);
        f.cache.Return(o);
        const auto end = std::chrono::steady_clock::now();
        const std::chrono::duration<double> took = end - start;
        state.SetIterationTime(took.count());
        latencies.push_back(took.count() * 1e6);
        // Acquires come at a client's pace, so the run spans many flushes.
        while (std::chrono::steady_clock::now() - end < std::chrono::microseconds(50)) {
        }
    }
    stop = true;
    if (flusher.joinable()) flusher.join();
    std::sort(latencies.begin(), latencies.end());
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    state.counters["max_us"] = latencies.back();
    if (flushes > 0) state.counters["flush_ms"] = flushSeconds.load() * 1000 / flushes.load();
}

// Resident bytes of unreferenced cached documents (plain occupants on the
// LRU, the cache's index and links included), per document.
double ResidentBytesPerDocument(std::size_t documents) {
    PROCESS_MEMORY_COUNTERS before{}, after{};
    GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before);
    auto cache = std::make_unique<OCache>(32, static_cast<DWORD>(documents));
    for (std::size_t i = 0; i < documents; ++i)
        cache->Return(cache->Acquire(Id(5000000 + i), OCACHE_OCCUPANT));
    GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after);
    const double bytes = static_cast<double>(after.WorkingSetSize - before.WorkingSetSize);
    return bytes / static_cast<double>(documents);
}

bool MakeDatabase() {
    CQString schema;
    qeAppendSchema(QeDialect::Sqlite, schema);
    std::string error;
    if (DbCreateDatabase("", "benchcache", schema.GetText(), &error) != 0) {
        std::fprintf(stderr, "benchmark: %s\n", error.c_str());
        return false;
    }
    Settings::Database::Name.SetText("benchcache");
    Settings::Database::SQLServer.SetText("");
    Settings::Database::UserName.SetText("");
    Settings::Database::UseTransactions.SetText("yes");
    return qeConnect(nullptr, nullptr, TRUE) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    double perDocument = 0;
    const int rc = RunBenchmarks(
        argc, argv, {{"BM_CacheAcquireReturn", "BM_MapAcquireReturn"}},
        [&] {
            OpenServiceInstance("TessardBench");
            ErrorSetThreadName(ErrorThreadRecord(), "Bench");
            perDocument = ResidentBytesPerDocument(20000);
            if (!MakeDatabase()) BenchFail("the database cannot be made");
            for (long documents : {1000L, 100000L}) {
                benchmark::RegisterBenchmark("BM_CacheAcquireReturn", BM_CacheAcquireReturn)
                    ->Arg(documents)
                    ->UseRealTime();
                benchmark::RegisterBenchmark("BM_MapAcquireReturn", BM_MapAcquireReturn)
                    ->Arg(documents)
                    ->UseRealTime();
            }
            for (long flushing : {0L, 1L})
                benchmark::RegisterBenchmark("BM_AcquireWhileFlushing", BM_AcquireWhileFlushing)
                    ->Arg(flushing)
                    ->Iterations(40000)
                    ->UseManualTime();
        },
        [&] {
            const double cacheSmall = BenchSeconds("BM_CacheAcquireReturn/1000/real_time");
            const double cacheLarge = BenchSeconds("BM_CacheAcquireReturn/100000/real_time");
            const double mapSmall = BenchSeconds("BM_MapAcquireReturn/1000/real_time");
            const double mapLarge = BenchSeconds("BM_MapAcquireReturn/100000/real_time");
            std::printf("resident bytes per unreferenced document: %.0f (the sizing counts %u)\n",
                        perDocument, OCACHE_BYTES_PER_DOCUMENT);
            if (cacheSmall > 0 && mapSmall > 0)
                std::printf("growth from 1000 to 100000 documents held: cache %.2fx, map %.2fx\n",
                            cacheLarge / cacheSmall, mapLarge / mapSmall);
            qeDisconnect();
        });
    // The fixtures stay: their caches' occupants are not torn down at exit.
    std::fflush(stdout);
    std::_Exit(rc);
}
