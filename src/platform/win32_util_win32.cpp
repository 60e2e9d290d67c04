/*
 * Win32 helpers shared by the platform sources. They cover UTF-8/UTF-16 conversion, English system
 * error texts with an error_category built on them, and the current user's SID. Two security
 * descriptor types are built around that SID, each keeping its SID and lists in memory it owns and
 * pointing its descriptor at them. The rest reads an object's integrity label, quotes command
 * lines for the C runtime's parser, and looks programs up on PATH.
 */
#include "platform/win32_util.h"

#include <aclapi.h>

namespace zelnor::platform::win32 {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The first call measures the UTF-16 length; if that measure fails, the result is empty.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    // Same two passes as widen: measure, then convert into a string of that size.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                              nullptr);
    return out;
}

std::string errorText(DWORD code) {
    wchar_t* buf = nullptr;
    // ALLOCATE_BUFFER makes the system allocate buf, which is freed with LocalFree below. The text
    // is asked for in US English whatever the user's language.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) text = narrow(std::wstring_view(buf, n));
    if (buf) ::LocalFree(buf);
    // Strips trailing line breaks, spaces and the final period: "Access is denied.\r\n" becomes
    // "Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    // When there is no system text for the code, or none in that language, the result is "error
    // <code>".
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

const std::error_category& category() {
    struct Win32Category final : std::error_category {
        const char* name() const noexcept override { return "win32"; }
        std::string message(int code) const override { return errorText(static_cast<DWORD>(code)); }
    };
    // A single function-local instance, so every error_code made by lastError shares one category
    // object.
    static const Win32Category c;
    return c;
}

std::string currentUserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    Handle owner(token);
    // The first query only reports the needed size; the second fills buf.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
    const DWORD length = ::GetLengthSid(user->User.Sid);
    // Copies the SID bytes out, since they live inside buf, which is freed on return.
    return std::string(static_cast<const char*>(user->User.Sid), length);
}

PrivateSecurity::PrivateSecurity() : sid_(currentUserSid()) {
    if (sid_.empty()) {
        // GetLastError may be zero here, and ERROR_NO_SUCH_USER then keeps error_ nonzero.
        error_ = ::GetLastError() ? ::GetLastError() : ERROR_NO_SUCH_USER;
        return;
    }
    EXPLICIT_ACCESSW entry{};
    // Full file access for the user, inherited by sub-folders and files; it is the only entry, so
    // no one else is granted anything.
    entry.grfAccessPermissions = FILE_ALL_ACCESS;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
    entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid());
    PACL acl = nullptr;
    // With no old list, the new list holds just this entry; the system allocates it, and it is
    // freed with LocalFree.
    if (const DWORD rc = ::SetEntriesInAclW(1, &entry, nullptr, &acl); rc != ERROR_SUCCESS) {
        error_ = rc;
        return;
    }
    // Sets the DACL, protects it from parent inheritance and names the user as owner. On any
    // failure the list is freed and error_ is set.
    if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ||
        !::SetSecurityDescriptorOwner(&descriptor_, sid(), FALSE)) {
        error_ = ::GetLastError();
        ::LocalFree(acl);
        return;
    }
    // acl_ is set last, so ok() is true only once every step has succeeded.
    acl_ = acl;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
}

