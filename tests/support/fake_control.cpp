#include "fake_control.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using Socket = SOCKET;
// Compared with what socket and accept return to spot a failed call on either platform.
constexpr Socket kNoSocket = INVALID_SOCKET;
inline void closeSocket(Socket s) { ::closesocket(s); }
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using Socket = int;
constexpr Socket kNoSocket = -1;
inline void closeSocket(Socket s) { ::close(s); }
#endif

using json = nlohmann::json;

namespace fake {
namespace {

// An unset variable and one set to the empty string both come back as "", so every switch treats
// them alike.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct Setup {
    std::string secret;
    std::string nodeTag;
    std::set<std::string> tags;
    std::vector<std::string> gameProcesses;
    // Taken when startControl builds the Setup, before the FAKE_SING_BOX_READY_MS wait, so the
    // generated counters also grow during that wait.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// A missing or unreadable file gives an empty string, which answer still serves with status 200.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Undoes form encoding: "a%2Fb+c" becomes "a/b c". A '%' without two hex digits after it is copied
// as it stands.
std::string decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// Splits on '&' and then on the first '='; a pair without '=' maps to "", and a repeated name
// keeps its last value, so "timeout=5&timeout=9" gives timeout "9".
std::map<std::string, std::string> query(const std::string& q) {
    std::map<std::string, std::string> out;
    std::stringstream ss(q);
    std::string pair;
    while (std::getline(ss, pair, '&')) {
        const auto eq = pair.find('=');
        out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
    }
    return out;
}

struct Answer {
    int status = 200;
    std::string body;
};

// Only the id, process path, outbound and counters vary; the metadata is fixed, and chains holds
// just the one outbound.
json connection(const std::string& id, const std::string& process, const std::string& outbound, long long up,
                long long down) {
    return {{"id", id},
            {"metadata",
             {{"network", "udp"}, {"type", "tun/tun-in"}, {"sourceIP", "172.19.0.1"}, {"destinationIP", "203.0.113.50"},
              {"sourcePort", "50000"}, {"destinationPort", "27015"}, {"host", ""}, {"dnsMode", "normal"},
              {"processPath", process}}},
            {"upload", up},
            {"download", down},
            {"start", "2024-01-01T00:00:00Z"},
            {"chains", json::array({outbound})},
            {"rule", "process_name => route(" + outbound + ")"},
            {"rulePayload", ""}};
}

// FAKE_SING_BOX_CONNECTIONS_COUNT=<n>: n connections in all, as a busy machine has them
// while every packet crosses the TUN: the game's one through the node, the rest direct, each
// of about the size the core writes. Made by hand, so that a large list costs the stand-in
// little of the CPU a benchmark measures beside it.
std::string manyConnections(const Setup& s, long long count, long long ms) {
    const std::string game = env("FAKE_SING_BOX_GAME");
    std::string out = R"({"downloadTotal":)" + std::to_string(ms * 45) + R"(,"uploadTotal":)" + std::to_string(ms * 12) +
                      R"(,"connections":[)";
    // About 480 bytes per entry, so the string grows without reallocating even for large counts.
    out.reserve(static_cast<std::size_t>(count) * 480 + 128);
    char id[40];
    for (long long i = 0; i < count; ++i) {
        // Only the first entry can be the game's, and only when the configuration named game
        // processes.
        const bool isGame = i == 0 && game != "absent" && !s.gameProcesses.empty();
        const std::string outbound = isGame && game != "bypass" ? s.nodeTag : "direct";
        // As JSON has it: the backslashes escaped.
        const std::string process = isGame ? "C:\\\\Games\\\\" + s.gameProcesses.front()
                                           : "/usr/lib/browser/browser-" + std::to_string(i % 7) + " (1000)";
        // The 24-character prefix plus 12 zero-padded digits fits the 40-byte buffer; entry 0 gets
        // id ...000000000001.
        std::snprintf(id, sizeof id, "c0ffee00-0000-4000-8000-%012lld", i + 1);
        if (i > 0) out += ',';
        out += R"({"id":")";
        out += id;
        out += R"(","metadata":{"network":"tcp","type":"tun/tun-in","sourceIP":"172.19.0.1","destinationIP":"203.0.113.)";
        out += std::to_string(i % 250);
        out += R"(","sourcePort":")" + std::to_string(10000 + i % 50000);
        out += R"(","destinationPort":"443","inboundIP":"","inboundPort":"0","inboundName":"tun-in","inboundUser":"",)"
               R"("host":"cdn)" + std::to_string(i % 97) + R"(.example.net","dnsMode":"normal","processPath":")";
        out += process;
        // Counters rise with elapsed ms plus the entry's index, so each entry's totals differ: at
        // ms = 1000 the game's entry uploads 10000 and a browser entry 5 uploads 1005.
        out += R"("},"upload":)" + std::to_string(ms * (isGame ? 10 : 1) + i) + R"(,"download":)" +
               std::to_string(ms * (isGame ? 40 : 3) + i);
        out += R"(,"start":"2024-01-01T00:00:00.000000000Z","chains":[")" + outbound +
               R"x("],"rule":"process_name=[browser] => route(direct)","rulePayload":""})x";
    }
    out += R"(],"memory":1048576})";
    return out;
}

