/*
 * Serves the connection service's named pipe. An accepter thread keeps one listening instance,
 * hands each connected instance to a thread of its own and then makes the next. Each connection
 * thread reads framed messages against deadlines, identifies its caller once from the token after
 * the first whole message, counts it against the per-user bound and sends back the dispatcher's
 * reply to every request. Every overlapped wait also watches the manual-reset stop event, so
 * setting it wakes all threads. The mutex guards the active count, the per-user counts, the thread
 * map and the finished list; ended threads post their id, and the accepter joins them in reap.
 */
#include "tunnelsvc/pipe_server.h"

#include <windows.h>
#include <sddl.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/win32_util.h"

namespace zelnor::tunnelsvc {
namespace {

using platform::win32::Handle;
using Clock = std::chrono::steady_clock;

// In-buffer and out-buffer size given to CreateNamedPipeW for every instance.
constexpr DWORD kBufferBytes = 4096;

// The default argument is read at the call, before building the text can change the last error;
// code 5 for "CreateEvent" gives "CreateEvent: <its text> (5)".
std::string systemError(std::string_view what, DWORD code = ::GetLastError()) {
    return std::string(what) + ": " + platform::win32::errorText(code) + " (" + std::to_string(code) + ")";
}

// The refusal of kind "busy" sent when the server or one user already has as many connections as
// allowed.
Error busy() { return Error("سرویس اتصال اکنون درخواست‌های بسیاری دارد؛ کمی بعد دوباره تلاش کنید", "busy"); }

// kPipeSecurity as a descriptor. Owns the memory.
class PipeSecurity {
public:
    // On a failed conversion the descriptor stays null and only the error is kept; start() checks
    // error() before any instance is made, so a null descriptor never reaches CreateNamedPipeW.
    PipeSecurity() {
        const std::wstring sddl = platform::win32::widen(kPipeSecurity);
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                    nullptr))
            error_ = ::GetLastError();
        // bInheritHandle is FALSE: child processes do not inherit the pipe handles.
        attributes_ = {sizeof attributes_, descriptor_, FALSE};
    }
    ~PipeSecurity() {
        // The conversion allocates the descriptor with LocalAlloc, so it is freed with LocalFree.
        if (descriptor_) ::LocalFree(descriptor_);
    }
    PipeSecurity(const PipeSecurity&) = delete;
    PipeSecurity& operator=(const PipeSecurity&) = delete;
    DWORD error() const { return error_; }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
    DWORD error_ = 0;
};

// Done: the call moved bytes; Closed: it failed at once or moved nothing; TimedOut: the deadline
// passed or the wait failed; Stopped: the stop event was set.
enum class Io { Done, Closed, TimedOut, Stopped };

// One overlapped read or write on `pipe` until it completes, `deadline` passes (none: no
// limit) or `stop` is set; `n` is what it moved.
Io transfer(HANDLE pipe, HANDLE event, HANDLE stop, bool write, char* buf, DWORD len, DWORD& n,
            std::optional<Clock::time_point> deadline) {
    // ov and buf must stay valid until the kernel is done with them, so every path below either
    // completes or cancels and waits before returning.
    OVERLAPPED ov{};
    ov.hEvent = event;
    ::ResetEvent(event);
    n = 0;
    // A call that completes at once sets n itself and skips the wait.
    const BOOL ok = write ? ::WriteFile(pipe, buf, len, &n, &ov) : ::ReadFile(pipe, buf, len, &n, &ov);
    if (!ok) {
        if (::GetLastError() != ERROR_IO_PENDING) return Io::Closed;
        DWORD limit = INFINITE;
        if (deadline) {
            // Rounding up keeps a wait from ending early: 1200.4 ms left waits 1201 ms, and a
            // deadline already past waits 0, a mere poll.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            limit = left > 0 ? static_cast<DWORD>(left) : 0;
        }
        HANDLE waits[2] = {event, stop};
        // Index 0 is the I/O event and index 1 the stop event; a timeout or a failed wait also
        // lands in the branch below.
        const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, limit);
        // Cancelling, then waiting with bWait TRUE, makes sure the kernel no longer writes into ov
        // or buf before they go out of scope.
        if (w != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe, &ov);
            ::GetOverlappedResult(pipe, &ov, &n, TRUE);
            return w == WAIT_OBJECT_0 + 1 ? Io::Stopped : Io::TimedOut;
        }
        if (!::GetOverlappedResult(pipe, &ov, &n, FALSE)) return Io::Closed;
    }
    // Zero bytes moved for a non-empty buffer is taken as the client gone; a zero-length transfer
    // counts as done.
    return n == 0 && len > 0 ? Io::Closed : Io::Done;
}

