// The lock is a named mutex in this logon session's Local\ namespace: the system frees it
// when its holder dies, so a crashed instance never blocks the next start. The holder
// listens on a named pipe that only this user can open, and only from this machine.
// Both names come from the folder, the id and the user's SID, so that two users, or two
// test runs with folders of their own, never meet. The folder itself is not touched.
//
// Both objects carry a medium label: a normal launch reaches an elevated holder, and a
// process of the same user at low integrity (a browser's sandbox) can neither open them
// nor change their lists. Of the pipe there is one instance, made by the holder and kept
// until it stops: no one may make another (the right to is granted to nobody, and the
// first instance allows no more), so no one else can take the launches that carry sign-in
// tokens while the holder runs. A launch hands itself over only to a pipe whose maker
// is this user at medium integrity or above.
//
// A forwarded launch is one frame: a 4-byte little-endian length, then the launch as JSON.
// The holder answers with one byte once the launch is queued.
#include "platform/single_instance.h"

#include <windows.h>
#include <aclapi.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "json/json.h"
#include "platform/launch_message.h"
#include "platform/win32_util.h"

namespace zelnor::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxMessage = 1 << 20;
constexpr char kAck = '\x06';
constexpr DWORD kIoLimitMs = 5000;
// How long a launch waits for a running instance that has the lock but does not listen
// yet (a slow start) or no longer listens (it is closing and will let go of the lock).
constexpr auto kWaitForHolder = 10s;

std::string systemError(std::string_view what, DWORD code = ::GetLastError()) {
    return std::string(what) + ": " + win32::errorText(code) + " (" + std::to_string(code) + ")";
}

using OwnedHandle = win32::Handle;

// The SID (its bytes) of the user a process runs as.
Result<std::string> processUserSid(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return fail(systemError("OpenProcessToken"));
    OwnedHandle owner(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size))
        return fail(systemError("GetTokenInformation"));
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid;
    return std::string(static_cast<const char*>(sid), ::GetLengthSid(sid));
}

// The integrity level (its RID) of a process's token.
Result<DWORD> processIntegrity(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return fail(systemError("OpenProcessToken"));
    OwnedHandle owner(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (size == 0 || !::GetTokenInformation(token, TokenIntegrityLevel, buf.data(), size, &size))
        return fail(systemError("GetTokenInformation"));
    const PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buf.data())->Label.Sid;
    const UCHAR n = *::GetSidSubAuthorityCount(sid);
    return n ? *::GetSidSubAuthority(sid, n - 1u) : DWORD{SECURITY_MANDATORY_UNTRUSTED_RID};
}

// Who made a kernel object, as far as its descriptor tells: the owner (its SID's bytes)
// and the label's level. A maker can name only itself as owner and label nothing above
// its own level, and the list grants no one the right to change either afterwards.
struct Maker {
    std::string owner;
    DWORD level = 0;
};
Result<Maker> objectMaker(HANDLE object) {
    PSID owner = nullptr;
    PACL sacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (const DWORD rc = ::GetSecurityInfo(object, SE_KERNEL_OBJECT,
                                           OWNER_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, &owner, nullptr,
                                           nullptr, &sacl, &descriptor);
        rc != ERROR_SUCCESS)
        return fail(systemError("GetSecurityInfo", rc));
    Maker out;
    if (owner && ::IsValidSid(owner)) out.owner.assign(static_cast<const char*>(owner), ::GetLengthSid(owner));
    out.level = win32::labelLevel(sacl);
    ::LocalFree(descriptor);
    return out;
}

std::wstring derivedName(const std::filesystem::path& folder, std::string_view id, const std::string& sid) {
    // FNV-1a over the three parts; the access lists, not the name, keep others out.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&](std::string_view s) {
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        h = (h ^ 0xFF) * 1099511628211ull;
    };
    mix(pathToUtf8(folder));
    mix(id);
    mix(sid);
    wchar_t hex[17];
    std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(h));
    return L"zelnor-" + std::wstring(hex);
}

