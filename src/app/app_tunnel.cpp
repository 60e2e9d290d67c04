// The game tunnel: connect, disconnect, the live figures, and the watchdog that starts a
// core again when it ends by itself.
#include <algorithm>
#include <thread>

#include "app/app.h"
#include "base/text.h"
#include "json/json.h"
#include "platform/core_files.h"
#include "platform/loopback.h"
#include "zelnor/build_settings.h"

namespace zelnor {
namespace {
constexpr const char* kConnectedMessage = "شتابدهنده با موفقیت فعال شد.";
constexpr const char* kDisconnectedMessage = "اتصال تانل با موفقیت قطع شد.";
constexpr const char* kDisconnectError = "خطا در قطع سرویس";
constexpr const char* kRestartNote = "[%s] هسته تانل دوباره راه‌اندازی شد.";
constexpr const char* kServiceNotUsed = "[%s] سرویس اتصال به کار نرفت: ";
constexpr const char* kHopRangeLeftOut = "[%s] بازه پورت نامعتبر سرور کنار گذاشته شد: ";


// What the page says when the tunnel ends for good, by the kind of failure.
std::string endedMessage(std::string_view kind, std::string_view version) {
    // The refusal text names the version of the core that was last started, as giveUp passes
    // coreVersion_.
    if (kind == "config") return core::configRefusedText(version);
    if (kind == "rights") return "برای ساختن کارت شبکه تانل، دسترسی مدیر سیستم لازم است.";
    if (kind == "core-missing")
        return "فایل هسته تانل پیدا نشد یا اجرا نمی‌شود؛ ممکن است آنتی‌ویروس آن را قرنطینه کرده باشد.";
    if (kind == "not-ready") return "هسته تانل در ۱۰ ثانیه آماده نشد.";
    if (kind == "port-taken") return "درگاه کنترل هسته تانل در اختیار برنامه دیگری است.";
    if (kind == "adapter-busy") return "کارت شبکه تانل هنوز در اختیار اتصال قبلی است.";
    if (kind == "unreachable") return "سرور تانل پاسخ نمی‌دهد.";
    if (kind == "service")
        return "سرویس اتصال، اتصال را پایان داد (سرویس متوقف شد یا مدیر سیستم اتصال را قطع کرد). می‌توانید دوباره وصل شوید.";
    // Every kind not listed above lands here, including "other" and "ended-at-once".
    return "هسته تانل چند بار پشت سر هم متوقف شد و اتصال برقرار نماند.";
}

// This is wall-clock time, used for sessionStartedAtMs_ and for the uptime of a tunnel run by the
// service.
std::int64_t unixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// An injected tunnel.core takes precedence over the shared supervisor.
std::shared_ptr<core::CoreManager> App::tunnelCore() { return tunnel.core ? tunnel.core : core::GetCoreManager(); }

std::shared_ptr<core::CoreManager> App::existingTunnelCore() {
    // Unlike tunnelCore, this can return null, and each shown caller checks for that.
    return tunnel.core ? tunnel.core : core::ExistingCoreManager();
}

// Every shown caller holds mu. Zeroing proberRun_ and watchRun_ makes callbacks still in flight
// for the old run (tunnelEnded, unhealthy, the figure reads) see a mismatch and do nothing.
void App::retireProber() {
    if (prober_) prober_->stop();
    prober_.reset();
    proberRun_ = 0;
    if (watch_) watch_->stop();
    watch_.reset();
    watchRun_ = 0;
}

// This takes mu itself, so startCore is called outside mu at each shown caller. Each increment of
// generation_ by stopTunnel or connect makes a start in progress report itself cancelled.
bool App::cancelled(std::uint64_t generation) {
    std::lock_guard lock(mu);
    return generation_ != generation;
}

bool App::RestartAsAdministrator() {
    Shell* shell = ctx.load();
    return shell && shell->restartElevated();
}

Result<App::Started> App::startCore(const TunnelSession& s, std::uint64_t generation, bool freshPort) {
    core::StartSettings settings;
    settings.config = tunnel.config;
    settings.controlInterface = tunnel.controlInterface;
    settings.restartPause = tunnel.restartPause;
    settings.readyLimit = tunnel.readyLimit;
    settings.readyPoll = tunnel.readyPoll;
    settings.healthTimeout = tunnel.healthTimeout;
    settings.adapterPresent = tunnel.adapterPresent;
    const core::TunnelTarget target{s.processes, s.node, s.port, s.hopPorts, s.password};
    // freshPort comes from the restart plan, which can ask for a new control port after a run
    // ended.
    return core::startTunnelCore(*tunnelCore(), target, settings, freshPort,
                                 [this, generation] { return cancelled(generation); });
}

// This is called with mu held, by connect and restartCore.
void App::watchRun(const Started& started) {
    auto core = tunnelCore();
    const std::uint64_t run = started.run;
    core::Prober::Options probe;
    probe.host = session_.node;
    probe.port = session_.port;
    probe.interval = tunnel.probeInterval;
    probe.limit = std::chrono::seconds(2);
    probe.measure = tunnel.measure;
    // Probes of a replaced run stop counting as soon as the core's RunId moves on.
    probe.runIsCurrent = [core, run] { return core->RunId() == run; };
    probe.onMeasured = [this](core::Prober& p, std::int64_t ms) {
        std::lock_guard l(mu);
        // A measurement that arrives after the prober was stopped is dropped, so a retired run
        // can't overwrite the new run's ping.
        if (p.stopped()) return;
        lastPingMs = ms;
        pingMeasured_ = true;
        lastDirectAnswer_ = core::Clock::now();
    };
    prober_ = core::Prober::start(std::move(probe));
    proberRun_ = run;
    probers_.add(prober_);

    // An empty health-check URL in tunnel falls back to the built-in one.
    auto watch = core::watchOptions(
        core, started, session_.processes,
        {tunnel.healthCheckUrl.empty() ? std::string(settings::HealthCheckUrl) : tunnel.healthCheckUrl,
         tunnel.trafficInterval, tunnel.healthInterval, tunnel.healthTimeout});
    watch.settle = tunnel.settle;
    watch.settleMax = tunnel.settleMax;
    // Each callback carries its run, so a watch that ends after being replaced is ignored through
    // the watchRun_ check.
    watch.onEnded = [this, run](const Error& how) { tunnelEnded(run, how); };
    watch.onUnhealthy = [this, run](bool afterChange) { unhealthy(run, afterChange); };
    watch.directFails = [this] {
        std::lock_guard l(mu);
        // No answer over the last three probes (and the time one may take).
        const auto window = 3 * tunnel.probeInterval + std::chrono::seconds(2);
        // A default time_point means the node has never answered on this connection. For example,
        // with probeInterval 5 s the window is 17 s.
        return lastDirectAnswer_ == core::Clock::time_point{} || core::Clock::now() - lastDirectAnswer_ > window;
    };
    watch_ = core::TunnelWatch::start(std::move(watch));
    watchRun_ = run;
    watches_.add(watch_);
    // upSince_ lets tunnelEnded tell a run that stayed up from one that died soon after starting.
    upSince_ = core::Clock::now();
    // lastControl_ is kept so that the report can hide its secret.
    lastControl_ = started.control;
    setTunnelState("connected", "ready");
}

std::string App::tunnelStateNow() {
    // The core's exit is seen before its watch has its last words: from then on the run is over.
    if (tunnelState_ == "connected" && !serviceLink_) {
        auto core = existingTunnelCore();
        // A non-zero watchRun_ that differs from the core's RunId means the watched run has
        // already been replaced.
        if (!core || !core->IsRunning() || (watchRun_ && core->RunId() != watchRun_)) return "reconnecting";
    }
    return tunnelState_;
}

void App::tunnelEnded(std::uint64_t run, const Error& how) {
    std::optional<std::string> ended;
    {
        std::lock_guard lock(mu);
        // retireProber zeroes watchRun_, so a watch stopped on purpose never reaches the restart
        // logic.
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
        // A "rights" end gets the rights details, and any other end gets the core's last output.
        // scheduleRestart returns text only when it gives up.
        ended = scheduleRestart(kind, kind == "rights" ? core::rightsDetails(*core) : core->LastOutput());
    }
    // The event is sent after mu is released.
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
    // Once set, this stays true until a run lives past healthyReset or a new connect. nextRestart
    // gets it on every later decision, so it knows the adapter wait was already used.
    if (restartKind == "adapter-busy") waitedForAdapter_ = true;
    ++reconnectAttempt_;
    setTunnelState("reconnecting", kind.empty() ? "other" : kind);
    // The captured generation makes the delayed restart return at once if stopTunnel or a new
    // connect came first.
    const std::uint64_t generation = generation_;
    restarts_.after(step.wait, [this, generation, port = step.newControlPort] { restartCore(generation, port); });
    return std::nullopt;
}

std::string App::giveUp(const std::string& kind, const std::string& details) {
    // giveUp is called with mu held, by scheduleRestart and askService.
    retireProber();
    setTunnelState("ended", kind);
    reconnectAttempt_ = 0;
    sessionStartedAtMs_ = 0;
    json::Value info = json::Value::object();
    info["kind"] = kind;
    info["details"] = json::sanitizeUtf8(details);
    // can_elevate is true only for a rights failure on a platform that can restart elevated.
    info["can_elevate"] = kind == "rights" && platform::kCanElevate;
    info["game"] = session_.game;
    info["game_id"] = session_.gameId;
    info["server"] = session_.node;
    json::Value args = json::Value::array();
    // The page receives a two-element array: the text for the kind, then the details object.
    args.push_back(endedMessage(kind, coreVersion_));
    args.push_back(std::move(info));
    return json::write(args);
}

void App::emitEnded(const std::optional<std::string>& args) {
    // Nothing is sent when a restart was scheduled instead of giving up.
    if (!args) return;
    if (Shell* shell = ctx.load()) shell->emit("tunnel-ended", *args);
}

void App::restartCore(std::uint64_t generation, bool newPort) {
    // startMu_ lets only one core start run at a time, across connect, restartCore, DisconnectGame
    // and endTunnelSession.
    std::unique_lock serial(startMu_);
    TunnelSession s;
    {
        std::lock_guard lock(mu);
        if (generation_ != generation) return;  // a disconnect, a new connection or the end came first
        // The session is copied under mu and started outside it, because cancelled() takes mu
        // during the start.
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
            tunnelCore()->Note(core::withTime(kRestartNote));
        } else {
            tunnelCore()->Note(started.error().message());
            // A failed restart feeds its kind back into scheduleRestart, which either plans the
            // next try or gives up with that kind.
            ended = scheduleRestart(started.error().kind(), started.error().details());
        }
    }
    emitEnded(ended);
}

void App::unhealthy(std::uint64_t run, bool afterNetworkChange) {
    std::lock_guard lock(mu);
    // Stale runs are ignored, and so are states other than connected, such as reconnecting after a
    // restart was already scheduled.
    if (watchRun_ != run || tunnelState_ != "connected") return;
    if (!afterNetworkChange) {
        // A health failure without a network change gets one restart per connection, and the next
        // one only produces an offer. A network change always restarts and does not use up that
        // one restart.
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
    // No wait here, unlike the plan nextRestart makes after a core ends.
    restarts_.after(std::chrono::milliseconds(0), [this, generation] { restartCore(generation, false); });
}

// This is called with mu held, from unhealthy.
void App::offerBestServer() {
    const ServerNode* best = nullptr;
    for (const ServerNode& n : knownServers) {
        const std::string& address = n.ServerIP.empty() ? n.Host : n.ServerIP;
        // The current node and servers without a positive ping are skipped. For example, with
        // pings 40, 25 and 0 ms, the 25 ms server is chosen.
        if (address.empty() || address == session_.node || n.PingMs <= 0) continue;
        if (!best || n.PingMs < best->PingMs) best = &n;
    }
    // With no candidate, any earlier offer is left unchanged.
    if (!best) return;
    bestServer_ = best->ServerIP.empty() ? best->Host : best->ServerIP;
    bestServerName_ = best->Name;
}

void App::networkEvent(const platform::NetworkEvent& e) {
    // Our own adapter coming and going is no change of the user's network.
    if (e.adapter == singbox::kTunInterfaceName) return;
    std::lock_guard lock(mu);
    // Changes that arrive while connecting or reconnecting are not passed to a watch.
    if (tunnelState_ == "connected" && watch_) watch_->networkChanged();
}

void App::stopTunnel(bool forget) {
    std::unique_ptr<platform::NetworkWatch> watch;
    std::shared_ptr<tunnelsvc::Link> link;
    {
        std::lock_guard lock(mu);
        // Each increment makes pending and running restarts, and any start in progress, see that
        // they are stale.
        ++generation_;  // pending and running restarts see they are stale
        restarts_.cancel();
        serviceChecks_.cancel();
        retireProber();  // first: the run's end is asked for, not news
        setTunnelState("idle", "disconnect");
        reconnectAttempt_ = 0;
        coreRestarts_ = 0;
        sessionStartedAtMs_ = 0;
        bestServer_.clear();
        bestServerName_.clear();
        // connect passes false, so the page keeps the old game and server names until a new start
        // succeeds.
        if (forget) {
            connectedGame.clear();
            targetNode.clear();
        }
        // The watch and link are moved out under mu and released only after it is unlocked.
        watch = std::move(networkWatch_);
        link = std::move(serviceLink_);
        serviceState_.clear();
    }
    watch.reset();  // its thread may be waiting for mu
    if (link) {
        // Asked, so that the answer waits for the core's end; closing the link would end it too.
        std::lock_guard ask(serviceMu_);
        (void)link->ask(tunnelsvc::Disconnect{});
    }
}

void App::endTunnelSession() {
    stopTunnel();
    // Waiting here for a start in progress means the Stop below can't run before that start has
    // ended its own core.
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
    // connecting_ stays raised on every return path, through Done's destructor. The tray reads it
    // to show a connect in progress.
    ++connecting_;
    struct Done {
        std::atomic<int>& n;
        ~Done() { --n; }
    } done{connecting_};
    if (forAccount) {
        std::lock_guard lock(mu);
        // Only the tray's reconnect passes an account, and this check runs again under mu after
        // stopTunnel.
        if (account_ != *forAccount) return fail(core::kStartError, Error(core::kStartCancelled));  // signed out meanwhile
    }
    stopTunnel(false);  // first: a pending restart of the last connection must not start late
    std::unique_lock serial(startMu_);
    auto core = tunnelCore();
    TunnelSession s;
    s.gameId = asked.gameId;
    s.game = asked.gameName;
    // The defaults are the two listed process names, the configured default server, and port 443
    // for a zero or negative port.
    s.processes = asked.processNames.empty() ? std::vector<std::string>{"cs2.exe", "csgo.exe"} : asked.processNames;
    s.node = asked.serverAddress.empty() ? tunnel.config.defaultServer : asked.serverAddress;
    s.port = asked.serverPort > 0 ? asked.serverPort : 443;
    s.hopPorts = asked.hopPorts;
    const std::string hopPorts = asked.hopPorts;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mu);
        if (forAccount && account_ != *forAccount) return fail(core::kStartError, Error(core::kStartCancelled));
        // This new generation makes any earlier start or restart stale.
        generation = ++generation_;
        retireProber();
        // The account is trimmed, while the password is the token exactly as stored. The guest
        // token is used only when no user token exists.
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

    // Each refused hop range is noted in the core log, cut to 64 bytes first.
    for (const std::string& piece : singbox::ParseHopPorts(hopPorts).refused)
        core->Note(core::withTime(kHopRangeLeftOut) + json::sanitizeUtf8(piece.substr(0, 64)));
    // When the service can be reached and greets us, the tunnel is started there and no core is
    // started here.
    if (auto link = openService()) return connectViaService(std::move(link), s, generation, std::move(asked));

    auto started = startCore(s, generation);
    std::lock_guard lock(mu);
    if (generation_ != generation) {
        if (started) (void)core->Stop();
        return fail(core::kStartError, Error(core::kStartCancelled));
    }
    if (!started) {
        // A start error without a kind is recorded as "start-failed".
        setTunnelState("idle", started.error().kind().empty() ? "start-failed" : started.error().kind());
        sessionStartedAtMs_ = 0;
        return std::unexpected(started.error());
    }
    connectedGame = s.game;
    targetNode = s.node;
    coreVersion_ = started->version.number();
    // lastConnect_ is replaced only on success. The tray's reconnect and GetLiveStats use it.
    lastConnect_ = std::move(asked);
    watchRun(*started);
    // stopTunnel at the top of connect always moved the previous watch out, so a fresh one starts
    // here for each local connection.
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
        // A failed stop of the core is passed to the page as an error. The tunnel state has
        // already been reset by stopTunnel.
        if (auto stopped = core->Stop(); !stopped) return fail(kDisconnectError, stopped.error());
    }
    return ResultMap{{"success", true}, {"message", kDisconnectedMessage}};
}

