#pragma once
// What both tool runners keep of a tool's output (platform layer only).
#include <cstddef>
#include <string>

namespace zelnor::platform {

// A tool that prints more than this is not a short tool; the rest is read and dropped.
inline constexpr std::size_t kMaxToolOutput = 64 * 1024;

// The end of the output for an error message: trimmed, at most a few hundred bytes,
// never starting inside a UTF-8 sequence.
std::string toolOutputTail(const std::string& out);

}  // namespace zelnor::platform
