// A batch of connects (the latency probes) on POSIX: non-blocking, waited on together with poll.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/tcp.h"

namespace zelnor::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds: 2.9 ms since the start gives 2.
std::int64_t msSince(Clock::time_point start, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count() / 1'000'000;
}

}  // namespace

// Two passes: the first starts each probe that has a host, and a probe whose lookup, socket or
// connect ends at once gets its result there; the rest wait in `open` for the poll loop. An empty
// host leaves that entry's result and elapsedMs untouched.
void connectAll(std::vector<PendingConnect>& probes, std::chrono::nanoseconds limit) {
    struct Open {
        std::size_t index;
        int fd;
        Clock::time_point start;
    };
    std::vector<Open> open;
    // The time runs from each probe's own start, so lookup and socket creation count in elapsedMs
    // too.
    auto finish = [&](std::size_t index, Clock::time_point start, Result<void> r) {
        probes[index].elapsedMs = msSince(start, Clock::now());
        probes[index].result = std::move(r);
    };
    for (std::size_t i = 0; i < probes.size(); ++i) {
        PendingConnect& p = probes[i];
        if (p.host.empty()) continue;
        const auto start = Clock::now();
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // Numeric only: a host name is not resolved but fails here as a lookup error. Only the
        // first address returned is tried.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* list = nullptr;
        if (const int rc = getaddrinfo(p.host.c_str(), p.port.c_str(), &hints, &list); rc != 0) {
            finish(i, start, fail("lookup " + p.host + ": " + gai_strerror(rc)));
            continue;
        }
        const int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            finish(i, start, fail(std::string("socket: ") + std::strerror(errno)));
        } else if (::connect(fd, list->ai_addr, list->ai_addrlen) == 0) {
            // A connect that succeeds at once is done; the socket is closed because nothing is
            // sent.
            finish(i, start, {});
            ::close(fd);
        } else if (errno != EINPROGRESS) {
            // Any error other than EINPROGRESS is final; connectError gives a refusal the kind
            // kConnectRefused.
            finish(i, start, std::unexpected(connectError(errno)));
            ::close(fd);
        } else {
            open.push_back({i, fd, start});
        }
        freeaddrinfo(list);
    }

    // Rebuilt each round in the order of `open`, so fds[k] always belongs to open[k].
    std::vector<pollfd> fds;
    while (!open.empty()) {
        const auto now = Clock::now();
        // The probes past their own limit end here; the rest are waited for until the earliest limit.
        auto nearest = Clock::time_point::max();
        for (auto it = open.begin(); it != open.end();) {
            // Each probe's limit counts from its own start: with a 500 ms limit, probes started at
            // 0 and 3 ms reach their limits at 500 and 503 ms.
            if (now >= it->start + limit) {
                finish(it->index, it->start, fail("connect: i/o timeout"));
                ::close(it->fd);
                it = open.erase(it);
            } else {
                nearest = std::min(nearest, it->start + limit);
                ++it;
            }
        }
        if (open.empty()) break;
        fds.clear();
        for (const Open& o : open) fds.push_back({o.fd, POLLOUT, 0});
        // Rounded up: waking before a limit would report a timeout as a round trip.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nearest - now).count();
        // Capped at 1,000,000 ms so the wait fits poll's int; a longer wait just goes round the
        // loop again.
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(wait, 1'000'000)));
        // EINTR is taken like a timeout and the loop starts over; any other failure ends every
        // open probe with the same error.
        if (n < 0 && errno != EINTR) {
            const std::string why = std::string("poll: ") + std::strerror(errno);
            for (const Open& o : open) {
                finish(o.index, o.start, fail(why));
                ::close(o.fd);
            }
            break;
        }
        if (n <= 0) continue;
        std::vector<Open> still;
        still.reserve(open.size());
        for (std::size_t k = 0; k < open.size(); ++k) {
            // revents is nonzero for POLLOUT as well as POLLERR or POLLHUP; SO_ERROR then tells
            // success from failure.
            if (fds[k].revents == 0) {
                still.push_back(open[k]);
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(open[k].fd, SOL_SOCKET, SO_ERROR, &err, &len);
            // SO_ERROR 0 means connected; otherwise it is the connect's own error, such as a
            // refusal.
            finish(open[k].index, open[k].start, err == 0 ? Result<void>{} : std::unexpected(connectError(err)));
            ::close(open[k].fd);
        }
        // Only the probes without an answer go on to the next round.
        open.swap(still);
    }
}

}  // namespace zelnor::platform
