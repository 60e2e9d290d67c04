#pragma once
// The tunnel core's configuration document: its records, and GenerateConfig, which fills
// them in from the connection's inputs and writes the file the core is started with.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace zelnor::singbox {

struct LogConfig {
    std::string Level;
    std::string Output;
    bool Timestamp = false;
};

// A DNS server in either form: typed (Type, Server; 1.12 and later) or legacy (Address,
// Detour; all that 1.11 knows, a fatal stop from 1.13).
struct DNSServer {
    std::string Type;
    std::string Tag;
    std::string Server;
    std::string Address;
    std::string Detour;
};

struct DNSConfig {
    std::vector<DNSServer> Servers;
};

struct InboundConfig {
    std::string Type;
    std::string Tag;
    std::string InterfaceName;
    // The TUN addresses. sing-box 1.12 and later refuse the older "inet4_address".
    std::vector<std::string> Address;
    bool AutoRoute = false;
    bool StrictRoute = false;
    std::string Stack;
    std::int64_t MTU = 0;
};

struct TLSConfig {
    bool Enabled = false;
    std::string ServerName;
    bool Insecure = false;
};

struct OutboundConfig {
    std::string Type;
    std::string Tag;
    std::string Server;
    std::int64_t ServerPort = 0;
    // Port hopping: inclusive "start:end" ranges; when present the core ignores ServerPort.
    std::vector<std::string> ServerPorts;
    std::string Password;
    // Never filled: the hysteria2 outbound has no such member and sing-box refuses unknown ones.
    std::string Auth;
    std::string HopInterval;
    std::optional<TLSConfig> TLS;
    // The DNS server that resolves the node's name (1.12 and later).
    std::string DomainResolver;
    std::int64_t UpMbps = 0;
    std::int64_t DownMbps = 0;
};

struct RouteRule {
    std::vector<std::string> IPCIDR;
    std::vector<std::int64_t> Port;
    std::vector<std::string> ProcessName;
    bool IPIsPrivate = false;
    std::string Action;  // empty: route to Outbound
    std::string Outbound;
};

struct RouteConfig {
    std::vector<RouteRule> Rules;
    bool AutoDetectInterface = false;
};

// The core's local control interface (connections, delay tests).
struct ClashAPIConfig {
    std::string ExternalController;  // "127.0.0.1:<port>"
    std::string Secret;
};

struct ExperimentalConfig {
    std::optional<ClashAPIConfig> ClashAPI;
};

struct SingboxConfig {
    LogConfig Log;
    DNSConfig DNS;
    std::vector<InboundConfig> Inbounds;
    std::vector<OutboundConfig> Outbounds;
    RouteConfig Route;
    std::optional<ExperimentalConfig> Experimental;
};

inline constexpr const char* kNodeTag = "zelnor-gaming-node";
inline constexpr const char* kDnsTag = "dns-direct";
// The TUN's own address, and the DNS server the core's auto_route gives the system: the
// address after the TUN's own.
inline constexpr const char* kTunAddress = "172.19.0.1/30";
inline constexpr const char* kTunDnsAddress = "172.19.0.2";

// The form of the document a core release takes. The releases disagree on DNS servers:
// 1.11 knows only the legacy form, 1.12 and 1.13 take the typed one (1.13 stops on the legacy
// one), and from 1.14 a node given by name needs a domain resolver.
enum class Dialect { V1_11, V1_12, V1_14 };
// The dialect of a release; an unknown release (major 0) gets the newest.
Dialect dialectFor(int major, int minor);
const char* dialectName(Dialect d);  // "1.11", "1.12", "1.14"

// Where the core's control interface listens and the secret it asks for; an empty
// controller leaves the interface out of the document.
struct ControlAccess {
    std::string controller;
    std::string secret;
};

// The server's hop-port text split into ranges the core takes ("start:end", 1 to 65535,
// start <= end) and the pieces it would refuse. Ranges are separated by commas.
struct HopPorts {
    std::vector<std::string> ranges;
    std::vector<std::string> refused;
};
HopPorts ParseHopPorts(const std::string& text);

// The built-in settings the document uses, and where the file goes.
struct ConfigSettings {
    std::string defaultServer;
    std::string tlsServerName;
    bool tlsInsecure = false;
    std::filesystem::path folder;  // empty: the platform's private folder
    std::string fileName;          // empty: this instance's own name (instanceConfigFileName)
    Dialect dialect = Dialect::V1_14;
    // The server that answers the core's lookups (those the TUN hands it among them): a DNS
    // server of the user's own network by address, dialled outside the tunnel; empty: the
    // system's resolver through the core's "local" server.
    std::string dnsServer;
};
ConfigSettings builtInConfigSettings();

inline constexpr const char* kConfigFileName = "zelnor_singbox_config.json";
// Each running client keeps its own configuration: "zelnor_singbox_config-<process id>.json".
std::string instanceConfigFileName();
// The process id in such a name; nullopt for any other name (the older shared name among them).
std::optional<int> configFileOwner(std::string_view fileName);
// Beside it, "zelnor_singbox_config-<process id>.lock", which the instance holds locked for as
// long as it lives: a process id alone may have been given to another process since.
std::string instanceLockFileName(int pid);
// Takes this instance's lock in `folder`, for the rest of its life (once per folder).
Result<void> holdInstanceLock(const std::filesystem::path& folder);
// Lets go of those locks and removes their files, at a clean end (also done at exit).
void releaseInstanceLocks();
// Whether the instance that wrote the configuration `file` (a per-instance name) lives: its
// lock beside the file is held.
bool configOwnerLives(const std::filesystem::path& file);