ObjectSecurity::ObjectSecurity(DWORD userAccess) : sid_(currentUserSid()) {
    if (sid_.empty()) {
        error_ = ::GetLastError() ? ::GetLastError() : ERROR_NO_SUCH_USER;
        return;
    }
    // Points into sid_, which must stay alive and in place for as long as the descriptor is used.
    const PSID user = reinterpret_cast<PSID>(sid_.data());
    // S-1-3-4: stands for the owner in place of the rights an owner has without asking.
    SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
    SID_IDENTIFIER_AUTHORITY label = SECURITY_MANDATORY_LABEL_AUTHORITY;
    PSID ownerRights = nullptr, medium = nullptr;
    if (!::AllocateAndInitializeSid(&creator, 1, SECURITY_CREATOR_OWNER_RIGHTS_RID, 0, 0, 0, 0, 0, 0, 0,
                                    &ownerRights) ||
        !::AllocateAndInitializeSid(&label, 1, SECURITY_MANDATORY_MEDIUM_RID, 0, 0, 0, 0, 0, 0, 0, &medium)) {
        error_ = ::GetLastError();
        if (ownerRights) ::FreeSid(ownerRights);
        return;
    }
    // Sized for the header, two allowed entries and both SIDs. Each ACCESS_ALLOWED_ACE already
    // counts one DWORD of its SID, so this leaves a little spare room.
    dacl_.assign(sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user) + ::GetLengthSid(ownerRights),
                 '\0');
    // Room for one mandatory label entry naming the medium level.
    sacl_.assign(sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) + ::GetLengthSid(medium), '\0');
    auto* dacl = reinterpret_cast<PACL>(dacl_.data());
    auto* sacl = reinterpret_cast<PACL>(sacl_.data());
    // The chain stops at the first failing call, and that call's error is read before FreeSid can
    // change it.
    const bool made =
        ::InitializeAcl(dacl, static_cast<DWORD>(dacl_.size()), ACL_REVISION) &&
        ::AddAccessAllowedAce(dacl, ACL_REVISION, userAccess, user) &&
        ::AddAccessAllowedAce(dacl, ACL_REVISION, READ_CONTROL, ownerRights) &&
        ::InitializeAcl(sacl, static_cast<DWORD>(sacl_.size()), ACL_REVISION) &&
        ::AddMandatoryAce(sacl, ACL_REVISION, 0,
                          SYSTEM_MANDATORY_LABEL_NO_WRITE_UP | SYSTEM_MANDATORY_LABEL_NO_READ_UP |
                              SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP,
                          medium) &&
        ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
        ::SetSecurityDescriptorDacl(&descriptor_, TRUE, dacl, FALSE) &&
        ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED) &&
        ::SetSecurityDescriptorOwner(&descriptor_, user, FALSE) &&
        ::SetSecurityDescriptorSacl(&descriptor_, TRUE, sacl, FALSE);
    const DWORD e = ::GetLastError();
    ::FreeSid(ownerRights);
    ::FreeSid(medium);
    if (!made) {
        // A failure without an error code still leaves error_ nonzero, so ok() is false.
        error_ = e ? e : ERROR_INVALID_SECURITY_DESCR;
        return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
}

DWORD labelLevel(PACL sacl) {
    if (!sacl) return SECURITY_MANDATORY_MEDIUM_RID;
    // The first mandatory label entry decides. Other entry types are skipped, and a GetAce failure
    // falls back to medium.
    for (DWORD i = 0; i < sacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(sacl, i, &ace)) break;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
        const PSID sid = const_cast<DWORD*>(&static_cast<const SYSTEM_MANDATORY_LABEL_ACE*>(ace)->SidStart);
        const UCHAR n = *::GetSidSubAuthorityCount(sid);
        // The level is the label SID's last sub-authority; a label SID with none is taken as
        // untrusted.
        return n ? *::GetSidSubAuthority(sid, n - 1u) : SECURITY_MANDATORY_UNTRUSTED_RID;
    }
    return SECURITY_MANDATORY_MEDIUM_RID;
}

PrivateSecurity::~PrivateSecurity() {
    if (acl_) ::LocalFree(acl_);
}

std::wstring quoteArgument(std::wstring_view arg) {
    // Plain arguments come back unchanged, and an empty one becomes a pair of quotes.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote takes one more.
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out.push_back(c);
    }
    out.append(slashes * 2, L'\\');  // before the closing quote
    out.push_back(L'"');
    return out;
}

std::wstring commandLine(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // The program path is wrapped in quotes as is, with no escaping.
    std::wstring line = L"\"" + program.native() + L"\"";
    for (const auto& a : args) line += L" " + quoteArgument(widen(a));
    return line;
}

std::optional<std::filesystem::path> findProgram(const std::filesystem::path& program) {
    auto withSuffix = [](std::filesystem::path p) {
        if (!p.has_extension()) p += L".exe";
        return p;
    };
    if (program.empty()) return std::nullopt;
    // A path with a folder or drive is used as given if it exists; otherwise .exe is appended
    // without checking that the result exists.
    if (program.has_parent_path() || program.has_root_name()) {
        if (::GetFileAttributesW(program.c_str()) != INVALID_FILE_ATTRIBUTES) return program;
        return withSuffix(program);
    }
    // The first call returns the size including the terminator. The second returns the length
    // without it, which resize keeps.
    const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(n, L'\0');
    path.resize(n ? ::GetEnvironmentVariableW(L"PATH", path.data(), n) : 0);
    const auto name = withSuffix(program);
    std::size_t start = 0;
    // The <= test lets the last entry, after the final ';' or when there is none, be read; start
    // passes size only after that entry.
    while (start <= path.size()) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(start, end - start);
        // Quotes around an entry are removed: "C:\Tools" becomes C:\Tools.
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        const std::filesystem::path folder(dir);
        // Empty and relative entries are skipped, so the current folder is never searched; in
        // C:\A;;bin only C:\A is tried.
        if (!dir.empty() && folder.is_absolute()) {
            const auto candidate = folder / name;
            const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
            // The first existing non-directory match, in PATH order, wins.
            if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace zelnor::platform::win32
