// The document parser: JSON text straight into a value, in one pass. Bootstrap answers with
// thousands of servers go through here on every start, so it reads a string's plain bytes a
// word at a time and builds each member in place.
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json.h"
#include "json/scan.h"

namespace zelnor::json {
namespace {

using namespace scan;

// A byte-order mark is allowed before the value.
const char* pastMark(const char* p, const char* end) {
    // All three bytes must be present; shorter text comes back unchanged, so a partial mark
    // reaches value() and fails there as an unexpected character.
    return end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0 ? p + 3 : p;
}

// Holds a position p_ inside [begin_, end_) and moves it forward as it reads. Every reading method
// returns false after fail() or deep(), and error() then builds the message from why_ or tooDeep_.
// TextCursor builds a short-lived Parser at its saved position for each call and copies p_ back
// only when the call succeeds.
class Parser {
public:
    // begin_ serves only for error offsets; p_ may start anywhere inside, which is how TextCursor
    // resumes.
    Parser(const char* begin, const char* p, const char* end) : begin_(begin), p_(p), end_(end) {}

    // One value at depth 0 followed by nothing but whitespace; "1 2" reads the 1 and then fails
    // with "text after the value".
    Result<Value> document() {
        p_ = pastMark(p_, end_);
        Value v;
        if (!value(v, 0) || !atEnd()) return std::unexpected(error());
        return v;
    }

    const char* at() const { return p_; }
    Error error() const {
        // deep() sets no why_, so depth is tested first and its message carries no offset.
        if (tooDeep_) return Error("invalid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels");
        // The offset counts into the text handed to the Parser, which is the sanitized copy when
        // the input was not valid UTF-8.
        return Error("invalid JSON: " + std::string(why_) + " at byte " + std::to_string(p_ - begin_));
    }
    char peek() {
        skipSpace();
        // End of text reads as '\0', which no caller's test for a quote or bracket accepts.
        return p_ < end_ ? *p_ : '\0';
    }
    bool atEnd() {
        skipSpace();
        // fail() returns false, so why_ is set only when something other than whitespace remains.
        return p_ == end_ || fail("text after the value");
    }

    // `depth`: how deep the value's container is (0 for the whole text).
    bool value(Value& out, std::size_t depth) {
        skipSpace();
        if (p_ == end_) return fail("unexpected end");
        switch (*p_) {
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case '"': {
                std::string s;
                if (!string(&s)) return false;
                // out is assigned only after the whole string has been read.
                out = std::move(s);
                return true;
            }
            case 't': return literal("true", out, true);
            case 'f': return literal("false", out, false);
            case 'n': return literal("null", out, nullptr);
            default:
                // A leading '+' or '.' is no JSON number and ends up as an unexpected character.
                if (*p_ == '-' || isDigit(*p_)) return number(out);
                return fail("unexpected character");
        }
    }

    // Checks the next value and passes over it, building nothing of it.
    bool skip(std::size_t depth) {
        skipSpace();
        if (p_ == end_) return fail("unexpected end");
        switch (*p_) {
            case '{':
                // Only containers count toward the depth limit; scalars never do.
                if (!enter(depth)) return false;
                for (bool first = true;; first = false) {
                    const int more = nextItem(first, '}');
                    if (more <= 0) return more == 0;
                    // name(nullptr) checks the member name without building a string.
                    if (!name(nullptr) || !skip(depth + 1)) return false;
                }
            case '[':
                if (!enter(depth)) return false;
                for (bool first = true;; first = false) {
                    const int more = nextItem(first, ']');
                    if (more <= 0) return more == 0;
                    if (!skip(depth + 1)) return false;
                }
            case '"': return string(nullptr);
            default: {
                // Numbers and literals go through value() into a throwaway Value, so they meet the
                // same checks as when they are kept.
                Value scalar;
                return value(scalar, depth);
            }
        }
    }

    // A member's name and the ':' after it (only checked without `out`).
    bool name(std::string* out) {
        skipSpace();
        if (p_ == end_ || *p_ != '"') return fail("expected a member name");
        // string() appends, and object() reuses one key buffer after moving from it, so it is
        // emptied first.
        if (out) out->clear();
        if (!string(out)) return false;
        return next(':') || fail("expected ':'");
    }

