#include "cache/cache.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "platform/files.h"
#include "platform/paths.h"

namespace zelnor::cache {
namespace {

namespace fs = std::filesystem;

std::shared_mutex& lock() {
    static std::shared_mutex mu;
    return mu;
}

}  // namespace

Result<fs::path> getCacheFilePath() {
    const fs::path folder = platform::userDataBase() / "Zelnor" / "cache";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("creating the cache folder " + folder.string() + ": " + ec.message());
    return folder / "bootstrap_cache.json";
}

Result<std::string> readCacheText() {
    std::shared_lock guard(lock());
    auto path = getCacheFilePath();
    if (!path) return std::unexpected(path.error());
    std::ifstream in(*path, std::ios::binary);
    if (!in) return fail("opening " + path->string() + ": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("reading " + path->string());
    return text;
}

Result<void> writeCacheText(const std::string& text) {
    std::unique_lock guard(lock());
    auto path = getCacheFilePath();
    if (!path) return std::unexpected(path.error());

    // A save cut off half-way leaves a stray temporary file, never a truncated cache.
    auto replaced = platform::replaceFile(*path, text);
    if (replaced) return {};
    const auto& f = replaced.error();
    using Step = platform::ReplaceFailure::Step;
    if (f.step == Step::Create) return fail("creating " + f.temp.string() + ": " + f.error.message());
    if (f.step == Step::Rename) return fail("replacing " + path->string() + ": " + f.error.message());
    return fail("writing " + f.temp.string());
}

}  // namespace zelnor::cache
