#include "cache/cache.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/path_text.h"

namespace zelnor::cache {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeyBytes = 32;
constexpr unsigned kPrivateFile = 0600;

std::shared_mutex& lock() {
    static std::shared_mutex mu;
    return mu;
}

fs::path cacheFolder() { return platform::userDataBase() / "Zelnor" / "cache"; }

Result<std::string> readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("opening " + platform::pathToUtf8(path) + ": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("reading " + platform::pathToUtf8(path));
    return text;
}

// The hashing key: read from its file, or made and stored there on first use. Two
// clients making it at once may each hash with their own; the loser's cached answer
// then simply does not match until the next save.
Result<std::string> tagKey(const fs::path& folder) {
    static std::mutex made;
    std::lock_guard guard(made);
    const fs::path file = folder / "token.key";
    if (auto key = readWhole(file); key && key->size() == kKeyBytes) return *key;
    auto key = platform::randomBytes(kKeyBytes);
    if (!key) return fail("making the cache key", key.error());
    if (auto r = platform::replaceFile(file, *key, kPrivateFile); !r) return fail("storing the cache key", r.error().toError());
    return *key;
}

}  // namespace

Result<fs::path> getCacheFilePath() {
    const fs::path folder = cacheFolder();
    // The account data is the user's alone: both levels private, wider modes tightened.
    for (const fs::path& f : {folder.parent_path(), folder}) {
        if (auto r = platform::makePrivateFolder(f); !r)
            return fail("creating the cache folder " + platform::pathToUtf8(folder) + ": " + r.error().message());
    }
    return folder / "bootstrap_cache.json";
}

Result<std::string> readCacheText() {
    std::shared_lock guard(lock());
    auto path = getCacheFilePath();
    if (!path) return std::unexpected(path.error());
    return readWhole(*path);
}

Result<void> writeCacheText(const std::string& text) {
    std::unique_lock guard(lock());
    auto path = getCacheFilePath();
    if (!path) return std::unexpected(path.error());

    // A save cut off half-way leaves a stray temporary file, never a truncated cache.
    auto replaced = platform::replaceFile(*path, text, kPrivateFile);
    if (replaced) return {};
    const auto& f = replaced.error();
    using Step = platform::ReplaceFailure::Step;
    if (f.step == Step::Create) return fail("creating " + platform::pathToUtf8(f.temp) + ": " + f.error.message());
    if (f.step == Step::Rename) return fail("replacing " + platform::pathToUtf8(*path) + ": " + f.error.message());
    return fail("writing " + platform::pathToUtf8(f.temp));
}

bool usableToken(std::string_view token) {
    if (token.empty()) return false;
    for (unsigned char c : token) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

Result<std::string> tokenTag(std::string_view token) {
    if (!usableToken(token)) return fail("no cached answer for an empty token or one with control characters");
    auto path = getCacheFilePath();
    if (!path) return std::unexpected(path.error());
    auto key = tagKey(path->parent_path());
    if (!key) return std::unexpected(key.error());
    return toHex(hmacSha256(*key, token));
}

}  // namespace zelnor::cache
