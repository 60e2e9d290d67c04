/*
 * Builds a text report of the machine's network for diagnostics: each adapter's name, state,
 * unicast addresses with prefix lengths and gateways, the DNS servers of adapters that are up,
 * and, when a node name is given, the route the system would pick to each address it resolves to.
 * Adapter and route lookups go through the IP helper API, with addressText turning any socket
 * address into printable text and adapterName labelling an interface by its alias.
 * systemDescription separately reports the Windows version and the native processor architecture.
 * Failures become lines of the report rather than errors returned.
 */
#include "platform/netinfo.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/win32_util.h"

namespace zelnor::platform {
namespace {

using win32::narrow;

// Returns "" for a family other than IPv4 or IPv6, since the buffer starts zeroed;
// INET6_ADDRSTRLEN is large enough for either form.
std::string addressText(const SOCKADDR* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

std::string adapterName(NET_LUID luid) {
    wchar_t alias[NDIS_IF_MAX_STRING_SIZE + 1] = {};
    // When the alias cannot be read, the label falls back to "#" and the LUID's numeric value, so
    // a route line still names its interface.
    if (ConvertInterfaceLuidToAlias(&luid, alias, std::size(alias)) == NO_ERROR) return narrow(alias);
    return "#" + std::to_string(luid.Value);
}

}  // namespace

NetworkState readNetworkState(const std::string& node) {
    NetworkState s;
    // Starts with 32 KiB; on ERROR_BUFFER_OVERFLOW the call writes the needed size into `size`, so
    // the next pass resizes to it, and after three overflows the error is reported as a line.
    ULONG size = 32 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) {
        s.adapters.push_back("(GetAdaptersAddresses: " + win32::errorText(rc) + ")");
    } else {
        for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
            std::string line = narrow(a->FriendlyName ? a->FriendlyName : L"?");
            line += a->OperStatus == IfOperStatusUp ? " up" : " down";
            for (auto* u = a->FirstUnicastAddress; u; u = u->Next)
                line += " " + addressText(u->Address.lpSockaddr) + "/" + std::to_string(u->OnLinkPrefixLength);
            for (auto* g = a->FirstGatewayAddress; g; g = g->Next)
                line += " gateway " + addressText(g->Address.lpSockaddr);
            s.adapters.push_back(line);
            // DNS servers of an adapter that is down are left out, and each listed server is
            // tagged with its adapter's name.
            if (a->OperStatus != IfOperStatusUp) continue;
            for (auto* d = a->FirstDnsServerAddress; d; d = d->Next)
                s.dns.push_back(addressText(d->Address.lpSockaddr) + " (" + narrow(a->FriendlyName ? a->FriendlyName : L"?") + ")");
        }
    }
    if (!node.empty()) {
        ADDRINFOW hints{};
        // Setting a socket type gives one result per address instead of one per socket type.
        hints.ai_socktype = SOCK_DGRAM;
        ADDRINFOW* found = nullptr;
        WSADATA wsa;
        // GetAddrInfoW needs Winsock started; a successful WSAStartup is balanced by the
        // WSACleanup at the end of this block.
        const bool wsaOk = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
        if (wsaOk && GetAddrInfoW(win32::widen(node).c_str(), nullptr, &hints, &found) == 0) {
            for (ADDRINFOW* a = found; a; a = a->ai_next) {
                SOCKADDR_INET to{};
                // The copy is capped at SOCKADDR_INET's size, which holds either family, so a
                // longer ai_addrlen cannot write past it.
                std::memcpy(&to, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof to));
                MIB_IPFORWARD_ROW2 row{};
                SOCKADDR_INET source{};
                std::string line = "to " + addressText(a->ai_addr) + ": ";
                // Asks the system which route and which source address it would use for this
                // destination.
                const DWORD r = GetBestRoute2(nullptr, 0, nullptr, &to, 0, &row, &source);
                if (r != NO_ERROR) {
                    line += "(" + win32::errorText(r) + ")";
                } else {
                    const std::string via = addressText(reinterpret_cast<const SOCKADDR*>(&row.NextHop));
                    if (!via.empty() && via != "0.0.0.0" && via != "::") line += "via " + via + " ";
                    line += "dev " + adapterName(row.InterfaceLuid) + " src " +
                            addressText(reinterpret_cast<const SOCKADDR*>(&source));
                }
                s.routes.push_back(line);
            }
            FreeAddrInfoW(found);
        } else {
            // Also reached when Winsock could not be started, not only when resolution fails.
            s.routes.push_back("to " + node + ": (the name does not resolve)");
        }
        if (wsaOk) WSACleanup();
    }
    return s;
}

std::string systemDescription() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    std::string out = "Windows";
    // RtlGetVersion is looked up by name at run time; when it is missing or fails, the text stays
    // just "Windows" before the architecture.
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        OSVERSIONINFOW v{};
        v.dwOSVersionInfoSize = sizeof v;
        if (fn && fn(&v) == 0)
            out += " " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + " build " +
                   std::to_string(v.dwBuildNumber);
    }
    SYSTEM_INFO si{};
    // The native call reports the machine's architecture even when this process runs under
    // emulation, so an x86 build on an x64 machine reports x64.
    GetNativeSystemInfo(&si);
    switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: out += ", x64"; break;
    case PROCESSOR_ARCHITECTURE_ARM64: out += ", arm64"; break;
    case PROCESSOR_ARCHITECTURE_INTEL: out += ", x86"; break;
    default: out += ", other architecture"; break;
    }
    return out;
}

}  // namespace zelnor::platform
