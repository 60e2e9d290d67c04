/*
 * Finds the user's folders on Windows from environment variables, taking only absolute values,
 * then from the shell's known folders, and reports the executable's path. Environment values are
 * read in wide form and converted to UTF-8 by env, so non-ASCII names survive. downloadsDir
 * combines the known Downloads and profile folders with homeDir, so a profile given through
 * USERPROFILE carries its Downloads folder along.
 */
#include "platform/paths.h"

#include <shlobj.h>

#include <vector>

#include "platform/win32_util.h"

namespace zelnor::platform {
namespace {

using win32::narrow;
using win32::widen;

// The first call returns the size including the terminator; the second returns the length without
// it, for example "abc" gives n = 4 and got = 3. If the value grew between the calls, got is not
// below n and the result is empty.
std::wstring envW(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring v(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name, v.data(), n);
    v.resize(got < n ? got : 0);
    return v;
}

// A folder named by the environment, only when absolute ("C:\\x", not "x" or "C:x"): a
// relative one would move with the working folder.
std::filesystem::path folderFromEnv(const wchar_t* name) {
    std::filesystem::path p(envW(name));
    return p.is_absolute() ? p : std::filesystem::path();
}

std::filesystem::path knownFolder(REFKNOWNFOLDERID id) {
    PWSTR p = nullptr;
    std::filesystem::path out;
    // KF_FLAG_DONT_VERIFY returns the path even when the folder does not exist; any returned
    // string is freed with CoTaskMemFree.
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &p)) && p) out = p;
    if (p) ::CoTaskMemFree(p);
    return out;
}

}  // namespace

std::string env(const char* name) { return narrow(envW(widen(name).c_str())); }

std::filesystem::path homeDir() {
    if (auto h = folderFromEnv(L"USERPROFILE"); !h.empty()) return h;
    // HOMEDRIVE and HOMEPATH are joined, for example "C:" and "\Users\a", and used only when the
    // result is absolute.
    if (auto drive = envW(L"HOMEDRIVE"), path = envW(L"HOMEPATH"); !drive.empty() && !path.empty()) {
        if (std::filesystem::path p(drive + path); p.is_absolute()) return p;
    }
    return knownFolder(FOLDERID_Profile);
}

std::filesystem::path userDataBase() {
    if (auto v = folderFromEnv(L"LOCALAPPDATA"); !v.empty()) return v;
    if (auto v = folderFromEnv(L"APPDATA"); !v.empty()) return v;
    if (auto v = knownFolder(FOLDERID_LocalAppData); !v.empty()) return v;
    auto home = homeDir();
    return home.empty() ? std::filesystem::path() : home / L"AppData" / L"Local";
}

std::filesystem::path downloadsDir() {
    // Where the profile is given (USERPROFILE), a Downloads folder inside the known profile
    // follows it, as the home folder does; one moved elsewhere stays where it is.
    const auto known = knownFolder(FOLDERID_Downloads);
    const auto profile = knownFolder(FOLDERID_Profile);
    const auto home = homeDir();
    if (known.empty()) return home.empty() ? std::filesystem::path() : home / L"Downloads";
    if (profile.empty() || home.empty()) return known;
    // For example known C:\Users\a\Downloads, profile C:\Users\a and home D:\p give "Downloads"
    // and so D:\p\Downloads; a Downloads folder outside the profile starts with ".." and is
    // returned as it is.
    const auto inside = known.lexically_relative(profile);
    if (inside.empty() || *inside.begin() == L"..") return known;
    return home / inside;
}

std::filesystem::path tempDir() {
    wchar_t buf[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
    // A result above MAX_PATH + 1 is the size that would have been needed, so the buffer was too
    // small and the fixed folder is used.
    if (n == 0 || n > MAX_PATH + 1) return L"C:\\Windows\\Temp";
    std::wstring p(buf, n);
    while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
    return p;
}

Result<std::filesystem::path> executablePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        // When the buffer is too small the name is cut and n equals the buffer size, so the buffer
        // doubles and the call repeats until it holds 32768 wide characters.
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return fail("GetModuleFileName: " + win32::lastErrorText());
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        if (buf.size() >= 32768) return fail("GetModuleFileName: path too long");
        buf.resize(buf.size() * 2);
    }
}

}  // namespace zelnor::platform
