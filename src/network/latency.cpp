/*
 * Measures TCP connect latency to host and port targets. MeasureLatency times a single connect and
 * close, while MeasureLatencies runs a batch in which IP literals go to platform::connectAll on
 * this thread and host names go to up to kNameHelpers threads, each calling MeasureLatency. Both
 * paths join host and port into "host:port", split it again with splitHostPort and check the port
 * with portText, so a bad target fails the same way in each. judgeConnect turns every outcome into
 * a Latency: elapsed milliseconds, or -1 with a wrapped error.
 */
#include "network/latency.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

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
        // "[::1]:443" splits into "::1" and "443".
        return std::pair{address.substr(1, close - 1), address.substr(close + 2)};
    }
    // The last colon separates the port; an unbracketed IPv6 host such as "::1:443" then keeps
    // colons in its host part and is refused.
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return missingPort();
    std::string host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail("address " + address + ": too many colons in address");
    if (host.find_first_of("[]") != std::string::npos) return fail("address " + address + ": unexpected '[' in address");
    return std::pair{host, address.substr(colon + 1)};
}

// The port as text when it is a valid port number.
std::optional<std::string> portText(const std::string& p) {
    // At most five digits are allowed, so stol cannot overflow; "0" and "65536" fail the range
    // test, and "00080" passes and is returned as written.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const long n = std::stol(p);
    if (n < 1 || n > 65535) return std::nullopt;
    return p;
}

constexpr std::size_t kNameHelpers = 8;

// Dotted IPv4 or an IPv6 literal (with an optional zone): connected without a lookup.
bool isIpLiteral(const std::string& host) {
    // Any colon means IPv6: either only hex digits, colons, dots and '%', or any host that has a
    // zone '%'.
    if (host.find(':') != std::string::npos)
        return host.find_first_not_of("0123456789abcdefABCDEF:.%") == std::string::npos ||
               host.find('%') != std::string::npos;
    int parts = 0;
    std::size_t at = 0;
    // at <= size lets a trailing dot yield an empty part and fail; "1.2.3" gives three parts and
    // is no literal.
    while (at <= host.size()) {
        const std::size_t dot = std::min(host.find('.', at), host.size());
        const std::string part = host.substr(at, dot - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255)
            return false;
        ++parts;
        at = dot + 1;
    }
    return parts == 4;
}

}  // namespace

// A failure on the way or on this machine is no answer, however long it took: a lookup that
// found no address or a network with no route can take milliseconds on a busy machine.
Latency judgeConnect(const Result<void>& connected, std::int64_t elapsedMs, std::chrono::nanoseconds limit) {
    if (connected) return {elapsedMs, std::nullopt};
    // The limit in whole milliseconds, so 1500 ms gives 1500.
    const std::int64_t limitMs = limit.count() / 1'000'000;
    // A refusal is an answer from the far host, so it counts when it arrived in more than 0 ms and
    // under the limit: a refusal after 40 ms gives 40.
    if (connected.error().kind() == platform::kConnectRefused && elapsedMs > 0 && elapsedMs < limitMs)
        return {elapsedMs, std::nullopt};
    return {-1, Error::wrap("خطا در تست تاخیر", connected.error())};
}

std::vector<Latency> MeasureLatencies(const std::vector<LatencyTarget>& targets, std::chrono::nanoseconds timeout) {
    // A zero or negative timeout means two seconds, as in MeasureLatency.
    const auto limit = timeout > std::chrono::nanoseconds::zero() ? timeout : std::chrono::nanoseconds(std::chrono::seconds(2));
    std::vector<Latency> results(targets.size());
    std::vector<platform::PendingConnect> connects(targets.size());
    std::vector<bool> settled(targets.size(), false);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string address = targets[i].host + ":" + std::to_string(targets[i].port);
        auto hp = splitHostPort(address);
        if (!hp) {
            // Elapsed 0 means the refusal rule can never turn an address error into a measurement.
            results[i] = judgeConnect(std::unexpected(hp.error()), 0, limit);
            settled[i] = true;
        } else if (auto port = portText(hp->second); !port) {
            results[i] = judgeConnect(fail("dial tcp: address " + hp->second + ": invalid port"), 0, limit);
            settled[i] = true;
        } else {
            connects[i].host = hp->first;
            connects[i].port = *port;
        }
    }
    // Names are looked up and probed on a few helpers while this thread waits for the rest.
    std::vector<std::size_t> names;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // An empty host is how an entry is left out of the batch, and the loop at the end also
        // skips it; name entries are written by the helpers.
        if (settled[i]) connects[i].host.clear();  // left out of the batch
        else if (!isIpLiteral(connects[i].host)) names.push_back(i), connects[i].host.clear();
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // The shared counter gives each name index to exactly one worker, which writes only
        // results[i] for that index.
        for (std::size_t k; (k = next.fetch_add(1)) < names.size();) {
            const std::size_t i = names[k];
            results[i] = MeasureLatency(targets[i].host, targets[i].port, limit);
        }
    };
    {
        std::vector<std::jthread> helpers;
        try {
            for (std::size_t h = 0; h < std::min(names.size(), kNameHelpers); ++h) helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // If no helper could be started, this thread looks up every name before the batch; if
            // some did start, they share the names.
            if (helpers.empty()) work();
        }
        // The helpers are joined at the end of this block, before any result is read.
        platform::connectAll(connects, limit);
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!connects[i].host.empty()) results[i] = judgeConnect(connects[i].result, connects[i].elapsedMs, limit);
    }
    return results;
}

Latency MeasureLatency(const std::string& host, std::int64_t port, std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const std::string address = host + ":" + std::to_string(port);
    const auto start = Clock::now();
    const auto limit = timeout > std::chrono::nanoseconds::zero() ? timeout : std::chrono::seconds(2);
    const auto deadline = start + limit;

    Result<void> connected;
    if (auto hp = splitHostPort(address); !hp) {
        connected = std::unexpected(hp.error());
    } else if (auto port = portText(hp->second); !port) {
        connected = fail("dial tcp: address " + hp->second + ": invalid port");
    } else {
        connected = platform::connectAndClose(hp->first, *port, deadline);
    }
    const std::int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1'000'000;
    return judgeConnect(connected, elapsed, limit);
}

}  // namespace zelnor
