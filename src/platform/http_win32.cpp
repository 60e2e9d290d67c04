// The HTTP client on WinHTTP.
//
// WinHTTP has no limit over a whole exchange, and a blocked call can be relied on neither
// to return at its own time-out (Wine) nor to end when its handle is closed. So the
// exchange runs on a thread of its own, and the caller waits for it against the limits:
// connect until WinHTTP reports the TCP connection, TLS handshake from then until the
// request goes out, and the overall limit throughout. WinHTTP's own time-outs are set to
// the same limits, so that on Windows an exchange that was given up ends soon after.
// Redirects, the proxy from the environment and the body cap are done here rather than
// by WinHTTP, so that they behave as in the libcurl build.
#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/win32_util.h"

namespace zelnor::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxRedirects = 10;
constexpr DWORD kWsaTimedOut = 10060;  // what Wine reports for some receive time-outs

using win32::narrow;
using win32::widen;

// A header value WinHTTP hands back: Windows widens each byte to one unit, Wine decodes
// UTF-8.
std::string unitsAsBytes(std::wstring_view w) {
    if (std::any_of(w.begin(), w.end(), [](wchar_t c) { return c > 0xFF; })) return narrow(w);
    std::string s;
    s.reserve(w.size());
    for (wchar_t c : w) s.push_back(static_cast<char>(c & 0xFF));
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string envVar(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring w(n, L'\0');
    w.resize(::GetEnvironmentVariableW(name, w.data(), n));
    return narrow(w);
}

std::string percentDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        int v = 0;
        if (s[i] == '%' && i + 2 < s.size() &&
            std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr == s.data() + i + 3) {
            out.push_back(static_cast<char>(v));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// ---- URLs ----

struct Url {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case; an IPv6 address without its brackets
    int port = 0;
    std::string target;  // path and query, "/" at least, only printable ASCII

    bool https() const { return scheme == "https"; }
    bool sameOrigin(const Url& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
    std::string hostText() const { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }
};

const char* const kBadUrl = "URL using bad/illegal format or missing URL";

bool hostCharOk(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

Result<Url> parseUrl(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return fail(kBadUrl);
    Url u;
    u.scheme = lower(text.substr(0, sep));
    if (u.scheme != "http" && u.scheme != "https") return fail("Protocol \"" + std::string(text.substr(0, sep)) + "\" not supported");
    std::string_view rest = text.substr(sep + 3);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) return fail(kBadUrl);  // no credentials in URLs

    std::string_view portText;
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail(kBadUrl);
        u.host = lower(authority.substr(1, close - 1));
        for (unsigned char c : u.host)
            if (!std::isxdigit(c) && c != ':' && c != '.') return fail(kBadUrl);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail(kBadUrl);
            portText = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        u.host = lower(authority.substr(0, colon));
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
        for (unsigned char c : u.host)
            if (!hostCharOk(c)) return fail(kBadUrl);
    }
    if (u.host.empty()) return fail(kBadUrl);
    u.port = u.https() ? 443 : 80;
    if (!portText.empty()) {
        int p = 0;
        auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
        if (ec != std::errc() || ptr != portText.data() + portText.size() || p < 1 || p > 65535) return fail(kBadUrl);
        u.port = p;
    }
    // Bytes past ASCII are sent percent-encoded; a space or control character is refused,
    // since it would change the request line.
    static constexpr char hex[] = "0123456789ABCDEF";
    if (target.empty() || target[0] == '?') u.target = "/";
    for (unsigned char c : target) {
        if (c <= 0x20 || c == 0x7F) return fail(kBadUrl);
        if (c >= 0x80) {
            u.target += '%';
            u.target += hex[c >> 4];
            u.target += hex[c & 15];
        } else {
            u.target += static_cast<char>(c);
        }
    }
    return u;
}

// The absolute form of a Location header's value, read against the URL it came from.
std::string resolveLocation(const Url& base, std::string_view loc) {
    const auto colon = loc.find(':');
    const auto slash = loc.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return std::string(loc);
    const std::string origin = base.scheme + "://" + base.hostText() + ":" + std::to_string(base.port);
    if (loc.starts_with("//")) return base.scheme + ":" + std::string(loc);
    if (loc.starts_with("/")) return origin + std::string(loc);
    std::string path = base.target.substr(0, base.target.find('?'));
    if (loc.starts_with("?")) return origin + path + std::string(loc);
    return origin + path.substr(0, path.rfind('/') + 1) + std::string(loc);
}

// ---- proxy from the environment, read as libcurl reads it ----

struct Proxy {
    std::string hostPort;  // "host:port", the only form WinHTTP takes everywhere
    std::string user, password;
};

bool bypassesProxy(const std::string& host) {
    std::string list = envVar(L"no_proxy");
    if (list.empty()) list = envVar(L"NO_PROXY");
    std::size_t pos = 0;
    while (pos <= list.size()) {
        auto comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        std::string entry = list.substr(pos, comma - pos);
        pos = comma + 1;
        const auto first = entry.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        entry = lower(entry.substr(first, entry.find_last_not_of(" \t") - first + 1));
        if (entry == "*") return true;
        if (entry.starts_with("[") && entry.ends_with("]")) entry = entry.substr(1, entry.size() - 2);
        if (entry.starts_with(".")) entry.erase(0, 1);
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
    }
    return false;
}

Result<std::optional<Proxy>> proxyFor(const Url& url) {
    if (bypassesProxy(url.host)) return std::nullopt;
    std::string value;
    if (url.https()) {
        value = envVar(L"https_proxy");
        if (value.empty()) value = envVar(L"HTTPS_PROXY");
    } else {
        value = envVar(L"http_proxy");
    }
    if (value.empty()) value = envVar(L"all_proxy");
    if (value.empty()) value = envVar(L"ALL_PROXY");
    if (value.empty()) return std::nullopt;

    std::string_view v = value;
    if (auto sep = v.find("://"); sep != std::string_view::npos) {
        const std::string scheme = lower(v.substr(0, sep));
        if (scheme != "http") return fail("Unsupported proxy scheme for \"" + scheme + "\"");
        v.remove_prefix(sep + 3);
    }
    v = v.substr(0, v.find('/'));
    Proxy p;
    if (auto at = v.rfind('@'); at != std::string_view::npos) {
        std::string_view cred = v.substr(0, at);
        const auto colon = cred.find(':');
        p.user = percentDecode(cred.substr(0, colon));
        if (colon != std::string_view::npos) p.password = percentDecode(cred.substr(colon + 1));
        v.remove_prefix(at + 1);
    }
    // A bare host gets libcurl's default proxy port.
    const bool bracketed = v.starts_with("[");
    const auto colon = v.rfind(':');
    const bool hasPort = colon != std::string_view::npos && (!bracketed || colon > v.find(']'));
    std::string hostPort(v);
    if (!hasPort) hostPort += ":1080";
    if (v.empty() || hostPort.starts_with(":")) return fail("Could not resolve proxy: " + hostPort);
    for (unsigned char c : hostPort)
        if (c <= 0x20 || c >= 0x7F) return fail("Could not resolve proxy: (unreadable name)");
    p.hostPort = hostPort;
    return p;
}

// ---- WinHTTP ----

struct Handle {
    HINTERNET h = nullptr;
    Handle() = default;
    explicit Handle(HINTERNET x) : h(x) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) ::WinHttpCloseHandle(h);
    }
    explicit operator bool() const { return h != nullptr; }
};

