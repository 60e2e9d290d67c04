#include "service/service.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "cache/cache.h"
#include "service/messages.h"
#include "zelnor/build_settings.h"

namespace zelnor::service {

// Request bodies.
struct OtpSendRequest {
    std::string Phone;
};
struct OtpVerifyRequest {
    std::string Code;
    std::string Phone;
};

}  // namespace zelnor::service

namespace zelnor::json {
template <>
struct Describe<service::OtpSendRequest> {
    static constexpr auto fields = std::tuple{field("phone", &service::OtpSendRequest::Phone)};
};
template <>
struct Describe<service::OtpVerifyRequest> {
    static constexpr auto fields = std::tuple{
        field("code", &service::OtpVerifyRequest::Code),
        field("phone", &service::OtpVerifyRequest::Phone),
    };
};
}  // namespace zelnor::json

namespace zelnor::service {
namespace {

constexpr std::string_view kSendPath = "/api/auth/otp/send";
constexpr std::string_view kVerifyPath = "/api/auth/otp/verify";
constexpr std::string_view kBootstrapPath = "/api/client/bootstrap";

// Service texts and transport errors reach the page; none may be a megabyte long.
constexpr std::size_t kErrorTextBytes = 1024;

std::string boundedError(std::string_view text) { return cutText(text, kErrorTextBytes); }

std::string withCause(std::string_view context, const Error& cause) {
    return boundedError(Error::wrap(context, cause).message());
}

platform::HttpRequest postJson(const Options& o, std::string_view path, std::string body) {
    platform::HttpRequest r;
    r.method = "POST";
    r.url = o.origin + std::string(path);
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

// An absolute http(s) address with a host and nothing that a request line cannot carry.
bool wellFormedOrigin(std::string_view origin) {
    std::size_t sep = origin.find("://");
    if (sep == std::string_view::npos) return false;
    std::string scheme(origin.substr(0, sep));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return false;
    const std::string_view rest = origin.substr(sep + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) return false;
    for (std::size_t i = 0; i < origin.size(); ++i) {
        const auto c = static_cast<unsigned char>(origin[i]);
        if (c <= 0x20 || c == 0x7F) return false;
        if (c == '%' && (i + 2 >= origin.size() || !std::isxdigit(static_cast<unsigned char>(origin[i + 1])) ||
                         !std::isxdigit(static_cast<unsigned char>(origin[i + 2]))))
            return false;
    }
    return true;
}

BootstrapResponse failedBootstrap(std::string error) {
    BootstrapResponse r;
    r.Error = std::move(error);
    return r;
}

// Every server's latency, measured side by side so that the call takes about one probe
// limit, not one per server; applied in the list's order. Servers listed on the same address
// and port are one endpoint, measured once: a burst of connects to one node tells nothing
// more and looks like a flood to it. The built-in probe measures them all at once on this
// thread; a probe of another kind runs on up to kProbeThreads threads.
void probeServers(const Options& o, std::vector<ServerNode>& servers) {
    std::vector<LatencyTarget> targets;
    std::vector<std::size_t> endpointOf(servers.size());
    {
        std::map<std::pair<std::string_view, std::int64_t>, std::size_t> seen;
        for (std::size_t i = 0; i < servers.size(); ++i) {
            const ServerNode& s = servers[i];
            const std::string& address = s.ServerIP.empty() ? s.Host : s.ServerIP;
            auto [at, added] = seen.try_emplace({address, s.Port}, targets.size());
            if (added) targets.push_back({address, s.Port});
            endpointOf[i] = at->second;
        }
    }
    std::vector<Latency> measured(targets.size(), Latency{-1, Error("not measured")});
    using Builtin = Latency (*)(const std::string&, std::int64_t, std::chrono::nanoseconds);
    if (const Builtin* f = o.probe.target<Builtin>(); f && *f == &MeasureLatency) {
        measured = MeasureLatencies(targets, kProbeLimit);
    } else {
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i; (i = next.fetch_add(1)) < targets.size();)
                measured[i] = o.probe(targets[i].host, targets[i].port, kProbeLimit);
        };
        std::vector<std::jthread> helpers;
        const std::size_t wanted = std::min(targets.size(), kProbeThreads) - (targets.empty() ? 0 : 1);
        try {
            for (std::size_t i = 0; i < wanted; ++i) helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer helpers than wanted: the ones there are, and this thread, share the list.
        }
        work();
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const Latency& m = measured[endpointOf[i]];
        // The page labels the service's figure as its estimate, never one measured here.
        servers[i].PingMeasured = !m.error && m.ms > 0;
        if (servers[i].PingMeasured) servers[i].PingMs = m.ms;
    }
}

AuthResponse failedAuth(std::string error) {
    AuthResponse r;
    r.Error = std::move(error);
    return r;
}

}  // namespace

