/*
 * Gives the service a folder whose access list admits only SYSTEM and the Administrators group.
 * makeServiceFolder first tries to create the folder with that list. If something already stands
 * there, it opens that entry without following links and takes one of four courses. A reparse
 * point is removed and the folder made anew. An entry not owned by SYSTEM or Administrators, or
 * not a directory, is renamed aside and made anew. A directory with a good owner but a wider list
 * gets the service list written over it. serviceFolder runs this on the parent level before the
 * child.
 */
#include "tunnelsvc/service_folder.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "base/text.h"
#include "platform/path_text.h"
#include "platform/random.h"
#include "platform/win32_util.h"

namespace zelnor::tunnelsvc {
namespace {

using platform::win32::Handle;

// SYSTEM and the Administrators group, with everything, inherited below; nothing from above.
constexpr const wchar_t* kServiceList = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Owns the descriptor parsed from kServiceList, freed with LocalFree, so it cannot be copied.
// dacl_ points into sd_ and lives only as long as it. ok() is false if either the parse or the
// DACL lookup failed.
class Descriptor {
public:
    Descriptor() {
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kServiceList, SDDL_REVISION_1, &sd_, nullptr))
            sd_ = nullptr;
        BOOL present = FALSE, defaulted = FALSE;
        if (sd_ && !::GetSecurityDescriptorDacl(sd_, &present, &dacl_, &defaulted)) dacl_ = nullptr;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = sd_;
    }
    ~Descriptor() { ::LocalFree(sd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    bool ok() const { return sd_ && dacl_; }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
    PACL dacl() const { return dacl_; }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
    PACL dacl_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// A null SID gives false.
bool serviceSid(PSID sid) {
    return sid && (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

// Protected, and every entry allows SYSTEM or the Administrators group.
bool serviceList(PSECURITY_DESCRIPTOR descriptor, PACL dacl) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!dacl || !::GetSecurityDescriptorControl(descriptor, &control, &revision) || !(control & SE_DACL_PROTECTED))
        return false;
    // Deny entries only narrow access, so they pass. Any other entry type fails the check unless
    // it is an allow entry for SYSTEM or Administrators. A protected list with no entries passes.
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) return false;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
        if (!serviceSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart)) return false;
    }
    return true;
}

// Runs after the old entry is gone. If anything appears there meanwhile, CreateDirectoryW fails
// and so does this call; it does not retry.
Result<void> makeAnew(const std::filesystem::path& folder, Descriptor& d, const std::string& shown) {
    if (!::CreateDirectoryW(folder.c_str(), d.attributes()))
        return fail(shown + ": " + platform::win32::lastErrorText());
    return {};
}

}  // namespace

Result<void> makeServiceFolder(const std::filesystem::path& folder) {
    const std::string shown = platform::pathToUtf8(folder);
    Descriptor d;
    if (!d.ok()) return fail(shown + ": " + platform::win32::lastErrorText());
    // A folder made here has the list from creation, so nothing more is checked.
    if (::CreateDirectoryW(folder.c_str(), d.attributes())) return {};
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return fail(shown + ": " + platform::win32::lastErrorText());

    // What stands there, itself: a link is opened as the link, never followed.
    Handle h(::CreateFileW(folder.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || !::GetFileInformationByHandle(h.get(), &info))
        return fail(shown + ": " + platform::win32::lastErrorText());
    // The handle is closed first because it was opened without delete sharing, and removal would
    // fail while it is open. RemoveDirectoryW handles directory links and junctions, DeleteFileW
    // handles file links; neither acts on the target.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        h.reset();
        if (!::RemoveDirectoryW(folder.c_str()) && !::DeleteFileW(folder.c_str()))
            return fail(shown + ": a link stands in its place and cannot be removed (" +
                        platform::win32::lastErrorText() + ")");
        return makeAnew(folder, d, shown);
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (const DWORD rc = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, &descriptor);
        rc != ERROR_SUCCESS)
        return fail(shown + ": " + platform::win32::errorText(rc));
    // A plain file owned by SYSTEM is also treated as foreign and set aside.
    const bool ours = serviceSid(owner) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    const bool listOk = serviceList(descriptor, dacl);
    ::LocalFree(descriptor);
    if (!ours) {
        // Made by someone else, who may have left anything in it: set aside whole.
        h.reset();
        // 8 random bytes become 16 hex characters after ".set-aside-". With flags 0, MoveFileExW
        // fails rather than replace an existing entry.
        auto suffix = platform::randomBytes(8);
        if (!suffix) return std::unexpected(suffix.error());
        std::filesystem::path aside = folder;
        aside += L".set-aside-" + platform::win32::widen(hexText(*suffix));
        if (!::MoveFileExW(folder.c_str(), aside.c_str(), 0))
            return fail(shown + ": made by another user and cannot be set aside (" + platform::win32::lastErrorText() + ")");
        return makeAnew(folder, d, shown);
    }
    if (listOk) return {};
    // The handle was opened with WRITE_DAC for this. PROTECTED_DACL_SECURITY_INFORMATION stops
    // entries inherited from the parent; the owner is left as it is.
    if (const DWORD rc = ::SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, d.dacl(), nullptr);
        rc != ERROR_SUCCESS)
        return fail(shown + ": " + platform::win32::errorText(rc));
    return {};
}

Result<std::filesystem::path> serviceFolder(const std::filesystem::path& base) {
    // An empty or relative base is refused so the folder never depends on the working directory.
    if (base.empty() || !base.is_absolute()) return fail("no folder for the service's data");
    const auto top = base / L"Zelnor";
    if (auto r = makeServiceFolder(top); !r) return std::unexpected(r.error());
    const auto folder = top / L"Service";
    if (auto r = makeServiceFolder(folder); !r) return std::unexpected(r.error());
    return folder;
}

}  // namespace zelnor::tunnelsvc
