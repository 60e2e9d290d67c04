// The JSON codec: any text parses or fails cleanly, as the reference parser judges it; what
// parses writes back to JSON that parses to the same value, in both layouts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"

using namespace zelnor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = json::parse(text);
    // Against the reference parser: the same verdict and value, except where we read invalid
    // UTF-8 or a lone surrogate escape as U+FFFD (it refuses them), refuse deep nesting, or
    // refuse what follows a NUL byte (it takes one as the end of the text).
    json::Value reference;
    bool referenceTakes = true;
    try {
        reference = json::Value::parse(text);
    } catch (const json::Value::exception&) {
        referenceTakes = false;
    }
    const bool nul = text.find('\0') != text.npos;
    if (referenceTakes && !json::nestedDeeperThan(reference, json::kMaxDepth) && (v ? *v != reference : !nul)) std::abort();
    const bool mayHoldSurrogate = text.find("\\ud") != text.npos || text.find("\\uD") != text.npos;
    if (v && !referenceTakes && json::isValidUtf8(text) && !mayHoldSurrogate) std::abort();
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
