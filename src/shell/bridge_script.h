#pragma once
// The script the shell injects into the page before any page script runs: it defines
// window.zelnor (the bound methods as promise-returning functions, and native events)
// and the drag regions.
#include <string>

namespace zelnor::shell {

// Name of the script message handler the bridge posts to.
inline constexpr const char* kBridgeHandler = "zelnor";
// Name of the page function that delivers a native event: (name, argsJsonText).
inline constexpr const char* kDispatchFunction = "__zelnorDispatch";

// The script, with one function for each bound method.
std::string bridgeScript();

// A script that delivers an event to the page; argsJson is a JSON array.
std::string eventScript(std::string_view event, std::string_view argsJson);

}  // namespace zelnor::shell
