#include <gtest/gtest.h>

#include <functional>
#include "app/app.h"
#include "app/launch.h"
#include "app/methods.h"
#include "platform/registry_memory.h"
#include "protocol/deeplink.h"
#include "protocol/messages.h"
#include "protocol/registration.h"
#include "recording_shell.h"

using namespace zelnor;
namespace fs = std::filesystem;

namespace {

// Copies a string_view constant into a std::string so it can be joined with + and compared as
// text.
std::string str(std::string_view s) { return std::string(s); }

}  // namespace

TEST(DeepLink, TokenFromQueryOrPath) {
    const std::string notFound = str(protocol::kTokenNotFound);
    // Parse failures carry a detail after the colon, so this entry ends in ": " and the loop
    // matches only its start.
    const std::string unparsable = str(protocol::kDeepLinkUnparsable) + ": ";
    const std::string wrongPrefix = str(protocol::kNotADeepLink);
    struct Case {
        std::string link;
        std::string token;  // "" when it fails
        std::string error;  // the error's text, or its start when it ends in ": "
    };
    const Case cases[] = {
        {"zelnor://auth?token=abc123", "abc123", ""},
        {"zelnor://abc123", "abc123", ""},
        {"zelnor://auth?token=", "auth", ""},
        {"zelnor://auth?token", "auth", ""},
        {"zelnor://?token=xyz", "xyz", ""},
        {"zelnor://", "", notFound},
        {"zelnor://?token=", "", notFound},
        {"zelnor://auth?token=a%20b+c", "a b c", ""},
        {"zelnor://auth?token=first&token=second", "first", ""},
        {"zelnor://auth?x=1&token=t%26k&y=2#frag", "t&k", ""},
        {"zelnor://auth#x?token=y", "auth", ""},
        {"zelnor://auth?token=%20tok%20", " tok ", ""},
        {"zelnor://auth?token=a%0Ab", "a\nb", ""},
        {"zelnor://a%2Fb", "a/b", ""},
        {"zelnor:///abc", "/abc", ""},
        {"zelnor://a+b", "a+b", ""},
        {"zelnor://path?token=%zz&x=1", "path", ""},
        {"zelnor://path?token=%zz&token=good", "good", ""},
        {"zelnor://path?%zz=1&token=ok", "ok", ""},
        {"zelnor://a%zzb?token=x", "", unparsable + "invalid URL escape \"%zz\""},
        {"zelnor://abc%", "", unparsable + "invalid URL escape \"%\""},
        {"zelnor://abc%4", "", unparsable + "invalid URL escape \"%4\""},
        {"zelnor://auth?token=a\nb", "", unparsable},
        {"ZELNOR://auth?token=x", "", wrongPrefix + "ZELNOR://auth?token=x"},
        {" zelnor://auth?token=x", "", wrongPrefix + " zelnor://auth?token=x"},
        {"zelnor:auth?token=x", "", wrongPrefix + "zelnor:auth?token=x"},
        {"", "", wrongPrefix},
    };
    // Each case runs on its own; the link is streamed with every failure so the failing row can be
    // found.
    for (const auto& c : cases) {
        auto r = protocol::ExtractTokenFromDeepLink(c.link);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.link << ": " << r.error().message();
            EXPECT_EQ(*r, c.token) << c.link;
            continue;
        }
        ASSERT_FALSE(r) << c.link << " gave " << *r;
        // Entries ending in ": " are matched by prefix. The rest must match exactly, including the
        // link echoed after kNotADeepLink.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.link << ": " << r.error().message();
        } else {
            EXPECT_EQ(r.error().message(), c.error) << c.link;
        }
        // A parse failure must keep the underlying error as its cause, not only its text.
        if (c.error.starts_with(unparsable)) {
            EXPECT_NE(r.error().cause(), nullptr);
        }
    }
}

