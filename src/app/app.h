#pragma once
// The one application object. Its exported PascalCase methods are the bound methods
// the page calls (listed in methods.cpp); startup/shutdown/handleSecondLaunch are the
// shell's hooks.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "core/core_start.h"
#include "core/manager.h"
#include "core/prober.h"
#include "core/tunnel_watch.h"
#include "core/watchdog.h"
#include "platform/installer_check.h"
#include "platform/netwatch.h"
#include "app/report.h"
#include "app/tray.h"
#include "protocol/registration.h"
#include "records/records.h"
#include "service/service.h"
#include "singbox/config.h"
#include "tunnelsvc/link.h"
#include "shell/shell.h"
#include "zelnor/build_settings.h"

namespace zelnor {

class App {
public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Lifecycle hooks, called by the shell.
    void startup(Shell* shell);
    void shutdown(Shell* shell);
    void handleSecondLaunch(const std::vector<std::string>& arguments, const std::string& workingDirectory);

    // Bound methods.
    BootstrapResponse Bootstrap(std::string token);
    // The latest signed-in answer of Bootstrap for this token, or null: a page created again
    // (the window back from the tray) shows the account at once, without the service.
    std::optional<BootstrapResponse> KeptAccount(std::string token);
    // The page's answer to "close-requested": "tray" keeps the tunnel running with the
    // window released, "quit" disconnects and quits; anything else keeps the window.
    void CloseDecision(std::string choice);
    Result<ResultMap> ConnectGame(std::int64_t gameId, std::string gameName, std::vector<std::string> processNames,
                                  std::string serverAddress, std::int64_t serverPort, std::string hopPorts);
    Result<ResultMap> DisconnectGame();
    ResultMap FlushDNS();
    DiagnosticsResponse GetDiagnostics();
    LiveStatsResponse GetLiveStats();
    // The connection service as the settings tab tells it: whether this system has one at
    // all ("supported"), whether it answers in our version ("installed"), and whether the
    // current connection goes through it ("in_use").
    ResultMap ConnectionService();
    bool IsAutoStartEnabled();
    void OpenBrowser(std::string url);
    ResultMap OptimizeNetwork();
    bool RegisterCustomProtocol();
    bool RestartAsAdministrator();
    AuthResponse SendOTP(std::string phone);
    bool SetAutoStart(bool enabled);
    bool SetUserToken(std::string token);
    AuthResponse VerifyOTP(std::string phone, std::string code);
    // Writes the problem report into the user's Downloads folder (else the local data
    // folder): {path, folder, fallback}.
    Result<ResultMap> CreateReport();
    void OpenReportFolder();  // the folder of the latest report, if any
    // Downloads, checks and starts the installer of the version the service announces
    // (where this system installs updates itself); refused while a game is connected.
    // What follows arrives as events: update-progress [received, total], update-failed
    // [message, details, cancelled], update-installing [version] (then the program quits).
    Result<ResultMap> StartUpdate();
    void CancelUpdate();
    void WindowClose();
    void WindowMinimise();
    void WindowToggleMaximise();

    // The shell handle: set once by startup, read without mu.
    std::atomic<Shell*> ctx{nullptr};

    std::mutex mu;  // guards the fields below
    std::string userToken;
    std::string connectedGame;
    std::string targetNode;
    std::int64_t lastPingMs = 35;
    std::vector<ServerNode> knownServers;  // from the latest bootstrap, for the best-server offer

    // Reads the token under mu.
    std::string token();
    // Whether a page created now has a signed-in account to show at once (KeptAccount);
    // never waits.
    bool hasKeptAccount();

    // ---- updates (app_update.cpp): tests replace parts before StartUpdate ----
    struct UpdateSetup {
        std::string signerSha256{settings::UpdateSignerSha256};
        std::string runningVersion{settings::ClientVersion};
        std::filesystem::path folder;  // empty: the user's local data
        std::size_t maxBytes = 0;      // 0: the download's own cap
        bool allowPlainHttp = false;   // loopback tests only
        std::vector<std::string> installerArguments{"/S", "/RESTART"};
        // Null where this system does not install updates itself.
        std::function<Result<std::unique_ptr<platform::CheckedInstaller>>(const std::filesystem::path&,
                                                                          const platform::InstallerCheck&)>
            check = platform::kInstallsUpdates ? platform::checkInstaller : nullptr;
    } updates;

    // ---- problem report (app_report.cpp) ----
    std::string reportText();  // the report as CreateReport writes it

    // ---- tray (app_tray.cpp) ----
    // Never waits: nullopt while another call holds the state (the tray keeps what it shows).
    std::optional<TrayStatus> trayStatus();
    bool tunnelActive();              // connected, or a start or stop under way
    void trayConnectOrDisconnect();   // the tray's middle item; blocks while the core starts

