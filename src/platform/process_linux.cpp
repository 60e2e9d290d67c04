// The sweep of left-over processes, read from /proc.
#include "platform/process.h"

#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zelnor::platform {
namespace {

struct ProcInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    std::string comm;
};

// "pid (comm) state ppid ...": comm may hold spaces and parentheses, so it runs to the last ')'.
bool readStat(pid_t pid, ProcInfo& info) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    info.pid = pid;
    info.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    char state;
    long ppid;
    if (!(rest >> state >> ppid)) return false;
    info.ppid = static_cast<pid_t>(ppid);
    return true;
}

// The executable's path as the kernel keeps it; "" when unreadable. A replaced or
// deleted file reads with " (deleted)", which no longer matches: such a process runs a
// file that is not ours any more.
std::string exePath(pid_t pid) {
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

namespace {
std::vector<std::string> argumentsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}
}  // namespace

void killProcessTreesAt(const std::vector<std::filesystem::path>& images,
                        const std::function<bool(const std::vector<std::string>& args)>& spare) {
    std::set<std::string> wanted;
    for (const auto& image : images) {
        if (image.empty() || !image.is_absolute()) continue;
        std::error_code ec;
        const auto canonical = std::filesystem::weakly_canonical(image, ec);
        wanted.insert((ec ? image : canonical).string());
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
            struct stat st {};
            const std::string path = std::string("/proc/") + e->d_name;
            if (::stat(path.c_str(), &st) != 0 || st.st_uid != me) continue;
            ProcInfo info;
            if (readStat(static_cast<pid_t>(pid), info)) mine.push_back(std::move(info));
        }
        ::closedir(dir);
    }

    std::set<pid_t> doomed, spared;
    for (const auto& p : mine) {
        if (!wanted.contains(exePath(p.pid))) continue;
        if (spare && spare(argumentsOf(p.pid))) spared.insert(p.pid);
        else doomed.insert(p.pid);
    }
    // With the processes they started, as the Windows sweep does; a spared one stays also
    // under one that is ended.
    for (bool grew = !doomed.empty(); grew;) {
        grew = false;
        for (const auto& p : mine) {
            if (doomed.contains(p.ppid) && !spared.contains(p.pid) && doomed.insert(p.pid).second) grew = true;
        }
    }
    for (pid_t pid : doomed) ::kill(pid, SIGKILL);
}

}  // namespace zelnor::platform