// Only args[0] is looked at: a link after "--minimized" is ignored, and a second link never
// overrides the first.
TEST(DeepLink, OnlyTheFirstArgumentOfALaunchCounts) {
    struct Case {
        std::vector<std::string> args;
        std::string token;
    };
    // The second case shows the held token is trimmed: "%20abc%20" decodes to " abc " but "abc" is
    // held.
    const Case cases[] = {
        {{"zelnor://auth?token=abc"}, "abc"},
        {{"zelnor://auth?token=%20abc%20", "zelnor://auth?token=other"}, "abc"},
        {{"--minimized", "zelnor://auth?token=abc"}, ""},
        {{"zelnor://"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        // A fresh App per case, so no token carries over between rows.
        App app;
        applyFirstArgument(app, c.args);
        EXPECT_EQ(app.token(), c.token) << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST(DeepLink, SecondLaunchSignsInWithTheFirstLinkThatYieldsAToken) {
    // Every handled second launch makes these four calls, whatever its arguments, before any
    // event.
    const std::vector<std::string> front = {"restore", "show", "top:on", "top:off"};
    struct Case {
        std::vector<std::string> args;
        std::string before;  // the token held before
        std::string held;
        std::string event;  // "" when none
        bool pageAsked = true;  // the page has made its first bootstrap (with `before`)
    };
    // The second element of the event's argument array, sent when the link names a different
    // account from the one held; the closing bracket ends the array.
    const std::string replaces = R"({"replaces_account":true}])";
    const Case cases[] = {
        {{"not a link", "zelnor://auth?token=one", "zelnor://auth?token=two"}, "", "one", R"(["one"])"},
        {{"zelnor://", "zelnor://auth?token=%20sp%20"}, "", "sp", R"([" sp "])"},
        {{"zelnor://auth?token=%3Cb%3E%22"}, "", "<b>\"", R"(["\u003cb\u003e\""])"},
        // Another account is never taken on the link's word: the page asks first.
        {{"zelnor://auth?token=one"}, "kept", "kept", R"(["one",)" + replaces},
        {{"zelnor://auth?token=%20kept"}, "kept", "kept", R"([" kept"])"},  // the same account
        // Started for the tray, no page has told its account yet: the link is the page's to take.
        {{"zelnor://auth?token=one"}, "", "", R"(["one"])", false},
        {{"zelnor://auth?token=one"}, "kept", "kept", R"(["one",)" + replaces, false},  // from the command line
        // Links without a well-formed token are ignored.
        {{"zelnor://auth", "zelnor://auth?token=", "zelnor://a%20b?token=c%0Ad"}, "kept", "kept", ""},
        {{"zelnor://a%zz", "--minimized"}, "kept", "kept", ""},
        {{}, "kept", "kept", ""},
    };
    for (const auto& c : cases) {
        App app;
        IsolatedStartup isolated(app);
        app.serviceOptions.origin = "http://127.0.0.1:1";  // nothing listens: the answer says so
        // The page's first request is a Bootstrap; a start for the tray only sets the token, and
        // no page has asked yet.
        if (c.pageAsked) (void)app.Bootstrap(c.before);
        else app.SetUserToken(c.before);
        RecordingShell shell;
        app.handleSecondLaunch(c.args, "/");  // before startup: dropped
        EXPECT_TRUE(shell.calls.empty());
        EXPECT_EQ(app.token(), c.before);

        // startup stores the shell; from here on the same arguments are handled rather than
        // dropped.
        app.startup(&shell);
        app.handleSecondLaunch(c.args, "/");
        auto expected = front;
        // RecordingShell::emit records the event's name and its JSON argument text joined
        // together.
        if (!c.event.empty()) expected.push_back("emit:deep-link-auth" + c.event);
        EXPECT_EQ(shell.calls, expected);
        EXPECT_EQ(app.token(), c.held);
    }
}

// Acceptance adds a format check to extraction. A path token must be long enough and contain no
// "/". A query token may keep edge spaces but no inner space, control character or non-ASCII byte.
// Other schemes are refused.
TEST(DeepLink, OnlyWellFormedTokensAreAccepted) {
    const std::pair<const char*, const char*> cases[] = {
        {"zelnor://auth?token=abc123", "abc123"},
        {"zelnor://auth?token=%20abc%20", " abc "},
        {"zelnor://eyJhbGciOiJIUzI1NiJ9.e30.sig", "eyJhbGciOiJIUzI1NiJ9.e30.sig"},  // a long path is a token
        {"zelnor://auth", nullptr},                 // a route, not a token
        {"zelnor://auth?token=", nullptr},
        {"zelnor://auth?next=%2F", nullptr},
        {"zelnor://logout-everything/now", nullptr},  // no "/" in a path token
        {"zelnor://abc123", nullptr},               // too short to be a token of its own
        {"zelnor://auth?token=a%20b", nullptr},     // spaces inside
        {"zelnor://auth?token=%D8%A7%D9%84%D9%81", nullptr},  // not ASCII
        {"zelnor://auth?token=a%0Ab", nullptr},
        {"https://example.com/?token=abc", nullptr},
    };
    for (const auto& [link, token] : cases) {
        const auto got = protocol::AcceptedDeepLinkToken(link);
        if (token) {
            EXPECT_EQ(got, std::optional<std::string>(token)) << link;
        } else {
            EXPECT_EQ(got, std::nullopt) << link;
        }
    }
    // A 4097-character token is refused even though it is otherwise well formed, so length is
    // capped.
    EXPECT_EQ(protocol::AcceptedDeepLinkToken("zelnor://auth?token=" + std::string(4097, 'a')), std::nullopt);
}

// registerUrlScheme runs once during startup, after ctx holds the shell, and its failure does not
// stop startup. RegisterCustomProtocol later reports whatever the current hook returns, as JSON
// false or true.
TEST(UrlScheme, StartupRegistersAfterStoringTheShellAndTheBoundMethodReports) {
    App app;
    IsolatedStartup isolated(app);
    RecordingShell shell;
    int calls = 0;
    bool hadShell = false;
    app.registerUrlScheme = [&]() -> Result<void> {
        ++calls;
        // Read inside the hook, this shows the shell was stored before registration ran.
        hadShell = app.ctx.load() == &shell;
        return fail("denied");
    };
    app.startup(&shell);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(hadShell);
    // The method takes an empty JSON argument array and answers a JSON boolean as text.
    EXPECT_EQ(callMethod(app, "RegisterCustomProtocol", std::string_view("[]")).value(), "false");
    app.registerUrlScheme = [] { return Result<void>{}; };
    EXPECT_EQ(callMethod(app, "RegisterCustomProtocol", std::string_view("[]")).value(), "true");
}

// Keys and values left from an earlier install are planted first; clearing the log then leaves
// only registerInRegistry's own operations to compare.
TEST(UrlScheme, RegistryHoldsTheThreeValuesAndLeavesTheRestAlone) {
    using platform::Hive;
    platform::MemoryRegistry reg;
    const std::string scheme = str(protocol::kSchemeKey), command = str(protocol::kCommandKey);
    reg.addKey(Hive::CurrentUser, command);
    reg.addKey(Hive::CurrentUser, scheme + "\\DefaultIcon");
    ASSERT_TRUE(reg.create(Hive::CurrentUser, scheme, platform::access::AllAccess).value()->setString("Other", "x"));
    ASSERT_TRUE(reg.create(Hive::CurrentUser, command, platform::access::AllAccess)
                    .value()
                    ->setString("", "\"C:\\Old\\zelnor.exe\" \"%1\""));
    reg.log.clear();

    const fs::path exe = "C:\\Program Files\\Zelnor\\zelnor.exe";
    // The install path has spaces, so the command quotes both the executable and %1.
    ASSERT_TRUE(protocol::registerInRegistry(reg, exe));
    const std::string cmd = "\"C:\\Program Files\\Zelnor\\zelnor.exe\" \"%1\"";
    // The scheme key is created and both of its values set. Then the command key is created and
    // its default set. Keys are closed innermost first.
    EXPECT_EQ(reg.log, (std::vector<std::string>{
                           "create HKCU\\" + scheme + " 0xf003f",
                           "set " + scheme + "|=URL:Zelnor Protocol",
                           "set " + scheme + "|URL Protocol=",
                           "create HKCU\\" + command + " 0xf003f",
                           "set " + command + "|=" + cmd,
                           "close " + command,
                           "close " + scheme,
                       }));
    auto value = [&](const std::string& path, const std::string& name) {
        auto v = reg.value(Hive::CurrentUser, path, name);
        return v ? std::get<std::string>(*v) : std::string("<none>");
    };
    EXPECT_EQ(value(scheme, ""), "URL:Zelnor Protocol");
    EXPECT_EQ(value(scheme, "URL Protocol"), "");
    EXPECT_EQ(value(command, ""), cmd);
    // Values and subkeys the function does not write survive: "Other" and DefaultIcon remain,
    // while the old command text is replaced.
    EXPECT_EQ(value(scheme, "Other"), "x");
    EXPECT_TRUE(reg.hasKey(Hive::CurrentUser, scheme + "\\DefaultIcon"));
}

TEST(UrlScheme, RegistryFailuresStopAtTheFailingStep) {
    using platform::Hive;
    const std::string scheme = str(protocol::kSchemeKey), command = str(protocol::kCommandKey);
    const std::string denied = "Access is denied.";
    struct Case {
        std::function<void(platform::MemoryRegistry&)> arrange;
        bool exeFound;
        std::string error;
        std::vector<std::string> log;
    };
    const std::string create1 = "create HKCU\\" + scheme + " 0xf003f", create2 = "create HKCU\\" + command + " 0xf003f";
    const std::string setDefault = "set " + scheme + "|=URL:Zelnor Protocol", setFlag = "set " + scheme + "|URL Protocol=";
    const std::string setCommand = "set " + command + "|=\"/opt/zelnor\" \"%1\"";
    // Each case fails one step; the log runs up to and including the failing step, and any key
    // already opened is still closed. A failed command-key open closes only the scheme key, since
    // the command key was never opened. A missing executable fails before any registry access.
    // Failed writes on the scheme key return the bare OS message with no prefix.
    const Case cases[] = {
        {[](auto&) {}, false, str(protocol::kExecutableNotFound) + ": no /proc", {}},
        {[](auto& r) { r.denyHive(Hive::CurrentUser); }, true, str(protocol::kSchemeKeyFailed) + ": " + denied, {create1}},
        {[&](auto& r) { r.failWrite(scheme, ""); }, true, denied, {create1, setDefault, "close " + scheme}},
        {[&](auto& r) { r.failWrite(scheme, "URL Protocol"); }, true, denied, {create1, setDefault, setFlag, "close " + scheme}},
        {[&](auto& r) { r.failOpen(command); }, true, str(protocol::kCommandKeyFailed) + ": " + denied,
         {create1, setDefault, setFlag, create2, "close " + scheme}},
        {[&](auto& r) { r.failWrite(command, ""); }, true, str(protocol::kCommandValueFailed) + ": " + denied,
         {create1, setDefault, setFlag, create2, setCommand, "close " + command, "close " + scheme}},
    };
    for (const auto& c : cases) {
        platform::MemoryRegistry reg;
        c.arrange(reg);
        // The executable lookup is passed in as a Result, so its failure text "no /proc" follows
        // kExecutableNotFound in the error.
        const Result<fs::path> exe = c.exeFound ? Result<fs::path>(fs::path("/opt/zelnor")) : fail("no /proc");
        auto r = protocol::registerInRegistry(reg, exe);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(reg.log, c.log) << c.error;
    }
}

