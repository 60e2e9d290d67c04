#pragma once
// The web view runtime on this machine: finding it (or offering to install it), and
// starting the creation of a web view environment through its own entry point.
#include <filesystem>
#include <string>

#include "base/error.h"
#include "shell/win32/com.h"

namespace zelnor::win32 {

// Test switch, read only by builds configured with ZELNOR_WEBVIEW2_RUNTIME_OVERRIDE (the
// windows test preset, never release-windows): the full path of a runtime DLL to use
// instead of the installed runtime. A path that does not exist counts as no runtime
// installed.
inline constexpr const wchar_t* kRuntimeDllVariable = L"ZELNOR_WEBVIEW2_RUNTIME_DLL";

struct Runtime {
    std::wstring dll;
    std::string version;  // "" when named by the test switch
};

// The runtime to use: the installed one when it is there and new enough; otherwise the
// user is asked whether to download and install it (silently), and it is looked up
// again afterwards. Fails when the user declines or the installation fails.
Result<Runtime> ensureRuntime();

// Loads the runtime (kept loaded for the life of the process) and starts creating an
// environment with its profile in userDataFolder; handler runs later on this thread,
// which must be an STA thread with a message loop.
Result<void> startEnvironment(const Runtime& runtime, const std::filesystem::path& userDataFolder,
                              wv2::EnvironmentCompletedHandler* handler);

// Implemented in runtime_install.cpp.
namespace detail {
enum class RuntimeProblem { Missing, TooOld };
// Asks, downloads, checks the signature and runs the installer.
Result<void> offerRuntimeInstall(RuntimeProblem problem, const std::string& foundVersion);
Result<Runtime> locateRuntime(RuntimeProblem* problem, std::string* foundVersion);
}  // namespace detail

}  // namespace zelnor::win32
