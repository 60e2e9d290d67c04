// Linux: an XDG autostart entry.
#include "platform/paths.h"
#include "settings/autostart.h"

namespace zelnor::settings {

// A path error, such as no home folder, is returned before any file is touched.
Result<void> SetAutoStart(bool enabled) {
    auto file = autostartEntryPath();
    if (!file) return std::unexpected(file.error());
    return SetAutostartEntry(*file, enabled, platform::executablePath);
}

// No path reads as disabled.
bool IsAutoStartEnabled() {
    auto file = autostartEntryPath();
    return file && IsAutostartEntryEnabled(*file);
}

}  // namespace zelnor::settings
