#pragma once
// Program versions as the service announces them and as the build records them.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelnor::version {

// One to four dotted decimal parts, each 0..65535 (what a Windows version record can
// hold), nothing else: no spaces, no "v", no suffix. Missing parts are 0.
using Parts = std::array<std::uint16_t, 4>;
std::optional<Parts> parse(std::string_view text);

enum class Announced { Older, Same, Newer, Unknown };
// How `announced` stands against `running`; a malformed side gives Unknown, never Newer.
Announced compare(std::string_view running, std::string_view announced);

}  // namespace zelnor::version
