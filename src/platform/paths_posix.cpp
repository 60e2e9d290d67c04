#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace zelnor::platform {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::filesystem::path homeDir() {
    if (auto h = env("HOME"); !h.empty()) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

std::filesystem::path userDataBase() {
    if (auto v = env("LOCALAPPDATA"); !v.empty()) return v;
    if (auto v = env("APPDATA"); !v.empty()) return v;
    // The XDG rules: a relative value is invalid and ignored.
    if (auto v = env("XDG_DATA_HOME"); !v.empty() && std::filesystem::path(v).is_absolute()) return v;
    auto home = homeDir();
    return home.empty() ? std::filesystem::path() : home / ".local" / "share";
}

std::filesystem::path tempDir() {
    if (auto v = env("TMPDIR"); !v.empty()) return v;
    return "/tmp";
}

Result<std::filesystem::path> executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("readlink /proc/self/exe: " + ec.message());
    return p;
}

}  // namespace zelnor::platform