    // Past the '[' or '{' at p_, one level deeper than `depth`.
    bool enter(std::size_t depth) {
        // With the whole text at depth 0, a container opened at depth d is level d + 1; one past
        // kMaxDepth levels is refused.
        if (depth + 1 > kMaxDepth) return deep();
        // Only the bracket is consumed; whitespace after it is skipped by nextItem's next().
        ++p_;
        return true;
    }
    // After the opening or an item: 1 when an item follows, 0 past the `close`, -1 on a fault.
    int nextItem(bool first, char close) {
        // The close is tested first, so "[]" ends at once; in "[1,]" the comma gives 1 and the
        // element read then fails on ']'.
        if (next(close)) return 0;
        // "[1 2]" finds neither ']' nor ',' after the 1 and returns -1.
        if (first || next(',')) return 1;
        fail(p_ == end_ ? "unexpected end" : close == ']' ? "expected ',' or ']'" : "expected ',' or '}'");
        return -1;
    }

    // The string that starts at p_, added to `out`; without `out` only checked.
    bool string(std::string* out) {
        // p_ sits on the opening quote; run marks the start of bytes not yet copied.
        ++p_;
        const char* run = p_;
        for (;;) {
            while (end_ - p_ >= 8 && plainWord(p_)) p_ += 8;
            // plainWord passes only words proven free of quotes, backslashes and control bytes, so
            // the byte loop below still sees every such byte.
            if (p_ == end_) return fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                // The whole unescaped run goes in with one append.
                if (out) out->append(run, p_);
                ++p_;
                return true;
            }
            if (c < 0x20) return fail("control character in a string");
            if (c != '\\') {
                ++p_;
                continue;
            }
            // The run is flushed before escape() appends the decoded character, keeping the output
            // in order.
            if (out) out->append(run, p_);
            if (!escape(out)) return false;
            run = p_;
        }
    }

    // The members of the object that is next, their values checked and passed over.
    bool members(std::vector<TextCursor::Member>& out, std::size_t depth) {
        // Reads an object one level deep, recording each member's name and the byte range of its
        // value without building values.
        if (!enter(depth)) return false;
        out.reserve(16);
        for (bool first = true;; first = false) {
            const int more = nextItem(first, '}');
            if (more <= 0) return more == 0;
            if (!member(out.emplace_back(), depth + 1)) return false;
        }
    }

    // A name without escapes stays a view into the text in raw; otherwise it is decoded into
    // unescaped and escaped is set.
    bool member(TextCursor::Member& m, std::size_t depth) {
        skipSpace();
        if (p_ == end_ || *p_ != '"') return fail("expected a member name");
        // plainName() moves p_ only on success, so string() starts again at the same quote.
        if (!plainName(m.raw)) {
            m.escaped = true;
            if (!string(&m.unescaped)) return false;
        }
        if (!next(':')) return fail("expected ':'");
        skipSpace();
        // The range starts after whitespace and ends right after the value's last byte, so
        // trailing whitespace is left out.
        m.begin = p_;
        if (!skip(depth)) return false;
        m.end = p_;
        return true;
    }