    // --- Account and service access: how the service is reached and how the URL scheme
    // is registered. Set before the first call; tests point them at loopback servers
    // and stand-ins.
    // Set by cancelServiceCalls(); the default clients below end their requests then.
    const std::shared_ptr<std::atomic<bool>> serviceCancel = std::make_shared<std::atomic<bool>>(false);
    service::Options serviceOptions = service::defaultOptions(serviceCancel);
    // Quitting: the service's requests under way end now, with an error, and no new one starts.
    void cancelServiceCalls() { serviceCancel->store(true); }
    std::function<Result<void>()> registerUrlScheme = protocol::RegisterCustomProtocol;

    // ---- game tunnel (app_tunnel.cpp) ----
    // What the connection controller works with; tests replace parts before the first call.
    struct TunnelSetup {
        std::shared_ptr<core::CoreManager> core;  // null: the process-wide supervisor
        singbox::ConfigSettings config = singbox::builtInConfigSettings();
        core::Prober::Measure measure;             // null: MeasureLatency
        std::chrono::milliseconds restartPause{500};
        std::chrono::milliseconds probeInterval{2000};
        // The core's control interface: off leaves it out of the configuration.
        bool controlInterface = true;
        std::string healthCheckUrl;  // empty: the build's setting
        std::chrono::milliseconds trafficInterval{2000};
        std::chrono::milliseconds healthInterval{10000};
        std::chrono::milliseconds healthTimeout{5000};
        // Ready means the control interface answers and the adapter exists, within this limit.
        std::chrono::milliseconds readyLimit{10000};
        std::chrono::milliseconds readyPoll{50};  // the longest wait between checks; the first is 1 ms
        std::function<bool(const std::string& name)> adapterPresent;  // null: the system's
        // What the watchdog does when the core ends by itself.
        core::RestartPolicy restarts;
        // A network change or resume counts once the network has been still this long (at most settleMax).
        std::chrono::milliseconds settle{3000};
        std::chrono::milliseconds settleMax{10000};
        // The watch of resume and network changes; null: the system's.
        std::function<std::unique_ptr<platform::NetworkWatch>(platform::NetworkSink)> watchNetwork;
        // The per-machine connection service, used when it answers in our version; null: none
        // (the programs set the installed one's pipe).
        tunnelsvc::LinkOpener service;
        // How often a tunnel of the service's is asked after when no page looks (the tray).
        std::chrono::milliseconds serviceCheck{2000};
    } tunnel;
    // The supervisor in use, created on first use.
    std::shared_ptr<core::CoreManager> tunnelCore();
    // The supervisor in use if it exists already, else null (never starts its creation sweep).
    std::shared_ptr<core::CoreManager> existingTunnelCore();

    // Ends the tunnel for the client's end (close, signal, session end): no restart is left
    // pending and no core running.
    void endTunnelSession();

private:
    // What a connection was made with; every restart uses the same.
    struct TunnelSession {
        std::string account;  // the token it was connected for (empty: none)
        std::int64_t gameId = 0;
        std::string game;
        std::vector<std::string> processes;
        std::string node;
        std::int64_t port = 0;
        std::string hopPorts;
        std::string password;
    };
    using Started = core::StartedCore;
    // The last connection asked for, kept for the tray's connect item and for a page
    // that is created again while connected.
    struct LastConnect {
        std::int64_t gameId = 0;
        std::string gameName;
        std::vector<std::string> processNames;
        std::string serverAddress;
        std::int64_t serverPort = 0;
        std::string hopPorts;
    };
    std::optional<LastConnect> lastConnect_;  // guarded by mu; forgotten with the account
    std::uint64_t account_ = 0;  // guarded by mu; counts changes of the account the page works with
    bool pingMeasured_ = false;  // guarded by mu; lastPingMs is an answer of the node on this connection
    // Under mu, with the token before a change: true when a tunnel of the account that went must end.
    bool accountChanged(std::string_view before);
    void endTunnelOfGoneAccount();
    // ConnectGame; `forAccount`: only while the account is still that one (the tray's connect).
    Result<ResultMap> connect(LastConnect asked, std::optional<std::uint64_t> forAccount);
    // Under mu: the connected server's name among the account's servers, else its address.
    std::string serverName() const;
    // Under mu: what the page and the tray are told of the tunnel (a core seen ending is reconnecting).
    std::string tunnelStateNow();
    struct KeptAnswer {
        std::string token;  // as the page gave it
        BootstrapResponse answer;
    };
    std::optional<KeptAnswer> kept_;  // guarded by mu
    // A page has asked for a bootstrap, so userToken holds its account (or it has none);
    // guarded by mu. Until then a link's token is the page's to take or refuse.
    bool pageAsked_ = false;
    std::atomic<bool> hasKept_{false};  // kept_ is set; read without mu, which a stopping core holds a while
    std::atomic<int> connecting_{0};          // ConnectGame calls under way
    void retireProber();                      // under mu; also retires the run's watch
    void tunnelEnded(std::uint64_t run, const Error& how);
    // Starts the core for `s` and waits until it is ready; without mu, with startMu_ held.
    Result<Started> startCore(const TunnelSession& s, std::uint64_t generation, bool freshPort = false);
    void watchRun(const Started& started);   // under mu
    void restartCore(std::uint64_t generation, bool newPort);
    // Under mu; the tunnel-ended arguments to emit (after mu) when the watchdog gives up.
    std::optional<std::string> scheduleRestart(const std::string& kind, const std::string& details);
    std::string giveUp(const std::string& kind, const std::string& details);
    void emitEnded(const std::optional<std::string>& args);
    void offerBestServer();  // under mu
    // Makes pending work stale and retires the run's watchers; without mu. forget: the
    // connected game and node go too.
    void stopTunnel(bool forget = true);
    void networkEvent(const platform::NetworkEvent& e);
    void unhealthy(std::uint64_t run, bool afterNetworkChange);
    bool cancelled(std::uint64_t generation);

