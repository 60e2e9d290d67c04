// The tray's view of the application, and closing the window while a game is connected.
#include "app/app.h"
#include "app/tray.h"
#include "base/version.h"
#include "zelnor/build_settings.h"
#include "json/json.h"

namespace zelnor {

namespace {
std::string stateTooltip(const TrayStatus& s) {
    const std::string name = "Zelnor";
    switch (s.icon) {
    case TrayIcon::Connected:
        return name + " — " + s.game + " · " + s.server + " · پینگ " + std::to_string(s.pingMs) + " ms";
    case TrayIcon::Warning:
        return name + " — " + s.game + " · " + s.server + " · اتصال ناپایدار است";
    case TrayIcon::Connecting:
        return name + " — در حال اتصال…";
    case TrayIcon::Off:
        break;
    }
    return name + " — قطع";
}
}  // namespace

std::string trayTooltip(const TrayStatus& s) {
    return stateTooltip(s) + (s.updateAvailable ? " · نسخه جدید در دسترس است" : "");
}

std::string trayConnectLabel(const TrayStatus& s) {
    if (s.icon != TrayIcon::Off) return std::string(kTrayDisconnect);
    if (s.lastGame.empty()) return {};
    return "اتصال به " + s.lastGame;
}

std::optional<TrayStatus> App::trayStatus() {
    TrayStatus s;
    if (connecting_.load() > 0) {
        s.icon = TrayIcon::Connecting;
        return s;
    }
    // Stopping the core holds mu for a while; the tray must not wait for it.
    std::unique_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    s.lastGame = lastConnect_ ? lastConnect_->gameName : std::string();
    s.updateAvailable = kept_ && version::compare(settings::ClientVersion, kept_->answer.Config.ClientVersion) ==
                                     version::Announced::Newer;
    if (tunnelState_ == "reconnecting") {  // the core is down between tries
        s.game = connectedGame;
        s.server = targetNode;
        s.icon = TrayIcon::Connecting;
        return s;
    }
    auto core = existingTunnelCore();
    if (!core || !core->IsRunning() || connectedGame.empty()) return s;
    s.game = connectedGame;
    s.server = targetNode;
    s.pingMs = lastPingMs;
    s.icon = TrayIcon::Connected;
    if (watch_ && watchRun_ == core->RunId()) {
        const core::TunnelHealth h = watch_->figures().health;
        if (h.checked && !h.ok) s.icon = TrayIcon::Warning;
    }
    return s;
}

bool App::tunnelActive() {
    if (connecting_.load() > 0) return true;
    std::unique_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock()) return true;  // a start or stop is under way
    if (tunnelState_ == "reconnecting") return true;
    auto core = existingTunnelCore();
    return core && core->IsRunning();
}

void App::trayConnectOrDisconnect() {
    if (tunnelActive()) {
        (void)DisconnectGame();
    } else {
        std::optional<LastConnect> last;
        {
            std::lock_guard lock(mu);
            last = lastConnect_;
        }
        if (!last) return;
        auto r = ConnectGame(last->gameId, last->gameName, last->processNames, last->serverAddress, last->serverPort,
                             last->hopPorts);
        if (!r) {
            if (Shell* s = ctx.load()) s->emit("tunnel-ended", json::write(std::vector<std::string>{r.error().message()}));
        }
    }
    if (Shell* s = ctx.load()) s->emit("connection-changed", "[]");
}

void App::WindowClose() {
    Shell* s = ctx.load();
    if (!s) return;
    // While a game is connected, the page asks whether to keep it running in the tray.
    if (s->trayShown() && tunnelActive()) {
        s->emit("close-requested", "[]");
        return;
    }
    s->quit();
}

void App::CloseDecision(std::string choice) {
    Shell* s = ctx.load();
    if (!s) return;
    if (choice == "tray" && s->trayShown()) s->hideToTray();
    else if (choice == "quit" || choice == "tray") s->quit();
}

}  // namespace zelnor
