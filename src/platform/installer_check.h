#pragma once
// A downloaded installer of a newer Zelnor, checked before it runs: a valid Authenticode
// signature made with the certificate this build pins, and a version record newer than the
// running program. It is held open against writes from the check until it is started, so
// what runs is what was checked.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace zelnor::platform {

struct InstallerCheck {
    std::string signerSha256;    // the signing certificate's SHA-256 thumbprint, hex (":" and spaces allowed)
    std::string runningVersion;  // the installer's version record must be newer than this
};

class CheckedInstaller {
public:
    virtual ~CheckedInstaller() = default;
    virtual const std::string& version() const = 0;  // from its version record, "a.b.c.d"
    // Starts it with these arguments (the file itself, no search, no shell); the hold ends once it runs.
    virtual Result<void> start(const std::vector<std::string>& arguments) = 0;
};

// Fails (kind "update") with a sentence for the user and the technical cause as details.
Result<std::unique_ptr<CheckedInstaller>> checkInstaller(const std::filesystem::path& file, const InstallerCheck& check);

// Whether this system installs updates itself (else the download page opens in the browser).
#ifdef _WIN32
inline constexpr bool kInstallsUpdates = true;
#else
inline constexpr bool kInstallsUpdates = false;
#endif

}  // namespace zelnor::platform
