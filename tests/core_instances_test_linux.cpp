// Several clients of one user side by side: each keeps its own configuration and core, a
// start cleans up only after instances that are gone, and a core is never run from a folder
// others can write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/manager.h"
#include "platform/core_trust.h"
#include "platform/instance.h"
#include "singbox/config.h"
#include "tunnel_test_support.h"

using namespace zelnor;
using namespace tunneltest;
using namespace std::chrono_literals;

namespace {

// A process of ours that stands for another live client until it is ended: with a folder, it
// holds its instance's lock there, as a client does once it has written its configuration;
// without, it is a process that merely has a client's former id.
struct OtherInstance {
    pid_t pid = -1;
    explicit OtherInstance(const fs::path& folder = {}) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            if (!folder.empty() && !singbox::holdInstanceLock(folder)) ::_exit(1);
            (void)!::write(ready[1], "r", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char c;
        EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the other instance did not start";
        ::close(ready[0]);
    }
    void end() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~OtherInstance() { end(); }
};

// The id of a process that has ended.
int goneProcess() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return static_cast<int>(pid);
}

std::string configName(int pid) { return "zelnor_singbox_config-" + std::to_string(pid) + ".json"; }

}  // namespace

TEST(CoreInstances, EachInstanceHasItsOwnConfigurationName) {
    EXPECT_EQ(singbox::instanceConfigFileName(), configName(platform::currentProcessId()));
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"zelnor_singbox_config-4242.json", 4242}, {"zelnor_singbox_config.json", std::nullopt},
        {"zelnor_singbox_config-.json", std::nullopt}, {"zelnor_singbox_config-12a.json", std::nullopt},
        {"zelnor_singbox_config-0.json", std::nullopt}, {"zelnor_singbox_config-9999999999.json", std::nullopt},
        {"other-4242.json", std::nullopt},
    };
    for (const auto& [name, owner] : cases) EXPECT_EQ(singbox::configFileOwner(name), owner) << name;
}

// A start removes what killed clients left, never a live instance's file nor another file.
TEST(CoreInstances, AStartRemovesOnlyConfigurationsOfInstancesThatAreGone) {
    TempDir dir;
    const fs::path runtime = dir / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string());
    OtherInstance other(runtime);
    OtherInstance reused;  // a live process under a gone client's id: it holds no lock
    auto ours = testSettings(runtime);
    ours.fileName.clear();  // this instance's own name: writing it takes the instance's lock
    ASSERT_TRUE(singbox::GenerateConfig("", 0, "secret", {"a.exe"}, "", ours).has_value());
    const int gone = goneProcess();
    writeFile(runtime / singbox::instanceLockFileName(gone), "");  // left by a client killed outright
    const std::pair<std::string, bool> files[] = {
        {configName(platform::currentProcessId()), true},
        {configName(other.pid), true},
        {configName(gone), false},
        {configName(reused.pid), false},
        {configName(1), false},  // the id of a process that is surely no client
        {"zelnor_singbox_config.json", false},  // the older shared name: its client is gone
        {"notes.json", true},
    };
    for (const auto& [name, kept] : files) writeFile(runtime / name, "{\"password\":\"secret\"}");
    core::removeLeftConfigurations();
    for (const auto& [name, kept] : files) EXPECT_EQ(fs::exists(runtime / name), kept) << name;
    EXPECT_FALSE(fs::exists(runtime / singbox::instanceLockFileName(gone)));
    EXPECT_TRUE(fs::exists(runtime / singbox::instanceLockFileName(other.pid)));
    EXPECT_TRUE(platform::lockHeld(runtime / singbox::instanceLockFileName(platform::currentProcessId())));
}

// The sweep of one client never ends the core of another that still runs; once that one is
// gone its core is a left-over like any other.
TEST(CoreInstances, TheSweepSparesTheCoreOfAnotherLiveInstance) {
    TempDir dir;
    const fs::path exe = placeCore(dir / "bin", "sing-box");
    OtherInstance other(dir.path());
    const fs::path theirs = dir / configName(other.pid);
    writeFile(theirs, validConfig());
    auto core = platform::launch({.program = exe, .args = {"run", "-c", theirs.string()}});
    ASSERT_TRUE(core.has_value());
    // Under the id of a client that is gone, now another process's: a left-over all the same.
    OtherInstance reused;
    const fs::path reusedConfig = dir / configName(reused.pid);
    writeFile(reusedConfig, validConfig());
    auto orphan = platform::launch({.program = exe, .args = {"run", "-c", reusedConfig.string()}});
    ASSERT_TRUE(orphan.has_value());
    core::CoreOptions options;
    options.binDir = dir / "bin";
    options.executableName = "sing-box";
    options.clientFolder = dir / "client";
    auto mine = std::make_shared<core::CoreManager>(options);

    EXPECT_FALSE(core::coreOfAnotherLiveInstance({exe.string(), "run", "-c", (dir / configName(platform::currentProcessId())).string()}));
    EXPECT_FALSE(core::coreOfAnotherLiveInstance({exe.string(), "run", "-c", (dir / "zelnor_singbox_config.json").string()}));
    EXPECT_FALSE(core::coreOfAnotherLiveInstance({exe.string(), "version"}));

    mine->KillOrphanProcesses();
    const auto ended = [](const auto& child) {  // without reaping it
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(child->id()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == child->id();
    };
    EXPECT_TRUE(eventually([&] { return ended(*orphan); })) << "the core of a gone client was spared";
    (*orphan)->kill();
    (*orphan)->wait();
    EXPECT_EQ(::kill(static_cast<pid_t>((*core)->id()), 0), 0) << "the live instance's core was ended";

    other.end();
    mine->KillOrphanProcesses();
    EXPECT_EQ((*core)->wait(), "signal: Killed");
}

TEST(CoreInstances, ACoreInAFolderOthersCanWriteIsRefused) {
    TempDir dir;
    struct Case {
        const char* name;
        fs::perms folder;
        fs::perms file;
        bool trusted;
    };
    const auto rwx = fs::perms::owner_all;
    const auto rx = fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    const Case cases[] = {
        {"private", rwx | rx, rwx | rx, true},
        {"folder open to all (umask 000)", fs::perms::all, rwx | rx, false},
        {"folder others may write", rwx | rx | fs::perms::others_write, rwx | rx, false},
        {"file others may write", rwx | rx, rwx | rx | fs::perms::others_write, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path folder = dir / ("bin" + std::to_string(n++));
        const fs::path exe = placeCore(folder, "sing-box");
        fs::permissions(exe, c.file);
        fs::permissions(folder, c.folder);
        EXPECT_EQ(platform::trustedExecutable(exe.string()).has_value(), c.trusted) << c.name;

        core::CoreOptions options;
        options.binDir = folder;
        options.executableName = "sing-box";
        options.sweep = [] {};
        auto m = std::make_shared<core::CoreManager>(options);
        writeFile(dir / "config.json", validConfig());
        auto started = m->Start((dir / "config.json").string());
        EXPECT_EQ(started.has_value(), c.trusted) << c.name;
        if (!started) {
            EXPECT_EQ(started.error().kind(), "core-missing") << c.name;
            EXPECT_NE(started.error().message().find("others may write"), std::string::npos) << started.error().message();
            EXPECT_FALSE(fs::exists(dir / "config.json")) << c.name;  // the secrets go with the refusal
        }
        (void)m->Stop();
    }
    EXPECT_FALSE(platform::trustedExecutable("sing-box").has_value());  // a bare name would be the PATH's
}
