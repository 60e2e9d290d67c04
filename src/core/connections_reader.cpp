/*
 * Reads the core's connection list as a JSON stream that arrives in chunks, one piece at a time: a
 * top-level member, or one connection of the "connections" array. Cursor walks the bytes and
 * answers Ok, More (the piece runs past the bytes at hand) or Bad. On More, run() returns where
 * the piece began, and feed() keeps the rest in carry_ to read again once more has come. The
 * stage_ machine records where the next piece starts, so nothing half-read outlives a pass.
 * connection(), chains() and metadata() pick out the members used, and each finished connection
 * goes to the Each callback at once.
 */
#include "core/connections_reader.h"

#include <cstring>

#include "json/json.h"
#include "json/scan.h"

namespace zelnor::core {

using namespace json::scan;

namespace {

// The reason for any malformed byte that has no more specific message, and the Cursor's reason
// until bad() sets another.
constexpr const char* kNotJson = "is not JSON";

}  // namespace

// A position in bytes that may end before the value being read does (More: wait for the
// rest), with the reason of the last Bad.
struct ConnectionsReader::Cursor {
    // Methods that read *p on entry rely on the caller having had Ok from space() or expect(),
    // which leaves a byte before end.
    const char* p;
    const char* end;
    // The reason run() hands to broken() when a read ends in Bad.
    const char* why = kNotJson;

    // Keeps the reason, so that a Bad can travel up through plain Status returns.
    Status bad(const char* reason) {
        why = reason;
        return Status::Bad;
    }
    // Skips white space; More when nothing follows yet.
    Status space() {
        while (p < end && isSpace(*p)) ++p;
        return p < end ? Status::Ok : Status::More;
    }
    // Also skips the white space after c, so the caller either finds the next byte ready or gets
    // More.
    Status expect(char c) {
        if (*p != c) return bad(kNotJson);
        ++p;
        return space();
    }
    // Compares only the bytes at hand: "tr" at the end matches "true" as far as it goes and gives
    // More, while "tx" gives Bad at once.
    Status literal(std::string_view word) {
        const std::size_t have = std::min<std::size_t>(static_cast<std::size_t>(end - p), word.size());
        if (std::memcmp(p, word.data(), have) != 0) return bad(kNotJson);
        if (have < word.size()) return Status::More;
        p += word.size();
        return Status::Ok;
    }

    // A string at p (its opening quote). With `out`, its text: a view of the bytes when it
    // holds no escape, else unescaped into `scratch`. Escaped surrogates that are not half
    // of a pair read as U+FFFD, as the project's JSON reader has them.
    Status string(std::string_view* out, std::string* scratch) {
        // q scans past the opening quote. p moves only when the closing quote is found, so a More
        // leaves p at the quote and the whole string is read again next pass.
        const char* q = p + 1;
        const char* run = q;  // the part not yet copied into scratch
        bool escaped = false;
        for (;;) {
            while (end - q >= 8 && plainWord(q)) q += 8;
            if (q >= end) return Status::More;
            const auto ch = static_cast<unsigned char>(*q);
            if (ch == '"') {
                if (out) {
                    // Adds the plain run after the last escape, then hands out the whole unescaped
                    // copy.
                    if (escaped) {
                        scratch->append(run, q);
                        *out = *scratch;
                    } else {
                        *out = std::string_view(run, static_cast<std::size_t>(q - run));
                    }
                }
                p = q + 1;
                return Status::Ok;
            }
            // Raw control bytes below 0x20 are not allowed inside a JSON string.
            if (ch < 0x20) return bad(kNotJson);
            if (ch != '\\') {
                ++q;
                continue;
            }
            if (out) {
                // Cleared at the first escape of each read, so a string read again after More is
                // rebuilt rather than appended twice.
                if (!escaped) scratch->clear();
                scratch->append(run, q);
            }
            escaped = true;
            // The escape letter has not arrived yet.
            if (end - q < 2) return Status::More;
            std::uint32_t cp = 0;
            std::ptrdiff_t length = 2;
            switch (q[1]) {
                case '"': cp = '"'; break;
                case '\\': cp = '\\'; break;
                case '/': cp = '/'; break;
                case 'b': cp = '\b'; break;
                case 'f': cp = '\f'; break;
                case 'n': cp = '\n'; break;
                case 'r': cp = '\r'; break;
                case 't': cp = '\t'; break;
                case 'u': {
                    if (end - q < 6) return Status::More;
                    const int unit = hex4(q + 2);
                    if (unit < 0) return bad(kNotJson);
                    length = 6;
                    cp = static_cast<std::uint32_t>(unit);
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        // A high half: a pair only with a low half right after it.
                        if (end - q < 12) {
                            const std::ptrdiff_t have = end - q - 6;
                            if (have == 0 || (q[6] == '\\' && (have == 1 || q[7] == 'u'))) return Status::More;
                            cp = 0xFFFD;
                        } else {
                            const int low = q[6] == '\\' && q[7] == 'u' ? hex4(q + 8) : -1;
                            if (low >= 0xDC00 && low <= 0xDFFF) {
                                cp = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                                     (static_cast<std::uint32_t>(low) - 0xDC00);
                                length = 12;
                            } else {
                                // Only the six bytes of the high half are consumed, so whatever
                                // followed is read on its own.
                                cp = 0xFFFD;
                            }
                        }
                    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                        // A low half with no high half before it.
                        cp = 0xFFFD;
                    }
                    break;
                }
                default:
                    return bad(kNotJson);
            }
            // The decoded code point is written into scratch as UTF-8, and the plain run restarts
            // after the escape.
            if (out) appendUtf8(*scratch, cp);
            q += length;
            run = q;
        }
    }

