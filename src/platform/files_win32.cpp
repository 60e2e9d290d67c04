#include "platform/files.h"

#include <aclapi.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "platform/win32_util.h"

namespace zelnor::platform {
namespace {

using win32::lastError;

std::filesystem::path temporaryPath(const std::filesystem::path& path) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    wchar_t hex[17];
    std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(random()));
    return path.parent_path() / (L"." + path.filename().native() + L"." + hex + L".tmp");
}

// Only the owner's bits: the file is this user's alone.
bool isPrivate(std::optional<unsigned> mode) { return mode && (*mode & 077) == 0; }

// A sharing reader (an antivirus scan, the core reading its file) briefly blocks the
// rename; it is tried again for a moment before giving up.
bool moveOver(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        const DWORD e = ::GetLastError();
        if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt == 40) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ::SetLastError(e);
    }
}

// The access list is ours already: protected, and everything it allows goes to `user`.
bool privateList(PSECURITY_DESCRIPTOR descriptor, PACL dacl, PSID user) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!dacl || !::GetSecurityDescriptorControl(descriptor, &control, &revision) || !(control & SE_DACL_PROTECTED))
        return false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) return false;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if (!::EqualSid(const_cast<DWORD*>(&allowed->SidStart), user)) return false;
    }
    return true;
}

}  // namespace

Error ReplaceFailure::toError() const {
    static constexpr const char* verbs[] = {"open", "chmod", "write", "close", "rename"};
    return Error(std::string(verbs[static_cast<int>(step)]) + " " + pathToUtf8(path) + ": " + error.message());
}

std::expected<void, ReplaceFailure> replaceFile(const std::filesystem::path& path, std::string_view bytes,
                                                std::optional<unsigned> mode) {
    using Step = ReplaceFailure::Step;
    std::optional<win32::PrivateSecurity> security;
    if (isPrivate(mode)) {
        security.emplace();
        if (!security->ok())
            return std::unexpected(ReplaceFailure{Step::Chmod, path, {}, {static_cast<int>(security->error()), win32::category()}});
    }
    std::filesystem::path temp;
    win32::Handle file;
    for (int attempt = 1; !file; ++attempt) {
        temp = temporaryPath(path);
        // CREATE_NEW never opens what is there, a link included.
        file = win32::Handle(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security ? security->attributes() : nullptr,
                                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file && (::GetLastError() != ERROR_FILE_EXISTS || attempt == 100))
            return std::unexpected(ReplaceFailure{Step::Create, path, temp, lastError()});
    }
    auto abandon = [&](Step step) {
        ReplaceFailure failure{step, path, temp, lastError()};
        file.reset();
        ::DeleteFileW(temp.c_str());
        return std::unexpected(std::move(failure));
    };

    for (std::size_t done = 0; done < bytes.size();) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD wrote = 0;
        if (!::WriteFile(file.get(), bytes.data() + done, chunk, &wrote, nullptr)) return abandon(Step::Write);
        done += wrote;
    }
    if (!::CloseHandle(file.release())) return abandon(Step::Close);
    // Renames the directory entry: a link at `path` is replaced, never followed.
    if (!moveOver(temp, path)) return abandon(Step::Rename);
    return {};
}

Result<void> makePrivateFolder(const std::filesystem::path& folder) {
    const std::string shown = pathToUtf8(folder);
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    win32::PrivateSecurity security;
    if (!security.ok()) return fail(shown + ": " + win32::errorText(security.error()));
    // A new folder gets its owner and access list as it is made, and nothing more is done.
    if (::CreateDirectoryW(folder.c_str(), security.attributes())) return {};
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return fail(shown + ": " + win32::lastErrorText());

    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(shown + ": " + win32::lastErrorText());
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return fail(shown + ": not a folder of this user");
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (const DWORD rc = ::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                                 nullptr, &dacl, nullptr, &descriptor);
        rc != ERROR_SUCCESS)
        return fail(shown + ": " + win32::errorText(rc));
    const bool ours = owner && ::EqualSid(owner, security.sid());
    // An elevated run of an older version made it, for the Administrators group: it is
    // taken back for the user (a folder made with our access list lets the user do that).
    const bool byAdministrators = owner && ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
    const bool isPrivate = privateList(descriptor, dacl, security.sid());
    ::LocalFree(descriptor);
    if (!ours && !byAdministrators) return fail(shown + ": not a folder of this user");
    if (!ours && ::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION, security.sid(), nullptr, nullptr,
                                         nullptr) != ERROR_SUCCESS) {
        // Closed to us: set aside (what it holds can be made again) and made anew.
        const auto aside = temporaryPath(folder);
        if (!::MoveFileExW(folder.c_str(), aside.c_str(), 0) ||
            !::CreateDirectoryW(folder.c_str(), security.attributes()))
            return fail(shown + ": owned by the Administrators group and cannot be taken back or replaced (" +
                        win32::lastErrorText() + ")");
        return {};
    }
    // Checked, and set only when it is wider: setting it walks the whole tree below.
    if (isPrivate) return {};
    if (const DWORD rc = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                 nullptr, nullptr, security.acl(), nullptr);
        rc != ERROR_SUCCESS)
        return fail(shown + ": " + win32::errorText(rc));
    return {};
}

}  // namespace zelnor::platform