// One read or write of exactly `len` bytes on an overlapped handle, given up after
// `limitMs` or when `cancel` is set.
bool transfer(HANDLE h, bool write, char* buf, DWORD len, DWORD limitMs, HANDLE cancel = nullptr) {
    OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return false;
    while (len > 0) {
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        ::ResetEvent(event.get());
        DWORD n = 0;
        const BOOL ok = write ? ::WriteFile(h, buf, len, &n, &ov) : ::ReadFile(h, buf, len, &n, &ov);
        if (!ok) {
            if (::GetLastError() != ERROR_IO_PENDING) return false;
            HANDLE waits[2] = {event.get(), cancel};
            const DWORD w = ::WaitForMultipleObjects(cancel ? 2 : 1, waits, FALSE, limitMs);
            if (w != WAIT_OBJECT_0) {
                ::CancelIoEx(h, &ov);
                ::GetOverlappedResult(h, &ov, &n, TRUE);
                return false;
            }
            if (!::GetOverlappedResult(h, &ov, &n, FALSE)) return false;
        }
        if (n == 0) return false;
        buf += n;
        len -= n;
    }
    return true;
}

std::string frame(const ForwardedLaunch& launch) {
    const std::string body = json::write(LaunchMessage{launch.arguments, launch.workingDirectory});
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
    return out + body;
}

std::optional<ForwardedLaunch> readFrame(HANDLE pipe, HANDLE cancel) {
    unsigned char len[4];
    if (!transfer(pipe, false, reinterpret_cast<char*>(len), 4, kIoLimitMs, cancel)) return std::nullopt;
    const std::uint32_t size = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<std::uint32_t>(len[3]) << 24);
    if (size > kMaxMessage) return std::nullopt;
    std::string text(size, '\0');
    if (size > 0 && !transfer(pipe, false, text.data(), size, kIoLimitMs, cancel)) return std::nullopt;
    LaunchMessage msg;
    if (!json::read(text, msg)) return std::nullopt;
    return ForwardedLaunch{std::move(msg.arguments), std::move(msg.working_directory)};
}

// Holds the mutex on a thread of its own: a mutex belongs to the thread that took it, and
// the lock may be taken and let go on different threads of the caller.
class MutexHolder {
public:
    // The holder when the mutex was free (or left behind by a holder that died), nullptr when
    // another instance has it.
    static Result<std::unique_ptr<MutexHolder>> tryTake(const std::wstring& name, SECURITY_ATTRIBUTES* sa) {
        auto holder = std::unique_ptr<MutexHolder>(new MutexHolder);
        holder->release_ = OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!holder->release_) return fail(systemError("CreateEvent"));
        std::promise<Result<bool>> taken;
        auto result = taken.get_future();
        HANDLE release = holder->release_.get();
        holder->thread_ = std::thread([name, sa, release, taken = std::move(taken)]() mutable {
            // Asks for no more than the list grants: the mutex may be someone else's already.
            OwnedHandle m(::CreateMutexExW(sa, name.c_str(), 0, SYNCHRONIZE));
            if (!m) {
                taken.set_value(fail(systemError("CreateMutex")));
                return;
            }
            const DWORD w = ::WaitForSingleObject(m.get(), 0);
            if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
                taken.set_value(false);
                return;
            }
            taken.set_value(true);
            ::WaitForSingleObject(release, INFINITE);
            ::ReleaseMutex(m.get());
        });
        auto r = result.get();
        if (!r || !*r) {
            holder->thread_.join();
            if (!r) return std::unexpected(r.error());
            return std::unique_ptr<MutexHolder>();
        }
        return holder;
    }
    ~MutexHolder() {
        ::SetEvent(release_.get());
        if (thread_.joinable()) thread_.join();
    }

private:
    MutexHolder() = default;
    OwnedHandle release_;
    std::thread thread_;
};

class Win32InstanceLock final : public InstanceLock {
public:
    Win32InstanceLock(std::unique_ptr<MutexHolder> mutex, std::wstring pipeName)
        : mutex_(std::move(mutex)), pipeName_(std::move(pipeName)) {}

    ~Win32InstanceLock() override { stop(); }

