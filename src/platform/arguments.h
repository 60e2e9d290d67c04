#pragma once
// The program's own arguments as UTF-8 text.
#include <string>
#include <vector>

namespace zelnor::platform {

// The arguments after the program's name. On Windows they are read from the wide command
// line: main's narrow ones follow the ANSI code page wherever the manifest's UTF-8 code
// page is not honoured (Windows 7 and 8), and a Persian argument would arrive as "??".
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace zelnor::platform
