/*
 * Gathers network and system facts on Linux straight from the kernel and system files. Interface
 * addresses come from getifaddrs, and the route to the tunnel server comes from one netlink
 * RTM_GETROUTE query per resolved address. Default IPv4 routes are read from /proc/net/route,
 * resolvers from /etc/resolv.conf, and the system name from /etc/os-release and uname. Each helper
 * turns its own failures into a parenthesised note rather than an error, so readNetworkState
 * always returns a filled record.
 */
#include "platform/netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace zelnor::platform {
namespace {

// A family other than IPv4 or IPv6 leaves buf zeroed, which gives an empty string.
std::string addressText(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

int prefixLength(const sockaddr* mask) {
    if (!mask) return -1;
    const unsigned char* b = nullptr;
    std::size_t n = 0;
    if (mask->sa_family == AF_INET) {
        b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        n = 4;
    } else if (mask->sa_family == AF_INET6) {
        b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        n = 16;
    } else {
        return -1;
    }
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
    return bits;
}

std::vector<std::string> adapters() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {"(getifaddrs: " + std::string(std::strerror(errno)) + ")"};
    std::map<std::string, std::string> byName;  // in name order
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs gives one entry per address plus entries without an IP address, so entries
        // are merged on the interface name; the first one seen writes the name and the up or down
        // state.
        std::string& line = byName[a->ifa_name];
        if (line.empty()) line = std::string(a->ifa_name) + ((a->ifa_flags & IFF_UP) ? " up" : " down");
        if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
        line += " " + addressText(a->ifa_addr);
        if (int p = prefixLength(a->ifa_netmask); p >= 0) line += "/" + std::to_string(p);
    }
    freeifaddrs(list);
    std::vector<std::string> out;
    for (auto& [name, line] : byName) out.push_back(line);
    return out;
}

std::string interfaceName(int index) {
    // An index with no name is shown as "#3" for index 3.
    char name[IF_NAMESIZE] = {};
    return if_indextoname(static_cast<unsigned>(index), name) ? std::string(name) : "#" + std::to_string(index);
}

// Asks the kernel which route it takes to `to` (RTM_GETROUTE), as "via <gateway> dev <name>".
std::string routeTo(const sockaddr_storage& to) {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return "(netlink: " + std::string(std::strerror(errno)) + ")";
    // Holds the header, the rtmsg and room for one RTA_DST attribute; 64 bytes fit an aligned
    // 16-byte IPv6 address.
    struct {
        nlmsghdr h;
        rtmsg r;
        char attrs[64];
    } req{};
    const bool v4 = to.ss_family == AF_INET;
    const std::size_t alen = v4 ? 4 : 16;
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.h.nlmsg_seq = 1;
    req.r.rtm_family = static_cast<unsigned char>(to.ss_family);
    // A full-length destination, 32 or 128 bits, asks for the route to that one host.
    req.r.rtm_dst_len = static_cast<unsigned char>(alen * 8);
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.h.nlmsg_len));
    rta->rta_type = RTA_DST;
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(alen));
    std::memcpy(RTA_DATA(rta), v4 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(to).sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(to).sin6_addr),
                alen);
    // The total is the aligned header plus rtmsg, then the attribute; for IPv4 that is 28 + 8 = 36
    // bytes.
    req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(rta->rta_len);
    std::string out;
    if (send(fd, &req, req.h.nlmsg_len, 0) < 0) {
        out = "(netlink: " + std::string(std::strerror(errno)) + ")";
    } else {
        char buf[8192];
        // A single reply is read: either a route message or an NLMSG_ERROR whose error field is a
        // negative errno, hence the negation below.
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        auto* h = reinterpret_cast<nlmsghdr*>(buf);
        if (n <= 0 || !NLMSG_OK(h, static_cast<unsigned>(n))) {
            out = "(no answer)";
        } else if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            out = "(" + std::string(std::strerror(-e->error)) + ")";
        } else {
            auto* r = static_cast<rtmsg*>(NLMSG_DATA(h));
            // RTM_PAYLOAD bounds the attribute walk to this message, so RTA_OK stops at its end.
            int len = static_cast<int>(RTM_PAYLOAD(h));
            std::string via, dev, src;
            for (rtattr* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                char text[INET6_ADDRSTRLEN] = {};
                if (a->rta_type == RTA_GATEWAY || a->rta_type == RTA_PREFSRC) {
                    inet_ntop(r->rtm_family, RTA_DATA(a), text, sizeof text);
                    (a->rta_type == RTA_GATEWAY ? via : src) = text;
                } else if (a->rta_type == RTA_OIF) {
                    dev = interfaceName(*static_cast<int*>(RTA_DATA(a)));
                }
            }
            if (!via.empty()) out += "via " + via + " ";
            if (!dev.empty()) out += "dev " + dev + " ";
            if (!src.empty()) out += "src " + src;
            if (out.empty()) out = "(no route)";
        }
    }
    close(fd);
    return out;
}

std::vector<std::string> defaultRoutes() {
    std::vector<std::string> out;
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string name, dest, gateway;
        // Only rows whose destination is 00000000 are default routes; the gateway column is the
        // address's 32-bit value in hex and is put back into s_addr as read.
        if (!(f >> name >> dest >> gateway) || dest != "00000000") continue;
        in_addr g{};
        g.s_addr = static_cast<in_addr_t>(std::stoul(gateway, nullptr, 16));
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &g, text, sizeof text);
        out.push_back(std::string("default via ") + text + " dev " + name);
    }
    return out;
}

}  // namespace

NetworkState readNetworkState(const std::string& node) {
    NetworkState s;
    s.adapters = adapters();
    if (!node.empty()) {
        addrinfo hints{};
        // With the socket type fixed, getaddrinfo lists each address once instead of once per
        // socket type.
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(node.c_str(), nullptr, &hints, &found) == 0) {
            for (addrinfo* a = found; a; a = a->ai_next) {
                sockaddr_storage to{};
                std::memcpy(&to, a->ai_addr, a->ai_addrlen);
                s.routes.push_back("to " + addressText(a->ai_addr) + ": " + routeTo(to));
            }
            freeaddrinfo(found);
        } else {
            // A name that does not resolve is still listed, so the report shows why its route is
            // missing.
            s.routes.push_back("to " + node + ": (the name does not resolve)");
        }
    }
    // Default routes follow the routes to the node.
    for (auto& r : defaultRoutes()) s.routes.push_back(std::move(r));
    std::ifstream resolv("/etc/resolv.conf");
    std::string line;
    while (std::getline(resolv, line)) {
        std::istringstream f(line);
        std::string word, address;
        // Only "nameserver <address>" lines count; comments and other keywords are skipped because
        // their first word differs.
        if (f >> word >> address && word == "nameserver") s.dns.push_back(address);
    }
    return s;
}

std::string systemDescription() {
    std::string name;
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        // When several lines match, the last one wins; surrounding double quotes are removed.
        if (!line.starts_with("PRETTY_NAME=")) continue;
        name = line.substr(12);
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    }
    utsname u{};
    if (uname(&u) == 0) {
        if (name.empty()) name = u.sysname;
        // The kernel name, release and machine are always appended after a comma; without
        // os-release the kernel name also starts the text.
        name += std::string(", ") + u.sysname + " " + u.release + ", " + u.machine;
    }
    // The result is empty only when neither os-release nor uname gave anything.
    return name.empty() ? "Linux" : name;
}

}  // namespace zelnor::platform
