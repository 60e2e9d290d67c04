#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zelnor {

// TCP connect latency to host:port in whole milliseconds. A failure that comes back
// after at least a millisecond and before the limit still counts as a round trip.
// A timeout of zero or less means 2 seconds. On failure: -1 and the error.
struct Latency {
    std::int64_t ms = -1;
    std::optional<Error> error;
};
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

namespace detail {
// One connect of the batch: the host is an IP literal (empty: not part of the batch), the
// port decimal text.
struct PendingConnect {
    std::string host, port;
    Result<void> result;         // set by connectAll
    std::int64_t elapsedMs = 0;  // from the probe's start to its answer
};
// Starts every probe's connect, then waits for all of them together, each up to
// limit from its own start. Platform code (latency_posix.cpp, latency_win32.cpp).
void connectAll(std::vector<PendingConnect>& probes, std::chrono::nanoseconds limit);
}  // namespace detail

}  // namespace zelnor
