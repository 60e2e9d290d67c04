#include "platform/installer_check.h"

namespace zelnor::platform {

// Here the newer version comes from the download page, through the browser.
Result<std::unique_ptr<CheckedInstaller>> checkInstaller(const std::filesystem::path&, const InstallerCheck&) {
    return std::unexpected(Error("به‌روزرسانی خودکار روی این سیستم در دسترس نیست", "update"));
}

}  // namespace zelnor::platform
