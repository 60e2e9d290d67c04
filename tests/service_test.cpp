/*
 * Drives App's sign-in and bootstrap methods against a local HTTP stub, checking the requests
 * sent, the JSON the page receives, the token held and the bootstrap cache file. The Service
 * fixture points LOCALAPPDATA at a temporary home so the cache is isolated, serves the three API
 * paths from one shared Reply, and replaces server probing with a recorder whose probes always
 * fail. Tests set the reply, call a method, then read stub.seen(). Paths under /stall/ hold
 * requests until released, which is how timeouts are produced. A separate test covers cancelling
 * pending calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <condition_variable>
#include <fstream>
#include <iterator>

#include "account_support.h"
#include "app/app.h"
#include "app/methods.h"
#include "cache/cache.h"
#include "service/messages.h"
#include "service/service.h"

using namespace zelnor;
using namespace std::chrono_literals;
using account_test::EnvVar;
using account_test::Stub;
using account_test::TempDir;

namespace {

// The API paths the stub answers; request targets are compared against them.
constexpr const char* kSendPath = "/api/auth/otp/send";
constexpr const char* kVerifyPath = "/api/auth/otp/verify";
constexpr const char* kBootstrapPath = "/api/client/bootstrap";

// The user and subscription fields as the page receives them when an answer carries none.
const std::string kEmptyUserAndSubscription =
    R"("user":{"id":"","phone":"","role":"","is_authenticated":false},)"
    R"("subscription":{"plan_name":"","plan_type":"","traffic_total_mb":0,"traffic_used_mb":0,)"
    R"("traffic_remaining_mb":0,"days_left":0,"expires_at":"","status":""})";

std::string str(std::string_view s) { return std::string(s); }

// A cache file as an earlier run left it: measured ping, a refusal's fields kept.
const std::string kCachedText = R"({
  "success": true,
  "version_hash": "v1",
  "user": {"id": "u-cached", "phone": "0912", "role": "user", "is_authenticated": true},
  "servers": [{"id": "s1", "host": "fra.example", "port": 443, "ping_ms": 77}],
  "games": [],
  "config": {"ui_texts": {"auth_title": "t"}}
})";

// The answer the stand-in gives next.
struct Reply {
    // Guards all three fields: the stub's handler thread reads them while the test thread sets
    // them.
    std::mutex mu;
    int status = 200;
    std::string body;
    std::string type = "application/json";
    // Sets all three together under the lock, so a handler never sees a new body with an old
    // status.
    void set(int s, std::string b, std::string t = "application/json") {
        std::lock_guard g(mu);
        status = s;
        body = std::move(b);
        type = std::move(t);
    }
};

// Members are built in declaration order, so LOCALAPPDATA is redirected before App exists and the
// stub runs before the app points at it.
class Service : public ::testing::Test {
protected:
    TempDir home;
    EnvVar local{"LOCALAPPDATA", home.path};
    Stub stub;
    Reply reply;
    App app;
    std::mutex probesMu;  // probes run side by side
    std::vector<std::string> probes;

    void SetUp() override {
        // All three paths answer from the same Reply, so a test sets one reply and whichever
        // method it calls receives it.
        for (const char* path : {kSendPath, kVerifyPath, kBootstrapPath}) {
            stub.on(path, [this](const httplib::Request&, httplib::Response& res) {
                std::lock_guard g(reply.mu);
                res.status = reply.status;
                res.set_content(reply.body, reply.type);
            });
        }
        // Any path under /stall/ blocks until released; that outlasts the 300 ms clients below and
        // produces a timeout.
        stub.on("/stall/.*", [this](const httplib::Request&, httplib::Response&) { stub.waitForRelease(); });
        pointAt(stub.origin());
        // Short overall limits keep the stall cases fast.
        app.serviceOptions.otpHttp = platform::makeHttpClient({.overall = 300ms});
        app.serviceOptions.bootstrapHttp = platform::makeHttpClient({.overall = 300ms});
        // Every probe fails without a latency, so no measured ping mixes into answers; the
        // endpoints asked are still recorded.
        app.serviceOptions.probe = [this](const std::string& host, std::int64_t port, std::chrono::nanoseconds) {
            std::lock_guard g(probesMu);
            probes.push_back(host + ":" + std::to_string(port));
            return Latency{-1, Error("no route")};
        };
    }

    void pointAt(std::string origin) { app.serviceOptions.origin = std::move(origin); }

    // Calls a bound method as the page does and returns the JSON the page receives.
    std::string call(const char* method, json::Value args) { return callMethod(app, method, args).value(); }
    // Parses the page's JSON text; value() assumes the method always answers valid JSON.
    json::Value callJson(const char* method, json::Value args) { return json::parse(call(method, std::move(args))).value(); }

    std::filesystem::path cacheFile() const { return home.path / "Zelnor" / "cache" / "bootstrap_cache.json"; }
    void writeCache(const std::string& text) {
        std::filesystem::create_directories(cacheFile().parent_path());
        // Written in binary so later comparisons with readCache are byte for byte.
        std::ofstream(cacheFile(), std::ios::binary) << text;
    }
    // The cache as a Bootstrap with `token` leaves it.
    void saveCacheFor(const std::string& token) {
        BootstrapResponse r;
        ASSERT_TRUE(json::read(kCachedText, r));
        // Unlike writeCache's raw text, an older client's file, this goes through SaveCache and so
        // records the token the cache belongs to.
        ASSERT_TRUE(cache::SaveCache(r, token));
    }
    std::string readCache() const {
        std::ifstream in(cacheFile(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// The cached answer re-serialised, as the page receives it when Bootstrap falls back to the cache.
std::string cachedAsPageSeesIt() {
    BootstrapResponse r;
    EXPECT_TRUE(json::read(kCachedText, r));
    return json::write(r);
}

}  // namespace

// SendOTP trims the number, posts it as JSON with < and > escaped, and judges only a boolean
// "success" in the body. A 500 status with success true still succeeds. A string "true", a
// wrong-case key, an array, HTML or cut-off JSON gives kSendRefused. The service's error text is
// passed on; an empty one leaves the error key out.
TEST_F(Service, SendOtpPostsTheTrimmedNumberAndJudgesOnlyTheBody) {
    struct Case {
        int status;
        std::string body;
        bool success;
        std::optional<std::string> message, error;  // nullopt: the key is absent
    };
    const Case cases[] = {
        {500, R"({"success": true})", true, str(service::kSendDone), std::nullopt},
        {200, R"({"success": "true"})", false, std::nullopt, str(service::kSendRefused)},
        {200, R"({"success": false, "error": ""})", false, std::nullopt, std::nullopt},
        {200, R"({"success": false, "error": "شماره نامعتبر است"})", false, std::nullopt, "شماره نامعتبر است"},
        {200, R"({"success": false, "error": 5})", false, std::nullopt, str(service::kSendRefused)},
        {200, R"({"Success": true})", false, std::nullopt, str(service::kSendRefused)},
        {200, R"([true])", false, std::nullopt, str(service::kSendRefused)},
        {502, "<html><body>Bad gateway</body></html>", false, std::nullopt, str(service::kSendRefused)},
        {200, R"({"success": tr)", false, std::nullopt, str(service::kSendRefused)},
    };
    for (const auto& c : cases) {
        reply.set(c.status, c.body);
        // Leading and trailing whitespace, tab and newline included, surround a number holding <
        // and >, to show both trimming and escaping.
        const json::Value page = callJson("SendOTP", {" \t0912<1>\n "});
        EXPECT_EQ(page["success"], c.success) << c.body;
        EXPECT_EQ(page.contains("message") ? std::optional(page["message"].get<std::string>()) : std::nullopt, c.message)
            << c.body;
        EXPECT_EQ(page.contains("error") ? std::optional(page["error"].get<std::string>()) : std::nullopt, c.error)
            << c.body;
        EXPECT_FALSE(page.contains("token"));
        EXPECT_EQ(page["user"]["id"], "");
    }
    // Every case reached the service once; the first request shows the exact body sent.
    const auto seen = stub.seen();
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, kSendPath);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"phone":"0912\u003c1\u003e"})");
}

// A blank number never reaches the service. An unreachable origin and a stalling one both give
// kSendNotDelivered followed by a non-empty cause.
TEST_F(Service, SendOtpWithoutNumberOrServiceReportsWhy) {
    EXPECT_EQ(call("SendOTP", {"  \t "}),
              R"({"success":false,)" + kEmptyUserAndSubscription + R"(,"error":")" + str(service::kPhoneMissing) + "\"}");
    EXPECT_TRUE(stub.seen().empty());

    const std::string prefix = str(service::kSendNotDelivered) + ": ";
    for (std::string origin : {account_test::closedOrigin(), stub.origin() + "/stall"}) {
        pointAt(origin);  // nobody listens; a service that never answers
        const auto answer = app.SendOTP("0912");
        EXPECT_FALSE(answer.Success);
        EXPECT_TRUE(answer.Error.starts_with(prefix) && answer.Error.size() > prefix.size()) << answer.Error;
    }
}

// The held token changes only when the body confirms success and carries a token. The page then
// sees the token untrimmed (" tok ") while "tok" is held. A refusal's token and user never reach
// the page. Keys match regardless of case, as "SUCCESS" and "Token" on a 500 show. A string "true"
// makes the body unreadable rather than refused.
TEST_F(Service, VerifyOtpKeepsTheTokenOnlyFromAConfirmedAnswer) {
    const std::string refusedPage = R"({"success":false,)" + kEmptyUserAndSubscription + R"(,"error":")";
    struct Case {
        int status;
        std::string body;
        std::string page;  // what the page receives
        std::string held;  // the token held afterwards
    };
    const Case cases[] = {
        {200,
         R"({"success":true,"token":" tok ","is_new_user":true,"user":{"id":"u1","phone":"0912","role":"user","is_authenticated":true},"message":"خوش آمدید"})",
         R"({"success":true,"token":" tok ","is_new_user":true,"user":{"id":"u1","phone":"0912","role":"user","is_authenticated":true},)"
         R"("subscription":{"plan_name":"","plan_type":"","traffic_total_mb":0,"traffic_used_mb":0,"traffic_remaining_mb":0,"days_left":0,"expires_at":"","status":""},"message":"خوش آمدید"})",
         "tok"},
        {200, R"({"success":true})", refusedPage + str(service::kVerifyRefused) + "\"}", "before"},
        {200, R"({"success":true,"error":"توکن صادر نشد"})", refusedPage + "توکن صادر نشد\"}", "before"},
        {401, R"({"success":false,"error":"کد اشتباه است","token":"t","user":{"id":"x"}})", refusedPage + "کد اشتباه است\"}", "before"},
        {200, "<html>502</html>", refusedPage + str(service::kVerifyUnreadable) + "\"}", "before"},
        {200, R"({"success":"true","token":"t"})", refusedPage + str(service::kVerifyUnreadable) + "\"}", "before"},
        {500, R"({"SUCCESS":true,"Token":"abc"})",
         R"({"success":true,"token":"abc",)" + kEmptyUserAndSubscription + "}", "abc"},
    };
    for (const auto& c : cases) {
        // Reset before each case, so "before" remaining proves the case left the token alone.
        app.SetUserToken("before");
        reply.set(c.status, c.body);
        EXPECT_EQ(call("VerifyOTP", {" 0912 ", "12345\n"}), c.page) << c.body;
        EXPECT_EQ(app.token(), c.held) << c.body;
    }
    const auto seen = stub.seen();
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, kVerifyPath);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // Both fields arrive trimmed.
    EXPECT_EQ(seen[0].body, R"({"code":"12345","phone":"0912"})");
}

// A field that is blank after trimming is refused locally with no request; a stall gives
// kVerifyNotDelivered with its cause.
TEST_F(Service, VerifyOtpWithoutFieldsOrServiceReportsWhy) {
    for (auto [phone, code] : {std::pair{"0912", " "}, std::pair{"", "12345"}}) {
        EXPECT_EQ(app.VerifyOTP(phone, code).Error, service::kVerifyFieldsMissing);
    }
    EXPECT_TRUE(stub.seen().empty());
    pointAt(stub.origin() + "/stall");
    const auto answer = app.VerifyOTP("0912", "12345");
    EXPECT_TRUE(answer.Error.starts_with(str(service::kVerifyNotDelivered) + ": ")) << answer.Error;
}

// The token goes into the query exactly as given, percent-encoding space, &, +, / and UTF-8 bytes.
// Authorization is sent only for a non-empty token; note the double space from the untrimmed
// argument.
TEST_F(Service, BootstrapSendsTheTokenPercentEncodedAndAsBearerOnlyWhenThereIsOne) {
    reply.set(200, R"({"success":false,"error":"x"})");
    app.Bootstrap("");
    app.Bootstrap(" a&b c+d/é");
    app.SetUserToken("held");
    // An empty argument with a token held sends the held one, as the Authorization header below
    // shows.
    app.Bootstrap("");

    const auto seen = stub.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/client/bootstrap?token=");
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_EQ(seen[1].target, "/api/client/bootstrap?token=%20a%26b%20c%2Bd%2F%C3%A9");
    EXPECT_EQ(seen[1].params.find("token")->second, " a&b c+d/é");
    EXPECT_EQ(seen[1].params.size(), 1u);
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer  a&b c+d/é");
    EXPECT_EQ(seen[2].header("Authorization"), "Bearer held");
}

// Sends 500 with a successful body to show only the body counts, then checks that probing runs
// concurrently, each endpoint is probed once, and results are applied in list order. The cache
// keeps the service's own ping figures.
TEST_F(Service, BootstrapProbesTheServersSideBySideAndCachesWhatItAnswers) {
    std::string servers = R"({"id":"a","host":"a.example","server_ip":"","port":443,"ping_ms":50},
        {"id":"b","host":"b.example","server_ip":"10.0.0.2","port":8443,"ping_ms":60},
        {"id":"c","host":"c.example","port":1,"ping_ms":70},
        {"id":"d","host":"d.example","port":2,"ping_ms":80},
        {"id":"a2","host":"a.example","port":443,"ping_ms":55},
        {"id":"a3","host":"a.example","port":444,"ping_ms":56})";
    // Together with the six named servers this makes 42 entries but 41 endpoints, because a2
    // repeats a's host and port.
    for (int i = 0; i < 36; ++i)  // enough for more than one round of probes at once
        servers += R"(,{"id":"n","host":"n)" + std::to_string(i) + R"(.example","port":)" + std::to_string(1000 + i) + "}";
    reply.set(500, R"({"success":true,"user":{"id":"u1","is_authenticated":true},"servers":[)" + servers + R"(],"games":[]})");
    std::mutex m;
    std::condition_variable cv;
    int inFlight = 0, most = 0;
    std::vector<std::chrono::nanoseconds> limits;
    // Records the peak number of probes in flight and each probe's time limit.
    app.serviceOptions.probe = [&](const std::string& host, std::int64_t port, std::chrono::nanoseconds limit) {
        {
            std::unique_lock l(m);
            most = std::max(most, ++inFlight);
            limits.push_back(limit);
            probes.push_back(host + ":" + std::to_string(port));
            cv.notify_all();
            // Each waits a moment for company, so that running one at a time shows.
            cv.wait_for(l, 200ms, [&] { return inFlight >= 2; });
        }
        std::this_thread::sleep_for(2ms);
        std::lock_guard l(m);
        --inFlight;
        // Outcomes cover a measured 12, a 0 that counts as no measurement, a refusal, and a
        // latency reported with an error. Every other server gets port - 900, so port 1000 gives
        // 100.
        if (host == "a.example") return Latency{12, std::nullopt};
        if (host == "10.0.0.2") return Latency{0, std::nullopt};  // 0 ms is no measurement
        if (host == "c.example") return Latency{-1, Error("refused")};
        if (host == "d.example") return Latency{31, Error("late")};
        return Latency{port - 900, std::nullopt};
    };
    const BootstrapResponse answer = app.Bootstrap("tok");

    // a2 is a's endpoint again: measured once, told for both; a3 is another port.
    std::vector<std::string> expectedProbes{"a.example:443", "10.0.0.2:8443", "c.example:1", "d.example:2",
                                            "a.example:444"};
    // Where a probe gave nothing usable, the service's figure stays: b 60, c 70, d 80. a, a2 and
    // a3 all get 12, because a3's port 444 was probed on a.example too.
    std::vector<std::int64_t> expectedPings{12, 60, 70, 80, 12, 12};
    for (int i = 0; i < 36; ++i) {
        expectedProbes.push_back("n" + std::to_string(i) + ".example:" + std::to_string(1000 + i));
        expectedPings.push_back(100 + i);
    }
    std::sort(probes.begin(), probes.end());
    std::sort(expectedProbes.begin(), expectedProbes.end());
    EXPECT_EQ(probes, expectedProbes);  // each endpoint once
    EXPECT_GE(most, 2);
    EXPECT_LE(most, static_cast<int>(service::kProbeThreads));
    // Every one of the 41 probes gets the same 1200 ms limit.
    EXPECT_EQ(limits, std::vector<std::chrono::nanoseconds>(41, 1200ms));
    ASSERT_TRUE(answer.Servers);
    std::vector<std::int64_t> pings;
    for (const auto& s : *answer.Servers) pings.push_back(s.PingMs);
    EXPECT_EQ(pings, expectedPings);  // in the list's order, whatever order the probes ended in
    // Kept for offline starts as the service said it: its own figures, none passed off as measured then.
    BootstrapResponse cached;
    ASSERT_TRUE(cache::LoadCache(cached, "tok"));
    ASSERT_TRUE(cached.Servers);
    ASSERT_EQ(cached.Servers->size(), answer.Servers->size());
    // Entries the service sent without a ping are cached as 0.
    std::vector<std::int64_t> servicePings{50, 60, 70, 80, 55, 56};
    servicePings.resize(answer.Servers->size(), 0);
    // Copying the answer's servers into the cached copy must reproduce the answer exactly, so
    // servers are the only difference.
    BootstrapResponse asMeasuredHere = cached;
    for (std::size_t i = 0; i < cached.Servers->size(); ++i) {
        EXPECT_FALSE((*cached.Servers)[i].PingMeasured);
        EXPECT_EQ((*cached.Servers)[i].PingMs, servicePings[i]);
        (*asMeasuredHere.Servers)[i] = (*answer.Servers)[i];
    }
    EXPECT_EQ(json::write(asMeasuredHere, 2), json::write(answer, 2)) << "the rest as answered";
}

// A refusal, even on a 500, reaches the page as it came, with servers and UI texts null, and the
// same JSON is cached.
TEST_F(Service, BootstrapCachesAndAnswersARefusalAsItCame) {
    reply.set(500, R"({"success":false,"error":"اشتراک شما به پایان رسیده است"})");
    const std::string page = call("Bootstrap", {"tok"});
    const json::Value v = json::parse(page).value();
    EXPECT_EQ(v["success"], false);
    EXPECT_EQ(v["error"], "اشتراک شما به پایان رسیده است");
    EXPECT_TRUE(v["servers"].is_null());
    EXPECT_TRUE(v["config"]["ui_texts"].is_null());
    BootstrapResponse cached;
    ASSERT_TRUE(cache::LoadCache(cached));
    EXPECT_EQ(json::write(cached), page);
}

// HTML, a port given as a string and an empty body each give kBootstrapUnreadable; a body that
// stops part way gives kBootstrapBodyUnread. Each leaves an answer with only the error set, the
// cache file unchanged and nothing probed.
TEST_F(Service, BootstrapAnswersThatCannotBeReadLeaveTheCacheAlone) {
    writeCache(kCachedText);
    // Sends the start of a JSON object, holds until released, then ends the stream, so the body
    // never completes within the client's limit.
    stub.on("/trickle/.*", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
            sink.write("{\"success\":", 11);
            stub.waitForRelease();
            return false;
        });
    });
    struct Case {
        std::string origin;
        std::string body;
        std::string_view error;
    };
    const Case cases[] = {
        {stub.origin(), "<!DOCTYPE html><html><body>Service Unavailable</body></html>", service::kBootstrapUnreadable},
        {stub.origin(), R"({"success":true,"servers":[{"port":"443"}]})", service::kBootstrapUnreadable},
        {stub.origin(), "", service::kBootstrapUnreadable},
        {stub.origin() + "/trickle", "", service::kBootstrapBodyUnread},
    };
    for (const auto& c : cases) {
        pointAt(c.origin);
        reply.set(200, c.body, "text/html");
        const BootstrapResponse answer = app.Bootstrap("tok");
        BootstrapResponse expected;
        expected.Error = str(c.error);
        EXPECT_EQ(json::write(answer), json::write(expected)) << c.body;
        EXPECT_EQ(readCache(), kCachedText);
    }
    EXPECT_TRUE(probes.empty());
}

TEST_F(Service, BootstrapFallsBackToTheCacheOnlyForTheTokenItWasSavedFor) {
    const std::string unreachable = str(service::kBootstrapNotDelivered) + ": ";
    struct Case {
        std::string origin;
        std::string token;                    // "" with nobody signed in
        std::optional<std::string> savedFor;  // the token the cache was saved for; "" an older client's file
        std::string expect;                   // the page's JSON, or the start of its error
    };
    const std::string closed = account_test::closedOrigin();
    const std::string stall = stub.origin() + "/stall";
    // The cache answers only when the service cannot be reached or the origin is malformed, and
    // only if the cache was saved for this exact token. A raw cache file, another token or no
    // token gives kBootstrapNotDelivered with a cause. Tokens holding control characters are never
    // sent. An origin that cannot form a request gives kBootstrapNotBuilt unless the cache
    // matches.
    const Case cases[] = {
        {closed, "tok", "tok", cachedAsPageSeesIt()},
        {stall, "tok", "tok", cachedAsPageSeesIt()},
        {"http://bad host", "tok", "tok", cachedAsPageSeesIt()},
        {closed, "other", "tok", unreachable},
        {closed, "tok", "", unreachable},
        // A deep link that decodes to a line break, after a sign-out: never the cached account.
        {stub.origin(), "\n", "tok", unreachable},
        {stub.origin(), "bad\ntoken", "tok", unreachable},
        {closed, "", "tok", unreachable},
        {stall, "", "tok", unreachable},
        {closed, "tok", std::nullopt, unreachable},
        {stub.origin(), "bad\rtoken", std::nullopt, unreachable},
        {stub.origin(), "tab\x01", std::nullopt, unreachable},
        {"http://bad host", "tok", std::nullopt, str(service::kBootstrapNotBuilt)},
        {"http://bad host", "", "tok", str(service::kBootstrapNotBuilt)},
    };
    for (const auto& c : cases) {
        // Each case starts from a known file: none, a raw one, or one saved for a given token.
        std::filesystem::remove(cacheFile());
        if (c.savedFor && c.savedFor->empty()) writeCache(kCachedText);
        else if (c.savedFor) saveCacheFor(*c.savedFor);
        const std::string before = readCache();
        // Cleared so the token held afterwards can only have come from this call.
        app.SetUserToken("");
        pointAt(c.origin);
        const std::string page = call("Bootstrap", {c.token});
        if (c.expect.starts_with("{")) {
            EXPECT_EQ(page, c.expect) << c.origin << " " << c.token;
        } else {
            const json::Value v = json::parse(page).value();
            const std::string error = v.value("error", "");
            // After the not-delivered prefix a cause must also follow.
            EXPECT_TRUE(error.starts_with(c.expect) && (c.expect != unreachable || error.size() > c.expect.size()))
                << c.origin << " " << c.token << ": " << error;
            EXPECT_TRUE(v["servers"].is_null());
        }
        EXPECT_EQ(app.token(), c.token);  // held whatever the answer
        // No outcome here rewrites the cache.
        EXPECT_EQ(readCache(), before);
    }
    // Only stall paths were requested, so control-character tokens never reached the stub.
    for (const auto& s : stub.seen()) EXPECT_TRUE(s.path.starts_with("/stall/")) << s.path;  // control characters never left
    EXPECT_TRUE(probes.empty());
}

// With bootstrapHttp capped at 4096 bytes, an 8 KB answer reads as kBootstrapBodyUnread and leaves
// the cache as saved.
TEST_F(Service, OversizedAnswersAndErrorTextsAreBounded) {
    // A body past the cap is a body that could not be read; nothing is cached from it.
    app.serviceOptions.bootstrapHttp = platform::makeHttpClient({.overall = 5s, .maxBodyBytes = 4096});
    saveCacheFor("tok");
    const std::string before = readCache();
    reply.set(200, R"({"success":true,"version_hash":")" + std::string(8192, 'v') + R"("})");
    EXPECT_EQ(app.Bootstrap("tok").Error, service::kBootstrapBodyUnread);
    EXPECT_EQ(readCache(), before);

    // The service's own refusal texts reach the page cut to a sane length, never mid-letter.
    const std::string longText = std::string(1, 'x') + [] {
        // 2000 words of three two-byte letters, behind one "x", put every letter at an odd byte
        // offset, so the cut must respect letter boundaries.
        std::string t;
        for (int i = 0; i < 2000; ++i) t += "خطا";
        return t;
    }();
    // The same refusal serves both SendOTP and VerifyOTP below.
    reply.set(200, json::Value{{"success", false}, {"error", longText}}.dump());
    app.serviceOptions.otpHttp = platform::makeHttpClient({.overall = 10s});
    // Both error texts are cut to between 513 and 1024 bytes, stay valid UTF-8 and end with the
    // marker checked below.
    for (const std::string& error : {app.SendOTP("0912").Error, app.VerifyOTP("0912", "1").Error}) {
        EXPECT_LE(error.size(), 1024u);
        EXPECT_GT(error.size(), 512u);
        EXPECT_TRUE(json::isValidUtf8(error));
        EXPECT_TRUE(error.ends_with("\xE2\x80\xA6")) << error.substr(error.size() - 8);
    }
}

// Trimming covers Unicode spaces, not only ASCII. A number made of nothing else is missing and
// sends nothing, so two requests are seen.
TEST_F(Service, PhoneAndCodeLoseUnicodeWhiteSpaceAtBothEnds) {
    reply.set(200, R"({"success":true})");
    const std::string nbsp = "\xC2\xA0", thin = "\xE2\x80\x89", ideographic = "\xE3\x80\x80";
    app.SendOTP(nbsp + "0912" + thin);
    app.VerifyOTP(ideographic + "0912" + nbsp, thin + "12345" + nbsp);
    EXPECT_EQ(app.SendOTP(nbsp + thin + ideographic).Error, service::kPhoneMissing);
    const auto seen = stub.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, R"({"phone":"0912"})");
    EXPECT_EQ(seen[1].body, R"({"code":"12345","phone":"0912"})");
}

// A page created again shows the account it had without asking the service; only the
// account that answered signed in, and only for the token it was asked with.
TEST_F(Service, KeptAccountIsTheLastSignedInAnswerForTheSameToken) {
    // KeptAccount is answered without the service: null before any sign-in.
    EXPECT_EQ(call("KeptAccount", {"tok"}), "null");
    reply.set(200, kCachedText);
    // A signed-in answer becomes the kept account for "tok"; later calls must return the same JSON
    // while the service is down.
    const std::string signedIn = call("Bootstrap", {"tok"});
    reply.set(503, "down");  // nothing below may reach the service
    EXPECT_EQ(call("KeptAccount", {"tok"}), signedIn);
    EXPECT_TRUE(app.hasKeptAccount());  // a window opened now waits for the page to show it
    // The argument is matched as given, so " tok" is another token.
    for (const char* other : {"", "other", " tok"}) EXPECT_EQ(call("KeptAccount", {other}), "null") << other;

    // The held token is trimmed, so " tok " still matches "tok".
    call("SetUserToken", {" tok "});  // the same account, as the page stores it
    EXPECT_EQ(call("KeptAccount", {"tok"}), signedIn);
    call("SetUserToken", {""});  // signed out
    EXPECT_EQ(call("KeptAccount", {"tok"}), "null");
    EXPECT_FALSE(app.hasKeptAccount());

    reply.set(200, kCachedText);
    call("Bootstrap", {"tok"});
    // An answer that is not signed in drops the kept account, even for the same token.
    reply.set(200, R"({"success":true,"user":{"is_authenticated":false}})");
    call("Bootstrap", {"tok"});
    EXPECT_EQ(call("KeptAccount", {"tok"}), "null");
}

// Quitting ends the service's requests still waiting (a slow service must not hold the way
// out), and none starts after it.
TEST(ServiceQuit, QuittingEndsTheRequestsStillWaiting) {
    TempDir home;
    EnvVar local{"LOCALAPPDATA", home.path};
    Stub slow;
    // entered shows the request reached the handler; answered would show the handler replied
    // before the client gave up.
    std::atomic<int> entered{0};
    std::atomic<bool> answered{false};
    slow.on(kSendPath, [&](const httplib::Request&, httplib::Response& res) {
        ++entered;
        slow.waitForRelease();
        answered = true;
        res.set_content(R"({"success":true})", "application/json");
    });
    App app;
    app.serviceOptions.origin = slow.origin();  // the default clients, as the application has them
    auto pending = std::async(std::launch::async, [&] { return app.SendOTP("09121234567"); });
    while (entered.load() == 0) std::this_thread::yield();
    // Called while the request is held inside the handler, so cancellation hits a request in
    // flight.
    app.cancelServiceCalls();
    const AuthResponse cut = pending.get();
    EXPECT_FALSE(answered.load()) << "the request ended only when the service answered";
    EXPECT_FALSE(cut.Success);
    EXPECT_FALSE(cut.Error.empty());
    // After cancelling, a new call fails, and entered shows it never reached the service.
    EXPECT_FALSE(app.SendOTP("09121234567").Success);
    EXPECT_EQ(entered.load(), 1) << "a request started after quitting";
    // Lets the held handler return.
    slow.release();
}
