// Windows: the current user's Run value.
#include "platform/paths.h"
#include "settings/autostart.h"

namespace zelnor::settings {

Result<void> SetAutoStart(bool enabled) {
    return SetRunValue(platform::systemRegistry(), enabled, platform::executablePath);
}

bool IsAutoStartEnabled() { return IsRunValueSet(platform::systemRegistry()); }

}  // namespace zelnor::settings
