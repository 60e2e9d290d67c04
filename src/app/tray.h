#pragma once
// The tray icon's texts and what it shows, the same on both platforms.
#include <cstdint>
#include <string>
#include <string_view>

namespace zelnor {

inline constexpr std::string_view kTrayOpen = "باز کردن Zelnor";
inline constexpr std::string_view kTrayDisconnect = "قطع اتصال";
inline constexpr std::string_view kTrayQuit = "خروج";

enum class TrayIcon { Off, Connecting, Connected, Warning };

// What the tray shows, read from the application every couple of seconds.
struct TrayStatus {
    TrayIcon icon = TrayIcon::Off;
    std::string game, server;  // while connected
    std::int64_t pingMs = 0;
    std::string lastGame;      // the game the connect item connects again; empty: nothing to connect
    bool updateAvailable = false;  // the service announces a newer version than this build
};

// The hover text: the connected game, the server and the last ping, or the state; then a
// note when a newer version is out.
std::string trayTooltip(const TrayStatus& status);
// The middle menu item: disconnect while a tunnel runs, connect the last game otherwise;
// empty when there is nothing to connect.
std::string trayConnectLabel(const TrayStatus& status);

}  // namespace zelnor
