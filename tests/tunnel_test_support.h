#pragma once
// Shared by the tunnel tests: temporary folders, the stand-in core, environment switches,
// and waiting for something that happens on another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"
#include "singbox/config.h"

namespace tunneltest {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        for (;;) {
            path_ = zelnor::platform::tempDir() / ("zelnor-test-" + std::to_string(rd()));
            if (fs::create_directory(path_)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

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

// Sets (or with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setEnv(name, value);
    }
    ~ScopedEnv() { setEnv(name_, old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

inline fs::path supportProgram(const std::string& name) {
    return fs::path(ZELNOR_TEST_BINARY_DIR) / "tests" / "support" /
           (name + std::string(zelnor::platform::executableSuffix()));
}
inline fs::path standIn() { return supportProgram("fake-sing-box"); }
inline fs::path coreHost() { return supportProgram("core-host"); }

// Copies the stand-in core into `folder` under `name`.
inline fs::path placeCore(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    const fs::path target = folder / name;
    fs::copy_file(standIn(), target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return target;
}

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Settings with fixed values, so that documents do not depend on the build.
inline zelnor::singbox::ConfigSettings testSettings(const fs::path& folder = {}) {
    return {"198.51.100.7", "tunnel.example", false, folder};
}

// A configuration the stand-in accepts.
inline std::string validConfig() {
    using namespace zelnor::singbox;
    return RenderConfig(BuildConfig("203.0.113.9", 443, "secret", {"game.exe"}, "", testSettings()));
}

// Polls `done` until it holds or the limit passes; says whether it held.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs a program to its end; how it ended and what it wrote on standard error.
struct Finished {
    std::string how;
    std::string err;
};
inline Finished runToEnd(const fs::path& program, std::vector<std::string> args) {
    auto child = zelnor::platform::launch({.program = program, .args = std::move(args)});
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
    if (!child) return {};
    auto out = (*child)->takeStdout();
    auto err = (*child)->takeStderr();
    std::string errText;
    char buf[4096];
    std::thread drainOut([&] {
        while (out->read(buf, sizeof buf) > 0) {
        }
    });
    char ebuf[4096];
    for (std::ptrdiff_t n; (n = err->read(ebuf, sizeof ebuf)) > 0;) errText.append(ebuf, static_cast<std::size_t>(n));
    drainOut.join();
    return {(*child)->wait(), errText};
}

}  // namespace tunneltest
