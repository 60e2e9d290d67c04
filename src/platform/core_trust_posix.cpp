#include <sys/stat.h>
#include <unistd.h>

#include "platform/core_trust.h"

namespace zelnor::platform {
namespace {
// Empty when fine, else why not.
std::string judge(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};  // absent: launching it says so
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return p.string() + ": belongs to another user";
    if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid()))
        return p.string() + ": others may write to it";
    return {};
}
}  // namespace

Result<void> trustedExecutable(const std::string& path) {
    const std::filesystem::path exe(path);
    // A bare or relative name would be found through PATH or the working folder.
    if (!exe.is_absolute()) return fail(path + ": not a full path");
    for (const auto& p : {exe.parent_path(), exe}) {
        if (auto why = judge(p); !why.empty()) return fail(why);
    }
    return {};
}

bool ownedByUs(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

}  // namespace zelnor::platform
