#pragma once
// TCP connect with a deadline that covers name resolution too. The connection is
// closed at once; nothing is sent or read.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace zelnor::platform {

// The kind of a connect's error when the peer refused it: an answer from that host, whose
// round trip can be timed, unlike a failure on the way there or on this machine.
inline constexpr const char* kConnectRefused = "connect-refused";
// "connect: <the system's text>" for a connect's error code (errno, or a WSA code on Windows),
// of kind kConnectRefused when the peer refused.
Error connectError(int code);

// host: a name or an IP literal without brackets; port: decimal text.
Result<void> connectAndClose(const std::string& host, const std::string& port,
                             std::chrono::steady_clock::time_point deadline);

// One connect of a batch: the host is an IP literal (empty: not part of the batch), the
// port decimal text.
struct PendingConnect {
    std::string host, port;
    Result<void> result;         // set by connectAll
    std::int64_t elapsedMs = 0;  // from the connect's start to its answer
};
// Starts every connect of the batch without blocking, then waits for all of them together
// on this thread, each up to limit from its own start, and closes them.
void connectAll(std::vector<PendingConnect>& connects, std::chrono::nanoseconds limit);

}  // namespace zelnor::platform
