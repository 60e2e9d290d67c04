// The top-level window: its class, placement, messages, the window operations the
// application calls from any thread, and the run of the whole shell.
#include <dwmapi.h>
#include <shellapi.h>

#include <thread>

#include "app/app.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "shell/win32/startup.h"
#include "platform/netwatch.h"
#include "shell/win32/win32_shell.h"

namespace zelnor::win32 {
namespace {

constexpr const wchar_t* kWindowClass = L"ZelnorMainWindow";
constexpr UINT kRunQueued = WM_APP + 1;
constexpr WORD kIconId = 1;

// DPI functions of Windows 10 1607 and later, looked up so that an older system still
// starts (at 96 dpi).
template <class F>
F user32(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

UINT systemDpi() {
    if (auto f = user32<UINT(WINAPI*)()>("GetDpiForSystem")) return f();
    return USER_DEFAULT_SCREEN_DPI;
}

int scale(int px, UINT dpi) { return MulDiv(px, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }

DWORD windowsBuild() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    auto f = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (!f || f(&v) != 0) return 0;
    return v.dwMajorVersion >= 10 ? v.dwBuildNumber : 0;
}

bool highContrast() {
    HIGHCONTRASTW hc{};
    hc.cbSize = sizeof hc;
    return SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0) && (hc.dwFlags & HCF_HIGHCONTRASTON);
}

// Quoted so that CommandLineToArgvW gives the argument back unchanged.
std::wstring quoteArgument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out += c;
            backslashes = 0;
        } else {
            out.append(backslashes, L'\\');
            out += c;
            backslashes = 0;
        }
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

}  // namespace

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* shell = static_cast<WinShell*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        shell->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(shell));
    }
    auto* shell = reinterpret_cast<WinShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!shell) return DefWindowProcW(hwnd, msg, wp, lp);
    return shell->handle(msg, wp, lp);
}

UINT WinShell::dpi() const {
    if (auto f = user32<UINT(WINAPI*)(HWND)>("GetDpiForWindow"); f && hwnd_) return f(hwnd_);
    return systemDpi();
}

