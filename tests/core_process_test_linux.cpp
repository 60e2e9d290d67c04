// What only Linux can show: the child's descriptors and arguments, the sweep by process
// name, the core's end with its client, and the private folder of the configuration.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/manager.h"
#include "platform/core_files.h"
#include "platform/single_instance.h"
#include "tunnel_test_support.h"

using namespace zelnor;
using namespace tunneltest;
using namespace std::chrono_literals;

namespace {

// Alive and not a zombie waiting to be reaped.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t readPid(const fs::path& pidfile) {
    pid_t pid = 0;
    eventually([&] {
        std::ifstream(pidfile) >> pid;
        return pid > 0;
    });
    return pid;
}

std::vector<std::string> commandLine(pid_t pid) {
    std::vector<std::string> args;
    std::string all = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (std::size_t at = 0; at < all.size();) {
        auto end = all.find('\0', at);
        args.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return args;
}

// Starts `program` as the core is started, on the configuration in `config`.
std::shared_ptr<platform::ChildProcess> startCore(const fs::path& program, const fs::path& config) {
    auto child = platform::launch({.program = program, .args = {"run", "-c", config.string()}});
    EXPECT_TRUE(child.has_value()) << child.error().message();
    return *child;
}

}  // namespace

TEST(CoreProcess, TheCoreGetsItsArgumentsAndReadsTheNullDevice) {
    TempDir dir;
    placeCore(dir / "bin", "sing-box");
    writeFile(dir / "config.json", validConfig());
    ScopedEnv pidfile("FAKE_SING_BOX_PIDFILE", (dir / "pid").string());
    core::CoreOptions options;
    options.binDir = dir / "bin";
    options.executableName = "sing-box";
    options.sweep = [] {};
    auto m = std::make_shared<core::CoreManager>(options);
    ASSERT_TRUE(m->Start((dir / "config.json").string()).has_value());
    const pid_t pid = readPid(dir / "pid");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(commandLine(pid), (std::vector<std::string>{(dir / "bin" / "sing-box").string(), "run", "-c",
                                                          (dir / "config.json").string()}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), fs::path("/dev/null"));
    // Nothing of ours leaks into the core beyond its three standard streams (once it has
    // read its configuration and started).
    ASSERT_TRUE(eventually([&] { return m->GetLogs().size() >= 3; }));
    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.push_back(e.path().filename().string() + " -> " + fs::read_symlink(e.path()).string());
    EXPECT_EQ(fds.size(), 3u) << testing::PrintToString(fds);
    (void)m->Stop();
}

TEST(CoreProcess, TheSweepEndsOnlyProcessesRunningOurOwnCoreFile) {
    TempDir dir;
    writeFile(dir / "config.json", validConfig());
    auto start = [&](const fs::path& program) { return startCore(program, dir / "config.json"); };
    // Same file name in another folder: another program's core.
    auto ours = start(placeCore(dir / "bin", "sing-box"));
    auto theirs = start(placeCore(dir / "other", "sing-box"));

    platform::killProcessTreesAt({dir / "bin" / "sing-box"});
    EXPECT_EQ(ours->wait(), "signal: Killed");
    EXPECT_TRUE(alive(static_cast<pid_t>(theirs->id())));
    platform::killProcessTreesAt({"sing-box", ""});  // never by bare name
    EXPECT_TRUE(alive(static_cast<pid_t>(theirs->id())));
    theirs->kill();
    EXPECT_EQ(theirs->wait(), "signal: Killed");
}

// Also when the core's exec clears its parent-death signal, as the exec of a program with file
// capabilities does (the stand-in clears it itself here).
TEST(CoreProcess, TheCoreOutlivesTheThreadThatStartedItButNotTheClient) {
    for (const bool untied : {false, true}) {
        TempDir dir;
        placeCore(dir / "bin", "sing-box");
        writeFile(dir / "config.json", validConfig());
        ScopedEnv untie("FAKE_SING_BOX_UNTIE", untied ? "1" : nullptr);
        auto host = platform::launch({.program = coreHost(),
                                      .args = {(dir / "bin").string(), "sing-box", (dir / "config.json").string(),
                                               (dir / "pid").string()}});
        ASSERT_TRUE(host.has_value()) << host.error().message();
        auto out = (*host)->takeStdout();
        char buf[64];
        ASSERT_GT(out->read(buf, sizeof buf), 0);  // "started": the starting thread has ended by now
        const pid_t core = readPid(dir / "pid");
        ASSERT_GT(core, 0);
        EXPECT_FALSE(eventually([&] { return !alive(core); }, 300ms));

        (*host)->kill();  // the client dies without a chance to stop its core
        (*host)->wait();
        EXPECT_TRUE(eventually([&] { return !alive(core); })) << (untied ? "untied" : "tied") << " core outlived its client";
        if (alive(core)) ::kill(core, SIGKILL);  // started by this test, through its client
    }
}

