#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace zelnor
