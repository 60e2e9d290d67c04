// A stand-in for the sing-box tunnel core for tests, behaving as one chosen release.
//
//   fake-sing-box [--release R] run -c <file>     check the configuration, then run until killed
//   fake-sing-box [--release R] check -c <file>   check the configuration only (exit 0 or 1)
//   fake-sing-box [--release R] version
//   fake-sing-box [--release R] route -c <file> --dst <ip> --port <n> --network tcp|udp [--process <name>]
//                 check the configuration, then print the action or outbound that the first
//                 matching route rule picks for such a packet (as the core's router does)
//
// The release (R, else FAKE_SING_BOX_RELEASE, else 1.13.2): 1.10.7, 1.11.15, 1.12.24, 1.13.2 or
// 1.14.0-alpha.2 ("1.12" and the like name the same). Facts read from the sources of each:
// the members it knows (an unknown one is its decode error), the form of DNS servers it takes,
// and its fatal stops on deprecated features ("... is deprecated in sing-box A and will be
// removed in sing-box B" then "to continuing using this feature, set environment variable
// ENABLE_DEPRECATED_<NAME>=true", unless that variable is true).
//
// The configuration is decoded strictly, as sing-box does: an unknown member anywhere, a
// member of the wrong type, or the removed TUN member "inet4_address" ends it with status 1
// and a FATAL line on standard error. Environment switches, for tests:
//   FAKE_SING_BOX_VERSION=garbage|empty|long|hang|fail   how `version` misbehaves; a version
//                              number: `version` names that release instead of its own
//   FAKE_SING_BOX_MODE=exit    accept the configuration, then fail as a core without the
//                              right to create the TUN adapter does on Linux (status 1)
//   FAKE_SING_BOX_MODE=denied  the same as on Windows without administrator rights
//   FAKE_SING_BOX_MODE=crash   abort right after start
//   FAKE_SING_BOX_MODE=flood   write output on both streams without pause; with
//                              FAKE_SING_BOX_FLOOD_BYTES=n stop after about n bytes per stream
//                              and exit 0
//   FAKE_SING_BOX_EXIT_AFTER_MS=n   run normally, then exit 0 after n milliseconds (counted, as the
//                                    next one, from the control interface's first answer when it serves)
//   FAKE_SING_BOX_PIDFILE=path       write the process id there first
//   FAKE_SING_BOX_DIE_AFTER_MS=n     run normally, then die after n milliseconds with the output of
//                                    FAKE_SING_BOX_DIE_AS: rights, config, port, adapter, or
//                                    anything else (a crash of no known class, status 2)
//   FAKE_SING_BOX_DIE_ONCE=file      die (as above) only when the file does not exist yet; create it
//   FAKE_SING_BOX_UNTIE=1            (Linux) forget the parent-death signal and stop being dumpable
//                                    first, as the exec of a core with file capabilities does
//   FAKE_SING_BOX_TUN=create         (Linux) create the TUN adapter the configuration names and hold
//                                    it while running, as the core does (needs a network namespace
//                                    of one's own, or root)
// The control interface (experimental.clash_api) and its switches: see fake_control.h.
#include <chrono>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#ifdef _WIN32
#include <process.h>
#include <windows.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif
#ifdef __linux__
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#endif

#include <nlohmann/json.hpp>

#include "fake_control.h"

#include <cstdint>
#include <optional>
#include <vector>

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

using json = nlohmann::json;

