#pragma once
// What a client and the per-machine connection service say over the service's pipe. Each
// message is one JSON object behind a 4-byte little-endian length, at most kMaxMessageBytes.
// A request is one of a fixed set of kinds with fixed members: no paths, no arguments for
// the core, no configuration. Unknown kinds or members, wrong types and values outside
// their bounds are refused, never ignored.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zelnor::tunnelsvc {

inline constexpr std::int64_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024;
inline constexpr std::size_t kMaxProcessNames = 64;
inline constexpr std::size_t kMaxProcessNameBytes = 255;
inline constexpr std::size_t kMaxServerBytes = 253;
inline constexpr std::size_t kMaxHopPortsBytes = 256;
inline constexpr std::size_t kMaxPasswordBytes = 512;

struct Hello {
    std::int64_t version = kProtocolVersion;
};
struct Connect {
    std::vector<std::string> processNames;  // file names only
    std::string server;                     // a host name or an address
    std::int64_t port = 0;
    std::string hopPorts;                   // "start:end" ranges, comma separated; may be empty
    std::string password;
};
struct Disconnect {};
struct Status {};
struct LiveFigures {};
using Request = std::variant<Hello, Connect, Disconnect, Status, LiveFigures>;

// The kind's name on the wire: "hello", "connect", "disconnect", "status", "live".
std::string_view kindName(const Request& r);

// One message's body (the JSON object, without its length).
std::string writeRequest(const Request& r);
Result<Request> readRequest(std::string_view body);

// A connect's values, checked as the service checks them before anything runs.
Result<void> checkConnect(const Connect& c);

// The answer to any request: ok with members of the kind's own, or a refusal that says why.
struct Reply {
    bool ok = false;
    std::string error;  // a sentence for the user when !ok
    // hello: the service's protocol version; status: "idle", "connecting", "connected", "ended";
    // live: the figures as the control interface gave them.
    std::int64_t version = 0;
    std::string state;
    std::int64_t upload = 0, download = 0;
    // status "ended": the kind of the end ("config", "rights", "unreachable", ..., "" for
    // another) and the core's last lines, for the client's own explanation of it.
    std::string endKind;
    std::string endDetails;
};
std::string writeReply(const Reply& r);
Result<Reply> readReply(std::string_view body);

// A body behind its length.
std::string frame(std::string_view body);
// How long the whole frame at the start of `buffer` is: nullopt while its length has not
// all arrived; an error for a length past the limit (or zero).
Result<std::optional<std::size_t>> frameSize(std::string_view buffer);

}  // namespace zelnor::tunnelsvc
