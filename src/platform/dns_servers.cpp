/*
 * Judges DNS server addresses by their text alone, and pulls the usable "nameserver" entries out
 * of resolv.conf text in file order.
 */
#include "platform/dns_servers.h"

#include <algorithm>

namespace zelnor::platform {

bool usableDnsServer(std::string_view a, std::string_view tunDnsAddress) {
    // 45 characters bounds the longest textual IPv6 form.
    if (a.empty() || a.size() > 45 || a == tunDnsAddress) return false;
    // Only hex digits, dots and colons pass, so names and "%zone" suffixes fail here.
    if (a.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) return false;  // zones, junk
    if (a.starts_with("127.") || a == "::1" || a == "0.0.0.0" || a == "::") return false;
    const bool v6 = a.find(':') != std::string_view::npos;
    // fe80::/10 needs a link's zone; fec0::/10 is the deprecated site-local anycast.
    if (v6 && a.size() > 2 && (a[0] | 0x20) == 'f' && (a[1] | 0x20) == 'e' &&
        std::string_view("89abcdefABCDEF").find(a[2]) != std::string_view::npos)
        return false;
    // Without a colon, at least one dot is required, so a bare hex word such as "abc" is refused.
    if (!v6 && a.find('.') == std::string_view::npos) return false;
    return true;
}

std::vector<std::string> resolvConfServers(std::string_view text, std::string_view tunDnsAddress) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) continue;
        line.remove_prefix(start);
        constexpr std::string_view key = "nameserver";
        // The key must be followed by a space or tab, so "nameservers" or a lone "nameserver" is
        // skipped.
        if (!line.starts_with(key) || line.size() == key.size() || (line[key.size()] != ' ' && line[key.size()] != '\t'))
            continue;
        line.remove_prefix(key.size());
        // min keeps npos from overrunning when nothing follows the key; the address is then empty
        // and refused.
        line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t")));
        const std::string_view address = line.substr(0, line.find_first_of(" \t\r#;"));
        if (usableDnsServer(address, tunDnsAddress)) out.emplace_back(address);
    }
    return out;
}

}  // namespace zelnor::platform
