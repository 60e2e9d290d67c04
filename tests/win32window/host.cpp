// A program that runs the Windows window shell with a small application of its own, so
// that the window tests exercise the shell alone: bound methods that echo, reject and
// emit, the window methods, and second launches reported to the page as events.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/single_instance.h"
#include "shell/page_files.h"
#include "shell/win32/win32_shell.h"

using namespace zelnor;

namespace shell_fixture {
// The page loads the script and stylesheet by the asset names served below, and is laid out right
// to left.
constexpr std::string_view kIndex =
    "<!doctype html><html lang=\"fa\" dir=\"rtl\"><head><meta charset=\"utf-8\">"
    "<script type=\"module\" crossorigin src=\"/assets/index-t3st.js\"></script>"
    "<link rel=\"stylesheet\" crossorigin href=\"/assets/index-t3st.css\"></head><body></body></html>";
constexpr std::string_view kScript = "console.log('page');";
constexpr std::string_view kStyle = "body{background:#020617}";
// Raw bytes served under the font path with the woff2 content type.
constexpr unsigned char kFont[] = {0x77, 0x4F, 0x46, 0x32, 0, 1};

// Views the string's bytes without copying. This is valid because the strings are constexpr and
// live as long as the program.
std::span<const unsigned char> bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}
}  // namespace shell_fixture

namespace zelnor::shell {
// Supplies the files the shell serves to the page. The static array keeps the returned span valid
// after the call.
std::span<const PageFile> pageFiles() {
    using namespace shell_fixture;
    static const PageFile files[] = {
        {"/index.html", "text/html; charset=utf-8", bytes(kIndex)},
        {"/assets/index-t3st.js", "text/javascript; charset=utf-8", bytes(kScript)},
        {"/assets/index-t3st.css", "text/css; charset=utf-8", bytes(kStyle)},
        {"/assets/font-t3st.woff2", "font/woff2", {kFont, sizeof kFont}},
    };
    return files;
}
}  // namespace zelnor::shell

// The bridge script offers the methods of this table (this program links no App).
namespace zelnor {
// The method names the bridge offers the page. Host::call must handle each one, or it fails as an
// unknown method.
std::span<const MethodInfo> boundMethods() {
    static const MethodInfo methods[] = {{"Echo", 0, nullptr},           {"Reject", 0, nullptr},
                                         {"Emit", 0, nullptr},           {"WindowMinimise", 0, nullptr},
                                         {"WindowToggleMaximise", 0, nullptr}, {"WindowClose", 0, nullptr},
                                         {"RestartElevated", 0, nullptr}, {"TrayShown", 0, nullptr},
                                         {"HideToTray", 0, nullptr}};
    return methods;
}
}  // namespace zelnor

namespace {

class Host final : public win32::ShellHost {
public:
    explicit Host(std::vector<std::string> args) : args_(std::move(args)) {}

    // Dispatches by method name and returns JSON text. Before startup stores a shell, window
    // actions are skipped, but the calls still succeed with null or false.
    CallResult call(std::string_view method, const json::Value& args) override {
        Shell* s = ctx_.load();
        // Returns its arguments serialised again, so tests can round-trip values through the
        // bridge.
        if (method == "Echo") return json::write(args);
        // The rejection carries the arguments as JSON, so the page can check the exact message it
        // gets back.
        if (method == "Reject") return std::unexpected(CallError{CallError::Kind::Rejected, "رد شد: " + json::write(args)});
        if (method == "Emit") {
            // Sends the arguments to the page as a "test-event" event, then answers null.
            if (s) s->emit("test-event", json::write(args));
            return "null";
        }
        if (method == "TrayShown") return std::string(s && s->trayShown() ? "true" : "false");
        if (method == "HideToTray") {
            if (s) s->hideToTray();
            return "null";
        }
        if (method == "RestartElevated") return std::string(s && s->restartElevated() ? "true" : "false");
        // WindowClose ends the shell through quit.
        if (method == "WindowMinimise" || method == "WindowToggleMaximise" || method == "WindowClose") {
            if (s) {
                if (method == "WindowMinimise") s->minimise();
                else if (method == "WindowToggleMaximise") s->toggleMaximise();
                else s->quit();
            }
            return "null";
        }
        return std::unexpected(CallError{CallError::Kind::UnknownMethod, "unknown method \"" + std::string(method) + "\""});
    }
    void startup(Shell* shell) override {
        // The shell is held in an atomic, so call and secondLaunch read it without a lock.
        ctx_.store(shell);
        // Each instance's arguments, for the tests that start one through another, and its
        // window, for the tests that post to it what the notification area would.
        if (const auto dir = platform::env("ZELNOR_STANDIN_DIR"); !dir.empty()) {
            // Appends one JSON line per instance, so a test can count the instances that started
            // and see their arguments.
            std::ofstream(std::filesystem::path(win32::widen(dir)) / "instances.txt", std::ios::app)
                << json::write(args_) << "\n";
            // The window handle is written only when the shell is a WinShell, as the decimal
            // number that post_message and ask_to_quit take.
            if (auto* w = dynamic_cast<win32::WinShell*>(shell))
                std::ofstream(std::filesystem::path(win32::widen(dir)) / "window.txt")
                    << reinterpret_cast<std::uintptr_t>(w->hwnd()) << "\n";
        }
        // "startup" and "shutdown" on stdout are markers for the tests. Flushing makes them
        // visible at once through a pipe.
        std::printf("startup\n");
        std::fflush(stdout);
    }
    void shutdown(Shell*) override {
        std::printf("shutdown\n");
        std::fflush(stdout);
    }
    // Before the shell exists, a forwarded launch is dropped.
    void secondLaunch(const platform::ForwardedLaunch& launch) override {
        Shell* s = ctx_.load();
        if (!s) return;
        s->restore();
        s->show();
        // Setting always-on-top and clearing it at once brings the window forward without leaving
        // it pinned. The forwarded arguments then reach the page as a "second-launch" event.
        s->setAlwaysOnTop(true);
        s->setAlwaysOnTop(false);
        s->emit("second-launch", json::write(launch.arguments));
    }

private:
    std::vector<std::string> args_;
    std::atomic<Shell*> ctx_{nullptr};
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The client's own window, under an instance id of the test's.
    shell::ShellConfig config = shell::clientShellConfig(args);
    // ZELNOR_TEST_INSTANCE keeps the single-instance ids of tests that run at the same time apart.
    config.singleInstanceId = "zelnor-window-test-" + platform::env("ZELNOR_TEST_INSTANCE");

    Host host(args);
    // The lock factory takes the single-instance lock in the instance folder under the test's id.
    // It passes this launch's arguments to be forwarded if another instance already holds the
    // lock. An error finding the folder is returned unchanged.
    auto r = win32::runWindowShell(host, config, [&config]() -> Result<std::unique_ptr<platform::InstanceLock>> {
        auto folder = platform::instanceFolder();
        if (!folder) return std::unexpected(folder.error());
        return platform::acquireInstance(*folder, config.singleInstanceId,
                                         platform::ForwardedLaunch{config.arguments, ""});
    });
    if (!r) std::cerr << "خطا در اجرای برنامه: " << r.error().message() << "\n";
    std::cout.flush();
    std::cerr.flush();
    // _Exit skips static destructors and atexit handlers, which is why the streams are flushed by
    // hand just above. The exit status is 0 even when the shell failed; the error is only printed.
    std::_Exit(0);
}
