#include "platform/core_files.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"

namespace zelnor::platform {
namespace {
std::string errnoText(int e) { return std::strerror(e); }
}  // namespace

Result<std::filesystem::path> privateFolder() {
    if (auto runtime = env("XDG_RUNTIME_DIR"); !runtime.empty()) {
        struct stat st {};
        if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::filesystem::path(runtime);
    }
    const std::filesystem::path folder = tempDir() / ("zelnor-" + std::to_string(::geteuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(folder.string() + ": " + errnoText(errno));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return fail(folder.string() + ": " + errnoText(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return fail(folder.string() + ": not a private folder of this user");
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return fail(folder.string() + ": " + errnoText(errno));
    return folder;
}

std::filesystem::path binariesFallbackBase() {
    auto base = userDataBase();
    return base.empty() ? tempDir() : base;  // no home folder at all: nothing better is left
}

Result<void> replaceFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    std::string temp = path.string() + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) return fail("open " + path.string() + ": " + errnoText(errno));
    auto abandon = [&](const std::string& what, int e) -> Result<void> {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(what + " " + path.string() + ": " + errnoText(e));
    };
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon("chmod", errno);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("write", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return fail("close " + path.string() + ": " + errnoText(e));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return fail("rename " + path.string() + ": " + errnoText(e));
    }
    return {};
}

std::string localTimeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

}  // namespace zelnor::platform
