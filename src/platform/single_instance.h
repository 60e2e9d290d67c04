#pragma once
// One running instance per user: the first launch holds a lock and listens; a later
// launch hands its arguments and working directory to it and ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelnor::platform {

struct ForwardedLaunch {
    std::vector<std::string> arguments;  // without the program path
    std::string workingDirectory;
};

class InstanceLock {
public:
    virtual ~InstanceLock() = default;  // stops serving and releases the lock
    // Runs handler for each forwarded launch, one at a time in arrival order, on one
    // background thread. Call once.
    virtual void serve(std::function<void(ForwardedLaunch)> handler) = 0;
    // Stops accepting launches (a launch from then on waits for the lock, to start the next
    // instance) and waits for the handler thread; the lock is kept until destruction.
    virtual void stop() = 0;
};

// Takes the lock named id inside folder, or, when another process holds it, forwards
// `self` to that process. Returns the lock for the first instance and nullptr when the
// launch was forwarded. A holder that is still starting (not serving yet) or ending (no
// longer accepting) is waited for, up to 30 s: the launch is then taken by it, or the
// lock is ours. The folder must belong to this user and be closed to others (see
// instanceFolder()).
Result<std::unique_ptr<InstanceLock>> acquireInstance(const std::filesystem::path& folder, std::string_view id,
                                                      const ForwardedLaunch& self);

// The per-user folder for instance locks: on Linux the private folder of core_files.h
// ($XDG_RUNTIME_DIR when it is private to this user, else <data>/Zelnor/run); on Windows
// none is needed (the lock is a named mutex).
Result<std::filesystem::path> instanceFolder();

#ifdef _WIN32
// The names of the lock's mutex and pipe, for the tests that look at them.
struct InstanceObjectNames {
    std::wstring mutex, pipe;
};
Result<InstanceObjectNames> instanceObjectNames(const std::filesystem::path& folder, std::string_view id);
#endif

}  // namespace zelnor::platform
