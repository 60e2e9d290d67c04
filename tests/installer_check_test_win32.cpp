// The update check on the real Windows interfaces (under Wine): only an installer signed
// with the pinned certificate, intact and newer than the running program is started, and
// nobody can change it between the check and the start.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/installer_check.h"
#include "platform/path_text.h"
#include "tunnel_test_support.h"

using namespace zelnor;
using namespace tunneltest;

namespace {

// Signed installer fixtures and the pin file live here; SetUp skips every test when pin.txt is
// absent, and its skip message names the signing tools the fixtures need.
const fs::path kFixtures = platform::pathFromUtf8(ZELNOR_TEST_BINARY_DIR "/update-fixtures");

// Reads the whole file as raw bytes; a file that does not exist yet yields an empty string, which
// the polling loop in the second test relies on while the started installer has not written its
// output.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Trailing CR and LF are stripped so the pin compares the same whether pin.txt was written with
// Windows or Unix line endings.
std::string pin() {
    std::string text = readText(kFixtures / "pin.txt");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A copy in a folder whose name has Persian letters and a space, as a user's profile does.
fs::path copyOf(const TempDir& dir, const char* name) {
    // The Persian, space-containing folder name makes every case go through non-ASCII path
    // handling, both when checking and when starting.
    const fs::path folder = dir / platform::pathFromUtf8("به روز رسانی");
    fs::create_directories(folder);
    const fs::path to = folder / "Zelnor-update-setup.exe";
    fs::copy_file(kFixtures / name, to, fs::copy_options::overwrite_existing);
    return to;
}

// Every test in this fixture is skipped rather than failed when the signed fixtures were not
// generated.
class InstallerCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kFixtures / "pin.txt")) GTEST_SKIP() << "no signed fixtures (osslsigncode or openssl missing)";
    }
};

}  // namespace

// Each case pairs a fixture installer with the running version and a fragment of the expected
// refusal message; a null fragment means the installer must be accepted.
TEST_F(InstallerCheck, OnlyTheNewerInstallerOfThePinnedSignerPasses) {
    struct Case {
        const char* file;
        const char* running;
        bool pinned;      // checked against the fixtures' own signer
        const char* why;  // nullptr: accepted
    };
    // The truncated case uses an empty fragment, which find matches in any message, so only the
    // refusal and its kind are checked there. The case with running version 9.0.0 refuses the same
    // installer accepted against 1.0.0, because an equal version is not newer.
    const Case cases[] = {
        {"newer-pinned.exe", "1.0.0", true, nullptr},
        {"newer-other.exe", "1.0.0", true, "ناشر Zelnor امضا نکرده"},
        {"unsigned.exe", "1.0.0", true, "امضا ندارد"},
        {"flipped.exe", "1.0.0", true, "معتبر نیست"},
        {"truncated.exe", "1.0.0", true, ""},
        {"older-pinned.exe", "1.0.0", true, "جدیدتر نیست"},
        {"newer-pinned.exe", "9.0.0", true, "جدیدتر نیست"},  // the same version is no update
        {"newer-pinned.exe", "1.0.0", false, "امضاکننده به‌روزرسانی‌ها را نمی‌شناسد"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " against " + c.running);
        TempDir dir;
        const fs::path file = copyOf(dir, c.file);
        // An empty pin stands for a signer that is not pinned; the test expects the fixture's own
        // valid signature to be refused then.
        auto checked = platform::checkInstaller(file, {c.pinned ? pin() : std::string(), c.running});
        if (!c.why) {
            ASSERT_TRUE(checked) << checked.error().message() << " / " << checked.error().details();
            EXPECT_EQ((*checked)->version(), "9.0.0.0");
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().kind(), "update");
            EXPECT_NE(checked.error().message().find(c.why), std::string::npos) << checked.error().message();
        }
    }
}

TEST_F(InstallerCheck, TheCheckedFileCannotBeChangedUntilItRunsAndThenRunsWithItsArguments) {
    TempDir dir;
    const fs::path file = copyOf(dir, "newer-pinned.exe");
    // The thumbprint as a person copies it: upper case, in pairs.
    std::string shown;
    // Turns the pin into colon-separated pairs and then upper case, so a pin of "ab12cd" becomes
    // "AB:12:CD"; the check is expected to accept that form too.
    for (std::size_t i = 0; i < pin().size(); i += 2) shown += (i ? ":" : "") + pin().substr(i, 2);
    for (auto& ch : shown) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto checked = platform::checkInstaller(file, {shown, "1.0.0"});
    ASSERT_TRUE(checked) << checked.error().message() << " / " << checked.error().details();

    // Asks only for write access while offering every share mode, so the open can fail only
    // because of how the checked object holds the file; the test expects failure for as long as
    // checked is alive.
    HANDLE writer = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "the checked file could be opened for writing";
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    EXPECT_FALSE(::MoveFileExW(file.c_str(), (dir / "moved.exe").c_str(), 0)) << "the checked file could be renamed";
    EXPECT_FALSE(::DeleteFileW(file.c_str())) << "the checked file could be deleted";

    const fs::path out = dir / platform::pathFromUtf8("آرگومان‌ها.txt");
    // The expected file contents show that the fixture installer writes each argument before the
    // last on its own line into the file named by the last argument.
    ASSERT_TRUE((*checked)->start({"/S", "/RESTART", platform::pathToUtf8(out)}));
    std::string seen;
    // Polls every 10 ms for up to 3000 rounds, about 30 seconds, until the installer's output
    // contains /RESTART, since start returns before the installer finishes.
    for (int i = 0; i < 3000 && seen.find("/RESTART") == std::string::npos; ++i) {
        ::Sleep(10);
        seen = readText(out);
    }
    EXPECT_EQ(seen, "/S\n/RESTART\n");
    // A checked installer can be started only once; a second start must fail.
    EXPECT_FALSE((*checked)->start({"/S", platform::pathToUtf8(out)})) << "started twice";
}