std::string durationText(milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

bool isTimeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == kWsaTimedOut; }

// WinHTTP's own codes have their texts in winhttp.dll, not in the system's table.
std::string systemText(DWORD code) {
    std::string text;
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        wchar_t* buf = nullptr;
        const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                         ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0,
                                         nullptr);
        if (n > 0 && buf) text = narrow(std::wstring_view(buf, n));
        if (buf) ::LocalFree(buf);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
    }
    if (text.empty()) text = win32::errorText(code);
    return text + " (" + std::to_string(code) + ")";
}

// WinHttpAddRequestHeadersEx (newer systems) takes the header bytes as they are. Declared
// here from its documented form, since older SDKs lack it.
struct ExtendedHeader {
    const char* name;
    const char* value;
};
using AddHeadersEx = DWORD(WINAPI*)(HINTERNET, DWORD, ULONGLONG, ULONGLONG, DWORD, ExtendedHeader*);

AddHeadersEx addHeadersEx() {
    static const AddHeadersEx fn = [] {
        HMODULE m = ::GetModuleHandleW(L"winhttp.dll");
        return m ? reinterpret_cast<AddHeadersEx>(reinterpret_cast<void*>(::GetProcAddress(m, "WinHttpAddRequestHeadersEx")))
                 : nullptr;
    }();
    return fn;
}