class Server final : public PipeServer {
public:
    Server(Dispatcher& dispatcher, PipeServerOptions options)
        : dispatcher_(dispatcher), options_(std::move(options)) {}

    // Stopping here joins every thread, so none of them outlives the Server it points to.
    ~Server() override { stop(); }

    // The descriptor is checked first, then the stop event is made, then the first instance, which
    // fails when the name exists already; only after all three is the accepter launched.
    Result<void> start() {
        if (security_.error()) return fail(systemError("the pipe's access list", security_.error()));
        stop_ = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stop_) return fail(systemError("CreateEvent"));
        auto first = instance(true);
        if (!first) return std::unexpected(first.error());
        // The first instance moves into the accepter; the lambda is mutable so that accept can
        // take it by move.
        accepter_ = std::thread([this, p = std::move(*first)]() mutable { accept(std::move(p)); });
        return {};
    }

    // accepter_ is joinable only after a successful start and before the first stop, so a second
    // stop or a stop after a failed start does nothing; the stop event stays set, so every later
    // transfer returns Stopped.
    void stop() override {
        if (!accepter_.joinable()) return;
        ::SetEvent(stop_.get());
        // With the accepter joined nothing adds to threads_, and serve threads only append to
        // finished_ under the lock, never to threads_.
        accepter_.join();
        // Nothing adds to the list now.
        for (auto& [id, t] : threads_) t.join();
        threads_.clear();
    }

    // Counts a connection from the moment the accepter reserves room for it until serve's cleanup,
    // identified or not.
    std::size_t clients() const override {
        std::lock_guard lock(mu_);
        return active_;
    }

