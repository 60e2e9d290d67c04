#pragma once
// The system asking the process to end: SIGTERM, SIGINT or SIGHUP on POSIX; a console's
// Ctrl+C, Ctrl+Break, close, log-off or shutdown on Windows.
#include <functional>

namespace zelnor::platform {

// From now on such a request runs `shutdown` once, on a thread of its own (never inside a
// signal handler), and then ends the process (status 128 + the signal on POSIX). The same
// shutdown as the window's close: the tunnel core stops and its private configuration goes.
void onEndRequest(std::function<void()> shutdown);

}  // namespace zelnor::platform
