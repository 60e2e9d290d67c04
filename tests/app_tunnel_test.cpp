#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <regex>

#include "app/app.h"
#include "app/methods.h"
#include "platform/loopback.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "recording_shell.h"
#include "tunnelsvc/core_tunnel.h"
#include "tunnel_test_support.h"
#include "zelnor/build_settings.h"

using namespace zelnor;
using namespace tunneltest;
using namespace std::chrono_literals;

namespace {

const std::string kConnectedMessage = "شتابدهنده با موفقیت فعال شد.";
const std::string kDisconnectedMessage = "اتصال تانل با موفقیت قطع شد.";
const std::string kConfigError = "خطا در تولید کانفیگ تانل: ";
const std::string kStartError = "خطا در راهاندازی هسته تانل: ";
const std::string kLaunchError = "خطا در اجرای باینری Sing-box: ";
const std::string kSaveError = "خطا در ذخیره فایل کانفیگ Sing-box: ";
const std::string kGaveUp = "هسته تانل چند بار پشت سر هم متوقف شد و اتصال برقرار نماند.";

// Hands out prepared measurements, then holds the prober until released.
class ScriptedMeasure {
public:
    explicit ScriptedMeasure(std::vector<Latency> script) : script_(script.begin(), script.end()) {}
    Latency operator()() {
        std::unique_lock l(m_);
        ++calls_;
        if (!script_.empty()) {
            Latency next = script_.front();
            script_.pop_front();
            return next;
        }
        drained_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return released_; });
        return {-1, Error("released")};
    }
    void waitDrained() {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return drained_; });
    }
    void release() {
        std::lock_guard l(m_);
        released_ = true;
        cv_.notify_all();
    }
    int calls() {
        std::lock_guard l(m_);
        return calls_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Latency> script_;
    bool drained_ = false, released_ = false;
    int calls_ = 0;
};

Latency ok(std::int64_t ms) { return {ms, std::nullopt}; }
Latency failed() { return {-1, Error("خطا در تست تاخیر: dial tcp: i/o timeout")}; }

class AppTunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        placeCore(dir / "bin", "zelnor-test-core");
        fs::create_directories(configs);
        core::CoreOptions options;
        options.binDir = dir / "bin";
        options.executableName = "zelnor-test-core";
        options.sweep = [] {};
        manager = std::make_shared<core::CoreManager>(options);
        app.tunnel.core = manager;
        app.tunnel.config = testSettings(configs);
        // The stand-in makes no adapter outside a namespace of its own; by default none is asked for.
        app.tunnel.adapterPresent = [](const std::string&) { return true; };
        app.tunnel.readyLimit = 5s;
        app.tunnel.restarts.backoff = {};  // no restarts unless a test asks for them
        app.tunnel.restartPause = 20ms;
        app.tunnel.probeInterval = 1ms;
        app.tunnel.trafficInterval = 20ms;
        app.tunnel.healthInterval = 50ms;
        // No probe leaves the machine in tests.
        app.tunnel.measure = [](const std::string&, std::int64_t, std::chrono::nanoseconds) { return failed(); };
    }
    void TearDown() override {
        app.shutdown(nullptr);
        if (script) script->release();
    }
    void useScript(std::vector<Latency> results) {
        script = std::make_shared<ScriptedMeasure>(std::move(results));
        app.tunnel.measure = [s = script](const std::string&, std::int64_t, std::chrono::nanoseconds) { return (*s)(); };
    }
    std::string call(const char* method, const char* args = "[]") {
        auto r = callMethod(app, method, std::string_view(args));
        EXPECT_TRUE(r.has_value()) << method << ": " << (r ? "" : r.error().message);
        return r ? *r : "";
    }
    json::Value liveStats() { return json::Value::parse(call("GetLiveStats")); }
    json::Value document() { return json::Value::parse(readFile(configs / "zelnor_singbox_config.json")); }

    // Waits until the live figures satisfy `ready`; returns the last figures read.
    template <class F>
    json::Value statsWhen(F ready) {
        json::Value stats;
        EXPECT_TRUE(eventually([&] { return ready(stats = liveStats()); })) << stats.dump();
        return stats;
    }
    std::vector<std::string> events(std::string_view prefix) {
        std::vector<std::string> out;
        for (auto& c : shell.snapshot()) {
            if (c.starts_with(prefix)) out.push_back(c);
        }
        return out;
    }

    TempDir dir;
    fs::path configs = dir / "configs";
    std::shared_ptr<core::CoreManager> manager;
    std::shared_ptr<ScriptedMeasure> script;
    RecordingShell shell;  // before app: app's threads may still emit while it goes
    App app;
};

}  // namespace

TEST(ProbeWindow, FiguresOverTheLast16Results) {
    struct Case {
        std::vector<std::int64_t> results;
        std::int64_t jitter, sent, lost;
        std::vector<std::int64_t> history;
    };
    std::vector<std::int64_t> twenty;
    for (int i = 1; i <= 20; ++i) twenty.push_back(i * 2);
    std::vector<std::int64_t> lastSixteen(twenty.begin() + 4, twenty.end());
    const Case cases[] = {
        {{}, 0, 0, 0, {}},
        {{25}, 0, 1, 0, {25}},
        {{-1, 0}, 0, 0, 0, {}},                     // the node never answered: nothing is lost yet
        {{-1, 0, 30, -1}, 0, 2, 1, {30}},           // losses count from the first answer on
        {{10, 13, -1, 11}, 2, 4, 1, {10, 13, 11}},  // differences 3 and 2: consecutive successes only
        {{10, 12, 11}, 1, 3, 0, {10, 12, 11}},      // mean 1.5, whole milliseconds
        {twenty, 2, 16, 0, lastSixteen},
    };
    for (const Case& c : cases) {
        core::ProbeWindow w;
        for (auto r : c.results) w.add(r);
        const auto f = w.figures();
        EXPECT_EQ(f.jitterMs, c.jitter) << testing::PrintToString(c.results);
        EXPECT_EQ(f.sent, c.sent) << testing::PrintToString(c.results);
        EXPECT_EQ(f.lost, c.lost) << testing::PrintToString(c.results);
        EXPECT_EQ(f.history, c.history) << testing::PrintToString(c.results);
    }
}

TEST_F(AppTunnelTest, LiveStatsBeforeAnyConnect) {
    EXPECT_EQ(call("GetLiveStats"),
              R"({"is_connected":false,"connected_game":"","target_node":"","uptime_sec":0,"ping_ms":35,)"
              R"("jitter_ms":0,"probes_sent":0,"probes_lost":0,"ping_history":[],"node_answered":false,)"
              R"("traffic_known":false,"game_connections":0,"game_upload_bytes":0,"game_download_bytes":0,)"
              R"("game_upload_rate":0,"game_download_rate":0,"game_processes":[],"game_bypass_connections":0,)"
              R"("tunnel_checked":false,"tunnel_ok":false,"tunnel_delay_ms":0,"tunnel_failures":0,"tunnel_state":"idle",)"
              R"("core_restarts":0,"reconnect_attempt":0,"best_server":"","best_server_name":"","session_started_at_ms":0,)"
              R"("connected_game_id":0,"server_address":"","server_port":0,"hop_ports":"","process_names":[]})");
}

TEST_F(AppTunnelTest, ConnectAnswersInKeyOrderWritesTheDocumentAndDisconnectUndoesIt) {
    EXPECT_EQ(call("ConnectGame", R"([7,"Valorant",[],"",0,"20000:50000"])"),
              R"({"core_version":"1.13.2","game":"Valorant","is_running":true,"message":")" + kConnectedMessage +
                  R"(","processes":["cs2.exe","csgo.exe"],"server":"198.51.100.7","success":true})");
    auto doc = document();
    EXPECT_EQ(doc["outbounds"][0]["server"], "198.51.100.7");
    EXPECT_EQ(doc["outbounds"][0]["server_port"], 443);
    EXPECT_EQ(doc["outbounds"][0]["password"], std::string(settings::GuestToken));
    EXPECT_EQ(doc["route"]["rules"][2]["process_name"], json::Value::parse(R"(["cs2.exe","csgo.exe"])"));
    auto stats = liveStats();
    EXPECT_EQ(stats["is_connected"], true);
    EXPECT_EQ(stats["connected_game"], "Valorant");
    EXPECT_EQ(stats["target_node"], "198.51.100.7");

    EXPECT_EQ(call("DisconnectGame"), R"({"message":")" + kDisconnectedMessage + R"(","success":true})");
    stats = liveStats();
    EXPECT_EQ(stats["is_connected"], false);
    EXPECT_EQ(stats["connected_game"], "");
    EXPECT_EQ(stats["target_node"], "");
    EXPECT_FALSE(fs::exists(configs / "zelnor_singbox_config.json"));

    // Signed in, with a chosen node: the user's token is the password, the inputs go in unchanged.
    app.SetUserToken("user-token");
    call("ConnectGame", R"([3,"Game",["A & B.exe","a.exe"],"node.example",8443,""])");
    doc = document();
    EXPECT_EQ(doc["outbounds"][0]["password"], "user-token");
    EXPECT_EQ(doc["outbounds"][0]["server"], "node.example");
    EXPECT_EQ(doc["outbounds"][0]["server_port"], 8443);
    EXPECT_EQ(doc["route"]["rules"][2]["process_name"], json::Value::parse(R"(["A & B.exe","a.exe"])"));
    EXPECT_EQ(liveStats()["target_node"], "node.example");
}

