/*
 * Checks the bootstrap cache from the outside: which folder SaveCache picks from the user-folder
 * environment variables, the exact JSON text it writes and LoadCache reads back, that a save
 * replaces the file whole even while other threads save and load, the private modes it sets, and
 * how a keyed hash of a token ties a saved answer to that token. Each test points LOCALAPPDATA or
 * its fallbacks into its own TempDir, and getCacheFilePath is used to find the file the save
 * wrote.
 */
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

// Reads the whole file in binary mode so that byte comparisons against json::write output are
// exact; a missing file gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// The cases give a fallback order: the first non-empty of LOCALAPPDATA, APPDATA and XDG_DATA_HOME
// wins, and an empty value counts the same as an unset one; with all three unset the base is
// HOME/.local/share.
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
        // Maps a case value to the variable's text: nullopt stays nullopt and is passed on as a
        // null pointer, "" becomes an empty path string, and any other name becomes a folder under
        // the temp dir.
        auto value = [&](const V& v) { return v ? std::optional((v->empty() ? fs::path() : t.path / *v).string()) : v; };
        const V l = value(c.local), a = value(c.roaming), x = value(c.xdg);
        EnvVar local("LOCALAPPDATA", l ? l->c_str() : nullptr);
        EnvVar roaming("APPDATA", a ? a->c_str() : nullptr);
        EnvVar xdg("XDG_DATA_HOME", x ? x->c_str() : nullptr);
        const fs::path expected = c.base / "Zelnor" / "cache" / "bootstrap_cache.json";

        BootstrapResponse r;
        // Stores the chosen folder's last name in the record, for example "A" or "share", so the
        // file's content also shows which case wrote it.
        r.VersionHash = c.base.filename().string();
        ASSERT_TRUE(cache::SaveCache(r));
        EXPECT_EQ(cache::getCacheFilePath().value(), expected);
        EXPECT_NE(slurp(expected).find(r.VersionHash), std::string::npos) << expected;
    }
}

// Loading before any save must already create the cache folder, yet leave it empty and report
// nothing found.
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
    // LOCALAPPDATA names a regular file, so no folder can be made under it and both calls must
    // fail instead of throwing.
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
    // The round trip must keep the difference between an unset list (Servers, read back empty) and
    // a set but empty one (Games, read back present with no items).
    EXPECT_FALSE(back.Servers);
    ASSERT_TRUE(back.Games);
    EXPECT_TRUE(back.Games->empty());
    EXPECT_EQ(json::write(back), json::write(r));
}

