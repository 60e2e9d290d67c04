#pragma once
// JSON binding for our records. nlohmann-json holds generic values; the parser, the
// binding to our records (from text or from a value) and the writer are ours, so that
// every record follows one set of reading and writing rules and is declared once, with
// its field list.
//
// A record opts in with a Describe specialisation:
//   template <> struct json::Describe<UserProfile> {
//       static constexpr auto fields = std::tuple{json::field("id", &UserProfile::ID), ...};
//   };
// Field types: std::string, bool, std::int64_t, records, and Nullable<std::vector<T>> /
// Nullable<StringMap> for lists and maps (nullopt = never set, written as null).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zelnor::json {

using Value = nlohmann::json;  // generic values: result maps, arguments
template <class T>
using Nullable = std::optional<T>;
using StringMap = std::map<std::string, std::string>;  // std::map orders keys by their bytes

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    bool omitEmpty;
};

// omitEmpty: left out when "", false, 0, an empty or absent list or map, or an absent record.
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, bool omitEmpty = false) {
    return {key, member, omitEmpty};
}

template <class T>
struct Describe;  // specialised once per record

template <class T>
concept Record = requires { Describe<T>::fields; };

template <class T>
struct IsVector : std::false_type {};
template <class U>
struct IsVector<std::vector<U>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class U>
struct IsMap<std::map<std::string, U>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

// ---------- writing ----------

// Writes JSON text. indent 0 gives the compact form; otherwise members and elements
// each go on their own line, indented by `indent` spaces per level, with ": " after keys.
class Writer {
public:
    explicit Writer(int indent = 0) : indent_(indent) {}

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    void key(std::string_view k) {
        element();
        quoted(k);
        out_ += indent_ ? ": " : ":";
        pendingKey_ = true;
    }
    void string(std::string_view s) {
        element();
        quoted(s);
    }
    void integer(std::int64_t v);
    void boolean(bool v) {
        element();
        out_ += v ? "true" : "false";
    }
    void null() {
        element();
        out_ += "null";
    }
    void value(const Value& v);  // a generic value; object keys in byte order
    // A value that is already JSON written by a Writer (a method's result passed on as it is).
    void raw(std::string_view json) {
        element();
        out_ += json;
    }

    std::string take() { return std::move(out_); }
    void reserve(std::size_t n) { out_.reserve(n); }

private:
    void open(char c) {
        element();
        out_ += c;
        counts_.push_back(0);
    }
    void close(char c);
    void element();
    void quoted(std::string_view s);
    void newline(std::size_t depth);

    std::string out_;
    int indent_;
    std::vector<std::size_t> counts_;
    bool pendingKey_ = false;
};

template <class T>
void writeValue(Writer& w, const T& v);
template <class T>
void writeFields(Writer& w, const T& v);

template <class T, class M>
bool isEmptyValue(const M& v) {
    if constexpr (std::is_same_v<M, std::string>) return v.empty();
    else if constexpr (std::is_same_v<M, bool>) return !v;
    else if constexpr (std::is_same_v<M, std::int64_t>) return v == 0;
    else if constexpr (IsVector<M>::value || IsMap<M>::value) return v.empty();
    else if constexpr (IsOptional<M>::value) return !v || isEmptyValue<T>(*v);  // absent, or an empty list
    else return false;  // a record held by value is always written
}

template <class T>
void writeValue(Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        w.string(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        w.integer(v);
    } else if constexpr (std::is_same_v<T, Value>) {
        w.value(v);
    } else if constexpr (IsOptional<T>::value) {
        if (v) writeValue(w, *v);
        else w.null();
    } else if constexpr (IsVector<T>::value) {
        w.beginArray();
        for (const auto& e : v) writeValue(w, e);
        w.endArray();
    } else if constexpr (IsMap<T>::value) {
        w.beginObject();
        for (const auto& [k, e] : v) {
            w.key(k);
            writeValue(w, e);
        }
        w.endObject();
    } else {
        static_assert(Record<T>, "no JSON form for this type");
        w.beginObject();
        writeFields(w, v);
        w.endObject();
    }
}

