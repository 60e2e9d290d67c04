// Stand-in until the named-mutex lock (src/platform/single_instance_win32.cpp) lands.
// CMake drops this file once that source exists.
#include "platform/single_instance.h"

namespace zelnor::platform {

Result<std::unique_ptr<InstanceLock>> acquireInstance(const std::filesystem::path&, std::string_view,
                                                      const ForwardedLaunch&) {
    return fail("the single-instance lock is not built yet");
}

Result<std::filesystem::path> instanceFolder() { return fail("the single-instance lock is not built yet"); }

}  // namespace zelnor::platform
