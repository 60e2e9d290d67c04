#include "platform/core_files.h"

#include <windows.h>

#include <cstdio>
#include <mutex>

#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace zelnor::platform {

// The core's configuration holds the tunnel password: a folder of ours that only this
// user can open, rather than the shared temporary folder.
Result<std::filesystem::path> privateFolder() {
    const auto base = userDataBase();
    if (base.empty()) {
        // No profile folder at all: a fresh folder of a random name, made once per process.
        static std::mutex mu;
        static std::filesystem::path made;
        std::lock_guard lock(mu);
        if (made.empty()) {
            auto bytes = randomBytes(8);
            if (!bytes) return std::unexpected(bytes.error());
            const auto folder = tempDir() / ("zelnor-" + hexText(*bytes));
            if (auto r = makePrivateFolder(folder); !r) return std::unexpected(r.error());
            made = folder;
        }
        return made;
    }
    const auto folder = base / L"Zelnor" / L"run";
    if (auto r = makePrivateFolder(base / L"Zelnor"); !r) return std::unexpected(r.error());
    if (auto r = makePrivateFolder(folder); !r) return std::unexpected(r.error());
    return folder;
}

std::filesystem::path binariesFallbackBase() {
    // None rather than the temporary folder, where another user could plant the executable we run.
    return userDataBase();
}

std::string localTimeOfDay() {
    SYSTEMTIME t{};
    ::GetLocalTime(&t);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", t.wHour, t.wMinute, t.wSecond);
    return buf;
}

}  // namespace zelnor::platform
