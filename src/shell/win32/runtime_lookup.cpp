/*
 * Reads the runtime's registry entries and decides whether a usable runtime is installed.
 * findInstalledRuntime checks the machine-wide hive and then the per-user hive. For each, it reads
 * the version through readString, parses it with parseRuntimeVersion and, if the version meets
 * kMinimumRuntime, looks for the runtime DLL in candidate folders through the caller's fileExists
 * callback. Both the registry and the file test come from the caller, so the lookup reads no
 * system state of its own.
 */
#include "shell/win32/runtime_lookup.h"

#include <vector>

namespace zelnor::win32 {
namespace {

std::optional<std::string> readString(platform::Registry& registry, platform::Hive hive, const std::string& path,
                                      const std::string& name) {
    // Every read goes through the 32-bit registry view, whichever hive is asked.
    auto key = registry.open(hive, path, platform::access::Read | kRegistry32BitView);
    if (!key) return std::nullopt;
    auto value = (*key)->getString(name);
    // An empty value counts as absent, the same as a missing key or name.
    if (!value || value->empty()) return std::nullopt;
    return *value;
}

// Trailing slashes are stripped so the "\\" appended by the caller never doubles: "C:\\rt\\"
// becomes "C:\\rt".
std::string withoutTrailingSeparators(std::string s) {
    while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
    return s;
}

}  // namespace

std::optional<RuntimeVersion> parseRuntimeVersion(std::string_view text) {
    if (auto sp = text.find(' '); sp != std::string_view::npos) text = text.substr(0, sp);
    RuntimeVersion v{};
    std::size_t part = 0;
    bool digit = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            // Digits are accumulated in 64 bits so that overflow is caught before narrowing:
            // "4294967295" (0xFFFFFFFF) fits, while "4294967296" returns nullopt.
            const std::uint64_t next = std::uint64_t{v[part]} * 10 + static_cast<unsigned>(c - '0');
            if (next > 0xFFFFFFFFu) return std::nullopt;
            v[part] = static_cast<std::uint32_t>(next);
            digit = true;
        } else if (c == '.' && digit && part < 3) {
            ++part;
            digit = false;
        } else {
            return std::nullopt;
        }
    }
    // Exactly four non-empty parts are required: "1.2.3" stops at part 2, and "1.2.3." ends with
    // no digit. An all-zero version is refused.
    if (part != 3 || !digit || v == RuntimeVersion{}) return std::nullopt;
    return v;
}

RuntimeLookup findInstalledRuntime(platform::Registry& registry,
                                   const std::function<bool(const std::string& path)>& fileExists) {
    const std::string base = "SOFTWARE\\Microsoft\\EdgeUpdate\\";
    const std::string clients = base + "Clients\\" + std::string(kRuntimeProductKey);
    const std::string state = base + "ClientState\\" + std::string(kRuntimeProductKey);
    RuntimeLookup result;
    for (platform::Hive hive : {platform::Hive::LocalMachine, platform::Hive::CurrentUser}) {
        const auto pv = readString(registry, hive, clients, "pv");
        const auto version = pv ? parseRuntimeVersion(*pv) : std::nullopt;
        if (!version) continue;
        if (*version < kMinimumRuntime) {
            // Only the first too-old version is kept, and only while nothing better is recorded. A
            // later hive that yields a DLL still returns Found.
            if (result.state == RuntimeLookup::State::Missing) result = {RuntimeLookup::State::TooOld, "", *pv};
            continue;
        }
        std::vector<std::string> folders;
        // The ClientState "EBWebView" folder is tried before the Clients "location" plus version
        // folder.
        if (auto f = readString(registry, hive, state, "EBWebView")) folders.push_back(withoutTrailingSeparators(*f));
        if (auto f = readString(registry, hive, clients, "location"))
            folders.push_back(withoutTrailingSeparators(*f) + "\\" + *pv);
        for (const std::string& folder : folders) {
            const std::string dll = folder + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
            // The first existing DLL wins at once. A new-enough version with no DLL on disk leaves
            // the result as Missing, or as TooOld from an earlier hive.
            if (fileExists(dll)) return {RuntimeLookup::State::Found, dll, *pv};
        }
    }
    return result;
}

}  // namespace zelnor::win32