LiveStatsResponse App::GetLiveStats() {
    // Someone looks: the connection list is read for them, and only then (never for the tray).
    std::shared_ptr<core::TunnelWatch> looked;
    LiveStatsResponse r;
    {
        std::lock_guard lock(mu);
        looked = watch_;
    }
    // look() and askService run outside mu. askService takes serviceMu_ first and then mu.
    if (looked) looked->look();
    if (auto link = [&] { std::lock_guard lock(mu); return serviceLink_; }()) askService(&r, link);
    std::lock_guard lock(mu);
    auto core = existingTunnelCore();
    r.IsConnected = tunnelRunning();
    // Uptime through the service is counted from sessionStartedAtMs_. For example, a start 90,500
    // ms ago gives 90.
    if (serviceLink_)
        r.UptimeSec = r.IsConnected && sessionStartedAtMs_ ? (unixMs() - sessionStartedAtMs_) / 1000 : 0;
    else
        r.UptimeSec = r.IsConnected ? core->GetUptimeSeconds() : 0;
    r.ConnectedGame = connectedGame;
    r.TargetNode = targetNode;
    // While a reconnect is under way, the page still receives what it needs to show the connection
    // again.
    if ((r.IsConnected || tunnelStateNow() == "reconnecting") && lastConnect_) {  // what a page created again needs
        r.ConnectedGameId = lastConnect_->gameId;
        r.ServerAddress = lastConnect_->serverAddress;
        r.ServerPort = lastConnect_->serverPort;
        r.HopPorts = lastConnect_->hopPorts;
        r.ProcessNames = lastConnect_->processNames;
    }
    r.PingMs = lastPingMs;
    // A run of 0, for the service or when nothing is connected, leaves the probe and traffic
    // figures at their defaults.
    const std::uint64_t run = r.IsConnected && !serviceLink_ ? core->RunId() : 0;
    core::ProbeFigures figures;
    // Figures are taken only from a prober of the current run, never from a replaced one.
    if (run && prober_ && proberRun_ == run) figures = prober_->figures();
    r.JitterMs = figures.jitterMs;
    r.ProbesSent = figures.sent;
    r.ProbesLost = figures.lost;
    r.PingHistory = std::move(figures.history);
    r.NodeAnswered = figures.answered;

    core::TunnelFigures tunnelFigures;
    if (run && watch_ && watchRun_ == run) tunnelFigures = watch_->figures();
    const core::TrafficFigures& t = tunnelFigures.traffic;
    if (!serviceLink_) {  // else the service's figures are in already
        r.TrafficKnown = t.known;
        r.GameConnections = t.connections;
        r.GameUploadBytes = t.uploadBytes;
        r.GameDownloadBytes = t.downloadBytes;
        r.GameUploadRate = t.uploadRate;
        r.GameDownloadRate = t.downloadRate;
        r.GameProcesses = t.processes;
        r.GameBypassConnections = t.bypassConnections;
    }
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
    // The offered name is cut to 128 bytes, then any broken UTF-8 from the cut is sanitized.
    r.BestServerName = json::sanitizeUtf8(bestServerName_.substr(0, 128));
    r.SessionStartedAtMs = sessionStartedAtMs_;
    return r;
}

