// Versions as the service announces them, and the problem report's redaction and saving.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/report.h"
#include "app/tray.h"
#include "base/version.h"
#include "test_env.h"

namespace zelnor {
namespace {

// compare reads up to four dot-separated numbers, each in 0..65535 with no leading zero, sign,
// space or suffix. Numbers are compared part by part, with missing parts counting as zero, so
// "1.0" equals "1.0.0" and "1.0.9" is older than "1.0.10". Any other form on either side,
// including an empty running version, gives Unknown.
TEST(Version, AnnouncedVersionsComparePartByPartAndOddOnesAreUnknown) {
    using version::Announced;
    const struct {
        const char* running;
        const char* announced;
        Announced expected;
    } cases[] = {
        {"1.0.0", "1.0.0", Announced::Same},
        {"1.0.0", "1.0", Announced::Same},
        {"1.0.9", "1.0.10", Announced::Newer},  // numbers, not text
        {"1.2.0", "1.1.99", Announced::Older},
        {"1.0.0", "1.0.0.1", Announced::Newer},
        {"1.0.0", "65535.65535.65535.65535", Announced::Newer},
        {"1.0.0", "", Announced::Unknown},
        {"1.0.0", "v2", Announced::Unknown},
        {"1.0.0", "1.0.0.0.1", Announced::Unknown},
        {"1.0.0", "999999999999999999999", Announced::Unknown},
        {"1.0.0", "65536", Announced::Unknown},
        {"1.0.0", "012345", Announced::Unknown},
        {"1.0.0", " 2.0.0", Announced::Unknown},
        {"1.0.0", "2.0.0 ", Announced::Unknown},
        {"1.0.0", "2. 0", Announced::Unknown},
        {"1.0.0", "2.0.0-beta", Announced::Unknown},
        {"1.0.0", "2..0", Announced::Unknown},
        {"1.0.0", "2.0.", Announced::Unknown},
        {"1.0.0", ".2", Announced::Unknown},
        {"1.0.0", "-1", Announced::Unknown},
        {"1.0.0", "\xdb\xb2.0", Announced::Unknown},  // a Persian digit
        {"", "2.0.0", Announced::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version::compare(c.running, c.announced), c.expected) << c.running << " / " << c.announced;
}

TEST(Report, RedactionTakesOutEverySecret) {
    report::Secrets secrets;
    secrets.values = {"tok_5f2a9c81e4", "hy2-pass-QWERTY", "0123456789abcdef0123456789abcdef", "", "abc"};
    secrets.phones = {"09121234567"};
    secrets.home = "/home/علی رضایی";
    const struct {
        std::string in, out;
    } cases[] = {
        {"token tok_5f2a9c81e4 here", "token [hidden] here"},
        {R"("password": "hy2-pass-QWERTY")", R"("password": "[hidden]")"},
        {R"("password": "an-unlisted-one", "x": 1)", R"("password": "[hidden]", "x": 1)"},
        {R"({"user_token":"x\"y","ok":true})", R"({"user_token":"[hidden]","ok":true})"},
        {R"("secret": "0123456789abcdef0123456789abcdef")", R"("secret": "[hidden]")"},
        {"Authorization: Bearer eyJhbGciOi.x.y", "Authorization: Bearer [hidden]"},
        {"GET /login?token=abc123&next=1", "GET /login?token=[hidden]&next=1"},
        {"hysteria2://pass@198.51.100.7:443", "hysteria2://[hidden]@198.51.100.7:443"},
        {"phone 09121234567.", "phone *********67."},
        {"+989351112233 and 00989351112233", "**********33 and ************33"},
        {"989121234567", "**********67"},
        {"id 12345678901234 stays", "id 12345678901234 stays"},  // not a mobile number
        {"traffic 1024 MB", "traffic 1024 MB"},
        {"/home/علی رضایی/.local/share/Zelnor", "~/.local/share/Zelnor"},
        {"/home/علی رضایی", "~"},
        {"/home/علی رضایی2/x", "/home/علی رضایی2/x"},  // another user's folder
        {"abc stays: too short to hide", "abc stays: too short to hide"},
    };
    for (const auto& c : cases) EXPECT_EQ(report::redact(c.in, secrets), c.out) << c.in;

    // A Windows home matches with either slash, and the separator after it is kept as written.
    report::Secrets windows;
    windows.home = R"(C:\Users\علی رضایی)";
    EXPECT_EQ(report::redact(R"(C:\Users\علی رضایی\AppData and C:/Users/علی رضایی/x)", windows), R"(~\AppData and ~/x)");
}

// render redacts the assembled text. Each section is a "== name ==" line and its lines; an empty
// section shows "(none)", and sections are separated by a blank line.
TEST(Report, TheFinishedTextIsRedactedAgain) {
    report::Secrets secrets;
    secrets.values = {"tunnel-password-1"};
    secrets.home = "/home/u";
    const report::Section sections[] = {
        {"Core", {"auth with tunnel-password-1 failed", "config /home/u/run/c.json"}},
        {"Empty", {}},
    };
    EXPECT_EQ(report::render(sections, secrets),
              "== Core ==\nauth with [hidden] failed\nconfig ~/run/c.json\n\n== Empty ==\n(none)\n");
}

// A ring of capacity 3 fed four states keeps the last three, oldest first: connected,
// reconnecting, connected.
TEST(Report, StateRingKeepsTheLatestChanges) {
    report::StateRing ring(3);
    for (const char* s : {"connecting", "connected", "reconnecting", "connected"}) ring.add(s, "x");
    const auto entries = ring.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries.front().state, "connected");
    EXPECT_EQ(entries.back().state, "connected");
    EXPECT_EQ(entries[1].state, "reconnecting");
}

// save names the file from the given time, zelnor-report-YYYY-MM-DD-HH-MM-SS.txt, and writes into
// Downloads. When Downloads is missing or is a file, it writes into the fallback folder, created
// here on demand, and sets fallback.
TEST(Report, SavedInDownloadsElseInTheFallbackFolder) {
    const auto root = testenv::uniqueFolder(std::filesystem::temp_directory_path(), "zelnor-report-");
    const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + std::chrono::hours{9} +
                    std::chrono::minutes{30} + std::chrono::seconds{5};
    const auto downloads = root / "دانلودها";
    const auto fallback = root / "data" / "Zelnor" / "reports";
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };

