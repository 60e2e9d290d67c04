#include "platform/core_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/paths.h"

namespace zelnor::platform {
namespace {

// A real folder (not a link), ours, closed to group and others.
bool privateToUs(const std::filesystem::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// Without any user data folder: a fresh folder of a random name in the temporary folder,
// made once per process. A predictable name there could be taken first by another user.
Result<std::filesystem::path> freshTemporaryFolder() {
    static std::mutex mu;
    static std::filesystem::path made;
    std::lock_guard lock(mu);
    if (!made.empty() && privateToUs(made)) return made;
    std::string pattern = (tempDir() / "zelnor-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(pattern + ": " + std::strerror(errno));
    made = pattern;
    return made;
}

}  // namespace

Result<std::filesystem::path> privateFolder() {
    // The runtime folder only when it is what the XDG rules promise: absolute, ours, 0700.
    if (auto runtime = env("XDG_RUNTIME_DIR"); !runtime.empty()) {
        const std::filesystem::path folder(runtime);
        if (folder.is_absolute() && privateToUs(folder)) return folder;
    }
    const auto base = userDataBase();
    if (base.empty()) return freshTemporaryFolder();
    const auto folder = base / "Zelnor" / "run";
    if (auto r = makePrivateFolder(base / "Zelnor"); !r) return std::unexpected(r.error());
    if (auto r = makePrivateFolder(folder); !r) return std::unexpected(r.error());
    return folder;
}

std::filesystem::path binariesFallbackBase() {
    // No home folder at all: none. The shared temporary folder would let another user
    // plant the executable we run.
    return userDataBase();
}

std::string localTimeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

}  // namespace zelnor::platform
