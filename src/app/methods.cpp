/*
 * Turns a method name and JSON arguments into a call on App and its JSON result. Each entry of
 * kMethods pairs a name with Bind<M>::invoke, which checks the argument count, reads each argument
 * into its parameter's type, calls the member and writes the return value. callMethod looks the
 * name up, bounds the nesting depth first and prefixes argument errors with the method name.
 * Errors of a known kind leave as a JSON object made by rejectionText, which readRejection turns
 * back into a Failure.
 */
#include "app/methods.h"

#include "platform/loopback.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <type_traits>

namespace zelnor {
namespace {

CallError badArguments(std::string message) { return {CallError::Kind::BadArguments, std::move(message)}; }

// The name is echoed through quoteForEcho: quoted, with controls escaped, and cut after 64 bytes
// by default.
CallError unknownMethod(std::string_view name) {
    return {CallError::Kind::UnknownMethod, "unknown method " + quoteForEcho(name)};
}

// Picks out a method returning Result<T>, so that its error is sent as a rejection instead of
// being written as a value.
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <auto M>
struct Bind;

// Matches a non-const member of App; arity is its parameter count, compared with the JSON array's
// length before any argument is read.
template <class R, class... A, R (App::*M)(A...)>
struct Bind<M> {
    static constexpr std::size_t arity = sizeof...(A);

