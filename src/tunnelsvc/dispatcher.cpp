#include "tunnelsvc/dispatcher.h"

#include <type_traits>

#include "base/text.h"

namespace zelnor::tunnelsvc {
namespace {

// Error texts that reach the page are kept to 1 KiB.
constexpr std::size_t kMaxErrorBytes = 1024;

Reply okReply() {
    Reply r;
    r.ok = true;
    r.version = kProtocolVersion;
    return r;
}

}  // namespace

Reply Dispatcher::refusal(const Error& e) {
    Reply r;
    r.version = kProtocolVersion;  // a client of another version learns ours
    // The codec's reasons are for a developer; the user reads that the service refused.
    r.error = cutText(e.kind() == "protocol" ? Error::wrap("سرویس اتصال درخواست را نپذیرفت", e).message() : e.message(),
                      kMaxErrorBytes);
    return r;
}

Reply Dispatcher::handle(ClientId client, const Caller& caller, std::string_view body) {
    auto request = readRequest(body);
    if (!request) return refusal(request.error());
    return handle(client, caller, *request);
}

Reply Dispatcher::handle(ClientId client, const Caller& caller, const Request& request) {
    std::lock_guard lock(mu_);
    if (caller.user.empty()) return refusal(Error("کاربر درخواست‌دهنده شناخته نشد", "refused"));
    return std::visit(
        [&]<class T>(const T& r) -> Reply {
            if constexpr (std::is_same_v<T, Hello>) {
                return okReply();
            } else if constexpr (std::is_same_v<T, Status>) {
                // Whether a tunnel runs is no secret: another user's connect would say so.
                return stateReply();
            } else if constexpr (std::is_same_v<T, Connect>) {
                // A tunnel that ended by itself holds no one's place.
                if (const auto s = tunnel_.state(); s == "idle" || s == "ended") {
                    ownership_.release();
                    ownerClient_.reset();
                }
                if (auto may = ownership_.mayConnect(caller); !may) return refusal(may.error());
                if (auto started = tunnel_.connect(r); !started) {
                    endTunnel();  // nothing half started stays behind, nor the place it held
                    return refusal(started.error());
                }
                ownership_.take(caller);
                ownerClient_ = client;
                return stateReply();
            } else {
                if (auto may = ownership_.mayControl(caller); !may) return refusal(may.error());
                if constexpr (std::is_same_v<T, Disconnect>) {
                    endTunnel();
                    return stateReply();
                } else {
                    static_assert(std::is_same_v<T, LiveFigures>);
                    auto figures = tunnel_.live();
                    if (!figures) return refusal(figures.error());
                    Reply out = stateReply();
                    out.upload = figures->upload;
                    out.download = figures->download;
                    return out;
                }
            }
        },
        request);
}

void Dispatcher::clientGone(ClientId client) {
    std::lock_guard lock(mu_);
    if (ownerClient_ == client) endTunnel();
}

void Dispatcher::shutdown() {
    std::lock_guard lock(mu_);
    endTunnel();
}

Reply Dispatcher::stateReply() {
    Reply out = okReply();
    out.state = tunnel_.state();
    return out;
}

void Dispatcher::endTunnel() {
    tunnel_.disconnect();
    ownership_.release();
    ownerClient_.reset();
}

}  // namespace zelnor::tunnelsvc
