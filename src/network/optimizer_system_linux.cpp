// Linux: the TCP/IP tuning values are Windows registry settings and do not exist here; the
// DNS cache is the one systemd-resolved keeps, when it runs.
#include <filesystem>

#include "network/optimizer.h"
#include "platform/tool.h"

namespace zelnor::network {

NetworkSystem systemNetwork() {
    NetworkSystem s;
    s.registry = &platform::systemRegistry();
    s.runTool = platform::runTool;
    s.dnsFlushCommand = []() -> Result<std::vector<std::string>> {
        std::error_code ec;
        if (!std::filesystem::exists("/run/systemd/resolve", ec))
            return fail("سرویس systemd-resolved در این سیستم اجرا نمی‌شود و کش DNS سیستمی برای پاکسازی وجود ندارد.");
        return std::vector<std::string>{"resolvectl", "flush-caches"};
    };
    s.hasTcpRegistrySettings = false;
    return s;
}

}  // namespace zelnor::network
