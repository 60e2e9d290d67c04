#pragma once
// Where a program named without a folder is found: only in the absolute folders of PATH.
// An empty or relative entry (which the C library reads as the working folder) is
// skipped, so a program planted in whatever folder we were started from never runs.
#include <optional>
#include <string>

namespace zelnor::platform {

// `name` itself when it holds a '/', else the first executable regular file of that name
// in an absolute PATH folder; nothing when there is none. On Windows ".exe" is added to a
// name without an extension.
std::optional<std::string> findExecutable(const std::string& name);

}  // namespace zelnor::platform
