// zelnor-service.exe: the per-machine connection service. Run by the service control
// manager as LocalSystem, it serves the connection pipe until stopped; `--console` runs the
// same server in the foreground until Ctrl+C, and `--pipe <name>` serves another name
// (tests, where the protected prefix means nothing). The core it starts is the one beside
// it, never one a caller names; its document goes to a folder of its own under ProgramData.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/arguments.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "platform/win32_util.h"
#include "singbox/config.h"
#include "tunnelsvc/core_tunnel.h"
#include "tunnelsvc/dispatcher.h"
#include "tunnelsvc/pipe_server.h"
#include "tunnelsvc/service_folder.h"
#include "zelnor/build_settings.h"

namespace {

using namespace zelnor;
using namespace zelnor::tunnelsvc;

constexpr wchar_t kServiceName[] = L"ZelnorConnection";

std::filesystem::path programData() {
    PWSTR p = nullptr;
    std::filesystem::path out;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &p)) && p) out = p;
    if (p) ::CoTaskMemFree(p);
    return out;
}

// The service's tunnel: the core beside this program, started as the client starts it.
Result<std::unique_ptr<CoreTunnel>> makeTunnel(const std::filesystem::path& dataBase) {
    auto self = platform::executablePath();
    if (!self) return std::unexpected(self.error());
    auto folder = serviceFolder(dataBase);
    if (!folder) return std::unexpected(folder.error());
    core::CoreOptions core;
    core.binDir = self->parent_path();
    core.clientFolder = self->parent_path();
    core.packagedNames = {};  // the installer put the core there; nothing is unpacked
    CoreTunnel::Options options;
    options.core = std::make_shared<core::CoreManager>(std::move(core));
    options.start.config.folder = *folder;
    options.start.config.fileName = singbox::kConfigFileName;
    options.testUrl = std::string(settings::HealthCheckUrl);
    return std::make_unique<CoreTunnel>(std::move(options));
}

struct Service {
    std::unique_ptr<CoreTunnel> tunnel;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<PipeServer> server;

    Result<void> start(const std::wstring& pipe, const std::filesystem::path& dataBase) {
        auto t = makeTunnel(dataBase);
        if (!t) return std::unexpected(t.error());
        tunnel = std::move(*t);
        dispatcher = std::make_unique<Dispatcher>(*tunnel);
        PipeServerOptions options;
        options.name = pipe;
        auto s = startPipeServer(*dispatcher, std::move(options));
        if (!s) return std::unexpected(s.error());
        server = std::move(*s);
        return {};
    }
    // The pipe closes first, then whatever tunnel is left ends.
    void stop() {
        if (server) server->stop();
        if (dispatcher) dispatcher->shutdown();
    }
};

std::wstring g_pipe{kPipeName};
std::filesystem::path g_data;  // ProgramData, or --data in the foreground
platform::win32::Handle g_stop;
SERVICE_STATUS_HANDLE g_status = nullptr;

void report(DWORD state, DWORD exitCode = NO_ERROR) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    s.dwWin32ExitCode = exitCode;
    if (exitCode == ERROR_SERVICE_SPECIFIC_ERROR) s.dwServiceSpecificExitCode = 1;
    s.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 10000;
    ::SetServiceStatus(g_status, &s);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
    switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        report(SERVICE_STOP_PENDING);
        ::SetEvent(g_stop.get());
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    g_status = ::RegisterServiceCtrlHandlerExW(kServiceName, control, nullptr);
    if (!g_status) return;
    report(SERVICE_START_PENDING);
    Service service;
    if (auto started = service.start(g_pipe, programData()); !started) {
        // The event log is the place for why; the service manager learns that it failed.
        report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
        return;
    }
    report(SERVICE_RUNNING);
    ::WaitForSingleObject(g_stop.get(), INFINITE);
    service.stop();
    report(SERVICE_STOPPED);
}

BOOL WINAPI consoleControl(DWORD) {
    ::SetEvent(g_stop.get());
    return TRUE;
}

int runConsole() {
    Service service;
    if (auto started = service.start(g_pipe, g_data.empty() ? programData() : g_data); !started) {
        std::cerr << "zelnor-service: " << started.error().message() << "\n";
        return 1;
    }
    ::SetConsoleCtrlHandler(consoleControl, TRUE);
    std::cout << "zelnor-service: serving " << platform::win32::narrow(g_pipe) << std::endl;
    ::WaitForSingleObject(g_stop.get(), INFINITE);
    service.stop();
    return 0;
}

int usage() {
    std::cerr << "usage: zelnor-service [--console [--data <folder>]] [--pipe <name>]\n"
                 "  Run by the service control manager; --console serves in the foreground until Ctrl+C,\n"
                 "  with its data under <folder> instead of ProgramData.\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool console = false;
    const std::vector<std::string> args = platform::commandLineArguments(argc, argv);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--console") {
            console = true;
        } else if (args[i] == "--data" && i + 1 < args.size()) {
            g_data = platform::pathFromUtf8(args[++i]);
            if (!g_data.is_absolute()) return usage();
        } else if (args[i] == "--pipe" && i + 1 < args.size() && args[i + 1].starts_with("\\\\.\\pipe\\")) {
            g_pipe = platform::win32::widen(args[++i]);
        } else {
            return usage();
        }
    }
    g_stop = platform::win32::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!g_stop) return 1;
    if (console) return runConsole();
    if (!g_data.empty()) return usage();  // the service's data is always ProgramData's
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), serviceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
        if (::GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            std::cerr << "zelnor-service: not started by the service control manager (use --console to run it here)\n";
            return usage();
        }
        std::cerr << "zelnor-service: " << platform::win32::lastErrorText() << "\n";
        return 1;
    }
    return 0;
}
