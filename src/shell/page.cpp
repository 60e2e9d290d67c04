/*
 * Resolves request paths to compiled-in page files by linear search, and builds the content policy
 * that names the service origin.
 */
#include "shell/page.h"

namespace zelnor::shell {

const PageFile* findPageFile(std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    for (const PageFile& f : pageFiles())
        if (f.path == path) return &f;
    return nullptr;
}

std::string contentSecurityPolicy(std::string_view serviceOrigin) {
    while (serviceOrigin.ends_with('/')) serviceOrigin.remove_suffix(1);
    const std::string origin(serviceOrigin);
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' https: " + origin +
           "; font-src 'self'; connect-src 'self' " + origin;
}

}  // namespace zelnor::shell
