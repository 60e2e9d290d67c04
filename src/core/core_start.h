#pragma once
// One start of the tunnel core for a connection: the document its release takes, the
// control interface on a fresh loopback port with a fresh secret, and the wait until it is
// ready (the interface answers and the adapter exists) or has ended and why. The client
// and the connection service start the core the same way.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/core_version.h"
#include "core/manager.h"
#include "core/tunnel_watch.h"
#include "singbox/config.h"

namespace zelnor::core {

// The context of every failed start, and the error of a start ended on request.
inline constexpr const char* kStartError = "خطا در راهاندازی هسته تانل";
inline constexpr const char* kStartCancelled = "the connection was ended while the core started";

// What a connection is made with; every restart uses the same.
struct TunnelTarget {
    std::vector<std::string> processes;
    std::string node;
    std::int64_t port = 0;
    std::string hopPorts;
    std::string password;
};

struct StartSettings {
    singbox::ConfigSettings config = singbox::builtInConfigSettings();
    bool controlInterface = true;  // off: the document has none (no figures, no health)
    std::chrono::milliseconds restartPause{500};  // after ending a core that still runs
    std::chrono::milliseconds readyLimit{10000};
    std::chrono::milliseconds readyPoll{50};  // the longest wait between checks; the first is 1 ms
    std::chrono::milliseconds healthTimeout{5000};
    std::function<bool(const std::string& name)> adapterPresent;  // null: the system's
};

struct StartedCore {
    std::uint64_t run = 0;
    singbox::ControlAccess control;
    CoreVersion version;  // nothing known when it could not be read
};

// Starts `core` for `target`. `freshPort`: the first port was taken in a run before, so the
// one try left is made at once. `cancelled` is asked between steps; a cancelled start stops
// the core it started. The error's kind says how it failed ("core-missing", "config",
// "rights", "not-ready", "port-taken", "ended-at-once", ...), with details for the page.
Result<StartedCore> startTunnelCore(CoreManager& core, const TunnelTarget& target, const StartSettings& settings,
                                    bool freshPort, const std::function<bool()>& cancelled);

// How often the watch of a started core reads its figures and tests the tunnel.
struct WatchRhythm {
    std::string testUrl;  // the delay test through the node
    std::chrono::milliseconds traffic{2000};
    std::chrono::milliseconds health{10000};
    std::chrono::milliseconds testTimeout{5000};
};

// The watch of `started` for `processes`, as the client and the service both watch it; the
// caller adds what it does with an end and, if it acts on them, with failed tests.
TunnelWatch::Options watchOptions(std::shared_ptr<CoreManager> core, const StartedCore& started,
                                  std::vector<std::string> processes, const WatchRhythm& rhythm);

// The core file that lacks the rights, then its last lines.
std::string rightsDetails(CoreManager& core);

// A line for the core's log with the time of day in place of its "%s".
std::string withTime(std::string_view format);

}  // namespace zelnor::core