namespace {

struct Release {
    const char* version;
    int minor;
};
constexpr Release kReleases[] = {
    {"1.10.7", 10}, {"1.11.15", 11}, {"1.12.24", 12}, {"1.13.2", 13}, {"1.14.0-alpha.2", 14},
};
Release release = kReleases[3];

bool pickRelease(const std::string& name) {
    for (const Release& r : kReleases) {
        const std::string v = r.version;
        if (name == v || v.starts_with(name + ".") || v.starts_with(name + "-")) {
            release = r;
            return true;
        }
    }
    return false;
}

struct DecodeError {
    std::string path;
    std::string message;
};

using Check = std::function<void(const json&, const std::string& path)>;
using Members = std::map<std::string, Check>;

std::string goType(const json& v) {
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
}

[[noreturn]] void mismatch(const json& v, const std::string& path, const std::string& want) {
    throw DecodeError{path, "json: cannot unmarshal " + goType(v) + " into Go value of type " + want};
}

Check any() {
    return [](const json&, const std::string&) {};
}
Check str() {
    return [](const json& v, const std::string& p) {
        if (!v.is_string() && !v.is_null()) mismatch(v, p, "string");
    };
}
Check boolean() {
    return [](const json& v, const std::string& p) {
        if (!v.is_boolean() && !v.is_null()) mismatch(v, p, "bool");
    };
}
Check integer() {
    return [](const json& v, const std::string& p) {
        if (!v.is_number_integer() && !v.is_null()) mismatch(v, p, "int");
    };
}
Check duration() {
    return [](const json& v, const std::string& p) {
        static const std::regex re(R"(^([0-9]+(\.[0-9]+)?(ns|us|µs|ms|s|m|h))+$)");
        if (v.is_null()) return;
        if (!v.is_string()) mismatch(v, p, "badoption.Duration");
        if (!std::regex_match(v.get<std::string>(), re))
            throw DecodeError{p, "time: invalid duration \"" + v.get<std::string>() + "\""};
    };
}
// sing-box's Listable: one value or a list of them.
Check listable(Check one) {
    return [one](const json& v, const std::string& p) {
        if (v.is_array()) {
            for (std::size_t i = 0; i < v.size(); ++i) one(v[i], p + "[" + std::to_string(i) + "]");
        } else {
            one(v, p);
        }
    };
}
Check list(Check one) {
    return [one](const json& v, const std::string& p) {
        if (v.is_null()) return;
        if (!v.is_array()) mismatch(v, p, "[]");
        for (std::size_t i = 0; i < v.size(); ++i) one(v[i], p + "[" + std::to_string(i) + "]");
    };
}
void checkMembers(const json& v, const std::string& p, const Members& members) {
    if (v.is_null()) return;
    if (!v.is_object()) mismatch(v, p, "object");
    for (const auto& [k, value] : v.items()) {
        auto it = members.find(k);
        if (it == members.end()) throw DecodeError{p, "json: unknown field \"" + k + "\""};
        it->second(value, p.empty() ? k : p + "." + k);
    }
}
Check object(Members members) {
    return [members](const json& v, const std::string& p) { checkMembers(v, p, members); };
}
Members merge(Members a, const Members& b) {
    a.insert(b.begin(), b.end());
    return a;
}

const Members kDial = {
    {"detour", str()},           {"bind_interface", str()},     {"inet4_bind_address", str()},
    {"inet6_bind_address", str()}, {"protect_path", str()},     {"routing_mark", any()},
    {"reuse_addr", boolean()},   {"connect_timeout", duration()}, {"tcp_fast_open", boolean()},
    {"tcp_multi_path", boolean()}, {"udp_fragment", boolean()}, {"domain_strategy", str()},
    {"fallback_delay", duration()}, {"domain_resolver", any()}, {"network_strategy", str()},
    {"network_type", listable(str())}, {"fallback_network_type", listable(str())}, {"netns", str()},
};

const Members kOutboundTls = {
    {"enabled", boolean()},         {"disable_sni", boolean()},     {"server_name", str()},
    {"insecure", boolean()},        {"alpn", listable(str())},      {"min_version", str()},
    {"max_version", str()},         {"cipher_suites", listable(str())}, {"certificate", listable(str())},
    {"certificate_path", str()},    {"certificate_public_key_sha256", listable(str())},
    {"client_certificate", listable(str())}, {"client_certificate_path", str()}, {"client_key", listable(str())},
    {"client_key_path", str()},     {"fragment", boolean()},        {"fragment_fallback_delay", duration()},
    {"record_fragment", boolean()}, {"ech", any()},                 {"utls", any()},
    {"reality", any()},
};

const Members kInboundCommon = {
    {"type", str()}, {"tag", str()},
    // legacy inbound fields, still decoded by 1.11
    {"sniff", boolean()}, {"sniff_override_destination", boolean()}, {"sniff_timeout", duration()},
    {"domain_strategy", str()}, {"udp_disable_domain_unmapping", boolean()}, {"detour", str()},
};

const std::set<std::string> kLegacyTun = {"inet4_address", "inet6_address", "inet4_route_address",
                                          "inet6_route_address", "inet4_route_exclude_address",
                                          "inet6_route_exclude_address"};

const Members kTun = merge(kInboundCommon, {
    {"interface_name", str()},       {"mtu", integer()},             {"gso", boolean()},
    {"address", listable(str())},    {"auto_route", boolean()},      {"iproute2_table_index", integer()},
    {"iproute2_rule_index", integer()}, {"auto_redirect", boolean()}, {"auto_redirect_input_mark", any()},
    {"auto_redirect_output_mark", any()}, {"loopback_address", listable(str())}, {"strict_route", boolean()},
    {"route_address", listable(str())}, {"route_exclude_address", listable(str())},
    {"route_address_set", listable(str())}, {"route_exclude_address_set", listable(str())},
    {"endpoint_independent_nat", boolean()}, {"udp_timeout", any()}, {"stack", str()},
    {"include_interface", listable(str())}, {"exclude_interface", listable(str())},
    {"include_uid", listable(integer())}, {"include_uid_range", listable(str())},
    {"exclude_uid", listable(integer())}, {"exclude_uid_range", listable(str())},
    {"include_android_user", listable(integer())}, {"include_package", listable(str())},
    {"exclude_package", listable(str())}, {"platform", any()},
});

Check portRanges() {
    return listable([](const json& v, const std::string& p) {
        static const std::regex re(R"(^[0-9]{1,5}:[0-9]{1,5}$)");
        if (!v.is_string()) mismatch(v, p, "string");
        if (!std::regex_match(v.get<std::string>(), re))
            throw DecodeError{p, "bad port range: " + v.get<std::string>()};
    });
}

const Members kDirect = merge(kDial, {{"type", str()}, {"tag", str()}, {"override_address", str()},
                                      {"override_port", integer()}, {"proxy_protocol", integer()}});
const Members kHysteria2 = merge(kDial, {
    {"type", str()},      {"tag", str()},          {"server", str()},       {"server_port", integer()},
    {"server_ports", portRanges()}, {"hop_interval", duration()}, {"up_mbps", integer()},
    {"down_mbps", integer()}, {"obfs", object({{"type", str()}, {"password", str()}})},
    {"password", str()},  {"network", listable(str())}, {"tls", object(kOutboundTls)}, {"brutal_debug", boolean()},
});
const Members kBlock = {{"type", str()}, {"tag", str()}};

const Members kRule = {
    {"type", str()}, {"inbound", listable(str())}, {"ip_version", integer()}, {"network", listable(str())},
    {"auth_user", listable(str())}, {"protocol", listable(str())}, {"client", listable(str())},
    {"domain", listable(str())}, {"domain_suffix", listable(str())}, {"domain_keyword", listable(str())},
    {"domain_regex", listable(str())}, {"geosite", listable(str())}, {"source_geoip", listable(str())},
    {"geoip", listable(str())}, {"source_ip_cidr", listable(str())}, {"source_ip_is_private", boolean()},
    {"ip_cidr", listable(str())}, {"ip_is_private", boolean()}, {"source_port", listable(integer())},
    {"source_port_range", listable(str())}, {"port", listable(integer())}, {"port_range", listable(str())},
    {"process_name", listable(str())}, {"process_path", listable(str())}, {"process_path_regex", listable(str())},
    {"package_name", listable(str())}, {"user", listable(str())}, {"user_id", listable(integer())},
    {"clash_mode", str()}, {"network_type", listable(str())}, {"network_is_expensive", boolean()},
    {"network_is_constrained", boolean()}, {"wifi_ssid", listable(str())}, {"wifi_bssid", listable(str())},
    {"rule_set", listable(str())}, {"rule_set_ip_cidr_match_source", boolean()},
    {"rule_set_ipcidr_match_source", boolean()}, {"invert", boolean()}, {"outbound", str()}, {"action", str()},
    {"mode", str()}, {"rules", any()}, {"override_address", str()}, {"override_port", integer()},
    {"udp_disable_domain_unmapping", boolean()}, {"udp_connect", boolean()}, {"udp_timeout", any()},
    {"sniffer", listable(str())}, {"timeout", duration()}, {"strategy", str()}, {"method", str()},
    {"no_drop", boolean()},
};

const Members kRoute = {
    {"rules", list(object(kRule))}, {"rule_set", any()}, {"final", str()}, {"find_process", boolean()},
    {"auto_detect_interface", boolean()}, {"override_android_vpn", boolean()}, {"default_interface", str()},
    {"default_mark", any()}, {"default_domain_resolver", any()}, {"default_network_strategy", str()},
    {"default_network_type", listable(str())}, {"default_fallback_network_type", listable(str())},
    {"default_fallback_delay", duration()}, {"geoip", any()}, {"geosite", any()},
};

const Members kDnsServer = {
    {"tag", str()}, {"address", str()}, {"address_resolver", str()}, {"address_strategy", str()},
    {"strategy", str()}, {"detour", str()}, {"client_subnet", str()}, {"type", str()}, {"server", str()},
    {"server_port", integer()}, {"path", str()}, {"headers", any()}, {"tls", any()}, {"domain_resolver", any()},
    {"inet4_range", str()}, {"inet6_range", str()}, {"interface", str()}, {"predefined", any()},
};

const Members kDns = {
    {"servers", list(object(kDnsServer))}, {"rules", any()}, {"final", str()}, {"reverse_mapping", boolean()},
    {"fakeip", any()}, {"strategy", str()}, {"disable_cache", boolean()}, {"disable_expire", boolean()},
    {"independent_cache", boolean()}, {"cache_capacity", integer()}, {"client_subnet", str()},
};

const Members kLog = {{"disabled", boolean()}, {"level", str()}, {"output", str()}, {"timestamp", boolean()}};

Members without(Members m, std::initializer_list<const char*> names) {
    for (const char* n : names) m.erase(n);
    return m;
}

// What a release knows that its successors added: 1.11 brought port hopping, rule actions and
// network strategies; 1.12 the typed DNS servers and the domain resolvers.
Members dialOf() {
    Members m = kDial;
    if (release.minor < 12) m.erase("domain_resolver");
    if (release.minor < 11) m = without(m, {"network_strategy", "network_type", "fallback_network_type"});
    return m;
}
Members ruleOf() {
    if (release.minor >= 11) return kRule;
    return without(kRule, {"action", "override_address", "override_port", "udp_disable_domain_unmapping",
                           "udp_connect", "udp_timeout", "sniffer", "timeout", "strategy", "method", "no_drop"});
}
Members routeOf() {
    Members m = merge(kRoute, {{"rules", list(object(ruleOf()))}});
    m["rules"] = list(object(ruleOf()));
    if (release.minor < 12) m = without(m, {"default_domain_resolver"});
    if (release.minor < 11)
        m = without(m, {"default_network_strategy", "default_network_type", "default_fallback_network_type",
                        "default_fallback_delay"});
    return m;
}
const Members kLegacyDnsServer = {
    {"tag", str()}, {"address", str()}, {"address_resolver", str()}, {"address_strategy", str()},
    {"strategy", str()}, {"detour", str()}, {"client_subnet", str()},
};
Members dnsOf() {
    Members m = kDns;
    m["servers"] = list(object(release.minor >= 12 ? kDnsServer : kLegacyDnsServer));
    return m;
}


std::string text(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void checkInbound(const json& v, const std::string& p) {
    if (!v.is_object()) mismatch(v, p, "option.Inbound");
    const std::string type = text(v, "type");
    if (type == "tun") {
        Members tun = kTun;
        // Up to 1.11 the legacy address fields still decode (a deprecation, told at start).
        if (release.minor <= 11)
            for (const std::string& k : kLegacyTun) tun[k] = listable(str());
        for (const auto& [k, _] : v.items()) {
            if (release.minor >= 12 && kLegacyTun.contains(k))
                throw DecodeError{p, "legacy tun address fields are deprecated in sing-box 1.10.0 and removed in "
                                     "sing-box 1.12.0, checkout documentation for migration"};
        }
        return checkMembers(v, p, tun);
    }
    throw DecodeError{p, "unknown inbound type: " + type};
}

void checkOutbound(const json& v, const std::string& p) {
    if (!v.is_object()) mismatch(v, p, "option.Outbound");
    const std::string type = text(v, "type");
    if (type == "direct") {
        Members m = kDirect;
        for (const auto& [k, c] : kDial) m.erase(k);
        return checkMembers(v, p, merge(m, dialOf()));
    }
    if (type == "block") return checkMembers(v, p, kBlock);
    if (type == "hysteria2") {
        Members m = kHysteria2;
        for (const auto& [k, c] : kDial) m.erase(k);
        m = merge(m, dialOf());
        if (release.minor < 11) m = without(m, {"server_ports", "hop_interval"});
        checkMembers(v, p, m);
        if (text(v, "server").empty()) throw DecodeError{p, "missing server address"};
        return;
    }
    throw DecodeError{p, "unknown outbound type: " + type};
}

const Members kClashApi = {
    {"external_controller", str()}, {"external_ui", str()}, {"external_ui_download_url", str()},
    {"external_ui_download_detour", str()}, {"secret", str()}, {"default_mode", str()},
    {"access_control_allow_origin", listable(str())}, {"access_control_allow_private_network", boolean()},
    // deprecated, still decoded
    {"cache_file", str()}, {"cache_id", str()}, {"store_mode", boolean()}, {"store_selected", boolean()},
    {"store_fakeip", boolean()},
};

const Members kCacheFile = {
    {"enabled", boolean()}, {"path", str()}, {"cache_id", str()}, {"store_fakeip", boolean()},
    {"store_rdrc", boolean()}, {"rdrc_timeout", duration()}, {"store_dns", boolean()},
};

const Members kExperimental = {
    {"cache_file", object(kCacheFile)}, {"clash_api", object(kClashApi)}, {"v2ray_api", any()}, {"debug", any()},
};

const Members kRoot = {
    {"$schema", str()},      {"log", object(kLog)}, {"dns", object(kDns)},  {"ntp", any()},
    {"certificate", any()},  {"endpoints", any()},  {"inbounds", list(checkInbound)},
    {"outbounds", list(checkOutbound)}, {"route", object(kRoute)}, {"experimental", object(kExperimental)},
    {"services", any()},
};

// What sing-box checks when it builds the services: unique tags, rule outbounds that exist.
void checkReferences(const json& root) {
    std::set<std::string> tags;
    if (auto it = root.find("outbounds"); it != root.end()) {
        for (std::size_t i = 0; i < it->size(); ++i) {
            std::string tag = text((*it)[i], "tag");
            if (tag.empty()) tag = text((*it)[i], "type");
            if (!tags.insert(tag).second)
                throw DecodeError{"outbounds[" + std::to_string(i) + "]", "duplicate outbound tag: " + tag};
        }
    }
    auto route = root.find("route");
    if (route == root.end() || !route->contains("rules")) return;
    const json& rules = (*route)["rules"];
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const std::string action = text(rules[i], "action");
        if (!action.empty() && action != "route") {
            // Only the route action takes an outbound.
            if (rules[i].contains("outbound"))
                throw DecodeError{"route.rules[" + std::to_string(i) + "]", "json: unknown field \"outbound\""};
            continue;
        }
        const std::string out = text(rules[i], "outbound");
        const std::string p = "route.rules[" + std::to_string(i) + "]";
        if (out.empty()) throw DecodeError{p, "missing outbound field"};
        if (!tags.contains(out)) throw DecodeError{p, "outbound not found: " + out};
    }
}

int fatal(const std::string& message) {
    std::cerr << "FATAL[0000] " << message << std::endl;
    return 1;
}

struct Deprecation {
    const char* description;
    const char* deprecated;
    const char* scheduled;
    const char* env;
    const char* link;
};
constexpr Deprecation kLegacyTunFields{"legacy tun address fields", "1.10.0", "1.12.0", "TUN_ADDRESS_X", ""};
constexpr Deprecation kLegacyDnsServers{"legacy DNS servers", "1.12.0", "1.14.0", "LEGACY_DNS_SERVERS",
                                        "https://sing-box.sagernet.org/migration/#migrate-to-new-dns-server-formats"};
constexpr Deprecation kMissingResolver{
    "missing `route.default_domain_resolver` or `domain_resolver` in dial fields", "1.12.0", "1.14.0",
    "MISSING_DOMAIN_RESOLVER",
    "https://sing-box.sagernet.org/migration/#migrate-outbound-dns-rule-items-to-domain-resolver"};

// As the release's deprecation manager reports it: a warning while the removal is two or more
// minor releases away, else an error and a fatal stop unless ENABLE_DEPRECATED_<env> is true.
// 0 or the exit status.
int report(const Deprecation& d) {
    std::string line = std::string(d.description) + " is deprecated in sing-box " + d.deprecated +
                       " and will be removed in sing-box " + d.scheduled;
    line += *d.link ? std::string(", checkout documentation for migration: ") + d.link : std::string(".");
    const int scheduledMinor = std::atoi(std::string(d.scheduled).substr(2).c_str());
    const char* enabled = std::getenv((std::string("ENABLE_DEPRECATED_") + d.env).c_str());
    if (scheduledMinor - release.minor > 1 || (enabled && std::string(enabled) == "true")) {
        std::cerr << "WARN[0000] " << line << std::endl;
        return 0;
    }
    std::cerr << "ERROR[0000] " << line << std::endl;
    return fatal(std::string("to continuing using this feature, set environment variable ENABLE_DEPRECATED_") +
                 d.env + "=true");
}

bool ipAddress(const std::string& s) {
    static const std::regex v4(R"(^([0-9]{1,3}\.){3}[0-9]{1,3}$)");
    return std::regex_match(s, v4) || s.find(':') != std::string::npos;
}

// What the release says and does while it builds the services from a decoded document.
int startChecks(const json& root) {
    for (const auto& inbound : root.value("inbounds", json::array())) {
        for (const std::string& k : kLegacyTun)
            if (inbound.contains(k) && release.minor <= 11)
                if (int status = report(kLegacyTunFields)) return status;
    }
    const json dns = root.value("dns", json::object());
    const json servers = dns.value("servers", json::array());
    for (const auto& server : servers) {
        if (release.minor < 12 || server.contains("type")) {
            // A typed server dials directly; a detour to the plain direct outbound is refused.
            const std::string detour = text(server, "detour");
            for (const auto& out : root.value("outbounds", json::array()))
                if (release.minor >= 12 && !detour.empty() && text(out, "tag") == detour &&
                    text(out, "type") == "direct" && out.size() <= 2)
                    return fatal("start service: initialize DNS server[" + text(server, "tag") +
                                 "]: detour to an empty direct outbound makes no sense");
            continue;
        }
        if (int status = report(kLegacyDnsServers)) return status;
    }
    if (release.minor >= 12) {
        // Every dialer whose remote may be a name needs a resolver once there are two servers
        // or more; the node's name always does from 1.14 (where the documentation makes it required).
        const bool defaultResolver = !root.value("route", json::object()).value("default_domain_resolver", json()).is_null();
        for (const auto& out : root.value("outbounds", json::array())) {
            if (defaultResolver || out.contains("domain_resolver")) continue;
            const std::string type = text(out, "type");
            const bool named = type == "hysteria2" && !ipAddress(text(out, "server"));
            if (release.minor >= 14 && named)
                return fatal("initialize outbound[" + text(out, "tag") + "]: missing domain resolver for domain server address");
            if (servers.size() >= 2 && (named || type == "direct"))
                if (int status = report(kMissingResolver)) return status;
        }
    }
    return 0;
}

// 0 when the configuration would start, else the exit status after the FATAL line.
int checkConfig(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fatal("read config at " + file + ": open " + file + ": no such file or directory");
    std::stringstream ss;
    ss << in.rdbuf();
    json root;
    try {
        root = json::parse(ss.str());
    } catch (const json::exception& e) {
        return fatal("decode config at " + file + ": " + e.what());
    }
    try {
        if (!root.is_object()) mismatch(root, "", "option.Options");
        Members rootMembers = kRoot;
        rootMembers["dns"] = object(dnsOf());
        rootMembers["route"] = object(routeOf());
        checkMembers(root, "", rootMembers);
        checkReferences(root);
    } catch (const DecodeError& e) {
        return fatal("decode config at " + file + ": " + (e.path.empty() ? "" : e.path + ": ") + e.message);
    }
    return startChecks(root);
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

[[noreturn]] void flood(long long limit) {
    std::string line = "DEBUG[0000] outbound/hysteria2[zelnor-gaming-node]: ";
    line += std::string(200, 'x');
    line += "\n";
    std::string block;
    while (block.size() < 65536) block += line;
    long long written = 0;
    while (limit <= 0 || written < limit) {
        std::fwrite(block.data(), 1, block.size(), stdout);
        std::fflush(stdout);
        std::fwrite(block.data(), 1, block.size(), stderr);
        written += static_cast<long long>(block.size());
    }
    std::exit(0);
}

#ifdef __linux__
// Opens a TUN adapter of this name, held until the process ends; the error text otherwise.
std::string createTun(const std::string& name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("open /dev/net/tun: ") + std::strerror(errno);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        const std::string error = std::strerror(errno);
        close(fd);
        return error;
    }
    return "";  // the descriptor stays open: the adapter lives as long as this process
}
#endif

int run(const std::string& file) {
#ifdef __linux__
    if (env("FAKE_SING_BOX_UNTIE") == "1") {
        prctl(PR_SET_PDEATHSIG, 0);
        prctl(PR_SET_DUMPABLE, 0);
    }
#endif
    if (auto pidfile = env("FAKE_SING_BOX_PIDFILE"); !pidfile.empty()) std::ofstream(pidfile) << getpid();
    if (int status = checkConfig(file)) return status;
    const std::string mode = env("FAKE_SING_BOX_MODE");
    if (mode == "exit") {
        return fatal("start service: start inbound/tun[tun-in]: configure tun interface: operation not permitted");
    }
    if (mode == "denied") {
        return fatal("start service: initialize inbound/tun[tun-in]: configure tun interface: Access is denied.");
    }
    // A crash comes before the control interface answers, as a core that dies in its start.
    if (mode == "crash") {
        std::cerr << "INFO[0000] inbound/tun[tun-in]: started at ZelnorGamingTun" << std::endl;
        std::cout << "INFO[0000] sing-box started (0.01s)" << std::endl;
        std::abort();
    }
    {
        std::ifstream in(file, std::ios::binary);
        if (auto error = fake::startControl(json::parse(in)); !error.empty()) return fatal(error);
    }
#ifdef __linux__
    if (env("FAKE_SING_BOX_TUN") == "create") {
        std::ifstream in(file, std::ios::binary);
        const json root = json::parse(in);
        std::string name = "tun0";
        for (const auto& inbound : root.value("inbounds", json::array()))
            if (text(inbound, "type") == "tun" && !text(inbound, "interface_name").empty()) name = text(inbound, "interface_name");
        if (auto error = createTun(name); !error.empty())
            return fatal("start service: start inbound/tun[tun-in]: configure tun interface: " + error);
    }
#endif
    std::cerr << "INFO[0000] inbound/tun[tun-in]: started at ZelnorGamingTun" << std::endl;
    std::cout << "INFO[0000] sing-box started (0.01s)" << std::endl;
    if (mode == "flood") flood(std::atoll(env("FAKE_SING_BOX_FLOOD_BYTES").c_str()));
    // Timed ends count from when the client has seen the core ready, not from its start,
    // which a busy machine can make slow.
    if (!env("FAKE_SING_BOX_DIE_AFTER_MS").empty() || !env("FAKE_SING_BOX_EXIT_AFTER_MS").empty()) fake::waitUntilAsked();
    if (auto after = env("FAKE_SING_BOX_DIE_AFTER_MS"); !after.empty()) {
        const std::string once = env("FAKE_SING_BOX_DIE_ONCE");
        if (once.empty() || !std::ifstream(once)) {
            if (!once.empty()) std::ofstream(once) << "died";
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(after.c_str())));
            const std::string as = env("FAKE_SING_BOX_DIE_AS");
            if (as == "rights") return fatal("start service: start inbound/tun[tun-in]: configure tun interface: operation not permitted");
            if (as == "config") return fatal("decode config at " + file + ": outbounds[0]: json: unknown field \"x\"");
            if (as == "port")
                return fatal("start service: start clash-api: external controller listen error: listen tcp 127.0.0.1:1: bind: address already in use");
            if (as == "adapter") return fatal("start service: start inbound/tun[tun-in]: configure tun interface: device or resource busy");
            std::cerr << "ERROR[0003] outbound/hysteria2[gaming-node]: connection lost\n"
                         "panic: runtime error: invalid memory address or nil pointer dereference" << std::endl;
            return 2;
        }
    }
    if (auto after = env("FAKE_SING_BOX_EXIT_AFTER_MS"); !after.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(after.c_str())));
        std::cerr << "INFO[0001] sing-box closed" << std::endl;
        return 0;
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// ---- the router: which rule a packet meets first ----

