#pragma once
// Network tuning for games: TCP/IP and multimedia registry values (machine-wide, so they
// need administrator rights) and the DNS resolver cache.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/registry.h"

namespace zelnor::network {

inline constexpr const char* kInterfacesKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
inline constexpr const char* kSystemProfileKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";

// What a registry step managed: values written, and values it meant to write but could not
// (including those of a key it could not open).
struct RegistryWrites {
    std::size_t written = 0;
    std::size_t missed = 0;
};

// Delayed acknowledgements and Nagle's algorithm off on every TCP/IP interface. Fails only
// when the Interfaces key cannot be opened or listed; an interface that cannot be opened for
// writing is skipped (and counted as missed).
Result<RegistryWrites> DisableNagleAlgorithm(platform::Registry& registry);

// Multimedia network throttling off and system responsiveness 0. Fails only when the
// SystemProfile key cannot be created or opened for writing.
Result<RegistryWrites> RemoveNetworkThrottling(platform::Registry& registry);

// Runs a short tool: argv and a time limit; its output, or why it failed.
using ToolRunner = std::function<Result<std::string>(const std::vector<std::string>&, std::chrono::milliseconds)>;

// How the network tuning reaches this system.
struct NetworkSystem {
    platform::Registry* registry = nullptr;
    ToolRunner runTool;
    // The command that empties the DNS resolver cache, or why this system has none to empty.
    std::function<Result<std::vector<std::string>>()> dnsFlushCommand;
    // Whether the TCP/IP registry settings above exist here at all (they are Windows settings).
    bool hasTcpRegistrySettings = false;
};

// The system the client runs on (per platform).
NetworkSystem systemNetwork();

inline constexpr std::chrono::milliseconds kDnsFlushLimit{15000};

// Empties the DNS resolver cache with the system's tool.
Result<void> FlushDNS(const NetworkSystem& system);

// The three steps in order; each runs whatever became of those before it.
struct OptimizeOutcome {
    Result<RegistryWrites> nagle;
    Result<RegistryWrites> throttling;
    Result<void> dns;
    // True when every machine-wide value was written.
    bool machineValuesWritten() const;
};
OptimizeOutcome OptimizeNetworkApply(const NetworkSystem& system);

// What the page is told.
struct Answer {
    bool success = false;
    std::string message;
};
Answer OptimizeNetworkAnswer(const OptimizeOutcome& outcome, bool hasTcpRegistrySettings);
Answer FlushDNSAnswer(const Result<void>& flushed, bool windowsCache = true);

}  // namespace zelnor::network
