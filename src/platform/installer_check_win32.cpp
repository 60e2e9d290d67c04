/*
 * Checks a downloaded installer on Windows before it is started. checkInstaller opens the file
 * with read-only sharing, so nobody can write, rename or delete it while it is held, and refuses
 * it unless it is a plain file. WinVerifyTrust then checks the Authenticode signature through that
 * same handle, and the SHA-256 of the signer certificate must match the pinned thumbprint. The
 * version record must also be newer than the running version. Held owns the handle from the moment
 * the file is opened, so every early return closes it; start launches the file and only then lets
 * go of the hold.
 */
#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cctype>

#include "base/sha256.h"
#include "base/version.h"
#include "platform/installer_check.h"
#include "platform/win32_util.h"

namespace zelnor::platform {
namespace {

// Every refusal carries kind "update", so callers can tell update failures apart; details stay
// empty when there is no technical cause to show.
Error refused(std::string message, std::string details = {}) {
    return Error(std::move(message), "update", std::move(details));
}

// Formats a status code as eight zero-padded hex digits, e.g. 1 gives "0x00000001"; sixteen bytes
// hold "0x", the eight digits and the terminator.
std::string hex32(unsigned long v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", v);
    return text;
}

// Lower-case hex digits only: a thumbprint may be written with colons or spaces.
std::string thumbprintDigits(std::string_view text) {
    // Any character other than a hex digit, colon or space makes the whole result empty, so a
    // malformed pin fails the 64-digit test in checkInstaller; e.g. "AB:cd 01" gives "abcd01".
    std::string out;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (c != ':' && c != ' ') return {};
    return out;
}

// Checks the signature of the open file and returns its signer certificate's SHA-256, hex.
Result<std::string> verifiedSigner(HANDLE file, const std::wstring& path) {
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = path.c_str();
    fileInfo.hFile = file;  // the bytes checked are the ones held open
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    // Revocation is checked for every certificate in the chain, not only the signer's.
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    // VERIFY keeps provider state in hWVTStateData so the signer can be read after the call; the
    // CLOSE call below releases that state.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    std::string signer;
    if (status == ERROR_SUCCESS) {
        if (CRYPT_PROVIDER_DATA* prov = ::WTHelperProvDataFromStateData(data.hWVTStateData)) {
            // Takes signer 0 with no countersigner; its certificate at index 0 is the one that
            // signed the file, and it is hashed over its encoded bytes to compare with the pin.
            if (CRYPT_PROVIDER_SGNR* sgnr = ::WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0)) {
                if (CRYPT_PROVIDER_CERT* cert = ::WTHelperGetProvCertFromChain(sgnr, 0); cert && cert->pCert) {
                    Sha256 h;
                    h.update({reinterpret_cast<const char*>(cert->pCert->pbCertEncoded), cert->pCert->cbCertEncoded});
                    signer = toHex(h.finish());
                }
            }
        }
    }
    // The close runs for every status, so the state from the verify call is released before any
    // return below.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    // An unsigned or unrecognised file gets its own message, apart from a signature that is
    // present but does not verify.
    if (status == static_cast<LONG>(TRUST_E_NOSIGNATURE) || status == static_cast<LONG>(TRUST_E_SUBJECT_FORM_UNKNOWN))
        return std::unexpected(refused("فایل نسخه جدید امضا ندارد", hex32(static_cast<unsigned long>(status))));
    if (status != ERROR_SUCCESS)
        return std::unexpected(refused("امضای فایل نسخه جدید معتبر نیست", hex32(static_cast<unsigned long>(status))));
    // A successful check whose signer certificate could not be read is still refused, so the
    // caller only ever gets a non-empty thumbprint.
    if (signer.empty()) return std::unexpected(refused("امضاکننده فایل نسخه جدید خوانده نشد"));
    return signer;
}

// The file version of its version record, "a.b.c.d".
Result<std::string> versionRecord(const std::wstring& path) {
    DWORD ignored = 0;
    // Returns 0 when there is no version resource; the block is then empty, and the condition
    // below refuses before anything is read from it.
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::string block(size, '\0');
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (size == 0 || !::GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
        !::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
        length < sizeof(VS_FIXEDFILEINFO))
        return std::unexpected(refused("فایل نسخه جدید شماره نسخه ندارد", win32::lastErrorText()));
    return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
}

// Holds the installer's handle from opening until start succeeds or the object is destroyed; file_
// becomes INVALID_HANDLE_VALUE once the installer has been started, so a second start is refused.
class Held final : public CheckedInstaller {
public:
    Held(HANDLE file, std::filesystem::path path, std::string version)
        : file_(file), path_(std::move(path)), version_(std::move(version)) {}
    ~Held() override {
        if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
    }
    const std::string& version() const override { return version_; }
    // Called only after every check has passed, so the version stays empty while the checks run.
    void setVersion(std::string v) { version_ = std::move(v); }

