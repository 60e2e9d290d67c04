#pragma once
// The stand-in core's control interface: the few endpoints of sing-box's Clash-compatible
// API that the client reads (GET /connections, GET /proxies/<tag>/delay), with the bearer
// secret checked, on plain sockets so that it builds for Windows too.
//
// Environment switches:
//   FAKE_SING_BOX_CONTROL=absent     do not listen at all
//   FAKE_SING_BOX_CONTROL=slow       answer every request after FAKE_SING_BOX_CONTROL_DELAY_MS
//                                    (default 3000) milliseconds
//   FAKE_SING_BOX_CONTROL=failing    answer every request with status 500
//   FAKE_SING_BOX_CONTROL=malformed  answer with bodies of the wrong shape
//   FAKE_SING_BOX_CONTROL=huge       answer /connections with a 3 MiB body
//   FAKE_SING_BOX_CONNECTIONS=file   serve the file's content (read at each request) as /connections
//   FAKE_SING_BOX_CONNECTIONS_COUNT=n  without a connections file: n connections in all, the
//                                    game's first, the rest a browser's going direct
//   FAKE_SING_BOX_READY_MS=n         start listening n milliseconds after the start (a core's own
//                                    start-up time)
//   FAKE_SING_BOX_GAME=absent|bypass without a connections file: no game connection, or the
//                                    game's connection carried by "direct" instead of the node
//   FAKE_SING_BOX_DELAY=fail|timeout the delay test fails (503) or runs out of time (504)
//   FAKE_SING_BOX_DELAY_MS=n         the delay reported (default 48)
//   FAKE_SING_BOX_REQUEST_LOG=file   append "<method> <target> <authorization>" per request
//   FAKE_SING_BOX_PORT_TAKEN=file    when the file does not exist yet: create it and fail as a core
//                                    whose control port another program took
#include <nlohmann/json.hpp>
#include <string>

namespace fake {

// Starts serving in the background as the configuration's experimental.clash_api says.
// Returns an empty string when serving (or nothing to serve), else the listen error.
std::string startControl(const nlohmann::json& config);

// Returns once the control interface has answered its first request (the client's readiness
// check), or at once when it does not serve.
void waitUntilAsked();

}  // namespace fake