LRESULT WinShell::handle(UINT msg, WPARAM wp, LPARAM lp) {
    if (LRESULT r = 0; handleTray(msg, wp, lp, r)) return r;
    switch (msg) {
    case kRunQueued:
        drainQueue();
        return 0;
    case WM_GETMINMAXINFO: {
        // Sizes measure the whole window, frame included, in device-independent pixels.
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        const UINT d = dpi();
        info->ptMinTrackSize.x = scale(config_.minWidth, d);
        info->ptMinTrackSize.y = scale(config_.minHeight, d);
        return 0;
    }
    case WM_DPICHANGED: {
        const auto* r = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE:
        // The web view is told when the window is minimised and restored (a child window hears
        // of neither): hidden, the page's visibility turns "hidden" and it stops painting.
        if (controller_) controller_->put_IsVisible(wp == SIZE_MINIMIZED ? FALSE : TRUE);
        if (wp != SIZE_MINIMIZED) resizeWebView();
        return 0;
    case WM_MOVE:
    case WM_MOVING:
        if (controller_) controller_->NotifyParentWindowPositionChanged();
        break;
    case WM_SETFOCUS:
        if (controller_) controller_->MoveFocus(wv2::kFocusProgrammatic);
        return 0;
    case WM_CLOSE:
        // The close button: the application may keep a connected game running in the tray.
        if (!quitting_ && host_.closeRequested()) return 0;
        DestroyWindow(hwnd_);
        return 0;
    case WM_POWERBROADCAST:
        // Back from sleep: the tunnel checks its health once the network is still.
        if (wp == PBT_APMRESUMEAUTOMATIC) platform::reportResume();
        break;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        // The session ends: the process may be ended any moment after this returns, so the
        // close's shutdown runs now (the core stops, its configuration with the password goes).
        if (wp) host_.shutdown(this);
        return 0;
    case WM_DESTROY:
        removeTrayIcon();
        closeWebView();
        postTarget_.store(nullptr);
        hwnd_ = nullptr;
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

Result<void> WinShell::createWindow() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    const auto& bg = config_.background;
    background_ = CreateSolidBrush(RGB(bg[0], bg[1], bg[2]));

    auto icon = [&](int size) -> HICON {
        const LPCWSTR names[] = {MAKEINTRESOURCEW(kIconId), L"IDI_APP"};
        for (LPCWSTR name : names) {
            if (auto h = static_cast<HICON>(LoadImageW(instance, name, IMAGE_ICON, size, size, LR_DEFAULTCOLOR)))
                return h;
        }
        return LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // the system's application icon
    };
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hIcon = icon(GetSystemMetrics(SM_CXICON));
    wc.hIconSm = icon(GetSystemMetrics(SM_CXSMICON));
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // arrow
    wc.hbrBackground = background_;
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return zelnor::fail("ثبت کلاس پنجره ممکن نشد");

    // Centred on the primary screen's work area, at the size the configuration asks
    // for, frame included.
    const UINT d = systemDpi();
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int w = scale(config_.width, d), h = scale(config_.height, d);
    const int x = std::max<int>(work.left, work.left + (work.right - work.left - w) / 2);
    const int y = std::max<int>(work.top, work.top + (work.bottom - work.top - h) / 2);

    const std::wstring title = widen(config_.title);
    // Hidden until the page's first load completed.
    if (!CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, x, y, w, h, nullptr, nullptr, instance,
                         this))
        return zelnor::fail("ساخت پنجره ممکن نشد");
    postTarget_.store(hwnd_);
    // The installer's request: quit for good, the core with us, so that our files can be replaced.
    watchQuitRequest([this] {
        post([this] {
            if (hwnd_) DestroyWindow(hwnd_);
        });
    });
    applyDarkTitleBar();
    return {};
}

void WinShell::applyDarkTitleBar() {
    // Windows 10 1809 (17763) and later; the attribute's number changed with 20H1.
    if (windowsBuild() < 17763 || highContrast()) return;
    const BOOL on = TRUE;
    if (FAILED(DwmSetWindowAttribute(hwnd_, 20, &on, sizeof on))) DwmSetWindowAttribute(hwnd_, 19, &on, sizeof on);
}

void WinShell::resizeWebView() {
    if (!controller_) return;
    RECT r{};
    GetClientRect(hwnd_, &r);
    controller_->put_Bounds(r);
}

void WinShell::firstNavigationCompleted() {
    if (shown_ || !hwnd_) return;
    shown_ = true;
    creatingView_ = false;
    for (const std::string& text : std::exchange(held_, {})) postJson(text);
    host_.pageRecreated(this);
    if (config_.startMinimised) {
        ShowWindow(hwnd_, SW_SHOWMINNOACTIVE);
    } else {
        ShowWindow(hwnd_, SW_SHOWNORMAL);
        SetForegroundWindow(hwnd_);
    }
}

void WinShell::present() {
    shown_ = true;
    if (!IsWindowVisible(hwnd_)) ShowWindow(hwnd_, SW_SHOWNORMAL);
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    BringWindowToTop(hwnd_);
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
}

void WinShell::beginDrag() {
    // Only while the button that pressed on the drag region is still down: a late
    // message must not start a move after it went up.
    const int button = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
    if (!hwnd_ || (GetAsyncKeyState(button) & 0x8000) == 0 || IsZoomed(hwnd_)) return;
    POINT p{};
    GetCursorPos(&p);
    // The web view holds the mouse capture; the frame's own move loop takes over.
    ReleaseCapture();
    PostMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(p.x, p.y));
}

void WinShell::fail(Error e) {
    if (!fatal) fatal = std::move(e);
    if (hwnd_) DestroyWindow(hwnd_);
}

// ---- queue to the UI thread ------------------------------------------------------------------------

void WinShell::post(std::function<void()> fn) {
    {
        std::lock_guard g(queueMu_);
        queue_.push_back(std::move(fn));
    }
    if (HWND h = postTarget_.load()) PostMessageW(h, kRunQueued, 0, 0);
}

void WinShell::drainQueue() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard g(queueMu_);
            if (queue_.empty()) return;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
    }
}

