// Deep links and percent-decoding: any text gives a token or an error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/deeplink.h"

using namespace zelnor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)protocol::ExtractTokenFromDeepLink(text);
    for (bool plus : {false, true}) {
        auto decoded = protocol::percentDecode(text, plus);
        if (decoded && decoded->size() > text.size()) std::abort();  // decoding never grows the text
    }
    return 0;
}
