// Every test process runs with user folders of its own (home, XDG folders, LOCALAPPDATA,
// TMPDIR), so that nothing a test reaches by accident, such as the URL scheme's desktop
// entry or the tunnel core's binaries folder, is the real user's. Two copies of the suite
// running at once each get their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "test_env.h"

namespace {

class IsolatedUser : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = testenv::uniqueFolder(std::filesystem::temp_directory_path(), "zelnor-tests-");
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all);
        folders_ = std::make_unique<testenv::UserFolders>(root_);
    }
    void TearDown() override {
        folders_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

private:
    std::filesystem::path root_;
    std::unique_ptr<testenv::UserFolders> folders_;
};

[[maybe_unused]] const auto* const kIsolatedUser = ::testing::AddGlobalTestEnvironment(new IsolatedUser);

}  // namespace
