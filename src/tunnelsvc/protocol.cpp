/*
 * Encodes and decodes the pipe's messages: each is a JSON object carrying the protocol version as
 * "v", sent behind a four-byte little-endian length. Decoding first checks size, JSON shape and
 * version in object(), then demands an exact member set for each kind, so any unknown or missing
 * member is refused. A connect's values must also pass checkConnect. Refusals carry the kind
 * "protocol", except a version mismatch, which gets kind "version" and details naming both
 * versions.
 */
#include "tunnelsvc/protocol.h"

#include <algorithm>
#include <initializer_list>

#include "json/json.h"
#include "singbox/config.h"

namespace zelnor::tunnelsvc {
namespace {

// Kind "protocol" is one the pipe server answers with a refusal rather than dropping the
// connection silently.
Error refused(std::string why) { return Error(std::move(why), "protocol"); }

// Bytes below 0x20 and DEL count as control characters; bytes from 0x80 pass here and are left to
// the UTF-8 check.
bool hasControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The object's members must be exactly `required` plus any of `optional`.
Result<void> members(const json::Value& o, std::initializer_list<std::string_view> required,
                     std::initializer_list<std::string_view> optional = {}) {
    // Unknown names are reported before missing ones; keys are sanitized because they are echoed
    // back in a reply.
    for (auto it = o.begin(); it != o.end(); ++it) {
        const std::string& k = it.key();
        if (std::find(required.begin(), required.end(), k) == required.end() &&
            std::find(optional.begin(), optional.end(), k) == optional.end())
            return std::unexpected(refused("unknown member \"" + json::sanitizeUtf8(k) + "\""));
    }
    for (auto k : required)
        if (!o.contains(std::string(k))) return std::unexpected(refused("missing member \"" + std::string(k) + "\""));
    return {};
}

Result<std::string> text(const json::Value& o, const char* key) {
    // at() expects the key to be present; every caller runs members() first, so it is.
    const auto& v = o.at(key);
    if (!v.is_string()) return std::unexpected(refused(std::string(key) + " must be a string"));
    return v.get<std::string>();
}

Result<std::int64_t> integer(const json::Value& o, const char* key) {
    const auto& v = o.at(key);
    // A number written with a fraction, such as 1.0, is not an integer here and is refused.
    if (!v.is_number_integer()) return std::unexpected(refused(std::string(key) + " must be an integer"));
    return v.get<std::int64_t>();
}

Result<json::Value> object(std::string_view body) {
    // The length is checked before parsing, so an oversized body is never parsed.
    if (body.size() > kMaxMessageBytes) return std::unexpected(refused("message too long"));
    auto v = json::parse(body);
    if (!v) return std::unexpected(refused("not JSON: " + v.error().message()));
    if (!v->is_object()) return std::unexpected(refused("a message is a JSON object"));
    auto version = v->find("v");
    if (version == v->end() || !version->is_number_integer())
        return std::unexpected(refused("the message names no protocol version"));
    // The version is compared only once it is present and an integer; a message with v 7 gets
    // details starting "protocol 7, service speaks" followed by kProtocolVersion.
    if (version->get<std::int64_t>() != kProtocolVersion)
        return std::unexpected(Error("نسخه Zelnor و سرویس اتصال با هم سازگار نیستند", "version",
                                     "protocol " + std::to_string(version->get<std::int64_t>()) + ", service speaks " +
                                         std::to_string(kProtocolVersion)));
    return std::move(*v);
}

}  // namespace

std::string_view kindName(const Request& r) {
    // The names follow the order of Request's alternatives, since index() picks the entry;
    // readRequest matches on the same strings.
    static constexpr std::string_view names[] = {"hello", "connect", "disconnect", "status", "live"};
    return names[r.index()];
}

Result<void> checkConnect(const Connect& c) {
    // One to kMaxProcessNames names; an empty list is refused.
    if (c.processNames.empty() || c.processNames.size() > kMaxProcessNames)
        return std::unexpected(refused("1 to " + std::to_string(kMaxProcessNames) + " process names"));
    for (const auto& name : c.processNames) {
        // Each name must be a single file name: "app.exe" passes, while "bin/app.exe",
        // "C:app.exe", "." and ".." fail, as does any name with control characters or invalid
        // UTF-8.
        if (name.empty() || name.size() > kMaxProcessNameBytes || !json::isValidUtf8(name) || hasControl(name) ||
            name.find_first_of("/\\:") != std::string::npos || name == "." || name == "..")
            return std::unexpected(refused("a process name is a file name: " + json::sanitizeUtf8(name)));
    }
    // A host name, an IPv4 address or an IPv6 address: letters, digits, dots, hyphens, colons.
    if (c.server.empty() || c.server.size() > kMaxServerBytes ||
        !std::all_of(c.server.begin(), c.server.end(), [](char ch) {
            // Only ASCII letters, digits, dots, hyphens and colons are allowed, so "host-1.local"
            // and "2001:db8::1" pass while brackets, spaces and underscores are refused.
            return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                   ch == '-' || ch == ':';
        }))
        return std::unexpected(refused("not a server name: " + json::sanitizeUtf8(c.server)));
    // port comes from an int64, so this bound also catches negative and oversized values.
    if (c.port < 1 || c.port > 65535) return std::unexpected(refused("port out of range"));
    if (c.hopPorts.size() > kMaxHopPortsBytes || !singbox::ParseHopPorts(c.hopPorts).refused.empty())
        return std::unexpected(refused("hop ports: " + json::sanitizeUtf8(c.hopPorts)));
    // The password must be non-empty, within kMaxPasswordBytes, valid UTF-8 and free of control
    // characters.
    if (c.password.empty() || c.password.size() > kMaxPasswordBytes || !json::isValidUtf8(c.password) ||
        hasControl(c.password))
        return std::unexpected(refused("password missing or malformed"));
    return {};
}

// Kinds other than connect carry only "v" and "kind", the exact set readRequest accepts for them.
std::string writeRequest(const Request& r) {
    json::Value o = json::Value::object();
    o["v"] = kProtocolVersion;
    o["kind"] = std::string(kindName(r));
    if (const auto* c = std::get_if<Connect>(&r)) {
        o["process_names"] = c->processNames;
        o["server"] = c->server;
        o["port"] = c->port;
        o["hop_ports"] = c->hopPorts;
        o["password"] = c->password;
    }
    return o.dump();
}

Result<Request> readRequest(std::string_view body) {
    auto o = object(body);
    if (!o) return std::unexpected(o.error());
    auto kind = o->find("kind");
    if (kind == o->end() || !kind->is_string()) return std::unexpected(refused("the message names no kind"));
    const std::string k = kind->get<std::string>();
    // A kind without values accepts only "v" and "kind": a status message with an extra member "x"
    // is refused as unknown member "x".
    auto bare = [&](Request r) -> Result<Request> {
        if (auto m = members(*o, {"v", "kind"}); !m) return std::unexpected(m.error());
        return r;
    };
    if (k == "hello") return bare(Hello{});
    if (k == "disconnect") return bare(Disconnect{});
    if (k == "status") return bare(Status{});
    if (k == "live") return bare(LiveFigures{});
    if (k != "connect") return std::unexpected(refused("unknown kind \"" + json::sanitizeUtf8(k) + "\""));

    if (auto m = members(*o, {"v", "kind", "process_names", "server", "port", "hop_ports", "password"}); !m)
        return std::unexpected(m.error());
    Connect c;
    const auto& names = o->at("process_names");
    if (!names.is_array()) return std::unexpected(refused("process_names must be an array"));
    // The count is checked before any string is copied, so an oversized array is refused without
    // building the list.
    if (names.size() > kMaxProcessNames) return std::unexpected(refused("too many process names"));
    for (const auto& n : names) {
        if (!n.is_string()) return std::unexpected(refused("process_names must hold strings"));
        c.processNames.push_back(n.get<std::string>());
    }
    auto server = text(*o, "server");
    if (!server) return std::unexpected(server.error());
    auto port = integer(*o, "port");
    if (!port) return std::unexpected(port.error());
    auto hops = text(*o, "hop_ports");
    if (!hops) return std::unexpected(hops.error());
    auto password = text(*o, "password");
    if (!password) return std::unexpected(password.error());
    c.server = *server;
    c.port = *port;
    c.hopPorts = *hops;
    c.password = *password;
    // checkConnect runs only after every member has its right JSON type.
    if (auto checked = checkConnect(c); !checked) return std::unexpected(checked.error());
    return c;
}

// All nine members are always written, matching readReply's required set; error and end_details
// are sanitized before the dump.
std::string writeReply(const Reply& r) {
    json::Value o = json::Value::object();
    o["v"] = kProtocolVersion;
    o["ok"] = r.ok;
    o["error"] = json::sanitizeUtf8(r.error);
    o["version"] = r.version;
    o["state"] = r.state;
    o["upload"] = r.upload;
    o["download"] = r.download;
    o["end_kind"] = r.endKind;
    o["end_details"] = json::sanitizeUtf8(r.endDetails);
    return o.dump();
}

// Every member is required; a reply missing any of them, or carrying any other, is refused.
Result<Reply> readReply(std::string_view body) {
    auto o = object(body);
    if (!o) return std::unexpected(o.error());
    if (auto m = members(*o, {"v", "ok", "error", "version", "state", "upload", "download", "end_kind", "end_details"}); !m)
        return std::unexpected(m.error());
    Reply r;
    if (!o->at("ok").is_boolean()) return std::unexpected(refused("ok must be true or false"));
    r.ok = o->at("ok").get<bool>();
    auto error = text(*o, "error");
    auto state = text(*o, "state");
    auto version = integer(*o, "version");
    auto up = integer(*o, "upload");
    auto down = integer(*o, "download");
    auto endKind = text(*o, "end_kind");
    auto endDetails = text(*o, "end_details");
    // Every field is parsed first and the failures are checked afterwards; the order of the checks
    // only decides which error is reported when several fail.
    if (!endKind) return std::unexpected(endKind.error());
    if (!endDetails) return std::unexpected(endDetails.error());
    if (!error) return std::unexpected(error.error());
    if (!state) return std::unexpected(state.error());
    if (!version) return std::unexpected(version.error());
    if (!up) return std::unexpected(up.error());
    if (!down) return std::unexpected(down.error());
    r.error = *error;
    r.state = *state;
    r.version = *version;
    r.upload = *up;
    r.download = *down;
    r.endKind = *endKind;
    r.endDetails = *endDetails;
    return r;
}

// The length counts the body alone, lowest byte first: a 300-byte body gets the header bytes 0x2c
// 0x01 0x00 0x00.
std::string frame(std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out;
    out.reserve(4 + body.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    out.append(body);
    return out;
}

// Returns the whole frame's size, header included, or no value while fewer than four bytes are in;
// a zero length or one past kMaxMessageBytes is refused, so the header 0x2c 0x01 0x00 0x00 gives
// 304.
Result<std::optional<std::size_t>> frameSize(std::string_view buffer) {
    if (buffer.size() < 4) return std::optional<std::size_t>{};
    std::uint32_t n = 0;
    // Each byte goes through unsigned char before widening, so a byte of 0x80 or more cannot
    // sign-extend into the higher bits.
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[i])) << (8 * i);
    if (n == 0 || n > kMaxMessageBytes) return std::unexpected(refused("message length " + std::to_string(n) + " refused"));
    return std::optional<std::size_t>{4 + static_cast<std::size_t>(n)};
}

}  // namespace zelnor::tunnelsvc
