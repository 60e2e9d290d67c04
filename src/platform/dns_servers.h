#pragma once
// The DNS servers of the user's own network, for the tunnel core's own lookups: read before
// the core starts, so that its answers come from outside the tunnel.
#include <string>
#include <string_view>
#include <vector>

namespace zelnor::platform {

// The servers of the user's network as the system knows them now, best first: never a
// loopback address (a local stub resolver, which the core's TUN may route back to itself),
// nor one inside the range of the tunnel's adapter (`tunDnsAddress`), nor one scoped to a
// link. Empty when none is known.
std::vector<std::string> physicalDnsServers(std::string_view tunDnsAddress);

// The "nameserver" addresses of a resolv.conf text, in order, filtered as above.
std::vector<std::string> resolvConfServers(std::string_view text, std::string_view tunDnsAddress);

// Whether an address may be given to the core as a server of the user's network.
bool usableDnsServer(std::string_view address, std::string_view tunDnsAddress);

// Whether the core's "local" DNS server of this release (major 0: unknown, taken as the
// newest) asks the user's network outside the tunnel. Linux: from 1.13, which asks
// systemd-resolved for the physical link's servers; 1.11 and 1.12 go through
// /etc/resolv.conf, whose stub address leads back into the TUN. Windows: from 1.12, which
// leaves out the core's own adapter.
bool localDnsAvoidsTunnel(int major, int minor);

}  // namespace zelnor::platform
