// Windows: the machine-wide registry values and ipconfig's resolver cache flush.
#include "network/optimizer.h"
#include "platform/tool.h"

namespace zelnor::network {

NetworkSystem systemNetwork() {
    NetworkSystem s;
    s.registry = &platform::systemRegistry();
    s.runTool = platform::runTool;
    s.dnsFlushCommand = []() -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"ipconfig", "/flushdns"};
    };
    s.hasTcpRegistrySettings = true;
    return s;
}

}  // namespace zelnor::network