bool addHeaders(HINTERNET req, const std::vector<std::pair<std::string, std::string>>& headers) {
    if (headers.empty()) return true;
    if (auto ex = addHeadersEx()) {
        std::vector<ExtendedHeader> list;
        for (const auto& [name, value] : headers) list.push_back({name.c_str(), value.c_str()});
        return ex(req, WINHTTP_ADDREQ_FLAG_ADD, 0, 0, static_cast<DWORD>(list.size()), list.data()) == ERROR_SUCCESS;
    }
    std::wstring block;
    for (const auto& [name, value] : headers) block += widen(name + ": " + value + "\r\n");
    return ::WinHttpAddRequestHeaders(req, block.c_str(), static_cast<DWORD>(block.size()), WINHTTP_ADDREQ_FLAG_ADD);
}

std::optional<std::wstring> queryHeader(HINTERNET req, DWORD query) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(req, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring w(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(req, query, WINHTTP_HEADER_NAME_BY_INDEX, w.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    w.resize(size / sizeof(wchar_t));
    return w;
}

// What the exchange's thread and the waiting caller share. The caller gives up at the
// first limit that runs out, whether or not WinHTTP's own time-outs fire (they are set
// too, so that an abandoned exchange ends soon on Windows).
struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    // The request under way (a redirect starts a new one).
    Clock::time_point legStart;
    std::optional<Clock::time_point> tcpUp;
    bool requestOut = false;
    bool headersIn = false;  // the final answer's headers; from here on only the overall limit counts
    HttpResponse response;
    std::optional<Result<HttpResponse>> done;
    bool abandoned = false;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    auto* s = reinterpret_cast<Shared*>(context);
    if (!s) return;
    std::lock_guard l(s->mu);
    if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER && !s->tcpUp) s->tcpUp = Clock::now();
    if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) s->requestOut = true;
    s->cv.notify_all();
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string tooLargeText(std::size_t cap) { return "the answer is larger than " + std::to_string(cap) + " bytes"; }

class Exchange {
public:
    Exchange(HttpLimits limits, std::shared_ptr<Shared> shared, Clock::time_point start)
        : limits_(limits), sh_(std::move(shared)), start_(start) {}

    Result<HttpResponse> run(const HttpRequest& request, const Url& first) {
        progress_ = &request.progress;
        Url url = first;
        Url origin = first;  // where the request's credentials may still go
        std::string method = request.method.empty() ? "GET" : request.method;
        std::string body = request.body;
        auto headers = request.headers;
        bool sendBody = method == "POST" || !body.empty();
        sink_ = request.bodySink ? &request.bodySink : nullptr;
        for (int hop = 0;; ++hop) {
            std::optional<Url> next;
            auto r = once(url, origin, method, headers, sendBody ? &body : nullptr, next);
            if (!r || !next) return r;
            if (hop + 1 > kMaxRedirects) return fail("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
            const long s = r->status;
            if (s == 303 ? method != "HEAD" : (s == 301 || s == 302) && method == "POST") {
                method = "GET";
                body.clear();
                sendBody = false;
            }
            if (!next->sameOrigin(origin)) {
                // Another origin never gets the credentials.
                std::erase_if(headers, [](const auto& h) { return equalsNoCase(h.first, "Authorization"); });
                origin = *next;
            }
            url = std::move(*next);
        }
    }

private:
    std::optional<milliseconds> remaining() const {
        if (limits_.overall.count() <= 0) return std::nullopt;
        return std::max(milliseconds(0), limits_.overall - std::chrono::duration_cast<milliseconds>(Clock::now() - start_));
    }
    static int asTimeout(milliseconds ms) {
        return ms.count() <= 0 ? 1 : static_cast<int>(std::min<long long>(ms.count(), INT32_MAX));
    }
    int limitFor(milliseconds own) const {
        auto left = remaining();
        return asTimeout(left && *left < own ? *left : own);
    }
    int leftOrInfinite() const {
        auto left = remaining();
        return left ? asTimeout(*left) : -1;
    }
    bool abandoned() {
        std::lock_guard l(sh_->mu);
        return sh_->abandoned;
    }

    std::string failureText(DWORD code, const Url& url, const std::optional<Proxy>& proxy) const {
        const std::string host = proxy ? proxy->hostPort.substr(0, proxy->hostPort.rfind(':')) : url.hostText();
        switch (code) {
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return (proxy ? "Could not resolve proxy: " : "Could not resolve host: ") + host;
        case ERROR_WINHTTP_CANNOT_CONNECT: {
            const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start_).count();
            const std::string port =
                proxy ? proxy->hostPort.substr(proxy->hostPort.rfind(':') + 1) : std::to_string(url.port);
            return "Failed to connect to " + host + " port " + port + " after " + std::to_string(ms) +
                   " ms: Couldn't connect to server";
        }
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return "SSL certificate problem: unable to get local issuer certificate";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            return "SSL certificate problem: certificate has expired";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            return "SSL: no alternative certificate subject name matches target host name '" + url.host + "'";
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
            return "SSL connect error: " + systemText(code);
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "Recv failure: Connection reset by peer";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "Weird server reply";
        default:
            return systemText(code);
        }
    }

