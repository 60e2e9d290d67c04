/*
 * Lists the DNS servers of the physical network links on Windows, by walking the adapter list that
 * GetAdaptersAddresses returns. Adapters that are down, are of tunnel type, have no gateway or
 * carry the TUN's name are skipped. Each remaining server address is turned into text and kept
 * when usableDnsServer accepts it against the TUN's address.
 */
#include "platform/dns_servers.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/win32_util.h"

namespace zelnor::platform {

namespace {
// The tunnel core names its adapter so; its server is the TUN's own address.
constexpr const wchar_t* kTunAlias = L"ZelnorGamingTun";

// Gives an empty string for a missing address, a family other than IPv4 or IPv6, or a failed
// conversion.
std::string addressText(const SOCKET_ADDRESS& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!a.lpSockaddr) return {};
    if (a.lpSockaddr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a.lpSockaddr);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return {};
    } else if (a.lpSockaddr->sa_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(a.lpSockaddr);
        if (!inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text)) return {};
    } else {
        return {};
    }
    return text;
}
}  // namespace

std::vector<std::string> physicalDnsServers(std::string_view tunDnsAddress) {
    // On ERROR_BUFFER_OVERFLOW the call writes the size it needs into `size`, so the next try
    // grows the buffer to that. There are four tries in case the list grows between calls.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
        buffer.resize(size);
        rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    // Any other failure, or an overflow still left after four tries, gives an empty list.
    if (rc != NO_ERROR) return {};
    std::vector<std::string> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
        // As the core's own resolver picks them: links that are up, carry a gateway, and are
        // not a tunnel (our adapter least of all).
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_TUNNEL || !a->FirstGatewayAddress) continue;
        if (a->FriendlyName && std::wstring_view(a->FriendlyName) == kTunAlias) continue;
        for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
            std::string text = addressText(d->Address);
            // Servers keep adapter order, then the adapter's own order; nothing here drops one
            // repeated across adapters.
            if (usableDnsServer(text, tunDnsAddress)) out.push_back(std::move(text));
        }
    }
    return out;
}

// (1, 11) gives false; (1, 12), (0, x) and (2, x) give true.
bool localDnsAvoidsTunnel(int major, int minor) { return major == 0 || major > 1 || minor >= 12; }

}  // namespace zelnor::platform