TEST_F(AppTunnelTest, ConnectWhileConnectedReplacesTheRun) {
    call("ConnectGame", R"([1,"First",["a.exe"],"",0,""])");
    const auto firstRun = manager->RunId();
    EXPECT_EQ(call("ConnectGame", R"([2,"Second",["b.exe"],"",0,""])"),
              R"({"core_version":"1.13.2","game":"Second","is_running":true,"message":")" + kConnectedMessage +
                  R"(","processes":["b.exe"],"server":"198.51.100.7","success":true})");
    EXPECT_NE(manager->RunId(), firstRun);
    EXPECT_TRUE(manager->IsRunning());
    EXPECT_EQ(liveStats()["connected_game"], "Second");
}

TEST_F(AppTunnelTest, AFailedConnectRecordsNothingAndNamesTheCause) {
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        std::vector<std::string> expected;  // the message starts with the first and contains the rest
        std::string kind;
    };
    std::optional<ScopedEnv> mode;
    const Case cases[] = {
        {"core refuses to come up", [&] { mode.emplace("FAKE_SING_BOX_MODE", "exit"); },
         {kStartError + "exit status 1: FATAL[0000] start service: ", "operation not permitted"}, "rights"},
        // Moved away rather than deleted: Windows keeps a running program's file.
        {"core missing", [&] { fs::rename(dir / "bin" / "zelnor-test-core", dir / "moved-away"); },
         {kStartError + kLaunchError, "zelnor-test-core"}, "core-missing"},
        {"configuration not writable", [&] { fs::remove_all(configs); }, {kConfigError + kSaveError}, ""},
    };
    for (const Case& c : cases) {
        placeCore(dir / "bin", "zelnor-test-core");
        fs::create_directories(configs);
        mode.reset();
        call("ConnectGame", R"([1,"Earlier",["a.exe"],"10.0.0.1",0,""])");

        c.breakIt();
        auto r = callMethod(app, "ConnectGame", std::string_view(R"([2,"Later",["b.exe"],"10.0.0.2",0,""])"));
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, CallError::Kind::Rejected);
        const Failure f = readRejection(r.error().message);
        EXPECT_TRUE(f.message.starts_with(c.expected[0])) << c.name << ": " << f.message;
        for (const auto& part : c.expected) EXPECT_NE(f.message.find(part), std::string::npos) << f.message;
        EXPECT_EQ(f.kind, c.kind) << c.name;
        // A missing core's details name the folder where it belongs.
        if (c.kind == "core-missing") {
            EXPECT_EQ(f.details, platform::pathToUtf8(dir / "bin"));
        }
        // Missing rights name the core file that needs them, then its lines.
        if (c.kind == "rights") {
            EXPECT_TRUE(f.details.starts_with(platform::pathToUtf8(dir / "bin" / "zelnor-test-core") + "\n")) << f.details;
        }
        EXPECT_FALSE(fs::exists(configs / "zelnor_singbox_config.json")) << c.name;

        auto stats = liveStats();
        EXPECT_EQ(stats["is_connected"], false) << c.name;
        EXPECT_EQ(stats["uptime_sec"], 0);
        EXPECT_EQ(stats["connected_game"], "Earlier") << c.name;
        EXPECT_EQ(stats["target_node"], "10.0.0.1") << c.name;
    }
}

TEST_F(AppTunnelTest, TheProberMeasuresTheRunAndKeepsTheLastPositivePing) {
    useScript({ok(40), failed(), ok(0), ok(44), ok(41), failed()});
    call("ConnectGame", R"([1,"Game",["a.exe"],"",0,""])");
    script->waitDrained();
    std::string text = call("GetLiveStats");
    text = std::regex_replace(text, std::regex(R"("uptime_sec":[0-9]+)"), R"("uptime_sec":0)");
    text = text.substr(0, text.find(R"(,"traffic_known")"));
    EXPECT_EQ(text, R"({"is_connected":true,"connected_game":"Game","target_node":"198.51.100.7","uptime_sec":0,)"
                    R"("ping_ms":41,"jitter_ms":3,"probes_sent":6,"probes_lost":3,"ping_history":[40,44,41],)"
                    R"("node_answered":true)");

    call("DisconnectGame");
    script->release();
    auto stats = liveStats();
    EXPECT_EQ(stats["ping_ms"], 41);  // kept after the run
    EXPECT_EQ(stats["probes_sent"], 0);
    EXPECT_EQ(stats["ping_history"], json::Value::array());
}

TEST_F(AppTunnelTest, TheProberStopsWhenTheCoreEndsByItself) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    app.tunnel.measure = [calls](const std::string&, std::int64_t, std::chrono::nanoseconds) {
        ++*calls;
        return ok(30);
    };
    app.tunnel.probeInterval = 5ms;
    ScopedEnv exitLater("FAKE_SING_BOX_EXIT_AFTER_MS", "600");  // after the start watch
    call("ConnectGame", R"([1,"Game",["a.exe"],"",0,""])");
    ASSERT_TRUE(eventually([&] { return !manager->IsRunning(); }));
    std::this_thread::sleep_for(50ms);
    const int settled = *calls;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(*calls, settled);

    auto stats = liveStats();
    EXPECT_EQ(stats["is_connected"], false);
    EXPECT_EQ(stats["uptime_sec"], 0);
    EXPECT_EQ(stats["connected_game"], "Game");
    EXPECT_EQ(stats["ping_ms"], 30);
}

TEST_F(AppTunnelTest, ShutdownStopsTheCore) {
    call("ConnectGame", R"([1,"Game",["a.exe"],"",0,""])");
    app.shutdown(nullptr);
    EXPECT_FALSE(manager->IsRunning());
    EXPECT_FALSE(fs::exists(configs / "zelnor_singbox_config.json"));
}

TEST_F(AppTunnelTest, LossCountsOnlyOnceTheNodeHasAnswered) {
    struct Case {
        std::vector<Latency> script;
        bool answered;
        std::int64_t sent, lost;
    };
    const Case cases[] = {
        {{failed(), failed(), ok(0)}, false, 0, 0},
        {{failed(), failed(), ok(40), failed()}, true, 2, 1},
    };
    for (const Case& c : cases) {
        useScript(c.script);
        call("ConnectGame", R"([1,"Game",["a.exe"],"",0,""])");
        script->waitDrained();
        auto stats = liveStats();
        EXPECT_EQ(stats["node_answered"], c.answered);
        EXPECT_EQ(stats["probes_sent"], c.sent);
        EXPECT_EQ(stats["probes_lost"], c.lost);
        call("DisconnectGame");
        script->release();
    }
}

