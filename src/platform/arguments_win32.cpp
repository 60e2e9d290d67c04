/*
 * Rebuilds the arguments from the wide command line as UTF-8, falling back to main's argv only
 * when parsing fails.
 */
#include "platform/arguments.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/win32_util.h"

namespace zelnor::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return argc < 1 ? std::vector<std::string>() : std::vector<std::string>(argv + 1, argv + argc);
    std::vector<std::string> out;
    // Index 0 is the program's name, so it is skipped.
    for (int i = 1; i < count; ++i) out.push_back(win32::narrow(wide[i]));
    ::LocalFree(wide);
    return out;
}

}  // namespace zelnor::platform
