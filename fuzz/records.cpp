// The records: any text reads into each record or fails cleanly; a record that was read
// writes text that reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "records/records.h"

using namespace zelnor;

namespace {

template <class T>
void roundTrip(std::string_view text) {
    T first{};
    if (!json::read(text, first)) return;
    const std::string written = json::write(first);
    T second{};
    if (!json::read(written, second) || json::write(second) != written) std::abort();
    if (json::write(first, 2).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<BootstrapResponse>(text);
    roundTrip<AuthResponse>(text);
    roundTrip<LiveStatsResponse>(text);
    roundTrip<DiagnosticsResponse>(text);
    roundTrip<GameServerTarget>(text);
    return 0;
}
