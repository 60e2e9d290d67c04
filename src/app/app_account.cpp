// Sign-in and the account's state: the service's API and the URL scheme.
#include "app/app.h"

namespace zelnor {

BootstrapResponse App::Bootstrap(std::string token) {
    bool endTunnel = false;
    {
        std::lock_guard lock(mu);
        pageAsked_ = true;
        if (!token.empty()) endTunnel = accountChanged(std::exchange(userToken, token));  // kept as given, not trimmed
        else token = userToken;
    }
    if (endTunnel) endTunnelOfGoneAccount();
    BootstrapResponse answer = service::Bootstrap(serviceOptions, token);
    {
        std::lock_guard lock(mu);
        knownServers = answer.Servers.value_or(std::vector<ServerNode>{});  // for the best-server offer
        // Only a successful, authenticated answer is kept, together with the token it was asked
        // with. hasKept_ mirrors this, so hasKeptAccount can read it without taking mu.
        if (answer.Success && answer.User.IsAuthenticated) kept_ = KeptAnswer{token, answer};
        else kept_.reset();
        hasKept_ = kept_.has_value();
    }
    return answer;
}

bool App::hasKeptAccount() { return hasKept_.load(); }

std::optional<BootstrapResponse> App::KeptAccount(std::string token) {
    std::lock_guard lock(mu);
    // An empty token never matches, even when the kept token is also empty.
    if (!kept_ || token.empty() || kept_->token != token) return std::nullopt;
    return kept_->answer;
}

AuthResponse App::SendOTP(std::string phone) { return service::SendOTP(serviceOptions, phone); }

AuthResponse App::VerifyOTP(std::string phone, std::string code) {
    AuthResponse answer = service::VerifyOTP(serviceOptions, phone, code);
    // The token is stored only when the service says success and actually returns one.
    if (answer.Success && !answer.Token.empty()) SetUserToken(answer.Token);
    return answer;
}

// This is false both when no registrar is set and when the registrar returns an empty result.
bool App::RegisterCustomProtocol() { return registerUrlScheme && registerUrlScheme().has_value(); }

}  // namespace zelnor