// Without a connections file: the game's processes send 10 kB/s and receive 40 kB/s through
// the node, beside a browser that goes direct.
std::string generatedConnections(const Setup& s) {
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.started).count();
    // A count here takes the hand-built path; the JSON-built path below is used only without it.
    if (auto count = env("FAKE_SING_BOX_CONNECTIONS_COUNT"); !count.empty()) return manyConnections(s, std::atoll(count.c_str()), ms);
    const std::string game = env("FAKE_SING_BOX_GAME");
    json list = json::array();
    // At ms = 2000 this browser entry reports upload 4000 and download 10000, while the totals
    // report 24000 and 90000.
    list.push_back(connection("c0ffee00-0000-4000-8000-000000000001", "/usr/bin/browser (1000)", "direct", ms * 2, ms * 5));
    if (game != "absent" && !s.gameProcesses.empty()) {
        const std::string outbound = game == "bypass" ? "direct" : s.nodeTag;
        list.push_back(connection("c0ffee00-0000-4000-8000-000000000002", "C:\\Games\\" + s.gameProcesses.front(), outbound,
                                  ms * 10, ms * 40));
    }
    return json{{"downloadTotal", ms * 45}, {"uploadTotal", ms * 12}, {"connections", list}, {"memory", 1 << 20}}.dump();
}

Answer answer(const Setup& s, const std::string& method, const std::string& target, const std::string& authorization) {
    // The log line is written before the delay and the secret check, so rejected requests are
    // logged too; the static mutex keeps lines from concurrent connection threads whole.
    if (auto log = env("FAKE_SING_BOX_REQUEST_LOG"); !log.empty()) {
        static std::mutex m;
        std::lock_guard lock(m);
        std::ofstream(log, std::ios::app | std::ios::binary) << method << " " << target << " " << authorization << "\n";
    }
    const std::string mode = env("FAKE_SING_BOX_CONTROL");
    if (mode == "slow") {
        const std::string ms = env("FAKE_SING_BOX_CONTROL_DELAY_MS");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms.empty() ? 3000 : std::atoll(ms.c_str())));
    }
    // The secret is checked before failing mode and the method, so a wrong secret gets 401
    // whatever the mode.
    if (!s.secret.empty() && authorization != "Bearer " + s.secret) return {401, R"({"message":"Unauthorized"})"};
    if (mode == "failing") return {500, R"({"message":"internal error"})"};
    if (method != "GET") return {405, ""};

    const auto qm = target.find('?');
    const std::string path = target.substr(0, qm);
    const auto params = query(qm == std::string::npos ? "" : target.substr(qm + 1));
    if (path == "/connections") {
        if (mode == "malformed") return {200, R"({"connections":[{"id":"x","upload":"12","download":3}]})"};
        // 3 << 20 is 3145728 bytes of padding inside an otherwise valid body.
        if (mode == "huge") return {200, R"({"connections":[],"pad":")" + std::string(3 << 20, 'x') + "\"}"};
        if (auto file = env("FAKE_SING_BOX_CONNECTIONS"); !file.empty()) return {200, readFile(file)};
        return {200, generatedConnections(s)};
    }
    const std::string prefix = "/proxies/";
    const std::string suffix = "/delay";
    // The size check requires a non-empty tag between the prefix and the suffix, so
    // "/proxies//delay" falls through to 404.
    if (path.starts_with(prefix) && path.ends_with(suffix) && path.size() > prefix.size() + suffix.size()) {
        // The tag is percent-decoded: "/proxies/node%20a/delay" looks up the tag "node a" among
        // the outbound tags.
        const std::string tag = decode(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
        if (!s.tags.contains(tag)) return {404, R"({"message":"Resource not found"})"};
        auto timeout = params.find("timeout");
        char* end = nullptr;
        // strtol leaves end at the first non-digit, so "50ms" fails the *end check and becomes
        // 400, as do a missing or empty value and anything outside 0 to 32767.
        const long t = timeout == params.end() ? -1 : std::strtol(timeout->second.c_str(), &end, 10);
        if (timeout == params.end() || timeout->second.empty() || *end != '\0' || t < 0 || t > 32767)
            return {400, R"({"message":"Body invalid"})"};
        if (mode == "malformed") return {200, R"({"delay":"fast"})"};
        const std::string delay = env("FAKE_SING_BOX_DELAY");
        if (delay == "fail") return {503, R"({"message":"An error occurred in the delay test"})"};
        if (delay == "timeout") return {504, R"({"message":"Timeout"})"};
        const std::string ms = env("FAKE_SING_BOX_DELAY_MS");
        return {200, json{{"delay", ms.empty() ? 48 : std::atoi(ms.c_str())}}.dump()};
    }
    return {404, "404 page not found\n"};
}

