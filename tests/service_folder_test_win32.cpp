// The connection service's folder holds the tunnel password: only SYSTEM and the
// Administrators group may open it, whatever stood in its place before.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include "platform/path_text.h"
#include "tunnel_test_support.h"
#include "tunnelsvc/service_folder.h"

using namespace zelnor;
using namespace tunneltest;

namespace {

bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Protected, with entries for SYSTEM and Administrators and no one else. Wine keeps no
// access lists on files: there only the folder itself is seen.
::testing::AssertionResult serviceOnly(const fs::path& folder) {
    if (!fs::is_directory(folder) || fs::is_symlink(folder)) return ::testing::AssertionFailure() << "no folder";
    if (underWine()) return ::testing::AssertionSuccess();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &sd) != ERROR_SUCCESS)
        return ::testing::AssertionFailure() << "no access list";
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    bool system = false, admins = false, other = false;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ::GetAce(dacl, i, &ace);
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        system |= ::IsWellKnownSid(sid, WinLocalSystemSid);
        admins |= ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
        other |= !::IsWellKnownSid(sid, WinLocalSystemSid) && !::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
    }
    ::LocalFree(sd);
    if (!(control & SE_DACL_PROTECTED)) return ::testing::AssertionFailure() << "inherits from above";
    if (!system || !admins || other) return ::testing::AssertionFailure() << "entries beyond SYSTEM and Administrators";
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(ServiceFolder, OpenOnlyToSystemAndAdministratorsWhateverStoodThere) {
    TempDir dir;
    const fs::path base = dir.path() / platform::pathFromUtf8("داده‌ها برنامه");
    fs::create_directories(base);

    // Made fresh, both levels.
    auto folder = tunnelsvc::serviceFolder(base);
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(*folder, base / "Zelnor" / "Service");
    EXPECT_TRUE(serviceOnly(base / "Zelnor"));
    EXPECT_TRUE(serviceOnly(*folder));
    EXPECT_TRUE(tunnelsvc::makeServiceFolder(*folder)) << "found as it was left";

    // A folder made with the usual list, something planted in it: the service's list after.
    const fs::path planted = dir.path() / "planted";
    fs::create_directories(planted / "inside");
    ASSERT_TRUE(tunnelsvc::makeServiceFolder(planted));
    EXPECT_TRUE(serviceOnly(planted));

    // A file in its place is set aside, never used as the folder.
    const fs::path file = dir.path() / "file";
    writeFile(file, "x");
    ASSERT_TRUE(tunnelsvc::makeServiceFolder(file));
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_TRUE(serviceOnly(file));

    // A link in its place is removed, and what it pointed at is left as it was.
    const fs::path target = dir.path() / "target", link = dir.path() / "link";
    fs::create_directories(target);
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY))
        GTEST_SKIP() << "no directory links here";
    ASSERT_TRUE(tunnelsvc::makeServiceFolder(link));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_TRUE(serviceOnly(link));
    EXPECT_TRUE(fs::is_directory(target)) << "the link's target is left";
    if (!underWine()) EXPECT_FALSE(serviceOnly(target)) << "the link's target untouched";
}

TEST(ServiceFolder, RefusesABaseThatIsNoAbsoluteFolder) {
    EXPECT_FALSE(tunnelsvc::serviceFolder(""));
    EXPECT_FALSE(tunnelsvc::serviceFolder("relative"));
}
