#include "platform/process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/exec_path.h"
#include "platform/fd_posix.h"

#ifdef __linux__
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

extern char** environ;

namespace zelnor::platform {

std::string_view executableSuffix() { return ""; }

namespace {

std::string errnoText(int e) { return std::strerror(e); }

class PipeStream : public OutputStream {
public:
    explicit PipeStream(Fd fd) : fd_(std::move(fd)) {}
    std::ptrdiff_t read(char* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer, size);
            if (n >= 0) return n;
            if (errno != EINTR) return -1;
        }
    }

private:
    Fd fd_;
};

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* d = sigdescr_np(WTERMSIG(status));
        return std::string("signal: ") + (d ? d : std::to_string(WTERMSIG(status)).c_str());
    }
    return "ended with status " + std::to_string(status);
}

#ifdef __linux__
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// The keeper: a forked copy of this process without an exec, so it keeps no capabilities of
// the child's and its tie to us cannot be cleared. The parent-death signal alone does not
// hold: the exec of a program with file capabilities clears it. The keeper watches this
// process and the child through their pidfds, ends the child when this process has gone, and
// ends itself when the child has. Only system calls after fork.
pid_t startKeeper(int childPidfd) {
    const int self = pidfdOpen(::getpid());
    if (self < 0) return -1;
    const pid_t keeper = ::fork();
    if (keeper == 0) {
        // The two descriptors to 0 and 1, everything else closed: nothing of ours (locks,
        // pipes, sockets) lives on in the keeper.
        const int a = ::fcntl(self, F_DUPFD, 10), b = ::fcntl(childPidfd, F_DUPFD, 10);
        if (a < 0 || b < 0 || ::dup2(a, 0) < 0 || ::dup2(b, 1) < 0) {
            pidfdSignal(childPidfd, SIGKILL);
            ::_exit(1);
        }
        ::close_range(2, ~0U, 0);
        ::prctl(PR_SET_NAME, "zelnor-keeper");
        // None of our handlers runs in here.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (;;) {
            pollfd fds[2] = {{0, POLLIN, 0}, {1, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                pidfdSignal(1, SIGKILL);
                ::_exit(1);
            }
            if (fds[1].revents) ::_exit(0);  // the child has ended
            if (fds[0].revents) {            // we have: the child goes too
                pidfdSignal(1, SIGKILL);
                ::_exit(0);
            }
        }
    }
    ::close(self);
    return keeper;
}
#endif

class PosixChild : public ChildProcess {
public:
    PosixChild(pid_t pid, Fd out, Fd err, Fd pidfd, pid_t keeper)
        : pid_(pid), pidfd_(std::move(pidfd)), keeper_(keeper) {
        if (out) out_ = std::make_unique<PipeStream>(std::move(out));
        if (err) err_ = std::make_unique<PipeStream>(std::move(err));
    }
    ~PosixChild() override {
        std::lock_guard lock(mu_);
        if (!reaped_) {  // nobody waited: do not leave a zombie behind
            signal(SIGKILL);
            int status;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reapKeeper();
        }
    }
    long long id() const override { return pid_; }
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
        if (!reaped_) signal(SIGKILL);
    }
    std::string wait() override {
        // Wait without reaping first, so that kill() (which checks reaped_ under mu_) can
        // never signal a process id that has been handed to somebody else.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(mu_);
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        const int e = errno;
        reapKeeper();  // it ends as soon as the child has
        if (r < 0) return "wait: " + errnoText(e);
        return describeStatus(status);
    }

private:
    void signal(int sig) {
#ifdef __linux__
        if (pidfd_ && pidfdSignal(pidfd_.get(), sig) == 0) return;
#endif
        ::kill(pid_, sig);
    }
    void reapKeeper() {
        if (keeper_ <= 0) return;
        int status;
        while (::waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
        }
        keeper_ = -1;
    }

    const pid_t pid_;
    Fd pidfd_;
    pid_t keeper_;
    std::mutex mu_;
    bool reaped_ = false;
    std::unique_ptr<OutputStream> out_, err_;
};

