// Finding the Windows web view runtime: versions and the registry places, against the
// in-memory registry.
#include <gtest/gtest.h>

#include <set>

#include "platform/registry_memory.h"
#include "shell/win32/runtime_lookup.h"

using namespace zelnor;
using platform::Hive;
using win32::RuntimeLookup;

TEST(WebViewRuntime, ParsesVersionsAndComparesWithTheMinimum) {
    struct Case {
        const char* text;
        bool valid;
        bool usable;
    };
    const Case cases[] = {
        {"94.0.992.31", true, true},
        {"94.0.992.30", true, false},
        {"94.0.991.99", true, false},
        {"93.9.9999.99", true, false},
        {"120.0.2210.91", true, true},
        {"95.0.0.0", true, true},
        {"131.0.2903.70 Beta", true, true},
        {"0.0.0.0", false, false},
        {"", false, false},
        {"94.0.992", false, false},
        {"94.0.992.31.1", false, false},
        {"94..992.31", false, false},
        {"94.0.992.31a", false, false},
        {"-94.0.992.31", false, false},
        {"94.0.992.99999999999", false, false},
    };
    for (const Case& c : cases) {
        auto v = win32::parseRuntimeVersion(c.text);
        EXPECT_EQ(v.has_value(), c.valid) << c.text;
        // A version is checked against the minimum only when parsing succeeded, so an invalid
        // version is never usable.
        EXPECT_EQ(v && *v >= win32::kMinimumRuntime, c.usable) << c.text;
    }
}

namespace {

// In the cases below, the Clients key holds the version (pv) and the install location, and the
// ClientState key holds the version folder under EBWebView.
const std::string kClients = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const std::string kState = "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// The lookup expects the runtime file at the version folder followed by this tail.
const std::string kDllTail = "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";

// Creates the key with full access and stores one string. A failed ASSERT here returns only from
// this helper, and the case goes on.
void setValue(platform::MemoryRegistry& r, Hive hive, const std::string& path, const std::string& name,
              const std::string& value) {
    auto key = r.create(hive, path, platform::access::AllAccess);
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->setString(name, value));
}

}  // namespace

TEST(WebViewRuntime, FindsTheRuntimePerMachineThenPerUser) {
    struct Case {
        const char* what;
        std::function<void(platform::MemoryRegistry&)> setUp;
        std::set<std::string> files;
        RuntimeLookup::State state;
        std::string dll;
        std::string version;
    };
    const std::string machine = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
    const std::string user = "C:\\Users\\u\\AppData\\Local\\Microsoft\\EdgeWebView\\Application";
    const Case cases[] = {
        {"nothing installed", [](auto&) {}, {}, RuntimeLookup::State::Missing, "", ""},
        {"per machine, through the version folder value",
         [&](auto& r) {
             // The folder value ends in a backslash, yet the expected DLL path has a single one
             // there, so the lookup must not double it.
             setValue(r, Hive::LocalMachine, kClients, "pv", "120.0.2210.91");
             setValue(r, Hive::LocalMachine, kState, "EBWebView", machine + "\\120.0.2210.91\\");
         },
         {machine + "\\120.0.2210.91" + kDllTail}, RuntimeLookup::State::Found,
         machine + "\\120.0.2210.91" + kDllTail, "120.0.2210.91"},
        {"per machine, through location and version",
         [&](auto& r) {
             setValue(r, Hive::LocalMachine, kClients, "pv", "120.0.2210.91");
             setValue(r, Hive::LocalMachine, kClients, "location", machine);
         },
         {machine + "\\120.0.2210.91" + kDllTail}, RuntimeLookup::State::Found,
         machine + "\\120.0.2210.91" + kDllTail, "120.0.2210.91"},
        {"per user only",
         [&](auto& r) {
             setValue(r, Hive::CurrentUser, kClients, "pv", "110.0.1587.41");
             setValue(r, Hive::CurrentUser, kClients, "location", user);
         },
         {user + "\\110.0.1587.41" + kDllTail}, RuntimeLookup::State::Found, user + "\\110.0.1587.41" + kDllTail,
         "110.0.1587.41"},
        {"machine too old, user new enough",
         [&](auto& r) {
             setValue(r, Hive::LocalMachine, kClients, "pv", "90.0.818.66");
             setValue(r, Hive::LocalMachine, kClients, "location", machine);
             setValue(r, Hive::CurrentUser, kClients, "pv", "110.0.1587.41");
             setValue(r, Hive::CurrentUser, kClients, "location", user);
         },
         {machine + "\\90.0.818.66" + kDllTail, user + "\\110.0.1587.41" + kDllTail}, RuntimeLookup::State::Found,
         user + "\\110.0.1587.41" + kDllTail, "110.0.1587.41"},
        {"only too old",
         [&](auto& r) {
             setValue(r, Hive::LocalMachine, kClients, "pv", "94.0.992.30");
             setValue(r, Hive::LocalMachine, kClients, "location", machine);
         },
         {machine + "\\94.0.992.30" + kDllTail}, RuntimeLookup::State::TooOld, "", "94.0.992.30"},
        {"uninstalled: version 0.0.0.0",
         [&](auto& r) {
             setValue(r, Hive::LocalMachine, kClients, "pv", "0.0.0.0");
             setValue(r, Hive::LocalMachine, kClients, "location", machine);
         },
         {machine + "\\0.0.0.0" + kDllTail}, RuntimeLookup::State::Missing, "", ""},
        {"version without its files",
         [&](auto& r) {
             setValue(r, Hive::LocalMachine, kClients, "pv", "120.0.2210.91");
             setValue(r, Hive::LocalMachine, kClients, "location", machine);
         },
         {}, RuntimeLookup::State::Missing, "", ""},
    };
    for (const Case& c : cases) {
        platform::MemoryRegistry registry;
        c.setUp(registry);
        // Clears the setup's own create and set calls, so the checks below see only what the
        // lookup did.
        registry.log.clear();
        // Whether a file exists is answered from the case's set, so the lookup never looks at a
        // real disk.
        auto found = win32::findInstalledRuntime(registry, [&](const std::string& p) { return c.files.contains(p); });
        EXPECT_EQ(found.state, c.state) << c.what;
        EXPECT_EQ(found.dll, c.dll) << c.what;
        EXPECT_EQ(found.version, c.version) << c.what;
        for (const std::string& line : registry.log) {
            // Read only, in the 32-bit view where the updater writes.
            if (line.starts_with("open ")) EXPECT_TRUE(line.ends_with(" 0x20219")) << c.what << ": " << line;
            // The lookup must not create any key or write any value.
            EXPECT_FALSE(line.starts_with("create") || line.starts_with("set")) << c.what << ": " << line;
        }
    }
}
