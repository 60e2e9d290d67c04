#pragma once
// Short external tools (DNS cache flush and the like), run hidden and waited for.
#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace zelnor::platform {

// Runs argv[0], looked up through the executable search path, with the rest of argv as
// its arguments: no window, standard input from the null device, standard output and
// error captured together. Returns the output when the tool exits with status 0.
// Errors: the tool cannot be found or started; it exits with another status or is ended
// by a signal (the message carries the status and the end of its output); it runs past
// `limit`, in which case it is killed (with anything it started) and waited for.
Result<std::string> runTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace zelnor::platform
