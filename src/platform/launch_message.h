#pragma once
// The forwarded launch as it travels between two instances (platform layer only).
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace zelnor::platform {

struct LaunchMessage {
    std::vector<std::string> arguments;
    std::string working_directory;
};

}  // namespace zelnor::platform

template <>
struct zelnor::json::Describe<zelnor::platform::LaunchMessage> {
    static constexpr auto fields = std::tuple{
        json::field("arguments", &zelnor::platform::LaunchMessage::arguments),
        json::field("working_directory", &zelnor::platform::LaunchMessage::working_directory),
    };
};
