#pragma once
// Fetching a newer Zelnor installer: https only, a size cap, a folder of its own. What it
// fetches is checked by platform::checkInstaller before anything runs.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/http.h"

namespace zelnor::update {

struct Download {
    std::string url;                 // from the service's latest answer, never from the page
    std::filesystem::path folder;    // made private to this user; the file goes inside
    std::size_t maxBytes = std::size_t{256} << 20;
    std::shared_ptr<const std::atomic<bool>> cancel;
    std::function<void(std::size_t received, std::size_t total)> progress;  // total 0: not announced
    // Tests on loopback only: a plain http address is taken too.
    bool allowPlainHttp = false;
};

// The file's name in the folder; never taken from the address.
inline constexpr const char* kInstallerName = "Zelnor-update-setup.exe";

// The downloaded file's path. A failure (kind "cancelled" when cancel was set) leaves no file.
Result<std::filesystem::path> fetch(const Download& how);

// The folder for the next download: a new one under `base`, whose earlier downloads are removed first.
Result<std::filesystem::path> freshFolder(const std::filesystem::path& base);

}  // namespace zelnor::update
