#pragma once
// zelnor.exe --self-check: one command for a real Windows machine that goes through what a
// start needs (the runtime found and loaded, environment, controller and web view made,
// the packaged page loaded, one call over the page bridge answered) and prints a JSON
// report on a console of its own.
#include <functional>
#include <string>
#include <string_view>

#include "app/methods.h"
#include "json/json.h"

namespace zelnor::win32 {

inline constexpr std::string_view kSelfCheckSwitch = "--self-check";
// The bound method the check calls through the bridge: reads a setting, changes nothing.
inline constexpr std::string_view kSelfCheckMethod = "IsAutoStartEnabled";

using SelfCheckCall = std::function<CallResult(std::string_view method, const json::Value& args)>;

// Runs the check and prints its report; the process's exit status: 0 when every step
// passed, 1 otherwise.
int runSelfCheck(const SelfCheckCall& call);

}  // namespace zelnor::win32
