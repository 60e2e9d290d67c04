#pragma once
// Deep links: addresses of the client's own URL scheme that carry the user token.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelnor::protocol {

inline constexpr std::string_view kScheme = "zelnor";
inline constexpr std::string_view kPrefix = "zelnor://";

// Decodes %XX escapes; in a query, "+" stands for a space. Fails on a malformed escape.
Result<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// The token of a deep link: the first "token" query value, or else the path after the
// prefix; returned as decoded, not trimmed. What follows the prefix is read as the path
// and query of a web address (the query ends at a "#").
Result<std::string> ExtractTokenFromDeepLink(std::string_view text);

// The token of a deep link that may sign the user in, as extracted (untrimmed); nullopt when
// the link carries no well-formed one. Well formed: after trimming, 1 to 4096 printable ASCII
// characters without spaces; a token taken from the path (no "token" parameter) must also be
// at least 16 characters without "/", so that a route such as "zelnor://auth" is never a token.
std::optional<std::string> AcceptedDeepLinkToken(std::string_view text);

}  // namespace zelnor::protocol
