// How fast a session recovers, with the stand-in core: from the core's death to "connected"
// again (the watchdog's first wait set to 0 to show the rest; add the 1 s of the real first
// wait), and from an injected resume to the health check's verdict (with the real 3 s settle
// and with none).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "app/app.h"
#include "json/json.h"
#include "platform/paths.h"

using namespace zelnor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
        app.tunnel.readyPoll = 1ms;
    }
    ~Fixture() {
        // The app is shut down before the directory is removed, and the error_code keeps a failed
        // removal from throwing out of the destructor.
        app.shutdown(nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Passes GetLiveStats through JSON text, so fields are read by the names the page sees.
    json::Value stats() { return json::Value::parse(json::write(app.GetLiveStats())); }
    template <class F>
    void until(F done) {
        // Polls every 200 µs and gives up after 20 s without reporting it, so a missed condition
        // shows up as an iteration of about 20 s rather than as an error.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(200us);
    }
};

void setenvText(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace

static void BM_CoreDeathToConnectedAgain(benchmark::State& state) {
    Fixture f;
    // A single zero backoff and a zero healthy reset let the watchdog restart the core with no
    // wait.
    f.app.tunnel.restarts.backoff = {0ms};
    f.app.tunnel.restarts.healthyReset = 0ms;
    setenvText("FAKE_SING_BOX_DIE_AFTER_MS", "200");
    for (auto _ : state) {
        // The marker file is removed first so each iteration starts without it.
        fs::remove(f.dir / "died");
        setenvText("FAKE_SING_BOX_DIE_ONCE", (f.dir / "died").string());
        (void)f.app.ConnectGame(1, "Game", {"a.exe"}, "", 0, "");
        f.until([&] { return !f.manager->IsRunning(); });
        const auto died = std::chrono::steady_clock::now();
        // Requiring core_restarts == 1 as well as "connected" means the state seen comes after the
        // restart, not from before the death.
        f.until([&] { return f.stats()["tunnel_state"] == "connected" && f.stats()["core_restarts"] == 1; });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - died).count());
        (void)f.app.DisconnectGame();
    }
    ::unsetenv("FAKE_SING_BOX_DIE_AFTER_MS");
    ::unsetenv("FAKE_SING_BOX_DIE_ONCE");
}
BENCHMARK(BM_CoreDeathToConnectedAgain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

static void BM_ResumeToHealthVerdict(benchmark::State& state) {
    Fixture f;
    // Keeps the sink the app hands to watchNetwork, so the loop can deliver a Resume event itself;
    // the returned watch does nothing.
    auto sink = std::make_shared<platform::NetworkSink>();
    f.app.tunnel.watchNetwork = [sink](platform::NetworkSink s) {
        *sink = std::move(s);
        return std::make_unique<platform::NetworkWatch>();
    };
    f.app.tunnel.healthInterval = 1h;  // only the resume brings a check
    f.app.tunnel.settle = std::chrono::milliseconds(state.range(0));
    setenvText("FAKE_SING_BOX_DELAY", "fail");
    (void)f.app.ConnectGame(1, "Game", {"a.exe"}, "", 0, "");
    f.until([&] { return f.stats()["tunnel_failures"] == 1; });
    for (auto _ : state) {
        // Read afresh on each iteration, so the wait is for exactly one more failure.
        const auto before = f.stats()["tunnel_failures"].get<int>();
        const auto at = std::chrono::steady_clock::now();
        (*sink)({platform::NetworkEvent::Kind::Resume, {}});
        f.until([&] { return f.stats()["tunnel_failures"].get<int>() > before; });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count());
        // Two failures in a row would restart the core: a passing check in between resets that.
        (void)f.app.ConnectGame(1, "Game", {"a.exe"}, "", 0, "");
        f.until([&] { return f.stats()["tunnel_failures"] == 1; });
    }
    ::unsetenv("FAKE_SING_BOX_DELAY");
}
// Settle of 3000 ms and then 0 ms, three timed resumes each.
BENCHMARK(BM_ResumeToHealthVerdict)->Arg(3000)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

BENCHMARK_MAIN();
