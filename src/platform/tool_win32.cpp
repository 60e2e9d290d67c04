#include "platform/tool.h"
#include "platform/tool_output.h"

#include <algorithm>
#include <optional>

#include "platform/win32_util.h"

namespace zelnor::platform {
namespace {

using win32::Handle;

// Reads what the pipe holds now, without blocking. False once the pipe is closed.
bool drain(HANDLE pipe, std::string& out) {
    char buf[4096];
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) return true;
        DWORD got = 0;
        if (!::ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &got, nullptr)) return false;
        out.append(buf, std::min<std::size_t>(got, kMaxToolOutput - std::min(kMaxToolOutput, out.size())));
    }
}

// The system's own tools (ipconfig, taskkill) from the system folder, whatever PATH says;
// anything else through PATH's absolute folders only.
std::optional<std::filesystem::path> locate(const std::string& name) {
    const std::filesystem::path given = pathFromUtf8(name);
    if (!given.has_parent_path() && !given.has_root_name()) {
        wchar_t system[MAX_PATH];
        const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
            std::filesystem::path candidate = std::filesystem::path(std::wstring(system, n)) / given;
            if (!candidate.has_extension()) candidate += L".exe";
            const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
        }
    }
    return win32::findProgram(given);
}

// The console tools write in the OEM code page (Persian letters in 720 or 1256, not UTF-8).
std::string fromOemCodePage(const std::string& bytes) {
    if (bytes.empty()) return bytes;
    const UINT cp = ::GetOEMCP();
    const int n = ::MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return bytes;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
    return win32::narrow(wide);
}

}  // namespace

Result<std::string> runTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    if (argv.empty() || argv[0].empty()) return fail("no tool given");
    const std::string& name = argv[0];
    auto program = locate(name);
    if (!program) return fail(name + ": not found");

    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, 0)) return fail(name + ": pipe: " + win32::lastErrorText());
    Handle readEnd(r), writeEnd(w);
    // Its own job, so that ending it after the limit also ends what it started (and so
    // that it goes with us if we go first).
    Handle job = win32::killOnCloseJob();
    if (!job) return fail(name + ": job object: " + win32::lastErrorText());
    auto started = win32::startHidden(*program, std::vector<std::string>(argv.begin() + 1, argv.end()), writeEnd.get(),
                                      writeEnd.get(), job.get());
    if (!started) return fail(started.error());
    writeEnd.reset();

    const auto deadline = Clock::now() + limit;
    std::string out;
    bool open = true, exited = false;
    while (!exited && Clock::now() < deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const DWORD wait = static_cast<DWORD>(std::clamp<long long>(left, 0, open ? 20 : 5));
        exited = ::WaitForSingleObject(started->process.get(), wait) == WAIT_OBJECT_0;
        if (open) open = drain(readEnd.get(), out);
    }
    if (!exited) {
        ::TerminateJobObject(job.get(), 1);
        ::WaitForSingleObject(started->process.get(), INFINITE);
        return fail(name + ": no answer within " + std::to_string(limit.count()) + " ms; stopped");
    }
    // Whatever it wrote before exiting; a process it left behind may still hold the pipe.
    if (open) drain(readEnd.get(), out);
    out = fromOemCodePage(out);

    DWORD code = 0;
    if (!::GetExitCodeProcess(started->process.get(), &code)) return fail(name + ": " + win32::lastErrorText());
    if (code == 0) return out;
    std::string message = name + ": exited with status " + std::to_string(code);
    if (auto t = toolOutputTail(out); !t.empty()) message += ": " + t;
    return fail(message);
}

}  // namespace zelnor::platform