bool App::tunnelRunning() {
    // With a service link, the service's last reported state decides, and the local core is
    // ignored.
    if (serviceLink_) return serviceState_ == "connected" || serviceState_ == "connecting";
    auto core = existingTunnelCore();
    return core && core->IsRunning();
}

std::shared_ptr<tunnelsvc::Link> App::openService() {
    if (!tunnel.service) return nullptr;
    auto link = tunnel.service();
    if (!link) return nullptr;  // none installed, or stopped: the core is started here
    std::lock_guard ask(serviceMu_);
    // The greeting is sent under serviceMu_, like every other question on a link.
    if (auto hello = tunnelsvc::greet(**link); !hello) {
        // There, but of another version (or refusing us): started here, and said in the log.
        tunnelCore()->Note(core::withTime(kServiceNotUsed) + hello.error().message());
        return nullptr;
    }
    return std::shared_ptr<tunnelsvc::Link>(std::move(*link));
}

Result<ResultMap> App::connectViaService(std::shared_ptr<tunnelsvc::Link> link, const TunnelSession& s,
                                         std::uint64_t generation, LastConnect asked) {
    std::string hopPorts;
    // Only accepted ranges are sent, joined with commas. The refused ones were already noted by
    // connect.
    for (const std::string& range : singbox::ParseHopPorts(s.hopPorts).ranges)
        hopPorts += (hopPorts.empty() ? "" : ",") + range;
    Result<tunnelsvc::Reply> reply = fail("not asked");
    {
        std::lock_guard ask(serviceMu_);
        // The request runs under serviceMu_ but not mu, so the tray and the page stay responsive
        // while the service starts the tunnel.
        reply = link->ask(tunnelsvc::Connect{s.processes, s.node, s.port, hopPorts, s.password});
    }
    std::lock_guard lock(mu);
    if (generation_ != generation) {
        // Ended while the service started it: the link goes, and its tunnel with it.
        return fail(core::kStartError, Error(core::kStartCancelled));
    }
    // An "ok" that is not running was disconnected at the service (an administrator) before it answered.
    const bool runs = reply && reply->ok && (reply->state == "connected" || reply->state == "connecting");
    if (!runs) {
        setTunnelState("idle", "service");
        sessionStartedAtMs_ = 0;
        // The service's failed start says so itself; its other refusals get the same context.
        std::string why = !reply ? reply.error().message() : !reply->ok ? reply->error : core::kStartCancelled;
        // A reason that already starts with kStartError is returned as it is, so that prefix is
        // not added twice.
        if (why.starts_with(core::kStartError)) return std::unexpected(Error(std::move(why), "service"));
        return fail(core::kStartError, Error(std::move(why), "service"));
    }
    // The check holds only a weak reference, so a pending check does not keep the link alive after
    // stopTunnel drops it.
    checkServiceLater(link);
    serviceLink_ = std::move(link);
    serviceState_ = "connected";
    connectedGame = s.game;
    targetNode = s.node;
    // A core started by the service reports no version here.
    coreVersion_.clear();
    lastConnect_ = std::move(asked);
    setTunnelState("connected", "service");
    json::Value processes = json::Value::array();
    for (const auto& p : s.processes) processes.push_back(p);
    return ResultMap{
        {"success", true},  {"game", s.game},     {"processes", std::move(processes)}, {"server", s.node},
        {"is_running", true}, {"message", kConnectedMessage}, {"core_version", ""},   {"via_service", true},
    };
}