    static CallResult invoke(App& app, const json::Value& args) {
        if (!args.is_array()) return std::unexpected(badArguments("the arguments must be a JSON array"));
        // Because the sizes must be equal, every args[index] read below is in range.
        if (args.size() != arity)
            return std::unexpected(badArguments("expected " + std::to_string(arity) + " argument(s), got " +
                                                std::to_string(args.size())));
        // Each parameter is read into a default-constructed value of its decayed type, so a const
        // std::string& parameter is held as a std::string.
        std::tuple<std::decay_t<A>...> values;
        std::string problem;
        std::size_t index = 0;
        std::apply(
            [&](auto&... v) {
                // Slots are read left to right; after the first failure the rest are skipped but
                // index still advances, and the message names the 1-based position, e.g. "argument
                // 2: ...".
                [[maybe_unused]] auto one = [&](auto& slot) {
                    if (problem.empty()) {
                        if (auto r = json::readValue(args[index], slot); !r)
                            problem = "argument " + std::to_string(index + 1) + ": " + r.error().message();
                    }
                    ++index;
                };
                (one(v), ...);
            },
            values);
        if (!problem.empty()) return std::unexpected(badArguments(std::move(problem)));

        // The read values are moved into the call, so they are not used after it.
        auto run = [&] { return std::apply([&](auto&... v) { return (app.*M)(std::move(v)...); }, values); };
        // A void method answers with the JSON text null.
        if constexpr (std::is_void_v<R>) {
            run();
            return "null";
        } else if constexpr (IsResult<R>::value) {
            auto r = run();
            // The error becomes a Rejected call whose message is rejectionText's output, so its
            // kind and details reach the caller.
            if (!r) return std::unexpected(CallError{CallError::Kind::Rejected, rejectionText(r.error())});
            return json::write(*r);
        } else {
            return json::write(run());
        }
    }
};

// Built at compile time, so the table needs no setup before the first call.
template <auto M>
constexpr MethodInfo bind(std::string_view name) {
    return {name, Bind<M>::arity, &Bind<M>::invoke};
}

// Every bound method of App, by name.
constexpr std::array kMethods{
    bind<&App::Bootstrap>("Bootstrap"),
    bind<&App::CancelUpdate>("CancelUpdate"),
    bind<&App::CloseDecision>("CloseDecision"),
    bind<&App::ConnectGame>("ConnectGame"),
    bind<&App::ConnectionService>("ConnectionService"),
    bind<&App::CreateReport>("CreateReport"),
    bind<&App::DisconnectGame>("DisconnectGame"),
    bind<&App::FlushDNS>("FlushDNS"),
    bind<&App::GetDiagnostics>("GetDiagnostics"),
    bind<&App::GetLiveStats>("GetLiveStats"),
    bind<&App::IsAutoStartEnabled>("IsAutoStartEnabled"),
    bind<&App::KeptAccount>("KeptAccount"),
    bind<&App::OpenBrowser>("OpenBrowser"),
    bind<&App::OpenReportFolder>("OpenReportFolder"),
    bind<&App::OptimizeNetwork>("OptimizeNetwork"),
    bind<&App::RegisterCustomProtocol>("RegisterCustomProtocol"),
    bind<&App::RestartAsAdministrator>("RestartAsAdministrator"),
    bind<&App::SendOTP>("SendOTP"),
    bind<&App::SetAutoStart>("SetAutoStart"),
    bind<&App::SetUserToken>("SetUserToken"),
    bind<&App::StartUpdate>("StartUpdate"),
    bind<&App::VerifyOTP>("VerifyOTP"),
    bind<&App::WindowClose>("WindowClose"),
    bind<&App::WindowMinimise>("WindowMinimise"),
    bind<&App::WindowToggleMaximise>("WindowToggleMaximise"),
};

}  // namespace

std::string quoteForEcho(std::string_view text, std::size_t limit) {
    // The cut starts at limit bytes, then steps back over UTF-8 continuation bytes (10xxxxxx), so
    // a split character is dropped whole; e.g. with limit 64 and a two-byte character at bytes 63
    // and 64, end becomes 63.
    std::size_t end = std::min(limit, text.size());
    // Not half a character at the cut.
    while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    std::string out = json::Value(json::sanitizeUtf8(text.substr(0, end))).dump();  // quoted, controls escaped
    // The ellipsis is added only when bytes were dropped.
    if (end < text.size()) out += "…";
    return out;
}

// An error with no kind stays its bare message; can_elevate is true only for the "rights" kind on
// a platform that can elevate.
std::string rejectionText(const Error& error) {
    if (error.kind().empty()) return error.message();
    json::Writer w;
    w.beginObject();
    w.key("zelnor_error");
    json::writeValue(w, std::int64_t{1});
    w.key("message");
    json::writeValue(w, json::sanitizeUtf8(error.message()));
    w.key("kind");
    json::writeValue(w, json::sanitizeUtf8(error.kind()));
    w.key("details");
    json::writeValue(w, json::sanitizeUtf8(error.details()));
    w.key("can_elevate");
    json::writeValue(w, error.kind() == "rights" && platform::kCanElevate);
    w.endObject();
    return w.take();
}

Failure readRejection(std::string_view text) {
    // The prefix must be exactly what rejectionText writes first; any other text, including a
    // plain message that happens to be JSON, is taken whole as the message.
    if (text.starts_with("{\"zelnor_error\":1")) {
        if (auto v = json::parse(text); v && v->is_object()) {
            // A missing or non-string member reads as empty, and can_elevate is false unless it is
            // the boolean true.
            auto str = [&](const char* k) {
                auto it = v->find(k);
                return it != v->end() && it->is_string() ? it->template get<std::string>() : std::string();
            };
            auto elevate = v->find("can_elevate");
            return {str("message"), str("kind"), str("details"),
                    elevate != v->end() && elevate->is_boolean() && elevate->template get<bool>()};
        }
    }
    return {std::string(text), {}, {}, false};
}

std::span<const MethodInfo> boundMethods() { return kMethods; }

// Linear search over the table; null for an unknown name.
const MethodInfo* findMethod(std::string_view name) {
    auto it = std::find_if(kMethods.begin(), kMethods.end(), [&](const MethodInfo& m) { return m.name == name; });
    return it == kMethods.end() ? nullptr : &*it;
}

CallResult callMethod(App& app, std::string_view name, const json::Value& args) {
    const MethodInfo* m = findMethod(name);
    if (!m) return std::unexpected(unknownMethod(name));
    // Judged before anything copies them: copying and writing recurse once per level.
    if (json::nestedDeeperThan(args, json::kMaxDepth))
        return std::unexpected(badArguments(std::string(name) + ": arguments nested deeper than " +
                                            std::to_string(json::kMaxDepth) + " levels"));
    auto r = m->invoke(app, args);
    // Only BadArguments errors get the name prefixed; a Rejected message keeps rejectionText's
    // JSON intact, so readRejection still recognises it.
    if (!r && r.error().kind == CallError::Kind::BadArguments)
        r.error().message = std::string(name) + ": " + r.error().message;
    return r;
}

CallResult callMethod(App& app, std::string_view name, std::string_view argsJson) {
    // The name is checked before parsing, so an unknown method is reported even when its arguments
    // are malformed.
    if (!findMethod(name)) return std::unexpected(unknownMethod(name));
    auto args = json::parse(argsJson);
    if (!args) return std::unexpected(badArguments(std::string(name) + ": " + args.error().message()));
    return callMethod(app, name, *args);
}

}  // namespace zelnor
