// Linux: link, address and route changes from a route netlink socket; a resume from sleep
// as a jump of CLOCK_BOOTTIME (which counts suspended time) against CLOCK_MONOTONIC (which
// does not).
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <fcntl.h>
#include <net/if.h>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/netwatch.h"
#include "platform/netwatch_sinks.h"

namespace zelnor::platform {
namespace {

// Milliseconds spent suspended since boot, as BOOTTIME minus MONOTONIC; seconds and nanoseconds
// are differenced separately, and a negative nanosecond part is absorbed by the sum.
std::int64_t suspendedMs() {
    timespec boot{}, mono{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return (std::int64_t(boot.tv_sec) - mono.tv_sec) * 1000 + (std::int64_t(boot.tv_nsec) - mono.tv_nsec) / 1000000;
}

// Gives "" for a non-positive index or one that no longer names an interface, such as an adapter
// already removed.
std::string nameOf(int index) {
    char name[IF_NAMESIZE] = {};
    return index > 0 && if_indextoname(static_cast<unsigned>(index), name) ? std::string(name) : std::string();
}

// The adapter a route netlink message concerns; "" when it names none.
std::string adapterOf(const nlmsghdr* h) {
    switch (h->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK: {
            const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            // len counts down as RTA_NEXT walks the attributes, and RTA_OK stops at one that would
            // run past the message.
            int len = static_cast<int>(IFLA_PAYLOAD(h));
            for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                if (a->rta_type == IFLA_IFNAME)
                    return std::string(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
            }
            // Without IFLA_IFNAME the index is looked up instead, which gives "" for a link
            // already deleted.
            return nameOf(info->ifi_index);
        }
        case RTM_NEWADDR:
        case RTM_DELADDR:
            return nameOf(static_cast<int>(static_cast<const ifaddrmsg*>(NLMSG_DATA(h))->ifa_index));
        case RTM_NEWROUTE:
        case RTM_DELROUTE: {
            const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
            int len = static_cast<int>(RTM_PAYLOAD(h));
            for (const rtattr* a = RTM_RTA(route); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                // Only an output-interface attribute of at least int size names an adapter; memcpy
                // reads it without assuming alignment.
                if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
                    int index = 0;
                    std::memcpy(&index, RTA_DATA(a), sizeof index);
                    return nameOf(index);
                }
            }
            return {};
        }
        default:
            return {};
    }
}

class LinuxWatch final : public NetworkWatch {
public:
    // The sink is registered before the thread starts, so the loop's first delivery finds it; the
    // watch takes over the socket and both pipe ends.
    LinuxWatch(int sock, int wake[2], NetworkSink sink) : sock_(sock), sink_(registerNetworkSink(std::move(sink))) {
        wakeRead_ = wake[0];
        wakeWrite_ = wake[1];
        thread_ = std::thread([this] { loop(); });
    }
    ~LinuxWatch() override {
        // Unregisters first so no event reaches the sink afterwards, then wakes poll with a byte
        // on the pipe, joins, and only then closes the descriptors the thread was using.
        unregisterNetworkSink(sink_);
        char c = 1;
        (void)!write(wakeWrite_, &c, 1);
        thread_.join();
        close(sock_);
        close(wakeRead_);
        close(wakeWrite_);
    }

private:
    void loop() {
        std::int64_t suspended = suspendedMs();
        alignas(nlmsghdr) char buffer[16384];
        for (;;) {
            pollfd fds[2] = {{sock_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
            // The one-second timeout keeps suspended time sampled even when no netlink message
            // arrives.
            const int n = poll(fds, 2, 1000);
            // A byte on the wake pipe ends the loop before anything else is handled.
            if (n > 0 && fds[1].revents) return;
            // Suspended time shows as BOOTTIME running ahead of MONOTONIC.
            const std::int64_t now = suspendedMs();
            // A gain of 2 s or more between samples counts as a resume, for example 5000 ms then
            // 65000 ms; moving the baseline to now reports each suspension once.
            if (now - suspended >= 2000) deliverNetworkEvent(sink_, {NetworkEvent::Kind::Resume, {}});
            suspended = now;
            // Timeouts and poll errors only resample the clock; the socket is read only when poll
            // marked it ready.
            if (n <= 0 || !fds[0].revents) continue;
            const ssize_t got = recv(sock_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0) {
                // Overrun: changes were lost, which is a change all the same.
                if (got < 0 && errno == ENOBUFS) deliverNetworkEvent(sink_, {NetworkEvent::Kind::Change, {}});
                continue;
            }
            int len = static_cast<int>(got);
            // One datagram may carry several messages, and each becomes its own Change event.
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_NOOP) continue;
                deliverNetworkEvent(sink_, {NetworkEvent::Kind::Change, adapterOf(h)});
            }
        }
    }

    int sock_;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::shared_ptr<NetworkSink> sink_;
    std::thread thread_;
};

}  // namespace

bool adapterPresent(const std::string& name) {
    // Names of IF_NAMESIZE characters or more cannot be interface names, so they are rejected
    // before the lookup.
    return !name.empty() && name.size() < IF_NAMESIZE && if_nametoindex(name.c_str()) != 0;
}

std::unique_ptr<NetworkWatch> watchNetwork(NetworkSink sink) {
    const int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) return nullptr;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // Subscribes to link, IPv4 and IPv6 address, and IPv4 and IPv6 route groups, which the bind
    // below joins.
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    int wake[2];
    // On either failure only the socket is closed; a failed pipe2 leaves no pipe ends to close.
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || pipe2(wake, O_CLOEXEC) != 0) {
        close(sock);
        return nullptr;
    }
    return std::make_unique<LinuxWatch>(sock, wake, std::move(sink));
}

}  // namespace zelnor::platform