    // Under mu: the state, and a note of the change for the problem report.
    void setTunnelState(std::string state, std::string cause);
    report::StateRing stateChanges_;
    singbox::ControlAccess lastControl_;                  // guarded by mu: the latest run's
    std::optional<DiagnosticsResponse> lastDiagnostics_;  // guarded by mu
    std::filesystem::path lastReportFolder_;              // guarded by mu

    std::mutex startMu_;  // one start or stop of the core at a time; taken before mu
    // Guarded by mu: the connection's state for every reader.
    std::uint64_t generation_ = 0;  // a new connection, a disconnect or the end makes pending work stale
    std::string tunnelState_ = "idle";
    TunnelSession session_;
    std::int64_t coreRestarts_ = 0;
    int reconnectAttempt_ = 0;   // tries made for the current death
    bool waitedForAdapter_ = false;
    bool healthRestartUsed_ = false;
    std::string bestServer_, bestServerName_;
    std::int64_t sessionStartedAtMs_ = 0;
    std::string coreVersion_;  // the release of the last core started ("1.13.2"); for explanations
    core::Clock::time_point upSince_{};
    core::Clock::time_point lastDirectAnswer_{};

    // A connection made through the connection service: its link, held while the tunnel runs
    // (closing it ends the tunnel), and the service's latest word on the tunnel; guarded by
    // mu. Requests go out under serviceMu_, never under mu.
    std::shared_ptr<tunnelsvc::Link> serviceLink_;
    std::string serviceState_;
    std::mutex serviceMu_;
    std::shared_ptr<tunnelsvc::Link> openService();  // a link to a service of our version, or null
    Result<ResultMap> connectViaService(std::shared_ptr<tunnelsvc::Link> link, const TunnelSession& s,
                                        std::uint64_t generation, LastConnect asked);
    // The service's word on our tunnel and its figures, asked when the page looks and every
    // serviceCheck; an end it reports (or its link breaking) ends the session as the
    // watchdog's giving up does, with the service's kind of end.
    void askService(LiveStatsResponse* r, const std::shared_ptr<tunnelsvc::Link>& link);
    void checkServiceLater(std::weak_ptr<tunnelsvc::Link> link);
    bool tunnelRunning();  // under mu: our core runs, or the service's runs for us

    std::shared_ptr<core::Prober> prober_;    // the current run's prober; guarded by mu
    std::uint64_t proberRun_ = 0;             // the run it measures; guarded by mu
    std::shared_ptr<core::TunnelWatch> watch_;  // the current run's traffic, health and end; guarded by mu
    std::uint64_t watchRun_ = 0;              // guarded by mu
    // Declared last: their threads end before the rest goes.
    core::ProberSet probers_;
    core::TunnelWatchSet watches_;
    // Pending restarts and the network watch: their threads end before anything above goes.
    core::DelayedRunner restarts_;
    core::DelayedRunner serviceChecks_;
    std::unique_ptr<platform::NetworkWatch> networkWatch_;  // guarded by mu
    // An update under way; the thread ends before anything above goes (the destructor cancels it).
    void runUpdate(const std::string& url, const std::string& announced);
    std::atomic<bool> updating_{false};
    const std::shared_ptr<std::atomic<bool>> updateCancel_ = std::make_shared<std::atomic<bool>>(false);
    std::thread updateThread_;
};

// True for a well-formed absolute http or https address.
bool isWebAddress(std::string_view url);

}  // namespace zelnor
