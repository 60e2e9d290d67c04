#pragma once
// Paths and UTF-8 text, both ways, without loss. Every place where a path meets text
// (environment values, configuration, messages, arguments) goes through these two: a
// std::filesystem::path made straight from a std::string, or read back with .string(),
// passes through the C runtime's narrow code page on Windows and garbles a user's letters.
#include <filesystem>
#include <string>
#include <string_view>

namespace zelnor::platform {

// A path from UTF-8 text (invalid sequences become U+FFFD on Windows; bytes as they are
// elsewhere).
std::filesystem::path pathFromUtf8(std::string_view utf8);

// The path as UTF-8 text.
std::string pathToUtf8(const std::filesystem::path& path);

}  // namespace zelnor::platform
