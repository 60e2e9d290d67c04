// What the connection list costs the client while a tunnel runs, with N connections on the
// machine (the stand-in core lists them all, as a core whose TUN carries every packet does):
// the client's CPU (this process; the core is a process of its own and not counted) over a
// window, in the tray (nobody asks for the figures) and with the page's rhythm (GetLiveStats
// every 2 s, as the connected page asks).
//
// Anchors, measured in the same run:
//   tray: CPU with N connections within 1.2x the CPU with 2;
//   page: at most 0.3 % of one core with 4000 connections;
//   at 10,000 connections the live traffic figures still show.
// BENCH_WINDOW_S=<s> sets each window (default 20).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "app/app.h"
#include "core/connections_reader.h"
#include "core/control.h"
#include "json/json.h"
#include "platform/paths.h"

using namespace zelnor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

double residentMb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::chrono::seconds window() {
    const char* s = std::getenv("BENCH_WINDOW_S");
    return std::chrono::seconds(s ? std::atoi(s) : 20);
}

struct Fixture {
    fs::path dir = platform::tempDir() / ("zelnor-bench-" + std::to_string(std::random_device{}()));
    std::shared_ptr<core::CoreManager> manager;
    App app;

    Fixture() {
        fs::create_directories(dir / "bin");
        fs::copy_file(ZELNOR_STANDIN, dir / "bin" / "core", fs::copy_options::overwrite_existing);
        core::CoreOptions options;
        options.binDir = dir / "bin";
        options.executableName = "core";
        options.sweep = [] {};
        manager = std::make_shared<core::CoreManager>(options);
        app.tunnel.core = manager;
        app.tunnel.config = {"198.51.100.7", "tunnel.example", false, dir, "config.json", singbox::Dialect::V1_14, ""};
        app.tunnel.adapterPresent = [](const std::string&) { return true; };
        app.tunnel.measure = [](const std::string&, std::int64_t, std::chrono::nanoseconds) { return Latency{30, std::nullopt}; };
    }
    ~Fixture() {
        app.shutdown(nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // As the page gets it: the answer written as JSON.
    json::Value stats() { return json::Value::parse(json::write(app.GetLiveStats())); }
};

// CPU % of one core, by mode and connection count, for the ratios.
std::map<std::pair<bool, long>, double> measured;

void run(benchmark::State& state, bool page) {
    const long n = state.range(0);
    ::setenv("FAKE_SING_BOX_CONNECTIONS_COUNT", std::to_string(n).c_str(), 1);
    Fixture f;
    json::Value last;
    for (auto _ : state) {
        auto connected = f.app.ConnectGame(1, "Game", {"game.exe"}, "", 0, "");
        if (!connected) {
            state.SkipWithError(connected.error().message().c_str());
            break;
        }
        std::this_thread::sleep_for(3s);  // past the first probes and checks
        if (page) last = f.stats();       // the page's first look
        const auto w = window();
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        const auto end = t0 + w;
        for (auto next = t0 + 2s; next < end; next += 2s) {
            std::this_thread::sleep_until(next);
            if (page) last = f.stats();
        }
        std::this_thread::sleep_until(end);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double percent = (cpuSeconds() - cpu0) / wall * 100.0;
        measured[{page, n}] = percent;
        state.SetIterationTime(wall);
        state.counters["cpu_pct_of_core"] = percent;
        state.counters["rss_mb"] = residentMb();
        if (page) {
            state.counters["traffic_known"] = last["traffic_known"] == true ? 1 : 0;
            state.counters["game_connections"] = last["game_connections"].get<double>();
            // Anchor: 0.3 % of one core with the window shown.
            state.counters["ratio_to_0.3pct"] = percent / 0.3;
        } else if (auto anchor = measured.find({false, 2}); anchor != measured.end() && anchor->second > 0) {
            // Anchor: the tray with 2 connections, measured first in this run.
            state.counters["ratio_to_tray_2"] = percent / anchor->second;
        }
        (void)f.app.DisconnectGame();
    }
    ::unsetenv("FAKE_SING_BOX_CONNECTIONS_COUNT");
}

}  // namespace

static void BM_ConnectionListInTheTray(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_ConnectionListInTheTray)->Arg(2)->Arg(100)->Arg(1000)->Arg(4000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

static void BM_ConnectionListWithThePageShown(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_ConnectionListWithThePageShown)->Arg(2)->Arg(100)->Arg(1000)->Arg(4000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One reading alone, in memory: the list read in the pieces HTTP delivers and metered.
static void BM_ReadingAList(benchmark::State& state) {
    const long n = state.range(0);
    std::string body = R"({"downloadTotal":1,"uploadTotal":1,"connections":[)";
    for (long i = 0; i < n; ++i) {
        if (i) body += ',';
        body += R"({"id":"c0ffee00-0000-4000-8000-)" + std::to_string(100000000000 + i) +
                R"(","metadata":{"network":"tcp","type":"tun/tun-in","sourceIP":"172.19.0.1","destinationIP":"203.0.113.7",)"
                R"("sourcePort":"51234","destinationPort":"443","inboundIP":"","inboundPort":"0","inboundName":"tun-in",)"
                R"("inboundUser":"","host":"cdn7.example.net","dnsMode":"normal","processPath":")" +
                (i == 0 ? std::string(R"(C:\\Games\\game.exe)") : std::string("/usr/lib/browser/browser (1000)")) +
                R"("},"upload":12345,"download":67890,"start":"2024-01-01T00:00:00.000000000Z","chains":[")" +
                (i == 0 ? "zelnor-gaming-node" : "direct") + R"x("],"rule":"process_name => route(direct)","rulePayload":""})x";
    }
    body += R"(],"memory":1048576})";
    core::TrafficMeter meter({"game.exe"});
    std::size_t read = 0;
    bool whole = false;
    for (auto _ : state) {
        core::ConnectionsReader reader("zelnor-gaming-node", [&](const core::ConnectionView& c) { meter.add(c); });
        read = 0;
        meter.begin();
        for (std::size_t at = 0; at < body.size(); at += 16384) reader.feed(std::string_view(body).substr(at, 16384));
        reader.finish();
        auto f = meter.end(std::chrono::steady_clock::now(), reader.whole());
        benchmark::DoNotOptimize(f);
        read = reader.connections();
        whole = reader.whole();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
    state.counters["answer_kb"] = static_cast<double>(body.size()) / 1024.0;
    state.counters["connections_read"] = static_cast<double>(read);
    state.counters["whole"] = whole ? 1 : 0;
}
BENCHMARK(BM_ReadingAList)->Arg(4000)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
