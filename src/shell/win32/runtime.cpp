// Locating the installed runtime and loading it without the SDK's loader DLL.
#include "shell/win32/runtime.h"

#include "platform/registry.h"
#include "platform/win32_util.h"
#include "shell/win32/runtime_lookup.h"
#include "shell/win32/startup.h"

namespace zelnor::win32 {
namespace {

// Reads the variable in two calls: the first gives the size with its terminator, the second the
// length without it. For "abc", n is 4, got is 3 and v keeps 3 characters. If the value grew
// between the calls, got is not below n and the result is empty.
[[maybe_unused]] std::wstring envW(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring v(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, v.data(), n);
    v.resize(got < n ? got : 0);
    return v;
}

// A missing path gives INVALID_FILE_ATTRIBUTES and a directory fails the flag test, so both count
// as no file.
bool isFile(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The options the shell creates its environment with. Getters hand out CoTaskMem copies.
class Options final : public wv2::EnvironmentOptions {
public:
    // Answers only IUnknown and EnvironmentOptions; any other interface gets null and
    // E_NOINTERFACE.
    HRESULT __stdcall QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, wv2::kIID_EnvironmentOptions)) {
            *out = static_cast<wv2::EnvironmentOptions*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG __stdcall AddRef() override { return ++refs_; }
    // The count starts at 1 for the creator, so the object deletes itself when its last holder
    // releases it.
    ULONG __stdcall Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT __stdcall get_AdditionalBrowserArguments(LPWSTR* v) override { return give(arguments_, v); }
    HRESULT __stdcall put_AdditionalBrowserArguments(LPCWSTR v) override { return take(arguments_, v); }
    HRESULT __stdcall get_Language(LPWSTR* v) override { return give(language_, v); }
    HRESULT __stdcall put_Language(LPCWSTR v) override { return take(language_, v); }
    HRESULT __stdcall get_TargetCompatibleBrowserVersion(LPWSTR* v) override { return give(target_, v); }
    HRESULT __stdcall put_TargetCompatibleBrowserVersion(LPCWSTR v) override { return take(target_, v); }
    HRESULT __stdcall get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override {
        if (!v) return E_POINTER;
        *v = sso_;
        return S_OK;
    }
    HRESULT __stdcall put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL v) override {
        sso_ = v;
        return S_OK;
    }

private:
    // Each get hands out a fresh CoTaskMem copy that the caller frees; a null out pointer is
    // refused, and a failed allocation gives E_OUTOFMEMORY.
    static HRESULT give(const std::wstring& s, LPWSTR* out) {
        if (!out) return E_POINTER;
        *out = coStringCopy(s);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    // A null string from the caller clears the setting.
    static HRESULT take(std::wstring& s, LPCWSTR v) {
        s = v ? v : L"";
        return S_OK;
    }
    std::atomic<ULONG> refs_{1};
    // Reputation checks off also on runtimes older than the setting that turns them off.
    std::wstring arguments_ = L"--disable-features=msSmartScreenProtection";
    std::wstring language_ = L"fa";
    std::wstring target_ = widen(kMinimumRuntimeText);
    BOOL sso_ = FALSE;
};

}  // namespace

namespace detail {

// problem and foundVersion are written only on failure, and foundVersion only for TooOld. In the
// override build a set variable decides alone, and the registry is not read.
Result<Runtime> locateRuntime(RuntimeProblem* problem, std::string* foundVersion) {
#ifdef ZELNOR_WEBVIEW2_RUNTIME_OVERRIDE
    if (const std::wstring dll = envW(kRuntimeDllVariable); !dll.empty()) {
        if (isFile(dll)) return Runtime{dll, ""};
        *problem = RuntimeProblem::Missing;
        return fail("WebView2 Runtime پیدا نشد");
    }
#endif
    const auto found = findInstalledRuntime(platform::systemRegistry(),
                                            [](const std::string& p) { return isFile(widen(p)); });
    switch (found.state) {
    case RuntimeLookup::State::Found:
        return Runtime{widen(found.dll), found.version};
    case RuntimeLookup::State::TooOld:
        *problem = RuntimeProblem::TooOld;
        *foundVersion = found.version;
        return fail("نسخه WebView2 Runtime (" + found.version + ") قدیمی است؛ نسخه " +
                    std::string(kMinimumRuntimeText) + " یا بالاتر لازم است");
    // Missing leaves the switch and reaches the shared failure below.
    case RuntimeLookup::State::Missing:
        break;
    }
    *problem = RuntimeProblem::Missing;
    return fail("WebView2 Runtime پیدا نشد");
}

}  // namespace detail

Result<Runtime> ensureRuntime() {
    detail::RuntimeProblem problem{};
    std::string version;
    auto runtime = detail::locateRuntime(&problem, &version);
    if (runtime) return runtime;
    // One offer at a time in this logon session: a second quick start waits for the first
    // one's answer (and installation) instead of asking again, then looks once more.
    platform::win32::Handle offer(CreateMutexW(nullptr, FALSE, L"Local\\Zelnor.RuntimeOffer"));
    // A zero wait takes the mutex when it is free; a timeout means another start holds it while it
    // makes its offer. A null handle skips this step and makes the offer without the lock.
    if (offer && WaitForSingleObject(offer.get(), 0) == WAIT_TIMEOUT) {
        const DWORD waited = WaitForSingleObject(offer.get(), INFINITE);
        // The mutex only signals that the other offer has ended, so it is let go at once.
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) ReleaseMutex(offer.get());
        if (auto again = detail::locateRuntime(&problem, &version)) return again;
        return fail(kRuntimeDeclined);  // the other start asked, and the user said no
    }
    // Releases the mutex on every return from here on, including a failed or declined install; h
    // is null when the mutex could not be made.
    struct Release {
        HANDLE h;
        ~Release() {
            if (h) ReleaseMutex(h);
        }
    } release{offer.get()};
    if (auto installed = detail::offerRuntimeInstall(problem, version); !installed)
        return std::unexpected(installed.error());
    auto again = detail::locateRuntime(&problem, &version);
    // The install reported success yet the lookup still fails; that lookup's error is kept as the
    // cause.
    if (!again) return fail("WebView2 Runtime پس از نصب هم در دسترس نیست", again.error());
    return again;
}

Result<void> startEnvironment(const Runtime& runtime, const std::filesystem::path& userDataFolder,
                              wv2::EnvironmentCompletedHandler* handler) {
    // Loaded for good: the runtime keeps using its module after creation.
    HMODULE module = LoadLibraryExW(runtime.dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return fail("بارگذاری WebView2 Runtime ممکن نشد (خطای " + std::to_string(GetLastError()) + ")");
    // The export comes back as a generic procedure pointer; the cast through void* turns it into
    // the typed creation function.
    auto create = reinterpret_cast<wv2::CreateEnvironmentInternalFn>(
        reinterpret_cast<void*>(GetProcAddress(module, wv2::kCreateEnvironmentExport)));
    if (!create) return fail("WebView2 Runtime نقطه ورود ساخت محیط را ندارد");
    ComPtr<wv2::EnvironmentOptions> options;
    *options.put() = new Options();
    const HRESULT hr = create(true, 0, userDataFolder.wstring().c_str(), options.get(), handler);
    if (FAILED(hr))
        return fail("ساخت محیط WebView2 ممکن نشد (" + hresultText(hr) + ")");
    // Success only means that creation started; its outcome reaches handler later.
    return {};
}

}  // namespace zelnor::win32
