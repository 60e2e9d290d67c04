#include <gtest/gtest.h>

#include <thread>

#include "core/core_version.h"
#include "platform/dns_servers.h"
#include "platform/path_text.h"
#include "singbox/config.h"
#include "tunnel_test_support.h"

using namespace zelnor;
using namespace tunneltest;
using namespace std::chrono_literals;

TEST(CoreVersion, TheFirstLineNamesTheRelease) {
    struct Case {
        const char* output;
        const char* text;  // "" when nothing is known
        int minor;
    };
    const Case cases[] = {
        {"sing-box version 1.12.24\n\nEnvironment: go1.24.4 linux/amd64\n", "1.12.24", 12},
        {"sing-box version 1.14.0-alpha.2\r\nTags: with_quic", "1.14.0-alpha.2", 14},
        {"sing-box version 1.10.7", "1.10.7", 10},
        {"sing-box version 1.11", "1.11", 11},
        {"sing-box version 1.13.2 (stand-in)", "1.13.2", 13},
        {"", "", 0},
        {"Usage: sing-box run", "", 0},
        {"sing-box version x.y.z", "", 0},
        {"sing-box version 1.12.24<script>", "", 0},
        {"sing-box version 1.99999999999.0", "", 0},
        {"Environment: go\nsing-box version 1.12.24", "", 0},  // only the first line counts
    };
    for (const Case& c : cases) {
        const core::CoreVersion v = core::parseCoreVersion(c.output);
        EXPECT_EQ(v.text, c.text) << c.output;
        // known() must hold exactly when text is not empty.
        EXPECT_EQ(v.known(), *c.text != '\0') << c.output;
        if (v.known()) EXPECT_EQ(v.minor, c.minor) << c.output;
    }
    // 1.10.7 is too old and 1.11.0 is not, so the boundary sits at minor 11; an unknown version is
    // never judged too old.
    EXPECT_TRUE(core::parseCoreVersion("sing-box version 1.10.7").tooOld());
    EXPECT_FALSE(core::parseCoreVersion("sing-box version 1.11.0").tooOld());
    EXPECT_FALSE(core::parseCoreVersion("garbage").tooOld());  // unknown: the core's own verdict decides
    // number() drops the prerelease part: "1.14.0-alpha.2" gives "1.14.0".
    EXPECT_EQ(core::parseCoreVersion("sing-box version 1.14.0-alpha.2").number(), "1.14.0");
}

TEST(CoreVersion, EachReleaseHasItsDialectAndAnUnknownOneTheNewest) {
    using singbox::Dialect;
    // 1.12 and 1.13 share one dialect; 1.14 and everything later, major 2, and the unknown 0.0 all
    // get the newest.
    EXPECT_EQ(singbox::dialectFor(1, 11), Dialect::V1_11);
    EXPECT_EQ(singbox::dialectFor(1, 12), Dialect::V1_12);
    EXPECT_EQ(singbox::dialectFor(1, 13), Dialect::V1_12);
    EXPECT_EQ(singbox::dialectFor(1, 14), Dialect::V1_14);
    EXPECT_EQ(singbox::dialectFor(1, 20), Dialect::V1_14);
    EXPECT_EQ(singbox::dialectFor(2, 0), Dialect::V1_14);
    EXPECT_EQ(singbox::dialectFor(0, 0), Dialect::V1_14);
}

// The stand-in answers as the release it is; every way a core can fail to answer ends in
// "not known" within the limit, and only an answer is remembered.
TEST(CoreVersion, ReadFromTheCoreWithinItsLimits) {
    TempDir dir;
    const std::string coreName = "sing-box" + std::string(platform::executableSuffix());
    int n = 0;
    // Each call places the core in a new numbered folder, so no case can be answered from the
    // answer kept for an earlier file.
    auto fresh = [&] { return placeCore(dir / ("core " + std::to_string(++n)), coreName); };
    for (const char* release : {"1.11.15", "1.12.24", "1.13.2", "1.14.0-alpha.2", "1.10.7"}) {
        ScopedEnv r("FAKE_SING_BOX_RELEASE", release);
        EXPECT_EQ(core::readCoreVersion(fresh().string()).text, release);
    }
    for (const char* how : {"garbage", "empty", "long", "fail", "hang"}) {
        const fs::path core = fresh();
        {
            ScopedEnv misbehave("FAKE_SING_BOX_VERSION", how);
            // The 500 ms limit is what lets the "hang" case end in time instead of blocking the
            // test.
            const core::CoreVersion v = core::readCoreVersion(core.string(), {}, 500ms);
            EXPECT_FALSE(v.known()) << how;
            EXPECT_FALSE(v.failure.empty()) << how << ": says why";
        }
        EXPECT_EQ(core::readCoreVersion(platform::pathToUtf8(core)).text, "1.13.2") << how << ": asked again";
    }
}

TEST(CoreVersion, ReadOncePerCoreFileAndAgainWhenTheFileIsReplaced) {
    TempDir dir;
    const fs::path core = placeCore(dir.path() / platform::pathFromUtf8("بن"), "sing-box" + std::string(platform::executableSuffix()));
    std::optional<ScopedEnv> release;
    release.emplace("FAKE_SING_BOX_RELEASE", "1.12");
    // Several readers at once: one answer for all.
    std::vector<std::thread> readers;
    // Four threads read the same file at once and must all get the same answer.
    std::vector<core::CoreVersion> seen(4);
    for (std::size_t i = 0; i < seen.size(); ++i)
        readers.emplace_back([&, i] { seen[i] = core::readCoreVersion(platform::pathToUtf8(core)); });
    for (auto& t : readers) t.join();
    for (const auto& v : seen) EXPECT_EQ(v.text, "1.12.24") << v.failure;

    release.emplace("FAKE_SING_BOX_RELEASE", "1.13");
    // The release setting changed but the file did not, so the kept answer comes back without
    // running the core.
    EXPECT_EQ(core::readCoreVersion(platform::pathToUtf8(core)).text, "1.12.24");  // the same file: not run again
    // A later modification time is enough to count the file as replaced, so the next read runs it
    // again.
    fs::last_write_time(core, fs::last_write_time(core) + 2s);  // replaced
    EXPECT_EQ(core::readCoreVersion(platform::pathToUtf8(core)).text, "1.13.2");
}

TEST(DnsServers, OnlyServersOfTheUsersNetworkAreTaken) {
    const std::string conf =
        "# written by NetworkManager\n"
        "search lan\n"
        "nameserver 127.0.0.53\n"
        "nameserver 172.19.0.2\n"
        "nameserver   192.168.1.1  # the router\n"
        "nameserver fe80::1%wlan0\n"
        "nameserver 2001:db8::53\n"
        "nameserverx 10.0.0.1\n"
        "  nameserver\t10.0.0.2\r\n"
        "nameserver ::1\n"
        "nameserver not;an`address\n";
    // Loopback, link-local, the address passed as the second argument, "nameserverx" and a
    // malformed entry are all dropped. A trailing comment, leading blanks, a tab separator and
    // CRLF endings are still accepted.
    EXPECT_EQ(platform::resolvConfServers(conf, "172.19.0.2"),
              (std::vector<std::string>{"192.168.1.1", "2001:db8::53", "10.0.0.2"}));
    EXPECT_TRUE(platform::resolvConfServers("", "172.19.0.2").empty());
}
