// The self-check: each step timed, the first failure ends the run, and the report goes to
// this process's standard output when it has one (a pipe or a file), else to the console
// of the command prompt that started it, else to a console of its own.
#include "shell/win32/self_check.h"

#include <shlwapi.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "shell/page.h"
#include "shell/win32/runtime.h"
#include "shell/win32/win32_shell.h"

namespace zelnor::win32 {
namespace {

using Clock = std::chrono::steady_clock;
// Each wait in pumpUntil gives up after this long, so one stuck step costs at most 30 s.
constexpr auto kStepLimit = std::chrono::seconds(30);
constexpr const wchar_t* kWindowClass = L"ZelnorSelfCheck";
// A private message telling pumpUntil to run the work queued by post.
constexpr UINT kRunQueued = WM_APP + 7;

// What the page runs once its document exists: one call through the bridge, its outcome
// posted back. The runtime runs it after the bridge script, which was added first.
constexpr const wchar_t* kPageScript = LR"JS((() => {
  const report = (m) => window.chrome.webview.postMessage(JSON.stringify(Object.assign({ kind: 'self-check' }, m)));
  const run = () => {
    const app = window.zelnor && window.zelnor.App;
    if (!app || typeof app.IsAutoStartEnabled !== 'function') return report({ ok: false, error: 'the bridge is missing' });
    app.IsAutoStartEnabled().then(
      (value) => report({ ok: true, value }),
      (e) => report({ ok: false, error: String(e && e.message ? e.message : e) }));
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run);
  else run();
})();)JS";

// On success, detail holds what the step found. On failure, step replaces it with the error text.
struct Step {
    std::string name;
    bool ok = false;
    long long ms = 0;
    std::string detail;
};

class Check {
public:
    // call_ is held by reference, so the SelfCheckCall must outlive the Check, as it does in
    // runSelfCheck.
    explicit Check(const SelfCheckCall& call) : call_(call) {}

    void run();
    // Every step ran and passed.
    bool passed() const {
        // A run stopped by a failure records fewer than kSteps steps, so it fails on the count
        // alone.
        if (steps_.size() != kSteps) return false;
        for (const Step& s : steps_)
            if (!s.ok) return false;
        return true;
    }
    std::string report() const;

private:
    // Pumps this thread's messages (the runtime's completions arrive through them) until
    // `done` holds or the step's time is up.
    bool pumpUntil(const std::function<bool()>& done) {
        const auto end = Clock::now() + kStepLimit;
        while (!done()) {
            if (Clock::now() >= end) return false;
            // Waiting at most 50 ms for any input keeps the deadline checked at least that often
            // when no message comes.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                // Queued work runs here, not through DispatchMessageW: the window procedure is
                // DefWindowProcW, which does nothing with this message.
                if (msg.message == kRunQueued && msg.hwnd == window_) {
                    drain();
                    continue;
                }
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        return true;
    }
    // Work from the bridge's call thread, run on this one.
    void post(std::function<void()> fn) {
        {
            std::lock_guard g(mu_);
            queue_.push_back(std::move(fn));
        }
        // Posting wakes the UI thread's pumpUntil, which then drains the queue on that thread.
        PostMessageW(window_, kRunQueued, 0, 0);
    }
    void drain() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard g(mu_);
                // The lock is held only to pop one item. Each function runs unlocked, so it may
                // post more, and this loop picks that up.
                if (queue_.empty()) return;
                fn = std::move(queue_.front());
                queue_.erase(queue_.begin());
            }
            fn();
        }
    }

    // The body writes its info into s.detail and returns an error text or nullopt. The time around
    // it is stored in whole milliseconds.
    bool step(const std::string& name, const std::function<std::optional<std::string>(std::string& info)>& body) {
        const auto start = Clock::now();
        Step s;
        s.name = name;
        std::optional<std::string> error = body(s.detail);
        s.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        s.ok = !error;
        if (error) s.detail = *error;
        steps_.push_back(std::move(s));
        return !error;
    }

    void serve(wv2::WebResourceRequestedEventArgs* args);
    void onMessage(wv2::WebMessageReceivedEventArgs* args);
    static constexpr std::size_t kSteps = 7;  // runtime, window, environment, controller, webview, page, bridge
    const SelfCheckCall& call_;
    std::vector<Step> steps_;
    Runtime runtime_;
    std::string version_;
    UINT dpi_ = 0;
    HWND window_ = nullptr;
    std::mutex mu_;
    std::vector<std::function<void()>> queue_;
    ComPtr<wv2::Environment> environment_;
    ComPtr<wv2::Controller> controller_;
    ComPtr<wv2::WebView> view_;
    int served_ = 0;
    std::optional<bool> navigated_;
    std::optional<std::string> bridge_;  // "" when the call came back, else why not
    bool bridgeOk_ = false;
};

