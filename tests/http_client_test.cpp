#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "account_support.h"
#include "platform/http.h"

using namespace zelnor;
using namespace std::chrono_literals;
using account_test::EnvVar;
using account_test::Stub;

namespace {

// A loopback TCP server that takes one connection, keeps what arrives before the
// first blank line, sends `reply` (if any) and holds the connection until it ends.
class RawServer {
public:
    explicit RawServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        {
            std::lock_guard g(mu_);
            done_ = true;
            cv_.notify_all();
        }
        thread_.join();
        ::close(fd_);
    }
    std::string received() {
        std::lock_guard g(mu_);
        return received_;
    }
    int port = 0;

private:
    void serve() {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (!reply_.empty()) {
            std::string in;
            char buf[4096];
            while (in.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard g(mu_);
                received_ = in;
            }
            (void)::write(c, reply_.data(), reply_.size());
        }
        std::unique_lock l(mu_);
        cv_.wait_for(l, 10s, [this] { return done_; });
        ::close(c);
    }
    int fd_ = -1;
    std::string reply_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::string received_;
};

platform::HttpRequest get(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    platform::HttpRequest r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
}

}  // namespace

TEST(HttpClient, FollowsRedirectsReportsTheStatusAndReadsTheWholeBody) {
    Stub stub;
    const std::string big(3 << 20, 'x');
    stub.on("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 302); });
    stub.answer("/new", 500, big, "text/plain");
    auto client = platform::makeHttpClient({.overall = 5s});
    auto r = client->send(get(stub.origin() + "/old"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body.size(), big.size());
    EXPECT_FALSE(r->bodyError);
    ASSERT_EQ(stub.seen().size(), 2u);
    EXPECT_EQ(stub.seen()[1].path, "/new");
}

TEST(HttpClient, SendsThePostBodyAndHeadersAsGiven) {
    Stub stub;
    stub.answer("/p", 200, "ok");
    auto client = platform::makeHttpClient({});
    auto req = get(stub.origin() + "/p", {{"Content-Type", "application/json"}, {"X-Tab", "a\tb"}});
    req.method = "POST";
    req.body = R"({"phone":"1"})";
    auto r = client->send(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
    auto seen = stub.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, R"({"phone":"1"})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("X-Tab"), "a\tb");
}

TEST(HttpClient, RefusesControlCharactersInHeaderValuesBeforeSending) {
    Stub stub;
    stub.answer("/p", 200, "ok");
    auto client = platform::makeHttpClient({.overall = 2s});
    for (const char* value : {"a\nb", "a\rb", "a\r\nX-Injected: 1", "\x01", "a\x7f", "tail\n"}) {
        auto r = client->send(get(stub.origin() + "/p", {{"Authorization", value}}));
        ASSERT_FALSE(r) << value;
        EXPECT_NE(r.error().message().find("Authorization"), std::string::npos) << r.error().message();
    }
    EXPECT_TRUE(stub.seen().empty());
}

TEST(HttpClient, OverallLimitBeforeTheHeadersFailsTheRequestAndDuringTheBodyFailsTheBody) {
    Stub stub;
    stub.on("/silent", [&](const httplib::Request&, httplib::Response& res) {
        stub.waitForRelease();
        res.set_content("late", "text/plain");
    });
    stub.on("/trickle", [&](const httplib::Request&, httplib::Response& res) {
        // A type that is sent uncompressed, so that the first part leaves at once.
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
            sink.write("{\"success\":", 11);
            stub.waitForRelease();
            sink.done();
            return true;
        });
    });
    auto client = platform::makeHttpClient({.overall = 300ms});

    auto silent = client->send(get(stub.origin() + "/silent"));
    ASSERT_FALSE(silent);
    EXPECT_FALSE(silent.error().message().empty());

    auto trickle = client->send(get(stub.origin() + "/trickle"));
    ASSERT_TRUE(trickle) << trickle.error().message();
    EXPECT_EQ(trickle->status, 200);
    EXPECT_TRUE(trickle->bodyError);
    EXPECT_EQ(trickle->body, "{\"success\":");
}

TEST(HttpClient, ConnectionFailuresAreNotDelivered) {
    auto client = platform::makeHttpClient({.overall = 2s});
    for (std::string url : {account_test::closedOrigin() + "/x", std::string("http://bad host/"), std::string("ftp://127.0.0.1/")}) {
        auto r = client->send(get(url));
        ASSERT_FALSE(r) << url;
        EXPECT_FALSE(r.error().message().empty());
    }
}

TEST(HttpClient, TlsHandshakeHasALimitOfItsOwn) {
    RawServer silent("");  // accepts the connection, never answers the TLS hello
    auto client = platform::makeHttpClient({.tlsHandshake = 200ms});
    auto r = client->send(get("https://127.0.0.1:" + std::to_string(silent.port) + "/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "TLS handshake timed out after 200 ms");
}

TEST(HttpClient, UsesTheProxyOfTheEnvironment) {
    RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
    EnvVar http("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port)).c_str());
    EnvVar none("no_proxy", nullptr);
    EnvVar noneUpper("NO_PROXY", nullptr);
    auto client = platform::makeHttpClient({.overall = 5s});
    auto r = client->send(get("http://service.invalid/api/client/bootstrap?token=a"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "proxied");
    EXPECT_TRUE(proxy.received().starts_with("GET http://service.invalid/api/client/bootstrap?token=a HTTP/1.1\r\n"))
        << proxy.received();
}