TEST(CoreFiles, ThePrivateFolderIsAPrivateRuntimeFolderElseAFolderOfOursUnderTheUserData) {
    TempDir dir;
    testenv::UserFolders user(dir.path());
    const fs::path data = dir / "data";
    const fs::path ours = data / "Zelnor" / "run";
    auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
    // Planted by another user at the predictable shared name: it no longer matters.
    writeFile(dir / "tmp" / ("zelnor-" + std::to_string(::geteuid())), "planted");

    fs::create_directory(dir / "runtime", dir.path());
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    fs::create_directory(dir / "open", dir.path());
    fs::permissions(dir / "open", fs::perms::all);
    fs::create_directory_symlink(dir / "runtime", dir / "runtime-link");
    struct Case {
        std::optional<std::string> runtime;
        fs::path expected;
    };
    const Case cases[] = {
        {(dir / "runtime").string(), dir / "runtime"},
        {(dir / "open").string(), ours},          // open to others: not private
        {(dir / "runtime-link").string(), ours},  // a link, not the folder itself
        {(dir / "missing").string(), ours},
        {"runtime", ours},  // relative: ignored, as the XDG rules require
        {std::nullopt, ours},
    };
    for (const auto& c : cases) {
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        auto got = platform::privateFolder();
        ASSERT_TRUE(got.has_value()) << c.runtime.value_or("(unset)") << ": " << got.error().message();
        EXPECT_EQ(*got, c.expected) << c.runtime.value_or("(unset)");
        // The single-instance lock lives there too, out of reach of the planted name.
        auto instance = platform::instanceFolder();
        ASSERT_TRUE(instance.has_value()) << instance.error().message();
        EXPECT_EQ(*instance, c.expected);
    }
    EXPECT_EQ(mode(ours), fs::perms::owner_all);
    EXPECT_EQ(mode(data / "Zelnor"), fs::perms::owner_all);

    fs::permissions(ours, fs::perms::all);  // loosened by someone: tightened again
    ASSERT_TRUE(platform::privateFolder().has_value());
    EXPECT_EQ(mode(ours), fs::perms::owner_all);

    // A link planted in its place is refused, not followed.
    fs::remove(ours);
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", ours);
    EXPECT_FALSE(platform::privateFolder().has_value());
}

TEST(CoreProcess, TheManagersSweepEndsOurCoresAndTheirChildrenButNoOtherProgramsCore) {
    TempDir dir;
    writeFile(dir / "config.json", validConfig());
    auto start = [&](const fs::path& program) { return startCore(program, dir / "config.json"); };
    core::CoreOptions options;
    options.binDir = dir / "bin";
    options.clientFolder = dir / "client";
    options.executableName = "sing-box";
    auto inBin = start(placeCore(options.binDir, "sing-box"));
    auto besideClient = start(placeCore(options.clientFolder, "sing-box"));
    auto theirs = start(placeCore(dir / "other", "sing-box"));
    // Processes that our core started go with it; those of another program's core stay.
    // A copy of the shell under the core's name stands in for a core with a child.
    auto shellCore = [&](const fs::path& folder, const std::string& tag) {
        fs::create_directories(folder);
        fs::copy_file("/bin/sh", folder / "sing-box", fs::copy_options::overwrite_existing);
        const fs::path pidfile = dir / (tag + ".child");
        auto child = platform::launch({.program = folder / "sing-box",
                                       .args = {"-c", "sleep 60 & echo $! > " + pidfile.string() + "; wait"}});
        EXPECT_TRUE(child.has_value());
        return std::pair{*child, readPid(pidfile)};
    };
    TempDir second;
    core::CoreOptions secondOptions;
    secondOptions.binDir = second / "bin";
    secondOptions.executableName = "sing-box";
    auto [ourShell, ourGrandchild] = shellCore(secondOptions.binDir, "ours");
    auto [theirShell, theirGrandchild] = shellCore(second / "other", "theirs");
    ASSERT_GT(ourGrandchild, 0);
    ASSERT_GT(theirGrandchild, 0);
    core::CoreManager(secondOptions).KillOrphanProcesses();
    EXPECT_EQ(ourShell->wait(), "signal: Killed");
    EXPECT_TRUE(eventually([&] { return !alive(ourGrandchild); }));
    EXPECT_TRUE(alive(theirGrandchild));
    theirShell->kill();
    theirShell->wait();
    ::kill(theirGrandchild, SIGKILL);  // started by this test, through its own child

    core::CoreManager(options).KillOrphanProcesses();  // no sweep given: the real one over ownCorePaths
    EXPECT_EQ(inBin->wait(), "signal: Killed");
    EXPECT_EQ(besideClient->wait(), "signal: Killed");
    EXPECT_TRUE(alive(static_cast<pid_t>(theirs->id())));
    theirs->kill();
    EXPECT_EQ(theirs->wait(), "signal: Killed");
}

