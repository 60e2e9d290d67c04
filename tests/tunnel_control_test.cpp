/*
 * Tests the control side of the tunnel: parsing of the core's connection lists and delay answers,
 * process file names, health and traffic bookkeeping, and classification of the core's exit
 * output. It also tests ControlClient and TunnelWatch against a fake core process. CoreWithControl
 * picks a free loopback port and a secret, writes a config, and launches the fake core with
 * environment variables that steer its answers and name a request log. It then waits for "started"
 * and drains the core's output on a thread until its destructor kills the process. Tests read that
 * log to see which requests went out and which secret they carried.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <limits>

#include "core/control.h"
#include "core/tunnel_watch.h"
#include "platform/loopback.h"
#include "tunnel_test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace zelnor;
using namespace tunneltest;
using namespace std::chrono_literals;
using core::ConnectionInfo;
using Verdict = core::DelayResult::Verdict;

namespace {

// A connection counts as through the node when its chains hold this tag, whether alone or followed
// by a group.
constexpr const char* kNode = "zelnor-gaming-node";

// One connection as the core lists it.
std::string conn(const std::string& id, const std::string& up, const std::string& down, const std::string& chains,
                 const std::string& process = R"("C:\\Games\\cs2.exe")") {
    // Values are spliced in as raw JSON, so callers pass literals such as "10", "\"10\"", "null"
    // or "[1]" to build good and malformed entries. The default process is a JSON string holding a
    // Windows path.
    return R"({"id":")" + id + R"(","metadata":{"network":"udp","processPath":)" + process + R"(},"upload":)" + up +
           R"(,"download":)" + down + R"(,"chains":)" + chains + R"(,"rule":"final"})";
}
// Callers join the items with commas.
std::string list(const std::string& items) { return R"({"downloadTotal":1,"uploadTotal":1,"connections":[)" + items + "]}"; }

// The stand-in core run with its control interface on a free loopback port.
class CoreWithControl {
public:
    // The ScopedEnv objects live in a local vector. The variables therefore hold during the
    // launch, which inherits them, and are put back when the constructor returns.
    explicit CoreWithControl(std::vector<std::pair<const char*, std::string>> env = {}) {
        const auto port = platform::freeLoopbackPort();
        EXPECT_TRUE(port.has_value());
        access = {"127.0.0.1:" + std::to_string(port.value_or(1)), "0123456789abcdef0123456789abcdef"};
        writeFile(dir / "config.json", singbox::RenderConfig(singbox::BuildConfig(
                                           "203.0.113.9", 443, "secret", {"cs2.exe", "csgo.exe"}, "", testSettings(), access)));
        std::vector<std::unique_ptr<ScopedEnv>> scoped;
        for (auto& [name, value] : env) scoped.push_back(std::make_unique<ScopedEnv>(name, value));
        scoped.push_back(std::make_unique<ScopedEnv>("FAKE_SING_BOX_REQUEST_LOG", (dir / "requests").string()));
        auto child = platform::launch({.program = standIn(), .args = {"run", "-c", (dir / "config.json").string()}});
        EXPECT_TRUE(child.has_value());
        process = *child;
        // The core says "started" once its interface listens.
        auto out = process->takeStdout();
        std::string text;
        char buf[256];
        // A read of zero or less means the stream ended, so a core that dies before printing
        // "started" ends the wait instead of hanging the test.
        while (text.find("started") == std::string::npos) {
            const auto n = out->read(buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        // Reading until the stream closes keeps the core from blocking on a full pipe.
        drain = std::thread([o = std::move(out)]() mutable {
            char b[256];
            while (o->read(b, sizeof b) > 0) {
            }
        });
    }
    // The join comes last because the drain thread's read ends only after the killed process's
    // output closes.
    ~CoreWithControl() {
        process->kill();
        process->wait();
        drain.join();
    }
    // An empty secret means the right one. The 2000 ms timeout appears as timeout=2000 in the
    // logged delay request.
    core::ControlClient client(std::string secret = "", std::chrono::milliseconds timeout = 2000ms) const {
        return core::ControlClient(access.controller, secret.empty() ? access.secret : secret, timeout);
    }
    std::string requests() const { return readFile(dir / "requests"); }

    TempDir dir;
    singbox::ControlAccess access;
    std::shared_ptr<platform::ChildProcess> process;
    std::thread drain;
};

}  // namespace

TEST(TunnelControl, ConnectionListsAreReadStrictly) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        std::vector<std::pair<bool, std::string>> connections;  // via the node, process
    };
    const std::string big = "9223372036854775808";  // one past the int64 maximum
    // Counts up to 1125899906842624, which is 2 to the 50th, pass, and one more fails, as do
    // larger, negative, fractional or quoted counts. A process path keeps only its last component.
    // The 120 KB name is cut to 255 bytes. The 200 two-byte Persian letters (400 bytes) are cut to
    // 127 letters (254 bytes), because 255 bytes would split a letter. An owner suffix such as "
    // (1000)" is dropped.
    const Case cases[] = {
        {"node and direct", list(conn("a", "10", "20", R"(["zelnor-gaming-node"])") + "," +
                                 conn("b", "1", "2", R"(["direct"])", R"x("/usr/bin/browser (1000)")x")),
         true, {{true, "cs2.exe"}, {false, "browser"}}},
        {"node behind a group", list(conn("a", "1", "1", R"(["zelnor-gaming-node","game-group"])")), true, {{true, "cs2.exe"}}},
        {"no chain, no process", list(conn("a", "1", "1", "null", R"("")") + "," + conn("b", "1", "1", "[]")), true,
         {{false, ""}, {false, "cs2.exe"}}},
        {"empty list as null", R"({"connections":null})", true, {}},
        {"largest count", list(conn("a", "1125899906842624", "0", "[]")), true, {{false, "cs2.exe"}}},
        {"count past belief", list(conn("a", "1125899906842625", "0", "[]")), false, {}},
        {"int64 maximum", list(conn("a", "9223372036854775807", "0", "[]")), false, {}},
        {"process name of 120 KB", list(conn("a", "1", "1", "[]", "\"/x/" + std::string(120000, 'p') + "\"")), true,
         {{false, std::string(255, 'p')}}},
        {"long Persian name cut between characters",
         list(conn("a", "1", "1", "[]", "\"/x/" + [] { std::string n; for (int i = 0; i < 200; ++i) n += "ب"; return n; }() + "\"")),
         true, {{false, [] { std::string n; for (int i = 0; i < 127; ++i) n += "ب"; return n; }()}}},
        {"not JSON", "<html>", false, {}},
        {"not an object", "[]", false, {}},
        {"no connections", R"({"uploadTotal":1})", false, {}},
        {"connections not a list", R"({"connections":{}})", false, {}},
        {"connection not an object", R"({"connections":[1]})", false, {}},
        {"id missing", R"({"connections":[{"metadata":{},"upload":1,"download":1,"chains":[]}]})", false, {}},
        {"count as text", list(conn("a", "\"10\"", "1", "[]")), false, {}},
        {"negative count", list(conn("a", "-1", "1", "[]")), false, {}},
        {"fractional count", list(conn("a", "1.5", "1", "[]")), false, {}},
        {"count too large", list(conn("a", big, "1", "[]")), false, {}},
        {"chains missing", R"({"connections":[{"id":"a","metadata":{},"upload":1,"download":1}]})", false, {}},
        {"chain of numbers", list(conn("a", "1", "1", "[1]")), false, {}},
        {"metadata missing", R"({"connections":[{"id":"a","upload":1,"download":1,"chains":[]}]})", false, {}},
        {"process path a number", list(conn("a", "1", "1", "[]", "7")), false, {}},
    };
    for (const Case& c : cases) {
        auto r = core::parseConnections(c.body, kNode);
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) continue;
        std::vector<std::pair<bool, std::string>> got;
        // Only the node flag and the process name are compared, not ids or counts.
        for (const ConnectionInfo& i : *r) got.emplace_back(i.viaNode, i.process);
        EXPECT_EQ(got, c.connections) << c.name;
    }
}

TEST(TunnelControl, ProcessFileNames) {
    const std::pair<const char*, const char*> cases[] = {
        {R"(C:\Program Files (x86)\Game\game.exe)", "game.exe"},
        {"/opt/game/bin/game (1000)", "game"},
        {"/opt/game/bin/game (root)", "game"},
        {"/opt/odd (dir)/game", "game"},
        {"cs2.exe", "cs2.exe"},
        {"", ""},
    };
    // The name is the last component after either kind of separator, with a trailing parenthesised
    // owner removed. Parentheses in a folder, as in "/opt/odd (dir)/game", do not matter.
    for (const auto& [path, name] : cases) EXPECT_EQ(core::processFileName(path), name) << path;
}

TEST(TunnelControl, DelayAnswersAndTheCoresVerdicts) {
    struct Case {
        long status;
        const char* body;
        Verdict verdict;
        std::int64_t ms;
    };
    // A 200 answer carries a delay only for a whole number from 1 to 60000. A delay of 0, 60001, a
    // negative or text value, a missing field or a non-JSON body all give None. 503 and 504 give
    // Failed, while 401, 404 and 500 give None.
    const Case cases[] = {
        {200, R"({"delay":48})", Verdict::Carried, 48},
        {200, R"({"delay":0})", Verdict::None, 0},
        {200, R"({"delay":60000})", Verdict::Carried, 60000},
        {200, R"({"delay":60001})", Verdict::None, 0},
        {200, R"({"delay":9200000000000000000})", Verdict::None, 0},
        {200, R"({"delay":-3})", Verdict::None, 0},
        {200, R"({"delay":"fast"})", Verdict::None, 0},
        {200, R"({})", Verdict::None, 0},
        {200, "not json", Verdict::None, 0},
        {503, R"({"message":"An error occurred in the delay test"})", Verdict::Failed, 0},
        {504, R"({"message":"Timeout"})", Verdict::Failed, 0},
        {401, R"({"message":"Unauthorized"})", Verdict::None, 0},
        {404, R"({"message":"Resource not found"})", Verdict::None, 0},
        {500, "", Verdict::None, 0},
    };
    for (const Case& c : cases) {
        const auto r = core::parseDelay(c.status, c.body);
        EXPECT_EQ(r.verdict, c.verdict) << c.status << " " << c.body;
        EXPECT_EQ(r.ms, c.ms) << c.status << " " << c.body;
    }

    // Only verdicts move the health figures; failures count in a row.
    core::TunnelHealth h;
    // Each step pairs a result with the health expected after it. None changes nothing. Failed
    // marks the check, clears ok and the delay, and adds one failure. Carried sets ok and the
    // delay and resets failures to 0.
    const std::pair<core::DelayResult, core::TunnelHealth> steps[] = {
        {{Verdict::None, 0, "refused"}, {false, false, 0, 0}},
        {{Verdict::Failed, 0, "503"}, {true, false, 0, 1}},
        {{Verdict::Failed, 0, "504"}, {true, false, 0, 2}},
        {{Verdict::None, 0, "refused"}, {true, false, 0, 2}},
        {{Verdict::Carried, 61, ""}, {true, true, 61, 0}},
        {{Verdict::Failed, 0, "503"}, {true, false, 0, 1}},
    };
    for (const auto& [result, want] : steps) {
        core::recordCheck(h, result);
        EXPECT_EQ(std::tie(h.checked, h.ok, h.delayMs, h.failures), std::tie(want.checked, want.ok, want.delayMs, want.failures))
            << result.why;
    }
}

TEST(TunnelControl, TheMeterCountsEachByteOnceAndRatesTheLastInterval) {
    const auto t0 = core::TrafficMeter::Clock::now();
    core::TrafficMeter meter({"cs2.exe", "csgo.exe"});
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    auto c = [](std::string id, std::int64_t up, std::int64_t down, bool node, std::string process) {
        return ConnectionInfo{std::move(id), up, down, node, std::move(process)};
    };
    struct Step {
        int atMs;
        std::vector<ConnectionInfo> reading;
        std::int64_t connections, up, down, upRate, downRate, bypass;
        std::vector<std::string> processes;
    };
    // The fifth step's totals stop at this maximum. Over its 1000 ms interval the expected rate is
    // max / 1000 * 1000, the maximum rounded down to a multiple of a thousand.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // At 2000 only a, which goes through the node, is counted: 2000 up, 8000 down. The game's b
    // bypasses the node and counts as bypass, and the browser's c counts nowhere. At 4000, a grew
    // by 4000 and d is new with 1000, counted once though listed twice. Upload is then 2000 + 4000
    // + 1000 = 7000, and its rate is 5000 bytes over 2 s, or 2500 per second. At 6000, d fell to
    // 500: a drop adds nothing, and its empty process name is not listed.
    std::vector<Step> steps = {
        // The game through the node, the game's own connection around it, a browser. The first
        // reading has no interval before it: its bytes count, but give no rate.
        {2000, {c("a", 2000, 8000, true, "cs2.exe"), c("b", 5, 5, false, "cs2.exe"), c("c", 9, 9, false, "browser")},
         1, 2000, 8000, 0, 0, 1, {"cs2.exe"}},
        // a grows, d is new; the same id twice counts once.
        {4000, {c("a", 6000, 8000, true, "cs2.exe"), c("d", 1000, 0, true, "csgo.exe"), c("d", 1000, 0, true, "csgo.exe")},
         2, 7000, 8000, 2500, 0, 0, {"cs2.exe", "csgo.exe"}},
        // a closed; d's counts went down: nothing carried; totals stay.
        {6000, {c("d", 500, 0, true, "")}, 1, 7000, 8000, 0, 0, 0, {}},
        // Nothing at all.
        {8000, {}, 0, 7000, 8000, 0, 0, 0, {}},
        // Absurd counts saturate instead of wrapping.
        {9000, {c("e", max, max, true, "cs2.exe"), c("f", max, 1, true, "cs2.exe")}, 2, max, max, max / 1000 * 1000,
         max / 1000 * 1000, 0, {"cs2.exe"}},
    };
    std::vector<ConnectionInfo> many;
    // Forty new connections carry no bytes. Totals stay at the maximum, rates are 0, and only the
    // first 16 process names, in reading order, are kept.
    for (int i = 0; i < 40; ++i) many.push_back(c("m" + std::to_string(i), 0, 0, true, "p" + std::to_string(100 + i)));
    std::vector<std::string> first16;
    for (int i = 0; i < 16; ++i) first16.push_back("p" + std::to_string(100 + i));
    steps.push_back({10000, many, 40, max, max, 0, 0, 0, first16});  // the list of names stays short
    for (const Step& s : steps) {
        const auto f = meter.add(s.reading, at(s.atMs));
        EXPECT_TRUE(f.known);
        EXPECT_EQ(f.connections, s.connections) << s.atMs;
        EXPECT_EQ(f.uploadBytes, s.up) << s.atMs;
        EXPECT_EQ(f.downloadBytes, s.down) << s.atMs;
        EXPECT_EQ(f.uploadRate, s.upRate) << s.atMs;
        EXPECT_EQ(f.downloadRate, s.downRate) << s.atMs;
        EXPECT_EQ(f.bypassConnections, s.bypass) << s.atMs;
        EXPECT_EQ(f.processes, s.processes) << s.atMs;
    }
}

TEST(TunnelControl, TunRightsAreReadFromTheCoresOutput) {
    // True only where a TUN interface or adapter could not be set up for lack of rights, in any
    // letter case. A denied config read, a taken port, an adapter that already exists, or a bare
    // "operation not permitted" on write all give false.
    const std::pair<const char*, bool> cases[] = {
        {"FATAL[0000] start service: initialize inbound/tun[tun-in]: configure tun interface: Access is denied.", true},
        {"FATAL[0004] start service: start inbound/tun[tun-in]: configure tun interface: operation not permitted", true},
        {"FATAL[0000] start service: initialize inbound/tun[0]: configure tun interface: permission denied", true},
        {"open /dev/net/tun: operation not permitted", true},
        {"create wintun adapter: ACCESS IS DENIED", true},
        {"FATAL[0000] read config at C:\\x\\zelnor_singbox_config.json: open: Access is denied.", false},
        {"FATAL[0000] start service: start clash-api: listen tcp 127.0.0.1:9090: bind: address already in use", false},
        {"FATAL[0000] start service: configure tun interface: Cannot create a file when that file already exists.", false},
        {"write: operation not permitted", false},
        {"", false},
    };
    for (const auto& [output, lacks] : cases) EXPECT_EQ(core::lacksTunRights(output), lacks) << output;
}

// The watchdog's table: what cannot be mended, what a changed start mends, and the rest.
TEST(TunnelControl, CoreEndsAreClassifiedByTheirOutput) {
    // A leading exit status does not change the kind. Deprecation and removal notices count as
    // config, as do decode and resolver errors. Kills, panics and connection errors give "".
    const std::pair<const char*, const char*> cases[] = {
        {"FATAL[0000] start service: initialize inbound/tun[tun-in]: configure tun interface: Access is denied.", "rights"},
        {"exit status 1: FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: operation not permitted", "rights"},
        {"FATAL[0000] decode config at /tmp/c.json: outbounds[0]: json: unknown field \"bogus\"", "config"},
        {"FATAL[0000] read config at C:\\x\\zelnor_singbox_config.json: open: Access is denied.", "config"},
        {"FATAL[0000] decode config at c.json: route.rules[0]: outbound not found: node", "config"},
        {"FATAL[0000] start service: start clash-api: external controller listen error: listen tcp 127.0.0.1:9090: bind", "port-taken"},
        {"FATAL[0000] start service: start clash-api: listen tcp 127.0.0.1:9090: bind: address already in use", "port-taken"},
        {"FATAL[0000] start service: configure tun interface: Cannot create a file when that file already exists.", "adapter-busy"},
        {"FATAL[0000] start inbound/tun[tun-in]: configure tun interface: device or resource busy", "adapter-busy"},
        // A release's stops on what it deprecated or removed, as its last line or its error line.
        {"exit status 1: FATAL[0000] to continuing using this feature, set environment variable "
         "ENABLE_DEPRECATED_LEGACY_DNS_SERVERS=true", "config"},
        {"ERROR[0000] legacy DNS servers is deprecated in sing-box 1.12.0 and will be removed in sing-box 1.14.0, "
         "checkout documentation for migration: https://sing-box.sagernet.org/migration/", "config"},
        {"FATAL[0000] decode config at c.json: inbounds[0]: legacy tun address fields are deprecated in sing-box "
         "1.10.0 and removed in sing-box 1.12.0, checkout documentation for migration", "config"},
        {"FATAL[0000] initialize outbound[zelnor-gaming-node]: missing domain resolver for domain server address", "config"},
        {"signal: killed", ""},
        {"exit status 2: panic: runtime error: invalid memory address or nil pointer dereference", ""},
        {"ERROR[0012] outbound/hysteria2[gaming-node]: connection reset by peer", ""},
        {"", ""},
    };
    for (const auto& [output, kind] : cases) EXPECT_EQ(core::classifyCoreEnd(output), kind) << output;
    // Rights, config and a missing core are the kinds that a restart cannot mend. A taken port, a
    // busy adapter, an unknown end and "not-ready" are not.
    for (const char* kind : {"rights", "config", "core-missing"}) EXPECT_TRUE(core::cannotBeMendedByRestart(kind)) << kind;
    for (const char* kind : {"port-taken", "adapter-busy", "", "not-ready"}) EXPECT_FALSE(core::cannotBeMendedByRestart(kind)) << kind;
}

// The client against the stand-in's interface: the secret is sent and checked, the game's
// connections and the delay come through, and the bad answers give no figure.
TEST(TunnelControl, TheClientReadsTheStandInCore) {
    CoreWithControl core;
    // The fake core's default list holds two connections; the second is cs2.exe through the node.
    auto listing = core.client().connections(kNode);
    ASSERT_TRUE(listing.has_value()) << listing.error().message();
    ASSERT_EQ(listing->size(), 2u);
    EXPECT_EQ((*listing)[1].process, "cs2.exe");
    EXPECT_TRUE((*listing)[1].viaNode);
    EXPECT_FALSE((*listing)[0].viaNode);

    // The ? and & of this URL must reach the core percent-encoded inside the url parameter, as the
    // log check below shows.
    const auto delay = core.client().delay(kNode, "https://check.example/generate_204?a=1&b=2");
    EXPECT_EQ(delay.verdict, Verdict::Carried) << delay.why;
    EXPECT_EQ(delay.ms, 48);
    EXPECT_EQ(core.client().delay("no-such-outbound", "https://check.example/").verdict, Verdict::None);

    // A wrong secret gives no list and None, so a refused request never counts as a failed node.
    EXPECT_FALSE(core.client("wrong-secret").connections(kNode).has_value());
    EXPECT_EQ(core.client("wrong-secret").delay(kNode, "https://check.example/").verdict, Verdict::None);

    const std::string requests = core.requests();
    // The log records each request line followed by the bearer value that the request carried.
    const std::string bearer = " Bearer " + core.access.secret + "\n";
    EXPECT_NE(requests.find("GET /connections" + bearer), std::string::npos) << requests;
    EXPECT_NE(requests.find("GET /proxies/zelnor-gaming-node/delay?url=https%3A%2F%2Fcheck.example%2Fgenerate_204%3Fa%3D1%26b%3D2"
                            "&timeout=2000" + bearer),
              std::string::npos)
        << requests;
}

TEST(TunnelControl, AnswersThatAreNotFiguresGiveNone) {
    struct Case {
        const char* control;
        const char* delay;
        Verdict verdict;
        bool listed;
    };
    // The control modes "failing" and "malformed" give no list, while "huge" still gives one. The
    // delay modes "fail" and "timeout" give Failed.
    const Case cases[] = {
        {"failing", "", Verdict::None, false},
        {"malformed", "", Verdict::None, false},
        // Its list is whole before the padding that makes it large.
        {"huge", "fail", Verdict::Failed, true},
        {"", "timeout", Verdict::Failed, true},
    };
    for (const Case& c : cases) {
        // These settings reach only this core's launch.
        CoreWithControl core({{"FAKE_SING_BOX_CONTROL", c.control}, {"FAKE_SING_BOX_DELAY", c.delay}});
        const bool listed = core.client().connections(kNode).has_value();
        EXPECT_EQ(listed, c.listed) << c.control;
        EXPECT_EQ(core.client().delay(kNode, "https://check.example/").verdict, c.verdict) << c.control << c.delay;
    }
    // A core that does not answer in time.
    CoreWithControl slow({{"FAKE_SING_BOX_CONTROL", "slow"}, {"FAKE_SING_BOX_CONTROL_DELAY_MS", "60000"}});
    // The core holds its answers for 60 s, past the client's 2000 ms timeout, so no list comes
    // back.
    EXPECT_FALSE(slow.client().connections(kNode).has_value());
}

// The list of a machine whose every connection crosses the TUN, over HTTP: far past the old
// 2 MiB cap, read to its end; a list cut or spoiled halfway gives the connections before it.
TEST(TunnelControl, LongAndBrokenListsGiveTheFiguresThatCanBeRead) {
    {
        // readConnections hands each connection to the callback as it is read. Its value tells
        // whether the list was read to its end.
        CoreWithControl core(std::vector<std::pair<const char*, std::string>>{{"FAKE_SING_BOX_CONNECTIONS_COUNT", "10000"}});
        std::size_t read = 0, viaNode = 0;
        auto whole = core.client().readConnections(kNode, [&](const core::ConnectionView& c) {
            ++read;
            viaNode += c.viaNode;
        });
        ASSERT_TRUE(whole.has_value()) << whole.error().message();
        EXPECT_TRUE(*whole);
        EXPECT_EQ(read, 10000u);
        EXPECT_EQ(viaNode, 1u);
    }
    // The folder outlives each core, which reads its list from the file inside it.
    TempDir dir;
    const std::string game = conn("g", "5", "6", R"(["zelnor-gaming-node"])");
    std::string others;
    for (int i = 0; i < 3000; ++i) others += "," + conn("d" + std::to_string(i), "1", "1", R"(["direct"])", R"("/usr/bin/b")");
    // The spoiled body puts a bad entry after the game and 3000 others, followed by 3000 more. The
    // cut body stops halfway through the others and never closes its brackets.
    const std::pair<std::string, bool> bodies[] = {
        {R"({"connections":[)" + game + others + R"(,{"id":7})" + others + "]}", false},  // spoiled halfway
        {R"({"connections":[)" + game + others.substr(0, others.size() / 2), false},      // cut halfway
    };
    for (const auto& [body, whole] : bodies) {
        writeFile(dir / "connections.json", body);
        CoreWithControl core(
            std::vector<std::pair<const char*, std::string>>{{"FAKE_SING_BOX_CONNECTIONS", (dir / "connections.json").string()}});
        std::size_t viaNode = 0, read = 0;
        auto r = core.client().readConnections(kNode, [&](const core::ConnectionView& c) {
            ++read;
            viaNode += c.viaNode;
        });
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(*r, whole);
        EXPECT_EQ(viaNode, 1u);
        // The upper bound of 3001 is the game plus the first 3000 others. The range allows for how
        // much of a broken list is read before the break.
        EXPECT_GE(read, 1000u);
        EXPECT_LE(read, 3001u);
    }
}

// Nobody looks, nothing is fetched: the connection list is read only for a look, the health
// check goes on regardless, and figures nobody looks at go.
TEST(TunnelControl, TheListIsReadOnlyWhileSomeoneLooks) {
    CoreWithControl core;
    // Counts how often a request appears in the core's log. Searching again from at + 1 finds each
    // occurrence once.
    auto count = [&](const std::string& what) {
        const std::string log = core.requests();
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    core::TunnelWatch::Options o;
    o.controller = core.access.controller;
    o.secret = core.access.secret;
    o.nodeTag = kNode;
    o.testUrl = "https://check.example/";
    o.gameProcesses = {"cs2.exe"};
    // Short intervals keep the waits below brief.
    o.pollInterval = 20ms;
    o.checkInterval = 5ms;
    auto watch = core::TunnelWatch::start(o);
    // Without a look the delay checks still run, yet the list is never fetched and the traffic
    // figures stay unknown.
    ASSERT_TRUE(eventually([&] { return count("GET /proxies/") >= 3; }));
    EXPECT_EQ(count("GET /connections"), 0u);
    EXPECT_FALSE(watch->figures().traffic.known);

    // A look brings a reading, and the game's connection in it.
    ASSERT_TRUE(eventually([&] {
        watch->look();
        return watch->figures().traffic.connections == 1;
    }));
    EXPECT_GE(count("GET /connections"), 1u);

    // No more looks: the figures go, and the list is not read again while the checks go on.
    ASSERT_TRUE(eventually([&] { return !watch->figures().traffic.known; }));
    // Once looks stop, the figures go unknown. After that, three more checks must pass with no new
    // list request.
    const std::size_t read = count("GET /connections");
    const std::size_t checks = count("GET /proxies/");
    ASSERT_TRUE(eventually([&] { return count("GET /proxies/") >= checks + 3; }));
    EXPECT_EQ(count("GET /connections"), read);
    watch->stop();
    watch->waitFinished();
}

#ifndef _WIN32
// A proxy named by the environment never sees the control interface's requests or secret.
TEST(TunnelControl, RequestsNeverGoThroughAProxy) {
    // A listening loopback socket plays the proxy and never accepts. Its port is chosen by the
    // system from the zeroed address and read back with getsockname.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    // The core starts before the proxy variables are set, so only the client's requests run under
    // them. no_proxy and NO_PROXY are removed so that nothing exempts loopback.
    CoreWithControl core;
    ScopedEnv http("http_proxy", proxy), all("ALL_PROXY", proxy), none("no_proxy", std::nullopt),
        noneUpper("NO_PROXY", std::nullopt);
    auto listing = core.client().connections(kNode);
    EXPECT_TRUE(listing.has_value()) << listing.error().message();
    const auto delay = core.client().delay(kNode, "https://check.example/");
    EXPECT_EQ(delay.verdict, Verdict::Carried) << delay.why;

    // Nothing reached the proxy: its backlog is empty.
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // On the non-blocking socket, accept fails at once when no connection is waiting, so any
    // request that reached the proxy would show up here.
    const int c = ::accept(fd, nullptr, nullptr);
    EXPECT_LT(c, 0);
    if (c >= 0) ::close(c);
    ::close(fd);
}
#endif

// The explanations name the release and what to do, and carry nothing the page would take as
// the start of a technical cause (Latin words, ": "), so it shows them whole.
TEST(TunnelControl, ReleaseExplanationsNameTheVersionInPlainPersian) {
    for (const std::string& text : {core::coreTooOldText("1.10.7"), core::configRefusedText("1.13.2"),
                                    core::configRefusedText("")}) {
        EXPECT_EQ(text.find(": "), std::string::npos) << text;
        bool latinPair = false;
        // Two ASCII letters in a row count as a Latin word. Under the default C locale isalpha
        // treats no byte of a Persian letter as a letter, and the digits and dots of a version are
        // not letters either.
        for (std::size_t i = 0; i + 1 < text.size(); ++i)
            latinPair |= std::isalpha(static_cast<unsigned char>(text[i])) && std::isalpha(static_cast<unsigned char>(text[i + 1]));
        EXPECT_FALSE(latinPair) << text;
    }
    EXPECT_NE(core::coreTooOldText("1.10.7").find("1.10.7"), std::string::npos);
    // The too-old text names 1.11.0 as well as the version it was given.
    EXPECT_NE(core::coreTooOldText("1.10.7").find("1.11.0"), std::string::npos);
    EXPECT_NE(core::configRefusedText("1.13.2").find("1.13.2"), std::string::npos);
    // An empty version puts a fixed word where the number would go.
    EXPECT_NE(core::configRefusedText("").find("نامشخص"), std::string::npos);
}
