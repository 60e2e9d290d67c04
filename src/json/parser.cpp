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

class Parser {
public:
    explicit Parser(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    Result<Value> document() {
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;  // a byte-order mark is allowed
        Value v;
        if (value(v, 0)) {
            skipSpace();
            if (p_ == end_) return v;
            fail("text after the value");
        }
        if (tooDeep_) return std::unexpected(Error("invalid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels"));
        return std::unexpected(Error("invalid JSON: " + std::string(why_) + " at byte " + std::to_string(p_ - begin_)));
    }

private:
    bool fail(const char* why) {
        why_ = why;
        return false;
    }
    void skipSpace() {
        while (p_ < end_ && isSpace(*p_)) ++p_;
    }
    bool next(char c) {
        skipSpace();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    bool value(Value& out, std::size_t depth) {
        skipSpace();
        if (p_ == end_) return fail("unexpected end");
        switch (*p_) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = std::move(s);
                return true;
            }
            case 't': return literal("true", out, true);
            case 'f': return literal("false", out, false);
            case 'n': return literal("null", out, nullptr);
            default:
                if (*p_ == '-' || isDigit(*p_)) return number(out);
                return fail("unexpected character");
        }
    }

    bool object(Value& out, std::size_t depth) {
        if (depth > kMaxDepth) return deep();
        ++p_;
        out = Value::object();
        auto& members = out.get_ref<Value::object_t&>();
        if (next('}')) return true;
        std::string key;
        for (;;) {
            skipSpace();
            if (p_ == end_ || *p_ != '"') return fail("expected a member name");
            key.clear();
            if (!string(key)) return false;
            if (!next(':')) return fail("expected ':'");
            // A name given twice keeps its last value.
            Value& slot = members.insert_or_assign(std::move(key), Value()).first->second;
            if (!value(slot, depth)) return false;
            if (next(',')) continue;
            if (next('}')) return true;
            return fail(p_ == end_ ? "unexpected end" : "expected ',' or '}'");
        }
    }

    bool array(Value& out, std::size_t depth) {
        if (depth > kMaxDepth) return deep();
        ++p_;
        out = Value::array();
        auto& items = out.get_ref<Value::array_t&>();
        if (next(']')) return true;
        for (;;) {
            if (!value(items.emplace_back(), depth)) return false;
            if (next(',')) continue;
            if (next(']')) return true;
            return fail(p_ == end_ ? "unexpected end" : "expected ',' or ']'");
        }
    }

    bool deep() {
        tooDeep_ = true;
        return false;
    }

    bool string(std::string& out) {
        ++p_;
        const char* run = p_;
        for (;;) {
            while (end_ - p_ >= 8 && plainWord(p_)) p_ += 8;
            if (p_ == end_) return fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out.append(run, p_);
                ++p_;
                return true;
            }
            if (c < 0x20) return fail("control character in a string");
            if (c != '\\') {
                ++p_;
                continue;
            }
            out.append(run, p_);
            if (!escape(out)) return false;
            run = p_;
        }
    }

    bool escape(std::string& out) {
        if (end_ - p_ < 2) return fail("unterminated string");
        const char e = p_[1];
        p_ += 2;
        switch (e) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return fail("invalid escape");
        }
        const int unit = end_ - p_ >= 4 ? hex4(p_) : -1;
        if (unit < 0) return fail("invalid \\u escape");
        p_ += 4;
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        // Half of a surrogate pair without its other half reads as U+FFFD, as invalid UTF-8 does.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int low = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' ? hex4(p_ + 2) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<std::uint32_t>(low - 0xDC00);
                p_ += 6;
            } else {
                cp = 0xFFFD;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
        return true;
    }

    bool digits() {
        if (p_ == end_ || !isDigit(*p_)) return false;
        while (p_ < end_ && isDigit(*p_)) ++p_;
        return true;
    }

    bool number(Value& out) {
        const char* start = p_;
        if (*p_ == '-') ++p_;
        if (p_ < end_ && *p_ == '0') ++p_;
        else if (!digits()) return fail("invalid number");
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
        if (r.ec == std::errc::result_out_of_range) {
            if (magnitudeAboveOne(start, point, exponent)) return fail("number out of range");
            d = *start == '-' ? -0.0 : 0.0;  // too small to tell from zero
        } else if (r.ec != std::errc() || !std::isfinite(d)) {
            return fail("number out of range");
        }
        out = d;
        return true;
    }

    // Whether a number the double cannot hold is too large (not too small): the place of its
    // first significant digit, counted from the decimal point, plus its exponent.
    bool magnitudeAboveOne(const char* start, const char* point, const char* exponent) const {
        const char* q = *start == '-' ? start + 1 : start;
        long long place = 0;
        while (q < point && *q == '0') ++q;
        if (q < point) {
            place = point - q;
        } else if (point < exponent) {
            const char* f = point + 1;
            while (f < exponent && *f == '0') ++f;
            place = -(f - (point + 1));
        }
        long long e = 0;
        if (exponent < p_) {
            const char* x = exponent + 1;
            const bool negative = *x == '-';
            if (*x == '+' || *x == '-') ++x;
            for (; x < p_; ++x) e = std::min<long long>(e * 10 + (*x - '0'), 1'000'000'000);
            if (negative) e = -e;
        }
        return place + e > 0;
    }

    bool literal(std::string_view word, Value& out, Value v) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return fail("unexpected character");
        p_ += word.size();
        out = std::move(v);
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    const char* why_ = "";
    bool tooDeep_ = false;
};

}  // namespace

Result<Value> parse(std::string_view text) {
    std::string utf8;
    if (!isValidUtf8(text)) {
        utf8 = sanitizeUtf8(text);
        text = utf8;
    }
    return Parser(text).document();
}

}  // namespace zelnor::json
