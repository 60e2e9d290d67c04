#pragma once
// Environment changes that end with the scope, and a set of user folders of the test's
// own, so that no test reads or writes the real user's folders.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <memory>
#include <vector>

namespace testenv {

// Sets (or with nullopt / nullptr, unsets) an environment variable until the end of the scope.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    EnvVar(const char* name, const char* value)
        : EnvVar(name, value ? std::optional<std::string>(value) : std::nullopt) {}
    EnvVar(const char* name, const std::filesystem::path& value) : EnvVar(name, std::optional(value.string())) {}
    EnvVar(const char* name, const std::string& value) : EnvVar(name, std::optional(value)) {}
    ~EnvVar() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Every variable that names a folder of the user, pointed into `root` (created), for one
// scope. XDG_RUNTIME_DIR is unset: a test that wants one makes its own.
class UserFolders {
public:
    explicit UserFolders(const std::filesystem::path& root) {
        for (const char* sub : {"home", "data", "config", "cache", "tmp"}) std::filesystem::create_directories(root / sub);
        set("HOME", root / "home");
        set("XDG_DATA_HOME", root / "data");
        set("XDG_CONFIG_HOME", root / "config");
        set("XDG_CACHE_HOME", root / "cache");
        set("TMPDIR", root / "tmp");
        vars_.emplace_back(std::make_unique<EnvVar>("XDG_RUNTIME_DIR", nullptr));
        vars_.emplace_back(std::make_unique<EnvVar>("LOCALAPPDATA", nullptr));
        vars_.emplace_back(std::make_unique<EnvVar>("APPDATA", nullptr));
    }

private:
    void set(const char* name, const std::filesystem::path& value) { vars_.emplace_back(std::make_unique<EnvVar>(name, value)); }
    std::vector<std::unique_ptr<EnvVar>> vars_;
};

}  // namespace testenv
