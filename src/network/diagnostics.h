#pragma once
// Latency from this machine to five official game servers, for the diagnostics tab.
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "network/latency.h"
#include "records/records.h"

namespace zelnor::network {

// Time allowed to each probe; the five run at once, so this bounds the whole call.
inline constexpr std::chrono::nanoseconds kGameServerProbeLimit = std::chrono::milliseconds(1500);

// Status words of a row.
extern const std::string kStatusExcellent;  // a measurement above 0 ms
extern const std::string kStatusFailed;     // no measurement: ping_ms is 0

// The built-in table: ping_ms 0, empty status. Never modified.
const std::array<GameServerTarget, 5>& officialGameServers();

// The probe used for each row; MeasureLatency outside tests.
using LatencyProbe = std::function<Latency(const std::string& host, std::int64_t port, std::chrono::nanoseconds limit)>;

// Probes every row at once with `probe` and fills in ping_ms and status; rows keep their order.
std::vector<GameServerTarget> ProbeTargets(std::vector<GameServerTarget> rows, const LatencyProbe& probe);

// A fresh copy of the built-in table, probed.
std::vector<GameServerTarget> GetOfficialGameServerPings(const LatencyProbe& probe = MeasureLatency);

// The probed table and the tunnel core's recent output, fetched once the probes are done.
using LogSource = std::function<std::vector<std::string>()>;
DiagnosticsResponse GetDiagnostics(const LogSource& logs, const LatencyProbe& probe = MeasureLatency);

}  // namespace zelnor::network
