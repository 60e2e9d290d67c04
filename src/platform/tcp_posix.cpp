/*
 * Checks that a TCP connection to host and port can be made before a deadline. It resolves the
 * name, then tries each resolved address in turn, and the first socket that connects is closed
 * again at once. Resolution is tried as a numeric address first, and only a real name is handed to
 * a detached thread that the caller stops waiting for at the deadline. Every wait shares that one
 * deadline, so a slow lookup leaves less time for connecting.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/fd_posix.h"

namespace zelnor::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Lets unique_ptr free a getaddrinfo list with freeaddrinfo.
struct AddrInfoDeleter {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

int remainingMs(Clock::time_point deadline) {
    // Rounded up: waking before the deadline would report a timeout as a round trip.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // Capped at 1,000,000 ms so the value fits poll's int timeout; a deadline 1.2 ms away gives 2.
    return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// getaddrinfo has no time limit of its own: run it aside and stop waiting at the deadline.
Result<AddrList> resolve(const std::string& host, const std::string& port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* out = nullptr;
    // AI_NUMERICHOST makes a name fail here at once, so only real names reach the thread below.
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &out) == 0) return AddrList(out);

    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        int rc = 0;
        addrinfo* list = nullptr;
        bool abandoned = false;
    };
    // Both the caller and the thread hold this, so the state outlives whichever of them finishes
    // first.
    auto shared = std::make_shared<Shared>();
    std::thread([shared, host, port] {
        addrinfo h{};
        h.ai_family = AF_UNSPEC;
        h.ai_socktype = SOCK_STREAM;
        h.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        addrinfo* l = nullptr;
        int rc = getaddrinfo(host.c_str(), port.c_str(), &h, &l);
        std::lock_guard lock(shared->m);
        // The caller already returned a timeout and will never take the list, so the thread frees
        // it.
        if (shared->abandoned) {
            if (rc == 0) freeaddrinfo(l);
            return;
        }
        shared->rc = rc;
        shared->list = l;
        shared->done = true;
        shared->cv.notify_all();
    }).detach();
    std::unique_lock lock(shared->m);
    if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) {
        shared->abandoned = true;
        return fail("lookup " + host + ": i/o timeout");
    }
    if (shared->rc != 0) return fail("lookup " + host + ": " + gai_strerror(shared->rc));
    return AddrList(shared->list);
}

Result<void> connectOne(const addrinfo* a, Clock::time_point deadline) {
    const Fd sock(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!sock) return fail(std::string("socket: ") + std::strerror(errno));
    const int fd = sock.get();
    // The connect may finish at once; otherwise EINPROGRESS means it goes on in the background.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return {};
    if (errno != EINPROGRESS) return std::unexpected(connectError(errno));
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        int n = ::poll(&p, 1, remainingMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string("poll: ") + std::strerror(errno));
        // Zero before the deadline comes from the 1,000,000 ms cap, so wait again.
        if (n == 0 && Clock::now() < deadline) continue;
        if (n == 0) return fail("connect: i/o timeout");
        break;
    }
    // Writability only says the attempt ended; SO_ERROR tells whether it failed.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(connectError(err));
    return {};
}

}  // namespace

// Only a refusal is tagged with kConnectRefused; every other code gets an empty tag.
Error connectError(int code) {
    return Error(std::string("connect: ") + std::strerror(code), code == ECONNREFUSED ? kConnectRefused : "");
}

Result<void> connectAndClose(const std::string& host, const std::string& port, Clock::time_point deadline) {
    auto list = resolve(host, port, deadline);
    if (!list) return std::unexpected(list.error());
    Error last("no addresses for " + host);
    // Addresses are tried in getaddrinfo's order. The last failure is returned, or "no addresses"
    // when the list is empty.
    for (const addrinfo* a = list->get(); a; a = a->ai_next) {
        if (Clock::now() >= deadline) return fail("connect: i/o timeout");
        auto r = connectOne(a, deadline);
        if (r) return r;
        last = r.error();
    }
    return std::unexpected(last);
}

}  // namespace zelnor::platform
