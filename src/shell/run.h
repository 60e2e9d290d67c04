#pragma once
// Running the window shell: the configuration the entry point builds and the run that
// returns when the application has quit.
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
    std::vector<std::string> arguments;  // this launch's, without the program path
};

// Takes the single-instance lock (or forwards this launch and returns at once), opens
// the window with the packaged page, runs app.startup on a thread of its own, runs the
// event loop until the application quits, and calls app.shutdown. Fails when there is
// no display or the web view cannot be created.
Result<void> runShell(App& app, const ShellConfig& config);

}  // namespace zelnor::shell
