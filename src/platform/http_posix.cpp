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
    CURL* handle = nullptr;
    const std::function<void(std::size_t, std::size_t)>* progress = nullptr;
    const std::function<bool(std::string_view)>* sink = nullptr;  // null: the body is kept
    std::size_t bodyBytes = 0;
    bool sinkStopped = false;

    // Whether the headers of the final answer (not a redirect, not an interim 1xx) have arrived.
    bool hasLocation = false;
    bool finalHeaders = false;
    // The body went past limits.maxBodyBytes, as received or after decompression.
    bool tooLarge = false;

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

// Gets the body after decompression: counted here, so a small compressed answer cannot
// inflate without bound.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const std::size_t len = size * n;
    if (len > t->limits.maxBodyBytes - t->bodyBytes) {
        t->tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->bodyBytes += len;
    if (t->sink && t->finalHeaders) {
        if (!(*t->sink)(std::string_view(data, len))) {
            t->sinkStopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } else {
        t->response.body.append(data, len);
    }
    if (t->progress && *t->progress && t->finalHeaders) {
        curl_off_t announced = -1;
        curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        (*t->progress)(t->bodyBytes, announced > 0 ? static_cast<std::size_t>(announced) : 0);
    }
    return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        t->response.status = 0;
        t->hasLocation = false;
        t->response.location.clear();
        t->finalHeaders = false;
        if (auto sp = line.find(' '); sp != std::string_view::npos) {
            long code = 0;
            for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                code = code * 10 + (line[i] - '0');
            t->response.status = code;
        }
    } else if (startsWithNoCase(line, "location:")) {
        t->hasLocation = true;
        std::string_view value = line.substr(9);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
        t->response.location = std::string(value);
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

int onProgress(void* p, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(p);
    if (t->limits.cancel && t->limits.cancel->load()) {
        t->abortReason = "cancelled";
        return 1;
    }
    // The bytes as they came over the wire, before any decompression.
    if (received > 0 && static_cast<std::uint64_t>(received) > t->limits.maxBodyBytes) {
        t->tooLarge = true;
        return 1;
    }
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

constexpr int kMaxRedirects = 10;

bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Scheme, host and port (the scheme's default when none is written), as libcurl reads them.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<Origin> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
            char* text = nullptr;
            if (curl_url_get(u, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
            std::string value(text);
            curl_free(text);
            return value;
        };
        auto scheme = part(CURLUPART_SCHEME, 0);
        auto host = part(CURLUPART_HOST, 0);
        auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
        if (scheme && host && port) {
            for (auto* text : {&*scheme, &*host}) {
                std::transform(text->begin(), text->end(), text->begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            }
            out = Origin{*scheme, *host, *port};
        }
    }
    curl_url_cleanup(u);
    return out;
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
        if (limits_.cancel && limits_.cancel->load()) return fail("cancelled");
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

        // Redirects are followed here, not by libcurl, so that each hop can be held to
        // the request's own origin; the overall limit spans all of them.
        std::optional<Origin> origin = originOf(request.url);  // where the credentials may still go
        const auto start = Clock::now();
        HttpRequest current = request;
        for (int hop = 0;; ++hop) {
            std::chrono::milliseconds left{0};
            if (limits_.overall.count() > 0) {
                left = limits_.overall - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                if (left.count() <= 0)
                    return fail("Operation timed out after " + std::to_string(limits_.overall.count()) + " milliseconds");
            }
            std::string next;
            auto answer = perform(current, left, next);
            if (!answer || next.empty() || !isRedirect(answer->status)) return answer;
            // The same origin; or another one over https, as long as no body would go with
            // it (a 307/308 repeats the body: that one is returned as it is).
            const std::optional<Origin> to = originOf(next);
            const bool same = origin && to == origin;
            const bool bodyAgain = (answer->status == 307 || answer->status == 308) &&
                                   (!current.body.empty() || current.method == "POST");
            if (!same && (!to || to->scheme != "https" || bodyAgain)) return answer;
            if (hop == kMaxRedirects) return fail("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
            if (!same) {
                // Another origin never gets the credentials.
                std::erase_if(current.headers, [](const auto& h) {
                    return h.first.size() == 13 && startsWithNoCase(h.first, "authorization");
                });
                origin = to;
            }
            // As browsers do: 303 always, and 301/302 after a POST, continue as a GET without
            // the body; 307 and 308 repeat the request as it was (to the same origin only).
            const long status = answer->status;
            if ((status == 303 && current.method != "HEAD") || ((status == 301 || status == 302) && current.method == "POST")) {
                current.method = "GET";
                current.body.clear();
            }
            current.url = std::move(next);
        }
    }

private:
    // One exchange, without following redirects; `redirect` gets the absolute address of a
    // redirect answer's Location. `timeout` 0: no overall limit.
    Result<HttpResponse> perform(const HttpRequest& request, std::chrono::milliseconds timeout, std::string& redirect) {
        CurlHandle c;
        if (!c.h) return fail("the HTTP client could not be set up");
        Transfer t;
        t.limits = limits_;
        t.handle = c.h;
        t.progress = &request.progress;
        if (request.bodySink) t.sink = &request.bodySink;
        char errorText[CURL_ERROR_SIZE] = {};

        CURL* h = c.h;
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxBodyBytes));
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (!limits_.useProxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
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
        if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
            // What was read is dropped: a cut-off answer must not pass for a whole one.
            t.response.body.clear();
            t.response.bodyError =
                Error("the answer is larger than " + std::to_string(limits_.maxBodyBytes) + " bytes");
            return std::move(t.response);
        }
        if (t.sinkStopped) {
            t.response.bodyError = Error("the reading of the answer was stopped before its end");
            return std::move(t.response);
        }
        if (code == CURLE_OK) {
            if (const char* location = nullptr;
                curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
                redirect = location;
            return std::move(t.response);
        }

        std::string text = code == CURLE_ABORTED_BY_CALLBACK && !t.abortReason.empty() ? t.abortReason
                           : errorText[0]                                            ? std::string(errorText)
                                                                                     : curl_easy_strerror(code);
        if (t.finalHeaders) {
            t.response.bodyError = Error(std::move(text));
            return std::move(t.response);
        }
        return fail(std::move(text));
    }

    HttpLimits limits_;
};

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient(HttpLimits limits) { return std::make_shared<CurlClient>(limits); }

}  // namespace zelnor::platform