void WinShell::runLoop() {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// ---- window operations, from any thread ----------------------------------------------------------

void WinShell::minimise() {
    onUi([](WinShell& s) { ShowWindow(s.hwnd_, SW_MINIMIZE); });
}

void WinShell::restore() {
    onUi([](WinShell& s) {
        // A window minimised from the maximised state comes back maximised first.
        if (IsIconic(s.hwnd_)) ShowWindow(s.hwnd_, SW_RESTORE);
        if (IsZoomed(s.hwnd_)) ShowWindow(s.hwnd_, SW_RESTORE);
    });
}

void WinShell::show() {
    onUi([](WinShell& s) { s.openWindow(); });
}

void WinShell::toggleMaximise() {
    onUi([](WinShell& s) { ShowWindow(s.hwnd_, IsZoomed(s.hwnd_) ? SW_RESTORE : SW_MAXIMIZE); });
}

void WinShell::setAlwaysOnTop(bool on) {
    onUi([on](WinShell& s) {
        SetWindowPos(s.hwnd_, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    });
}

void WinShell::quit() {
    onUi([](WinShell& s) {
        s.quitting_ = true;
        SendMessageW(s.hwnd_, WM_CLOSE, 0, 0);
    });
}

void WinShell::openUrl(const std::string& url) {
    // The same check as the method's ("HTTPS://" included): what it accepts is opened.
    if (!isWebAddress(url)) return;
    // The shell's handler may take its time; never on the UI thread.
    std::thread([u = widen(url)] {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        ShellExecuteW(nullptr, L"open", u.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        if (SUCCEEDED(hr)) CoUninitialize();
    }).detach();
}

void WinShell::openFolder(const std::filesystem::path& folder) {
    std::thread([f = folder.wstring()] {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        ShellExecuteW(nullptr, L"open", f.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        if (SUCCEEDED(hr)) CoUninitialize();
    }).detach();
}

bool WinShell::restartElevated() {
    std::lock_guard g(restartMu_);
    wchar_t exe[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
    if (n == 0 || n >= std::size(exe)) return false;
    std::wstring params;
    for (const std::string& a : config_.arguments) {
        if (!params.empty()) params += L' ';
        params += quoteArgument(widen(a));
    }
    if (!releaseInstance_) return false;
    // The new instance must find the lock free, or it would hand itself to us.
    releaseInstance_();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.hwnd = postTarget_.load();
    info.lpVerb = L"runas";
    info.lpFile = exe;
    info.lpParameters = params.empty() ? nullptr : params.c_str();
    info.nShow = SW_SHOWNORMAL;
    const HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const bool started = ShellExecuteExW(&info) != FALSE;
    if (SUCCEEDED(co)) CoUninitialize();
    if (!started) {
        retakeInstance_();
        return false;
    }
    quit();
    return true;
}

// ---- the run ---------------------------------------------------------------------------------------

Result<void> runWindowShell(ShellHost& host, const shell::ShellConfig& config, const AcquireInstance& acquire) {
    const HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(co)) return fail("راه‌اندازی COM ممکن نشد");
    // The manifest asks for this too; a program started without it still gets it.
    if (auto f = user32<BOOL(WINAPI*)(HANDLE)>("SetProcessDpiAwarenessContext"))
        f(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)));  // per monitor, version 2

    auto runtime = ensureRuntime();
    if (!runtime) return std::unexpected(runtime.error());

    // A launch handed to the running instance lets it come to the front.
    AllowSetForegroundWindow(ASFW_ANY);
    auto acquired = acquire();
    if (!acquired) return fail("واگذاری اجرا به نمونه در حال اجرا ممکن نشد", acquired.error());
    std::unique_ptr<platform::InstanceLock> lock = std::move(*acquired);
    if (!lock) return {};  // handed to the running instance

    const auto base = platform::userDataBase();
    if (base.empty()) return fail("پوشه داده‌های کاربر پیدا نشد (LOCALAPPDATA)");
    const auto profile = base / "Zelnor" / "WebView2";
    if (auto r = platform::makePrivateFolder(profile); !r) return fail("ساخت پوشه نمای وب ممکن نشد", r.error());

    // Never freed: page calls still running on their threads may use it until the process ends.
    auto* shell = new WinShell(host, config);
    if (auto r = shell->createWindow(); !r) return r;
    shell->addTrayIcon();
    shell->rememberViewSource(*runtime, profile);
    // Started for the tray (`--minimized` with an icon shown): no web view until opened.
    if (shell->createViewAtStart()) {
        if (auto r = shell->createWebView(*runtime, profile); !r) {
            DestroyWindow(shell->hwnd());
            return r;
        }
    }

    std::mutex lockMu;
    auto serve = [&host](platform::InstanceLock& l) {
        l.serve([&host](platform::ForwardedLaunch launch) { host.secondLaunch(launch); });
    };
    serve(*lock);
    shell->setInstanceHandlers(
        [&] {
            std::lock_guard g(lockMu);
            if (lock) lock->stop();
            lock.reset();
        },
        [&] {
            std::lock_guard g(lockMu);
            if (lock) return;
            if (auto again = acquire(); again && *again) {
                lock = std::move(*again);
                serve(*lock);
            }
        });

    std::thread starter([&host, shell] { host.startup(shell); });
    shell->runLoop();
    {
        std::lock_guard g(lockMu);
        if (lock) lock->stop();
    }
    starter.join();
    shell->stopCalls();
    host.shutdown(shell);
    // Nothing may reach for the lock after this function returns.
    shell->setInstanceHandlers(nullptr, nullptr);
    if (shell->fatal) return std::unexpected(*shell->fatal);
    return {};
}

}  // namespace zelnor::win32
