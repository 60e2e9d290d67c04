// The WinHTTP client against loopback servers of the test's own (Winsock, in-process).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http.h"

using namespace zelnor;
using namespace std::chrono_literals;

namespace {

// One request as Server read it: method and target from the request line, `head` up to and
// including the last header line's CRLF, and `body` after the blank line.
struct Seen {
    std::string method, target, head, body;
    std::string header(std::string_view name) const {
        std::string lowerHead, lowerName(name);
        for (char c : head) lowerHead += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = lowerHead.find("\r\n" + lowerName + ":");
        if (at == std::string::npos) return "<none>";
        // Offsets found in the lowercased copy are used on the original head; lowercasing keeps
        // every byte in place, so they line up. The 2 + size + 1 skips the CRLF, the name and the
        // colon.
        auto start = at + 2 + name.size() + 1;
        while (start < head.size() && head[start] == ' ') ++start;
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

// Sends at most 64 KiB at a time because send takes an int length, and loops because send may take
// fewer bytes than given. It returns false at the first error or zero return.
bool sendAll(SOCKET s, std::string_view data) {
    while (!data.empty()) {
        const int n = ::send(s, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 16)), 0);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A whole response with Content-Length and Connection: close. `extra` must be complete header
// lines, each ending in CRLF, for example "Location: /x\r\n".
std::string answer(int status, std::string_view body, std::string extra = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + std::string(body);
}

// A listening loopback socket with the given backlog; its port in `port`.
SOCKET loopbackListener(int backlog, int& port) {
    // Port 0 lets the system choose, and getsockname reads the chosen port back.
    // ConnectHasALimitOfItsOwn passes a backlog of 1 so it can fill it.
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, backlog);
    int len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return listener;
}

// A loopback HTTP/1.1 server: each connection on a thread of its own, the request read
// whole (Content-Length bodies), then the handler writes whatever it likes to the socket.
// With `speak` false it accepts and reads but never answers (a silent TLS peer).
class Server {
public:
    using Handler = std::function<void(const Seen&, SOCKET)>;

