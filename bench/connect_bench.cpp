// How soon a connect answers against the stand-in core that takes about 5 ms to start
// listening, against the anchor measured in the same run: the core's own ready time (from
// its start until its control interface first answers, asked in a busy loop).
// Target: connect at most the core's ready time + 10 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/control.h"
#include "platform/loopback.h"
#include "platform/paths.h"
#include "singbox/config.h"

using namespace zelnor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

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
        app.tunnel.restartPause = 0ms;
        (void)manager->Version();  // read once, as a running client has it
    }
    ~Fixture() {
        app.shutdown(nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<double> readyTimes, connectTimes;

}  // namespace

// The anchor: the same core started through the same supervisor with the same kind of
// configuration, its interface asked without pause until it answers.
static void BM_CoreOwnReadyTime(benchmark::State& state) {
    ::setenv("FAKE_SING_BOX_READY_MS", "5", 1);
    Fixture f;
    for (auto _ : state) {
        const auto port = platform::freeLoopbackPort();
        const singbox::ControlAccess access{"127.0.0.1:" + std::to_string(port.value_or(1)), "0123456789abcdef0123456789abcdef"};
        singbox::ConfigSettings settings = f.app.tunnel.config;
        const auto version = f.manager->Version();
        settings.dialect = singbox::dialectFor(version.major, version.minor);
        auto path = singbox::GenerateConfig("198.51.100.7", 443, "secret", {"game.exe"}, "", settings, access);
        if (!path) {
            state.SkipWithError(path.error().message().c_str());
            break;
        }
        core::ControlClient client(access.controller, access.secret, 5s);
        const auto t0 = Clock::now();
        if (auto started = f.manager->Start(*path); !started) {
            state.SkipWithError(started.error().message().c_str());
            break;
        }
        while (!client.answers()) {
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        readyTimes.push_back(s * 1000);
        state.SetIterationTime(s);
        (void)f.manager->Stop();
    }
    ::unsetenv("FAKE_SING_BOX_READY_MS");
}
BENCHMARK(BM_CoreOwnReadyTime)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

static void BM_ConnectAnswers(benchmark::State& state) {
    ::setenv("FAKE_SING_BOX_READY_MS", "5", 1);
    Fixture f;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto r = f.app.ConnectGame(1, "Game", {"game.exe"}, "", 0, "");
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        connectTimes.push_back(s * 1000);
        state.SetIterationTime(s);
        (void)f.app.DisconnectGame();
    }
    const double ready = median(readyTimes), connect = median(connectTimes);
    state.counters["median_ready_ms"] = ready;
    state.counters["median_connect_ms"] = connect;
    // The target: connect <= ready + 10 ms, so this is at most 1.
    state.counters["over_ready_ms"] = connect - ready;
    state.counters["ratio_to_ready_plus_10ms"] = connect / (ready + 10.0);
    ::unsetenv("FAKE_SING_BOX_READY_MS");
}
BENCHMARK(BM_ConnectAnswers)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

BENCHMARK_MAIN();
