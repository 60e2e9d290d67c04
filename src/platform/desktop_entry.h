#pragma once
// Desktop entries (the launch-at-sign-in entry and the URL scheme's handler): text only.
#include <string>
#include <string_view>

namespace zelnor::platform {

// One argument of a desktop entry's Exec value, always quoted. Inside the quotes the
// characters " ` $ and the backslash take a backslash, and % is doubled (it starts a
// field code). The whole is then escaped as a string value (a backslash is doubled; line
// breaks, tabs and carriage returns get their escapes), because a launcher undoes those
// escapes before the quoting.
std::string desktopExecArgument(std::string_view arg);

}  // namespace zelnor::platform