TEST_F(AppTunnelTest, LiveStatsShowTheGamesTrafficAndTheTunnelsHealth) {
    call("ConnectGame", R"([1,"Game",[],"",0,"20000:50000"])");
    auto stats = statsWhen([](const json::Value& s) {
        return s["game_connections"] == 1 && s["game_upload_bytes"] > 0 && s["game_upload_rate"] > 0 && s["tunnel_checked"] == true;
    });
    EXPECT_EQ(stats["traffic_known"], true);
    EXPECT_EQ(stats["game_processes"], json::Value::parse(R"(["cs2.exe"])"));
    EXPECT_GT(stats["game_download_bytes"], stats["game_upload_bytes"]);
    EXPECT_EQ(stats["game_bypass_connections"], 0);
    EXPECT_EQ(stats["tunnel_ok"], true);
    EXPECT_EQ(stats["tunnel_delay_ms"], 48);
    EXPECT_EQ(stats["tunnel_failures"], 0);

    // The interface: loopback, a port of this run, a 128-bit secret that goes nowhere else.
    const auto api = document()["experimental"]["clash_api"];
    ASSERT_TRUE(api.is_object()) << document().dump();
    EXPECT_TRUE(std::regex_match(api["external_controller"].get<std::string>(), std::regex(R"(127\.0\.0\.1:[0-9]+)")));
    const std::string secret = api["secret"].get<std::string>();
    EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{32}"))) << secret;
    for (const auto& line : manager->GetLogs()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(call("GetLiveStats").find(secret), std::string::npos);

    call("ConnectGame", R"([1,"Game",[],"",0,""])");
    EXPECT_NE(document()["experimental"]["clash_api"]["secret"], secret);

    // After the run: no figures of it.
    call("DisconnectGame");
    stats = liveStats();
    EXPECT_EQ(stats["traffic_known"], false);
    EXPECT_EQ(stats["game_upload_bytes"], 0);
    EXPECT_EQ(stats["tunnel_checked"], false);
}

TEST_F(AppTunnelTest, WhatTheInterfaceCannotTellIsNoFigure) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        // What the figures settle on.
        bool trafficKnown;
        std::int64_t connections, bypass;
        bool checked, ok;
    };
    const Case cases[] = {
        {"interface failing", {{"FAKE_SING_BOX_CONTROL", "failing"}}, false, 0, 0, false, false},
        {"malformed answers", {{"FAKE_SING_BOX_CONTROL", "malformed"}}, false, 0, 0, false, false},
        // Slower than the health test's limit, yet in time to be ready.
        {"answers too late", {{"FAKE_SING_BOX_CONTROL", "slow"}, {"FAKE_SING_BOX_CONTROL_DELAY_MS", "2500"}}, false, 0,
         0, false, false},
        {"game not running", {{"FAKE_SING_BOX_GAME", "absent"}}, true, 0, 0, true, true},
        {"game around the tunnel", {{"FAKE_SING_BOX_GAME", "bypass"}}, true, 0, 1, true, true},
        {"tunnel does not carry", {{"FAKE_SING_BOX_DELAY", "fail"}}, true, 1, 0, true, false},
    };
    app.tunnel.healthTimeout = 500ms;  // the core's test may take this, and its answer 1.5 s more
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (auto [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
        env.push_back(std::make_unique<ScopedEnv>("FAKE_SING_BOX_REQUEST_LOG", (dir / "requests").string()));
        fs::remove(dir / "requests");
        call("ConnectGame", R"([1,"Game",["cs2.exe"],"",0,""])");
        // Several polls and checks have gone out (and, for the slow interface, are still waiting).
        ASSERT_TRUE(eventually([&] {
            const std::string r = readFile(dir / "requests");
            return std::count(r.begin(), r.end(), '\n') >= 4;
        })) << c.name;
        auto stats = statsWhen([&](const json::Value& s) {
            return s["traffic_known"] == c.trafficKnown && s["game_bypass_connections"] == c.bypass &&
                   s["tunnel_checked"] == c.checked && (!c.checked || c.ok || s["tunnel_failures"] >= 2);
        });
        EXPECT_EQ(stats["is_connected"], true) << c.name;
        EXPECT_EQ(stats["game_connections"], c.connections) << c.name;
        EXPECT_EQ(stats["tunnel_ok"], c.ok) << c.name;
        if (!c.trafficKnown) {
            EXPECT_EQ(stats["game_upload_bytes"], 0) << c.name;
            EXPECT_EQ(stats["game_processes"], json::Value::array()) << c.name;
        }
        if (!c.ok) {
            EXPECT_EQ(stats["tunnel_delay_ms"], 0) << c.name;
        }
        call("DisconnectGame");
    }

    // Switched off: the configuration has no interface at all.
    app.tunnel.controlInterface = false;
    call("ConnectGame", R"([1,"Game",["cs2.exe"],"",0,""])");
    EXPECT_FALSE(document().contains("experimental"));
    EXPECT_EQ(liveStats()["traffic_known"], false);
}

TEST_F(AppTunnelTest, AControlPortTakenMeanwhileIsChosenAgainOnce) {
    ScopedEnv taken("FAKE_SING_BOX_PORT_TAKEN", (dir / "taken").string());
    call("ConnectGame", R"([1,"Game",["a.exe"],"",0,""])");
    EXPECT_TRUE(manager->IsRunning());
    statsWhen([](const json::Value& s) { return s["traffic_known"] == true; });
    int starts = 0;
    for (const auto& line : manager->GetLogs()) starts += line.find("با موفقیت فعال گردید") != std::string::npos;
    EXPECT_EQ(starts, 2);

    // Any other early end is not retried.
    call("DisconnectGame");
    ScopedEnv mode("FAKE_SING_BOX_MODE", "crash");
    EXPECT_FALSE(callMethod(app, "ConnectGame", std::string_view(R"([1,"Game",["a.exe"],"",0,""])")).has_value());
    starts = 0;
    for (const auto& line : manager->GetLogs()) starts += line.find("با موفقیت فعال گردید") != std::string::npos;
    EXPECT_EQ(starts, 3);
}

TEST_F(AppTunnelTest, PortHoppingTakesTheValidRangesAndNotesTheRest) {
    call("ConnectGame", R"([1,"Game",["a.exe"],"",8443,"20000:30000, 40000-50000,443"])");
    EXPECT_EQ(document()["outbounds"][0]["server_ports"], json::Value::parse(R"(["20000:30000"])"));
    EXPECT_EQ(document()["outbounds"][0]["hop_interval"], "30s");
    EXPECT_EQ(document()["outbounds"][0]["server_port"], 8443);
    std::vector<std::string> notes;
    for (const auto& line : manager->GetLogs()) {
        if (line.find("بازه پورت") != std::string::npos) notes.push_back(line.substr(line.find("] ") + 2));
    }
    EXPECT_EQ(notes, (std::vector<std::string>{"بازه پورت نامعتبر سرور کنار گذاشته شد: 40000-50000",
                                               "بازه پورت نامعتبر سرور کنار گذاشته شد: 443"}));
    EXPECT_TRUE(manager->IsRunning());  // the core took the configuration
}

TEST_F(AppTunnelTest, ACoreThatEndsOnItsOwnReachesThePageAtOnce) {
    app.ctx.store(&shell);
    {
        ScopedEnv exitLater("FAKE_SING_BOX_EXIT_AFTER_MS", "600");  // after the start watch
        call("ConnectGame", R"([1,"Game",["a.exe"],"",0,""])");
    }
    ASSERT_TRUE(eventually([&] { return !events("emit:tunnel-ended").empty(); }));
    ASSERT_EQ(events("emit:tunnel-ended").size(), 1u);
    const auto args = json::Value::parse(events("emit:tunnel-ended")[0].substr(strlen("emit:tunnel-ended")));
    EXPECT_EQ(args[0], kGaveUp);
    EXPECT_EQ(args[1]["kind"], "other");
    EXPECT_EQ(args[1]["game"], "Game");
    EXPECT_EQ(args[1]["server"], "198.51.100.7");
    EXPECT_EQ(args[1]["can_elevate"], false);
    EXPECT_NE(args[1]["details"].get<std::string>().find("INFO[0001] sing-box closed"), std::string::npos) << args.dump();
    EXPECT_EQ(liveStats()["tunnel_state"], "ended");

    // Ends that were asked for are not news.
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"disconnect", [&] { call("DisconnectGame"); }},
        {"another connect", [&] { call("ConnectGame", R"([2,"Other",["b.exe"],"",0,""])"); }},
        {"shutdown", [&] { app.shutdown(nullptr); }},
    };
    for (const Case& c : cases) {
        call("ConnectGame", R"([1,"Game",["a.exe"],"",0,""])");
        const auto run = manager->RunId();
        c.end();
        ASSERT_TRUE(eventually([&] { return manager->RunId() != run; })) << c.name;
        std::this_thread::sleep_for(400ms);  // longer than the end watch's wait
        EXPECT_EQ(events("emit:tunnel-ended").size(), 1u) << c.name;
    }
}

TEST_F(AppTunnelTest, ACoreThatFailsAtStartSaysWhichKindOfFailure) {
    app.ctx.store(&shell);
    struct Case {
        const char* mode;
        const char* kind;
        const char* detail;
    };
    for (const Case& c : {Case{"exit", "rights", "operation not permitted"}, Case{"denied", "rights", "Access is denied."},
                          Case{"crash", "ended-at-once", "sing-box started"}}) {
        ScopedEnv mode("FAKE_SING_BOX_MODE", c.mode);
        auto r = callMethod(app, "ConnectGame", std::string_view(R"([1,"Game",["a.exe"],"",0,""])"));
        ASSERT_FALSE(r.has_value()) << c.mode;
        const Failure f = readRejection(r.error().message);
        EXPECT_TRUE(f.message.starts_with(kStartError)) << f.message;
        EXPECT_EQ(f.kind, c.kind) << c.mode;
        EXPECT_NE(f.details.find(c.detail), std::string::npos) << f.details;
        EXPECT_EQ(f.canElevate, platform::kCanElevate && std::string(c.kind) == "rights");
        EXPECT_EQ(liveStats()["tunnel_state"], "idle");
    }
    EXPECT_TRUE(shell.snapshot().empty());  // the rejection says it all: no event besides
}

