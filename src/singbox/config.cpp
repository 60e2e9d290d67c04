/*
 * Builds the tunnel core's configuration, renders it as JSON and writes it to a file, and marks
 * each per-process file as owned by a live instance through a lock file. BuildConfig assembles a
 * TUN inbound, a hysteria2 node outbound, a direct outbound, one DNS server shaped by the dialect,
 * and ordered route rules. GenerateConfig checks the port, renders that structure, picks the
 * folder, takes the instance lock before writing, and then replaces the file. Config and lock
 * names both carry the process id; configFileOwner reads it back, so configOwnerLives can ask
 * whether that process still holds its lock.
 */
#include "singbox/config.h"

#include <map>
#include <mutex>

#include "platform/instance.h"

#include "platform/core_files.h"
#include "platform/files.h"
#include "zelnor/build_settings.h"
#include "platform/path_text.h"

namespace zelnor::singbox {
namespace {
constexpr const char* kSaveError = "خطا در ذخیره فایل کانفیگ Sing-box";

// Only spaces and tabs are stripped; other whitespace stays in the piece, and the port check then
// refuses it.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A port in decimal, 1 to 65535, no sign and no leading zero.
std::optional<int> port(std::string_view s) {
    // At most five digits, so v cannot overflow before the range check; a leading '0' also refuses
    // "0" itself. Example: "65536" has five digits, gives v = 65536 and is refused below.
    if (s.empty() || s.size() > 5 || s.front() == '0') return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > 65535) return std::nullopt;
    return v;
}

// Whether a node address is an IP address rather than a name (which must be resolved).
bool ipLiteral(std::string_view s) {
    if (s.find(':') != std::string_view::npos) return true;  // IPv6
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        const std::string_view piece = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (piece.empty() || piece.size() > 3 || piece.find_first_not_of("0123456789") != std::string_view::npos) return false;
        if (std::stoi(std::string(piece)) > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

// The one DNS server of the document: one only, since from 1.13 two or more stop the core
// unless every dialer names its resolver.
DNSServer dnsServer(Dialect dialect, const std::string& address) {
    if (dialect == Dialect::V1_11) {
        if (address.empty()) return {.Type = "", .Tag = kDnsTag, .Server = "", .Address = "local", .Detour = "direct"};
        const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
        return {.Type = "", .Tag = kDnsTag, .Server = "", .Address = "udp://" + host, .Detour = "direct"};
    }
    // Typed servers dial directly (bound to the physical interface by auto_detect_interface);
    // a detour to the plain direct outbound is refused from 1.12.
    if (address.empty()) return {.Type = "local", .Tag = kDnsTag, .Server = "", .Address = "", .Detour = ""};
    return {.Type = "udp", .Tag = kDnsTag, .Server = address, .Address = "", .Detour = ""};
}
}  // namespace

// Major 0 is taken as the newest dialect. Examples: 1.13 gives V1_12, 2.0 gives V1_14, and 1.11 or
// lower gives V1_11.
Dialect dialectFor(int major, int minor) {
    if (major == 0) return Dialect::V1_14;
    if (major > 1 || minor >= 14) return Dialect::V1_14;
    if (minor >= 12) return Dialect::V1_12;
    return Dialect::V1_11;
}

// A value outside the switch falls through to "1.14", the same as V1_14.
const char* dialectName(Dialect d) {
    switch (d) {
    case Dialect::V1_11: return "1.11";
    case Dialect::V1_12: return "1.12";
    case Dialect::V1_14: break;
    }
    return "1.14";
}

// Splits on commas into trimmed "start:end" pieces; empty pieces are skipped. Each valid range is
// rebuilt from the parsed numbers. Example: "20000:30000, 443, 50:40" gives ranges
// ["20000:30000"], while "443" (no colon) and "50:40" (start after end) go to refused.
HopPorts ParseHopPorts(const std::string& text) {
    HopPorts out;
    std::string_view rest = text;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view piece = trimmed(rest.substr(0, comma));
        if (!piece.empty()) {
            const auto colon = piece.find(':');
            std::optional<int> start, end;
            if (colon != std::string_view::npos) {
                start = port(piece.substr(0, colon));
                end = port(piece.substr(colon + 1));
            }
            if (start && end && *start <= *end) out.ranges.push_back(std::to_string(*start) + ":" + std::to_string(*end));
            else out.refused.emplace_back(piece);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

ConfigSettings builtInConfigSettings() {
    // Built from compiled settings, with the newest dialect.
    return {std::string(settings::DefaultTunnelServer), std::string(settings::TunnelTlsServerName),
            settings::TunnelTlsInsecure, {}, {}, Dialect::V1_14, {}};
}

SingboxConfig BuildConfig(const std::string& serverAddress, std::int64_t serverPort, const std::string& token,
                          const std::vector<std::string>& processNames, const std::string& hopPorts,
                          const ConfigSettings& settings, const ControlAccess& control) {
    SingboxConfig c;
    c.Log = {.Level = "warn", .Output = "", .Timestamp = true};

    InboundConfig tun;
    tun.Type = "tun";
    tun.Tag = "tun-in";
    tun.InterfaceName = kTunInterfaceName;
    tun.Address = {kTunAddress};
    tun.AutoRoute = true;
    tun.StrictRoute = false;
    tun.Stack = "system";
    tun.MTU = 9000;
    c.Inbounds.push_back(std::move(tun));

    OutboundConfig node;
    node.Type = "hysteria2";
    node.Tag = kNodeTag;
    // An empty address falls back to the settings' default server, and a port of zero or below
    // falls back to 443.
    node.Server = serverAddress.empty() ? settings.defaultServer : serverAddress;
    node.ServerPort = serverPort > 0 ? serverPort : 443;
    // Only the valid ranges reach the node; refused pieces are dropped here.
    node.ServerPorts = ParseHopPorts(hopPorts).ranges;
    node.Password = token;
    node.HopInterval = "30s";
    node.TLS = TLSConfig{.Enabled = true, .ServerName = settings.tlsServerName, .Insecure = settings.tlsInsecure};
    node.UpMbps = 100;
    node.DownMbps = 100;
    // Only a hostname under the V1_14 dialect names the DNS server as its resolver; an IP literal
    // needs no lookup.
    if (settings.dialect == Dialect::V1_14 && !ipLiteral(node.Server)) node.DomainResolver = kDnsTag;
    c.Outbounds.push_back(std::move(node));
    OutboundConfig direct;
    direct.Type = "direct";
    direct.Tag = "direct";
    c.Outbounds.push_back(std::move(direct));

    c.DNS.Servers = {dnsServer(settings.dialect, settings.dnsServer)};
    // Lookups that reach the TUN (the system sends them to the TUN's DNS address) go to the
    // core's DNS first, the game's own among them: routed like other traffic they would go
    // out directly to an address that exists only inside the TUN, and be lost.
    RouteRule hijackTunDns, hijackPlainDns, game, privateDirect, rest;
    hijackTunDns.IPCIDR = {std::string(kTunDnsAddress) + "/32"};
    hijackTunDns.Action = "hijack-dns";
    // Any port-53 traffic is also handed to the core's DNS, whichever server it was addressed to.
    hijackPlainDns.Port = {53};
    hijackPlainDns.Action = "hijack-dns";
    game.ProcessName = processNames;
    game.Outbound = kNodeTag;
    privateDirect.IPIsPrivate = true;
    privateDirect.Outbound = "direct";
    rest.Outbound = "direct";
    // The order matters. The DNS hijacks come before the game rule, so the game's lookups still
    // reach the core's DNS; private addresses are sent direct before the last rule, which has no
    // condition and sends the rest direct.
    c.Route.Rules = {hijackTunDns, hijackPlainDns, game, privateDirect, rest};
    c.Route.AutoDetectInterface = true;
    // The control API is only added when a controller address is given; the secret travels with
    // it.
    if (!control.controller.empty()) {
        c.Experimental = ExperimentalConfig{
            .ClashAPI = ClashAPIConfig{.ExternalController = control.controller, .Secret = control.secret}};
    }
    return c;
}

std::string RenderConfig(const SingboxConfig& config) { return json::write(config, 2); }

// The process id in the name ties the file to the lock named by instanceLockFileName.
std::string instanceConfigFileName() {
    return "zelnor_singbox_config-" + std::to_string(platform::currentProcessId()) + ".json";
}

// The inverse of instanceConfigFileName: "zelnor_singbox_config-1234.json" gives 1234. More than
// nine digits is refused, so the int cannot overflow, and a pid of 0 is refused.
std::optional<int> configFileOwner(std::string_view name) {
    constexpr std::string_view prefix = "zelnor_singbox_config-", suffix = ".json";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    int pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid > 0 ? std::optional<int>(pid) : std::nullopt;
}

std::string instanceLockFileName(int pid) { return "zelnor_singbox_config-" + std::to_string(pid) + ".lock"; }

namespace {
// The locks this instance holds, per folder; a clean end takes their files away.
struct HeldLocks {
    std::mutex mu;
    std::map<std::filesystem::path, platform::FileLock> held;
    // Deletes each held lock's file, then drops the entries; it runs again from the destructor at
    // static destruction, when it finds the map empty.
    void release() {
        std::lock_guard lock(mu);
        for (auto& [folder, file] : held) file.removeFile();
        held.clear();
    }
    ~HeldLocks() { release(); }
};
HeldLocks& heldLocks() {
    static HeldLocks locks;
    return locks;
}
}  // namespace

// Takes the lock at most once per folder; a second call for a folder already held returns success
// at once.
Result<void> holdInstanceLock(const std::filesystem::path& folder) {
    HeldLocks& locks = heldLocks();
    std::lock_guard lock(locks.mu);
    if (locks.held.contains(folder)) return {};
    auto taken = platform::FileLock::take(folder / instanceLockFileName(platform::currentProcessId()), true, true);
    if (!taken) return std::unexpected(taken.error());
    locks.held.emplace(folder, std::move(*taken));
    return {};
}

void releaseInstanceLocks() { heldLocks().release(); }

// True only when the name parses to a pid and that pid's lock file in the same folder is still
// held.
bool configOwnerLives(const std::filesystem::path& file) {
    const auto owner = configFileOwner(platform::pathToUtf8(file.filename()));
    return owner && platform::lockHeld(file.parent_path() / instanceLockFileName(*owner));
}

Result<std::string> GenerateConfig(const std::string& serverAddress, std::int64_t serverPort, const std::string& token,
                                   const std::vector<std::string>& processNames, const std::string& hopPorts,
                                   const ConfigSettings& settings, const ControlAccess& control) {
    // 0 and below stand for the default port; past 65535 there is no such port.
    if (serverPort > 65535) return fail("port " + std::to_string(serverPort) + " is outside 1..65535");
    const std::string text =
        RenderConfig(BuildConfig(serverAddress, serverPort, token, processNames, hopPorts, settings, control));
    // An empty folder setting means the platform's private folder.
    std::filesystem::path folder = settings.folder;
    if (folder.empty()) {
        auto f = platform::privateFolder();
        if (!f) return fail(kSaveError, f.error());
        folder = *f;
    }
    // Taken before the file exists, so that no start of another instance takes it for a left-over.
    if (settings.fileName.empty()) {
        // Only the per-process file name gets a lock; a configured fixed file name is written
        // without one.
        if (auto held = holdInstanceLock(folder); !held) return fail(kSaveError, held.error());
    }
    const std::filesystem::path path = folder / (settings.fileName.empty() ? instanceConfigFileName() : settings.fileName);
    // The file is replaced with owner-only permissions (0600), and its path is returned as UTF-8.
    if (auto r = platform::replaceFile(path, text, 0600); !r) return fail(kSaveError, r.error().toError());
    return platform::pathToUtf8(path);
}

}  // namespace zelnor::singbox
