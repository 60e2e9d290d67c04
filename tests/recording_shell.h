#pragma once
// A Shell stand-in that records each call as a line: "minimise", "top:on", "open:<url>",
// "emit:<event><args>", "hideToTray", "restartElevated" (answered with `elevates`).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "shell/shell.h"
#include "tunnel_test_support.h"

struct RecordingShell : zelnor::Shell {
    std::vector<std::string> calls;
    bool elevates = false;
    bool tray = false;  // answered by trayShown()
    void minimise() override { calls.push_back("minimise"); }
    void restore() override { calls.push_back("restore"); }
    void show() override { calls.push_back("show"); }
    void toggleMaximise() override { calls.push_back("toggleMaximise"); }
    void setAlwaysOnTop(bool on) override { calls.push_back(on ? "top:on" : "top:off"); }
    void quit() override {
        std::lock_guard lock(mu);
        calls.push_back("quit");
    }
    void openUrl(const std::string& url) override { calls.push_back("open:" + url); }
    void openFolder(const std::filesystem::path& f) override { calls.push_back("folder:" + f.string()); }
    void emit(std::string_view event, std::string args) override {
        std::lock_guard lock(mu);
        calls.push_back("emit:" + std::string(event) + args);
    }
    bool trayShown() override { return tray; }
    void hideToTray() override { calls.push_back("hideToTray"); }
    bool restartElevated() override {
        calls.push_back("restartElevated");
        return elevates;
    }
    // Events may come from background threads.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return calls;
    }
    std::mutex mu;
};

// What App::startup reaches, kept from the real user: the URL scheme's registration is
// answered here (a test may set its own afterwards) and the tunnel supervisor works on a
// temporary binaries folder and sweeps nothing.
struct IsolatedStartup {
    tunneltest::TempDir dir;
    explicit IsolatedStartup(zelnor::App& app) {
        app.registerUrlScheme = [] { return zelnor::Result<void>{}; };
        zelnor::core::CoreOptions options;
        options.binDir = dir / "bin";
        options.sweep = [] {};
        app.tunnel.core = std::make_shared<zelnor::core::CoreManager>(std::move(options));
    }
};
