#include "base/text.h"

namespace zelnor {
namespace {

// Length in bytes of the white-space character that starts at s[i], 0 when there is none.
std::size_t spaceAt(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const unsigned c = b(i);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
    if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(i + 1) == 0x80) {
        const unsigned t = b(i + 2);
        if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the white-space character that ends just before s[end], 0 when there is none.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
    for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
        if (spaceAt(s, end - n) == n) return n;
    }
    return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    for (std::size_t n; !s.empty() && (n = spaceAt(s, 0)) > 0;) s.remove_prefix(n);
    for (std::size_t n; !s.empty() && (n = spaceBefore(s, s.size())) > 0;) s.remove_suffix(n);
    return s;
}

std::string cutText(std::string_view s, std::size_t maxBytes) {
    if (s.size() <= maxBytes) return std::string(s);
    constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
    if (maxBytes < kEllipsis.size()) return {};
    std::size_t end = maxBytes - kEllipsis.size();
    // Back off continuation bytes so that no character is split.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return std::string(s.substr(0, end)) + std::string(kEllipsis);
}

std::string hexText(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace zelnor
