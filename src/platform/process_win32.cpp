#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/win32_util.h"

namespace zelnor::platform {

std::string_view executableSuffix() { return ".exe"; }

namespace win32 {

Handle killOnCloseJob() {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) job.reset();
    return job;
}

namespace {

Handle inheritableCopy(HANDLE h) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return {};
    return Handle(copy);
}

// Inheritable handles exist only between their creation and CreateProcess; one launch at
// a time keeps another of ours from picking them up meanwhile.
std::mutex& launchMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::expected<Started, std::string> startHidden(const std::filesystem::path& program,
                                                const std::vector<std::string>& args, HANDLE out, HANDLE err,
                                                HANDLE job) {
    const std::string shown = pathToUtf8(program);
    auto failed = [&](const std::string& what) { return std::unexpected(shown + ": " + what); };

    std::lock_guard lock(launchMutex());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            nullptr));
    if (!in) return failed("open NUL: " + lastErrorText());
    Handle outCopy = inheritableCopy(out);
    Handle errCopy = out == err ? Handle() : inheritableCopy(err);
    if (!outCopy || (out != err && !errCopy)) return failed("DuplicateHandle: " + lastErrorText());

    std::vector<HANDLE> handed{in.get(), outCopy.get()};
    if (errCopy) handed.push_back(errCopy.get());
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> listMemory(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return failed("attribute list: " + lastErrorText());
    struct ListOwner {
        LPPROC_THREAD_ATTRIBUTE_LIST l;
        ~ListOwner() { ::DeleteProcThreadAttributeList(l); }
    } listOwner{list};
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed.data(),
                                     handed.size() * sizeof(HANDLE), nullptr, nullptr))
        return failed("handle list: " + lastErrorText());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = in.get();
    si.StartupInfo.hStdOutput = outCopy.get();
    si.StartupInfo.hStdError = errCopy ? errCopy.get() : outCopy.get();
    si.lpAttributeList = list;

    std::wstring line = commandLine(program, args);
    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                        (job ? CREATE_SUSPENDED : 0);
    auto create = [&] {
        return ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                &si.StartupInfo, &pi);
    };
    // A start can fail once with an internal error when the system is busy (seen under Wine);
    // a second try is harmless, and any other failure is reported as it is.
    if (!create() && (::GetLastError() != ERROR_INTERNAL_ERROR || !create())) return failed(lastErrorText());
    Handle process(pi.hProcess), thread(pi.hThread);
    if (job) {
        // Where nesting is refused (Windows 7 inside another job) the child runs unbound;
        // the sweep at the next start ends a left-over core.
        ::AssignProcessToJobObject(job, process.get());
        ::ResumeThread(thread.get());
    }
    return Started{std::move(process), pi.dwProcessId};
}

}  // namespace win32

namespace {

using win32::Handle;

class PipeStream : public OutputStream {
public:
    explicit PipeStream(Handle h) : h_(std::move(h)) {}
    std::ptrdiff_t read(char* buffer, std::size_t size) override {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
        if (::ReadFile(h_.get(), buffer, want, &got, nullptr)) return got;
        return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }

private:
    Handle h_;
};

class WinChild : public ChildProcess {
public:
    WinChild(win32::Started s, Handle out, Handle err) : process_(std::move(s.process)), id_(s.id) {
        if (out) out_ = std::make_unique<PipeStream>(std::move(out));
        if (err) err_ = std::make_unique<PipeStream>(std::move(err));
    }
    ~WinChild() override {
        std::lock_guard lock(mu_);
        if (!waited_) ::TerminateProcess(process_.get(), 1);  // nobody waited: it is not left running
    }
    long long id() const override { return id_; }
    std::unique_ptr<OutputStream> takeStdout() override {
        std::lock_guard lock(mu_);
        return std::move(out_);
    }
    std::unique_ptr<OutputStream> takeStderr() override {
        std::lock_guard lock(mu_);
        return std::move(err_);
    }
    void kill() override {
        std::lock_guard lock(mu_);
        if (!waited_) ::TerminateProcess(process_.get(), 1);
    }
    std::string wait() override {
        // The handle keeps the process id from being reused until it is closed.
        ::WaitForSingleObject(process_.get(), INFINITE);
        std::lock_guard lock(mu_);
        waited_ = true;
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.get(), &code)) return "wait: " + win32::lastErrorText();
        return "exit status " + std::to_string(code);
    }

