#pragma once
// A page call's answer on the channel from the application process to its window process:
//   {"t":"reply","id":N,"ok":true,"value":<the result's JSON>}   or   {"t":"reply","id":N,"ok":false,"error":S}
// The result goes into the line as the JSON it is, not as a string: the window process takes its text out
// without parsing or unescaping it, and the page parses it once. Large answers (the catalogue) cost one write
// and one parse.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/methods.h"
#include "json/json.h"

namespace zelnor::shell {

inline std::string replyLine(std::int64_t id, const CallResult& r) {
    json::Writer w;
    w.reserve((r ? r->size() : r.error().message.size()) + 48);
    w.beginObject();
    w.key("t");
    w.string("reply");
    w.key("id");
    w.integer(id);
    w.key("ok");
    w.boolean(r.has_value());
    if (r) {
        w.key("value");
        w.raw(*r);
    } else {
        w.key("error");
        w.string(r.error().message);
    }
    w.endObject();
    return w.take();
}

struct ReplyLine {
    std::int64_t id = 0;
    bool ok = false;
    std::string_view value;  // when ok: the result's JSON text, inside the line
    std::string error;       // otherwise
};

// Reads a line replyLine wrote; nullopt for any other line.
inline std::optional<ReplyLine> readReplyLine(std::string_view line) {
    constexpr std::string_view head = R"({"t":"reply","id":)";
    if (!line.starts_with(head) || !line.ends_with('}')) return std::nullopt;
    ReplyLine reply;
    const char* end = line.data() + line.size();
    auto [at, ec] = std::from_chars(line.data() + head.size(), end, reply.id);
    if (ec != std::errc{}) return std::nullopt;
    std::string_view rest(at, static_cast<std::size_t>(end - at));
    constexpr std::string_view okHead = R"(,"ok":true,"value":)";
    if (rest.starts_with(okHead)) {
        reply.ok = true;
        reply.value = rest.substr(okHead.size(), rest.size() - okHead.size() - 1);
        if (reply.value.empty()) return std::nullopt;
        return reply;
    }
    // A failure's text is short: read as JSON.
    constexpr std::string_view failedHead = R"(,"ok":false,"error":)";
    if (!rest.starts_with(failedHead)) return std::nullopt;
    auto text = json::parse(rest.substr(failedHead.size(), rest.size() - failedHead.size() - 1));
    if (!text || !text->is_string()) return std::nullopt;
    reply.error = text->get<std::string>();
    return reply;
}

}  // namespace zelnor::shell
