#include "app/launch.h"

#include "protocol/deeplink.h"

namespace zelnor {

void applyFirstArgument(App& app, const std::vector<std::string>& args) {
    if (args.empty()) return;
    auto token = protocol::ExtractTokenFromDeepLink(args.front());
    if (token && !token->empty()) app.SetUserToken(*token);
}

}  // namespace zelnor
