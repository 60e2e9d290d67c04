#pragma once
// Whether a file may be trusted as ours: the tunnel core we run, a configuration we remove.
#include <filesystem>
#include <string>

#include "base/error.h"

namespace zelnor::platform {

// Refuses an executable that another user could have planted or replaced: its folder or the
// file writable by others (or by a group not the user's own), or owned by another user than
// this one or the system's; and a bare or relative name, which PATH or the working folder
// would decide. On Windows the access lists say it: owned by the user (or SYSTEM, the
// Administrators, TrustedInstaller), and nobody else allowed to write, delete or re-permit.
Result<void> trustedExecutable(const std::string& path);

// Whether the file (not followed if a link) belongs to this user.
bool ownedByUs(const std::filesystem::path& path);

}  // namespace zelnor::platform
