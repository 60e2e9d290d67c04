// runShell on Windows: the App behind the window, and the single-instance lock.
#include <filesystem>

#include "app/app.h"
#include "shell/win32/win32_shell.h"
#include "platform/path_text.h"

namespace zelnor::shell {
namespace {

class AppHost final : public win32::ShellHost {
public:
    explicit AppHost(App& app) : app_(app) {}
    CallResult call(std::string_view method, const json::Value& args) override { return callMethod(app_, method, args); }
    void startup(Shell* shell) override { app_.startup(shell); }
    void shutdown(Shell* shell) override { app_.shutdown(shell); }
    void secondLaunch(const platform::ForwardedLaunch& l) override {
        app_.handleSecondLaunch(l.arguments, l.workingDirectory);
    }
    bool closeRequested() override {
        if (!app_.ctx.load()) return false;  // before startup: closes as it always did
        app_.WindowClose();
        return true;
    }
    std::optional<TrayStatus> trayStatus() override { return app_.trayStatus(); }
    void trayConnectOrDisconnect() override { app_.trayConnectOrDisconnect(); }
    void pageRecreated(Shell* shell) override {
        // A page created while a tunnel runs takes it from the native side.
        if (app_.tunnelActive()) shell->emit("connection-changed", "[]");
    }

private:
    App& app_;
};

}  // namespace

Result<void> runShell(App& app, const ShellConfig& config) {
    AppHost host(app);
    return win32::runWindowShell(host, config, [&config]() -> Result<std::unique_ptr<platform::InstanceLock>> {
        std::error_code ec;
        platform::ForwardedLaunch self{config.arguments, platform::pathToUtf8(std::filesystem::current_path(ec))};
        auto folder = platform::instanceFolder();
        if (!folder) return std::unexpected(folder.error());
        return platform::acquireInstance(*folder, config.singleInstanceId, self);
    });
}

}  // namespace zelnor::shell
