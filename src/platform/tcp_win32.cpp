/*
 * Winsock version of the TCP reachability check. It starts Winsock once, resolves the host, then
 * tries each address with a non-blocking connect watched by select until one connects or the
 * shared deadline passes. The connected socket is closed when it goes out of scope. Numeric
 * addresses resolve inline, while a name is looked up by GetAddrInfoW on a detached thread. A
 * shared state block decides whether the caller or that thread frees the result.
 */
#include "platform/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/win32_util.h"

namespace zelnor::platform {
namespace {

using Clock = std::chrono::steady_clock;

bool winsockReady() {
    // Function-local static: WSAStartup runs once, on first use, and its success or failure is
    // kept for every later call.
    static const bool ready = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

struct AddrInfoDeleter {
    void operator()(ADDRINFOW* a) const { ::FreeAddrInfoW(a); }
};
using AddrList = std::unique_ptr<ADDRINFOW, AddrInfoDeleter>;

// Owns one socket and closes it on every return path of connectOne.
struct Socket {
    SOCKET s = INVALID_SOCKET;
    ~Socket() {
        if (s != INVALID_SOCKET) ::closesocket(s);
    }
};

// Whole milliseconds, rounded up: waking before the deadline would report a timeout as a round trip.
long remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // Capped at 1,000,000 ms; with 2.3 ms left this gives 3.
    return left > 1'000'000 ? 1'000'000 : static_cast<long>(left);
}

std::string wsaText(int code) { return win32::errorText(static_cast<DWORD>(code)); }

// Name lookup has no time limit of its own: run it aside and stop waiting at the deadline.
Result<AddrList> resolve(const std::string& host, const std::string& port, Clock::time_point deadline) {
    const std::wstring whost = win32::widen(host), wport = win32::widen(port);
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    ADDRINFOW* out = nullptr;
    if (::GetAddrInfoW(whost.c_str(), wport.c_str(), &hints, &out) == 0) return AddrList(out);

    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false, abandoned = false;
        int rc = 0;
        ADDRINFOW* list = nullptr;
    };
    auto shared = std::make_shared<Shared>();
    // whost and wport are copied into the lambda, so the thread keeps its own strings after
    // resolve returns.
    std::thread([shared, whost, wport] {
        ADDRINFOW h{};
        h.ai_family = AF_UNSPEC;
        h.ai_socktype = SOCK_STREAM;
        h.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        ADDRINFOW* l = nullptr;
        const int rc = ::GetAddrInfoW(whost.c_str(), wport.c_str(), &h, &l);
        std::lock_guard lock(shared->m);
        // Set when the caller timed out: the thread, not the caller, then frees the list.
        if (shared->abandoned) {
            if (rc == 0) ::FreeAddrInfoW(l);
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
    if (shared->rc != 0) return fail("lookup " + host + ": " + wsaText(shared->rc));
    return AddrList(shared->list);
}

Result<void> connectOne(const ADDRINFOW* a, Clock::time_point deadline) {
    Socket sock;
    // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of processes started later.
    sock.s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (sock.s == INVALID_SOCKET) return fail("socket: " + wsaText(::WSAGetLastError()));
    u_long nonBlocking = 1;
    // Non-blocking, so connect returns WSAEWOULDBLOCK and the select loop can honour the deadline.
    if (::ioctlsocket(sock.s, FIONBIO, &nonBlocking) != 0) return fail("socket: " + wsaText(::WSAGetLastError()));
    if (::connect(sock.s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) return {};
    if (const int e = ::WSAGetLastError(); e != WSAEWOULDBLOCK) return std::unexpected(connectError(e));
    for (;;) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(sock.s, &writable);
        FD_SET(sock.s, &failed);
        const long ms = remainingMs(deadline);
        // Splits milliseconds for timeval: 1500 ms gives 1 s and 500,000 µs.
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        // Winsock ignores the first argument. A finished connect shows as writable, a failed one
        // in the exception set.
        const int n = ::select(0, nullptr, &writable, &failed, &tv);
        if (n == SOCKET_ERROR) return fail("select: " + wsaText(::WSAGetLastError()));
        // Zero before the deadline comes from the cap, so wait again.
        if (n == 0 && Clock::now() < deadline) continue;
        if (n == 0) return fail("connect: i/o timeout");
        if (FD_ISSET(sock.s, &writable)) return {};
        int err = 0;
        int len = sizeof err;
        ::getsockopt(sock.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        // Only the exception set can be marked here; a zero SO_ERROR is reported as a refusal.
        return std::unexpected(connectError(err ? err : WSAECONNREFUSED));
    }
}

}  // namespace

// Only a refusal gets kConnectRefused; the text comes from the system message table.
Error connectError(int code) { return Error("connect: " + wsaText(code), code == WSAECONNREFUSED ? kConnectRefused : ""); }

Result<void> connectAndClose(const std::string& host, const std::string& port, Clock::time_point deadline) {
    if (!winsockReady()) return fail("WSAStartup: " + wsaText(::WSAGetLastError()));
    auto list = resolve(host, port, deadline);
    if (!list) return std::unexpected(list.error());
    Error last("no addresses for " + host);
    // Addresses are tried in the order returned. The last failure is returned, or "no addresses"
    // when the list is empty.
    for (const ADDRINFOW* a = list->get(); a; a = a->ai_next) {
        if (Clock::now() >= deadline) return fail("connect: i/o timeout");
        auto r = connectOne(a, deadline);
        if (r) return r;
        last = r.error();
    }
    return std::unexpected(last);
}

}  // namespace zelnor::platform
