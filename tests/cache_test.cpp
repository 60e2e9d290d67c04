#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "account_support.h"
#include "cache/cache.h"
#include "records/records.h"

using namespace zelnor;
using account_test::EnvVar;
using account_test::TempDir;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(Cache, PlaceFollowsTheUserFolders) {
    TempDir t;
    using V = std::optional<std::string>;  // nullopt: unset; otherwise a folder under t, "" left empty
    struct Case {
        V local, roaming, xdg;
        fs::path base;
    };
    const Case cases[] = {
        {"L", "A", "X", t.path / "L"},
        {"", "A", "X", t.path / "A"},
        {std::nullopt, "A", "X", t.path / "A"},
        {"", "", "X", t.path / "X"},
        {std::nullopt, std::nullopt, std::nullopt, t.path / "H" / ".local" / "share"},
    };
    EnvVar home("HOME", t.path / "H");
    for (const auto& c : cases) {
        auto value = [&](const V& v) { return v ? std::optional((v->empty() ? fs::path() : t.path / *v).string()) : v; };
        const V l = value(c.local), a = value(c.roaming), x = value(c.xdg);
        EnvVar local("LOCALAPPDATA", l ? l->c_str() : nullptr);
        EnvVar roaming("APPDATA", a ? a->c_str() : nullptr);
        EnvVar xdg("XDG_DATA_HOME", x ? x->c_str() : nullptr);
        const fs::path expected = c.base / "Zelnor" / "cache" / "bootstrap_cache.json";

        BootstrapResponse r;
        r.VersionHash = c.base.filename().string();
        ASSERT_TRUE(cache::SaveCache(r));
        EXPECT_EQ(cache::getCacheFilePath().value(), expected);
        EXPECT_NE(slurp(expected).find(r.VersionHash), std::string::npos) << expected;
    }
}

TEST(Cache, FirstLoadCreatesTheFolderAndFindsNoFile) {
    TempDir t;
    EnvVar local("LOCALAPPDATA", t.path / "new");
    BootstrapResponse r;
    EXPECT_FALSE(cache::LoadCache(r));
    EXPECT_TRUE(fs::is_directory(t.path / "new" / "Zelnor" / "cache"));
    EXPECT_TRUE(fs::is_empty(t.path / "new" / "Zelnor" / "cache"));
}

TEST(Cache, UnusableFolderFailsBothWays) {
    TempDir t;
    std::ofstream(t.path / "file") << "x";
    EnvVar local("LOCALAPPDATA", t.path / "file");
    BootstrapResponse r;
    EXPECT_FALSE(cache::SaveCache(r));
    EXPECT_FALSE(cache::LoadCache(r));
}

TEST(Cache, SavesTheTwoSpaceLayoutAndReadsItBack) {
    TempDir t;
    EnvVar local("LOCALAPPDATA", t.path);
    BootstrapResponse r;
    r.Success = true;
    r.User.ID = "u<1>";
    r.User.IsAuthenticated = true;
    r.Subscription.DaysLeft = 3;
    r.Games.emplace();  // set but empty; servers never set
    r.Config.UITexts = StringMap{{"b", "دو"}, {"a", "1"}};
    ASSERT_TRUE(cache::SaveCache(r));
    const std::string expected = R"({
  "success": true,
  "version_hash": "",
  "user": {
    "id": "u\u003c1\u003e",
    "phone": "",
    "role": "",
    "is_authenticated": true
  },
  "subscription": {
    "plan_name": "",
    "plan_type": "",
    "traffic_total_mb": 0,
    "traffic_used_mb": 0,
    "traffic_remaining_mb": 0,
    "days_left": 3,
    "expires_at": "",
    "status": ""
  },
  "servers": null,
  "games": [],
  "config": {
    "announcement_text": "",
    "announcement_enabled": false,
    "client_version": "",
    "client_download_url": "",
    "default_dns": "",
    "tunnel_mtu": 0,
    "ui_texts": {
      "a": "1",
      "b": "دو"
    }
  }
})";
    EXPECT_EQ(slurp(cache::getCacheFilePath().value()), expected);

    BootstrapResponse back;
    ASSERT_TRUE(cache::LoadCache(back));
    EXPECT_FALSE(back.Servers);
    ASSERT_TRUE(back.Games);
    EXPECT_TRUE(back.Games->empty());
    EXPECT_EQ(json::write(back), json::write(r));
}

TEST(Cache, AFileOfTheWrongShapeFailsAsAWhole) {
    TempDir t;
    EnvVar local("LOCALAPPDATA", t.path);
    const fs::path file = cache::getCacheFilePath().value();
    for (const char* text : {R"({"success": true, "servers": [{"host": "h", "port": "443"}]})", R"({"success": tru)", ""}) {
        std::ofstream(file, std::ios::binary) << text;
        BootstrapResponse r;
        EXPECT_FALSE(cache::LoadCache(r)) << text;
    }
}

TEST(Cache, ASaveReplacesTheFileInsteadOfRewritingIt) {
    TempDir t;
    EnvVar local("LOCALAPPDATA", t.path);
    BootstrapResponse first;
    first.VersionHash = "first";
    ASSERT_TRUE(cache::SaveCache(first));
    const fs::path file = cache::getCacheFilePath().value();
    // A reader holding the old file (here: a second name for it) keeps the old content whole.
    fs::create_hard_link(file, t.path / "old");
    BootstrapResponse second;
    second.VersionHash = "second";
    ASSERT_TRUE(cache::SaveCache(second));
    EXPECT_EQ(slurp(t.path / "old"), json::write(first, 2));
    EXPECT_EQ(slurp(file), json::write(second, 2));
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(Cache, ConcurrentSavesLeaveOneWholeAnswer) {
    TempDir t;
    EnvVar local("LOCALAPPDATA", t.path);
    std::vector<std::string> texts;
    std::vector<BootstrapResponse> records(4);
    for (std::size_t w = 0; w < records.size(); ++w) {
        records[w].Servers.emplace();
        for (int i = 0; i < 300; ++i)
            records[w].Servers->push_back(ServerNode{.ID = std::to_string(w), .Name = std::string(40, char('a' + w)),
                                                     .Host = "h", .ServerIP = "", .Port = 443, .Type = "",
                                                     .Flag = "", .PingMs = static_cast<std::int64_t>(w), .HopPorts = ""});
        texts.push_back(json::write(records[w], 2));
    }
    ASSERT_TRUE(cache::SaveCache(records[0]));

    std::atomic<bool> stop{false};
    std::atomic<int> badLoads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                BootstrapResponse r;
                if (!cache::LoadCache(r) || !r.Servers || r.Servers->size() != 300) ++badLoads;
            }
        });
    }
    std::vector<std::thread> writers;
    for (std::size_t w = 0; w < records.size(); ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i) EXPECT_TRUE(cache::SaveCache(records[w]));
        });
    }
    for (auto& w : writers) w.join();
    stop = true;
    for (auto& r : readers) r.join();

    EXPECT_EQ(badLoads, 0);
    const fs::path file = cache::getCacheFilePath().value();
    EXPECT_NE(std::find(texts.begin(), texts.end(), slurp(file)), texts.end());
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}
