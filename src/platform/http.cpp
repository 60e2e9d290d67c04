#include "platform/http.h"

namespace zelnor::platform {

Result<void> checkHeader(const std::string& name, const std::string& value) {
    if (name.empty()) return fail("empty header name");
    for (unsigned char c : name) {
        // A header name is an HTTP token.
        const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!token) return fail("invalid header name \"" + name + "\"");
    }
    for (unsigned char c : value) {
        // A line break would end the header and start another one of the sender's choosing.
        if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("invalid value for header \"" + name + "\"");
    }
    return {};
}

}  // namespace zelnor::platform