// The name of the TUN adapter the core creates (the interface name; the alias on Windows).
inline constexpr const char* kTunInterfaceName = "ZelnorGamingTun";

// The document for these inputs. An empty server means the default one; a port of 0 or
// less means 443. The valid ranges of hopPorts become the node's server_ports.
SingboxConfig BuildConfig(const std::string& serverAddress, std::int64_t serverPort, const std::string& token,
                          const std::vector<std::string>& processNames, const std::string& hopPorts,
                          const ConfigSettings& settings, const ControlAccess& control = {});

// The document's text: two-space indent, no line break at the end.
std::string RenderConfig(const SingboxConfig& config);

// Writes the document to kConfigFileName in the settings' folder (mode 0600 where modes
// exist) and returns the file's full path.
Result<std::string> GenerateConfig(const std::string& serverAddress, std::int64_t serverPort, const std::string& token,
                                   const std::vector<std::string>& processNames, const std::string& hopPorts,
                                   const ConfigSettings& settings = builtInConfigSettings(),
                                   const ControlAccess& control = {});

}  // namespace zelnor::singbox

namespace zelnor::json {

template <>
struct Describe<singbox::LogConfig> {
    static constexpr auto fields = std::tuple{
        field("level", &singbox::LogConfig::Level),
        field("output", &singbox::LogConfig::Output, true),
        field("timestamp", &singbox::LogConfig::Timestamp),
    };
};

template <>
struct Describe<singbox::DNSServer> {
    static constexpr auto fields = std::tuple{
        field("type", &singbox::DNSServer::Type, true),
        field("tag", &singbox::DNSServer::Tag),
        field("server", &singbox::DNSServer::Server, true),
        field("address", &singbox::DNSServer::Address, true),
        field("detour", &singbox::DNSServer::Detour, true),
    };
};

template <>
struct Describe<singbox::DNSConfig> {
    static constexpr auto fields = std::tuple{
        field("servers", &singbox::DNSConfig::Servers, true),
    };
};

template <>
struct Describe<singbox::InboundConfig> {
    static constexpr auto fields = std::tuple{
        field("type", &singbox::InboundConfig::Type),
        field("tag", &singbox::InboundConfig::Tag),
        field("interface_name", &singbox::InboundConfig::InterfaceName, true),
        field("address", &singbox::InboundConfig::Address, true),
        field("auto_route", &singbox::InboundConfig::AutoRoute),
        field("strict_route", &singbox::InboundConfig::StrictRoute),
        field("stack", &singbox::InboundConfig::Stack, true),
        field("mtu", &singbox::InboundConfig::MTU, true),
    };
};

template <>
struct Describe<singbox::TLSConfig> {
    static constexpr auto fields = std::tuple{
        field("enabled", &singbox::TLSConfig::Enabled),
        field("server_name", &singbox::TLSConfig::ServerName, true),
        field("insecure", &singbox::TLSConfig::Insecure),
    };
};

template <>
struct Describe<singbox::OutboundConfig> {
    static constexpr auto fields = std::tuple{
        field("type", &singbox::OutboundConfig::Type),
        field("tag", &singbox::OutboundConfig::Tag),
        field("server", &singbox::OutboundConfig::Server, true),
        field("server_port", &singbox::OutboundConfig::ServerPort, true),
        field("server_ports", &singbox::OutboundConfig::ServerPorts, true),
        field("password", &singbox::OutboundConfig::Password, true),
        field("auth", &singbox::OutboundConfig::Auth, true),
        field("hop_interval", &singbox::OutboundConfig::HopInterval, true),
        field("tls", &singbox::OutboundConfig::TLS, true),
        field("up_mbps", &singbox::OutboundConfig::UpMbps, true),
        field("down_mbps", &singbox::OutboundConfig::DownMbps, true),
        field("domain_resolver", &singbox::OutboundConfig::DomainResolver, true),
    };
};

template <>
struct Describe<singbox::RouteRule> {
    static constexpr auto fields = std::tuple{
        field("ip_cidr", &singbox::RouteRule::IPCIDR, true),
        field("port", &singbox::RouteRule::Port, true),
        field("process_name", &singbox::RouteRule::ProcessName, true),
        field("ip_is_private", &singbox::RouteRule::IPIsPrivate, true),
        field("action", &singbox::RouteRule::Action, true),
        field("outbound", &singbox::RouteRule::Outbound, true),
    };
};

template <>
struct Describe<singbox::RouteConfig> {
    static constexpr auto fields = std::tuple{
        field("rules", &singbox::RouteConfig::Rules),
        field("auto_detect_interface", &singbox::RouteConfig::AutoDetectInterface),
    };
};

template <>
struct Describe<singbox::ClashAPIConfig> {
    static constexpr auto fields = std::tuple{
        field("external_controller", &singbox::ClashAPIConfig::ExternalController),
        field("secret", &singbox::ClashAPIConfig::Secret),
    };
};

template <>
struct Describe<singbox::ExperimentalConfig> {
    static constexpr auto fields = std::tuple{
        field("clash_api", &singbox::ExperimentalConfig::ClashAPI, true),
    };
};

template <>
struct Describe<singbox::SingboxConfig> {
    static constexpr auto fields = std::tuple{
        field("log", &singbox::SingboxConfig::Log),
        field("dns", &singbox::SingboxConfig::DNS, true),
        field("inbounds", &singbox::SingboxConfig::Inbounds),
        field("outbounds", &singbox::SingboxConfig::Outbounds),
        field("route", &singbox::SingboxConfig::Route),
        field("experimental", &singbox::SingboxConfig::Experimental, true),
    };
};

}  // namespace zelnor::json