    // The listener exists and `port` is set before the accept thread starts, so origin() is usable
    // as soon as construction returns.
    explicit Server(Handler handler, bool speak = true) : handler_(std::move(handler)), speak_(speak) {
        listener_ = loopbackListener(16, port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // release() comes first so handlers and silent connections waiting in waitForRelease can
    // finish. stopping_ is set before the listener closes so acceptLoop drops any connection
    // accepted in between, and closing the listener makes the blocked accept fail. workers_ is
    // joined only after acceptor_, because acceptLoop adds to it without a lock.
    ~Server() {
        release();
        stopping_ = true;
        ::closesocket(listener_);
        acceptor_.join();
        for (auto& t : workers_) t.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::vector<Seen> seen() {
        std::lock_guard g(mu_);
        return seen_;
    }
    // Lets handlers that wait for it go on.
    void release() {
        std::lock_guard g(mu_);
        released_ = true;
        cv_.notify_all();
    }
    // Returns on release or after `most`, whichever comes first; the caller is not told which.
    void waitForRelease(std::chrono::milliseconds most = 10s) {
        std::unique_lock l(mu_);
        cv_.wait_for(l, most, [this] { return released_; });
    }
    int port = 0;

private:
    void acceptLoop() {
        for (;;) {
            SOCKET c = ::accept(listener_, nullptr, nullptr);
            if (c == INVALID_SOCKET) return;
            if (stopping_) {
                ::closesocket(c);
                return;
            }
            workers_.emplace_back([this, c] { serve(c); });
        }
    }
    // Reads up to the blank line, then as many body bytes as Content-Length gives (none when it is
    // absent). The request is recorded before the handler runs, so a test sees it even if the
    // handler blocks. Afterwards the write side is shut and reads drain until the client closes,
    // so unread incoming data cannot turn the close into a reset.
    void serve(SOCKET c) {
        // With speak_ false nothing is read or written until release, so for example a TLS hello
        // goes unanswered.
        if (!speak_) {
            waitForRelease();
            ::closesocket(c);
            return;
        }
        std::string in;
        char buf[8192];
        std::size_t headEnd;
        while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
            const int n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
        }
        Seen s;
        if (headEnd != std::string::npos) {
            // head keeps the last header line's CRLF (headEnd + 2) so header() can find the end of
            // every value, while the body starts after all four bytes.
            s.head = in.substr(0, headEnd + 2);
            // The request line is method, space, target, space, version, so the first two spaces
            // mark off the target.
            const auto sp1 = s.head.find(' '), sp2 = s.head.find(' ', sp1 + 1);
            s.method = s.head.substr(0, sp1);
            s.target = s.head.substr(sp1 + 1, sp2 - sp1 - 1);
            s.body = in.substr(headEnd + 4);
            const std::string len = s.header("Content-Length");
            const std::size_t want = len == "<none>" ? 0 : std::stoul(len);
            while (s.body.size() < want) {
                const int n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                s.body.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard g(mu_);
                seen_.push_back(s);
            }
            handler_(s, c);
        }
        ::shutdown(c, SD_SEND);
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::closesocket(c);
    }

    Handler handler_;
    bool speak_;
    SOCKET listener_ = INVALID_SOCKET;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::vector<Seen> seen_;
};

// Sets (or with nullptr removes) an environment variable and puts the old value back.
class EnvVar {
public:
    // The buffer is as large as the length passed, so the old value is read whole. A return of 0
    // leaves old_ empty, and the destructor then removes the variable instead of restoring it.
    EnvVar(const wchar_t* name, const wchar_t* value) : name_(name) {
        wchar_t buf[32767];
        const DWORD n = ::GetEnvironmentVariableW(name, buf, 32767);
        if (n > 0) old_ = std::wstring(buf, n);
        ::SetEnvironmentVariableW(name, value);
    }
    ~EnvVar() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

private:
    // Only the pointer is kept, so the name must outlive this object; the tests pass string
    // literals.
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

// No proxy from the machine's environment reaches a test.
class HttpClientWin : public ::testing::Test {
protected:
    // Winsock has to be started before any socket call in the suite.
    static void SetUpTestSuite() {
        WSADATA d;
        ::WSAStartup(MAKEWORD(2, 2), &d);
    }
    // Seven proxy variables removed for each test and restored after it; array elements are
    // destroyed in reverse order, so the restores run last to first.
    std::array<EnvVar, 7> clean{EnvVar(L"http_proxy", nullptr),  EnvVar(L"https_proxy", nullptr),
                                EnvVar(L"HTTPS_PROXY", nullptr), EnvVar(L"all_proxy", nullptr),
                                EnvVar(L"ALL_PROXY", nullptr),   EnvVar(L"no_proxy", nullptr),
                                EnvVar(L"NO_PROXY", nullptr)};
};

platform::HttpRequest request(std::string method, std::string url, std::string body = {},
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The brace list follows HttpRequest's member order: method, url, headers, body.
    return {std::move(method), std::move(url), std::move(headers), std::move(body)};
}

std::string wideToUtf8(const wchar_t* w) {
    // Passing -1 as the length makes the count include the terminating null, so the string is
    // sized n - 1 to leave it out.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

// Text from a UTF-16 literal, so the test source's own encoding cannot matter.
const std::string kPersian = wideToUtf8(L"\u0633\u0644\u0627\u0645 \u062F\u0646\u06CC\u0627");

// `zeros + 1` zero bytes as a gzip member: one literal, then back-references of 258 bytes
// (13 bits each with the fixed Huffman code), so a few hundred kilobytes inflate to many megabytes.
std::string gzipOfZeros(std::size_t matches) {
    // Fixed ten-byte gzip header.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    std::uint32_t acc = 0;
    int bits = 0;
    // Packs n bits, least significant first, into `acc` and flushes each whole byte; deflate uses
    // this order for everything except Huffman codes.
    auto put = [&](std::uint32_t v, int n) {
        acc |= v << bits;
        bits += n;
        while (bits >= 8) {
            out.push_back(static_cast<char>(acc & 0xFF));
            acc >>= 8;
            bits -= 8;
        }
    };
    auto code = [&](std::uint32_t c, int n) {  // Huffman codes go most significant bit first
        for (int i = n - 1; i >= 0; --i) put((c >> i) & 1, 1);
    };
    put(1, 1);  // last block
    put(1, 2);  // fixed Huffman codes
    code(0x30, 8);  // literal 0
    for (std::size_t i = 0; i < matches; ++i) {
        code(0xC5, 8);  // length 258
        code(0, 5);     // distance 1
    }
    code(0, 7);  // end of block
    // Pads the last partial byte with zero bits.
    if (bits > 0) put(0, 8 - bits);
    // The inflated size is the one literal plus 258 per match; for example, 16 * 4096 matches give
    // 1 + 65536 * 258 = 16,908,289 bytes.
    const std::size_t size = 1 + matches * 258;
    // A bitwise CRC over `size` zero bytes. Every input byte is zero, so the XOR with the input
    // changes nothing and only the eight shift steps per byte do any work.
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= 0;
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the constant
        // is XORed in only then, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc ^= 0xFFFFFFFF;
    // The trailer is the CRC and then the inflated size, each as four little-endian bytes.
    for (std::uint32_t v : {crc, static_cast<std::uint32_t>(size)})
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    return out;
}

TEST_F(HttpClientWin, SendsMethodHeadersAndBodyAndPassesTheStatusThrough) {
    // Echoes the body after "got:" and answers 404 for /missing and 201 otherwise, so the status
    // must pass through unchanged either way.
    Server server([](const Seen& s, SOCKET c) { sendAll(c, answer(s.target == "/missing" ? 404 : 201, "got:" + s.body)); });
    struct Case {
        std::string method, path, body;
        std::vector<std::pair<std::string, std::string>> headers;
        long status;
    };
    // The query with %20 must arrive as written, a POST with an empty body is still sent, and
    // non-ASCII text goes in both the body and a header value.
    const std::vector<Case> cases = {
        {"GET", "/a?x=1&y=%20", "", {{"Authorization", "Bearer t"}}, 201},
        {"POST", "/p", R"({"phone":"09120000000"})", {{"Content-Type", "application/json"}, {"X-Tab", "a\tb"}}, 201},
        {"POST", "/empty", "", {}, 201},
        {"POST", "/fa", kPersian, {{"X-Name", kPersian}}, 201},
        {"GET", "/missing", "", {}, 404},
    };
    auto client = platform::makeHttpClient({.overall = 5s});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& k = cases[i];
        auto r = client->send(request(k.method, server.origin() + k.path, k.body, k.headers));
        ASSERT_TRUE(r) << k.path << ": " << r.error().message();
        EXPECT_EQ(r->status, k.status) << k.path;
        EXPECT_EQ(r->body, "got:" + k.body) << k.path;
        EXPECT_FALSE(r->bodyError) << k.path;
        // Each case waits for its answer before the next is sent, so seen() index i belongs to
        // case i.
        const Seen s = server.seen().at(i);
        EXPECT_EQ(s.method, k.method);
        EXPECT_EQ(s.target, k.path);
        EXPECT_EQ(s.body, k.body);
        for (const auto& [name, value] : k.headers) EXPECT_EQ(s.header(name), value) << k.path << " " << name;
        if (k.method == "POST") {
            // A POST declares its body length, 0 for /empty.
            EXPECT_EQ(s.header("Content-Length"), std::to_string(k.body.size())) << k.path;
        }
    }
}

TEST_F(HttpClientWin, RefusesControlCharactersInHeadersBeforeAnythingIsSent) {
    Server server([](const Seen&, SOCKET c) { sendAll(c, answer(200, "ok")); });
    auto client = platform::makeHttpClient({.overall = 2s});
    // Line breaks, another control byte and DEL in a value, plus a name with a space and an empty
    // name; each must fail with a message that mentions "header".
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"Authorization", "a\r\nX-Injected: 1"}, {"Authorization", "tail\n"}, {"Authorization", "\x01"},
        {"Authorization", "a\x7f"},              {"Bad Name", "v"},           {"", "v"},
    };
    for (const auto& h : bad) {
        auto r = client->send(request("POST", server.origin() + "/p", "secret", {h}));
        ASSERT_FALSE(r) << h.first;
        EXPECT_NE(r.error().message().find("header"), std::string::npos) << r.error().message();
    }
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(HttpClientWin, RequestsThatCannotBeDeliveredSayWhy) {
    // A port where nothing listens, held bound for the test: one merely closed again may be taken
    // by a test running at the same time, which then answers.
    struct Held {
        // Bound but never listening, so a connect to its port is refused while the port stays
        // reserved until the test ends.
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ~Held() { ::closesocket(s); }
    } held;
    int closedPort = 0;
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(held.s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        int len = sizeof a;
        ::getsockname(held.s, reinterpret_cast<sockaddr*>(&a), &len);
        closedPort = ntohs(a.sin_port);
    }
    const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort) + "/x";
    // Messages are matched by prefix. For the refused port the text goes on after "after " with an
    // elapsed time that varies. Port 99999 is out of range, "a b" has a space, and "no url" has no
    // scheme.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {closed, "Failed to connect to 127.0.0.1 port " + std::to_string(closedPort) + " after "},
        {"ftp://127.0.0.1/", "Protocol \"ftp\" not supported"},
        {"http://bad host/", "URL using bad/illegal format or missing URL"},
        {"http://127.0.0.1:99999/", "URL using bad/illegal format or missing URL"},
        {"http://127.0.0.1/a b", "URL using bad/illegal format or missing URL"},
        {"no url", "URL using bad/illegal format or missing URL"},
    };
    auto client = platform::makeHttpClient({.overall = 5s});
    for (const auto& [url, text] : cases) {
        auto r = client->send(request("GET", url));
        ASSERT_FALSE(r) << url;
        EXPECT_TRUE(r.error().message().starts_with(text)) << url << ": " << r.error().message();
    }
}

// Within the request's origin every redirect is followed; elsewhere only over https, and
// never so that a body would go there again.
TEST_F(HttpClientWin, FollowsRedirectsElsewhereOnlyOverHttpsWithoutTheBody) {
    Server elsewhere([](const Seen&, SOCKET c) { sendAll(c, answer(200, "elsewhere")); });
    // Where /start points and with which status. The handler reads both by reference when /start
    // is asked for, and each case sets them before sending.
    std::string redirectTo;
    int redirectStatus = 302;
    Server server([&](const Seen& s, SOCKET c) {
        // /hop/<n> redirects to /hop/<n-1> until it reaches 0, so /hop/n takes n redirects:
        // /hop/10 lands, and /hop/11 needs one more than the client follows.
        if (s.target.starts_with("/hop/")) {
            const int n = std::stoi(s.target.substr(5));
            sendAll(c, n == 0 ? answer(200, "landed") : answer(302, "", "Location: /hop/" + std::to_string(n - 1) + "\r\n"));
        } else if (s.target == "/start") {
            sendAll(c, answer(redirectStatus, "moved", "Location: " + redirectTo + "\r\n"));
        } else {
            // Echoes method, target and body, so the expected body shows how the final hop was
            // requested.
            sendAll(c, answer(200, s.method + " " + s.target + " " + s.body));
        }
    });
    const std::string port = std::to_string(server.port);
    struct Case {
        std::string location;
        int status;
        std::string method;
        std::string expectBody;  // "moved" when the redirect is handed back as it is
    };
    const std::vector<Case> cases = {
        {"/new?q=1", 302, "GET", "GET /new?q=1 "},
        {"http://127.0.0.1:" + port + "/abs", 301, "GET", "GET /abs "},
        {"next", 302, "GET", "GET /next "},
        {"/kept", 307, "POST", "POST /kept body"},
        {"/kept", 308, "POST", "POST /kept body"},
        {"/get", 303, "POST", "GET /get "},
        {"/get", 302, "POST", "GET /get "},
        {elsewhere.origin() + "/x", 307, "POST", "moved"},
        {"https://127.0.0.1:" + port + "/x", 307, "POST", "moved"},
        {"https://127.0.0.1:" + port + "/x", 308, "POST", "moved"},
        {"http://localhost:" + port + "/x", 302, "GET", "moved"},
        {"ftp://127.0.0.1:" + port + "/x", 302, "GET", "moved"},
    };
    auto client = platform::makeHttpClient({.overall = 5s});
    for (const auto& k : cases) {
        redirectTo = k.location;
        redirectStatus = k.status;
        auto r = client->send(request(k.method, server.origin() + "/start", k.method == "POST" ? "body" : ""));
        ASSERT_TRUE(r) << k.location << ": " << r.error().message();
        EXPECT_EQ(r->body, k.expectBody) << k.status << " " << k.location;
        // A followed redirect ends in the final answer's 200; one handed back keeps its own
        // status.
        EXPECT_EQ(r->status, k.expectBody == "moved" ? k.status : 200) << k.location;
    }
    EXPECT_TRUE(elsewhere.seen().empty());
    // An https place elsewhere is gone to (and fails at once here: nothing listens there).
    redirectTo = "https://127.0.0.1:1/x";
    redirectStatus = 302;
    EXPECT_FALSE(client->send(request("GET", server.origin() + "/start")));

    auto ten = client->send(request("GET", server.origin() + "/hop/10"));
    ASSERT_TRUE(ten) << ten.error().message();
    EXPECT_EQ(ten->body, "landed");
    auto eleven = client->send(request("GET", server.origin() + "/hop/11"));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().message(), "Maximum (10) redirects followed");
}

TEST_F(HttpClientWin, ABodyPastTheCapFailsAndKeepsNothing) {
    constexpr std::size_t cap = 1 << 20;
    const std::string exact(cap, 'x');
    const std::string bomb = gzipOfZeros(16 * 4096);  // about 16 MB once inflated
    Server server([&](const Seen& s, SOCKET c) {
        if (s.target == "/exact") sendAll(c, answer(200, exact));
        // One byte past the cap, with the length declared.
        if (s.target == "/declared") sendAll(c, answer(200, exact + "y"));
        if (s.target == "/chunked") {
            // 32 chunks of 64 KiB make 2 MiB with no length announced, so the cap can only be
            // caught by counting as the bytes arrive.
            sendAll(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
            const std::string chunk(64 << 10, 'z');
            char size[16];
            // The chunk size in hex followed by CRLF; %zx matches a size_t.
            std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
            for (int i = 0; i < 32; ++i)
                if (!sendAll(c, size + chunk + "\r\n")) return;
            sendAll(c, "0\r\n\r\n");
        }
        if (s.target == "/bomb") sendAll(c, answer(200, bomb, "Content-Encoding: gzip\r\nContent-Type: text/plain\r\n"));
    });
    auto client = platform::makeHttpClient({.overall = 10s, .maxBodyBytes = cap});
    auto ok = client->send(request("GET", server.origin() + "/exact"));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_FALSE(ok->bodyError);
    EXPECT_EQ(ok->body.size(), cap);

    for (const std::string path : {"/declared", "/chunked", "/bomb"}) {
        auto r = client->send(request("GET", server.origin() + path));
        ASSERT_TRUE(r) << path << ": " << r.error().message();
        if (path == "/bomb" && !r->bodyError) {
            // Without decompression in WinHTTP (Wine) the bytes arrive as sent, never inflated.
            EXPECT_EQ(r->body, bomb);
            continue;
        }
        ASSERT_TRUE(r->bodyError) << path << " read " << r->body.size() << " bytes";
        // 1048576 is the cap, 1 << 20.
        EXPECT_EQ(r->bodyError->message(), "the answer is larger than 1048576 bytes") << path;
        EXPECT_TRUE(r->body.empty()) << path;
    }
}

// A body given to a sink as it arrives: the final answer's only, nothing kept in the answer;
// the sink can stop the reading.
TEST_F(HttpClientWin, ABodySinkGetsTheBodyAsItArrivesAndCanStopIt) {
    std::string big;
    // Comma-separated counting numbers up to 3 MiB, so a piece out of order or repeated would
    // break the comparison with `big`, which a body of one repeated byte would not.
    for (int i = 0; big.size() < (3u << 20); ++i) big += std::to_string(i) + ",";
    Server server([&](const Seen& s, SOCKET c) {
        // The redirect's own body must not reach the sink.
        if (s.target == "/old") sendAll(c, answer(302, "the redirect's own words", "Location: /new\r\n"));
        if (s.target == "/new") sendAll(c, answer(200, big));
    });
    auto client = platform::makeHttpClient({.overall = 20s});
    std::string got;
    auto r0 = request("GET", server.origin() + "/old");
    r0.bodySink = [&](std::string_view piece) {
        got += piece;
        return true;
    };
    auto r = client->send(r0);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->bodyError);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(got, big);

    got.clear();
    r0.bodySink = [&](std::string_view piece) {
        got += piece;
        return false;
    };
    r = client->send(r0);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->bodyError);
    EXPECT_LT(got.size(), big.size());
    EXPECT_EQ(big.substr(0, got.size()), got);
}