    Result<void> start(const std::vector<std::string>& arguments) override {
        if (file_ == INVALID_HANDLE_VALUE) return std::unexpected(refused("برنامه نصب یک بار اجرا شده است"));
        // path_ is passed as the application name as well, so CreateProcessW runs that exact file
        // and does not search for it.
        std::wstring command = win32::commandLine(path_, arguments);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // The file is still held: the loader reads what was checked. The installer outlives this
        // program, so it leaves any job this program was started in, where the job allows that.
        bool ok = ::CreateProcessW(path_.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_BREAKAWAY_FROM_JOB,
                                   nullptr, nullptr, &si, &pi);
        // Breaking away fails with access denied when the job forbids it; the retry then starts
        // the installer inside the job.
        if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED)
            ok = ::CreateProcessW(path_.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
        if (!ok) return std::unexpected(refused("اجرای برنامه نصب نسخه جدید ممکن نشد", win32::lastErrorText()));
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        ::CloseHandle(file_);
        // The hold is dropped only after the process exists, when the loader has already read the
        // held file.
        file_ = INVALID_HANDLE_VALUE;
        return {};
    }

private:
    HANDLE file_;
    std::filesystem::path path_;
    std::string version_;
};

}  // namespace

Result<std::unique_ptr<CheckedInstaller>> checkInstaller(const std::filesystem::path& file, const InstallerCheck& check) {
    // The pin is normalised first; an absent or malformed pin yields something other than 64
    // digits and is refused before the file is touched.
    const std::string pin = thumbprintDigits(check.signerSha256);
    if (pin.size() != 64)
        return std::unexpected(refused("این نسخه از Zelnor امضاکننده به‌روزرسانی‌ها را نمی‌شناسد و فایل را اجرا نمی‌کند",
                                       "no update signer pinned at build time"));
    const std::wstring path = file.wstring();
    // Others may read it (the loader, the version reader), nobody may write, rename or delete
    // it while it is held; a link in its place is opened as the link and refused.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::unexpected(refused("فایل نسخه جدید باز نشد", win32::lastErrorText()));
    auto held = std::make_unique<Held>(h, file, std::string());  // closes it on every way out
    BY_HANDLE_FILE_INFORMATION info{};
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, so its attributes
    // carry the reparse flag and it is refused here; directories are refused too.
    if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        return std::unexpected(refused("فایل نسخه جدید یک فایل معمولی نیست"));

    auto signer = verifiedSigner(h, path);
    if (!signer) return std::unexpected(signer.error());
    // This is an exact string comparison: the hex text of the certificate's hash must equal the
    // normalised pin character for character.
    if (*signer != pin)
        return std::unexpected(refused("فایل نسخه جدید را ناشر Zelnor امضا نکرده است", "signer SHA-256 " + *signer));

    // The file is read by path while the handle is still held with read-only sharing, so its bytes
    // cannot change between the signature check and this one.
    auto found = versionRecord(path);
    if (!found) return std::unexpected(found.error());
    // Equal and older versions are both refused; only Newer passes.
    if (version::compare(check.runningVersion, *found) != version::Announced::Newer)
        return std::unexpected(refused("نسخه فایل دریافت‌شده از نسخه نصب‌شده جدیدتر نیست",
                                       *found + " against " + check.runningVersion));
    held->setVersion(*found);
    return held;
}

}  // namespace zelnor::platform
