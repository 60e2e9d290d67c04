// Installing the web view runtime when it is missing or too old: the user is asked, the
// official bootstrapper is downloaded, its signature checked, and it is run silently.
#include "shell/win32/runtime.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "shell/win32/startup.h"

namespace zelnor::win32::detail {
namespace {

constexpr const char* kBootstrapperUrl = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
// checkSignature compares this whole and case-sensitively with the display name of the leaf
// signing certificate. A valid chain from any other signer still fails.
constexpr const wchar_t* kBootstrapperSigner = L"Microsoft Corporation";
// The loop allows hops 0 to 5, which is six requests, so five redirects are followed and a sixth
// ends in the too-many-redirects failure.
constexpr int kMaxRedirects = 5;

// The download may cross to the vendor's content hosts, but only over https.
Result<std::string> download(const std::string& url) {
    // One client serves every hop, with a five-minute overall limit and a body cap of 32 << 20 =
    // 33,554,432 bytes.
    auto client = platform::makeHttpClient(
        {.overall = std::chrono::minutes(5), .maxBodyBytes = std::size_t{32} << 20});
    std::string at = url;
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        platform::HttpRequest request;
        request.url = at;
        auto r = client->send(request);
        if (!r) return std::unexpected(r.error());
        // A 3xx response with a Location is followed. A 3xx without one falls through to the
        // status test below and fails as a non-200.
        if (r->status >= 300 && r->status < 400 && !r->location.empty()) {
            // Only the scheme is tested, so any https host passes. A relative Location lacks the
            // prefix and fails here too.
            if (!r->location.starts_with("https://")) return fail("نشانی دریافت به مقصدی ناامن رفت");
            at = r->location;
            continue;
        }
        if (r->status != 200) return fail("پاسخ " + std::to_string(r->status) + " از سرور دریافت");
        // The status is judged before the body, so even a 200 whose body could not be read in full
        // is refused.
        if (r->bodyError) return std::unexpected(*r->bodyError);
        return std::move(r->body);
    }
    return fail("تغییر مسیرهای بیش از حد در دریافت");
}

// The signature must be valid and made by the runtime's publisher.
Result<void> checkSignature(const std::filesystem::path& file) {
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = file.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // VERIFY leaves provider state in data.hWVTStateData. The signer lookup reads that state, and
    // the CLOSE call below releases it.
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    std::wstring signer;
    if (status == ERROR_SUCCESS) {
        if (CRYPT_PROVIDER_DATA* prov = WTHelperProvDataFromStateData(data.hWVTStateData)) {
            // Signer 0 of the primary signature, and certificate 0 of its chain, the leaf that
            // signed the file.
            if (CRYPT_PROVIDER_SGNR* sgnr = WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0)) {
                if (CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(sgnr, 0); cert && cert->pCert) {
                    wchar_t name[256]{};
                    // The buffer is zero-filled and capped at 256 wide characters, so a failed
                    // call leaves an empty name that cannot match kBootstrapperSigner.
                    CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
                    signer = name;
                }
            }
        }
    }
    // The state is closed whatever the verdict, which is why status is kept and acted on only
    // after this call.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    if (status != ERROR_SUCCESS)
        return fail("امضای برنامه نصب معتبر نیست (" + hex32(static_cast<unsigned long>(status)) + ")");
    if (signer != kBootstrapperSigner) return fail("برنامه نصب را ناشر WebView2 امضا نکرده است");
    return {};
}

Result<void> runInstaller(const std::filesystem::path& exe) {
    // The path is quoted so a folder with spaces stays one argument.
    std::wstring command = L"\"" + exe.wstring() + L"\" /silent /install";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // No handles are inherited and no console window is opened. Passing the application name means
    // the search path does not pick the executable.
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
        return fail("اجرای برنامه نصب ممکن نشد (خطای " + std::to_string(GetLastError()) + ")");
    // Only the process handle is needed for the wait and the exit code.
    CloseHandle(pi.hThread);
    // 15 * 60 * 1000 = 900,000 ms, so the wait lasts at most fifteen minutes.
    const DWORD waited = WaitForSingleObject(pi.hProcess, 15 * 60 * 1000);
    // Starting at 1 means a failed GetExitCodeProcess still reads as a failed install.
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    // A wait that timed out or failed is reported before the exit code is looked at.
    if (waited != WAIT_OBJECT_0) return fail("نصب WebView2 Runtime به پایان نرسید");
    if (code != 0) return fail("نصب WebView2 Runtime ناموفق بود (کد " + std::to_string(code) + ")");
    return {};
}

Result<void> downloadAndInstall() {
    const auto base = platform::userDataBase();
    if (base.empty()) return fail("پوشه داده‌های کاربر پیدا نشد");
    // A folder of our own, closed to others: nobody may swap the file between the
    // signature check and the run.
    const auto folder = base / "Zelnor" / "RuntimeSetup";
    // The folder must exist and be private before any byte is written into it.
    if (auto r = platform::makePrivateFolder(folder); !r) return r;
    const auto exe = folder / "MicrosoftEdgeWebview2Setup.exe";

    auto bytes = download(kBootstrapperUrl);
    if (!bytes) return fail("دریافت برنامه نصب WebView2 ممکن نشد", bytes.error());
    if (auto w = platform::replaceFile(exe, *bytes); !w) return fail("ذخیره برنامه نصب ممکن نشد", w.error().toError());
    auto result = checkSignature(exe);
    // The installer runs only after the signature passes, and whichever error comes first is kept.
    if (result) result = runInstaller(exe);
    std::error_code ec;
    // The setup file is removed on every path once it was written. A removal error lands in ec and
    // does not change the result.
    std::filesystem::remove(exe, ec);
    return result;
}

}  // namespace

Result<void> offerRuntimeInstall(RuntimeProblem problem, const std::string& foundVersion) {
    const std::wstring question =
        problem == RuntimeProblem::TooOld
            ? widen("نسخه Microsoft Edge WebView2 Runtime روی این رایانه (" + foundVersion +
                    ") برای اجرای Zelnor قدیمی است.\n\nآیا نسخه تازه دریافت و بی‌صدا نصب شود؟")
            : L"برای اجرای Zelnor به Microsoft Edge WebView2 Runtime نیاز است و روی این رایانه نصب نیست."
              L"\n\nآیا اکنون دریافت و بی‌صدا نصب شود؟";
    const int answer = MessageBoxW(nullptr, question.c_str(), L"Zelnor - WebView2 Runtime",
                                   MB_YESNO | MB_ICONQUESTION | MB_RTLREADING | MB_RIGHT | MB_SETFOREGROUND);
    // Any answer but Yes, including closing the box, returns kRuntimeDeclined. reportStartupError
    // matches that message and shows no second box.
    if (answer != IDYES) return fail(kRuntimeDeclined);

    auto installed = downloadAndInstall();
    if (!installed) {
        // The failure is shown here, and the same error is also returned wrapped for the caller.
        const std::wstring text = L"نصب WebView2 Runtime ناموفق بود:\n" + widen(installed.error().message());
        MessageBoxW(nullptr, text.c_str(), L"Zelnor - WebView2 Runtime",
                    MB_OK | MB_ICONERROR | MB_RTLREADING | MB_RIGHT | MB_SETFOREGROUND);
        return fail("نصب WebView2 Runtime ناموفق بود", installed.error());
    }
    return {};
}

}  // namespace zelnor::win32::detail
