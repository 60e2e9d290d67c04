#pragma once
// Random bytes from the operating system, for secrets and keys.
#include <cstddef>
#include <string>

#include "base/error.h"

namespace zelnor::platform {

// `count` bytes from the system's cryptographic source.
Result<std::string> randomBytes(std::size_t count);

}  // namespace zelnor::platform
