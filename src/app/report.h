#pragma once
// The problem report a user sends to support: what happened and on what machine, never a
// secret. Plain UTF-8 text: the user can read what it holds before sending it, and it pastes
// into a support chat as it is.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelnor::report {

inline constexpr std::string_view kHidden = "[hidden]";

struct Secrets {
    std::vector<std::string> values;  // replaced wherever they appear (token, tunnel password, control secret)
    std::vector<std::string> phones;  // kept as their last two digits
    std::string home;                 // the user's home folder, replaced by "~"
};

// `text` with the secrets replaced, and what looks like one without being listed: values of
// password, secret and token keys, bearer credentials, the user part of an address, and
// Iranian mobile numbers (kept as their last two digits).
std::string redact(std::string_view text, const Secrets& secrets);

// The tunnel's latest state changes, with when and why; the oldest go first.
struct StateChange {
    std::chrono::system_clock::time_point at;
    std::string state;
    std::string cause;
};
class StateRing {
public:
    explicit StateRing(std::size_t capacity = 64) : capacity_(capacity) {}
    void add(std::string state, std::string cause);
    std::vector<StateChange> entries() const;

private:
    mutable std::mutex mu_;
    std::size_t capacity_;
    std::deque<StateChange> entries_;
};

struct Section {
    std::string title;
    std::vector<std::string> lines;
};
// The sections as text, redacted as a whole once more.
std::string render(std::span<const Section> sections, const Secrets& secrets);

// "2026-12-17 09:30:05 UTC"
std::string timeText(std::chrono::system_clock::time_point at);

struct Saved {
    std::filesystem::path path;
    bool fallback = false;  // the preferred folder could not take it
};
// Writes the report as zelnor-report-<date>-<time>.txt (readable by the user alone) into
// `preferred`, else into `fallback` (created when missing).
Result<Saved> save(std::string_view text, const std::filesystem::path& preferred,
                   const std::filesystem::path& fallback, std::chrono::system_clock::time_point at);

}  // namespace zelnor::report
