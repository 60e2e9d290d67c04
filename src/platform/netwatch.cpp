/*
 * Keeps the process-wide list of live sinks behind one mutex: watches register a sink when
 * created, deliver each event through deliverNetworkEvent and unregister when destroyed, while
 * reportResume sends a Resume event to every listed sink. Because delivery holds the mutex while
 * the sink runs, unregistering waits for a call under way to finish.
 */
#include "platform/netwatch.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/netwatch_sinks.h"

namespace zelnor::platform {
namespace {
struct Registry {
    std::mutex m;  // held while a sink runs, so that one unregistered is never called after
    std::vector<std::shared_ptr<NetworkSink>> sinks;
};
Registry& registry() {
    static Registry* r = new Registry;  // lives as long as the process
    return *r;
}
}  // namespace

std::shared_ptr<NetworkSink> registerNetworkSink(NetworkSink sink) {
    auto shared = std::make_shared<NetworkSink>(std::move(sink));
    std::lock_guard lock(registry().m);
    registry().sinks.push_back(shared);
    return shared;
}

void unregisterNetworkSink(const std::shared_ptr<NetworkSink>& sink) {
    std::lock_guard lock(registry().m);
    std::erase(registry().sinks, sink);
}

void deliverNetworkEvent(const std::shared_ptr<NetworkSink>& sink, const NetworkEvent& e) {
    std::lock_guard lock(registry().m);
    // A sink already erased is skipped, so an event that races with unregistering is dropped
    // instead of delivered.
    if (std::find(registry().sinks.begin(), registry().sinks.end(), sink) != registry().sinks.end()) (*sink)(e);
}

void reportResume() {
    std::lock_guard lock(registry().m);
    for (const auto& sink : registry().sinks) (*sink)({NetworkEvent::Kind::Resume, {}});
}

}  // namespace zelnor::platform
