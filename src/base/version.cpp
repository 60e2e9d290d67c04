#include "base/version.h"

namespace zelnor::version {

std::optional<Parts> parse(std::string_view text) {
    Parts parts{};
    std::size_t count = 0;
    std::size_t i = 0;
    while (true) {
        // Checked before each part is read, so a fifth part such as "1.2.3.4.5" is refused.
        if (count == parts.size()) return std::nullopt;
        std::uint32_t value = 0;
        std::size_t digits = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
            // At most five digits and at most 65535: "65536" and "000001" both fail, and value
            // never overflows.
            if (++digits > 5 || value > 65535) return std::nullopt;
        }
        if (digits == 0) return std::nullopt;
        parts[count++] = static_cast<std::uint16_t>(value);
        if (i == text.size()) return parts;
        if (text[i] != '.') return std::nullopt;
        ++i;
    }
}

Announced compare(std::string_view running, std::string_view announced) {
    const auto a = parse(running);
    const auto b = parse(announced);
    if (!a || !b) return Announced::Unknown;
    // std::array compares part by part from the left, so 1.10 is newer than 1.9.
    if (*b > *a) return Announced::Newer;
    if (*b < *a) return Announced::Older;
    return Announced::Same;
}

}  // namespace zelnor::version
