#include "core/core_version.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "platform/exec_path.h"
#include "platform/path_text.h"
#include "platform/tool.h"

namespace zelnor::core {
namespace {

// Digits up to a non-digit; nullopt without any or past a sane size.
std::optional<int> number(std::string_view& s) {
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 6 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n == 0 || (n < s.size() && s[n] >= '0' && s[n] <= '9')) return std::nullopt;
    s.remove_prefix(n);
    return v;
}

struct FileKey {
    std::string path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type::rep mtime = 0;
    auto operator<=>(const FileKey&) const = default;
};

std::mutex cacheMu;
std::map<FileKey, CoreVersion>& cache() {
    static auto* c = new std::map<FileKey, CoreVersion>;  // lives as long as the process
    return *c;
}

}  // namespace

CoreVersion parseCoreVersion(std::string_view output) {
    constexpr std::string_view prefix = "sing-box version ";
    const auto eol = output.find_first_of("\r\n");
    std::string_view line = output.substr(0, eol);
    if (!line.starts_with(prefix)) return {};
    line.remove_prefix(prefix.size());
    std::string_view rest = line;
    CoreVersion v;
    auto major = number(rest);
    if (!major || rest.empty() || rest.front() != '.') return {};
    rest.remove_prefix(1);
    auto minor = number(rest);
    if (!minor) return {};
    std::optional<int> patch = 0;
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        patch = number(rest);
        if (!patch) return {};
    }
    if (*major == 0 && *minor == 0) return {};
    // A pre-release or build tag may follow ("-alpha.2", "+dev"), up to the first space.
    const std::string_view tail = rest.substr(0, rest.find(' '));
    if (tail.size() > 40 || (!tail.empty() && tail.front() != '-' && tail.front() != '+')) return {};
    for (char c : tail) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                        c == '-' || c == '+';
        if (!ok) return {};
    }
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    v.text = std::string(line.substr(0, line.size() - rest.size() + tail.size()));
    return v;
}

CoreVersion readCoreVersion(const std::string& path, const VersionRunner& run, std::chrono::milliseconds limit) {
    // The file itself decides the key: a bare name is the file PATH finds.
    std::filesystem::path file = platform::pathFromUtf8(path);
    if (!file.has_parent_path()) {
        if (auto found = platform::findExecutable(path)) file = platform::pathFromUtf8(*found);
    }
    std::error_code ec;
    FileKey key{platform::pathToUtf8(file), std::filesystem::file_size(file, ec), 0};
    const bool keyed = !ec;
    if (keyed) key.mtime = std::filesystem::last_write_time(file, ec).time_since_epoch().count();
    // One read at a time: a second caller for the same file waits and takes the first one's answer.
    std::lock_guard lock(cacheMu);
    if (keyed && !ec) {
        if (auto it = cache().find(key); it != cache().end()) return it->second;
    }
    const auto out = run ? run({path, "version"}, limit) : platform::runTool({path, "version"}, limit);
    CoreVersion v = out ? parseCoreVersion(*out) : CoreVersion{};
    if (!out)
        v.failure = out.error().message();
    else if (!v.known())
        v.failure = "not a release: \"" + out->substr(0, std::min<std::size_t>(out->find_first_of("\r\n"), 80)) + "\"";
    // Only an answer is remembered: a core that hung or failed may answer next time.
    if (keyed && !ec && v.known()) cache()[key] = v;
    return v;
}

}  // namespace zelnor::core
