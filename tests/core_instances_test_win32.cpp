// Several clients of one user side by side on Windows: the sweep of left-over cores reads
// each core's command line and spares the core of another client that still runs, by the
// same rule as on Linux; a core whose client is gone is ended with what it started.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/manager.h"
#include "platform/instance.h"
#include "platform/path_text.h"
#include "tunnel_test_support.h"

using namespace zelnor;
using namespace tunneltest;
using namespace std::chrono_literals;

namespace {

fs::path probe() { return supportProgram("child-probe"); }
std::string utf8(const fs::path& p) { return platform::pathToUtf8(p); }
std::string configName(long long pid) { return "zelnor_singbox_config-" + std::to_string(pid) + ".json"; }

// A process this test started indirectly, held open so that its id is never another's
// while we look at it; ended at the end of the test if a failed check left it running.
class Held {
public:
    explicit Held(DWORD pid) : h_(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid)) {
        EXPECT_NE(h_, nullptr) << pid;
    }
    ~Held() {
        if (!h_) return;
        ::TerminateProcess(h_, 1);
        ::CloseHandle(h_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool alive() const { return h_ && ::WaitForSingleObject(h_, 0) == WAIT_TIMEOUT; }
    bool endsWithin(std::chrono::milliseconds limit) const {
        return h_ && ::WaitForSingleObject(h_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    }

private:
    HANDLE h_;
};

DWORD readPid(const fs::path& pidfile) {
    DWORD pid = 0;
    EXPECT_TRUE(eventually([&] { return (std::ifstream(pidfile) >> pid) && pid != 0; })) << utf8(pidfile);
    return pid;
}

}  // namespace

// Another client (core-host: a client of ours that started its core through the supervisor,
// with a configuration of its own name, as a connected session does) keeps its core through
// our sweep. A core whose client is gone, and what that core started, and a core under our
// own name are ended.
TEST(CoreInstances, TheSweepSparesTheCoreOfAnotherLiveInstance) {
    TempDir dir;  // under the Persian user's profile: Persian letters and a space in every path
    const fs::path bin = dir / "bin", clientFolder = dir / "client";
    const fs::path core = placeCore(bin, "sing-box.exe");

    writeFile(dir / "other.json", validConfig());
    auto other = platform::launch({.program = coreHost(),
                                   .args = {utf8(bin), "sing-box.exe", utf8(dir / "other.json"),
                                            utf8(dir / "other.pid"), "own-name"},
                                   .endWithClient = false});
    ASSERT_TRUE(other);
    {
        auto out = (*other)->takeStdout();
        std::string said;
        char buf[64];
        while (said.find("started") == std::string::npos) {
            const auto n = out->read(buf, sizeof buf);
            ASSERT_GT(n, 0) << said;
            said.append(buf, static_cast<std::size_t>(n));
        }
    }
    const DWORD theirCoreId = readPid(dir / "other.pid");
    const Held theirCore(theirCoreId);
    const fs::path theirConfig = dir / configName((*other)->id());

    // A left-over whose client is gone: the id stays that ended process's while we hold it,
    // so no other process takes it meanwhile. Its core (the probe under the core's name, in
    // the client's folder) has started a program of another name, which has started one more.
    auto gone = platform::launch({.program = probe(), .args = {"exit", "0", "gone"}});
    ASSERT_TRUE(gone);
    (*gone)->wait();
    fs::create_directories(clientFolder);
    fs::copy_file(probe(), clientFolder / "sing-box.exe");
    auto left = platform::launch({.program = clientFolder / "sing-box.exe",
                                  .args = {"with", "--", utf8(probe()), "tree", utf8(dir / "left.pid"), "run", "-c",
                                           utf8(dir / configName((*gone)->id()))},
                                  .captureOutput = false});
    ASSERT_TRUE(left);
    DWORD ids[2] = {0, 0};
    ASSERT_TRUE(eventually([&] { return (std::ifstream(dir / "left.pid") >> ids[0] >> ids[1]) && ids[1] != 0; }));
    const Held leftCore(static_cast<DWORD>((*left)->id())), leftChild(ids[0]), leftGrandchild(ids[1]);

    // A core under our own name: ours from before, never another's.
    writeFile(dir / configName(platform::currentProcessId()), validConfig());
    auto own = platform::launch(
        {.program = core, .args = {"run", "-c", utf8(dir / configName(platform::currentProcessId()))}});
    ASSERT_TRUE(own);
    const Held ownCore(static_cast<DWORD>((*own)->id()));

    // Each candidate is asked with its arguments as it was started.
    std::vector<std::vector<std::string>> asked;
    platform::killProcessTreesAt({core}, [&](const std::vector<std::string>& args) {
        asked.push_back(args);
        return true;
    });
    const std::vector<std::string> theirs{utf8(core), "run", "-c", utf8(theirConfig)};
    EXPECT_TRUE(std::find(asked.begin(), asked.end(), theirs) != asked.end())
        << "not asked with the live instance's core's arguments; asked " << asked.size() << " times";
    EXPECT_TRUE(core::coreOfAnotherLiveInstance(theirs));
    // A configuration under the id of a live process that is no client (holds no instance
    // lock), as when a client's id has been given to another process: not a live instance's.
    EXPECT_FALSE(core::coreOfAnotherLiveInstance({utf8(core), "run", "-c", utf8(dir / configName(theirCoreId))}));

    core::CoreOptions options;
    options.binDir = bin;
    options.executableName = "sing-box.exe";
    options.clientFolder = clientFolder;
    core::CoreManager(options).KillOrphanProcesses();

    EXPECT_TRUE(theirCore.alive()) << "the live instance's core was ended";
    for (const Held* ended : {&leftCore, &leftChild, &leftGrandchild, &ownCore}) EXPECT_TRUE(ended->endsWithin(5s));

    // Its client ended outright: its core goes with it.
    (*other)->kill();
    (*other)->wait();
    EXPECT_TRUE(theirCore.endsWithin(10s));
}

// What the rule spares stays also when it runs under a process that is ended.
TEST(CoreInstances, ASparedProcessStaysUnderOneThatIsEnded) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    const fs::path image = dir / "bin" / "sing-box.exe";
    fs::copy_file(probe(), image);
    // The probe under the core's name, and the child it starts from its own image.
    auto parent = platform::launch({.program = image, .args = {"tree", utf8(dir / "tree.pid")}, .captureOutput = false});
    ASSERT_TRUE(parent);
    DWORD ids[2] = {0, 0};
    ASSERT_TRUE(eventually([&] { return (std::ifstream(dir / "tree.pid") >> ids[0] >> ids[1]) && ids[1] != 0; }));
    const Held tree(ids[0]), child(ids[1]);

    platform::killProcessTreesAt({image}, [](const std::vector<std::string>& args) {
        return args.size() == 2 && args[1] == "sleep";
    });
    EXPECT_TRUE(tree.endsWithin(5s));
    EXPECT_TRUE(child.alive());
}
