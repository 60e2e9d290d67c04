#pragma once
// The live watches' sinks, shared by the system-specific watches and reportResume.
#include <memory>

#include "platform/netwatch.h"

namespace zelnor::platform {

std::shared_ptr<NetworkSink> registerNetworkSink(NetworkSink sink);
// After this returns the sink is never called again.
void unregisterNetworkSink(const std::shared_ptr<NetworkSink>& sink);
void deliverNetworkEvent(const std::shared_ptr<NetworkSink>& sink, const NetworkEvent& e);

}  // namespace zelnor::platform
