// Where a Bootstrap of a long server list spends its time on our side, by step: reading the
// service's answer, measuring every server's latency (all on one closed loopback port, as the
// dev service lists them), keeping the answer for offline starts, and writing it for the page.
// Arg: the number of servers.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cache/cache.h"
#include "json/json.h"
#include "network/latency.h"
#include "records/records.h"

using namespace zelnor;

namespace {

std::string answerText(int servers) {
    BootstrapResponse b;
    b.Success = true;
    b.User = {"u-1", "09120000000", "user", true};
    b.Servers.emplace();
    for (int i = 0; i < servers; ++i)
        b.Servers->push_back({"srv-" + std::to_string(i), "سرور آلمان " + std::to_string(i), "de.example.net",
                              "127.0.0.1", 443, "hysteria2", "🇩🇪", 40 + i % 60, "20000:50000"});
    b.Games.emplace();
    for (int i = 0; i < 16; ++i)
        b.Games->push_back({i, "Game " + std::to_string(i), std::vector<std::string>{"game.exe"}, "fps", "🎮",
                            "https://cdn.example/c.jpg", "https://cdn.example/l.png"});
    return json::write(b);
}

// A loopback port nobody listens on: every connect is refused at once.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

void BM_ReadAnswer(benchmark::State& state) {
    const std::string text = answerText(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        BootstrapResponse b;
        if (!json::read(text, b)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_ReadAnswer)->Arg(2000)->Arg(6000)->Unit(benchmark::kMillisecond);

void BM_MeasureEveryServer(benchmark::State& state) {
    const std::vector<LatencyTarget> targets(static_cast<std::size_t>(state.range(0)),
                                             LatencyTarget{"127.0.0.1", closedPort()});
    for (auto _ : state) benchmark::DoNotOptimize(MeasureLatencies(targets, std::chrono::milliseconds(1500)));
}
BENCHMARK(BM_MeasureEveryServer)->Arg(2000)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeepForOffline(benchmark::State& state) {
    const auto home = std::filesystem::temp_directory_path() / ("zelnor-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    BootstrapResponse b;
    (void)json::read(answerText(static_cast<int>(state.range(0))), b);
    for (auto _ : state)
        if (!cache::SaveCache(b, "token-1")) state.SkipWithError("save failed");
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_KeepForOffline)->Arg(2000)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteForThePage(benchmark::State& state) {
    BootstrapResponse b;
    (void)json::read(answerText(static_cast<int>(state.range(0))), b);
    for (auto _ : state) benchmark::DoNotOptimize(json::write(b));
}
BENCHMARK(BM_WriteForThePage)->Arg(2000)->Arg(6000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
