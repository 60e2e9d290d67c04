// Reading and writing a large bootstrap answer, beside nlohmann-json's own parse + dump
// of the same text. Target: ours within 1.5 times theirs.
#include <benchmark/benchmark.h>

#include "json/json.h"
#include "records/records.h"

using namespace zelnor;

namespace {

// Built once on first call and kept in a function-local static, so both benchmarks time the same
// text and neither pays for building it. It has 200 servers and 1000 games; the Persian strings,
// the emoji and the game names with <, > and & give the writer non-ASCII and markup characters to
// handle.
const std::string& bootstrapText() {
    static const std::string text = [] {
        BootstrapResponse b;
        b.Success = true;
        b.VersionHash = "9f2c1e";
        b.User = {"u-1", "09120000000", "user", true};
        b.Subscription = {"طلایی", "premium", 102400, 2048, 100352, 27, "2027-01-12T00:00:00Z", "active"};
        b.Servers.emplace();
        for (int i = 0; i < 200; ++i)
            b.Servers->push_back({"srv-" + std::to_string(i), "سرور آلمان " + std::to_string(i),
                                  "de" + std::to_string(i) + ".example.net", "10.0." + std::to_string(i / 250) + "." +
                                  std::to_string(i % 250), 443, "hysteria2", "🇩🇪", 40 + i % 60, "20000:50000"});
        b.Games.emplace();
        for (int i = 0; i < 1000; ++i)
            b.Games->push_back({i, "Game <" + std::to_string(i) + "> & co",
                                std::vector<std::string>{"game" + std::to_string(i) + ".exe", "launcher.exe"},
                                i % 2 ? "fps" : "moba", "🎮", "https://cdn.example/covers/" + std::to_string(i) + ".jpg",
                                "https://cdn.example/logos/" + std::to_string(i) + ".png"});
        b.Config.AnnouncementText = "اطلاعیه";
        b.Config.AnnouncementEnabled = true;
        b.Config.ClientVersion = "1.0.0";
        b.Config.UITexts = StringMap{{"auth_title", "ورود"}, {"auth_subtitle", "x"}};
        return json::write(b);
    }();
    return text;
}

// Each iteration reads the whole answer into a fresh BootstrapResponse and writes it back out, so
// the figure covers both directions together.
void BM_ZelnorReadWrite(benchmark::State& state) {
    const std::string& text = bootstrapText();
    for (auto _ : state) {
        BootstrapResponse b;
        if (!json::read(text, b)) state.SkipWithError("read failed");
        std::string out = json::write(b);
        benchmark::DoNotOptimize(out);
    }
    // Only the input length counts as bytes processed, as in the nlohmann run, so their
    // bytes-per-second figures compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The comparison: nlohmann's own parse of the same text into its generic tree, then a dump back to
// a string.
void BM_NlohmannParseDump(benchmark::State& state) {
    const std::string& text = bootstrapText();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text);
        std::string out = v.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_ZelnorReadWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseDump)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
