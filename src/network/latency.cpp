#include "network/latency.h"

#include "platform/tcp.h"

namespace zelnor {
namespace {

// The address "host:port" taken apart again; a bare IPv6 literal is ambiguous and refused.
Result<std::pair<std::string, std::string>> splitHostPort(const std::string& address) {
    auto missingPort = [&] { return fail("address " + address + ": missing port in address"); };
    if (!address.empty() && address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string::npos) return fail("address " + address + ": missing ']' in address");
        if (close + 1 >= address.size() || address[close + 1] != ':') return missingPort();
        return std::pair{address.substr(1, close - 1), address.substr(close + 2)};
    }
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return missingPort();
    std::string host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail("address " + address + ": too many colons in address");
    if (host.find_first_of("[]") != std::string::npos) return fail("address " + address + ": unexpected '[' in address");
    return std::pair{host, address.substr(colon + 1)};
}

}  // namespace

Latency MeasureLatency(const std::string& host, std::int64_t port, std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const std::string address = host + ":" + std::to_string(port);
    const auto start = Clock::now();
    const auto limit = timeout > std::chrono::nanoseconds::zero() ? timeout : std::chrono::seconds(2);
    const auto deadline = start + limit;

    Result<void> connected;
    if (auto hp = splitHostPort(address); !hp) {
        connected = std::unexpected(hp.error());
    } else if (const std::string& p = hp->second;
               p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos || std::stol(p) < 1 ||
               std::stol(p) > 65535) {
        connected = fail("dial tcp: address " + p + ": invalid port");
    } else {
        connected = platform::connectAndClose(hp->first, p, deadline);
    }
    const std::int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1'000'000;
    if (connected) return {elapsed, std::nullopt};

    const std::int64_t limitMs = limit.count() / 1'000'000;
    if (elapsed > 0 && elapsed < limitMs) return {elapsed, std::nullopt};
    return {-1, Error::wrap("خطا در تست تاخیر", connected.error())};
}

}  // namespace zelnor