void Check::serve(wv2::WebResourceRequestedEventArgs* args) {
    ComPtr<wv2::WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return;
    LPWSTR raw = nullptr;
    const std::wstring uri = SUCCEEDED(request->get_Uri(&raw)) ? takeCoString(raw) : L"";
    // Only requests under kPageRoot are answered. Others are left unanswered so the runtime
    // handles them itself.
    if (!uri.starts_with(kPageRoot)) return;
    std::wstring_view path = std::wstring_view(uri).substr(kPageOrigin.size());
    // The query or fragment is cut off before the lookup: "/index.html?x=1" looks up
    // "/index.html".
    if (auto end = path.find_first_of(L"?#"); end != std::wstring_view::npos) path = path.substr(0, end);
    const shell::PageFile* file = shell::findPageFile(narrow(path));
    // An unknown path gets a 404 with an empty plain-text body, and only found files add to
    // served_.
    const std::string headers = file ? "Content-Type: " + std::string(file->contentType) : "Content-Type: text/plain";
    std::span<const unsigned char> body;
    if (file) body = file->data;
    ComPtr<IStream> stream;
    *stream.put() = SHCreateMemStream(body.data(), static_cast<UINT>(body.size()));
    ComPtr<wv2::WebResourceResponse> response;
    if (SUCCEEDED(environment_->CreateWebResourceResponse(stream.get(), file ? 200 : 404,
                                                          file ? L"OK" : L"Not Found", widen(headers).c_str(),
                                                          response.put())) &&
        response) {
        args->put_Response(response.get());
        if (file) ++served_;
    }
}

void Check::onMessage(wv2::WebMessageReceivedEventArgs* args) {
    auto msg = pageMessage(args);
    if (!msg) return;
    const json::Value* kind = json::findMember(*msg, "kind");
    // This message comes from kPageScript after its bridge call settles. Setting bridge_ ends the
    // bridge step's wait.
    if (*kind == "self-check") {
        const json::Value* ok = json::findMember(*msg, "ok");
        const json::Value* error = json::findMember(*msg, "error");
        bridgeOk_ = ok && *ok == true;
        // On failure, the page's error text is used when it is a string, otherwise a fixed
        // message.
        bridge_ = bridgeOk_ ? "" : (error && error->is_string() ? error->get<std::string>() : "the call failed");
        return;
    }
    // "call" messages are the bridge's own requests from the bridge script.
    if (*kind != "call") return;
    const json::Value* id = json::findMember(*msg, "id");
    const json::Value* method = json::findMember(*msg, "method");
    const json::Value* callArgs = json::findMember(*msg, "args");
    if (!id || !method || !method->is_string() || !callArgs) return;
    // As the window does it: the call on a thread of its own, the reply from this one.
    std::thread([this, id = *id, name = method->get<std::string>(), a = *callArgs] {
        post([this, text = replyText(id, call_(name, a))] {
            if (view_) view_->PostWebMessageAsJson(widen(text).c_str());
        });
    }).detach();
}

