#pragma once
// Text helpers shared by the modules: Unicode-aware trimming and cutting UTF-8 text.
#include <cstddef>
#include <string>
#include <string_view>

namespace zelnor {

// `s` without Unicode white space (the White_Space property: ASCII space and controls
// \t..\r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// at either end. Bytes that are not valid UTF-8 are kept.
std::string_view trimSpace(std::string_view s);

// At most `maxBytes` bytes of `s`, cut at a character boundary and ended with "…" when
// anything was left out (the ellipsis counts within `maxBytes`).
std::string cutText(std::string_view s, std::size_t maxBytes);

// Bytes as lower-case hexadecimal, two digits each.
std::string hexText(std::string_view bytes);

}  // namespace zelnor
