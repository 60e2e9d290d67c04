/*
 * Checks a freshly opened link by asking for the service's hello; a broken link, a refused hello
 * or a different protocol version each fails.
 */
#include "tunnelsvc/link.h"

namespace zelnor::tunnelsvc {

Result<void> greet(Link& link) {
    auto hello = link.ask(Hello{});
    if (!hello) return std::unexpected(hello.error());
    if (!hello->ok) return fail(hello->error);
    if (hello->version != kProtocolVersion)
        return fail("the connection service speaks version " + std::to_string(hello->version));
    return {};
}

}  // namespace zelnor::tunnelsvc