TEST_F(AppTunnelTest, RestartAsAdministratorAsksTheShell) {
    EXPECT_EQ(call("RestartAsAdministrator"), "false");  // no window yet
    app.ctx.store(&shell);
    EXPECT_EQ(call("RestartAsAdministrator"), "false");
    shell.elevates = true;
    EXPECT_EQ(call("RestartAsAdministrator"), "true");
    EXPECT_EQ(shell.snapshot(), (std::vector<std::string>{"restartElevated", "restartElevated"}));
}

TEST(Watchdog, BackoffBoundAndClasses) {
    core::RestartPolicy policy;
    const std::vector<std::int64_t> waits = {1000, 2000, 4000, 8000, 16000, 30000};
    for (int tries = 0; tries < 6; ++tries) {
        const auto step = core::nextRestart(policy, "", tries, false);
        EXPECT_FALSE(step.giveUp) << tries;
        EXPECT_EQ(step.wait.count(), waits[static_cast<std::size_t>(tries)]) << tries;
    }
    EXPECT_TRUE(core::nextRestart(policy, "", 6, false).giveUp);  // at most six tries for one death
    for (const char* kind : {"rights", "config", "core-missing"}) EXPECT_TRUE(core::nextRestart(policy, kind, 0, false).giveUp) << kind;
    const auto port = core::nextRestart(policy, "port-taken", 0, false);
    EXPECT_TRUE(port.newControlPort);
    EXPECT_EQ(port.wait.count(), 0);
    EXPECT_EQ(core::nextRestart(policy, "adapter-busy", 0, false).wait, policy.adapterWait);  // waited for once
    EXPECT_EQ(core::nextRestart(policy, "adapter-busy", 1, true).wait.count(), 2000);
}

// The core dies once, mid-session, with output of each class: what can be mended comes
// back by itself with the session's start kept; what cannot reaches the page once.
TEST_F(AppTunnelTest, TheWatchdogRestartsWhatARestartMendsAndReportsTheRest) {
    app.ctx.store(&shell);
    app.tunnel.restarts.backoff = {150ms, 150ms, 150ms};
    app.tunnel.restarts.adapterWait = 100ms;
    struct Case {
        const char* as;
        bool mended;
        const char* kind;
    };
    for (const Case& c : {Case{"panic", true, ""}, Case{"port", true, ""}, Case{"adapter", true, ""},
                          Case{"rights", false, "rights"}, Case{"config", false, "config"}}) {
        shell.calls.clear();
        fs::remove(dir / "died");
        ScopedEnv die("FAKE_SING_BOX_DIE_AFTER_MS", "200");
        ScopedEnv as("FAKE_SING_BOX_DIE_AS", c.as);
        ScopedEnv once("FAKE_SING_BOX_DIE_ONCE", (dir / "died").string());
        app.SetUserToken("token-" + std::string(c.as));
        call("ConnectGame", R"([4,"Game",["a.exe"],"node.example",8443,"20000:30000"])");
        const auto firstRun = manager->RunId();
        app.SetUserToken("another-account");  // a restart keeps what the user connected with
        if (c.mended) {
            // Kept through the restart (a core that is not mended may have ended already).
            const auto started = liveStats()["session_started_at_ms"].get<std::int64_t>();
            EXPECT_GT(started, 0);
            auto stats = statsWhen([&](const json::Value& s) { return s["core_restarts"] == 1 && s["tunnel_state"] == "connected"; });
            EXPECT_NE(manager->RunId(), firstRun) << c.as;
            EXPECT_EQ(stats["session_started_at_ms"], started) << c.as;
            EXPECT_EQ(stats["connected_game"], "Game");
            EXPECT_EQ(stats["is_connected"], true);
            const auto doc = document();  // written again for the restart
            EXPECT_EQ(doc["outbounds"][0]["server"], "node.example");
            EXPECT_EQ(doc["outbounds"][0]["server_port"], 8443);
            EXPECT_EQ(doc["outbounds"][0]["password"], "token-" + std::string(c.as));
            EXPECT_TRUE(events("emit:tunnel-ended").empty()) << c.as;
        } else {
            ASSERT_TRUE(eventually([&] { return !events("emit:tunnel-ended").empty(); })) << c.as;
            std::this_thread::sleep_for(300ms);
            ASSERT_EQ(events("emit:tunnel-ended").size(), 1u) << c.as;
            const auto args = json::Value::parse(events("emit:tunnel-ended")[0].substr(strlen("emit:tunnel-ended")));
            EXPECT_EQ(args[1]["kind"], c.kind);
            EXPECT_EQ(args[1]["game_id"], 4);
            EXPECT_EQ(liveStats()["tunnel_state"], "ended");
            EXPECT_EQ(liveStats()["core_restarts"], 0);
            EXPECT_FALSE(manager->IsRunning());
            EXPECT_FALSE(fs::exists(configs / "zelnor_singbox_config.json"));
        }
        call("DisconnectGame");
        EXPECT_FALSE(fs::exists(configs / "zelnor_singbox_config.json"));
        EXPECT_EQ(liveStats()["tunnel_state"], "idle");
    }
}

// A core that dies at every start is tried as often as the backoff allows and no more.
TEST_F(AppTunnelTest, ACoreDyingInALoopIsTriedBoundedTimes) {
    app.ctx.store(&shell);
    app.tunnel.restarts.backoff = {20ms, 40ms, 60ms};
    ScopedEnv die("FAKE_SING_BOX_DIE_AFTER_MS", "150");
    call("ConnectGame", R"([1,"Game",["a.exe"],"",0,""])");
    json::Value stats = statsWhen([](const json::Value& s) { return s["tunnel_state"] == "reconnecting"; });
    EXPECT_GE(stats["reconnect_attempt"].get<int>(), 1);
    ASSERT_TRUE(eventually([&] { return !events("emit:tunnel-ended").empty(); }));
    std::this_thread::sleep_for(300ms);
    int starts = 0;
    for (const auto& line : manager->GetLogs()) starts += line.find("با موفقیت فعال گردید") != std::string::npos;
    EXPECT_EQ(starts, 4);  // the first start and three tries
    EXPECT_EQ(events("emit:tunnel-ended").size(), 1u);
    stats = liveStats();
    EXPECT_EQ(stats["tunnel_state"], "ended");
    EXPECT_EQ(stats["core_restarts"], 3);
    EXPECT_EQ(stats["reconnect_attempt"], 0);
    EXPECT_FALSE(manager->IsRunning());

    // A run that stayed up past the healthy time counts its tries anew: it never gives up.
    shell.calls.clear();
    app.tunnel.restarts.backoff = {20ms};
    app.tunnel.restarts.healthyReset = 1ms;
    call("ConnectGame", R"([1,"Game",["a.exe"],"",0,""])");
    statsWhen([](const json::Value& s) { return s["core_restarts"].get<int>() >= 3; });
    EXPECT_TRUE(events("emit:tunnel-ended").empty());
}

// Disconnecting, quitting or connecting anew while a restart waits: no core is left, none starts late.
TEST_F(AppTunnelTest, AnEndWhileARestartIsPendingWins) {
    app.ctx.store(&shell);
    app.tunnel.restarts.backoff = {300ms};
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"disconnect", [&] { call("DisconnectGame"); }},
        {"quit", [&] { app.endTunnelSession(); }},
    };
    for (const Case& c : cases) {
        ScopedEnv die("FAKE_SING_BOX_DIE_AFTER_MS", "100");
        call("ConnectGame", R"([1,"Game",["a.exe"],"",0,""])");
        statsWhen([](const json::Value& s) { return s["tunnel_state"] == "reconnecting"; });
        c.end();
        std::this_thread::sleep_for(600ms);
        EXPECT_FALSE(manager->IsRunning()) << c.name;
        EXPECT_FALSE(fs::exists(configs / "zelnor_singbox_config.json")) << c.name;
        EXPECT_EQ(liveStats()["tunnel_state"], "idle") << c.name;
        EXPECT_EQ(liveStats()["core_restarts"], 0) << c.name;
    }
    EXPECT_TRUE(events("emit:tunnel-ended").empty());

    // A restart caught in its start (its core never ready) by the disconnect ends its core too.
    {
        ScopedEnv die("FAKE_SING_BOX_DIE_AFTER_MS", "100");
        ScopedEnv once("FAKE_SING_BOX_DIE_ONCE", (dir / "died").string());
        app.tunnel.restarts.backoff = {10ms};
        auto adapterUp = std::make_shared<std::atomic<bool>>(true);
        app.tunnel.adapterPresent = [adapterUp](const std::string&) { return adapterUp->load(); };
        call("ConnectGame", R"([1,"Game",["a.exe"],"",0,""])");
        *adapterUp = false;  // the restart waits for it
        statsWhen([](const json::Value& s) { return s["tunnel_state"] == "reconnecting"; });
        ASSERT_TRUE(eventually([&] { return manager->IsRunning(); }));
        call("DisconnectGame");
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(manager->IsRunning());
        EXPECT_FALSE(fs::exists(configs / "zelnor_singbox_config.json"));
    }
}

