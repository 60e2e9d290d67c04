/*
 * Checks and repairs UTF-8, measures nesting, looks up members ignoring ASCII case, and writes
 * JSON text. The Writer keeps one element count per open array or object. element() uses those
 * counts to place commas and indentation, and pendingKey_ keeps a key's value on the key's line.
 * quoted() copies runs of plain bytes at once and escapes the rest.
 */
#include "json/json.h"

#include <charconv>
#include <cstring>

namespace zelnor::json {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not
// start one (overlong forms, surrogates and code points past U+10FFFF are invalid).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    // left counts s[i] itself and is checked before any later byte is read, so a sequence cut off
    // at the end reads as invalid.
    const std::size_t left = s.size() - i;
    auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, so two-byte leads begin at 0xC2.
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char c1 = b(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
        return cont(i + 1) && cont(i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char c1 = b(i + 1);
        if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
        if (c == 0xF4 && c1 >= 0x90) return 0;  // past U+10FFFF
        return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    // Lone continuation bytes 0x80 to 0xBF and leads 0xF5 to 0xFF land here.
    return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

const char* kindName(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return "boolean";
        case Value::value_t::string: return "string";
        case Value::value_t::array: return "array";
        case Value::value_t::object: return "object";
        case Value::value_t::number_float: return "number with a fraction or exponent";
        // Both integer kinds, and any remaining type, read as "number".
        default: return "number";
    }
}

}  // namespace

bool asciiEqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Only A to Z are folded; bytes at or above 0x80 must match exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::uint64_t word;
        // memcpy avoids any alignment need; the mask keeps each byte's high bit, so zero means
        // eight ASCII bytes, e.g. "abcdefgh" passes in one step.
        if (s.size() - i >= 8 && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) {
            i += 8;  // eight ASCII bytes
            continue;
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8SequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string sanitizeUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8SequenceLength(s, i);
        // Each bad byte is replaced on its own: a trailing E2 82 fails as a cut-off three-byte
        // lead, then 82 fails as a lone continuation byte, giving two U+FFFD.
        if (n == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    return out;
}

bool nestedDeeperThan(const Value& v, std::size_t limit) {
    // Iterative: the value to judge may be too deep for recursion.
    std::vector<std::pair<const Value*, std::size_t>> pending{{&v, 1}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        // Scalars are skipped before the limit test. With limit 1, [1] gives false because 1 sits
        // at depth 2 but is a scalar, while [[]] gives true.
        if (!value->is_structured()) continue;
        if (depth > limit) return true;
        for (const auto& e : *value) pending.emplace_back(&e, depth + 1);
    }
    return false;
}

const Value* findMember(const Value& object, std::string_view key) {
    // get_ref requires `object` to hold a JSON object.
    const auto& obj = object.get_ref<const Value::object_t&>();
    if (auto it = obj.find(key); it != obj.end()) return &it->second;
    // Reached only without an exact key; map order makes the first case-equal key in byte order
    // win.
    for (const auto& [k, v] : obj) {
        if (asciiEqualFold(k, key)) return &v;
    }
    return nullptr;
}

Error typeError(std::string_view what, const Value& got) {
    // For example, a string expected and 5 found gives "expected string, got number".
    return Error(std::string("expected ") + std::string(what) + ", got " + kindName(got));
}

// ---------- Writer ----------

void Writer::newline(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void Writer::element() {
    if (pendingKey_) {  // the value of a key just written
        pendingKey_ = false;
        return;
    }
    if (counts_.empty()) return;
    // Post-increment: the first element of a level sees 0 and gets no comma. The newline depth is
    // the level inside the container.
    if (counts_.back()++ > 0) out_ += ',';
    if (indent_) newline(counts_.size());
}

void Writer::close(char c) {
    // An empty container closes right after its opener, as {} or [], even when indented.
    const bool empty = counts_.back() == 0;
    counts_.pop_back();
    // After the pop, the size is the outer level, so the closer lines up with the line that opened
    // it.
    if (indent_ && !empty) newline(counts_.size());
    out_ += c;
}

void Writer::integer(std::int64_t v) {
    element();
    char buf[24];
    // 24 bytes hold the longest int64, INT64_MIN with 20 characters, so to_chars cannot run short.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, p);
}

void Writer::quoted(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out_ += '"';
    std::size_t run = 0;  // start of the pending run of bytes copied as they are
    std::size_t i = 0;
    auto flush = [&] {
        out_.append(s.data() + run, i - run);
    };
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8SequenceLength(s, i);
            // E2 80 A8 and E2 80 A9 are U+2028 and U+2029; masking 0xFE matches both third bytes.
            if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
                flush();
                out_ += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 3;
                run = i;
            } else if (n == 0) {
                flush();
                out_ += kReplacement;
                ++i;
                run = i;
            } else {
                // A valid sequence stays in the pending run and is copied later by flush().
                i += n;
            }
            continue;
        }
        flush();
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            default:
                out_ += "\\u00";
                out_ += hex[c >> 4];
                out_ += hex[c & 0xF];
        }
        ++i;
        run = i;
    }
    flush();
    out_ += '"';
}

void Writer::value(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded: null(); break;
        case Value::value_t::boolean: boolean(v.get<bool>()); break;
        case Value::value_t::string: string(v.get_ref<const std::string&>()); break;
        case Value::value_t::number_integer: integer(v.get<std::int64_t>()); break;
        case Value::value_t::number_unsigned: {
            // These kinds bypass integer() and string(), so they call element() themselves for the
            // comma and indent.
            element();
            // integer() takes int64 only; to_string keeps the digits of values above INT64_MAX.
            out_ += std::to_string(v.get<std::uint64_t>());
            break;
        }
        case Value::value_t::number_float: {
            element();
            out_ += v.dump();
            break;
        }
        case Value::value_t::array:
            beginArray();
            for (const auto& e : v) value(e);
            endArray();
            break;
        case Value::value_t::object:
            beginObject();  // nlohmann's object is a std::map: keys already in byte order
            for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
                key(k);
                value(e);
            }
            endObject();
            break;
        // Binary values have no JSON form here and are written as null, like discarded ones.
        case Value::value_t::binary: null(); break;
    }
}

}  // namespace zelnor::json