void App::checkServiceLater(std::weak_ptr<tunnelsvc::Link> link) {
    // The tray has no page that asks: the service's end is noticed here all the same.
    serviceChecks_.after(tunnel.serviceCheck, [this, link = std::move(link)] {
        // A link already released by stopTunnel ends the chain of checks.
        if (auto held = link.lock()) askService(nullptr, held);
    });
}

void App::askService(LiveStatsResponse* r, const std::shared_ptr<tunnelsvc::Link>& link) {
    Result<tunnelsvc::Reply> status = fail("not asked"), live = fail("not asked");
    {
        std::lock_guard ask(serviceMu_);
        status = link->ask(tunnelsvc::Status{});
        // Live figures are requested only when a page asks and the tunnel is connected.
        if (r && status && status->ok && status->state == "connected") live = link->ask(tunnelsvc::LiveFigures{});
    }
    std::optional<std::string> ended;
    {
        std::lock_guard lock(mu);
        // A link replaced or dropped while the questions were out has its answers ignored.
        if (serviceLink_ != link) return;  // disconnected meanwhile
        const bool goesOn = status && status->ok && (status->state == "connected" || status->state == "connecting");
        if (!goesOn) {
            serviceLink_.reset();
            serviceState_.clear();
            // An "ended" state means the service's core gave up. Anything else that is not running
            // is treated as the service itself going away.
            if (status && status->ok && status->state == "ended") {
                // The service's core gave up: its kind and lines, as if it had run here.
                ended = giveUp(status->endKind.empty() ? "other" : status->endKind, status->endDetails);
            } else {
                // The service went (stopped, crashed, upgraded) or an administrator ended the tunnel.
                ended = giveUp("service", "connection service: " + (!status ? status.error().message()
                                                                    : status->ok ? status->state : status->error));
            }
        } else {
            serviceState_ = status->state;
            if (r && live && live->ok) {
                r->TrafficKnown = true;
                r->GameUploadBytes = live->upload;
                r->GameDownloadBytes = live->download;
            }
            // Only the timed check schedules the next one, so page polls don't add timers. Checks
            // continue at serviceCheck intervals for as long as the tunnel runs.
            if (!r) checkServiceLater(link);
        }
    }
    emitEnded(ended);
}

ResultMap App::ConnectionService() {
    bool inUse;
    {
        std::lock_guard lock(mu);
        inUse = serviceLink_ != nullptr;
    }
    bool installed = inUse;
    // When no link is in use, a fresh link is greeted just to learn whether the service answers.
    // That link is released at the end of this scope.
    if (!installed && tunnel.service) {
        if (auto link = tunnel.service()) {
            std::lock_guard ask(serviceMu_);
            installed = tunnelsvc::greet(**link).has_value();
        }
    }
    return ResultMap{{"supported", tunnelsvc::kServiceSupported}, {"installed", installed}, {"in_use", inUse}};
}

}  // namespace zelnor
