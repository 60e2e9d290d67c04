// The window program is run only from beside the application's own executable: when that
// cannot be read, no program of the working folder's is taken in its place.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include "tunnel_test_support.h"

using namespace tunneltest;

namespace {

// A mount namespace of its own where /proc can be covered: as root, or as the owner of a
// user namespace; empty when the system allows neither.
std::string unshareCommand() {
    for (const char* command : {"unshare -m", "unshare -rm"}) {
        if (std::system((std::string(command) + " sh -c 'mount -t tmpfs none /proc' >/dev/null 2>&1").c_str()) == 0)
            return command;
    }
    return {};
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

TEST(WindowProgram, AnUnreadableOwnPathNeverRunsTheWorkingFoldersWindowProgram) {
    const fs::path zelnor = fs::path(ZELNOR_TEST_BINARY_DIR) / "zelnor";
    if (!fs::exists(zelnor)) GTEST_SKIP() << "the application is not built";
    const std::string unshare = unshareCommand();
    if (unshare.empty()) GTEST_SKIP() << "no mount namespace here in which /proc can be covered";
    TempDir dir;
    const fs::path planted = dir / "کار جاری";
    fs::create_directories(planted);
    writeFile(planted / "zelnor-window", "#!/bin/sh\ntouch " + quoted((dir / "ran").string()) + "\n");
    fs::permissions(planted / "zelnor-window", fs::perms::owner_all);
    // Short, for the instance's socket address.
    std::string pattern = "/tmp/zr-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path runtime = pattern;
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } removeRuntime{runtime};
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string());
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());

    // /proc hidden under an empty folder: /proc/self/exe cannot be read. The time limit only
    // keeps a failing run from hanging the suite.
    const std::string inner = "mount -t tmpfs none /proc && cd " + quoted(planted.string()) + " && exec timeout 60 " +
                              quoted(zelnor.string()) + " > " + quoted((dir / "out").string()) + " 2>&1";
    const int status = std::system((unshare + " sh -c " + quoted(inner)).c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 124) << "the application did not end: " << readFile(dir / "out");
    EXPECT_FALSE(fs::exists(dir / "ran")) << "the working folder's zelnor-window ran";
    EXPECT_NE(readFile(dir / "out").find("/proc/self/exe"), std::string::npos) << readFile(dir / "out");
}
