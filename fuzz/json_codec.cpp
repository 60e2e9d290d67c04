// The JSON codec: any text parses or fails cleanly; what parses writes back to JSON that
// parses to the same value, in both layouts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"

using namespace zelnor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = json::parse(text);
    if (!v) return 0;
    if (json::nestedDeeperThan(*v, json::kMaxDepth)) std::abort();
    for (int indent : {0, 2}) {
        json::Writer w(indent);
        w.value(*v);
        const std::string out = w.take();
        if (!json::isValidUtf8(out)) std::abort();
        auto again = json::parse(out);
        if (!again || *again != *v) std::abort();
    }
    return 0;
}
