#pragma once
// Launch at sign-in: the current user's Run value on Windows, an XDG autostart entry on
// Linux. Both carry the quoted path of this executable and the switch "--minimized".
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/desktop_entry.h"
#include "platform/registry.h"

namespace zelnor::settings {

inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValueName = "ZelnorClient";
inline constexpr const char* kMinimizedSwitch = "--minimized";

// Full path of the program to start; platform::executablePath outside tests.
using ExecutablePath = std::function<Result<std::filesystem::path>()>;

// This system's launch at sign-in (per platform).
Result<void> SetAutoStart(bool enabled);
bool IsAutoStartEnabled();

// Run value: "\"<path>\" --minimized" under HKCU\<kRunKey> (opened, never created).
std::string runCommand(const std::filesystem::path& exe);
Result<void> SetRunValue(platform::Registry& registry, bool enabled, const ExecutablePath& exe);
// Set when the value exists as a string, whatever it holds.
bool IsRunValueSet(platform::Registry& registry);

// The entry file: $XDG_CONFIG_HOME/autostart/zelnor.desktop, ~/.config/autostart/zelnor.desktop
// when that variable is unset, empty or relative.
Result<std::filesystem::path> autostartEntryPath();
// One argument of a desktop entry's Exec value (shared with the URL scheme's entry).
using platform::desktopExecArgument;
std::string autostartEntry(const std::filesystem::path& exe);
// Writes the entry (replacing any earlier one) or removes it; a missing entry is no error.
Result<void> SetAutostartEntry(const std::filesystem::path& file, bool enabled, const ExecutablePath& exe);
// Enabled when the entry exists and is not marked Hidden=true.
bool IsAutostartEntryEnabled(const std::filesystem::path& file);

}  // namespace zelnor::settings