// Ready means the control interface answers and the adapter exists, within the limit; the
// error names the step that did not happen, and nothing of the run is left.
TEST_F(AppTunnelTest, ConnectSucceedsOnlyOnceTheCoreIsReady) {
    struct Case {
        const char* name;
        const char* control;
        bool adapter;
        const char* step;
        std::chrono::milliseconds limit;  // long where a part must come up first: a busy machine starts the core slowly
    };
    ScopedEnv late("FAKE_SING_BOX_CONTROL_DELAY_MS", "60000");
    for (const Case& c : {Case{"control silent", "absent", true, "control interface did not answer within", 400ms},
                          Case{"control too slow", "slow", true, "control interface did not answer within", 400ms},
                          Case{"no adapter", "", false, "ZelnorGamingTun did not appear within", 5000ms}}) {
        app.tunnel.readyLimit = c.limit;
        std::optional<ScopedEnv> control;
        if (*c.control) control.emplace("FAKE_SING_BOX_CONTROL", c.control);
        app.tunnel.adapterPresent = [&](const std::string& name) { return c.adapter && name == "ZelnorGamingTun"; };
        auto r = callMethod(app, "ConnectGame", std::string_view(R"([1,"Game",["a.exe"],"",0,""])"));
        ASSERT_FALSE(r.has_value()) << c.name;
        const Failure f = readRejection(r.error().message);
        EXPECT_EQ(f.kind, "not-ready") << c.name;
        EXPECT_NE(f.message.find(c.step), std::string::npos) << f.message;
        EXPECT_NE(f.details.find("sing-box started"), std::string::npos) << f.details;
        EXPECT_FALSE(manager->IsRunning()) << c.name;
        EXPECT_FALSE(fs::exists(configs / "zelnor_singbox_config.json")) << c.name;
        EXPECT_EQ(liveStats()["tunnel_state"], "idle");
    }
    // An adapter that comes a little later is waited for.
    app.tunnel.readyLimit = 60s;
    auto asked = std::make_shared<std::atomic<int>>(0);
    app.tunnel.adapterPresent = [asked](const std::string&) { return ++*asked > 3; };
    call("ConnectGame", R"([1,"Game",["a.exe"],"",0,""])");
    EXPECT_EQ(liveStats()["tunnel_state"], "connected");
}

// A core ready at once is seen at once, at a connect and at a watchdog restart: no fixed wait
// comes before the first check. With the longest wait between checks an hour, a fixed first
// wait would hold either for that hour; a guard then ends the core, so that the test fails
// instead of hanging.
TEST_F(AppTunnelTest, ReadinessIsCheckedFromTheCoresStartWithoutAFixedWait) {
    app.ctx.store(&shell);
    app.tunnel.readyPoll = 1h;
    app.tunnel.readyLimit = 2h;
    app.tunnel.restarts.backoff = {0ms};
    app.tunnel.restarts.healthyReset = 0ms;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread guard([&] {
        std::unique_lock l(m);
        if (!cv.wait_for(l, 120s, [&] { return done; })) (void)manager->Stop();
    });
    ScopedEnv die("FAKE_SING_BOX_DIE_AFTER_MS", "100");
    ScopedEnv once("FAKE_SING_BOX_DIE_ONCE", (dir / "died").string());
    ScopedEnv log("FAKE_SING_BOX_REQUEST_LOG", (dir / "requests").string());

    auto connected = callMethod(app, "ConnectGame", std::string_view(R"([1,"Game",["a.exe"],"",0,""])"));
    EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error().message);
    const auto firstRun = manager->RunId();
    // The core answered the readiness check before the connect did.
    EXPECT_NE(readFile(dir / "requests").find("GET /version"), std::string::npos);
    const bool restarted = eventually([&] {
        const auto s = liveStats();
        return s["core_restarts"] == 1 && s["tunnel_state"] == "connected";
    }, 60s);
    EXPECT_TRUE(restarted);
    EXPECT_NE(manager->RunId(), firstRun);
    if (connected && restarted) {
        std::lock_guard l(m);
        done = true;
    }
    cv.notify_all();
    guard.join();
}

