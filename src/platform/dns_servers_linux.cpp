#include "platform/dns_servers.h"

#include <fstream>

namespace zelnor::platform {

std::vector<std::string> physicalDnsServers(std::string_view tunDnsAddress) {
    // systemd-resolved's own list of the links' servers first: /etc/resolv.conf then names
    // only its stub on 127.0.0.53.
    for (const char* file : {"/run/systemd/resolve/resolv.conf", "/etc/resolv.conf"}) {
        std::ifstream in(file, std::ios::binary);
        if (!in) continue;
        std::string text(64 * 1024, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        auto servers = resolvConfServers(text, tunDnsAddress);
        if (!servers.empty()) return servers;
    }
    return {};
}

bool localDnsAvoidsTunnel(int major, int minor) { return major == 0 || major > 1 || minor >= 13; }

}  // namespace zelnor::platform
