// core-host --sweep <binDir> <core name>: runs a client's sweep of left-over cores and ends.
// core-host <binDir> <core name> <config> <pidfile> [own-name]: starts the core through the
// supervisor from a thread that ends at once (as page calls do), says "started", then waits
// to be killed. With own-name the configuration is first renamed, in its folder, to this
// client's own per-instance name, as a client names the one it writes, and the instance's
// lock beside it is taken.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <chrono>
#include <string>
#include <thread>

#include "core/manager.h"
#include "platform/path_text.h"
#include "singbox/config.h"

int main(int argc, char** argv) {
    using namespace zelnor;
    if (argc == 4 && std::string(argv[1]) == "--sweep") {  // the start-up sweep of a client, alone
        core::CoreOptions options;
        options.binDir = platform::pathFromUtf8(argv[2]);
        options.executableName = argv[3];
        core::CoreManager(options).KillOrphanProcesses();
        std::cout << "swept" << std::endl;
        return 0;
    }
    const bool ownName = argc == 6 && std::string(argv[5]) == "own-name";
    if (argc != 5 && !ownName) {
        std::cerr << "usage: core-host <binDir> <core name> <config> <pidfile> [own-name]\n";
        return 2;
    }
    std::string config = argv[3];
    if (ownName) {
        const auto from = platform::pathFromUtf8(config);
        const auto to = from.parent_path() / singbox::instanceConfigFileName();
        if (auto held = singbox::holdInstanceLock(from.parent_path()); !held) {
            std::cerr << "lock: " << held.error().message() << "\n";
            return 1;
        }
        std::error_code ec;
        std::filesystem::rename(from, to, ec);
        if (ec) {
            std::cerr << "rename: " << ec.message() << "\n";
            return 1;
        }
        config = platform::pathToUtf8(to);
    }
#ifdef _WIN32
    ::_putenv_s("FAKE_SING_BOX_PIDFILE", argv[4]);
#else
    ::setenv("FAKE_SING_BOX_PIDFILE", argv[4], 1);
#endif
    core::CoreOptions options;
    options.binDir = zelnor::platform::pathFromUtf8(argv[1]);
    options.executableName = argv[2];
    options.sweep = [] {};
    auto manager = std::make_shared<core::CoreManager>(options);
    Result<void> started;
    std::thread([&] { started = manager->Start(config); }).join();
    if (!started) {
        std::cerr << started.error().message() << "\n";
        return 1;
    }
    std::cout << "started" << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
