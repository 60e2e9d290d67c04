// Run in a network namespace of its own: watches the network through the client's watch,
// makes changes there (a TUN adapter named as ours, then another one), and prints what the
// watch reported, one line each: "change <adapter>" or "resume".
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/netwatch.h"

using namespace zelnor::platform;

namespace {
int makeTun(const char* name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) < 0) return -1;
    return fd;
}
}  // namespace

int main() {
    std::mutex m;
    std::condition_variable cv;
    std::set<std::string> seen;
    bool resumed = false;
    auto watch = watchNetwork([&](const NetworkEvent& e) {
        std::lock_guard lock(m);
        if (e.kind == NetworkEvent::Kind::Resume) resumed = true;
        else seen.insert(e.adapter);
        cv.notify_all();
    });
    if (!watch) {
        std::cout << "no watch\n";
        return 1;
    }
    const bool before = adapterPresent("ZelnorGamingTun");
    const int ours = makeTun("ZelnorGamingTun");
    const int other = makeTun("zt-other0");
    if (ours < 0 || other < 0) {
        std::cout << "no tun\n";
        return 1;
    }
    std::cout << "present " << before << " " << adapterPresent("ZelnorGamingTun") << "\n";
    reportResume();
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return resumed && seen.contains("zt-other0") && seen.contains("ZelnorGamingTun"); });
    for (const auto& a : seen) std::cout << "change " << a << "\n";
    if (resumed) std::cout << "resume\n";
    return 0;
}
