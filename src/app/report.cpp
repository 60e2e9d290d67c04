/*
 * Builds, redacts and saves problem reports. redact copies the text and masks it in a fixed order:
 * listed secret values, listed phone numbers, key and pattern based secrets, any remaining mobile
 * numbers, then the home folder. render joins sections and passes the whole text through redact,
 * and save names the file from timeText. StateRing is a mutex-guarded bounded queue of tunnel
 * state changes that drops the oldest.
 */
#include "app/report.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>

#include "platform/files.h"

namespace zelnor::report {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    // The search resumes after the inserted text, so a replacement that itself contains the
    // searched text is not matched again and the loop ends.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// The home folder as a whole path segment only: "/home/ali" in "/home/ali/x", not in "/home/alireza".
void replaceHome(std::string& text, std::string_view home) {
    while (home.size() > 1 && (home.back() == '/' || home.back() == '\\')) home.remove_suffix(1);
    // After trailing separators are trimmed, a one-character home such as "/" is skipped, as it
    // would match nearly every path.
    if (home.size() < 2) return;
    for (std::size_t at = text.find(home); at != std::string::npos; at = text.find(home, at + 1)) {
        const std::size_t end = at + home.size();
        const char next = end < text.size() ? text[end] : '\0';
        // A following letter, digit, '_', '-', '.' or non-ASCII byte means a longer folder name,
        // so that occurrence is left as it is.
        if (std::isalnum(static_cast<unsigned char>(next)) || next == '_' || next == '-' || next == '.' ||
            static_cast<unsigned char>(next) >= 0x80)
            continue;
        text.replace(at, home.size(), "~");
    }
}

// Keeps only the digits, all but the last two starred: "0912 123 4567" has 11 digits and becomes
// "*********67".
std::string maskDigits(std::string_view number) {
    std::string out;
    std::size_t digits = std::count_if(number.begin(), number.end(), isDigit);
    for (char c : number) {
        if (!isDigit(c)) continue;
        out += digits-- > 2 ? '*' : c;
    }
    return out;
}

// Iranian mobile numbers in any of their usual forms (09.., 9.., 989.., +989.., 00989..),
// not inside a longer run of digits.
void maskPhones(std::string& text) {
    // Group 1 takes the start or one non-digit before the number, and the lookahead refuses a
    // digit after it, so a number inside a longer digit run is not masked.
    static const std::regex phone(R"((^|[^0-9])((?:\+98|0098|98|0)?9[0-9]{9})(?![0-9]))");
    std::string out;
    auto begin = text.cbegin();
    std::smatch m;
    while (std::regex_search(begin, text.cend(), m, phone)) {
        // Text up to the number, including group 1's character, is kept; only group 2 is masked,
        // and the search resumes right after it.
        out.append(begin, m[2].first);
        out += maskDigits(std::string_view(&*m[2].first, static_cast<std::size_t>(m[2].length())));
        begin = m[2].second;
    }
    out.append(begin, text.cend());
    text = std::move(out);
}

void maskPatterns(std::string& text) {
    // Matches a JSON string member whose key contains password, secret, token or authorization in
    // any case and hides only its value, escaped quotes included: "access_token":"abc" becomes
    // "access_token":"[hidden]".
    static const std::regex keyed(
        R"re(("[A-Za-z_]*(?:password|secret|token|authorization)[A-Za-z_]*"\s*:\s*")((?:[^"\\]|\\.)*)")re",
        std::regex::icase);
    static const std::regex bearer(R"((Bearer\s+)[^\s"]+)", std::regex::icase);
    static const std::regex query(R"(([?&](?:token|password|secret|auth)=)[^&\s"]+)", std::regex::icase);
    static const std::regex userinfo(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/@\s"]+@)");
    const std::string hidden(kHidden);
    text = std::regex_replace(text, keyed, "$1" + hidden + "\"");
    text = std::regex_replace(text, bearer, "$1" + hidden);
    text = std::regex_replace(text, query, "$1" + hidden);
    text = std::regex_replace(text, userinfo, "$1" + hidden + "@");
}

}  // namespace