    std::string timeoutText(std::size_t bytes) const {
        return "Operation timed out after " + std::to_string(limits_.overall.count()) + " milliseconds with " +
               std::to_string(bytes) + " bytes received";
    }

    // A failed body read: the bytes read so far stay with the answer.
    Result<HttpResponse> bodyFailure(std::string text) {
        std::lock_guard l(sh_->mu);
        HttpResponse r = sh_->response;
        r.bodyError = Error(std::move(text));
        return r;
    }

    // One request and its answer. A redirect to `origin` is not read but left in `next`;
    // one to anywhere else is the answer.
    Result<HttpResponse> once(const Url& url, const Url& origin, const std::string& method,
                              const std::vector<std::pair<std::string, std::string>>& headers, const std::string* body,
                              std::optional<Url>& next) {
        {
            std::lock_guard l(sh_->mu);
            sh_->legStart = Clock::now();
            sh_->tcpUp.reset();
            sh_->requestOut = false;
        }
        // A loopback peer that holds a secret (the core's control interface) is never
        // reached through a proxy.
        auto proxy = limits_.useProxy ? proxyFor(url) : Result<std::optional<Proxy>>(std::nullopt);
        if (!proxy) return std::unexpected(proxy.error());
        const std::wstring proxyName = *proxy ? widen((*proxy)->hostPort) : std::wstring();

        Handle session(::WinHttpOpen(L"zelnor", *proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                     *proxy ? proxyName.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session) return fail("the HTTP client could not be set up: " + systemText(::GetLastError()));
        DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        ::WinHttpSetOption(session.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
        // Where this is missing (before Windows 8.1, and Wine) no encoding is asked for and none is undone.
        DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
        ::WinHttpSetOption(session.h, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);

        Handle connection(::WinHttpConnect(session.h, widen(url.host).c_str(), static_cast<INTERNET_PORT>(url.port), 0));
        if (!connection) return fail(failureText(::GetLastError(), url, *proxy));
        const DWORD openFlags =
            (url.https() ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
        Handle req(::WinHttpOpenRequest(connection.h, widen(method).c_str(), widen(url.target).c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, openFlags));
        if (!req) return fail(failureText(::GetLastError(), url, *proxy));

        DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
        ::WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
        if (*proxy && !(*proxy)->user.empty()) {
            ::WinHttpSetCredentials(req.h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                    widen((*proxy)->user).c_str(), widen((*proxy)->password).c_str(), nullptr);
        }
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(sh_.get());
        ::WinHttpSetOption(req.h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
        ::WinHttpSetStatusCallback(req.h, onStatus, WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                   0);
        if (!addHeaders(req.h, headers)) return fail(failureText(::GetLastError(), url, *proxy));

        const int connectMs = limitFor(limits_.connect);
        const int tlsMs = limitFor(limits_.tlsHandshake);
        ::WinHttpSetTimeouts(req.h, connectMs, connectMs, tlsMs, tlsMs);
        const DWORD bodySize = body ? static_cast<DWORD>(body->size()) : 0;
        if (!::WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                  body && !body->empty() ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA,
                                  bodySize, bodySize, 0)) {
            const DWORD code = ::GetLastError();
            if (!isTimeout(code)) return fail(failureText(code, url, *proxy));
            std::lock_guard l(sh_->mu);
            if (remaining() && remaining()->count() == 0) return fail(timeoutText(0));
            if (!sh_->tcpUp) return fail("connection timed out after " + durationText(limits_.connect));
            if (!sh_->requestOut) return fail("TLS handshake timed out after " + durationText(limits_.tlsHandshake));
            return fail(timeoutText(0));
        }

        const int waitMs = leftOrInfinite();
        ::WinHttpSetTimeouts(req.h, connectMs, connectMs, waitMs, waitMs);
        if (!::WinHttpReceiveResponse(req.h, nullptr)) {
            const DWORD code = ::GetLastError();
            if (isTimeout(code) && remaining()) return fail(timeoutText(0));
            return fail(failureText(code, url, *proxy));
        }

        DWORD status = 0, size = sizeof status;
        ::WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                              &status, &size, WINHTTP_NO_HEADER_INDEX);
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            if (auto loc = queryHeader(req.h, WINHTTP_QUERY_LOCATION)) {
                const std::string resolved = resolveLocation(url, unitsAsBytes(*loc));
                auto target = parseUrl(resolved);
                // The same origin; or another one over https, as long as no body would go
                // with it (a 307/308 repeats the body: that one is returned as it is).
                const bool bodyAgain = body && (status == 307 || status == 308);
                if (target && (target->sameOrigin(origin) || (target->https() && !bodyAgain))) {
                    next = std::move(*target);
                    HttpResponse r;
                    r.status = static_cast<long>(status);
                    return r;
                }
                // Returned as it is; the caller may follow it itself.
                std::lock_guard l(sh_->mu);
                sh_->response.location = resolved;
            }
        }
        {
            std::lock_guard l(sh_->mu);
            sh_->response.status = static_cast<long>(status);
            sh_->headersIn = true;
        }

        // A redirect returned as it is keeps its own body, as in the libcurl build.
        const bool toSink = sink_ && !(status >= 300 && status < 400 && queryHeader(req.h, WINHTTP_QUERY_LOCATION));
        const std::size_t cap = limits_.maxBodyBytes;
        std::size_t announced = 0;
        if (auto len = queryHeader(req.h, WINHTTP_QUERY_CONTENT_LENGTH)) {
            unsigned long long n = 0;
            const std::string text = unitsAsBytes(*len);
            auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            if (ec == std::errc() && n > cap) return bodyFailure(tooLargeText(cap));
            if (ec == std::errc()) announced = static_cast<std::size_t>(n);
        }
        std::string buf;
        std::size_t have = 0;
        for (;;) {
            if (abandoned()) return bodyFailure("abandoned");
            const auto left = remaining();
            if (left && left->count() == 0) return bodyFailure(timeoutText(have));
            const int readMs = leftOrInfinite();
            ::WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, const_cast<int*>(&readMs), sizeof readMs);
            DWORD avail = 0;
            if (!::WinHttpQueryDataAvailable(req.h, &avail)) {
                const DWORD code = ::GetLastError();
                return bodyFailure(isTimeout(code) && left ? timeoutText(have) : failureText(code, url, *proxy));
            }
            if (avail == 0) break;
            // Counted on the decoded bytes, which WinHTTP hands out as it inflates them.
            if (avail > cap - have) {
                std::lock_guard l(sh_->mu);
                sh_->response.body.clear();
                HttpResponse r = sh_->response;
                r.bodyError = Error(tooLargeText(cap));
                return r;
            }
            buf.resize(avail);
            DWORD got = 0;
            if (!::WinHttpReadData(req.h, buf.data(), avail, &got)) {
                const DWORD code = ::GetLastError();
                return bodyFailure(isTimeout(code) && left ? timeoutText(have) : failureText(code, url, *proxy));
            }
            if (got == 0) break;
            have += got;
            if (toSink) {
                // Under the lock, and never once the caller has given up: what the sink
                // touches may be gone by then.
                std::unique_lock l(sh_->mu);
                if (sh_->abandoned) {
                    l.unlock();
                    return bodyFailure("abandoned");
                }
                if (!(*sink_)(std::string_view(buf.data(), got))) {
                    l.unlock();
                    return bodyFailure("the reading of the answer was stopped before its end");
                }
                continue;
            }
            std::lock_guard l(sh_->mu);
            sh_->response.body.append(buf.data(), got);
            // Under the lock: once the caller has given up, nobody is told any more.
            if (!sh_->abandoned && progress_ && *progress_) (*progress_)(have, announced);
        }
        std::lock_guard l(sh_->mu);
        return sh_->response;
    }