TEST(CoreFiles, WithoutAnyHomeFolderNothingIsTakenFromTheSharedTemporaryFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a home folder";
    uid_t nobody = 2'000'000'000;
    while (::getpwuid(nobody)) ++nobody;
    // A temporary folder that user can write, as /tmp is, and where anyone can plant a name.
    std::string pattern = "/tmp/zelnor-nohome-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path shared = pattern;
    ASSERT_EQ(::chown(shared.c_str(), nobody, nobody), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (const char* v : {"HOME", "LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) ::unsetenv(v);
        ::setenv("TMPDIR", shared.c_str(), 1);
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(9);
        if (!core::binariesFolder().empty()) ::_exit(1);
        if (!core::CoreManager({}).ownCorePaths().empty() && core::CoreManager({}).ownCorePaths().front().is_relative())
            ::_exit(2);
        const fs::path predictable = shared / ("zelnor-" + std::to_string(nobody));
        std::ofstream(predictable) << "planted";
        auto folder = platform::privateFolder();
        if (!folder || *folder == predictable || folder->parent_path() != shared) ::_exit(3);
        struct stat st {};
        if (::lstat(folder->c_str(), &st) != 0 || (st.st_mode & 077) != 0 || st.st_uid != nobody) ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::error_code ec;
    fs::remove_all(shared, ec);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a binaries folder, 2: a relative core path, 3/4: no private folder of its own";
}

namespace {

// A user id that nobody has, with a folder of its own in the shared temporary folder: the
// client's non-root setup, where the core's file capabilities change what the client may
// see of it.
struct OtherUser {
    uid_t uid = 2'000'000'000;
    fs::path home;
    OtherUser() {
        while (::getpwuid(uid)) ++uid;
        std::string pattern = "/tmp/zelnor-user-XXXXXX";
        if (::mkdtemp(pattern.data())) home = pattern;
        give(home);
    }
    ~OtherUser() {
        std::error_code ec;
        if (!home.empty()) fs::remove_all(home, ec);
    }
    void give(const fs::path& p) const {
        EXPECT_EQ(::chown(p.c_str(), uid, uid), 0) << p;
    }
    // Starts a program as this user with this environment; its standard output into `out`.
    pid_t start(std::vector<std::string> args, std::vector<std::string> env, int* out = nullptr) const {
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int p[2] = {-1, -1};
        if (out && ::pipe2(p, O_CLOEXEC) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (out) ::dup2(p[1], 1);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (out) {
            ::close(p[1]);
            *out = p[0];
        }
        return pid;
    }
};

std::string statusField(pid_t pid, const std::string& name) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
    return {};
}

bool hasCapabilities(pid_t pid) {
    const std::string eff = statusField(pid, "CapEff");
    return eff.find_first_not_of("0\t ") != std::string::npos;
}

// Ends a process this test started (as another user) and reaps it.
void endChild(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

// A core the client cannot look into, as a core with file capabilities or one that is not
// dumpable is for a client without rights (its executable hidden, its /proc folder perhaps
// root's): found by its user and its arguments, and ended when its client is gone; a core of
// ours on a configuration outside our private folder is not taken for one of ours.
TEST(CoreProcess, ACoreWhoseExecutableIsHiddenIsSweptByItsUserAndArguments) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a client without rights";
    const bool canSetCaps = std::system("command -v setcap >/dev/null 2>&1") == 0;
    for (const bool capabilities : {false, true}) {
        if (capabilities && !canSetCaps) continue;  // setcap (libcap2-bin) missing: only the other kind
        OtherUser user;
        ASSERT_FALSE(user.home.empty());
        const fs::path bin = user.home / "bin", run = user.home / "run", elsewhere = user.home / "elsewhere";
        const fs::path core = placeCore(bin, "sing-box");
        for (const auto& f : {run, elsewhere}) {
            fs::create_directories(f);
            fs::permissions(f, fs::perms::owner_all);
            user.give(f);
        }
        user.give(bin);
        user.give(core);
        if (capabilities && std::system(("setcap cap_net_bind_service+ep '" + core.string() + "'").c_str()) != 0)
            continue;  // a file system without capabilities
        const pid_t gone = [] {
            const pid_t p = ::fork();
            if (p == 0) ::_exit(0);
            ::waitpid(p, nullptr, 0);
            return p;
        }();
        const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + run.string(), "HOME=" + user.home.string(),
                                           capabilities ? "FAKE_SING_BOX_MODE=" : "FAKE_SING_BOX_UNTIE=1"};
        auto startCoreAs = [&](const fs::path& folder, const std::string& tag) {
            const fs::path config = folder / ("zelnor_singbox_config-" + std::to_string(gone) + ".json");
            writeFile(config, validConfig());
            user.give(config);
            auto e = env;
            e.push_back("FAKE_SING_BOX_PIDFILE=" + (folder / (tag + ".pid")).string());
            const pid_t pid = user.start({core.string(), "run", "-c", config.string()}, e);
            EXPECT_EQ(readPid(folder / (tag + ".pid")), pid);
            return pid;
        };
        const pid_t left = startCoreAs(run, "left");
        const pid_t outside = startCoreAs(elsewhere, "outside");
        ASSERT_GT(left, 0);
        if (capabilities) EXPECT_TRUE(hasCapabilities(left)) << "the core did not gain its capability";

        const pid_t sweep = user.start({coreHost().string(), "--sweep", bin.string(), "sing-box"}, env);
        int status = 0;
        ::waitpid(sweep, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(eventually([&] { return !alive(left); })) << (capabilities ? "capabilities" : "not dumpable");
        EXPECT_TRUE(alive(outside));
        endChild(left);
        endChild(outside);
    }
}

// With real file capabilities, as the non-root setup gives the core: the exec clears the
// core's parent-death signal, and yet it ends when its client is killed.
TEST(CoreProcess, ACoreWithFileCapabilitiesEndsWithItsClient) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file capabilities";
    if (std::system("command -v setcap >/dev/null 2>&1") != 0) GTEST_SKIP() << "setcap (libcap2-bin) missing";
    OtherUser user;
    ASSERT_FALSE(user.home.empty());
    const fs::path bin = user.home / "bin";
    const fs::path coreFile = placeCore(bin, "sing-box");
    user.give(bin);
    user.give(coreFile);
    if (std::system(("setcap cap_net_bind_service+ep '" + coreFile.string() + "'").c_str()) != 0)
        GTEST_SKIP() << "no file capabilities on this file system";
    const fs::path config = user.home / "config.json";
    writeFile(config, validConfig());
    user.give(config);
    int out = -1;
    const pid_t host = user.start({coreHost().string(), bin.string(), "sing-box", config.string(),
                                   (user.home / "pid").string()},
                                  {"HOME=" + user.home.string()}, &out);
    ASSERT_GT(host, 0);
    char buf[64];
    ASSERT_GT(::read(out, buf, sizeof buf), 0);  // "started"
    ::close(out);
    const pid_t core = readPid(user.home / "pid");
    ASSERT_GT(core, 0);
    EXPECT_TRUE(hasCapabilities(core)) << "the core did not gain its capability";
    EXPECT_NE(statusField(core, "Uid").find(std::to_string(user.uid)), std::string::npos) << statusField(core, "Uid");

    endChild(host);  // the client dies without a chance to stop its core
    EXPECT_TRUE(eventually([&] { return !alive(core); })) << "the core outlived its client";
    if (alive(core)) ::kill(core, SIGKILL);  // started by this test, through its client
}
