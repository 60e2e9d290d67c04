/*
 * Cuts tool output down for error messages: it trims surrounding blanks and keeps at most the last
 * 400 bytes.
 */
#include "platform/tool_output.h"

namespace zelnor::platform {

std::string toolOutputTail(const std::string& out) {
    std::size_t end = out.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return {};
    std::size_t begin = out.find_first_not_of(" \t\r\n");
    constexpr std::size_t kMax = 400;
    // A 1,000-byte trimmed span keeps bytes 600 to 999, moved past any UTF-8 continuation bytes.
    if (end + 1 - begin > kMax) {
        begin = end + 1 - kMax;
        while (begin <= end && (static_cast<unsigned char>(out[begin]) & 0xC0) == 0x80) ++begin;
    }
    return out.substr(begin, end + 1 - begin);
}

}  // namespace zelnor::platform
