#pragma once
// The Windows window shell: one top-level window hosting the web view. All window and
// web view work runs on the thread that created the window (an STA thread with the
// message loop); other threads queue work to it.
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/methods.h"
#include "app/tray.h"
#include "base/worker_pool.h"
#include "base/error.h"
#include "json/json.h"
#include "platform/single_instance.h"
#include "shell/run.h"
#include "shell/shell.h"
#include "shell/win32/com.h"
#include "shell/win32/runtime.h"

namespace zelnor::win32 {

// What the window needs from the application behind it.
class ShellHost {
public:
    virtual ~ShellHost() = default;
    // Runs a bound method (on the caller's thread, never the UI thread).
    virtual CallResult call(std::string_view method, const json::Value& args) = 0;
    virtual void startup(Shell* shell) = 0;
    virtual void shutdown(Shell* shell) = 0;
    virtual void secondLaunch(const platform::ForwardedLaunch& launch) = 0;
    // The window's close button: true when the application takes the decision (it quits
    // or hides the window through the shell), false to close at once. UI thread; never waits.
    virtual bool closeRequested() { return false; }
    // What the tray shows; nullopt keeps what it shows. UI thread; never waits.
    virtual std::optional<TrayStatus> trayStatus() { return TrayStatus{}; }
    // The tray's middle item (on a worker thread: it may take seconds).
    virtual void trayConnectOrDisconnect() {}
    // A page created again (the window came back from the tray) has loaded. UI thread.
    virtual void pageRecreated(Shell*) {}
};

// Takes the single-instance lock: the lock for the first instance, nullptr when the
// launch was handed to the running one.
using AcquireInstance = std::function<Result<std::unique_ptr<platform::InstanceLock>>()>;

// The whole run: runtime check, single instance, window, web view, startup, message
// loop, shutdown.
Result<void> runWindowShell(ShellHost& host, const shell::ShellConfig& config, const AcquireInstance& acquire);

// The page's fixed origin; every request below it is answered from the packaged files.
inline constexpr std::wstring_view kPageOrigin = L"https://zelnor.localhost";
inline constexpr std::wstring_view kPageRoot = L"https://zelnor.localhost/";

class WinShell final : public Shell {
public:
    WinShell(ShellHost& host, const shell::ShellConfig& config) : host_(host), config_(config) {}

    // --- Shell, from any thread ---------------------------------------------------------------
    void minimise() override;
    void restore() override;
    void show() override;
    void toggleMaximise() override;
    void setAlwaysOnTop(bool on) override;
    void quit() override;
    void openUrl(const std::string& url) override;
    void openFolder(const std::filesystem::path& folder) override;
    std::string webEngineVersion() override { return runtime_.version.empty() ? "" : "WebView2 " + runtime_.version; }
    void emit(std::string_view event, std::string argsJson) override;
    bool restartElevated() override;
    bool trayShown() override { return trayShown_.load(); }
    void hideToTray() override;

    // --- window (window.cpp), UI thread ------------------------------------------------------------
    Result<void> createWindow();
    void runLoop();
    void fail(Error e);  // records the first fatal error and closes the window
    std::optional<Error> fatal;
    HWND hwnd() const { return hwnd_; }
    // How an elevated restart gives up the single-instance lock before the new instance
    // needs it, and takes it back when the restart did not happen; null: no restart.
    void setInstanceHandlers(std::function<void()> release, std::function<void()> retake) {
        std::lock_guard g(restartMu_);
        releaseInstance_ = std::move(release);
        retakeInstance_ = std::move(retake);
    }

    // --- web view (webview.cpp), UI thread -------------------------------------------------------
    Result<void> createWebView(const Runtime& runtime, const std::filesystem::path& userDataFolder);
    void closeWebView();

    // --- bridge (bridge.cpp) -----------------------------------------------------------------------
    void onWebMessage(wv2::WebMessageReceivedEventArgs* args);
    static std::wstring bridgeScriptText();
    // Lets the calls under way finish and drops the rest; after the loop, before shutdown.
    void stopCalls() {
        calls_.stop();
        own_.stop();
    }

    // --- tray and the web view's release (tray.cpp), UI thread ------------------------------------------------
    void addTrayIcon();
    void removeTrayIcon();
    // Creates the web view again for a window that went to the tray, or brings it forward.
    void openWindow();
    // Whether the web view is to be created at start: not for `--minimized` with a tray icon.
    bool createViewAtStart() const { return !(config_.startMinimised && trayShown_.load()); }
    void rememberViewSource(const Runtime& runtime, const std::filesystem::path& userDataFolder) {
        runtime_ = runtime;
        userDataFolder_ = userDataFolder;
    }

private:
    friend LRESULT CALLBACK windowProc(HWND, UINT, WPARAM, LPARAM);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

    // Queues fn for the UI thread; dropped once the window is gone.
    void post(std::function<void()> fn);
    void drainQueue();
    void onUi(std::function<void(WinShell&)> fn) {
        post([this, fn = std::move(fn)] {
            if (hwnd_) fn(*this);
        });
    }

    // Window placement helpers.
    UINT dpi() const;
    void applyDarkTitleBar();
    void resizeWebView();
    void firstNavigationCompleted();
    void present();
    void beginDrag();

    // web view set-up
    void onEnvironment(HRESULT hr, wv2::Environment* env);
    void onController(HRESULT hr, wv2::Controller* controller);
    void applySettings();
    void serve(wv2::WebResourceRequestedEventArgs* args);
    void postJson(const std::string& json);

    bool handleTray(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result);
    void refreshTray();
    void trayMenu();
    void trayCommand(UINT id);

    ShellHost& host_;
    shell::ShellConfig config_;
    // The page's calls, at most a few of each method at once; the tray's own apart from them.
    WorkerPool calls_{4, {.maxThreads = 48, .runningPerKey = 2, .waitingPerKey = 16}};
    WorkerPool own_{1};
    std::uint64_t viewGeneration_ = 1;  // bumped when the web view is released: older answers go nowhere
    std::vector<std::string> held_;     // events for a page that is being created
    bool creatingView_ = false;
    bool quitting_ = false;
    bool viewReleased_ = false;         // released to the tray at least once
    std::atomic<bool> trayShown_{false};
    UINT taskbarCreated_ = 0;
    HICON trayIcons_[4]{};
    TrayStatus trayStatus_;
    HWND hwnd_ = nullptr;
    std::atomic<HWND> postTarget_{nullptr};
    HBRUSH background_ = nullptr;
    bool shown_ = false;

    std::mutex queueMu_;
    std::deque<std::function<void()>> queue_;

    ComPtr<wv2::Environment> environment_;
    ComPtr<wv2::Controller> controller_;
    ComPtr<wv2::WebView> view_;
    std::mutex restartMu_;  // an elevated restart, and the handlers it uses
    std::function<void()> releaseInstance_, retakeInstance_;
    int navigationsCompleted_ = 0;
    int environmentAttempts_ = 0;
    Runtime runtime_;
    std::filesystem::path userDataFolder_;
};

// The bridge's answer to call `id`: {"kind":"reply","id","ok","value"|"error"}.
std::string replyText(const json::Value& id, const CallResult& r);

// A message from our own page, as a JSON object with a "kind"; nothing for one from any
// other document, or one that cannot be read.
std::optional<json::Value> pageMessage(wv2::WebMessageReceivedEventArgs* args);

}  // namespace zelnor::win32
