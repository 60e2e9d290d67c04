/*
 * Tests platform::replaceFile on POSIX. It must write a file whole with the requested mode, or
 * with a default that follows the umask, and leave no temporary file beside it. It must also
 * replace a symbolic link with a regular file instead of writing through the link. A second test
 * makes the create step and then the rename step fail, and checks that the returned ReplaceFailure
 * names the step, carries the temporary path and formats a message. It also checks that nothing is
 * left behind. Helpers read a file's mode with lstat and list a directory in sorted order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "platform/files.h"
#include "tunnel_test_support.h"

using namespace zelnor;
using tunneltest::readFile;
using tunneltest::TempDir;
using tunneltest::writeFile;
namespace fs = std::filesystem;

namespace {

// lstat, not stat, so a link reports its own mode rather than its target's. Masking with 07777
// keeps the permission, setuid, setgid and sticky bits and drops the file type.
unsigned permissions(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// File names only, sorted, so comparing with an expected list does not depend on directory order.
std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ReplaceFile, WritesWholeFilesWithTheirModeAndReplacesALinkWithoutFollowingIt) {
    TempDir dir;
    // Fixing the umask at 022 makes the default predictable: a file written without a mode is
    // expected as 0644, which is 0666 with 022 removed.
    const mode_t umask = ::umask(022);
    struct Case {
        std::optional<unsigned> mode;
        unsigned expected;
    };
    for (const Case c : {Case{0600, 0600}, Case{0755, 0755}, Case{std::nullopt, 0644}}) {
        const auto file = dir / "file";
        ASSERT_TRUE(platform::replaceFile(file, "old", c.mode));
        // A second, larger write over the first, so every case checks replacing an existing file
        // and not only creating one.
        ASSERT_TRUE(platform::replaceFile(file, std::string(100000, 'x'), c.mode));
        EXPECT_EQ(readFile(file), std::string(100000, 'x'));
        EXPECT_EQ(permissions(file), c.expected);
        EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"file"});  // no temporary file left
        fs::remove(file);
    }
    ::umask(umask);

    const auto target = dir / "target", link = dir / "link";
    writeFile(target, "kept");
    fs::create_symlink(target, link);
    // Given a link, replaceFile is expected to put a regular file in the link's place while the
    // link's target keeps its old content.
    ASSERT_TRUE(platform::replaceFile(link, "new", 0600));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(readFile(link), "new");
    EXPECT_EQ(readFile(target), "kept");
}

TEST(ReplaceFile, AFailedStepSaysWhichAndLeavesNothingBehind) {
    TempDir dir;
    // The parent directory does not exist, so creating the temporary file fails. The failure still
    // reports a temporary path inside that directory.
    auto missing = platform::replaceFile(dir / "no-folder" / "file", "x", 0600);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().step, platform::ReplaceFailure::Step::Create);
    EXPECT_EQ(missing.error().temp.parent_path(), dir / "no-folder");
    EXPECT_EQ(missing.error().toError().message(),
              "open " + (dir / "no-folder" / "file").string() + ": No such file or directory");

    fs::create_directories(dir / "busy" / "inside");  // a folder that is not empty cannot be replaced
    auto busy = platform::replaceFile(dir / "busy", "x");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().step, platform::ReplaceFailure::Step::Rename);
    EXPECT_TRUE(busy.error().toError().message().starts_with("rename " + (dir / "busy").string() + ": "));
    // After the failed rename the temporary file must be gone, leaving only the untouched folder
    // in the listing.
    EXPECT_FALSE(fs::exists(busy.error().temp));
    EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"busy"});
}
