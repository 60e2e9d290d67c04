#include "protocol/deeplink.h"

#include "protocol/messages.h"

#include <algorithm>

namespace zelnor::protocol {
namespace {

// Value of one hex digit in either case: 'B' and 'b' both give 11. Any other character gives -1,
// which the caller treats as a malformed escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Error unparsable(std::string cause) { return Error::wrap(kDeepLinkUnparsable, Error(std::move(cause))); }

}  // namespace

Result<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape cut short by the end of the text reads its missing digit as -1, so "ab%4"
            // fails. The substr in the message clamps at the end instead of throwing.
            const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) return fail("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
            // Two digits make one byte of any value. "%2B" gives '+', which stays '+' even when
            // plusIsSpace is set, and "%00" gives a NUL byte.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

namespace {
std::string_view trimmedAscii(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}
}  // namespace

std::optional<std::string> AcceptedDeepLinkToken(std::string_view text) {
    auto token = ExtractTokenFromDeepLink(text);
    if (!token) return std::nullopt;
    // Trimming only decides acceptance; the untrimmed token is what gets returned. Every trimmed
    // byte must lie in 0x21 to 0x7E, so inner spaces and decoded non-ASCII bytes reject the link.
    const std::string_view core = trimmedAscii(*token);
    if (core.empty() || core.size() > 4096) return std::nullopt;
    for (unsigned char c : core) {
        if (c < 0x21 || c > 0x7E) return std::nullopt;
    }
    // Which form it came in, read as ExtractTokenFromDeepLink reads it: the first "token"
    // pair that decodes, when its value is not empty; else the path.
    std::string_view rest = text.substr(kPrefix.size());
    // Skipping the prefix is sound here because the extraction above succeeded, and it requires
    // the prefix.
    rest = rest.substr(0, rest.find('#'));
    const auto q = rest.find('?');
    bool fromParameter = false;
    if (q != std::string_view::npos) {
        const std::string_view query = rest.substr(q + 1);
        for (std::size_t start = 0; start <= query.size();) {
            std::size_t end = query.find('&', start);
            if (end == std::string_view::npos) end = query.size();
            const std::string_view pair = query.substr(start, end - start);
            start = end + 1;
            const std::size_t eq = pair.find('=');
            auto key = percentDecode(pair.substr(0, eq), true);
            auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
            // A "token" pair with an empty value still stops the scan, as in the extractor. It
            // leaves fromParameter false, so the path token the extractor fell back to meets the
            // stricter path rules.
            if (pair.empty() || !key || !value || *key != "token") continue;
            fromParameter = !value->empty();
            break;
        }
    }
    if (!fromParameter && (core.size() < 16 || core.find('/') != std::string_view::npos)) return std::nullopt;
    return *token;
}

Result<std::string> ExtractTokenFromDeepLink(std::string_view text) {
    if (!text.starts_with(kPrefix)) return fail(std::string(kNotADeepLink) + std::string(text));
    std::string_view rest = text.substr(kPrefix.size());
    for (unsigned char c : rest) {
        // The scan covers the fragment too, so a control byte after '#' still fails the whole
        // link.
        if (c < 0x20 || c == 0x7F) return std::unexpected(unparsable("invalid control character in URL"));
    }
    rest = rest.substr(0, rest.find('#'));
    const std::size_t q = rest.find('?');
    const std::string_view rawPath = rest.substr(0, q);
    const std::string_view rawQuery = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);

    auto path = percentDecode(rawPath, false);
    // A bad escape in the path fails the link even when a valid "token" parameter follows. A bad
    // query pair, by contrast, is only skipped.
    if (!path) return std::unexpected(unparsable(path.error().message()));

    std::string token;
    for (std::size_t start = 0; start <= rawQuery.size();) {
        std::size_t end = rawQuery.find('&', start);
        if (end == std::string_view::npos) end = rawQuery.size();
        const std::string_view pair = rawQuery.substr(start, end - start);
        start = end + 1;
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        auto key = percentDecode(pair.substr(0, eq), true);
        auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!key || !value) continue;  // a malformed pair is dropped on its own
        if (*key == "token") {
            token = std::move(*value);
            break;
        }
    }
    if (token.empty()) token = std::move(*path);
    if (token.empty()) return fail(std::string(kTokenNotFound));
    return token;
}

}  // namespace zelnor::protocol
