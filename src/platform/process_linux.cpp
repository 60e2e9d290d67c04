// The sweep of left-over processes, read from /proc.
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <malloc.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/fd_posix.h"

namespace zelnor::platform {
namespace {

struct ProcInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    unsigned long long started = 0;  // in clock ticks after boot: with the pid, names one process
};

// "pid (comm) state ppid ... starttime ...": comm may hold spaces and parentheses, so it runs
// to the last ')'. Readable whoever owns the process, dumpable or not.
bool readStat(pid_t pid, ProcInfo& info) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    std::vector<std::string> fields;  // from the state on: starttime is the 20th
    while (fields.size() < 20 && rest >> field) fields.push_back(field);
    if (fields.size() < 20) return false;
    info.pid = pid;
    info.ppid = static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10));
    info.started = std::strtoull(fields[19].c_str(), nullptr, 10);
    return true;
}

// The real user id, from the status file: the owner of /proc/<pid> is root for a process that
// is not dumpable (a program with file capabilities), whoever runs it.
bool realUid(pid_t pid, uid_t& uid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream in(line.substr(4));
        unsigned long v;
        if (!(in >> v)) return false;
        uid = static_cast<uid_t>(v);
        return true;
    }
    return false;
}

// The executable's path as the kernel keeps it; "" when unreadable (a process that is not
// dumpable hides it). A replaced or deleted file reads with " (deleted)", which no longer
// matches: such a process runs a file that is not ours any more.
std::string exePath(pid_t pid) {
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> argumentsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}

std::string canonicalText(const std::filesystem::path& p) {
    std::error_code ec;
    const auto canonical = std::filesystem::weakly_canonical(p, ec);
    return (ec ? p : canonical).string();
}

// Through a pidfd opened before the process is checked once more: a process id handed to
// another process in between is never hit.
void killProcess(const ProcInfo& p) {
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0)));
    const int openError = errno;
    ProcInfo now;
    if (!readStat(p.pid, now) || now.started != p.started) return;  // gone, or another one
    if (pidfd) {
        (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
        return;
    }
    if (openError == ENOSYS) ::kill(p.pid, SIGKILL);  // a kernel without pidfds
}

}  // namespace

void killProcessTreesAt(const std::vector<std::filesystem::path>& images,
                        const std::function<bool(const std::vector<std::string>& args)>& spare,
                        const std::function<bool(const std::vector<std::string>& args)>& claim) {
    std::set<std::string> wanted;
    for (const auto& image : images) {
        if (image.empty() || !image.is_absolute()) continue;
        wanted.insert(canonicalText(image));
    }
    if (wanted.empty()) return;
    const uid_t me = ::geteuid();
    const pid_t self = ::getpid();

    std::vector<ProcInfo> mine;
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end != '\0' || pid == self) continue;
            uid_t uid = 0;
            if (!realUid(static_cast<pid_t>(pid), uid) || uid != me) continue;
            ProcInfo info;
            if (readStat(static_cast<pid_t>(pid), info)) mine.push_back(info);
        }
        ::closedir(dir);
    }

    std::set<pid_t> doomed, spared;
    for (const auto& p : mine) {
        const std::string exe = exePath(p.pid);
        const auto args = argumentsOf(p.pid);
        bool ours = wanted.contains(exe);
        // Its executable hidden: ours only when it was started as one of our cores and its
        // arguments say so.
        if (exe.empty() && !args.empty() && std::filesystem::path(args[0]).is_absolute())
            ours = wanted.contains(canonicalText(args[0])) && claim && claim(args);
        if (!ours) continue;
        if (spare && spare(args)) spared.insert(p.pid);
        else doomed.insert(p.pid);
    }
    // With the processes they started, as the Windows sweep does; a spared one stays also
    // under one that is ended.
    // A child is younger than its parent: an older process under a reused parent id is not.
    std::map<pid_t, unsigned long long> started;
    for (const auto& p : mine) started[p.pid] = p.started;
    for (bool grew = !doomed.empty(); grew;) {
        grew = false;
        for (const auto& p : mine) {
            if (doomed.contains(p.ppid) && !spared.contains(p.pid) && p.started >= started[p.ppid] &&
                doomed.insert(p.pid).second)
                grew = true;
        }
    }
    for (const auto& p : mine) {
        if (doomed.contains(p.pid)) killProcess(p);
    }
}

void keepLargeBuffersForReuse() {
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace zelnor::platform