// In the tray nobody looks at the traffic: the connection list is not fetched at all, while
// the health check goes on; the page's first look brings the figures.
TEST_F(AppTunnelTest, TheTrayFetchesNoConnectionListAndAPageThatLooksGetsIt) {
    ScopedEnv log("FAKE_SING_BOX_REQUEST_LOG", (dir / "requests").string());
    auto count = [&](const std::string& what) {
        const std::string text = readFile(dir / "requests");
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    call("ConnectGame", R"([1,"Game",["cs2.exe"],"",0,""])");
    ASSERT_TRUE(eventually([&] {
        (void)app.trayStatus();  // the tray reads its state all the while
        return count("GET /proxies/") >= 3;
    }));
    EXPECT_EQ(count("GET /connections"), 0u);

    statsWhen([](const json::Value& s) { return s["traffic_known"] == true && s["game_connections"] == 1; });
    EXPECT_GE(count("GET /connections"), 1u);
}

TEST(Adapters, TheSystemsListIsAskedByName) {
#ifdef __linux__
    EXPECT_TRUE(platform::adapterPresent("lo"));
#endif
    EXPECT_FALSE(platform::adapterPresent("zelnor-none-9"));
    EXPECT_FALSE(platform::adapterPresent(""));
    EXPECT_FALSE(platform::adapterPresent(std::string(300, 'x')));
}

// Resume and network changes come through the platform's watch: once the network is still
// the health check runs at once, and two failures restart the core. Our own adapter's changes
// never count.
TEST_F(AppTunnelTest, ANetworkChangeOrResumeChecksAtOnceAndRestartsOnTwoFailures) {
    auto sink = std::make_shared<platform::NetworkSink>();
    app.tunnel.watchNetwork = [sink](platform::NetworkSink s) {
        *sink = std::move(s);
        return std::make_unique<platform::NetworkWatch>();
    };
    app.tunnel.healthInterval = 1h;  // only a change brings a check after the first
    app.tunnel.settle = 50ms;
    app.tunnel.settleMax = 200ms;
    app.tunnel.restarts.backoff = {10ms};
    app.tunnel.measure = [](const std::string&, std::int64_t, std::chrono::nanoseconds) { return ok(30); };
    ScopedEnv delay("FAKE_SING_BOX_DELAY", "fail");
    call("ConnectGame", R"([1,"Game",["a.exe"],"",0,""])");
    statsWhen([](const json::Value& s) { return s["tunnel_failures"] == 1; });
    ASSERT_TRUE(*sink);

    (*sink)({platform::NetworkEvent::Kind::Change, "ZelnorGamingTun"});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(liveStats()["tunnel_failures"], 1);  // no check, no restart
    EXPECT_EQ(liveStats()["core_restarts"], 0);

    for (auto kind : {platform::NetworkEvent::Kind::Change, platform::NetworkEvent::Kind::Resume}) {
        const auto restarts = liveStats()["core_restarts"].get<int>();
        for (int i = 0; i < 3; ++i) (*sink)({kind, "wlan0"});  // a burst counts once
        statsWhen([&](const json::Value& s) { return s["core_restarts"] == restarts + 1 && s["tunnel_state"] == "connected"; });
        statsWhen([](const json::Value& s) { return s["tunnel_failures"] == 1; });  // the new run's first check
    }
}

// Three failed checks while the direct probe gets no answer either restart the core once; if it
// still fails the server that answers best is offered, never switched to.
TEST_F(AppTunnelTest, AFailingTunnelIsRestartedOnceThenABetterServerIsOffered) {
    app.tunnel.restarts.backoff = {10ms};
    auto server = [](const char* name, const char* host, const char* ip, std::int64_t ping) {
        ServerNode n;
        n.Name = name;
        n.Host = host;
        n.ServerIP = ip;
        n.PingMs = ping;
        return n;
    };
    app.knownServers = {
        server("Current", "198.51.100.7", "", 5),
        server("فرانکفورت ۲", "fra.example", "203.0.113.20", 40),
        server("Slow", "slow.example", "", 90),
        server("Unmeasured", "none.example", "", 0),
    };
    ScopedEnv delay("FAKE_SING_BOX_DELAY", "fail");
    call("ConnectGame", R"([1,"Game",["a.exe"],"",0,""])");
    auto stats = statsWhen([](const json::Value& s) { return s["core_restarts"] == 1 && s["tunnel_state"] == "connected"; });
    EXPECT_EQ(stats["best_server"], "");
    stats = statsWhen([](const json::Value& s) { return s["best_server"] != ""; });
    EXPECT_EQ(stats["best_server"], "203.0.113.20");
    EXPECT_EQ(stats["best_server_name"], "فرانکفورت ۲");
    EXPECT_EQ(stats["core_restarts"], 1);
    EXPECT_EQ(stats["target_node"], "198.51.100.7");

    // A direct probe that still answers says the trouble is not the tunnel's alone: no restart.
    app.tunnel.measure = [](const std::string&, std::int64_t, std::chrono::nanoseconds) { return ok(30); };
    call("ConnectGame", R"([1,"Game",["a.exe"],"",0,""])");
    statsWhen([](const json::Value& s) { return s["tunnel_failures"].get<int>() >= 5; });
    EXPECT_EQ(liveStats()["core_restarts"], 0);
}

TEST_F(AppTunnelTest, ClosingWhileConnectedAsksOnlyWhereATrayIsShown) {
    struct Case {
        bool tray, connected;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {false, false, {"quit"}},
        {false, true, {"quit"}},
        {true, false, {"quit"}},
        {true, true, {"emit:close-requested[]"}},
    };
    app.startup(&shell);
    for (const auto& c : cases) {
        if (c.connected) call("ConnectGame", R"([7,"Valorant",[],"",0,""])");
        else call("DisconnectGame");
        shell.tray = c.tray;
        shell.calls.clear();
        call("WindowClose");
        EXPECT_EQ(shell.snapshot(), c.calls) << c.tray << c.connected;
    }
    // The page's answer: to the tray only while one is shown; anything unknown keeps the window.
    const std::pair<bool, const char*> answers[] = {
        {true, "tray"}, {false, "tray"}, {true, "quit"}, {true, "later"}};
    const std::vector<std::string> expected[] = {{"hideToTray"}, {"quit"}, {"quit"}, {}};
    for (std::size_t i = 0; i < std::size(answers); ++i) {
        shell.tray = answers[i].first;
        shell.calls.clear();
        call("CloseDecision", (R"([")" + std::string(answers[i].second) + R"("])").c_str());
        EXPECT_EQ(shell.snapshot(), expected[i]) << answers[i].second;
    }
}

TEST_F(AppTunnelTest, APageCreatedAgainAndTheTrayLearnTheConnectionFromTheNativeSide) {
    EXPECT_EQ(app.trayStatus().value().icon, TrayIcon::Off);
    EXPECT_EQ(trayConnectLabel(app.trayStatus().value()), "");  // nothing to connect yet
    call("ConnectGame", R"([7,"گیم من",["a b.exe"],"node.example",8443,"20000:50000"])");
    auto stats = liveStats();
    EXPECT_EQ(stats["connected_game_id"], 7);
    EXPECT_EQ(stats["server_address"], "node.example");
    EXPECT_EQ(stats["server_port"], 8443);
    EXPECT_EQ(stats["hop_ports"], "20000:50000");
    EXPECT_EQ(stats["process_names"], json::Value::parse(R"(["a b.exe"])"));
    TrayStatus tray = app.trayStatus().value();
    EXPECT_EQ(tray.icon, TrayIcon::Connected);
    EXPECT_EQ(tray.game, "گیم من");
    EXPECT_EQ(tray.server, "node.example");
    EXPECT_EQ(trayConnectLabel(tray), std::string(kTrayDisconnect));
    EXPECT_NE(trayTooltip(tray).find("گیم من"), std::string::npos);

    // The tray's middle item disconnects, then connects the same game and server again.
    app.startup(&shell);
    app.trayConnectOrDisconnect();
    EXPECT_FALSE(liveStats()["is_connected"].get<bool>());
    EXPECT_EQ(liveStats()["server_address"], "");
    EXPECT_EQ(trayConnectLabel(app.trayStatus().value()), "اتصال به گیم من");
    app.trayConnectOrDisconnect();
    stats = liveStats();
    EXPECT_TRUE(stats["is_connected"].get<bool>());
    EXPECT_EQ(stats["target_node"], "node.example");
    EXPECT_EQ(stats["server_port"], 8443);
    EXPECT_EQ(document()["outbounds"][0]["server_port"], 8443);
    EXPECT_EQ(events("emit:connection-changed").size(), 2u);
}

// The last connection belongs to the account that made it: signed out or in as another, the
// tray has nothing to connect again, and a sign-out ends the tunnel (signed in as another user,
// the page ends the one it shows).
TEST_F(AppTunnelTest, WhatTheTrayConnectsGoesWithTheAccount) {
    app.startup(&shell);
    struct Case {
        const char* name;
        std::function<void()> change;
        bool running, offered;
    };
    const Case cases[] = {
        {"sign-out", [&] { call("SetUserToken", R"([""])"); }, false, false},
        {"another token", [&] { call("SetUserToken", R"(["tok-b"])"); }, true, false},
        {"the same token", [&] { call("SetUserToken", R"([" tok-a "])"); }, true, true},
        {"a sign-in's bootstrap", [&] { (void)app.Bootstrap("tok-c"); }, true, false},
    };
    app.serviceOptions.origin = "http://127.0.0.1:1";  // nothing answers: the token changes all the same
    for (const Case& c : cases) {
        call("SetUserToken", R"(["tok-a"])");
        call("ConnectGame", R"([7,"گیم من",["a.exe"],"node.example",443,""])");
        shell.calls.clear();
        c.change();
        EXPECT_EQ(manager->IsRunning(), c.running) << c.name;
        EXPECT_EQ(events("emit:connection-changed").size(), c.running ? 0u : 1u) << c.name;  // a page showing it learns
        call("DisconnectGame");
        EXPECT_EQ(trayConnectLabel(app.trayStatus().value()), c.offered ? "اتصال به گیم من" : "") << c.name;
        app.trayConnectOrDisconnect();
        EXPECT_EQ(manager->IsRunning(), c.offered) << c.name;
        call("DisconnectGame");
    }
}

// A tray click that a sign-out or another sign-in overtakes while its core starts connects nothing,
// and says nothing.
TEST_F(AppTunnelTest, ATrayConnectOvertakenByTheAccountLeavesNoCore) {
    app.startup(&shell);
    for (const char* next : {R"([""])", R"(["tok-b"])"}) {
        app.tunnel.adapterPresent = [](const std::string&) { return true; };
        call("SetUserToken", R"(["tok-a"])");
        call("ConnectGame", R"([7,"گیم من",["a.exe"],"node.example",443,""])");
        call("DisconnectGame");
        // The adapter appears only when the test says: the start waits for it.
        auto asked = std::make_shared<std::atomic<int>>(0);
        auto open = std::make_shared<std::atomic<bool>>(false);
        app.tunnel.adapterPresent = [asked, open](const std::string&) {
            ++*asked;
            return open->load();
        };
        shell.calls.clear();
        std::thread tray([&] { app.trayConnectOrDisconnect(); });
        ASSERT_TRUE(eventually([&] { return *asked > 0; })) << next;  // the core runs and is waited for
        call("SetUserToken", next);
        open->store(true);
        tray.join();
        EXPECT_FALSE(manager->IsRunning()) << next;
        EXPECT_EQ(liveStats()["tunnel_state"], "idle") << next;
        EXPECT_TRUE(events("emit:tunnel-ended").empty()) << next;
        EXPECT_EQ(trayConnectLabel(app.trayStatus().value()), "") << next;
    }
}

// The tray says only what was measured for this connection, and names the server as the account
// lists it (servers often share an address and port and differ in their hop ports).
TEST_F(AppTunnelTest, TheTrayShowsThisConnectionsPingAndTheServersName) {
    ServerNode a, b;
    a.Name = "Node A";
    a.ServerIP = b.ServerIP = "node.example";
    a.Port = b.Port = 443;
    a.HopPorts = "20000:30000";
    b.Name = "Node B";
    b.HopPorts = "40000:50000";
    app.knownServers = {a, b};
    useScript({ok(48)});
    call("ConnectGame", R"([7,"گیم من",["a.exe"],"node.example",443,"40000:50000"])");
    script->waitDrained();
    TrayStatus tray = app.trayStatus().value();
    EXPECT_EQ(tray.server, "Node B");
    EXPECT_EQ(trayTooltip(tray), "Zelnor — گیم من · Node B · پینگ 48 ms");

    // The next connection has no figure until its node answers; an address nobody lists is named as such.
    script->release();
    app.tunnel.measure = [](const std::string&, std::int64_t, std::chrono::nanoseconds) { return failed(); };
    call("ConnectGame", R"([7,"گیم من",["a.exe"],"other.example",443,""])");
    tray = app.trayStatus().value();
    EXPECT_EQ(trayTooltip(tray), "Zelnor — گیم من · other.example");
    EXPECT_EQ(liveStats()["ping_ms"], 48);  // the page's figure keeps its meaning: node_answered says whose
}

// From the moment the core's exit is seen the connection is being made again, for the page and the
// tray alike, and a page that shows it is told at once.
TEST_F(AppTunnelTest, ACoreSeenEndingIsReconnectingAtOnce) {
    app.ctx.store(&shell);
    app.tunnel.restarts.backoff = {std::chrono::milliseconds(60000)};  // the first try waits long
    call("SetUserToken", R"(["tok-a"])");
    {
        ScopedEnv exitLater("FAKE_SING_BOX_EXIT_AFTER_MS", "600");  // after the start watch
        call("ConnectGame", R"([1,"Game",["a.exe"],"",0,""])");
    }
    ASSERT_TRUE(eventually([&] { return !manager->IsRunning(); }));
    const auto stats = liveStats();  // perhaps before the watch has had the core's last words
    EXPECT_EQ(stats["tunnel_state"], "reconnecting");
    EXPECT_EQ(stats["reconnect_attempt"], 1);
    EXPECT_EQ(stats["tunnel_checked"], false);
    EXPECT_EQ(app.trayStatus().value().icon, TrayIcon::Connecting);
    ASSERT_TRUE(eventually([&] { return !events("emit:connection-changed").empty(); }));
    EXPECT_EQ(liveStats()["tunnel_state"], "reconnecting");
    EXPECT_EQ(liveStats()["reconnect_attempt"], 1);
    EXPECT_TRUE(events("emit:tunnel-ended").empty());

    // A sign-out while the try is pending ends the connection: no core starts for an account that is gone.
    call("SetUserToken", R"([""])");
    EXPECT_EQ(liveStats()["tunnel_state"], "idle");
    EXPECT_FALSE(app.tunnelActive());
}

// The document follows the core's release: each supported one comes up with its own form, a
// release too old is refused before it runs, and a release that refuses what it was given is
// explained by name.
TEST_F(AppTunnelTest, TheDocumentFollowsTheCoresRelease) {
    ScopedEnv pidfile("FAKE_SING_BOX_PIDFILE", (dir / "core.pid").string());
    struct Case {
        const char* release;
        const char* dnsMember;  // the member that tells the form of the DNS server
    };
    const fs::path coreFile = dir / "bin" / "zelnor-test-core";
    // The core file changed in place: its version is read anew.
    auto replaced = [&] { fs::last_write_time(coreFile, fs::last_write_time(coreFile) + 2s); };
    for (const Case& c : {Case{"1.11.15", "address"}, Case{"1.12.24", "type"}, Case{"1.13.2", "type"},
                          Case{"1.14.0-alpha.2", "type"}}) {
        replaced();
        ScopedEnv release("FAKE_SING_BOX_RELEASE", c.release);
        const std::string answer = call("ConnectGame", R"([1,"Game",["a.exe"],"node.example",443,""])");
        EXPECT_NE(answer.find(std::string(R"("core_version":")") + c.release + "\""), std::string::npos) << answer;
        const auto doc = document();
        EXPECT_TRUE(doc["dns"]["servers"][0].contains(c.dnsMember)) << c.release << ": " << doc["dns"].dump();
        EXPECT_EQ(doc["outbounds"][0].contains("domain_resolver"), std::string(c.release).starts_with("1.14")) << c.release;
        EXPECT_EQ(doc["route"]["rules"][0]["action"], "hijack-dns");
        const auto logs = manager->GetLogs();
        EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
            return l.find(std::string("sing-box ") + c.release) != std::string::npos;
        })) << c.release;
        call("DisconnectGame");
    }

    // Too old: refused before it starts, naming the release found and the one needed.
    replaced();
    fs::remove(dir / "core.pid");
    {
        ScopedEnv release("FAKE_SING_BOX_RELEASE", "1.10.7");
        auto r = callMethod(app, "ConnectGame", std::string_view(R"([1,"Game",["a.exe"],"",0,""])"));
        ASSERT_FALSE(r.has_value());
        const Failure f = readRejection(r.error().message);
        EXPECT_EQ(f.kind, "core-missing");
        EXPECT_TRUE(f.message.starts_with(kStartError + core::coreTooOldText("1.10.7"))) << f.message;
        EXPECT_FALSE(fs::exists(dir / "core.pid")) << "the old core was started";
        EXPECT_EQ(liveStats()["tunnel_state"], "idle");
    }

    // A core that names another release than it is (here 1.13 calling itself 1.11) is given
    // the legacy DNS servers, stops on them, and the explanation names the release it gave.
    replaced();
    ScopedEnv release("FAKE_SING_BOX_RELEASE", "1.13.2");
    ScopedEnv claims("FAKE_SING_BOX_VERSION", "1.11.15");
    auto r = callMethod(app, "ConnectGame", std::string_view(R"([1,"Game",["a.exe"],"",0,""])"));
    ASSERT_FALSE(r.has_value());
    const Failure f = readRejection(r.error().message);
    EXPECT_EQ(f.kind, "config");
    EXPECT_EQ(f.message, kStartError + core::configRefusedText("1.11.15"));
    EXPECT_NE(f.details.find("ENABLE_DEPRECATED_LEGACY_DNS_SERVERS"), std::string::npos) << f.details;
}