    // A number at p; `count` gets its value when it is a whole number from 0 to the int64
    // maximum, else -1.
    Status number(std::int64_t& count) {
        // As with string(), p moves only once the whole number is read.
        const char* q = p;
        bool negative = false, whole = true, overflow = false;
        std::uint64_t v = 0;
        if (*q == '-') {
            negative = true;
            if (++q >= end) return Status::More;
        }
        // A leading 0 ends the integer part, so in "01" the 1 is left for the caller, which then
        // finds no comma or closing bracket there.
        if (*q == '0') {
            ++q;
        } else if (*q >= '1' && *q <= '9') {
            constexpr std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
            while (q < end && isDigit(*q)) {
                const auto d = static_cast<std::uint64_t>(*q - '0');
                // v*10+d stays within max exactly when v <= (max - d) / 10. With v =
                // 922337203685477580, d = 7 fits (giving INT64_MAX) and d = 8 sets overflow.
                // Digits keep being scanned, so the number is still consumed whole.
                if (v > (max - d) / 10) overflow = true;
                else v = v * 10 + d;
                ++q;
            }
        } else {
            return bad(kNotJson);
        }
        // A number has no closing mark: "12" at the end of the bytes may yet be "123" or "12.5",
        // so one byte must follow before it counts as read.
        if (q >= end) return Status::More;
        if (*q == '.') {
            whole = false;
            if (++q >= end) return Status::More;
            // A fraction needs at least one digit after the point, as an exponent does after e and
            // its sign.
            if (!isDigit(*q)) return bad(kNotJson);
            while (q < end && isDigit(*q)) ++q;
            if (q >= end) return Status::More;
        }
        if (*q == 'e' || *q == 'E') {
            whole = false;
            if (++q >= end) return Status::More;
            if (*q == '+' || *q == '-') {
                if (++q >= end) return Status::More;
            }
            if (!isDigit(*q)) return bad(kNotJson);
            while (q < end && isDigit(*q)) ++q;
            if (q >= end) return Status::More;
        }
        // -0 gives 0; "-3", "1.0", "1e3" and any overflow give -1.
        count = whole && !overflow && (!negative || v == 0) ? static_cast<std::int64_t>(v) : -1;
        p = q;
        return Status::Ok;
    }

    // Any value, checked for form and dropped. `depth` counts the containers around it.
    Status skip(std::size_t depth) {
        // The first byte chooses the kind of value; anything else is Bad.
        switch (*p) {
            case '"': return string(nullptr, nullptr);
            case '{':
            // Nested containers count one more level toward the depth limit.
            case '[': return container(depth + 1);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: {
                std::int64_t ignored;
                if (*p == '-' || isDigit(*p)) return number(ignored);
                return bad(kNotJson);
            }
        }
    }

