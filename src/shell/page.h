#pragma once
// How the shell serves the packaged page: its fixed origin, the files behind each path
// and the content policy that goes with them.
#include <string>
#include <string_view>

#include "shell/page_files.h"

namespace zelnor::shell {

inline constexpr std::string_view kPageScheme = "zelnor-app";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageUrl = "zelnor-app://app/";

// The file for a request path ("/" is index.html); nullptr when there is none.
const PageFile* findPageFile(std::string_view path);

// Scripts and fonts only from the page itself, no inline script; images also from
// https; connections to the service.
std::string contentSecurityPolicy(std::string_view serviceOrigin);

}  // namespace zelnor::shell
