// Entry point: one App, the first argument's deep link, then the window shell until
// the application quits. The exit status is 0 in every case but the Windows self-check's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/launch.h"
#include "core/manager.h"
#include "platform/arguments.h"
#include "platform/end_request.h"
#include "platform/process.h"
#include "shell/run.h"
#ifdef _WIN32
#include "shell/win32/self_check.h"
#include "shell/win32/startup.h"
#endif

int main(int argc, char** argv) {
    using namespace zelnor;
    const std::vector<std::string> args = platform::commandLineArguments(argc, argv);

    platform::keepLargeBuffersForReuse();
    // Never destroyed: page calls and background tasks may still run when the loop ends.
    auto* app = new App();
    app->tunnel.service = tunnelsvc::openServiceLink;  // connects without elevation where it is installed
#ifdef _WIN32
    if (args.size() == 1 && args[0] == win32::kSelfCheckSwitch) {
        const int status = win32::runSelfCheck(
            [app](std::string_view method, const json::Value& a) { return callMethod(*app, method, a); });
        std::fflush(nullptr);
        std::_Exit(status);
    }
#endif
    // Before anything else: the tunnel secrets a killed client left behind go.
    core::removeLeftConfigurations();
    // Ended by the system (SIGTERM, SIGINT): the same shutdown as the window's close.
    platform::onEndRequest([app] { app->shutdown(nullptr); });
    applyFirstArgument(*app, args);

    const shell::ShellConfig config = shell::clientShellConfig(args);

    if (auto r = shell::runShell(*app, config); !r) {
#ifdef _WIN32
        win32::reportStartupError(r.error().message());
#else
        std::cerr << "خطا در اجرای برنامه: " << r.error().message() << "\n";
#endif
    }

    // No configuration of ours is left to guard (the shutdown removed it).
    singbox::releaseInstanceLocks();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Background tasks end with the process; nothing is torn down under their feet.
    std::_Exit(0);
}
