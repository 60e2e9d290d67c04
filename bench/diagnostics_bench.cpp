// Diagnostics probes five servers at once: one call should last about as long as one
// probe (here a stand-in that takes 100 ms), not five.
#include <benchmark/benchmark.h>

#include <thread>

#include "network/diagnostics.h"

using namespace zelnor;

static void BM_OfficialGameServerPings(benchmark::State& state) {
    auto probe = [](const std::string&, std::int64_t, std::chrono::nanoseconds) -> Latency {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return {100, std::nullopt};
    };
    for (auto _ : state) benchmark::DoNotOptimize(network::GetOfficialGameServerPings(probe));
}
BENCHMARK(BM_OfficialGameServerPings)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