TEST_F(HttpClientWin, OverallLimitBeforeTheHeadersFailsTheRequestAndDuringTheBodyFailsTheBody) {
    // The handler needs the server it runs in, which does not exist yet while the handler is
    // built. The pointer is set right after construction and before any request is sent.
    Server* self = nullptr;
    Server slow([&](const Seen& s, SOCKET c) {
        if (s.target == "/silent") {
            self->waitForRelease(5s);
            sendAll(c, answer(200, "late"));
        } else {
            // Declares 100 bytes but sends only the 11-byte fragment, then stalls until release.
            sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"success\":");
            self->waitForRelease(5s);
        }
    });
    self = &slow;
    auto client = platform::makeHttpClient({.overall = 300ms});

    auto silent = client->send(request("GET", slow.origin() + "/silent"));
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().message().starts_with("Operation timed out after 300 milliseconds"))
        << silent.error().message();

    auto trickle = client->send(request("GET", slow.origin() + "/trickle"));
    ASSERT_TRUE(trickle) << trickle.error().message();
    EXPECT_EQ(trickle->status, 200);
    ASSERT_TRUE(trickle->bodyError);
    EXPECT_TRUE(trickle->bodyError->message().starts_with("Operation timed out after 300 milliseconds"))
        << trickle->bodyError->message();
    EXPECT_EQ(trickle->body, "{\"success\":");
}

