// UTF-8 and UTF-16, the two encodings the shell moves between.
#include <cstdio>

#include "shell/win32/com.h"

namespace zelnor::win32 {

// Two passes: the first call, with a null buffer, returns the UTF-16 length, and the second fills
// a string of that size. An empty input returns at once.
std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// The same two passes in the other direction. The count is in UTF-8 bytes, so one UTF-16 unit can
// need up to three.
std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Keeps only the low 32 bits and pads to eight digits: 5 gives "0x00000005". The 11 characters
// with the terminator fit in buf.
std::string hex32(unsigned long value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", value & 0xFFFFFFFFul);
    return buf;
}

}  // namespace zelnor::win32
