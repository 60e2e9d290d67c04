#include "app/launch.h"

#include "protocol/deeplink.h"

namespace zelnor {

void applyFirstArgument(App& app, const std::vector<std::string>& args) {
    if (args.empty()) return;
    // A link without a well-formed token is ignored; no one is signed in yet at start.
    if (auto token = protocol::AcceptedDeepLinkToken(args.front())) app.SetUserToken(*token);
}

}  // namespace zelnor