private:
    Handle process_;
    const DWORD id_;
    std::mutex mu_;
    bool waited_ = false;
    std::unique_ptr<OutputStream> out_, err_;
};

// The job every child that ends with the client joins. Never closed by us: the system
// closes it when this process ends, however it ends, and that ends them.
HANDLE clientJob() {
    static HANDLE job = win32::killOnCloseJob().release();
    return job;
}

}  // namespace

Result<std::shared_ptr<ChildProcess>> launch(const LaunchOptions& o) {
    const std::string given = pathToUtf8(o.program);
    auto program = win32::findProgram(o.program);
    if (!program) return fail("exec: \"" + given + "\": executable file not found in %PATH%");

    Handle outR, outW, errR, errW;
    auto pipe = [](Handle& r, Handle& w) {
        HANDLE a = nullptr, b = nullptr;
        if (!::CreatePipe(&a, &b, nullptr, 0)) return false;
        r = Handle(a);
        w = Handle(b);
        return true;
    };
    if (o.captureOutput) {
        if (!pipe(outR, outW) || !pipe(errR, errW)) return fail("pipe: " + win32::lastErrorText());
    } else {
        outW = Handle(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    0, nullptr));
        if (!outW) return fail("open NUL: " + win32::lastErrorText());
    }
    HANDLE job = nullptr;
    if (o.endWithClient) {
        job = clientJob();
        if (!job) return fail("job object: " + win32::lastErrorText());
    }
    auto started = win32::startHidden(*program, o.args, outW.get(), errW ? errW.get() : outW.get(), job);
    if (!started) return fail("fork/exec " + started.error());
    return std::make_shared<WinChild>(std::move(*started), std::move(outR), std::move(errR));
}