// The members of a record, into an object the caller has begun (to add members of its own).
template <class T>
void writeFields(Writer& w, const T& v) {
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fd) {
                const auto& m = v.*(fd.member);
                using M = std::remove_cvref_t<decltype(m)>;
                if (fd.omitEmpty && isEmptyValue<T, M>(m)) return;
                w.key(fd.key);
                writeValue(w, m);
            };
            (one(f), ...);
        },
        Describe<T>::fields);
}

template <class T>
std::string write(const T& v, int indent = 0) {
    Writer w(indent);
    writeValue(w, v);
    return w.take();
}

// ---------- reading ----------

// Replaces every byte that is not part of valid UTF-8 with U+FFFD.
std::string sanitizeUtf8(std::string_view s);
bool isValidUtf8(std::string_view s);

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t kMaxDepth = 64;

// Parses a whole text; fails on anything that is not JSON and on nesting deeper than
// kMaxDepth. Invalid UTF-8, and an escaped surrogate that is not half of a pair, read as U+FFFD.
Result<Value> parse(std::string_view text);

// Whether arrays and objects in `v` nest deeper than `limit` (a scalar has depth 0).
bool nestedDeeperThan(const Value& v, std::size_t limit);

// Whether two names are equal ignoring the case of ASCII letters.
bool asciiEqualFold(std::string_view a, std::string_view b);

// The member of an object for a field: the exact key, or else one equal ignoring letter case.
const Value* findMember(const Value& object, std::string_view key);

Error typeError(std::string_view what, const Value& got);

// Reads a record's fields in their declared order with `one(key, member)` (a field with no
// member reads as nothing); the first failure stops it, named by its field.
template <class T, class F>
Result<void> readFields(T& out, F&& one) {
    Result<void> result;
    std::apply(
        [&](const auto&... f) {
            auto step = [&](const auto& fd) {
                if (!result) return;
                if (auto r = one(fd.key, out.*(fd.member)); !r)
                    result = std::unexpected(Error::wrap(std::string("field \"") + std::string(fd.key) + "\"", r.error()));
            };
            (step(f), ...);
        },
        Describe<T>::fields);
    return result;
}

template <class T>
Result<void> readValue(const Value& v, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (v.is_null()) return {};
        if (!v.is_string()) return std::unexpected(typeError("string", v));
        out = v.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v.is_null()) return {};
        if (!v.is_boolean()) return std::unexpected(typeError("boolean", v));
        out = v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (v.is_null()) return {};
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            out = v.get<std::int64_t>();
        } else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) {
            out = static_cast<std::int64_t>(v.get<std::uint64_t>());
        } else {
            return std::unexpected(typeError("integer", v));
        }
    } else if constexpr (std::is_same_v<T, Value>) {
        out = v;
    } else if constexpr (IsOptional<T>::value) {
        using U = typename T::value_type;
        if (v.is_null()) {
            out.reset();
            return {};
        }
        U inner = out ? std::move(*out) : U{};
        if constexpr (IsVector<U>::value) inner.clear();  // a list is replaced, a map is added to
        auto r = readValue(v, inner);
        out = std::move(inner);
        return r;
    } else if constexpr (IsVector<T>::value) {
        if (v.is_null()) {
            out.clear();
            return {};
        }
        if (!v.is_array()) return std::unexpected(typeError("array", v));
        out.clear();
        out.reserve(v.size());
        for (const auto& e : v) {
            out.emplace_back();
            if (auto r = readValue(e, out.back()); !r) return r;
        }
    } else if constexpr (IsMap<T>::value) {
        if (v.is_null()) return {};
        if (!v.is_object()) return std::unexpected(typeError("object", v));
        for (const auto& [k, e] : v.items()) {
            auto& slot = out[k];
            if (auto r = readValue(e, slot); !r) return r;
        }
    } else {
        static_assert(Record<T>, "no JSON form for this type");
        if (v.is_null()) return {};
        if (!v.is_object()) return std::unexpected(typeError("object", v));
        return readFields(out, [&](std::string_view key, auto& member) -> Result<void> {
            const Value* m = findMember(v, key);
            return m ? readValue(*m, member) : Result<void>{};
        });
    }
    return {};
}

// ---------- reading straight from text ----------