    // Missing Downloads folder: the local data folder, said so.
    auto saved = report::save("one", downloads, fallback, at);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(saved->fallback);
    EXPECT_EQ(saved->path, fallback / "zelnor-report-2026-12-17-09-30-05.txt");
    EXPECT_EQ(read(saved->path), "one");

    // A file where the folder should be: the same.
    { std::ofstream(downloads) << "x"; }
    // The same timestamp as the first save: the fallback file of that name is written again
    // without an error.
    saved = report::save("two", downloads, fallback, at);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->fallback);
    std::filesystem::remove(downloads);

    // Only a real Downloads folder clears the fallback flag.
    std::filesystem::create_directory(downloads);
    saved = report::save("three", downloads, fallback, at);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->fallback);
    EXPECT_EQ(saved->path.parent_path(), downloads);
    EXPECT_EQ(read(saved->path), "three");
    std::filesystem::remove_all(root);
}

// The new-version notice is appended after " · " only when updateAvailable is set.
TEST(Tray, TheTooltipNotesANewerVersion) {
    TrayStatus s;
    EXPECT_EQ(trayTooltip(s).find("نسخه جدید"), std::string::npos);
    s.updateAvailable = true;
    EXPECT_TRUE(trayTooltip(s).ends_with(" · نسخه جدید در دسترس است"));
}

}  // namespace
}  // namespace zelnor
