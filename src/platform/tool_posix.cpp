/*
 * Runs a short external tool on POSIX. The tool is found on the executable path and spawned in its
 * own process group, with standard input from /dev/null and output and error on one pipe. The pipe
 * and the child are then polled together until the child exits or the limit passes. Reading while
 * waiting keeps the child from stalling on a full pipe. At the limit the whole group is killed and
 * reaped; otherwise status 0 returns the output, and any other status returns an error with the
 * output's tail.
 */
#include "platform/tool.h"
#include "platform/tool_output.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/exec_path.h"
#include "platform/fd_posix.h"

extern char** environ;

namespace zelnor::platform {
namespace {

// Reads what the pipe holds now. False at end of file.
bool drain(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // Appends only what still fits under kMaxToolOutput: with 65,000 bytes held and 4,096
            // read, 536 are kept.
            out.append(buf, static_cast<std::size_t>(std::min<std::size_t>(n, kMaxToolOutput - std::min(kMaxToolOutput, out.size()))));
            continue;
        }
        // End of file: every holder of the write end has closed it.
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return true;  // EAGAIN: nothing more for now
    }
}

}  // namespace

Result<std::string> runTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    if (argv.empty() || argv[0].empty()) return fail("no tool given");
    const std::string& name = argv[0];

    int p[2];
    // The read end is non-blocking so drain stops at EAGAIN. Close-on-exec keeps both ends out of
    // other spawned programs, and the dup2 copies on 1 and 2 do not carry the flag.
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return fail(name + ": pipe: " + std::strerror(errno));
    Fd readEnd(p[0]), writeEnd(p[1]);
    // The child's end must block like any ordinary standard output.
    ::fcntl(writeEnd.get(), F_SETFL, ::fcntl(writeEnd.get(), F_GETFL) & ~O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    // In the child, closes every other inherited descriptor from 3 up.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // Its own process group, so that a kill after the limit also reaches what it started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    // The child starts with no signals blocked and these six at their default action, whatever
    // this process has set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    // posix_spawn takes non-const pointers; argv's strings live past the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Never through an empty or relative PATH entry: the working folder may be anyone's.
    const std::optional<std::string> program = findExecutable(name);
    pid_t pid = -1;
    // A program that cannot be found takes the same ENOENT path as a failed spawn, giving "not
    // found".
    const int rc = program ? ::posix_spawn(&pid, program->c_str(), &actions, &attr, args.data(), environ) : ENOENT;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(name + ": " + (rc == ENOENT ? std::string("not found") : std::strerror(rc)));
    // Only the child's copies of the write end remain, so end of file on the read end means they
    // are all closed.
    writeEnd.reset();

    const auto deadline = Clock::now() + limit;
    std::string out;
    bool open = true, exited = false;
    int status = 0;
    while (!exited && Clock::now() < deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (open) {
            pollfd pfd{readEnd.get(), POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 50)));
            open = drain(readEnd.get(), out);
        } else {
            // After end of file there is nothing to poll, so the loop checks for exit every 5 ms.
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(5)));
        }
        // WNOHANG returns the pid once the child has exited, reaping it and filling status.
        if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    }
    // Kills the group, then the child by its own pid. It then waits with no limit so no zombie is
    // left, and EINTR restarts the wait.
    if (!exited) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(name + ": no answer within " + std::to_string(limit.count()) + " ms; stopped");
    }
    // Whatever it wrote before exiting; a process it left behind may still hold the pipe.
    if (open) drain(readEnd.get(), out);

    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
    std::string message = WIFEXITED(status) ? name + ": exited with status " + std::to_string(WEXITSTATUS(status))
                                            : name + ": ended by signal " + std::to_string(WTERMSIG(status));
    if (auto t = toolOutputTail(out); !t.empty()) message += ": " + t;
    return fail(message);
}

}  // namespace zelnor::platform