    // Reads an object or array at p with all its contents. On More, run() starts it again from its
    // opening bracket next pass.
    Status container(std::size_t depth) {
        // depth counts this container along with those enclosing it.
        if (depth > json::kMaxDepth) return bad("is nested too deeply");
        const bool object = *p == '{';
        const char close = object ? '}' : ']';
        ++p;
        if (Status s = space(); s != Status::Ok) return s;
        if (*p == close) {
            ++p;
            return Status::Ok;
        }
        for (;;) {
            if (object) {
                // Object keys must be strings. Their text is not needed, so string() only checks
                // them.
                if (*p != '"') return bad(kNotJson);
                if (Status s = string(nullptr, nullptr); s != Status::Ok) return s;
                if (Status s = space(); s != Status::Ok) return s;
                if (Status s = expect(':'); s != Status::Ok) return s;
            }
            if (Status s = skip(depth); s != Status::Ok) return s;
            if (Status s = space(); s != Status::Ok) return s;
            // After each value comes the closing bracket, or a comma and then another member. A
            // trailing comma leads to a Bad at the key or value that should follow.
            if (*p == close) {
                ++p;
                return Status::Ok;
            }
            if (Status s = expect(','); s != Status::Ok) return s;
        }
    }
};

// Passes any result but Ok (More or Bad) straight back to the caller, so a More deep inside a
// connection reaches run().
#define ZELNOR_TRY(expr)                                  \
    do {                                                  \
        if (const Status s_ = (expr); s_ != Status::Ok) { \
            return s_;                                    \
        }                                                 \
    } while (0)

ConnectionsReader::ConnectionsReader(std::string nodeTag, Each each) : nodeTag_(std::move(nodeTag)), each_(std::move(each)) {}

// Once Broken, run() and feed() ignore further bytes. Dropping carry_ frees the held piece and
// keeps whole() false.
void ConnectionsReader::broken(std::string why) {
    stage_ = Stage::Broken;
    problem_ = std::move(why);
    carry_.clear();
}

// Reads the chains value. null and [] leave viaNode false; otherwise only the first name is
// unescaped and compared with nodeTag_, and the others are only checked.
ConnectionsReader::Status ConnectionsReader::chains(Cursor& c, bool& viaNode) {
    viaNode = false;
    if (*c.p == 'n') return c.literal("null");
    if (*c.p != '[') return c.bad("has a connection without chains");
    ++c.p;
    ZELNOR_TRY(c.space());
    if (*c.p == ']') {
        ++c.p;
        return Status::Ok;
    }
    // The list names the outbound that carried the connection first (the rule's choice last).
    for (bool first = true;; first = false) {
        if (*c.p != '"') return c.bad("has chains that are not names");
        std::string_view tag;
        ZELNOR_TRY(c.string(first ? &tag : nullptr, &chain_));
        // Compared at once, while tag may still point into chain_ or into the bytes being read.
        if (first) viaNode = tag == nodeTag_;
        ZELNOR_TRY(c.space());
        if (*c.p == ']') {
            ++c.p;
            return Status::Ok;
        }
        ZELNOR_TRY(c.expect(','));
    }
}

// Reads the metadata object, keeping processPath (which must be a string) and checking every other
// member for form only. path views the input, or path_ when the path held escapes.
ConnectionsReader::Status ConnectionsReader::metadata(Cursor& c, std::string_view& path, bool& pathSeen) {
    if (*c.p != '{') return c.bad("has a connection without metadata");
    ++c.p;
    ZELNOR_TRY(c.space());
    if (*c.p == '}') {
        ++c.p;
        return Status::Ok;
    }
    for (;;) {
        if (*c.p != '"') return c.bad(kNotJson);
        std::string_view key;
        // key is compared before key_ can be reused by the next escaped key.
        ZELNOR_TRY(c.string(&key, &key_));
        ZELNOR_TRY(c.space());
        ZELNOR_TRY(c.expect(':'));
        if (key == "processPath") {
            if (*c.p != '"') return c.bad("has a process path that is not text");
            ZELNOR_TRY(c.string(&path, &path_));
            pathSeen = true;
        } else {
            // The 4 counts the top object, the list, the connection and the metadata around the
            // value.
            ZELNOR_TRY(c.skip(4));
        }
        ZELNOR_TRY(c.space());
        if (*c.p == '}') {
            ++c.p;
            return Status::Ok;
        }
        ZELNOR_TRY(c.expect(','));
    }
}

