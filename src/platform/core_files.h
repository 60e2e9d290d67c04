#pragma once
// Where the tunnel core's files go (written with replaceFile from platform/files.h).
#include <filesystem>
#include <string>

#include "base/error.h"

namespace zelnor::platform {

// A folder that only this user can read: $XDG_RUNTIME_DIR, else a 0700 folder of ours
// under the temporary folder (created when missing; refused when another user owns it
// or it is a symbolic link). On Windows a folder of ours under the per-user data folder
// whose access list lets in this user only.
Result<std::filesystem::path> privateFolder();

// Where the per-user "Zelnor" folder goes when LOCALAPPDATA is not set: the per-user
// data folder (on Windows the known Local AppData folder), never the shared /tmp, which
// would let another user plant the executable we run.
std::filesystem::path binariesFallbackBase();

// The local time of day, "HH:MM:SS".
std::string localTimeOfDay();

}  // namespace zelnor::platform