void Check::run() {
    // Each later step is chained with &&, so after the first failure no further step runs or is
    // recorded.
    bool ok = step("runtime", [&](std::string& info) -> std::optional<std::string> {
        detail::RuntimeProblem problem{};
        // version_ is handed over by pointer, so whatever locateRuntime writes there can reach the
        // report even when this step fails.
        auto found = detail::locateRuntime(&problem, &version_);
        if (!found) return found.error().message();
        runtime_ = *found;
        // A version carried by the found runtime replaces anything written during the lookup.
        if (!runtime_.version.empty()) version_ = runtime_.version;
        info = narrow(runtime_.dll);
        return std::nullopt;
    });

    std::filesystem::path profile;
    ok = ok && step("window", [&](std::string& info) -> std::optional<std::string> {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kWindowClass;
        // A class left registered from an earlier run in this process is accepted.
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return "RegisterClassEx failed";
        window_ = CreateWindowExW(0, kWindowClass, L"Zelnor self-check", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 800, 600, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (!window_) return "CreateWindowEx failed (" + std::to_string(GetLastError()) + ")";
        using DpiFn = UINT(WINAPI*)(HWND);
        // GetDpiForWindow is looked up at run time. Where it is absent, the report shows the
        // default 96.
        auto f = reinterpret_cast<DpiFn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
        dpi_ = f ? f(window_) : USER_DEFAULT_SCREEN_DPI;
        // A profile of the check's own: a running Zelnor's is left alone.
        profile = platform::tempDir() / (L"zelnor-self-check-" + std::to_wstring(GetCurrentProcessId()));
        if (auto r = platform::makePrivateFolder(profile); !r) return r.error().message();
        info = platform::pathToUtf8(profile);
        return std::nullopt;
    });

    ok = ok && step("environment", [&](std::string&) -> std::optional<std::string> {
        std::optional<HRESULT> result;
        auto handler = callback<wv2::EnvironmentCompletedHandler>([&](HRESULT hr, wv2::Environment* env) {
            if (SUCCEEDED(hr) && env) environment_ = ComPtr<wv2::Environment>::retain(env);
            // A success code with a null environment is turned into E_POINTER, so the step fails
            // instead of later steps using a null pointer.
            result = SUCCEEDED(hr) && !env ? E_POINTER : hr;
            return S_OK;
        });
        if (auto r = startEnvironment(runtime_, profile, handler.get()); !r) return r.error().message();
        // The completion arrives through this thread's messages, so the thread must pump them, not
        // block.
        if (!pumpUntil([&] { return result.has_value(); })) return "no answer in 30 s";
        if (FAILED(*result)) return hresultText(*result);
        LPWSTR v = nullptr;
        if (SUCCEEDED(environment_->get_BrowserVersionString(&v))) {
            const std::string browser = narrow(takeCoString(v));
            // The browser's version is used only when the runtime step found none.
            if (version_.empty()) version_ = browser;
        }
        return std::nullopt;
    });

    ok = ok && step("controller", [&](std::string&) -> std::optional<std::string> {
        std::optional<HRESULT> result;
        auto handler = callback<wv2::ControllerCompletedHandler>([&](HRESULT hr, wv2::Controller* c) {
            if (SUCCEEDED(hr) && c) controller_ = ComPtr<wv2::Controller>::retain(c);
            result = SUCCEEDED(hr) && !c ? E_POINTER : hr;
            return S_OK;
        });
        if (HRESULT h = environment_->CreateCoreWebView2Controller(window_, handler.get()); FAILED(h))
            return hresultText(h);
        if (!pumpUntil([&] { return result.has_value(); })) return "no answer in 30 s";
        if (FAILED(*result)) return hresultText(*result);
        return std::nullopt;
    });

    ok = ok && step("webview", [&](std::string&) -> std::optional<std::string> {
        if (HRESULT h = controller_->get_CoreWebView2(view_.put()); FAILED(h) || !view_)
            return FAILED(h) ? hresultText(h) : std::string("no web view");
        RECT r{};
        GetClientRect(window_, &r);
        // The web view fills the window's client area.
        controller_->put_Bounds(r);
        return std::nullopt;
    });

    ok = ok && step("page", [&](std::string& info) -> std::optional<std::string> {
        // One token serves all three registrations. None of them is removed before teardown.
        EventRegistrationToken token{};
        view_->add_WebResourceRequested(
            callback<wv2::WebResourceRequestedHandler>([this](wv2::WebView*, wv2::WebResourceRequestedEventArgs* a) {
                serve(a);
                return S_OK;
            }).get(),
            &token);
        // The filter limits WebResourceRequested to the page origin, so serve sees only those
        // requests.
        view_->AddWebResourceRequestedFilter((std::wstring(kPageOrigin) + L"/*").c_str(), wv2::kResourceAll);
        view_->add_WebMessageReceived(
            callback<wv2::WebMessageReceivedHandler>([this](wv2::WebView*, wv2::WebMessageReceivedEventArgs* a) {
                onMessage(a);
                return S_OK;
            }).get(),
            &token);
        view_->add_NavigationCompleted(
            callback<wv2::NavigationCompletedHandler>([this](wv2::WebView*, wv2::NavigationCompletedEventArgs* a) {
                BOOL success = FALSE;
                a->get_IsSuccess(&success);
                // Only the first navigation's outcome is kept.
                if (!navigated_) navigated_ = success != FALSE;
                return S_OK;
            }).get(),
            &token);
        const auto noop = callback<wv2::ScriptAddedHandler>([](HRESULT, LPCWSTR) { return S_OK; });
        // Scripts run in the order added, so the bridge exists before kPageScript looks for
        // window.zelnor.
        view_->AddScriptToExecuteOnDocumentCreated(WinShell::bridgeScriptText().c_str(), noop.get());
        view_->AddScriptToExecuteOnDocumentCreated(kPageScript, noop.get());
        if (HRESULT h = view_->Navigate(std::wstring(kPageRoot).c_str()); FAILED(h)) return hresultText(h);
        if (!pumpUntil([&] { return navigated_.has_value(); })) return "not loaded in 30 s";
        info = std::to_string(served_) + " packaged files served";
        if (!*navigated_) return "the navigation failed";
        // A successful navigation with nothing served means the page did not come from the
        // packaged files.
        if (served_ == 0) return "no packaged file was asked for";
        return std::nullopt;
    });

    ok = ok && step("bridge", [&](std::string& info) -> std::optional<std::string> {
        info = std::string(kSelfCheckMethod);
        // Only an answer from the page ends this wait. A reply that never reaches the page times
        // out after 30 s.
        if (!pumpUntil([&] { return bridge_.has_value(); })) return "no answer through the bridge in 30 s";
        if (!bridgeOk_) return *bridge_;
        return std::nullopt;
    });
    (void)ok;

    // The controller is closed and the COM references are dropped before their window is
    // destroyed.
    if (controller_) controller_->Close();
    view_.reset();
    controller_.reset();
    environment_.reset();
    if (window_) DestroyWindow(window_);
    if (!profile.empty()) {
        // The runtime lets go of its profile a moment after the controller closes.
        for (int i = 0; i < 20; ++i) {
            std::error_code ec;
            std::filesystem::remove_all(profile, ec);
            if (!ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

std::string Check::report() const {
    json::Writer w;
    w.beginObject();
    w.key("ok");
    w.boolean(passed());
    w.key("runtime_version");
    w.string(version_);
    w.key("dpi");
    w.integer(dpi_);
    w.key("steps");
    w.beginArray();
    for (const Step& s : steps_) {
        w.beginObject();
        w.key("step");
        w.string(s.name);
        w.key("ok");
        w.boolean(s.ok);
        w.key("ms");
        w.integer(s.ms);
        // A passing step puts its text under "detail" and a failing one under "error".
        w.key(s.ok ? "detail" : "error");
        w.string(s.detail);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return w.take();
}

// Standard output when it leads somewhere (a pipe, a file, a console); else the console
// of the parent (a command prompt), else a new one that stays until Enter is pressed.
void print(const std::string& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const DWORD type = out && out != INVALID_HANDLE_VALUE ? GetFileType(out) : FILE_TYPE_UNKNOWN;
    // A console handle (FILE_TYPE_CHAR) is not written raw. It goes down the console path below as
    // wide text.
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) {
        DWORD wrote = 0;
        WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
        return;
    }
    // AttachConsole fails when the parent has no console. A new one is then made, and only that
    // one waits for Enter.
    const bool own = !AttachConsole(ATTACH_PARENT_PROCESS);
    if (own && !AllocConsole()) return;
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) return;
    const std::wstring wide = widen(text);
    DWORD wrote = 0;
    WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &wrote, nullptr);
    if (own) {
        const std::wstring prompt = L"\nEnter...";
        WriteConsoleW(console, prompt.data(), static_cast<DWORD>(prompt.size()), &wrote, nullptr);
        HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
        if (in != INVALID_HANDLE_VALUE) {
            wchar_t buf[16];
            DWORD got = 0;
            // The read returns once Enter is pressed. Up to 16 characters are taken and discarded.
            ReadConsoleW(in, buf, 16, &got, nullptr);
            CloseHandle(in);
        }
    }
    CloseHandle(console);
}

}  // namespace

int runSelfCheck(const SelfCheckCall& call) {
    // The apartment-threaded COM is set up on this thread before anything else runs.
    const HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // The call is looked up at run time. Where the function is absent, the process keeps its
    // default DPI awareness.
    if (auto f = reinterpret_cast<BOOL(WINAPI*)(HANDLE)>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext"))))
        f(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)));  // per monitor, version 2
    Check check(call);
    bool ok = false;
    std::string text;
    if (FAILED(co)) {
        // When COM setup fails, the check never runs, and a hand-built report of the same shape
        // records a single "com" step.
        text = R"({"ok":false,"runtime_version":"","dpi":0,"steps":[{"step":"com","ok":false,"ms":0,"error":")" +
               hresultText(co) + "\"}]}";
    } else {
        check.run();
        text = check.report();
        ok = check.passed();
    }
    print(text + "\n");
    return ok ? 0 : 1;
}

}  // namespace zelnor::win32
