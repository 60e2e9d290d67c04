#pragma once
// The one application object. Its exported PascalCase methods are the bound methods
// the page calls (listed in methods.cpp); startup/shutdown/handleSecondLaunch are the
// shell's hooks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/manager.h"
#include "core/prober.h"
#include "core/tunnel_watch.h"
#include "app/tray.h"
#include "protocol/registration.h"
#include "records/records.h"
#include "service/service.h"
#include "singbox/config.h"
#include "shell/shell.h"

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
    // The page's answer to "close-requested": "tray" keeps the tunnel running with the
    // window released, "quit" disconnects and quits; anything else keeps the window.
    void CloseDecision(std::string choice);
    Result<ResultMap> ConnectGame(std::int64_t gameId, std::string gameName, std::vector<std::string> processNames,
                                  std::string serverAddress, std::int64_t serverPort, std::string hopPorts);
    Result<ResultMap> DisconnectGame();
    ResultMap FlushDNS();
    DiagnosticsResponse GetDiagnostics();
    LiveStatsResponse GetLiveStats();
    bool IsAutoStartEnabled();
    void OpenBrowser(std::string url);
    ResultMap OptimizeNetwork();
    bool RegisterCustomProtocol();
    bool RestartAsAdministrator();
    AuthResponse SendOTP(std::string phone);
    bool SetAutoStart(bool enabled);
    bool SetUserToken(std::string token);
    AuthResponse VerifyOTP(std::string phone, std::string code);
    void WindowClose();
    void WindowMinimise();
    void WindowToggleMaximise();

    // The shell handle: set once by startup, read without mu.
    std::atomic<Shell*> ctx{nullptr};

    std::mutex mu;  // guards the four fields below
    std::string userToken;
    std::string connectedGame;
    std::string targetNode;
    std::int64_t lastPingMs = 35;

    // Reads the token under mu.
    std::string token();

    // ---- tray (app_tray.cpp) ----
    // Never waits: nullopt while another call holds the state (the tray keeps what it shows).
    std::optional<TrayStatus> trayStatus();
    bool tunnelActive();              // connected, or a start or stop under way
    void trayConnectOrDisconnect();   // the tray's middle item; blocks while the core starts

    // --- Account and service access: how the service is reached and how the URL scheme
    // is registered. Set before the first call; tests point them at loopback servers
    // and stand-ins.
    service::Options serviceOptions = service::defaultOptions();
    std::function<Result<void>()> registerUrlScheme = protocol::RegisterCustomProtocol;

    // ---- game tunnel (app_tunnel.cpp) ----
    // What the connection controller works with; tests replace parts before the first call.
    struct TunnelSetup {
        std::shared_ptr<core::CoreManager> core;  // null: the process-wide supervisor
        singbox::ConfigSettings config = singbox::builtInConfigSettings();
        core::Prober::Measure measure;             // null: MeasureLatency
        std::chrono::milliseconds restartPause{500};
        std::chrono::milliseconds startWatch{1500};  // a core that ends this soon failed to start
        std::chrono::milliseconds probeInterval{2000};
        // The core's control interface: off leaves it out of the configuration.
        bool controlInterface = true;
        std::string healthCheckUrl;  // empty: the build's setting
        std::chrono::milliseconds trafficInterval{2000};
        std::chrono::milliseconds healthInterval{10000};
        std::chrono::milliseconds healthTimeout{5000};
    } tunnel;
    // The supervisor in use, created on first use.
    std::shared_ptr<core::CoreManager> tunnelCore();
    // The supervisor in use if it exists already, else null (never starts its creation sweep).
    std::shared_ptr<core::CoreManager> existingTunnelCore();

private:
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
    std::optional<LastConnect> lastConnect_;  // guarded by mu
    std::atomic<int> connecting_{0};          // ConnectGame calls under way
    void retireProber();                      // under mu; also retires the run's watch
    void tunnelEnded(std::uint64_t run, const Error& how);
    std::shared_ptr<core::Prober> prober_;    // the current run's prober; guarded by mu
    std::uint64_t proberRun_ = 0;             // the run it measures; guarded by mu
    std::shared_ptr<core::TunnelWatch> watch_;  // the current run's traffic, health and end; guarded by mu
    std::uint64_t watchRun_ = 0;              // guarded by mu
    // Declared last: their threads end before the rest goes.
    core::ProberSet probers_;
    core::TunnelWatchSet watches_;
};

// True for a well-formed absolute http or https address.
bool isWebAddress(std::string_view url);

}  // namespace zelnor
