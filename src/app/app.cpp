#include "app/app.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "json/json.h"
#include "protocol/deeplink.h"

namespace zelnor {

App::App() = default;
App::~App() {
    updateCancel_->store(true);
    if (updateThread_.joinable()) updateThread_.join();
}

void App::startup(Shell* shell) {
    ctx.store(shell);
    // The URL scheme points at this executable, wherever it now lies.
    if (registerUrlScheme) (void)registerUrlScheme();
    // The tunnel supervisor: binaries folder, packaged core files, the sweep of left-over cores.
    (void)tunnelCore();
}

void App::shutdown(Shell*) {
    cancelServiceCalls();  // nothing waits for the service on the way out
    updateCancel_->store(true);
    endTunnelSession();  // no restart left pending, none under way
    // Nothing reaches the shell from here on: its window is gone.
    ctx.store(nullptr);
    // The run's watch goes first: this end is asked for, not news for the page.
    watches_.stopAll();
    // Stop the tunnel core without mu. A supervisor that was never created has nothing to stop,
    // and creating it here would sweep away cores of other clients.
    if (auto core = existingTunnelCore()) (void)core->Stop();
    probers_.stopAll();
}

void App::handleSecondLaunch(const std::vector<std::string>& arguments, const std::string&) {
    Shell* shell = ctx.load();
    if (!shell) return;
    shell->restore();
    shell->show();
    shell->setAlwaysOnTop(true);
    shell->setAlwaysOnTop(false);

    // The first argument that is a deep link with a well-formed token signs the page in. One
    // that would replace the account signed in is only passed on: the page asks the user first.
    // Before the page's first bootstrap (started for the tray) its stored account is not known
    // here, so the link is only passed on as well: the page takes it or asks.
    for (const std::string& argument : arguments) {
        auto token = protocol::AcceptedDeepLinkToken(argument);
        if (!token) continue;
        std::string held;
        bool pageAsked = false;
        {
            std::lock_guard lock(mu);
            held = userToken;
            pageAsked = pageAsked_;
        }
        json::Value args = json::Value::array();
        args.push_back(*token);  // as extracted, untrimmed
        if (held.empty() ? pageAsked : held == trimSpace(*token)) {
            SetUserToken(*token);
        } else if (!held.empty()) {
            args.push_back(json::Value{{"replaces_account", true}});
        }
        shell->emit("deep-link-auth", json::write(args));
        break;
    }
}

std::string App::token() {
    std::lock_guard lock(mu);
    return userToken;
}

bool App::SetUserToken(std::string token) {
    bool endTunnel = false;
    {
        std::lock_guard lock(mu);
        const std::string before = std::exchange(userToken, std::string(trimSpace(token)));
        // Signed out or into another account: the kept answer is no longer this page's.
        if (kept_ && trimSpace(kept_->token) != userToken) kept_.reset();
        hasKept_ = kept_.has_value();
        endTunnel = accountChanged(before);
    }
    if (endTunnel) endTunnelOfGoneAccount();
    return true;
}

bool App::accountChanged(std::string_view before) {
    const std::string now(trimSpace(userToken));
    if (trimSpace(before) == now) return false;
    // What the last account connected is not the next one's to connect again (the tray's item).
    lastConnect_.reset();
    ++account_;
    if (session_.account == now) return false;
    // A start under way (the tray's) ends with any change; a running tunnel with a sign-out. Signed
    // in as another user, the page ends what it showed itself (a new token of the same user keeps it).
    if (tunnelState_ == "connecting") return true;
    return now.empty() && (tunnelState_ == "connected" || tunnelState_ == "reconnecting");
}

// The tunnel of an account that is gone ends now (a start under way sees that its connection is
// stale and ends its own core).
void App::endTunnelOfGoneAccount() {
    stopTunnel();
    {
        std::lock_guard serial(startMu_);
        {
            std::lock_guard lock(mu);
            if (tunnelState_ != "idle") return;  // the next account connected meanwhile
        }
        if (auto core = existingTunnelCore()) (void)core->Stop();
    }
    if (Shell* s = ctx.load()) s->emit("connection-changed", "[]");
}

void App::WindowMinimise() {
    if (Shell* s = ctx.load()) s->minimise();
}

void App::WindowToggleMaximise() {
    if (Shell* s = ctx.load()) s->toggleMaximise();
}

void App::OpenBrowser(std::string url) {
    Shell* s = ctx.load();
    if (!s || !isWebAddress(url)) return;
    s->openUrl(url);
}

bool isWebAddress(std::string_view url) {
    auto lower = [](std::string_view s) {
        std::string r(s);
        std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return r;
    };
    std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) return false;
    const std::string scheme = lower(url.substr(0, colon));
    if (scheme != "http" && scheme != "https") return false;
    // No white space or control characters anywhere: the text goes to another program.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`' || c == '{' ||
            c == '}' || c == '|' || c == '^')
            return false;
    }
    std::string_view rest = url.substr(colon + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {  // IPv6 literal
        auto close = host.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        std::string_view after = host.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        host = host.substr(1, close - 1);
        return host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos &&
               (after.empty() || after.substr(1).find_first_not_of("0123456789") == std::string_view::npos);
    }
    std::string_view port;
    if (auto c = host.rfind(':'); c != std::string_view::npos) {
        port = host.substr(c + 1);
        host = host.substr(0, c);
        if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5) return false;
    }
    if (host.empty()) return false;
    for (unsigned char c : host) {
        if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '%' || c >= 0x80)) return false;
    }
    return true;
}

}  // namespace zelnor
