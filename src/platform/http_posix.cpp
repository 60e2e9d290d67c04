// The HTTP client on libcurl.
//
// libcurl bounds the whole connection phase (name resolution, TCP connect and TLS
// handshake) with one limit. To keep the two limits apart, the connection phase gets
// their sum and a watchdog in the progress callback (called about once a second while
// nothing moves, more often otherwise) ends a transfer whose TCP connect has not
// completed within the connect limit, or whose TLS handshake (everything between the
// TCP connect and the moment the request can go out) takes longer than its own limit.
#include "platform/http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace zelnor::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
    HttpLimits limits;
    HttpResponse response;

    // Whether the headers of the final answer (not a redirect, not an interim 1xx) have arrived.
    bool hasLocation = false;
    bool finalHeaders = false;

    // Watchdog state for the connection being set up, if any.
    bool connecting = false;
    Clock::time_point legStart;
    std::optional<Clock::time_point> tcpUp;
    std::vector<curl_socket_t> sockets;
    std::string abortReason;

    void startLeg() {
        if (connecting) return;
        connecting = true;
        legStart = Clock::now();
        tcpUp.reset();
        sockets.clear();  // a kept-alive connection of an earlier leg says nothing about this one
    }
};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
    static_cast<Transfer*>(p)->response.body.append(data, size * n);
    return size * n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        t->response.status = 0;
        t->hasLocation = false;
        t->finalHeaders = false;
        if (auto sp = line.find(' '); sp != std::string_view::npos) {
            long code = 0;
            for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                code = code * 10 + (line[i] - '0');
            t->response.status = code;
        }
    } else if (startsWithNoCase(line, "location:")) {
        t->hasLocation = true;
    } else if (line == "\r\n" || line == "\n") {
        const long s = t->response.status;
        const bool redirect = s >= 300 && s < 400 && t->hasLocation;
        t->finalHeaders = s >= 200 && !redirect;
    }
    return size * n;
}

int onSocket(void* p, curl_socket_t fd, curlsocktype purpose) {
    auto* t = static_cast<Transfer*>(p);
    if (purpose == CURLSOCKTYPE_IPCXN) {
        t->startLeg();
        t->sockets.push_back(fd);
    }
    return CURL_SOCKOPT_OK;
}

int onCloseSocket(void* p, curl_socket_t fd) {
    auto* t = static_cast<Transfer*>(p);
    std::erase(t->sockets, fd);
    return ::close(fd);
}

int onResolverStart(void*, void*, void* p) {
    static_cast<Transfer*>(p)->startLeg();
    return 0;
}

int onConnected(void* p, char*, char*, int, int) {
    static_cast<Transfer*>(p)->connecting = false;
    return CURL_PREREQFUNC_OK;
}

bool socketConnected(curl_socket_t fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(p);
    if (!t->connecting) return 0;
    const auto now = Clock::now();
    if (!t->tcpUp && std::any_of(t->sockets.begin(), t->sockets.end(), socketConnected)) t->tcpUp = now;
    if (!t->tcpUp && now - t->legStart > t->limits.connect) {
        t->abortReason = "connection timed out after " + durationText(t->limits.connect);
        return 1;
    }
    if (t->tcpUp && now - *t->tcpUp > t->limits.tlsHandshake) {
        t->abortReason = "TLS handshake timed out after " + durationText(t->limits.tlsHandshake);
        return 1;
    }
    return 0;
}

struct CurlHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

class CurlClient final : public HttpClient {
public:
    explicit CurlClient(HttpLimits limits) : limits_(limits) {}

    Result<HttpResponse> send(const HttpRequest& request) override {
        for (const auto& [name, value] : request.headers) {
            if (auto r = checkHeader(name, value); !r) return std::unexpected(r.error());
        }
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

        CurlHandle c;
        if (!c.h) return fail("the HTTP client could not be set up");
        Transfer t;
        t.limits = limits_;
        char errorText[CURL_ERROR_SIZE] = {};

        CURL* h = c.h;
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (!limits_.useProxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.overall.count()));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>((limits_.connect + limits_.tlsHandshake).count()));

        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
        curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &t);
        curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, onResolverStart);
        curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, &t);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onConnected);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

        if (request.method == "POST") {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
        } else if (request.method != "GET") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        if (request.method == "POST" || !request.body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            c.headers = curl_slist_append(c.headers, "Expect:");  // no waiting for "100 Continue"
        }
        for (const auto& [name, value] : request.headers) {
            // "Name;" is libcurl's way of sending a header with an empty value.
            c.headers = curl_slist_append(c.headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers);

        const CURLcode code = curl_easy_perform(h);
        if (code == CURLE_OK) return std::move(t.response);

        std::string text = code == CURLE_ABORTED_BY_CALLBACK && !t.abortReason.empty() ? t.abortReason
                           : errorText[0]                                            ? std::string(errorText)
                                                                                     : curl_easy_strerror(code);
        if (t.finalHeaders) {
            t.response.bodyError = Error(std::move(text));
            return std::move(t.response);
        }
        return fail(std::move(text));
    }

private:
    HttpLimits limits_;
};

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient(HttpLimits limits) { return std::make_shared<CurlClient>(limits); }

}  // namespace zelnor::platform
