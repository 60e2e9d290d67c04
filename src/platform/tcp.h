#pragma once
// TCP connect with a deadline that covers name resolution too. The connection is
// closed at once; nothing is sent or read.
#include <chrono>
#include <string>

#include "base/error.h"

namespace zelnor::platform {

// host: a name or an IP literal without brackets; port: decimal text.
Result<void> connectAndClose(const std::string& host, const std::string& port,
                             std::chrono::steady_clock::time_point deadline);

}  // namespace zelnor::platform