std::string redact(std::string_view input, const Secrets& secrets) {
    std::string text(input);
    std::vector<std::string> values;
    for (const std::string& v : secrets.values) {
        if (v.size() >= 4 && v != kHidden) values.push_back(v);  // shorter ones would hide ordinary text
    }
    // Longest first, so a value containing a shorter one is hidden whole: with "abcdef" and "abcd"
    // listed, the shorter first would leave "[hidden]ef".
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const std::string& v : values) replaceAll(text, v, kHidden);
    for (const std::string& p : secrets.phones) {
        // A listed phone is replaced by its masked digits, so its separators go too; one with
        // fewer than four digits is left alone.
        if (std::count_if(p.begin(), p.end(), isDigit) >= 4) replaceAll(text, p, maskDigits(p));
    }
    maskPatterns(text);
    maskPhones(text);
    replaceHome(text, secrets.home);
    // A home written with backslashes is also tried with forward slashes, so paths using either
    // separator are matched.
    if (secrets.home.find('\\') != std::string::npos) {
        std::string slashed = secrets.home;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        replaceHome(text, slashed);
    }
    return text;
}

void StateRing::add(std::string state, std::string cause) {
    std::lock_guard lock(mu_);
    // Entries beyond capacity are dropped from the front; with capacity 0 the ring stays empty.
    entries_.push_back({std::chrono::system_clock::now(), std::move(state), std::move(cause)});
    while (entries_.size() > capacity_) entries_.pop_front();
}

std::vector<StateChange> StateRing::entries() const {
    std::lock_guard lock(mu_);
    // A copy is returned under the lock, so callers read it without holding mu_.
    return {entries_.begin(), entries_.end()};
}

std::string timeText(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // floor rather than a cast keeps times before the epoch on the right day and second.
    const auto secs = floor<seconds>(at);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d UTC", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

std::string render(std::span<const Section> sections, const Secrets& secrets) {
    std::string text;
    for (const Section& s : sections) {
        // Sections are separated by a blank line, and one with no lines shows "(none)".
        if (!text.empty()) text += "\n";
        text += "== " + s.title + " ==\n";
        if (s.lines.empty()) text += "(none)\n";
        for (const std::string& line : s.lines) text += line + "\n";
    }
    return redact(text, secrets);
}

Result<Saved> save(std::string_view text, const std::filesystem::path& preferred,
                   const std::filesystem::path& fallback, std::chrono::system_clock::time_point at) {
    // The first 19 characters drop " UTC"; spaces and colons become dashes, giving
    // YYYY-MM-DD-HH-MM-SS, which contains no colon, a character Windows file names cannot hold.
    std::string stamp = timeText(at).substr(0, 19);  // "YYYY-MM-DD HH:MM:SS"
    std::replace(stamp.begin(), stamp.end(), ' ', '-');
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    const std::filesystem::path name = "zelnor-report-" + stamp + ".txt";
    std::string why;
    std::error_code ec;
    // The preferred folder is used only if it already is a directory; a failed write there keeps
    // its reason for the message given when there is no fallback.
    if (!preferred.empty() && std::filesystem::is_directory(preferred, ec)) {
        auto r = platform::replaceFile(preferred / name, text, 0600);
        if (r) return Saved{preferred / name, false};
        why = r.error().toError().message();
    }
    if (fallback.empty()) return fail("no folder for the report" + (why.empty() ? "" : ": " + why));
    // The fallback folder is made private before writing; Saved.fallback then tells the caller
    // that the preferred folder was not used.
    if (auto made = platform::makePrivateFolder(fallback); !made) return std::unexpected(made.error());
    auto r = platform::replaceFile(fallback / name, text, 0600);
    if (!r) return std::unexpected(r.error().toError());
    return Saved{fallback / name, true};
}

}  // namespace zelnor::report
