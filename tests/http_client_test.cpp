/*
 * Tests the HTTP client from platform::makeHttpClient against loopback servers: httplib-based
 * Stubs for ordinary answers and a RawServer that writes bytes exactly as given. The cases cover
 * redirects and the status passed through, request bodies and headers sent as given, and header
 * values with control characters refused before sending. They also cover the overall and
 * TLS-handshake time limits, the proxy from the environment, and the body size cap, whether
 * declared, streamed or reached after decompression. A body sink gets the final answer's body in
 * pieces and can stop the reading. A request that cannot be delivered returns an error; a failure
 * while reading the body still returns the answer, with bodyError set.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "account_support.h"
#include "platform/http.h"

using namespace zelnor;
using namespace std::chrono_literals;
using account_test::EnvVar;
using account_test::Seen;
using account_test::Stub;

namespace {

// A loopback TCP server that takes one connection, keeps what arrives before the
// first blank line, sends `reply` (if any) and holds the connection until it ends.
class RawServer {
public:
    // Binding to port 0 lets the system pick a free loopback port, read back with getsockname into
    // `port`. The serving thread starts only after `port` is set.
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
    // shutdown comes first so that a serve() still blocked in accept can return. Setting done_
    // then releases a serve() that is holding its connection open. Only after both can the thread
    // be joined and the listening socket closed.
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
    // Handles one connection only. With an empty reply it just accepts and holds the connection,
    // which a TLS client sees as a peer that never answers its hello. Otherwise it reads until the
    // blank line that ends the headers or until the peer closes, and stores that for received()
    // under the lock. It then writes the reply and keeps the connection open until the destructor
    // runs or 10 s pass.
    void serve() {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (!reply_.empty()) {
            std::string in;
            char buf[4096];
            // A request body after the blank line is not waited for; only what arrived in the same
            // reads is kept.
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
        // Holding the connection instead of closing it after the reply leaves the client to end
        // its reading by Content-Length or Connection: close.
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

// A request with only the URL and headers filled in; tests that post set the method and body
// afterwards.
platform::HttpRequest get(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    platform::HttpRequest r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
}

}  // namespace

// 3 << 20 is 3 MiB, so reading only part of the body would show as a size mismatch. A 500 reached
// through a redirect must still be delivered as a result with status 500, and the stub must have
// seen both hops.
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
    // A tab is allowed in a header value and must reach the server unchanged, unlike the control
    // characters refused in the next test.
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
    // Each value carries a line break, another control byte, or DEL (0x7f). The send must fail,
    // and its message must name the header so the caller can tell which one was refused.
    for (const char* value : {"a\nb", "a\rb", "a\r\nX-Injected: 1", "\x01", "a\x7f", "tail\n"}) {
        auto r = client->send(get(stub.origin() + "/p", {{"Authorization", value}}));
        ASSERT_FALSE(r) << value;
        EXPECT_NE(r.error().message().find("Authorization"), std::string::npos) << r.error().message();
    }
    // No request from the loop reached the stub.
    EXPECT_TRUE(stub.seen().empty());
}

TEST(HttpClient, OverallLimitBeforeTheHeadersFailsTheRequestAndDuringTheBodyFailsTheBody) {
    Stub stub;
    stub.on("/silent", [&](const httplib::Request&, httplib::Response& res) {
        // Blocks until the stub releases it, so no headers arrive within the client's 300 ms
        // limit.
        stub.waitForRelease();
        res.set_content("late", "text/plain");
    });
    stub.on("/trickle", [&](const httplib::Request&, httplib::Response& res) {
        // A type that is sent uncompressed, so that the first part leaves at once.
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
            // 11 bytes, the exact length of the JSON fragment, so the client gets the headers and
            // part of a body before the stall.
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

    // Here the headers arrived in time, so the same limit running out during the body gives a
    // delivered 200 with bodyError set and the part already received kept in body.
    auto trickle = client->send(get(stub.origin() + "/trickle"));
    ASSERT_TRUE(trickle) << trickle.error().message();
    EXPECT_EQ(trickle->status, 200);
    EXPECT_TRUE(trickle->bodyError);
    EXPECT_EQ(trickle->body, "{\"success\":");
}

TEST(HttpClient, ConnectionFailuresAreNotDelivered) {
    auto client = platform::makeHttpClient({.overall = 2s});
    // A port with nothing listening, a host with a space in it, and an unsupported scheme; each
    // must fail as a whole with a non-empty message.
    for (std::string url : {account_test::closedOrigin() + "/x", std::string("http://bad host/"), std::string("ftp://127.0.0.1/")}) {
        auto r = client->send(get(url));
        ASSERT_FALSE(r) << url;
        EXPECT_FALSE(r.error().message().empty());
    }
}

TEST(HttpClient, TlsHandshakeHasALimitOfItsOwn) {
    RawServer silent("");  // accepts the connection, never answers the TLS hello
    // Only the handshake limit is set, so the message names that limit: 200 ms.
    auto client = platform::makeHttpClient({.tlsHandshake = 200ms});
    auto r = client->send(get("https://127.0.0.1:" + std::to_string(silent.port) + "/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "TLS handshake timed out after 200 ms");
}

TEST(HttpClient, UsesTheProxyOfTheEnvironment) {
    // The reply declares its length and closes the connection, so the client can finish without
    // waiting for RawServer to close.
    RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
    EnvVar http("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port)).c_str());
    // Both spellings of the exemption variable are removed, so a setting on the machine cannot
    // send the request direct.
    EnvVar none("no_proxy", nullptr);
    EnvVar noneUpper("NO_PROXY", nullptr);
    auto client = platform::makeHttpClient({.overall = 5s});
    // A host under .invalid never resolves, so the body can only come from the proxy.
    auto r = client->send(get("http://service.invalid/api/client/bootstrap?token=a"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "proxied");
    // A request sent through a proxy carries the absolute URL, query included, in its request
    // line.
    EXPECT_TRUE(proxy.received().starts_with("GET http://service.invalid/api/client/bootstrap?token=a HTTP/1.1\r\n"))
        << proxy.received();
}

TEST(HttpClient, BodiesPastTheCapFailAtOnceAsReceivedAndAfterDecompression) {
    // A 64 KiB cap.
    constexpr std::size_t cap = 64 << 10;
    // 4 MiB of zeros that arrive as about 4 KiB: only the inflated count can catch them.
    const std::string inflated(4 << 20, '0');
    // compressBound gives a buffer big enough for any input. compress2 at level 9 writes the zlib
    // stream and reports its real size, which then replaces the buffer's length.
    std::string packed(compressBound(inflated.size()), '\0');
    uLongf packedSize = packed.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                        reinterpret_cast<const Bytef*>(inflated.data()), inflated.size(), 9),
              Z_OK);
    packed.resize(packedSize);
    ASSERT_LT(packed.size(), cap);

    Stub stub;
    // /exact sends exactly the cap, to show the limit is inclusive; /sized sends one byte more.
    stub.answer("/exact", 200, std::string(cap, 'x'), "application/octet-stream");
    stub.answer("/sized", 200, std::string(cap + 1, 'x'), "application/octet-stream");
    stub.on("/streamed", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            // `offset` counts the bytes already written. After 2 * cap bytes, 32 parts of 4096,
            // the stream ends, so the cap is crossed halfway through.
            if (offset >= 2 * cap) {
                sink.done();
                return true;
            }
            const std::string part(4096, 'y');
            sink.write(part.data(), part.size());
            return true;
        });
    });
    // RawServer writes this answer byte for byte, so Content-Length matches the compressed size
    // while the decoded body is 4 MiB.
    RawServer bomb("HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " + std::to_string(packed.size()) +
                   "\r\nConnection: close\r\n\r\n" + packed);

    auto client = platform::makeHttpClient({.overall = 5s, .maxBodyBytes = cap});
    struct Case {
        std::string url;
        bool whole;
    };
    const Case cases[] = {
        {stub.origin() + "/exact", true},
        {stub.origin() + "/sized", false},     // refused on its Content-Length
        {stub.origin() + "/streamed", false},  // no length given: counted as it comes
        {"http://127.0.0.1:" + std::to_string(bomb.port) + "/", false},
    };
    for (const auto& c : cases) {
        auto r = client->send(get(c.url));
        ASSERT_TRUE(r) << c.url << ": " << r.error().message();
        EXPECT_EQ(r->status, 200) << c.url;
        if (c.whole) {
            EXPECT_FALSE(r->bodyError) << c.url;
            EXPECT_EQ(r->body.size(), cap);
        } else {
            ASSERT_TRUE(r->bodyError) << c.url;
            EXPECT_NE(r->bodyError->message().find("larger than"), std::string::npos) << r->bodyError->message();
            EXPECT_TRUE(r->body.empty()) << c.url;  // nothing half-read passes for an answer
        }
    }
}

// A body given to a sink as it arrives: the final answer's only, nothing kept in the answer;
// the sink can stop the reading, and the cap still bounds what is read.
TEST(HttpClient, ABodySinkGetsTheBodyAsItArrivesAndCanStopIt) {
    Stub stub;
    // Quick for the stand-in to compress, as it does when asked.
    const std::string big(3 << 20, 'x');
    // The redirect carries a body of its own, which must not reach the sink.
    stub.on("/old", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/new", 302);
        res.set_content("the redirect's own words", "text/plain");
    });
    stub.answer("/new", 200, big, "text/plain");
    auto client = platform::makeHttpClient({.overall = 10s});
    std::string got;
    std::size_t pieces = 0;
    auto request = get(stub.origin() + "/old");
    // Counting pieces shows the body came in several calls rather than once after it was all read.
    request.bodySink = [&](std::string_view piece) {
        got += piece;
        ++pieces;
        return true;
    };
    auto r = client->send(request);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->bodyError);
    // With a sink set, the answer's body stays empty.
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(got, big);
    EXPECT_GT(pieces, 1u);

    // Stopped after the first piece: the rest is not read.
    got.clear();
    // Returning false from the sink must end the reading with bodyError set. What the sink got
    // must be a prefix of the body, which substr checks.
    request.bodySink = [&](std::string_view piece) {
        got += piece;
        return false;
    };
    r = client->send(request);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->bodyError);
    EXPECT_LT(got.size(), big.size());
    EXPECT_EQ(big.substr(0, got.size()), got);

    // Past the cap: the reading ends there with the cap's error.
    auto capped = platform::makeHttpClient({.overall = 10s, .maxBodyBytes = 64 << 10});
    got.clear();
    request.bodySink = [&](std::string_view piece) {
        got += piece;
        return true;
    };
    r = capped->send(request);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->bodyError);
    EXPECT_NE(r->bodyError->message().find("larger than"), std::string::npos) << r->bodyError->message();
    // The sink may get up to the cap and no more.
    EXPECT_LE(got.size(), std::size_t{64} << 10);
}

// Within the request's origin every redirect is followed; elsewhere only over https, and
// never so that a body would go there again (a 307/308 after a POST is handed back).
TEST(HttpClient, RedirectsElsewhereOnlyOverHttpsAndWithoutTheBody) {
    Stub service, elsewhere;
    elsewhere.answer("/catch", 200, "caught");
    service.answer("/final", 200, "final");
    // Answers `from` on `service` with a redirect to `to` with the given status. The handler
    // captures by value because it runs after this lambda call has returned.
    auto redirect = [&](const std::string& from, std::string to, int status) {
        service.on(from, [to, status](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, status); });
    };
    const std::string other = elsewhere.origin() + "/catch";
    // An https place elsewhere where nothing listens: a followed hop fails at once.
    const std::string otherScheme = "https://127.0.0.1:1/final";
    redirect("/same", "/final", 302);
    redirect("/absolute-same", service.origin() + "/final", 301);
    redirect("/see-other", "/final", 303);
    redirect("/keep-post", "/final", 307);
    redirect("/other-host", other, 302);
    redirect("/other-307", other, 307);
    redirect("/other-308", other, 308);
    redirect("/other-scheme", otherScheme, 302);
    redirect("/other-scheme-307", otherScheme, 307);
    redirect("/loop", "/loop", 302);

    struct Case {
        const char* path;
        const char* method;
        long status;              // of the answer returned; 0: not delivered
        const char* finalMethod;  // how /final was asked for, "" when it was not
        bool bodyResent;
    };
    // Same-origin redirects are followed: a 303 turns a POST into a GET, and a 307 keeps the POST
    // and sends its body again. A 302 to another http origin and a 307 or 308 after a POST to any
    // other origin are handed back with their own status. A 302 to https elsewhere is followed and
    // fails to connect, and a redirect to itself is not delivered.
    const Case cases[] = {
        {"/same", "GET", 200, "GET", false},
        {"/absolute-same", "GET", 200, "GET", false},
        {"/see-other", "POST", 200, "GET", false},
        {"/keep-post", "POST", 200, "POST", true},
        {"/other-host", "GET", 302, "", false},
        {"/other-307", "POST", 307, "", false},
        {"/other-308", "POST", 308, "", false},
        {"/other-scheme", "GET", 0, "", false},
        {"/other-scheme-307", "POST", 307, "", false},
        {"/loop", "GET", 0, "", false},
    };
    auto client = platform::makeHttpClient({.overall = 5s});
    for (const auto& c : cases) {
        // seen() holds everything this stub has received, so only entries after `before` belong to
        // this case.
        const std::size_t before = service.seen().size();
        // Every request carries an Authorization header, so the test can check that it stays on
        // followed same-origin hops and never reaches `elsewhere`.
        auto req = get(service.origin() + c.path, {{"Authorization", "Bearer secret"}});
        req.method = c.method;
        if (req.method == "POST") req.body = R"({"phone":"0912","code":"12345"})";
        auto r = client->send(req);
        if (c.status == 0) {
            EXPECT_FALSE(r) << c.path;
            continue;
        }
        ASSERT_TRUE(r) << c.path << ": " << r.error().message();
        EXPECT_EQ(r->status, c.status) << c.path;
        // A redirect handed back as it is says where it pointed; a followed one does not.
        EXPECT_EQ(r->location.empty(), c.status == 200) << c.path;
        const auto seen = service.seen();
        const Seen* final = nullptr;
        for (std::size_t i = before; i < seen.size(); ++i) {
            // The last /final request of this case, if any.
            if (seen[i].path == "/final") final = &seen[i];
        }
        EXPECT_EQ(final ? final->method : "", c.finalMethod) << c.path;
        if (final) {
            EXPECT_EQ(!final->body.empty(), c.bodyResent) << c.path;
            EXPECT_EQ(final->header("Authorization"), "Bearer secret") << c.path;
        }
    }
    EXPECT_TRUE(elsewhere.seen().empty());  // neither the phone and code nor the token went elsewhere
}
