// core-host <binDir> <core name> <config> <pidfile>: starts the core through the supervisor
// from a thread that ends at once (as page calls do), says "started", then waits to be killed.
#include <cstdlib>
#include <iostream>
#include <chrono>
#include <thread>

#include "core/manager.h"
#include "platform/path_text.h"

int main(int argc, char** argv) {
    using namespace zelnor;
    if (argc != 5) {
        std::cerr << "usage: core-host <binDir> <core name> <config> <pidfile>\n";
        return 2;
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
    std::thread([&] { started = manager->Start(argv[3]); }).join();
    if (!started) {
        std::cerr << started.error().message() << "\n";
        return 1;
    }
    std::cout << "started" << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