// Reads one connection object into out, then requires id, upload, download, chains and metadata. A
// repeated member overwrites the earlier one. A More from any part makes run() read the whole
// object again next pass, into a fresh view.
ConnectionsReader::Status ConnectionsReader::connection(Cursor& c, ConnectionView& out) {
    if (*c.p != '{') return c.bad("has a connection that is not an object");
    ++c.p;
    bool id = false, up = false, down = false, chainsSeen = false, meta = false, pathSeen = false;
    ZELNOR_TRY(c.space());
    if (*c.p == '}') {
        ++c.p;
    } else {
        for (;;) {
            if (*c.p != '"') return c.bad(kNotJson);
            std::string_view key;
            ZELNOR_TRY(c.string(&key, &key_));
            ZELNOR_TRY(c.space());
            ZELNOR_TRY(c.expect(':'));
            if (key == "id") {
                if (*c.p != '"') return c.bad("has a connection without an id");
                // The id is unescaped into id_ when it needs to be, and stays there until the next
                // escaped id is read.
                ZELNOR_TRY(c.string(&out.id, &id_));
                id = true;
            } else if (key == "upload" || key == "download") {
                std::int64_t n = -1;
                // n stays -1 for anything that is not a number, such as null or a string. number()
                // gives -1 for negative, fractional or too large counts, and all of these are Bad.
                if (*c.p == '-' || isDigit(*c.p)) ZELNOR_TRY(c.number(n));
                if (n < 0) return c.bad("has a connection without byte counts");
                (key == "upload" ? out.upload : out.download) = n;
                (key == "upload" ? up : down) = true;
            } else if (key == "chains") {
                ZELNOR_TRY(chains(c, out.viaNode));
                chainsSeen = true;
            } else if (key == "metadata") {
                ZELNOR_TRY(metadata(c, out.processPath, pathSeen));
                meta = true;
            } else {
                ZELNOR_TRY(c.skip(3));
            }
            ZELNOR_TRY(c.space());
            if (*c.p == '}') {
                ++c.p;
                break;
            }
            ZELNOR_TRY(c.expect(','));
        }
    }
    if (!id) return c.bad("has a connection without an id");
    if (!up || !down) return c.bad("has a connection without byte counts");
    // kMaxConnectionBytes is 2^50.
    if (out.upload > kMaxConnectionBytes || out.download > kMaxConnectionBytes) return c.bad("has byte counts past belief");
    if (!chainsSeen) return c.bad("has a connection without chains");
    if (!meta) return c.bad("has a connection without metadata");
    // Metadata without processPath leaves the path empty.
    if (!pathSeen) out.processPath = {};
    return Status::Ok;
}

std::size_t ConnectionsReader::run(std::string_view text) {
    Cursor c{text.data(), text.data() + text.size()};
    for (;;) {
        // Each pass reads one piece whole, or leaves it (and the stage) for when more has come.
        const char* piece = c.p;
        Status st = Status::Ok;
        switch (stage_) {
            case Stage::Broken:
                // A broken reader takes and ignores every byte.
                return text.size();
            case Stage::End:
                // Only white space may follow the closing brace; any other byte breaks the reader.
                if (c.space() == Status::More) return text.size();
                broken("has more after its end");
                return text.size();
            case Stage::Start:
                // White space may come before the top object; the first other byte must be '{'.
                if ((st = c.space()) != Status::Ok) break;
                if (*c.p != '{') {
                    broken("is not an object");
                    return text.size();
                }
                ++c.p;
                stage_ = Stage::TopFirst;
                continue;
            // TopFirst and TopNext differ only in whether a comma must come before the next
            // member.
            case Stage::TopFirst:
            case Stage::TopNext: {
                if ((st = c.space()) != Status::Ok) break;
                if (*c.p == '}') {
                    ++c.p;
                    stage_ = Stage::End;
                    continue;
                }
                if (stage_ == Stage::TopNext && (st = c.expect(',')) != Status::Ok) break;
                if (*c.p != '"') {
                    st = c.bad(kNotJson);
                    break;
                }
                std::string_view key;
                // The key, colon and value are one piece: if the value is incomplete, the key is
                // read again with it next time.
                if ((st = c.string(&key, &key_)) != Status::Ok || (st = c.space()) != Status::Ok ||
                    (st = c.expect(':')) != Status::Ok)
                    break;
                if (key == "connections") {
                    // A second "connections" member breaks the reader, whatever it holds.
                    if (listSeen_) {
                        broken("has two lists of connections");
                        return text.size();
                    }
                    // Opening the list is its own piece, so each connection after it is read and
                    // handed on separately rather than the list being held whole.
                    if (*c.p == '[') {
                        ++c.p;
                        listSeen_ = true;
                        stage_ = Stage::ListFirst;
                        continue;
                    }
                    // The core's empty list may come as null.
                    if ((st = c.literal("null")) == Status::Ok) {
                        listSeen_ = listDone_ = true;
                        stage_ = Stage::TopNext;
                        continue;
                    }
                    // Replaces the generic reason with one that names the member.
                    if (st == Status::Bad) st = c.bad("has connections that are not a list");
                    break;
                }
                // Any other member is checked and dropped as one piece, so it must fit within
                // kMaxPiece.
                if ((st = c.skip(1)) != Status::Ok) break;
                stage_ = Stage::TopNext;
                continue;
            }
            case Stage::ListFirst:
            case Stage::ListNext: {
                if ((st = c.space()) != Status::Ok) break;
                // A closing bracket ends the list; a comma is needed before every connection but
                // the first.
                if (*c.p == ']') {
                    ++c.p;
                    listDone_ = true;
                    stage_ = Stage::TopNext;
                    continue;
                }
                if (stage_ == Stage::ListNext && (st = c.expect(',')) != Status::Ok) break;
                ConnectionView view;
                // A More here discards view; the connection is read again whole next pass.
                if ((st = connection(c, view)) != Status::Ok) break;
                // The stage moves on only after the callback, so no connection is handed out
                // twice, and one that is cut off is not handed out at all.
                ++count_;
                if (each_) each_(view);
                stage_ = Stage::ListNext;
                continue;
            }
        }
        // More: everything from piece on is left unread and reported as unused.
        if (st == Status::More) return static_cast<std::size_t>(piece - text.data());
        // Anything else here is Bad, with the reason the cursor kept.
        broken(c.why);
        return text.size();
    }
}

