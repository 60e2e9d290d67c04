/*
 * Finds XDG per-user folders and builds an Exec argument in two passes: shell-style quoting, then
 * string-value escaping.
 */
#include "platform/desktop_entry.h"

#include "platform/paths.h"
#include "platform/path_text.h"

namespace zelnor::platform {

std::filesystem::path xdgFolder(const char* variable, const std::filesystem::path& underHome) {
    const std::filesystem::path p = pathFromUtf8(env(variable));
    // A relative value is ignored as if unset.
    if (!p.empty() && p.is_absolute()) return p;
    const std::filesystem::path home = homeDir();
    return home.empty() ? home : home / underHome;
}

std::string desktopExecArgument(std::string_view arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Example: a%b$ becomes "a%%b\$" in the first pass, and this pass doubles the backslash:
    // "a%%b\\$".
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

}  // namespace zelnor::platform
