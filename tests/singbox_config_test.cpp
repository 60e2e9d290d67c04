/*
 * Tests the Sing-box config writer end to end. BuildConfig assembles a JSON value from server,
 * port, token, process names, hop-port text and settings, RenderConfig turns it into text, and
 * GenerateConfig writes that text to a file in the settings' folder. The early tests pin the
 * rendered text byte for byte, the defaults and left-out members, hop-port parsing, the file's
 * permissions and replacement, and error results. The later tests write documents to disk and run
 * the program from standIn() with check, run or route and a --release flag, then compare exit
 * status and error text per release.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "singbox/config.h"
#include "tunnel_test_support.h"
#include "platform/path_text.h"

using namespace zelnor;
using namespace tunneltest;

namespace {

// Prefix that every GenerateConfig save-failure message must start with. The unwritable-folder
// test compares only this start, because the rest of the message carries the underlying error.
constexpr const char* kSaveError = "خطا در ذخیره فایل کانفیگ Sing-box: ";

// The whole document, byte for byte: order, indent, escapes, no line break at the end.
constexpr const char* kGolden = R"({
  "log": {
    "level": "warn",
    "timestamp": true
  },
  "dns": {
    "servers": [
      {
        "type": "local",
        "tag": "dns-direct"
      }
    ]
  },
  "inbounds": [
    {
      "type": "tun",
      "tag": "tun-in",
      "interface_name": "ZelnorGamingTun",
      "address": [
        "172.19.0.1/30"
      ],
      "auto_route": true,
      "strict_route": false,
      "stack": "system",
      "mtu": 9000
    }
  ],
  "outbounds": [
    {
      "type": "hysteria2",
      "tag": "zelnor-gaming-node",
      "server": "203.0.113.9",
      "server_port": 8443,
      "server_ports": [
        "20000:50000",
        "443:443"
      ],
      "password": "p\"w\\\u003c\u0026\u003e",
      "hop_interval": "30s",
      "tls": {
        "enabled": true,
        "server_name": "tunnel.example",
        "insecure": false
      },
      "up_mbps": 100,
      "down_mbps": 100
    },
    {
      "type": "direct",
      "tag": "direct"
    }
  ],
  "route": {
    "rules": [
      {
        "ip_cidr": [
          "172.19.0.2/32"
        ],
        "action": "hijack-dns"
      },
      {
        "port": [
          53
        ],
        "action": "hijack-dns"
      },
      {
        "process_name": [
          "R6 \u0026 Siege.exe",
          "game.exe",
          "Game.EXE",
          "game.exe",
          "tab\there\u2028�.exe"
        ],
        "outbound": "zelnor-gaming-node"
      },
      {
        "ip_is_private": true,
        "outbound": "direct"
      },
      {
        "outbound": "direct"
      }
    ],
    "auto_detect_interface": true
  },
  "experimental": {
    "clash_api": {
      "external_controller": "127.0.0.1:9090",
      "secret": "00ff"
    }
  }
})";

// Builds, renders and parses back a document with the hop text fixed to "20000:50000" and no
// control interface, so tests can look members up by path instead of matching text. A parse
// failure is recorded as a test failure and returns a default json::Value rather than
// dereferencing an empty optional.
json::Value documentFor(const std::string& server, std::int64_t port, const std::string& token,
                        const std::vector<std::string>& processes, singbox::ConfigSettings settings = testSettings()) {
    auto text = singbox::RenderConfig(singbox::BuildConfig(server, port, token, processes, "20000:50000", settings));
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value());
    return v ? *v : json::Value();
}

}  // namespace

TEST(SingboxConfig, DocumentMatchesTheGoldenTextByteForByte) {
    const std::string text = singbox::RenderConfig(singbox::BuildConfig(
        "203.0.113.9", 8443, "p\"w\\<&>",
        {"R6 & Siege.exe", "game.exe", "Game.EXE", "game.exe", "tab\there\xE2\x80\xA8\xFF.exe"}, "20000:50000, 443:443",
        testSettings(), {"127.0.0.1:9090", "00ff"}));
    EXPECT_EQ(text, kGolden);
}

TEST(SingboxConfig, DefaultsAndLeftOutMembers) {
    const std::string defaultServer = testSettings().defaultServer;
    struct Case {
        std::string server;
        std::int64_t port;
        std::string wantServer;
        std::int64_t wantPort;
    };
    // An empty server falls back to the settings' defaultServer, and a port of 0 or -1 falls back
    // to 443. An explicit name and port pass through unchanged.
    for (const Case& c : {Case{"", 0, defaultServer, 443}, Case{"", -1, defaultServer, 443},
                          Case{"node.example", 444, "node.example", 444}}) {
        auto doc = documentFor(c.server, c.port, "t", {"a.exe"});
        EXPECT_EQ(doc["outbounds"][0]["server"], c.wantServer) << c.server << " " << c.port;
        EXPECT_EQ(doc["outbounds"][0]["server_port"], c.wantPort) << c.server << " " << c.port;
    }

    // No token: neither "password" nor "auth"; "auth" is never written at all.
    auto noToken = documentFor("", 0, "", {"a.exe"});
    EXPECT_FALSE(noToken["outbounds"][0].contains("password"));
    EXPECT_FALSE(documentFor("", 0, "t", {"a.exe"})["outbounds"][0].contains("auth"));

    // No process names: the node's rule is its "outbound" alone.
    EXPECT_EQ(documentFor("", 0, "t", {})["route"]["rules"][2], json::Value::parse(R"({"outbound":"zelnor-gaming-node"})"));

    // No TLS server name: "server_name" goes, "enabled" and "insecure" stay; "insecure" follows the setting.
    auto settings = testSettings();
    // Clearing the name while turning insecure on shows two things: server_name is dropped when
    // empty, and insecure is copied from tlsInsecure instead of being fixed at false.
    settings.tlsServerName = "";
    settings.tlsInsecure = true;
    EXPECT_EQ(documentFor("", 0, "t", {"a.exe"}, settings)["outbounds"][0]["tls"],
              json::Value::parse(R"({"enabled":true,"insecure":true})"));
}

TEST(SingboxConfig, HopPortsKeepValidRangesAndSetAsideTheRest) {
    struct Case {
        std::string text;
        std::vector<std::string> ranges, refused;
    };
    // Input is split on commas, spaces around each piece are trimmed, and empty pieces are
    // dropped, as the leading space and trailing comma in the second case show. A piece is kept
    // only as lo:hi with plain decimal ends in 1..65535, lo <= hi, and no leading zero or sign.
    // Every other piece goes to refused in input order, so one bad piece does not discard its
    // neighbours.
    const Case cases[] = {
        {"20000:50000", {"20000:50000"}, {}},
        {" 1:65535 ,30000:30000,", {"1:65535", "30000:30000"}, {}},
        {"", {}, {}},
        {"20000-50000", {}, {"20000-50000"}},
        {"443", {}, {"443"}},
        {"50000:20000", {}, {"50000:20000"}},
        {"0:10, 1:65536, 080:90, +1:2, 1:2:3, a:b", {}, {"0:10", "1:65536", "080:90", "+1:2", "1:2:3", "a:b"}},
        {"20000:30000,oops,40000:50000", {"20000:30000", "40000:50000"}, {"oops"}},
    };
    for (const Case& c : cases) {
        const auto hop = singbox::ParseHopPorts(c.text);
        EXPECT_EQ(hop.ranges, c.ranges) << c.text;
        EXPECT_EQ(hop.refused, c.refused) << c.text;
    }

    // Nothing valid and no control interface: neither member appears; hop_interval stays.
    const std::string text = singbox::RenderConfig(singbox::BuildConfig("", 0, "t", {"a.exe"}, "x", testSettings()));
    // With hop text "x" every piece is refused, so server_ports is left out. Passing no
    // control-interface argument leaves out experimental entirely.
    EXPECT_EQ(text.find("server_ports"), std::string::npos);
    EXPECT_EQ(text.find("experimental"), std::string::npos);
    EXPECT_NE(text.find("\"hop_interval\": \"30s\""), std::string::npos);
}

TEST(SingboxConfig, GenerateConfigWritesAPrivateFileAndReplacesItWhole) {
    TempDir dir;
    const auto settings = testSettings(dir.path());
    // The first write uses a long host name and two processes, so its file is larger than the
    // second. Comparing the second file to freshly rendered text then proves the old content was
    // replaced whole, with no leftover tail.
    auto first = singbox::GenerateConfig("a-rather-long-host-name.example", 443, "first-token", {"one.exe", "two.exe"},
                                         "", settings);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(platform::pathFromUtf8(*first), dir.path() / "zelnor_singbox_config.json");
    // kPosixModes gates the mode check. Where it holds, the file must be readable and writable by
    // its owner alone, since it carries the token.
    if (kPosixModes) {
        EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }

    auto second = singbox::GenerateConfig("b.example", 443, "t", {"x.exe"}, "", settings);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(readFile(platform::pathFromUtf8(*second)),
              singbox::RenderConfig(singbox::BuildConfig("b.example", 443, "t", {"x.exe"}, "", settings)));
}

TEST(SingboxConfig, GenerateConfigNeverWritesThroughASymbolicLink) {
    TempDir dir;
    const fs::path victim = dir / "victim.txt";
    writeFile(victim, "untouched");
    // The config name already exists as a link to victim.txt. GenerateConfig must leave the
    // target's content alone and put a regular file holding the new document at the returned path.
    // Where links cannot be made, the test is skipped.
    if (!makeSymlink(victim, dir / "zelnor_singbox_config.json")) GTEST_SKIP() << "no symbolic links here";

    auto path = singbox::GenerateConfig("", 0, "secret", {"a.exe"}, "", testSettings(dir.path()));
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(readFile(victim), "untouched");
    EXPECT_FALSE(fs::is_symlink(*path));
    EXPECT_NE(readFile(platform::pathFromUtf8(*path)).find("\"password\": \"secret\""), std::string::npos);
}

TEST(SingboxConfig, AFolderThatCannotTakeTheFileGivesTheSaveError) {
    TempDir dir;
    // The settings point at a folder that does not exist, so the write fails. The error must carry
    // a cause, and nothing may be left behind in the parent folder.
    auto path = singbox::GenerateConfig("", 0, "t", {"a.exe"}, "", testSettings(dir / "missing"));
    ASSERT_FALSE(path.has_value());
    EXPECT_TRUE(path.error().message().starts_with(kSaveError)) << path.error().message();
    ASSERT_NE(path.error().cause(), nullptr);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SingboxConfig, PortsPastTheLastOneAreRefusedAndNothingIsWritten) {
    TempDir dir;
    // Each pair is a port and whether GenerateConfig should succeed. 65535 is the largest port
    // accepted, while 65536 and INT64_MAX are refused before any file appears. -1 succeeds because
    // it falls back to the default port, as in the defaults test.
    const std::pair<std::int64_t, bool> cases[] = {{65535, true}, {65536, false}, {INT64_MAX, false}, {-1, true}};
    for (const auto& [port, ok] : cases) {
        // The file is removed before each case, so the existence check reflects only that case's
        // write.
        fs::remove(dir / "zelnor_singbox_config.json");
        auto path = singbox::GenerateConfig("a.example", port, "t", {"a.exe"}, "", testSettings(dir.path()));
        EXPECT_EQ(path.has_value(), ok) << port;
        EXPECT_EQ(fs::exists(dir / "zelnor_singbox_config.json"), ok) << port;
    }
}

// The stand-in core must judge documents as sing-box 1.11+ does, or the tests above it prove nothing.
TEST(SingboxConfig, StandInCoreAcceptsTheDocumentAndRefusesWhatSingBoxRefuses) {
    TempDir dir;
    const fs::path file = dir / "config.json";
    // With port hopping and the control interface, as the client writes it.
    writeFile(file, singbox::RenderConfig(singbox::BuildConfig("203.0.113.9", 443, "secret", {"game.exe"},
                                                               "20000:30000,40000:50000", testSettings(),
                                                               {"127.0.0.1:9090", "0123abcd"})));
    // The document as the client writes it, with two hop ranges and the control interface, must
    // pass check.
    auto ok = runToEnd(standIn(), {"check", "-c", file.string()});
    EXPECT_EQ(ok.how, "exit status 0") << ok.err;

    struct Case {
        const char* name;
        void (*mutate)(json::Value&);
        const char* errorText;
    };
    // Each case starts from validConfig() and applies one change, after which run must exit with
    // status 1. It must also print a FATAL decode line naming the file, plus the given fragment.
    // The changes cover unknown fields at several depths, a string where a number belongs, a rule
    // naming a missing outbound, and a dash-form port range.
    const Case cases[] = {
        {"auth", [](json::Value& d) { d["outbounds"][0]["auth"] = "x"; }, "outbounds[0]: json: unknown field \"auth\""},
        {"inet4_address", [](json::Value& d) { d["inbounds"][0]["inet4_address"] = "172.19.0.1/30"; },
         "legacy tun address fields"},
        {"unknown top-level", [](json::Value& d) { d["logging"] = json::Value::object(); }, "unknown field \"logging\""},
        {"unknown in tls", [](json::Value& d) { d["outbounds"][0]["tls"]["sni"] = "x"; },
         "outbounds[0].tls: json: unknown field \"sni\""},
        {"wrong type", [](json::Value& d) { d["outbounds"][0]["server_port"] = "443"; }, "cannot unmarshal string"},
        {"missing outbound", [](json::Value& d) { d["route"]["rules"][4]["outbound"] = "nowhere"; },
         "outbound not found: nowhere"},
        {"dash range", [](json::Value& d) { d["outbounds"][0]["server_ports"] = {"20000-50000"}; },
         "bad port range: 20000-50000"},
        {"unknown in clash_api", [](json::Value& d) { d["experimental"]["clash_api"]["token"] = "x"; },
         "experimental.clash_api: json: unknown field \"token\""},
        {"unknown in experimental", [](json::Value& d) { d["experimental"]["stats"] = json::Value::object(); },
         "experimental: json: unknown field \"stats\""},
    };
    for (const Case& c : cases) {
        auto doc = json::Value::parse(validConfig());
        c.mutate(doc);
        writeFile(file, doc.dump(2));
        auto refused = runToEnd(standIn(), {"run", "-c", file.string()});
        EXPECT_EQ(refused.how, "exit status 1") << c.name;
        EXPECT_TRUE(refused.err.starts_with("FATAL[0000] decode config at " + file.string() + ": ")) << refused.err;
        EXPECT_NE(refused.err.find(c.errorText), std::string::npos) << c.name << ": " << refused.err;
    }
}

namespace {
// Cuts the text at the first CR or LF, so route output is compared by its first line whatever line
// ending follows. With no line break, find gives npos and the whole text is returned.
std::string firstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

// Renders the full document, with hop ranges and the control interface, for one dialect and one
// dnsServer setting. Release tests can then vary only those inputs and the node.
std::string documentOf(singbox::Dialect dialect, const std::string& node, const std::string& dnsServer) {
    auto settings = testSettings();
    settings.dialect = dialect;
    settings.dnsServer = dnsServer;
    return singbox::RenderConfig(singbox::BuildConfig(node, 443, "secret", {"game.exe"}, "20000:50000", settings,
                                                      {"127.0.0.1:9090", "00ff"}));
}
}  // namespace

// Each supported release takes the document written for it (node by address or by name, the
// core's lookups through its local server or a server of the user's network), and routes as
// the tunnel needs: lookups sent to the TUN's DNS address, and any plain DNS, to the core's
// DNS; the game to the node; everything else out directly.
TEST(SingboxConfig, EachReleaseTakesItsDocumentAndRoutesLookupsToTheCoresDns) {
    TempDir dir;
    const fs::path file = dir / "config.json";
    struct Packet {
        const char* dst;
        int port;
        const char* network;
        const char* process;
        const char* goesTo;
    };
    // Each packet lists a destination, port, network and process, plus the action or outbound tag
    // that route must print. Every port-53 lookup is hijacked, whether it goes to the TUN's DNS
    // address or elsewhere and whatever process sends it. game.exe traffic to other ports goes to
    // the node, and everything else goes direct.
    const Packet packets[] = {
        {"172.19.0.2", 53, "udp", "", "hijack-dns"},  // the system's resolver
        {"172.19.0.2", 53, "tcp", "", "hijack-dns"},
        {"172.19.0.2", 53, "udp", "game.exe", "hijack-dns"},
        {"1.1.1.1", 53, "udp", "firefox", "hijack-dns"},
        {"203.0.113.50", 27015, "udp", "game.exe", "zelnor-gaming-node"},
        {"142.250.1.1", 443, "tcp", "firefox", "direct"},
        {"192.168.1.1", 80, "tcp", "", "direct"},
    };
    // Asks one release where a packet would go and returns the first line of its output, which
    // holds the matched action or outbound tag. A nonzero exit is reported as a failure.
    auto route = [&](const char* release, const Packet& p) {
        auto r = runToEnd(standIn(), {"--release", release, "route", "-c", file.string(), "--dst", p.dst, "--port",
                                      std::to_string(p.port), "--network", p.network, "--process", p.process});
        EXPECT_EQ(r.how, "exit status 0") << r.err;
        return firstLine(r.out);
    };
    for (const char* release : {"1.11.15", "1.12.24", "1.13.2", "1.14.0-alpha.2"}) {
        // release + 2 skips the leading "1.", so atoi reads the minor number up to the next dot:
        // "1.12.24" gives 12 and "1.14.0-alpha.2" gives 14. dialectFor then picks the dialect for
        // major 1 and that minor.
        const auto dialect = singbox::dialectFor(1, std::atoi(release + 2));
        for (const char* node : {"203.0.113.9", "node.example"}) {
            // Each node, given by address or by name, is combined with no DNS server, an IPv4
            // server and an IPv6 server. Every combination must pass check without any error
            // output.
            for (const char* dns : {"", "192.168.1.1", "2001:db8::53"}) {
                writeFile(file, documentOf(dialect, node, dns));
                auto checked = runToEnd(standIn(), {"--release", release, "check", "-c", file.string()});
                EXPECT_EQ(checked.how, "exit status 0") << release << " " << node << " '" << dns << "': " << checked.err;
                EXPECT_EQ(checked.err, "") << release << " " << node << " '" << dns << "'";  // not even a warning
            }
        }
        for (const Packet& p : packets)
            EXPECT_EQ(route(release, p), p.goesTo) << release << ": " << p.dst << ":" << p.port << "/" << p.network << " " << p.process;
    }

    // Without the hijack rules a lookup to the TUN's DNS address goes out directly, to an
    // address that exists only inside the TUN: lost.
    auto doc = json::Value::parse(validConfig());
    doc["route"]["rules"].erase(doc["route"]["rules"].begin(), doc["route"]["rules"].begin() + 2);
    writeFile(file, doc.dump(2));
    EXPECT_EQ(route("1.13", packets[0]), "direct");
}

// No one document serves every release once DNS is configured: what each refuses, in its words.
TEST(SingboxConfig, EachReleaseRefusesTheFormsItDoesNotTake) {
    TempDir dir;
    const fs::path file = dir / "config.json";
    // Takes the V1_12 document and appends a second plain UDP DNS server. The cases below expect
    // 1.12 and 1.13 to complain about the missing route.default_domain_resolver for it.
    auto twoServers = [] {
        auto doc = json::Value::parse(documentOf(singbox::Dialect::V1_12, "203.0.113.9", ""));
        doc["dns"]["servers"].push_back(json::Value::parse(R"({"type":"udp","tag":"second","server":"192.0.2.53"})"));
        return doc.dump(2);
    };
    struct Case {
        const char* release;
        std::string document;
        const char* env;  // set to "true" for this case, or ""
        const char* status;
        std::vector<const char*> says;
    };
    // Each case pairs a release with a document written for another dialect or edited by hand, the
    // variable to set if any, the expected exit status, and fragments the error output must
    // contain. A 1.11 document only warns on 1.12 but fails on 1.13 and 1.14 unless the legacy
    // variable is set. Newer-dialect documents fail on older releases.
    const Case cases[] = {
        {"1.10", documentOf(singbox::Dialect::V1_11, "203.0.113.9", ""), "", "exit status 1",
         {"outbounds[0]: json: unknown field \""}},  // hop_interval, server_ports
        {"1.11", documentOf(singbox::Dialect::V1_12, "203.0.113.9", ""), "", "exit status 1",
         {"dns.servers[0]: json: unknown field \"type\""}},
        {"1.11", documentOf(singbox::Dialect::V1_14, "node.example", ""), "", "exit status 1", {"unknown field"}},
        {"1.12", documentOf(singbox::Dialect::V1_11, "203.0.113.9", ""), "", "exit status 0",
         {"WARN[0000] legacy DNS servers is deprecated in sing-box 1.12.0 and will be removed in sing-box 1.14.0"}},
        {"1.13", documentOf(singbox::Dialect::V1_11, "203.0.113.9", ""), "", "exit status 1",
         {"ERROR[0000] legacy DNS servers is deprecated in sing-box 1.12.0",
          "FATAL[0000] to continuing using this feature, set environment variable ENABLE_DEPRECATED_LEGACY_DNS_SERVERS=true"}},
        {"1.13", documentOf(singbox::Dialect::V1_11, "203.0.113.9", ""), "ENABLE_DEPRECATED_LEGACY_DNS_SERVERS",
         "exit status 0", {"WARN[0000] legacy DNS servers"}},
        {"1.14", documentOf(singbox::Dialect::V1_11, "203.0.113.9", "192.168.1.1"), "", "exit status 1",
         {"ENABLE_DEPRECATED_LEGACY_DNS_SERVERS=true"}},
        {"1.12", documentOf(singbox::Dialect::V1_12, "203.0.113.9", "192.168.1.1"), "", "exit status 0", {}},
        {"1.12", twoServers(), "", "exit status 0", {"WARN[0000] missing `route.default_domain_resolver`"}},
        {"1.13", twoServers(), "", "exit status 1",
         {"ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=true"}},
        {"1.14", documentOf(singbox::Dialect::V1_12, "node.example", ""), "", "exit status 1",
         {"missing domain resolver for domain server address"}},
        {"1.11", [] {
             // Puts the inet4_address form back in place of address, which 1.11 refuses unless its
             // deprecation variable is set.
             auto doc = json::Value::parse(documentOf(singbox::Dialect::V1_11, "203.0.113.9", ""));
             doc["inbounds"][0].erase("address");
             doc["inbounds"][0]["inet4_address"] = "172.19.0.1/30";
             return doc.dump(2);
         }(), "", "exit status 1", {"ENABLE_DEPRECATED_TUN_ADDRESS_X=true"}},
        {"1.12", [] {
             auto doc = json::Value::parse(documentOf(singbox::Dialect::V1_12, "203.0.113.9", ""));
             // Adds a detour to the plain direct outbound on the DNS server, which 1.12 refuses as
             // pointless.
             doc["dns"]["servers"][0]["detour"] = "direct";
             return doc.dump(2);
         }(), "", "exit status 1", {"detour to an empty direct outbound makes no sense"}},
    };
    for (const Case& c : cases) {
        // The optional holds a ScopedEnv for this iteration only, and it is emplaced only when the
        // case names a variable.
        std::optional<ScopedEnv> allow;
        if (*c.env) allow.emplace(c.env, "true");
        writeFile(file, c.document);
        auto r = runToEnd(standIn(), {"--release", c.release, "check", "-c", file.string()});
        EXPECT_EQ(r.how, c.status) << c.release << ": " << r.err;
        // Each listed fragment must appear somewhere in the error output, so an empty list checks
        // only the exit status.
        for (const char* said : c.says) EXPECT_NE(r.err.find(said), std::string::npos) << c.release << ": " << r.err;
    }
}
