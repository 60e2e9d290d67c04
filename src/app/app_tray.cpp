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
        // A ping only once the node has answered on this connection: never a figure of another.
        if (s.pingMs <= 0) return name + " — " + s.game + " · " + s.server;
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
    if (tunnelStateNow() == "reconnecting") {  // the core is down between tries
        s.game = connectedGame;
        s.server = serverName();
        s.icon = TrayIcon::Connecting;
        return s;
    }
    if (!tunnelRunning() || connectedGame.empty()) return s;
    auto core = existingTunnelCore();
    s.game = connectedGame;
    s.server = serverName();
    s.pingMs = pingMeasured_ ? lastPingMs : 0;
    s.icon = TrayIcon::Connected;
    if (core && watch_ && watchRun_ == core->RunId()) {
        const core::TunnelHealth h = watch_->figures().health;
        if (h.checked && !h.ok) s.icon = TrayIcon::Warning;
    }
    return s;
}

bool App::tunnelActive() {
    if (connecting_.load() > 0) return true;
    std::unique_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock()) return true;  // a start or stop is under way
    if (tunnelStateNow() == "reconnecting") return true;
    return tunnelRunning();
}

std::string App::serverName() const {
    // Servers of one service often share an address and port and differ in their hop ports.
    const ServerNode* same = nullptr;
    for (const ServerNode& n : knownServers) {
        const std::string& address = n.ServerIP.empty() ? n.Host : n.ServerIP;
        if (address != session_.node || n.Port != session_.port || n.Name.empty()) continue;
        if (n.HopPorts == session_.hopPorts) return n.Name;
        if (!same) same = &n;
    }
    return same ? same->Name : targetNode;
}

void App::trayConnectOrDisconnect() {
    if (tunnelActive()) {
        (void)DisconnectGame();
    } else {
        std::optional<LastConnect> last;
        std::uint64_t account = 0;
        {
            std::lock_guard lock(mu);
            last = lastConnect_;
            account = account_;
        }
        if (!last) return;
        // Only for the account that made it: a sign-out in the meantime connects nothing.
        auto r = connect(*last, account);
        bool gone = false;
        {
            std::lock_guard lock(mu);
            gone = account_ != account;
        }
        if (!r && !gone) {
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