std::optional<std::uint32_t> ipv4(const std::string& s) {
    static const std::regex re(R"(^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$)");
    std::smatch m;
    if (!std::regex_match(s, m, re)) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 1; i <= 4; ++i) {
        const int b = std::stoi(m[i]);
        if (b > 255) return std::nullopt;
        v = v << 8 | static_cast<std::uint32_t>(b);
    }
    return v;
}

bool inPrefix(std::uint32_t a, std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == (net & mask);
}

bool inCidr(const std::string& address, const std::string& cidr) {
    const auto slash = cidr.find('/');
    const auto a = ipv4(address);
    const auto net = ipv4(cidr.substr(0, slash));
    if (!a || !net) return address == cidr.substr(0, slash);
    const int bits = slash == std::string::npos ? 32 : std::stoi(cidr.substr(slash + 1));
    return inPrefix(*a, *net, bits);
}

// sing-box's "not a public address": private, loopback, link-local, multicast, unspecified.
bool privateAddress(const std::string& address) {
    const auto a = ipv4(address);
    if (!a) return address == "::1" || address.starts_with("fe80:") || address.starts_with("fc") || address.starts_with("fd");
    for (const char* cidr : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
                             "224.0.0.0/4", "0.0.0.0/32", "255.255.255.255/32"})
        if (inCidr(address, cidr)) return true;
    return false;
}

