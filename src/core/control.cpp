#include "core/control.h"

#include <algorithm>
#include <limits>
#include <set>

#include "json/json.h"

namespace zelnor::core {
namespace {

// A whole number from 0 to the int64 maximum; nlohmann keeps large ones as unsigned.
bool count(const json::Value& v, std::int64_t& out) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
        return out >= 0;
    }
    return false;
}

// Beyond these a well-formed answer is still absurd: no figure rather than a wild one.
constexpr std::int64_t kMaxDelayMs = 60000;
constexpr std::int64_t kMaxConnectionBytes = std::int64_t{1} << 50;  // a pebibyte on one connection
constexpr std::size_t kMaxProcessName = 255;                         // bytes, as file systems allow

// At most `limit` bytes, not cutting a character in two, as valid UTF-8.
std::string boundedName(std::string name, std::size_t limit) {
    if (name.size() > limit) {
        std::size_t end = limit;
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
        name.resize(end);
    }
    return json::sanitizeUtf8(name);
}

Error bad(std::string what) { return Error("the control interface's answer " + std::move(what)); }

}  // namespace

std::string processFileName(std::string_view path) {
    // "<path> (<user>)": the user part never holds a separator.
    if (path.ends_with(')')) {
        const auto open = path.rfind(" (");
        if (open != std::string_view::npos && path.find_first_of("/\\", open) == std::string_view::npos)
            path = path.substr(0, open);
    }
    const auto sep = path.find_last_of("/\\");
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

Result<std::vector<ConnectionInfo>> parseConnections(std::string_view body, std::string_view nodeTag) {
    auto doc = json::parse(body);
    if (!doc) return std::unexpected(bad("is not JSON"));
    if (!doc->is_object()) return std::unexpected(bad("is not an object"));
    auto list = doc->find("connections");
    if (list == doc->end()) return std::unexpected(bad("has no connections"));
    std::vector<ConnectionInfo> out;
    if (list->is_null()) return out;  // the core's empty list may come as null
    if (!list->is_array()) return std::unexpected(bad("has connections that are not a list"));
    out.reserve(list->size());
    for (const json::Value& c : *list) {
        if (!c.is_object()) return std::unexpected(bad("has a connection that is not an object"));
        ConnectionInfo info;
        auto id = c.find("id");
        auto up = c.find("upload");
        auto down = c.find("download");
        auto chains = c.find("chains");
        auto meta = c.find("metadata");
        if (id == c.end() || !id->is_string()) return std::unexpected(bad("has a connection without an id"));
        if (up == c.end() || down == c.end() || !count(*up, info.upload) || !count(*down, info.download))
            return std::unexpected(bad("has a connection without byte counts"));
        if (info.upload > kMaxConnectionBytes || info.download > kMaxConnectionBytes)
            return std::unexpected(bad("has byte counts past belief"));
        if (chains == c.end() || !(chains->is_array() || chains->is_null()))
            return std::unexpected(bad("has a connection without chains"));
        if (meta == c.end() || !meta->is_object()) return std::unexpected(bad("has a connection without metadata"));
        info.id = id->get<std::string>();
        if (chains->is_array()) {
            for (const json::Value& tag : *chains) {
                if (!tag.is_string()) return std::unexpected(bad("has chains that are not names"));
            }
            // The list names the outbound that carried the connection first (the rule's choice last).
            info.viaNode = !chains->empty() && (*chains)[0].get<std::string>() == nodeTag;
        }
        if (auto path = meta->find("processPath"); path != meta->end()) {
            if (!path->is_string()) return std::unexpected(bad("has a process path that is not text"));
            info.process = boundedName(processFileName(path->get<std::string>()), kMaxProcessName);
        }
        out.push_back(std::move(info));
    }
    return out;
}

DelayResult parseDelay(long status, std::string_view body) {
    using V = DelayResult::Verdict;
    auto doc = json::parse(body);
    const bool object = doc && doc->is_object();
    if (status != 200) {
        std::string why = "status " + std::to_string(status);
        if (object) {
            if (auto m = doc->find("message"); m != doc->end() && m->is_string())
                why += ": " + json::sanitizeUtf8(m->get<std::string>().substr(0, 200));
        }
        return {status == 503 || status == 504 ? V::Failed : V::None, 0, why};
    }
    std::int64_t ms = 0;
    if (object) {
        if (auto d = doc->find("delay"); d != doc->end() && count(*d, ms) && ms > 0 && ms <= kMaxDelayMs)
            return {V::Carried, ms, ""};
    }
    return {V::None, 0, bad("has no delay").message()};
}

TrafficMeter::TrafficMeter(std::vector<std::string> gameProcesses) : gameProcesses_(std::move(gameProcesses)) {}

TrafficFigures TrafficMeter::add(const std::vector<ConnectionInfo>& reading, Clock::time_point at) {
    TrafficFigures f;
    f.known = true;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> now;
    std::set<std::string> processes;
    std::int64_t grewUp = 0, grewDown = 0;
    auto add = [](std::int64_t a, std::int64_t b) {
        return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
    };
    for (const ConnectionInfo& c : reading) {
        if (!c.viaNode) {
            if (!c.process.empty() &&
                std::find(gameProcesses_.begin(), gameProcesses_.end(), c.process) != gameProcesses_.end())
                ++f.bypassConnections;
            continue;
        }
        if (!now.emplace(c.id, std::pair{c.upload, c.download}).second) continue;  // the same id twice: once
        ++f.connections;
        if (!c.process.empty() && processes.size() < kMaxProcessNames) processes.insert(c.process);
        std::pair<std::int64_t, std::int64_t> before{0, 0};
        if (auto it = seen_.find(c.id); it != seen_.end()) before = it->second;
        // Counts that went down say nothing about what was carried.
        grewUp = add(grewUp, std::max<std::int64_t>(0, c.upload - before.first));
        grewDown = add(grewDown, std::max<std::int64_t>(0, c.download - before.second));
    }
    totalUp_ = add(totalUp_, grewUp);
    totalDown_ = add(totalDown_, grewDown);
    const auto ms = last_ ? std::chrono::duration_cast<std::chrono::milliseconds>(at - *last_).count() : 0;
    if (ms > 0) {
        auto rate = [ms](std::int64_t bytes) {
            return bytes > std::numeric_limits<std::int64_t>::max() / 1000 ? bytes / ms * 1000 : bytes * 1000 / ms;
        };
        f.uploadRate = rate(grewUp);
        f.downloadRate = rate(grewDown);
    }
    seen_ = std::move(now);
    last_ = at;
    f.uploadBytes = totalUp_;
    f.downloadBytes = totalDown_;
    f.processes.assign(processes.begin(), processes.end());
    return f;
}

platform::HttpLimits connectionsLimits() {
    platform::HttpLimits l;
    l.overall = std::chrono::milliseconds(1500);
    l.connect = std::chrono::milliseconds(500);
    l.tlsHandshake = std::chrono::milliseconds(500);
    l.maxBodyBytes = kMaxConnectionsBody;
    l.useProxy = false;
    return l;
}

platform::HttpLimits delayLimits(std::chrono::milliseconds testTimeout) {
    platform::HttpLimits l;
    l.overall = testTimeout + std::chrono::milliseconds(1500);
    l.connect = std::chrono::milliseconds(500);
    l.tlsHandshake = std::chrono::milliseconds(500);
    l.maxBodyBytes = 4096;
    l.useProxy = false;
    return l;
}

std::string urlEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

ControlClient::ControlClient(std::string controller, std::string secret, std::chrono::milliseconds testTimeout)
    : base_("http://" + std::move(controller)),
      secret_(std::move(secret)),
      testTimeout_(testTimeout),
      listHttp_(platform::makeHttpClient(connectionsLimits())),
      delayHttp_(platform::makeHttpClient(delayLimits(testTimeout))) {}

Result<platform::HttpResponse> ControlClient::get(platform::HttpClient& http, const std::string& path) {
    platform::HttpRequest request;
    request.url = base_ + path;
    request.headers = {{"Authorization", "Bearer " + secret_}};
    auto r = http.send(request);
    if (!r) return std::unexpected(r.error());
    if (r->bodyError) return std::unexpected(*r->bodyError);
    return r;
}

bool ControlClient::answers() {
    if (!readyHttp_) {
        platform::HttpLimits l = connectionsLimits();
        l.overall = std::chrono::seconds(3);  // a slow interface is still a ready one
        l.maxBodyBytes = 4096;
        readyHttp_ = platform::makeHttpClient(l);
    }
    return get(*readyHttp_, "/version").has_value();
}

Result<std::vector<ConnectionInfo>> ControlClient::connections(std::string_view nodeTag) {
    auto r = get(*listHttp_, "/connections");
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return fail("status " + std::to_string(r->status));
    if (r->body.size() > kMaxConnectionsBody) return std::unexpected(bad("is too large"));
    return parseConnections(r->body, nodeTag);
}

DelayResult ControlClient::delay(std::string_view tag, std::string_view url) {
    auto r = get(*delayHttp_, "/proxies/" + urlEncode(tag) + "/delay?url=" + urlEncode(url) +
                                  "&timeout=" + std::to_string(testTimeout_.count()));
    if (!r) return {DelayResult::Verdict::None, 0, r.error().message()};
    if (r->body.size() > 4096) return {DelayResult::Verdict::None, 0, bad("is too large").message()};
    return parseDelay(r->status, r->body);
}

}  // namespace zelnor::core