    HttpLimits limits_;
    std::shared_ptr<Shared> sh_;
    Clock::time_point start_;
    const std::function<void(std::size_t, std::size_t)>* progress_ = nullptr;
    const std::function<bool(std::string_view)>* sink_ = nullptr;  // null: the body is kept
};

class WinHttpClient final : public HttpClient {
public:
    explicit WinHttpClient(HttpLimits limits) : limits_(limits) {}

    Result<HttpResponse> send(const HttpRequest& request) override {
        for (const auto& [name, value] : request.headers) {
            if (auto r = checkHeader(name, value); !r) return std::unexpected(r.error());
        }
        if (limits_.cancel && limits_.cancel->load()) return fail("cancelled");
        auto first = parseUrl(request.url);
        if (!first) return std::unexpected(first.error());

        const auto start = Clock::now();
        auto sh = std::make_shared<Shared>();
        sh->legStart = start;
        // A blocked WinHTTP call cannot be relied on to return at its time-out (Wine), nor to
        // end when its handle is closed: the exchange runs on a thread of its own, which is
        // left to finish by itself when a limit runs out first.
        std::thread([limits = limits_, sh, request, url = *first, start] {
            Exchange x(limits, sh, start);
            auto r = x.run(request, url);
            std::lock_guard l(sh->mu);
            sh->done = std::move(r);
            sh->cv.notify_all();
        }).detach();

        std::unique_lock l(sh->mu);
        for (;;) {
            if (sh->done) return std::move(*sh->done);
            // Quitting waits for nobody's answer: the exchange is left to end by itself.
            if (limits_.cancel && limits_.cancel->load()) {
                sh->abandoned = true;
                return fail("cancelled");
            }
            std::optional<Clock::time_point> deadline;
            std::string text;
            auto consider = [&](Clock::time_point at, std::string why) {
                if (!deadline || at < *deadline) {
                    deadline = at;
                    text = std::move(why);
                }
            };
            if (limits_.overall.count() > 0)
                consider(start + limits_.overall, "Operation timed out after " + std::to_string(limits_.overall.count()) +
                                                      " milliseconds with " + std::to_string(sh->response.body.size()) +
                                                      " bytes received");
            if (!sh->headersIn && !sh->tcpUp && limits_.connect.count() > 0)
                consider(sh->legStart + limits_.connect, "connection timed out after " + durationText(limits_.connect));
            if (!sh->headersIn && sh->tcpUp && !sh->requestOut && limits_.tlsHandshake.count() > 0)
                consider(*sh->tcpUp + limits_.tlsHandshake, "TLS handshake timed out after " + durationText(limits_.tlsHandshake));
            // The cancel flag gives no signal: with one, it is looked at now and then.
            const auto poll = Clock::now() + std::chrono::milliseconds(50);
            if (!deadline) {
                if (limits_.cancel) sh->cv.wait_until(l, poll);
                else sh->cv.wait(l);
                continue;
            }
            if (Clock::now() < *deadline) {
                // Woken early by progress or by the end of the exchange; look again either way.
                sh->cv.wait_until(l, limits_.cancel ? std::min(*deadline, poll) : *deadline);
                continue;
            }
            sh->abandoned = true;
            if (!sh->headersIn) return fail(std::move(text));
            HttpResponse r = sh->response;
            r.bodyError = Error(std::move(text));
            return r;
        }
    }

private:
    HttpLimits limits_;
};

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient(HttpLimits limits) { return std::make_shared<WinHttpClient>(limits); }

}  // namespace zelnor::platform
