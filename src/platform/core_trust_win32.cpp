#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "platform/core_trust.h"
#include "platform/win32_util.h"

namespace zelnor::platform {
namespace {

// Rights by which a principal could put another program in the core's place: write or add
// files, delete, or take over the access list or the owner.
constexpr ACCESS_MASK kReplaceRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                       WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// The user, and those who can change the system anyway: SYSTEM, the Administrators group and
// TrustedInstaller (which own an installation under Program Files). CREATOR OWNER and OWNER
// RIGHTS stand for the owner, who is checked on its own.
bool trusted(PSID sid, PSID user) {
    if (::EqualSid(sid, user)) return true;
    for (const auto type : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerSid})
        if (::IsWellKnownSid(sid, type)) return true;
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return false;
    const std::wstring s(text);
    ::LocalFree(text);
    return s == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464" /* TrustedInstaller */ ||
           s == L"S-1-3-4" /* OWNER RIGHTS */;
}

// Empty when fine, else why not.
std::string judge(const std::filesystem::path& p, PSID user) {
    const std::string shown = pathToUtf8(p);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = ::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                             &owner, nullptr, &dacl, nullptr, &descriptor);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return {};  // absent: launching it says so
    if (rc != ERROR_SUCCESS) return shown + ": its access list cannot be read (" + win32::errorText(rc) + ")";
    std::string why;
    if (!owner || !trusted(owner, user)) why = shown + ": belongs to another user";
    else if (!dacl) why = shown + ": others may write to it";  // no list at all: everyone may
    for (DWORD i = 0; why.empty() && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) {
            why = shown + ": its access list cannot be read";
            break;
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for what is made inside, not for it
        // Denials only take away; the allowing kinds share one layout.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & kReplaceRights) && !trusted(const_cast<DWORD*>(&allowed->SidStart), user))
            why = shown + ": others may write to it";
    }
    ::LocalFree(descriptor);
    return why;
}

}  // namespace

Result<void> trustedExecutable(const std::string& path) {
    const std::filesystem::path exe = pathFromUtf8(path);
    // A bare or relative name would be found through PATH or the working folder.
    if (!exe.is_absolute()) return fail(path + ": not a full path");
    const std::string me = win32::currentUserSid();
    if (me.empty()) return fail(path + ": this user cannot be told (" + win32::lastErrorText() + ")");
    PSID user = reinterpret_cast<PSID>(const_cast<char*>(me.data()));
    for (const auto& p : {exe.parent_path(), exe}) {
        if (auto why = judge(p, user); !why.empty()) return fail(why);
    }
    return {};
}

bool ownedByUs(const std::filesystem::path&) { return true; }  // the private folder admits this user only

}  // namespace zelnor::platform
