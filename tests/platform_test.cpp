#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socklen_t = int;
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "network/latency.h"
#include "platform/tcp.h"
#include "platform/registry_memory.h"

using namespace zelnor;
using namespace std::chrono_literals;

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr int ECONNREFUSED_CODE = WSAECONNREFUSED, ENETUNREACH_CODE = WSAENETUNREACH;
void closeSocket(Socket s) { ::closesocket(s); }
Socket nonBlockingSocket() {
    Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
    return s;
}
#else
using Socket = int;
constexpr int ECONNREFUSED_CODE = ECONNREFUSED, ENETUNREACH_CODE = ENETUNREACH;
void closeSocket(Socket s) { ::close(s); }
Socket nonBlockingSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0); }
#endif

void socketsReady() {
#ifdef _WIN32
    static const bool ready = [] {
        WSADATA d;
        return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    (void)ready;
#endif
}

// A listening loopback socket; closed at the end of the test.
struct Listener {
    Socket fd{};
    int port = 0;
    explicit Listener(int family = AF_INET) {
        socketsReady();
        fd = ::socket(family, SOCK_STREAM, 0);
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        ::listen(fd, 16);
        sockaddr_storage s{};
        socklen_t len = sizeof s;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(s).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(s).sin6_port);
    }
    ~Listener() { closeSocket(fd); }
};

// A loopback port where nothing listens, held (bound, never listening) for the whole test: a port
// merely closed again may be taken by another test running at the same time, which then answers.
struct Refuser {
    Socket fd{};
    int port = 0;
    Refuser() {
        socketsReady();
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Refuser() { closeSocket(fd); }
};

// Connects that a listener which never accepts leaves unanswered once its backlog is full; false
// where the stack answers them (a full backlog is refused on Windows itself).
struct Unanswered {
    Listener l;
    std::vector<Socket> fillers;
    Unanswered() {
        ::listen(l.fd, 0);
        for (int i = 0; i < 64; ++i) {
            Socket f = nonBlockingSocket();
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(l.port));
            ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(f);
        }
    }
    ~Unanswered() {
        for (Socket f : fillers) closeSocket(f);
    }
};

}  // namespace

TEST(MeasureLatency, LoopbackAnswersAtOnce) {
    Listener v4;
    auto r = MeasureLatency("127.0.0.1", v4.port, 0ns);  // 0: the default limit
    EXPECT_FALSE(r.error) << r.error->message();
    EXPECT_GE(r.ms, 0);  // how quickly is a benchmark's question, not a test's
    auto named = MeasureLatency("localhost", v4.port, -5s);
    EXPECT_FALSE(named.error);
}

TEST(MeasureLatency, FailuresCarryThePrefixAndMinusOne) {
    const std::string prefix = "خطا در تست تاخیر: ";
    struct Case {
        std::string host;
        std::int64_t port;
    };
    Refuser closed;
    const int closedPort = closed.port;
    // Addresses refused before any I/O: no measurement.
    const Case cases[] = {{"::1", 443}, {"127.0.0.1", 70000}, {"", -1}, {"[::1", 443}};
    for (const auto& c : cases) {
        auto r = MeasureLatency(c.host, c.port, 1500ms);
        EXPECT_EQ(r.ms, -1) << c.host << ":" << c.port;
        ASSERT_TRUE(r.error) << c.host;
        EXPECT_TRUE(r.error->message().starts_with(prefix)) << r.error->message();
        ASSERT_NE(r.error->cause(), nullptr);
    }
    // Ports outside 1..65535 are refused as such, never tried.
    for (std::int64_t port : {0LL, -1LL, 65536LL, 70000LL}) {
        auto r = MeasureLatency("127.0.0.1", port, 1500ms);
        ASSERT_TRUE(r.error) << port;
        ASSERT_NE(r.error->cause(), nullptr);
        EXPECT_NE(r.error->cause()->message().find("invalid port"), std::string::npos) << r.error->message();
    }
    // A refusal is a round trip when it takes a millisecond or more, and a failure below that.
    {
        auto r = MeasureLatency("127.0.0.1", closedPort, 1500ms);
        if (r.error) {
            EXPECT_EQ(r.ms, -1);
            EXPECT_TRUE(r.error->message().starts_with(prefix)) << r.error->message();
            EXPECT_EQ(r.error->kind(), platform::kConnectRefused) << "the refusal is known as one";
        } else {
            EXPECT_GE(r.ms, 1);
            EXPECT_LT(r.ms, 1500);
        }
    }
    // A name without an address is never a latency, however long its lookup took.
    auto named = MeasureLatency("no such host.invalid", 443, 1500ms);
    EXPECT_EQ(named.ms, -1);
    ASSERT_TRUE(named.error);
    EXPECT_TRUE(named.error->message().starts_with(prefix)) << named.error->message();
}