std::vector<json> items(const json& rule, const char* key) {
    auto it = rule.find(key);
    if (it == rule.end()) return {};
    if (it->is_array()) return std::vector<json>(it->begin(), it->end());
    return {*it};
}

struct Packet {
    std::string dst;
    int port = 0;
    std::string network;
    std::string process;
};

// A default rule as the core matches it: the destination address items (ip_cidr,
// ip_is_private) count as one group that any of them satisfies, so do the port items; every
// other item must match on its own. An item it cannot judge from a bare packet (a domain, a
// sniffed protocol, a rule set) never matches.
bool matches(const json& rule, const Packet& p) {
    static const std::set<std::string> ignored = {"type", "action", "outbound", "invert", "override_address",
                                                  "override_port", "udp_disable_domain_unmapping", "udp_connect",
                                                  "udp_timeout", "sniffer", "timeout", "strategy", "method", "no_drop"};
    bool hasAddress = false, addressOk = false, hasPort = false, portOk = false, othersOk = true;
    for (const auto& [key, value] : rule.items()) {
        if (ignored.contains(key)) continue;
        if (key == "ip_cidr") {
            hasAddress = true;
            for (const auto& c : items(rule, "ip_cidr")) addressOk |= c.is_string() && inCidr(p.dst, c.get<std::string>());
        } else if (key == "ip_is_private") {
            if (!value.is_boolean() || !value.get<bool>()) continue;
            hasAddress = true;
            addressOk |= privateAddress(p.dst);
        } else if (key == "port") {
            hasPort = true;
            for (const auto& v : items(rule, "port")) portOk |= v.is_number_integer() && v.get<int>() == p.port;
        } else if (key == "port_range") {
            hasPort = true;
            for (const auto& v : items(rule, "port_range")) {
                const std::string r = v.is_string() ? v.get<std::string>() : "";
                const auto colon = r.find(':');
                const int lo = colon == 0 ? 0 : std::atoi(r.substr(0, colon).c_str());
                const int hi = colon == std::string::npos || colon + 1 == r.size() ? 65535 : std::atoi(r.substr(colon + 1).c_str());
                portOk |= p.port >= lo && p.port <= hi;
            }
        } else if (key == "network") {
            bool any = false;
            for (const auto& v : items(rule, "network")) any |= v.is_string() && v.get<std::string>() == p.network;
            othersOk &= any;
        } else if (key == "process_name") {
            bool any = false;
            for (const auto& v : items(rule, "process_name")) any |= v.is_string() && v.get<std::string>() == p.process;
            othersOk &= any;
        } else {
            othersOk = false;
        }
    }
    const bool matched = othersOk && (!hasAddress || addressOk) && (!hasPort || portOk);
    return rule.value("invert", false) ? !matched : matched;
}