// A place in a JSON text, for reading it into records without a document in between. An
// object's members are found in a first pass (their values checked and passed over), and each
// field is then read from its member's own text, so the rules above hold as they are: the
// exact key or else one equal ignoring case, a name given twice keeping its last value, and
// failures reported field by field in the record's order. Nesting is limited as in parse().
class TextCursor {
public:
    struct Member {
        std::string_view raw;   // the name as written, when it holds no escape
        std::string unescaped;  // else the name read
        bool escaped = false;
        const char* begin;  // the value's text
        const char* end;
        std::string_view name() const { return escaped ? std::string_view(unescaped) : raw; }
    };

    // The whole of `text`; `keep` holds a copy with invalid UTF-8 replaced, when it needs one.
    TextCursor(std::string_view text, std::string& keep);

    char peek();                                                   // the next byte after space; 0 at the end
    Result<Value> value(std::size_t depth);                        // the next value, parsed
    Result<void> string(std::string& out);                         // the string that is next
    Result<void> members(std::vector<Member>& out, std::size_t depth);  // the object that is next
    Result<void> enterArray(std::size_t depth);                    // past the '[' that is next
    Result<bool> nextElement(bool first);                          // past ',' (true) or ']' (false)
    Result<void> finish();                                         // nothing but space is left
    TextCursor at(const Member& m) const { return TextCursor(begin_, m.begin, m.end); }

    // The member a field reads: its exact name (the last such), else the first name in byte
    // order that is equal ignoring letter case.
    static const Member* find(const std::vector<Member>& members, std::string_view key);
    // Indexes of the members to read, a name given twice only at its last place.
    static std::vector<std::size_t> lastOfEachName(const std::vector<Member>& members);

private:
    TextCursor(const char* begin, const char* p, const char* end) : begin_(begin), p_(p), end_(end) {}
    const char* begin_;
    const char* p_;
    const char* end_;
};

template <class T>
Result<void> readText(TextCursor& c, T& out, std::size_t depth) {
    // Anything not of the expected form is read as a value, for readValue to take or refuse.
    auto asValue = [&]() -> Result<void> {
        auto v = c.value(depth);
        if (!v) return std::unexpected(v.error());
        return readValue(*v, out);
    };
    if constexpr (std::is_same_v<T, std::string>) {
        if (c.peek() == '"') return c.string(out);
        return asValue();
    } else if constexpr (std::is_same_v<T, Value>) {
        auto v = c.value(depth);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    } else if constexpr (IsOptional<T>::value) {
        if (c.peek() == 'n') return asValue();
        using U = typename T::value_type;
        U inner = out ? std::move(*out) : U{};
        if constexpr (IsVector<U>::value) inner.clear();  // a list is replaced, a map is added to
        auto r = readText(c, inner, depth);
        out = std::move(inner);
        return r;
    } else if constexpr (IsVector<T>::value) {
        if (c.peek() != '[') return asValue();
        if (auto r = c.enterArray(depth); !r) return r;
        out.clear();
        for (bool first = true;; first = false) {
            auto more = c.nextElement(first);
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            out.emplace_back();
            if (auto r = readText(c, out.back(), depth + 1); !r) return r;
        }
    } else if constexpr (IsMap<T>::value) {
        if (c.peek() != '{') return asValue();
        std::vector<TextCursor::Member> members;
        if (auto r = c.members(members, depth); !r) return r;
        for (std::size_t i : TextCursor::lastOfEachName(members)) {
            TextCursor sub = c.at(members[i]);
            if (auto r = readText(sub, out[std::string(members[i].name())], depth + 1); !r) return r;
        }
        return {};
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t>) {
        return asValue();
    } else {
        static_assert(Record<T>, "no JSON form for this type");
        if (c.peek() != '{') return asValue();
        std::vector<TextCursor::Member> members;
        if (auto r = c.members(members, depth); !r) return r;
        return readFields(out, [&](std::string_view key, auto& member) -> Result<void> {
            const TextCursor::Member* m = TextCursor::find(members, key);
            if (!m) return {};
            TextCursor sub = c.at(*m);
            return readText(sub, member, depth + 1);
        });
    }
}

// Reads a whole JSON text into `out` by the reading rules. On failure `out` may be
// partly filled; callers discard it.
template <class T>
Result<void> read(std::string_view text, T& out) {
    std::string keep;
    TextCursor c(text, keep);
    if (auto r = readText(c, out, 0); !r) return r;
    return c.finish();
}

}  // namespace zelnor::json
