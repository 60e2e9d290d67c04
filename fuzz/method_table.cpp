// The method table as the bridge uses it: "<method>\n<arguments JSON>". Methods without
// effects outside the process run whole; for the others only the table's own checks
// (name, arity, depth, argument text) are exercised, since running them would start
// programs or write the user's settings.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/methods.h"

using namespace zelnor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nl = input.find('\n');
    const std::string_view name = input.substr(0, nl);
    const std::string_view args = nl == std::string_view::npos ? std::string_view("[]") : input.substr(nl + 1);

    static const std::set<std::string_view> harmless = {
        "SetUserToken", "GetLiveStats", "WindowMinimise", "WindowToggleMaximise", "WindowClose", "OpenBrowser",
    };
    static App* app = [] {
        auto* a = new App;  // kept: a page call's threads may outlive one input
        a->registerUrlScheme = [] { return Result<void>{}; };
        return a;
    }();
    if (harmless.contains(name)) {
        auto r = callMethod(*app, name, args);
        if (r && !json::parse(*r)) std::abort();  // an answer is always JSON
        return 0;
    }
    if (findMethod(name)) {
        auto v = json::parse(args);
        if (v && !json::nestedDeeperThan(*v, json::kMaxDepth) && v->is_array() && v->size() != findMethod(name)->arity) {
            auto r = callMethod(*app, name, *v);  // refused on its arity before anything runs
            if (r || r.error().kind != CallError::Kind::BadArguments) std::abort();
        }
        return 0;
    }
    auto r = callMethod(*app, name, args);
    if (r || r.error().kind != CallError::Kind::UnknownMethod) std::abort();
    return 0;
}