TEST(Cache, AFileOfTheWrongShapeFailsAsAWhole) {
    TempDir t;
    EnvVar local("LOCALAPPDATA", t.path);
    const fs::path file = cache::getCacheFilePath().value();
    // Three failing inputs: a port given as text where a number is expected, JSON cut off inside a
    // literal, and an empty file. Only the false result is checked.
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
    // Exactly one entry in the cache folder: the save leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(Cache, ConcurrentSavesLeaveOneWholeAnswer) {
    TempDir t;
    EnvVar local("LOCALAPPDATA", t.path);
    std::vector<std::string> texts;
    std::vector<BootstrapResponse> records(4);
    // Four records of 300 servers each, differing in ID, Name and PingMs, so a file mixing two
    // writers' bytes would match none of the four texts.
    for (std::size_t w = 0; w < records.size(); ++w) {
        records[w].Servers.emplace();
        for (int i = 0; i < 300; ++i)
            records[w].Servers->push_back(ServerNode{.ID = std::to_string(w), .Name = std::string(40, char('a' + w)),
                                                     .Host = "h", .ServerIP = "", .Port = 443, .Type = "",
                                                     .Flag = "", .PingMs = static_cast<std::int64_t>(w), .HopPorts = ""});
        texts.push_back(json::write(records[w], 2));
    }
    // Saved before the readers start, so a load that fails or sees fewer than 300 servers can only
    // come from a save seen half done.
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
    // Readers stop only after every writer has joined, so they load throughout all 80 saves.
    stop = true;
    for (auto& r : readers) r.join();

    EXPECT_EQ(badLoads, 0);
    const fs::path file = cache::getCacheFilePath().value();
    // The file left must equal one writer's full text, not pieces of several.
    EXPECT_NE(std::find(texts.begin(), texts.end(), slurp(file)), texts.end());
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(Cache, FileAndFoldersArePrivateAndWiderModesAreTightened) {
    TempDir t;
    EnvVar local("LOCALAPPDATA", t.path);
    const fs::path zelnor = t.path / "Zelnor", folder = zelnor / "cache", file = folder / "bootstrap_cache.json";
    // As an earlier client left them: open to everyone.
    fs::create_directories(folder);
    // Starting modes are 755 for the Zelnor folder, 777 for the cache folder and 644 for the file;
    // the save must narrow all three.
    fs::permissions(zelnor, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folder, fs::perms::all);
    std::ofstream(file) << "{}";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    BootstrapResponse r;
    r.User.Phone = "09121234567";
    // Saving with a token also writes token.key, which must be private and 32 bytes long.
    ASSERT_TRUE(cache::SaveCache(r, "tok"));
    // symlink_status reads the entry itself rather than a link target, and masking with perms::all
    // drops the set-id and sticky bits.
    auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(zelnor), fs::perms::owner_all);
    EXPECT_EQ(mode(folder), fs::perms::owner_all);
    EXPECT_EQ(mode(file), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(folder / "token.key"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::file_size(folder / "token.key"), 32u);
}

TEST(Cache, AnAnswerSavedForATokenIsAnsweredForThatTokenOnly) {
    TempDir t;
    EnvVar local("LOCALAPPDATA", t.path);
    const fs::path folder = t.path / "Zelnor" / "cache", file = folder / "bootstrap_cache.json";
    BootstrapResponse saved;
    saved.User.ID = "u-1";
    ASSERT_TRUE(cache::SaveCache(saved, "tok-1"));
    const std::string text = slurp(file);
    EXPECT_EQ(text.find("tok-1"), std::string::npos);  // a keyed hash, never the token
    // token_hmac must be the first member of the saved object.
    EXPECT_TRUE(text.starts_with("{\n  \"token_hmac\": \"")) << text;

    struct Case {
        std::string token;
        bool answered;
    };
    const Case cases[] = {
        {"tok-1", true}, {"tok-2", false}, {"", false}, {"tok-1\n", false}, {"\n", false},
        {"tok-1 ", false}, {"TOK-1", false}, {std::string("tok-1\0", 6), false},
    };
    for (const auto& c : cases) {
        BootstrapResponse r;
        EXPECT_EQ(cache::LoadCache(r, c.token).has_value(), c.answered) << c.token;
        if (c.answered) {
            EXPECT_EQ(r.User.ID, "u-1");
        }
    }

    // Files that cannot say whose they are: one of an older client, one with the member
    // dropped or of another type. Each is still a readable record, but never the fallback.
    BootstrapResponse plain;
    // Without a token the same tagged file still loads as a plain record.
    ASSERT_TRUE(cache::LoadCache(plain));
    for (const std::string& other : {json::write(saved, 2), std::string(R"({"token_hmac": 5, "user": {"id": "u-1"}})"),
                                     std::string(R"({"token_hmac": null})"), std::string("[]")}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << other;
        BootstrapResponse r;
        EXPECT_FALSE(cache::LoadCache(r, "tok-1")) << other;
    }

    // A new key (the old one lost or damaged) turns every earlier answer away.
    ASSERT_TRUE(cache::SaveCache(saved, "tok-1"));
    // Five bytes replace the 32-byte key; the load with the right token then fails, and the next
    // save makes it succeed again.
    std::ofstream(folder / "token.key", std::ios::binary | std::ios::trunc) << "short";
    BootstrapResponse r;
    EXPECT_FALSE(cache::LoadCache(r, "tok-1"));
    ASSERT_TRUE(cache::SaveCache(saved, "tok-1"));
    EXPECT_TRUE(cache::LoadCache(r, "tok-1"));

    // Saved with nobody signed in: no owner, answered to nobody.
    ASSERT_TRUE(cache::SaveCache(saved, ""));
    EXPECT_EQ(slurp(file), json::write(saved, 2));
    // A save with an empty token writes no token_hmac at all, and loading with an empty token
    // still finds nothing.
    EXPECT_FALSE(cache::LoadCache(r, ""));
}
