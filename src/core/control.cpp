/*
 * Turns the core's control interface into figures. ControlClient sends GETs with the secret as a
 * bearer token, using a separate client and separate limits for each kind of request.
 * readConnections() streams /connections through a ConnectionsReader into a callback, while
 * parseConnections() reads a whole body the same way and accepts only a complete one. parseDelay()
 * sorts a delay answer into a verdict. TrafficMeter takes one reading at a time between begin()
 * and end(): count() records each connection through the node under a hash of its id, and end()
 * sets the byte counts against the previous reading's table to give totals and per-second rates.
 */
#include "core/control.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "json/json.h"

namespace zelnor::core {
namespace {

// A whole number from 0 to the int64 maximum; nlohmann keeps large ones as unsigned.
bool count(const json::Value& v, std::int64_t& out) {
    // Unsigned values above the int64 maximum, negative integers and anything that is not an
    // integer, floats included, give false.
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
constexpr std::size_t kMaxProcessName = 255;  // bytes, as file systems allow

// At most `limit` bytes, not cutting a character in two, as valid UTF-8.
std::string boundedName(std::string name, std::size_t limit) {
    // Walks back over UTF-8 continuation bytes (10xxxxxx) so the cut lands on the start of a
    // character and drops that character whole. With a three-byte character at 254 and a limit of
    // 255, name[255] continues it, and the name is cut to 254 bytes.
    if (name.size() > limit) {
        std::size_t end = limit;
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
        name.resize(end);
    }
    return json::sanitizeUtf8(name);
}

// Every parse failure reads as a sentence about the control interface's answer.
Error bad(std::string what) { return Error("the control interface's answer " + std::move(what)); }

}  // namespace

std::string processFileName(std::string_view path) { return std::string(processFileNameOf(path)); }

namespace {
// Most names are short ASCII, which needs no mending.
bool plainName(std::string_view name) {
    // True for names within kMaxProcessName bytes that are all ASCII. cleanName keeps these as
    // they are and sends the rest through boundedName.
    return name.size() <= kMaxProcessName &&
           std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
std::string cleanName(std::string_view name) {
    return plainName(name) ? std::string(name) : boundedName(std::string(name), kMaxProcessName);
}
}  // namespace

std::string processName(std::string_view processPath) { return cleanName(processFileNameOf(processPath)); }

// Reads a whole body at once: feed(), then finish(), on the same bytes.
Result<std::vector<ConnectionInfo>> parseConnections(std::string_view body, std::string_view nodeTag) {
    std::vector<ConnectionInfo> out;
    ConnectionsReader reader(std::string(nodeTag), [&](const ConnectionView& c) {
        out.push_back({std::string(c.id), c.upload, c.download, c.viaNode, processName(c.processPath)});
    });
    reader.feed(body);
    reader.finish();
    // Any partial reading is an error here, and the connections gathered before it are dropped.
    if (!reader.whole() || !reader.listRead()) return std::unexpected(bad(reader.problem()));
    return out;
}

DelayResult parseDelay(long status, std::string_view body) {
    using V = DelayResult::Verdict;
    auto doc = json::parse(body);
    const bool object = doc && doc->is_object();
    // Anything but 200 gives no delay. The core's message, if there is one, is added, cut to 200
    // bytes.
    if (status != 200) {
        std::string why = "status " + std::to_string(status);
        if (object) {
            if (auto m = doc->find("message"); m != doc->end() && m->is_string())
                why += ": " + json::sanitizeUtf8(m->get<std::string>().substr(0, 200));
        }
        // 503 and 504 count as a failed test; other statuses give no verdict.
        return {status == 503 || status == 504 ? V::Failed : V::None, 0, why};
    }
    std::int64_t ms = 0;
    if (object) {
        // Only a whole delay from 1 to 60000 ms is taken as carried; 0, negative, fractional or
        // larger values give None.
        if (auto d = doc->find("delay"); d != doc->end() && count(*d, ms) && ms > 0 && ms <= kMaxDelayMs)
            return {V::Carried, ms, ""};
    }
    return {V::None, 0, bad("has no delay").message()};
}

TrafficMeter::TrafficMeter(std::vector<std::string> gameProcesses) : gameProcesses_(std::move(gameProcesses)) {}

namespace {
// b is never negative at its callers, so only the top needs a bound: a sum that would pass the
// int64 maximum stays at it.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}
}  // namespace

void TrafficMeter::begin() { drop(); }

// Clears what one reading gathers; seen_, last_ and the running totals are kept across readings.
void TrafficMeter::drop() {
    now_ = {};
    names_.clear();
    connections_ = bypass_ = grewUp_ = grewDown_ = 0;
}

// Without last_, the next end() gives no rates, since the time since the previous reading is
// unknown.
void TrafficMeter::pause() { last_.reset(); }

bool TrafficMeter::isGame(std::string_view fileName) const {
    if (fileName.empty() || gameProcesses_.empty()) return false;
    auto listed = [&](std::string_view name) {
        return std::find(gameProcesses_.begin(), gameProcesses_.end(), name) != gameProcesses_.end();
    };
    // The name is cleaned as processName() cleans names before it is looked up.
    return plainName(fileName) ? listed(fileName) : listed(cleanName(fileName));
}

void TrafficMeter::add(const ConnectionView& c) {
    count(c.id, c.upload, c.download, c.viaNode, processFileNameOf(c.processPath));
}

void TrafficMeter::count(std::string_view id, std::int64_t up, std::int64_t down, bool viaNode, std::string_view fileName) {
    // A connection that does not go through the node adds only to the bypass count, and only for a
    // listed game process.
    if (!viaNode) {
        if (isGame(fileName)) ++bypass_;
        return;
    }
    const std::uint64_t key = std::hash<std::string_view>{}(id);
    // Past the cap, new ids are still counted but not kept, so their bytes add nothing to the
    // growth.
    if (now_.size() >= kMaxTrackedConnections) {
        if (!now_.contains(key)) ++connections_;  // counted, not followed
        return;
    }
    // emplace fails for an id already in this reading, so a repeated id counts once.
    if (!now_.emplace(key, Bytes{up, down}).second) return;  // the same id twice: once
    ++connections_;
    if (!fileName.empty() && names_.size() < kMaxProcessNames) {
        std::string name = cleanName(fileName);
        if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(std::move(name));
    }
    Bytes before;
    if (auto it = seen_.find(key); it != seen_.end()) before = it->second;
    // Counts that went down say nothing about what was carried.
    grewUp_ = saturatingAdd(grewUp_, std::max<std::int64_t>(0, up - before.up));
    // e.g. 1000 bytes down last time and 1500 now add 500, while 800 now adds nothing.
    grewDown_ = saturatingAdd(grewDown_, std::max<std::int64_t>(0, down - before.down));
}

// Copies the counts, adds this reading's growth to the totals, and works out rates from the time
// since the previous end(). It then makes this reading's table the one the next reading is set
// against.
TrafficFigures TrafficMeter::end(Clock::time_point at, bool whole) {
    TrafficFigures f;
    f.known = true;
    f.connections = connections_;
    f.bypassConnections = bypass_;
    // A reading that broke off keeps the previous entries it did not reach, so those connections
    // are not taken as new next time. emplace leaves the entries read this time as they are.
    if (!whole) {
        for (const auto& [key, bytes] : seen_) {
            if (now_.size() >= kMaxTrackedConnections) break;
            now_.emplace(key, bytes);
        }
    }
    totalUp_ = saturatingAdd(totalUp_, grewUp_);
    totalDown_ = saturatingAdd(totalDown_, grewDown_);
    // 0 on the first reading or after pause(), which leaves the rates at their defaults.
    const auto ms = last_ ? std::chrono::duration_cast<std::chrono::milliseconds>(at - *last_).count() : 0;
    if (ms > 0) {
        auto rate = [ms](std::int64_t bytes) {
            // Bytes per second, dividing first when bytes * 1000 could overflow. e.g. 5000 bytes
            // over 2000 ms gives 2500.
            return bytes > std::numeric_limits<std::int64_t>::max() / 1000 ? bytes / ms * 1000 : bytes * 1000 / ms;
        };
        f.uploadRate = rate(grewUp_);
        f.downloadRate = rate(grewDown_);
    }
    // The last reading's table goes with it: a list that shrank gives its memory back.
    seen_ = std::move(now_);
    last_ = at;
    f.uploadBytes = totalUp_;
    f.downloadBytes = totalDown_;
    f.processes = std::move(names_);
    std::sort(f.processes.begin(), f.processes.end());
    // Clears now_ (emptied by the move) and names_ for the next reading.
    drop();
    return f;
}

// A whole reading at once: begin(), then each connection through count(), then end().
TrafficFigures TrafficMeter::add(const std::vector<ConnectionInfo>& reading, Clock::time_point at) {
    begin();
    for (const ConnectionInfo& c : reading) count(c.id, c.upload, c.download, c.viaNode, c.process);
    return end(at);
}

platform::HttpLimits connectionsLimits() {
    platform::HttpLimits l;
    // Short time limits, no proxy, and a body cap of kMaxConnectionsRead for the list.
    l.overall = std::chrono::milliseconds(1500);
    l.connect = std::chrono::milliseconds(500);
    l.tlsHandshake = std::chrono::milliseconds(500);
    l.maxBodyBytes = kMaxConnectionsRead;
    l.useProxy = false;
    return l;
}

// delay() asks the core to wait up to testTimeout for the test, so the request allows that long
// plus 1.5 s.
platform::HttpLimits delayLimits(std::chrono::milliseconds testTimeout) {
    platform::HttpLimits l;
    l.overall = testTimeout + std::chrono::milliseconds(1500);
    l.connect = std::chrono::milliseconds(500);
    l.tlsHandshake = std::chrono::milliseconds(500);
    l.maxBodyBytes = 4096;
    l.useProxy = false;
    return l;
}

// Keeps letters, digits and - . _ ~, and turns every other byte into %XX in upper-case hex: a
// space becomes %20 and "/" becomes %2F.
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

// Adds the bearer header and fails on a transport error or an error in the body, but leaves the
// status for the caller to check.
Result<platform::HttpResponse> ControlClient::get(platform::HttpClient& http, const std::string& path) {
    platform::HttpRequest request;
    request.url = base_ + path;
    request.headers = {{"Authorization", "Bearer " + secret_}};
    auto r = http.send(request);
    if (!r) return std::unexpected(r.error());
    if (r->bodyError) return std::unexpected(*r->bodyError);
    return r;
}

// Built at first use with a longer time limit. Any answer without a transport or body error
// counts, whatever its status.
bool ControlClient::answers() {
    if (!readyHttp_) {
        platform::HttpLimits l = connectionsLimits();
        l.overall = std::chrono::seconds(3);  // a slow interface is still a ready one
        l.maxBodyBytes = 4096;
        readyHttp_ = platform::makeHttpClient(l);
    }
    return get(*readyHttp_, "/version").has_value();
}

// Ok(true) for a whole list, Ok(false) for a usable part (a break in the body, or the connections
// read before a bad byte), and an error when nothing can be used.
Result<bool> ControlClient::readConnections(std::string_view nodeTag, const ConnectionsReader::Each& each) {
    ConnectionsReader reader(std::string(nodeTag), each);
    platform::HttpRequest request;
    request.url = base_ + "/connections";
    request.headers = {{"Authorization", "Bearer " + secret_}};
    // Read as it comes: nothing of the answer is held but the piece being read.
    request.bodySink = [&reader](std::string_view bytes) { return reader.feed(bytes); };
    auto r = listHttp_->send(request);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return fail("status " + std::to_string(r->status));
    reader.finish();
    // When nothing is usable, a body error is reported in preference to the reader's own reason.
    if (!reader.usable()) return std::unexpected(r->bodyError ? *r->bodyError : bad(reader.problem()));
    return reader.whole() && !r->bodyError;
}

// A partial reading counts as success here; the whole-or-part flag is dropped.
Result<std::vector<ConnectionInfo>> ControlClient::connections(std::string_view nodeTag) {
    std::vector<ConnectionInfo> out;
    auto r = readConnections(nodeTag, [&](const ConnectionView& c) {
        out.push_back({std::string(c.id), c.upload, c.download, c.viaNode, processName(c.processPath)});
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

DelayResult ControlClient::delay(std::string_view tag, std::string_view url) {
    // The tag and the test URL are escaped before they go into the path and query; timeout is
    // testTimeout_ in milliseconds.
    auto r = get(*delayHttp_, "/proxies/" + urlEncode(tag) + "/delay?url=" + urlEncode(url) +
                                  "&timeout=" + std::to_string(testTimeout_.count()));
    if (!r) return {DelayResult::Verdict::None, 0, r.error().message()};
    // A body over 4096 bytes is refused before parsing.
    if (r->body.size() > 4096) return {DelayResult::Verdict::None, 0, bad("is too large").message()};
    return parseDelay(r->status, r->body);
}

}  // namespace zelnor::core
