#include "platform/core_files.h"

#include <windows.h>

#include <cstdio>

#include "platform/files.h"
#include "platform/paths.h"

namespace zelnor::platform {

// The core's configuration holds the tunnel password: a folder of ours that only this
// user can open, rather than the shared temporary folder.
Result<std::filesystem::path> privateFolder() {
    auto base = userDataBase();
    if (base.empty()) base = tempDir();
    const auto folder = base / L"Zelnor" / L"run";
    if (auto r = makePrivateFolder(folder); !r) return std::unexpected(r.error());
    return folder;
}

std::filesystem::path binariesFallbackBase() {
    auto base = userDataBase();
    return base.empty() ? tempDir() : base;
}

std::string localTimeOfDay() {
    SYSTEMTIME t{};
    ::GetLocalTime(&t);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", t.wHour, t.wMinute, t.wSecond);
    return buf;
}

}  // namespace zelnor::platform
