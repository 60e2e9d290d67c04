/*
 * Exercises the page-facing method table: callMethod looks a name up in boundMethods, checks the
 * argument list against the method's arity and types, and only then acts on the App, returning
 * JSON text or a CallError. Window and browser calls reach the shell that startup attaches, and
 * Error values cross to the page through rejectionText and come back through readRejection.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/app.h"
#include "app/methods.h"
#include "platform/loopback.h"
#include "recording_shell.h"

using namespace zelnor;

TEST(Methods, TableListsTheBoundMethodsWithTheirArity) {
    const std::pair<const char*, std::size_t> expected[] = {
        {"Bootstrap", 1},        {"CancelUpdate", 0},         {"CloseDecision", 1},        {"ConnectGame", 6},          {"ConnectionService", 0},    {"CreateReport", 0},     {"DisconnectGame", 0},   {"FlushDNS", 0},
        {"GetDiagnostics", 0},   {"GetLiveStats", 0},         {"IsAutoStartEnabled", 0}, {"KeptAccount", 1}, {"OpenBrowser", 1},
        {"OpenReportFolder", 0},
        {"OptimizeNetwork", 0},  {"RegisterCustomProtocol", 0}, {"RestartAsAdministrator", 0}, {"SendOTP", 1},        {"SetAutoStart", 1},
        {"SetUserToken", 1},     {"StartUpdate", 0},          {"VerifyOTP", 2},            {"WindowClose", 0},      {"WindowMinimise", 0},
        {"WindowToggleMaximise", 0},
    };
    // Together with this size check, a method added to or dropped from boundMethods without a
    // matching change to this table of 25 names fails the test.
    ASSERT_EQ(boundMethods().size(), std::size(expected));
    for (const auto& [name, arity] : expected) {
        const MethodInfo* m = findMethod(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->arity, arity) << name;
    }
}

TEST(Methods, ArgumentsAreCheckedBeforeAnythingRuns) {
    App app;
    app.userToken = "kept";
    struct Case {
        const char* method;
        const char* args;
        CallError::Kind kind;
    };
    // Each case breaks one rule: a missing, extra or non-string token, an object instead of an
    // array, truncated or empty JSON text, a ConnectGame port given as 443.5 or as the string
    // "443", a list holding a number, too few Bootstrap arguments, and a name that is not in the
    // table.
    const Case cases[] = {
        {"SetUserToken", "[]", CallError::Kind::BadArguments},
        {"SetUserToken", R"(["a","b"])", CallError::Kind::BadArguments},
        {"SetUserToken", "[5]", CallError::Kind::BadArguments},
        {"SetUserToken", R"({"token":"a"})", CallError::Kind::BadArguments},
        {"SetUserToken", R"(["a")", CallError::Kind::BadArguments},
        {"SetUserToken", "", CallError::Kind::BadArguments},
        {"ConnectGame", R"([1,"g",[],"",443.5,""])", CallError::Kind::BadArguments},
        {"ConnectGame", R"([1,"g",[],"","443",""])", CallError::Kind::BadArguments},
        {"ConnectGame", R"([1,"g",["a",2],"",443,""])", CallError::Kind::BadArguments},
        {"Bootstrap", "[]", CallError::Kind::BadArguments},
        {"NoSuchMethod", "[]", CallError::Kind::UnknownMethod},
    };
    for (const auto& c : cases) {
        auto r = callMethod(app, c.method, std::string_view(c.args));
        ASSERT_FALSE(r.has_value()) << c.method << c.args;
        EXPECT_EQ(r.error().kind, c.kind) << c.method << c.args;
        // Every refusal carries a message as well as a kind.
        EXPECT_FALSE(r.error().message.empty());
    }
    // The token set before the loop is unchanged, so none of the refused calls altered it.
    EXPECT_EQ(app.token(), "kept");
}

TEST(Methods, SetUserTokenTrimsAndClears) {
    App app;
    // The call answers with the JSON text true, and the stored token loses the spaces, tab and
    // newline at both ends.
    EXPECT_EQ(callMethod(app, "SetUserToken", std::string_view(R"(["  abc \t\n"])")).value(), "true");
    EXPECT_EQ(app.token(), "abc");
    // Unicode white space too (a number pasted from a message often brings a no-break space).
    EXPECT_EQ(callMethod(app, "SetUserToken", std::string_view("[\"\u00a0\u2009abc\u3000\u2028\"]")).value(), "true");
    EXPECT_EQ(app.token(), "abc");
    // A JSON null clears the token rather than being refused as a non-string.
    EXPECT_EQ(callMethod(app, "SetUserToken", std::string_view("[null]")).value(), "true");
    EXPECT_EQ(app.token(), "");
    EXPECT_EQ(app.lastPingMs, 35);
}

TEST(Methods, WindowMethodsWaitForTheShellHandle) {
    App app;
    for (const char* m : {"WindowMinimise", "WindowToggleMaximise", "WindowClose"})
        EXPECT_EQ(callMethod(app, m, std::string_view("[]")).value(), "null");
    EXPECT_EQ(callMethod(app, "OpenBrowser", std::string_view(R"(["https://example.com"])")).value(), "null");

    IsolatedStartup isolated(app);
    RecordingShell shell;
    // Made before startup(&shell), this second launch records nothing on the shell.
    app.handleSecondLaunch({}, "/");  // dropped before startup
    EXPECT_TRUE(shell.calls.empty());
    app.startup(&shell);
    for (const char* m : {"WindowMinimise", "WindowToggleMaximise", "WindowClose"})
        ASSERT_TRUE(callMethod(app, m, std::string_view("[]")));
    app.handleSecondLaunch({}, "/");
    // The three window calls are recorded in call order; the second launch after startup then adds
    // restore, show and a top:on, top:off pair.
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"minimise", "toggleMaximise", "quit", "restore", "show",
                                                     "top:on", "top:off"}));
}

TEST(Methods, OpenBrowserOpensOnlyWebAddresses) {
    App app;
    IsolatedStartup isolated(app);
    RecordingShell shell;
    app.startup(&shell);
    const char* good[] = {"https://zelnor.app/plans", "http://127.0.0.1:8787/login?source=desktop",
                          "HTTPS://Example.com", "https://[::1]:8080/x", "https://user@host.example/#frag"};
    const char* bad[] = {"",  "zelnor://auth?token=x", "file:///etc/passwd", "javascript:alert(1)", "https://",
                         "https:///path", "https://exa mple.com", "https://example.com/\nx", "ftp://example.com",
                         "https://host:port/", "/relative", "https://[::1/x"};
    // The good list covers an upper-case scheme, a bracketed IPv6 host with a port, user info and
    // a fragment; each reaches the shell unchanged after "open:".
    for (const char* u : good) {
        shell.calls.clear();
        ASSERT_TRUE(callMethod(app, "OpenBrowser", json::Value::array({u})));
        EXPECT_EQ(shell.calls, std::vector<std::string>{"open:" + std::string(u)}) << u;
    }
    // A refused address still returns success; the only sign of the refusal is that the shell
    // records no call.
    for (const char* u : bad) {
        shell.calls.clear();
        ASSERT_TRUE(callMethod(app, "OpenBrowser", json::Value::array({u})));
        EXPECT_TRUE(shell.calls.empty()) << u;
    }
}

TEST(Methods, DeeplyNestedArgumentsAreRefusedBeforeTheyAreCopied) {
    App app;
    app.userToken = "kept";
    json::Value deep = json::Value::array();
    json::Value* inner = &deep.emplace_back(json::Value::array());
    // The value nests 20002 arrays in all, and the text form opens 20001 brackets.
    for (int i = 0; i < 20000; ++i) inner = &inner->emplace_back(json::Value::array());
    const std::string deepText = "[" + std::string(20000, '[') + std::string(20000, ']') + "]";
    auto viaText = callMethod(app, "SetUserToken", std::string_view(deepText));
    auto viaValue = callMethod(app, "SetUserToken", deep);
    for (const auto* r : {&viaText, &viaValue}) {
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().kind, CallError::Kind::BadArguments);
        // Both the parsed text and the ready json::Value are refused as BadArguments whose message
        // names the depth.
        EXPECT_NE(r->error().message.find("nested deeper"), std::string::npos) << r->error().message;
    }
    EXPECT_EQ(app.token(), "kept");
}

// A failure's kind outlives wrapping and travels as an object the page reads; a plain error
// stays plain text.
TEST(Methods, FailureKindsTravelAsObjectsPlainErrorsAsText) {
    // Error takes a message, a kind and details; wrapping puts the outer message and ": " before
    // the cause's message, while kind and details come from the cause.
    const Error cause = Error("configure tun interface: operation not permitted", "rights", "FATAL[0000] line\nsecond");
    const Error wrapped = Error::wrap("خطا در راهاندازی هسته تانل", cause);
    EXPECT_EQ(wrapped.kind(), "rights");
    EXPECT_EQ(wrapped.details(), "FATAL[0000] line\nsecond");
    Error outer = Error::wrap("outer", wrapped);
    outer.withKind("not-ready");  // the outermost kind set wins
    EXPECT_EQ(outer.kind(), "not-ready");
    EXPECT_EQ(outer.details(), "FATAL[0000] line\nsecond");

    const std::string text = rejectionText(wrapped);
    // A kinded error becomes a JSON object marked zelnor_error 1, with the newline in details
    // escaped and can_elevate following platform::kCanElevate for the rights kind.
    EXPECT_EQ(text, std::string(R"({"zelnor_error":1,"message":"خطا در راهاندازی هسته تانل: configure tun interface: )"
                                R"(operation not permitted","kind":"rights","details":"FATAL[0000] line\nsecond",)"
                                R"("can_elevate":)") +
                        (platform::kCanElevate ? "true}" : "false}"));
    const Failure back = readRejection(text);
    EXPECT_EQ(back.message, wrapped.message());
    EXPECT_EQ(back.kind, "rights");
    EXPECT_EQ(back.details, "FATAL[0000] line\nsecond");
    // Only the rights kind may offer elevation; bytes that are not UTF-8 never reach the page raw.
    EXPECT_NE(rejectionText(Error("x", "config", "\xff")).find("\"details\":\"\xEF\xBF\xBD\",\"can_elevate\":false"),
              std::string::npos)
        << rejectionText(Error("x", "config", "\xff"));

    // An error without a kind passes as its bare message, even text that begins like the marked
    // object or is another JSON object, and readRejection returns such text whole with an empty
    // kind.
    for (const char* plain : {"خطا در قطع سرویس", "{\"zelnor_error\":1", "{\"message\":\"x\"}"}) {
        EXPECT_EQ(rejectionText(Error(plain)), plain);
        const Failure f = readRejection(plain);
        EXPECT_EQ(f.message, plain);
        EXPECT_EQ(f.kind, "");
    }
}
