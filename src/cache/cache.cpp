#include "cache/cache.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>

#include "platform/paths.h"

namespace zelnor::cache {
namespace {

namespace fs = std::filesystem;

std::shared_mutex& lock() {
    static std::shared_mutex mu;
    return mu;
}

// A name that no other save, in this process or another, picks at the same time.
std::string temporaryName(const fs::path& file) {
    static std::mutex mu;
    static std::mt19937_64 random{std::random_device{}()};
    std::uint64_t n;
    {
        std::lock_guard g(mu);
        n = random();
    }
    std::ostringstream name;
    name << file.filename().string() << "." << std::hex << n << ".tmp";
    return name.str();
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
    const fs::path temp = path->parent_path() / temporaryName(*path);
    std::error_code ec;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::out | std::ios::noreplace);
        if (!out) return fail("creating " + temp.string() + ": " + std::strerror(errno));
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            fs::remove(temp, ec);
            return fail("writing " + temp.string());
        }
    }
    fs::rename(temp, *path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail("replacing " + path->string() + ": " + ec.message());
    }
    return {};
}

}  // namespace zelnor::cache
