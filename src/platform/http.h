#pragma once
// A small HTTP(S) client. One client carries one set of limits; every request gets a
// connection of its own, so a client may be used from many threads at once.
// Redirects are followed, proxies come from the environment, the status is reported
// but never judged: the caller decides what a body means.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zelnor::platform {

struct HttpLimits {
    // The whole exchange: connection, redirects and the reading of the body. 0 = none.
    std::chrono::milliseconds overall{0};
    // Name resolution and TCP connect.
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    // What follows the TCP connect until the request can go out: the TLS handshake
    // (and a proxy's tunnel, when there is one).
    std::chrono::milliseconds tlsHandshake{std::chrono::seconds(10)};
    // The most body bytes accepted, counted both as received and after decompression;
    // past it the body fails at once (bodyError) and what was read is dropped.
    std::size_t maxBodyBytes = std::size_t{8} << 20;
    // Proxies named by the environment; false for loopback peers (the tunnel core's
    // control interface), whose requests and secrets must never reach a proxy.
    bool useProxy = true;
    // Once set, requests under way end with an error and new ones fail at once: the
    // application is quitting and waits for nobody's answer. Null: never.
    std::shared_ptr<const std::atomic<bool>> cancel{};
    // Redirects are followed to the same scheme, host and port as the request's own URL,
    // and to another origin only over https, then without the Authorization header and
    // never with a body (a 307/308 that would re-send one there is returned as it is, as
    // is a redirect to plain http elsewhere).
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent when non-empty or when the method is POST
    // Called as the final answer's body arrives: the bytes so far and the length the answer
    // announced (0: none). Never called once send has returned.
    std::function<void(std::size_t received, std::size_t announced)> progress;
    // When set, the answer's body comes here piece by piece as it arrives, and
    // HttpResponse::body stays empty (a redirect's own body is kept there as before).
    // maxBodyBytes still bounds what is read; returning false stops the reading, and the
    // answer comes back with a bodyError. Never called once send has returned.
    std::function<bool(std::string_view)> bodySink;
};

struct HttpResponse {
    long status = 0;
    std::string body;                // what was read, whole or up to a read error
    std::optional<Error> bodyError;  // the answer's headers arrived but its body did not
    // The Location header of a redirect answer returned as it is (one that was not
    // followed), so that a caller may decide to follow it itself.
    std::string location;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Fails when the request could not be delivered: a refused header, no connection,
    // a TLS failure, a limit that ran out before the answer's headers arrived.
    virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

std::shared_ptr<HttpClient> makeHttpClient(HttpLimits limits);

// A header value may carry no line break and no other control character except tab.
Result<void> checkHeader(const std::string& name, const std::string& value);

}  // namespace zelnor::platform
