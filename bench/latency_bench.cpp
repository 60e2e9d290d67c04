// Bootstrap probes every server within one probe limit (1.2 s). The servers here are
// loopback listeners whose backlog is full, so every connect stays unanswered until its
// limit, as an unreachable server's would: the batch should take about one limit whatever
// the count, where sixteen probing threads take one limit per sixteen servers.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "network/latency.h"

using namespace zelnor;

namespace {

constexpr auto kLimit = std::chrono::milliseconds(1200);

// A listener that never accepts, its backlog filled: further connects are never answered.
struct Unanswered {
    int fd = -1;
    int port = 0;
    std::vector<int> fillers;
    Unanswered() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        for (int i = 0; i < 8; ++i) {
            const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(f);
        }
    }
    ~Unanswered() {
        for (int f : fillers) ::close(f);
        ::close(fd);
    }
};

std::vector<LatencyTarget> targets(int count, int port) {
    return std::vector<LatencyTarget>(static_cast<std::size_t>(count), LatencyTarget{"127.0.0.1", port});
}

}  // namespace

static void BM_ProbeAllAtOnce(benchmark::State& state) {
    Unanswered server;
    const auto list = targets(static_cast<int>(state.range(0)), server.port);
    for (auto _ : state) benchmark::DoNotOptimize(MeasureLatencies(list, kLimit));
}
BENCHMARK(BM_ProbeAllAtOnce)->Arg(16)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The former way, for comparison: sixteen threads, one probe each at a time.
static void BM_ProbeSixteenThreads(benchmark::State& state) {
    Unanswered server;
    const auto list = targets(static_cast<int>(state.range(0)), server.port);
    for (auto _ : state) {
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i; (i = next.fetch_add(1)) < list.size();)
                benchmark::DoNotOptimize(MeasureLatency(list[i].host, list[i].port, kLimit));
        };
        std::vector<std::jthread> threads;
        for (int t = 0; t < 16; ++t) threads.emplace_back(work);
    }
}
BENCHMARK(BM_ProbeSixteenThreads)->Arg(16)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Servers that answer: the cost of the batch itself.
static void BM_ProbeAllAnswered(benchmark::State& state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4096);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::atomic<bool> stop{false};
    std::jthread acceptor([&] {
        while (!stop) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) ::close(c);
        }
    });
    const auto list = targets(static_cast<int>(state.range(0)), ntohs(a.sin_port));
    for (auto _ : state) benchmark::DoNotOptimize(MeasureLatencies(list, kLimit));
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}
BENCHMARK(BM_ProbeAllAnswered)->Arg(16)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