TEST_F(AppTunnelTest, TheProblemReportTellsWhatHappenedWithoutTheSecrets) {
    app.ctx.store(&shell);
    app.SetUserToken("user-token-7f3e91");
    call("ConnectGame", R"([3,"Game",["a.exe"],"198.51.100.9",8443,""])");
    const std::string secret = document()["experimental"]["clash_api"]["secret"].get<std::string>();
    call("DisconnectGame");
    // The test's own home has no Downloads folder yet: the report goes to the local data folder.
    const std::string first = call("CreateReport");
    auto answer = json::Value::parse(first);
    EXPECT_EQ(answer["fallback"], true) << first;
    const fs::path path = platform::pathFromUtf8(answer["path"].get<std::string>());
    EXPECT_EQ(path.parent_path(), platform::userDataBase() / "Zelnor" / "reports");
    const std::string text = readFile(path);
    EXPECT_EQ(text.find("user-token-7f3e91"), std::string::npos);
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_NE(text.find(R"("password": "[hidden]")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("secret": "[hidden]")"), std::string::npos) << text;
    EXPECT_NE(text.find("198.51.100.9"), std::string::npos);
    EXPECT_NE(text.find("program " + std::string(settings::ClientVersion)), std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex("connecting  \\(connect\\)\n[^\n]* connected  \\(ready\\)\n[^\n]* "
                                                   "idle  \\(disconnect\\)")))
        << text;
    EXPECT_NE(text.find("== Network adapters ==\n"), std::string::npos);
    const fs::path home = platform::homeDir();
    EXPECT_EQ(text.find(platform::pathToUtf8(home)), std::string::npos);

    fs::create_directories(home / "Downloads");
    answer = json::Value::parse(call("CreateReport"));
    EXPECT_EQ(answer["fallback"], false);
    EXPECT_EQ(platform::pathFromUtf8(answer["path"].get<std::string>()).parent_path(), home / "Downloads");
    call("OpenReportFolder");
    EXPECT_EQ(events("folder:"), std::vector<std::string>{"folder:" + platform::pathToUtf8(home / "Downloads")});
}

namespace {

// The connection service in this process: a dispatcher over a tunnel of its own core, and
// links that speak to it as a pipe connection would (closing one is its pipe closing).
struct InProcessService {
    explicit InProcessService(const fs::path& folder) {
        placeCore(folder / "service-bin", "zelnor-test-core");
        core::CoreOptions c;
        c.binDir = folder / "service-bin";
        c.executableName = "zelnor-test-core";
        c.sweep = [] {};
        tunnelsvc::CoreTunnel::Options o;
        o.core = core = std::make_shared<core::CoreManager>(c);
        fs::create_directories(folder / "service-data");
        o.start.config = testSettings(folder / "service-data");
        o.start.adapterPresent = [](const std::string&) { return true; };
        o.start.readyLimit = 5s;
        o.restarts.backoff = {};
        o.trafficInterval = 20ms;
        o.healthInterval = 1h;
        tunnel = std::make_unique<tunnelsvc::CoreTunnel>(o);
        dispatcher = std::make_unique<tunnelsvc::Dispatcher>(*tunnel);
    }
    ~InProcessService() { dispatcher->shutdown(); }

