// The core is run only from a folder that no other user can write: its access list is read
// before every start, as the permission bits are on Linux.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "core/manager.h"
#include "platform/core_trust.h"
#include "platform/path_text.h"
#include "platform/win32_util.h"
#include "tunnel_test_support.h"

using namespace zelnor;
using namespace tunneltest;

namespace {

bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::wstring userSidText() {
    const std::string me = platform::win32::currentUserSid();
    LPWSTR text = nullptr;
    if (me.empty() || !::ConvertSidToStringSidW(reinterpret_cast<PSID>(const_cast<char*>(me.data())), &text)) return {};
    std::wstring s(text);
    ::LocalFree(text);
    return s;
}

// Gives `p` this list (SDDL, %U standing for the user), protected from its parent's.
DWORD setList(const fs::path& p, std::wstring sddl) {
    for (auto at = sddl.find(L"%U"); at != std::wstring::npos; at = sddl.find(L"%U")) sddl.replace(at, 2, userSidText());
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return ::GetLastError();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    const DWORD rc = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(p.c_str()), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, dacl, nullptr);
    ::LocalFree(sd);
    return rc;
}

// Whether the list reads back with a grant to `who` (an SDDL alias) to add or change files.
bool grantsWrite(const fs::path& p, const wchar_t* who) {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(who, &sid)) return false;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    bool found = false;
    if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                &sd) == ERROR_SUCCESS &&
        dacl) {
        for (DWORD i = 0; i < dacl->AceCount && !found; ++i) {
            void* ace = nullptr;
            if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
            const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            found = ::EqualSid(const_cast<DWORD*>(&allowed->SidStart), sid) &&
                    (allowed->Mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE));
        }
    }
    ::LocalFree(sd);
    ::LocalFree(sid);
    return found;
}

}  // namespace

// A copy unpacked under C:\ inherits "Authenticated Users: Modify"; a folder opened to
// Everyone is the same hole. Only the user, SYSTEM and the Administrators may write there.
TEST(CoreTrust, ACoreInAFolderOtherUsersMayWriteIsRefused) {
    ASSERT_FALSE(userSidText().empty());
    struct Case {
        const char* name;
        const wchar_t* folderList;  // SDDL; null: left as made
        bool trusted;
        const wchar_t* writer;  // who the list lets write, when Wine must keep it for the case to count
    };
    const Case cases[] = {
        {"private", L"D:P(A;OICI;FA;;;%U)(A;OICI;FA;;;SY)", true, nullptr},
        {"installed: read and run for users", L"D:P(A;OICI;FA;;;%U)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
         true, nullptr},
        {"Everyone: Modify", L"D:P(A;OICI;FA;;;%U)(A;OICI;0x1301bf;;;WD)", false, L"WD"},
        {"Authenticated Users: Modify (under C:\\)", L"D:P(A;OICI;FA;;;%U)(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;AU)", false,
         L"AU"},
        {"Users: may add files", L"D:P(A;OICI;FA;;;%U)(A;OICI;0x1200af;;;BU)", false, L"BU"},
    };
    int n = 0;
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path folder = dir / platform::pathFromUtf8("هسته " + std::to_string(n++));
        const fs::path exe = placeCore(folder, "sing-box.exe");
        ASSERT_EQ(setList(folder, c.folderList), static_cast<DWORD>(ERROR_SUCCESS)) << c.name;
        ASSERT_EQ(setList(exe, L"D:P(A;;FA;;;%U)(A;;FA;;;SY)"), static_cast<DWORD>(ERROR_SUCCESS)) << c.name;
        if (c.writer && !grantsWrite(folder, c.writer)) {
            // Wine keeps only what the Unix permission bits can hold: the user and Everyone.
            EXPECT_TRUE(underWine()) << c.name << ": the list did not read back";
            continue;
        }
        auto verdict = platform::trustedExecutable(platform::pathToUtf8(exe));
        EXPECT_EQ(verdict.has_value(), c.trusted) << c.name;
        if (!verdict) {
            EXPECT_NE(verdict.error().message().find("others may write"), std::string::npos) << verdict.error().message();
        }

        core::CoreOptions options;
        options.binDir = folder;
        options.executableName = "sing-box.exe";
        options.sweep = [] {};
        auto m = std::make_shared<core::CoreManager>(options);
        writeFile(dir / "config.json", validConfig());
        auto started = m->Start(platform::pathToUtf8(dir / "config.json"));
        EXPECT_EQ(started.has_value(), c.trusted) << c.name;
        if (!started) {
            EXPECT_EQ(started.error().kind(), "core-missing") << c.name;
            EXPECT_FALSE(fs::exists(dir / "config.json")) << c.name;  // the secrets go with the refusal
        }
        (void)m->Stop();
    }
    // The file itself open to others, in a private folder.
    TempDir dir;
    const fs::path exe = placeCore(dir / "bin", "sing-box.exe");
    ASSERT_EQ(setList(dir / "bin", L"D:P(A;OICI;FA;;;%U)"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(setList(exe, L"D:P(A;;FA;;;%U)(A;;0x1301bf;;;WD)"), static_cast<DWORD>(ERROR_SUCCESS));
    if (grantsWrite(exe, L"WD")) {
        EXPECT_FALSE(platform::trustedExecutable(platform::pathToUtf8(exe)).has_value());
    }
    EXPECT_FALSE(platform::trustedExecutable("sing-box.exe").has_value());  // a bare name would be PATH's
}
