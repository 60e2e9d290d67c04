// The URL scheme on Linux: a desktop entry, default handler of x-scheme-handler/zelnor.
#include "platform/paths.h"
#include "protocol/messages.h"
#include "protocol/registration.h"

namespace zelnor::protocol {

Result<void> RegisterCustomProtocol() {
    auto executable = platform::executablePath();
    if (!executable) return fail(kExecutableNotFound, executable.error());
    auto places = desktopPlaces();
    if (!places) return std::unexpected(places.error());
    return registerDesktopEntry(*places, *executable);
}

}  // namespace zelnor::protocol