TEST_F(HttpClientWin, TlsHandshakeHasALimitOfItsOwn) {
    Server silent([](const Seen&, SOCKET) {}, false);  // takes the connection, never answers the hello
    // The connect limit of 1 s differs from the handshake's 300 ms, so the message shows which
    // limit fired.
    auto client = platform::makeHttpClient({.connect = 1s, .tlsHandshake = 300ms});
    auto r = client->send(request("GET", "https://127.0.0.1:" + std::to_string(silent.port) + "/"));
    ASSERT_FALSE(r);
    // Wine reports the TCP connection only once the handshake is done, so there the
    // handshake counts against the connect limit.
    const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    EXPECT_EQ(r.error().message(), wine ? "connection timed out after 1 s" : "TLS handshake timed out after 300 ms");
}

TEST_F(HttpClientWin, ConnectHasALimitOfItsOwn) {
    // A listener that never accepts, its backlog filled: the next connect gets no answer.
    int port = 0;
    // Backlog 1 and never accepting, so a few connects fill the queue.
    SOCKET listener = loopbackListener(1, port);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    std::vector<SOCKET> fillers;
    for (int i = 0; i < 8; ++i) {
        SOCKET f = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // Non-blocking connects, so the loop does not wait on the ones the full backlog leaves
        // hanging.
        u_long nonBlocking = 1;
        ::ioctlsocket(f, FIONBIO, &nonBlocking);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    ::Sleep(100);
    auto client = platform::makeHttpClient({.connect = 300ms});
    auto r = client->send(request("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
    // Closed before asserting, since a failed ASSERT returns at once and would leave them open.
    for (SOCKET f : fillers) ::closesocket(f);
    ::closesocket(listener);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connection timed out after 300 ms");
}

TEST_F(HttpClientWin, UsesTheProxyOfTheEnvironmentUnlessTheHostIsExempt) {
    Server proxy([](const Seen&, SOCKET c) { sendAll(c, answer(200, "proxied")); });
    Server direct([](const Seen&, SOCKET c) { sendAll(c, answer(200, "direct")); });
    const std::wstring proxyUrl = L"http://127.0.0.1:" + std::to_wstring(proxy.port);
    struct Case {
        const wchar_t* variable;
        const wchar_t* noProxy;
        std::string url;
        std::string expect;
    };
    // Each case sets one proxy variable and no_proxy. A listed host, a suffix with a leading dot,
    // a wildcard and an IP each exempt their host, and an unlisted name does not. https_proxy is
    // not used for an http URL. Exempt .invalid hosts are then tried directly and fail, with
    // nothing reaching the proxy.
    const std::vector<Case> cases = {
        {L"http_proxy", nullptr, "http://service.invalid/api/client/bootstrap?token=a", "proxied"},
        {L"ALL_PROXY", nullptr, "http://service.invalid/b", "proxied"},
        {L"http_proxy", L"example.com, service.invalid", "http://service.invalid/c", "<fail>"},
        {L"http_proxy", L".invalid", "http://service.invalid/d", "<fail>"},
        {L"http_proxy", L"*", direct.origin() + "/e", "direct"},
        {L"http_proxy", L"127.0.0.1", direct.origin() + "/f", "direct"},
        {L"http_proxy", L"other.invalid", direct.origin() + "/g", "proxied"},
        {L"https_proxy", nullptr, direct.origin() + "/h", "direct"},  // only for https
    };
    auto client = platform::makeHttpClient({.overall = 5s});
    for (const auto& k : cases) {
        // Both EnvVars are restored at the end of each iteration, so no case's settings reach the
        // next.
        EnvVar var(k.variable, proxyUrl.c_str());
        EnvVar none(L"no_proxy", k.noProxy);
        const auto before = proxy.seen().size();
        auto r = client->send(request("GET", k.url));
        if (k.expect == "<fail>") {
            EXPECT_FALSE(r) << k.url;
            EXPECT_EQ(proxy.seen().size(), before) << k.url;
            continue;
        }
        ASSERT_TRUE(r) << k.url << ": " << r.error().message();
        EXPECT_EQ(r->body, k.expect) << k.url;
        if (k.url.starts_with("http://service.invalid")) {
            // The request line sent to the proxy names the original host.
            EXPECT_NE(proxy.seen().back().target.find("service.invalid"), std::string::npos);
        }
    }
}

}  // namespace