    class Link final : public tunnelsvc::Link {
    public:
        Link(InProcessService& s, tunnelsvc::Caller caller, std::int64_t version)
            : s_(s), caller_(std::move(caller)), version_(version), id_(++s.clients) {}
        ~Link() override { s_.dispatcher->clientGone(id_); }
        Result<tunnelsvc::Reply> ask(const tunnelsvc::Request& r) override {
            if (s_.gone) return fail("the pipe has been ended");
            tunnelsvc::Reply reply = s_.dispatcher->handle(id_, caller_, r);
            if (std::holds_alternative<tunnelsvc::Hello>(r)) reply.version = version_;
            return reply;
        }

    private:
        InProcessService& s_;
        tunnelsvc::Caller caller_;
        std::int64_t version_;
        tunnelsvc::ClientId id_;
    };
    tunnelsvc::LinkOpener opener(tunnelsvc::Caller caller = {"S-1-5-21-1", 1, false},
                                 std::int64_t version = tunnelsvc::kProtocolVersion) {
        return [this, caller, version]() -> Result<std::unique_ptr<tunnelsvc::Link>> {
            return std::make_unique<Link>(*this, caller, version);
        };
    }

    std::shared_ptr<core::CoreManager> core;
    std::unique_ptr<tunnelsvc::CoreTunnel> tunnel;
    std::unique_ptr<tunnelsvc::Dispatcher> dispatcher;
    tunnelsvc::ClientId clients = 0;
    std::atomic<bool> gone{false};  // its pipes broken, as when the service process ends
};

}  // namespace

TEST_F(AppTunnelTest, ThroughTheConnectionServiceWhenItSpeaksOurVersion) {
    InProcessService service(dir.path());
    app.tunnel.service = service.opener();
    app.SetUserToken("token-1");
    auto said = json::Value::parse(call("ConnectionService"));
    EXPECT_EQ(said["installed"], true);
    EXPECT_EQ(said["in_use"], false);
    EXPECT_EQ(said["supported"], tunnelsvc::kServiceSupported);
    auto connected = json::Value::parse(call("ConnectGame", R"([3,"Game",["a.exe"],"node.example",8443,"20000:30000, 1-2-3"])"));
    EXPECT_EQ(connected["via_service"], true);
    EXPECT_FALSE(manager->IsRunning()) << "no core of the client's own";
    EXPECT_TRUE(service.core->IsRunning());
    const std::string doc = readFile(dir.path() / "service-data" / "zelnor_singbox_config.json");
    EXPECT_NE(doc.find("\"token-1\""), std::string::npos);
    EXPECT_NE(doc.find("20000:30000"), std::string::npos) << "the valid ranges only";
    auto stats = statsWhen([](const json::Value& s) { return s["traffic_known"] == true; });
    EXPECT_EQ(stats["is_connected"], true);
    EXPECT_EQ(stats["tunnel_state"], "connected");
    EXPECT_EQ(stats["connected_game_id"], 3);
    EXPECT_GT(stats["game_download_bytes"].get<std::int64_t>(), 0);
    EXPECT_EQ(json::Value::parse(call("ConnectionService"))["in_use"], true);

    auto disconnected = json::Value::parse(call("DisconnectGame"));
    EXPECT_EQ(disconnected["success"], true);
    EXPECT_FALSE(service.core->IsRunning());
    EXPECT_EQ(service.tunnel->state(), "idle");
    EXPECT_EQ(liveStats()["is_connected"], false);

    // The client going ends the service's tunnel with its link.
    call("ConnectGame", R"([3,"Game",["a.exe"],"node.example",8443,""])");
    EXPECT_TRUE(service.core->IsRunning());
    app.shutdown(nullptr);
    EXPECT_FALSE(service.core->IsRunning());
}

TEST_F(AppTunnelTest, WithoutAServiceOfOurVersionTheCoreIsStartedHere) {
    InProcessService service(dir.path());
    // Another version: said in the log, and the client starts its own core.
    app.tunnel.service = service.opener({"S-1-5-21-1", 1, false}, tunnelsvc::kProtocolVersion + 1);
    EXPECT_EQ(json::Value::parse(call("ConnectionService"))["installed"], false);
    auto connected = json::Value::parse(call("ConnectGame", R"([1,"Game",["a.exe"],"node.example",8443,""])"));
    EXPECT_FALSE(connected.contains("via_service"));
    EXPECT_TRUE(manager->IsRunning());
    EXPECT_FALSE(service.core->IsRunning());
    bool noted = false;
    for (const auto& line : manager->GetLogs()) noted |= line.find("سرویس اتصال") != std::string::npos;
    EXPECT_TRUE(noted);
    call("DisconnectGame");

    // None at all: the same, silently.
    app.tunnel.service = [] { return Result<std::unique_ptr<tunnelsvc::Link>>(fail("no pipe")); };
    call("ConnectGame", R"([1,"Game",["a.exe"],"node.example",8443,""])");
    EXPECT_TRUE(manager->IsRunning());
}

TEST_F(AppTunnelTest, WhatTheServiceRefusesOrEndsIsToldAsItsOwn) {
    app.ctx.store(&shell);
    InProcessService service(dir.path());
    // Another user's tunnel runs there: refused, and nothing starts here either.
    auto other = service.opener({"S-1-5-21-2", 2, false})();
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->ask(tunnelsvc::Connect{{"b.exe"}, "node.example", 443, "", "other-token"})->ok);
    app.tunnel.service = service.opener();
    auto r = callMethod(app, "ConnectGame", std::string_view(R"([1,"Game",["a.exe"],"node.example",8443,""])"));
    ASSERT_FALSE(r.has_value());
    const Failure f = readRejection(r.error().message);
    EXPECT_TRUE(f.message.starts_with(kStartError)) << f.message;
    EXPECT_EQ(f.kind, "service");
    EXPECT_FALSE(manager->IsRunning());
    EXPECT_EQ(liveStats()["tunnel_state"], "idle");
    other->reset();  // its pipe closes: its tunnel ends
    EXPECT_FALSE(service.core->IsRunning());

    // Ours, ended there for good (its core refuses to run on): the page is told once.
    call("ConnectGame", R"([1,"Game",["a.exe"],"node.example",8443,""])");
    (void)service.core->Stop();  // the service's core goes, and its policy here allows no restart
    ASSERT_TRUE(eventually([&] { return service.tunnel->state() == "ended"; }));
    auto stats = statsWhen([](const json::Value& s) { return s["tunnel_state"] == "ended"; });
    EXPECT_EQ(stats["is_connected"], false);
    EXPECT_EQ(events("emit:tunnel-ended").size(), 1u);
    liveStats();
    EXPECT_EQ(events("emit:tunnel-ended").size(), 1u);
}

TEST_F(AppTunnelTest, TheServiceEndingOurTunnelIsToldWithNoPageAsking) {
    app.ctx.store(&shell);
    app.tunnel.serviceCheck = 20ms;
    InProcessService service(dir.path());
    app.tunnel.service = service.opener();
    const struct {
        const char* how;
        std::function<void()> end;
        std::string kind;
    } cases[] = {
        {"an administrator disconnects",
         [&] { ASSERT_TRUE((*service.opener({"S-1-5-21-9", 3, true})())->ask(tunnelsvc::Disconnect{})->ok); },
         "service"},
        {"the service process ends", [&] { service.gone = true; }, "service"},
        {"its core ends for good", [&] { (void)service.core->Stop(); }, "other"},
    };
    std::size_t told = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        service.gone = false;
        auto connected = json::Value::parse(call("ConnectGame", R"([1,"Game",["a.exe"],"node.example",8443,""])"));
        ASSERT_EQ(connected["via_service"], true);
        c.end();
        // Nothing asks for the figures (the tray): the end is noticed all the same, and told once.
        ASSERT_TRUE(eventually([&] { return events("emit:tunnel-ended").size() > told; }));
        const auto all = events("emit:tunnel-ended");
        ASSERT_EQ(all.size(), ++told);
        const auto args = json::Value::parse(all.back().substr(strlen("emit:tunnel-ended")));
        EXPECT_EQ(args[1]["kind"], c.kind);
        if (c.kind == "service") {
            EXPECT_NE(args[0].get<std::string>().find("سرویس اتصال"), std::string::npos);
        }
        EXPECT_EQ(args[1]["game"], "Game");
        service.gone = false;
        EXPECT_EQ(liveStats()["tunnel_state"], "ended");
        EXPECT_EQ(events("emit:tunnel-ended").size(), told);
    }
}
