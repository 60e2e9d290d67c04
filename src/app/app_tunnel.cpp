// The game tunnel: connect, disconnect and the live figures.
#include <thread>

#include "app/app.h"
#include "json/json.h"
#include "platform/loopback.h"
#include "platform/core_files.h"
#include "platform/random.h"
#include "zelnor/build_settings.h"

namespace zelnor {
namespace {
constexpr const char* kConnectedMessage = "شتابدهنده با موفقیت فعال شد.";
constexpr const char* kDisconnectedMessage = "اتصال تانل با موفقیت قطع شد.";
constexpr const char* kConfigError = "خطا در تولید کانفیگ تانل";
constexpr const char* kStartError = "خطا در راهاندازی هسته تانل";
constexpr const char* kDisconnectError = "خطا در قطع سرویس";
constexpr const char* kHopRangeLeftOut = "[%s] بازه پورت نامعتبر سرور کنار گذاشته شد: ";

std::string hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Where the core's control interface listens for this run, and its secret (128 bits).
// Without either the run goes ahead without the interface: no traffic or health figures.
singbox::ControlAccess controlAccess() {
    auto port = platform::freeLoopbackPort();
    auto secret = platform::randomBytes(16);
    if (!port || !secret) return {};
    return {"127.0.0.1:" + std::to_string(*port), hex(*secret)};
}
}  // namespace

std::shared_ptr<core::CoreManager> App::tunnelCore() { return tunnel.core ? tunnel.core : core::GetCoreManager(); }

std::shared_ptr<core::CoreManager> App::existingTunnelCore() {
    return tunnel.core ? tunnel.core : core::ExistingCoreManager();
}

void App::retireProber() {
    if (prober_) prober_->stop();
    prober_.reset();
    proberRun_ = 0;
    if (watch_) watch_->stop();
    watch_.reset();
    watchRun_ = 0;
}

void App::tunnelEnded(std::uint64_t run, const Error& how) {
    Shell* shell = nullptr;
    {
        std::lock_guard lock(mu);
        if (watchRun_ != run) return;  // stopped on request, or replaced
        shell = ctx.load();
    }
    if (shell) shell->emit("tunnel-ended", json::write(std::vector<std::string>{how.message()}));
}

bool App::RestartAsAdministrator() {
    Shell* shell = ctx.load();
    return shell && shell->restartElevated();
}

Result<ResultMap> App::ConnectGame(std::int64_t gameId, std::string gameName, std::vector<std::string> processNames,
                                   std::string serverAddress, std::int64_t serverPort, std::string hopPorts) {
    ++connecting_;
    struct Done {
        std::atomic<int>& n;
        ~Done() { --n; }
    } done{connecting_};
    std::lock_guard lock(mu);
    LastConnect asked{gameId, gameName, processNames, serverAddress, serverPort, hopPorts};
    auto core = tunnelCore();
    retireProber();
    if (core->IsRunning()) {
        (void)core->Stop();
        std::this_thread::sleep_for(tunnel.restartPause);
    }

    const std::string password = userToken.empty() ? std::string(settings::GuestToken) : userToken;
    if (processNames.empty()) processNames = {"cs2.exe", "csgo.exe"};
    const std::string node = serverAddress.empty() ? tunnel.config.defaultServer : serverAddress;
    const std::int64_t port = serverPort > 0 ? serverPort : 443;

    for (const std::string& piece : singbox::ParseHopPorts(hopPorts).refused) {
        std::string line = kHopRangeLeftOut;
        line.replace(line.find("%s"), 2, platform::localTimeOfDay());
        core->Note(line + json::sanitizeUtf8(piece.substr(0, 64)));
    }
    singbox::ControlAccess control;
    // The interface's port was free when chosen; another program may take it before the core
    // listens. Then the core says so at once and a second port is tried.
    for (int attempt = 1;; ++attempt) {
        control = tunnel.controlInterface ? controlAccess() : singbox::ControlAccess{};
        auto path = singbox::GenerateConfig(node, port, password, processNames, hopPorts, tunnel.config, control);
        if (!path) return fail(kConfigError, path.error());
        if (auto started = core->Start(*path); !started) return fail(kStartError, started.error());
        // A core that refuses its configuration or cannot create the adapter ends at once.
        auto ended = core->WatchStart(tunnel.startWatch);
        if (!ended) break;
        if (attempt == 1 && !control.controller.empty() &&
            ended->message().find("external controller listen error") != std::string::npos)
            continue;
        if (core::lacksTunRights(ended->message())) {
            if (Shell* shell = ctx.load()) {
                json::Value args = json::Value::array();
                args.push_back(json::Value{{"can_elevate", platform::kCanElevate}});
                shell->emit("tunnel-needs-rights", args.dump());
            }
        }
        return fail(kStartError, *ended);
    }

    connectedGame = gameName;
    targetNode = node;
    lastConnect_ = std::move(asked);

    const std::uint64_t run = core->RunId();
    core::Prober::Options probe;
    probe.host = node;
    probe.port = port;
    probe.interval = tunnel.probeInterval;
    probe.limit = std::chrono::seconds(2);
    probe.measure = tunnel.measure;
    probe.runIsCurrent = [core, run] { return core->RunId() == run; };
    probe.onMeasured = [this](core::Prober& p, std::int64_t ms) {
        std::lock_guard l(mu);
        if (!p.stopped()) lastPingMs = ms;
    };
    prober_ = core::Prober::start(std::move(probe));
    proberRun_ = run;
    probers_.add(prober_);

    core::TunnelWatch::Options watch;
    watch.controller = control.controller;
    watch.secret = control.secret;
    watch.nodeTag = singbox::kNodeTag;
    watch.testUrl = tunnel.healthCheckUrl.empty() ? std::string(settings::HealthCheckUrl) : tunnel.healthCheckUrl;
    watch.gameProcesses = processNames;
    watch.pollInterval = tunnel.trafficInterval;
    watch.checkInterval = tunnel.healthInterval;
    watch.testTimeout = tunnel.healthTimeout;
    watch.core = core;
    watch.run = run;
    watch.onEnded = [this, run](const Error& how) { tunnelEnded(run, how); };
    watch_ = core::TunnelWatch::start(std::move(watch));
    watchRun_ = run;
    watches_.add(watch_);

    json::Value processes = json::Value::array();
    for (const auto& p : processNames) processes.push_back(p);
    return ResultMap{
        {"success", true},   {"game", gameName},         {"processes", std::move(processes)},
        {"server", node},    {"is_running", true},        {"message", kConnectedMessage},
    };
}

Result<ResultMap> App::DisconnectGame() {
    std::lock_guard lock(mu);
    retireProber();  // first: the run's end is asked for, not news
    if (auto core = existingTunnelCore()) {  // without a supervisor nothing can be running
        if (auto stopped = core->Stop(); !stopped) return fail(kDisconnectError, stopped.error());
    }
    connectedGame.clear();
    targetNode.clear();
    return ResultMap{{"success", true}, {"message", kDisconnectedMessage}};
}

LiveStatsResponse App::GetLiveStats() {
    std::lock_guard lock(mu);
    LiveStatsResponse r;
    auto core = existingTunnelCore();
    r.IsConnected = core && core->IsRunning();
    r.UptimeSec = r.IsConnected ? core->GetUptimeSeconds() : 0;
    r.ConnectedGame = connectedGame;
    r.TargetNode = targetNode;
    if (r.IsConnected && lastConnect_) {  // what a page created again needs to show this connection
        r.ConnectedGameId = lastConnect_->gameId;
        r.ServerAddress = lastConnect_->serverAddress;
        r.ServerPort = lastConnect_->serverPort;
        r.HopPorts = lastConnect_->hopPorts;
        r.ProcessNames = lastConnect_->processNames;
    }
    r.PingMs = lastPingMs;
    const std::uint64_t run = r.IsConnected ? core->RunId() : 0;
    core::ProbeFigures figures;
    if (run && prober_ && proberRun_ == run) figures = prober_->figures();
    r.JitterMs = figures.jitterMs;
    r.ProbesSent = figures.sent;
    r.ProbesLost = figures.lost;
    r.PingHistory = std::move(figures.history);
    r.NodeAnswered = figures.answered;

    core::TunnelFigures tunnelFigures;
    if (run && watch_ && watchRun_ == run) tunnelFigures = watch_->figures();
    const core::TrafficFigures& t = tunnelFigures.traffic;
    r.TrafficKnown = t.known;
    r.GameConnections = t.connections;
    r.GameUploadBytes = t.uploadBytes;
    r.GameDownloadBytes = t.downloadBytes;
    r.GameUploadRate = t.uploadRate;
    r.GameDownloadRate = t.downloadRate;
    r.GameProcesses = t.processes;
    r.GameBypassConnections = t.bypassConnections;
    const core::TunnelHealth& h = tunnelFigures.health;
    r.TunnelChecked = h.checked;
    r.TunnelOk = h.ok;
    r.TunnelDelayMs = h.delayMs;
    r.TunnelFailures = h.failures;
    return r;
}

}  // namespace zelnor
