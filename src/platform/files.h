#pragma once
// Files replaced whole: a reader sees the old file or the new one, never half of one.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace zelnor::platform {

// Where replaceFile stopped. The temporary file is removed again by then (only a crash
// part-way leaves one behind, and never a cut-off file at `path`).
struct ReplaceFailure {
    enum class Step { Create, Chmod, Write, Close, Rename };
    Step step;
    std::filesystem::path path;  // the file being replaced
    std::filesystem::path temp;  // the temporary file beside it
    std::error_code error;

    // "<open|chmod|write|close|rename> <path>: <reason>"
    Error toError() const;
};

// Writes `bytes` to a new file of a unique name in the folder of `path`, then renames it
// over `path`. The new file is created exclusively and never through a link, and a
// symbolic link at `path` is replaced, not followed. With `mode` the file gets exactly
// those permission bits; without, those of any new file (0666 less the umask).
std::expected<void, ReplaceFailure> replaceFile(const std::filesystem::path& path, std::string_view bytes,
                                                std::optional<unsigned> mode = std::nullopt);

// Creates `folder` and any missing parents, then makes `folder` itself private to this
// user (mode 0700; on Windows an explicit access list for the user only), tightening an
// existing wider one. Refused when `folder` is a link or belongs to another user.
Result<void> makePrivateFolder(const std::filesystem::path& folder);

}  // namespace zelnor::platform