Options defaultOptions(std::shared_ptr<const std::atomic<bool>> cancel) {
    Options o;
    o.origin = std::string(settings::ServiceOrigin);
    o.otpHttp = platform::makeHttpClient({.overall = kOtpLimit, .cancel = cancel});
    o.bootstrapHttp = platform::makeHttpClient({.overall = kBootstrapLimit, .cancel = cancel});
    o.probe = MeasureLatency;
    return o;
}

std::string queryEscape(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

AuthResponse SendOTP(const Options& o, std::string_view phoneText) {
    const std::string phone(trimSpace(phoneText));
    if (phone.empty()) return failedAuth(std::string(kPhoneMissing));

    auto answer = o.otpHttp->send(postJson(o, kSendPath, json::write(OtpSendRequest{phone})));
    if (!answer) return failedAuth(withCause(kSendNotDelivered, answer.error()));

    // Whatever arrived counts, even when the body was cut off; anything but an object reads as {}.
    auto parsed = json::parse(answer->body);
    const json::Value object = parsed && parsed->is_object() ? std::move(*parsed) : json::Value::object();
    if (auto s = object.find("success"); s != object.end() && s->is_boolean() && s->get<bool>()) {
        AuthResponse r;
        r.Success = true;
        r.Message = std::string(kSendDone);
        return r;
    }
    if (auto e = object.find("error"); e != object.end() && e->is_string()) return failedAuth(boundedError(e->get_ref<const std::string&>()));
    return failedAuth(std::string(kSendRefused));
}

AuthResponse VerifyOTP(const Options& o, std::string_view phoneText, std::string_view codeText) {
    const std::string phone(trimSpace(phoneText));
    const std::string code(trimSpace(codeText));
    if (phone.empty() || code.empty()) return failedAuth(std::string(kVerifyFieldsMissing));

    auto answer = o.otpHttp->send(postJson(o, kVerifyPath, json::write(OtpVerifyRequest{code, phone})));
    if (!answer) return failedAuth(withCause(kVerifyNotDelivered, answer.error()));

    AuthResponse record;
    if (!json::read(answer->body, record)) return failedAuth(std::string(kVerifyUnreadable));
    if (record.Success && !record.Token.empty()) return record;
    return failedAuth(record.Error.empty() ? std::string(kVerifyRefused) : boundedError(record.Error));
}

BootstrapResponse Bootstrap(const Options& o, const std::string& token) {
    // Offline, the last answer stands in, but only for the token it was saved for: after
    // a sign-out, or for another token, the cached account must not sign the page back in.
    auto fromCache = [&](std::string error) {
        BootstrapResponse cached;
        if (cache::LoadCache(cached, token)) return cached;
        return failedBootstrap(std::move(error));
    };

    if (!wellFormedOrigin(o.origin)) return fromCache(std::string(kBootstrapNotBuilt));
    platform::HttpRequest request;
    request.url = o.origin + std::string(kBootstrapPath) + "?token=" + queryEscape(token);
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);

    auto answer = o.bootstrapHttp->send(request);
    if (!answer) return fromCache(withCause(kBootstrapNotDelivered, answer.error()));
    if (answer->bodyError) return failedBootstrap(std::string(kBootstrapBodyUnread));

    BootstrapResponse record;
    if (!json::read(answer->body, record)) return failedBootstrap(std::string(kBootstrapUnreadable));

    // Kept as the service said it: an offline start shows the service's figures, never
    // measurements of another day as if taken then.
    (void)cache::SaveCache(record, token);
    if (record.Servers) probeServers(o, *record.Servers);
    return record;
}

}  // namespace zelnor::service
