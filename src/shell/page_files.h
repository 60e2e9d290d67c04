#pragma once
// The built page, compiled into the executable (the source is generated at build time
// from frontend/dist by cmake/embed-page.mjs).
#include <span>
#include <string_view>

namespace zelnor::shell {

struct PageFile {
    std::string_view path;         // "/index.html", "/assets/index-1a2b3c.js"
    std::string_view contentType;  // MIME type without parameters
    std::span<const unsigned char> data;
};

std::span<const PageFile> pageFiles();

}  // namespace zelnor::shell
