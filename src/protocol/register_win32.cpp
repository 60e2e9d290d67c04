// The URL scheme on Windows: the current user's class keys.
#include "platform/paths.h"
#include "platform/registry.h"
#include "protocol/registration.h"

namespace zelnor::protocol {

Result<void> RegisterCustomProtocol() {
    return registerInRegistry(platform::systemRegistry(), platform::executablePath());
}

}  // namespace zelnor::protocol