// While nothing is carried, it reads straight from the caller's bytes and copies only an
// unfinished tail. Once something is carried, new bytes are appended and read from carry_.
bool ConnectionsReader::feed(std::string_view bytes) {
    if (stage_ == Stage::Broken) return false;
    if (carry_.empty()) {
        const std::size_t used = run(bytes);
        if (stage_ != Stage::Broken && used < bytes.size()) {
            carry_.assign(bytes.substr(used));
            // e.g. a 300-byte tail is read again only once carry_ holds 600 bytes, unless finish()
            // comes first.
            tryAgainAt_ = 2 * carry_.size();
        }
    } else {
        carry_.append(bytes);
        // A piece spread over many small deliveries is read again only once it has doubled,
        // so that one large piece costs a few passes, not one per delivery.
        if (carry_.size() >= tryAgainAt_) {
            const std::size_t used = run(carry_);
            if (stage_ != Stage::Broken) {
                // Keeps only the piece still unfinished; any views into carry_ were used by the
                // callback during run().
                carry_.erase(0, used);
                tryAgainAt_ = 2 * carry_.size();
            }
        }
    }
    // kMaxPiece is 1 MiB. A held piece larger than that breaks the reader, whether or not it would
    // have been well-formed.
    if (carry_.size() > kMaxPiece) broken("has a part larger than " + std::to_string(kMaxPiece) + " bytes");
    return stage_ != Stage::Broken;
}

// Reads whatever is carried, whatever its size, then decides whether the answer ended where it
// should. Because feed() may have held back a retry, this last run can read several pieces.
void ConnectionsReader::finish() {
    if (stage_ == Stage::Broken) return;
    if (!carry_.empty()) {
        const std::size_t used = run(carry_);
        if (stage_ == Stage::Broken) return;
        carry_.erase(0, used);
    }
    // Ending before the top object closed, or with part of a piece still held, means the answer
    // was cut short.
    if (stage_ != Stage::End || !carry_.empty()) {
        broken("is cut short");
    } else if (!listSeen_) {
        // A well-formed answer with no "connections" member: the stage stays End, but whole() is
        // false because the list was never read.
        problem_ = "has no connections";
    }
}

// Strips the bracketed user part, then everything up to the last / or \.
std::string_view processFileNameOf(std::string_view path) {
    // "<path> (<user>)": the user part never holds a separator.
    if (path.ends_with(')')) {
        const auto open = path.rfind(" (");
        // e.g. "/opt/game/game (1000)" becomes "/opt/game/game", and then "game" below.
        if (open != std::string_view::npos && path.find_first_of("/\\", open) == std::string_view::npos)
            path = path.substr(0, open);
    }
    const auto sep = path.find_last_of("/\\");
    return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

}  // namespace zelnor::core
