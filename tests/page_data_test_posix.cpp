// The web view's stored data (the page's local storage holds the sign-in token).
#include <gtest/gtest.h>

#include <fstream>

#include "app/page_data.h"
#include "platform/paths.h"
#include "tunnel_test_support.h"

using namespace zelnor;
using namespace tunneltest;

TEST(PageData, TheFoldersArePrivateAndWiderModesAreTightened) {
    TempDir dir;
    testenv::UserFolders user(dir.path());
    const fs::path folder = dir / "data" / platform::executablePath().value().filename();
    auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };

    // As an earlier client left them: readable by everyone, the token in a 0644 file.
    fs::create_directories(folder / "cache");
    fs::create_directories(folder / "localstorage");
    writeFile(folder / "localstorage" / "page.localstorage", "token");
    for (const fs::path& p : {folder, folder / "cache", folder / "localstorage"})
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);

    auto prepared = preparePageDataFolder();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    EXPECT_EQ(*prepared, folder);
    EXPECT_EQ(mode(folder), fs::perms::owner_all);  // nothing inside can be reached by others now
    EXPECT_EQ(mode(folder / "cache"), fs::perms::owner_all);
    EXPECT_EQ(readFile(folder / "localstorage" / "page.localstorage"), "token");

    // A link in its place is refused (the shell then keeps nothing on disk).
    fs::remove_all(folder);
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", folder);
    EXPECT_FALSE(preparePageDataFolder().has_value());
}
