#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd_posix.h"
#include "platform/instance.h"

namespace zelnor::platform {

int currentProcessId() { return static_cast<int>(::getpid()); }

bool processAlive(int pid) {
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

struct FileLock::State {
    std::filesystem::path file;
    Fd fd;
};

FileLock::FileLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;  // closing the descriptor lets go

Result<FileLock> FileLock::take(const std::filesystem::path& file, bool wait, bool create) {
    // flock belongs to the open file, not the process: a second open here does not share it,
    // and closing another descriptor of the file does not let go of it.
    for (;;) {
        Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600));
        if (!fd) {
            if (errno == ENOENT && !create) return std::unexpected(Error(file.string() + ": absent", "absent"));
            return fail(file.string() + ": " + std::strerror(errno));
        }
        int r;
        while ((r = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
        }
        if (r != 0) {
            if (errno == EWOULDBLOCK) return std::unexpected(Error(file.string() + ": held", "held"));
            return fail(file.string() + ": " + std::strerror(errno));
        }
        // Still the file of that name? One removed while we waited is taken anew.
        struct stat held {}, named {};
        if (::fstat(fd.get(), &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            auto state = std::make_unique<State>();
            state->file = file;
            state->fd = std::move(fd);
            return FileLock(std::move(state));
        }
        if (!create && errno == ENOENT) return std::unexpected(Error(file.string() + ": absent", "absent"));
    }
}

void FileLock::removeFile() {
    if (!state_) return;
    // Removed while held: nobody takes it in between.
    ::unlink(state_->file.c_str());
    state_.reset();
}

bool lockHeld(const std::filesystem::path& file) {
    auto lock = FileLock::take(file, false, false);
    return !lock && lock.error().kind() != "absent";
}

}  // namespace zelnor::platform
