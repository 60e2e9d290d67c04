#pragma once
// The tunnel core's local control interface: its connection list (which connections the
// node carries, for which process, how many bytes) and its delay test through the node.
// Its answers are untrusted: a body that is not exactly what is expected gives no figure,
// never a guess.
#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/connections_reader.h"
#include "platform/http.h"

namespace zelnor::core {

struct ConnectionInfo {
    std::string id;
    std::int64_t upload = 0;
    std::int64_t download = 0;
    bool viaNode = false;  // the node outbound carries it
    std::string process;   // the process's file name; empty when the core did not find it
};

// The file name in a process path as the core reports it: "C:\Games\cs2.exe" or
// "/opt/game/game (1000)" (the core appends the user in brackets on some systems).
std::string processFileName(std::string_view processPath);

// One whole answer of GET /connections. Every connection needs a string id, byte counts that
// are whole numbers from 0 up, a list of outbound tags ("chains", the outbound that carried
// the connection first) and a metadata object; anything else fails the whole answer.
Result<std::vector<ConnectionInfo>> parseConnections(std::string_view body, std::string_view nodeTag);
// The file name as the figures show it: at most 255 bytes of valid UTF-8.
std::string processName(std::string_view processPath);

// The core's verdict on one delay test through an outbound. Only its own answers are
// verdicts: a delay (carried), or "the test failed" / "timed out" (503 / 504). Anything else
// (no answer, a wrong secret, a malformed body) is no verdict.
struct DelayResult {
    enum class Verdict { None, Carried, Failed } verdict = Verdict::None;
    std::int64_t ms = 0;
    std::string why;  // for None and Failed
};
DelayResult parseDelay(long status, std::string_view body);

struct TrafficFigures {
    bool known = false;
    std::int64_t connections = 0;        // the game's connections the node carries now
    std::int64_t uploadBytes = 0;        // through the node over the run
    std::int64_t downloadBytes = 0;
    std::int64_t uploadRate = 0;         // bytes per second over the last interval
    std::int64_t downloadRate = 0;
    std::int64_t bypassConnections = 0;  // the game's own processes' connections the node does not carry
    std::vector<std::string> processes;  // file names of the processes behind the node's connections, sorted
};
inline constexpr std::size_t kMaxProcessNames = 16;  // the first ones seen in a reading

// Turns successive readings of the connection list into the game's traffic. A connection's
// bytes count once: each reading adds what grew since the reading before. The first reading
// (and the first after a pause) has no interval before it: no rate yet.
//
// Only the node's connections are kept, at most kMaxTrackedConnections of them; past that
// they count in the figure, but their bytes are not followed. The others only count when
// they are the game's own.
inline constexpr std::size_t kMaxTrackedConnections = 16384;

class TrafficMeter {
public:
    using Clock = std::chrono::steady_clock;
    explicit TrafficMeter(std::vector<std::string> gameProcesses);

    // A reading, connection by connection: begin, add each, then end it (or drop it, when
    // the answer turned out not to be one).
    void begin();
    void add(const ConnectionView& c);
    // whole: the reading listed every connection. When it broke off, the connections it did
    // not reach are taken as unchanged, so that their bytes do not count twice later.
    TrafficFigures end(Clock::time_point at, bool whole = true);
    void drop();
    // Nobody looked for a while: the next reading gives no rate over the gap.
    void pause();

    // A whole reading at once.
    TrafficFigures add(const std::vector<ConnectionInfo>& reading, Clock::time_point at);

private:
    struct Bytes {
        std::int64_t up = 0, down = 0;
    };
    void count(std::string_view id, std::int64_t up, std::int64_t down, bool viaNode, std::string_view fileName);
    bool isGame(std::string_view fileName) const;

    std::vector<std::string> gameProcesses_;
    std::unordered_map<std::uint64_t, Bytes> seen_;  // hash of the id -> bytes at the last reading
    std::int64_t totalUp_ = 0, totalDown_ = 0;
    std::optional<Clock::time_point> last_;
    // The reading under way.
    std::unordered_map<std::uint64_t, Bytes> now_;
    std::vector<std::string> names_;
    std::int64_t connections_ = 0, bypass_ = 0, grewUp_ = 0, grewDown_ = 0;
};

// The limits of the control interface's requests: short, small answers, never through a proxy.
platform::HttpLimits connectionsLimits();
platform::HttpLimits delayLimits(std::chrono::milliseconds testTimeout);
// The most of one connection list read; what is kept of it stays small however long it is.
inline constexpr std::size_t kMaxConnectionsRead = std::size_t{64} << 20;

class ControlClient {
public:
    // controller: "127.0.0.1:<port>"; secret: the bearer token the core asks for;
    // testTimeout: how long the core's delay test may take.
    ControlClient(std::string controller, std::string secret, std::chrono::milliseconds testTimeout);

    // Reads GET /connections as it arrives, giving each connection to `each` as it is read,
    // before the answer's status is known: a caller that keeps anything keeps it only when
    // this succeeds. Fails when the answer gives no figures; else says whether it was whole.
    Result<bool> readConnections(std::string_view nodeTag, const ConnectionsReader::Each& each);
    // The same, collected.
    Result<std::vector<ConnectionInfo>> connections(std::string_view nodeTag);
    // Whether the interface gives any answer at all (ready, even if its answers are poor).
    bool answers();
    // The core fetches `url` through the outbound `tag`.
    DelayResult delay(std::string_view tag, std::string_view url);

private:
    Result<platform::HttpResponse> get(platform::HttpClient& http, const std::string& path);

    std::string base_;
    std::string secret_;
    std::chrono::milliseconds testTimeout_;
    std::shared_ptr<platform::HttpClient> listHttp_;
    std::shared_ptr<platform::HttpClient> delayHttp_;
    std::shared_ptr<platform::HttpClient> readyHttp_;  // made on first use
};

// Percent-encodes everything but the unreserved characters, for a query or a path segment.
std::string urlEncode(std::string_view text);

}  // namespace zelnor::core
