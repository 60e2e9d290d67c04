#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zelnor {

// TCP connect latency to host:port in whole milliseconds. A refusal by the host that comes
// back after at least a millisecond and before the limit still counts as a round trip; no
// other failure does. A timeout of zero or less means 2 seconds. On failure: -1 and the error.
struct Latency {
    std::int64_t ms = -1;
    std::optional<Error> error;
};
// What one connect attempt measured: its outcome and how long it took, against the limit.
Latency judgeConnect(const Result<void>& connected, std::int64_t elapsedMs, std::chrono::nanoseconds limit);
Latency MeasureLatency(const std::string& host, std::int64_t port, std::chrono::nanoseconds timeout);

struct LatencyTarget {
    std::string host;
    std::int64_t port = 0;
};
// Every target's latency as MeasureLatency measures it, all at once: addresses given as
// IP literals by non-blocking connects waited on together in one loop on this thread,
// names (rare: servers come with their address) on a few helpers. Each probe has its own
// limit from its own start. Results in the targets' order.
std::vector<Latency> MeasureLatencies(const std::vector<LatencyTarget>& targets, std::chrono::nanoseconds timeout);

}  // namespace zelnor
