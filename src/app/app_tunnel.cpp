// The game tunnel: connect, disconnect, the live figures, and the watchdog that starts a
// core again when it ends by itself.
#include <algorithm>
#include <thread>

#include "app/app.h"
#include "base/text.h"
#include "json/json.h"
#include "platform/dns_servers.h"
#include "platform/loopback.h"
#include "platform/core_files.h"
#include "platform/path_text.h"
#include "platform/random.h"
#include "zelnor/build_settings.h"

namespace zelnor {
namespace {
constexpr const char* kConnectedMessage = "شتابدهنده با موفقیت فعال شد.";
constexpr const char* kDisconnectedMessage = "اتصال تانل با موفقیت قطع شد.";
constexpr const char* kConfigError = "خطا در تولید کانفیگ تانل";
constexpr const char* kStartError = "خطا در راهاندازی هسته تانل";
constexpr const char* kDisconnectError = "خطا در قطع سرویس";
constexpr const char* kCancelled = "the connection was ended while the core started";
constexpr const char* kNotReadyControl = "the core's control interface did not answer within ";
constexpr const char* kNotReadyAdapter = "the tunnel adapter %s did not appear within ";
constexpr const char* kRestartNote = "[%s] هسته تانل دوباره راه‌اندازی شد.";
constexpr const char* kCoreVersionNote = "[%s] نسخه هسته تانل: ";
constexpr const char* kHopRangeLeftOut = "[%s] بازه پورت نامعتبر سرور کنار گذاشته شد: ";


// Where the core's control interface listens for this run, and its secret (128 bits).
// Without either the run goes ahead without the interface: no traffic or health figures.
singbox::ControlAccess controlAccess() {
    auto port = platform::freeLoopbackPort();
    auto secret = platform::randomBytes(16);
    if (!port || !secret) return {};
    return {"127.0.0.1:" + std::to_string(*port), hexText(*secret)};
}
// What the page says when the tunnel ends for good, by the kind of failure.
std::string endedMessage(std::string_view kind, std::string_view version) {
    if (kind == "config") return core::configRefusedText(version);
    if (kind == "rights") return "برای ساختن کارت شبکه تانل، دسترسی مدیر سیستم لازم است.";
    if (kind == "core-missing")
        return "فایل هسته تانل پیدا نشد یا اجرا نمی‌شود؛ ممکن است آنتی‌ویروس آن را قرنطینه کرده باشد.";
    if (kind == "not-ready") return "هسته تانل در ۱۰ ثانیه آماده نشد.";
    if (kind == "port-taken") return "درگاه کنترل هسته تانل در اختیار برنامه دیگری است.";
    if (kind == "adapter-busy") return "کارت شبکه تانل هنوز در اختیار اتصال قبلی است.";
    if (kind == "unreachable") return "سرور تانل پاسخ نمی‌دهد.";
    return "هسته تانل چند بار پشت سر هم متوقف شد و اتصال برقرار نماند.";
}

std::string withTime(std::string_view format) {
    std::string line(format);
    line.replace(line.find("%s"), 2, platform::localTimeOfDay());
    return line;
}

std::int64_t unixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
// The core file that lacks the rights, then its last lines.
std::string rightsDetails(core::CoreManager& core) {
    const std::string file = core.GetSingboxPath();
    const std::string lines = core.LastOutput();
    return file.empty() ? lines : file + "\n" + lines;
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

bool App::cancelled(std::uint64_t generation) {
    std::lock_guard lock(mu);
    return generation_ != generation;
}

bool App::RestartAsAdministrator() {
    Shell* shell = ctx.load();
    return shell && shell->restartElevated();
}

Result<App::Started> App::startCore(const TunnelSession& s, std::uint64_t generation, bool freshPort) {
    auto core = tunnelCore();
    if (core->IsRunning()) {
        (void)core->Stop();
        std::this_thread::sleep_for(tunnel.restartPause);
    }
    // The document this core's release takes; one too old for it is refused before it starts.
    // A release that cannot be read gets the newest form, and the core's own verdict decides.
    const core::CoreVersion version = core->Version();
    if (version.tooOld())
        return fail(kStartError, Error(core::coreTooOldText(version.number()), "core-missing", "sing-box " + version.text));
    singbox::ConfigSettings settings = tunnel.config;
    settings.dialect = singbox::dialectFor(version.major, version.minor);
    // Where this release's "local" server would send lookups back into the TUN, the core asks
    // a server of the user's network directly (read now, while no TUN of ours stands).
    if (settings.dnsServer.empty() && !platform::localDnsAvoidsTunnel(version.major, version.minor)) {
        const auto servers = platform::physicalDnsServers(singbox::kTunDnsAddress);
        if (!servers.empty()) settings.dnsServer = servers.front();
    }
    core->Note(withTime(kCoreVersionNote) + (version.known() ? "sing-box " + version.text : "? (" + version.failure + ")"));
    auto adapterCheck = tunnel.adapterPresent ? tunnel.adapterPresent : platform::adapterPresent;
    // The interface's port was free when chosen; another program may take it before the core
    // listens. Then the core says so at once and a second port is tried.
    for (int attempt = freshPort ? 2 : 1;; ++attempt) {
        if (cancelled(generation)) return fail(kStartError, Error(kCancelled));
        const singbox::ControlAccess control = tunnel.controlInterface ? controlAccess() : singbox::ControlAccess{};
        auto path = singbox::GenerateConfig(s.node, s.port, s.password, s.processes, s.hopPorts, settings, control);
        if (!path) return fail(kConfigError, path.error());
        if (auto started = core->Start(*path); !started) {
            // A core that is not there: the details name the folder where it belongs, for the page to say.
            Error missing = started.error();
            if (missing.kind() == "core-missing" && !core->binDir().empty())
                missing.withKind("core-missing", platform::pathToUtf8(core->binDir()));
            return fail(kStartError, std::move(missing));
        }

        // Ready: the control interface answers and the adapter exists. A core that refuses its
        // configuration or cannot create the adapter ends instead, mostly at once.
        std::unique_ptr<core::ControlClient> client;
        if (!control.controller.empty())
            client = std::make_unique<core::ControlClient>(control.controller, control.secret, tunnel.healthTimeout);
        bool controlOk = !client, adapterOk = false;
        const auto deadline = core::Clock::now() + tunnel.readyLimit;
        std::optional<Error> ended;
        // Asked soon after the start and then less and less often: a core that is ready at
        // once is seen at once, a slow one is not asked in a busy loop.
        auto wait = std::min(std::chrono::milliseconds(1), tunnel.readyPoll);
        for (;;) {
            if ((ended = core->WatchStart(wait))) break;
            wait = std::min(wait * 2, tunnel.readyPoll);
            if (cancelled(generation)) {
                (void)core->Stop();
                return fail(kStartError, Error(kCancelled));
            }
            if (!controlOk) controlOk = client->answers();
            if (controlOk && !adapterOk) adapterOk = adapterCheck(singbox::kTunInterfaceName);
            if (controlOk && adapterOk) return Started{core->RunId(), control, version};
            if (core::Clock::now() >= deadline) {
                const std::string details = core->LastOutput();
                (void)core->Stop();  // with its configuration
                const std::string limit = std::to_string(tunnel.readyLimit.count() / 1000) + " s";
                std::string step = controlOk ? kNotReadyAdapter + limit : kNotReadyControl + limit;
                if (auto at = step.find("%s"); at != std::string::npos) step.replace(at, 2, singbox::kTunInterfaceName);
                return fail(kStartError, Error(step, "not-ready", details));
            }
        }
        std::string kind = core::classifyCoreEnd(ended->message());
        if (kind == "port-taken" && attempt == 1 && !control.controller.empty()) continue;
        if (kind.empty()) kind = "ended-at-once";
        if (kind == "config") {
            std::string details = core->LastOutput();
            if (version.known()) details = "sing-box " + version.text + "\n" + details;
            return fail(kStartError, Error(core::configRefusedText(version.number()), kind, details));
        }
        // Missing rights are given to a file: its path leads the details, for the page to name.
        if (kind == "rights") return fail(kStartError, Error(ended->message(), kind, rightsDetails(*core)));
        return fail(kStartError, Error(ended->message(), kind, core->LastOutput()));
    }
}

void App::watchRun(const Started& started) {
    auto core = tunnelCore();
    const std::uint64_t run = started.run;
    core::Prober::Options probe;
    probe.host = session_.node;
    probe.port = session_.port;
    probe.interval = tunnel.probeInterval;
    probe.limit = std::chrono::seconds(2);
    probe.measure = tunnel.measure;
    probe.runIsCurrent = [core, run] { return core->RunId() == run; };
    probe.onMeasured = [this](core::Prober& p, std::int64_t ms) {
        std::lock_guard l(mu);
        if (p.stopped()) return;
        lastPingMs = ms;
        pingMeasured_ = true;
        lastDirectAnswer_ = core::Clock::now();
    };
    prober_ = core::Prober::start(std::move(probe));
    proberRun_ = run;
    probers_.add(prober_);

    core::TunnelWatch::Options watch;
    watch.controller = started.control.controller;
    watch.secret = started.control.secret;
    watch.nodeTag = singbox::kNodeTag;
    watch.testUrl = tunnel.healthCheckUrl.empty() ? std::string(settings::HealthCheckUrl) : tunnel.healthCheckUrl;
    watch.gameProcesses = session_.processes;
    watch.pollInterval = tunnel.trafficInterval;
    watch.checkInterval = tunnel.healthInterval;
    watch.testTimeout = tunnel.healthTimeout;
    watch.settle = tunnel.settle;
    watch.settleMax = tunnel.settleMax;
    watch.core = core;
    watch.run = run;
    watch.onEnded = [this, run](const Error& how) { tunnelEnded(run, how); };
    watch.onUnhealthy = [this, run](bool afterChange) { unhealthy(run, afterChange); };
    watch.directFails = [this] {
        std::lock_guard l(mu);
        // No answer over the last three probes (and the time one may take).
        const auto window = 3 * tunnel.probeInterval + std::chrono::seconds(2);
        return lastDirectAnswer_ == core::Clock::time_point{} || core::Clock::now() - lastDirectAnswer_ > window;
    };
    watch_ = core::TunnelWatch::start(std::move(watch));
    watchRun_ = run;
    watches_.add(watch_);
    upSince_ = core::Clock::now();
    lastControl_ = started.control;
    setTunnelState("connected", "ready");
}

std::string App::tunnelStateNow() {
    // The core's exit is seen before its watch has its last words: from then on the run is over.
    if (tunnelState_ == "connected") {
        auto core = existingTunnelCore();
        if (!core || !core->IsRunning() || (watchRun_ && core->RunId() != watchRun_)) return "reconnecting";
    }
    return tunnelState_;
}

void App::tunnelEnded(std::uint64_t run, const Error& how) {
    std::optional<std::string> ended;
    {
        std::lock_guard lock(mu);
        if (watchRun_ != run) return;  // stopped on request, or replaced
        retireProber();
        auto core = tunnelCore();
        const std::string kind = core::classifyCoreEnd(how.message());
        // A run that stayed up long enough was healthy: this death counts its tries anew.
        if (core::Clock::now() - upSince_ >= tunnel.restarts.healthyReset) {
            reconnectAttempt_ = 0;
            waitedForAdapter_ = false;
        }
        core->Note(how.message());
        ended = scheduleRestart(kind, kind == "rights" ? rightsDetails(*core) : core->LastOutput());
    }
    emitEnded(ended);
    // A page that shows the connection says at once that it is being made again.
    if (!ended)
        if (Shell* shell = ctx.load()) shell->emit("connection-changed", "[]");
}

std::optional<std::string> App::scheduleRestart(const std::string& kind, const std::string& details) {
    // A start that failed at once or was not ready in time is one more try like any other.
    const std::string restartKind = kind == "ended-at-once" || kind == "not-ready" ? "" : kind;
    const core::RestartStep step =
        core::nextRestart(tunnel.restarts, restartKind, reconnectAttempt_, waitedForAdapter_);
    if (step.giveUp) return giveUp(kind.empty() ? "other" : kind, details);
    if (restartKind == "adapter-busy") waitedForAdapter_ = true;
    ++reconnectAttempt_;
    setTunnelState("reconnecting", kind.empty() ? "other" : kind);
    const std::uint64_t generation = generation_;
    restarts_.after(step.wait, [this, generation, port = step.newControlPort] { restartCore(generation, port); });
    return std::nullopt;
}

std::string App::giveUp(const std::string& kind, const std::string& details) {
    retireProber();
    setTunnelState("ended", kind);
    reconnectAttempt_ = 0;
    sessionStartedAtMs_ = 0;
    json::Value info = json::Value::object();
    info["kind"] = kind;
    info["details"] = json::sanitizeUtf8(details);
    info["can_elevate"] = kind == "rights" && platform::kCanElevate;
    info["game"] = session_.game;
    info["game_id"] = session_.gameId;
    info["server"] = session_.node;
    json::Value args = json::Value::array();
    args.push_back(endedMessage(kind, coreVersion_));
    args.push_back(std::move(info));
    return json::write(args);
}

void App::emitEnded(const std::optional<std::string>& args) {
    if (!args) return;
    if (Shell* shell = ctx.load()) shell->emit("tunnel-ended", *args);
}

void App::restartCore(std::uint64_t generation, bool newPort) {
    std::unique_lock serial(startMu_);
    TunnelSession s;
    {
        std::lock_guard lock(mu);
        if (generation_ != generation) return;  // a disconnect, a new connection or the end came first
        s = session_;
    }
    auto started = startCore(s, generation, newPort);
    std::optional<std::string> ended;
    {
        std::lock_guard lock(mu);
        if (generation_ != generation) {
            // Ended while this start went on: nothing of it may stay.
            if (started) (void)tunnelCore()->Stop();
            return;
        }
        if (started) {
            ++coreRestarts_;
            coreVersion_ = started->version.number();
            connectedGame = s.game;
            targetNode = s.node;
            watchRun(*started);
            tunnelCore()->Note(withTime(kRestartNote));
        } else {
            tunnelCore()->Note(started.error().message());
            ended = scheduleRestart(started.error().kind(), started.error().details());
        }
    }
    emitEnded(ended);
}

void App::unhealthy(std::uint64_t run, bool afterNetworkChange) {
    std::lock_guard lock(mu);
    if (watchRun_ != run || tunnelState_ != "connected") return;
    if (!afterNetworkChange) {
        if (healthRestartUsed_) {
            // Restarting did not mend it: offer the server that answers best, never switch alone.
            offerBestServer();
            return;
        }
        healthRestartUsed_ = true;
    }
    // The core stays up but carries nothing: start it again through the watchdog.
    retireProber();
    ++reconnectAttempt_;
    setTunnelState("reconnecting", afterNetworkChange ? "network-change" : "unhealthy");
    const std::uint64_t generation = generation_;
    restarts_.after(std::chrono::milliseconds(0), [this, generation] { restartCore(generation, false); });
}

void App::offerBestServer() {
    const ServerNode* best = nullptr;
    for (const ServerNode& n : knownServers) {
        const std::string& address = n.ServerIP.empty() ? n.Host : n.ServerIP;
        if (address.empty() || address == session_.node || n.PingMs <= 0) continue;
        if (!best || n.PingMs < best->PingMs) best = &n;
    }
    if (!best) return;
    bestServer_ = best->ServerIP.empty() ? best->Host : best->ServerIP;
    bestServerName_ = best->Name;
}

void App::networkEvent(const platform::NetworkEvent& e) {
    // Our own adapter coming and going is no change of the user's network.
    if (e.adapter == singbox::kTunInterfaceName) return;
    std::lock_guard lock(mu);
    if (tunnelState_ == "connected" && watch_) watch_->networkChanged();
}

void App::stopTunnel(bool forget) {
    std::unique_ptr<platform::NetworkWatch> watch;
    {
        std::lock_guard lock(mu);
        ++generation_;  // pending and running restarts see they are stale
        restarts_.cancel();
        retireProber();  // first: the run's end is asked for, not news
        setTunnelState("idle", "disconnect");
        reconnectAttempt_ = 0;
        coreRestarts_ = 0;
        sessionStartedAtMs_ = 0;
        bestServer_.clear();
        bestServerName_.clear();
        if (forget) {
            connectedGame.clear();
            targetNode.clear();
        }
        watch = std::move(networkWatch_);
    }
    watch.reset();  // its thread may be waiting for mu
}

void App::endTunnelSession() {
    stopTunnel();
    std::lock_guard serial(startMu_);  // a start under way sees it is stale and ends its core
    if (auto core = existingTunnelCore()) (void)core->Stop();
}

Result<ResultMap> App::ConnectGame(std::int64_t gameId, std::string gameName, std::vector<std::string> processNames,
                                   std::string serverAddress, std::int64_t serverPort, std::string hopPorts) {
    return connect({gameId, std::move(gameName), std::move(processNames), std::move(serverAddress), serverPort,
                    std::move(hopPorts)},
                   std::nullopt);
}

Result<ResultMap> App::connect(LastConnect asked, std::optional<std::uint64_t> forAccount) {
    ++connecting_;
    struct Done {
        std::atomic<int>& n;
        ~Done() { --n; }
    } done{connecting_};
    if (forAccount) {
        std::lock_guard lock(mu);
        if (account_ != *forAccount) return fail(kStartError, Error(kCancelled));  // signed out meanwhile
    }
    stopTunnel(false);  // first: a pending restart of the last connection must not start late
    std::unique_lock serial(startMu_);
    auto core = tunnelCore();
    TunnelSession s;
    s.gameId = asked.gameId;
    s.game = asked.gameName;
    s.processes = asked.processNames.empty() ? std::vector<std::string>{"cs2.exe", "csgo.exe"} : asked.processNames;
    s.node = asked.serverAddress.empty() ? tunnel.config.defaultServer : asked.serverAddress;
    s.port = asked.serverPort > 0 ? asked.serverPort : 443;
    s.hopPorts = asked.hopPorts;
    const std::string hopPorts = asked.hopPorts;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mu);
        if (forAccount && account_ != *forAccount) return fail(kStartError, Error(kCancelled));
        generation = ++generation_;
        retireProber();
        s.account = std::string(trimSpace(userToken));
        s.password = userToken.empty() ? std::string(settings::GuestToken) : userToken;
        pingMeasured_ = false;  // lastPingMs is another connection's until the node answers
        session_ = s;
        setTunnelState("connecting", "connect");
        coreRestarts_ = 0;
        reconnectAttempt_ = 0;
        waitedForAdapter_ = false;
        healthRestartUsed_ = false;
        bestServer_.clear();
        bestServerName_.clear();
        sessionStartedAtMs_ = unixMs();
    }