private:
    Result<Handle> instance(bool first) {
        // FILE_FLAG_FIRST_PIPE_INSTANCE on the first instance makes creation fail if the name
        // exists already; PIPE_REJECT_REMOTE_CLIENTS refuses other machines; byte mode leaves
        // message boundaries to the length prefix.
        Handle pipe(::CreateNamedPipeW(
            options_.name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            // Only the service may add instances (the list grants no one else the right);
            // how many it serves is its own bound.
            PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0, security_.attributes()));
        if (!pipe) return fail(systemError("CreateNamedPipe " + platform::win32::narrow(options_.name)));
        return pipe;
    }

    // Waits for a client on `pipe`: true when one came, false when stopped or it left at once.
    bool waitForClient(HANDLE pipe, HANDLE event) {
        OVERLAPPED ov{};
        ov.hEvent = event;
        ::ResetEvent(event);
        // An overlapped ConnectNamedPipe normally returns FALSE; ERROR_PIPE_CONNECTED means a
        // client arrived between creating the instance and this call, with the event unsignalled,
        // so it counts as connected without waiting.
        if (::ConnectNamedPipe(pipe, &ov)) return true;
        const DWORD err = ::GetLastError();
        if (err == ERROR_PIPE_CONNECTED) return true;
        if (err != ERROR_IO_PENDING) return false;
        HANDLE waits[2] = {event, stop_.get()};
        DWORD n = 0;
        // INFINITE: waiting for a client ends only when one comes or the stop event is set.
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe, &ov);
            ::GetOverlappedResult(pipe, &ov, &n, TRUE);
            return false;
        }
        return ::GetOverlappedResult(pipe, &ov, &n, FALSE) != 0;
    }

    // Client ids start at 1 and rise in order of arrival; last lives only on this thread, so it
    // needs no lock.
    void accept(Handle pipe) {
        Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event) return;
        ClientId last = 0;
        for (;;) {
            // Reaping happens once per loop, so a finished thread waits to be joined until the
            // next client comes or stop() joins them all.
            reap();
            // DisconnectNamedPipe resets the instance so the same handle can listen again; the 10
            // ms wait doubles as the check for stop.
            if (!waitForClient(pipe.get(), event.get())) {
                ::DisconnectNamedPipe(pipe.get());  // a client that came and went at once
                // Never spins on an instance that keeps failing.
                if (::WaitForSingleObject(stop_.get(), 10) == WAIT_OBJECT_0) return;
                continue;
            }
            // The slot is reserved under the lock before the thread starts; serve gives it back in
            // its cleanup.
            bool room = false;
            {
                std::lock_guard lock(mu_);
                if (active_ < options_.maxClients) {
                    ++active_;
                    room = true;
                }
            }
            if (room) {
                const ClientId id = ++last;
                std::lock_guard lock(mu_);
                // A serve thread may finish before this emplace returns; its id then waits in
                // finished_, and reap runs on this thread only after the emplace, so the entry is
                // there to find.
                threads_.emplace(id, std::thread([this, id, p = std::move(pipe)]() mutable { serve(id, std::move(p)); }));
            } else {
                // The write fits the pipe's buffer: the refusal costs this thread no wait.
                send(pipe.get(), event.get(), Dispatcher::refusal(busy()));
                pipe.reset();  // closed, not disconnected: the refusal stays readable
            }
            // The next instance; a failure (the system's resources) is tried again, never spun on.
            for (;;) {
                // The instance just handed over or closed leaves pipe empty; a new one without the
                // first-instance flag takes its place.
                if (auto next = instance(false)) {
                    pipe = std::move(*next);
                    break;
                }
                // A failed instance is retried every 100 ms until one is made or the server stops.
                if (::WaitForSingleObject(stop_.get(), 100) == WAIT_OBJECT_0) return;
            }
        }
    }

    // Joins the threads of connections that have ended.
    void reap() {
        // Threads are moved out under the lock and joined after it is released, so a join never
        // holds mu_ while clients() or other connections wait for it.
        std::vector<std::thread> done;
        {
            std::lock_guard lock(mu_);
            for (ClientId id : finished_) {
                auto it = threads_.find(id);
                if (it == threads_.end()) continue;
                done.push_back(std::move(it->second));
                threads_.erase(it);
            }
            finished_.clear();
        }
        for (auto& t : done) t.join();
    }

    // One whole message's body. Errors of kind "closed" and "stopped" leave nothing to answer.
    Result<std::string> read(HANDLE pipe, HANDLE event, bool first) {
        // The first message's deadline runs from the read's start, just after connecting; a later
        // message has none until its first byte arrives, so a connection may sit idle between
        // requests for any time.
        std::optional<Clock::time_point> deadline;
        if (first) deadline = Clock::now() + options_.messageLimit;
        std::string buf(4, '\0');
        std::size_t have = 0;
        for (;;) {
            // A full buffer is either the complete header (size 4), which frameSize turns into the
            // frame's size, or the complete frame, returned without its header; a length of 10
            // grows buf to 14, and once 14 bytes are in, 10 are returned.
            if (have == buf.size()) {
                if (have > 4) return buf.substr(4);
                auto size = frameSize(buf);
                // A zero length or one past kMaxMessageBytes fails with kind "protocol", which
                // serve answers with a refusal.
                if (!size) return std::unexpected(size.error());
                // With exactly four bytes frameSize always yields a value, so the double
                // dereference holds.
                buf.resize(**size);
            }
            DWORD n = 0;
            switch (transfer(pipe, event, stop_.get(), false, buf.data() + have, static_cast<DWORD>(buf.size() - have),
                             n, deadline)) {
            case Io::Done:
                break;
            case Io::Closed:
                return std::unexpected(Error("the client closed its pipe", "closed"));
            case Io::Stopped:
                return std::unexpected(Error("the service stops", "stopped"));
            case Io::TimedOut:
                return std::unexpected(Error("درخواست در زمان مقرر به سرویس اتصال نرسید", "timeout"));
            }
            // A read may move fewer bytes than asked; the loop keeps asking for the rest.
            have += n;
            // A message that has begun comes whole within the limit.
            if (!deadline) deadline = Clock::now() + options_.messageLimit;
        }
    }

    // The whole frame must go out within messageLimit of the call; any failure, stop included,
    // returns false.
    bool send(HANDLE pipe, HANDLE event, const Reply& reply) {
        std::string out = frame(writeReply(reply));
        const auto deadline = Clock::now() + options_.messageLimit;
        for (std::size_t sent = 0; sent < out.size();) {
            DWORD n = 0;
            if (transfer(pipe, event, stop_.get(), true, out.data() + sent, static_cast<DWORD>(out.size() - sent), n,
                         deadline) != Io::Done)
                return false;
            sent += n;
        }
        return true;
    }

    void serve(ClientId id, Handle pipe) {
        Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::optional<Caller> caller;
        // Without an event the loop never runs and the connection goes straight to cleanup.
        for (bool first = true; event; first = false) {
            auto body = read(pipe.get(), event.get(), first);
            if (!body) {
                // Only a timeout or a protocol error gets a refusal; a closed pipe or a stopping
                // service has no one to answer.
                if (body.error().kind() != "closed" && body.error().kind() != "stopped")
                    send(pipe.get(), event.get(), Dispatcher::refusal(body.error()));
                break;
            }
            // ImpersonateNamedPipeClient needs data read from the pipe first, which is why
            // identification waits for the first whole message.
            if (!caller) {
                auto who = options_.identify(pipe.get(), id);
                // An empty user counts as unidentified whether or not identify reported an error;
                // a reported error is wrapped into the refusal.
                if (!who || who->user.empty()) {
                    send(pipe.get(), event.get(),
                         Dispatcher::refusal(who ? Error("کاربر درخواست‌دهنده شناخته نشد", "refused")
                                                 : Error::wrap("کاربر درخواست‌دهنده شناخته نشد", who.error())));
                    break;
                }
                // caller is set only after countUser succeeded, so the cleanup below takes back a
                // count exactly when one was taken.
                if (!countUser(who->user)) {
                    send(pipe.get(), event.get(), Dispatcher::refusal(busy()));
                    break;
                }
                caller = std::move(*who);
            }
            // A refusal from the dispatcher is sent like any reply and the loop goes on; only a
            // failed send ends the connection.
            if (!send(pipe.get(), event.get(), dispatcher_.handle(id, *caller, *body))) break;
        }
        // The dispatcher hears of the end before the bookkeeping, so this client's tunnel ends
        // even when it broke off in the middle of a request.
        dispatcher_.clientGone(id);
        pipe.reset();  // closed, not disconnected: a refusal written last stays readable
        std::lock_guard lock(mu_);
        --active_;
        // Erasing at zero keeps perUser_ holding only users with live connections.
        if (caller && --perUser_[caller->user] == 0) perUser_.erase(caller->user);
        finished_.push_back(id);
    }

    // operator[] inserts 0 for a new user; with a bound of 4, counts 0 to 3 are raised and a fifth
    // connection at 4 is refused, and a bound of 0 refuses everyone without leaving a zero entry
    // behind.
    bool countUser(const std::string& user) {
        std::lock_guard lock(mu_);
        auto& n = perUser_[user];
        if (n >= options_.maxClientsPerUser) {
            if (n == 0) perUser_.erase(user);
            return false;
        }
        ++n;
        return true;
    }

    Dispatcher& dispatcher_;
    PipeServerOptions options_;
    PipeSecurity security_;
    Handle stop_;
    std::thread accepter_;
    mutable std::mutex mu_;
    std::size_t active_ = 0;
    std::map<std::string, std::size_t> perUser_;
    std::map<ClientId, std::thread> threads_;
    std::vector<ClientId> finished_;
};

}  // namespace

