/*
 * Converts between UTF-8 text and Windows wide paths through the widen and narrow helpers, never
 * through the narrow code page.
 */
#include "platform/path_text.h"

#include "platform/win32_util.h"

namespace zelnor::platform {

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(win32::widen(utf8)); }

std::string pathToUtf8(const std::filesystem::path& path) { return win32::narrow(path.native()); }

}  // namespace zelnor::platform
