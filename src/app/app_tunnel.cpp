// The game tunnel: connect, disconnect and the live figures.
#include <thread>

#include "app/app.h"
#include "zelnor/build_settings.h"

namespace zelnor {
namespace {
constexpr const char* kConnectedMessage = "شتابدهنده با موفقیت فعال شد.";
constexpr const char* kDisconnectedMessage = "اتصال تانل با موفقیت قطع شد.";
constexpr const char* kConfigError = "خطا در تولید کانفیگ تانل";
constexpr const char* kStartError = "خطا در راهاندازی هسته تانل";
constexpr const char* kDisconnectError = "خطا در قطع سرویس";
}  // namespace

std::shared_ptr<core::CoreManager> App::tunnelCore() { return tunnel.core ? tunnel.core : core::GetCoreManager(); }

std::shared_ptr<core::CoreManager> App::existingTunnelCore() {
    return tunnel.core ? tunnel.core : core::ExistingCoreManager();
}

void App::retireProber() {
    if (prober_) prober_->stop();
    prober_.reset();
    proberRun_ = 0;
}

Result<ResultMap> App::ConnectGame(std::int64_t /*gameId*/, std::string gameName, std::vector<std::string> processNames,
                                   std::string serverAddress, std::int64_t serverPort, std::string hopPorts) {
    std::lock_guard lock(mu);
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

    auto path = singbox::GenerateConfig(node, port, password, processNames, hopPorts, tunnel.config);
    if (!path) return fail(kConfigError, path.error());
    if (auto started = core->Start(*path); !started) return fail(kStartError, started.error());
    // A core that refuses its configuration or cannot create the adapter ends at once.
    if (auto ended = core->WatchStart(tunnel.startWatch)) return fail(kStartError, *ended);

    connectedGame = gameName;
    targetNode = node;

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

    json::Value processes = json::Value::array();
    for (const auto& p : processNames) processes.push_back(p);
    return ResultMap{
        {"success", true},   {"game", gameName},         {"processes", std::move(processes)},
        {"server", node},    {"is_running", true},        {"message", kConnectedMessage},
    };
}

Result<ResultMap> App::DisconnectGame() {
    std::lock_guard lock(mu);
    if (auto core = existingTunnelCore()) {  // without a supervisor nothing can be running
        if (auto stopped = core->Stop(); !stopped) return fail(kDisconnectError, stopped.error());
    }
    retireProber();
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
    r.PingMs = lastPingMs;
    core::ProbeFigures figures;
    if (r.IsConnected && prober_ && proberRun_ == core->RunId()) figures = prober_->figures();
    r.JitterMs = figures.jitterMs;
    r.ProbesSent = figures.sent;
    r.ProbesLost = figures.lost;
    r.PingHistory = std::move(figures.history);
    return r;
}

}  // namespace zelnor
