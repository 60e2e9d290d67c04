// Far-away hosts for latency tests, without leaving the machine: a TUN interface that
// refuses every TCP connection routed to it after a fixed delay. A refusal that takes that
// long is a round trip the client's probe can measure, unlike loopback's instant one.
//
//   slow-peer <interface> <local-address> <peer-address> <delay-ms> [host-address...]
//
// The peer address, and each host address given (routed to the interface for as long as it
// exists), answer that way. Needs CAP_NET_ADMIN and /dev/net/tun. Prints "ready" once the
// interface is up and runs until standard input closes or it is signalled; the interface
// and its routes go with it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Reply {
    Clock::time_point due;
    std::vector<std::uint8_t> packet;
};

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t{get16(p)} << 16 | get16(p + 2); }
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = v >> 8;
    p[1] = v & 0xff;
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}

std::uint32_t sum(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) acc += get16(p + i);
    if (n % 2) acc += std::uint32_t{p[n - 1]} << 8;
    return acc;
}
std::uint16_t fold(std::uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<std::uint16_t>(~acc);
}

// The RST+ACK a closed port sends back to a SYN, addressed from the SYN's destination.
std::vector<std::uint8_t> resetFor(const std::uint8_t* ip, const std::uint8_t* tcp) {
    std::vector<std::uint8_t> out(40, 0);
    std::uint8_t* h = out.data();
    h[0] = 0x45;
    put16(h + 2, 40);
    h[8] = 64;
    h[9] = IPPROTO_TCP;
    std::memcpy(h + 12, ip + 16, 4);  // from the address that was asked for
    std::memcpy(h + 16, ip + 12, 4);
    put16(h + 10, fold(sum(h, 20)));
    std::uint8_t* t = h + 20;
    std::memcpy(t, tcp + 2, 2);
    std::memcpy(t + 2, tcp, 2);
    put32(t + 8, get32(tcp + 4) + 1);
    t[12] = 5 << 4;
    t[13] = 0x14;  // RST, ACK
    std::uint8_t pseudo[12];
    std::memcpy(pseudo, h + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = IPPROTO_TCP;
    put16(pseudo + 10, 20);
    put16(t + 16, fold(sum(t, 20, sum(pseudo, 12))));
    return out;
}

bool configure(const std::string& name, in_addr local, in_addr peer, const std::vector<in_addr>& hosts) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    auto setAddress = [&](unsigned long request, in_addr a) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = a;
        std::memcpy(&req.ifr_addr, &sa, sizeof sa);
        return ioctl(s, request, &req) == 0;
    };
    bool ok = setAddress(SIOCSIFADDR, local) && setAddress(SIOCSIFDSTADDR, peer);
    if (ok) ok = ioctl(s, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        req.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ioctl(s, SIOCSIFFLAGS, &req) == 0;
    }
    for (const in_addr& host : hosts) {
        if (!ok) break;
        rtentry route{};
        auto setSockaddr = [](sockaddr& out, in_addr a) {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr = a;
            std::memcpy(&out, &sa, sizeof sa);
        };
        setSockaddr(route.rt_dst, host);
        setSockaddr(route.rt_genmask, in_addr{INADDR_BROADCAST});
        setSockaddr(route.rt_gateway, in_addr{INADDR_ANY});
        route.rt_flags = RTF_UP | RTF_HOST;
        route.rt_dev = req.ifr_name;
        ok = ioctl(s, SIOCADDRT, &route) == 0;
    }
    close(s);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: slow-peer <interface> <local-address> <peer-address> <delay-ms> [host-address...]\n";
        return 2;
    }
    const std::string name = argv[1];
    in_addr local{}, peer{};
    if (name.empty() || name.size() >= IFNAMSIZ || inet_pton(AF_INET, argv[2], &local) != 1 ||
        inet_pton(AF_INET, argv[3], &peer) != 1) {
        std::cerr << "slow-peer: bad interface name or address\n";
        return 2;
    }
    const auto delay = std::chrono::milliseconds(std::stol(argv[4]));
    std::vector<in_addr> hosts;
    for (int i = 5; i < argc; ++i) {
        in_addr a{};
        if (inet_pton(AF_INET, argv[i], &a) != 1) {
            std::cerr << "slow-peer: bad host address " << argv[i] << "\n";
            return 2;
        }
        hosts.push_back(a);
    }

    const int fd = open("/dev/net/tun", O_RDWR);
    if (fd < 0) {
        std::cerr << "slow-peer: cannot open /dev/net/tun: " << std::strerror(errno) << "\n";
        return 1;
    }
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &req) != 0) {
        std::cerr << "slow-peer: cannot create " << name << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    if (!configure(name, local, peer, hosts)) {
        std::cerr << "slow-peer: cannot configure " << name << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;

    std::deque<Reply> pending;  // due times only grow: the delay is fixed
    std::uint8_t buf[65536];
    for (;;) {
        int timeout = -1;
        if (!pending.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.front().due - Clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) return 1;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (read(STDIN_FILENO, buf, sizeof buf) <= 0) return 0;
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n >= 20 && (buf[0] >> 4) == 4) {
                const std::size_t ihl = (buf[0] & 0x0f) * 4u;
                // Only what was routed here arrives; everything but our own address answers.
                const bool toUs = std::memcmp(buf + 16, &local, 4) == 0;
                if (!toUs && buf[9] == IPPROTO_TCP && static_cast<std::size_t>(n) >= ihl + 20) {
                    const std::uint8_t* tcp = buf + ihl;
                    if ((tcp[13] & 0x12) == 0x02) pending.push_back({Clock::now() + delay, resetFor(buf, tcp)});
                }
            }
        }
        while (!pending.empty() && pending.front().due <= Clock::now()) {
            const auto& p = pending.front().packet;
            if (write(fd, p.data(), p.size()) < 0) std::cerr << "slow-peer: write: " << std::strerror(errno) << "\n";
            pending.pop_front();
        }
    }
}
