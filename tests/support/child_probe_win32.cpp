// child-probe: a child for the Win32 process tests.
//   child-probe args ...           writes each argument, each followed by a NUL byte
//   child-probe stdin              reads standard input to its end, writes the byte count
//   child-probe tree <pidfile> ... starts "child-probe sleep", writes "<own id> <its id>" to
//                                  pidfile, then waits to be ended (further arguments are
//                                  only carried, for a sweep to read)
//   child-probe sleep              waits to be ended
//   child-probe alive <pid>        exits 0 when that process runs, 1 when it does not
//   child-probe exit <n> <text>    writes text and exits with status n
//   child-probe with NAME=VALUE... -- <program> [args...]
//                                  runs program with those environment variables (Wine
//                                  sets the profile's folders itself, over the Unix ones),
//                                  sharing our standard handles; exits with its status
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32_util.h"

[[noreturn]] static void waitForever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    _setmode(_fileno(stdout), _O_BINARY);
    if (command == "args") {
        for (int i = 2; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, stdout);
        return 0;
    }
    if (command == "stdin") {
        std::size_t n = 0;
        char buf[4096];
        for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, stdin)) > 0;) n += got;
        std::printf("%zu", n);
        return 0;
    }
    if (command == "tree" && argc >= 3) {
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
            return 3;
        {
            std::ofstream(std::string(argv[2]) + ".tmp") << ::GetCurrentProcessId() << " " << pi.dwProcessId;
        }
        std::rename((std::string(argv[2]) + ".tmp").c_str(), argv[2]);
        std::printf("ready\n");
        std::fflush(stdout);
        waitForever();
    }
    if (command == "sleep") waitForever();
    if (command == "alive" && argc == 3) {
        HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
        const bool running = h && ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
        if (h) ::CloseHandle(h);
        return running ? 0 : 1;
    }
    if (command == "exit" && argc == 4) {
        std::printf("%s\n", argv[3]);
        return std::atoi(argv[2]);
    }
    if (command == "with") {
        using namespace zelnor::platform::win32;
        int i = 2;
        for (; i < argc && std::string(argv[i]) != "--"; ++i) {
            const std::string pair = argv[i];
            const auto eq = pair.find('=');
            if (eq == std::string::npos) return 2;
            ::SetEnvironmentVariableW(widen(pair.substr(0, eq)).c_str(), widen(pair.substr(eq + 1)).c_str());
        }
        if (i + 1 >= argc) return 2;
        const std::filesystem::path program = zelnor::platform::pathFromUtf8(argv[i + 1]);
        std::wstring line = commandLine(program, std::vector<std::string>(argv + i + 2, argv + argc));
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
            ::SetHandleInformation(::GetStdHandle(which), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            std::fprintf(stderr, "child-probe: cannot start %s: %s\n", argv[i + 1], lastErrorText().c_str());
            return 126;
        }
        ::WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 1;
        ::GetExitCodeProcess(pi.hProcess, &code);
        return static_cast<int>(code);
    }
    std::fprintf(stderr, "usage: child-probe args|stdin|tree <pidfile>|sleep|alive <pid>|exit <n> <text>\n");
    return 2;
}