// The outbound tag, or the name of a final action ("hijack-dns", "reject", ...), that the
// first matching rule picks; without one, route.final or the first outbound.
std::string routePacket(const json& root, const Packet& p) {
    const json route = root.value("route", json::object());
    for (const auto& rule : route.value("rules", json::array())) {
        if (!matches(rule, p)) continue;
        const std::string action = text(rule, "action");
        if (action.empty() || action == "route") return text(rule, "outbound");
        if (action == "sniff" || action == "route-options" || action == "resolve") continue;  // not final
        return action;
    }
    if (auto f = text(route, "final"); !f.empty()) return f;
    const json outbounds = root.value("outbounds", json::array());
    return outbounds.empty() ? "direct" : text(outbounds[0], "tag");
}

int routeCommand(const std::vector<std::string>& args) {
    std::string file;
    Packet p;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "-c") file = args[i + 1];
        else if (args[i] == "--dst") p.dst = args[i + 1];
        else if (args[i] == "--port") p.port = std::atoi(args[i + 1].c_str());
        else if (args[i] == "--network") p.network = args[i + 1];
        else if (args[i] == "--process") p.process = args[i + 1];
        else return fatal("route: unknown argument " + args[i]);
    }
    if (file.empty() || p.dst.empty() || p.network.empty()) return fatal("route: -c, --dst and --network are needed");
    if (int status = checkConfig(file)) return status;
    std::ifstream in(file, std::ios::binary);
    std::cout << routePacket(json::parse(in), p) << std::endl;
    return 0;
}

