// A stand-in for the sing-box tunnel core (1.11 and later) for tests.
//
//   fake-sing-box run -c <file>     check the configuration, then run until killed
//   fake-sing-box check -c <file>   check the configuration only (exit 0 or 1)
//   fake-sing-box version
//
// The configuration is decoded strictly, as sing-box does: an unknown member anywhere, a
// member of the wrong type, or the removed TUN member "inet4_address" ends it with status 1
// and a FATAL line on standard error. Environment switches, for tests:
//   FAKE_SING_BOX_MODE=exit    accept the configuration, then fail as a core without the
//                              right to create the TUN adapter does on Linux (status 1)
//   FAKE_SING_BOX_MODE=denied  the same as on Windows without administrator rights
//   FAKE_SING_BOX_MODE=crash   abort right after start
//   FAKE_SING_BOX_MODE=flood   write output on both streams without pause; with
//                              FAKE_SING_BOX_FLOOD_BYTES=n stop after about n bytes per stream
//                              and exit 0
//   FAKE_SING_BOX_EXIT_AFTER_MS=n   run normally, then exit 0 after n milliseconds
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

using json = nlohmann::json;

namespace {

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

std::string text(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void checkInbound(const json& v, const std::string& p) {
    if (!v.is_object()) mismatch(v, p, "option.Inbound");
    const std::string type = text(v, "type");
    if (type == "tun") {
        for (const auto& [k, _] : v.items()) {
            if (kLegacyTun.contains(k))
                throw DecodeError{p, "legacy tun address fields are deprecated in sing-box 1.10.0 and removed in "
                                     "sing-box 1.12.0, checkout documentation for migration"};
        }
        return checkMembers(v, p, kTun);
    }
    throw DecodeError{p, "unknown inbound type: " + type};
}

void checkOutbound(const json& v, const std::string& p) {
    if (!v.is_object()) mismatch(v, p, "option.Outbound");
    const std::string type = text(v, "type");
    if (type == "direct") return checkMembers(v, p, kDirect);
    if (type == "block") return checkMembers(v, p, kBlock);
    if (type == "hysteria2") {
        checkMembers(v, p, kHysteria2);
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
        if (!action.empty() && action != "route") continue;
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
        checkMembers(root, "", kRoot);
        checkReferences(root);
    } catch (const DecodeError& e) {
        return fatal("decode config at " + file + ": " + (e.path.empty() ? "" : e.path + ": ") + e.message);
    }
    return 0;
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
    if (mode == "crash") std::abort();
    if (mode == "flood") flood(std::atoll(env("FAKE_SING_BOX_FLOOD_BYTES").c_str()));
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

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "version") {
        std::cout << "sing-box version 1.11.0 (stand-in)" << std::endl;
        return 0;
    }
    if ((command == "run" || command == "check") && argc == 4 && std::string(argv[2]) == "-c") {
        return command == "run" ? run(argv[3]) : checkConfig(argv[3]);
    }
    std::cerr << "Usage: sing-box run -c <file> | check -c <file> | version" << std::endl;
    return 1;
}
