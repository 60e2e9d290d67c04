// Entry point: one App, the first argument's deep link, then the window shell until
// the application quits. The exit status is 0 in every case.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/launch.h"
#include "core/manager.h"
#include "platform/end_request.h"
#include "shell/run.h"

int main(int argc, char** argv) {
    using namespace zelnor;
    std::vector<std::string> args(argv + 1, argv + argc);
    // Before anything else: the tunnel secrets a killed client left behind go.
    core::removeLeftConfigurations();

    // Never destroyed: page calls and background tasks may still run when the loop ends.
    auto* app = new App();
    // Ended by the system (SIGTERM, SIGINT): the same shutdown as the window's close.
    platform::onEndRequest([app] { app->shutdown(nullptr); });
    applyFirstArgument(*app, args);

    const shell::ShellConfig config = shell::clientShellConfig(args);

    if (auto r = shell::runShell(*app, config); !r) std::cerr << "خطا در اجرای برنامه: " << r.error().message() << "\n";

    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Background tasks end with the process; nothing is torn down under their feet.
    std::_Exit(0);
}
