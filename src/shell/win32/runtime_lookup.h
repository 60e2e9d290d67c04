#pragma once
// Where the installed web view runtime is and whether it is new enough. Written against
// the registry interface, free of Windows headers, so that the rules are tested with an
// in-memory registry on every platform.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace zelnor::win32 {

using RuntimeVersion = std::array<std::uint32_t, 4>;

// The oldest runtime the shell works with.
inline constexpr RuntimeVersion kMinimumRuntime{94, 0, 992, 31};
inline constexpr std::string_view kMinimumRuntimeText = "94.0.992.31";

// Four dot-separated decimal numbers; a channel name after a space ("… Beta") is
// ignored. Anything else, and the "0.0.0.0" that installers leave behind, is no version.
std::optional<RuntimeVersion> parseRuntimeVersion(std::string_view text);

// The registry view the runtime's keys are read in (KEY_WOW64_32KEY): on 64-bit
// Windows they live under WOW6432Node.
inline constexpr std::uint32_t kRegistry32BitView = 0x0200;

// The runtime's product key below SOFTWARE\Microsoft\EdgeUpdate\{Clients,ClientState}.
inline constexpr std::string_view kRuntimeProductKey = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct RuntimeLookup {
    enum class State { Found, Missing, TooOld };
    State state = State::Missing;
    std::string dll;      // Found: the runtime's EmbeddedBrowserWebView.dll (x64)
    std::string version;  // Found or TooOld: the installed version
};

// Looks per machine, then per user: the version ("pv" of the Clients key) must be
// kMinimumRuntime or later, and the DLL must exist in the version folder named by the
// ClientState key's "EBWebView" value or by the Clients key's "location" and version.
RuntimeLookup findInstalledRuntime(platform::Registry& registry,
                                   const std::function<bool(const std::string& path)>& fileExists);

}  // namespace zelnor::win32
