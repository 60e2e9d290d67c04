#pragma once
// Registration of the client's URL scheme for the current user, rewritten at every
// start so that a moved executable is followed. Windows keeps it in the registry; on
// Linux it is a desktop entry made the default handler of the scheme.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/registry.h"

namespace zelnor::protocol {

// Registers this executable in the way of the system it runs on.
Result<void> RegisterCustomProtocol();

// --- registry form ---
inline constexpr std::string_view kSchemeKey = "Software\\Classes\\zelnor";
inline constexpr std::string_view kCommandKey = "Software\\Classes\\zelnor\\shell\\open\\command";
Result<void> registerInRegistry(platform::Registry& registry, const Result<std::filesystem::path>& executable);

// --- desktop-entry form ---
inline constexpr std::string_view kDesktopId = "zelnor.desktop";
struct DesktopPlaces {
    std::filesystem::path applications;  // folder of the desktop entry
    std::filesystem::path mimeapps;      // the user's mimeapps.list
};
// $XDG_DATA_HOME/applications (else ~/.local/share/applications) and
// $XDG_CONFIG_HOME/mimeapps.list (else ~/.config/mimeapps.list).
Result<DesktopPlaces> desktopPlaces();
Result<void> registerDesktopEntry(const DesktopPlaces& places, const std::filesystem::path& executable);

// The desktop entry's text for the executable; fails for a path that a desktop entry cannot hold.
Result<std::string> desktopEntryText(const std::filesystem::path& executable);
// mimeapps.list text with `desktopId` as the default handler of `mimeType`; everything else is kept.
std::string withDefaultHandler(std::string_view mimeapps, std::string_view mimeType, std::string_view desktopId);

}  // namespace zelnor::protocol
