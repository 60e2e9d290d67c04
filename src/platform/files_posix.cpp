/*
 * Replaces a file whole by writing a hidden, randomly named temporary file beside it and renaming
 * that over it. Each failure records its step and removes the temporary file on the way out.
 * makePrivateFolder creates the folder, then inspects whatever is there without following links.
 * It checks type and owner before narrowing the mode.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_posix.h"

namespace zelnor::platform {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// Hidden, and random enough that no other writer, in this process or another, picks it
// at the same time (creation is exclusive all the same).
std::filesystem::path temporaryPath(const std::filesystem::path& path) {
    // One generator per thread, seeded once, so threads need no lock.
    thread_local std::mt19937_64 random{std::random_device{}()};
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random()));
    // "/a/conf.json" becomes "/a/.conf.json.<16 hex digits>.tmp"; being in the same folder keeps
    // the rename within one filesystem.
    return path.parent_path() / ("." + path.filename().string() + "." + hex + ".tmp");
}

}  // namespace

Error ReplaceFailure::toError() const {
    // Indexed by Step, so the order must match the enum's.
    static constexpr const char* verbs[] = {"open", "chmod", "write", "close", "rename"};
    return Error(std::string(verbs[static_cast<int>(step)]) + " " + path.string() + ": " + error.message());
}

std::expected<void, ReplaceFailure> replaceFile(const std::filesystem::path& path, std::string_view bytes,
                                                std::optional<unsigned> mode) {
    using Step = ReplaceFailure::Step;
    std::filesystem::path temp;
    Fd fd;
    for (int attempt = 1; !fd; ++attempt) {
        temp = temporaryPath(path);
        // With a mode the file starts at 0600, unreadable by others until fchmod sets the bits
        // asked for. O_EXCL with O_NOFOLLOW refuses any existing name, a link included.
        fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? 0600 : 0666));
        // A taken name is retried with a new one, up to 100 attempts.
        if (!fd && (errno != EEXIST || attempt == 100))
            return std::unexpected(ReplaceFailure{Step::Create, path, temp, lastError()});
    }
    // errno is read before unlink can change it.
    auto abandon = [&](Step step) {
        ReplaceFailure failure{step, path, temp, lastError()};
        ::unlink(temp.c_str());
        return std::unexpected(std::move(failure));
    };

    if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode)) != 0) return abandon(Step::Chmod);
    // Loops over short writes; EINTR is retried.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(Step::Write);
        }
        done += static_cast<std::size_t>(n);
    }
    // Released first so Fd does not close it again; a failing close counts, since it can report a
    // deferred write error.
    if (::close(fd.release()) != 0) return abandon(Step::Close);
    if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(Step::Rename);
    return {};
}

Result<void> makePrivateFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    // Errors are ignored here; mkdir below reports a missing parent.
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    // An existing entry is accepted here and checked next.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(folder.string() + ": " + lastError().message());
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return fail(folder.string() + ": " + lastError().message());
    // lstat does not follow links, so a link at `folder` fails the directory test.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return fail(folder.string() + ": not a folder of this user");
    // Only group or other bits trigger chmod: 0755 becomes 0700, 0700 is left as it is.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return fail(folder.string() + ": " + lastError().message());
    return {};
}

}  // namespace zelnor::platform