// Impersonates the client on this thread only long enough to open its token, reverts, then reads
// the user SID, the session id and enabled Administrators membership from the token.
Result<Caller> pipeClientIdentity(void* pipeHandle) {
    const HANDLE pipe = static_cast<HANDLE>(pipeHandle);
    if (!::ImpersonateNamedPipeClient(pipe)) return fail(systemError("ImpersonateNamedPipeClient"));
    HANDLE raw = nullptr;
    // Opened as the service: the client's rights play no part in reading its own token.
    const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
    // The open's error is kept before RevertToSelf can overwrite the thread's last error.
    const DWORD openError = ::GetLastError();
    // A thread that cannot stop acting as the client must not run on as it.
    if (!::RevertToSelf()) std::abort();
    if (!opened) return fail(systemError("OpenThreadToken", openError));
    Handle token(raw);

    Caller caller;
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    // The first call only asks for the size; a size of 0 means even that failed.
    std::string buf(size, '\0');
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size))
        return fail(systemError("GetTokenInformation(TokenUser)"));
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid, &text))
        return fail(systemError("ConvertSidToStringSid"));
    // The SID text becomes Caller::user, the key that Ownership and the per-user counts compare.
    caller.user = platform::win32::narrow(text);
    ::LocalFree(text);

    DWORD session = 0;
    if (!::GetTokenInformation(token.get(), TokenSessionId, &session, sizeof session, &size))
        return fail(systemError("GetTokenInformation(TokenSessionId)"));
    caller.session = session;

    // Enabled only: a filtered administrator's token (no elevation) holds the group for
    // denying alone.
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    BOOL member = FALSE;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize))
        return fail(systemError("CreateWellKnownSid"));
    // CheckTokenMembership is given the client's token, not the service thread's.
    if (!::CheckTokenMembership(token.get(), sid, &member)) return fail(systemError("CheckTokenMembership"));
    caller.administrator = member != FALSE;
    return caller;
}

// When start fails the server is destroyed here, and its stop() does nothing because no accepter
// was launched.
Result<std::unique_ptr<PipeServer>> startPipeServer(Dispatcher& dispatcher, PipeServerOptions options) {
    auto server = std::make_unique<Server>(dispatcher, std::move(options));
    if (auto started = server->start(); !started) return std::unexpected(started.error());
    return std::unique_ptr<PipeServer>(std::move(server));
}

}  // namespace zelnor::tunnelsvc
