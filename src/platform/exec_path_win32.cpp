/*
 * Converts `name` to a native path, searches with win32::findProgram, and returns the result as
 * UTF-8.
 */
#include "platform/exec_path.h"

#include "platform/path_text.h"
#include "platform/win32_util.h"

namespace zelnor::platform {

std::optional<std::string> findExecutable(const std::string& name) {
    if (name.empty()) return std::nullopt;
    auto found = win32::findProgram(pathFromUtf8(name));
    if (!found) return std::nullopt;
    return pathToUtf8(*found);
}

}  // namespace zelnor::platform
