#pragma once
// Desktop-entry conventions shared by the launch-at-sign-in entry and the URL scheme's
// handler: where the per-user folders are, and how a path goes into an Exec value.
#include <filesystem>
#include <string>
#include <string_view>

namespace zelnor::platform {

// $<variable> when it holds an absolute path, else <home>/<underHome>; empty when neither
// is known.
std::filesystem::path xdgFolder(const char* variable, const std::filesystem::path& underHome);

// One argument of a desktop entry's Exec value, always quoted. Inside the quotes the
// characters " ` $ and the backslash take a backslash, and % is doubled (it starts a
// field code). The whole is then escaped as a string value (a backslash is doubled; line
// breaks, tabs and carriage returns get their escapes), because a launcher undoes those
// escapes before the quoting.
std::string desktopExecArgument(std::string_view arg);

}  // namespace zelnor::platform
