#pragma once
// The user's folders and the executable's own path.
#include <filesystem>
#include <string>

#include "base/error.h"

namespace zelnor::platform {

// The value of an environment variable, "" when unset.
std::string env(const char* name);

// The user's home folder, "" when it cannot be found.
std::filesystem::path homeDir();

// The per-user data folder: LOCALAPPDATA, else APPDATA when set, else (Windows)
// home\AppData\Local or (elsewhere) $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path userDataBase();

// The user's Downloads folder (Windows: the known folder; elsewhere XDG_DOWNLOAD_DIR of
// user-dirs.dirs, else ~/Downloads), "" when none can be named. It may not exist.
std::filesystem::path downloadsDir();

// The user's temporary folder.
std::filesystem::path tempDir();

// Full path of the running executable.
Result<std::filesystem::path> executablePath();

}  // namespace zelnor::platform
