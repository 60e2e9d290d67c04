// The lock is a flock on "<id>.lock": the kernel drops it when its holder dies, so a
// crashed instance never blocks the next start. The holder listens on "<id>.sock";
// both ends check that the peer runs as the same user.
#include "platform/single_instance.h"

#include "platform/core_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "json/json.h"
#include "platform/launch_message.h"
#include "platform/fd_posix.h"
#include "platform/paths.h"

namespace zelnor::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr char kAck = '\x06';

std::string sysError(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// The folder must be a real folder (not a link), ours, and closed to group and others.
Result<void> checkPrivateFolder(const std::filesystem::path& folder) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return fail(sysError(folder.string()));
    if (!S_ISDIR(st.st_mode)) return fail(folder.string() + " is not a folder");
    if (st.st_uid != ::geteuid()) return fail(folder.string() + " belongs to another user");
    if ((st.st_mode & 077) != 0) return fail(folder.string() + " is open to other users");
    return {};
}

Result<sockaddr_un> socketAddress(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof addr.sun_path) return fail(s + ": path too long for a socket");
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

bool peerIsSameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

void setTimeouts(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes its sending side; fails on a time-out or an oversized message.
bool readAll(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kMaxMessage) return false;
    }
}

// How long a later launch waits for the running instance: through a slow start-up (the
// lock taken, the window not yet serving) and through the moment an instance is ending.
constexpr auto kHandOverWait = 30s;

enum class Forwarded { Yes, NobodyListening };

// Hands `self` to the instance listening on socketPath. NobodyListening: no one is there,
// or it went away without taking the launch; the caller tries the lock again.
Result<Forwarded> forward(const std::filesystem::path& socketPath, const ForwardedLaunch& self,
                          std::chrono::steady_clock::time_point deadline) {
    auto addr = socketAddress(socketPath);
    if (!addr) return std::unexpected(addr.error());
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return fail(sysError("socket"));
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return Forwarded::NobodyListening;
        return fail(sysError("connect " + socketPath.string()));
    }
    // The arguments may carry a sign-in token: hand them only to our own user.
    if (!peerIsSameUser(sock.get())) return fail("the running instance belongs to another user");
    setTimeouts(sock.get(), 5s);
    LaunchMessage msg{self.arguments, self.workingDirectory};
    if (!writeAll(sock.get(), json::write(msg))) {
        if (errno == EPIPE || errno == ECONNRESET) return Forwarded::NobodyListening;
        return fail(sysError("send"));
    }
    ::shutdown(sock.get(), SHUT_WR);
    // A running instance still starting up takes the launch once it serves.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    setTimeouts(sock.get(), std::max(left, std::chrono::milliseconds(1)));
    char ack = 0;
    ssize_t n;
    do n = ::recv(sock.get(), &ack, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n == 1 && ack == kAck) return Forwarded::Yes;
    if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) return Forwarded::NobodyListening;
    return fail("the running instance did not confirm the launch");
}

class PosixInstanceLock final : public InstanceLock {
public:
    PosixInstanceLock(Fd lock, Fd listener, std::filesystem::path socketPath)
        : lock_(std::move(lock)), listener_(std::move(listener)), socketPath_(std::move(socketPath)) {}

    ~PosixInstanceLock() override { stop(); }  // the lock goes with lock_, last

    void serve(std::function<void(ForwardedLaunch)> handler) override {
        if (accepter_.joinable()) return;
        int pipefd[2];
        if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
        wakeRead_ = Fd(pipefd[0]);
        wakeWrite_ = Fd(pipefd[1]);
        handler_ = std::move(handler);
        worker_ = std::thread([this] { work(); });
        accepter_ = std::thread([this] { accept(); });
    }

    // Launches from now on find nobody listening and wait for the lock, so that they start
    // the next instance instead of being taken by one that is ending.
    void stop() override {
        if (accepter_.joinable()) {
            char c = 0;
            [[maybe_unused]] auto n = ::write(wakeWrite_.get(), &c, 1);
            accepter_.join();
        }
        if (listener_) {
            // Still holding the lock, so no newer instance owns this path yet. Launches still
            // waiting in the backlog are turned away with the listener and try again.
            ::unlink(socketPath_.c_str());
            listener_ = Fd();
        }
        if (worker_.joinable()) {
            {
                std::lock_guard lock(mu_);
                stopping_ = true;
            }
            cv_.notify_all();
            worker_.join();
        }
    }

private:
    void accept() {
        for (;;) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) continue;
            if (!peerIsSameUser(conn.get())) continue;
            setTimeouts(conn.get(), 2s);
            std::string text;
            if (!readAll(conn.get(), text)) continue;
            LaunchMessage msg;
            if (!json::read(text, msg)) continue;
            {
                std::lock_guard lock(mu_);
                queue_.push_back({std::move(msg.arguments), std::move(msg.working_directory)});
            }
            cv_.notify_one();
            writeAll(conn.get(), std::string_view(&kAck, 1));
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

    Fd lock_;
    Fd listener_;
    std::filesystem::path socketPath_;
    Fd wakeRead_, wakeWrite_;
    std::function<void(ForwardedLaunch)> handler_;
    std::thread accepter_, worker_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ForwardedLaunch> queue_;
    bool stopping_ = false;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> acquireInstance(const std::filesystem::path& folder, std::string_view id,
                                                      const ForwardedLaunch& self) {
    if (auto r = checkPrivateFolder(folder); !r) return std::unexpected(r.error());
    const auto lockPath = folder / (std::string(id) + ".lock");
    const auto socketPath = folder / (std::string(id) + ".sock");

    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return fail(sysError(lockPath.string()));
    // Either the lock is ours, or the launch goes to its holder; a holder that is just
    // starting or just ending is waited for, within a bound.
    const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return fail(sysError("flock " + lockPath.string()));
        auto forwarded = forward(socketPath, self, deadline);
        if (!forwarded) return std::unexpected(forwarded.error());
        if (*forwarded == Forwarded::Yes) return std::unique_ptr<InstanceLock>();
        if (std::chrono::steady_clock::now() > deadline)
            return fail("the running instance neither took the launch nor ended in time");
        std::this_thread::sleep_for(20ms);
    }

    auto addr = socketAddress(socketPath);
    if (!addr) return std::unexpected(addr.error());
    ::unlink(socketPath.c_str());  // left behind by an instance that died
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return fail(sysError("socket"));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return fail(sysError("bind " + socketPath.string()));
    ::chmod(socketPath.c_str(), 0600);
    if (::listen(listener.get(), 16) != 0) return fail(sysError("listen"));
    return std::make_unique<PosixInstanceLock>(std::move(lock), std::move(listener), socketPath);
}

Result<std::filesystem::path> instanceFolder() {
    // The same private folder as the core's configuration: a fixed name in the shared
    // temporary folder could be taken first by another user, and every launch would then
    // open a window of its own.
    return privateFolder();
}

}  // namespace zelnor::platform