    // A name without escapes as it stands in the text (no copy); false when it has one.
    bool plainName(std::string_view& out) {
        const char* q = p_ + 1;
        while (end_ - q >= 8 && plainWord(q)) q += 8;
        while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
        // A backslash, a control byte or the end leaves p_ untouched; string() then decodes the
        // name or reports its own error.
        if (q == end_ || *q != '"') return false;
        out = std::string_view(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
        p_ = q + 1;
        return true;
    }

private:
    // why_ keeps the pointer, so only string literals are passed here.
    bool fail(const char* why) {
        why_ = why;
        return false;
    }
    void skipSpace() {
        while (p_ < end_ && isSpace(*p_)) ++p_;
    }
    // Whitespace before c is consumed even when c is not found.
    bool next(char c) {
        skipSpace();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    bool object(Value& out, std::size_t depth) {
        if (!enter(depth)) return false;
        out = Value::object();
        auto& members = out.get_ref<Value::object_t&>();
        std::string key;
        for (bool first = true;; first = false) {
            const int more = nextItem(first, '}');
            if (more <= 0) return more == 0;
            if (!name(&key)) return false;
            // A name given twice keeps its last value.
            Value& slot = members.insert_or_assign(std::move(key), Value()).first->second;
            // The slot is reset to an empty Value first, so an earlier value under this name is
            // dropped before the new one is parsed.
            if (!value(slot, depth + 1)) return false;
        }
    }

    bool array(Value& out, std::size_t depth) {
        if (!enter(depth)) return false;
        out = Value::array();
        auto& items = out.get_ref<Value::array_t&>();
        for (bool first = true;; first = false) {
            const int more = nextItem(first, ']');
            if (more <= 0) return more == 0;
            // Each element is parsed in place into the new slot, so no built subtree is copied.
            if (!value(items.emplace_back(), depth + 1)) return false;
        }
    }

    bool deep() {
        tooDeep_ = true;
        return false;
    }

    bool escape(std::string* out) {
        // p_ sits on the backslash; the backslash and the letter after it must both be present.
        if (end_ - p_ < 2) return fail("unterminated string");
        const char e = p_[1];
        // Both bytes are consumed before the switch, so a simple escape returns with p_ already
        // past it.
        p_ += 2;
        auto put = [&](char c) {
            if (out) *out += c;
            return true;
        };
        switch (e) {
            case '"': return put('"');
            case '\\': return put('\\');
            case '/': return put('/');
            case 'b': return put('\b');
            case 'f': return put('\f');
            case 'n': return put('\n');
            case 'r': return put('\r');
            case 't': return put('\t');
            case 'u': break;
            default: return fail("invalid escape");
        }
        // Fewer than four bytes left, or a byte that is not hex, fails.
        const int unit = end_ - p_ >= 4 ? hex4(p_) : -1;
        if (unit < 0) return fail("invalid \\u escape");
        p_ += 4;
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        // Half of a surrogate pair without its other half reads as U+FFFD, as invalid UTF-8 does.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int low = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' ? hex4(p_ + 2) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<std::uint32_t>(low - 0xDC00);
                // The low escape is consumed only when it pairs; otherwise it is read on its own
                // as the next escape.
                p_ += 6;
            } else {
                cp = 0xFFFD;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (out) appendUtf8(*out, cp);
        return true;
    }

    // Requires at least one digit and sets no why_; callers report the failure.
    bool digits() {
        if (p_ == end_ || !isDigit(*p_)) return false;
        while (p_ < end_ && isDigit(*p_)) ++p_;
        return true;
    }

    bool number(Value& out) {
        const char* start = p_;
        if (*p_ == '-') ++p_;
        // A leading zero stands alone: "012" reads 0, and the following 12 then fails as text
        // after the value.
        if (p_ < end_ && *p_ == '0') ++p_;
        else if (!digits()) return fail("invalid number");
        // point ends the integer digits and exponent begins the exponent part; with no fraction
        // the two are equal.
        const char* point = p_;
        bool integral = true;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return fail("invalid number");
            integral = false;
        }
        const char* exponent = p_;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return fail("invalid number");
            integral = false;
        }
        // Whole numbers as integers where they fit (unsigned when not negative), else as doubles.
        if (integral) {
            // "-0" becomes the integer 0, and a value out of range, such as 2^64, falls through to
            // a double.
            if (*start == '-') {
                std::int64_t v = 0;
                if (std::from_chars(start, p_, v).ec == std::errc()) return out = v, true;
            } else {
                std::uint64_t v = 0;
                if (std::from_chars(start, p_, v).ec == std::errc()) return out = v, true;
            }
        }
        double d = 0;
        const auto r = std::from_chars(start, p_, d);
        // Overflow and underflow both report out of range, so the text decides which one happened.
        if (r.ec == std::errc::result_out_of_range) {
            if (magnitudeAboveOne(start, point, exponent)) return fail("number out of range");
            d = *start == '-' ? -0.0 : 0.0;  // too small to tell from zero
        } else if (r.ec != std::errc() || !std::isfinite(d)) {
            // A result that is not finite is refused as well.
            return fail("number out of range");
        }
        out = d;
        return true;
    }

