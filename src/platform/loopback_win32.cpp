#include "platform/loopback.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace zelnor::platform {

Result<std::uint16_t> freeLoopbackPort() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return fail("WSAStartup failed");
    // WSACleanup balances the successful WSAStartup on every later return, the error returns
    // included.
    struct Cleanup {
        ~Cleanup() { WSACleanup(); }
    } cleanup;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return fail("socket: error " + std::to_string(WSAGetLastError()));
    // Exclusive, so that the port is not shared with a listener that reuses addresses.
    BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // The error code is read before closesocket, which could replace it.
        const int e = WSAGetLastError();
        ::closesocket(s);
        return fail("bind: error " + std::to_string(e));
    }
    ::closesocket(s);
    return ntohs(a.sin_port);
}

}  // namespace zelnor::platform