    for (const std::string& piece : singbox::ParseHopPorts(hopPorts).refused)
        core->Note(withTime(kHopRangeLeftOut) + json::sanitizeUtf8(piece.substr(0, 64)));

    auto started = startCore(s, generation);
    std::lock_guard lock(mu);
    if (generation_ != generation) {
        if (started) (void)core->Stop();
        return fail(kStartError, Error(kCancelled));
    }
    if (!started) {
        setTunnelState("idle", started.error().kind().empty() ? "start-failed" : started.error().kind());
        sessionStartedAtMs_ = 0;
        return std::unexpected(started.error());
    }
    connectedGame = s.game;
    targetNode = s.node;
    coreVersion_ = started->version.number();
    lastConnect_ = std::move(asked);
    watchRun(*started);
    if (!networkWatch_) {
        auto sink = [this](const platform::NetworkEvent& e) { networkEvent(e); };
        networkWatch_ = tunnel.watchNetwork ? tunnel.watchNetwork(sink) : platform::watchNetwork(sink);
    }

    json::Value processes = json::Value::array();
    for (const auto& p : s.processes) processes.push_back(p);
    return ResultMap{
        {"success", true},   {"game", s.game},     {"processes", std::move(processes)},
        {"server", s.node},  {"is_running", true}, {"message", kConnectedMessage},
        {"core_version", started->version.text},
    };
}

Result<ResultMap> App::DisconnectGame() {
    stopTunnel();
    std::lock_guard serial(startMu_);
    if (auto core = existingTunnelCore()) {  // without a supervisor nothing can be running
        if (auto stopped = core->Stop(); !stopped) return fail(kDisconnectError, stopped.error());
    }
    return ResultMap{{"success", true}, {"message", kDisconnectedMessage}};
}

LiveStatsResponse App::GetLiveStats() {
    // Someone looks: the connection list is read for them, and only then (never for the tray).
    std::shared_ptr<core::TunnelWatch> looked;
    {
        std::lock_guard lock(mu);
        looked = watch_;
    }
    if (looked) looked->look();
    std::lock_guard lock(mu);
    LiveStatsResponse r;
    auto core = existingTunnelCore();
    r.IsConnected = core && core->IsRunning();
    r.UptimeSec = r.IsConnected ? core->GetUptimeSeconds() : 0;
    r.ConnectedGame = connectedGame;
    r.TargetNode = targetNode;
    if ((r.IsConnected || tunnelStateNow() == "reconnecting") && lastConnect_) {  // what a page created again needs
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
    r.TunnelState = tunnelStateNow();
    r.CoreRestarts = coreRestarts_;
    // A core seen ending is the next try's, before the watchdog has counted it.
    if (r.TunnelState == "reconnecting")
        r.ReconnectAttempt = tunnelState_ == "reconnecting" ? reconnectAttempt_ : reconnectAttempt_ + 1;
    r.BestServer = bestServer_;
    r.BestServerName = json::sanitizeUtf8(bestServerName_.substr(0, 128));
    r.SessionStartedAtMs = sessionStartedAtMs_;
    return r;
}

}  // namespace zelnor
