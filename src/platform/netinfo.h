#pragma once
// What support needs to know of the machine's network and system, read from the system
// itself (never by running and parsing a tool).
#include <string>
#include <vector>

namespace zelnor::platform {

struct NetworkState {
    std::vector<std::string> adapters;  // "<name> <up|down> <address/prefix> ..."
    std::vector<std::string> routes;    // the route the system takes to the node, and the default routes
    std::vector<std::string> dns;       // the resolver's servers
};

// `node`: an address or host name of the tunnel server; empty leaves out its route.
NetworkState readNetworkState(const std::string& node);

// The system's name and version, and the processor architecture.
std::string systemDescription();

}  // namespace zelnor::platform