int version() {
    const std::string how = env("FAKE_SING_BOX_VERSION");
    if (how == "hang") for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    if (how == "empty") return 0;
    if (how == "fail") {
        std::cerr << "sing-box: cannot execute" << std::endl;
        return 1;
    }
    if (how == "garbage") {
        std::cout << "\x01\xff sing-box versi0n ?.?\n" << std::endl;
        return 0;
    }
    if (!how.empty() && how[0] >= '0' && how[0] <= '9') {  // names another release than it is
        std::cout << "sing-box version " << how << std::endl;
        return 0;
    }
    if (how == "long") {
        const std::string line(1 << 16, 'v');
        for (int i = 0; i < 64; ++i) std::cout << line;  // 4 MiB on one line, then the real text
        std::cout << "\nsing-box version 1.13.2" << std::endl;
        return 0;
    }
    std::cout << "sing-box version " << release.version << "\n\n"
              << "Environment: go1.24.4 " << (kWindows ? "windows/amd64" : "linux/amd64") << "\n"
              << "Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api\n"
              << "Revision: 0000000000000000000000000000000000000000\n"
              << "CGO: disabled" << std::endl;
    return 0;
}

}  // namespace

// The core is a Go program: it ends at once, its goroutines with it, running no exit handlers.
// So does a running stand-in, whose threads may still be serving its control interface (an
// ordinary exit under Wine was once seen to hang there, the client then never seeing the end).
[[noreturn]] static void endNow(int code) {
    std::cout.flush();
    std::cerr.flush();
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
#endif
    std::_Exit(code);
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string chosen = env("FAKE_SING_BOX_RELEASE");
    if (args.size() >= 2 && args[0] == "--release") {
        chosen = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (!chosen.empty() && !pickRelease(chosen)) return fatal("no such release in the stand-in: " + chosen);
    const std::string command = args.empty() ? "" : args[0];
    if (command == "version") return version();
    if (command == "run" && args.size() == 3 && args[1] == "-c") endNow(run(args[2]));
    if (command == "check" && args.size() == 3 && args[1] == "-c") return checkConfig(args[2]);
    if (command == "route") return routeCommand(std::vector<std::string>(args.begin() + 1, args.end()));
    std::cerr << "Usage: sing-box run -c <file> | check -c <file> | version" << std::endl;
    return 1;
}
