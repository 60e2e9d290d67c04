#pragma once
// Where the tunnel core's files go (written with replaceFile from platform/files.h).
#include <filesystem>
#include <string>

#include "base/error.h"

namespace zelnor::platform {

// A folder that only this user can read: $XDG_RUNTIME_DIR when it is absolute, a real
// folder of this user and closed to others; else <user data folder>/Zelnor/run (0700,
// created when missing; refused when another user owns it or it is a symbolic link);
// with no user data folder at all, a fresh folder of a random name in the temporary
// folder. On Windows a folder of ours under the per-user data folder whose access list
// lets in this user only.
Result<std::filesystem::path> privateFolder();

// Where the per-user "Zelnor" folder goes when LOCALAPPDATA is not set: the per-user
// data folder (on Windows the known Local AppData folder), never the shared /tmp, which
// would let another user plant the executable we run; empty (no binaries folder at all)
// when there is none.
std::filesystem::path binariesFallbackBase();

// The local time of day, "HH:MM:SS".
std::string localTimeOfDay();

}  // namespace zelnor::platform