// A bare name through PATH; empty and relative entries (the current folder) are skipped.
// Only async-signal-safe calls between fork and exec.
[[noreturn]] void execChild(const char* path, char* const* argv, int in, int out, int err, int status, bool endWithClient,
                            pid_t parent) {
#ifdef __linux__
    // Fires when the spawning thread ends: launches run on the long-lived spawner thread,
    // which ends only with the process.
    if (endWithClient) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    }
#else
    (void)endWithClient;
    (void)parent;
#endif
    // Move the three sources above 2 first, so that none is overwritten by another's dup2.
    const int src[3] = {::fcntl(in, F_DUPFD_CLOEXEC, 3), ::fcntl(out, F_DUPFD_CLOEXEC, 3),
                        ::fcntl(err, F_DUPFD_CLOEXEC, 3)};
    for (int i = 0; i < 3; ++i) {
        if (src[i] < 0 || ::dup2(src[i], i) < 0) {
            const int e = errno;
            (void)!::write(status, &e, sizeof e);
            ::_exit(127);
        }
    }
#ifdef __linux__
    // Descriptors that other threads opened without close-on-exec stay with us.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (::sigaction(sig, nullptr, &sa) == 0 && !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(sig, &dfl, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, environ);
    const int e = errno;
    (void)!::write(status, &e, sizeof e);
    ::_exit(127);
}

Result<std::shared_ptr<ChildProcess>> launchHere(const LaunchOptions& o) {
    const std::string given = o.program.string();
    std::string path = given;
    if (given.find('/') == std::string::npos) {
        auto found = findExecutable(given);
        if (!found) return fail("exec: \"" + given + "\": executable file not found in $PATH");
        path = *found;
    }

    std::vector<std::string> args;
    args.reserve(o.args.size() + 1);
    args.push_back(given);
    args.insert(args.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in) return fail("open /dev/null: " + errnoText(errno));
    auto outputPipe = [&](Fd& readEnd) -> Fd {
        int p[2];
        if (o.captureOutput && ::pipe2(p, O_CLOEXEC) == 0) {
            readEnd = Fd(p[0]);
            return Fd(p[1]);
        }
        return Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));  // not collected
    };
    Fd outR, errR;
    Fd outW = outputPipe(outR);
    Fd errW = outputPipe(errR);
    if (!outW || !errW) return fail("open /dev/null: " + errnoText(errno));
    int sp[2];
    if (::pipe2(sp, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
    Fd statusR(sp[0]), statusW(sp[1]);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return fail("fork: " + errnoText(errno));
    if (pid == 0)
        execChild(path.c_str(), argv.data(), in.get(), outW.get(), errW.get(), statusW.get(), o.endWithClient, parent);

    statusW.reset();
    outW.reset();
    errW.reset();
    int childErrno = 0;
    ssize_t n;
    while ((n = ::read(statusR.get(), &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
    }
    if (n > 0) {  // exec failed: the child has exited already
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail("fork/exec " + path + ": " + errnoText(childErrno));
    }
    Fd pidfd;
    pid_t keeper = -1;
#ifdef __linux__
    // Opened by the parent before anything can reap the child: it names this child only.
    pidfd = Fd(pidfdOpen(pid));  // close-on-exec by itself
    if (pidfd && o.endWithClient) keeper = startKeeper(pidfd.get());
#endif
    return std::make_shared<PosixChild>(pid, std::move(outR), std::move(errR), std::move(pidfd), keeper);
}

// The one thread that starts children, so that a child's death signal is tied to the
// life of the process rather than to a short-lived caller thread.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* s = new Spawner;  // never destroyed: the thread runs until the process ends
        return *s;
    }

    Result<std::shared_ptr<ChildProcess>> launch(const LaunchOptions& o) {
        auto job = std::make_shared<std::packaged_task<Result<std::shared_ptr<ChildProcess>>()>>(
            [&o] { return launchHere(o); });
        auto result = job->get_future();
        {
            std::lock_guard lock(mu_);
            jobs_.push_back([job] { (*job)(); });
        }
        cv_.notify_one();
        return result.get();
    }

private:
    Spawner() {
        std::thread([this] { loop(); }).detach();
    }
    [[noreturn]] void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

}  // namespace

Result<std::shared_ptr<ChildProcess>> launch(const LaunchOptions& options) {
    return Spawner::instance().launch(options);
}

}  // namespace zelnor::platform
