/*
 * Finds the user's folders on POSIX systems from environment variables, taking only absolute
 * values, with fallbacks to the password database and conventional folders under home, and reads
 * the executable's path from /proc/self/exe. Each folder lookup returns an empty path when nothing
 * can be named, except tempDir, which falls back to /tmp.
 */
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <pwd.h>
#include <unistd.h>

namespace zelnor::platform {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

namespace {

// A folder named by the environment, only when absolute: a relative one would move with the
// working folder (a launch from a browser's deep link starts in another).
std::filesystem::path folderFromEnv(const char* name) {
    std::filesystem::path p(env(name));
    return p.is_absolute() ? p : std::filesystem::path();
}

}  // namespace

std::filesystem::path homeDir() {
    if (auto h = folderFromEnv("HOME"); !h.empty()) return h;
    // Used when HOME is unset or relative: the home comes from the current user's password
    // database entry.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

std::filesystem::path userDataBase() {
    for (const char* name : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME"}) {
        if (auto v = folderFromEnv(name); !v.empty()) return v;
    }
    auto home = homeDir();
    return home.empty() ? std::filesystem::path() : home / ".local" / "share";
}

std::filesystem::path downloadsDir() {
    const auto home = homeDir();
    if (home.empty()) return {};
    // user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads" (a path relative to $HOME or absolute).
    std::filesystem::path config = folderFromEnv("XDG_CONFIG_HOME");
    if (config.empty()) config = home / ".config";
    if (std::ifstream in(config / "user-dirs.dirs"); in) {
        std::string line;
        while (std::getline(in, line)) {
            constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
            // Takes only lines of the form XDG_DOWNLOAD_DIR="..." ending in a quote; for example
            // XDG_DOWNLOAD_DIR="$HOME/Dl" yields home/Dl.
            if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
            std::string value = line.substr(key.size(), line.size() - key.size() - 1);
            if (value.find('\\') != std::string::npos) continue;  // escapes: not worth guessing
            // substr(6) drops "$HOME/"; a value of any other form is skipped and later lines are
            // still tried.
            if (value.starts_with("$HOME/")) return home / value.substr(6);
            if (value.starts_with('/')) return value;
        }
    }
    // Also reached when the file is missing or names no usable folder.
    return home / "Downloads";
}

std::filesystem::path tempDir() {
    if (auto v = folderFromEnv("TMPDIR"); !v.empty()) return v;
    return "/tmp";
}

Result<std::filesystem::path> executablePath() {
    std::error_code ec;
    // Reading the /proc/self/exe link gives the running binary's path; an error reading it becomes
    // a failed Result.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("readlink /proc/self/exe: " + ec.message());
    return p;
}

}  // namespace zelnor::platform
