#include "app/methods.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <type_traits>

namespace zelnor {
namespace {

CallError badArguments(std::string message) { return {CallError::Kind::BadArguments, std::move(message)}; }

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <auto M>
struct Bind;

template <class R, class... A, R (App::*M)(A...)>
struct Bind<M> {
    static constexpr std::size_t arity = sizeof...(A);

    static CallResult invoke(App& app, const json::Value& args) {
        if (!args.is_array()) return std::unexpected(badArguments("the arguments must be a JSON array"));
        if (args.size() != arity)
            return std::unexpected(badArguments("expected " + std::to_string(arity) + " argument(s), got " +
                                                std::to_string(args.size())));
        std::tuple<std::decay_t<A>...> values;
        std::string problem;
        std::size_t index = 0;
        std::apply(
            [&](auto&... v) {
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

        auto run = [&] { return std::apply([&](auto&... v) { return (app.*M)(std::move(v)...); }, values); };
        if constexpr (std::is_void_v<R>) {
            run();
            return "null";
        } else if constexpr (IsResult<R>::value) {
            auto r = run();
            if (!r) return std::unexpected(CallError{CallError::Kind::Rejected, r.error().message()});
            return json::write(*r);
        } else {
            return json::write(run());
        }
    }
};

template <auto M>
constexpr MethodInfo bind(std::string_view name) {
    return {name, Bind<M>::arity, &Bind<M>::invoke};
}

// Every bound method of App, by name.
constexpr std::array kMethods{
    bind<&App::Bootstrap>("Bootstrap"),
    bind<&App::CloseDecision>("CloseDecision"),
    bind<&App::ConnectGame>("ConnectGame"),
    bind<&App::DisconnectGame>("DisconnectGame"),
    bind<&App::FlushDNS>("FlushDNS"),
    bind<&App::GetDiagnostics>("GetDiagnostics"),
    bind<&App::GetLiveStats>("GetLiveStats"),
    bind<&App::IsAutoStartEnabled>("IsAutoStartEnabled"),
    bind<&App::OpenBrowser>("OpenBrowser"),
    bind<&App::OptimizeNetwork>("OptimizeNetwork"),
    bind<&App::RegisterCustomProtocol>("RegisterCustomProtocol"),
    bind<&App::RestartAsAdministrator>("RestartAsAdministrator"),
    bind<&App::SendOTP>("SendOTP"),
    bind<&App::SetAutoStart>("SetAutoStart"),
    bind<&App::SetUserToken>("SetUserToken"),
    bind<&App::VerifyOTP>("VerifyOTP"),
    bind<&App::WindowClose>("WindowClose"),
    bind<&App::WindowMinimise>("WindowMinimise"),
    bind<&App::WindowToggleMaximise>("WindowToggleMaximise"),
};

}  // namespace

std::span<const MethodInfo> boundMethods() { return kMethods; }

const MethodInfo* findMethod(std::string_view name) {
    auto it = std::find_if(kMethods.begin(), kMethods.end(), [&](const MethodInfo& m) { return m.name == name; });
    return it == kMethods.end() ? nullptr : &*it;
}

CallResult callMethod(App& app, std::string_view name, const json::Value& args) {
    const MethodInfo* m = findMethod(name);
    if (!m) return std::unexpected(CallError{CallError::Kind::UnknownMethod, "unknown method \"" + std::string(name) + "\""});
    // Judged before anything copies them: copying and writing recurse once per level.
    if (json::nestedDeeperThan(args, json::kMaxDepth))
        return std::unexpected(badArguments(std::string(name) + ": arguments nested deeper than " +
                                            std::to_string(json::kMaxDepth) + " levels"));
    auto r = m->invoke(app, args);
    if (!r && r.error().kind == CallError::Kind::BadArguments)
        r.error().message = std::string(name) + ": " + r.error().message;
    return r;
}

CallResult callMethod(App& app, std::string_view name, std::string_view argsJson) {
    if (!findMethod(name))
        return std::unexpected(CallError{CallError::Kind::UnknownMethod, "unknown method \"" + std::string(name) + "\""});
    auto args = json::parse(argsJson);
    if (!args) return std::unexpected(badArguments(std::string(name) + ": " + args.error().message()));
    return callMethod(app, name, *args);
}

}  // namespace zelnor
