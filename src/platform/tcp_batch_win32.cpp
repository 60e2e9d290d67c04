// A batch of connects (the latency probes) on Windows: non-blocking, waited on together with
// select (a refused connect shows in the exception set; WSAPoll does not report it on
// every Windows version). At most one select set's worth runs at once; the rest start as
// those end.
#define FD_SETSIZE 1024
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "platform/tcp.h"
#include "platform/win32_util.h"

namespace zelnor::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds: 2.9 ms since the start gives 2.
std::int64_t msSince(Clock::time_point start, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count() / 1'000'000;
}

// WSAStartup runs once, on first use, through the static's initialization; a failure is kept, so
// every later probe fails with "WSAStartup failed".
bool winsockReady() {
    static const bool ready = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// Winsock codes, including those GetAddrInfoW returns, go through the same system-text helper.
std::string wsaText(int code) { return platform::win32::errorText(static_cast<DWORD>(code)); }

}  // namespace

// Starts probes in waves of at most FD_SETSIZE open sockets, refilling after every round: with
// 1500 probes, 1024 start at once and the other 476 as slots free. Each limit counts from the
// probe's own start, so a late starter is not charged for its wait.
void connectAll(std::vector<PendingConnect>& probes, std::chrono::nanoseconds limit) {
    struct Open {
        std::size_t index;
        SOCKET s;
        Clock::time_point start;
    };
    std::vector<Open> open;
    auto finish = [&](std::size_t index, Clock::time_point start, Result<void> r) {
        probes[index].elapsedMs = msSince(start, Clock::now());
        probes[index].result = std::move(r);
    };
    // The first probe not yet looked at; shared across startMore calls so each probe is started at
    // most once.
    std::size_t next = 0;
    // Starts probes until the set is full or none are left.
    auto startMore = [&] {
        // Probes with an empty host are skipped without taking a slot and keep their result as it
        // was.
        for (; next < probes.size() && open.size() < FD_SETSIZE; ++next) {
            PendingConnect& p = probes[next];
            if (p.host.empty()) continue;
            const auto start = Clock::now();
            if (!winsockReady()) {
                finish(next, start, fail("WSAStartup failed"));
                continue;
            }
            const std::wstring host = platform::win32::widen(p.host), port = platform::win32::widen(p.port);
            ADDRINFOW hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            // Numeric only: a name fails here as a lookup error rather than being resolved; only
            // the first address is tried.
            hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
            ADDRINFOW* list = nullptr;
            if (const int rc = ::GetAddrInfoW(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
                finish(next, start, fail("lookup " + p.host + ": " + wsaText(rc)));
                continue;
            }
            // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
            SOCKET s = ::WSASocketW(list->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
            u_long nonBlocking = 1;
            if (s == INVALID_SOCKET) {
                finish(next, start, fail("socket: " + wsaText(::WSAGetLastError())));
            } else if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
                finish(next, start, fail("socket: " + wsaText(::WSAGetLastError())));
                ::closesocket(s);
            } else if (::connect(s, list->ai_addr, static_cast<int>(list->ai_addrlen)) == 0) {
                finish(next, start, {});
                ::closesocket(s);
            } else if (const int err = ::WSAGetLastError(); err != WSAEWOULDBLOCK) {
                finish(next, start, std::unexpected(connectError(err)));
                ::closesocket(s);
            } else {
                open.push_back({next, s, start});
            }
            ::FreeAddrInfoW(list);
        }
    };
    startMore();
    while (!open.empty()) {
        const auto now = Clock::now();
        auto nearest = Clock::time_point::max();
        for (auto it = open.begin(); it != open.end();) {
            if (now >= it->start + limit) {
                finish(it->index, it->start, fail("connect: i/o timeout"));
                ::closesocket(it->s);
                it = open.erase(it);
            } else {
                nearest = std::min(nearest, it->start + limit);
                ++it;
            }
        }
        // Refills the slots that timed-out probes freed before the sets are built.
        startMore();
        if (open.empty()) break;
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        for (const Open& o : open) {
            FD_SET(o.s, &writable);
            FD_SET(o.s, &failed);
        }
        // Rounded up: waking before a limit would report a timeout as a round trip.
        const auto wait = std::chrono::ceil<std::chrono::microseconds>(nearest - Clock::now()).count();
        timeval tv{};
        // A wait already past stays a zero timeval, so select only checks; 1,250,000 µs becomes 1
        // s and 250,000 µs.
        if (wait > 0) {
            tv.tv_sec = static_cast<long>(wait / 1'000'000);
            tv.tv_usec = static_cast<long>(wait % 1'000'000);
        }
        // Winsock ignores the first argument. A socket in the writable set has connected; one in
        // the exception set has failed.
        const int n = ::select(0, nullptr, &writable, &failed, &tv);
        // A select failure ends every open probe with its error, then the next wave starts, so the
        // loop goes on with fresh probes.
        if (n == SOCKET_ERROR) {
            const std::string why = "select: " + wsaText(::WSAGetLastError());
            for (const Open& o : open) {
                finish(o.index, o.start, fail(why));
                ::closesocket(o.s);
            }
            open.clear();
            startMore();
            continue;
        }
        // A timeout: the top of the loop ends the probes whose limit has passed.
        if (n == 0) continue;
        std::vector<Open> still;
        for (const Open& o : open) {
            const bool ok = FD_ISSET(o.s, &writable) != 0;
            const bool bad = FD_ISSET(o.s, &failed) != 0;
            if (!ok && !bad) {
                still.push_back(o);
                continue;
            }
            int err = 0;
            int len = sizeof err;
            ::getsockopt(o.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
            // The exception set with no error read back is taken as a refusal, so the result gets
            // the kind kConnectRefused.
            if (bad && err == 0) err = WSAECONNREFUSED;
            finish(o.index, o.start, err == 0 ? Result<void>{} : std::unexpected(connectError(err)));
            ::closesocket(o.s);
        }
        open.swap(still);
        // Refills the slots the answered probes freed.
        startMore();
    }
}

}  // namespace zelnor::platform
