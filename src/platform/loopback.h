#pragma once
// Local facts the tunnel's control interface and the rights prompt need.
#include <cstdint>

#include "base/error.h"

namespace zelnor::platform {

// A TCP port on 127.0.0.1 that nothing listens on right now (the system's choice).
Result<std::uint16_t> freeLoopbackPort();

// Whether this system can start the client again with administrator rights (Windows'
// elevation prompt); elsewhere rights come from outside (root, a capability).
#ifdef _WIN32
inline constexpr bool kCanElevate = true;
#else
inline constexpr bool kCanElevate = false;
#endif

}  // namespace zelnor::platform
