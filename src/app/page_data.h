#pragma once
// Where the web view keeps the page's stored data (local storage holds the sign-in token).
#include <filesystem>

#include "base/error.h"

namespace zelnor {

// <user data folder>/<executable's file name> (without "-window": the window process's
// data is its program's), with its "cache" folder inside, both made
// private to the user (wider modes tightened). Fails when there is no user data folder or
// a folder cannot be made private; the shell then keeps nothing on disk.
Result<std::filesystem::path> preparePageDataFolder();

}  // namespace zelnor