    // Whether a number the double cannot hold is too large (not too small): the place of its
    // first significant digit, counted from the decimal point, plus its exponent.
    bool magnitudeAboveOne(const char* start, const char* point, const char* exponent) const {
        // The sign is skipped; q then walks past the leading zeros of the integer part.
        const char* q = *start == '-' ? start + 1 : start;
        long long place = 0;
        while (q < point && *q == '0') ++q;
        if (q < point) {
            // "12.5e400" gives place 2 and e 400, so 402 > 0 means too large.
            place = point - q;
        } else if (point < exponent) {
            const char* f = point + 1;
            while (f < exponent && *f == '0') ++f;
            // "0.00012e-400" gives place -3 and e -400, so -403 means too small; the number
            // becomes zero.
            place = -(f - (point + 1));
        }
        long long e = 0;
        if (exponent < p_) {
            const char* x = exponent + 1;
            const bool negative = *x == '-';
            if (*x == '+' || *x == '-') ++x;
            // The exponent is capped at 10^9, so a long run of digits cannot overflow.
            for (; x < p_; ++x) e = std::min<long long>(e * 10 + (*x - '0'), 1'000'000'000);
            if (negative) e = -e;
        }
        return place + e > 0;
    }

    bool literal(std::string_view word, Value& out, Value v) {
        // The whole word must match; "trueX" reads true, and the X then fails as the next item or
        // as trailing text.
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return fail("unexpected character");
        p_ += word.size();
        // v is taken by value, so one helper serves true, false and null.
        out = std::move(v);
        return true;
    }

    // begin_ is the start of the text for offsets, p_ the read position and end_ one past the last
    // byte.
    const char* begin_;
    const char* p_;
    const char* end_;
    const char* why_ = "";
    bool tooDeep_ = false;
};

// The text itself when it is valid UTF-8, else a copy in `keep` with U+FFFD for each byte that is not.
std::string_view validText(std::string_view text, std::string& keep) {
    // When the text is not valid UTF-8, the returned view points into keep, so keep must outlive
    // every read through it.
    if (isValidUtf8(text)) return text;
    keep = sanitizeUtf8(text);
    return keep;
}

}  // namespace

Result<Value> parse(std::string_view text) {
    // keep lives on this frame for the whole parse; the strings in the Value are copies, not
    // views.
    std::string keep;
    text = validText(text, keep);
    return Parser(text.data(), text.data(), text.data() + text.size()).document();
}

// begin_ and end_ may point into the caller's keep, so the caller holds it for as long as the
// cursor is used.
TextCursor::TextCursor(std::string_view text, std::string& keep) {
    text = validText(text, keep);
    begin_ = text.data();
    end_ = text.data() + text.size();
    p_ = pastMark(begin_, end_);
}

char TextCursor::peek() {
    // peek() leaves p_ past any whitespace.
    Parser p(begin_, p_, end_);
    const char c = p.peek();
    p_ = p.at();
    return c;
}

Result<Value> TextCursor::value(std::size_t depth) {
    Parser p(begin_, p_, end_);
    Value v;
    // On failure p_ stays where it was, at the start of the value.
    if (!p.value(v, depth)) return std::unexpected(p.error());
    p_ = p.at();
    return v;
}

Result<void> TextCursor::string(std::string& out) {
    Parser p(begin_, p_, end_);
    out.clear();
    // peek() skips whitespace and checks for the quote, because string() assumes p_ sits on it.
    if (p.peek() != '"' || !p.string(&out)) return std::unexpected(p.error());
    p_ = p.at();
    return {};
}

Result<void> TextCursor::members(std::vector<Member>& out, std::size_t depth) {
    Parser p(begin_, p_, end_);
    // A value that is not an object is refused before the Parser reads any of it.
    if (p.peek() != '{') return fail("invalid JSON: expected an object");
    if (!p.members(out, depth)) return std::unexpected(p.error());
    p_ = p.at();
    return {};
}

Result<void> TextCursor::enterArray(std::size_t depth) {
    Parser p(begin_, p_, end_);
    if (p.peek() != '[') return fail("invalid JSON: expected an array");
    // Only '[' is consumed; the elements come through nextElement(true) and then
    // nextElement(false) until it returns false.
    if (!p.enter(depth)) return std::unexpected(p.error());
    p_ = p.at();
    return {};
}

Result<bool> TextCursor::nextElement(bool first) {
    Parser p(begin_, p_, end_);
    // true when an element follows; false once the ']' has been consumed.
    const int more = p.nextItem(first, ']');
    if (more < 0) return std::unexpected(p.error());
    p_ = p.at();
    return more == 1;
}

Result<void> TextCursor::finish() {
    Parser p(begin_, p_, end_);
    // Only checks for trailing whitespace; p_ is not stored.
    if (!p.atEnd()) return std::unexpected(p.error());
    return {};
}

// Looks for the member named key. An exact match wins wherever it stands, and with duplicates the
// last one wins. Otherwise an ASCII case-insensitive match is taken, the byte-wise smallest of
// them: for "host", "HOST" beats "Host".
const TextCursor::Member* TextCursor::find(const std::vector<Member>& members, std::string_view key) {
    const Member* exact = nullptr;
    const Member* folded = nullptr;
    for (const Member& m : members) {
        const std::string_view n = m.name();
        if (n == key) exact = &m;
        else if (!exact && asciiEqualFold(n, key) && (!folded || n <= folded->name())) folded = &m;
    }
    return exact ? exact : folded;
}

// Gives the index of the last member for each distinct name, ordered by name, not by position:
// names b, a, b give [1, 2].
std::vector<std::size_t> TextCursor::lastOfEachName(const std::vector<Member>& members) {
    std::map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < members.size(); ++i) last[members[i].name()] = i;
    std::vector<std::size_t> out;
    out.reserve(last.size());
    for (const auto& [name, i] : last) out.push_back(i);
    return out;
}

}  // namespace zelnor::json