    void serve(std::function<void(ForwardedLaunch)> handler) override {
        if (accepter_.joinable()) return;
        stopEvent_ = OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stopEvent_) return;
        // The first pipe exists before serve returns, so a launch from now on finds it.
        OwnedHandle pipe = listen();
        if (!pipe) return;
        handler_ = std::move(handler);
        worker_ = std::thread([this] { work(); });
        accepter_ = std::thread([this, p = std::move(pipe)]() mutable { accept(std::move(p)); });
    }

    void stop() override {
        if (!accepter_.joinable()) return;
        // The pipe goes first: a launch from now on waits for the lock instead of for us.
        ::SetEvent(stopEvent_.get());
        accepter_.join();
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }

private:
    // The one instance of the pipe; it fails when the name is taken already.
    OwnedHandle listen() {
        if (!access_.ok()) return {};
        return OwnedHandle(::CreateNamedPipeW(
            pipeName_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0,
            access_.attributes()));
    }

    // Waits for a client on `pipe`; false when stopped or failed.
    bool waitForClient(HANDLE pipe) {
        OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event) return false;
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        if (::ConnectNamedPipe(pipe, &ov)) return true;
        const DWORD err = ::GetLastError();
        if (err == ERROR_PIPE_CONNECTED) return true;
        if (err != ERROR_IO_PENDING) return false;
        HANDLE waits[2] = {event.get(), stopEvent_.get()};
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe, &ov);
            DWORD n = 0;
            ::GetOverlappedResult(pipe, &ov, &n, TRUE);
            return false;
        }
        DWORD n = 0;
        return ::GetOverlappedResult(pipe, &ov, &n, FALSE) != 0;
    }

    // One client at a time on the one instance: a launch that finds it busy waits and tries
    // again (see forward()).
    void accept(OwnedHandle pipe) {
        for (;;) {
            if (!waitForClient(pipe.get())) {
                ::DisconnectNamedPipe(pipe.get());  // a client that came and went at once
                // Never spins on an instance that keeps failing.
                if (::WaitForSingleObject(stopEvent_.get(), 10) == WAIT_OBJECT_0) return;
                continue;
            }
            if (auto launch = readFrame(pipe.get(), stopEvent_.get())) {
                bool queued = false;
                {
                    std::lock_guard lock(mu_);
                    if (::WaitForSingleObject(stopEvent_.get(), 0) != WAIT_OBJECT_0) {
                        queue_.push_back(std::move(*launch));
                        queued = true;
                    }
                }
                cv_.notify_one();
                // Without the answer the launch counts as not taken and tries again.
                if (queued) {
                    char ack = kAck;
                    transfer(pipe.get(), true, &ack, 1, kIoLimitMs);  // even when stopping: it is queued
                    ::FlushFileBuffers(pipe.get());
                }
            }
            ::DisconnectNamedPipe(pipe.get());
            if (::WaitForSingleObject(stopEvent_.get(), 0) == WAIT_OBJECT_0) return;
        }
    }

    void work() {
        for (;;) {
            ForwardedLaunch launch;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                launch = std::move(queue_.front());
                queue_.pop_front();
            }
            handler_(std::move(launch));
        }
    }

    std::unique_ptr<MutexHolder> mutex_;
    std::wstring pipeName_;
    // This user at medium integrity or above, to connect: reading and writing alone (no
    // new instances, no changes to the list).
    win32::ObjectSecurity access_{FILE_GENERIC_READ | FILE_WRITE_DATA};
    OwnedHandle stopEvent_;
    std::function<void(ForwardedLaunch)> handler_;
    std::thread accepter_, worker_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ForwardedLaunch> queue_;
    bool stopping_ = false;
};

enum class Forwarded { Yes, NoListener, Failed };

