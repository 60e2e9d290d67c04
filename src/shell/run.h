#pragma once
// Running the window shell: the configuration the entry point builds and the run that
// returns when the application has quit.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/error.h"

namespace zelnor::shell {

struct ShellConfig {
    std::string title;
    int width = 0, height = 0;        // at start
    int minWidth = 0, minHeight = 0;  // no maximum
    std::uint8_t background[4] = {0, 0, 0, 255};  // red, green, blue, alpha
    std::string singleInstanceId;
    bool startMinimised = false;
    // The window process only: loaded but kept off screen until the application says
    // show (prepared while the tray's menu is open).
    bool startHeld = false;
    // The window process only: the page has an account to restore; the window waits for it.
    bool awaitPage = false;
    std::vector<std::string> arguments;  // this launch's, without the program path
};

// The client's window: title, sizes, background and instance id; `--minimized` among the
// arguments starts it minimised.
inline ShellConfig clientShellConfig(std::vector<std::string> arguments) {
    ShellConfig config;
    config.title = "Zelnor - شتابدهنده و ضد تحریم اختصاصی گیمینگ";
    config.width = 1060;
    config.height = 740;
    config.minWidth = 960;
    config.minHeight = 660;
    config.background[0] = 2;
    config.background[1] = 6;
    config.background[2] = 23;
    config.background[3] = 255;
    config.singleInstanceId = "lpkeib-svpwre-iijbzhs-ofwidx-oepo-7568";
    config.startMinimised = std::ranges::find(arguments, "--minimized") != arguments.end();
    config.arguments = std::move(arguments);
    return config;
}

// Takes the single-instance lock (or forwards this launch and returns at once), opens
// the window with the packaged page (or only the tray icon for `--minimized` where a
// tray is shown), runs app.startup on a thread of its own, runs the event loop until the
// application quits, and calls app.shutdown. Fails when there is no display or the web
// view cannot be created.
Result<void> runShell(App& app, const ShellConfig& config);

#ifndef _WIN32
// The window process on Linux: the window and its web view for the application process
// at the other end of channelFd, until the window goes.
Result<void> runWindowHost(int channelFd, const ShellConfig& config);
#endif

}  // namespace zelnor::shell
