/*
 * Registers the executable on Linux as the default handler of the zelnor scheme through two files.
 * desktopPlaces finds the applications folder and mimeapps.list from the XDG variables.
 * desktopEntryText builds the entry with the executable's path escaped for its Exec line, and
 * withDefaultHandler rewrites the mimeapps.list text in memory. registerDesktopEntry writes the
 * entry first and then the list, each through replaceFile, and stops at the first step that fails.
 */
#include <fstream>
#include <iterator>
#include <vector>

#include "json/json.h"
#include "platform/desktop_entry.h"
#include "platform/files.h"
#include "protocol/deeplink.h"
#include "protocol/registration.h"
#include "platform/path_text.h"

namespace zelnor::protocol {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) { return platform::pathToUtf8(p); }

// One argument of an Exec line. A path that is not UTF-8 or holds a control character
// is refused rather than escaped.
Result<std::string> execArgument(std::string_view arg) {
    if (!json::isValidUtf8(arg)) return fail("the path is not valid UTF-8");
    for (char c : arg) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return fail("the path holds a control character");
    }
    return platform::desktopExecArgument(arg);
}

// xdgFolder, failing when neither the variable nor the home folder is known.
Result<fs::path> requiredXdgFolder(const char* name, const char* fallback) {
    const fs::path p = platform::xdgFolder(name, fallback);
    if (p.empty()) return fail(std::string("neither ") + name + " nor the home folder is known");
    return p;
}

// Written beside the old file and renamed over it, so that no reader sees half of it.
Result<void> replaceFile(const fs::path& file, const std::string& text) {
    auto replaced = platform::replaceFile(file, text);
    if (replaced) return {};
    const auto& f = replaced.error();
    using Step = platform::ReplaceFailure::Step;
    if (f.step == Step::Create) return fail("creating " + utf8(f.temp));
    if (f.step == Step::Rename) return fail("replacing " + utf8(file) + ": " + f.error.message());
    // Any step other than Create or Rename is reported as a failed write of the temporary file.
    // Only a rename failure carries the system's message.
    return fail("writing " + utf8(f.temp));
}

std::string_view trim(std::string_view s) {
    // Only space, tab and CR count as blanks. CR is trimmed so that CRLF lines, split on '\n'
    // alone, still compare equal to the group header.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

Result<DesktopPlaces> desktopPlaces() {
    auto data = requiredXdgFolder("XDG_DATA_HOME", ".local/share");
    if (!data) return std::unexpected(data.error());
    auto config = requiredXdgFolder("XDG_CONFIG_HOME", ".config");
    if (!config) return std::unexpected(config.error());
    return DesktopPlaces{*data / "applications", *config / "mimeapps.list"};
}

Result<std::string> desktopEntryText(const fs::path& executable) {
    auto exec = execArgument(utf8(executable));
    if (!exec) return fail("the executable's path cannot be written into a desktop entry", exec.error());
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Zelnor\n"
           "Exec=" + *exec + " %u\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=x-scheme-handler/" + std::string(kScheme) + ";\n";
}

std::string withDefaultHandler(std::string_view mimeapps, std::string_view mimeType, std::string_view desktopId) {
    const std::string group = "[Default Applications]";
    const std::string entry = std::string(mimeType) + "=" + std::string(desktopId);

    std::vector<std::string_view> lines;
    // Lines are split on '\n', and a final newline yields no empty last line. So "a\n" gives one
    // line, and the rebuilt text ends with exactly one newline.
    for (std::size_t start = 0; start < mimeapps.size();) {
        std::size_t end = mimeapps.find('\n', start);
        if (end == std::string_view::npos) end = mimeapps.size();
        lines.push_back(mimeapps.substr(start, end - start));
        start = end + 1;
    }

    std::vector<std::string> out;
    bool inDefaults = false;
    bool firstDefaults = false;
    std::ptrdiff_t insertAt = -1;  // after the last entry of the first defaults group
    for (std::string_view line : lines) {
        const std::string_view t = trim(line);
        if (t.starts_with("[")) {
            inDefaults = t == group;
            // Only the first [Default Applications] group receives the new entry. Stale lines for
            // mimeType are still dropped from every such group.
            firstDefaults = inDefaults && insertAt < 0;
            out.emplace_back(line);
            if (firstDefaults) insertAt = static_cast<std::ptrdiff_t>(out.size());
            continue;
        }
        if (inDefaults) {
            const std::size_t eq = t.find('=');
            // The key is trimmed but compared to mimeType exactly, case included.
            if (eq != std::string_view::npos && trim(t.substr(0, eq)) == mimeType) continue;  // replaced below
            // The +1 counts this line, which is appended just below, so insertAt ends up after the
            // group's last non-empty line and any trailing blank lines stay after the new entry.
            // Example: a header, "x=a.desktop", a blank line and then another group give insertAt
            // 2, so the entry lands between x and the blank.
            if (firstDefaults && !t.empty()) insertAt = static_cast<std::ptrdiff_t>(out.size()) + 1;
        }
        out.emplace_back(line);
    }
    if (insertAt >= 0) {
        out.insert(out.begin() + insertAt, entry);
    } else {
        // With no defaults group, one blank line separates the old text from the new group. Empty
        // input gives just the header and the entry.
        if (!out.empty() && !trim(out.back()).empty()) out.emplace_back();
        out.push_back(group);
        out.push_back(entry);
    }
    std::string text;
    for (const auto& l : out) text += l + "\n";
    return text;
}

Result<void> registerDesktopEntry(const DesktopPlaces& places, const fs::path& executable) {
    // The entry text is built before anything on disk is touched, so an unusable path changes
    // neither file.
    auto entry = desktopEntryText(executable);
    if (!entry) return std::unexpected(entry.error());

    std::error_code ec;
    fs::create_directories(places.applications, ec);
    if (ec) return fail("creating " + utf8(places.applications) + ": " + ec.message());
    if (auto r = replaceFile(places.applications / kDesktopId, *entry); !r) return r;

    // A mimeapps.list that is a link (kept with the user's other settings, say) stays one.
    fs::path list = places.mimeapps;
    if (fs::is_symlink(list, ec)) {
        // When the link cannot be resolved, the link's own path is kept.
        if (auto target = fs::canonical(list, ec); !ec) list = target;
    }
    std::string old;
    // A missing list is not an error: old stays empty and a new list is written. Reading is
    // binary, so CR bytes reach trim unchanged.
    if (fs::exists(list, ec)) {
        std::ifstream in(list, std::ios::binary);
        if (!in) return fail("reading " + utf8(list));
        old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return fail("reading " + utf8(list));
    } else if (ec) {
        return fail("reading " + utf8(list) + ": " + ec.message());
    }
    // This is the parent of the resolved target, which differs from the config folder when the
    // list is a link.
    fs::create_directories(list.parent_path(), ec);
    if (ec) return fail("creating " + utf8(list.parent_path()) + ": " + ec.message());
    return replaceFile(list, withDefaultHandler(old, "x-scheme-handler/" + std::string(kScheme), kDesktopId));
}

}  // namespace zelnor::protocol