TEST(MeasureLatency, OnlyARefusalByTheHostIsARoundTrip) {
    const Error refused = platform::connectError(ECONNREFUSED_CODE);
    ASSERT_EQ(refused.kind(), platform::kConnectRefused) << refused.message();
    const Error unreachable = platform::connectError(ENETUNREACH_CODE);
    ASSERT_NE(unreachable.kind(), platform::kConnectRefused) << unreachable.message();
    struct Case {
        Result<void> connected;
        std::int64_t elapsedMs;
        std::int64_t ms;  // -1: no measurement
    };
    const Case cases[] = {
        {Result<void>{}, 0, 0},                               // loopback: the callers read 0 as none
        {Result<void>{}, 35, 35},
        {std::unexpected(refused), 35, 35},                   // the host said no: a round trip
        {std::unexpected(refused), 0, -1},                    // under a millisecond: this machine's own answer
        {std::unexpected(refused), 1500, -1},                 // at the limit
        {std::unexpected(unreachable), 5, -1},                // no route, slow only because the machine was busy
        {std::unexpected(Error("lookup game.invalid: Name or service not known")), 40, -1},
        {std::unexpected(Error("connect: i/o timeout")), 1500, -1},
    };
    for (const Case& c : cases) {
        const Latency r = judgeConnect(c.connected, c.elapsedMs, 1500ms);
        const std::string what = (c.connected ? std::string("connected") : c.connected.error().message()) + " after " +
                                 std::to_string(c.elapsedMs) + " ms";
        EXPECT_EQ(r.ms, c.ms) << what;
        EXPECT_EQ(r.error.has_value(), c.ms < 0) << what;
        if (r.error) {
            EXPECT_TRUE(r.error->message().starts_with("خطا در تست تاخیر: ")) << r.error->message();
        }
    }
}

TEST(MeasureLatency, BracketedIpv6Works) {
    Listener v6(AF_INET6);
    auto r = MeasureLatency("[::1]", v6.port, 1s);
    EXPECT_FALSE(r.error) << r.error->message();
}

TEST(MeasureLatency, UnansweredConnectFailsAfterTheLimit) {
    Unanswered target;
    ASSERT_GT(target.l.port, 0);
    auto start = std::chrono::steady_clock::now();
    auto r = MeasureLatency("127.0.0.1", target.l.port, 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    if (!r.error) GTEST_SKIP() << "the stack answered the connect; no unanswered target available";
    EXPECT_EQ(r.ms, -1);
    // A refusal (or an unreachable) below a millisecond is a failure too, but not this test's case.
    if (r.error->message().find("i/o timeout") == std::string::npos)
        GTEST_SKIP() << "the stack refused the connect; no unanswered target available: " << r.error->message();
    EXPECT_GE(took, 290ms) << r.error->message();
}

TEST(MeasureLatencies, EveryTargetKeepsItsOwnResultInOrder) {
    Listener v4, v6(AF_INET6);
    Refuser closed;
    const int closedPort = closed.port;
    Unanswered full;
    enum Expect { Answered, Failed, AnsweredOrFailed };
    struct Case {
        LatencyTarget target;
        Expect expect;
    };
    const Case cases[] = {
        {{"127.0.0.1", v4.port}, Answered},
        {{"[::1]", v6.port}, Answered},
        {{"localhost", v4.port}, Answered},  // a name: looked up aside
        {{"127.0.0.1", 70000}, Failed},
        {{"", -1}, Failed},
        {{"::1", 443}, Failed},               // ambiguous without brackets
        {{"[::1", 443}, Failed},               // malformed
        {{"127.0.0.1", closedPort}, AnsweredOrFailed},  // a refusal that took a millisecond is a round trip
        {{"127.0.0.1", full.l.port}, AnsweredOrFailed},  // unanswered where the kernel drops the connect
        {{"127.0.0.1", v4.port}, Answered},
    };
    std::vector<LatencyTarget> targets;
    for (const Case& c : cases) targets.push_back(c.target);
    // The limit only bounds the unanswered one: a loopback answer on a busy machine can take a while.
    const auto results = MeasureLatencies(targets, 2s);
    ASSERT_EQ(results.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Latency& r = results[i];
        const std::string what = c.target.host + ":" + std::to_string(c.target.port);
        if (r.error) {
            EXPECT_NE(c.expect, Answered) << what << ": " << r.error->message();
            EXPECT_EQ(r.ms, -1) << what;
            EXPECT_TRUE(r.error->message().starts_with("خطا در تست تاخیر: ")) << r.error->message();
        } else {
            EXPECT_NE(c.expect, Failed) << what;
            EXPECT_GE(r.ms, 0) << what;
            EXPECT_LT(r.ms, 2000) << what;
        }
    }
    EXPECT_TRUE(MeasureLatencies({}, 1s).empty());
}

TEST(MemoryRegistry, KeysValuesFailuresAndLog) {
    platform::MemoryRegistry reg;
    using platform::Hive;
    EXPECT_FALSE(reg.open(Hive::CurrentUser, "Software\\X", platform::access::Read));
    {
        auto k = reg.create(Hive::CurrentUser, "Software\\X\\Y", platform::access::AllAccess);
        ASSERT_TRUE(k);
        ASSERT_TRUE((*k)->setString("", "default"));
        ASSERT_TRUE((*k)->setDword("D", 0xFFFFFFFFu));
    }
    EXPECT_TRUE(reg.hasKey(Hive::CurrentUser, "software\\x"));
    auto parent = reg.open(Hive::CurrentUser, "Software\\X", platform::access::Read);
    ASSERT_TRUE(parent);
    EXPECT_EQ((*parent)->subkeyNames().value(), std::vector<std::string>{"y"});
    EXPECT_FALSE((*parent)->setString("v", "no write access"));
    EXPECT_EQ(std::get<std::uint32_t>(*reg.value(Hive::CurrentUser, "Software\\X\\Y", "D")), 0xFFFFFFFFu);

    reg.denyHive(Hive::LocalMachine);
    EXPECT_FALSE(reg.create(Hive::LocalMachine, "SOFTWARE\\Z", platform::access::AllAccess));
    reg.failWrite("Software\\X\\Y", "bad");
    auto k = reg.open(Hive::CurrentUser, "Software\\X\\Y", platform::access::AllAccess);
    EXPECT_FALSE((*k)->setString("bad", "x"));
    EXPECT_EQ(reg.log.front(), "open HKCU\\Software\\X 0x20019");
}
