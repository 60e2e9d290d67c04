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
#include "test_env.h"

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
    fs::path operator/(const char* name) const { return path_ / name; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

private:
    fs::path path_;
};

using ScopedEnv = testenv::EnvVar;

inline fs::path supportProgram(const std::string& name) {
    return fs::path(ZELNOR_TEST_BINARY_DIR) / "tests" / "support" /
           (name + std::string(zelnor::platform::executableSuffix()));
}
inline fs::path standIn() { return supportProgram("fake-sing-box"); }
inline fs::path coreHost() { return supportProgram("core-host"); }

// Whether files carry POSIX permission bits (not on Windows, where access lists do that).
inline constexpr bool kPosixModes =
#ifdef _WIN32
    false;
#else
    true;
#endif

// How the stand-in reads after abort(): a signal here, status 3 on Windows.
inline const std::string kAbortedAs = kPosixModes ? "signal: Aborted" : "exit status 3";

// A symbolic link, or false where the system cannot make one (Wine).
inline bool makeSymlink(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    return !ec;
}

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
    return {"198.51.100.7", "tunnel.example", false, folder, zelnor::singbox::kConfigFileName,
            zelnor::singbox::Dialect::V1_14, ""};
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

// Runs a program to its end; how it ended and what it wrote on standard error and output.
struct Finished {
    std::string how;
    std::string err;
    std::string out;
};
inline Finished runToEnd(const fs::path& program, std::vector<std::string> args) {
    auto child = zelnor::platform::launch({.program = program, .args = std::move(args)});
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
    if (!child) return {};
    auto out = (*child)->takeStdout();
    auto err = (*child)->takeStderr();
    std::string errText, outText;
    char buf[4096];
    std::thread drainOut([&] {
        for (std::ptrdiff_t n; (n = out->read(buf, sizeof buf)) > 0;) outText.append(buf, static_cast<std::size_t>(n));
    });
    char ebuf[4096];
    for (std::ptrdiff_t n; (n = err->read(ebuf, sizeof ebuf)) > 0;) errText.append(ebuf, static_cast<std::size_t>(n));
    drainOut.join();
    return {(*child)->wait(), errText, outText};
}

}  // namespace tunneltest
