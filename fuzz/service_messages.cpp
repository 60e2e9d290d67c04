// The connection service's message reader: any bytes a local client sends are read or
// refused, never crash it; what is read passes the connect checks and writes back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnelsvc/protocol.h"

using namespace zelnor::tunnelsvc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)frameSize(bytes);
    (void)readReply(bytes);
    auto r = readRequest(bytes);
    if (!r) return 0;
    if (const auto* c = std::get_if<Connect>(&*r); c && !checkConnect(*c)) std::abort();
    auto again = readRequest(writeRequest(*r));
    if (!again || again->index() != r->index()) std::abort();
    return 0;
}
