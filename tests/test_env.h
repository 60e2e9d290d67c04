#pragma once
// Environment changes that end with the scope, and a set of user folders of the test's
// own, so that no test reads or writes the real user's folders.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <memory>
#include <vector>

namespace testenv {

// Sets (nullopt: removes) an environment variable of this process.
inline void setEnv(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // Also sets the process's own block, which the Win32 calls read; "" removes it.
    ::_putenv_s(name, value ? value->c_str() : "");
#else
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
#endif
}

// A new folder of a random name in `base`.
inline std::filesystem::path uniqueFolder(const std::filesystem::path& base, const std::string& prefix) {
    std::random_device random;
    for (;;) {
        auto path = base / (prefix + std::to_string(random()) + std::to_string(random()));
        if (std::filesystem::create_directory(path)) return path;
    }
}

// Sets (or with nullopt / nullptr, unsets) an environment variable until the end of the scope.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setEnv(name, value);
    }
    EnvVar(const char* name, const char* value)
        : EnvVar(name, value ? std::optional<std::string>(value) : std::nullopt) {}
    EnvVar(const char* name, const std::filesystem::path& value) : EnvVar(name, std::optional(value.string())) {}
    EnvVar(const char* name, const std::string& value) : EnvVar(name, std::optional(value)) {}
    ~EnvVar() { setEnv(name_.c_str(), old_); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Every variable that names a folder of the user, pointed into `root` (created), for one
// scope: the per-user data folder is root/data whichever variable a platform reads first.
// XDG_RUNTIME_DIR is unset: a test that wants one makes its own.
class UserFolders {
public:
    explicit UserFolders(const std::filesystem::path& root) {
        for (const char* sub : {"home", "data", "roaming", "config", "cache", "tmp"})
            std::filesystem::create_directories(root / sub);
        set("HOME", root / "home");
        set("USERPROFILE", root / "home");
        set("LOCALAPPDATA", root / "data");
        set("APPDATA", root / "roaming");
        set("XDG_DATA_HOME", root / "data");
        set("XDG_CONFIG_HOME", root / "config");
        set("XDG_CACHE_HOME", root / "cache");
        for (const char* tmp : {"TMPDIR", "TMP", "TEMP"}) set(tmp, root / "tmp");
        vars_.emplace_back(std::make_unique<EnvVar>("XDG_RUNTIME_DIR", nullptr));
    }

private:
    void set(const char* name, const std::filesystem::path& value) { vars_.emplace_back(std::make_unique<EnvVar>(name, value)); }
    std::vector<std::unique_ptr<EnvVar>> vars_;
};

}  // namespace testenv
