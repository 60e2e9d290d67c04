#pragma once
// The release of the tunnel core, read from `sing-box version` once per core file.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelnor::core {

// The oldest release the client writes a document for: port hopping and rule actions
// arrived in 1.11.
inline constexpr int kOldestMinor = 11;
inline constexpr const char* kOldestRelease = "1.11.0";

struct CoreVersion {
    int major = 0;  // 0: not read (no answer, garbage)
    int minor = 0;
    int patch = 0;
    std::string text;  // "1.12.24", "1.14.0-alpha.2"; empty when not read
    std::string failure;  // why it was not read (the run's error, or the answer's first line)

    bool known() const { return major > 0 || minor > 0; }
    bool tooOld() const { return known() && (major < 1 || (major == 1 && minor < kOldestMinor)); }
    // "1.14.0" without a pre-release tag; empty when not read.
    std::string number() const {
        return known() ? std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) : "";
    }
};

// The release named on the first line of `sing-box version` ("sing-box version 1.12.24");
// nothing known for any other text.
CoreVersion parseCoreVersion(std::string_view output);

using VersionRunner =
    std::function<Result<std::string>(const std::vector<std::string>& argv, std::chrono::milliseconds limit)>;

// How long the version read may take: a core that hangs is given up and taken as unknown.
inline constexpr std::chrono::milliseconds kVersionLimit{5000};

// The release of the core file at `path`, run as `<path> version` within `limit` (a bare
// name is found through PATH). Remembered per file by its size and modification time, so a
// core replaced in between is read again; safe from several threads at once.
CoreVersion readCoreVersion(const std::string& path, const VersionRunner& run = {},
                            std::chrono::milliseconds limit = kVersionLimit);

}  // namespace zelnor::core
