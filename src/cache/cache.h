#pragma once
// The bootstrap cache: the last bootstrap answer read from the service, kept in a file
// of the current user so that the client still starts without the network. One
// process-wide reader/writer lock orders loads and saves.
//
// The file and its folders are private to the user. An answer saved for a token carries a
// keyed hash of that token (never the token): it is answered again only for the same
// token, so another sign-in, or none, never gets the account that was cached.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sha256.h"
#include "json/json.h"

namespace zelnor::cache {

// The member that carries the token's keyed hash.
inline constexpr std::string_view kTokenTagKey = "token_hmac";

// <user data folder>/Zelnor/cache/bootstrap_cache.json, with its folders created private.
Result<std::filesystem::path> getCacheFilePath();

// The file's whole text, read under the shared lock.
Result<std::string> readCacheText();
// Replaces the file with the text under the exclusive lock: written to a temporary
// file in the same folder (mode 0600), then renamed over the old one.
Result<void> writeCacheText(const std::string& text);

// Whether a token may own a cached answer: non-empty, without control characters.
bool usableToken(std::string_view token);
// HMAC-SHA256 of the token, in hexadecimal, under a random key kept in a private file
// beside the cache (made on first use). Fails for a token that usableToken refuses.
Result<std::string> tokenTag(std::string_view token);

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

// Fills the record from the file only when it was saved for `token`.
template <class T>
Result<void> LoadCache(T& into, std::string_view token) {
    auto tag = tokenTag(token);
    if (!tag) return std::unexpected(tag.error());
    auto text = readCacheText();
    if (!text) return std::unexpected(text.error());
    auto v = json::parse(*text);
    if (!v) return std::unexpected(v.error());
    if (!v->is_object()) return fail("the cache holds no record");
    const auto saved = v->find(kTokenTagKey);
    if (saved == v->end() || !saved->is_string() ||
        !constantTimeEqual(saved->template get_ref<const std::string&>(), *tag))
        return fail("the cache was saved for another sign-in");
    return json::readValue(*v, into);
}

// Writes the record with the keyed hash of `token` first; without one when the token
// cannot own a cached answer (nobody signed in), so that it is never answered offline.
template <class T>
Result<void> SaveCache(const T& value, std::string_view token) {
    if (!usableToken(token)) return SaveCache(value);
    auto tag = tokenTag(token);
    if (!tag) return std::unexpected(tag.error());
    json::Writer w(2);
    w.beginObject();
    w.key(kTokenTagKey);
    w.string(*tag);
    json::writeFields(w, value);
    w.endObject();
    return writeCacheText(w.take());
}

}  // namespace zelnor::cache