// Statuses without a case here, such as 500 from failing mode, take the default text.
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Internal Server Error";
    }
}

// Whether the control interface serves, and has answered a first request: a core's timed end
// counts from when the client has seen it ready, however slowly it started.
std::mutex askedMu;
std::condition_variable askedCv;
bool serving = false, asked = false;

void serve(Socket c, const Setup& s) {
    std::string request;
    char buf[4096];
    // Reads until the end of the headers or 64 KiB; any request body is never read, since answer
    // looks only at the request line and Authorization.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const int n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream in(request);
    std::string method, target, version, line, authorization;
    in >> method >> target >> version;
    std::getline(in, line);
    while (std::getline(in, line) && line != "\r" && !line.empty()) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Header names are compared lowercased; the value keeps everything after the colon and its
        // leading spaces.
        if (name == "authorization") authorization = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    const Answer a = answer(s, method, target, authorization);
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + a.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
        const int n = ::send(c, out.data() + sent, static_cast<int>(out.size() - sent), 0);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // Responses say Connection: close, so each connection carries exactly one request.
    closeSocket(c);
    {
        std::lock_guard l(askedMu);
        // Set only after the reply went out and the socket closed, so a waiter wakes once the
        // client could have read the first answer.
        asked = true;
    }
    askedCv.notify_all();
}

}  // namespace

// Returns "" both when it serves and when there is nothing to serve; a non-empty result is the
// text the caller reports as the core's fatal error.
std::string startControl(const json& config) {
    auto exp = config.find("experimental");
    if (exp == config.end() || !exp->contains("clash_api")) return "";
    const json& api = (*exp)["clash_api"];
    const std::string controller = api.value("external_controller", "");
    if (controller.empty() || env("FAKE_SING_BOX_CONTROL") == "absent") return "";

    auto setup = std::make_shared<Setup>();
    setup->secret = api.value("secret", "");
    for (const json& o : config.value("outbounds", json::array())) {
        const std::string tag = o.value("tag", "");
        setup->tags.insert(tag);
        // With several hysteria2 outbounds the last one's tag becomes the node's.
        if (o.value("type", "") == "hysteria2") setup->nodeTag = tag;
    }
    for (const json& r : config.value("route", json::object()).value("rules", json::array())) {
        // Only the first rule routing to the node that names processes supplies the game
        // processes; later such rules are ignored.
        if (r.value("outbound", "") == setup->nodeTag && r.contains("process_name")) {
            for (const json& p : r["process_name"]) setup->gameProcesses.push_back(p.get<std::string>());
            break;
        }
    }

    const std::string error = "start service: start clash-api: external controller listen error: listen tcp " + controller;
    // The first start creates the file and fails; a later start finds it and serves, as when the
    // port is freed.
    if (auto taken = env("FAKE_SING_BOX_PORT_TAKEN"); !taken.empty() && !std::ifstream(taken)) {
        std::ofstream(taken) << "taken";
        return error + ": bind: address already in use";
    }
    const auto colon = controller.rfind(':');
    if (colon == std::string::npos) return error + ": missing port in address";
    if (auto ready = env("FAKE_SING_BOX_READY_MS"); !ready.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ready.c_str())));
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    Socket l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(std::atoi(controller.substr(colon + 1).c_str())));
    // A host that is not a dotted IPv4 address makes inet_pton fail, reported with the same
    // "address already in use" text as a failed bind.
    if (l == kNoSocket || ::inet_pton(AF_INET, controller.substr(0, colon).c_str(), &a.sin_addr) != 1 ||
        ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 64) != 0) {
        return error + ": bind: address already in use";
    }
    {
        std::lock_guard lock(askedMu);
        // Set only after listen succeeds, so waitUntilAsked blocks only when a first answer can
        // come.
        serving = true;
    }
    // The acceptor holds the shared Setup for the life of the process; each connection gets its
    // own thread, so slow mode delays one request without holding up the others.
    std::thread([l, setup] {
        for (;;) {
            Socket c = ::accept(l, nullptr, nullptr);
            if (c == kNoSocket) continue;
            std::thread([c, setup] { serve(c, *setup); }).detach();
        }
    }).detach();
    return "";
}

void waitUntilAsked() {
    std::unique_lock l(askedMu);
    // Returns at once when serving was never set, and otherwise once any connection has been
    // answered, including when that happened before this call.
    askedCv.wait(l, [] { return !serving || asked; });
}

}  // namespace fake
