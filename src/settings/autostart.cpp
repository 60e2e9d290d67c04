/*
 * Turns launch at sign-in on or off and reads it back, in two stores: a Run value under the
 * current user's registry key, and an XDG desktop entry file. Both stores get their command line
 * from the ExecutablePath callback, which is called only when enabling, so turning the setting off
 * works even when the executable's path cannot be found. The registry and the entry file are
 * passed in rather than chosen here; each setter either writes or removes, and each reader reports
 * the state without returning an error.
 */
#include "settings/autostart.h"

#include <fstream>

#include "platform/files.h"
#include "platform/path_text.h"

namespace zelnor::settings {

namespace fs = std::filesystem;
using platform::Hive;

namespace {

std::string utf8(const fs::path& p) { return platform::pathToUtf8(p); }

// Strips spaces and tabs at both ends and a trailing carriage return, since std::getline removes
// only the newline; a file saved with CRLF endings still matches "[Desktop Entry]" and "true".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

// For example, /opt/z bin/zelnor becomes "\"/opt/z bin/zelnor\" --minimized"; the quotes keep a
// path with spaces as one argument.
std::string runCommand(const fs::path& exe) { return "\"" + utf8(exe) + "\" " + kMinimizedSwitch; }

Result<void> SetRunValue(platform::Registry& registry, bool enabled, const ExecutablePath& exe) {
    auto key = registry.open(Hive::CurrentUser, kRunKey, platform::access::SetValue);
    if (!key) return fail("خطا در دسترسی به رجیستری", key.error());
    // Disabling never calls exe, so it succeeds even when the executable's path is unknown.
    if (!enabled) {
        (void)(*key)->deleteValue(kRunValueName);  // a value that was never there is no error
        return {};
    }
    // A path failure is returned as it came, without extra context.
    auto path = exe();
    if (!path) return std::unexpected(path.error());
    return (*key)->setString(kRunValueName, runCommand(*path));
}

bool IsRunValueSet(platform::Registry& registry) {
    auto key = registry.open(Hive::CurrentUser, kRunKey, platform::access::QueryValue);
    // A key that cannot be opened reads as disabled, not as an error.
    return key && (*key)->getString(kRunValueName).has_value();
}

Result<fs::path> autostartEntryPath() {
    const fs::path base = platform::xdgFolder("XDG_CONFIG_HOME", ".config");
    // An empty base is treated as no location, so the entry is never written relative to the
    // working folder.
    if (base.empty()) return fail("no home folder for the autostart entry");
    return base / "autostart" / "zelnor.desktop";
}

std::string autostartEntry(const fs::path& exe) {
    // Each key ends its own line; the executable passes through desktopExecArgument and the switch
    // follows after one space.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Zelnor\n"
           "Exec=" + desktopExecArgument(utf8(exe)) + " " + kMinimizedSwitch + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<void> SetAutostartEntry(const fs::path& file, bool enabled, const ExecutablePath& exe) {
    std::error_code ec;
    if (!enabled) {
        // Removing a file that does not exist sets no error code, so an absent entry counts as
        // already disabled.
        fs::remove(file, ec);
        if (ec) return fail("حذف " + utf8(file) + ": " + ec.message());
        return {};
    }
    auto path = exe();
    if (!path) return std::unexpected(path.error());

    // Succeeds when the folder already exists.
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail("ساخت پوشه " + utf8(file.parent_path()) + ": " + ec.message());
    // Written beside the entry and renamed over it, so a reader never sees half an entry.
    auto replaced = platform::replaceFile(file, autostartEntry(*path));
    if (replaced) return {};
    const auto& f = replaced.error();
    // Only a failed rename carries a system error; any earlier step reports the temporary file's
    // name.
    if (f.step == platform::ReplaceFailure::Step::Rename) return fail("نوشتن " + utf8(file) + ": " + f.error.message());
    return fail("نوشتن " + utf8(f.temp) + " ناموفق بود");
}

bool IsAutostartEntryEnabled(const fs::path& file) {
    std::error_code ec;
    // A missing path or a directory reads as disabled, and the error code keeps the check from
    // throwing.
    if (!fs::is_regular_file(file, ec)) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string line;
    bool mainGroup = false;
    while (std::getline(in, line)) {
        std::string_view l = trim(line);
        if (l.empty() || l.front() == '#') continue;
        if (l.front() == '[') {
            // Hidden=true counts only inside the main group; the same key in any other group is
            // ignored. Key and value are trimmed, so "Hidden = true" matches, but "Hidden=True"
            // does not.
            mainGroup = l == "[Desktop Entry]";
            continue;
        }
        auto eq = l.find('=');
        if (mainGroup && eq != std::string_view::npos && trim(l.substr(0, eq)) == "Hidden" &&
            trim(l.substr(eq + 1)) == "true")
            return false;
    }
    // Any readable file without that key counts as enabled, including an empty one.
    return true;
}

}  // namespace zelnor::settings