namespace {

struct ProcInfo {
    DWORD pid = 0, ppid = 0;
    ULONGLONG created = 0;
};

std::wstring upper(std::wstring s) {
    if (!s.empty()) ::CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
}

// One spelling per file: absolute, backslashes, long names, one letter case.
std::wstring normalised(const std::filesystem::path& p) {
    std::wstring s = p.native();
    std::replace(s.begin(), s.end(), L'/', L'\\');
    if (DWORD n = ::GetFullPathNameW(s.c_str(), 0, nullptr, nullptr); n > 0) {
        std::wstring full(n, L'\0');
        n = ::GetFullPathNameW(s.c_str(), n, full.data(), nullptr);
        full.resize(n);
        s = full;
    }
    if (DWORD n = ::GetLongPathNameW(s.c_str(), nullptr, 0); n > 0) {
        std::wstring longer(n, L'\0');
        n = ::GetLongPathNameW(s.c_str(), longer.data(), n);
        if (n > 0 && n < longer.size()) {
            longer.resize(n);
            s = longer;
        }
    }
    return upper(s);
}

std::wstring imageOf(HANDLE process) {
    std::wstring buf(32768, L'\0');
    DWORD n = static_cast<DWORD>(buf.size());
    if (!::QueryFullProcessImageNameW(process, 0, buf.data(), &n)) return {};
    buf.resize(n);
    return buf;
}

ULONGLONG creationTime(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

bool sameUser(HANDLE process, const std::string& me) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
    Handle owner(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return false;
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
    return me.size() == ::GetLengthSid(user->User.Sid) && ::EqualSid(user->User.Sid, const_cast<char*>(me.data()));
}

// The command line a process was started with, split as the C runtime splits it; empty when
// it cannot be read. It is read from the process's parameter block: the direct query for it
// (Windows 8.1 on) is missing from Wine, and this way works on every version.
std::vector<std::string> argumentsOf(DWORD pid) {
    using Query = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    static const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    if (!query) return {};
    Handle h(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (!h) return {};
    PROCESS_BASIC_INFORMATION basic{};
    if (query(h.get(), ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 || !basic.PebBaseAddress) return {};
    auto read = [&](const void* at, void* into, SIZE_T size) {
        SIZE_T got = 0;
        return ::ReadProcessMemory(h.get(), at, into, size, &got) && got == size;
    };
    PRTL_USER_PROCESS_PARAMETERS where = nullptr;
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (!read(reinterpret_cast<const char*>(basic.PebBaseAddress) + offsetof(PEB, ProcessParameters), &where,
              sizeof where) ||
        !where || !read(where, &parameters, sizeof parameters))
        return {};
    const UNICODE_STRING& line = parameters.CommandLine;
    if (!line.Buffer || line.Length == 0 || line.Length % 2 != 0) return {};
    std::wstring text(line.Length / 2, L'\0');
    if (!read(line.Buffer, text.data(), line.Length)) return {};
    int count = 0;
    LPWSTR* split = ::CommandLineToArgvW(text.c_str(), &count);
    if (!split) return {};
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(win32::narrow(split[i]));
    ::LocalFree(split);
    return args;
}

}  // namespace

// The full image path of a process of this user is always readable here: `claim` is not needed.
void killProcessTreesAt(const std::vector<std::filesystem::path>& images,
                        const std::function<bool(const std::vector<std::string>& args)>& spare,
                        const std::function<bool(const std::vector<std::string>& args)>&) {
    std::set<std::wstring> wanted;
    for (const auto& image : images) {
        if (!image.empty() && image.is_absolute()) wanted.insert(normalised(image));
    }
    if (wanted.empty()) return;
    const std::string me = win32::currentUserSid();
    const DWORD self = ::GetCurrentProcessId();

    Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return;
    std::vector<ProcInfo> all;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID != 0 && entry.th32ProcessID != self)
            all.push_back({entry.th32ProcessID, entry.th32ParentProcessID, 0});
    }

    std::map<DWORD, Handle> doomed;  // held open, so no id is reused before it is ended
    std::map<DWORD, ULONGLONG> doomedSince;
    std::map<DWORD, Handle> others;
    std::set<DWORD> spared;  // never ended, nor as a child of one that is
    for (auto& p : all) {
        Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, p.pid));
        if (!h) continue;
        p.created = creationTime(h.get());
        const auto image = imageOf(h.get());
        if (!image.empty() && wanted.contains(normalised(image)) && sameUser(h.get(), me)) {
            // Asked while our handle holds the id, so the arguments are this process's own.
            if (spare && spare(argumentsOf(p.pid))) {
                spared.insert(p.pid);
                others.emplace(p.pid, std::move(h));
                continue;
            }
            doomedSince[p.pid] = p.created;
            doomed.emplace(p.pid, std::move(h));
        } else {
            others.emplace(p.pid, std::move(h));
        }
    }
    // With what they started: a child is younger than its parent (an older process under
    // a reused parent id is somebody else's).
    for (bool grew = !doomed.empty(); grew;) {
        grew = false;
        for (const auto& p : all) {
            auto parent = doomedSince.find(p.ppid);
            if (doomed.contains(p.pid) || spared.contains(p.pid) || parent == doomedSince.end() ||
                p.created < parent->second)
                continue;
            auto h = others.find(p.pid);
            if (h == others.end() || !sameUser(h->second.get(), me)) continue;
            doomedSince[p.pid] = p.created;
            doomed.emplace(p.pid, std::move(h->second));
            others.erase(h);
            grew = true;
        }
    }
    for (auto& [pid, h] : doomed) ::TerminateProcess(h.get(), 1);
    // Gone before we return, so their executables can be replaced right after.
    for (auto& [pid, h] : doomed) ::WaitForSingleObject(h.get(), 2000);
}

// Left to the system heap, which works otherwise and was not measured here.
void keepLargeBuffersForReuse() {}

}  // namespace zelnor::platform