// Why the process behind `pipe` must not have the launch; nothing when it may. The pipe's
// descriptor tells always (an elevated holder's token is closed to a normal launch); the
// holder's token too when it can be read.
std::optional<std::string> checkServer(HANDLE pipe, const std::string& sid) {
    auto maker = objectMaker(pipe);
    if (!maker) return maker.error().message();
    if (maker->owner != sid) return "the running instance belongs to another user";
    if (maker->level < SECURITY_MANDATORY_MEDIUM_RID) return "the running instance's pipe is below medium integrity";
    ULONG serverPid = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &serverPid)) return systemError("GetNamedPipeServerProcessId");
    OwnedHandle server(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverPid));
    if (!server) return std::nullopt;
    auto user = processUserSid(server.get());
    auto level = processIntegrity(server.get());
    if (!user || !level) return std::nullopt;  // elevated: its token is not ours to read
    if (*user != sid) return "the running instance belongs to another user";
    if (*level < SECURITY_MANDATORY_MEDIUM_RID) return "the running instance runs below medium integrity";
    return std::nullopt;
}

// Hands the launch to the instance listening on the pipe.
Forwarded forward(const std::wstring& pipeName, const std::string& sid, const ForwardedLaunch& self, Error& error) {
    // Not GENERIC_WRITE: it holds the right to make pipe instances, which the pipe grants no one.
    OwnedHandle pipe(::CreateFileW(pipeName.c_str(), FILE_GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!pipe) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_PIPE_BUSY) {
            ::WaitNamedPipeW(pipeName.c_str(), 200);
            return Forwarded::NoListener;
        }
        if (err == ERROR_FILE_NOT_FOUND) return Forwarded::NoListener;
        error = Error(systemError("open the running instance's pipe", err));
        return Forwarded::Failed;
    }
    // The arguments may carry a sign-in token: hand them only to our own user, and not to
    // one of its processes at low integrity that took the name first.
    if (auto refused = checkServer(pipe.get(), sid)) {
        error = Error(*refused);
        return Forwarded::Failed;
    }
    std::string out = frame(self);
    if (!transfer(pipe.get(), true, out.data(), static_cast<DWORD>(out.size()), kIoLimitMs)) return Forwarded::NoListener;
    char ack = 0;
    if (!transfer(pipe.get(), false, &ack, 1, kIoLimitMs) || ack != kAck) return Forwarded::NoListener;
    return Forwarded::Yes;
}

}  // namespace

Result<InstanceObjectNames> instanceObjectNames(const std::filesystem::path& folder, std::string_view id) {
    auto sid = processUserSid(::GetCurrentProcess());
    if (!sid) return std::unexpected(sid.error());
    const std::wstring name = derivedName(folder, id, *sid);
    // The mutex lives in this logon session's namespace; pipes have none, so the session
    // goes into the pipe's name.
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    return InstanceObjectNames{L"Local\\" + name, L"\\\\.\\pipe\\" + name + L"-s" + std::to_wstring(session)};
}

Result<std::unique_ptr<InstanceLock>> acquireInstance(const std::filesystem::path& folder, std::string_view id,
                                                      const ForwardedLaunch& self) {
    auto sid = processUserSid(::GetCurrentProcess());
    if (!sid) return std::unexpected(sid.error());
    // This user at medium integrity or above, to wait on it only: a normal launch reaches
    // an elevated instance.
    win32::ObjectSecurity access(SYNCHRONIZE);
    if (!access.ok()) return fail(systemError("security descriptor", access.error()));
    auto names = instanceObjectNames(folder, id);
    if (!names) return std::unexpected(names.error());
    const std::wstring& mutexName = names->mutex;
    const std::wstring& pipeName = names->pipe;

    const auto deadline = Clock::now() + kWaitForHolder;
    for (;;) {
        auto holder = MutexHolder::tryTake(mutexName, access.attributes());
        if (!holder) return std::unexpected(holder.error());
        if (*holder) return std::make_unique<Win32InstanceLock>(std::move(*holder), pipeName);
        Error error;
        switch (forward(pipeName, *sid, self, error)) {
        case Forwarded::Yes:
            return std::unique_ptr<InstanceLock>();
        case Forwarded::Failed:
            return std::unexpected(error);
        case Forwarded::NoListener:
            break;
        }
        if (Clock::now() > deadline) return fail("the running instance did not take the launch");
        std::this_thread::sleep_for(50ms);
    }
}

// Nothing is kept on disk: the names alone separate instances (see above).
Result<std::filesystem::path> instanceFolder() { return std::filesystem::path(); }

}  // namespace zelnor::platform
