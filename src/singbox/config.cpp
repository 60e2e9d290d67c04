#include "singbox/config.h"

#include "platform/core_files.h"
#include "platform/files.h"
#include "zelnor/build_settings.h"

namespace zelnor::singbox {
namespace {
constexpr const char* kSaveError = "خطا در ذخیره فایل کانفیگ Sing-box";
constexpr const char* kNodeTag = "zelnor-gaming-node";
}  // namespace

ConfigSettings builtInConfigSettings() {
    return {std::string(settings::DefaultTunnelServer), std::string(settings::TunnelTlsServerName),
            settings::TunnelTlsInsecure, {}};
}

SingboxConfig BuildConfig(const std::string& serverAddress, std::int64_t serverPort, const std::string& token,
                          const std::vector<std::string>& processNames, const std::string& /*hopPorts*/,
                          const ConfigSettings& settings) {
    SingboxConfig c;
    c.Log = {.Level = "warn", .Output = "", .Timestamp = true};

    InboundConfig tun;
    tun.Type = "tun";
    tun.Tag = "tun-in";
    tun.InterfaceName = "ZelnorGamingTun";
    tun.Address = {"172.19.0.1/30"};
    tun.AutoRoute = true;
    tun.StrictRoute = false;
    tun.Stack = "system";
    tun.MTU = 9000;
    c.Inbounds.push_back(std::move(tun));

    OutboundConfig node;
    node.Type = "hysteria2";
    node.Tag = kNodeTag;
    node.Server = serverAddress.empty() ? settings.defaultServer : serverAddress;
    node.ServerPort = serverPort > 0 ? serverPort : 443;
    node.Password = token;
    node.HopInterval = "30s";
    node.TLS = TLSConfig{.Enabled = true, .ServerName = settings.tlsServerName, .Insecure = settings.tlsInsecure};
    node.UpMbps = 100;
    node.DownMbps = 100;
    c.Outbounds.push_back(std::move(node));
    OutboundConfig direct;
    direct.Type = "direct";
    direct.Tag = "direct";
    c.Outbounds.push_back(std::move(direct));

    c.Route.Rules = {
        RouteRule{.ProcessName = processNames, .IPIsPrivate = false, .Outbound = kNodeTag},
        RouteRule{.ProcessName = {}, .IPIsPrivate = true, .Outbound = "direct"},
        RouteRule{.ProcessName = {}, .IPIsPrivate = false, .Outbound = "direct"},
    };
    c.Route.AutoDetectInterface = true;
    return c;
}

std::string RenderConfig(const SingboxConfig& config) { return json::write(config, 2); }

Result<std::string> GenerateConfig(const std::string& serverAddress, std::int64_t serverPort, const std::string& token,
                                   const std::vector<std::string>& processNames, const std::string& hopPorts,
                                   const ConfigSettings& settings) {
    // 0 and below stand for the default port; past 65535 there is no such port.
    if (serverPort > 65535) return fail("port " + std::to_string(serverPort) + " is outside 1..65535");
    const std::string text = RenderConfig(BuildConfig(serverAddress, serverPort, token, processNames, hopPorts, settings));
    std::filesystem::path folder = settings.folder;
    if (folder.empty()) {
        auto f = platform::privateFolder();
        if (!f) return fail(kSaveError, f.error());
        folder = *f;
    }
    const std::filesystem::path path = folder / kConfigFileName;
    if (auto r = platform::replaceFile(path, text, 0600); !r) return fail(kSaveError, r.error().toError());
    return path.string();
}

}  // namespace zelnor::singbox
