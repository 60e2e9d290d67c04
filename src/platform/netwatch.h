#pragma once
// What the system says about the network while a tunnel runs: whether an adapter exists,
// a resume from sleep, and changes of links, addresses and routes.
#include <functional>
#include <memory>
#include <string>

namespace zelnor::platform {

// Whether a network adapter of this name exists now (Linux: the interface name; Windows:
// the adapter's alias).
bool adapterPresent(const std::string& name);

struct NetworkEvent {
    enum class Kind { Resume, Change } kind = Kind::Change;
    // The adapter a change concerns, when known ("" otherwise).
    std::string adapter;
};
using NetworkSink = std::function<void(const NetworkEvent&)>;

// Watches in the background until destroyed; the sink is called from a thread of its own.
class NetworkWatch {
public:
    virtual ~NetworkWatch() = default;
};
// Null when the system gives no way to watch.
std::unique_ptr<NetworkWatch> watchNetwork(NetworkSink sink);

// For the window procedure, which hears of the resume on Windows (PBT_APMRESUMEAUTOMATIC):
// passes it to every live watch. Safe from any thread.
void reportResume();

}  // namespace zelnor::platform
