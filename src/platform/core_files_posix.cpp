#include "platform/core_files.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"

namespace zelnor::platform {
namespace {
std::string errnoText(int e) { return std::strerror(e); }
}  // namespace

Result<std::filesystem::path> privateFolder() {
    if (auto runtime = env("XDG_RUNTIME_DIR"); !runtime.empty()) {
        struct stat st {};
        if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::filesystem::path(runtime);
    }
    const std::filesystem::path folder = tempDir() / ("zelnor-" + std::to_string(::geteuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(folder.string() + ": " + errnoText(errno));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return fail(folder.string() + ": " + errnoText(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return fail(folder.string() + ": not a private folder of this user");
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return fail(folder.string() + ": " + errnoText(errno));
    return folder;
}

std::filesystem::path binariesFallbackBase() {
    auto base = userDataBase();
    return base.empty() ? tempDir() : base;  // no home folder at all: nothing better is left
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
