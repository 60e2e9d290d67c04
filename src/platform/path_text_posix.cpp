#include "platform/path_text.h"

namespace zelnor::platform {

// A path here is bytes, and so is UTF-8 text.
std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string pathToUtf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace zelnor::platform
