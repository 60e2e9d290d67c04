#pragma once
// The bootstrap cache: the last bootstrap answer read from the service, kept in a file
// of the current user so that the client still starts without the network. One
// process-wide reader/writer lock orders loads and saves.
#include <filesystem>
#include <string>

#include "base/error.h"
#include "json/json.h"

namespace zelnor::cache {

// <user data folder>/Zelnor/cache/bootstrap_cache.json, with its folder created.
Result<std::filesystem::path> getCacheFilePath();

// The file's whole text, read under the shared lock.
Result<std::string> readCacheText();
// Replaces the file with the text under the exclusive lock: written to a temporary
// file in the same folder, then renamed over the old one.
Result<void> writeCacheText(const std::string& text);

// Fills the record from the file. A failed read may leave it partly filled.
template <class T>
Result<void> LoadCache(T& into) {
    auto text = readCacheText();
    if (!text) return std::unexpected(text.error());
    return json::read(*text, into);
}

// Writes the record in the two-space layout, without a line break at the end.
template <class T>
Result<void> SaveCache(const T& value) {
    return writeCacheText(json::write(value, 2));
}

}  // namespace zelnor::cache
